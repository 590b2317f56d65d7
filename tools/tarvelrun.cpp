// tarvelrun: starts copies of the three programs against one test file,
// answers their start-up questions as a user would, lets them run, ends each
// as its user would, and reads every copy's final statistics back from its
// log. The programs read no setting of their own, so this talks to them only
// through their terminals (TarvelD, TarvelO) and their windows (TarvelW,
// through tools/tarvelw-user.sh and xdotool).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These must match the start of the lines in a copy's log word for word and in the same order,
// because ReadBlock compares line i with label i and gives up on the first mismatch. The index is
// also the slot in Copy::counters.
const char* const counterLabels[20] = {
    "Number of loops", "Number of file repair errors", "Number of lock contentions",
    "Number of spin locks", "Number of passing 2nd locks", "Number of forced lock failures",
    "Number of unlock errors", "Number of spin unlocks", "Number of unexpected signatures",
    "Number of forced signature errors", "Number of misplaced signatures",
    "Number of seek errors", "Number of seek location errors", "Number of write errors",
    "  ... while writing signature", "  ... while restoring original data",
    "Number of write size errors", "Number of read errors", "Number of read size errors",
    "Number of readback verify errors",
};
// Names for the events column, parallel to counterLabels: entry k here and entry k there describe
// the same counter, so an insertion or reordering has to be made in both arrays and in the enum
// below.
const char* const counterShort[20] = {
    "loops", "repair errors", "lock contentions", "spin locks", "passing 2nd locks",
    "forced lock failures", "unlock errors", "spin unlocks", "unexpected signatures",
    "forced signature errors", "misplaced signatures", "seek errors", "seek location errors",
    "write errors", "signature write failures", "restore write failures", "write size errors",
    "read errors", "read size errors", "readback verify errors",
};
// Slots that the final verdict looks up by name; each value is the position of that counter in the
// two arrays above.
enum {
    C_LOOPS = 0, C_SECOND_LOCK = 4, C_UNEXPECTED = 8, C_FORCED_SIG = 9, C_MISPLACED = 10,
    C_READBACK = 19
};

// One program instance, from its entry on the command line to its line in the report. Its state
// moves from no pid, to a pid, to running once start-up succeeded, to exited once Reap has
// collected it; a start-up failure can leave it with a pid but not running.
struct Copy {
    std::string program;  // TarvelD, TarvelO, TarvelW
    std::string id;       // what the user types; the program adds its prefix
    std::string logPath;
    pid_t pid = -1;
    // Master side of the terminal, or -1 when there is none: before the start, after Pump has seen
    // it close, and for TarvelW throughout.
    int pty = -1;
    // Recent terminal output, appended and trimmed by Pump, searched by Expect and quoted in the
    // report when the copy has a problem.
    std::string output;
    bool running = false;  // started and answered its questions
    bool exited = false;
    int status = 0;
    bool early = false;  // exited before we asked it to
    // Why this copy failed; empty means no complaint so far. Any text here makes the run end with
    // exit code 3, unless signs of broken locking take precedence with 1.
    std::string problem;
    bool haveBlock = false;
    long counters[20] = {};
    double startedAt = 0;  // when its test was seen running
    double endedAt = 0;    // when it exited
};

struct Settings {
    std::string testFile = "LOCKTST.LCK";
    std::string logDir = ".";
    // Directory of the console programs. Left empty, main derives it from the driver's own
    // location.
    std::string binDir;
    int seconds = 10;
    bool secondLocks = true;
    bool forceErrors = false;
    // Seconds allowed for the copies to end after being asked, before main turns to signals.
    int endTimeout = 90;
    bool quiet = false;
};

std::vector<Copy> copies;
Settings settings;
pid_t xvfbPid = -1;
std::string display;

// Seconds on the steady clock, so a change of the system time cannot stretch or cut a wait or
// distort a loop rate. The value has meaning only as a difference from another Now().
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Note(const std::string& text) {
    if (!settings.quiet) fprintf(stderr, "tarvelrun: %s\n", text.c_str());
}

std::string Name(const Copy& c, size_t index) {
    return "copy " + std::to_string(index + 1) + " (" + c.program + " " + c.id + ")";
}

// Collects the exit status without blocking. The pid check matters: waitpid with -1 or 0 would
// accept other children too, and could swallow the status of the user script that RunUserScript is
// waiting for. Once exited is set, the pid is not waited for again.
void Reap(Copy& c) {
    if (c.pid <= 0 || c.exited) return;
    int status;
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) {
        c.exited = true;
        c.status = status;
        c.endedAt = Now();
    }
}

