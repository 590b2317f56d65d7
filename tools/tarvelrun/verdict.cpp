// From a run's results to one table and one verdict: the rates over the
// common window, the copies that were starved of the lock, the signs of
// broken locking, of stale data and of the share's own failures, and what
// the verdict could not see. Everything here reads the RunResult alone.
#include "tools/tarvelrun/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"

namespace {

// A copy is starved when its cycles with the lock are below a tenth of an
// even share of all copies' and below ten a second: the others held the
// lock, and its clean counters say little about the file. (TarvelW's timer
// gives it about a hundred cycles a second on its own: a slow share that
// slows every copy alike starves none.)
const double kStarvedShare = 0.1;
// Both limits must be undercut together: a copy with a small share that still makes ten or more
// cycles a second is not starved. A copy with no cycle at all is starved whatever these limits
// say.
const double kStarvedRate = 10;
// A copy whose screens showed no new cycle for this long, and for a third
// of the window, waited on the lock or the share and tested nothing then.
const double kStalledSeconds = 10;

// Indices into counterTable and into each copy's counters, so each must stay below COUNTER_COUNT.
// Their order here is the order in which the share signs appear in the verdict line.
const int ioCounters[] = {CNT_REPAIR, CNT_UNLOCK, CNT_SPIN_UNLOCK, 11, 12, 13, 16, 17, 18};

// The table's own flag decides which counters are signs, so flagging a further row there is enough
// for CountLocking to count it.
bool SignKind(int k) { return counterTable[k].brokenLocking != 0; }

// Weaker than RanToEnd: this asks whether the test ran at all, RanToEnd whether the final status
// lets its result count.
bool Ran(const CopyResult& r) { return r.ranTest; }

// Loops at run time t, from the readings: linear between two readings,
// the last one after the last.
double LoopsAt(const std::vector<std::pair<double, double>>& points, double t) {
    // The points must be sorted by time, as CommonWindowRates does before it calls. With readings
    // (0 s, 0) and (10 s, 500), t = 4 gives 0 + 500 * 4 / 10 = 200; a t before the first reading
    // gives the first count.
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

// A negative time prints as zero. With word set the blank is left out, so that a time in the table
// stays one word for whoever splits the row at blanks.
std::string Seconds(double s, bool word = false) {
    char buf[32];
    snprintf(buf, sizeof buf, word ? "%.1fs" : "%.1f s", s < 0 ? 0.0 : s);
    return buf;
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

// "/mnt/t/side.txt" gives "/mnt/t", and a bare file name gives ".". Only the text is cut, so two
// spellings of one folder do not compare equal.
std::string Dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The probe beside a copy: same host, the side file in its test folder.
bool ProbeOf(const ProbeHost& h, const CopyResult& r) {
    // A local copy and a local probe both carry an empty host, so the comparison holds for them
    // too.
    return h.host == r.host && Dir(h.sideFile) == Dir(r.testPath);
}

// Copies whose probe did not see the others' side file: not on the shared file.
bool NotShared(const RunResult& run, const CopyResult& r) {
    // A copy with no probe beside it comes out as shared: only a probe's finding can exclude a
    // copy, never the lack of one.
    for (const ProbeHost& h : run.probe.hosts)
        if (ProbeOf(h, r) && std::find(run.probe.notShared.begin(), run.probe.notShared.end(), h.writer) !=
                                 run.probe.notShared.end())
            return true;
    return false;
}

std::string Percent(double share) {
    char buf[32];
    // More digits for smaller shares, so that a tiny one does not round to nothing: 0.25 gives
    // "25%", 0.05 gives "5.0%" and 0.0004 gives "0.040%".
    snprintf(buf, sizeof buf, share >= 0.1 ? "%.0f%%" : share >= 0.001 ? "%.1f%%" : "%.3f%%", share * 100);
    return buf;
}

double TestSeconds(const RunResult& run, const CopyResult& r) {
    // A copy's own run time is the right divisor for its own cycles; the common window stands in
    // when the copy has no usable start and end.
    if (Ran(r) && r.endedAt > r.startedAt) return r.endedAt - r.startedAt;
    return run.windowEnd - run.windowStart;
}

std::string StarvedText(const RunResult& run, const CopyResult& r) {
    double secs = TestSeconds(run, r);
    char buf[200];
    // A negative count means the cycles are not known, and it must not reach the text as a number.
    long long cycles = std::max(0LL, r.lockedCycles);
    snprintf(buf, sizeof buf, "%lld cycle%s with the lock in %.1f s (%.1f a second, %s of an even share)", cycles,
             cycles == 1 ? "" : "s", secs, secs > 0 ? (double)cycles / secs : 0.0,
             Percent(std::max(0.0, r.lockShare)).c_str());
    return buf;
}

bool Stalled(const RunResult& run, const CopyResult& r) {
    double span = run.windowEnd - run.windowStart;
    // A window shorter than the stall limit cannot show a stall, and a copy without readings or
    // without a known last cycle gives nothing to measure from.
    if (!RanToEnd(r.status) || r.samples.empty() || r.lastCycleAt < 0 || span < kStalledSeconds) return false;
    double idle = run.windowEnd - r.lastCycleAt;
    // The larger limit wins: in a 60 s window the copy must have been idle for 20 s, in a 20 s
    // window for 10 s. The two limits meet at a window of 30 s.
    return idle >= kStalledSeconds && idle >= span / 3;
}

// When a copy whose share stopped answering last made progress: a running
// screen comes every second, so the start of its last gap of more than 2 s
// between readings is when it got stuck (a request that then failed after
// its retries can still give one more reading late); else its last cycle.
double StuckSince(const CopyResult& r) {
    // Walks backwards and stops at index 1, so that i - 1 stays valid; fewer than two readings
    // skip the loop. Readings at 1, 2, 3, 9 and 10 s give 3: the step from 9 to 10 is short, the
    // one from 3 to 9 is the last long gap.
    for (size_t i = r.samples.size(); i-- > 1;)
        if (r.samples[i].t - r.samples[i - 1].t > 2) return std::max(0.0, r.samples[i - 1].t);
    return r.lastCycleAt >= 0 ? r.lastCycleAt : r.startedAt;
}

void AddSign(std::vector<VerdictSign>& to, double& first, VerdictSign vs) {
    // A sign with no count is dropped here, so callers can pass each one without a test, and a
    // list that is not empty means something was found. A negative time means not known and must
    // not win as the earliest.
    if (vs.count <= 0) return;
    if (vs.firstSign >= 0 && (first < 0 || vs.firstSign < first)) first = vs.firstSign;
    to.push_back(vs);
}

// Makes one sign for each flagged counter, summed over the copies, and one more for the locks the
// probes lost. The copies' statuses play no part: a sign from a copy that was killed or ended
// badly counts as well.
void CountLocking(RunResult& run) {
    Verdict& v = run.verdict;
    for (int k = 0; k < COUNTER_COUNT; k++) {
        if (!SignKind(k)) continue;
        VerdictSign vs;
        vs.name = CounterShortName(k);
        for (const CopyResult& r : run.copies)
            for (const SignCount& sc : r.signs)
                if (sc.counter == k && sc.count > 0) {
                    // Only sc.count enters the verdict; the explained and left-behind numbers of
                    // the same entry are reported elsewhere and must not be added here.
                    vs.count += sc.count;
                    vs.workstations.push_back(Workstation(r));
                    if (sc.firstSign >= 0 && (vs.firstSign < 0 || sc.firstSign < vs.firstSign)) vs.firstSign = sc.firstSign;
                }
        AddSign(v.lockingSigns, v.lockingFirstSign, vs);
    }
    const ProbeRun& p = run.probe;
    VerdictSign lost;
    lost.name = "lost locks";
    // The total comes from the probe run as a whole, the names from its hosts, so the names only
    // say where the locks were lost.
    lost.count = p.lostLocks;
    lost.firstSign = p.firstLostLock;
    for (const ProbeHost& h : p.hosts)
        if (h.lostLocks > 0) lost.workstations.push_back(ProbeName(h));
    AddSign(v.lockingSigns, v.lockingFirstSign, lost);
    // Must come after the last AddSign, since the list itself is the evidence.
    v.lockingBroken = !v.lockingSigns.empty();
}

// Failures are gathered from three sources: the copies' counters, the log for copies that have no
// counters, and the probes. The verdict on the share is then whether any sign is left in the list.
void CountShare(RunResult& run) {
    Verdict& v = run.verdict;
    for (int k : ioCounters) {
        VerdictSign vs;
        vs.name = CounterShortName(k);
        for (const CopyResult& r : run.copies)
            if ((r.haveCounters || r.countersFromScreen) && r.counters[k] > 0) {
                vs.count += r.counters[k];
                vs.workstations.push_back(Workstation(r));
                // A copy has one time for its first failed request, not one for each counter, so
                // all of its share counters use that same time.
                if (r.firstIoError >= 0 && (vs.firstSign < 0 || r.firstIoError < vs.firstSign)) vs.firstSign = r.firstIoError;
            }
        AddSign(v.shareSigns, v.shareFirstSign, vs);
    }
    VerdictSign logged, gone;
    logged.name = "failed requests in its log";
    gone.name = "test paths that stopped answering";
    for (const CopyResult& r : run.copies) {
        // The exact opposite of the condition on the counters above, so a failed request is not
        // counted once from the counters and again from the log.
        if (!r.haveCounters && !r.countersFromScreen && r.ioErrors > 0) {
            logged.count += r.ioErrors;
            logged.workstations.push_back(Workstation(r));
            if (r.firstIoError >= 0 && (logged.firstSign < 0 || r.firstIoError < logged.firstSign)) logged.firstSign = r.firstIoError;
        }
        if (r.shareGone) {
            // Counts copies, not requests: each copy whose share stopped answering adds one,
            // however many of its requests failed.
            gone.count++;
            gone.workstations.push_back(Workstation(r));
            double t = StuckSince(r);
            if (t >= 0 && (gone.firstSign < 0 || t < gone.firstSign)) gone.firstSign = t;
        }
    }
    AddSign(v.shareSigns, v.shareFirstSign, logged);
    AddSign(v.shareSigns, v.shareFirstSign, gone);
    const ProbeRun& p = run.probe;
    VerdictSign probe;
    probe.name = "probe I/O errors";
    // The run's error total is taken only when the probes ran; the loop below adds the errors of
    // hosts that never started.
    if (p.ran) probe.count = p.errors;
    for (const ProbeHost& h : p.hosts) {
        if (h.errors > 0) probe.workstations.push_back(ProbeName(h));
        // A probe the share failed before it could start (its roll call).
        if (!h.started) probe.count += h.errors;
    }
    AddSign(v.shareSigns, v.shareFirstSign, probe);
    v.shareFailed = !v.shareSigns.empty();
}

void CountCoherence(RunResult& run) {
    Verdict& v = run.verdict;
    const ProbeRun& p = run.probe;
    // Set before the early return, so that a run without probes reads as not checked instead of as
    // a run without signs.
    v.coherenceChecked = p.ran;
    if (!p.ran) return;
    // With perHost set, only hosts that saw a stale or damaged record are named. A lost update
    // shows in the shared total and not at one host, so that sign names every probe.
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
    add("damaged records", p.damaged, true, p.firstStale);
    add("lost updates", p.lost, false, p.firstLost);
    v.coherenceBroken = !v.coherenceSigns.empty();
    if (v.coherenceBroken) v.coherenceFirstSign = p.firstSign;
}

// What the verdict could not see, one line each; false when a copy did
// not run its test for the whole run.
void FindUnchecked(RunResult& run) {
    // everyCopyRan is only ever lowered here, never raised, so the order of the checks does not
    // matter to it. A line in unchecked does not by itself make the run incomplete: several below
    // are mere remarks.
    Verdict& v = run.verdict;
    long long explained = 0;
    bool remoteRan = false;
    for (const CopyResult& r : run.copies) {
        for (const SignCount& sc : r.signs) explained += sc.explained;
        remoteRan = remoteRan || (Ran(r) && !r.host.empty());
        if (!RanToEnd(r.status)) v.everyCopyRan = false;
        // Tested before the general case because RanToEnd is false for this status too, and the
        // copy would otherwise get the vaguer line.
        if (r.status == COPY_NO_STATISTICS)
            v.unchecked.push_back(CopyLabel(r) + ": its log is not complete" +
                                  (r.countersFromScreen ? "; its counters are its last screen's" : ""));
        else if (!RanToEnd(r.status))
            v.unchecked.push_back(CopyLabel(r) + " did not run its test to the end");
        // When the share stopped answering, CountShare already reports the copy as a failure, and
        // the state of its test file adds nothing to that.
        if (!r.testFileAtEnd.empty() && !r.shareGone) {
            v.everyCopyRan = false;
            v.unchecked.push_back(CopyLabel(r) + ": " + r.testFileAtEnd);
        }
        // A stalled copy can have ended cleanly, so its status alone would let the run pass as
        // complete.
        if (Stalled(run, r)) {
            v.everyCopyRan = false;
            v.unchecked.push_back(Workstation(r) + " made no cycle in the last " +
                                  Seconds(run.windowEnd - r.lastCycleAt) + " of the run (none after " +
                                  Seconds(r.lastCycleAt) + "): it waited on the lock or the share, and tested nothing then");
        }
    }
    if (explained > 0)
        v.unchecked.push_back(std::to_string(explained) + " signs were explained by forced errors and not counted");
    // A remark only: everyCopyRan stays as it is, or no run with a remote copy could come out
    // clean.
    if (remoteRan)
        v.unchecked.push_back("whether the test files on other hosts were still there after the run");
    const ProbeRun& p = run.probe;
    for (const ProbeHost& h : p.hosts) {
        std::string host = h.host.empty() ? std::string("here") : h.host;
        if (!h.problem.empty())
            v.unchecked.push_back("the probe " + (h.host.empty() ? host : "on " + host) + " on " + h.sideFile + ": " +
                                  h.problem);
        if (std::find(p.notShared.begin(), p.notShared.end(), h.writer) != p.notShared.end()) {
            // Its cycles are left out of the sum in WordVerdict, so the run did not test what it
            // was asked to and cannot count as complete.
            v.everyCopyRan = false;
            v.unchecked.push_back(host + " does not see the others' test file: its copy is not counted");
        }
    }
    if (p.ran && !p.problem.empty()) v.unchecked.push_back("data coherence: " + p.problem);
    // The lock-hold check is the probes' own: without them a lock the share
    // forgets after its grant goes unseen by the copies' short holds.
    if (!p.enabled)
        v.unchecked.push_back("whether a lock stays held for seconds (the lock-hold check runs with the probe; --no-probe)");
    else if (!p.ran)
        v.unchecked.push_back("whether a lock stays held for seconds (no probe gave its result)");
}

// Gives, for example, "3 lost locks (probe p1, probe p2); 1 probe I/O errors (probe p1)". The name
// is not bent to the number.
std::string SignList(const std::vector<VerdictSign>& signs) {
    std::string all;
    for (const VerdictSign& s : signs)
        all += (all.empty() ? "" : "; ") + std::to_string(s.count) + " " + s.name + " (" + Join(s.workstations) + ")";
    return all;
}

// The order of the tests is the order of weight: a sign of broken locking is told even when no
// cycle was counted, and the cycle count is praised only when every copy ran.
std::string LockingLine(const RunResult& run, long long cycles) {
    const Verdict& v = run.verdict;
    if (v.lockingBroken)
        return "verdict: LOCKING FAILED: " + SignList(v.lockingSigns) + "; first sign after " +
               Seconds(v.lockingFirstSign);
    if (cycles <= 0) return "verdict: nothing was tested: no copy got the lock for a cycle";
    if (!v.everyCopyRan) return "verdict: no sign of broken locking, but not every copy ran its test (see above)";
    std::string line = "verdict: no sign of broken locking in " + std::to_string(cycles) + " cycles with the lock";
    // Starved copies weaken the line but do not replace it; whether they also change the exit
    // status is up to the strict setting in WordVerdict.
    if (!v.starved.empty()) line += ", but " + Join(v.starved, "; ");
    return line;
}

std::string CoherenceLine(const RunResult& run) {
    const ProbeRun& p = run.probe;
    const Verdict& v = run.verdict;
    if (!p.enabled) return "verdict: data coherence not checked (--no-probe)";
    if (!p.ran)
        return "verdict: data coherence not checked: " + (p.problem.empty() ? std::string("no probe ran") : p.problem);
    if (v.coherenceBroken)
        return "verdict: DATA COHERENCE FAILED: " + SignList(v.coherenceSigns) +
               (p.firstSign >= 0 ? "; first sign after " + Seconds(p.firstSign) : std::string());
    // Counts different hosts, not probes: two probes on one host with different test paths make
    // one workstation. Only hosts whose probe gave a line are taken.
    std::vector<std::string> names;
    for (const ProbeHost& h : p.hosts)
        if (!h.line.empty() && std::find(names.begin(), names.end(), h.host) == names.end()) names.push_back(h.host);
    return "verdict: data coherence clean in " + std::to_string(p.increments) + " increments on " +
           std::to_string(names.size()) + (names.size() == 1 ? " workstation" : " workstations") +
           (p.problem.empty() ? "" : ", but not every check could be made (see above)");
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a status added
// without a name; until then it prints as "unknown".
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
    }
    return "unknown";
}

std::string CounterShortName(int index) {
    // The two "... while" lines count every signature and restore write that
    // failed, whatever failed in it (a read-back that differed as well as a
    // write): they are not write errors.
    if (index == 14) return "failed signature writes";
    if (index == 15) return "failed restores";
    // Turns a table label such as "  Number of retries  = " into "retries": cut at the equals
    // sign, blanks taken off both ends, then the prefix dropped. A label without an equals sign is
    // kept whole.
    std::string label = counterTable[index].label;
    size_t eq = label.find('=');
    label = label.substr(0, eq);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    size_t start = label.find_first_not_of(' ');
    // An empty label has no first non-blank, and substr would throw on npos, hence the 0.
    label = label.substr(start == std::string::npos ? 0 : start);
    if (label.compare(0, 10, "Number of ") == 0) label = label.substr(10);
    return label;
}

// COPY_SIGNS_SEEN is given only to copies that were COPY_CLEAN_END, so both mean a full run. Code
// that tests for COPY_CLEAN_END alone would miss the copies that found something.
bool RanToEnd(CopyStatus status) { return status == COPY_CLEAN_END || status == COPY_SIGNS_SEEN; }

std::string CopyLabel(const CopyResult& r) {
    return "copy " + std::to_string(r.index) + " (" + r.program + " " + (r.signature.empty() ? r.id : r.signature) +
           (r.host.empty() ? "" : " on " + r.host) + ")";
}

const char* VerdictBox(const RunResult& run) {
    if (run.exitStatus == EXIT_BROKEN) return "broken";
    // Stricter than the exit status: without the strict setting a run with starved copies can exit
    // as clean, yet its box says incomplete.
    if (run.exitStatus != EXIT_CLEAN || !run.verdict.starved.empty()) return "incomplete";
    return "clean";
}

void ClassifyCopies(RunResult& run) {
    for (CopyResult& r : run.copies) {
        // Only a clean end is changed. A copy that was killed or failed keeps its status even if
        // it also saw signs, because how it ended is what makes the run incomplete.
        if (r.status != COPY_CLEAN_END) continue;
        bool signs = r.ioErrors > 0 || r.shareGone;
        // Signs that were only explained or left behind have no count and leave the copy at its
        // clean end.
        for (const SignCount& sc : r.signs) signs = signs || sc.count > 0;
        if (signs) r.status = COPY_SIGNS_SEEN;
    }
}

void CommonWindowRates(RunResult& run) {
    double span = run.windowEnd - run.windowStart;
    for (CopyResult& r : run.copies) {
        if (!Ran(r)) continue;
        std::vector<std::pair<double, double>> points;
        // The loop count starts at zero when the copy starts, which gives the interpolation a
        // first point even if no screen was read.
        points.push_back({r.startedAt, 0});
        for (const ScreenSample& s : r.samples) points.push_back({s.t, (double)s.counters[CNT_LOOPS]});
        if ((r.haveCounters || r.countersFromScreen) && r.endedAt >= 0)
            points.push_back({r.endedAt, (double)r.counters[CNT_LOOPS]});
        // The final count is added last but need not carry the latest time, and LoopsAt relies on
        // ascending times.
        std::stable_sort(points.begin(), points.end());
        if (points.size() > 1 && span > 0) {
            // The counts are running totals, so the difference between the window's two ends is
            // the work done inside it: 100 loops at the start and 700 at the end of a 60 s window
            // make 600 loops, or 10 a second.
            double loops = LoopsAt(points, run.windowEnd) - LoopsAt(points, run.windowStart);
            r.windowLoops = (long long)std::llround(loops);
            r.loopsPerSecond = loops / span;
            // Without screens the only points are the start and the end, so the rate is an average
            // over the copy's whole run; the table marks it with a star.
            r.rateOwnLifetime = r.samples.empty();
        }
    }
}

void FindStarved(RunResult& run) {
    long long total = 0;
    int n = 0;
    for (const CopyResult& r : run.copies)
        if (RanToEnd(r.status) && r.lockedCycles >= 0 && !NotShared(run, r)) {
            total += r.lockedCycles;
            n++;
        }
    // The even share is the plain average. Copies with 1000, 1000 and 10 cycles total 2010, so it
    // is 670; the last copy has a share of about 0.015 and, over 60 s, 0.17 cycles a second, and
    // is starved by both limits.
    double even = n > 0 ? (double)total / n : 0;
    for (CopyResult& r : run.copies) {
        if (!RanToEnd(r.status) || r.lockedCycles < 0) continue;
        r.lockShare = even > 0 ? (double)r.lockedCycles / even : 0;
        double secs = TestSeconds(run, r);
        double perSecond = secs > 0 ? (double)r.lockedCycles / secs : 0;
        // The test for zero stands apart because when no copy got the lock the average is zero too
        // and no comparison would mean anything.
        r.starved = r.lockedCycles <= 0 || (r.lockShare < kStarvedShare && perSecond < kStarvedRate);
        if (r.starved) run.verdict.starved.push_back(Workstation(r) + " was barely tested: " + StarvedText(run, r));
    }
}

// Each of the three appends to the verdict's lists, so they need the fresh Verdict that Judge sets
// up; a second call would count every sign twice.
void CountSigns(RunResult& run) {
    CountLocking(run);
    CountShare(run);
    CountCoherence(run);
}

void WordVerdict(RunResult& run) {
    Verdict& v = run.verdict;
    // Must come first: it can clear everyCopyRan, which LockingLine and the exit status both read.
    FindUnchecked(run);
    long long cycles = 0;
    for (const CopyResult& r : run.copies)
        if (!NotShared(run, r) && r.lockedCycles > 0) cycles += r.lockedCycles;
    // Must precede LockingLine's result being turned into a status: a run in which no copy got the
    // lock is not clean, even if every copy ended well.
    if (cycles <= 0 && !v.lockingBroken) v.everyCopyRan = false;
    v.lines.push_back(LockingLine(run, cycles));
    for (const std::string& l : run.probe.lostLockLines) v.lines.push_back("verdict: LOCKING FAILED: " + l);
    if (v.shareFailed)
        v.lines.push_back("verdict: SHARE I/O FAILED: " + SignList(v.shareSigns) +
                          (v.shareFirstSign >= 0 ? "; first sign after " + Seconds(v.shareFirstSign) : std::string()));
    v.lines.push_back(CoherenceLine(run));
    bool broken = v.lockingBroken || v.coherenceBroken || v.shareFailed;
    // Stalled, unfinished and unshared copies are all in everyCopyRan by now; starved ones count
    // only under strict.
    bool incomplete = !v.everyCopyRan || (run.settings.strict && !v.starved.empty());
    // Broken outranks incomplete: a failure that was seen stands, even if parts of the run went
    // untested.
    run.exitStatus = broken ? EXIT_BROKEN : incomplete ? EXIT_INCOMPLETE : EXIT_CLEAN;
}

void Judge(RunResult& run) {
    // Starts from an empty verdict because the steps below append to it. FindStarved must run
    // before WordVerdict, which reads its list, and WordVerdict comes last since it sums up what
    // the others found.
    run.verdict = Verdict();
    ClassifyCopies(run);
    CommonWindowRates(run);
    FindStarved(run);
    CountSigns(run);
    WordVerdict(run);
}

namespace {

void PrintRowNotes(const CopyResult& r, const RunResult& run, FILE* out) {
    std::string id = r.signature.empty() ? r.id : r.signature;
    // The counters column stays "name N, name N": what qualifies them goes
    // on the lines under the row.
    std::string explained;
    for (const SignCount& sc : r.signs) {
        if (sc.explained > 0)
            explained += (explained.empty() ? "" : ", ") + std::to_string(sc.explained) + " " + CounterShortName(sc.counter);
        // These have a line of their own, since they are part of neither the counted nor the
        // explained signs.
        if (sc.leftBehind > 0)
            fprintf(out, "     left behind by a copy that died in its cycle: %lld %s\n", sc.leftBehind,
                    CounterShortName(sc.counter).c_str());
    }
    if (!explained.empty()) fprintf(out, "     explained by forced errors: %s\n", explained.c_str());
    if (r.countersFromScreen) fprintf(out, "     counters from its last running screen (no statistics block)\n");
    if (r.starved) fprintf(out, "     starved: %s: others held the lock\n", StarvedText(run, r).c_str());
    if (r.ioErrors > 0)
        fprintf(out, "     failed I/O on the share: %lld, the first after %s\n", r.ioErrors, Seconds(r.firstIoError).c_str());
    if (!r.testFileAtEnd.empty()) fprintf(out, "     %s\n", r.testFileAtEnd.c_str());
    if (!r.problem.empty())
        fprintf(out, "     copy %d (%s %s%s): %s\n", r.index, r.program.c_str(), id.c_str(),
                r.host.empty() ? "" : (" on " + r.host).c_str(), r.problem.c_str());
    if (r.rateOwnLifetime && r.loopsPerSecond >= 0)
        fprintf(out, "     * no running screen: loops per second over its own run\n");
    // The screen tail is shown only next to a stated problem, so rows of copies without one stay
    // short.
    if (!r.problem.empty() && !r.screenTail.empty()) {
        // Its last screen lines say what the program said.
        std::istringstream lines(r.screenTail);
        std::string l;
        while (std::getline(lines, l)) fprintf(out, "       | %s\n", l.c_str());
    }
}

std::string ShareColumn(const CopyResult& r) {
    // A negative share means FindStarved did not work one out for this copy, which differs from a
    // copy that got no cycle and shows 0.00.
    if (r.lockShare < 0) return "-";
    // Would otherwise round to "0.00" and look like a copy that never got the lock.
    if (r.lockShare > 0 && r.lockShare < 0.01) return "<0.01";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", r.lockShare);
    return buf;
}

void PrintFileSystems(const RunResult& run, FILE* out) {
    for (const ProbeHost& h : run.probe.hosts) {
        // A probe that reported neither type nor source has nothing to tell; with one of the two
        // known the line is still printed.
        if (h.fsType.empty() && h.mountSource.empty()) continue;
        fprintf(out, "file system: %s %s: %s%s%s\n", h.host.empty() ? "here" : h.host.c_str(),
                Dir(h.sideFile).c_str(), h.fsType.empty() ? "type not known" : h.fsType.c_str(),
                h.mountSource.empty() ? "" : " from ", h.mountSource.c_str());
    }
}

}  // namespace

void PrintTable(const RunResult& run, FILE* out) {
    // The first five columns stay where scripts read them.
    fprintf(out, "%-4s %-8s %-14s %10s %9s  %-12s %8s %10s  %s\n", "copy", "program", "ID", "loops", "loops/s", "host",
            "1st-sign", "lock-share", "counters");
    long long total[COUNTER_COUNT] = {};
    double totalRate = 0;
    double firstSign = -1;
    bool anyRan = false;
    for (const CopyResult& r : run.copies) {
        anyRan = anyRan || RanToEnd(r.status) || (Ran(r) && r.counters[CNT_LOOPS] > 0);
        // A copy that is not on the shared file is shown, not counted.
        bool counted = !NotShared(run, r);
        std::string events;
        // Starts at 1 because counter 0 has the loops column to itself and is added to the total
        // separately below.
        for (int k = 1; k < COUNTER_COUNT; k++) {
            if (r.counters[k] == 0) continue;
            events += (events.empty() ? "" : ", ") + CounterShortName(k) + " " + std::to_string(r.counters[k]);
            if (counted) total[k] += r.counters[k];
        }
        if (counted) total[0] += r.counters[0];
        // A dash says that no counters were had; an empty column says that they were had and all
        // were zero.
        if (!r.haveCounters && !r.countersFromScreen) events = "-";
        std::string rate = "-";
        if (r.loopsPerSecond >= 0) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.1f%s", r.loopsPerSecond, r.rateOwnLifetime ? "*" : "");
            rate = buf;
            if (counted) totalRate += r.loopsPerSecond;
        }
        std::string sign = r.firstSign >= 0 ? Seconds(r.firstSign, true) : "-";
        // Taken from every copy, also from one that is left out of the totals.
        if (r.firstSign >= 0 && (firstSign < 0 || r.firstSign < firstSign)) firstSign = r.firstSign;
        std::string id = r.signature.empty() ? r.id : r.signature;
        // The strings made inside the call live until it returns, so their c_str() pointers stay
        // good for fprintf but could not be kept in a variable beyond it.
        fprintf(out, "%-4d %-8s %-14s %10lld %9s  %-12s %8s %10s  %s\n", r.index, r.program.c_str(), id.c_str(),
                r.counters[0], rate.c_str(), r.host.empty() ? "here" : r.host.c_str(), sign.c_str(),
                ShareColumn(r).c_str(), events.c_str());
        PrintRowNotes(r, run, out);
    }
    std::string events;
    // Built from the totals and not from the rows' texts, so that each counter appears once with
    // its sum over the counted copies.
    for (int k = 1; k < COUNTER_COUNT; k++)
        if (total[k]) events += (events.empty() ? "" : ", ") + CounterShortName(k) + " " + std::to_string(total[k]);
    char rate[32];
    snprintf(rate, sizeof rate, "%.1f", totalRate);
    fprintf(out, "%-4s %-8s %-14s %10lld %9s  %-12s %8s %10s  %s\n", "all", "", "", total[0], rate, "",
            firstSign >= 0 ? Seconds(firstSign, true).c_str() : "-", "", events.empty() ? "none" : events.c_str());
    if (anyRan)
        fprintf(out, "common window: %.1f s (loops/s are over it)\n", run.windowEnd - run.windowStart);
    else
        fprintf(out, "common window: none (no copy ran its test)\n");
    PrintFileSystems(run, out);
    for (const std::string& b : run.before) fprintf(out, "before the run: %s\n", b.c_str());
    for (const std::string& e : run.explained) fprintf(out, "not counted: %s\n", e.c_str());
    // Printed before the verdict lines, which point back to these with "see above".
    for (const std::string& u : run.verdict.unchecked) fprintf(out, "not checked: %s\n", u.c_str());
    for (const std::string& l : run.verdict.lines) fprintf(out, "%s\n", l.c_str());
}
