// The data-coherence probe: its result line, the sum over probes, and real
// probe processes taking real byte locks on one side file in tmpfs, honest
// ones (tarvelrun --probe itself) and ones that keep serving their own
// cached copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/tarvelrun/probe.h"

namespace {

struct Ran {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
    double seconds = 0;
};

struct Start {
    std::string program;
    std::vector<std::string> args;
};

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Starts every probe at once and collects what each said.
std::vector<Ran> RunAll(const std::vector<Start>& starts, int stopAfterMs = -1) {
    struct Child {
        pid_t pid;
        int out, err;
    };
    std::vector<Child> kids;
    double t0 = Now();
    for (const Start& s : starts) {
        int o[2], e[2];
        if (pipe(o) != 0 || pipe(e) != 0) abort();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            close(o[0]);
            close(e[0]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(s.program.c_str()));
            for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(s.program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        kids.push_back({pid, o[0], e[0]});
    }
    if (stopAfterMs >= 0) {
        usleep(static_cast<useconds_t>(stopAfterMs) * 1000);
        for (const Child& k : kids) kill(k.pid, SIGTERM);
    }
    std::vector<Ran> ran(kids.size());
    for (size_t i = 0; i < kids.size(); i++) {
        for (int fd : {kids[i].out, kids[i].err}) {
            std::string& into = fd == kids[i].out ? ran[i].out : ran[i].err;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
            close(fd);
        }
        int st;
        waitpid(kids[i].pid, &st, 0);
        ran[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ran[i].seconds = Now() - t0;
    }
    return ran;
}

class ProbeRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/dev/shm/tarvel-results-probe.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        side = dir + "/LOCKTST.LCK.probe";
    }
    void TearDown() override {
        unlink(side.c_str());
        rmdir(dir.c_str());
    }
    Start Probe(const char* program, const std::string& writer, int seconds) {
        return {program, {"--probe", side, "--seconds", std::to_string(seconds), "--writer", writer}};
    }
    // Every probe's line parsed, then the final read added.
    ProbeSummary Summary(const std::vector<Ran>& ran, std::vector<ProbeResult>* each = nullptr) {
        std::vector<ProbeResult> results;
        for (const Ran& r : ran) {
            ProbeResult p;
            EXPECT_TRUE(ParseProbeLine(r.out, &p)) << "not a result line: [" << r.out << "] " << r.err;
            results.push_back(p);
        }
        std::vector<Ran> last = RunAll({Probe(PROBE_PATH, "final", 0)});
        EXPECT_EQ(last[0].status, 0) << last[0].err;
        ProbeResult f;
        EXPECT_TRUE(ParseProbeLine(last[0].out, &f)) << last[0].out;
        EXPECT_EQ(f.increments, 0);
        results.push_back(f);
        if (each) *each = results;
        return SummarizeProbes(results);
    }
    std::string dir, side;
};

TEST_F(ProbeRun, HonestProbesAgreeAndTheSequenceIsTheSumOfTheirIncrements) {
    std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 2), Probe(PROBE_PATH, "ws2", 2),
                                   Probe(PROBE_PATH, "ws3", 2)});
    for (const Ran& r : ran) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.seconds, 4.0);
    }
    std::vector<ProbeResult> each;
    ProbeSummary s = Summary(ran, &each);
    EXPECT_TRUE(s.clean);
    EXPECT_EQ(s.stale, 0);
    EXPECT_EQ(s.lost, 0);
    EXPECT_GT(s.increments, 100);
    EXPECT_EQ(s.high, s.increments);
    EXPECT_EQ(each.back().high, s.increments) << "the final read sees the last write";
    EXPECT_LT(s.firstStale, 0);
}

