// Every process the driver starts is started here, one way: its own
// process group (or session, on a terminal of its own), every descriptor of
// ours closed in it, SIGPIPE back to its default, and a signal from the
// kernel when the driver dies, however it dies. The groups are remembered,
// so that whatever path the driver leaves by, nothing it started outlives it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/tarvelrun/driver.h"

namespace {

std::vector<pid_t> groups;  // every child's process group, in start order

[[noreturn]] void ChildFails(const char* what) {
    // Standard error is already where the child's output goes.
    char buf[256];
    snprintf(buf, sizeof buf, "cannot %s: %s\n", what, strerror(errno));
    ssize_t ignored = write(2, buf, strlen(buf));
    (void)ignored;
    _exit(127);
}

}  // namespace

bool StartChild(Job& job, const std::vector<std::string>& argv, const ChildOptions& o, std::string* why) {
    job = Job();
    auto fail = [&](const char* what) {
        if (why) *why = std::string("cannot ") + what + ": " + strerror(errno);
        return false;
    };
    int out[2] = {-1, -1}, in[2] = {-1, -1}, master = -1;
    std::string slave;
    if (o.io == CHILD_PTY) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            if (master >= 0) close(master);
            return fail("make a terminal");
        }
        const char* name = ptsname(master);
        if (!name) {
            close(master);
            return fail("make a terminal");
        }
        slave = name;
        if (o.screenPipe && pipe2(out, O_CLOEXEC) != 0) {
            int keep = errno;
            close(master);
            errno = keep;
            return fail("make a pipe");
        }
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        return fail("make a pipe");
    }
    if (o.stdinPipe && pipe2(in, O_CLOEXEC) != 0) {
        int keep = errno;
        for (int fd : {out[0], out[1], master})
            if (fd >= 0) close(fd);
        errno = keep;
        return fail("make a pipe");
    }
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int keep = errno;
        for (int fd : {out[0], out[1], in[0], in[1], master})
            if (fd >= 0) close(fd);
        errno = keep;
        return fail("start a process");
    }
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(126);
        if (o.io == CHILD_PTY) {
            // A session of its own, the terminal its controlling one: when
            // the driver's side closes, the program gets its hang-up.
            setsid();
            int s = open(slave.c_str(), O_RDWR);
            if (s < 0) ChildFails("open its terminal");
            ioctl(s, TIOCSCTTY, 0);
            struct winsize ws = {25, 80, 0, 0};
            ioctl(s, TIOCSWINSZ, &ws);
            dup2(s, 0);
            dup2(o.screenPipe ? out[1] : s, 1);
            dup2(s, 2);
            if (s > 2) close(s);
        } else {
            setpgid(0, 0);
            dup2(o.stdinPipe ? in[0] : null, 0);
            dup2(out[1], 1);
            if (o.io == CHILD_PIPE) dup2(out[1], 2);
            else if (o.io == CHILD_PIPE_QUIET && !o.errorFile.empty()) {
                int err = open(o.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
                dup2(err >= 0 ? err : null, 2);
            } else if (o.io == CHILD_PIPE_QUIET) {
                dup2(null, 2);
            }
        }
        // Nor anything the driver itself was given open.
        bool closed = false;
#ifdef SYS_close_range
        closed = syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
#endif
        if (!closed)
            for (int fd = 3; fd < 1024; fd++) close(fd);
        if (prctl(PR_SET_PDEATHSIG, o.deathSignal) != 0 || getppid() != parent) _exit(127);
        for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        ChildFails(("run " + argv[0]).c_str());
    }
    // The same on this side, so that a signal to the group cannot miss a
    // child that has not run yet.
    if (o.io != CHILD_PTY) setpgid(pid, pid);
    groups.push_back(pid);
    if (o.io == CHILD_PTY && o.screenPipe) {
        close(out[1]);
        job.fd = out[0];
        job.tty = master;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    } else if (o.io == CHILD_PTY) {
        job.fd = master;
    } else {
        close(out[1]);
        job.fd = out[0];
    }
    if (o.stdinPipe) {
        close(in[0]);
        job.in = in[1];
        fcntl(job.in, F_SETFL, fcntl(job.in, F_GETFL) | O_NONBLOCK);
    }
    fcntl(job.fd, F_SETFL, fcntl(job.fd, F_GETFL) | O_NONBLOCK);
    job.pid = pid;
    return true;
}

void SignalGroup(const Job& job, int sig) {
    if (job.pid > 0 && !job.exited) kill(-job.pid, sig);
}

void EndChildren() {
    // Leaders first asked, then every group that still has a member killed;
    // a group without a member cannot be hit (its ID is not handed out while
    // a process has it).
    std::vector<pid_t> alive;
    for (pid_t g : groups)
        if (kill(-g, SIGTERM) == 0) alive.push_back(g);
    double until = Now() + 1;
    while (!alive.empty() && Now() < until) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        alive.erase(std::remove_if(alive.begin(), alive.end(), [](pid_t g) { return kill(-g, 0) != 0; }), alive.end());
        if (!alive.empty()) usleep(20000);
    }
    for (pid_t g : alive) kill(-g, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    groups.clear();
}
