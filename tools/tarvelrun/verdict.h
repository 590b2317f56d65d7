// The parts of the verdict that work on texts and results alone, for the
// driver and its tests: record A as the programs write it, the signature a
// copy leaves in it when it dies in its cycle, and the look at a test file.
#ifndef TARVEL_TOOLS_TARVELRUN_VERDICT_H
#define TARVEL_TOOLS_TARVELRUN_VERDICT_H

#include <string>

#include "tools/tarvelrun/run.h"

// Record A of the reference data, 80 bytes.
std::string ReferenceRecordA();
// The text written over record A: its bytes up to the last one that is not
// the reference's ("" when the record is the reference).
std::string SignatureIn(const std::string& record);
// Record A as a copy with `signature` leaves it between writing its
// signature and putting the record back.
bool LeftBy(const std::string& record, const std::string& signature);
// A program's signature: DOS, OS2 or WIN and 1 to 30 printable characters.
bool LooksLikeSignature(const std::string& text);
// What the first bytes of a test file say before a run (`head`: up to its
// first 2,086 bytes; `size`: its length): "" nothing to say; else one line
// naming what an earlier run left. `left` is set to a signature left in
// record A.
std::string JudgeTestFileStart(const std::string& path, const std::string& head, long long size,
                               std::string& left);
// Reads the start of a test file in a child process bounded in time, and
// judges it (a file that is not there, or a share that does not answer, is
// named only when it cannot be read).
std::string CheckTestFileBefore(const std::string& path, std::string& left);

// The copy ran its test and ended when asked (with or without signs).
bool RanToEnd(CopyStatus status);
// "copy 2 (TarvelO OS2LAB on pc4)"
std::string CopyLabel(const CopyResult& r);

// The parts of Judge, in the order it runs them.
void ClassifyCopies(RunResult& run);
void CommonWindowRates(RunResult& run);
void FindStarved(RunResult& run);
void CountSigns(RunResult& run);
void WordVerdict(RunResult& run);

#endif
