// The probe on tarvelfs mounts, standing for workstations on one share:
// the lock-hold check catching locks that are lost while held (every 2 s,
// or 20 ms after their grant) and nothing on a healthy share; and the
// driver with its probes on such mounts: a lost lock in the result, a
// workstation on another file left out of the sum, a file system that stops
// answering named within a bound instead of holding the run up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/mounts.h"
#include "tools/probe/probe.h"

namespace {

// Seconds on the steady clock, so a change of the wall clock cannot stretch or cut a bound. Only
// differences between two calls mean anything.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A file that is missing or cannot be read gives an empty string, which Drive takes as no result
// written.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program run to its end; status -1 when it had to be killed at its
// deadline, else its exit code or 128 + the signal that ended it.
struct Ran {
    // Otherwise the exit code, or 128 plus the signal number if a signal ended the program: signal
    // 9 gives 137.
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// Killed at once at the deadline: what is past it has failed already.
StartedProgram Spawn(const std::vector<std::string>& argv) {
    ProgramOptions options;
    options.graceSeconds = 0;
    StartedProgram p = StartProgram(argv, "", options);
    EXPECT_EQ(p.startError, "");
    return p;
}

Ran Wait(StartedProgram& p, double seconds) {
    ProgramResult r = WaitProgram(p, seconds);
    Ran ran;
    ran.status = r.timedOut ? -1 : r.signal != 0 ? 128 + r.signal : r.status;
    ran.out = r.out;
    ran.err = r.err;
    ran.seconds = r.seconds;
    return ran;
}

// Trailing newlines are removed first, so "a\nb\n\n" gives "b" and not an empty line. Text without
// a newline comes back whole.
std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    size_t at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

class Share : public ::testing::Test {
  protected:
    TempDir tmp{"tarvel-probe-share"};
    std::string dir = tmp.path, backing;
    std::vector<std::string> points;
    std::vector<StartedProgram> fs;

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. TearDown still runs, but finds no
        // mounts to undo.
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
        if (access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0)
            GTEST_SKIP() << "no fusermount3 (package fuse3)";
        backing = dir + "/backing";
        mkdir(backing.c_str(), 0755);
    }

    std::string Mount(const std::string& options) {
        std::string point = dir + "/m" + std::to_string(points.size() + 1);
        mkdir(point.c_str(), 0755);
        std::vector<std::string> argv = {TARVELFS_EXE, backing, point, "-f"};
        if (!options.empty()) {
            argv.push_back("-o");
            argv.push_back(options);
        }
        fs.push_back(Spawn(argv));
        for (int i = 0; i < 250 && !Mounted(point); i++) Sleep(0.02);
        EXPECT_TRUE(Mounted(point)) << Slurp(fs.back().errPath);
        points.push_back(point);
        return point;
    }

