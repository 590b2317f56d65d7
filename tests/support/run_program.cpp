#include "tests/support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Slurp(const std::string& path) {
    if (path.empty()) return "";
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the child failed at, sent up the error pipe with its errno.
enum Stage { STAGE_DIR, STAGE_INPUT, STAGE_OUTPUT, STAGE_ERRORS, STAGE_EXEC };

std::string StageText(int stage, const std::string& dir, const std::string& program) {
    switch (stage) {
        case STAGE_DIR: return "cannot enter " + dir;
        case STAGE_INPUT: return "cannot open /dev/null";
        case STAGE_OUTPUT: return "cannot open its standard output";
        case STAGE_ERRORS: return "cannot open its standard error";
        default: return "cannot run " + program;
    }
}

// In the child, between fork and exec: only async-signal-safe calls (the
// test program may have threads), everything else made before the fork.
[[noreturn]] void Fail(int report, int stage) {
    int said[2] = {stage, errno};
    // Nothing can be done if the parent does not hear it: it sees exit 127.
    (void)!write(report, said, sizeof said);
    _exit(127);
}

[[noreturn]] void Child(int report, const char* dir, const char* out, const char* err, bool errorsWithOutput,
                        char* const* argv, char* const* envp) {
    (void)setpgid(0, 0);  // the parent sets it too; whichever comes first makes it
    if (*dir != 0 && chdir(dir) != 0) Fail(report, STAGE_DIR);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) Fail(report, STAGE_INPUT);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || dup2(o, 1) < 0) Fail(report, STAGE_OUTPUT);
    int e = errorsWithOutput ? 1 : open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || dup2(e, 2) < 0) Fail(report, STAGE_ERRORS);
    execve(argv[0], argv, envp);
    Fail(report, STAGE_EXEC);
}

std::vector<std::string> Environment(const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        bool keep = true;
        for (const std::string& name : unset)
            keep = keep && !(strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
        if (keep) env.emplace_back(*e);
    }
    return env;
}

// argv[0] as a shell finds it: a path as it is, a name in $PATH. Looked up
// before the fork, since the child may call nothing that allocates.
std::string Find(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return program;  // not found: the exec says so
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reaps `pid` if it ends by `until`; true when it did.
bool ReapBy(pid_t pid, double until, int* status) {
    for (useconds_t pause = 1000;; pause = pause < 20000 ? pause * 2 : pause) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 &&
            errno != EINTR) {  // not ours to wait for (reaped elsewhere): nothing is known of its end
            *status = -1;
            return true;
        }
        if (Now() >= until) return false;
        (void)usleep(pause);  // interrupted, it is only a shorter pause
    }
}

// How it ended, from waitpid's status (-1: not known).
void NoteEnd(ProgramResult* r, int status) {
    if (!r->reaped || status == -1) return;
    if (WIFEXITED(status)) r->status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r->signal = WTERMSIG(status);
}

}  // namespace

StartedProgram StartProgram(const std::vector<std::string>& argv, const std::string& dir,
                            const ProgramOptions& options) {
    StartedProgram p;
    p.graceSeconds = options.graceSeconds;
    p.files = std::make_shared<TempDir>("tarvel-program");
    p.outPath = options.outputTo.empty() ? p.files->File("out") : "";
    p.errPath = options.errorsWithOutput ? "" : p.files->File("err");
    std::string out = options.outputTo.empty() ? p.outPath : options.outputTo;
    std::vector<std::string> args = argv, env = Environment(options.unset);
    if (!args.empty()) args[0] = Find(args[0]);
    std::vector<char*> a = Pointers(args), e = Pointers(env);
    int report[2];
    if (argv.empty() || pipe2(report, O_CLOEXEC) != 0) {
        p.startError =
            argv.empty() ? "no program named" : std::string("cannot make a pipe: ") + strerror(errno);
        return p;
    }
    fflush(nullptr);
    p.started = Now();
    pid_t pid = fork();
    if (pid == 0)
        Child(report[1], dir.c_str(), out.c_str(), p.errPath.c_str(), options.errorsWithOutput, a.data(),
              e.data());
    (void)close(report[1]);  // a pipe's write end: its close cannot lose data of ours
    if (pid < 0) {
        p.startError = std::string("cannot fork: ") + strerror(errno);
        (void)close(report[0]);
        return p;
    }
    // The child may not have made its group yet when a deadline comes.
    (void)setpgid(pid, pid);
    int said[2] = {0, 0};
    ssize_t n;
    do n = read(report[0], said, sizeof said);  // ends at the exec (the pipe closes) or at the child's report
    while (n < 0 && errno == EINTR);
    (void)close(report[0]);
    if (n == static_cast<ssize_t>(sizeof said)) {
        p.startError = StageText(said[0], dir, argv[0]) + ": " + strerror(said[1]);
        int status = 0;
        if (!ReapBy(pid, Now() + 5, &status)) (void)kill(pid, SIGKILL);
        return p;
    }
    p.pid = pid;
    return p;
}

ProgramResult WaitProgram(StartedProgram& p, double deadlineSeconds) {
    ProgramResult r;
    r.startError = p.startError;
    if (p.pid <= 0) return r;
    int status = 0;
    if (!ReapBy(p.pid, p.started + deadlineSeconds, &status)) {
        r.timedOut = true;
        (void)kill(-p.pid, SIGTERM);  // fails only when the group is gone, and then the wait below ends
        if (!ReapBy(p.pid, Now() + p.graceSeconds, &status)) {
            (void)kill(-p.pid, SIGKILL);
            r.reaped = ReapBy(p.pid, Now() + 5, &status);
        }
    }
    r.seconds = Now() - p.started;
    p.pid = -1;
    NoteEnd(&r, status);
    r.out = Slurp(p.outPath);
    r.err = Slurp(p.errPath);
    return r;
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept { *this = std::move(other); }

StartedProgram& StartedProgram::operator=(StartedProgram&& other) noexcept {
    std::swap(pid, other.pid);  // the program is ended by whichever ends up without it
    started = other.started;
    graceSeconds = other.graceSeconds;
    startError = std::move(other.startError);
    outPath = std::move(other.outPath);
    errPath = std::move(other.errPath);
    files = std::move(other.files);
    return *this;
}

StartedProgram::~StartedProgram() {
    if (pid <= 0) return;
    (void)kill(-pid, SIGKILL);  // a test that did not wait for it has failed already; nothing is left running
    int status = 0;
    (void)ReapBy(pid, Now() + 5, &status);
}

ProgramResult RunShell(const std::string& command, double deadlineSeconds) {
    return RunProgram({"/bin/sh", "-c", command}, "", deadlineSeconds);
}

ProgramResult WaitChild(pid_t pid, double deadlineSeconds) {
    ProgramResult r;
    double started = Now();
    int status = 0;
    if (!ReapBy(pid, started + deadlineSeconds, &status)) {
        r.timedOut = true;
        (void)kill(pid, SIGKILL);  // fails only when it is gone, and the wait below ends at once
        r.reaped = ReapBy(pid, Now() + 5, &status);
    }
    r.seconds = Now() - started;
    NoteEnd(&r, status);
    return r;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& dir, double deadlineSeconds,
                         const ProgramOptions& options) {
    StartedProgram p = StartProgram(argv, dir, options);
    return WaitProgram(p, deadlineSeconds);
}
