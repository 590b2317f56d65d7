// From what the copies showed and logged to one table and one verdict: the
// rates over the common window, each copy's first sign, the copies that were
// starved of the lock, the signs that forced errors explain, and what the
// verdict could not see.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"

namespace {

bool SignKind(int k) { return counterTable[k].brokenLocking != 0; }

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
    char buf[32];
    snprintf(buf, sizeof buf, word ? "%.1fs" : "%.1f s", s < 0 ? 0.0 : s);
    return buf;
}

std::string Workstation(const CopyResult& r) { return r.signature + (r.host.empty() ? "" : " on " + r.host); }

std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

bool RanTest(const Copy& c) { return c.testSince > 0; }

// A host runs one probe per test path, so the host alone does not tell two
// apart: the writer name does ("probe p2-pc4"), as the side file and the
// report show it.
std::string ProbeName(const ProbeHost& h) {
    if (!h.writer.empty()) return "probe " + h.writer;
    return "probe " + (h.host.empty() ? std::string("here") : h.host);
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
    }
    return "unknown";
}

std::string CounterShortName(int index) {
    std::string label = counterTable[index].label;
    size_t eq = label.find('=');
    label = label.substr(0, eq);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    size_t start = label.find_first_not_of(' ');
    label = label.substr(start == std::string::npos ? 0 : start);
    if (label.compare(0, 10, "Number of ") == 0) label = label.substr(10);
    if (label.compare(0, 4, "... ") == 0) label = "write errors " + label.substr(4);
    return label;
}

