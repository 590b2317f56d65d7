// The run driver's readers, on the texts they read: the copy grammar, the
// running screen as it arrives over a terminal, the log's statistics block,
// and the signs in the log that forced errors do or do not explain.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "tests/support/report_labels.h"
#include "tools/tarvelrun/driver.h"

namespace {

// --- the copy grammar ---

struct GrammarCase {
    const char* text;
    bool ok;
    const char* program;
    const char* id;
    const char* host;
    const char* path;
    const char* why;  // part of the problem line when !ok
};

const GrammarCase grammar[] = {
    {"TarvelD", true, "TarvelD", "", "", "", ""},
    {"TarvelO=LAB4", true, "TarvelO", "LAB4", "", "", ""},
    {"TarvelW=X@pc4", true, "TarvelW", "X", "pc4", "", ""},
    {"TarvelD@alice@pc4.lab:/mnt/s/L.LCK", true, "TarvelD", "", "alice@pc4.lab", "/mnt/s/L.LCK", ""},
    // The test path is last and may hold '@' and ':' itself.
    {"TarvelD=A:/x:y@z/L.LCK", true, "TarvelD", "A", "", "/x:y@z/L.LCK", ""},
    {"TarvelO=B@[fe80::1%eth0]:rel/L.LCK", true, "TarvelO", "B", "[fe80::1%eth0]", "rel/L.LCK", ""},
    {"TarvelD=$(id);'\"", true, "TarvelD", "$(id);'\"", "", "", ""},
    // A host must never reach ssh as an option or carry shell syntax.
    {"TarvelD@-oProxyCommand=x", false, "", "", "", "", "host name"},
    {"TarvelD@pc4;reboot", false, "", "", "", "", "host name"},
    {"TarvelD@`x`@pc4", false, "", "", "", "", "user name"},
    {"TarvelD@[fe80::1", false, "", "", "", "", "']'"},
    {"TarvelD@", false, "", "", "", "", "host name"},
    {"TarvelD=", false, "", "", "", "", "1 to 30"},
    {"TarvelD=1234567890123456789012345678901", false, "", "", "", "", "1 to 30"},
    {"TarvelD=a\tb", false, "", "", "", "", "printable"},
    {"TarvelD:", false, "", "", "", "", "empty"},
    {"TarvelD:/a\rb", false, "", "", "", "", "printable"},
    {"tarveld", false, "", "", "", "", "unknown program name 'tarveld'"},
    {"TarvelX=A@pc", false, "", "", "", "", "unknown program name 'TarvelX'"},
};

TEST(CopyGrammar, EachFormParsesOrIsRefusedWithItsReason) {
    for (const GrammarCase& g : grammar) {
        SCOPED_TRACE(g.text);
        CopyArg s;
        std::string why;
        ASSERT_EQ(ParseCopyArg(g.text, s, why), g.ok) << why;
        if (g.ok) {
            EXPECT_EQ(s.program, g.program);
            EXPECT_EQ(s.id, g.id);
            EXPECT_EQ(s.host, g.host);
            EXPECT_EQ(s.testPath, g.path);
        } else {
            EXPECT_NE(why.find(g.why), std::string::npos) << why;
        }
    }
}

TEST(ShellQuote, EveryByteStaysInOneWord) {
    std::string word = "a b'c\"$(x)`y`;\\\n*";
    std::string out;
    FILE* p = popen(("printf '%s' " + ShellQuote(word)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, word);
}

// --- the running screen ---

std::string Screen(long long loops, long long unexpected, bool running = true) {
    const auto& labels = reportLabelTexts;
    // As a terminal delivers it: a clear, and every line end as CR LF.
    std::string s = "\033[H\033[2J";
    s += running ? "TarvelD v1.10 Revision 13   (c)\r\nPress any key to terminate. \r\n\r\n"
                 : "\r\nLock testing has ended. \r\n\r\n";
    s += "Signature: \"DOSA\"\t\t\tElapsed time   0.02 minutes \r\n";
    for (int i = 0; i < 20; i++) {
        long long v = i == 0 ? loops : i == 8 ? unexpected : 0;
        s += std::string(labels[i]) + std::to_string(v) + " \r\n";
    }
    return s;
}

TEST(RunningScreen, EachCompleteReportIsOneReadingAndAPartOneWaits) {
    std::string text = Screen(10, 0) + Screen(2147483647, 3);
    std::vector<ScreenSample> samples;
    size_t from = 0;
    // Cut inside the last value's line end: nothing of the second report yet.
    std::string cut = text.substr(0, text.size() - 2);
    EXPECT_EQ(ParseScreens(cut, from, samples, 1.0), 1);
    EXPECT_EQ(ParseScreens(text, from, samples, 2.0), 1);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].counters[RC_LOOPS], 10);
    EXPECT_EQ(samples[0].t, 1.0);
    EXPECT_EQ(samples[1].counters[RC_LOOPS], 2147483647);
    EXPECT_EQ(samples[1].counters[RC_UNEXPECTED], 3);
    EXPECT_EQ(ParseScreens(text, from, samples, 3.0), 0);  // nothing read twice
}

