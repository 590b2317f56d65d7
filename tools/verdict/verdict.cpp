// From a run's results to one table and one verdict: the rates over the
// common window, the copies that were starved of the lock, the signs of
// broken locking, of stale data and of the share's own failures, and what
// the verdict could not see. Everything here reads the RunResult alone.
#include "tools/verdict/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/counters.h"
#include "tools/verdict/judge.h"
#include "tools/verdict/format.h"

namespace {

// A copy is starved when its cycles with the lock are below a tenth of an
// even share of all copies' and below ten a second: the others held the
// lock, and its clean counters say little about the file. (TarvelW's timer
// gives it about a hundred cycles a second on its own: a slow share that
// slows every copy alike starves none.)
const double kStarvedShare = 0.1;
const double kStarvedRate = 10;
// A copy whose screens showed no new cycle for this long, and for a third
// of the window, waited on the lock or the share and tested nothing then.
const double kStalledSeconds = 10;
// A copy whose lock came after another copy's cycle fewer times than this
// tested locking between copies barely at all, however many cycles it
// made alone with the lock: a copy that unlocks relocks before a waiter's
// next attempt.
const long long kStarvedHandovers = 10;
// A gap of this long between two readings that showed a new cycle, in the
// middle of the run, is named: the copy tested nothing then.
const double kGapSeconds = 5;

bool Ran(const CopyResult& r) { return r.ranTest; }

// Loops at run time t, from the readings: linear between two readings,
// the last one after the last.
double LoopsAt(const std::vector<std::pair<double, double>>& points, double t) {
    if (points.empty()) return 0;
    if (t <= points.front().first) return points.front().second;
    for (size_t i = 1; i < points.size(); i++) {
        if (t <= points[i].first) {
            double t0 = points[i - 1].first, t1 = points[i].first;
            double l0 = points[i - 1].second, l1 = points[i].second;
            return t1 > t0 ? l0 + (l1 - l0) * (t - t0) / (t1 - t0) : l1;
        }
    }
    return points.back().second;
}

std::string Seconds(double s, bool word = false) {
    return Format(word ? "%.1fs" : "%.1f s", s < 0 ? 0.0 : s);
}

std::string Workstation(const CopyResult& r) { return r.signature + (r.host.empty() ? "" : " on " + r.host); }

std::string Join(const std::vector<std::string>& words, const char* between = ", ") {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
    return out;
}

// A host runs one probe per test path, so the host alone does not tell two
// apart: the writer name does ("probe p2-pc4"), as the side file and the
// report show it.
std::string ProbeName(const ProbeHost& h) {
    if (!h.writer.empty()) return "probe " + h.writer;
    return "probe " + (h.host.empty() ? std::string("here") : h.host);
}

// "c1's kernel", "this machine's kernel": whose log said it.
std::string KernelOf(const KernelLog& k) {
    return (k.host.empty() ? std::string("this machine") : k.host) + "'s kernel";
}

// The kernels' word as verdict signs: the locks they dropped, or the lock
// requests they failed, with the hosts that logged them.
VerdictSign KernelSign(const RunResult& run, bool lost) {
    VerdictSign vs;
    vs.name = lost ? "locks lost by a client's kernel" : "lock requests a client's kernel failed";
    for (const KernelLog& k : run.kernelLogs) {
        long long n = lost ? k.lostCount : k.failedCount;
        if (n <= 0) continue;
        vs.count += n;
        vs.workstations.push_back(k.host.empty() ? std::string("this machine") : k.host);
        if (!lost)
            for (const std::string& m : k.failed) vs.saw.push_back(KernelOf(k) + ": " + m);
    }
    return vs;
}

std::string Dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The probe beside a copy: same host, the side file in its test folder.
bool ProbeOf(const ProbeHost& h, const CopyResult& r) {
    return h.host == r.host && Dir(h.sideFile) == Dir(r.testPath);
}

// Copies whose probe did not see the others' side file: not on the shared file.
bool NotShared(const RunResult& run, const CopyResult& r) {
    for (const ProbeHost& h : run.probe.hosts)
        if (ProbeOf(h, r) && std::find(run.probe.notShared.begin(), run.probe.notShared.end(), h.writer) !=
                                 run.probe.notShared.end())
            return true;
    return false;
}

std::string Percent(double share) {
    return Format(share >= 0.1 ? "%.0f%%" : share >= 0.001 ? "%.1f%%" : "%.3f%%", share * 100);
}

double TestSeconds(const RunResult& run, const CopyResult& r) {
    if (Ran(r) && r.endedAt > r.startedAt) return r.endedAt - r.startedAt;
    return run.windowEnd - run.windowStart;
}

std::string StarvedText(const RunResult& run, const CopyResult& r) {
    double secs = TestSeconds(run, r);
    long long cycles = std::max(0LL, r.lockedCycles);
    std::string text = Format("%lld cycle%s with the lock in %.1f s (%.1f a second, %s of an even share)",
                              cycles, cycles == 1 ? "" : "s", secs, secs > 0 ? (double)cycles / secs : 0.0,
                              Percent(std::max(0.0, r.lockShare)).c_str());
    if (r.handovers >= 0) text += Format(", %lld handover%s", r.handovers, r.handovers == 1 ? "" : "s");
    return text;
}

bool Stalled(const RunResult& run, const CopyResult& r) {
    double span = run.windowEnd - run.windowStart;
    if (!RanToEnd(r.status) || r.samples.empty() || r.lastCycleAt < 0 || span < kStalledSeconds) return false;
    double idle = run.windowEnd - r.lastCycleAt;
    return idle >= kStalledSeconds && idle >= span / 3;
}

// When a copy whose share stopped answering last made progress: a running
// screen comes every second, so the start of its last gap of more than 2 s
// between readings is when it got stuck (a request that then failed after
// its retries can still give one more reading late); else its last cycle.
double StuckSince(const CopyResult& r) {
    for (size_t i = r.samples.size(); i-- > 1;)
        if (r.samples[i].t - r.samples[i - 1].t > 2) return std::max(0.0, r.samples[i - 1].t);
    return r.lastCycleAt >= 0 ? r.lastCycleAt : r.startedAt;
}

// Stretches in the middle of its test in which a copy's readings showed no
// new cycle with the lock for kGapSeconds or more (its stall at the end is
// told on its own): [from, to) in run time.
std::vector<std::pair<double, double>> CycleGaps(const RunResult& run, const CopyResult& r) {
    std::vector<std::pair<double, double>> gaps;
    long long prev = -1;
    double last = -1;
    for (const ScreenSample& s : r.samples) {
        long long locked = s.counters[CNT_LOOPS] - s.counters[CNT_CONTENTION] - s.counters[CNT_FORCED_LOCK];
        if (locked > prev) {
            if (last >= 0 && prev >= 0 && s.t - last >= kGapSeconds && s.t <= run.windowEnd)
                gaps.push_back({std::max(0.0, last), s.t});
            last = s.t;
        }
        prev = std::max(prev, locked);
    }
    return gaps;
}

// The copies of the run on the shared file, beside `r`, that ran.
long long OthersLockedCycles(const RunResult& run, const CopyResult& r) {
    long long others = 0;
    for (const CopyResult& o : run.copies)
        if (&o != &r && Ran(o) && o.lockedCycles > 0 && !NotShared(run, o)) others += o.lockedCycles;
    return others;
}

// Why a copy was starved, from what the others did: its share failing, an
// outsider holding the byte, or its pause between lock attempts against the
// holders' short cycle (they unlock and relock before its next attempt).
std::string StarvedCause(const RunResult& run, const CopyResult& r) {
    if (r.shareGone) return "its test path stopped answering";
    if (r.ioErrors > 0)
        return Format("its share failed under it (%lld failed requests, the first after %s)", r.ioErrors,
                      Seconds(r.firstIoError).c_str());
    long long others = OthersLockedCycles(run, r);
    if (others <= 0 && r.lockedCycles <= 0)
        return "no copy got the lock: something other than the copies held it";
    double secs = TestSeconds(run, r);
    std::string pause = r.program == "TarvelW"
                            ? "its pause between lock attempts lasts to the next calendar second"
                            : "its pause between lock attempts is a tenth of a second or more";
    if (others <= 0) return pause + ", and no other copy made a cycle to hand it the lock";
    if (r.lockShare >= kStarvedShare) {
        // It had its cycles, but mostly one after another of its own.
        long long all = others + std::max(0LL, r.lockedCycles);
        long long n = std::max(0LL, r.handovers);
        return Format(
            "the lock changed hands to it only %lld time%s: a copy that unlocks relocks before a "
            "waiter's next attempt (a waiter's pause is a tenth of a second or more, TarvelW's to "
            "the next calendar second, against a cycle of %.2f ms)",
            n, n == 1 ? "" : "s", 1000 * secs / (double)all);
    }
    return pause + Format(", the others' cycle %.2f ms", secs > 0 ? 1000 * secs / (double)others : 0.0) +
           ": one of them had the lock again at nearly every attempt";
}

// A copy that ran beside others on the shared file and was handed the lock
// by them too seldom to say much about locking between them.
bool FewHandovers(const RunResult& run, const CopyResult& r) {
    return r.handovers >= 0 && r.handovers < kStarvedHandovers && !NotShared(run, r) &&
           OthersLockedCycles(run, r) > 0;
}

// One more sign for `vs`, seen by `who` (first at `t`).
void Seen(VerdictSign& vs, long long count, const std::string& who, double t) {
    vs.count += count;
    vs.workstations.push_back(who);
    Earliest(vs.firstSign, t);
}

bool HasCounters(const CopyResult& r) { return r.haveCounters || r.countersFromScreen; }

void AddSign(std::vector<VerdictSign>& to, double& first, const VerdictSign& vs) {
    if (vs.count <= 0) return;
    Earliest(first, vs.firstSign);
    to.push_back(vs);
}

// The first sequence each pair of probes both wrote, a pair once.
std::vector<ProbeTwice> TwicePairs(const ProbeRun& p) {
    std::vector<ProbeTwice> pairs;
    for (const ProbeTwice& t : p.twiceWritten) {
        bool seen = false;
        for (const ProbeTwice& q : pairs)
            seen = seen || (q.first == t.first && q.second == t.second) ||
                   (q.first == t.second && q.second == t.first);
        if (!seen) pairs.push_back(t);
    }
    return pairs;
}

std::string TwiceText(const ProbeTwice& t) {
    if (t.first == t.second) return t.first + " wrote increment " + std::to_string(t.sequence) + " twice";
    return t.first + " and " + t.second + " held the lock at once: both wrote increment " +
           std::to_string(t.sequence);
}

// The lock manager itself was seen granting a held lock: a passing second
// lock, a lost lock, an overlap. A foreign signature or a differing
// read-back is not enough: a write that reaches the file after its unlock
// makes them under locks that work.
bool LocksGrantedTwice(const RunResult& run) {
    if (run.probe.lostLocks > 0 || run.probe.overlaps > 0) return true;
    for (const CopyResult& r : run.copies)
        for (const SignCount& sc : r.signs)
            if (sc.counter == CNT_SECOND_LOCK && sc.count > 0) return true;
    return false;
}

// Two probes that wrote one sequence both held the counter's lock, or one
// of them read an old copy of the counter (a client cache, a write that
// reached the file after its unlock): the data alone cannot tell which.
// Where the run saw the share grant a held lock, they are named as two
// holders; else they stay the data's, and what could not be told is said.
void CountTwiceWritten(RunResult& run) {
    Verdict& v = run.verdict;
    const ProbeRun& p = run.probe;
    std::vector<ProbeTwice> pairs = TwicePairs(p);
    if (p.writtenTwice <= 0 || pairs.empty()) return;
    if (!LocksGrantedTwice(run)) {
        for (const ProbeTwice& t : pairs)
            AddUnchecked(v, "twice-written",
                         "whether " + t.first + " and " + t.second +
                             " held the lock at once: both wrote increment " + std::to_string(t.sequence) +
                             ", as a client that serves an old copy of the counter, or writes it back "
                             "after its unlock, also makes them; no lock was seen granted twice");
        return;
    }
    VerdictSign twice;
    twice.name = "increments written twice";
    twice.count = p.writtenTwice;
    twice.firstSign = p.firstLost;
    for (const ProbeTwice& t : pairs)
        for (const std::string& w : {t.first, t.second})
            if (std::find(twice.workstations.begin(), twice.workstations.end(), "probe " + w) ==
                twice.workstations.end())
                twice.workstations.push_back("probe " + w);
    AddSign(v.lockingSigns, v.lockingFirstSign, twice);
    for (const ProbeTwice& t : pairs) v.doubleHolders.push_back(TwiceText(t));
}

// A sign the probes count: the run's total, its first time, and every
// probe that saw it.
VerdictSign ProbeSign(const ProbeRun& p, const char* name, long long count, double first,
                      long long ProbeHost::*each) {
    VerdictSign vs;
    vs.name = name;
    vs.count = count;
    vs.firstSign = first;
    for (const ProbeHost& h : p.hosts)
        if (h.*each > 0) vs.workstations.push_back(ProbeName(h));
    return vs;
}

void CountLocking(RunResult& run) {
    Verdict& v = run.verdict;
    for (int k = 0; k < COUNTER_COUNT; k++) {
        if (!SignKind(k)) continue;
        VerdictSign vs;
        vs.name = CounterShortName(k);
        for (const CopyResult& r : run.copies)
            for (const SignCount& sc : r.signs)
                if (sc.counter == k && sc.count > 0) Seen(vs, sc.count, Workstation(r), sc.firstSign);
        AddSign(v.lockingSigns, v.lockingFirstSign, vs);
    }
    const ProbeRun& p = run.probe;
    AddSign(v.lockingSigns, v.lockingFirstSign,
            ProbeSign(p, "lost locks", p.lostLocks, p.firstLostLock, &ProbeHost::lostLocks));
    AddSign(v.lockingSigns, v.lockingFirstSign,
            ProbeSign(p, "grants while another probe held the lock", p.overlaps, p.firstOverlap,
                      &ProbeHost::overlaps));
    AddSign(v.lockingSigns, v.lockingFirstSign, KernelSign(run, true));
    CountTwiceWritten(run);
    v.lockingBroken = !v.lockingSigns.empty();
}

// A counter of failed I/O over every copy that has counters.
VerdictSign ShareCounterSign(const RunResult& run, int k) {
    VerdictSign vs;
    vs.name = CounterShortName(k);
    for (const CopyResult& r : run.copies)
        if (HasCounters(r) && r.counters[k] > 0) Seen(vs, r.counters[k], Workstation(r), r.firstIoError);
    return vs;
}

// The failed requests a copy's log names beyond what its counters hold: all
// of them without counters, and those after its last running screen where
// that screen is all there is (a copy stopped by the version warning after
// a failed read writes no statistics block).
VerdictSign LoggedIoSign(const RunResult& run) {
    VerdictSign vs;
    vs.name = "failed requests in its log";
    for (const CopyResult& r : run.copies) {
        long long counted = r.failedFlushes;
        if (HasCounters(r))
            for (int k : kShareIoCounters) counted += r.counters[k];
        if (r.ioErrors > counted) Seen(vs, r.ioErrors - counted, Workstation(r), r.firstIoError);
    }
    return vs;
}

// Write-outs the share refused: only the copies' logs count them.
VerdictSign FlushSign(const RunResult& run) {
    VerdictSign vs;
    vs.name = "failed write-outs in its log";
    for (const CopyResult& r : run.copies)
        if (r.failedFlushes > 0) Seen(vs, r.failedFlushes, Workstation(r), r.firstIoError);
    return vs;
}

VerdictSign GoneSign(const RunResult& run) {
    VerdictSign vs;
    vs.name = "test paths that stopped answering";
    for (const CopyResult& r : run.copies)
        if (r.shareGone) Seen(vs, 1, Workstation(r), StuckSince(r));
    return vs;
}

// Copies whose file system held them in a call they could not be ended from.
VerdictSign StuckSign(const RunResult& run) {
    VerdictSign vs;
    vs.name = "copies stuck in their file system";
    for (const CopyResult& r : run.copies)
        if (r.stuckInKernel) Seen(vs, 1, Workstation(r), StuckSince(r));
    return vs;
}

VerdictSign ProbeIoSign(const ProbeRun& p) {
    VerdictSign vs;
    vs.name = "probe I/O errors";
    if (p.ran) vs.count = p.errors;
    for (const ProbeHost& h : p.hosts) {
        if (h.errors > 0) vs.workstations.push_back(ProbeName(h));
        // A probe the share failed before it could start (its roll call).
        if (!h.started) vs.count += h.errors;
    }
    return vs;
}

void CountShare(RunResult& run) {
    Verdict& v = run.verdict;
    for (int k : kShareIoCounters) AddSign(v.shareSigns, v.shareFirstSign, ShareCounterSign(run, k));
    AddSign(v.shareSigns, v.shareFirstSign, LoggedIoSign(run));
    AddSign(v.shareSigns, v.shareFirstSign, FlushSign(run));
    AddSign(v.shareSigns, v.shareFirstSign, GoneSign(run));
    AddSign(v.shareSigns, v.shareFirstSign, StuckSign(run));
    AddSign(v.shareSigns, v.shareFirstSign, ProbeIoSign(run.probe));
    AddSign(v.shareSigns, v.shareFirstSign, KernelSign(run, false));
    v.shareFailed = !v.shareSigns.empty();
}

// A stale read is seen by the probe whose view was right before: name it
// with the writer whose write it missed, so that the healthy workstation is
// not taken for the faulty one.
std::vector<std::string> WhoSawStale(const ProbeRun& p) {
    std::vector<std::string> saw;
    for (const ProbeHost& h : p.hosts) {
        if (h.stale <= 0) continue;
        std::string who = h.writer.empty() ? ProbeName(h) : h.writer;
        std::string what = h.staleFrom.empty()       ? std::string("values")
                           : h.staleFrom == h.writer ? std::string("its own values")
                                                     : "values from " + h.staleFrom;
        std::string line = who;
        line += " read " + what;
        if (h.staleAfter.empty())
            line += " older than ones it had seen";
        else if (h.staleAfter == h.writer)
            line += " older than its own last write";
        else
            line += " that " + h.staleAfter + " had already replaced";
        saw.push_back(line);
    }
    return saw;
}

void CountCoherence(RunResult& run) {
    Verdict& v = run.verdict;
    const ProbeRun& p = run.probe;
    v.coherenceChecked = p.ran;
    if (!p.ran) return;
    auto add = [&](const char* name, long long count, bool perHost, double firstSign) {
        VerdictSign vs;
        vs.name = name;
        vs.count = count;
        vs.firstSign = firstSign;
        for (const ProbeHost& h : p.hosts)
            if (!perHost || h.stale > 0 || h.damaged > 0) vs.workstations.push_back(ProbeName(h));
        if (count > 0) v.coherenceSigns.push_back(vs);
    };
    add("stale reads", p.stale, true, p.firstStale);
    if (!v.coherenceSigns.empty() && v.coherenceSigns.back().name == "stale reads")
        v.coherenceSigns.back().saw = WhoSawStale(p);
    add("damaged records", p.damaged, true, p.firstStale);
    add("lost updates", p.lost, false, p.firstLost);
    v.coherenceBroken = !v.coherenceSigns.empty();
    if (v.coherenceBroken) v.coherenceFirstSign = p.firstSign;
    // Without the last read, updates lost at the end cannot be seen: what
    // was seen stands, but nothing seen is no pass.
    if (!v.coherenceBroken && p.lastReadFailed) v.coherenceChecked = false;
}

}  // namespace

