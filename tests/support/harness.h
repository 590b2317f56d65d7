// What every engine and log test needs whichever services it links: the two
// test programs with their recording hooks, a reset of the engine's global
// state, the one ordered record of calls, and the log file of this process.
#ifndef TARVEL_TESTS_SUPPORT_HARNESS_H
#define TARVEL_TESTS_SUPPORT_HARNESS_H

#include <csetjmp>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/program.h"
#include "tests/support/reference_file.h"

// Test programs: console ("TarvelD ", "v1.10 ", "Revision 13 ", "DOS") and
// windowed ("TarvelW", "v1.10", "Revision 1", "WIN"). Their hooks record
// "versionWarning()", "validationFailed()" and "repaintWindow()". The version
// warning then jumps back to EndsInVersionWarning: DBVersionError must never
// return, and the engine has no exceptions to unwind with.
extern const ProgramDescriptor consoleProgram;
extern const ProgramDescriptor windowedProgram;
extern const char TEST_COPYRIGHT[];

// Runs body(arg); true when it ended through the version warning. A version
// warning met outside of this aborts the test program.
bool EndsInVersionWarning(void (*body)(void* arg), void* arg);

// Every call to the services and the hooks, in order, as "Name(arg,arg)".
extern std::vector<std::string> recordedCalls;
void RecordCall(const std::string& call);
// The recorded calls whose names are among `names`, in order.
std::vector<std::string> CallsOf(std::initializer_list<const char*> names);

// The 20 counters, the window text, the settings and per-cycle flags back to
// zero, the log's failure forgotten and its hook unset, fileData built, workstatID "DOSLAB1" or "WINLAB1",
// gTestFileName "TEST.DAT", gLogFileName this process's log (removed), TZ=UTC, `program` set to `descriptor`,
// the record of calls emptied.
void ResetEngineState(const ProgramDescriptor* descriptor);

// Mon Jan 03 14:05:09 1994 in UTC, the clock tests start from.
enum : long { START_CLOCK = 757605909 };
extern const char START_STAMP[];

// A temp directory of this process's own (tests run in parallel processes),
// removed with everything in it when the process ends.
const std::string& TestTempDir(void);
const char* TestLogPath(void);
// The log as bytes (empty when missing), and split at line feeds.
std::string ReadLog(void);
std::vector<std::string> LogLines(void);

#endif
