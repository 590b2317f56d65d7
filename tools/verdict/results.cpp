// A copy's result from its log and counters: what the run's collection
// (tools/tarvelrun/collect.cpp) and --judge share. A signature that a copy
// left in record A when it died in its cycle is marked by the run before
// the signs are counted, and not counted.
#include "tools/verdict/results.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "log/counters.h"
#include "tools/verdict/verdict.h"

namespace {

// The signs of kind `k` its log names, into `sc`: the ones left behind
// aside, the first one's time. Returns how many are not left behind.
long long TallyLogged(const std::vector<Timed>& timed, int k, SignCount& sc) {
    long long logged = 0;
    for (const Timed& s : timed) {
        if (s.kind != k) continue;
        if (s.left) {
            sc.leftBehind++;
            continue;
        }
        logged++;
        Earliest(sc.firstSign, s.t);
    }
    return logged;
}

// The first screen that showed more of counter `k` than `count`, else the
// end; -1 not known.
double FirstScreenAbove(const CopyResult& r, int k, long long count) {
    for (const ScreenSample& s : r.samples)
        if (s.counters[k] > count) return std::max(0.0, s.t);
    return r.endedAt >= 0 ? std::max(0.0, r.endedAt) : -1;
}

// The signs of kind `k` of one copy, `total` of them in all.
SignCount CopySign(const CopyResult& r, const LogSigns& found, const std::vector<Timed>& timed, int k,
                   long long total) {
    SignCount sc;
    sc.counter = k;
    sc.explained = std::min(found.explained[k], total);
    long long logged = TallyLogged(timed, k, sc);
    sc.count = std::max(0LL, total - sc.explained - sc.leftBehind);
    // Counted but not in the log: the first screen that showed more than
    // the log holds, else the end.
    if (sc.count > logged) Earliest(sc.firstSign, FirstScreenAbove(r, k, found.counted[k]));
    if (sc.count == 0) sc.firstSign = -1;
    return sc;
}

}  // namespace

double StampToRun(long long stamp, double wallStart) { return std::max(0.0, (double)stamp - wallStart); }

// The time of a log sign: its own stamp where it has a line of its own; a
// read-back has none (its stamp is the line before it, a time it came
// after), so the first screen that showed it is its time, unless that screen
// is older than the stamp, which only a count out of step can make.
double SignTime(const CopyResult& r, const LogSign& s, double wallStart) {
    bool ownLine = s.kind != CNT_READBACK;
    double stamped = s.stamp > 0 ? StampToRun(s.stamp, wallStart) : -1;
    if (ownLine && stamped >= 0) return stamped;
    for (const ScreenSample& sample : r.samples)
        if (sample.counters[s.kind] >= s.ordinal) {
            double t = std::max(0.0, sample.t);
            return stamped >= 0 && t < stamped - 1 ? stamped : t;
        }
    if (stamped >= 0) return stamped;
    return r.endedAt >= 0 ? std::max(0.0, r.endedAt) : -1;
}

long long LockedCycles(const long long counters[COUNTER_COUNT]) {
    return counters[CNT_LOOPS] - counters[CNT_CONTENTION] - counters[CNT_FORCED_LOCK];
}

long long Loops(const CopyResult& r) {
    if (r.haveCounters || r.countersFromScreen) return r.counters[CNT_LOOPS];
    return r.samples.empty() ? 0 : r.samples.back().counters[CNT_LOOPS];
}

void CountIo(CopyResult& r, const LogSigns& found, double wallStart) {
    long long sum = 0;
    if (r.haveCounters || r.countersFromScreen)
        for (int k : kShareIoCounters) sum += r.counters[k];
    // A version record read short at the start is the file's own make (a
    // TarvelW-made file, a file still being filled), not the share failing;
    // after cycles it is the share.
    long long logged = found.ioLines - (found.versionAfterIo && Loops(r) == 0 ? 1 : 0);
    r.failedFlushes = found.flushLines;
    r.ioErrors = std::max(sum, logged) + found.flushLines;
    if (r.ioErrors == 0) return;
    if (found.firstIoStamp > 0) {
        r.firstIoError = StampToRun(found.firstIoStamp, wallStart);
        return;
    }
    for (const ScreenSample& s : r.samples)
        for (int k : kShareIoCounters)
            if (s.counters[k] > 0 && r.firstIoError < 0) r.firstIoError = std::max(0.0, s.t);
    if (r.firstIoError < 0 && r.endedAt >= 0) r.firstIoError = std::max(0.0, r.endedAt);
}

// The signs of one copy, by kind: every sign its counters or its log show,
// whichever shows more; the first one's time from the log's stamps or its
// screens.
void CountCopySigns(CopyResult& r, const LogSigns& found, const std::vector<Timed>& timed) {
    const long long* final = r.haveCounters || r.countersFromScreen ? r.counters : nullptr;
    for (int k = 0; k < COUNTER_COUNT; k++) {
        if (!SignKind(k)) continue;
        long long total = std::max(final ? final[k] : 0, found.counted[k]);
        if (total == 0) continue;
        SignCount sc = CopySign(r, found, timed, k, total);
        if (sc.count > 0) Earliest(r.firstSign, sc.firstSign);
        r.signs.push_back(sc);
    }
}

std::string ReferenceRecordA() {
    std::string a(80, ' ');
    for (int j = 0; j < 80; j++) a[(size_t)j] = (char)(j + 32);
    return a;
}

