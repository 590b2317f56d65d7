// Runs a piece of a test in a forked child, so that the host layer's
// process-wide state (raw terminal, signal handlers, key queue, locks) is
// fresh each time and a child that dies or hangs cannot take the test
// program with it.
#ifndef TARVEL_TESTS_HOST_CHILD_H
#define TARVEL_TESTS_HOST_CHILD_H

#include <functional>
#include <string>

struct ChildResult {
    int status = -1;  // as waitpid gives it
    std::string out;  // everything the child wrote to standard output
    std::string err;  // and to standard error
    bool timedOut = false;
    unsigned localFlags = 0;  // the terminal's c_lflag after the child ended (INPUT_TERMINAL)
};

// Standard input of the child.
enum ChildInput {
    INPUT_INHERIT,   // whatever the test program has
    INPUT_PIPE,      // a pipe holding `feed` and then its end
    INPUT_TERMINAL,  // a fresh pseudo-terminal, its controlling terminal
};

// body runs in the child; its result is the child's exit status. `parent`
// runs in the test program while the child lives (may be empty); it gets the
// terminal's master side (INPUT_TERMINAL, else -1), the descriptor of a pipe
// on which the child's ChildSignalReady() arrives, and the child's pid. The child is killed after
// `timeoutMs`.
ChildResult RunChild(const std::function<int()>& body, ChildInput input, const std::string& feed = "",
                     const std::function<void(int master, int ready, int pid)>& parent = {},
                     int timeoutMs = 10000);

// In the child: tells the parent it may go on (see RunChild).
void ChildSignalReady();
// In the parent: waits up to `timeoutMs` for the child's ready signal.
bool WaitReady(int ready, int timeoutMs = 5000);

// The termios flags of the terminal behind `master` right now.
unsigned TerminalLocalFlags(int master);

#endif
