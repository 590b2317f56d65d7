// Runs the whole of TarvelW in a child process on the scripted backend, in
// a fresh directory, and collects what happened: the exit status, the
// transcript of what the user saw and the log file.
#ifndef TARVEL_TESTS_WINDOWS_HARNESS_H
#define TARVEL_TESTS_WINDOWS_HARNESS_H

#include <string>
#include <vector>

#include "os/win16/headless.h"
#include "tests/support/temp_dir.h"

struct TarvelWRun {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::vector<std::string> transcript;
    std::string log;     // Tarvel.log in the run's directory
    std::string errors;  // what it wrote to standard error
};

TarvelWRun RunTarvelW(const TempDir& dir, const std::vector<HeadlessStep>& steps, int idleLimitSeconds = 30);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
// The test file as a program writes it: 26 records and the version text.
std::string ReferenceBytes(const std::string& version);
// The log's lines with the 24-character time stamp and its blank cut off
// where a line has one.
std::vector<std::string> LogLines(const std::string& log);
// The final block as TarvelW writes it, for the counters given by name
// (all others 0), elapsed time left out: the block's lines from "Signature"
// on, with the elapsed-time line as "Elapsed time *".
std::vector<std::string> FinalBlock(const std::string& signature,
                                    const std::vector<std::pair<std::string, long>>& counters);
// The final block found in the log, in the same form, or empty.
std::vector<std::string> FinalBlockOf(const std::string& log);

// The start-up steps up to the running test: About OK, both files with their
// default names (created: yes), the ID typed, the boxes ticked, OK.
std::vector<HeadlessStep> StartUp(const char* id, bool secondLock, bool randomErrors,
                                  bool testFileExists = false);

#endif
