// Where copies run: here, or on another host reached with the system's own
// ssh client. Key login only (BatchMode), one multiplexed connection per
// host, the user's own ssh configuration honoured: where it already sets up
// multiplexing, that is used; otherwise our own control socket lives in a
// private folder for this run. Every word sent to a remote shell is quoted,
// so that a path or an ID is only ever a word there.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "tools/tarvelrun/driver.h"

std::deque<Host> hosts;

namespace {

std::string controlDir;

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    size_t at = t.rfind('\n');
    std::string line = at == std::string::npos ? t : t.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The destination as ssh wants it: an address in brackets loses them.
std::string Destination(const Host& h) {
    std::string d = h.name;
    size_t open = d.find('[');
    if (open != std::string::npos && d.back() == ']') d = d.substr(0, open) + d.substr(open + 1, d.size() - open - 2);
    return d;
}

std::vector<std::string> BaseArgs(const char* tool) {
    std::vector<std::string> a = {tool};
    if (!settings.sshConfig.empty()) {
        a.push_back("-F");
        a.push_back(settings.sshConfig);
    }
    a.push_back("-o");
    a.push_back("BatchMode=yes");
    return a;
}

// What the user's configuration says for the host (ssh -G connects nowhere).
std::map<std::string, std::string> Effective(const Host& h) {
    std::vector<std::string> a = BaseArgs("ssh");
    a.push_back("-G");
    a.push_back("--");
    a.push_back(Destination(h));
    std::string out;
    std::map<std::string, std::string> conf;
    if (RunJob(a, out, 10) != 0) return conf;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) conf.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return conf;
}

std::vector<std::string> ConnectionArgs(const Host& h, const char* tool) {
    std::vector<std::string> a = BaseArgs(tool);
    if (!h.controlPath.empty()) {
        for (const std::string& o : std::vector<std::string>{"ControlMaster=auto", "ControlPath=" + h.controlPath, "ControlPersist=600"}) {
            a.push_back("-o");
            a.push_back(o);
        }
    }
    return a;
}

void SetProblem(Host& h, const std::string& why) {
    h.reachable = false;
    h.problem = why;
    for (Copy& c : copies)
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

Host& HostNamed(const std::string& name) {
    for (Host& h : hosts)
        if (h.name == name) return h;
    hosts.emplace_back();
    hosts.back().name = name;
    return hosts.back();
}

bool Remote(const Host& h) { return !h.name.empty(); }

std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char ch : word) {
        if (ch == '\'') out += "'\\''";
        else out += ch;
    }
    return out + "'";
}

std::vector<std::string> SshArgs(const Host& h, bool tty) {
    std::vector<std::string> a = ConnectionArgs(h, "ssh");
    a.push_back(tty ? "-tt" : "-T");
    a.push_back("--");
    a.push_back(Destination(h));
    return a;
}

int RunOn(const Host& h, const std::string& command, std::string& output, int seconds) {
    std::vector<std::string> a;
    if (Remote(h)) {
        a = SshArgs(h, false);
        a.push_back(command);
    } else {
        a = {"/bin/sh", "-c", command};
    }
    return RunJob(a, output, seconds);
}