void Judge(RunResult& run) {
    double wallStart = (double)time(nullptr) - (Now() - runStart);
    run.windowStart = 0;
    run.windowEnd = std::max(0.0, (endAsked > 0 ? endAsked : Now()) - runStart);
    double lastEnd = 0;

    for (Copy& c : copies) {
        CopyResult& r = c.r;
        if (RanTest(c)) r.startedAt = c.testSince - runStart;
        if (c.endedNow > 0) {
            r.endedAt = c.endedNow - runStart;
            lastEnd = std::max(lastEnd, r.endedAt);
        }
        for (ScreenSample& s : r.samples) s.t -= runStart;
        if (!RanTest(c)) continue;
        // The program says on its screen when its log could not be written.
        size_t told = c.proc.output.find("*** Cannot write the log file ");
        if (r.problem.empty() && told != std::string::npos) {
            std::string line = c.proc.output.substr(told + 4);
            line = line.substr(0, line.find_first_of("\r\n"));
            r.status = COPY_NO_STATISTICS;
            r.problem = "its log is not complete: the program said \"" + line + "\"";
        } else if (r.problem.empty() && !r.haveCounters) {
            r.status = COPY_NO_STATISTICS;
            r.problem = c.haveLog ? "its log " + r.logPath + " has no complete statistics block: the log was not written in full"
                                  : "its log " + r.logPath + " could not be read: it was not written";
        } else if (r.problem.empty()) {
            r.status = COPY_CLEAN_END;
        }

        if (!r.haveCounters && !r.samples.empty()) {
            // Without its block the last screen is the best count there is.
            for (int k = 0; k < COUNTER_COUNT; k++) r.counters[k] = r.samples.back().counters[k];
            r.countersFromScreen = true;
        }
        // The signs, and what forced errors explain of them.
        LogSigns found;
        if (c.haveLog) found = FindSigns(c.logText, settings.forceErrors, r.signature);
        const long long* final = r.haveCounters || r.countersFromScreen ? r.counters : nullptr;
        for (int k = 0; k < COUNTER_COUNT; k++) {
            if (!SignKind(k)) continue;
            long long total = final ? final[k] : found.counted[k];
            long long explained = std::min(found.explained[k], total);
            if (total == 0) continue;
            SignCount sc;
            sc.counter = k;
            sc.count = total - explained;
            sc.explained = explained;
            if (sc.count > 0) {
                // The first one the forced errors do not explain, by its
                // place among its kind: the screen shows when the counter
                // reached it. A sign the log lost is the one after the last.
                long long ordinal = found.counted[k] + 1;
                long long stamp = -1;
                for (const LogSign& s : found.unexplained)
                    if (s.kind == k) {
                        ordinal = s.ordinal;
                        stamp = s.stamp;
                        break;
                    }
                // A reading before the clock started (this copy ran before
                // the last one did), or a log stamp in the run's first second
                // (stamps have whole seconds), is a sign at the start, not an
                // unknown time: a time below 0 is that, never "not known".
                bool known = false;
                for (const ScreenSample& s : r.samples)
                    if (s.counters[k] >= ordinal) {
                        sc.firstSign = s.t;
                        known = true;
                        break;
                    }
                // The stamp is of the line at or before the sign (a read-back
                // writes none of its own), so it is only the fallback.
                if (!known && stamp > 0) {
                    sc.firstSign = (double)stamp - wallStart;
                    known = true;
                }
                if (!known && r.endedAt >= 0) {
                    // Only the final counters hold it: seen at the end.
                    sc.firstSign = r.endedAt;
                    known = true;
                }
                if (known && sc.firstSign < 0) sc.firstSign = 0;
                if (r.firstSign < 0 || (sc.firstSign >= 0 && sc.firstSign < r.firstSign)) r.firstSign = sc.firstSign;
            }
            r.signs.push_back(sc);
        }

        // Loops over the common window.
        std::vector<std::pair<double, double>> points;
        points.push_back({r.startedAt, 0});
        for (const ScreenSample& s : r.samples) points.push_back({s.t, (double)s.counters[RC_LOOPS]});
        if ((r.haveCounters || r.countersFromScreen) && r.endedAt >= 0) points.push_back({r.endedAt, (double)r.counters[RC_LOOPS]});
        std::stable_sort(points.begin(), points.end());
        double span = run.windowEnd - run.windowStart;
        if (points.size() > 1 && span > 0) {
            double loops = LoopsAt(points, run.windowEnd) - LoopsAt(points, run.windowStart);
            r.windowLoops = (long long)std::llround(loops);
            r.loopsPerSecond = loops / span;
            r.rateOwnLifetime = r.samples.empty();
        }
    }

    // A copy that made almost no cycles while the others made many was kept
    // from the lock: its clean counters say nothing about the file.
    for (Copy& c : copies) {
        if (c.r.windowLoops < 0 || c.r.status != COPY_CLEAN_END) continue;
        double others = 0;
        int n = 0;
        for (Copy& o : copies)
            if (&o != &c && o.r.windowLoops >= 0) {
                others += (double)o.r.windowLoops;
                n++;
            }
        long long locked = c.r.counters[RC_LOOPS] - c.r.counters[RC_CONTENTION];
        if (locked <= 0 || (n > 0 && others / n >= 100 && (double)c.r.windowLoops * 100 < others / n))
            c.r.starved = true;
    }
    run.seconds = std::max(lastEnd, RunTime());

    // The verdict.
    Verdict& v = run.verdict;
    long long cycles = 0;
    for (int k = 0; k < COUNTER_COUNT; k++) {
        if (!SignKind(k)) continue;
        VerdictSign vs;
        vs.name = CounterShortName(k);
        for (Copy& c : copies)
            for (const SignCount& sc : c.r.signs)
                if (sc.counter == k && sc.count > 0) {
                    vs.count += sc.count;
                    vs.workstations.push_back(Workstation(c.r));
                    if (sc.firstSign >= 0 && (vs.firstSign < 0 || sc.firstSign < vs.firstSign)) vs.firstSign = sc.firstSign;
                }
        if (vs.count == 0) continue;
        v.lockingBroken = true;
        if (vs.firstSign >= 0 && (v.lockingFirstSign < 0 || vs.firstSign < v.lockingFirstSign))
            v.lockingFirstSign = vs.firstSign;
        v.lockingSigns.push_back(vs);
    }
    long long explained = 0;
    for (Copy& c : copies) {
        cycles += c.r.counters[RC_LOOPS] - c.r.counters[RC_CONTENTION];  // cycles that held the lock
        for (const SignCount& sc : c.r.signs) explained += sc.explained;
        if (c.r.status != COPY_CLEAN_END) v.everyCopyRan = false;
        if (c.r.status == COPY_NO_STATISTICS)
            v.unchecked.push_back(CopyName(c) + ": its log is not complete" +
                                  (c.r.countersFromScreen ? "; its counters are its last screen's" : ""));
        else if (c.r.status != COPY_CLEAN_END)
            v.unchecked.push_back(CopyName(c) + " did not run its test to the end");
        if (c.r.starved)
            v.unchecked.push_back(Workstation(c.r) + " made only " + std::to_string(c.r.windowLoops) +
                                  " cycles in the common window (" +
                                  std::to_string(c.r.counters[RC_LOOPS] - c.r.counters[RC_CONTENTION]) +
                                  " with the lock): others held the lock, so its silence is no pass");
    }
    if (explained > 0)
        v.unchecked.push_back(std::to_string(explained) + " signs were explained by forced errors and not counted");

    ProbeRun& p = run.probe;
    v.coherenceChecked = p.ran;
    for (const ProbeHost& h : p.hosts)
        if (!h.problem.empty())
            v.unchecked.push_back("the probe " + (h.host.empty() ? std::string("here") : "on " + h.host) + " on " +
                                  h.sideFile + ": " + h.problem);
    if (p.ran && !p.problem.empty()) v.unchecked.push_back("data coherence: " + p.problem);
    if (p.ran && (p.stale > 0 || p.damaged > 0 || p.lost > 0 || p.errors > 0)) {
        v.coherenceBroken = true;
        v.coherenceFirstSign = p.firstSign;
        auto add = [&](const char* name, long long count, bool perHost, double firstSign) {
            if (count <= 0) return;
            VerdictSign vs;
            vs.name = name;
            vs.count = count;
            vs.firstSign = firstSign;
            for (const ProbeHost& h : p.hosts)
                if (!perHost || h.stale > 0 || h.damaged > 0 || h.errors > 0)
                    vs.workstations.push_back(ProbeName(h));
            v.coherenceSigns.push_back(vs);
        };
        add("stale reads", p.stale, true, p.firstStale);
        add("damaged records", p.damaged, true, p.firstStale);
        add("lost updates", p.lost, false, p.firstLost);
        add("probe I/O errors", p.errors, true, -1);
    }

    char line[1024];
    if (v.lockingBroken) {
        std::string all;
        for (const VerdictSign& s : v.lockingSigns)
            all += (all.empty() ? "" : "; ") + std::to_string(s.count) + " " + s.name + " (" + Join(s.workstations) + ")";
        snprintf(line, sizeof line, "verdict: LOCKING FAILED: %s; first sign after %s", all.c_str(),
                 Seconds(v.lockingFirstSign).c_str());
        v.lines.push_back(line);
    } else if (cycles <= 0) {
        v.everyCopyRan = false;
        v.lines.push_back("verdict: nothing was tested: no copy got the lock for a cycle");
    } else if (!v.everyCopyRan) {
        v.lines.push_back("verdict: no sign of broken locking, but not every copy ran its test (see above)");
    } else {
        v.lines.push_back("verdict: no sign of broken locking in " + std::to_string(cycles) + " cycles with the lock");
    }
    if (!p.enabled) {
        v.lines.push_back("verdict: data coherence not checked (--no-probe)");
    } else if (!p.ran) {
        v.lines.push_back("verdict: data coherence not checked: " + (p.problem.empty() ? std::string("no probe ran") : p.problem));
    } else if (v.coherenceBroken) {
        std::string all;
        for (const VerdictSign& s : v.coherenceSigns)
            all += (all.empty() ? "" : "; ") + std::to_string(s.count) + " " + s.name + " (" + Join(s.workstations) + ")";
        v.lines.push_back("verdict: DATA COHERENCE FAILED: " + all +
                          (p.firstSign >= 0 ? "; first sign after " + Seconds(p.firstSign) : std::string()));
    } else {
        std::vector<std::string> names;
        for (const ProbeHost& h : p.hosts)
            if (!h.line.empty() && std::find(names.begin(), names.end(), h.host) == names.end()) names.push_back(h.host);
        v.lines.push_back("verdict: data coherence clean in " + std::to_string(p.increments) + " increments on " +
                          std::to_string(names.size()) + (names.size() == 1 ? " workstation" : " workstations"));
    }
    run.exitStatus = v.lockingBroken || v.coherenceBroken ? EXIT_BROKEN : !v.everyCopyRan ? EXIT_INCOMPLETE : EXIT_CLEAN;
}

