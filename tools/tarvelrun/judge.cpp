// tarvelrun --judge LOG...: the logs of copies that were run by hand, on
// PCs no driver reaches (Windows PCs on a share, most of all), judged as a
// run's copies are: each log fills its copy's result as the driver's own
// collection does (collect.cpp), and the one verdict (verdict.cpp) reads it.
// A log says less than a watched copy: no running screen, stamps of whole
// seconds from its own PC's clock, no probe beside it; the verdict names
// each of these.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/json.h"
#include "tools/tarvelrun/output.h"
#include "tools/tarvelrun/report.h"
#include "tools/tarvelrun/verdict.h"

namespace {

void AppendCodePoint(std::string& out, unsigned cp) {
    // Up to U+00FF the byte itself: the programs wrote one byte a
    // character, and Notepad turns the Latin ones into these.
    if (cp < 0x100) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

std::string FromUtf16(const std::string& raw, size_t from, bool big) {
    auto unit = [&](size_t i) {
        unsigned a = (unsigned char)raw[i], b = (unsigned char)raw[i + 1];
        return big ? (a << 8 | b) : (b << 8 | a);
    };
    std::string out;
    for (size_t i = from; i + 1 < raw.size(); i += 2) {
        unsigned u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < raw.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        }
        AppendCodePoint(out, u);
    }
    return out;
}

// A log as the programs wrote it, whatever a PC did to it since: saved
// again as "Unicode" (UTF-16, little- or big-endian, with a byte-order mark
// or without, when its first character shows it) or as UTF-8 with a mark;
// its line ends CR LF as written, LF, or CR alone. `how` names what was
// undone, "" nothing.
std::string AsWritten(const std::string& raw, std::string& how) {
    std::string text = raw;
    how.clear();
    bool le = raw.size() >= 2 && (unsigned char)raw[0] == 0xFF && (unsigned char)raw[1] == 0xFE;
    bool be = raw.size() >= 2 && (unsigned char)raw[0] == 0xFE && (unsigned char)raw[1] == 0xFF;
    // The programs never write a NUL: one in the first character is UTF-16.
    bool bareLe = !le && !be && raw.size() >= 2 && raw[0] != 0 && raw[1] == 0;
    bool bareBe = !le && !be && raw.size() >= 2 && raw[0] == 0 && raw[1] != 0;
    if (le || be || bareLe || bareBe) {
        text = FromUtf16(raw, le || be ? 2 : 0, be || bareBe);
        how = be || bareBe ? "UTF-16 big-endian" : "UTF-16 little-endian";
    } else if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\r')
            out += text[i];
        else if (i + 1 == text.size() || text[i + 1] != '\n')
            out += '\n';
    }
    return out;
}

// The signature of the final statistics block, "" when there is none.
std::string BlockSignature(const std::string& log) {
    size_t at = log.rfind("\nSignature: \"");
    if (at == std::string::npos && log.compare(0, 12, "Signature: \"") == 0)
        at = 0;
    else if (at == std::string::npos)
        return "";
    else
        at++;
    size_t start = at + 12, end = log.find('"', start);
    return end == std::string::npos || log.find('\n', start) < end ? "" : log.substr(start, end - start);
}

bool Stamped(const std::string& line) {
    return line.size() >= 25 && line[3] == ' ' && line[7] == ' ' && line[13] == ':' && line[16] == ':' &&
           line[24] == ' ';
}