void AddUnchecked(Verdict& v, const char* code, const std::string& text) {
    v.unchecked.push_back(text);
    v.uncheckedCodes.emplace_back(code);
}

namespace {

// What the verdict could not see of one copy; everyCopyRan false when it
// did not run its test for the whole run.
void UncheckedCopy(const RunResult& run, const CopyResult& r, Verdict& v) {
    if (!RanToEnd(r.status)) v.everyCopyRan = false;
    if (r.status == COPY_NO_STATISTICS)
        AddUnchecked(v, "log-incomplete",
                     CopyLabel(r) + ": its log is not complete" +
                         (r.countersFromScreen ? "; its counters are its last screen's" : ""));
    else if (r.status == COPY_UNREADABLE_LOG)
        AddUnchecked(v, "log-unreadable", CopyLabel(r) + ": " + r.problem);
    else if (!RanToEnd(r.status))
        AddUnchecked(v, "copy-did-not-run", CopyLabel(r) + " did not run its test to the end");
    if (!r.testFileAtEnd.empty() && !r.shareGone) {
        v.everyCopyRan = false;
        AddUnchecked(v, "test-file-at-end", CopyLabel(r) + ": " + r.testFileAtEnd);
    }
    if (Stalled(run, r)) {
        v.everyCopyRan = false;
        AddUnchecked(v, "copy-stalled",
                     Workstation(r) + " made no cycle in the last " + Seconds(run.windowEnd - r.lastCycleAt) +
                         " of the run (none after " + Seconds(r.lastCycleAt) +
                         "): it waited on the lock or the share, and tested nothing then");
    }
    // A starved copy's gaps are its starvation, told on its row.
    if (!r.starved)
        for (const auto& [from, to] : CycleGaps(run, r))
            AddUnchecked(v, "cycle-gap",
                         Workstation(r) + " made no cycle from " + Seconds(from) + " to " + Seconds(to) +
                             ": it waited on the lock or the share, and tested nothing then");
}

// How many clients met on the file, and a run that tested only one.
void UncheckedClients(const RunResult& run, Verdict& v) {
    if (v.clients == 1)
        AddUnchecked(
            v, "one-client",
            run.settings.singleClient
                ? std::string("locking was tested within one client only (--single-client)")
                : std::string("locking was tested within one client only: every copy reached the file "
                              "through one mount on one machine, whose locks may keep copies apart only "
                              "within it (copies on two mounts or machines test between clients; "
                              "--single-client if one was meant)"));
    else if (v.clients == 0 && std::any_of(run.copies.begin(), run.copies.end(),
                                           [](const CopyResult& r) { return RanToEnd(r.status); }))
        AddUnchecked(v, "clients-unknown",
                     std::string("how many clients met on the file (") +
                         (run.settings.judging ? "a log does not name its machine's mount"
                          : run.probe.enabled  ? "no probe told the mount of every copy"
                                               : "--no-probe") +
                         ")");
}

// The lock-hold check counts as far as the probes that gave their result.
void UncheckedHolds(const ProbeRun& p, Verdict& v) {
    int gave = 0;
    long long holds = 0, lost = 0;
    for (const ProbeHost& h : p.hosts)
        if (!h.line.empty()) {
            gave++;
            holds += h.holds;
            lost += h.lostLocks;
        }
    if (gave == 0)
        AddUnchecked(v, "lock-hold", "whether a lock stays held for seconds (no probe gave its result)");
    else if (gave < (int)p.hosts.size())
        AddUnchecked(v, "lock-hold-partial",
                     Format("whether a lock stays held for seconds, but in part: %d of %d probes "
                            "gave results (%lld holds, %lld lost)",
                            gave, (int)p.hosts.size(), holds, lost));
}

// The copies beside a probe that did not see the others: a mistyped path
// is one copy's, and a host runs one probe per test path.
std::string CopiesBeside(const RunResult& run, const ProbeHost& h) {
    std::vector<std::string> names;
    std::string path;
    for (const CopyResult& r : run.copies)
        if (ProbeOf(h, r)) {
            names.push_back(CopyLabel(r));
            path = r.testPath;
        }
    if (names.empty()) return "its copy is not counted";
    return Join(names, " and ") + " on " + path + (names.size() == 1 ? " is" : " are") + " not counted";
}

void UncheckedProbes(const RunResult& run, Verdict& v) {
    const ProbeRun& p = run.probe;
    for (const ProbeHost& h : p.hosts) {
        std::string host = h.host.empty() ? std::string("here") : h.host;
        if (!h.problem.empty())
            AddUnchecked(v, "probe-problem",
                         "the probe " + (h.host.empty() ? host : "on " + host) + " on " + h.sideFile + ": " +
                             h.problem);
        if (std::find(p.notShared.begin(), p.notShared.end(), h.writer) != p.notShared.end()) {
            v.everyCopyRan = false;
            AddUnchecked(v, "not-shared",
                         host + " does not see the others' test file: " + CopiesBeside(run, h));
        }
    }
    if (p.ran && !p.lastReadFailed && !p.problem.empty())
        AddUnchecked(v, "coherence", "data coherence: " + p.problem);
    // The lock-hold check is the probes' own: without them a lock the share
    // forgets after its grant goes unseen by the copies' short holds.
    if (!p.enabled)
        AddUnchecked(
            v, "lock-hold",
            "whether a lock stays held for seconds (the lock-hold check runs with the probe; --no-probe)");
    else
        UncheckedHolds(p, v);
}

// What the verdict could not see, one line each; everyCopyRan false when a
// copy did not run its test for the whole run.
void FindUnchecked(RunResult& run) {
    Verdict& v = run.verdict;
    long long explained = 0;
    std::vector<std::string> remote;
    for (const CopyResult& r : run.copies) {
        for (const SignCount& sc : r.signs) explained += sc.explained;
        if (Ran(r) && !r.host.empty() && std::find(remote.begin(), remote.end(), r.host) == remote.end())
            remote.push_back(r.host);
        UncheckedCopy(run, r, v);
    }
    if (explained > 0)
        AddUnchecked(v, "forced-errors",
                     std::to_string(explained) + " signs were explained by forced errors and not counted");
    // One line for both looks: a lab of thirty PCs would otherwise read
    // its host list twice.
    // Judged logs name their logs where a run names its hosts.
    if (!remote.empty() && !run.settings.judging)
        AddUnchecked(v, "remote-test-files",
                     "the test files on " + Join(remote, ", ") +
                         " were not looked at before the start or after the run: a signature an earlier run "
                         "left there counts as a sign, and whether they were still there at the end is not "
                         "known");
    else if (run.settings.judging)
        AddUnchecked(v, "remote-test-files",
                     "whether the test files were still there after the run: logs alone do not tell");
    UncheckedClients(run, v);
    UncheckedProbes(run, v);
    for (const KernelLog& k : run.kernelLogs)
        if (!k.read)
            AddUnchecked(
                v, "kernel-log",
                "whether " + KernelOf(k) + " lost a lock: its log could not be read (" + k.problem + ")");
}

std::string SignList(const std::vector<VerdictSign>& signs) {
    std::string all;
    for (const VerdictSign& s : signs)
        all += (all.empty() ? "" : "; ") + std::to_string(s.count) + " " + s.name + " (" +
               Join(s.saw.empty() ? s.workstations : s.saw) + ")";
    return all;
}

std::string LockingLine(const RunResult& run, long long cycles) {
    const Verdict& v = run.verdict;
    if (v.lockingBroken)
        // A kernel's log line has no time of the run.
        return "verdict: LOCKING FAILED: " + SignList(v.lockingSigns) +
               (v.lockingFirstSign >= 0 ? "; first sign after " + Seconds(v.lockingFirstSign)
                                        : std::string());
    if (cycles <= 0) return "verdict: nothing was tested: no copy got the lock for a cycle";
    if (!v.everyCopyRan)
        return "verdict: no sign of broken locking, but not every copy ran its test (see above)";
    std::string line = "verdict: no sign of broken locking in " + std::to_string(cycles) +
                       " cycles with the lock, " + std::to_string(v.handovers) + " handovers between copies";
    if (v.clients > 0) line += Format(", on %d client%s", v.clients, v.clients == 1 ? "" : "s");
    if (!v.starved.empty()) line += ", but " + Join(v.starved, "; ");
    return line;
}

std::string CoherenceLine(const RunResult& run) {
    const ProbeRun& p = run.probe;
    const Verdict& v = run.verdict;
    if (!p.enabled) return "verdict: data coherence not checked (--no-probe)";
    if (!p.ran || (p.lastReadFailed && !v.coherenceBroken))
        return "verdict: data coherence not checked: " +
               (p.problem.empty() ? std::string("no probe ran") : p.problem);
    if (v.coherenceBroken)
        return "verdict: DATA COHERENCE FAILED: " + SignList(v.coherenceSigns) +
               (p.firstSign >= 0 ? "; first sign after " + Seconds(p.firstSign) : std::string());
    std::vector<std::string> names;
    for (const ProbeHost& h : p.hosts)
        if (!h.line.empty() && std::find(names.begin(), names.end(), h.host) == names.end())
            names.push_back(h.host);
    return "verdict: data coherence clean in " + std::to_string(p.increments) + " increments on " +
           std::to_string(names.size()) + (names.size() == 1 ? " workstation" : " workstations") +
           (p.problem.empty() ? "" : ", but not every check could be made (see above)");
}

}  // namespace

