// The command line: the options and the copies, each written as
//   PROGRAM[=ID][@[USER@]HOST][:TESTPATH]
// Nothing here starts anything. A copy that cannot be understood is a bad
// argument: the run does not start (exit status 2), the copy is named.
#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/plots.h"
#include "tools/tarvelrun/inventory.h"
#include "tools/probe/probe.h"

#ifndef TARVEL_VERSION
#error "TARVEL_VERSION comes from project(VERSION) in CMakeLists.txt"
#endif

namespace {

// Every option, once: the parser reads it, checks its value and sets it,
// --help prints it, and a test holds the manual page's OPTIONS to it.
enum OptionKind {
    OPTION_TEXT,    // a word into `text`
    OPTION_YES_NO,  // y or n into `flag`
    OPTION_SET,     // no value: `flag` becomes `setTo`
    OPTION_NUMBER,  // a whole number from `low` to `high` into `number`
    OPTION_HELP,
    OPTION_VERSION
};
struct OptionRow {
    const char* name;
    const char* value;  // what it takes, nullptr for none
    const char* help;   // lines after the first are indented under it; %D is the default
    std::string RunSettings::*text = nullptr;
    bool RunSettings::*flag = nullptr;
    int RunSettings::*number = nullptr;
    int low = 0, high = 0;
    OptionKind kind = OPTION_TEXT;
    bool setTo = true;
    bool sayRange = false;          // its message names the bounds
    const char* choices = nullptr;  // OPTION_TEXT: the words it takes, "a|b"; nullptr any
};
const OptionRow kOptions[] = {
    {.name = "file",
     .value = "PATH",
     .help = "default test file (%D)",
     .text = &RunSettings::testFile,
     .kind = OPTION_TEXT},
    {.name = "logs",
     .value = "DIR",
     .help = "where the logs are kept (%D), made with its parents; remote copies\n"
             "write theirs in the same folder there, and a copy comes back here",
     .text = &RunSettings::logDir,
     .kind = OPTION_TEXT},
    // The probe runs as long as the copies, and refuses more.
    {.name = "seconds",
     .value = "N",
     .help = "length of the test, from the moment every copy runs (%D);\n"
             "10 s is a quick look: give a share minutes (300)",
     .number = &RunSettings::seconds,
     .low = 1,
     .high = kProbeMaxSeconds,
     .kind = OPTION_NUMBER,
     .sayRange = true},
    {.name = "second-locks",
     .value = "y|n",
     .help = "test second locks (%D)",
     .flag = &RunSettings::secondLocks,
     .kind = OPTION_YES_NO},
    {.name = "force-errors",
     .value = "y|n",
     .help = "force random errors (%D)",
     .flag = &RunSettings::forceErrors,
     .kind = OPTION_YES_NO},
    {.name = "bin",
     .value = "DIR",
     .help = "the programs here (default: next to tarvelrun in the build)",
     .text = &RunSettings::binDir,
     .kind = OPTION_TEXT},
    {.name = "remote-bin",
     .value = "DIR",
     .help = "the programs on other hosts (default: --install DIR, else\nthe same path as here)",
     .text = &RunSettings::remoteBinDir,
     .kind = OPTION_TEXT},
    {.name = "install",
     .value = "DIR",
     .help = "first copy the programs (and tarvelrun) to DIR on every host",
     .text = &RunSettings::installDir,
     .kind = OPTION_TEXT},
    {.name = "ssh-config",
     .value = "FILE",
     .help = "use FILE instead of ~/.ssh/config (ssh -F)",
     .text = &RunSettings::sshConfig,
     .kind = OPTION_TEXT},
    {.name = "display",
     .value = ":N",
     .help = "X display for TarvelW here (default $DISPLAY, else an Xvfb)",
     .text = &RunSettings::display,
     .kind = OPTION_TEXT},
    {.name = "no-probe",
     .value = nullptr,
     .help = "run no data-coherence probe beside the copies",
     .flag = &RunSettings::probe,
     .kind = OPTION_SET,
     .setTo = false},
    {.name = "probe-pattern",
     .value = "relock|careful",
     .help = "how each probe takes its counter's lock (%D): relock gives back the\n"
             "last lock its open file holds and locks again at once; careful keeps\n"
             "another lock on its open file for as long as it is open",
     .text = &RunSettings::probePattern,
     .kind = OPTION_TEXT,
     .choices = "relock|careful"},
    {.name = "end-timeout",
     .value = "N",
     .help = "seconds a copy may take to end once asked (%D)",
     .number = &RunSettings::endTimeout,
     .low = 0,
     .high = 86400 * 30,
     .kind = OPTION_NUMBER},
    {.name = "json",
     .value = "FILE",
     .help = "write the results as one JSON document; - for standard output (the\n"
             "table then goes to standard error)",
     .text = &RunSettings::jsonPath,
     .kind = OPTION_TEXT},
    {.name = "report",
     .value = "DIR",
     .help = "write DIR/report.html",
     .text = &RunSettings::reportDir,
     .kind = OPTION_TEXT},
    {.name = "quiet",
     .value = nullptr,
     .help = "no notes on standard error, no progress line",
     .flag = &RunSettings::quiet,
     .kind = OPTION_SET},
    {.name = "strict",
     .value = nullptr,
     .help = "a copy starved of the lock makes the run incomplete (exit 3)",
     .flag = &RunSettings::strict,
     .kind = OPTION_SET},
    {.name = "single-client",
     .value = nullptr,
     .help = "copies that all met through one client (one machine, one mount)\n"
             "are what was meant: exit 0 for that, not 3",
     .flag = &RunSettings::singleClient,
     .kind = OPTION_SET},
    {.name = "win-bin",
     .value = "DIR",
     .help = "the Windows programs (NAME.exe, or in console/ and windows/ under DIR)\n"
             "for the copies named NAME.exe (default: win64 next to the build)",
     .text = &RunSettings::winBinDir,
     .kind = OPTION_TEXT},
    {.name = "wine-prefix",
     .value = "DIR",
     .help = "the Wine prefix for them (default $WINEPREFIX, else Wine's ~/.wine)",
     .text = &RunSettings::winePrefix,
     .kind = OPTION_TEXT},
    {.name = "copies",
     .value = "FILE",
     .help = "more copies, one a line of FILE as COPY is written here; a line that\n"
             "starts with '#' is a comment (they follow the command line's copies)",
     .text = &RunSettings::copiesFile,
     .kind = OPTION_TEXT},
    {.name = "inventory",
     .value = "FILE",
     .help = "the hosts of an Ansible INI inventory: each COPY, written without\n"
             "@HOST, runs on every host of --group (ansible_host, ansible_user\n"
             "and ansible_port say how ssh reaches it)",
     .text = &RunSettings::inventoryFile,
     .kind = OPTION_TEXT},
    {.name = "group",
     .value = "NAME",
     .help = "the inventory's group whose hosts run the copies (all)",
     .text = &RunSettings::inventoryGroup,
     .kind = OPTION_TEXT},
    {.name = "judge",
     .value = nullptr,
     .help = "judge logs instead: the arguments are LOG files of copies run by hand\n"
             "(on any PCs, any of the programs); the same table, verdict, --json\n"
             "and --report, with what the logs alone cannot tell named; the last\n"
             "run of each log is read, LOG@N reads its run N (1 the first)",
     .flag = &RunSettings::judging,
     .kind = OPTION_SET},
    {.name = "help", .value = nullptr, .help = "show this and exit", .kind = OPTION_HELP},
    {.name = "version", .value = nullptr, .help = "show the version and exit", .kind = OPTION_VERSION},
};
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];
// getopt_long's code for a row: above every short option and getopt's own
// codes.
constexpr int kFirstOptionCode = 256;