// Something the programs wrote: a stamped line of theirs, or their block.
bool LooksLikeLog(const std::string& log) {
    if (!BlockSignature(log).empty()) return true;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (Stamped(line) && RoleOfLine(line.substr(25)) != LINE_UNREAD) return true;
    return false;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A problem, on stderr: the exit status says the rest, so a line that
// cannot be written there is lost with nothing else to tell. It may quote
// a log, whose bytes are data.
void Say(const std::string& text) { (void)fprintf(stderr, "tarvelrun: %s\n", TerminalText(text).c_str()); }

// One log named on the command line: its path, the run asked for (0 the
// last), and what was read of it.
struct JudgedLog {
    std::string given, path;
    int asked = 0;
    std::string text;  // the run read, LF line ends
    int run = 0, runs = 0;
    std::string begun;  // its first stamp, "" none
    struct stat st = {};
};

// LOG@N names run N of LOG, unless a file is called that.
void NameLog(const std::string& given, JudgedLog& j) {
    j.given = j.path = given;
    struct stat st;
    size_t at = given.rfind('@');
    if (stat(given.c_str(), &st) == 0 || at == std::string::npos || at + 1 == given.size() ||
        given.find_first_not_of("0123456789", at + 1) != std::string::npos || at + 7 < given.size())
        return;
    j.path = given.substr(0, at);
    j.asked = (int)strtol(given.c_str() + at + 1, nullptr, 10);
}

// The log at `j.path`, the run asked for; false when it cannot be read, is
// none of the programs', or has no such run (the problem said on stderr).
bool ReadJudgedLog(JudgedLog& j) {
    std::ifstream in(j.path, std::ios::binary);
    if (!in || stat(j.path.c_str(), &j.st) != 0) {
        Say("--judge: cannot read " + j.path + ": " + strerror(errno));
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        Say("--judge: cannot read " + j.path);
        return false;
    }
    std::string how;
    std::string log = AsWritten(ss.str(), how);
    if (!LooksLikeLog(log)) {
        Say("--judge: " + j.path + " is not a log of TarvelD, TarvelO or TarvelW" +
            (how.empty() ? "" : " (read as " + how + ")"));
        return false;
    }
    std::vector<size_t> starts = RunStarts(log);
    j.runs = (int)starts.size();
    j.run = j.asked == 0 ? j.runs : j.asked;
    if (j.run < 1 || j.run > j.runs) {
        Say("--judge: " + j.path + " holds " + std::to_string(j.runs) + (j.runs == 1 ? " run" : " runs") +
            " of a test: there is no run " + std::to_string(j.run) + " (" + j.path + "@1 is the first)");
        return false;
    }
    size_t from = starts[(size_t)j.run - 1];
    size_t to = j.run < j.runs ? starts[(size_t)j.run] : log.size();
    j.text = log.substr(from, to - from);
    if (Stamped(j.text)) j.begun = j.text.substr(0, 24);
    return true;
}

// A log named twice, or two logs of one run, would count one copy twice.
bool Duplicate(const std::vector<JudgedLog>& logs, const JudgedLog& j) {
    std::string sig = BlockSignature(j.text);
    for (const JudgedLog& o : logs) {
        if (o.st.st_dev == j.st.st_dev && o.st.st_ino == j.st.st_ino) {
            Say("--judge: " + j.given + " is the log " + o.given + " again: a log is one copy");
            return true;
        }
        if (!sig.empty() && !j.begun.empty() && sig == BlockSignature(o.text) && j.begun == o.begun) {
            Say("--judge: " + j.given + " holds the same run as " + o.given + " (signature \"" + sig +
                "\", begun " + j.begun + "): a run is one copy");
            return true;
        }
    }
    return false;
}

// The copy a log names, as far as its log says.
CopyResult CopyOfLog(const std::string& path, const std::string& log, int index) {
    CopyResult r;
    r.index = index;
    r.given = path;
    // Where it ran is what its log is called: the PCs are not known here.
    r.host = BaseName(path);
    r.logPath = r.localLog = path;
    r.signature = BlockSignature(log);
    std::string prefix = r.signature.substr(0, std::min<size_t>(3, r.signature.size()));
    r.program = prefix == "DOS" ? "TarvelD" : prefix == "OS2" ? "TarvelO" : prefix == "WIN" ? "TarvelW" : "?";
    r.id = r.signature.size() > 3 ? r.signature.substr(3) : "?";
    return r;
}

// The common window: from the last copy's first stamp to the first
// copy's last, as far as the PCs' clocks say. Times are from the last
// first stamp, so a copy that ran earlier has times below 0: a copy that
// ran its test has both.
void LogWindow(RunResult& run) {
    double end = -1, last = 0;
    for (const CopyResult& r : run.copies) {
        if (!r.ranTest) continue;
        end = end < 0 ? r.endedAt : std::min(end, r.endedAt);
        last = std::max(last, r.endedAt);
    }
    run.windowStart = 0;
    run.windowEnd = std::max(0.0, end);
    run.seconds = last;
}

// Numbers no run of the programs can write: their counters are 32 bits
// that stop at 2147483647, never negative, and the block is written from
// the same counts as the lines before it. "" when the block holds none.
std::string ImpossibleBlock(const std::string& log) {
    size_t at = log.rfind("\nSignature: \"");
    if (at == std::string::npos) return "";
    std::istringstream block(log.substr(at + 1));
    std::string line;
    std::getline(block, line);
    std::getline(block, line);
    if (line.compare(0, 13, "Elapsed time ") != 0) return "";
    char* end = nullptr;
    double minutes = strtod(line.c_str() + 13, &end);
    if (end == line.c_str() + 13 || std::string(end) != " minutes" || !(minutes >= 0))
        return "its elapsed time \"" + line.substr(13) + "\" is no time a run takes";
    for (int i = 0; i < COUNTER_COUNT && std::getline(block, line); i++) {
        size_t n = strlen(counterTable[i].label);
        if (line.compare(0, n, counterTable[i].label) != 0) return "";
        std::string value = line.substr(n);
        bool digits = !value.empty() &&
                      value.find_first_not_of("0123456789", value[0] == '-' ? 1 : 0) == std::string::npos;
        if (!digits || value == "-") return "";
        if (value[0] == '-') return "\"" + line + "\" is a negative count";
        if (value.size() > 10 || strtoll(value.c_str(), nullptr, 10) > INT32_MAX)
            return "\"" + line + "\" is more than the programs can count (2147483647)";
    }
    return "";
}

// A block that its own log's lines contradict: each of these lines is
// written where its counter is bumped, so a log can lose lines (a log that
// could not be written) but never hold more of them than the count.
std::string ContradictedBlock(const std::string& log, const long long counters[COUNTER_COUNT]) {
    LogSigns found = FindSigns(log, false, "");
    for (int k = 0; k < COUNTER_COUNT; k++)
        if (found.lines[k] > counters[k] && counters[k] != INT32_MAX)
            return "its block counts " + std::to_string(counters[k]) + " " + CounterShortName(k) +
                   " where its lines name " + std::to_string(found.lines[k]);
    long long without = counters[CNT_CONTENTION] + counters[CNT_FORCED_LOCK];
    if (counters[CNT_LOOPS] < without && counters[CNT_LOOPS] != INT32_MAX)
        return "its block counts " + std::to_string(counters[CNT_LOOPS]) +
               " loops, fewer than its cycles without the lock (" + std::to_string(without) + ")";
    return "";
}

// The block's signature against what the start of the run says of the
// program: its identity line, or TarvelW's workstation line.
std::string SignatureAgainstHeader(const std::string& log, const std::string& signature) {
    if (signature.empty()) return "";
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!Stamped(line)) continue;
        std::string msg = line.substr(25);
        if (msg.compare(0, 16, "Workstation ID: ") == 0 && msg.substr(16) != signature)
            return "its block's signature \"" + signature + "\" is not its workstation line's \"" +
                   msg.substr(16) + "\"";
        if (RoleOfLine(msg) != LINE_START) continue;
        const char* prefix = msg.compare(0, 7, "TarvelD") == 0   ? "DOS"
                             : msg.compare(0, 7, "TarvelO") == 0 ? "OS2"
                             : msg.compare(0, 7, "TarvelW") == 0 ? "WIN"
                                                                 : nullptr;
        if (prefix && signature.compare(0, 3, prefix) != 0)
            return "its block's signature \"" + signature + "\" is not a signature of " + msg.substr(0, 7) +
                   ", whose lines these are";
    }
    return "";
}

