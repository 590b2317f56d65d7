// Where copies run: here, or on another host reached with the system's own
// ssh client. Key login only (BatchMode), one multiplexed connection per
// host, the user's own ssh configuration honoured: where it already sets up
// multiplexing, that is used; otherwise our own control socket lives in a
// private folder for this run. Every word sent to a remote shell is quoted,
// so that a path or an ID is only ever a word there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tools/tarvelrun/driver.h"

// The loop calls them on its passes, as it was told when the host was made.
void Heartbeat(Host& h);
void AdvanceHost(Run& run, Host& h);

namespace {

// The destination as ssh wants it: an address in brackets loses them.
std::string Destination(const Host& h) {
    std::string d = h.name;
    size_t open = d.find('[');
    if (open != std::string::npos && d.back() == ']') {
        d.pop_back();
        d.erase(open, 1);
    }
    return d;
}

std::vector<std::string> BaseArgs(Run& run, const char* tool) {
    std::vector<std::string> a = {tool};
    if (!run.settings.sshConfig.empty()) {
        a.push_back("-F");
        a.push_back(run.settings.sshConfig);
    }
    // Keep-alives: a host that stops answering ends its connection within
    // seconds, where TCP alone would wait for minutes.
    for (const char* o : {"BatchMode=yes", "ServerAliveInterval=2", "ServerAliveCountMax=3"}) {
        a.push_back("-o");
        a.push_back(o);
    }
    return a;
}

// What the user's configuration says for the host (ssh -G connects nowhere).
std::map<std::string, std::string> Effective(const std::string& out) {
    std::istringstream in(out);
    std::string line;
    std::map<std::string, std::string> conf;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) conf.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return conf;
}

// How the inventory said to reach the host, after the user's own -F.
void AddHostOptions(Run& run, const Host& h, std::vector<std::string>& a) {
    auto found = run.settings.sshOptions.find(h.name);
    if (found == run.settings.sshOptions.end()) return;
    for (const std::string& o : found->second) {
        a.push_back("-o");
        a.push_back(o);
    }
}

// Our own control socket's master is the host's lifeline, started first;
// every other connection only ever uses it.
std::vector<std::string> ConnectionArgs(Run& run, const Host& h, const char* tool, bool master = false) {
    std::vector<std::string> a = BaseArgs(run, tool);
    AddHostOptions(run, h, a);
    if (h.ownTimeout) {
        a.push_back("-o");
        a.push_back("ConnectTimeout=10");
    }
    if (!h.controlPath.empty()) {
        for (const std::string& o :
             std::vector<std::string>{master ? "ControlMaster=yes" : "ControlMaster=no",
                                      "ControlPath=" + h.controlPath, "ControlPersist=no"}) {
            a.push_back("-o");
            a.push_back(o);
        }
    }
    return a;
}

void SetProblem(Run& run, Host& h, const std::string& why) {
    h.reachable = false;
    h.problem = why;
    for (Copy& c : run.copies)
        if (c.host == &h && c.r.problem.empty()) {
            c.r.status = COPY_NOT_STARTED;
            c.r.problem = why;
        }
}

bool SafeFolder(const std::string& path) {
    for (unsigned char ch : path)
        if (!(isalnum(ch) || ch == '/' || ch == '.' || ch == '_' || ch == '-')) return false;
    return !path.empty();
}

std::string Where(const Host& h) { return Remote(h) ? "on " + h.name : "here"; }

std::string Folder(const std::string& path) {
    size_t at = path.rfind('/');
    if (at == std::string::npos) return ".";
    if (at == 0) return "/";
    return path.substr(0, at);
}

}  // namespace

Host& HostNamed(Run& run, const std::string& name) {
    for (Host& h : run.hosts)
        if (h.name == name) return h;
    run.hosts.emplace_back();
    Host* h = &run.hosts.back();
    h->name = name;
    WatchJob(run, &h->lifeline);
    OnEveryPass(run, [h]() { Heartbeat(*h); });
    OnOuterPass(run, [&run, h]() { AdvanceHost(run, *h); });
    return *h;
}

bool Remote(const Host& h) { return !h.name.empty(); }

std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char ch : word) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