// The default as --help shows it, from the settings a run starts with, so
// that the help cannot drift from what a run does.
std::string DefaultText(const OptionRow& o) {
    const RunSettings defaults;
    if (o.text) return defaults.*o.text;
    if (o.kind == OPTION_YES_NO) return defaults.*o.flag ? "y" : "n";
    if (o.number)
        return std::to_string(defaults.*o.number) + (o.sayRange ? ", at most " + std::to_string(o.high) : "");
    return "";
}

std::string UsageText() {
    std::string out =
        "usage: tarvelrun [OPTION]... COPY...\n"
        "   or: tarvelrun --judge [--json FILE] [--report DIR] [--strict] LOG[@N]...\n"
        "Runs copies of TarvelD, TarvelO and TarvelW at once on one shared test file, here\n"
        "and on other hosts over ssh, answers their questions, ends them after --seconds,\n"
        "and gives one table and one verdict for the whole run.\n"
        "\n"
        "COPY is PROGRAM[=ID][@[USER@]HOST][:TESTPATH]\n"
        "  PROGRAM   TarvelD, TarvelO or TarvelW; TarvelD.exe, TarvelO.exe or TarvelW.exe\n"
        "            for the Windows program, run here under Wine (see --win-bin)\n"
        "  ID        what is typed as the workstation ID (1 to " +
        std::to_string(ID_MAX) +
        " characters, no '@' or ':');\n"
        "            default D1, D2, ... O1, ... W1, ... in command-line order\n"
        "  HOST      run it there, through ssh (key login only); default here\n"
        "  TESTPATH  its test file on its host; default --file\n"
        "\n"
        "Options (--opt VALUE or --opt=VALUE):\n";
    for (const OptionRow& o : kOptions) {
        std::string left = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
        left.resize(std::max<size_t>(left.size() + 2, 23), ' ');
        std::string help = o.help;
        size_t d = help.find("%D");
        if (d != std::string::npos) help.replace(d, 2, DefaultText(o));
        for (size_t nl; (nl = help.find('\n')) != std::string::npos;) {
            out += left + help.substr(0, nl) + "\n";
            left.assign(23, ' ');
            help = help.substr(nl + 1);
        }
        out += left + help + "\n";
    }
    out +=
        "\n"
        "Exit status: 0 no sign of broken locking, stale data or failed I/O, and every\n"
        "copy ran its test (a copy starved of the lock is named); 1 a sign of broken\n"
        "locking, of stale data or of the share's I/O failing; 2 bad arguments; 3 no\n"
        "sign seen, but not every copy ran its test (each is named, with why), the\n"
        "copies all met through one client (unless --single-client), or with\n"
        "--strict a copy was starved. A run stopped by SIGINT, SIGTERM or SIGHUP\n"
        "exits 3, or 1 when a sign of broken locking was seen.\n";
    return out;
}

