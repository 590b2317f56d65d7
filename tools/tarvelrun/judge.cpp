// tarvelrun --judge LOG...: the logs of copies that were run by hand, on
// PCs no driver reaches (Windows PCs on a share, most of all), judged as a
// run's copies are: each log fills its copy's result as the driver's own
// collection does (collect.cpp), and the one verdict (verdict.cpp) reads it.
// A log says less than a watched copy: no running screen, stamps of whole
// seconds from its own PC's clock, no probe beside it; the verdict names
// each of these.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/json.h"
#include "tools/tarvelrun/output.h"
#include "tools/tarvelrun/report.h"
#include "tools/tarvelrun/verdict.h"

namespace {

// Logs written on Windows end their lines in CR LF; copied by hand they
// may have been turned into LF, or not.
std::string LineFeeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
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

// Something the programs wrote: a stamped line of theirs, or their block.
bool LooksLikeLog(const std::string& log) {
    if (!BlockSignature(log).empty()) return true;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 25 && line[13] == ':' && line[16] == ':' && line[24] == ' ' &&
            (line.find(" BEGIN", 24) != std::string::npos ||
             line.find("Second lock testing", 24) != std::string::npos))
            return true;
    return false;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A problem, on stderr: the exit status says the rest, so a line that
// cannot be written there is lost with nothing else to tell.
void Say(const std::string& text) { (void)fprintf(stderr, "tarvelrun: %s\n", text.c_str()); }

// The log at `path`, with LF line ends; false when it cannot be read or
// is none of the programs' (the problem said on stderr).
bool ReadJudgedLog(const std::string& path, std::string& log) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Say("--judge: cannot read " + path + ": " + strerror(errno));
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        Say("--judge: cannot read " + path);
        return false;
    }
    log = LineFeeds(ss.str());
    if (!LooksLikeLog(log)) {
        Say("--judge: " + path + " is not a log of TarvelD, TarvelO or TarvelW");
        return false;
    }
    return true;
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
// copy's last, as far as the PCs' clocks say.
void LogWindow(RunResult& run) {
    double end = -1, last = 0;
    for (const CopyResult& r : run.copies) {
        if (!r.ranTest || r.endedAt < 0) continue;
        end = end < 0 ? r.endedAt : std::min(end, r.endedAt);
        last = std::max(last, r.endedAt);
    }
    run.windowStart = 0;
    run.windowEnd = std::max(0.0, end);
    run.seconds = last;
}

// What logs alone cannot show, for the verdict's "not checked" lines.
void NameWhatLogsCannotSay(RunResult& run) {
    std::vector<std::string>& u = run.verdict.unchecked;
    u.push_back(
        "judged from logs alone: no running screens, so loops/s are over each copy's whole log and first "
        "signs are from the logs' stamps (whole seconds)");
    u.push_back(
        "the clocks of different PCs are not in step: times between copies are only as close as their "
        "clocks");
    u.push_back("whether the logs' copies used one test file: a log does not name it");
    u.push_back("data coherence: no probe ran (copies run by hand have none beside them)");
    for (const CopyResult& r : run.copies)
        if (r.status == COPY_NO_STATISTICS)
            u.push_back(CopyLabel(r) +
                        ": a signature it may have left in record A when it ended is counted as a sign "
                        "(its log names no signature)");
}

}  // namespace

// Here beside --judge: a watched run (main.cpp) tells its results the same way.
int TellResults(const RunResult& run) {
    bool written = PrintTable(run, stdout);
    int failed = written ? 0 : errno;
    if (fflush(stdout) != 0 && failed == 0) failed = errno;
    if (failed != 0) Say(std::string("cannot write the table: ") + strerror(failed));
    std::string why;
    bool lost = false;
    if (!settings.jsonPath.empty() && !WriteRunJson(run, settings.jsonPath, &why)) {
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

bool CheckResultTargets() {
    std::string why;
    if (!settings.jsonPath.empty() && !CheckResultFile(settings.jsonPath, &why)) {
        Say("--json: " + why + "; nothing was started");
        return false;
    }
    if (!settings.reportDir.empty() && !CheckReportFolder(settings.reportDir, &why)) {
        Say("--report: " + why + "; nothing was started");
        return false;
    }
    return true;
}

int JudgeLogs() {
    RunResult run;
    run.settings = settings;
    std::vector<std::string> texts;
    for (const std::string& path : judgeLogs) {
        std::string log;
        if (!ReadJudgedLog(path, log)) return EXIT_USAGE;
        run.copies.push_back(CopyOfLog(path, log, (int)run.copies.size() + 1));
        if (LogForcesErrors(log)) run.settings.forceErrors = true;
        texts.push_back(log);
    }
    CollectFromLogs(run, texts);
    LogWindow(run);
    run.startedAt = "";
    run.probe.enabled = true;
    run.probe.problem = "no probe runs beside copies run by hand";
    run.before.push_back(
        "the test file was not looked at before the copies started: a signature an earlier run left "
        "in record A counts as a sign");
    Judge(run);
    NameWhatLogsCannotSay(run);
    return TellResults(run);
}