std::vector<std::string> SshArgs(Run& run, const Host& h, bool tty) {
    std::vector<std::string> a = ConnectionArgs(run, h, "ssh");
    if (tty) {
        // Its errors still show; its "Shared connection to ... closed."
        // would end the copy's last screen.
        a.push_back("-o");
        a.push_back("LogLevel=ERROR");
    }
    a.push_back(tty ? "-tt" : "-T");
    a.push_back("--");
    a.push_back(Destination(h));
    return a;
}

int RemoteLimit(const Run& run) { return run.settings.seconds + run.settings.endTimeout + 60; }

std::string RemoteExec(const Host& h, const std::string& words, int limit) {
    // The watchdog polls once a second; it goes with the program, and its
    // own descriptors are not the session's, so the session ends with the
    // program alone. A lifeline that ended is a zombie until its sshd reaps
    // it, and an sshd that stopped answering never does: ps tells, where
    // there is one.
    std::string gone = "[ $t -ge " + std::to_string(limit) + " ]";
    if (h.lifelinePid > 0) {
        std::string life = std::to_string(h.lifelinePid);
        gone += " || if [ -n \"$ps\" ]; then case $(ps -o stat= -p " + life +
                " 2>/dev/null) in *Z*|'') true;; *) false;; esac; else ! kill -0 " + life +
                " 2>/dev/null; fi";
    }
    return "echo " + RemoteWord(RT_PID) +
           " $$; (ps=$(command -v ps); t=0; while kill -0 $$ 2>/dev/null; do if " + gone +
           "; then kill -TERM $$ 2>/dev/null; sleep 3; kill -KILL $$ 2>/dev/null; exit 0; fi; sleep 1; "
           "t=$((t+1)); done)"
           " </dev/null >/dev/null 2>&1 & exec " +
           words;
}

namespace {

std::vector<std::string> OnArgs(Run& run, const Host& h, const std::string& command) {
    if (!Remote(h)) return {"/bin/sh", "-c", command};
    std::vector<std::string> a = SshArgs(run, h, false);
    a.push_back(command);
    return a;
}

}  // namespace

void StartOn(Run& run, const Host& h, const std::string& command, double seconds,
             std::function<void(int, const std::string&)> done) {
    if (h.lost) {
        if (done) done(-1, h.name + " stopped answering");
        return;
    }
    StartTask(run, OnArgs(run, h, command), seconds, std::move(done), &h);
}

std::string LostLine(const Host& h, const std::string& what) {
    return h.name + " stopped answering " + std::to_string((int)h.lostAt) + " s into the run: " + what;
}

void RetryLostHosts(Run& run) {
    int left = 0;
    for (Host& h : run.hosts) {
        if (!h.lost || !h.used || !Remote(h)) continue;
        // The connection that was shared died with the loss: each request
        // from now on makes its own. A host still gone costs the run's end
        // 5 s more, all of them at once.
        h.controlPath.clear();
        h.lost = false;
        h.answeredAgain = true;
        left++;
        Host* hp = &h;
        StartOn(run, h, "true", 5, [hp, &left](int rc, const std::string&) {
            if (rc != 0) {
                hp->lost = true;
                hp->answeredAgain = false;
            }
            left--;
        });
    }
    while (left > 0) Pump(run, 20);
}

// The programs' files here, by name (TarvelW has a folder of its own in the build).
std::string LocalProgram(Run& run, const std::string& program) {
    std::string p = run.settings.binDir + "/" + program;
    if (program == "TarvelW" && access(p.c_str(), F_OK) != 0) {
        std::string up = run.settings.binDir.substr(0, run.settings.binDir.rfind('/'));
        std::string w = up + "/windows/TarvelW";
        if (access(w.c_str(), F_OK) == 0) return w;
    }
    return p;
}

// A Windows program: NAME.exe in --win-bin, or where the Windows build
// puts it (console/, windows/).
std::string WindowsProgram(const Run& run, const std::string& program) {
    std::string p = run.settings.winBinDir + "/" + program;
    for (const char* sub : {"/console/", "/windows/"}) {
        if (access(p.c_str(), F_OK) == 0) break;
        std::string q = run.settings.winBinDir + sub + program;
        if (access(q.c_str(), F_OK) == 0) p = q;
    }
    return p;
}