const char* CopyStatusName(CopyStatus status) {
    switch (status) {
        case COPY_CLEAN_END: return "clean-end";
        case COPY_NOT_STARTED: return "not-started";
        case COPY_START_FAILED: return "start-failed";
        case COPY_EXITED_EARLY: return "exited-early";
        case COPY_KILLED: return "killed";
        case COPY_NO_STATISTICS: return "no-statistics";
        case COPY_BAD_END: return "bad-end";
        case COPY_SIGNS_SEEN: return "signs-seen";
        case COPY_UNREADABLE_LOG: return "unreadable-log";
    }
    return "unknown";
}

std::string CounterShortName(int index) {
    // The two "... while" lines count every signature and restore write that
    // failed, whatever failed in it (a read-back that differed as well as a
    // write): they are not write errors.
    if (index == CNT_SIGNATURE_WRITE) return "failed signature writes";
    if (index == CNT_RESTORE_WRITE) return "failed restores";
    std::string label = counterTable[index].label;
    label.resize(std::min(label.size(), label.find('=')));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    size_t start = label.find_first_not_of(' ');
    label = label.substr(start == std::string::npos ? 0 : start);
    if (label.compare(0, 10, "Number of ") == 0) label = label.substr(10);
    return label;
}

std::string NonZeroCounters(const long long counters[COUNTER_COUNT]) {
    std::string out;
    for (int k = 0; k < COUNTER_COUNT; k++) {
        if (k == CNT_LOOPS || counters[k] == 0) continue;
        out += (out.empty() ? "" : ", ") + CounterShortName(k) + " " + std::to_string(counters[k]);
    }
    return out;
}

