// The run driver's readers, on the texts they read: the copy grammar, the
// running screen as it arrives over a terminal, the log's statistics block,
// and the signs in the log that forced errors do or do not explain.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "tests/matrix/log_text.h"
#include "tests/support/report_labels.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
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

// A TarvelW beside console copies is starved by design: the driver warns
// before the start, and only then.
TEST(CopyMix, ATarvelWBesideConsoleCopiesIsWarnedOfBeforeTheStart) {
    struct {
        std::vector<int> kinds;  // 0 TarvelD (or .exe), 1 TarvelO, 2 TarvelW
        bool warned;
    } cases[] = {
        {{0, 0, 1, 1, 2}, true}, {{0, 2}, true}, {{2, 2}, false}, {{0, 1, 0}, false}, {{2}, false},
    };
    for (const auto& c : cases) {
        std::vector<Copy> all(c.kinds.size());
        for (size_t i = 0; i < all.size(); i++) all[i].kind = c.kinds[i];
        std::string warning = StarvingMixWarning(all);
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
        if (c.warned) {
            EXPECT_EQ(warning,
                      "TarvelW beside console copies will be starved of the lock: its pause between lock "
                      "attempts lasts to the next calendar second, theirs a tenth of one, and they relock "
                      "before its next attempt; to test Windows clients, run TarvelW copies among "
                      "themselves, or TarvelD.exe copies");
        }
    }
}

TEST(ShellQuote, EveryByteStaysInOneWord) {
    std::string word = "a b'c\"$(x)`y`;\\\n*";
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "printf '%s' " + ShellQuote(word)}, "", 10).out, word);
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
    EXPECT_EQ(samples[0].counters[CNT_LOOPS], 10);
    EXPECT_EQ(samples[0].t, 1.0);
    EXPECT_EQ(samples[1].counters[CNT_LOOPS], 2147483647);
    EXPECT_EQ(samples[1].counters[CNT_UNEXPECTED], 3);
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
    EXPECT_EQ(samples[0].counters[CNT_LOOPS], 9);
}

// --- the log ---

std::string Block(int lines) {
    std::string s = "\nSignature: \"DOSA\"\nElapsed time   0.05 minutes\n";
    const auto& names = reportLabelTexts;
    for (int i = 0; i < lines; i++) s += std::string(names[i]) + std::to_string(i * 11) + "\n";
    return s + "\n";
}

TEST(StatisticsBlock, OnlyAWholeBlockCounts) {
    long long c[COUNTER_COUNT] = {};
    EXPECT_TRUE(ParseStatistics("Mon Jan 03 14:05:09 1994 BEGIN\n" + Block(20), c));
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[19], 19 * 11);
    long long d[COUNTER_COUNT] = {};
    // A log that filled up in the middle of its block.
    EXPECT_FALSE(ParseStatistics(Block(13), d));
    EXPECT_FALSE(ParseStatistics("Mon Jan 03 14:05:09 1994 Second lock t", d));
    EXPECT_EQ(d[0], 0);
}