// Reads whatever every terminal has to say, for up to `ms` milliseconds. The
// console programs write their screen once a second; a terminal nobody
// reads fills up and stops the program, so every wait goes through here.
void Pump(int ms) {
    double until = Now() + ms / 1000.0;
    // The body runs at least once, so Pump(0) still reads what is ready and collects finished
    // copies.
    do {
        std::vector<pollfd> fds;
        // Copies without a terminal are left out of fds, so position k there is not the copy's
        // index; owners maps it back. With copies 0 and 2 open, owners is {0, 2}.
        std::vector<size_t> owners;
        for (size_t i = 0; i < copies.size(); i++) {
            if (copies[i].pty >= 0) {
                fds.push_back({copies[i].pty, POLLIN, 0});
                owners.push_back(i);
            }
        }
        int left = (int)((until - Now()) * 1000);
        if (left < 0) left = 0;
        // Sleeps and polls are cut into slices of at most 50 ms, so that an exit is noticed by
        // Reap soon after it happens even while the terminals are silent.
        if (fds.empty()) {
            if (left > 0) usleep((useconds_t)std::min(left, 50) * 1000);
        } else if (poll(fds.data(), fds.size(), std::min(left, 50)) > 0) {
            for (size_t k = 0; k < fds.size(); k++) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Copy& c = copies[owners[k]];
                char buf[4096];
                ssize_t n = read(c.pty, buf, sizeof buf);
                if (n > 0) {
                    c.output.append(buf, (size_t)n);
                    // Caps the memory of a long run: once past 1 MiB, only the newest 512 KiB are
                    // kept. Positions into output taken before such a cut no longer point at the
                    // same text.
                    if (c.output.size() > (1u << 20)) c.output.erase(0, c.output.size() - (1u << 19));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(c.pty);
                    c.pty = -1;
                }
            }
        }
        for (Copy& c : copies) Reap(c);
    } while (Now() < until);
}

// Waits until the copy's terminal has shown `text` after `from`.
bool Expect(Copy& c, size_t& from, const std::string& text, int seconds) {
    double until = Now() + seconds;
    while (Now() < until) {
        size_t at = c.output.find(text, from);
        if (at != std::string::npos) {
            from = at + text.size();
            return true;
        }
        if (c.exited) return false;
        Pump(20);
    }
    return false;
}

// Sends all keys, coping with partial writes on the non-blocking terminal. When the terminal
// accepts nothing, Pump drains the output so that the program can go on and read its input. If
// Pump closes the terminal meanwhile, the next write fails with EBADF and the loop ends.
void Type(Copy& c, const std::string& keys) {
    if (c.pty < 0) return;
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(c.pty, keys.data() + done, keys.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            Pump(10);
        }
    }
}

// Returns the last `lines` lines after dropping carriage returns and trailing blanks and newlines.
// It steps back one newline per round: for "a\nb\nc" and 1, the search from the end finds the
// newline at 3 and returns "c"; for 3 it runs out of newlines and returns the whole text.
std::string LastLines(const std::string& text, int lines) {
    std::string clean;
    for (char ch : text) {
        if (ch == '\r') continue;
        // Escape characters become visible, so that quoting a program's screen output does not
        // move the cursor or change colours in the user's terminal.
        if (ch == '\033') ch = '^';
        clean += ch;
    }
    size_t end = clean.find_last_not_of(" \n");
    if (end == std::string::npos) return "";
    clean.erase(end + 1);
    size_t at = clean.size();
    for (int i = 0; i < lines && at != std::string::npos && at > 0; i++) at = clean.rfind('\n', at - 1);
    return at == std::string::npos ? clean : clean.substr(at + 1);
}

std::string Describe(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return "exit code " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "unknown status";
}

std::string Backspaces(size_t n) { return std::string(n, '\b'); }