std::string UserScriptPath(Run& run, const Host& h) {
    if (Remote(h) && !run.settings.installDir.empty() && h.binDir == run.settings.installDir)
        return run.settings.installDir + "/tarvelw-user.sh";
    if (Remote(h) && !h.binDir.empty()) return h.binDir + "/tarvelw-user.sh";
    return ToolPath("tarvelw-user.sh");
}

std::string ToolPath(const char* name) {
    // The driver lives in build/tools; its scripts in the source tree's tools/,
    // or beside it where it was installed.
    std::string dir = SelfFolder();
    if (dir.empty()) {
        dir = "tools";
    } else {
        std::ifstream marker(dir + "/source_dir");
        std::string source;
        if (marker && std::getline(marker, source)) dir = source + "/tools";
    }
    return dir + "/" + name;
}

std::string ProgramPath(Run& run, const Copy& c) {
    if (c.r.wine) return WindowsProgram(run, c.r.program);
    if (!Remote(*c.host) || c.host->binDir.empty()) return LocalProgram(run, c.r.program);
    return c.host->binDir + "/" + c.r.program;
}

namespace {

void SetBinDir(Run& run, Host& h) {
    if (!Remote(h))
        h.binDir = run.settings.binDir;
    else if (!run.settings.remoteBinDir.empty())
        h.binDir = run.settings.remoteBinDir;
    else if (!run.settings.installDir.empty())
        h.binDir = run.settings.installDir;
    else
        h.binDir = "";  // the same paths as here
}

// The step's end is kept for the host's next move: a state machine moves
// on only in the outermost loop, never under a caller that waits.
void StartStep(Run& run, Host& h, HostStep step, const std::vector<std::string>& argv, double seconds) {
    h.step = step;
    h.stepEnded = false;
    Host* hp = &h;
    StartTaskWith(
        run, [&argv](Job& job, std::string* why) { return StartChild(job, argv, ChildOptions(), why); },
        seconds,
        [hp](const TaskEnd& e) {
            hp->stepEnd = e;
            hp->stepEnded = true;
        });
}

void Fail(Run& run, Host& h, const std::string& why) {
    SetProblem(run, h, why);
    h.step = HS_FAILED;
}

// The lines of the check for one program: what is missing, or that it runs.
std::string CheckProgram(Run& run, const Host& h, const std::string& p) {
    std::string q = ShellQuote(p);
    std::string script = "if [ ! -e " + q;
    script += " ]; then echo " + RemoteWord(RT_MISSING) + " " + q;
    script += ";\nelif [ ! -x " + q;
    script += " ] || [ -d " + q;
    script += " ]; then echo " + RemoteWord(RT_NOTRUN) + " " + q;
    script += ";\n";
    if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".exe") == 0) {
        // Run under Wine: the file, and Wine, are all there is to check.
        script += "elif [ ! -r " + q;
        script += " ] || [ -d " + q;
        script += " ]; then echo " + RemoteWord(RT_NOTRUN) + " " + q;
        script += ";\nelif ! command -v wine >/dev/null; then echo " + RemoteWord(RT_NOWINE) + " " + q;
    } else if (p.size() >= 7 && p.compare(p.size() - 7, 7, "TarvelW") == 0) {
        // It needs a display, so it is not started here; what drives it is.
        script += "elif [ ! -r " + ShellQuote(UserScriptPath(run, h));
        script += " ]; then echo " + RemoteWord(RT_NOSCRIPT) + " " + q;
        script += ";\nelif ! command -v xdotool >/dev/null; then echo " + RemoteWord(RT_NOXDOTOOL) + " " + q;
    } else {
        // A console program ends at once on an empty input, after its banner.
        script += "elif " + q;
        script +=
            " </dev/null 2>&1 | grep -q 'file lock tester:'; then echo " + RemoteWord(RT_RUNS) + " " + q;
        script += ";\nelse echo " + RemoteWord(RT_NOTRUN) + " " + q;
        script += "; fi\n";
        return script;
    }
    script += ";\nelse echo " + RemoteWord(RT_RUNS) + " " + q;
    script += "; fi\n";
    return script;
}