bool RanToEnd(CopyStatus status) { return status == COPY_CLEAN_END || status == COPY_SIGNS_SEEN; }

std::string CopyLabel(const CopyResult& r) {
    return "copy " + std::to_string(r.index) + " (" + r.program + " " +
           (r.signature.empty() ? r.id : r.signature) + (r.host.empty() ? "" : " on " + r.host) + ")";
}

const char* VerdictBox(const RunResult& run) {
    if (run.exitStatus == EXIT_BROKEN) return "broken";
    if (run.exitStatus != EXIT_CLEAN || !run.verdict.starved.empty()) return "incomplete";
    return "clean";
}

void ClassifyCopies(RunResult& run) {
    for (CopyResult& r : run.copies) {
        if (r.status != COPY_CLEAN_END) continue;
        bool signs = r.ioErrors > 0 || r.shareGone;
        for (const SignCount& sc : r.signs) signs = signs || sc.count > 0;
        if (signs) r.status = COPY_SIGNS_SEEN;
    }
}

void CommonWindowRates(RunResult& run) {
    double span = run.windowEnd - run.windowStart;
    for (CopyResult& r : run.copies) {
        if (!Ran(r)) continue;
        std::vector<std::pair<double, double>> points;
        points.push_back({r.startedAt, 0});
        for (const ScreenSample& s : r.samples) points.push_back({s.t, (double)s.counters[CNT_LOOPS]});
        if ((r.haveCounters || r.countersFromScreen) && r.endedAt >= 0)
            points.push_back({r.endedAt, (double)r.counters[CNT_LOOPS]});
        std::stable_sort(points.begin(), points.end());
        if (points.size() > 1 && span > 0) {
            double loops = LoopsAt(points, run.windowEnd) - LoopsAt(points, run.windowStart);
            r.windowLoops = (long long)std::llround(loops);
            r.loopsPerSecond = loops / span;
            r.rateOwnLifetime = r.samples.empty();
        }
    }
}

