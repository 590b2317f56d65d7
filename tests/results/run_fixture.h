// A run of three copies on two workstations, made by hand: two console
// copies with a running screen read every second (one of them with signs
// of broken locking), a TarvelW copy without one, and two probes of which
// one read stale data. The results tests render it.
#pragma once

#include <cmath>
#include <string>

#include "tools/verdict/run.h"

// An ID a user could type that means something to HTML, to gnuplot's
// strings and to a shell.
inline const char* HostileId() { return "<b>\"q'&`touch PWNED`"; }

// Returns a fresh run by value, so a test can alter its own without touching another's. Nothing is
// computed from the copies by the real judging code: totals, first signs and verdict lines are set
// by hand here, so a number changed in one place must be changed in the others. Tests also index
// into the result: copies[0] is DOSD1, copies[1] has the hostile ID, copies[2] is WINW1, and
// probe.hosts[1] is lab2.
inline RunResult FixtureRun() {
    RunResult run;
    run.settings.testFile = "/mnt/share/LOCKTST.LCK";
    run.settings.logDir = "out/run1";
    run.settings.seconds = 20;
    run.startedAt = "2026-12-24T12:00:00Z";
    run.windowStart = 0;
    run.windowEnd = 20;
    run.seconds = 21.5;

    const struct {
        const char* program;
        const char* id;
        const char* sig;
        const char* host;
        double rate;
    } copies[] = {
        {"TarvelD", "D1", "DOSD1", "", 2400},
        {"TarvelO", HostileId(), "OS2", "lab2", 1500},
        {"TarvelW", "W1", "WINW1", "lab2", 40},
    };
    int index = 0;
    for (const auto& c : copies) {
        CopyResult r;
        r.index = ++index;
        r.given = std::string(c.program) + "=" + c.id;
        r.host = c.host;
        r.program = c.program;
        r.id = c.id;
        // The second copy's signature carries the hostile text too, so escaping is tested on
        // signatures as well as on IDs.
        r.signature = std::string(c.sig) + (index == 2 ? c.id : "");
        r.testPath = run.settings.testFile;
        r.logPath = "out/run1/" + std::string(c.program) + "-" + c.id + ".log";
        r.localLog = r.logPath;
        r.status = COPY_CLEAN_END;
        r.exitStatus = 0;
        r.haveCounters = true;
        r.startedAt = -0.5 * index;
        r.endedAt = 20.4;
        if (index < 3) {
            for (int t = 0; t <= 20; t++) {
                ScreenSample s;
                // Each copy's readings are shifted by 0.2 s per index: the first copy has -0.2,
                // 0.8 ... 19.8 and the second -0.4, 0.6 ... 19.6. The first reading thus falls
                // before the window starts at 0.
                s.t = t - 0.2 * index;
                // A dip at 10 s, as when another copy holds the lock.
                s.counters[CNT_LOOPS] = static_cast<long long>(c.rate * t - (t > 10 ? 0.4 * c.rate : 0));
                s.counters[CNT_CONTENTION] = t * 3;
                if (index == 2) {
                    // Seen at t - 0.4, the steps at 7 and 12 come at 6.6 s and 11.6 s, the times
                    // given again in the signs and the verdict below.
                    s.counters[CNT_UNEXPECTED] = t >= 7 ? (t >= 15 ? 3 : 1) : 0;
                    s.counters[CNT_READBACK] = t >= 12 ? 2 : 0;
                }
                r.samples.push_back(s);
            }
            // The dip leaves the first copy at 2400 * 20 - 960 = 47040 loops, so 2352 a second
            // over the 20 s window.
            r.counters[CNT_LOOPS] = r.samples.back().counters[CNT_LOOPS];
            r.windowLoops = r.counters[CNT_LOOPS];
            r.loopsPerSecond = r.counters[CNT_LOOPS] / 20.0;
        } else {
            r.counters[CNT_LOOPS] = 840;
            r.counters[CNT_MISPLACED] = 1;
            r.loopsPerSecond = 40.0;
            // With no readings there is no count for the window, so this rate is marked as one
            // over the copy's own lifetime.
            r.rateOwnLifetime = true;
            r.signs.push_back({CNT_MISPLACED, 1, 0, 9.0});
            r.firstSign = 9.0;
        }
        // Equals the last reading of the copies that have them, 20 * 3.
        r.counters[CNT_CONTENTION] = 60;
        if (index == 2) {
            r.counters[CNT_UNEXPECTED] = 3;
            r.counters[CNT_READBACK] = 2;
            r.signs.push_back({CNT_UNEXPECTED, 3, 0, 6.6});
            r.signs.push_back({CNT_READBACK, 2, 0, 11.6});
            r.firstSign = 6.6;
        }
        run.copies.push_back(r);
    }

    run.probe.enabled = true;
    run.probe.ran = true;
    ProbeHost here;
    here.writer = "here";
    here.sideFile = "/mnt/share/LOCKTST.LCK.probe";
    here.started = true;
    here.increments = 5000;
    here.high = 9100;
    here.line =
        "tarvel-probe writer=here increments=5000 stale=4 first-stale=3.200 damaged=0 errors=0 "
        "high=9100 contentions=10 seconds=20.000";
    here.stale = 4;
    here.firstStale = 3.2;
    here.seconds = 20;
    // Starts as a copy of the first probe, so a field set above and not reset below, such as the
    // side file or high, is shared by both.
    ProbeHost lab2 = here;
    lab2.host = "lab2";
    lab2.writer = "lab2";
    lab2.increments = 4200;
    lab2.stale = 0;
    // -1 stands for no such moment; the result line shows it as "-".
    lab2.firstStale = -1;
    lab2.line =
        "tarvel-probe writer=lab2 increments=4200 stale=0 first-stale=- damaged=0 errors=0 "
        "high=9100 contentions=12 seconds=20.000";
    run.probe.hosts = {here, lab2};
    run.probe.increments = 9200;
    run.probe.high = 9100;
    // The two probes made 5000 + 4200 = 9200 increments but the highest value is 9100, so 100 were
    // lost.
    run.probe.lost = 100;
    run.probe.stale = 4;
    run.probe.firstSign = 3.2;
    run.probe.clean = false;

    Verdict& v = run.verdict;
    v.lockingBroken = true;
    v.lockingFirstSign = 6.6;
    // Takes the signature from copies[1], so the copies must already be filled in.
    v.lockingSigns = {{"unexpected signatures", 3, {run.copies[1].signature}, 6.6, {}},
                      {"misplaced signatures", 1, {"WINW1"}, 9.0, {}},
                      {"readback verify errors", 2, {run.copies[1].signature}, 11.6, {}}};
    v.coherenceChecked = true;
    v.coherenceBroken = true;
    v.coherenceFirstSign = 3.2;
    // Lost updates have no time of their own, so the first sign of broken coherence is the stale
    // read at 3.2 s.
    v.coherenceSigns = {{"stale reads", 4, {"here"}, 3.2, {}}, {"lost updates", 100, {}, -1, {}}};
    v.lines = {
        "locking: BROKEN: 3 unexpected signatures, 1 misplaced signatures, 2 readback verify errors "
        "(first at 6.6 s)",
        "data coherence: BROKEN: 4 stale reads, 100 lost updates (first at 3.2 s)"};
    v.unchecked = {"TarvelW W1 has no running screen: its signs have only their first time"};
    run.exitStatus = EXIT_BROKEN;
    return run;
}