void ConnectHosts() {
    for (Host& h : hosts) {
        if (!Remote(h)) continue;
        bool used = false;
        for (Copy& c : copies)
            if (c.host == &h && c.r.problem.empty()) used = true;
        if (!used && !settings.probe) continue;
        std::map<std::string, std::string> conf = Effective(h);
        std::string master = conf.count("controlmaster") ? conf["controlmaster"] : "false";
        std::string path = conf.count("controlpath") ? conf["controlpath"] : "none";
        if (master == "false" || master == "no" || path == "none") {
            if (controlDir.empty()) {
                // A socket path has room for 107 bytes, and ssh adds 57 to
                // the folder (the 40 of %C, a temporary suffix): $TMPDIR only
                // if it is short.
                const char* tmp = getenv("TMPDIR");
                std::string base = tmp && *tmp == '/' && strlen(tmp) <= 36 ? tmp : "/tmp";
                std::string tmpl = base + "/tvrun-XXXXXX";
                std::vector<char> buf(tmpl.begin(), tmpl.end());
                buf.push_back(0);
                if (mkdtemp(buf.data())) controlDir = buf.data();
            }
            h.controlPath = controlDir + "/%C";
        }
        std::vector<std::string> a = ConnectionArgs(h, "ssh");
        if (!conf.count("connecttimeout") || conf["connecttimeout"] == "none") {
            a.push_back("-o");
            a.push_back("ConnectTimeout=10");
        }
        a.push_back("-T");
        a.push_back("--");
        a.push_back(Destination(h));
        a.push_back("echo tarvelrun-home \"$HOME\"");
        std::string out;
        int rc = RunJob(a, out, 30);
        size_t at = out.find("tarvelrun-home ");
        if (rc != 0 || at == std::string::npos) {
            std::string why = LastLine(out);
            SetProblem(h, "host " + h.name + " cannot be reached" + (why.empty() ? "" : ": " + why));
            continue;
        }
        h.masterStarted = !h.controlPath.empty();
        size_t end = out.find('\n', at);
        h.home = out.substr(at + 15, end == std::string::npos ? std::string::npos : end - at - 15);
        while (!h.home.empty() && (h.home.back() == '\r' || h.home.back() == ' ')) h.home.pop_back();
    }
    std::string here = settings.binDir;
    for (Host& h : hosts) {
        if (!Remote(h)) h.binDir = here;
        else if (!settings.remoteBinDir.empty()) h.binDir = settings.remoteBinDir;
        else if (!settings.installDir.empty()) h.binDir = settings.installDir;
        else h.binDir = "";  // the same paths as here
    }
}

void CloseHosts() {
    for (Host& h : hosts) {
        if (Remote(h) && h.xvfbPid > 0) {
            std::string out;
            RunOn(h, "kill " + std::to_string(h.xvfbPid), out, 10);
        } else if (h.xvfbPid > 0) {
            kill(h.xvfbPid, SIGTERM);
            waitpid(h.xvfbPid, nullptr, 0);
        }
        h.xvfbPid = -1;
        if (h.masterStarted) {
            std::vector<std::string> a = ConnectionArgs(h, "ssh");
            a.insert(a.end(), {"-O", "exit", "--", Destination(h)});
            std::string out;
            RunJob(a, out, 10);
            h.masterStarted = false;
        }
    }
    if (!controlDir.empty()) {
        rmdir(controlDir.c_str());
        controlDir.clear();
    }
}

// The programs' files here, by name (TarvelW has a folder of its own in the build).
std::string LocalProgram(const std::string& program) {
    std::string p = settings.binDir + "/" + program;
    if (program == "TarvelW" && access(p.c_str(), F_OK) != 0) {
        std::string up = settings.binDir.substr(0, settings.binDir.rfind('/'));
        std::string w = up + "/windows/TarvelW";
        if (access(w.c_str(), F_OK) == 0) return w;
    }
    return p;
}

std::string ProgramPath(const Copy& c) {
    if (!Remote(*c.host) || c.host->binDir.empty()) return LocalProgram(c.r.program);
    return c.host->binDir + "/" + c.r.program;
}