void CountHandovers(RunResult& run) {
    run.verdict.handovers = 0;
    for (CopyResult& r : run.copies) {
        r.handovers = -1;
        r.handoversPerSecond = -1;
        if (!Ran(r) || !HasCounters(r) || r.lockedCycles < 0) continue;
        // A lock that came only after a refused attempt came when another
        // copy let it go; a refused attempt can also be the share failing,
        // so no copy is handed the lock more often than the others cycled.
        r.handovers = std::min({r.counters[CNT_SPIN_LOCK], r.lockedCycles, OthersLockedCycles(run, r)});
        r.handovers = std::max(0LL, r.handovers);
        double secs = TestSeconds(run, r);
        r.handoversPerSecond = secs > 0 ? (double)r.handovers / secs : 0;
        if (!NotShared(run, r)) run.verdict.handovers += r.handovers;
    }
}

void CountClients(RunResult& run) {
    run.verdict.clients = 0;
    std::vector<std::string> seen;
    for (const CopyResult& r : run.copies) {
        if (!RanToEnd(r.status) || NotShared(run, r)) continue;
        const ProbeHost* beside = nullptr;
        for (const ProbeHost& h : run.probe.hosts)
            if (ProbeOf(h, r) && !h.client.empty()) beside = &h;
        // A copy whose client no probe told leaves the count unknown.
        if (!beside) return;
        if (std::find(seen.begin(), seen.end(), beside->client) == seen.end()) seen.push_back(beside->client);
    }
    run.verdict.clients = (int)seen.size();
}

