// TarvelJ.exe: the logs of copies run by hand on Windows PCs, judged on a
// Windows machine as tarvelrun --judge judges them, from the same verdict:
// the same table, verdict, exit status, JSON document and report (without
// gnuplot's plots, which the report says).
//
// Windows programs expand their own wildcards: a LOG with * or ? is the
// files that match it in its folder, sorted by name as Explorer lists them
// (case aside). The command line is read wide, so a path in any language
// arrives whole; paths are UTF-8 inside and on the console.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/verdict/judge.h"
#include "tools/verdict/run.h"
#include "tools/verdict/win32_text.h"

namespace {

const char kProgram[] = "TarvelJ";

int Bad(const std::string& text) {
    // The exit status says it even when standard error cannot.
    (void)fprintf(stderr, "%s: %s\nTry 'TarvelJ --help'.\n", kProgram, text.c_str());
    return EXIT_USAGE;
}

const char kUsage[] =
    "usage: TarvelJ [--json FILE] [--report DIR] [--strict] [--single-client] LOG[@N]...\n"
    "Judges the logs of TarvelD.exe, TarvelO.exe and TarvelW.exe copies that ran at\n"
    "the same time on one shared test file, as tarvelrun --judge does: one table of\n"
    "all copies, the verdict, and what logs alone cannot show.\n"
    "\n"
    "LOG is a log file, or a pattern with * and ? (M:\\TEST\\*.LOG) for every file it\n"
    "matches; LOG@N judges the N-th run of a log the programs appended to (@1 the\n"
    "first; the last by default).\n"
    "\n"
    "  --json FILE        the whole result as a JSON document (- for standard output)\n"
    "  --report DIR       DIR\\report.html, one page of the result (without plots)\n"
    "  --strict           a copy starved of the lock makes the result incomplete\n"
    "  --single-client    copies all on one client are what was meant\n"
    "  --help, --version  this text, the version\n"
    "\n"
    "Exit status: 0 no sign of broken locking or failed I/O, and every copy ran its\n"
    "test; 1 a sign of broken locking or of the share's I/O failing; 2 bad\n"
    "arguments or a log that cannot be read; 3 no sign seen, but not every copy ran\n"
    "its test, or the logs' runs did not overlap, or a result file could not be\n"
    "written.\n";

bool HasWildcard(const std::string& word) {
    // The @N of LOG@N follows the pattern, never a part of it.
    return word.find_first_of("*?") != std::string::npos;
}

// Names as Explorer sorts them: case aside, then as they are.
bool NameBefore(const std::wstring& a, const std::wstring& b) {
    int c = CompareStringOrdinal(a.c_str(), (int)a.size(), b.c_str(), (int)b.size(), TRUE);
    if (c != CSTR_EQUAL) return c == CSTR_LESS_THAN;
    return a < b;
}

// The files a pattern matches (folders left out), each with the pattern's
// folder before it and the pattern's @N after it; false when none does.
bool Expand(const std::string& word, std::vector<std::string>& out) {
    std::string pattern = word, run;
    size_t at = word.rfind('@');
    if (at != std::string::npos && at + 1 < word.size() &&
        word.find_first_not_of("0123456789", at + 1) == std::string::npos && !HasWildcard(word.substr(at))) {
        pattern = word.substr(0, at);
        run = word.substr(at);
    }
    size_t slash = pattern.find_last_of("/\\:");
    std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(WideFromUtf8(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<std::wstring> names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    (void)FindClose(h);  // a search's handle: its close loses nothing
    std::sort(names.begin(), names.end(), NameBefore);
    for (const std::wstring& n : names) out.push_back(folder + Utf8FromWide(n.c_str()) + run);
    return !names.empty();
}

// The options, then the logs; -1 to go on, else the exit status.
int Parse(const std::vector<std::string>& args, RunSettings& s, std::vector<std::string>& logs) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        std::string name = a, value;
        bool inlineValue = false;
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            name = a.substr(0, a.find('='));
            value = a.substr(a.find('=') + 1);
            inlineValue = true;
        }
        if (name == "--help" || name == "-h" || name == "/?") {
            (void)fputs(kUsage, stdout);
            return 0;
        }
        if (name == "--version") {
            (void)printf("TarvelJ %s\n", TARVEL_VERSION);
            return 0;
        }
        if (name == "--json" || name == "--report") {
            if (!inlineValue && i + 1 == args.size()) return Bad(name + " needs a value");
            if (!inlineValue) value = args[++i];
            if (value.empty()) return Bad(name + " needs a value");
            (name == "--json" ? s.jsonPath : s.reportDir) = value;
        } else if (name == "--strict" || name == "--single-client") {
            if (inlineValue) return Bad(name + " takes no value");
            (name == "--strict" ? s.strict : s.singleClient) = true;
        } else if (a == "--") {
            for (i++; i < args.size(); i++) logs.push_back(args[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return Bad("unknown option " + a);
        } else if (!HasWildcard(a)) {
            logs.push_back(a);
        } else if (!Expand(a, logs)) {
            return Bad("no file matches " + a);
        }
    }
    if (logs.empty()) return Bad("name at least one log file");
    return -1;
}

// The report's plots are gnuplot's, which a Windows PC does not have.
bool NoPlots(const std::string&, const PlotFiles&, std::string&, std::string&, std::string& why) {
    why = "TarvelJ does not draw them (tarvelrun --judge draws them with gnuplot)";
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Paths and IDs are printed in UTF-8: the console is told so.
    UINT before = GetConsoleOutputCP();
    // A console that keeps its code page shows the same bytes less well.
    (void)SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.push_back(Utf8FromWide(argv[i]));
    RunSettings settings;
    settings.judging = true;
    std::vector<std::string> logs;
    Teller teller;
    teller.program = kProgram;
    teller.judging = "";  // its arguments are nothing but logs
    teller.draw = NoPlots;
    int status = Parse(args, settings, logs);
    // --json -: the document's bytes as on Linux, LF line ends; the table
    // goes to standard error then.
    if (status < 0 && settings.jsonPath == "-") (void)_setmode(_fileno(stdout), _O_BINARY);
    if (status < 0)
        status = CheckResultTargets(settings, teller) ? JudgeLogs(settings, logs, teller) : EXIT_USAGE;
    (void)fflush(stdout);
    if (before != 0) (void)SetConsoleOutputCP(before);  // on the way out: no one to tell
    return status;
}