bool IsProgram(const std::string& name, int& kind, bool& wine) {
    static const char* const names[3] = {"TarvelD", "TarvelO", "TarvelW"};
    for (int k = 0; k < 3; k++)
        for (bool exe : {false, true})
            if (name == names[k] + std::string(exe ? ".exe" : "")) {
                kind = k;
                wine = exe;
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
    for (unsigned char ch : text)
        out += (isalnum(ch) || ch == '.' || ch == '_' || ch == '-') ? (char)ch : '_';
    return out;
}

}  // namespace

const char* Prefix(int kind) { return kind == 0 ? "DOS" : kind == 1 ? "OS2" : kind == 2 ? "WIN" : ""; }

std::string CopyName(const Copy& c) {
    return "copy " + std::to_string(c.r.index) + " (" + c.r.program + " " +
           (c.r.signature.empty() ? c.r.id : c.r.signature) + (c.r.host.empty() ? "" : " on " + c.r.host) +
           ")";
}

namespace {

int Bad(const std::string& text) {
    // The exit status says it even when standard error cannot.
    (void)fprintf(stderr, "tarvelrun: %s\nTry 'tarvelrun --help'.\n", text.c_str());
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

// A copy as given, for a message: control characters shown as ^X.
std::string Visible(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 32 || ch == 127)
            out += std::string("^") + (char)(ch ^ 64);
        else
            out += (char)ch;
    }
    return out;
}

// mkdir -p: the folder and every parent that is missing.
bool MakeFolders(const std::string& path, std::string& why) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            why = part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "not a folder";
        return false;
    }
    return true;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