    void TearDown() override {
        for (size_t i = 0; i < points.size(); i++) {
            (void)kill(fs[i].pid, SIGCONT);  // a stopped file system, or one already gone
            for (int k = 0; k < 50 && Mounted(points[i]); k++) {
                if (RunProgram({"fusermount3", "-u", points[i]}, "", 30).status != 0) Sleep(0.1);
            }
            if (Mounted(points[i])) {
                ProgramResult u = RunProgram({"fusermount3", "-u", "-z", points[i]}, "", 30);
                EXPECT_EQ(u.status, 0) << u.err;
            }
            // Ten seconds after its unmount, else killed.
            (void)WaitProgram(fs[i], Now() - fs[i].started + 10);
        }
    }
};

TEST_F(Share, TheLockHoldCheckFindsLocksLostWhileHeldAndNothingOnAHealthyShare) {
    struct {
        const char* name;
        std::vector<std::string> mounts;  // one probe on each
        int seconds;
        bool lost;
        double lostAfterAtMost;  // seconds from the grant to the grant elsewhere
    } cases[] = {
        {"healthy", {"", ""}, 6, false, 0},
        {"every 2 s", {"lockloss=2000", "lockloss=2000"}, 4, true, 2.2},
        {"20 ms after the grant, one workstation alone", {"lockloss=grant:20"}, 4, true, 0.2},
        {"20 ms after the grant", {"lockloss=grant:20", "lockloss=grant:20"}, 4, true, 0.2},
        {"locks of one mount only", {"mountlocks", "mountlocks"}, 4, true, 0.2},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on mounts of a backing folder of its own.
        backing = dir + "/backing" + std::to_string(++round);
        mkdir(backing.c_str(), 0755);
        std::vector<StartedProgram> pids;
        for (size_t i = 0; i < c.mounts.size(); i++) {
            std::string point = Mount(c.mounts[i]);
            std::string writer = "w" + std::to_string(i + 1);
            pids.push_back(Spawn({PROBE_PATH, "--probe", point + "/T.LCK.probe", "--seconds",
                                  std::to_string(c.seconds), "--writer", writer}));
        }
        long long holds = 0, lost = 0;
        double first = -1;
        for (size_t i = 0; i < pids.size(); i++) {
            Ran r = Wait(pids[i], c.seconds + 10);
            ProbeResult p;
            ASSERT_TRUE(ParseProbeLine(LastLine(r.out), &p)) << r.out << r.err;
            // A probe fails when it saw something: which of two probes sees
            // a lost lock is a matter of timing, so the case as a whole must.
            EXPECT_EQ(r.status, p.lostLocks + p.stale + p.damaged + p.errors + p.overlaps > 0 ? 1 : 0)
                << r.err;
            holds += p.holds;
            lost += p.lostLocks;
            if (p.lostLocks > 0) {
                if (first < 0 || p.firstLostLock < first) first = p.firstLostLock;
                EXPECT_LE(p.lostAfter, c.lostAfterAtMost);
                EXPECT_NE(p.grantedTo, "");
            } else {
                EXPECT_LT(p.firstLostLock, 0);
                EXPECT_EQ(p.grantedTo, "");
            }
            if (!c.lost) { EXPECT_EQ(p.stale + p.damaged + p.errors, 0) << LastLine(r.out); }
        }
        EXPECT_GE(holds, c.lost ? 1 : 2);
        if (c.lost) {
            EXPECT_GT(lost, 0);
            EXPECT_GE(first, 0);
            EXPECT_LT(first, 10.0) << "found within 10 s";
        } else {
            EXPECT_EQ(lost, 0);
        }
    }
}

// The driver, with one TarvelD copy per mount, and its JSON result.
struct DriverRun {
    Ran ran;
    // Null when the driver wrote no file and discarded when the text did not parse. is_object() is
    // false for both, so the tests assert it before looking inside.
    nlohmann::json doc;
};

DriverRun Drive(const std::string& dir, const std::vector<std::string>& tests, int seconds,
                const std::vector<std::string>& more = {}, double stopFsAfter = -1, pid_t fsPid = -1,
                double bound = 60) {
    std::vector<std::string> argv = {TARVELRUN_EXE,           "--quiet", "--logs",         dir, "--seconds",
                                     std::to_string(seconds), "--json",  dir + "/run.json"};
    argv.insert(argv.end(), more.begin(), more.end());
    for (size_t i = 0; i < tests.size(); i++)
        argv.push_back("TarvelD=D" + std::to_string(i + 1) + ":" + tests[i]);
    StartedProgram driver = Spawn(argv);
    if (stopFsAfter >= 0) {
        Sleep(stopFsAfter);
        EXPECT_EQ(kill(fsPid, SIGSTOP), 0);
    }
    DriverRun r;
    r.ran = Wait(driver, bound);
    std::string json = Slurp(dir + "/run.json");
    if (!json.empty()) r.doc = nlohmann::json::parse(json, nullptr, false);
    return r;
}

TEST_F(Share, TheDriverReportsALockLostOnTheShare) {
    std::string m = Mount("lockloss=2000");
    DriverRun r = Drive(dir, {m + "/LOCKTST.LCK"}, 5);
    ASSERT_TRUE(r.doc.is_object()) << r.ran.out << r.ran.err;
    const auto& host = r.doc["probe"]["hosts"][0];
    ProbeResult p;
    // The document carries the probe's own result line, so the same parser reads it here as in the
    // tests of the probe alone.
    ASSERT_TRUE(ParseProbeLine(host["line"].get<std::string>(), &p)) << host;
    EXPECT_GE(p.lostLocks, 1);
    EXPECT_LT(p.firstLostLock, 5.0);
    // Looked up in the backing folder and not through the mount, so the answer does not depend on
    // the file system under test.
    EXPECT_NE(access((backing + "/LOCKTST.LCK.probe").c_str(), F_OK), 0) << "the run's side file is removed";
}

// Locks that hold nothing let two probes into the counter at once: the
// verdict names both and an increment they both wrote, as the probes' own
// progress lines gave them.
TEST_F(Share, TwoProbesHoldingTheLockAtOnceAreNamedWithAnIncrementBothWrote) {
    // Paced alike, two probes on quick locks can keep out of each other's
    // way for a whole run (no number written twice in 2 of 17 runs); each
    // call taking 0 to 4 ms, they meet inside the counter every time (33
    // to 49 in 4 s, 6 of 6 runs).
    std::string m1 = Mount("nolocks,delay=2:2"), m2 = Mount("nolocks,delay=2:2");
    DriverRun r = Drive(dir, {m1 + "/LOCKTST.LCK", m2 + "/LOCKTST.LCK"}, 4);
    ASSERT_TRUE(r.doc.is_object()) << r.ran.out << r.ran.err;
    EXPECT_EQ(r.ran.status, 1) << r.ran.out;
    const auto& twice = r.doc["probe"]["twiceWritten"];
    ASSERT_GE(twice.size(), 1u) << r.doc["probe"];
    std::string a = twice[0]["writers"][0], b = twice[0]["writers"][1];
    long long n = twice[0]["sequence"];
    EXPECT_NE(a, b);
    for (const std::string& w : {a, b}) EXPECT_TRUE(w == "p1-here" || w == "p2-here") << w;
    std::string line = "verdict: LOCKING FAILED: " + a + " and " + b +
                       " held the lock at once: both wrote increment " + std::to_string(n) + "\n";
    EXPECT_NE(r.ran.out.find(line), std::string::npos) << line << r.ran.out;
    EXPECT_GE(r.doc["probe"]["writtenTwice"].get<long long>(), (long long)twice.size());
    EXPECT_EQ(r.doc["settings"]["probePattern"], "relock");
    EXPECT_NE(
        r.ran.out.find("\nprobe pattern: relock (each probe gives back the last lock its open side file "
                       "holds and locks again at once)\n"),
        std::string::npos)
        << r.ran.out;
}

// A share that will not unlink a file a client has open: the copies make
// the new test file under a temporary name and link it in, and the run
// removes its side file at the end; nothing else is left in the folder.
TEST_F(Share, ANewTestFileLeavesNothingElseOnAShareThatRefusesToUnlinkOpenFiles) {
    std::string m = Mount("busyunlink");
    // Both copies on one mount: one client, as meant.
    DriverRun r = Drive(dir, {m + "/NEW.LCK", m + "/NEW.LCK"}, 2, {"--single-client"});
    EXPECT_EQ(r.ran.status, 0) << r.ran.out << r.ran.err;
    EXPECT_EQ(r.ran.err.find("temporary name"), std::string::npos) << r.ran.err;
    std::vector<std::string> left;
    DIR* d = opendir(backing.c_str());
    for (dirent* e; d && (e = readdir(d));)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    if (d) closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"NEW.LCK"});
    EXPECT_EQ(Slurp(backing + "/NEW.LCK").size(), 2086u);
}

