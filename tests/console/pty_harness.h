// Runs a console program on a pseudo-terminal in a directory of its own, as
// a user at a terminal would: keys go in through the master side, every byte
// the program writes is collected, and the program is waited for with a
// time limit. A program that outlives its test is killed by its PID.
#ifndef TARVEL_TESTS_CONSOLE_PTY_HARNESS_H
#define TARVEL_TESTS_CONSOLE_PTY_HARNESS_H

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

struct PtyProgram {
    pid_t pid = -1;
    int master = -1;
    std::string output;  // every byte read from the terminal so far
    bool exited = false;
    int status = 0;  // wait status, once exited
    // The terminal's settings when the program had let go of it: what it
    // left behind for the shell.
    termios finalMode{};
    bool haveFinalMode = false;

    PtyProgram() = default;
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;
    ~PtyProgram();
};

// The terminal the programs start on unless a test gives another: no echo,
// no line editing, no output translation (so the bytes read are the bytes
// written), signals on, Enter sends 13.
termios QuietTerminal();
// An ordinary cooked terminal as a shell leaves it.
termios CookedTerminal();

// Starts `exe` on a new 80x25 pseudo-terminal with `dir` as its working
// directory. Returns false when it could not be started.
bool Spawn(PtyProgram& p, const std::string& exe, const std::string& dir,
           const termios& mode = QuietTerminal());
// Starts `exe` as Spawn does, with `args` on its command line.
bool SpawnWithArguments(PtyProgram& p, const std::string& exe, const std::string& dir,
                        const std::vector<std::string>& args);
// Starts `exe` with standard input read from a pipe that holds `input` and
// is then closed; standard output and error still go to a terminal.
bool SpawnWithPipedInput(PtyProgram& p, const std::string& exe, const std::string& dir,
                         const std::string& input);

// Starts `exe` as Spawn does, with no file of the program allowed to grow
// past `bytes` (a file system that fills up): a write beyond fails with
// EFBIG instead of raising SIGXFSZ.
bool SpawnWithFileSizeLimit(PtyProgram& p, const std::string& exe, const std::string& dir, long bytes);

void SendKeys(PtyProgram& p, const std::string& keys);
// Reads whatever is waiting, for at most `ms` milliseconds, from all the
// programs (so that none blocks on a full terminal while others run).
void Pump(const std::vector<PtyProgram*>& programs, int ms);
// Reads until the output from byte `from` on holds `text`; false on timeout.
bool WaitForOutput(PtyProgram& p, const std::string& text, int timeoutMs, size_t from = 0);
// Reads until the program has exited and its terminal is drained.
bool WaitForExit(PtyProgram& p, int timeoutMs);
void Kill(PtyProgram& p);
// Processor time the running program has used so far (user and system),
// in milliseconds, from /proc; -1 when it cannot be read.
long CpuMilliseconds(const PtyProgram& p);
// Keeps the terminal drained for `ms` and returns the share of one
// processor the program used meanwhile (0.5: half a core), or -1.
double CpuShareWhile(PtyProgram& p, int ms);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

#endif