TEST(RunningScreen, AReportBrokenByOtherOutputIsSkipped) {
    // A failed operation's own screen line between two counters.
    std::string bad = Screen(7, 0);
    size_t at = bad.find("Number of seek errors");
    bad.insert(at, "Read failed handle 5: 80 40\r\n");
    std::string text = bad + Screen(9, 0, false);
    std::vector<ScreenSample> samples;
    size_t from = 0;
    EXPECT_EQ(ParseScreens(text, from, samples, 0), 1);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].counters[RC_LOOPS], 9);
}

// --- the log ---

std::string Block(int lines) {
    std::string s = "\nSignature: \"DOSA\"\nElapsed time   0.05 minutes\n";
    const auto& names = reportLabelTexts;
    for (int i = 0; i < lines; i++) s += std::string(names[i]) + std::to_string(i * 11) + "\n";
    return s + "\n";
}

TEST(StatisticsBlock, OnlyAWholeBlockCounts) {
    long long c[RUN_COUNTERS] = {};
    EXPECT_TRUE(ParseStatistics("Mon Jan 03 14:05:09 1994 BEGIN\n" + Block(20), c));
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[19], 19 * 11);
    long long d[RUN_COUNTERS] = {};
    // A log that filled up in the middle of its block.
    EXPECT_FALSE(ParseStatistics(Block(13), d));
    EXPECT_FALSE(ParseStatistics("Mon Jan 03 14:05:09 1994 Second lock t", d));
    EXPECT_EQ(d[0], 0);
}

// A dump row by row as the log writes it.
std::string Dump(const std::string& bytes) {
    std::string out;
    for (size_t r = 0; r < bytes.size(); r += 16) {
        char line[80];
        int n = 0;
        for (int k = 0; k < 16; k++) {
            if (r + k < bytes.size()) n += snprintf(line + n, sizeof line - n, "%02X ", (unsigned char)bytes[r + k]);
            else n += snprintf(line + n, sizeof line - n, "   ");
            if (k == 7) n += snprintf(line + n, sizeof line - n, "- ");
        }
        n += snprintf(line + n, sizeof line - n, "  \"");
        for (int k = 0; k < 16; k++) {
            unsigned char ch = r + k < bytes.size() ? (unsigned char)bytes[r + k] : ' ';
            line[n++] = r + k < bytes.size() && (ch < 32 || ch == 255) ? '.' : (char)ch;
        }
        line[n++] = '"';
        line[n] = 0;
        out += line;
        out += "\n";
    }
    return out + "\n";
}

// A guard dump around `read`: n + 1 pattern bytes each side.
std::string Guarded(std::string read, size_t n) {
    read.resize(n, 'q');
    std::string g;
    for (size_t i = 0; i < 3 * n + 2; i++) g += (char)((i + 32) % 256);
    g.replace(n + 1, n, read);
    return Dump(g);
}

std::string Line(const char* msg) { return std::string("Mon Jan 03 14:05:09 1994 ") + msg + "\n"; }

struct SignCase {
    const char* name;
    std::string log;
    int kind;
    long long counted, explainedWithForce;
};

