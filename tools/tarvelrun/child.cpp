// Every process the driver starts is started here, one way: its own
// process group (or session, on a terminal of its own), every descriptor of
// ours closed in it, SIGPIPE back to its default, and a signal from the
// kernel when the driver dies, however it dies. The groups are remembered,
// so that whatever path the driver leaves by, nothing it started outlives it.
#include <fcntl.h>
#include <poll.h>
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
#include <climits>
#include <cstring>
#include <functional>

#include "tools/tarvelrun/driver.h"

namespace {

// Every child's process group, in start order: the process's own, not a
// run's, since the exit handler that ends them all takes no run.
std::vector<pid_t> groups;

// In the child: where it tells the driver why it could not become its
// program (close-on-exec, so a program that runs closes it unwritten); -1
// for a child that runs a call instead, whose driver does not wait for it.
constexpr int kErrorFd = 3;
int errorFd = -1;

// `toStderr`: standard error is already where the child's output goes.
[[noreturn]] void ChildFails(const char* what, int code = 127, bool toStderr = true) {
    char buf[256];
    // A message longer than the buffer is cut short, which is fine.
    int n = snprintf(buf, sizeof buf, "cannot %s: %s\n", what, strerror(errno));
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
    // Nothing is left to tell if even these writes fail.
    ssize_t ignored = toStderr ? write(2, buf, len) : 0;
    if (errorFd >= 0) ignored = write(errorFd, buf, len);
    (void)ignored;
    _exit(code);
}

// The descriptors made for one child before it is forked.
struct Ends {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    int master = -1;
    int error[2] = {-1, -1};  // the child's reason it did not run, StartChild only
    std::string slave;        // the terminal's name, CHILD_PTY
};

// Closes what was made, keeping errno for the message that follows.
void CloseEnds(Ends& e) {
    int keep = errno;
    for (int* fd : {&e.out[0], &e.out[1], &e.in[0], &e.in[1], &e.master, &e.error[0], &e.error[1]}) {
        if (*fd >= 0) (void)close(*fd);  // nothing went through it yet: its close loses nothing
        *fd = -1;
    }
    errno = keep;
}

// What could not be made ("make a terminal"), nullptr when all is there.
const char* MakeEnds(Ends& e, const ChildOptions& o, bool execs) {
    if (o.io == CHILD_PTY) {
        e.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (e.master < 0 || grantpt(e.master) != 0 || unlockpt(e.master) != 0) return "make a terminal";
        const char* name = ptsname(e.master);
        if (!name) return "make a terminal";
        e.slave = name;
    }
    if ((o.io != CHILD_PTY || o.screenPipe) && pipe2(e.out, O_CLOEXEC) != 0) return "make a pipe";
    if (o.stdinPipe && pipe2(e.in, O_CLOEXEC) != 0) return "make a pipe";
    if (execs && pipe2(e.error, O_CLOEXEC) != 0) return "make a pipe";
    return nullptr;
}

// In the child: `fd` as its descriptor `to`. A program whose output would
// not reach our pipe or terminal (it would write over the driver's) is
// not run; its reason goes back on the error pipe, as standard error may
// not be ours yet.
void Place(int fd, int to, const char* what) {
    if (dup2(fd, to) < 0) ChildFails(what, 127, false);
}

// In the child: a session of its own, the terminal its controlling one:
// when the driver's side closes, the program gets its hang-up.
void TakeTerminal(const Ends& e, const ChildOptions& o) {
    (void)setsid();  // a child just forked leads no group, so it can always make a session
    int s = open(e.slave.c_str(), O_RDWR);
    if (s < 0) ChildFails("open its terminal");
    // A terminal that will not be the controlling one, or keeps its
    // size, still carries the program's screen.
    (void)ioctl(s, TIOCSCTTY, 0);
    struct winsize ws = {25, 80, 0, 0};
    (void)ioctl(s, TIOCSWINSZ, &ws);
    Place(s, 0, "take its terminal");
    Place(o.screenPipe ? e.out[1] : s, 1, "take its terminal");
    Place(s, 2, "take its terminal");
    if (s > 2) (void)close(s);  // a copy: the terminal stays open on 0, 1 and 2
}

// In the child: its own process group, its output on our pipe.
void TakePipes(const Ends& e, const ChildOptions& o, int null) {
    (void)setpgid(0, 0);  // the driver makes the same group from its side: one of the two is enough
    Place(o.stdinPipe ? e.in[0] : null, 0, "take its pipes");
    Place(e.out[1], 1, "take its pipes");
    if (o.io == CHILD_PIPE) {
        Place(e.out[1], 2, "take its pipes");
    } else if (o.io == CHILD_PIPE_QUIET && !o.errorFile.empty()) {
        int err = open(o.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        Place(err >= 0 ? err : null, 2, "take its pipes");
    } else if (o.io == CHILD_PIPE_QUIET) {
        Place(null, 2, "take its pipes");
    }
}

// In the child: nothing else the driver had open, nor anything it was
// itself given open, but the end that tells why it did not run.
void CloseInherited(const Ends& e) {
    unsigned from = 3;
    if (e.error[1] >= 0) {
        if (e.error[1] != kErrorFd && dup3(e.error[1], kErrorFd, O_CLOEXEC) != kErrorFd) _exit(127);
        errorFd = kErrorFd;
        from = kErrorFd + 1;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, from, ~0U, 0U) == 0) return;
#endif
    // Most are not open; each that is is the driver's, which keeps its own.
    for (int fd = static_cast<int>(from); fd < 1024; fd++) (void)close(fd);
}

// In the child, up to the point where it becomes its program: signals as a
// program expects them, its descriptors, nothing else of ours open, and an
// end of its own when the driver ends.
void BecomeChild(const Ends& e, const ChildOptions& o, pid_t parent) {
    (void)signal(SIGPIPE, SIG_DFL);  // SIG_DFL is always a valid disposition
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);  // an empty set is always a valid mask
    errorFd = e.error[1];
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) ChildFails(("enter " + o.dir).c_str(), 126, false);
    if (o.io == CHILD_PTY)
        TakeTerminal(e, o);
    else
        TakePipes(e, o, null);
    CloseInherited(e);
    if (prctl(PR_SET_PDEATHSIG, o.deathSignal) != 0 || getppid() != parent) _exit(127);
    for (const std::string& env : o.env) putenv(const_cast<char*>(env.c_str()));
}