// The side file still open through the share at the end (as by a client
// that has not let go of it) on a share that refuses to unlink open files:
// the run names it, with the command that removes it.
TEST_F(Share, ASideFileThatCouldNotBeRemovedIsNamedWithTheCommandThatRemovesIt) {
    std::string m = Mount("busyunlink");
    std::string side = m + "/S.LCK.probe";
    std::vector<std::string> argv = {
        TARVELRUN_EXE, "--quiet", "--logs", dir, "--seconds", "2", "TarvelD=D1:" + m + "/S.LCK"};
    StartedProgram driver = Spawn(argv);
    double t0 = Now();
    int held = -1;
    while (held < 0 && Now() - t0 < 20) {
        Sleep(0.02);
        held = open(side.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(held, 0) << "the run made no side file";
    Ran r = Wait(driver, 60);
    close(held);
    EXPECT_NE(r.out.find("its side file " + side + " could not be removed (rm: cannot remove '" + side +
                         "': Device or resource busy); remove it with: rm -f -- '" + side + "'"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(access((backing + "/S.LCK.probe").c_str(), F_OK), 0);
}

// A new test file on a share whose clients' writes land late (each sees
// its own at once): of copies started together, those on the other
// clients refused the file the first was still filling; with the probes,
// one copy makes it and the others start once every host sees it whole.
TEST_F(Share, CopiesStartOnANewTestFileOnlyOnceEveryHostSeesItWhole) {
    std::vector<std::string> tests;
    // Late by 7 s: copies started together on a loaded machine still start
    // well within it, and it stays under the driver's 10 s for every host to
    // see the new file whole.
    for (int i = 0; i < 3; i++) tests.push_back(Mount("writebehind=7000") + "/NEW.LCK");
    const struct {
        const char* name;
        std::vector<std::string> options;
        size_t refused;
    } cases[] = {{"started together (no probes)", {"--no-probe"}, 2}, {"one makes it first", {}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((backing + "/NEW.LCK").c_str());
        Sleep(7.5);  // what the last case wrote late has landed
        DriverRun r = Drive(dir, tests, 3, c.options);
        size_t refused = 0;
        for (size_t at = 0; (at = r.ran.out.find(": refused the test file with its version warning", at)) !=
                            std::string::npos;
             at++)
            refused++;
        EXPECT_EQ(refused, c.refused) << r.ran.out;
        EXPECT_EQ(r.ran.out.find("was not seen whole"), std::string::npos) << r.ran.out;
    }
}

TEST_F(Share, AWorkstationOnAnotherFileIsLeftOutOfTheSum) {
    // Copy 2's share is not mounted: its test path is a folder of its own.
    std::string m = Mount("");
    std::string local = dir + "/local";
    mkdir(local.c_str(), 0755);
    // Both paths end in the same file name, but only the first lies on the share, so the names
    // alone do not show that these are two files.
    DriverRun r = Drive(dir, {m + "/LOCKTST.LCK", local + "/LOCKTST.LCK"}, 2);
    ASSERT_TRUE(r.doc.is_object()) << r.ran.out << r.ran.err;
    const auto& hosts = r.doc["probe"]["hosts"];
    ASSERT_EQ(hosts.size(), 2u) << r.doc["probe"];
    EXPECT_TRUE(hosts[0]["started"].get<bool>());
    EXPECT_FALSE(hosts[1]["started"].get<bool>()) << "the probe on the other file does not run";
    // "clean" can be null, on which get<bool>() would throw, so the type is checked first. It must
    // be true here: the host that was left out does not spoil the result of the one that ran.
    EXPECT_TRUE(r.doc["probe"]["clean"].is_boolean() && r.doc["probe"]["clean"].get<bool>())
        << r.doc["probe"];
    for (const std::string& side : {backing + "/LOCKTST.LCK.probe", local + "/LOCKTST.LCK.probe"})
        EXPECT_NE(access(side.c_str(), F_OK), 0) << side << ": made by the run, removed by it";
}

TEST_F(Share, AFileSystemThatStopsAnsweringIsNamedWithinABound) {
    std::string m = Mount("");
    DriverRun r = Drive(dir, {m + "/LOCKTST.LCK"}, 4, {"--end-timeout", "5"}, 3, fs.back().pid, 90);
    EXPECT_EQ(kill(fs.back().pid, SIGCONT), 0);
    // 4 s of run, the copy's end (5 s and its kill), the probe's bound.
    EXPECT_LT(r.ran.seconds, 35) << r.ran.out;
    EXPECT_NE(r.ran.status, -1) << "the driver hung";
    EXPECT_NE(r.ran.out.find("its file system stopped answering"), std::string::npos) << r.ran.out;
    EXPECT_EQ(r.ran.out.find("data coherence clean"), std::string::npos) << r.ran.out;
}

// A share that refuses write-outs (a dead brick) makes the copies log
// "Flush failed" and nothing else: that is failed I/O of the share, in the
// live run and when the same logs are judged afterwards.
TEST_F(Share, RefusedWriteOutsAreTheSharesFailureLiveAndJudged) {
    std::string m = Mount("error=flush:3");
    DriverRun r = Drive(dir, {m + "/LOCKTST.LCK", m + "/LOCKTST.LCK"}, 2, {"--no-probe"});
    ASSERT_TRUE(r.doc.is_object()) << r.ran.out << r.ran.err;
    long long flushes = 0;
    for (const auto& c : r.doc["copies"]) flushes += c["failedFlushes"].get<long long>();
    ASSERT_GT(flushes, 0) << r.ran.out;
    EXPECT_EQ(r.ran.status, 1) << r.ran.out;
    const std::string sign = "failed write-outs in its log (DOSD1";
    EXPECT_NE(r.ran.out.find("verdict: SHARE I/O FAILED: "), std::string::npos) << r.ran.out;
    EXPECT_NE(r.ran.out.find(sign), std::string::npos) << r.ran.out;
    StartedProgram judge =
        Spawn({TARVELRUN_EXE, "--judge", dir + "/TarvelD-D1.log", dir + "/TarvelD-D2.log"});
    Ran judged = Wait(judge, 30);
    EXPECT_EQ(judged.status, 1) << judged.out << judged.err;
    EXPECT_NE(judged.out.find("verdict: SHARE I/O FAILED: "), std::string::npos) << judged.out;
    EXPECT_NE(judged.out.find(sign), std::string::npos) << judged.out;
}

// The side file's name is the test file's with .probe added, so something may already be there.
// The run must name it and leave it alone, without claiming a clean result. This needs no mount,
// so it runs without FUSE too.
TEST(SideFile, OneThatWasThereBeforeTheRunIsNamedAndLeftAsItWas) {
    TempDir tmp("tarvel-probe-side", "/dev/shm");
    std::string dir = tmp.path, side = dir + "/LOCKTST.LCK.probe";
    std::ofstream(side, std::ios::binary) << "someone else's data\n";
    DriverRun r = Drive(dir, {dir + "/LOCKTST.LCK"}, 1);
    EXPECT_NE(r.ran.out.find("the side file " + side +
                             " is there and this run did not make it: remove it if no run is using it"),
              std::string::npos)
        << r.ran.out;
    EXPECT_EQ(r.ran.out.find("data coherence clean"), std::string::npos) << r.ran.out;
    // The content is compared as well, since a file that was truncated or written over would still
    // exist.
    EXPECT_EQ(Slurp(side), "someone else's data\n");
}

}  // namespace