namespace {

// Where the host after '@' ends: at the ':' of the test path, or after
// the ']' of an address in brackets ([USER@][ADDRESS], an address that
// holds colons itself); false with `why` when the brackets are wrong.
bool HostEnd(const std::string& text, size_t at, size_t& end, std::string& why) {
    size_t open = text.find('[', at + 1);
    if (at + 1 >= text.size() || open == std::string::npos || text.find_first_of(":[", at + 1) != open) {
        end = text.find(':', at + 1);
        return true;
    }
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
    return true;
}

// [USER@]HOST: both plain words, an address with ':' in [ ].
bool CheckHost(const std::string& given, std::string& why) {
    std::string host = given;
    size_t u = host.find('@');
    if (u != std::string::npos) {
        std::string user = host.substr(0, u);
        host = host.substr(u + 1);
        if (!HostWord(user, false)) {
            why = "the user name in '" + given + "' must be letters, digits, '.', '_' or '-'";
            return false;
        }
    }
    bool bracket = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracket) host = host.substr(1, host.size() - 2);
    if (!HostWord(host, bracket)) {
        why = "the host name '" + given +
              "' must be letters, digits, '.', '_' or '-' (an address with ':' in [ ])";
        return false;
    }
    return true;
}

// What each part may hold, once the copy is split into its parts.
bool CheckCopyParts(const CopyArg& out, bool wine, std::string& why) {
    if (wine && !out.host.empty()) {
        why =
            "a Windows program runs here under Wine only; on a Windows PC run it by hand and judge its log "
            "(--judge)";
        return false;
    }
    if (out.haveId && (out.id.empty() || out.id.size() > ID_MAX || !Printable(out.id))) {
        why = "the ID must be 1 to " + std::to_string(ID_MAX) + " printable characters";
        return false;
    }
    if (!out.testPath.empty() && (out.testPath.size() > 255 || !Printable(out.testPath))) {
        why = "the test path must be 1 to 255 printable characters";
        return false;
    }
    return true;
}

}  // namespace

bool ParseCopyArg(const std::string& text, CopyArg& out, std::string& why) {
    out = CopyArg();
    size_t at = text.find_first_of("=@:");
    out.program = text.substr(0, at);
    int kind;
    bool wine;
    if (!IsProgram(out.program, kind, wine)) {
        why = "unknown program name '" + out.program + "' (TarvelD, TarvelO, TarvelW, or the same with .exe)";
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
        if (!HostEnd(text, at, end, why)) return false;
        out.host = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        if (!CheckHost(out.host, why)) return false;
    }
    if (at != std::string::npos && text[at] == ':') {
        out.testPath = text.substr(at + 1);
        if (out.testPath.empty()) {
            why = "the test path after ':' is empty";
            return false;
        }
    }
    return CheckCopyParts(out, wine, why);
}

