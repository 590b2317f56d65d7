/*
 * Starts a program as a forked child on a pseudo-terminal and drives it from the master side. A
 * PtyProgram carries the state between calls: output grows as bytes are read, master becomes -1
 * once the terminal is finished with, and exited is set once the child has been waited for. A
 * spawn function must come first; Pump, WaitForOutput and WaitForExit then poll the master, and a
 * read that finds no writer left leads to Finish, which saves the terminal settings, closes the
 * master and reaps the child. Kill ends what is still running, at the latest from the destructor.
 */
#include "tests/console/pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as a wait without end. A remainder under one
// millisecond is cut to 0 as well, so it counts as expired.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

// Sets exited and status together, and once: after waitpid has returned the child, its PID may go
// to another process, so later calls leave at the first line. Without block, waitpid returns 0
// while the child runs and nothing changes.
void Reap(PtyProgram& p, bool block) {
    if (p.exited || p.pid <= 0) return;
    int status = 0;
    pid_t r = waitpid(p.pid, &status, block ? 0 : WNOHANG);
    if (r == p.pid) {
        p.exited = true;
        p.status = status;
    }
}

// One read from the master; false once the terminal has no writer left.
bool ReadSome(PtyProgram& p) {
    char buffer[4096];
    ssize_t n = read(p.master, buffer, sizeof buffer);
    if (n > 0) {
        p.output.append(buffer, (size_t)n);
        return true;
    }
    // An interrupted read says nothing about the writers, so the terminal counts as still open and
    // the caller polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;  // EIO: every slave descriptor is closed
}

// Its terminal has no writer left: it has ended, or is about to. One that
// lives on without its terminal is left to WaitForExit's deadline or Kill.
void Finish(PtyProgram& p) {
    // The settings are read through the master, so this has to come before the close.
    p.haveFinalMode = tcgetattr(p.master, &p.finalMode) == 0;
    (void)close(p.master);  // the program has let go of its terminal: nothing is left to lose
    // From here on Pump skips this program, WaitForOutput gives up, and Kill does not close the
    // same descriptor number a second time.
    p.master = -1;
    auto until = Clock::now() + std::chrono::seconds(5);
    // An exiting process closes its descriptors before it can be waited for, so the first Reap may
    // come too early; it is repeated every 5 ms.
    for (Reap(p, false); p.pid > 0 && !p.exited && Clock::now() < until; Reap(p, false)) usleep(5000);
}

winsize Screen() {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    return size;
}

// Runs in the forked child and leaves through _exit, so exit handlers and stdio buffers copied
// from the test process are not run or flushed a second time. The parent sees a failure here as
// exit code 126 (chdir) or 127 (execv), not as a false from the spawn function.
[[noreturn]] void ExecIn(const std::string& exe, const std::string& dir,
                         const std::vector<std::string>& args = {}) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

}  // namespace

PtyProgram::~PtyProgram() { Kill(*this); }

termios CookedTerminal() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSUSP] = 26;
    // These two count once ICANON is off, as in QuietTerminal: a read then blocks until at least
    // one byte is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

termios QuietTerminal() {
    termios t = CookedTerminal();
    t.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
    t.c_oflag &= ~(tcflag_t)OPOST;
    // ISIG stays set, so a typed byte 3 still raises SIGINT in the program.
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHOK | IEXTEN);
    return t;
}

bool Spawn(PtyProgram& p, const std::string& exe, const std::string& dir, const termios& mode) {
    termios t = mode;
    winsize size = Screen();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &t, &size);
    if (pid < 0) return false;
    if (pid == 0) ExecIn(exe, dir);
    p.pid = pid;
    p.master = master;
    return true;
}

bool SpawnWithArguments(PtyProgram& p, const std::string& exe, const std::string& dir,
                        const std::vector<std::string>& args) {
    termios t = QuietTerminal();
    winsize size = Screen();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &t, &size);
    if (pid < 0) return false;
    if (pid == 0) ExecIn(exe, dir, args);
    p.pid = pid;
    p.master = master;
    return true;
}

bool SpawnWithFileSizeLimit(PtyProgram& p, const std::string& exe, const std::string& dir, long bytes) {
    termios t = QuietTerminal();
    winsize size = Screen();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &t, &size);
    if (pid < 0) return false;
    if (pid == 0) {
        // Set after the fork, so the test process keeps its own limit.
        rlimit limit{(rlim_t)bytes, (rlim_t)bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        // An ignored signal stays ignored across execv, while a handler would be reset.
        signal(SIGXFSZ, SIG_IGN);
        ExecIn(exe, dir);
    }
    p.pid = pid;
    p.master = master;
    return true;
}

