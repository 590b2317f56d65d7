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
    if (at == std::string::npos && log.compare(0, 12, "Signature: \"") == 0) at = 0;
    else if (at == std::string::npos) return "";
    else at++;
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
            (line.find(" BEGIN", 24) != std::string::npos || line.find("Second lock testing", 24) != std::string::npos))
            return true;
    return false;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Bad(const std::string& text) {
    fprintf(stderr, "tarvelrun: %s\n", text.c_str());
    return EXIT_USAGE;
}

}  // namespace

int JudgeLogs() {
    RunResult run;
    run.settings = settings;
    std::vector<std::string> texts;
    for (const std::string& path : judgeLogs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Bad("--judge: cannot read " + path + ": " + strerror(errno));
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return Bad("--judge: cannot read " + path);
        std::string log = LineFeeds(ss.str());
        if (!LooksLikeLog(log)) return Bad("--judge: " + path + " is not a log of TarvelD, TarvelO or TarvelW");
        CopyResult r;
        r.index = (int)run.copies.size() + 1;
        r.given = path;
        // Where it ran is what its log is called: the PCs are not known here.
        r.host = BaseName(path);
        r.logPath = r.localLog = path;
        r.signature = BlockSignature(log);
        std::string prefix = r.signature.substr(0, std::min<size_t>(3, r.signature.size()));
        r.program = prefix == "DOS" ? "TarvelD" : prefix == "OS2" ? "TarvelO" : prefix == "WIN" ? "TarvelW" : "?";
        r.id = r.signature.size() > 3 ? r.signature.substr(3) : "?";
        if (log.find(" Random error generation is on.\n") != std::string::npos ||
            log.find(" Random error generation: On\n") != std::string::npos)
            run.settings.forceErrors = true;
        run.copies.push_back(r);
        texts.push_back(log);
    }
    CollectFromLogs(run, texts);
    // The common window: from the last copy's first stamp to the first
    // copy's last, as far as the PCs' clocks say.
    double end = -1, last = 0;
    for (const CopyResult& r : run.copies) {
        if (!r.ranTest || r.endedAt < 0) continue;
        end = end < 0 ? r.endedAt : std::min(end, r.endedAt);
        last = std::max(last, r.endedAt);
    }
    run.windowStart = 0;
    run.windowEnd = std::max(0.0, end);
    run.seconds = last;
    run.startedAt = "";
    run.probe.enabled = true;
    run.probe.problem = "no probe runs beside copies run by hand";
    run.before.push_back("the test file was not looked at before the copies started: a signature an earlier run left "
                         "in record A counts as a sign");
    Judge(run);
    std::vector<std::string>& u = run.verdict.unchecked;
    u.push_back("judged from logs alone: no running screens, so loops/s are over each copy's whole log and first "
                "signs are from the logs' stamps (whole seconds)");
    u.push_back("the clocks of different PCs are not in step: times between copies are only as close as their clocks");
    u.push_back("whether the logs' copies used one test file: a log does not name it");
    for (const CopyResult& r : run.copies)
        if (r.status == COPY_NO_STATISTICS)
            u.push_back(CopyLabel(r) + ": a signature it may have left in record A when it ended is counted as a sign "
                                       "(its log names no signature)");
    PrintTable(run, stdout);
    fflush(stdout);
    std::string why;
    if (!settings.jsonPath.empty() && !WriteRunJson(run, settings.jsonPath, &why))
        fprintf(stderr, "tarvelrun: %s\n", why.c_str());
    if (!settings.reportDir.empty() && !WriteRunReport(run, settings.reportDir, &why))
        fprintf(stderr, "tarvelrun: %s\n", why.c_str());
    return run.exitStatus;
}