// Launches a console program on its own terminal and goes through its questions in order. Success
// sets running; on failure problem is filled in and, if the process still lives, EndCopy deals
// with it later.
void StartConsole(Copy& c, size_t index) {
    std::string path = settings.binDir + "/" + c.program;
    // 25 rows by 80 columns.
    struct winsize ws = {25, 80, 0, 0};
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        c.problem = std::string("cannot start a terminal: ") + strerror(errno);
        return;
    }
    if (pid == 0) {
        execl(path.c_str(), c.program.c_str(), (char*)nullptr);
        // Standard error is the new terminal here, so this text arrives in the copy's output and
        // is quoted under its line in the report.
        fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
        // Leaves the forked child without running the exit handlers or flushing stdio buffers
        // inherited from the driver.
        _exit(127);
    }
    c.pid = pid;
    c.pty = master;
    // Without this, Type could block on a full terminal while nobody reads the output that would
    // free it.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    // Shared by all the steps and the searches after them, so each prompt has to appear after the
    // previous one.
    size_t from = 0;
    struct Step {
        const char* wait;
        std::string keys;
    } steps[] = {
        {"test second locks? [y/n] y", settings.secondLocks ? "y" : "n"},
        {"force random errors? [y/n] n", settings.forceErrors ? "y" : "n"},
        {"C:\\TARVEL.LOG", Backspaces(13) + c.logPath + "\r"},
        {"LOCKTST.LCK", Backspaces(11) + settings.testFile + "\r"},
        {"Enter ID string (up to 30 characters):", c.id + "\r"},
    };
    for (const Step& step : steps) {
        if (!Expect(c, from, step.wait, 30)) {
            c.problem = c.exited ? "exited during the questions" : "did not ask its questions";
            return;
        }
        Type(c, step.keys);
    }
    // The test starts as soon as the ID is taken; the first screen report
    // comes only when the clock's second has changed.
    c.startedAt = Now();
    // Either the first screen report, or the warning of a test file made by
    // another version, which waits for a key.
    double until = Now() + 60;
    // Remains npos unless the warning was found, which is how the code after the loop tells the
    // two outcomes apart.
    size_t at = std::string::npos;
    while (Now() < until && !c.exited) {
        if (c.output.find("Press any key to terminate.", from) != std::string::npos) break;
        at = c.output.find("Press any key to exit.", from);
        if (at != std::string::npos) break;
        Pump(20);
    }
    if (at != std::string::npos) {
        Type(c, "q");
        // Up to 200 waits of 50 ms, about 10 seconds, for the program to leave after the key.
        for (int i = 0; i < 200 && !c.exited; i++) Pump(50);
        c.early = true;
        c.problem = "refused the test file with its version warning (" +
                    (c.exited ? Describe(c.status) : std::string("still waiting")) + ")";
        return;
    }
    if (c.output.find("Press any key to terminate.", from) == std::string::npos) {
        c.problem = c.exited ? "exited at start with " + Describe(c.status) : "did not start its test";
        if (c.exited) c.early = true;
        return;
    }
    c.running = true;
    Note(Name(c, index) + " running");
}

std::string ToolPath(const char* name) {
    // The driver lives in build/tools; its scripts in the source tree's tools/.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // The file source_dir beside the driver names the source tree in its first line. Without it,
    // or if the link cannot be read, the path is relative to the current directory.
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        std::ifstream marker(dir + "/source_dir");
        std::string source;
        if (marker && std::getline(marker, source)) dir = source + "/tools/";
        else dir = "tools/";
        dir += name;
        return dir;
    }
    std::string path = "tools/";
    path += name;
    return path;
}

