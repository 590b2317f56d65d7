// A program run as a user runs it from a shell, for the tests: in a folder
// of its choosing, standard input from /dev/null, what it writes kept, in a
// process group of its own so that whatever it starts ends with it. Every
// wait has a deadline: past it the group gets SIGTERM, a moment later
// SIGKILL, and the result says so. A program that cannot be started says
// why at once (the system's reason), not as a later exit status 127.
#ifndef TARVEL_TESTS_SUPPORT_RUN_PROGRAM_H
#define TARVEL_TESTS_SUPPORT_RUN_PROGRAM_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class TempDir;

struct ProgramOptions {
    // Where standard output goes instead of being kept ("/dev/full", "/dev/null").
    std::string outputTo;
    // Standard error into the same file as standard output, in the order written.
    bool errorsWithOutput = false;
    // Environment variables the program runs without ("DISPLAY").
    std::vector<std::string> unset;
    // How long after SIGTERM at the deadline the group gets SIGKILL.
    double graceSeconds = 3;
};

struct ProgramResult {
    int status = -1;         // its exit status; -1 when a signal ended it or it could not start
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timedOut = false;   // still running at its deadline, and ended then
    bool reaped = true;      // false when it did not end even after SIGKILL (a hung mount)
    std::string out, err;    // what it wrote (err empty with errorsWithOutput)
    std::string startError;  // why it could not be started, "" when it was
    double seconds = 0;      // from its start to its end
};

// A program started and not yet waited for, for tests that run several at
// once or signal one themselves.
struct StartedProgram {
    pid_t pid = -1;  // also its process group
    double started = 0;
    std::string startError;
    double graceSeconds = 3;
    std::string outPath, errPath;    // "" for what is not kept
    std::shared_ptr<TempDir> files;  // where its output is kept

    StartedProgram() = default;
    StartedProgram(StartedProgram&& other) noexcept;
    StartedProgram& operator=(StartedProgram&& other) noexcept;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram();  // a program never waited for is ended then
};

// argv[0] is the program's path, or its name in $PATH; `dir` its working
// folder ("" for the test's own).
StartedProgram StartProgram(const std::vector<std::string>& argv, const std::string& dir,
                            const ProgramOptions& options = {});
// Waits for it up to `deadlineSeconds` after its start, then ends it.
ProgramResult WaitProgram(StartedProgram& program, double deadlineSeconds);
// Both at once.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& dir, double deadlineSeconds,
                         const ProgramOptions& options = {});
// A shell command line, for what only a shell says briefly (pipes,
// redirections, several commands); what it said is in the result.
ProgramResult RunShell(const std::string& command, double deadlineSeconds);
// A child the test forked itself, running the test's own code: waited for up
// to `deadlineSeconds` from now, then killed with SIGKILL (timedOut). status
// and signal as for a program.
ProgramResult WaitChild(pid_t pid, double deadlineSeconds);

#endif