void FindStarved(RunResult& run) {
    long long total = 0;
    int n = 0;
    for (const CopyResult& r : run.copies)
        if (RanToEnd(r.status) && r.lockedCycles >= 0 && !NotShared(run, r)) {
            total += r.lockedCycles;
            n++;
        }
    double even = n > 0 ? (double)total / n : 0;
    for (CopyResult& r : run.copies) {
        if (!RanToEnd(r.status) || r.lockedCycles < 0) continue;
        r.lockShare = even > 0 ? (double)r.lockedCycles / even : 0;
        double secs = TestSeconds(run, r);
        double perSecond = secs > 0 ? (double)r.lockedCycles / secs : 0;
        bool small = r.lockShare < kStarvedShare && perSecond < kStarvedRate;
        r.starved = r.lockedCycles <= 0 || small || FewHandovers(run, r);
        if (!r.starved) continue;
        run.verdict.starved.push_back(Workstation(r) + " was barely tested: " + StarvedText(run, r));
        run.verdict.starvedCodes.emplace_back(r.lockedCycles <= 0 ? "no-locked-cycles"
                                              : small             ? "small-share"
                                                                  : "few-handovers");
    }
}

void CountSigns(RunResult& run) {
    CountLocking(run);
    CountShare(run);
    CountCoherence(run);
}