// One small shell script per host says, line by line, what is missing.
std::string CheckScript(Run& run, const Host& h) {
    std::set<std::string> programs, folders;
    for (Copy& c : run.copies) {
        if (c.host != &h || !c.r.problem.empty()) continue;
        programs.insert(ProgramPath(run, c));
        folders.insert(Folder(c.r.testPath));
    }
    if (programs.empty()) return "";
    std::string script;
    if (Remote(h))
        script += "mkdir -p " + ShellQuote(run.settings.logDir) + " || echo " + RemoteWord(RT_LOGS) + "\n";
    for (const std::string& p : programs) script += CheckProgram(run, h, p);
    for (const std::string& f : folders) {
        script += "[ -d " + ShellQuote(f);
        script += " ] || echo " + RemoteWord(RT_NOFOLDER) + " " + ShellQuote(f) + "\n";
    }
    return script;
}

// What the check said, by the tag of each line.
struct CheckSaid {
    std::map<RemoteTag, std::set<std::string>> tagged;  // RT_RUNS -> the programs
    bool noLogs = false;
    bool Has(RemoteTag tag, const std::string& what) const {
        auto it = tagged.find(tag);
        return it != tagged.end() && it->second.count(what) > 0;
    }
};

CheckSaid ReadCheck(const std::string& out) {
    CheckSaid said;
    for (const RemoteLine& l : RemoteLines(out)) {
        if (l.tag == RT_LOGS) said.noLogs = true;
        said.tagged[l.tag].insert(l.rest);
    }
    return said;
}

// Why copy `c` cannot run on `h`, from what the check said; "" it can.
std::string CheckProblem(Run& run, const Copy& c, const Host& h, const CheckSaid& said) {
    std::string p = ProgramPath(run, c), f = Folder(c.r.testPath);
    if (said.Has(RT_MISSING, p)) {
        std::string why = c.r.program + " is not at " + p + " " + Where(h);
        // A build for Linux makes no Windows programs: say what does.
        const std::string exe = ".exe";
        if (!Remote(h) && c.r.program.size() > exe.size() &&
            c.r.program.compare(c.r.program.size() - exe.size(), exe.size(), exe) == 0)
            why += " (./run windows builds the Windows programs in build-win: --win-bin build-win)";
        return why;
    }
    if (said.Has(RT_NOTRUN, p)) return c.r.program + " at " + p + " does not run " + Where(h);
    if (said.Has(RT_NOSCRIPT, p))
        return "no " + UserScriptPath(run, h) + " " + Where(h) +
               " to drive TarvelW (--install puts it there)";
    if (said.Has(RT_NOXDOTOOL, p)) return "no xdotool " + Where(h) + " to drive TarvelW";
    if (said.Has(RT_NOWINE, p))
        return "no wine " + Where(h) + " to run " + c.r.program + " (Debian's wine64)";
    if (!said.Has(RT_RUNS, p)) return "could not check " + p + " " + Where(h);
    if (said.Has(RT_NOFOLDER, f))
        return "the folder " + f + " of its test path " + c.r.testPath + " does not exist " + Where(h);
    if (said.noLogs) return "cannot make the log folder " + run.settings.logDir + " " + Where(h);
    return "";
}

void TakeCheck(Run& run, Host& h, int rc, const std::string& out) {
    if (rc != 0 && RemoteLines(out).empty()) {
        Fail(run, h, "cannot check the programs " + Where(h) + ": " + LastLine(out));
        return;
    }
    CheckSaid said = ReadCheck(out);
    for (Copy& c : run.copies) {
        if (c.host != &h || !c.r.problem.empty()) continue;
        std::string why = CheckProblem(run, c, h, said);
        if (!why.empty()) {
            c.r.status = COPY_NOT_STARTED;
            c.r.problem = why;
        }
    }
    h.step = HS_READY;
}

void StartCheck(Run& run, Host& h) {
    std::string script = CheckScript(run, h);
    if (script.empty()) {
        h.step = HS_READY;
        return;
    }
    StartStep(run, h, HS_CHECK, OnArgs(run, h, script), 60);
}

