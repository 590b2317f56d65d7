// TarvelD and TarvelO on a terminal of their own: a pseudo-terminal here, or
// the terminal that ssh -tt gives them on their host. The driver answers the
// five start-up questions as a user would, one key after the prompt that
// asks for it, and ends the test with a key, as its user would. A Windows
// build of them (TarvelD.exe, TarvelO.exe) runs here under Wine the same
// way, its paths typed as Windows names.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/defaults.h"
#include "tools/tarvelrun/driver.h"

namespace {

struct Step {
    const char* wait;
    int keys;  // what to type after it, see Keys()
};
// The questions, each found after the previous one; a step that types
// nothing only moves the search on, so that a path we typed can never be
// taken for the next prompt.
const Step steps[] = {
    {"test second locks? [y/n] y", 1},
    {"force random errors? [y/n] n", 2},
    {"the LOG file", 0},
    {kDefaultLogFile, 3},
    {"the TEST file", 0},
    {kDefaultTestFile, 4},
    {kIdPrompt, 5},
};
const int stepCount = sizeof steps / sizeof steps[0];

// A backspace for each character of the default the prompt shows.
std::string Erase(const char* shown) { return std::string(strlen(shown), '\b'); }

std::string Keys(const Run& run, const Copy& c, int which) {
    switch (which) {
        case 1: return run.settings.secondLocks ? "y" : "n";
        case 2: return run.settings.forceErrors ? "y" : "n";
        case 3: return Erase(kDefaultLogFile) + (c.r.wine ? WinePathOf(c.r.logPath) : c.r.logPath) + "\r";
        case 4: return Erase(kDefaultTestFile) + (c.r.wine ? WinePathOf(c.r.testPath) : c.r.testPath) + "\r";
        case 5: return c.r.id + "\r";
    }
    return "";
}

std::string Describe(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return "exit code " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "unknown status";
}

void Fail(Copy& c, CopyStatus status, const std::string& why) {
    c.r.status = status;
    if (c.r.problem.empty()) c.r.problem = why;
}

}  // namespace

