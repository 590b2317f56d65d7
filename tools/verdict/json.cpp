// --json FILE: the run as one JSON document (layout in RESULTS.md).
#include "tools/verdict/json.h"
#include "tools/verdict/output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "log/counters.h"
#include "tools/verdict/system.h"
#include "tools/verdict/verdict.h"

#ifndef TARVEL_VERSION
#error "TARVEL_VERSION comes from project(VERSION) in CMakeLists.txt"
#endif

namespace {

// A wait status as Linux lays it out (and as the run keeps it, whichever
// system judges it): the signal in the low 7 bits, 0 for an exit, whose
// code is the next byte; 0x7f there is a stopped child, not a signal.
bool Exited(int status) { return (status & 0x7f) == 0; }
int ExitCode(int status) { return (status >> 8) & 0xff; }
bool Signalled(int status) { return (status & 0x7f) != 0 && (status & 0x7f) != 0x7f; }
int Signal(int status) { return status & 0x7f; }

using nlohmann::ordered_json;

// Figures are given to what was measured, not to the last bit of a
// double: times to the hundredth of a second (the driver reads the copies'
// screens once a second and their logs' stamps in whole seconds), rates to
// a tenth, shares to a thousandth.
// `per` is how many steps make one unit: a division by it gives the double
// nearest the decimal, which prints as that decimal.
double Rounded(double v, double per) { return std::round(v * per) / per; }
constexpr double kTimeUnit = 100;
constexpr double kRateUnit = 10;
constexpr double kShareUnit = 1000;

// The run keeps -1 for "not known"; a reader gets null instead, so that no
// script mistakes it for a time or a count.
ordered_json Known(double v, double unit = kTimeUnit) {
    return v < 0 ? ordered_json() : ordered_json(Rounded(v, unit));
}
ordered_json Known(long long v) { return v < 0 ? ordered_json() : ordered_json(v); }
// A copy's start and end may lie before the clock started (run.h): only the
// -1 the run keeps for "not known" is null there.
ordered_json KnownTime(double v) { return v == -1 ? ordered_json() : ordered_json(Rounded(v, kTimeUnit)); }
ordered_json Time(double v) { return Rounded(v, kTimeUnit); }
ordered_json Text(const std::string& s) { return s.empty() ? ordered_json() : ordered_json(s); }

ordered_json Counters(const long long* values) {
    ordered_json c = ordered_json::object();
    for (int i = 0; i < COUNTER_COUNT; i++) c[counterTable[i].name] = values[i];
    return c;
}

const char* CounterName(int index) {
    return index >= 0 && index < COUNTER_COUNT ? counterTable[index].name : "unknown";
}

ordered_json Samples(const std::vector<ScreenSample>& samples) {
    // By column: one array of times and one per counter, which is what a
    // plot or a spreadsheet wants and a fraction of the size of objects.
    ordered_json t = ordered_json::array();
    for (const ScreenSample& s : samples) t.push_back(Time(s.t));
    ordered_json counters = ordered_json::object();
    for (int i = 0; i < COUNTER_COUNT; i++) {
        ordered_json column = ordered_json::array();
        for (const ScreenSample& s : samples) column.push_back(s.counters[i]);
        counters[counterTable[i].name] = column;
    }
    return {{"t", t}, {"counters", counters}};
}

ordered_json Copy(const CopyResult& c) {
    ordered_json signs = ordered_json::array();
    for (const SignCount& s : c.signs)
        signs.push_back({{"counter", CounterName(s.counter)},
                         {"count", s.count},
                         {"explained", s.explained},
                         {"firstSign", Known(s.firstSign)},
                         {"leftBehind", s.leftBehind}});
    return {
        {"index", c.index},
        {"given", c.given},
        {"host", Text(c.host)},
        {"program", c.program},
        {"id", c.id},
        {"signature", c.signature},
        {"testPath", c.testPath},
        {"logPath", c.logPath},
        {"localLog", Text(c.localLog)},
        {"status", CopyStatusName(c.status)},
        {"problem", Text(c.problem)},
        // The raw wait status, kept one layout for the scripts that read it.
        {"exitStatus", c.exitStatus < 0 ? ordered_json() : ordered_json(c.exitStatus)},
        {"exitCode",
         c.exitStatus >= 0 && Exited(c.exitStatus) ? ordered_json(ExitCode(c.exitStatus)) : ordered_json()},
        {"signal",
         c.exitStatus >= 0 && Signalled(c.exitStatus) ? ordered_json(Signal(c.exitStatus)) : ordered_json()},
        {"counters", c.haveCounters || c.countersFromScreen ? Counters(c.counters) : ordered_json()},
        {"loopsPerSecond", Known(c.loopsPerSecond, kRateUnit)},
        {"rateOwnLifetime", c.rateOwnLifetime},
        {"windowLoops", Known(c.windowLoops)},
        {"startedAt", KnownTime(c.startedAt)},
        {"endedAt", KnownTime(c.endedAt)},
        // The same again, kept one layout for the scripts that read them.
        {"startedAtSeconds", KnownTime(c.startedAt)},
        {"endedAtSeconds", KnownTime(c.endedAt)},
        {"firstSign", Known(c.firstSign)},
        {"starved", c.starved},
        {"signs", signs},
        {"samples", Samples(c.samples)},
        {"countersFromScreen", c.countersFromScreen},
        {"lockedCycles", Known(c.lockedCycles)},
        {"lockShare", Known(c.lockShare, kShareUnit)},
        {"ioErrors", c.ioErrors},
        {"firstIoError", Known(c.firstIoError)},
        {"failedFlushes", c.failedFlushes},
        {"lastCycleAt", KnownTime(c.lastCycleAt)},
        {"testFileAtEnd", Text(c.testFileAtEnd)},
        {"shareGone", c.shareGone},
        {"logRun", c.logRun > 0 ? ordered_json(c.logRun) : ordered_json()},
        {"logRuns", c.logRuns > 0 ? ordered_json(c.logRuns) : ordered_json()},
        {"overlapSeconds", Known(c.overlapSeconds)},
        {"handovers", Known(c.handovers)},
        {"handoversPerSecond", Known(c.handoversPerSecond, kRateUnit)},
        {"stuckInKernel", c.stuckInKernel},
    };
}

ordered_json Known(int v) { return v < 0 ? ordered_json() : ordered_json(v != 0); }

// The settings the run had: the driver's own, or with --judge what the
// logs say of them (null where they do not say, or do not agree).
ordered_json Settings(const RunResult& run) {
    const RunSettings& s = run.settings;
    if (run.fromLogs) {
        const LogSettings& l = run.logSettings;
        return {{"testFile", Text(l.testFile)},
                {"logDir", nullptr},
                {"seconds", Known(l.seconds)},
                {"secondLocks", Known(l.secondLocks)},
                {"forceErrors", Known(l.forceErrors)},
                {"probe", false},
                {"endTimeout", nullptr},
                {"installDir", nullptr},
                {"display", nullptr},
                {"strict", s.strict},
                {"probePattern", nullptr},
                {"singleClient", s.singleClient}};
    }
    return {{"testFile", s.testFile},
            {"logDir", s.logDir},
            {"seconds", s.seconds},
            {"secondLocks", s.secondLocks},
            {"forceErrors", s.forceErrors},
            {"probe", s.probe},
            {"endTimeout", s.endTimeout},
            {"installDir", Text(s.installDir)},
            {"display", Text(s.display)},
            {"strict", s.strict},
            {"probePattern", s.probe ? ordered_json(s.probePattern) : ordered_json()},
            {"singleClient", s.singleClient}};
}

ordered_json Probe(const ProbeRun& p) {
    ordered_json hosts = ordered_json::array();
    for (const ProbeHost& h : p.hosts)
        hosts.push_back({
            {"host", Text(h.host)},
            {"writer", h.writer},
            {"sideFile", h.sideFile},
            {"started", h.started},
            {"problem", Text(h.problem)},
            {"line", Text(h.line)},
            {"increments", h.increments},
            {"stale", h.stale},
            {"damaged", h.damaged},
            {"errors", h.errors},
            {"high", h.high},
            {"contentions", h.contentions},
            {"firstStale", Known(h.firstStale)},
            {"seconds", Time(h.seconds)},
            {"fsType", Text(h.fsType)},
            {"mountSource", Text(h.mountSource)},
            {"rollCall", h.rollCall},
            {"sawWriters", h.sawWriters},
            {"holds", h.holds},
            {"lostLocks", h.lostLocks},
            {"firstLostLock", Known(h.firstLostLock)},
            {"lostLockLine", Text(h.lostLockLine)},
            {"overlaps", h.overlaps},
            {"firstOverlap", Known(h.firstOverlap)},
            {"client", Text(h.client)},
            {"staleFrom", Text(h.staleFrom)},
            {"staleAfter", Text(h.staleAfter)},
        });
    ordered_json twice = ordered_json::array();
    for (const ProbeTwice& t : p.twiceWritten)
        twice.push_back({{"writers", {t.first, t.second}}, {"sequence", t.sequence}});
    return {
        {"enabled", p.enabled},
        {"ran", p.ran},
        {"clean", p.ran ? ordered_json(p.clean) : ordered_json()},
        {"increments", p.increments},
        {"high", p.high},
        {"lost", p.lost},
        {"writtenTwice", p.writtenTwice},
        {"stale", p.stale},
        {"damaged", p.damaged},
        {"errors", p.errors},
        {"firstStale", Known(p.firstStale)},
        {"firstLost", Known(p.firstLost)},
        {"firstSign", Known(p.firstSign)},
        {"problem", Text(p.problem)},
        {"hosts", hosts},
        {"notShared", p.notShared},
        {"lostLocks", p.lostLocks},
        {"firstLostLock", Known(p.firstLostLock)},
        {"lostLockLines", p.lostLockLines},
        {"overlaps", p.overlaps},
        {"firstOverlap", Known(p.firstOverlap)},
        {"twiceWritten", twice},
        {"lastReadFailed", p.lastReadFailed},
    };
}

// A sign of the verdict by its code name, beside its display text: a
// counter's name for the copies' signs, the probe's key for its own.
ordered_json SignCode(const std::string& name) {
    for (int k = 0; k < COUNTER_COUNT; k++)
        if (CounterShortName(k) == name) return counterTable[k].name;
    static const char* const probeKeys[][2] = {{"stale reads", "stale"},
                                               {"damaged records", "damaged"},
                                               {"lost updates", "lost"},
                                               {"probe I/O errors", "errors"},
                                               {"grants while another probe held the lock", "overlaps"},
                                               {"increments written twice", "writtenTwice"},
                                               {"lost locks", "lostLocks"},
                                               {"failed requests in its log", "failedRequests"},
                                               {"failed write-outs in its log", "failedFlushes"},
                                               {"test paths that stopped answering", "shareGone"},
                                               {"copies stuck in their file system", "stuckInKernel"}};
    for (const auto& p : probeKeys)
        if (name == p[0]) return p[1];
    return nullptr;
}

ordered_json Signs(const std::vector<VerdictSign>& signs) {
    ordered_json out = ordered_json::array();
    for (const VerdictSign& s : signs)
        out.push_back({{"name", s.name},
                       {"counter", SignCode(s.name)},
                       {"count", s.count},
                       {"workstations", s.workstations},
                       {"firstSign", Known(s.firstSign)}});
    return out;
}

// Each line with the code of its kind, which a script can match on while
// the wording changes.
ordered_json Reasons(const std::vector<std::string>& texts, const std::vector<std::string>& codes) {
    ordered_json out = ordered_json::array();
    for (size_t i = 0; i < texts.size(); i++)
        out.push_back(
            {{"code", i < codes.size() ? ordered_json(codes[i]) : ordered_json()}, {"text", texts[i]}});
    return out;
}

ordered_json VerdictJson(const RunResult& run) {
    const Verdict& v = run.verdict;
    return {
        {"locking",
         {{"broken", v.lockingBroken},
          {"firstSign", Known(v.lockingFirstSign)},
          {"signs", Signs(v.lockingSigns)}}},
        {"coherence",
         {{"checked", v.coherenceChecked},
          {"broken", v.coherenceChecked ? ordered_json(v.coherenceBroken) : ordered_json()},
          {"firstSign", Known(v.coherenceFirstSign)},
          {"signs", Signs(v.coherenceSigns)}}},
        {"everyCopyRan", v.everyCopyRan},
        {"unchecked", v.unchecked},
        {"uncheckedReasons", Reasons(v.unchecked, v.uncheckedCodes)},
        {"lines", v.lines},
        {"share",
         {{"broken", v.shareFailed}, {"firstSign", Known(v.shareFirstSign)}, {"signs", Signs(v.shareSigns)}}},
        {"starved", v.starved},
        {"starvedReasons", Reasons(v.starved, v.starvedCodes)},
        {"box", VerdictBox(run)},
        {"before", run.before},
        {"notCounted", run.explained},
        {"doubleHolders", v.doubleHolders},
        {"handovers", v.handovers},
        {"clients", v.clients > 0 ? ordered_json(v.clients) : ordered_json()},
    };
}

}  // namespace

std::string RunJson(const RunResult& run) {
    ordered_json doc = {
        {"format", "tarvelrun-result"},
        {"formatVersion", 2},
        {"startedAt", Text(run.startedAt)},
        {"tarvelrunVersion", TARVEL_VERSION},
        {"time", UtcNow()},
        {"settings", Settings(run)},
        {"window", {{"start", Time(run.windowStart)}, {"end", Time(run.windowEnd)}}},
        {"seconds", Time(run.seconds)},
        {"copies", ordered_json::array()},
        {"probe", Probe(run.probe)},
        {"verdict", VerdictJson(run)},
        // The one answer for a script: every verdict clean, every copy
        // tested to the end, none starved, nothing unseen that makes the
        // run incomplete. It is the green box.
        {"fit", run.exitStatus == EXIT_CLEAN && run.verdict.starved.empty()},
        {"exitStatus", run.exitStatus},
    };
    for (const CopyResult& c : run.copies) doc["copies"].push_back(Copy(c));
    // Text from outside (IDs, paths, screen lines) may hold bytes that are
    // not UTF-8; they are replaced rather than failing the whole document.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool WriteRunJson(const RunResult& run, const std::string& path, std::string* error) {
    return WriteResultFile(path, RunJson(run), error);
}