void StartCopy(Run& run, Host& h, bool oldProtocol) {
    std::vector<std::string> a = ConnectionArgs(run, h, "scp");
    if (oldProtocol) a.push_back("-O");
    a.push_back("-q");
    a.push_back("-p");
    a.push_back("--");
    a.insert(a.end(), run.installFiles.begin(), run.installFiles.end());
    std::string dest = Destination(h);
    if (dest.find(':') != std::string::npos) {
        size_t u = dest.find('@');
        dest = u == std::string::npos ? "[" + dest + "]"
                                      : dest.substr(0, u + 1) + "[" + dest.substr(u + 1) + "]";
    }
    a.push_back(dest + ":" + run.settings.installDir + "/");
    StartStep(run, h, oldProtocol ? HS_COPY_OLD : HS_COPY, a, 120);
}

// The connection, which stays for the run: it says the home folder and its
// own PID there, then reads a heartbeat a second; when none comes for 8 s,
// or the connection closes, it ends, and with it (through their watchdogs)
// everything the run started there.
void StartConnect(Run& run, Host& h, const std::string& configOut) {
    std::map<std::string, std::string> conf = Effective(configOut);
    std::string master = conf.count("controlmaster") ? conf["controlmaster"] : "false";
    std::string path = conf.count("controlpath") ? conf["controlpath"] : "none";
    if (master == "false" || master == "no" || path == "none") {
        if (run.controlDir.empty()) {
            // A socket path has room for 107 bytes, and ssh adds 57 to
            // the folder (the 40 of %C, a temporary suffix): $TMPDIR only
            // if it is short.
            const char* tmp = getenv("TMPDIR");
            std::string base = tmp && *tmp == '/' && strlen(tmp) <= 36 ? tmp : "/tmp";
            std::string tmpl = base + "/tvrun-XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back(0);
            if (!mkdtemp(buf.data())) {
                // Without its own folder ssh would put the socket at "/%C",
                // in the root folder when we run as root.
                Fail(run, h,
                     "host " + h.name + " cannot be reached: cannot make a folder for its connection in " +
                         base + ": " + strerror(errno));
                return;
            }
            run.controlDir = buf.data();
        }
        h.controlPath = run.controlDir + "/%C";
    }
    h.ownTimeout = !conf.count("connecttimeout") || conf["connecttimeout"] == "none";
    std::vector<std::string> a = ConnectionArgs(run, h, "ssh", true);
    a.push_back("-T");
    a.push_back("--");
    a.push_back(Destination(h));
    // A TarvelW there may use the display its sessions already have.
    // The folder for --install is made on the way, one step less.
    std::string mkdir = run.settings.installDir.empty()
                            ? ""
                            : "mkdir -p " + ShellQuote(run.settings.installDir) + " 2>&1 || echo " +
                                  RemoteWord(RT_NOMKDIR) + "; ";
    a.push_back(mkdir +
                "if [ -n \"$DISPLAY\" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then "
                "echo \"" +
                RemoteWord(RT_DISPLAY) +
                " $DISPLAY\"; fi; "
                "echo " +
                RemoteWord(RT_HOME) +
                " \"$HOME\" $$; if command -v bash >/dev/null 2>&1; then "
                "exec bash -c 'while read -r -t 8 _; do echo; done'; else exec cat >/dev/null; fi");
    ChildOptions o;
    o.stdinPipe = true;
    std::string why;
    h.step = HS_CONNECT;
    h.stepUntil = Now() + 30;
    if (!StartChild(h.lifeline, a, o, &why)) Fail(run, h, "host " + h.name + " cannot be reached: " + why);
    h.lastBeat = Now();
}

}  // namespace