// A log whose numbers no run can have written is no test: named, and
// nothing of it counted.
void RefuseImpossible(CopyResult& r, const std::string& log) {
    std::string why = ImpossibleBlock(log);
    if (why.empty() && r.haveCounters) why = ContradictedBlock(log, r.counters);
    if (why.empty()) why = SignatureAgainstHeader(log, r.signature);
    if (why.empty()) return;
    r.status = COPY_UNREADABLE_LOG;
    r.problem = "its log is not readable as a test: " + why + "; nothing of it is counted";
    r.haveCounters = r.countersFromScreen = false;
    for (long long& c : r.counters) c = 0;
    r.signs.clear();
    r.firstSign = -1;
    r.ioErrors = r.failedFlushes = 0;
    r.firstIoError = -1;
    r.lockedCycles = -1;
    r.ranTest = false;
}

// How much of each copy's run the others' runs shared, and whether all of
// them shared one second at least (stamps are whole seconds).
bool Overlaps(RunResult& run, std::string& none) {
    double latestStart = -1e18, earliestEnd = 1e18;
    int ran = 0;
    for (const CopyResult& r : run.copies) {
        if (!r.ranTest) continue;
        ran++;
        latestStart = std::max(latestStart, r.startedAt);
        earliestEnd = std::min(earliestEnd, r.endedAt);
    }
    for (CopyResult& r : run.copies) {
        if (!r.ranTest) continue;
        // Its seconds that at least one other run shared: the others'
        // spans are merged where they meet.
        std::vector<std::pair<double, double>> spans;
        for (const CopyResult& o : run.copies)
            if (&o != &r && o.ranTest)
                spans.push_back({std::max(o.startedAt, r.startedAt), std::min(o.endedAt, r.endedAt)});
        std::sort(spans.begin(), spans.end());
        double shared = 0, reached = -1e18;
        for (const auto& [a, b] : spans) {
            double from = std::max(a, reached);
            if (b > from) shared += b - from;
            reached = std::max(reached, b);
        }
        r.overlapSeconds = ran > 1 ? shared : -1;
    }
    if (ran < 2 || latestStart <= earliestEnd) return true;
    none = "the logs' runs share no second of running (see each copy's shared seconds)";
    return false;
}