// The programs append to their logs: a log that holds an earlier run is read
// from this run's first line on (the console programs' BEGIN, TarvelW's test
// file), so that the earlier run's failed requests and signs are not this
// run's.
TEST(AppendedLog, OnlyThisRunsPartIsRead) {
    TempDir dir("tarvel-appended-log");
    const struct {
        const char* first;  // the first line a run writes
    } cases[] = {{"TarvelD v1.10 Revision 13 BEGIN"}, {"Lockfile name: N:\\LOCKTST.LCK"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.first);
        const std::string earlier = std::string("Mon Jan 03 14:05:09 1994 ") + k.first +
                                    "\r\n"
                                    "Mon Jan 03 14:05:10 1994 Read error 5 on file handle 3\r\n"
                                    "Mon Jan 03 14:05:10 1994 Signature error\r\n";
        const std::string now = std::string("Mon Jan 03 15:00:00 1994 ") + k.first +
                                "\r\n"
                                "Mon Jan 03 15:00:00 1994 Second lock testing is on.\r\n";
        std::string path = dir.File("TarvelD-A.log");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs((earlier + Block(20) + now + Block(20)).c_str(), f);
        ASSERT_EQ(fclose(f), 0);
        Copy c;
        Host here;
        c.host = &here;
        c.r.logPath = path;
        ReadLog(c);
        ASSERT_TRUE(c.haveLog);
        EXPECT_EQ(c.logText.rfind(std::string("Mon Jan 03 15:00:00 1994 ") + k.first + "\n", 0), 0u);
        LogSigns found = FindSigns(c.logText, false, "DOSA");
        EXPECT_EQ(found.ioLines, 0);
        EXPECT_TRUE(found.unexplained.empty());
        EXPECT_TRUE(c.r.haveCounters);
    }
}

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
        {"a left-behind forced signature in record A",
         Line("Signature error") + Guarded("DOSB FORCE SIGNATURE ERROR", 80), CNT_UNEXPECTED, 1, 1},
        {"a signature written without its lock, seen in record A",
         Line("Signature error") + Guarded("OS2C FORCE LOCK ERROR", 80), CNT_UNEXPECTED, 1, 1},
        {"a plain foreign signature", Line("Signature error") + Guarded("DOSB", 80), CNT_UNEXPECTED, 1, 0},
        {"FORCE text in another record",
         Line("Misplaced signature") + Guarded("DOSB FORCE SIGNATURE ERROR", 80), CNT_MISPLACED, 1, 0},
        {"signs in a cycle of ours that skipped its lock",
         Line("Forced Lock Error") + Line("Signature error") + Guarded("DOSB", 80) +
             Line("Misplaced signature") + Guarded("xx", 80) + Line("Forced Lock Error"),
         CNT_UNEXPECTED, 1, 1},
        {"that cycle's own read-backs: the signature's and the restore's",
         Line("Forced Lock Error") + Line("Forced Lock Error") + Guarded("DOSB", forcedLength) +
             Guarded("DOSB", 80),
         CNT_READBACK, 2, 2},
        {"a read-back after that cycle is over",
         Line("Forced Lock Error") + Line("Forced Lock Error") + Guarded("DOSB", 80) +
             Guarded("DOSB", own.size()),
         CNT_READBACK, 2, 1},
        {"a sign after the skipping cycle's validation failed",
         Line("Forced Lock Error") + Line("Read failed handle 5: 80 40") + Line("Signature error") +
             Guarded("DOSB", 80),
         CNT_UNEXPECTED, 1, 0},
        {"a read-back that met a copy writing without its lock",
         Guarded("OS2C FORCE LOCK ERROR", own.size() + 22), CNT_READBACK, 1, 1},
        {"a read-back that met a forced signature written under a lock",
         Guarded("OS2C FORCE SIGNATURE ERROR", own.size() + 22), CNT_READBACK, 1, 0},
        {"a passing second lock", Line("Second lock returned success 1"), CNT_SECOND_LOCK, 1, 0},
        {"a version dump is no sign", Line("Database version error: Read()") + Guarded("v1.10", 6),
         CNT_READBACK, 0, 0},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool force : {false, true}) {
            LogSigns s = FindSigns(c.log, force, own);
            EXPECT_EQ(s.counted[c.kind], c.counted);
            EXPECT_EQ(s.explained[c.kind], force ? c.explainedWithForce : 0)
                << (force ? "forced errors on" : "off");
            long long unexplained = 0;
            for (const LogSign& u : s.unexplained) unexplained += u.kind == c.kind;
            EXPECT_EQ(unexplained, c.counted - s.explained[c.kind]);
        }
    }
}

}  // namespace

// The collection and the verdict: verdict_test.cpp.

#include "log/counters.h"

namespace {

TEST(CounterPlaces, TheDriversNamesAreTheTablesPlaces) {
    const std::pair<int, const char*> places[] = {
        {CNT_LOOPS, "loopCount"},
        {CNT_REPAIR, "repairFileError"},
        {CNT_CONTENTION, "lockContention"},
        {CNT_SPIN_LOCK, "spinLock"},
        {CNT_SECOND_LOCK, "secondLockError"},
        {CNT_FORCED_LOCK, "forcedLockError"},
        {CNT_UNLOCK, "unlockError"},
        {CNT_SPIN_UNLOCK, "spinUnLock"},
        {CNT_UNEXPECTED, "unexpectedSignature"},
        {CNT_FORCED_SIG, "forcedSignatureError"},
        {CNT_MISPLACED, "misplacedSignature"},
        {CNT_READBACK, "readbackCheckError"},
    };
    EXPECT_EQ(COUNTER_COUNT, COUNTER_COUNT);
    for (auto [place, name] : places) EXPECT_EQ(place, CounterIndex(name)) << name;
}

}  // namespace

// --- the child helper, at the kernel's boundary ---