TEST(ForcedErrors, OnlyWhatAForcedErrorExplainsIsExpected) {
    const std::string own = "DOSA";
    const size_t forcedLength = own.size() + 17;  // " FORCE LOCK ERROR"
    const SignCase cases[] = {
        {"a left-behind forced signature in record A", Line("Signature error") + Guarded("DOSB FORCE SIGNATURE ERROR", 80),
         RC_UNEXPECTED, 1, 1},
        {"a signature written without its lock, seen in record A",
         Line("Signature error") + Guarded("OS2C FORCE LOCK ERROR", 80), RC_UNEXPECTED, 1, 1},
        {"a plain foreign signature", Line("Signature error") + Guarded("DOSB", 80), RC_UNEXPECTED, 1, 0},
        {"FORCE text in another record", Line("Misplaced signature") + Guarded("DOSB FORCE SIGNATURE ERROR", 80),
         RC_MISPLACED, 1, 0},
        {"signs in a cycle of ours that skipped its lock",
         Line("Forced Lock Error") + Line("Signature error") + Guarded("DOSB", 80) + Line("Misplaced signature") +
             Guarded("xx", 80) + Line("Forced Lock Error"),
         RC_UNEXPECTED, 1, 1},
        {"that cycle's own read-backs: the signature's and the restore's",
         Line("Forced Lock Error") + Line("Forced Lock Error") + Guarded("DOSB", forcedLength) + Guarded("DOSB", 80),
         RC_READBACK, 2, 2},
        {"a read-back after that cycle is over",
         Line("Forced Lock Error") + Line("Forced Lock Error") + Guarded("DOSB", 80) + Guarded("DOSB", own.size()),
         RC_READBACK, 2, 1},
        {"a sign after the skipping cycle's validation failed",
         Line("Forced Lock Error") + Line("Read failed handle 5: 80 40") + Line("Signature error") + Guarded("DOSB", 80),
         RC_UNEXPECTED, 1, 0},
        {"a read-back that met a copy writing without its lock", Guarded("OS2C FORCE LOCK ERROR", own.size() + 22),
         RC_READBACK, 1, 1},
        {"a read-back that met a forced signature written under a lock",
         Guarded("OS2C FORCE SIGNATURE ERROR", own.size() + 22), RC_READBACK, 1, 0},
        {"a passing second lock", Line("Second lock returned success 1"), RC_SECOND_LOCK, 1, 0},
        {"a version dump is no sign", Line("Database version error: Read()") + Guarded("v1.10", 6), RC_READBACK, 0, 0},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool force : {false, true}) {
            LogSigns s = FindSigns(c.log, force, own);
            EXPECT_EQ(s.counted[c.kind], c.counted);
            EXPECT_EQ(s.explained[c.kind], force ? c.explainedWithForce : 0) << (force ? "forced errors on" : "off");
            long long unexplained = 0;
            for (const LogSign& u : s.unexplained) unexplained += u.kind == c.kind;
            EXPECT_EQ(unexplained, c.counted - s.explained[c.kind]);
        }
    }
}

}  // namespace