void WordVerdict(RunResult& run) {
    Verdict& v = run.verdict;
    FindUnchecked(run);
    long long cycles = 0;
    for (const CopyResult& r : run.copies)
        if (!NotShared(run, r) && r.lockedCycles > 0) cycles += r.lockedCycles;
    if (cycles <= 0 && !v.lockingBroken) v.everyCopyRan = false;
    v.lines.push_back(LockingLine(run, cycles));
    for (const std::string& l : run.probe.lostLockLines) v.lines.push_back("verdict: LOCKING FAILED: " + l);
    for (const std::string& l : v.doubleHolders) v.lines.push_back("verdict: LOCKING FAILED: " + l);
    for (const KernelLog& k : run.kernelLogs)
        for (const std::string& m : k.lost)
            v.lines.push_back("verdict: LOCKING FAILED: " + KernelOf(k) + ": " + m);
    if (v.shareFailed)
        v.lines.push_back(
            "verdict: SHARE I/O FAILED: " + SignList(v.shareSigns) +
            (v.shareFirstSign >= 0 ? "; first sign after " + Seconds(v.shareFirstSign) : std::string()));
    v.lines.push_back(CoherenceLine(run));
    bool broken = v.lockingBroken || v.coherenceBroken || v.shareFailed;
    // A probe asked for that gave nothing, or whose last read failed, left
    // the data unchecked: never a pass. Logs judged alone never had one, and
    // say so.
    const ProbeRun& p = run.probe;
    bool noProbe = p.enabled && (!p.ran || (p.lastReadFailed && !v.coherenceBroken)) && !run.settings.judging;
    bool oneClient = v.clients == 1 && !run.settings.singleClient;
    bool incomplete = !v.everyCopyRan || noProbe || oneClient || (run.settings.strict && !v.starved.empty());
    run.exitStatus = broken ? EXIT_BROKEN : incomplete ? EXIT_INCOMPLETE : EXIT_CLEAN;
}

void Judge(RunResult& run) {
    run.verdict = Verdict();
    ClassifyCopies(run);
    CommonWindowRates(run);
    CountHandovers(run);
    CountClients(run);
    FindStarved(run);
    CountSigns(run);
    WordVerdict(run);
}

namespace {

// --judge: the settings as the logs say them, "unknown" where they do not.
std::string LogSettingsLine(const RunResult& run) {
    if (!run.fromLogs) return "";
    const LogSettings& l = run.logSettings;
    auto onOff = [](int v) { return v < 0 ? "unknown" : v ? "on" : "off"; };
    return "settings from the logs: test file " + (l.testFile.empty() ? std::string("unknown") : l.testFile) +
           "; second locks " + onOff(l.secondLocks) + "; forced errors " + onOff(l.forceErrors) +
           "; longest test " + (l.seconds < 0 ? std::string("unknown") : Seconds(l.seconds)) + "\n";
}

// --judge: which run of its log was read, and how much of it the others shared.
std::string LogRunNote(const CopyResult& r) {
    if (r.logRuns <= 0) return "";
    std::string out = Format("     read run %d of %d in its log", r.logRun, r.logRuns);
    if (r.overlapSeconds >= 0)
        out += Format("; %.0f s of it shared with the other logs' runs", r.overlapSeconds);
    return out + "\n";
}

// "HEAD TEXT\n", the text as printf's %s gives it (up to a NUL byte).
std::string Line(const char* head, const std::string& text) { return Format("%s%s\n", head, text.c_str()); }

// The lines under a copy's row: what qualifies its counters and why it
// did not end cleanly.
std::string RowNotes(const CopyResult& r, const RunResult& run) {
    std::string id = r.signature.empty() ? r.id : r.signature;
    std::string out;
    // The counters column stays "name N, name N": what qualifies them goes
    // on the lines under the row.
    std::string explained;
    for (const SignCount& sc : r.signs) {
        if (sc.explained > 0)
            explained += (explained.empty() ? "" : ", ") + std::to_string(sc.explained) + " " +
                         CounterShortName(sc.counter);
        if (sc.leftBehind > 0)
            out += Format("     left behind by a copy that died in its cycle: %lld %s\n", sc.leftBehind,
                          CounterShortName(sc.counter).c_str());
    }
    if (!explained.empty()) out += Line("     explained by forced errors: ", explained);
    if (r.countersFromScreen) out += "     counters from its last running screen (no statistics block)\n";
    if (r.starved)
        out += Format("     starved: %s: %s\n", StarvedText(run, r).c_str(), StarvedCause(run, r).c_str());

    if (r.ioErrors > 0)
        out += Format("     failed I/O on the share: %lld, the first after %s\n", r.ioErrors,
                      Seconds(r.firstIoError).c_str());
    if (!r.testFileAtEnd.empty()) out += Line("     ", r.testFileAtEnd);
    out += LogRunNote(r);
    if (!r.problem.empty())
        out += Format("     copy %d (%s %s%s): %s\n", r.index, r.program.c_str(), id.c_str(),
                      r.host.empty() ? "" : (" on " + r.host).c_str(), r.problem.c_str());
    if (r.rateOwnLifetime && r.loopsPerSecond >= 0)
        out += "     * no running screen: loops per second over its own run\n";
    if (!r.problem.empty() && !r.screenTail.empty()) {
        // Its last screen lines say what the program said.
        std::istringstream lines(r.screenTail);
        std::string l;
        while (std::getline(lines, l)) out += Line("       | ", l);
    }
    return out;
}

std::string ShareColumn(const CopyResult& r) {
    if (r.lockShare < 0) return "-";
    if (r.lockShare > 0 && r.lockShare < 0.01) return "<0.01";
    return Format("%.2f", r.lockShare);
}

std::string FileSystems(const RunResult& run) {
    std::string out;
    for (const ProbeHost& h : run.probe.hosts) {
        if (h.fsType.empty() && h.mountSource.empty()) continue;
        out += Format("file system: %s %s: %s%s%s\n", h.host.empty() ? "here" : h.host.c_str(),
                      Dir(h.sideFile).c_str(), h.fsType.empty() ? "type not known" : h.fsType.c_str(),
                      h.mountSource.empty() ? "" : " from ", h.mountSource.c_str());
    }
    return out;
}

// The first five columns stay where scripts read them; a program, ID or
// host longer than its column (TarvelD.exe, a long host name) widens the
// column for every row, so that the columns still line up.
constexpr const char* kRowFormat = "%-4s %-*s %-*s %10s %9s  %-*s %8s %10s %9s  %s\n";
constexpr const char* kCopyRowFormat = "%-4d %-*s %-*s %10lld %9s  %-*s %8s %10s %9s  %s\n";
constexpr const char* kTotalRowFormat = "%-4s %-*s %-*s %10lld %9s  %-*s %8s %10s %9s  %s\n";

struct Widths {
    int program = 8, id = 14, host = 12;
};

std::string RowId(const CopyResult& r) { return r.signature.empty() ? r.id : r.signature; }
std::string RowHost(const CopyResult& r) { return r.host.empty() ? "here" : r.host; }

Widths ColumnWidths(const RunResult& run) {
    Widths w;
    for (const CopyResult& r : run.copies) {
        w.program = std::max(w.program, (int)TerminalText(r.program).size());
        w.id = std::max(w.id, (int)TerminalText(RowId(r)).size());
        w.host = std::max(w.host, (int)TerminalText(RowHost(r)).size());
    }
    return w;
}

// The sums of the table's last row, over the copies on the shared file.
struct Totals {
    long long counters[COUNTER_COUNT] = {};
    double rate = 0;
    long long handovers = 0;
    double firstSign = -1;  // over every copy
    bool anyRan = false;    // a copy ran its test
};

// One copy's row and the lines under it; its numbers go into `totals`.
std::string CopyRow(const RunResult& run, const CopyResult& r, const Widths& w, Totals& totals) {
    totals.anyRan = totals.anyRan || RanToEnd(r.status) || (Ran(r) && r.counters[CNT_LOOPS] > 0);
    // A copy that is not on the shared file is shown, not counted.
    bool counted = !NotShared(run, r);
    if (counted)
        for (int k = 0; k < COUNTER_COUNT; k++) totals.counters[k] += r.counters[k];
    if (counted && r.handovers > 0) totals.handovers += r.handovers;
    std::string events = HasCounters(r) ? NonZeroCounters(r.counters) : "-";
    std::string rate = "-";
    if (r.loopsPerSecond >= 0) {
        rate = Format("%.1f%s", r.loopsPerSecond, r.rateOwnLifetime ? "*" : "");
        if (counted) totals.rate += r.loopsPerSecond;
    }
    std::string sign = r.firstSign >= 0 ? Seconds(r.firstSign, true) : "-";
    Earliest(totals.firstSign, r.firstSign);
    return Format(kCopyRowFormat, r.index, w.program, r.program.c_str(), w.id, RowId(r).c_str(),
                  r.counters[CNT_LOOPS], rate.c_str(), w.host, RowHost(r).c_str(), sign.c_str(),
                  ShareColumn(r).c_str(), r.handovers >= 0 ? std::to_string(r.handovers).c_str() : "-",
                  events.c_str()) +
           RowNotes(r, run);
}

std::string TotalRow(const Widths& w, const Totals& totals) {
    std::string events = NonZeroCounters(totals.counters);
    return Format(kTotalRowFormat, "all", w.program, "", w.id, "", totals.counters[CNT_LOOPS],
                  Format("%.1f", totals.rate).c_str(), w.host, "",
                  totals.firstSign >= 0 ? Seconds(totals.firstSign, true).c_str() : "-", "",
                  std::to_string(totals.handovers).c_str(), events.empty() ? "none" : events.c_str());
}

}  // namespace

