// The parts of the verdict that work on texts and results alone, for the
// driver and its tests: record A as the programs write it, the signature a
// copy leaves in it when it dies in its cycle, and the look at a test file.
#ifndef TARVEL_TOOLS_VERDICT_VERDICT_H
#define TARVEL_TOOLS_VERDICT_VERDICT_H

#include <cstdio>
#include <string>

#include "tools/verdict/run.h"

// The counters that a failed request of the share raises. The two "...
// while" counters are left out: they count signature and restore writes
// that failed for any reason, a read-back that differed included, and the
// failed request itself is counted on its own line.
inline constexpr int kShareIoCounters[] = {CNT_REPAIR,     CNT_UNLOCK,        CNT_SPIN_UNLOCK,
                                           CNT_SEEK,       CNT_SEEK_LOCATION, CNT_WRITE,
                                           CNT_WRITE_SIZE, CNT_READ,          CNT_READ_SIZE};
// The earlier of `first` and `t`, into `first`; -1 is none.
inline void Earliest(double& first, double t) {
    if (t >= 0 && (first < 0 || t < first)) first = t;
}

// A counter that means byte-range locking or file sharing failed.
inline bool SignKind(int counter) { return counterTable[counter].brokenLocking != 0; }
// A counter's name in the table, the verdict and the report ("unexpected
// signatures"), from its report label.
std::string CounterShortName(int index);
// "name N, name N": the counters other than the loops that are not zero,
// in the table's order; "" when there is none.
std::string NonZeroCounters(const long long counters[COUNTER_COUNT]);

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

// A copy's log says it ran with random error generation on.
bool LogForcesErrors(const std::string& log);

// The copy ran its test and ended when asked (with or without signs).
bool RanToEnd(CopyStatus status);
// "copy 2 (TarvelO OS2LAB on pc4)"
std::string CopyLabel(const CopyResult& r);

// The parts of Judge, in the order it runs them.
// The table's "file system:" lines, each ending in a newline.
std::string FileSystemLines(const RunResult& run);

// A run's test shorter than this is told as short under its table.
constexpr int kShortRunSeconds = 60;
// That line, ending in a newline; "" for a run long enough, and for --judge.
std::string ShortRunLine(const RunResult& run);

// One line of what the verdict could not see, with its kind's code.
void AddUnchecked(Verdict& v, const char* code, const std::string& text);

void ClassifyCopies(RunResult& run);
void CommonWindowRates(RunResult& run);
void CountHandovers(RunResult& run);
void CountClients(RunResult& run);
void FindStarved(RunResult& run);
void CountSigns(RunResult& run);
void WordVerdict(RunResult& run);

// `text` with its control bytes (but line ends and tabs) as ^X, for a terminal.
std::string TerminalText(const std::string& text);
// The table and the verdict as the terminal shows them; false when `out`
// failed (errno says why).
bool PrintTable(const RunResult& run, FILE* out);

#endif