namespace {

// --- rates and starvation over the common window ---

// A copy that ran its test from `began` to `ended` (run time), with
// readings of its loops at the given times and its final count.
Copy Ran(const char* signature, double began, double ended, std::vector<std::pair<double, long long>> readings,
         long long finalLoops, long long contentions = 0) {
    Copy c;
    c.kind = 0;
    c.host = &HostNamed("");
    c.r.program = "TarvelD";
    c.r.signature = signature;
    c.testSince = runStart + began;
    c.endedNow = runStart + ended;
    c.phase = PH_DONE;
    for (auto [t, loops] : readings) {
        ScreenSample s;
        s.t = runStart + t;  // as the loop records them, before Judge
        s.counters[RC_LOOPS] = loops;
        c.r.samples.push_back(s);
    }
    c.r.haveCounters = true;
    c.r.counters[RC_LOOPS] = finalLoops;
    c.r.counters[RC_CONTENTION] = contentions;
    return c;
}

TEST(CommonWindow, RatesCountOnlyTheLoopsInsideIt) {
    runStart = 1000;
    endAsked = runStart + 10;
    copies.clear();
    // Began 4 s before the window, alone and fast (8000 loops by its start);
    // 1000 a second inside it, where its own lifetime would say 1276.
    copies.push_back(Ran("DOSEARLY", -4, 10.5, {{0, 8000}, {5, 13000}, {10, 18000}}, 18500));
    // Began with the window, 500 a second, its last reading late.
    copies.push_back(Ran("DOSLATE", 0, 10.5, {{2, 1000}, {8, 4000}}, 5250));
    // Held back by the others: 3 cycles, none with the lock.
    copies.push_back(Ran("DOSSTARVED", -1, 10.5, {}, 3, 3));
    RunResult run;
    Judge(run);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_DOUBLE_EQ(run.windowEnd - run.windowStart, 10);
    EXPECT_NEAR(copies[0].r.loopsPerSecond, 1000, 1e-6);
    EXPECT_EQ(copies[0].r.windowLoops, 10000);
    EXPECT_NEAR(copies[1].r.loopsPerSecond, 500, 1e-6);
    EXPECT_FALSE(copies[0].r.starved);
    EXPECT_FALSE(copies[1].r.starved);
    EXPECT_TRUE(copies[2].r.starved);
    EXPECT_TRUE(copies[2].r.rateOwnLifetime);  // no running screen
    EXPECT_EQ(copies[0].r.samples.front().t, 0);  // readings are in run time now
    copies.clear();
    runStart = endAsked = 0;
}

// A log line stamped `offset` seconds from now, as the programs stamp them.
std::string StampedLine(long offset, const char* msg) {
    time_t t = time(nullptr) + offset;
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", localtime(&t));
    return std::string(buf) + " " + msg + "\n";
}

struct FirstSignCase {
    const char* name;
    std::vector<std::pair<double, long long>> screens;  // run time, unexpected signatures shown
    long stampOffset;  // the "Signature error" line, seconds from now; 0: no log
    double expected, tolerance;
};

TEST(FirstSign, IsTheFirstReadingOrStampThatShowedIt) {
    // The run's clock started half a second ago; the copy ran from 2 s before
    // it, when the first copies were already cycling, to 10.5 s.
    const FirstSignCase cases[] = {
        {"on a screen read before the clock started", {{-0.6, 1}, {0.4, 5}, {1.4, 9}}, 0, 0, 0},
        {"on a screen in the first second", {{-0.6, 0}, {0.2, 2}, {1.2, 4}}, 0, 0.2, 1e-9},
        {"on a later screen", {{-0.6, 0}, {0.4, 0}, {3.4, 1}}, 0, 3.4, 1e-9},
        // Stamps have whole seconds: one in the second before the clock.
        {"only in a log line stamped before the clock", {}, -1, 0, 0},
        {"only in a log line stamped later", {}, 3, 3.5, 1.01},
        {"only in the final counters", {}, 0, 10.5, 1e-9},
    };
    for (const FirstSignCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        runStart = Now() - 0.5;
        endAsked = runStart + 10;
        copies.clear();
        Copy c;
        c.kind = 0;
        c.host = &HostNamed("");
        c.r.program = "TarvelD";
        c.r.signature = "DOSA";
        c.testSince = runStart - 2;
        c.endedNow = runStart + 10.5;
        c.phase = PH_DONE;
        for (auto [t, unexpected] : fc.screens) {
            ScreenSample s;
            s.t = runStart + t;
            s.counters[RC_LOOPS] = 100 * (long long)(t + 3);
            s.counters[RC_UNEXPECTED] = unexpected;
            c.r.samples.push_back(s);
        }
        if (fc.stampOffset != 0) {
            c.haveLog = true;
            c.logText = StampedLine(-5, "BEGIN") + StampedLine(fc.stampOffset, "Signature error") + Guarded("DOSB", 80);
        }
        c.r.haveCounters = true;
        c.r.counters[RC_LOOPS] = 1400;
        c.r.counters[RC_UNEXPECTED] = 9;
        copies.push_back(c);
        RunResult run;
        Judge(run);
        const CopyResult& r = copies[0].r;
        ASSERT_EQ(r.signs.size(), 1u);
        EXPECT_EQ(r.signs[0].count, 9);
        EXPECT_NEAR(r.signs[0].firstSign, fc.expected, fc.tolerance);
        EXPECT_NEAR(r.firstSign, fc.expected, fc.tolerance);
        EXPECT_NEAR(run.verdict.lockingFirstSign, fc.expected, fc.tolerance);
    }
    copies.clear();
    runStart = endAsked = 0;
}

TEST(ProbeVerdict, NamesEachProbeWhereOneHostRunsOnePerTestPath) {
    runStart = Now() - 5;
    endAsked = runStart + 5;
    copies.clear();
    copies.push_back(Ran("DOSA", 0, 5, {{1, 100}, {4, 400}}, 500));
    RunResult run;
    run.probe.enabled = run.probe.ran = true;
    // Two mounts here, one probe on each; only the second saw stale data,
    // and both lost updates (which no single probe sees).
    const char* sides[] = {"/mnt/a/L.LCK.probe", "/mnt/b/L.LCK.probe"};
    for (int i = 0; i < 2; i++) {
        ProbeHost h;
        h.writer = i == 0 ? "p1-here" : "p2-here";
        h.sideFile = sides[i];
        h.started = true;
        h.line = "probe result";
        h.stale = i == 0 ? 0 : 7;
        run.probe.hosts.push_back(h);
    }
    run.probe.stale = 7;
    run.probe.lost = 3;
    run.probe.firstSign = 1.5;
    Judge(run);
    ASSERT_EQ(run.verdict.lines.size(), 2u);
    EXPECT_EQ(run.verdict.lines[1],
              "verdict: DATA COHERENCE FAILED: 7 stale reads (probe p2-here); 3 lost updates (probe p1-here, "
              "probe p2-here); first sign after 1.5 s");
    copies.clear();
    runStart = endAsked = 0;
}

}  // namespace

