// The command line: the options and the copies, each written as
//   PROGRAM[=ID][@[USER@]HOST][:TESTPATH]
// Nothing here starts anything; a copy that cannot be understood is kept
// with its problem, so that the table still names it and the others run.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "tools/tarvelrun/driver.h"

#ifndef TARVEL_VERSION
#define TARVEL_VERSION "1.10"
#endif

namespace {

const char* const usageText =
    "usage: tarvelrun [OPTION]... COPY...\n"
    "Runs copies of TarvelD, TarvelO and TarvelW at once on one shared test file, here\n"
    "and on other hosts over ssh, answers their questions, ends them after --seconds,\n"
    "and gives one table and one verdict for the whole run.\n"
    "\n"
    "COPY is PROGRAM[=ID][@[USER@]HOST][:TESTPATH]\n"
    "  PROGRAM   TarvelD, TarvelO or TarvelW\n"
    "  ID        what is typed as the workstation ID (1 to 30 characters, no '@' or ':');\n"
    "            default D1, D2, ... O1, ... W1, ... in command-line order\n"
    "  HOST      run it there, through ssh (key login only); default here\n"
    "  TESTPATH  its test file on its host; default --file\n"
    "\n"
    "Options:\n"
    "  --file PATH          default test file (LOCKTST.LCK)\n"
    "  --logs DIR           where the logs are kept (.); remote copies write theirs\n"
    "                       in the same folder there, and a copy comes back here\n"
    "  --seconds N          length of the test, from the moment every copy runs (10)\n"
    "  --second-locks y|n   test second locks (y)\n"
    "  --force-errors y|n   force random errors (n)\n"
    "  --bin DIR            the programs here (default: next to tarvelrun in the build)\n"
    "  --remote-bin DIR     the programs on other hosts (default: --install DIR, else\n"
    "                       the same path as here)\n"
    "  --install DIR        first copy the programs (and tarvelrun) to DIR on every host\n"
    "  --ssh-config FILE    use FILE instead of ~/.ssh/config (ssh -F)\n"
    "  --display :N         X display for TarvelW here (default $DISPLAY, else an Xvfb)\n"
    "  --no-probe           run no data-coherence probe beside the copies\n"
    "  --end-timeout N      seconds a copy may take to end once asked (30)\n"
    "  --json FILE          write the results as one JSON document\n"
    "  --report DIR         write DIR/report.html\n"
    "  --quiet              no notes on standard error, no progress line\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 no sign of broken locking and every copy ran its test;\n"
    "1 a sign of broken locking or stale data; 2 bad arguments; 3 no sign seen,\n"
    "but not every copy ran its test (each is named, with why).\n"
    "A run stopped by SIGINT, SIGTERM or SIGHUP exits 3, or 1 when a sign of\n"
    "broken locking was seen.\n";

bool IsProgram(const std::string& name, int& kind) {
    static const char* const names[3] = {"TarvelD", "TarvelO", "TarvelW"};
    for (int k = 0; k < 3; k++)
        if (name == names[k]) {
            kind = k;
            return true;
        }
    return false;
}

bool Printable(const std::string& text) {
    for (unsigned char ch : text)
        if (ch < 32 || ch == 127) return false;
    return true;
}

bool HostWord(const std::string& word, bool allowColon) {
    if (word.empty() || word[0] == '-') return false;
    for (unsigned char ch : word)
        if (!(isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || (allowColon && (ch == ':' || ch == '%'))))
            return false;
    return true;
}

// A file name that says whose log it is, whatever the ID holds.
std::string FileWord(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) out += (isalnum(ch) || ch == '.' || ch == '_' || ch == '-') ? (char)ch : '_';
    return out;
}

int Bad(const std::string& text) {
    fprintf(stderr, "tarvelrun: %s\nTry 'tarvelrun --help'.\n", text.c_str());
    return EXIT_USAGE;
}

bool Number(const std::string& text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < low || v > high) return false;
    out = (int)v;
    return true;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

bool ParseCopyArg(const std::string& text, CopyArg& out, std::string& why) {
    out = CopyArg();
    size_t at = text.find_first_of("=@:");
    out.program = text.substr(0, at);
    int kind;
    if (!IsProgram(out.program, kind)) {
        why = "unknown program name '" + out.program + "' (TarvelD, TarvelO or TarvelW)";
        return false;
    }
    if (at != std::string::npos && text[at] == '=') {
        size_t end = text.find_first_of("@:", at + 1);
        out.id = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        out.haveId = true;
        at = end;
    }
    if (at != std::string::npos && text[at] == '@') {
        size_t end;
        if (at + 1 < text.size() && text.find('[', at + 1) != std::string::npos &&
            text.find_first_of(":[", at + 1) == text.find('[', at + 1)) {
            // [USER@][ADDRESS]: an address that holds colons itself
            size_t close = text.find(']', at + 1);
            if (close == std::string::npos) {
                why = "a host in brackets needs its ']'";
                return false;
            }
            end = close + 1;
            if (end < text.size() && text[end] != ':') {
                why = "a ':' must follow the host's ']'";
                return false;
            }
        } else {
            end = text.find(':', at + 1);
        }
        out.host = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        std::string user, host = out.host;
        size_t u = host.find('@');
        if (u != std::string::npos) {
            user = host.substr(0, u);
            host = host.substr(u + 1);
            if (!HostWord(user, false)) {
                why = "the user name in '" + out.host + "' must be letters, digits, '.', '_' or '-'";
                return false;
            }
        }
        bool bracket = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (bracket) host = host.substr(1, host.size() - 2);
        if (!HostWord(host, bracket)) {
            why = "the host name '" + out.host + "' must be letters, digits, '.', '_' or '-' (an address with ':' in [ ])";
            return false;
        }
    }
    if (at != std::string::npos && text[at] == ':') {
        out.testPath = text.substr(at + 1);
        if (out.testPath.empty()) {
            why = "the test path after ':' is empty";
            return false;
        }
    }
    if (out.haveId && (out.id.empty() || out.id.size() > 30 || !Printable(out.id))) {
        why = "the ID must be 1 to 30 printable characters";
        return false;
    }
    if (!out.testPath.empty() && (out.testPath.size() > 255 || !Printable(out.testPath))) {
        why = "the test path must be 1 to 255 printable characters";
        return false;
    }
    return true;
}