namespace {

// Wine's server of the prefix was not running before this run's first
// Windows copy: this run started it, and ends it.

std::string WinePrefixDir(Run& run) {
    if (!run.settings.winePrefix.empty()) return run.settings.winePrefix;
    if (const char* p = getenv("WINEPREFIX"); p && *p) return p;
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/.wine";
}

// A server of the prefix is running: a wineserver process works in the
// folder named for the prefix folder's device and inode (server-DEV-INO,
// under /tmp/.wine-UID or a /tmp/wine-XXXXXX of its own, as Wine was built).
bool WineServerRunning(Run& run) {
    struct stat st;
    if (stat(WinePrefixDir(run).c_str(), &st) != 0) return false;
    char name[64];
    // Two 64-bit numbers in hex always fit.
    (void)snprintf(name, sizeof name, "/server-%llx-%llx", (unsigned long long)st.st_dev,
                   (unsigned long long)st.st_ino);
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        char cwd[4096];
        ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        std::string dir(cwd);
        if (dir.size() >= strlen(name) && dir.compare(dir.size() - strlen(name), strlen(name), name) == 0) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

std::string WinePathOf(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& ch : p)
        if (ch == '/') ch = '\\';
    return p;
}

std::vector<std::string> WineEnv(Run& run) {
    std::vector<std::string> env;
    if (!run.settings.winePrefix.empty()) env.push_back("WINEPREFIX=" + run.settings.winePrefix);
    // Wine's own notes are not the program's output; a prefix made anew
    // asks to install no browser and no .NET.
    if (!getenv("WINEDEBUG")) env.push_back("WINEDEBUG=-all");
    if (!getenv("WINEDLLOVERRIDES")) env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return env;
}

std::vector<std::string> WineArgv(Run& run, const Copy& c) { return {"wine", ProgramPath(run, c)}; }

void NoteWineServer(Run& run) {
    if (run.wineNoted) return;
    run.wineNoted = true;
    run.ownWineServer = !WineServerRunning(run);
}

void EndWineServer(Run& run) {
    if (!run.ownWineServer) return;
    run.ownWineServer = false;
    // Bounded: a server that does not go within the time is named.
    std::string out;
    std::vector<std::string> argv = {"env"};
    for (const std::string& e : WineEnv(run)) argv.push_back(e);
    argv.insert(argv.end(), {"wineserver", "-k"});
    RunJob(run, argv, out, 10);
    argv.back() = "-w";
    if (RunJob(run, argv, out, 10) != 0 && WineServerRunning(run))
        Note(run, "Wine's server of " + WinePrefixDir(run) + " did not end");
}

void TypeKeys(Copy& c, const std::string& keys) {
    int fd = c.proc.tty >= 0 ? c.proc.tty : c.proc.fd;
    if (fd < 0) return;
    size_t done = 0;
    double until = Now() + 2;
    while (done < keys.size() && Now() < until) {
        ssize_t n = write(fd, keys.data() + done, keys.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            (void)usleep(1000);  // interrupted, it is only a shorter pause
    }
}

void StartConsole(Run& run, Copy& c) {
    std::vector<std::string> argv;
    if (Remote(*c.host)) {
        argv = SshArgs(run, *c.host, true);
        // The program's own PID there, for a stop request that reaches it.
        argv.push_back(RemoteExec(*c.host, ShellQuote(ProgramPath(run, c)), RemoteLimit(run)));
    } else if (c.r.wine) {
        argv = WineArgv(run, c);
    } else {
        argv = {ProgramPath(run, c)};
    }
    ChildOptions o;
    o.io = CHILD_PTY;
    if (c.r.wine) {
        NoteWineServer(run);
        o.screenPipe = true;
        o.env = WineEnv(run);
    }
    std::string why;
    if (!StartChild(c.proc, argv, o, &why)) {
        Fail(c, COPY_NOT_STARTED, why);
        return;
    }
    c.remotePid = Remote(*c.host) ? -1 : c.proc.pid;
    c.phase = PH_ASKING;
    c.step = 0;
    c.stepSince = Now();
}

namespace {

bool SshEnded(const Copy& c) {
    return Remote(*c.host) && WIFEXITED(c.proc.status) && WEXITSTATUS(c.proc.status) == 255;
}

// PH_ASKING: each question answered as soon as its prompt shows; false
// when the copy failed here and this pass is over for it.
bool AnswerQuestions(Run& run, Copy& c) {
    while (c.step < stepCount) {
        size_t at = c.proc.output.find(steps[c.step].wait, c.from);
        if (at == std::string::npos) break;
        c.from = at + strlen(steps[c.step].wait);
        TypeKeys(c, Keys(run, c, steps[c.step].keys));
        c.step++;
        c.stepSince = Now();
    }
    if (c.step == stepCount) {
        // The test starts as soon as the ID is taken.
        c.phase = PH_TESTING;
        c.testSince = Now();
    } else if (c.proc.exited) {
        std::string why = "exited during the questions (" + Describe(c.proc.status) + ")";
        if (c.host->lost)
            why = LostLine(*c.host, "it did not reach its test");
        else if (SshEnded(c))
            why = "its ssh session to " + c.host->name + " ended during the questions";
        Fail(c, COPY_START_FAILED, why);
        c.phase = PH_DONE;
        return false;
    } else if (Now() - c.stepSince > 30) {
        Fail(c, COPY_START_FAILED, c.step == 0 ? "did not ask its questions" : "stopped in its questions");
        (void)SignalJob(c.proc, SIGKILL, TO_PROGRAM);
        c.killSent = true;
        c.phase = PH_ENDING;
        return false;
    }
    return true;
}

// What a copy's end says of it, when nothing was said before.
void JudgeEnd(Copy& c) {
    size_t abort = c.proc.output.find("*** Test Aborted.", c.from);
    if (abort != std::string::npos) {
        std::string line = c.proc.output.substr(abort + 4);
        line.resize(std::min(line.size(), line.find_first_of("\r\n")));
        Fail(c, COPY_START_FAILED, "aborted at start: " + line);
    } else if (SshEnded(c)) {
        Fail(c, c.askedAt < 0 ? COPY_EXITED_EARLY : COPY_BAD_END,
             "its ssh session to " + c.host->name + " ended (exit code 255)");
    } else if (c.askedAt < 0) {
        Fail(c, COPY_EXITED_EARLY, "exited during the test with " + Describe(c.proc.status));
    } else if (!(WIFEXITED(c.proc.status) && WEXITSTATUS(c.proc.status) == 0) && !c.killSent) {
        Fail(c, COPY_BAD_END, "ended with " + Describe(c.proc.status));
    }
}

void Ended(Copy& c) {
    c.phase = PH_DONE;
    c.endedNow = c.proc.exitedAt;
    c.r.exitStatus = c.proc.status;
    if (c.sawVersionWarning)
        Fail(c, COPY_START_FAILED,
             "refused the test file with its version warning (" + Describe(c.proc.status) + ")");
    if (c.host->lost) {
        Fail(c, c.askedAt < 0 ? COPY_EXITED_EARLY : COPY_BAD_END,
             LostLine(*c.host, "its log could not be collected"));
        return;
    }
    if (c.r.problem.empty()) JudgeEnd(c);
}

// PH_TESTING and PH_ENDING: its screens read, its version warning
// answered, its end taken.
void WatchTest(Copy& c) {
    ReadScreens(c);
    if (!c.sawVersionWarning && c.proc.output.find("Press any key to exit.", c.from) != std::string::npos) {
        // The file carries another version; the program waits for a key.
        c.sawVersionWarning = true;
        TypeKeys(c, "q");
        if (c.askedAt < 0) c.askedAt = Now();
    }
    if (c.proc.exited) Ended(c);
}

}  // namespace

void AdvanceConsole(Run& run, Copy& c);  // answers the next question, watches the start

void AttendConsole(Run& run, Copy& c) {
    for (Job* j : {&c.proc, &c.script, &c.xvfb}) WatchJob(run, j);
    Copy* copy = &c;
    OnOuterPass(run, [&run, copy]() { AdvanceConsole(run, *copy); });
}

void AdvanceConsole(Run& run, Copy& c) {
    if (c.phase == PH_IDLE || c.phase == PH_DONE) return;
    if (c.remotePid < 0) c.remotePid = PidSaid(c.proc.output);
    if (c.phase == PH_ASKING && !AnswerQuestions(run, c)) return;
    if (c.phase == PH_TESTING || c.phase == PH_ENDING) WatchTest(c);
}

void AskConsoleToEnd(Copy& c) { TypeKeys(c, "q"); }

std::string DescribeStatus(int status) { return Describe(status); }