void PrintTable(const RunResult& run, FILE* out) {
    // The first five columns stay where scripts read them.
    fprintf(out, "%-4s %-8s %-14s %10s %9s  %-12s %8s  %s\n", "copy", "program", "ID", "loops", "loops/s", "host",
            "1st-sign", "counters");
    long long total[RUN_COUNTERS] = {};
    double totalRate = 0;
    double firstSign = -1;
    for (size_t i = 0; i < run.copies.size(); i++) {
        const CopyResult& r = run.copies[i];
        std::string events;
        for (int k = 1; k < COUNTER_COUNT; k++) {
            if (r.counters[k] == 0) continue;
            events += (events.empty() ? "" : ", ") + CounterShortName(k) + " " + std::to_string(r.counters[k]);
            total[k] += r.counters[k];
        }
        total[0] += r.counters[0];
        if (!r.haveCounters && !r.countersFromScreen) events = "-";
        // The counters column stays "name N, name N": what qualifies them
        // goes on the lines under the row.
        std::string explained;
        for (const SignCount& sc : r.signs)
            if (sc.explained > 0)
                explained += (explained.empty() ? "" : ", ") + std::to_string(sc.explained) + " " + CounterShortName(sc.counter);
        std::string rate = "-";
        if (r.loopsPerSecond >= 0) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.1f%s", r.loopsPerSecond, r.rateOwnLifetime ? "*" : "");
            rate = buf;
            totalRate += r.loopsPerSecond;
        }
        std::string sign = r.firstSign >= 0 ? Seconds(r.firstSign, true) : "-";
        if (r.firstSign >= 0 && (firstSign < 0 || r.firstSign < firstSign)) firstSign = r.firstSign;
        std::string id = r.signature.empty() ? r.id : r.signature;
        fprintf(out, "%-4d %-8s %-14s %10lld %9s  %-12s %8s  %s\n", r.index, r.program.c_str(), id.c_str(),
                r.counters[0], rate.c_str(), r.host.empty() ? "here" : r.host.c_str(), sign.c_str(), events.c_str());
        if (!explained.empty()) fprintf(out, "     explained by forced errors: %s\n", explained.c_str());
        if (r.countersFromScreen) fprintf(out, "     counters from its last running screen (no statistics block)\n");
        if (r.starved)
            fprintf(out, "     starved: only %lld cycles in the common window, %lld with the lock: others held it\n",
                    r.windowLoops, r.counters[RC_LOOPS] - r.counters[RC_CONTENTION]);
        if (!r.problem.empty()) {
            fprintf(out, "     copy %d (%s %s%s): %s\n", r.index, r.program.c_str(), id.c_str(),
                    r.host.empty() ? "" : (" on " + r.host).c_str(), r.problem.c_str());
        }
        if (r.rateOwnLifetime && r.loopsPerSecond >= 0)
            fprintf(out, "     * no running screen: loops per second over its own run\n");
        if (!r.problem.empty() && i < copies.size() && copies[i].kind != 2) {
            // Its last screen lines say what the program said.
            std::string clean;
            for (char ch : copies[i].proc.output) {
                if (ch == '\r') continue;
                clean += ch == '\033' ? '^' : ch;
            }
            size_t end = clean.find_last_not_of(" \n");
            if (end != std::string::npos) {
                clean.erase(end + 1);
                size_t at = clean.size();
                for (int n = 0; n < 3 && at != std::string::npos && at > 0; n++) at = clean.rfind('\n', at - 1);
                std::istringstream lines(at == std::string::npos ? clean : clean.substr(at + 1));
                std::string l;
                while (std::getline(lines, l)) fprintf(out, "       | %s\n", l.c_str());
            }
        }
    }
    std::string events;
    for (int k = 1; k < COUNTER_COUNT; k++)
        if (total[k]) events += (events.empty() ? "" : ", ") + CounterShortName(k) + " " + std::to_string(total[k]);
    char rate[32];
    snprintf(rate, sizeof rate, "%.1f", totalRate);
    fprintf(out, "%-4s %-8s %-14s %10lld %9s  %-12s %8s  %s\n", "all", "", "", total[0], rate, "",
            firstSign >= 0 ? Seconds(firstSign, true).c_str() : "-", events.empty() ? "none" : events.c_str());
    char window[128];
    snprintf(window, sizeof window, "common window: %.1f s (loops/s are over it)", run.windowEnd - run.windowStart);
    fprintf(out, "%s\n", window);
    for (const std::string& u : run.verdict.unchecked) fprintf(out, "not checked: %s\n", u.c_str());
    for (const std::string& l : run.verdict.lines) fprintf(out, "%s\n", l.c_str());
}