int ParseArguments(int argc, char** argv) {
    std::vector<std::string> specs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string v;
        auto value = [&]() -> bool {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        auto yesNo = [&](bool& flag) -> int {
            if (!value() || (v != "y" && v != "n")) return Bad(a + " needs y or n");
            flag = v == "y";
            return -1;
        };
        int r = -1;
        if (a == "--help" || a == "-h") {
            fputs(usageText, stdout);
            return EXIT_CLEAN;
        } else if (a == "--version") {
            printf("tarvelrun (Tarvel) %s\n", TARVEL_VERSION);
            return EXIT_CLEAN;
        } else if (a == "--second-locks") {
            r = yesNo(settings.secondLocks);
        } else if (a == "--force-errors") {
            r = yesNo(settings.forceErrors);
        } else if (a == "--no-probe") {
            settings.probe = false;
        } else if (a == "--quiet") {
            settings.quiet = true;
        } else if (a == "--seconds" || a == "--end-timeout") {
            int n;
            if (!value() || !Number(v, a == "--seconds" ? 1 : 0, 86400 * 30, n))
                return Bad(a + " needs a whole number of seconds" + (a == "--seconds" ? " (at least 1)" : ""));
            (a == "--seconds" ? settings.seconds : settings.endTimeout) = n;
        } else if (a == "--file" || a == "--logs" || a == "--bin" || a == "--remote-bin" || a == "--install" ||
                   a == "--ssh-config" || a == "--display" || a == "--json" || a == "--report") {
            if (!value() || v.empty()) return Bad(a + " needs a value");
            if (a == "--file") settings.testFile = v;
            else if (a == "--logs") settings.logDir = v;
            else if (a == "--bin") settings.binDir = v;
            else if (a == "--remote-bin") settings.remoteBinDir = v;
            else if (a == "--install") settings.installDir = v;
            else if (a == "--ssh-config") settings.sshConfig = v;
            else if (a == "--display") settings.display = v;
            else if (a == "--json") settings.jsonPath = v;
            else settings.reportDir = v;
        } else if (a == "--") {
            for (i++; i < argc; i++) specs.push_back(argv[i]);
        } else if (!a.empty() && a[0] == '-') {
            return Bad("unknown option '" + a + "'");
        } else {
            specs.push_back(a);
        }
        if (r >= 0) return r;
    }
    if (specs.empty()) return Bad("name at least one copy (TarvelD, TarvelO or TarvelW)");
    if (settings.testFile.size() > 255 || !Printable(settings.testFile))
        return Bad("the test file path must be 1 to 255 printable characters");
    if (!settings.installDir.empty() && settings.installDir[0] != '/')
        return Bad("--install needs an absolute folder");
    if (!settings.remoteBinDir.empty() && settings.remoteBinDir[0] != '/')
        return Bad("--remote-bin needs an absolute folder");
    if (settings.binDir.empty()) {
        // The driver lives in build/tools; the console programs in build/console.
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        settings.binDir = dir.substr(0, dir.rfind('/')) + "/console";
    }
    settings.binDir = Absolute(settings.binDir);
    if (!settings.sshConfig.empty()) settings.sshConfig = Absolute(settings.sshConfig);
    mkdir(settings.logDir.c_str(), 0777);
    settings.logDir = Absolute(settings.logDir);

    int counts[3] = {0, 0, 0};
    std::map<std::string, int> logNames;
    for (const std::string& text : specs) {
        Copy c;
        c.r.index = (int)copies.size() + 1;
        c.r.given = text;
        CopyArg s;
        std::string why;
        bool ok = ParseCopyArg(text, s, why);
        c.r.program = s.program;
        if (ok) {
            IsProgram(s.program, c.kind);
            counts[c.kind]++;
            c.r.id = s.haveId ? s.id : std::string(1, "DOW"[c.kind]) + std::to_string(counts[c.kind]);
            c.r.signature = Prefix(c.kind) + c.r.id;
            c.r.host = s.host;
            c.r.testPath = s.testPath.empty() ? settings.testFile : s.testPath;
            std::string name = c.r.program + "-" + FileWord(c.r.id);
            int& seen = logNames[name + "@" + c.r.host];
            if (seen++ > 0) name += "-" + std::to_string(c.r.index);
            // Logs sit on the copy's own host, in the --logs folder there,
            // named for the host too: that folder may be shared by hosts.
            if (!c.r.host.empty()) name += "@" + FileWord(c.r.host);
            c.r.logPath = settings.logDir + "/" + name + ".log";
            c.r.localLog = c.r.logPath;
            if (c.r.logPath.size() > 255) {
                ok = false;
                why = "its log path would be longer than 255 characters; choose a shorter --logs";
            }
        } else {
            c.r.id = "-";
        }
        if (!ok) {
            c.r.status = COPY_NOT_STARTED;
            c.r.problem = why;
        }
        copies.push_back(c);
    }
    for (Copy& c : copies) c.host = &HostNamed(c.r.problem.empty() ? c.r.host : "");
    return -1;
}
