// The one loop that every wait goes through. The console programs write a
// screen a second, and a terminal that nobody reads fills up and stops its
// program, so nothing here ever waits without reading every terminal and
// pipe. The loop knows jobs, tasks and callbacks, nothing of what they
// are: each pass reads every job it was given, reaps what ended, ends the
// tasks that are over, calls what must run on every pass, and then, in the
// outermost loop, what moves a state machine on; a state machine never
// waits, it starts a step and looks at it again on the next pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <list>

#include "tools/tarvelrun/driver.h"

double RunTime(const Run& run) { return run.start > 0 ? Now() - run.start : 0; }

namespace {

void Drain(Job& job) {
    if (job.fd < 0) return;
    char buf[8192];
    for (;;) {
        ssize_t n = read(job.fd, buf, sizeof buf);
        if (n > 0) {
            job.output.append(buf, (size_t)n);
            job.lastRead = Now();
            continue;
        }
        // A terminal whose other side has closed gives EIO, a pipe 0.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            (void)close(job.fd);  // read to its end: its close loses nothing
            job.fd = -1;
        }
        return;
    }
}

// The terminal of a program whose screen is a pipe: what comes out on it
// (Wine's own messages) is not its screen, but it must not fill up.
void DrainTty(Job& job) {
    char buf[4096];
    while (job.tty >= 0) {
        ssize_t n = read(job.tty, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            (void)close(job.tty);  // read to its end: its close loses nothing
            job.tty = -1;
        }
        return;
    }
}

void Reap(Job& job) {
    if (job.pid <= 0 || job.exited) return;
    int status;
    if (waitpid(job.pid, &status, WNOHANG) == job.pid) {
        job.exited = true;
        job.status = status;
        job.exitedAt = Now();
        Drain(job);
        DrainTty(job);
        if (job.tty >= 0) (void)close(job.tty);  // only drained: its close loses nothing
        job.tty = -1;
        // Nothing it left in its group is wanted any more.
        (void)SignalJob(job, SIGKILL, TO_LEFT_BEHIND);
    }
}

std::vector<Job*> AllJobs(Run& run) {
    std::vector<Job*> all = run.loop.watched;
    for (Task& t : run.loop.tasks) all.push_back(&t.job);
    return all;
}

// Waits up to `ms` milliseconds for any of `jobs` to say something, and
// reads what each said.
void ReadJobs(const std::vector<Job*>& jobs, int ms) {
    std::vector<pollfd> fds;
    std::vector<Job*> owners;
    std::vector<bool> ttys;
    for (Job* j : jobs) {
        for (int fd : {j->fd, j->tty}) {
            if (fd < 0) continue;
            fds.push_back({fd, POLLIN, 0});
            owners.push_back(j);
            ttys.push_back(fd == j->tty);
        }
    }
    if (fds.empty()) {
        if (ms > 0) (void)usleep((useconds_t)ms * 1000);  // interrupted, it is only a shorter pump
        return;
    }
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t k = 0; k < fds.size(); k++)
        if (fds[k].revents) ttys[k] ? DrainTty(*owners[k]) : Drain(*owners[k]);
}

// A task past its deadline is killed; one that ended and said all it had
// to say is finished, and so is one that is not gone, or whose output does
// not close, `gone` seconds after it was killed or ended. False while it runs.
bool TaskOver(Task& t, double now) {
    if (!t.job.exited && !t.timedOut && now > t.deadline) {
        (void)SignalJob(t.job, SIGKILL, TO_GROUP);
        t.timedOut = true;
    }
    if ((t.timedOut || t.job.exited) && t.goneBy <= 0) t.goneBy = now + t.gone;
    if (t.job.exited && t.job.fd >= 0) Drain(t.job);
    if (t.job.exited && t.job.fd < 0) return true;
    return t.goneBy > 0 && now > t.goneBy;
}

// How `t` ended, for its `done`; a child that is left gives up its output.
TaskEnd EndOf(Task& t) {
    TaskEnd e;
    e.timedOut = t.timedOut;
    e.stuck = !t.job.exited;
    e.code = !t.timedOut && t.job.exited && WIFEXITED(t.job.status) ? WEXITSTATUS(t.job.status) : -1;
    if (t.job.fd >= 0) (void)close(t.job.fd);  // what it said is kept: its close loses nothing
    t.job.fd = -1;
    e.output = t.job.output;
    if (t.timedOut) e.output += "\n(no answer in " + std::to_string((int)t.seconds) + " s)";
    return e;
}