bool StartHosts(Run& run) {
    if (!run.settings.installDir.empty() && !SafeFolder(run.settings.installDir)) {
        // The exit status says it even when standard error cannot.
        (void)fprintf(stderr,
                      "tarvelrun: --install takes a folder of letters, digits, '/', '.', '_' and '-'\n");
        return false;
    }
    if (!run.settings.installDir.empty()) {
        run.installFiles.clear();
        for (const char* p : {"TarvelD", "TarvelO", "TarvelW"}) {
            std::string f = LocalProgram(run, p);
            if (access(f.c_str(), R_OK) == 0) run.installFiles.push_back(f);
        }
        run.installFiles.push_back(SelfPath());
        run.installFiles.push_back(ToolPath("tarvelw-user.sh"));
    }
    for (Host& h : run.hosts) {
        SetBinDir(run, h);
        for (Copy& c : run.copies)
            if (c.host == &h && c.r.problem.empty()) h.used = true;
        if (!Remote(h)) {
            StartCheck(run, h);
            continue;
        }
        if (!h.used) {
            h.step = HS_READY;
            continue;
        }
        std::vector<std::string> a = BaseArgs(run, "ssh");
        AddHostOptions(run, h, a);
        a.push_back("-G");
        a.push_back("--");
        a.push_back(Destination(h));
        StartStep(run, h, HS_CONFIG, a, 10);
    }
    return true;
}

bool HostsSettled(const Run& run) {
    for (const Host& h : run.hosts)
        if (h.step != HS_READY && h.step != HS_FAILED) return false;
    return true;
}

void Heartbeat(Host& h) {
    double now = Now();
    if (h.lifeline.in < 0 || h.lifeline.exited || now - h.lastBeat < 1) return;
    // A heartbeat that cannot be written is a lifeline that ends within
    // seconds: its end is what tells of the loss.
    ssize_t n = write(h.lifeline.in, "\n", 1);
    (void)n;
    h.lastBeat = now;
}