namespace {

const OptionRow& HelpRow() {
    for (const OptionRow& o : kOptions)
        if (o.kind == OPTION_HELP) return o;
    return kOptions[0];
}

// `v` is one of the words of "a|b|...".
bool OneOf(const std::string& v, const std::string& words) {
    size_t from = 0;
    for (;;) {
        size_t bar = words.find('|', from);
        if (words.compare(from, bar == std::string::npos ? std::string::npos : bar - from, v) == 0)
            return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

// One option as given; -1 to go on, else the exit status.
int ApplyOption(Run& run, const OptionRow& o, const char* arg) {
    std::string v = arg ? arg : "";
    std::string name = std::string("--") + o.name;
    switch (o.kind) {
        case OPTION_HELP:
            // A help text that cannot be written has nowhere else to go.
            (void)fputs(UsageText().c_str(), stdout);
            return EXIT_CLEAN;
        case OPTION_VERSION: (void)printf("tarvelrun (Tarvel) %s\n", TARVEL_VERSION); return EXIT_CLEAN;
        case OPTION_SET: run.settings.*o.flag = o.setTo; return -1;
        case OPTION_YES_NO:
            if (v != "y" && v != "n") return Bad(name + " needs y or n");
            run.settings.*o.flag = v == "y";
            return -1;
        case OPTION_NUMBER:
            if (!Number(v, o.low, o.high, run.settings.*o.number))
                return Bad(
                    name + " needs a whole number of seconds" +
                    (o.sayRange ? " from " + std::to_string(o.low) + " to " + std::to_string(o.high) : ""));
            return -1;
        case OPTION_TEXT:
            if (v.empty()) return Bad(name + " needs a value");
            if (o.choices && !OneOf(v, o.choices)) {
                std::string words = o.choices;
                return Bad(name + " takes " + words.replace(words.find('|'), 1, " or "));
            }
            run.settings.*o.text = v;
            return -1;
    }
    return -1;
}

// Typing slips between `a` and `b`: a letter added, dropped, changed, or
// two swapped, each one.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The options an unknown one was meant as: those it begins (getopt_long
// refuses a beginning that fits two, such as --second), else those a
// letter or two away (a typo); "" when none is near.
std::string Suggestion(const std::string& given) {
    if (given.compare(0, 2, "--") != 0) return "";
    size_t equals = given.find('=');
    std::string word = given.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (word.empty()) return "";
    std::vector<std::string> near;
    for (const OptionRow& o : kOptions)
        if (std::string(o.name).compare(0, word.size(), word) == 0)
            near.push_back(std::string("--") + o.name);
    if (near.empty())
        for (const OptionRow& o : kOptions)
            if (Distance(word, o.name) <= (word.size() >= 6 ? 2u : 1u))
                near.push_back(std::string("--") + o.name);
    std::string out;
    for (size_t i = 0; i < near.size(); i++)
        out += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
    return out;
}

// What getopt_long refused: a value missing or given to an option that
// takes none, or an option it does not know.
int RefusedOption(int argc, char** argv) {
    if (optopt >= kFirstOptionCode && optopt < kFirstOptionCode + kOptionCount) {
        const OptionRow& o = kOptions[optopt - kFirstOptionCode];
        return Bad(std::string("--") + o.name + (o.value ? " needs a value" : " takes no value"));
    }
    std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    std::string hint = Suggestion(given);
    return Bad("unknown option '" + given + "'" + (hint.empty() ? "" : ": did you mean " + hint + "?"));
}

// The options into `settings`, the other words into `specs` in
// command-line order; -1 to go on, else the exit status.
int ParseOptions(Run& run, int argc, char** argv, std::vector<std::string>& specs) {
    std::vector<option> longOptions;
    longOptions.reserve(kOptionCount + 1);
    for (int k = 0; k < kOptionCount; k++)
        longOptions.push_back({kOptions[k].name, kOptions[k].value ? required_argument : no_argument, nullptr,
                               kFirstOptionCode + k});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // a whole new scan, also when called again
    opterr = 0;  // the messages are ours
    for (;;) {
        int code = getopt_long(argc, argv, "-h", longOptions.data(), nullptr);
        if (code == -1) break;
        int r = -1;
        if (code == 1)
            specs.emplace_back(optarg);  // a copy, in command-line order
        else if (code == 'h')
            r = ApplyOption(run, HelpRow(), nullptr);
        else if (code >= kFirstOptionCode)
            r = ApplyOption(run, kOptions[code - kFirstOptionCode], optarg);
        else
            r = RefusedOption(argc, argv);
        if (r >= 0) return r;
    }
    for (int i = optind; i < argc; i++) specs.emplace_back(argv[i]);  // after "--"
    return -1;
}

// The folders and paths the options gave, checked and made absolute, and
// the defaults that come from where this program is; -1 to go on, else
// the exit status.
int SettleFolders(Run& run) {
    // What is typed into a copy is typed as keys: a control character in
    // it would answer a question, erase, or end the copy.
    if (run.settings.testFile.size() > 255 || !Printable(run.settings.testFile))
        return Bad("the test file path must be 1 to 255 printable characters");
    if (!Printable(run.settings.logDir))
        return Bad("--logs must be printable characters: its log paths are typed into the copies");
    if (!run.settings.installDir.empty() && run.settings.installDir[0] != '/')
        return Bad("--install needs an absolute folder");
    if (!run.settings.remoteBinDir.empty() && run.settings.remoteBinDir[0] != '/')
        return Bad("--remote-bin needs an absolute folder");
    if (run.settings.binDir.empty()) {
        // The driver lives in build/tools; the console programs in build/console.
        std::string dir = SelfFolder();
        run.settings.binDir = dir.substr(0, dir.rfind('/')) + "/console";
    }
    run.settings.binDir = Absolute(run.settings.binDir);
    // The Windows build sits beside the Linux one (build/win64).
    if (run.settings.winBinDir.empty())
        run.settings.winBinDir = run.settings.binDir.substr(0, run.settings.binDir.rfind('/')) + "/win64";
    run.settings.winBinDir = Absolute(run.settings.winBinDir);
    if (!run.settings.winePrefix.empty()) run.settings.winePrefix = Absolute(run.settings.winePrefix);
    if (!run.settings.sshConfig.empty()) run.settings.sshConfig = Absolute(run.settings.sshConfig);
    std::string why;
    if (!MakeFolders(run.settings.logDir, why))
        return Bad("cannot make the logs folder " + run.settings.logDir + ": " + why);
    run.settings.logDir = Absolute(run.settings.logDir);
    if (!Printable(run.settings.logDir))
        return Bad(
            "the logs folder " + run.settings.logDir +
            " holds control characters (from the current folder): its log paths are typed into the copies");
    return -1;
}

// The copies given so far, for their default IDs and log names.
struct CopyNames {
    int counts[3] = {0, 0, 0};
    std::map<std::string, int> logNames;
};

// One copy from its word; false with `why` when it does not parse.
bool MakeCopy(Run& run, const std::string& text, CopyNames& names, Copy& c, std::string& why) {
    c.r.index = (int)run.copies.size() + 1;
    c.r.given = text;
    CopyArg s;
    bool ok = ParseCopyArg(text, s, why);
    c.r.program = s.program;
    if (!ok) return false;
    IsProgram(s.program, c.kind, c.r.wine);
    names.counts[c.kind]++;
    c.r.id = s.haveId ? s.id : std::string(1, "DOW"[c.kind]) + std::to_string(names.counts[c.kind]);
    c.r.signature = Prefix(c.kind) + c.r.id;
    c.r.host = s.host;
    c.r.testPath = s.testPath.empty() ? run.settings.testFile : s.testPath;
    std::string name = c.r.program + "-" + FileWord(c.r.id);
    int& seen = names.logNames[name + "@" + c.r.host];
    if (seen++ > 0) name += "-" + std::to_string(c.r.index);
    // Logs sit on the copy's own host, in the --logs folder there,
    // named for the host too: that folder may be shared by hosts.
    if (!c.r.host.empty()) name += "@" + FileWord(c.r.host);
    c.r.logPath = run.settings.logDir + "/" + name + ".log";
    c.r.localLog = c.r.logPath;
    if (c.r.logPath.size() > 255) {
        why = "its log path would be longer than 255 characters; choose a shorter --logs";
        return false;
    }
    return true;
}

}  // namespace

namespace {

// A copy word with the host put in: PROGRAM[=ID]@HOST[:TESTPATH].
std::string WithHost(const std::string& word, const std::string& host) {
    size_t colon = word.find(':');
    return colon == std::string::npos ? word + "@" + host
                                      : word.substr(0, colon) + "@" + host + word.substr(colon);
}

// The copies from --inventory: every copy word on every host of the
// group, host by host; -1 to go on, else the exit status.
int InventoryCopies(Run& run, std::vector<CopyWord>& words) {
    std::vector<InventoryHost> found;
    std::string why;
    std::string group = run.settings.inventoryGroup.empty() ? "all" : run.settings.inventoryGroup;
    if (!ReadInventory(run.settings.inventoryFile, group, found, why)) return Bad("--inventory " + why);
    for (const CopyWord& w : words) {
        CopyArg s;
        if (!ParseCopyArg(w.text, s, why)) return Bad(w.where + " '" + Visible(w.text) + "': " + why);
        if (!s.host.empty())
            return Bad(w.where + " '" + Visible(w.text) +
                       "': with --inventory a copy names no host (the inventory's hosts are its hosts)");
        if (s.haveId && found.size() > 1)
            return Bad(w.where + " '" + Visible(w.text) + "': its ID would be the same on all " +
                       std::to_string(found.size()) + " hosts; leave it out (D1, D2, ... are given)");
    }
    std::vector<CopyWord> out;
    for (const InventoryHost& h : found) {
        std::vector<std::string>& o = run.settings.sshOptions[h.name];
        if (!h.address.empty()) o.push_back("HostName=" + h.address);
        if (!h.user.empty()) o.push_back("User=" + h.user);
        if (h.port) o.push_back("Port=" + std::to_string(h.port));
        for (const CopyWord& w : words) out.push_back({WithHost(w.text, h.name), w.where + " on " + h.name});
    }
    words = out;
    return -1;
}

// The copy words of the command line, then those of --copies FILE, each
// with where it was written; -1 to go on, else the exit status.
int CopyWords(Run& run, const std::vector<std::string>& specs, std::vector<CopyWord>& words) {
    for (size_t k = 0; k < specs.size(); k++) words.push_back({specs[k], "copy " + std::to_string(k + 1)});
    std::string why;
    if (!run.settings.copiesFile.empty() && !ReadCopiesFile(run.settings.copiesFile, words, why))
        return Bad("--copies " + why);
    if (!run.settings.inventoryGroup.empty() && run.settings.inventoryFile.empty())
        return Bad("--group names a group of the inventory: give --inventory FILE");
    if (words.empty()) return Bad("name at least one copy (TarvelD, TarvelO or TarvelW)");
    if (!run.settings.inventoryFile.empty()) return InventoryCopies(run, words);
    return -1;
}

}  // namespace

int ParseArguments(Run& run, int argc, char** argv) {
    std::vector<std::string> specs;
    if (int r = ParseOptions(run, argc, argv, specs); r >= 0) return r;
    // Results with nowhere to go would make the whole run for nothing:
    // checked before anything is made, the logs folder too.
    if (!CheckResultTargets(run.settings, RunTeller())) return EXIT_USAGE;
    if (run.settings.judging) {
        if (!run.settings.copiesFile.empty() || !run.settings.inventoryFile.empty())
            return Bad("--judge reads logs: --copies and --inventory name copies to run");
        if (specs.empty()) return Bad("--judge needs at least one log file");
        run.judgeLogs = specs;
        return -1;
    }
    std::vector<CopyWord> words;
    if (int r = CopyWords(run, specs, words); r >= 0) return r;
    if (int r = SettleFolders(run); r >= 0) return r;
    CopyNames names;
    for (const CopyWord& w : words) {
        Copy c;
        std::string why;
        // Nothing starts on a command line with a mistake in it.
        if (!MakeCopy(run, w.text, names, c, why)) {
            std::string where = w.where.compare(0, 5, "copy ") == 0 ? "" : w.where + ": ";
            where += "copy " + std::to_string(c.r.index) + " '" + Visible(w.text) + "': ";
            return Bad(where += why);
        }
        // Two copies that write one signature leave signs that no one can
        // tell apart: the verdict could not say which of them saw what.
        for (const Copy& o : run.copies)
            if (o.r.signature == c.r.signature)
                return Bad("copies " + std::to_string(o.r.index) + " and " + std::to_string(c.r.index) +
                           " have the same workstation ID " + Visible(c.r.signature) +
                           ": the verdict could not tell which of them saw what; give each copy its own ID");
        run.copies.push_back(c);
    }
    for (Copy& c : run.copies) c.host = &HostNamed(run, c.r.problem.empty() ? c.r.host : "");
    return -1;
}

std::string StarvingMixWarning(const std::vector<Copy>& all) {
    bool windowed = false, console = false;
    for (const Copy& c : all) {
        windowed = windowed || c.kind == 2;
        console = console || c.kind == 0 || c.kind == 1;
    }
    if (!windowed || !console) return "";
    return "TarvelW beside console copies will be starved of the lock: its pause between lock attempts "
           "lasts to the next calendar second, theirs a tenth of one, and they relock before its next "
           "attempt; to test Windows clients, run TarvelW copies among themselves, or TarvelD.exe copies";
}