// Cannot fail on a descriptor pipe2 or posix_openpt just made.
void NonBlocking(int fd) { (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the driver, once forked: our ends of its descriptors into `job`.
void KeepEnds(Job& job, Ends& e, const ChildOptions& o, pid_t pid) {
    // The same on this side, so that a signal to the group cannot miss a
    // child that has not run yet.
    // It fails only once the child has made it itself and run its program,
    // or is gone.
    if (o.io != CHILD_PTY) (void)setpgid(pid, pid);
    groups.push_back(pid);
    if (o.io == CHILD_PTY && o.screenPipe) {
        (void)close(e.out[1]);  // the child's end: nothing went through ours
        job.fd = e.out[0];
        job.tty = e.master;
        NonBlocking(e.master);
    } else if (o.io == CHILD_PTY) {
        job.fd = e.master;
    } else {
        (void)close(e.out[1]);  // the child's end: nothing went through ours
        job.fd = e.out[0];
    }
    if (o.stdinPipe) {
        (void)close(e.in[0]);  // the child's end: nothing went through ours
        job.in = e.in[1];
        NonBlocking(job.in);
    }
    NonBlocking(job.fd);
    job.pid = pid;
}

// In the driver: what the child said on its error pipe before it would have
// become its program, "" when it did (the pipe closed unwritten). A child
// held up before that (a folder on a share that does not answer) is left
// to the deadlines of whoever waits for it.
std::string ExecFailure(Ends& e) {
    (void)close(e.error[1]);  // the child's end: nothing went through ours
    e.error[1] = -1;
    std::string said;
    char buf[256];
    struct pollfd p = {e.error[0], POLLIN, 0};
    for (double until = Now() + 5; Now() < until;) {
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(e.error[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    (void)close(e.error[0]);  // read to its end or given up: its close loses nothing
    e.error[0] = -1;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

// A child that said why it did not run has exited (or is about to): it is
// reaped here, and its group forgotten.
void Reap(Job& job) {
    (void)EndJob(job, 0, 1);  // it has said its last; one that lingers is init's
    groups.erase(std::remove(groups.begin(), groups.end(), job.pid), groups.end());
    // A child that never ran: nothing it would have read or said is lost.
    (void)close(job.fd);
    if (job.tty >= 0) (void)close(job.tty);
    if (job.in >= 0) (void)close(job.in);
    job = Job();
}

// Forks a child set up as `o` says, which then runs `body` (it never
// returns); false with `why` when it could not be started.
bool Launch(Job& job, const ChildOptions& o, std::string* why, const std::function<void()>& body,
            bool execs) {
    job = Job();
    Ends e;
    const char* failed = MakeEnds(e, o, execs);
    pid_t parent = getpid();
    pid_t pid = failed ? -1 : fork();
    if (!failed && pid < 0) failed = "start a process";
    if (failed) {
        CloseEnds(e);
        if (why) *why = std::string("cannot ") + failed + ": " + strerror(errno);
        return false;
    }
    if (pid == 0) {
        BecomeChild(e, o, parent);
        body();
        _exit(127);
    }
    KeepEnds(job, e, o, pid);
    if (!execs) return true;
    std::string said = ExecFailure(e);
    if (said.empty()) return true;
    Reap(job);
    if (why) *why = said;
    return false;
}

}  // namespace

bool StartChild(Job& job, const std::vector<std::string>& argv, const ChildOptions& o, std::string* why) {
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string failure = "run " + argv[0];
    return Launch(
        job, o, why,
        [&]() {
            execvp(args[0], args.data());
            ChildFails(failure.c_str());
        },
        true);
}

void StartChildOrEnd(Job& job, const std::vector<std::string>& argv, const ChildOptions& o) {
    std::string why;
    if (StartChild(job, argv, o, &why)) return;
    job.exited = true;
    job.status = 127 << 8;
    job.output = why;
    job.exitedAt = Now();
}

bool StartCall(Job& job, const std::function<int()>& body, const ChildOptions& o, std::string* why) {
    return Launch(
        job, o, why, [&]() { _exit(body()); }, false);
}

std::string SelfPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = 0;
    return self;
}

std::string SelfFolder() {
    std::string self = SelfPath();
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash);
}

bool SignalJob(const Job& job, int sig, SignalReach reach) {
    // A job that never started has no PID: kill(-1) would reach every
    // process we may signal.
    if (job.pid <= 0 || (job.exited && reach != TO_LEFT_BEHIND)) return false;
    if (reach == TO_PROGRAM) return kill(job.pid, sig) == 0;
    // Its PID may be another's once it was reaped; its group's ID is not
    // handed out while a member is left.
    if (reach == TO_LEFT_BEHIND) return kill(-job.pid, sig) == 0;
    // A child on a terminal makes its group itself, after the fork: until
    // it has, the group is not there and only the child can be reached.
    return kill(-job.pid, sig) == 0 || kill(job.pid, sig) == 0;
}

bool EndJob(Job& job, int sig, double seconds) {
    if (job.exited) return true;
    if (job.pid <= 0) return false;
    if (sig != 0) (void)SignalJob(job, sig, TO_GROUP);
    for (double until = Now() + seconds;; (void)usleep(5000)) {  // interrupted, only a shorter pause
        if (waitpid(job.pid, &job.status, WNOHANG) == job.pid) {
            job.exited = true;
            job.exitedAt = Now();
            return true;
        }
        if (Now() >= until) return false;
    }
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
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        alive.erase(std::remove_if(alive.begin(), alive.end(), [](pid_t g) { return kill(-g, 0) != 0; }),
                    alive.end());
        if (!alive.empty()) (void)usleep(20000);  // interrupted, only a shorter pause
    }
    // Each group is the driver's own child's: only one that has emptied
    // since it was last seen can refuse it, and it needs no kill.
    for (pid_t g : alive) (void)kill(-g, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    groups.clear();
}