namespace {

// The lifeline's echo of the heartbeats says when it last answered (ssh's
// own last words, when it gives up, are not an echo).
void WatchEcho(Host& h, double now) {
    const std::string& said = h.lifeline.output;
    if (said.size() > h.echoFrom && !h.lifeline.exited &&
        said.find_first_not_of('\n', h.echoFrom) == std::string::npos)
        h.lastEcho = now;
    h.echoFrom = said.size();
}

// The connection's first line, "tarvelrun-home HOME PID", has come: what
// it said before it, and the next step.
void TakeHome(Run& run, Host& h, const RemoteLine& home) {
    const std::string& said = h.lifeline.output;
    std::string line = home.rest;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t sp = line.rfind(' ');
    if (sp != std::string::npos) {
        h.lifelinePid = (pid_t)strtol(line.c_str() + sp + 1, nullptr, 10);
        line.erase(sp);
    }
    h.home = line;
    RemoteLine shown, refused;
    if (FirstRemoteLine(said, RT_DISPLAY, shown) && shown.at < home.at) h.display = shown.rest;
    h.masterStarted = !h.controlPath.empty();
    if (FirstRemoteLine(said, RT_NOMKDIR, refused) && refused.at < home.at)
        Fail(run, h,
             "cannot make " + run.settings.installDir + " on " + h.name + ": " +
                 LastLine(said.substr(0, refused.at)));
    else if (!run.settings.installDir.empty())
        StartCopy(run, h, false);
    else
        StartCheck(run, h);
}

// HS_CONNECT: the connection answers, or fails, or runs out of time.
void AwaitConnection(Run& run, Host& h, double now) {
    RemoteLine home;
    if (FirstRemoteLine(h.lifeline.output, RT_HOME, home)) {
        TakeHome(run, h, home);
    } else if (h.closed) {
        Fail(run, h, "the run was stopped before " + h.name + " answered");
    } else if (h.lifeline.exited || now > h.stepUntil) {
        (void)SignalJob(h.lifeline, SIGKILL, TO_GROUP);
        std::string why = LastLine(h.lifeline.output);
        if (!h.lifeline.exited && why.empty()) why = "no answer in 30 s";
        Fail(run, h, "host " + h.name + " cannot be reached" + (why.empty() ? "" : ": " + why));
    }
}

// A lifeline that ended during the run: the host is lost.
void TakeLoss(Run& run, Host& h, double now) {
    if (!h.lifeline.exited || h.lost || h.answeredAgain || h.closed || !h.reachable || h.step == HS_FAILED)
        return;
    // The last time anything came from it is when it stopped answering.
    h.lost = true;
    double heard = h.lastEcho > 0 ? h.lastEcho : now;
    h.lostAt = run.start > 0 ? std::max(0.0, heard - run.start) : 0;
    Note(run, h.name + " stopped answering");
    EndTasksOf(run, &h);
    // Its sessions cannot say anything more; they end here now.
    for (const Copy& c : run.copies)
        if (c.host == &h) {
            (void)SignalJob(c.proc, SIGTERM, TO_GROUP);
            (void)SignalJob(c.script, SIGTERM, TO_GROUP);
            (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
        }
}

void Installed(Run& run, Host& h) {
    Note(run, "installed the programs in " + run.settings.installDir + " on " + h.name);
    StartCheck(run, h);
}

// The next step after the one that ended with `rc`.
void NextStep(Run& run, Host& h, int rc, const std::string& out) {
    switch (h.step) {
        case HS_CONFIG: StartConnect(run, h, rc == 0 ? out : ""); break;
        case HS_COPY:
            // A host without SFTP still takes the old protocol (the folder is
            // plain words, so its remote shell cannot read anything else into it).
            if (rc != 0)
                StartCopy(run, h, true);
            else
                Installed(run, h);
            break;
        case HS_COPY_OLD:
            if (rc != 0)
                Fail(run, h, "cannot copy the programs to " + h.name + ": " + LastLine(out));
            else
                Installed(run, h);
            break;
        case HS_CHECK: TakeCheck(run, h, rc, out); break;
        default: break;
    }
}

}  // namespace

void AdvanceHost(Run& run, Host& h) {
    if (!Remote(h) && h.step != HS_CHECK) return;
    double now = Now();
    // The lifeline: its end is the host's loss.
    if (h.lifeline.pid > 0) {
        if (h.step == HS_CONNECT) {
            AwaitConnection(run, h, now);
            return;
        }
        WatchEcho(h, now);
        TakeLoss(run, h, now);
    }
    if (h.step == HS_READY || h.step == HS_FAILED || h.step == HS_CONNECT) return;
    if (!h.stepEnded) return;
    h.stepEnded = false;
    TaskEnd end = h.stepEnd;  // the next step's end goes there
    NextStep(run, h, end.code, end.output);
}

namespace {

// Asks `h`'s connection to end.
void AskToClose(Run& run, Host& h) {
    if (h.lifeline.pid <= 0 || h.lifeline.exited) return;
    // One still connecting has nothing to end politely.
    if (h.step == HS_CONNECT) (void)SignalJob(h.lifeline, SIGTERM, TO_GROUP);
    if (h.lifeline.in >= 0) {
        // The close itself is the request: it frees our end whatever it says.
        (void)close(h.lifeline.in);
        h.lifeline.in = -1;
    }
    if (h.masterStarted) {
        std::vector<std::string> a = ConnectionArgs(run, h, "ssh");
        a.insert(a.end(), {"-O", "exit", "--", Destination(h)});
        run.closing++;
        StartTask(
            run, a, 5, [&run](int, const std::string&) { run.closing--; }, &h);
    }
}

bool AnyLifeline(const Run& run) {
    for (const Host& h : run.hosts)
        if (h.lifeline.pid > 0 && !h.lifeline.exited) return true;
    return false;
}

// A master that had to be killed leaves its socket behind; the folder is
// ours alone. One that cannot go is told, even under --quiet: the run
// leaves nothing behind unsaid.
void RemoveControlDir(Run& run) {
    if (run.controlDir.empty()) return;
    if (DIR* d = opendir(run.controlDir.c_str())) {
        // What stays makes the folder's removal fail, which is told.
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                (void)unlink((run.controlDir + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (rmdir(run.controlDir.c_str()) != 0 && errno != ENOENT)
        (void)fprintf(stderr, "tarvelrun: cannot remove the folder of the ssh connections %s: %s\n",
                      run.controlDir.c_str(), strerror(errno));
    run.controlDir.clear();
}

}  // namespace

void CloseHosts(Run& run) {
    // Every connection is asked to end at once; ssh itself removes its socket.
    double until = Now() + 5;
    for (Host& h : run.hosts) h.closed = true;
    for (Host& h : run.hosts) AskToClose(run, h);
    while ((run.closing > 0 || AnyLifeline(run)) && Now() <= until) Pump(run, 20);
    for (Host& h : run.hosts) {
        (void)SignalJob(h.lifeline, SIGTERM, TO_GROUP);
        h.masterStarted = false;
    }
    RemoveControlDir(run);
}