bool SpawnWithPipedInput(PtyProgram& p, const std::string& exe, const std::string& dir,
                         const std::string& input) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    termios t = QuietTerminal();
    winsize size = Screen();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &t, &size);
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // If the child kept this write end, its own input would never reach end of file.
        close(pipeFds[1]);
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        ExecIn(exe, dir);
    }
    close(pipeFds[0]);
    // Small enough for the pipe buffer, so this never blocks.
    ssize_t written = write(pipeFds[1], input.data(), input.size());
    close(pipeFds[1]);
    // Recorded even when the write came short: the child is running, and Kill needs its PID.
    p.pid = pid;
    p.master = master;
    return written == (ssize_t)input.size();
}

void SendKeys(PtyProgram& p, const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(p.master, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The remaining keys are dropped without a report; a test notices by the output that does
        // not come.
        if (n <= 0) return;
        done += (size_t)n;
    }
}

void Pump(const std::vector<PtyProgram*>& programs, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        // Built anew each round, because Finish may have set a master to -1 in the round before.
        std::vector<pollfd> fds;
        std::vector<PtyProgram*> owners;
        for (PtyProgram* p : programs) {
            if (p->master < 0) continue;
            fds.push_back({p->master, POLLIN, 0});
            owners.push_back(p);
        }
        if (fds.empty()) return;
        int ready = poll(fds.data(), fds.size(), MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) return;
        for (size_t i = 0; i < fds.size(); i++) {
            // A hangup is reported even though only POLLIN was asked for, so a closed terminal
            // gets to ReadSome too.
            if (fds[i].revents == 0) continue;
            // Drained and no writer left: the program has ended.
            if (!ReadSome(*owners[i])) Finish(*owners[i]);
        }
    } while (MillisecondsLeft(deadline) > 0);
}

bool WaitForOutput(PtyProgram& p, const std::string& text, int timeoutMs, size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked for before the deadline and the closed master are checked, so text that came with
        // the last bytes still counts. The search starts at `from` each time and so finds text
        // split over two reads.
        if (p.output.size() >= from && p.output.find(text, from) != std::string::npos) return true;
        if (p.master < 0 || MillisecondsLeft(deadline) == 0) return false;
        pollfd fd{p.master, POLLIN, 0};
        int ready = poll(&fd, 1, MillisecondsLeft(deadline));
        if (ready > 0 && !ReadSome(p)) Finish(p);
    }
}

bool WaitForExit(PtyProgram& p, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (p.master >= 0 && MillisecondsLeft(deadline) > 0) Pump({&p}, MillisecondsLeft(deadline));
    // A program whose terminal was closed another way is still reaped here.
    while (!p.exited && MillisecondsLeft(deadline) > 0) {
        Reap(p, false);
        if (!p.exited) usleep(10000);
    }
    return p.exited && p.master < 0;
}

// May be called again, as the destructor does after an explicit call. SIGKILL cannot be caught or
// ignored, which is why the blocking Reap is used here.
void Kill(PtyProgram& p) {
    if (p.pid > 0 && !p.exited) {
        kill(p.pid, SIGKILL);
        Reap(p, true);
    }
    if (p.master >= 0) {
        close(p.master);
        p.master = -1;
    }
}

long CpuMilliseconds(const PtyProgram& p) {
    if (p.pid <= 0 || p.exited) return -1;
    std::string stat = ReadFile("/proc/" + std::to_string(p.pid) + "/stat");
    // The command name in parentheses may hold blanks; the fields after it
    // are plain numbers: state is the first, utime the 12th, stime the 13th.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 1; i <= 13 && fields >> field; i++) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    if (utime < 0 || stime < 0) return -1;
    // Clock ticks to milliseconds: with 100 ticks a second, 30 + 12 ticks give 420.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

double CpuShareWhile(PtyProgram& p, int ms) {
    long before = CpuMilliseconds(p);
    auto start = Clock::now();
    Pump({&p}, ms);
    long after = CpuMilliseconds(p);
    // Measured rather than taken from ms, since Pump returns early when the terminal closes. 200
    // ms of processor time in 800 ms give 0.25.
    double wall = (double)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (before < 0 || after < 0 || wall <= 0) return -1;
    return (double)(after - before) / wall;
}

// A file that cannot be opened gives an empty string, the same as an empty file; CpuMilliseconds
// then finds no parenthesis and returns -1.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}
