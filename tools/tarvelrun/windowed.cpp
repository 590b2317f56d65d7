// TarvelW, driven as its user drives it: tools/tarvelw-user.sh answers the
// About box, the two file dialogs and the settings with xdotool, and ends
// the test through File > Exit. Here it runs on $DISPLAY (or --display, or
// an Xvfb of our own); on another host on an Xvfb the driver starts there,
// with the script run on that host.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "tools/tarvelrun/driver.h"

namespace {

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    size_t at = t.rfind('\n');
    std::string line = at == std::string::npos ? t : t.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool StartLocalXvfb(Host& h) {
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
            execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; i++) {
            if (access(sock.c_str(), F_OK) == 0) {
                h.xvfbPid = pid;
                h.display = ":" + std::to_string(n);
                Note("started Xvfb on display " + h.display);
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            Pump(100);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return false;
}

// The host's own $DISPLAY when its sessions have one that answers, else an
// Xvfb started there through the connection on the first free display; its
// PID there is kept to end it.
bool StartRemoteXvfb(Host& h) {
    std::string script =
        "if [ -n \"$DISPLAY\" ] && xdpyinfo >/dev/null 2>&1; then echo \"tarvelrun-display $DISPLAY\"; exit 0; fi\n"
        "for n in $(seq 71 199); do\n"
        "  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue\n"
        "  setsid Xvfb :$n -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &\n"
        "  pid=$!\n"
        "  for i in $(seq 100); do\n"
        "    [ -e /tmp/.X11-unix/X$n ] && { echo \"tarvelrun-xvfb $n $pid\"; exit 0; }\n"
        "    kill -0 $pid 2>/dev/null || break; sleep 0.1\n"
        "  done\n"
        "  kill $pid 2>/dev/null\n"
        "done\n"
        "echo 'tarvelrun-noxvfb'; exit 1\n";
    std::string out;
    RunOn(h, script, out, 60);
    size_t shown = out.find("tarvelrun-display ");
    if (shown != std::string::npos) {
        // The host has a display of its own (its session's $DISPLAY).
        h.display = out.substr(shown + 18, out.find_first_of("\r\n", shown) - shown - 18);
        Note("TarvelW on " + h.name + " uses its display " + h.display);
        return true;
    }
    size_t at = out.find("tarvelrun-xvfb ");
    if (at == std::string::npos) return false;
    int n = 0, pid = 0;
    if (sscanf(out.c_str() + at, "tarvelrun-xvfb %d %d", &n, &pid) != 2) return false;
    h.display = ":" + std::to_string(n);
    h.xvfbPid = pid;
    Note("started Xvfb on display " + h.display + " on " + h.name);
    return true;
}

bool HaveDisplay(Host& h) {
    if (!h.display.empty()) return true;
    if (h.xvfbTried) return false;
    h.xvfbTried = true;
    if (!Remote(h)) {
        if (!settings.display.empty()) h.display = settings.display;
        else if (const char* d = getenv("DISPLAY"); d && *d) h.display = d;
        if (!h.display.empty()) return true;
        return StartLocalXvfb(h);
    }
    return StartRemoteXvfb(h);
}

// The user script for this copy, here or on its host, running beside the loop.
void RunScript(Copy& c, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (Remote(*c.host)) {
        argv = SshArgs(*c.host, false);
        // What the script leaves running (xclip serving the clipboard) must
        // not hold the connection open: its output goes through a file.
        std::string cmd = "o=$(mktemp) || exit 1; DISPLAY=" + ShellQuote(c.host->display) + " bash " +
                          ShellQuote(UserScriptPath(*c.host));
        for (const std::string& a : args) cmd += " " + ShellQuote(a);
        cmd += " >\"$o\" 2>&1 </dev/null; r=$?; cat \"$o\"; rm -f \"$o\"; exit $r";
        argv.push_back(cmd);
    } else {
        argv = {"env", "DISPLAY=" + c.host->display, "bash", UserScriptPath(*c.host)};
        argv.insert(argv.end(), args.begin(), args.end());
    }
    c.scriptRunning = StartJob(c.script, argv);
    c.stepSince = Now();
}

void Fail(Copy& c, CopyStatus status, const std::string& why) {
    c.r.status = status;
    if (c.r.problem.empty()) c.r.problem = why;
}

}  // namespace

std::string UserScriptPath(const Host& h) {
    if (Remote(h) && !settings.installDir.empty() && h.binDir == settings.installDir)
        return settings.installDir + "/tarvelw-user.sh";
    if (Remote(h) && !h.binDir.empty()) return h.binDir + "/tarvelw-user.sh";
    return ToolPath("tarvelw-user.sh");
}

std::string ToolPath(const char* name) {
    // The driver lives in build/tools; its scripts in the source tree's tools/,
    // or beside it where it was installed.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = "tools";
    if (n > 0) {
        self[n] = 0;
        dir = std::string(self).substr(0, std::string(self).rfind('/'));
        std::ifstream marker(dir + "/source_dir");
        std::string source;
        if (marker && std::getline(marker, source)) dir = source + "/tools";
    }
    return dir + "/" + name;
}

void StartWindowed(Copy& c) {
    if (!HaveDisplay(*c.host)) {
        Fail(c, COPY_NOT_STARTED,
             Remote(*c.host) ? "no Xvfb could be started on " + c.host->name
                             : "no X display for TarvelW (and Xvfb could not be started)");
        return;
    }
    std::vector<std::string> argv;
    if (Remote(*c.host)) {
        argv = SshArgs(*c.host, false);
        argv.push_back("echo tarvelrun-pid $$; DISPLAY=" + ShellQuote(c.host->display) + " exec " +
                       ShellQuote(ProgramPath(c)));
    } else {
        argv = {"env", "DISPLAY=" + c.host->display, ProgramPath(c)};
    }
    if (!StartJob(c.proc, argv)) {
        Fail(c, COPY_NOT_STARTED, std::string("cannot start: ") + strerror(errno));
        return;
    }
    c.remotePid = Remote(*c.host) ? -1 : c.proc.pid;
    c.phase = PH_ASKING;
    c.step = 0;
    c.stepSince = Now();
}

void AdvanceWindowed(Copy& c) {
    if (c.phase == PH_IDLE || c.phase == PH_DONE) return;
    if (c.remotePid < 0) {
        size_t at = c.proc.output.find("tarvelrun-pid ");
        if (at != std::string::npos && c.proc.output.find('\n', at) != std::string::npos)
            c.remotePid = (pid_t)atol(c.proc.output.c_str() + at + 14);
    }
    if (c.phase == PH_ASKING) {
        if (c.step == 0 && c.remotePid > 0) {
            RunScript(c, {"start", std::to_string(c.remotePid), c.r.testPath, c.r.logPath, c.r.id,
                          settings.secondLocks ? "1" : "0", settings.forceErrors ? "1" : "0"});
            c.step = 1;
        }
        if (c.step == 1 && c.scriptRunning && c.script.exited) {
            c.scriptRunning = false;
            if (WIFEXITED(c.script.status) && WEXITSTATUS(c.script.status) == 0) {
                c.phase = PH_TESTING;
                c.testSince = Now();
                return;
            }
            Fail(c, COPY_START_FAILED, "could not be started through its window: " + LastLine(c.script.output));
            c.phase = PH_ENDING;
            c.askedAt = Now();
            return;
        }
        if (c.proc.exited) {
            if (c.scriptRunning) {
                kill(c.script.pid, SIGTERM);
                waitpid(c.script.pid, nullptr, 0);
                c.scriptRunning = false;
            }
            Fail(c, COPY_START_FAILED, "exited before its test began (" + DescribeStatus(c.proc.status) + ")" +
                                           (LastLine(c.proc.output).empty() ? "" : ": " + LastLine(c.proc.output)));
            c.phase = PH_DONE;
            return;
        }
        if (Now() - c.stepSince > 120) {
            if (c.scriptRunning) {
                kill(c.script.pid, SIGKILL);
                waitpid(c.script.pid, nullptr, 0);
                c.scriptRunning = false;
            }
            Fail(c, COPY_START_FAILED, "its window did not come up");
            c.phase = PH_ENDING;
            c.askedAt = Now();
        }
        return;
    }
    if (c.scriptRunning && c.script.exited) {
        c.scriptRunning = false;
        if (!(WIFEXITED(c.script.status) && WEXITSTATUS(c.script.status) == 0) && c.r.problem.empty() &&
            !c.proc.exited)
            Fail(c, COPY_BAD_END, "could not be closed through its menu: " + LastLine(c.script.output));
    }
    if (c.proc.exited && c.phase != PH_DONE) {
        if (c.scriptRunning) return;  // let the stop script see it go
        c.phase = PH_DONE;
        c.endedNow = c.proc.exitedAt;
        c.r.exitStatus = c.proc.status;
        if (!c.r.problem.empty()) return;
        if (c.askedAt < 0) Fail(c, COPY_EXITED_EARLY, "exited during the test with " + DescribeStatus(c.proc.status));
        else if (!(WIFEXITED(c.proc.status) && WEXITSTATUS(c.proc.status) == 0) && !c.killSent)
            Fail(c, COPY_BAD_END, "ended with " + DescribeStatus(c.proc.status));
    }
}

void StopWindowed(Copy& c) {
    if (c.proc.exited || c.remotePid <= 0 || c.scriptRunning) return;
    RunScript(c, {"stop", std::to_string(c.remotePid)});
}