// Runs tools/tarvelw-user.sh with the given arguments and waits for it,
// keeping the terminals drained meanwhile. Its last output line, if it
// fails, says why.
int RunUserScript(const std::vector<std::string>& args, std::string& message, int seconds) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        setenv("DISPLAY", display.c_str(), 1);
        std::vector<char*> argv;
        std::string script = ToolPath("tarvelw-user.sh");
        argv.push_back((char*)"bash");
        argv.push_back((char*)script.c_str());
        for (const std::string& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execvp("bash", argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    // The loop has to alternate between reading, checking for the exit and pumping the terminals;
    // a blocking read would stall the console copies for as long as the script is quiet.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    std::string out;
    double until = Now() + seconds;
    int status = -1;
    for (;;) {
        char buf[512];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (Now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            out += "\ntimed out";
            break;
        }
        Pump(50);
    }
    ssize_t n;
    char buf[512];
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(pipefd[0]);
    message = LastLines(out, 1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries display numbers 71 to 199, skipping those whose lock file or socket exists, and stores the
// pid and display name of the first server that comes up. It is called before any copy is started,
// so its plain sleeps leave no terminal undrained.
bool StartXvfb() {
    for (int n = 71; n < 200; n++) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) == 0 || access(sock.c_str(), F_OK) == 0) continue;
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string d = ":" + std::to_string(n);
            execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   (char*)nullptr);
            _exit(127);
        }
        // Up to 100 checks, 0.1 seconds apart, for the server's socket; its appearance is taken as
        // the sign that clients can connect.
        for (int i = 0; i < 100; i++) {
            if (access(sock.c_str(), F_OK) == 0) {
                xvfbPid = pid;
                display = ":" + std::to_string(n);
                Note("started Xvfb on display " + display);
                return true;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            usleep(100000);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return false;
}

void StartWindowed(Copy& c, size_t index, bool haveDisplay) {
    if (!haveDisplay) {
        c.problem = "no X display for TarvelW (and Xvfb could not be started)";
        return;
    }
    // TarvelW is looked up in a directory next to the console one: with binDir /b/console the path
    // is /b/windows/TarvelW.
    std::string path = settings.binDir.substr(0, settings.binDir.rfind('/')) + "/windows/TarvelW";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setenv("DISPLAY", display.c_str(), 1);
        execl(path.c_str(), "TarvelW", (char*)nullptr);
        fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
        _exit(127);
    }
    c.pid = pid;
    std::string message;
    int rc = RunUserScript({"start", std::to_string(pid), settings.testFile, c.logPath, c.id,
                            settings.secondLocks ? "1" : "0", settings.forceErrors ? "1" : "0"},
                           message, 120);
    // The program may have ended after the last Pump inside RunUserScript; collecting it now makes
    // the exited test below current.
    Reap(c);
    if (rc != 0) {
        c.problem = "could not be started through its window: " + message;
        if (c.exited) c.early = true;
        return;
    }
    c.running = true;
    c.startedAt = Now();
    Note(Name(c, index) + " running on display " + display);
}

// Asks for a normal end and does not wait for a console copy. Copies that failed during start-up
// but are still alive are asked as well, so that they do not outlive the run.
void EndCopy(Copy& c) {
    if (c.pid <= 0 || c.exited) return;
    if (c.program == "TarvelW") {
        std::string message;
        // An earlier problem is kept, since the first failure usually explains the later ones.
        if (RunUserScript({"stop", std::to_string(c.pid)}, message, 60) != 0 && c.problem.empty())
            c.problem = "could not be closed through its menu: " + message;
    } else {
        Type(c, "q");
    }
}

// Returns true once every launched copy has exited, false after `seconds`. Entries that got no pid
// do not hold it up.
bool WaitAll(int seconds) {
    double until = Now() + seconds;
    for (;;) {
        bool all = true;
        for (Copy& c : copies)
            if (c.pid > 0 && !c.exited) all = false;
        if (all) return true;
        if (Now() > until) return false;
        Pump(50);
    }
}

// Takes the statistics from the last signature block, so earlier blocks in the same log are
// ignored. haveBlock is set only when all 20 counter lines were found in order; a truncated block
// leaves it false.
void ReadBlock(Copy& c) {
    std::ifstream in(c.logPath, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string log = ss.str();
    size_t at = log.rfind("\nSignature: \"");
    if (at == std::string::npos) return;
    // The +1 skips the newline that the search text begins with, so that the first getline yields
    // the signature line and not an empty one.
    std::istringstream block(log.substr(at + 1));
    std::string line;
    std::getline(block, line);  // signature
    std::getline(block, line);  // elapsed time
    for (int i = 0; i < 20; i++) {
        if (!std::getline(block, line)) return;
        size_t eq = line.find(" = ");
        if (eq == std::string::npos || line.compare(0, strlen(counterLabels[i]), counterLabels[i]) != 0)
            return;
        // Skips the three characters of " = ". For "Number of loops = 512", eq is 15 and the
        // number is read from position 18.
        c.counters[i] = strtol(line.c_str() + eq + 3, nullptr, 10);
    }
    c.haveBlock = true;
}


int Usage() {
    fprintf(stderr,
            "usage: tarvelrun [--file PATH] [--logs DIR] [--seconds N] [--second-locks y|n]\n"
            "                 [--force-errors y|n] [--bin DIR] [--display :N] PROGRAM[=ID]...\n"
            "PROGRAM is TarvelD, TarvelO or TarvelW; IDs default to D1, O1, W1, ...\n");
    return 2;
}

}  // namespace