namespace {

// What a child sees of its open descriptors, as the kernel lists them.
std::string OpenDescriptors(const ChildOptions& o) {
    ::Run run;  // the loop's state, this test's own
    Job job;
    std::string why;
    EXPECT_TRUE(StartChild(
        job, {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done"}, o, &why))
        << why;
    WatchJob(run, &job);
    double until = Now() + 10;
    while ((!job.exited || job.fd >= 0) && Now() < until) Pump(run, 20);
    ForgetJob(run, &job);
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
    for (const Case& c : {Case{"pipe", ChildOptions()}, Case{"terminal", pty}, Case{"input pipe", fed},
                          Case{"quiet", quiet}}) {
        std::string seen = OpenDescriptors(c.o);
        // Its own 0, 1, 2, and the folder its glob reads: nothing of the
        // others, nor what the driver itself was given open.
        EXPECT_EQ(seen, "0 1 2 3 ") << c.name;
    }
    for (Job& j : others) (void)SignalJob(j, SIGKILL, TO_GROUP);
    EndChildren();
}

TEST(ChildHelper, EndChildrenEndsWhatAChildLeftInItsGroup) {
    ::Run run;  // the loop's state, this test's own
    // A child that leaves a process of its own behind and ends: the group
    // is ended with it.
    Job job;
    ASSERT_TRUE(StartJob(job, {"/bin/sh", "-c", "sleep 30 & echo $!"}));
    WatchJob(run, &job);
    double until = Now() + 10;
    while ((!job.exited || job.fd >= 0) && Now() < until) Pump(run, 20);
    ForgetJob(run, &job);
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

TEST(ChildHelper, ACallRunsInAChildOfItsOwnWithItsResultAsItsStatus) {
    ::Run run;  // the loop's state, this test's own
    // A look at a share that may hang runs as a child like any program: its
    // own group, only its three descriptors, its output on our pipe.
    Job job;
    std::string why;
    ASSERT_TRUE(StartCall(
        job,
        []() {
            std::string seen = std::to_string(getpgrp() == getpid()) + ":";
            if (DIR* d = opendir("/proc/self/fd")) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') seen += std::string(e->d_name) + " ";
                closedir(d);
            }
            return write(1, seen.data(), seen.size()) == (ssize_t)seen.size() ? 7 : 1;
        },
        ChildOptions(), &why))
        << why;
    WatchJob(run, &job);
    double until = Now() + 10;
    while ((!job.exited || job.fd >= 0) && Now() < until) Pump(run, 20);
    ForgetJob(run, &job);
    // 3 is the folder being read.
    EXPECT_EQ(job.output, "1:0 1 2 3 ");
    ASSERT_TRUE(job.exited);
    EXPECT_TRUE(WIFEXITED(job.status) && WEXITSTATUS(job.status) == 7) << job.status;
}

TEST(ChildHelper, AProgramThatCannotRunIsRefusedAtOnceWithTheSystemsReason) {
    ::Run run;  // the loop's state, this test's own
    TempDir dir("tarvel-child");
    std::string plain = dir.path + "/plain";
    FILE* f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fclose(f), 0);
    struct Case {
        std::vector<std::string> argv;
        std::string folder;  // its working folder, "" ours
        std::string why;     // "" it runs
    };
    const Case cases[] = {
        {{"tarvel-no-such-program"}, "", "cannot run tarvel-no-such-program: No such file or directory"},
        {{plain}, "", "cannot run " + plain + ": Permission denied"},
        {{"true"}, dir.path + "/gone", "cannot enter " + dir.path + "/gone: No such file or directory"},
        {{"true"}, dir.path, ""},
    };
    for (const Case& c : cases) {
        Job job;
        ChildOptions o;
        o.dir = c.folder;
        std::string why;
        double start = Now();
        bool started = StartChild(job, c.argv, o, &why);
        EXPECT_LT(Now() - start, 2.0) << c.argv[0];
        EXPECT_EQ(started, c.why.empty()) << c.argv[0];
        EXPECT_EQ(why, c.why);
        if (!started) {
            EXPECT_EQ(job.pid, -1) << "a refused child is reaped, not left to the loop";
            continue;
        }
        WatchJob(run, &job);
        double until = Now() + 10;
        while ((!job.exited || job.fd >= 0) && Now() < until) Pump(run, 20);
        ForgetJob(run, &job);
        EXPECT_TRUE(job.exited && WIFEXITED(job.status) && WEXITSTATUS(job.status) == 0) << job.status;
    }
}

TEST(ChildHelper, EndJobWaitsNoLongerThanItIsToldAndSaysWhetherTheChildWent) {
    // A child that ignores SIGTERM: asked, it is still there when the bound
    // runs out; killed, it is reaped with the signal as its status.
    Job job;
    std::string why;
    ASSERT_TRUE(StartChild(job, {"sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"},
                           ChildOptions(), &why))
        << why;
    char buf[8];
    struct pollfd p = {job.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the child did not set its trap";
    ASSERT_GT(read(job.fd, buf, sizeof buf), 0);
    double start = Now();
    EXPECT_FALSE(EndJob(job, SIGTERM, 0.3));
    EXPECT_NEAR(Now() - start, 0.3, 0.2);
    EXPECT_TRUE(EndJob(job, SIGKILL, 5));
    EXPECT_TRUE(WIFSIGNALED(job.status) && WTERMSIG(job.status) == SIGKILL) << job.status;
    EXPECT_TRUE(EndJob(job, SIGKILL, 0)) << "an ended child stays ended";
    close(job.fd);
}

TEST(ChildHelper, AJobThatNeverStartedOrWasReapedIsSignalledNowhere) {
    // Signal 0 only asks whether a signal would be delivered: a PID of -1
    // would reach every process we may signal.
    Job never;
    Job reaped;
    ASSERT_TRUE(StartChild(reaped, {"true"}, ChildOptions(), nullptr));
    ASSERT_TRUE(EndJob(reaped, 0, 5));
    for (SignalReach reach : {TO_PROGRAM, TO_GROUP, TO_LEFT_BEHIND}) {
        EXPECT_FALSE(SignalJob(never, 0, reach)) << reach;
        if (reach != TO_LEFT_BEHIND) { EXPECT_FALSE(SignalJob(reaped, 0, reach)) << reach; }
    }
    close(reaped.fd);
}

TEST(Task, EndsWithItsCodeAndOutputWithinItsDeadlineWhatever) {
    ::Run run;  // the loop's state, this test's own
    // Each task ends within its deadline and the bound for a killed or
    // ended child to go, even one whose output a process in a session of
    // its own keeps open.
    TempDir dir("tarvel-task");
    std::string pidFile = dir.path + "/left";
    struct Case {
        std::vector<std::string> argv;
        int seconds;
        int code;
        const char* output;
        double within;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo said; exit 3"}, 5, 3, "said\n", 2},
        {{"sleep", "30"}, 1, -1, "\n(no answer in 1 s)", 1 + kGoneSeconds + 1},
        {{"tarvel-no-such-program"},
         5,
         127,
         "cannot run tarvel-no-such-program: No such file or directory",
         2},
        {{"sh", "-c", "setsid sleep 30 >&1 & echo $! >" + pidFile + "; echo said"},
         5,
         0,
         "said\n",
         kGoneSeconds + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::string output;
        double start = Now();
        EXPECT_EQ(RunJob(run, c.argv, output, c.seconds), c.code);
        EXPECT_LT(Now() - start, c.within);
        EXPECT_EQ(output, c.output);
    }
    FILE* f = fopen(pidFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long left = 0;
    EXPECT_EQ(fscanf(f, "%ld", &left), 1);
    fclose(f);
    if (left > 0) kill((pid_t)left, SIGKILL);
}

TEST(RemoteLines, OnlyWholeLinesThatStartWithAKnownTagAreTaken) {
    // What a host's side said, as far as it has come: the tags and words
    // taken from it, in order.
    struct Case {
        const char* said;
        std::vector<std::pair<RemoteTag, std::string>> taken;
    };
    const Case cases[] = {
        {"tarvelrun-home /home/u 77", {}},  // its line end has not come
        {"tarvelrun-home /home/u 77\r\n", {{RT_HOME, "/home/u 77"}}},
        {"mkdir: cannot create\ntarvelrun-nomkdir\ntarvelrun-home /h 5\n",
         {{RT_NOMKDIR, ""}, {RT_HOME, "/h 5"}}},
        {"tarvelrun-runs /bin/Tarvel D\ntarvelrun-nofolder /no where\n",
         {{RT_RUNS, "/bin/Tarvel D"}, {RT_NOFOLDER, "/no where"}}},
        // Not ours: an unknown tag, a tag that only begins a longer word,
        // one in the middle of a line.
        {"tarvelrun-result x\ntarvelrun-pidx 3\nsaid tarvelrun-pid 4\n", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<RemoteTag, std::string>> got;
        for (const RemoteLine& l : RemoteLines(c.said)) got.emplace_back(l.tag, l.rest);
        EXPECT_EQ(got, c.taken) << c.said;
    }
    EXPECT_EQ(RemoteWord(RT_NOXDOTOOL), "tarvelrun-noxdotool");
}

TEST(RemotePid, TakenOnlyOnceItsLineIsWhole) {
    // The PID comes through a terminal or a pipe in pieces: a line cut
    // after its first digits must not be taken for the PID.
    struct Case {
        const char* said;
        pid_t pid;
    };
    for (const Case& c : {Case{"", -1}, Case{"tarvelrun-pid ", -1}, Case{"tarvelrun-pid 12", -1},
                          Case{"tarvelrun-pid 123\r\n", 123}, Case{"motd\ntarvelrun-pid 4567\n", 4567},
                          Case{"tarvelrun-pid \n", -1}, Case{"tarvelrun-pid 12x\n", -1},
                          Case{"tarvelrun-pid +12\n", -1}, Case{"tarvelrun-pid 12 \n", -1}})
        EXPECT_EQ(PidSaid(c.said), c.pid) << c.said;
}
