/*
 * Forks a child to run one test body and gathers its output, wait status and terminal flags. The
 * standard input is set up before the fork. The parent then lets its callback talk to the child,
 * drains both output pipes until they end or the deadline passes, and reaps the child. The ready
 * pipe links the two sides: the child writes one byte, and the callback can wait for it.
 */
#include "tests/host/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {
// Stays -1 in the parent, where ChildSignalReady therefore does nothing; only the forked child
// sets it.
int readyWrite = -1;

long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds: 12 s and 345678901 ns give 12345.
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

void ChildSignalReady() {
    if (readyWrite >= 0) (void)!write(readyWrite, "R", 1);
}

bool WaitReady(int ready, int timeoutMs) {
    struct pollfd p = {ready, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    // If the child dies without signalling, the pipe's end wakes the poll and this read gives 0,
    // so the answer is false without the full wait.
    return read(ready, &c, 1) == 1;
}

unsigned TerminalLocalFlags(int master) {
    struct termios t;
    if (tcgetattr(master, &t) != 0) return 0;
    return static_cast<unsigned>(t.c_lflag);
}

ChildResult RunChild(const std::function<int()>& body, ChildInput input, const std::string& feed,
                     const std::function<void(int, int, int)>& parent, int timeoutMs) {
    ChildResult result;
    int out[2], err[2], ready[2], in[2] = {-1, -1};
    if (pipe(out) || pipe(err) || pipe(ready)) return result;
    if (input == INPUT_PIPE && pipe(in)) return result;
    int master = -1, slave = -1;
    if (input == INPUT_TERMINAL && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;

    // The whole feed is in the pipe and its end is there before the child
    // starts, so what the child sees never depends on how the two are
    // scheduled. Feeds are far below a pipe's capacity.
    if (input == INPUT_PIPE) {
        size_t done = 0;
        while (done < feed.size()) {
            ssize_t n = write(in[1], feed.data() + done, feed.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(in[1]);
    }
    // Text still buffered at the fork would be copied into the child and turn up again in its
    // captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (input == INPUT_PIPE) {
            dup2(in[0], 0);
            close(in[0]);
        } else if (input == INPUT_TERMINAL) {
            // Only a session leader can take a controlling terminal, so this must precede
            // TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            close(slave);
            close(master);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]), close(ready[0]);
        readyWrite = ready[1];
        int status = body();
        std::fflush(stdout);
        std::exit(status);
    }
    // While the parent held these write ends, the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    close(ready[1]);
    if (slave >= 0) close(slave);
    if (input == INPUT_PIPE) close(in[0]);
    if (parent) parent(master, ready[0], pid);

    // Counted from the callback's return, so time spent there does not use up timeoutMs.
    long deadline = NowMs() + timeoutMs;
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        long left = deadline - NowMs();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                // poll skips a negative descriptor, so the other stream can go on alone.
                p[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& q : p)
        if (q.fd >= 0) (void)close(q.fd);  // read ends: their close loses nothing
    // Its output has ended: so has it, or it soon will; past the deadline
    // it is killed.
    while (waitpid(pid, &result.status, WNOHANG) == 0) {
        if (NowMs() >= deadline) {
            result.timedOut = true;
            (void)kill(pid, SIGKILL);  // fails only when it is gone, and the wait then ends at once
            (void)waitpid(pid, &result.status, 0);
            break;
        }
        usleep(1000);
    }
    // Read after the child is reaped and before master closes, so it shows the flags the child
    // left behind.
    if (master >= 0) result.localFlags = TerminalLocalFlags(master);
    close(ready[0]);
    if (master >= 0) close(master);
    return result;
}