// Exit codes: 0 for no sign of broken locking, 1 when signs were found, 2 for bad usage, 3 when no
// sign was found but some copy had a problem.
int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> names;
    bool displayGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference and advances it, so the loop does not treat an option's value as
        // the next argument.
        auto value = [&](void) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "tarvelrun: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--file") settings.testFile = value();
        else if (a == "--logs") settings.logDir = value();
        else if (a == "--seconds") settings.seconds = atoi(value().c_str());
        else if (a == "--second-locks") settings.secondLocks = value() != "n";
        else if (a == "--force-errors") settings.forceErrors = value() == "y";
        else if (a == "--bin") settings.binDir = value();
        else if (a == "--display") { display = value(); displayGiven = true; }
        else if (a == "--end-timeout") settings.endTimeout = atoi(value().c_str());
        else if (a == "--quiet") settings.quiet = true;
        else if (a == "-h" || a == "--help") return Usage();
        else if (!a.empty() && a[0] == '-') return Usage();
        else names.push_back(a);
    }
    if (names.empty()) return Usage();
    if (settings.binDir.empty()) {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        std::string dir(self);
        // Replaces the last directory of the driver's path: /b/tools/tarvelrun becomes /b/tools,
        // then /b/console.
        settings.binDir = dir.substr(0, dir.rfind('/'));
        settings.binDir = settings.binDir.substr(0, settings.binDir.rfind('/')) + "/console";
    }
    if (settings.testFile.size() > 255) {
        fprintf(stderr, "tarvelrun: the test file path is longer than 255 characters\n");
        return 2;
    }
    mkdir(settings.logDir.c_str(), 0777);

    int counts[3] = {0, 0, 0};
    bool wantWindow = false;
    for (const std::string& n : names) {
        Copy c;
        size_t eq = n.find('=');
        c.program = n.substr(0, eq);
        int kind = c.program == "TarvelD" ? 0 : c.program == "TarvelO" ? 1 : c.program == "TarvelW" ? 2 : -1;
        if (kind < 0) {
            c.id = "-";
            c.problem = "unknown program name '" + c.program + "' (TarvelD, TarvelO or TarvelW)";
        } else {
            // Counts entries with an explicit ID too, so "TarvelD=X TarvelD" yields the IDs X and
            // D2.
            counts[kind]++;
            c.id = eq != std::string::npos ? n.substr(eq + 1)
                                           : std::string(1, "DOW"[kind]) + std::to_string(counts[kind]);
            if (c.id.empty() || c.id.size() > 30) c.problem = "the ID must have 1 to 30 characters";
            c.logPath = settings.logDir + "/" + c.program + "-" + c.id + ".log";
            if (kind == 2) wantWindow = true;
        }
        // Bad entries are kept as well, so that they appear in the report. All entries are added
        // before the first start, because the Copy references used from there on would dangle if
        // the vector grew.
        copies.push_back(c);
    }

    bool haveDisplay = false;
    if (wantWindow) {
        if (!displayGiven) {
            const char* d = getenv("DISPLAY");
            if (d && *d) display = d;
        }
        haveDisplay = !display.empty() || StartXvfb();
    }

    // Copies start one after another; the waits inside each start go through Pump, which keeps the
    // earlier copies running meanwhile.
    for (size_t i = 0; i < copies.size(); i++) {
        Copy& c = copies[i];
        if (!c.problem.empty()) continue;
        if (c.program == "TarvelW")
            StartWindowed(c, i, haveDisplay);
        else
            StartConsole(c, i);
        Pump(0);
    }

    // The test time begins after the last start, so copies started earlier run longer. That is why
    // each loop rate uses the copy's own start and end times.
    double until = Now() + settings.seconds;
    while (Now() < until) {
        Pump(100);
        for (size_t i = 0; i < copies.size(); i++) {
            Copy& c = copies[i];
            // Nothing has asked the copies to end yet, so an exit seen here is a failure even with
            // exit code 0. Marking it early also reports it just once.
            if (c.running && c.exited && !c.early) {
                c.early = true;
                c.problem = "exited during the test with " + Describe(c.status);
            }
        }
    }

    for (Copy& c : copies) EndCopy(c);
    if (!WaitAll(settings.endTimeout)) {
        // A copy still in its lock retries; ask it politely first, so that
        // it still writes its statistics, then stop it.
        for (Copy& c : copies)
            if (c.pid > 0 && !c.exited) kill(c.pid, SIGTERM);
        if (!WaitAll(30)) {
            for (size_t i = 0; i < copies.size(); i++) {
                Copy& c = copies[i];
                if (c.pid > 0 && !c.exited) {
                    kill(c.pid, SIGKILL);
                    if (c.problem.empty()) c.problem = "did not end; killed";
                }
            }
            // Collects the killed copies, so that their status and end time are recorded before
            // the report.
            WaitAll(10);
        }
    }
    // Stopped only after the copies, since the windows and the script that closes them need the
    // display.
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
    }

    long total[20] = {};
    bool failedCopy = false;
    printf("%-4s %-8s %-12s %10s %9s  %s\n", "copy", "program", "ID", "loops", "loops/s", "events");
    for (size_t i = 0; i < copies.size(); i++) {
        Copy& c = copies[i];
        // A copy that was never launched is not looked up, as its path could hold a log from an
        // earlier run.
        if (c.pid > 0) ReadBlock(c);
        if (c.exited && c.running && !c.early && c.problem.empty() && !(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0))
            c.problem = "ended with " + Describe(c.status);
        if (c.problem.empty() && c.running && !c.haveBlock) c.problem = "no final statistics in its log " + c.logPath;
        std::string prefix = c.program == "TarvelD" ? "DOS" : c.program == "TarvelO" ? "OS2" : c.program == "TarvelW" ? "WIN" : "";
        std::string events;
        for (int k = 1; k < 20; k++) {
            if (c.counters[k] == 0) continue;
            if (!events.empty()) events += ", ";
            events += counterShort[k] + std::string(" ") + std::to_string(c.counters[k]);
            total[k] += c.counters[k];
        }
        total[0] += c.counters[0];
        if (!c.haveBlock) events = "-";
        std::string rate = "-";
        // Example: 500 loops between start and exit 10.4 seconds apart print as 48.1. The time
        // includes the ending phase, up to the moment Reap saw the exit.
        if (c.haveBlock && c.endedAt > c.startedAt && c.startedAt > 0) {
            char r[32];
            snprintf(r, sizeof r, "%.1f", c.counters[0] / (c.endedAt - c.startedAt));
            rate = r;
        }
        printf("%-4zu %-8s %-12s %10ld %9s  %s\n", i + 1, c.program.c_str(), (prefix + c.id).c_str(),
               c.counters[0], rate.c_str(), events.c_str());
        if (!c.problem.empty()) {
            failedCopy = true;
            printf("     %s: %s\n", Name(c, i).c_str(), c.problem.c_str());
            std::string tail = LastLines(c.output, 3);
            if (!tail.empty() && c.program != "TarvelW") {
                std::istringstream lines(tail);
                std::string l;
                while (std::getline(lines, l)) printf("       | %s\n", l.c_str());
            }
        }
    }
    std::string events;
    for (int k = 1; k < 20; k++) {
        if (total[k] == 0) continue;
        if (!events.empty()) events += ", ";
        events += counterShort[k] + std::string(" ") + std::to_string(total[k]);
    }
    printf("%-4s %-8s %-12s %10ld %9s  %s\n", "all", "", "", total[0], "", events.empty() ? "none" : events.c_str());

    // With forced errors on, every copy plants marked signatures on purpose;
    // only more unexpected signatures than were forced point at the locking.
    std::vector<std::string> signs;
    // With errors forced, 12 unexpected signatures against 10 forced ones leave 2 and count as a
    // sign; 10 against 10 leave 0 and do not. Without forcing, a single one is enough.
    long unexplained = total[C_UNEXPECTED] - (settings.forceErrors ? total[C_FORCED_SIG] : 0);
    if (unexplained > 0) signs.push_back(std::to_string(total[C_UNEXPECTED]) + " unexpected signatures" +
                                         (settings.forceErrors ? " (" + std::to_string(total[C_FORCED_SIG]) + " forced)" : ""));
    if (total[C_MISPLACED] > 0) signs.push_back(std::to_string(total[C_MISPLACED]) + " misplaced signatures");
    if (total[C_SECOND_LOCK] > 0) signs.push_back(std::to_string(total[C_SECOND_LOCK]) + " passing second locks");
    if (total[C_READBACK] > 0) signs.push_back(std::to_string(total[C_READBACK]) + " readback verify errors");
    // Tested before failedCopy: evidence of broken locking outweighs an incomplete run, and the
    // problems of single copies have already been printed above.
    if (!signs.empty()) {
        std::string all;
        for (const std::string& s : signs) all += (all.empty() ? "" : ", ") + s;
        printf("verdict: LOCKING FAILED: %s\n", all.c_str());
        return 1;
    }
    if (failedCopy) {
        printf("verdict: no sign of broken locking, but not every copy ran its test (see above)\n");
        return 3;
    }
    printf("verdict: no sign of broken locking in %ld cycles\n", total[0]);
    return 0;
}