TEST_F(ProbeRun, OneClientServingItsOwnCopyIsSeenByTheOthersAndLosesUpdates) {
    std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 2), Probe(PROBE_CACHED_PATH, "ws2", 2),
                                   Probe(PROBE_PATH, "ws3", 2)});
    std::vector<ProbeResult> each;
    ProbeSummary s = Summary(ran, &each);
    EXPECT_FALSE(s.clean);
    // The cached client reads back only itself and sees nothing wrong;
    // the honest ones find the file going backwards under them.
    EXPECT_EQ(each[1].stale, 0);
    EXPECT_EQ(ran[1].status, 0);
    EXPECT_GT(each[0].stale + each[2].stale, 0);
    EXPECT_EQ(ran[0].status == 1 || ran[2].status == 1, true);
    EXPECT_GT(s.lost, 0);
    EXPECT_GE(s.firstStale, 0);
    EXPECT_LT(s.firstStale, 2.0);
}

TEST_F(ProbeRun, ClientsThatAllServeTheirOwnCopyAreCaughtByTheSum) {
    std::vector<Ran> ran =
        RunAll({Probe(PROBE_CACHED_PATH, "ws1", 1), Probe(PROBE_CACHED_PATH, "ws2", 1)});
    ProbeSummary s = Summary(ran);
    // Each one alone looks perfect: only the sum over all of them shows
    // that most updates were overwritten.
    EXPECT_FALSE(s.clean);
    EXPECT_GT(s.lost, 0);
    EXPECT_LT(s.high, s.increments);
}

TEST_F(ProbeRun, ADamagedRecordIsCountedAndTheRunGoesOn) {
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"short", "TVP1 0000"},
        {"checksum", std::string("TVP1 00000000000000000042 ws9                          00000000\n")},
        {"garbage", std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream f(side, std::ios::binary | std::ios::trunc);
            f << c.content;
        }
        std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 1)});
        EXPECT_EQ(ran[0].status, 1);
        ProbeResult p;
        ASSERT_TRUE(ParseProbeLine(ran[0].out, &p)) << ran[0].out;
        EXPECT_EQ(p.damaged, 1);
        EXPECT_EQ(p.stale, 0);
        EXPECT_GE(p.firstStale, 0);
        EXPECT_GT(p.increments, 1);
        unlink(side.c_str());
    }
}

TEST_F(ProbeRun, AStopRequestEndsARunWithinASecondWithItsLine) {
    double t0 = Now();
    std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 60), Probe(PROBE_PATH, "ws2", 60)}, 300);
    EXPECT_LT(Now() - t0, 1.5);
    for (const Ran& r : ran) {
        EXPECT_EQ(r.status, 0) << r.err;
        ProbeResult p;
        EXPECT_TRUE(ParseProbeLine(r.out, &p)) << r.out;
        EXPECT_LT(p.seconds, 1.0);
    }
}

TEST_F(ProbeRun, BadArgumentsAndAnUnopenableSideFileAreRefusedWithoutALine) {
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--probe", "SIDE", "--seconds", "1"}, "--writer is missing"},
        {{"--probe", "SIDE", "--writer", "a"}, "--seconds is missing"},
        {{"--probe"}, "--probe needs a value"},
        {{"--probe", ""}, "the side file path is empty"},
        {{"--probe", "SIDE", "--seconds", "1x", "--writer", "a"}, "whole number from 0 to 86400"},
        {{"--probe", "SIDE", "--seconds", "-1", "--writer", "a"}, "whole number from 0 to 86400"},
        {{"--probe", "SIDE", "--seconds", "86401", "--writer", "a"}, "whole number from 0 to 86400"},
        {{"--probe", "SIDE", "--seconds", "1", "--writer", ""}, "1 to 28 of"},
        {{"--probe", "SIDE", "--seconds", "1", "--writer", "a b"}, "1 to 28 of"},
        {{"--probe", "SIDE", "--seconds", "1", "--writer", std::string(29, 'w')}, "1 to 28 of"},
        {{"--probe", "SIDE", "--seconds", "1", "--writer", "a", "--file"}, "unknown argument '--file'"},
        {{"--probe", "SIDE", "--seconds"}, "--seconds needs a value"},
        {{"--probe", "NODIR/side", "--seconds", "1", "--writer", "a"}, "cannot open the side file"},
    };
    for (const auto& c : cases) {
        Start s{PROBE_PATH, c.args};
        for (std::string& a : s.args) {
            if (a == "SIDE") a = side;
            if (a == "NODIR/side") a = dir + "/missing/side";
        }
        std::vector<Ran> ran = RunAll({s});
        SCOPED_TRACE(c.says);
        EXPECT_EQ(ran[0].status, 2);
        EXPECT_EQ(ran[0].out, "");
        EXPECT_NE(ran[0].err.find(c.says), std::string::npos) << ran[0].err;
        EXPECT_EQ(ran[0].err.rfind("tarvelrun --probe: ", 0), 0u) << ran[0].err;
    }
    EXPECT_NE(access(side.c_str(), F_OK), 0) << "a refused probe creates no side file";
}