std::string SignatureIn(const std::string& record) {
    std::string ref = ReferenceRecordA();
    size_t end = std::min(record.size(), ref.size());
    while (end > 0 && record[end - 1] == ref[end - 1]) end--;
    return record.substr(0, end);
}

bool LeftBy(const std::string& record, const std::string& signature) {
    std::string ref = ReferenceRecordA();
    if (signature.empty() || signature.size() > ref.size()) return false;
    return record == signature + ref.substr(signature.size());
}

bool LooksLikeSignature(const std::string& text) {
    if (text.size() <= ID_PREFIX_LENGTH || text.size() > ID_PREFIX_LENGTH + ID_MAX) return false;
    std::string prefix = text.substr(0, 3);
    if (prefix != "DOS" && prefix != "OS2" && prefix != "WIN") return false;
    for (unsigned char ch : text)
        if (ch < 32 || ch > 126) return false;
    return true;
}

std::string JudgeTestFileStart(const std::string& path, const std::string& head, long long size,
                               std::string& left) {
    left.clear();
    if (size == 0)
        return "the test file " + path +
               " is empty (0 bytes), as a copy that could not fill it leaves it: "
               "the programs refuse it with their version warning until it is removed";
    if (head.size() < 80) return "";
    std::string signature = SignatureIn(head.substr(0, 80));
    if (signature.empty() || !LooksLikeSignature(signature)) return "";
    left = signature;
    return "the test file " + path + " holds the signature \"" + signature +
           "\" in record A: a copy ended in the middle of its cycle in an earlier run; the first copy to "
           "read it "
           "puts the record back, and that sign is not counted";
}

namespace {

// A log line's stamp ("Mon Jan 03 14:05:09 1994 ..."), -1 none.
long long LineStamp(const std::string& line) {
    if (line.size() < 25 || line[3] != ' ' || line[7] != ' ' || line[13] != ':' || line[16] != ':' ||
        line[24] != ' ')
        return -1;
    return StampSeconds(line);
}

void StampRange(const std::string& log, long long& first, long long& last) {
    first = last = -1;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        long long t = LineStamp(line);
        if (t < 0) continue;
        if (first < 0) first = t;
        last = t;
    }
}

// The status of a copy from its log alone.
void ClassifyLog(CopyResult& r, const LogSigns& found) {
    if (!found.versionLine.empty() && r.counters[CNT_LOOPS] == 0) {
        r.status = COPY_START_FAILED;
        r.problem = "refused the test file with its version warning (its log: \"" + found.versionLine + "\")";
    } else if (!r.haveCounters) {
        r.status = COPY_NO_STATISTICS;
        r.problem =
            "its log has no complete statistics block: it was not ended with its key or File > Exit, "
            "or its log was not written in full";
    } else {
        r.status = COPY_CLEAN_END;
    }
}

// TarvelW stamps no line at its end: its block's elapsed time says when (to
// a hundredth of a minute).
void EndFromBlock(CopyResult& r, const std::string& log) {
    size_t block = log.rfind("\nSignature: \"");
    size_t elapsed = block == std::string::npos ? block : log.find("\nElapsed time ", block);
    if (r.haveCounters && elapsed != std::string::npos)
        r.endedAt = std::max(r.endedAt, r.startedAt + 60 * strtod(log.c_str() + elapsed + 14, nullptr));
}

// One copy's result from its log, whose stamps run from `first` to `last`
// (-1 none); `zero` is the run's start.
void CollectLog(CopyResult& r, const std::string& log, long long first, long long last, long long zero) {
    r.haveCounters = ParseStatistics(log, r.counters);
    LogSigns found = FindSigns(log, LogForcesErrors(log), r.signature);
    r.ranTest = first >= 0 && log.find(" ABORTED\n") == std::string::npos;
    if (first >= 0) r.startedAt = (double)(first - zero);
    if (last >= 0) r.endedAt = (double)(last - zero);
    if (first >= 0) EndFromBlock(r, log);
    if (!r.ranTest) {
        r.status = COPY_START_FAILED;
        r.problem = "its log ends its start with ABORTED: it did not run its test";
        return;
    }
    ClassifyLog(r, found);
    if (r.haveCounters) r.lockedCycles = std::max(0LL, LockedCycles(r.counters));
    CountIo(r, found, (double)zero);
    std::vector<Timed> timed;
    for (const LogSign& s : found.unexplained)
        timed.push_back({s.kind, SignTime(r, s, (double)zero), s.record});
    CountCopySigns(r, found, timed);
}

}  // namespace

bool LogForcesErrors(const std::string& log) {
    // The console programs' settings line, and TarvelW's.
    return log.find(" Random error generation is on.\n") != std::string::npos ||
           log.find(" Random error generation: On\n") != std::string::npos;
}

void CollectFromLogs(RunResult& run, const std::vector<std::string>& logs) {
    long long zero = -1;
    std::vector<long long> firsts(logs.size()), lasts(logs.size());
    for (size_t i = 0; i < logs.size(); i++) {
        StampRange(logs[i], firsts[i], lasts[i]);
        zero = std::max(zero, firsts[i]);
    }
    for (size_t i = 0; i < logs.size() && i < run.copies.size(); i++)
        CollectLog(run.copies[i], logs[i], firsts[i], lasts[i], zero);
}