bool InstallPrograms() {
    if (settings.installDir.empty()) return true;
    if (!SafeFolder(settings.installDir)) {
        fprintf(stderr, "tarvelrun: --install takes a folder of letters, digits, '/', '.', '_' and '-'\n");
        return false;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    std::vector<std::string> files;
    for (const char* p : {"TarvelD", "TarvelO", "TarvelW"}) {
        std::string f = LocalProgram(p);
        if (access(f.c_str(), R_OK) == 0) files.push_back(f);
    }
    files.push_back(self);
    files.push_back(ToolPath("tarvelw-user.sh"));
    for (Host& h : hosts) {
        if (!Remote(h) || !h.reachable) continue;
        std::string out;
        if (RunOn(h, "mkdir -p " + ShellQuote(settings.installDir), out, 30) != 0) {
            SetProblem(h, "cannot make " + settings.installDir + " on " + h.name + ": " + LastLine(out));
            continue;
        }
        std::vector<std::string> a = ConnectionArgs(h, "scp");
        a.push_back("-q");
        a.push_back("-p");
        a.push_back("--");
        a.insert(a.end(), files.begin(), files.end());
        std::string dest = Destination(h);
        if (dest.find(':') != std::string::npos) {
            size_t u = dest.find('@');
            dest = u == std::string::npos ? "[" + dest + "]" : dest.substr(0, u + 1) + "[" + dest.substr(u + 1) + "]";
        }
        a.push_back(dest + ":" + settings.installDir + "/");
        // A host without SFTP still takes the old protocol (the folder is
        // plain words, so its remote shell cannot read anything else into it).
        bool copied = RunJob(a, out, 120) == 0;
        if (!copied) {
            a.insert(a.begin() + 1, "-O");
            copied = RunJob(a, out, 120) == 0;
        }
        if (!copied) {
            SetProblem(h, "cannot copy the programs to " + h.name + ": " + LastLine(out));
            continue;
        }
        Note("installed the programs in " + settings.installDir + " on " + h.name);
    }
    return true;
}

// One small shell script per host says, line by line, what is missing.
void CheckCopies() {
    for (Host& h : hosts) {
        if (!h.reachable) continue;
        std::set<std::string> programs, folders;
        for (Copy& c : copies) {
            if (c.host != &h || !c.r.problem.empty()) continue;
            programs.insert(ProgramPath(c));
            folders.insert(Folder(c.r.testPath));
        }
        if (programs.empty()) continue;
        std::string script;
        if (Remote(h)) script += "mkdir -p " + ShellQuote(settings.logDir) + " || echo 'tarvelrun-logs'\n";
        for (const std::string& p : programs) {
            std::string q = ShellQuote(p);
            script += "if [ ! -e " + q + " ]; then echo 'tarvelrun-missing '" + q + ";\n"
                      "elif [ ! -x " + q + " ] || [ -d " + q + " ]; then echo 'tarvelrun-notrun '" + q + ";\n";
            if (p.size() >= 7 && p.compare(p.size() - 7, 7, "TarvelW") == 0)
                // It needs a display, so it is not started here; what drives it is.
                script += "elif [ ! -r " + ShellQuote(UserScriptPath(h)) + " ]; then echo 'tarvelrun-noscript '" + q +
                          ";\nelif ! command -v xdotool >/dev/null; then echo 'tarvelrun-noxdotool '" + q +
                          ";\nelse echo 'tarvelrun-runs '" + q + "; fi\n";
            else  // a console program ends at once on an empty input, after its banner
                script += "elif " + q + " </dev/null 2>&1 | grep -q 'file lock tester:'; then echo 'tarvelrun-runs '" + q +
                          ";\nelse echo 'tarvelrun-notrun '" + q + "; fi\n";
        }
        for (const std::string& f : folders)
            script += "[ -d " + ShellQuote(f) + " ] || echo 'tarvelrun-nofolder '" + ShellQuote(f) + "\n";
        std::string out;
        int rc = RunOn(h, script, out, 60);
        if (rc != 0 && out.find("tarvelrun-") == std::string::npos) {
            SetProblem(h, "cannot check the programs " + Where(h) + ": " + LastLine(out));
            continue;
        }
        std::set<std::string> runs, missing, notrun, nofolder, noscript, noxdotool;
        bool noLogs = false;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto take = [&](const char* tag, std::set<std::string>& into) {
                size_t n = strlen(tag);
                if (line.compare(0, n, tag) == 0) into.insert(line.substr(n));
            };
            take("tarvelrun-runs ", runs);
            take("tarvelrun-missing ", missing);
            take("tarvelrun-notrun ", notrun);
            take("tarvelrun-nofolder ", nofolder);
            take("tarvelrun-noscript ", noscript);
            take("tarvelrun-noxdotool ", noxdotool);
            if (line == "tarvelrun-logs") noLogs = true;
        }
        for (Copy& c : copies) {
            if (c.host != &h || !c.r.problem.empty()) continue;
            std::string p = ProgramPath(c), f = Folder(c.r.testPath);
            std::string why;
            if (missing.count(p)) why = c.r.program + " is not at " + p + " " + Where(h);
            else if (notrun.count(p)) why = c.r.program + " at " + p + " does not run " + Where(h);
            else if (noscript.count(p))
                why = "no " + UserScriptPath(h) + " " + Where(h) + " to drive TarvelW (--install puts it there)";
            else if (noxdotool.count(p)) why = "no xdotool " + Where(h) + " to drive TarvelW";
            else if (!runs.count(p)) why = "could not check " + p + " " + Where(h);
            else if (nofolder.count(f))
                why = "the folder " + f + " of its test path " + c.r.testPath + " does not exist " + Where(h);
            else if (noLogs) why = "cannot make the log folder " + settings.logDir + " " + Where(h);
            if (!why.empty()) {
                c.r.status = COPY_NOT_STARTED;
                c.r.problem = why;
            }
        }
    }
}