// One setting as every log that says it says it; -1 when none says it or
// they do not agree.
int Agreed(const std::vector<JudgedLog>& logs, const char* const on[2], const char* const off[2]) {
    int agreed = -1;
    for (const JudgedLog& j : logs) {
        int value = -1;
        for (int k = 0; k < 2; k++) {
            if (j.text.find(on[k]) != std::string::npos) value = 1;
            if (j.text.find(off[k]) != std::string::npos) value = value == 1 ? -2 : 0;
        }
        if (value < 0) return -1;
        if (agreed >= 0 && agreed != value) return -1;
        agreed = value;
    }
    return agreed;
}

LogSettings SettingsOfLogs(const std::vector<JudgedLog>& logs, const RunResult& run) {
    LogSettings l;
    static const char* const secondOn[2] = {" Second lock testing is on.\n", " Second lock testing: On\n"};
    static const char* const secondOff[2] = {" Second lock testing is off.\n", " Second lock testing: Off\n"};
    static const char* const forceOn[2] = {" Random error generation is on.\n",
                                           " Random error generation: On\n"};
    static const char* const forceOff[2] = {" Random error generation is off.\n",
                                            " Random error generation: Off\n"};
    l.secondLocks = Agreed(logs, secondOn, secondOff);
    l.forceErrors = Agreed(logs, forceOn, forceOff);
    // Only TarvelW names its test file; every log must name the same one.
    for (size_t i = 0; i < logs.size(); i++) {
        size_t at = logs[i].text.find(" Lockfile name: ");
        std::string name = at == std::string::npos
                               ? ""
                               : logs[i].text.substr(at + 16, logs[i].text.find('\n', at) - at - 16);
        if (name.empty() || (i > 0 && name != l.testFile)) {
            l.testFile.clear();
            break;
        }
        l.testFile = name;
    }
    for (const CopyResult& r : run.copies)
        if (r.ranTest && r.endedAt >= r.startedAt) l.seconds = std::max(l.seconds, r.endedAt - r.startedAt);
    return l;
}

// What logs alone cannot show, for the verdict's "not checked" lines.
void NameWhatLogsCannotSay(RunResult& run) {
    Verdict& v = run.verdict;
    AddUnchecked(v, "logs-alone",
                 "judged from logs alone: no running screens, so loops/s are over each copy's whole log and "
                 "first signs are from the logs' stamps (whole seconds)");
    AddUnchecked(v, "clocks",
                 "the clocks of different PCs are not in step: times between copies are only as close as "
                 "their clocks");
    // TarvelW names its test file as its PC reaches it: the same path on
    // two PCs may still be two files.
    if (run.logSettings.testFile.empty())
        AddUnchecked(v, "one-test-file",
                     "whether the logs' copies used one test file: a log does not name it");
    else
        AddUnchecked(v, "one-test-file",
                     "whether the logs' copies used one test file: each names " + run.logSettings.testFile +
                         ", as its own PC reaches it");
    AddUnchecked(v, "no-probe", "data coherence: no probe ran (copies run by hand have none beside them)");
    for (const CopyResult& r : run.copies)
        if (r.status == COPY_NO_STATISTICS)
            AddUnchecked(v, "signature-left",
                         CopyLabel(r) +
                             ": a signature it may have left in record A when it ended is counted as a sign "
                             "(its log names no signature)");
}