// Every task that is over is taken off the list and its `done` told.
void FinishTasks(Run& run) {
    double now = Now();
    for (auto t = run.loop.tasks.begin(); t != run.loop.tasks.end();) {
        if (!TaskOver(*t, now)) {
            ++t;
            continue;
        }
        TaskEnd end = EndOf(*t);
        TaskDone done = t->done;
        t = run.loop.tasks.erase(t);
        if (done) done(end);
    }
}

// One pass: I/O and reaping for up to `ms` milliseconds.
void Serve(Run& run, int ms) {
    std::vector<Job*> jobs = AllJobs(run);
    ReadJobs(jobs, ms);
    for (Job* j : jobs) Reap(*j);
    FinishTasks(run);
    // By index: a callback may add another.
    for (size_t i = 0; i < run.loop.everyPass.size(); i++) run.loop.everyPass[i]();
}

}  // namespace

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    size_t at = t.rfind('\n');
    std::string line = at == std::string::npos ? t : t.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool StartJob(Job& job, const std::vector<std::string>& argv, bool keepStderr, std::string* why) {
    ChildOptions o;
    o.io = keepStderr ? CHILD_PIPE_KEEP_STDERR : CHILD_PIPE;
    return StartChild(job, argv, o, why);
}

void StartTaskWith(Run& run, const std::function<bool(Job&, std::string*)>& start, double seconds,
                   TaskDone done, const void* owner, double gone) {
    run.loop.tasks.emplace_back();
    Task& t = run.loop.tasks.back();
    t.owner = owner;
    t.seconds = seconds;
    t.gone = gone;
    t.deadline = Now() + seconds;
    t.done = std::move(done);
    std::string why;
    if (start(t.job, &why)) return;
    // One that cannot start is said on the next pass, as a step that ended
    // at once with exit code 127 and said why.
    t.job = Job();
    t.job.exited = true;
    t.job.status = 127 << 8;
    t.job.output = why;
    t.job.exitedAt = Now();
    t.done = [done = std::move(t.done)](const TaskEnd& e) {
        if (!done) return;
        TaskEnd refused = e;
        refused.started = false;
        done(refused);
    };
}

void StartTask(Run& run, const std::vector<std::string>& argv, double seconds,
               std::function<void(int, const std::string&)> done, const void* owner) {
    StartTaskWith(
        run, [&argv](Job& job, std::string* why) { return StartChild(job, argv, ChildOptions(), why); },
        seconds,
        [done = std::move(done)](const TaskEnd& e) {
            if (done) done(e.code, e.output);
        },
        owner);
}

void EndTasksOf(Run& run, const void* owner) {
    for (Task& t : run.loop.tasks)
        if (t.owner == owner && !t.job.exited && !t.timedOut) {
            (void)SignalJob(t.job, SIGKILL, TO_GROUP);
            t.timedOut = true;
        }
}

void ServeUntil(Run& run, const bool& finished) {
    // Only I/O while it waits: no state machine moves on under a caller
    // that waits for a step of its own.
    run.loop.depth++;
    while (!finished) Serve(run, 20);
    run.loop.depth--;
}

int RunJob(Run& run, const std::vector<std::string>& argv, std::string& output, int seconds) {
    bool finished = false;
    int result = -1;
    StartTask(run, argv, seconds, [&](int rc, const std::string& out) {
        finished = true;
        result = rc;
        output = out;
    });
    ServeUntil(run, finished);
    return result;
}

void WatchJob(Run& run, Job* job) { run.loop.watched.push_back(job); }
void OnEveryPass(Run& run, std::function<void()> call) { run.loop.everyPass.push_back(std::move(call)); }
void OnOuterPass(Run& run, std::function<void()> call) { run.loop.outerPass.push_back(std::move(call)); }
void ForgetJob(Run& run, Job* job) {
    run.loop.watched.erase(std::remove(run.loop.watched.begin(), run.loop.watched.end(), job),
                           run.loop.watched.end());
}

void Pump(Run& run, int ms) {
    double until = Now() + ms / 1000.0;
    run.loop.depth++;
    do {
        int left = std::max(0, (int)((until - Now()) * 1000));
        Serve(run, std::min(left, 50));
        // Only the outermost loop moves the state machines on.
        if (run.loop.depth == 1)
            for (size_t i = 0; i < run.loop.outerPass.size(); i++) run.loop.outerPass[i]();
    } while (Now() < until);
    run.loop.depth--;
}