#include "log/counters.h"

namespace {

TEST(CounterPlaces, TheDriversNamesAreTheTablesPlaces) {
    const std::pair<int, const char*> places[] = {
        {RC_LOOPS, "loopCount"},          {RC_REPAIR, "repairFileError"},     {RC_CONTENTION, "lockContention"},
        {RC_SPIN_LOCK, "spinLock"},       {RC_SECOND_LOCK, "secondLockError"}, {RC_FORCED_LOCK, "forcedLockError"},
        {RC_UNLOCK, "unlockError"},       {RC_SPIN_UNLOCK, "spinUnLock"},     {RC_UNEXPECTED, "unexpectedSignature"},
        {RC_FORCED_SIG, "forcedSignatureError"}, {RC_MISPLACED, "misplacedSignature"},
        {RC_READBACK, "readbackCheckError"},
    };
    EXPECT_EQ(RUN_COUNTERS, COUNTER_COUNT);
    for (auto [place, name] : places) EXPECT_EQ(place, CounterIndex(name)) << name;
}

}  // namespace

// --- the child helper, at the kernel's boundary ---

namespace {

// What a child sees of its open descriptors, as the kernel lists them.
std::string OpenDescriptors(const ChildOptions& o) {
    Job job;
    std::string why;
    EXPECT_TRUE(StartChild(job, {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done"}, o, &why))
        << why;
    WatchJob(&job);
    double until = Now() + 10;
    while ((!job.exited || job.fd >= 0) && Now() < until) Pump(20);
    ForgetJob(&job);
    return job.output;
}

}  // namespace

TEST(ChildHelper, AChildHasOnlyItsOwnThreeDescriptorsWhateverRunsBesideIt) {
    // Children that keep their terminal and pipes open beside it: none of
    // theirs may leak into a later child (a copy's terminal held open by
    // another child never gets its hang-up).
    std::vector<Job> others(3);
    ChildOptions pty;
    pty.io = CHILD_PTY;
    ChildOptions fed;
    fed.stdinPipe = true;
    ASSERT_TRUE(StartChild(others[0], {"sleep", "30"}, pty, nullptr));
    ASSERT_TRUE(StartChild(others[1], {"sleep", "30"}, fed, nullptr));
    ASSERT_TRUE(StartChild(others[2], {"sleep", "30"}, ChildOptions(), nullptr));
    struct Case {
        const char* name;
        ChildOptions o;
    };
    ChildOptions quiet;
    quiet.io = CHILD_PIPE_QUIET;
    for (const Case& c : {Case{"pipe", ChildOptions()}, Case{"terminal", pty}, Case{"input pipe", fed}, Case{"quiet", quiet}}) {
        std::string seen = OpenDescriptors(c.o);
        // Its own 0, 1, 2, and the folder its glob reads: nothing of the
        // others, nor what the driver itself was given open.
        EXPECT_EQ(seen, "0 1 2 3 ") << c.name;
    }
    for (Job& j : others) SignalGroup(j, SIGKILL);
    EndChildren();
}

TEST(ChildHelper, EndChildrenEndsWhatAChildLeftInItsGroup) {
    // A child that leaves a process of its own behind and ends: the group
    // is ended with it.
    Job job;
    ASSERT_TRUE(StartJob(job, {"/bin/sh", "-c", "sleep 30 & echo $!"}));
    WatchJob(&job);
    double until = Now() + 10;
    while ((!job.exited || job.fd >= 0) && Now() < until) Pump(20);
    ForgetJob(&job);
    pid_t left = (pid_t)atol(job.output.c_str());
    ASSERT_GT(left, 0) << job.output;
    EndChildren();
    // Reaped by whoever is its parent now; it is gone or a zombie.
    std::string stat;
    for (int i = 0; i < 100; i++) {
        FILE* f = fopen(("/proc/" + std::to_string(left) + "/stat").c_str(), "r");
        if (!f) break;
        char buf[512] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        stat.assign(buf, n);
        if (stat.find(") Z") != std::string::npos) break;
        usleep(20000);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}