// The document goes where standard output goes (--json -, or a name for
// it such as /dev/stdout): a script piping it to a reader gets nothing
// else there, so the table goes to standard error.
bool JsonOnStandardOutput(const RunSettings& settings) {
    if (settings.jsonPath == "-") return true;
    struct stat target, out;
    return !settings.jsonPath.empty() && stat(settings.jsonPath.c_str(), &target) == 0 &&
           fstat(STDOUT_FILENO, &out) == 0 && target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

bool WriteJsonToStandardOutput(const RunResult& run, std::string* why) {
    std::string doc = RunJson(run);
    if (fwrite(doc.data(), 1, doc.size(), stdout) == doc.size() && fflush(stdout) == 0) return true;
    *why = std::string("cannot write the JSON document to standard output: ") + strerror(errno);
    return false;
}

}  // namespace

// Here beside --judge: a watched run (main.cpp) tells its results the same way.
int TellResults(const RunResult& run) {
    const RunSettings& settings = run.settings;
    FILE* tableTo = JsonOnStandardOutput(settings) ? stderr : stdout;
    bool written = PrintTable(run, tableTo);
    int failed = written ? 0 : errno;
    if (fflush(tableTo) != 0 && failed == 0) failed = errno;
    if (failed != 0) Say(std::string("cannot write the table: ") + strerror(failed));
    std::string why;
    bool lost = false;
    if (settings.jsonPath == "-"
            ? !WriteJsonToStandardOutput(run, &why)
            : !settings.jsonPath.empty() && !WriteRunJson(run, settings.jsonPath, &why)) {
        Say(why);
        lost = true;
    }
    if (!settings.reportDir.empty() && !WriteRunReport(run, settings.reportDir, &why)) {
        Say(why);
        // A page without its plots is written all the same.
        lost = lost || why.compare(0, strlen(kReportWithoutPlots), kReportWithoutPlots) != 0;
    }
    if (!lost || run.exitStatus >= EXIT_INCOMPLETE) return run.exitStatus;
    Say("exit status 3, not " + std::to_string(run.exitStatus) + ": the results were not all written");
    return EXIT_INCOMPLETE;
}

bool CheckResultTargets(const RunSettings& settings) {
    std::string why;
    if (!settings.jsonPath.empty() && settings.jsonPath != "-" && !CheckResultFile(settings.jsonPath, &why)) {
        Say("--json: " + why + "; nothing was started");
        return false;
    }
    if (!settings.reportDir.empty() && !CheckReportFolder(settings.reportDir, &why)) {
        Say("--report: " + why + "; nothing was started");
        return false;
    }
    return true;
}

int JudgeLogs(const RunSettings& settings, const std::vector<std::string>& judgeLogs) {
    RunResult run;
    run.settings = settings;
    run.fromLogs = true;
    std::vector<JudgedLog> logs;
    std::vector<std::string> texts;
    for (const std::string& given : judgeLogs) {
        JudgedLog j;
        NameLog(given, j);
        if (!ReadJudgedLog(j) || Duplicate(logs, j)) return EXIT_USAGE;
        CopyResult r = CopyOfLog(j.path, j.text, (int)run.copies.size() + 1);
        r.given = j.given;
        r.logRun = j.run;
        r.logRuns = j.runs;
        run.copies.push_back(r);
        if (LogForcesErrors(j.text)) run.settings.forceErrors = true;
        texts.push_back(j.text);
        logs.push_back(j);
    }
    CollectFromLogs(run, texts);
    for (size_t i = 0; i < run.copies.size(); i++) RefuseImpossible(run.copies[i], texts[i]);
    LogWindow(run);
    run.logSettings = SettingsOfLogs(logs, run);
    run.startedAt = "";
    run.probe.enabled = true;
    run.probe.problem = "no probe runs beside copies run by hand";
    run.before.push_back(
        "the test file was not looked at before the copies started: a signature an earlier run left "
        "in record A counts as a sign");
    bool together = Overlaps(run, run.noWindow);
    Judge(run);
    if (!together) {
        // Copies that never ran at the same time tested nothing between
        // them: no cycle of one met the other, so nothing is counted across.
        Verdict seen = run.verdict;
        run.verdict = Verdict();
        run.verdict.unchecked = seen.unchecked;
        run.verdict.uncheckedCodes = seen.uncheckedCodes;
        run.verdict.lines = {
            "verdict: not judged: the logs' runs share no second of running, so they are no test of "
            "locking between copies; judge logs of copies that ran at the same time",
            "verdict: data coherence not checked: no probe runs beside copies run by hand"};
        run.windowStart = run.windowEnd = 0;
        run.exitStatus = EXIT_INCOMPLETE;
    }
    NameWhatLogsCannotSay(run);
    return TellResults(run);
}