std::string FileSystemLines(const RunResult& run) { return FileSystems(run); }

std::string ShortRunLine(const RunResult& run) {
    if (run.settings.judging || run.settings.seconds >= kShortRunSeconds) return "";
    return Format(
        "short run: %d s; give a share minutes (--seconds 300): a cache that goes stale only now "
        "and then, and the handovers between copies, need time to show\n",
        run.settings.seconds);
}

namespace {

// Under the table: the window, the file systems, and every line that
// qualifies the verdict, then the verdict itself.
std::string TableEnd(const RunResult& run, bool anyRan) {
    std::string out =
        !run.noWindow.empty() ? Line("common window: none: ", run.noWindow)
        : anyRan ? Format("common window: %.1f s (loops/s are over it)\n", run.windowEnd - run.windowStart)
                 : "common window: none (no copy ran its test)\n";
    if (anyRan) out += ShortRunLine(run);
    if (run.probe.enabled && !run.probe.hosts.empty() && !run.settings.judging)
        out += run.settings.probePattern == "careful"
                   ? "probe pattern: careful (each probe keeps a read lock on its open side file while it "
                     "runs)\n"
                   : "probe pattern: relock (each probe gives back the last lock its open side file holds "
                     "and locks again at once)\n";
    out += FileSystems(run);
    out += LogSettingsLine(run);
    for (const std::string& b : run.before) out += Line("before the run: ", b);
    for (const std::string& e : run.explained) out += Line("not counted: ", e);
    for (const std::string& u : run.verdict.unchecked) out += Line("not checked: ", u);
    for (const std::string& l : run.verdict.lines) out += Line("", l);
    return out;
}

}  // namespace

// Text from logs and screens is data: a control byte in an ID or a line
// would act on the terminal (an escape clears it), so it is shown as ^X,
// as on the command line. Line ends and tabs (the console screen's own,
// in a screen tail) only move the cursor.
std::string TerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if ((ch < 32 && ch != '\n' && ch != '\t') || ch == 127)
            out += std::string("^") + (char)(ch ^ 64);
        else
            out += (char)ch;
    }
    return out;
}

bool PrintTable(const RunResult& run, FILE* out) {
    Widths w = ColumnWidths(run);
    std::string text = Format(kRowFormat, "copy", w.program, "program", w.id, "ID", "loops", "loops/s",
                              w.host, "host", "1st-sign", "lock-share", "handovers", "counters");
    Totals totals;
    for (const CopyResult& r : run.copies) text += CopyRow(run, r, w, totals);
    text += TotalRow(w, totals) + TableEnd(run, totals.anyRan);
    text = TerminalText(text);
    return fwrite(text.data(), 1, text.size(), out) == text.size();
}
