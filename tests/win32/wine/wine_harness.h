// Windows programs under Wine, started as a user at a terminal starts
// them: standard input (the console's keyboard) and standard error on a
// new 80x25 pseudo-terminal, standard output on a pipe, so that the bytes
// the program writes to its screen are read as they are written rather
// than as Wine's console redraws them; or, for the console's own drawing,
// standard output on the terminal too. Every wait has a deadline, and a
// program that outlives its test is killed by its PID.
#ifndef TARVEL_TESTS_WIN32_WINE_WINE_HARNESS_H
#define TARVEL_TESTS_WIN32_WINE_WINE_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// The prefix of this run (made by the win32_prefix fixture), or "".
std::string WinePrefix();
// A Linux path as Windows programs under Wine name it (Z:\...).
std::string WinePath(const std::string& linuxPath);
// The Windows build's file (TARVEL_WIN64_DIR/relative).
std::string Win64File(const std::string& relative);

struct WineProgram {
    pid_t pid = -1;
    int tty = -1;          // the terminal's master side: keys go in here
    int out = -1;          // the screen's pipe, -1 when the screen is the terminal
    std::string output;    // the screen's bytes so far
    std::string terminal;  // what came out on the terminal (standard error, or the screen)
    bool pipeScreen = false;
    bool exited = false;
    int status = 0;

    WineProgram() = default;
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;
    ~WineProgram();
};

// `exe` with `args`, in `dir`, under the run's prefix; `display` for a
// windowed program. False when it could not be started.
bool SpawnWine(WineProgram& p, const std::string& exe, const std::vector<std::string>& args,
               const std::string& dir, bool screenOnTerminal = false, const std::string& display = "");
// Types `keys` at once, as a user typing ahead does.
void TypeKeys(WineProgram& p, const std::string& keys);
// What a terminal shows of Wine's console drawing, as plain text: the
// cursor moves right become blanks, other sequences and CRs are dropped.
std::string PlainText(const std::string& drawn);
// Reads until the screen from byte `from` on holds `text`; false on timeout.
bool WaitForScreen(WineProgram& p, const std::string& text, int timeoutMs, size_t from = 0);
// Reads until the program has exited and its output is drained.
bool WaitForEnd(WineProgram& p, int timeoutMs);
// Keeps the outputs drained for `ms`.
void Drain(const std::vector<WineProgram*>& programs, int ms);
void KillWine(WineProgram& p);

#endif
