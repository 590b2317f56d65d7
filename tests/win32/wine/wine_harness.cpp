/*
 * Starts a program under Wine on a new pseudo-terminal and gathers its output until it ends or is
 * killed. SpawnWine forks and fills in a WineProgram, which then owns the process and its
 * descriptors until KillWine, also run by the destructor, gives them up. Output moves only while a
 * caller waits: WaitForScreen, WaitForEnd and Drain go through ReadSome, which appends to the
 * strings, and the first two also call Reap to notice the exit.
 */
#include "tests/win32/wine/wine_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using Clock = std::chrono::steady_clock;

// The run file's first line names a directory. A missing or empty file leaves it empty, and "" is
// returned without the suffix, so callers can test for it.
std::string WinePrefix() {
    std::ifstream in(TARVEL_WINE_RUNFILE);
    std::string dir;
    std::getline(in, dir);
    return dir.empty() ? dir : dir + "/prefix";
}

// Expects an absolute path: "/tmp/a" becomes "Z:\tmp\a".
std::string WinePath(const std::string& linuxPath) {
    std::string p = "Z:" + linuxPath;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::string Win64File(const std::string& relative) { return std::string(TARVEL_WIN64_DIR) + "/" + relative; }

WineProgram::~WineProgram() { KillWine(*this); }

// True means only that the fork succeeded. A failed chdir or exec shows later, as exit status 126
// or 127.
bool SpawnWine(WineProgram& p, const std::string& exe, const std::vector<std::string>& args,
               const std::string& dir, bool screenOnTerminal, const std::string& display) {
    std::string prefix = WinePrefix();
    if (prefix.empty()) return false;
    // Raw mode stops the terminal from echoing, editing lines or turning control keys into
    // signals, so keys pass through unchanged.
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CS8 | CREAD;
    winsize size{25, 80, 0, 0};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, &t, &size) != 0) return false;
    int pipeFds[2] = {-1, -1};
    if (!screenOnTerminal && pipe2(pipeFds, O_CLOEXEC) != 0) {
        close(master);
        close(slave);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so setsid has to come before
        // TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        // The copy made by dup2 loses the close-on-exec flag; the pipe's original descriptors
        // vanish at exec.
        dup2(screenOnTerminal ? slave : pipeFds[1], 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        close(master);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("wine"));
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("wine", argv.data());
        _exit(127);
    }
    // The parent must give up its slave and write ends, or the pipe would never report its end
    // while this process still held a writer.
    close(slave);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (pid < 0) {
        close(master);
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return false;
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    if (pipeFds[0] >= 0) fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // Set only on success, so after a failed start the destructor finds nothing to kill or close.
    p.pid = pid;
    p.tty = master;
    p.out = pipeFds[0];
    p.pipeScreen = !screenOnTerminal;
    return true;
}

// Waits up to `ms` for output and takes at most 4096 bytes from each descriptor. With both closed
// it sleeps instead, so the callers' loops do not spin.
static void ReadSome(WineProgram& p, int ms) {
    pollfd fds[2];
    int n = 0;
    if (p.tty >= 0) fds[n++] = {p.tty, POLLIN, 0};
    if (p.out >= 0) fds[n++] = {p.out, POLLIN, 0};
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    if (poll(fds, static_cast<nfds_t>(n), ms) <= 0) return;
    for (int i = 0; i < n; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        // With a pipe, only its bytes are the screen and the terminal's are kept apart; without
        // one, the terminal's bytes are the screen.
        bool screen = fds[i].fd == p.out || !p.pipeScreen;
        if (got > 0) {
            (screen ? p.output : p.terminal).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The writer is gone (EIO on a terminal).
            if (fds[i].fd == p.out) {
                close(p.out);
                p.out = -1;
            } else if (p.exited) {
                close(p.tty);
                p.tty = -1;
            }
        }
    }
}

// Never waits again for a PID already reaped, since the system may have given it to another
// process.
static void Reap(WineProgram& p) {
    if (!p.exited && p.pid > 0 && waitpid(p.pid, &p.status, WNOHANG) == p.pid) p.exited = true;
}

void TypeKeys(WineProgram& p, const std::string& keys) {
    size_t at = 0;
    while (at < keys.size()) {
        ssize_t n = write(p.tty, keys.data() + at, keys.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

std::string PlainText(const std::string& drawn) {
    std::string plain;
    for (size_t i = 0; i < drawn.size(); i++) {
        if (drawn[i] != '\x1b') {
            if (drawn[i] != '\r') plain += drawn[i];
            continue;
        }
        if (i + 1 < drawn.size() && drawn[i + 1] == '[') {
            size_t end = i + 2;
            while (end < drawn.size() && !(drawn[end] >= 0x40 && drawn[end] <= 0x7E)) end++;
            if (end < drawn.size() && drawn[end] == 'C') {
                // "ESC[5C" gives 5 blanks; "ESC[C", with no number, moves by one.
                int n = std::atoi(drawn.substr(i + 2, end - i - 2).c_str());
                plain.append(static_cast<size_t>(n > 0 ? n : 1), ' ');
            }
            // The loop's own increment then steps past the final byte. An unfinished sequence puts
            // `end` at the size, which ends the loop.
            i = end;
        } else {
            i++;
        }
    }
    return plain;
}

bool WaitForScreen(WineProgram& p, const std::string& text, int timeoutMs, size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (p.output.size() > from && p.output.find(text, from) != std::string::npos) return true;
        // Taken before Reap, so the pass that first notices the exit is followed by another read
        // before the loop gives up.
        bool ended = p.exited;
        Reap(p);
        ReadSome(p, 50);
        if (ended) break;  // and drained once more after the end
    }
    return p.output.size() > from && p.output.find(text, from) != std::string::npos;
}

bool WaitForEnd(WineProgram& p, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        Reap(p);
        ReadSome(p, 50);
        if (p.exited) {
            // What is still in the pipe and the terminal.
            for (int i = 0; i < 20; i++) ReadSome(p, 10);
            return true;
        }
    }
    return false;
}

// Takes turns at 5 ms each, so that no program stalls long on a full pipe while another is read.
void Drain(const std::vector<WineProgram*>& programs, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline)
        for (WineProgram* p : programs) ReadSome(*p, 5);
}

// Can be called twice: `exited` and the -1 descriptors turn the second call into nothing. The
// blocking waitpid after SIGKILL leaves no zombie.
void KillWine(WineProgram& p) {
    if (p.pid > 0 && !p.exited) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &p.status, 0);
        p.exited = true;
    }
    if (p.tty >= 0) close(p.tty);
    if (p.out >= 0) close(p.out);
    p.tty = p.out = -1;
}