TEST(ProbeLine, ParsesWhatItFormatsAndRefusesAnythingElse) {
    ProbeResult r;
    r.writer = "lab1.example/2";
    r.increments = 1234;
    r.stale = 3;
    r.firstStale = 0.25;
    r.damaged = 1;
    r.errors = 2;
    r.high = 5000;
    r.contentions = 77;
    r.seconds = 20.001;
    std::string line = FormatProbeLine(r);
    EXPECT_EQ(line,
              "tarvel-probe writer=lab1.example/2 increments=1234 stale=3 first-stale=0.250 "
              "damaged=1 errors=2 high=5000 contentions=77 seconds=20.001");
    ProbeResult back;
    ASSERT_TRUE(ParseProbeLine(line + "\r\n", &back));
    EXPECT_EQ(FormatProbeLine(back), line);

    const std::string good =
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 "
        "contentions=0 seconds=1.000";
    ASSERT_TRUE(ParseProbeLine(good, &back));
    EXPECT_LT(back.firstStale, 0);
    const char* bad[] = {
        "",
        "tarvel-probe",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000 extra=1",
        "tarvel-probe increments=1 writer=w stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=w increments=-1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=w increments=1x stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=-1 damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=w increments= stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=a;b increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "tarvel-probe writer=w increments=99999999999999999999 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
        "probe: writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 seconds=1.000",
    };
    for (const char* b : bad) EXPECT_FALSE(ParseProbeLine(b, &back)) << b;
}

TEST(ProbeSummary, CleanOnlyWhenNothingIsStaleLostOrFailed) {
    auto P = [](long long inc, long long high, long long stale = 0, double first = -1,
                long long damaged = 0, long long errors = 0) {
        ProbeResult r;
        r.writer = "w";
        r.increments = inc;
        r.high = high;
        r.stale = stale;
        r.firstStale = first;
        r.damaged = damaged;
        r.errors = errors;
        return r;
    };
    struct {
        const char* name;
        std::vector<ProbeResult> probes;
        bool clean;
        long long lost;
        double first;
    } cases[] = {
        {"no probe ran", {}, false, 0, -1},
        {"one probe", {P(10, 10)}, true, 0, -1},
        {"three agree, final read", {P(5, 12), P(4, 9), P(3, 11), P(0, 12)}, true, 0, -1},
        {"an update overwritten", {P(5, 11), P(4, 9), P(3, 10)}, false, 1, -1},
        {"a side file from another run", {P(5, 15), P(0, 15)}, false, -10, -1},
        {"stale: earliest time wins", {P(5, 9, 1, 2.5), P(4, 9, 2, 0.5), P(0, 9)}, false, 0, 0.5},
        {"damaged", {P(5, 5, 0, 1.0, 1)}, false, 0, 1.0},
        {"I/O errors", {P(5, 5, 0, -1, 0, 3)}, false, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeSummary s = SummarizeProbes(c.probes);
        EXPECT_EQ(s.clean, c.clean);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_DOUBLE_EQ(s.firstStale, c.first);
        EXPECT_EQ(s.probes, static_cast<int>(c.probes.size()));
    }
}

}  // namespace
