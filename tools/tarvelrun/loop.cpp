// The one loop that every wait goes through. The console programs write a
// screen a second, and a terminal that nobody reads fills up and stops its
// program, so nothing here ever waits without reading every terminal and
// pipe; and it moves every copy's dialogue on, so that all copies start at
// once rather than one after another.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/tarvelrun/driver.h"

std::vector<Copy> copies;
RunSettings settings;
double runStart = 0;
double endAsked = 0;


double RunTime() { return runStart > 0 ? Now() - runStart : 0; }

void Note(const std::string& text) {
    if (settings.quiet) return;
    ShowProgress(true);
    fprintf(stderr, "tarvelrun: %s\n", text.c_str());
}

const char* Prefix(int kind) { return kind == 0 ? "DOS" : kind == 1 ? "OS2" : kind == 2 ? "WIN" : ""; }

std::string CopyName(const Copy& c) {
    return "copy " + std::to_string(c.r.index) + " (" + c.r.program + " " +
           (c.r.signature.empty() ? c.r.id : c.r.signature) + (c.r.host.empty() ? "" : " on " + c.r.host) + ")";
}

namespace {

std::vector<Job*> watched;
int depth = 0;

void Drain(Job& job) {
    if (job.fd < 0) return;
    char buf[8192];
    for (;;) {
        ssize_t n = read(job.fd, buf, sizeof buf);
        if (n > 0) {
            job.output.append(buf, (size_t)n);
            continue;
        }
        // A terminal whose other side has closed gives EIO, a pipe 0.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(job.fd);
            job.fd = -1;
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
    }
}

std::vector<Job*> AllJobs() {
    std::vector<Job*> all = watched;
    for (Copy& c : copies) {
        all.push_back(&c.proc);
        if (c.scriptRunning) all.push_back(&c.script);
    }
    return all;
}

}  // namespace

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    size_t at = t.rfind('\n');
    std::string line = at == std::string::npos ? t : t.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool StartJob(Job& job, const std::vector<std::string>& argv, bool keepStderr) {
    job = Job();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Its own process group: a Ctrl-C at the driver's terminal is the
        // driver's to handle, and it ends its children in order.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fds[1], 1);
        if (!keepStderr) dup2(fds[1], 2);
        ExecOrExit(argv);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    job.pid = pid;
    job.fd = fds[0];
    return true;
}

int RunJob(const std::vector<std::string>& argv, std::string& output, int seconds) {
    Job job;
    if (!StartJob(job, argv)) {
        output = std::string("cannot start ") + argv[0] + ": " + strerror(errno);
        return -1;
    }
    WatchJob(&job);
    double until = Now() + seconds;
    while (!job.exited && Now() < until) Pump(20);
    if (!job.exited) {
        kill(job.pid, SIGKILL);
        waitpid(job.pid, &job.status, 0);
        job.exited = true;
        job.output += "\n(no answer in " + std::to_string(seconds) + " s)";
        job.status = -1;
    }
    Drain(job);
    ForgetJob(&job);
    if (job.fd >= 0) close(job.fd);
    output = job.output;
    return job.status != -1 && WIFEXITED(job.status) ? WEXITSTATUS(job.status) : -1;
}

void WatchJob(Job* job) { watched.push_back(job); }
void ForgetJob(Job* job) { watched.erase(std::remove(watched.begin(), watched.end(), job), watched.end()); }

void Pump(int ms) {
    double until = Now() + ms / 1000.0;
    depth++;
    do {
        std::vector<Job*> jobs = AllJobs();
        std::vector<pollfd> fds;
        std::vector<Job*> owners;
        for (Job* j : jobs)
            if (j->fd >= 0) {
                fds.push_back({j->fd, POLLIN, 0});
                owners.push_back(j);
            }
        int left = std::max(0, (int)((until - Now()) * 1000));
        int slice = std::min(left, 50);
        if (fds.empty()) {
            if (slice > 0) usleep((useconds_t)slice * 1000);
        } else if (poll(fds.data(), fds.size(), slice) > 0) {
            for (size_t k = 0; k < fds.size(); k++)
                if (fds[k].revents) Drain(*owners[k]);
        }
        for (Job* j : jobs) Reap(*j);
        ReadProbeProgress();
        // Only the outermost loop moves the copies on: a part that waits for
        // a command of its own must not find a copy's state changed under it.
        if (depth == 1) {
            for (Copy& c : copies) {
                if (c.kind == 2) AdvanceWindowed(c);
                else if (c.kind >= 0) AdvanceConsole(c);
            }
        }
    } while (Now() < until);
    depth--;
}
