// The data-coherence probe: its result line, the sum over probes, and real
// probe processes taking real byte locks on one side file in tmpfs, honest
// ones (tarvelrun --probe itself) and ones that keep serving their own
// cached copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/probe/probe.h"

namespace {

// Process tests describe each probe as a Start, built by Probe, RollCallOf or by hand, and pass a
// list to RunAll, which launches the whole list before waiting and returns one Ran per Start in
// the same order. Summary then parses those outputs, refills the fixture's wrote and twice, runs
// one more zero-second probe as a final read and sums the results. The processes within a test
// meet only through the side file, so tests that reuse its path unlink or rewrite it between
// cases. The tests outside the fixture start no process: they feed literal text, ranges or results
// to the parsers, the sets and the sum.
struct Ran {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
    double seconds = 0;
};

// A command not yet started. The args leave out the program name, which RunAll puts in front as
// argv[0], so a test can still append or replace arguments before the launch.
struct Start {
    std::string program;
    std::vector<std::string> args;
};

// Seconds on the steady clock, so a change of the wall clock can't bend a measured time. The value
// has no meaning of its own; only the difference of two calls does.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Starts every probe at once and collects what each said; with
// `stopAfterMs`, each gets SIGTERM that long after the start.
std::vector<Ran> RunAll(const std::vector<Start>& starts, int stopAfterMs = -1) {
    // kids, starts and the returned vector share one index. Tests rely on that to tell which
    // output came from which writer.
    std::vector<StartedProgram> kids;
    for (const Start& s : starts) {
        std::vector<std::string> argv{s.program};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        kids.push_back(StartProgram(argv, ""));
        // An EXPECT and not an ASSERT, because an ASSERT returns without a value and so can't
        // stand in a function that returns one.
        EXPECT_EQ(kids.back().startError, "");
    }
    // The default of -1 sends no signal at all, while 0 would send it right after the last start.
    if (stopAfterMs >= 0) {
        // One sleep serves the whole list, counted from the last launch: 300 ms becomes 300000
        // microseconds.
        usleep(static_cast<useconds_t>(stopAfterMs) * 1000);
        // The pid check matters because kill takes 0 as the caller's own process group and -1 as
        // every process it may signal. A failed start must not turn into either.
        for (const StartedProgram& k : kids)
            if (k.pid > 0) { EXPECT_EQ(kill(k.pid, SIGTERM), 0); }
    }
    std::vector<Ran> ran(kids.size());
    // The waits run one after another, but the children have been running side by side since the
    // first loop, so collecting them in list order doesn't serialize the runs.
    for (size_t i = 0; i < kids.size(); i++) {
        ProgramResult r = WaitProgram(kids[i], 90);
        EXPECT_FALSE(r.timedOut) << "a probe still ran after 90 s";
        // The shell's convention folds both endings into one number. A probe killed by SIGTERM
        // (15) shows up as 143, so a status of 0 after a stop request proves that the probe ended
        // by itself.
        ran[i].status = r.signal != 0 ? 128 + r.signal : r.status;
        ran[i].out = r.out;
        ran[i].err = r.err;
        ran[i].seconds = r.seconds;
    }
    return ran;
}

// Splits at newlines and drops them. Blank lines inside the text stay as empty strings, a final
// newline adds no extra entry, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0, end;
    while ((end = text.find('\n', from)) != std::string::npos) {
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    // Keeps a last line that lacks its newline, so output cut off in the middle still reaches the
    // parsers instead of vanishing.
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

// The result line comes last, after the progress lines.
std::string ResultLine(const std::string& out) {
    std::vector<std::string> lines = Lines(out);
    // back() on an empty vector is undefined, so a probe that printed nothing yields an empty
    // string.
    return lines.empty() ? std::string() : lines.back();
}

// Google Test builds a new fixture object for each test, so paths and counters don't carry over
// from one test to the next. Within one test, wrote and twice describe only the latest call of
// Summary.
class ProbeRun : public ::testing::Test {
  protected:
    // Only the path is set here; no file is made. The probes have to create it, and the test of
    // refused arguments relies on it not being there beforehand.
    void SetUp() override { side = dir + "/LOCKTST.LCK.probe"; }
    // The command line for a plain timed run. With seconds set to 0 it serves as the final read in
    // Summary.
    Start Probe(const char* program, const std::string& writer, int seconds) {
        return {program, {"--probe", side, "--seconds", std::to_string(seconds), "--writer", writer}};
    }
    // Every probe's result line parsed, then the final read added; the
    // progress lines' ranges go into `wrote`, and what they gave out twice
    // into `twice`.
    ProbeSummary Summary(const std::vector<Ran>& ran, std::vector<ProbeResult>* each = nullptr) {
        std::vector<ProbeResult> results;
        // Both are cleared because a test may call Summary more than once. Without this, the
        // second pattern's numbers from 1 upwards would be counted as given out twice.
        wrote = SequenceSet();
        twice = 0;
        for (const Ran& r : ran) {
            ProbeResult p;
            EXPECT_TRUE(ParseProbeLine(ResultLine(r.out), &p))
                << "not a result line: [" << r.out << "] " << r.err;
            // Added even if the line didn't parse, so that results[i] still belongs to ran[i] and
            // the final read still ends up last.
            results.push_back(p);
            long long fromLines = 0;
            for (const std::string& line : Lines(r.out)) {
                // The space at the end of the prefix tells the two kinds of line apart: a progress
                // line goes on with a hyphen, as in "tarvel-probe-wrote 1-5", and so isn't
                // skipped.
                if (line.rfind("tarvel-probe ", 0) == 0) continue;
                std::vector<SequenceRange> ranges;
                EXPECT_TRUE(ParseWroteLine(line, &ranges)) << "not a progress line: [" << line << "]";
                for (const SequenceRange& g : ranges) {
                    // Add returns how many numbers of the range were in the set before. After 1-3,
                    // adding 2-2 returns 1.
                    twice += wrote.Add(g);
                    // Both ends belong to the range, hence the + 1. A line with 1-5, 9 and 12-13
                    // adds 5 + 1 + 2 = 8.
                    fromLines += g.last - g.first + 1;
                }
            }
            EXPECT_EQ(fromLines, p.increments) << "every increment is in a progress line";
        }
        // RunAll has returned for the other probes by now, so this one reads what they left
        // behind, with nobody writing meanwhile.
        std::vector<Ran> last = RunAll({Probe(PROBE_PATH, "final", 0)});
        EXPECT_EQ(last[0].status, 0) << last[0].err;
        ProbeResult f;
        // Here the whole output is parsed and not just its last line, so a run without increments
        // must print no progress line ahead of its result.
        EXPECT_TRUE(ParseProbeLine(last[0].out, &f)) << last[0].out;
        EXPECT_EQ(f.increments, 0);
        results.push_back(f);
        // The caller gets one entry per probe in the order of ran, then the final read, which is
        // why tests look for that one with back().
        if (each) *each = results;
        return SummarizeProbes(results);
    }
    // Must be declared before dir, since members are initialized in order of declaration and dir
    // copies tmp.path.
    TempDir tmp{"tarvel-results-probe", "/dev/shm"};
    std::string dir = tmp.path, side;
    SequenceSet wrote;
    long long twice = 0;
};

TEST_F(ProbeRun, HonestProbesAgreeAndTheSequenceIsTheSumOfTheirIncrements) {
    std::vector<Ran> ran =
        RunAll({Probe(PROBE_PATH, "ws1", 2), Probe(PROBE_PATH, "ws2", 2), Probe(PROBE_PATH, "ws3", 2)});
    for (const Ran& r : ran) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // The probes run for 2 s; the other 2 s are room for starting and ending on a busy
        // machine.
        EXPECT_LT(r.seconds, 4.0);
    }
    std::vector<ProbeResult> each;
    ProbeSummary s = Summary(ran, &each);
    EXPECT_TRUE(s.clean);
    EXPECT_EQ(s.stale, 0);
    EXPECT_EQ(s.lost, 0);
    // Keeps the test from passing on nothing: with no increments the equalities around this line
    // would hold just as well.
    EXPECT_GT(s.increments, 100);
    // Each increment raises the sequence by one, so probes that made 400, 350 and 450 increments
    // must leave it at 1200. If one had written over another's update, the highest number would
    // fall short of the sum.
    EXPECT_EQ(s.high, s.increments);
    EXPECT_EQ(each.back().high, s.increments) << "the final read sees the last write";
    // A negative time stands for no stale read.
    EXPECT_LT(s.firstStale, 0);
    // Every sequence from 1 to the last was written once, by someone.
    EXPECT_EQ(twice, 0);
    // An ASSERT, because the next lines dereference begin(). The set joins ranges that touch, so a
    // single range from 1 to the highest number also proves that there is no gap.
    ASSERT_EQ(wrote.ranges.size(), 1u);
    EXPECT_EQ(wrote.ranges.begin()->first, 1);
    EXPECT_EQ(wrote.ranges.begin()->second, s.high);
}

// Both patterns on locks that work: nothing stale, no overlap. Only the
// careful one keeps a lock on its open file between its increments: a
// read lock a writer elsewhere is refused.
TEST_F(ProbeRun, BothPatternsAreCleanOnHonestLocksAndOnlyTheCarefulOneKeepsALock) {
    for (const char* pattern : {"relock", "careful"}) {
        SCOPED_TRACE(pattern);
        // The second pattern needs a fresh file. A sequence carried over from the first would put
        // the highest number above this round's increments, which makes the sum negative and the
        // summary not clean.
        unlink(side.c_str());
        std::vector<Start> starts = {Probe(PROBE_PATH, "ws1", 2), Probe(PROBE_PATH, "ws2", 2)};
        for (Start& st : starts) st.args.insert(st.args.end(), {"--pattern", pattern});
        std::vector<Ran> ran;
        // The probes run from a second thread, so this one is free to look at their locks
        // meanwhile. That thread fills ran, so ran must not be touched before the join.
        std::thread run([&] { ran = RunAll(starts); });
        // Made by the probes within moments; asked from here while they run.
        short held = -1;
        // Waits up to about 2 s (100 rounds of 20 ms) for the file to appear, then stops after one
        // query that succeeded. If none does, held stays at -1, which matches neither expected
        // lock type.
        for (int i = 0; i < 100 && held < 0; i++) {
            usleep(20000);
            int fd = open(side.c_str(), O_RDWR);
            if (fd < 0) continue;
            // The file shows up before its maker has got into its increments. The pause lets the
            // query meet the lock kept between them and not the moment of creation.
            usleep(200000);
            // The zeros matter: the open file description commands demand that l_pid is 0.
            struct flock fl = {};
            // Asks about a write lock because that conflicts with read and write locks alike, so
            // whichever kind is held will be reported.
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // Just the one byte at this offset is asked about. Byte locks may lie past the end of
            // a file, so no data has to be there.
            fl.l_start = 65544;
            fl.l_len = 1;
            // The query takes no lock itself. The kernel puts the type of a conflicting lock into
            // l_type, or F_UNLCK when there is none; a failed call leaves held negative and the
            // loop tries again.
            if (fcntl(fd, F_OFD_GETLK, &fl) == 0) held = fl.l_type;
            close(fd);
        }
        run.join();
        // A lock held while the probes are at work tells the patterns apart: a read lock for
        // careful, none for relock.
        EXPECT_EQ(held, std::string(pattern) == "careful" ? F_RDLCK : F_UNLCK);
        std::vector<ProbeResult> each;
        ProbeSummary s = Summary(ran, &each);
        EXPECT_TRUE(s.clean);
        for (const ProbeResult& r : each) EXPECT_EQ(r.overlaps, 0);
        EXPECT_GT(s.increments, 100);
    }
    // The other arguments are valid, so the unknown pattern is the only reason left for the
    // refusal.
    std::vector<Ran> bad =
        RunAll({{PROBE_PATH, {"--probe", side, "--seconds", "1", "--writer", "w", "--pattern", "sloppy"}}});
    EXPECT_EQ(bad[0].status, 2);
    EXPECT_NE(bad[0].err.find("tarvelrun --probe: --pattern takes relock or careful\n"), std::string::npos)
        << bad[0].err;
}

TEST_F(ProbeRun, OneClientServingItsOwnCopyIsSeenByTheOthersAndLosesUpdates) {
    // The order fixes the indexes used below: 0 and 2 are the honest probes, 1 is the cached one.
    std::vector<Ran> ran = RunAll(
        {Probe(PROBE_PATH, "ws1", 2), Probe(PROBE_CACHED_PATH, "ws2", 2), Probe(PROBE_PATH, "ws3", 2)});
    std::vector<ProbeResult> each;
    ProbeSummary s = Summary(ran, &each);
    EXPECT_FALSE(s.clean);
    // The cached client reads back only itself and sees nothing wrong;
    // the honest ones find the file going backwards under them.
    EXPECT_EQ(each[1].stale, 0);
    EXPECT_EQ(ran[1].status, 0);
    // Added together because timing decides which of the two honest probes meets the old value.
    EXPECT_GT(each[0].stale + each[2].stale, 0);
    // Each honest one's first stale read names whose value it got, and
    // whose newer one it had seen: the cached client shows up in them.
    for (size_t i : {0, 2})
        if (each[i].stale > 0) {
            EXPECT_FALSE(each[i].staleFrom.empty());
            EXPECT_FALSE(each[i].staleAfter.empty());
        }
    // One match among the four is enough. The cached client can be the one whose old value was
    // read or the one whose newer value had been seen before, and either honest probe may be the
    // one to notice.
    EXPECT_TRUE(each[0].staleFrom == "ws2" || each[0].staleAfter == "ws2" || each[2].staleFrom == "ws2" ||
                each[2].staleAfter == "ws2");
    // A probe that found something wrong exits with 1, so at least one of the honest pair must.
    // The cached one above still exits with 0.
    EXPECT_EQ(ran[0].status == 1 || ran[2].status == 1, true);
    EXPECT_GT(s.lost, 0);
    EXPECT_GT(twice, 0);
    // This check has to go with the next one: the -1 for no stale read would also pass as less
    // than 1.0.
    EXPECT_GE(s.firstStale, 0);
    EXPECT_LT(s.firstStale, 1.0) << "a stale read is found within a second";
}

TEST_F(ProbeRun, ClientsThatAllServeTheirOwnCopyAreCaughtByTheSum) {
    std::vector<Ran> ran = RunAll({Probe(PROBE_CACHED_PATH, "ws1", 1), Probe(PROBE_CACHED_PATH, "ws2", 1)});
    ProbeSummary s = Summary(ran);
    // Each one alone looks perfect: only the sum over all of them shows
    // that most updates were overwritten.
    EXPECT_FALSE(s.clean);
    EXPECT_GT(s.lost, 0);
    // The same fact seen from the numbers: if two clients each counted from 1 to 500 on their own,
    // the sum would be 1000 and the highest number only about 500.
    EXPECT_LT(s.high, s.increments);
    // The progress lines show it too, without waiting for the end: both
    // gave out the same numbers.
    EXPECT_GT(twice, 0);
}

TEST_F(ProbeRun, ADamagedRecordIsCountedAndTheRunGoesOn) {
    // Three ways a record can be unusable: too short, of full length with a checksum that doesn't
    // match, and bytes without any structure.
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
            // The inner block closes the stream, and so flushes it, before the probe opens the
            // file.
            std::ofstream f(side, std::ios::binary | std::ios::trunc);
            f << c.content;
        }
        std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 1)});
        // 1 means that the run went to its end and found something wrong, unlike 2, which stands
        // for a refusal to run.
        EXPECT_EQ(ran[0].status, 1);
        ProbeResult p;
        ASSERT_TRUE(ParseProbeLine(ResultLine(ran[0].out), &p)) << ran[0].out;
        // Exactly one: the bad record is met once, and the reads after it find good ones again.
        EXPECT_EQ(p.damaged, 1);
        EXPECT_EQ(p.stale, 0);
        // firstStale is also set for damage, so it holds a time here although the stale count is
        // 0.
        EXPECT_GE(p.firstStale, 0);
        // More than one increment shows that the probe went on past the damaged record and didn't
        // stop after replacing it.
        EXPECT_GT(p.increments, 1);
        unlink(side.c_str());
    }
}

TEST_F(ProbeRun, AStopRequestEndsARunWithinASecondWithItsLine) {
    double t0 = Now();
    // The probes are asked for 60 s and get SIGTERM after 300 ms, so the limit of 1.5 s leaves
    // about 1.2 s for starting and stopping.
    std::vector<Ran> ran = RunAll({Probe(PROBE_PATH, "ws1", 60), Probe(PROBE_PATH, "ws2", 60)}, 300);
    EXPECT_LT(Now() - t0, 1.5);
    for (const Ran& r : ran) {
        EXPECT_EQ(r.status, 0) << r.err;
        ProbeResult p;
        EXPECT_TRUE(ParseProbeLine(ResultLine(r.out), &p)) << r.out;
        // The line must give the time really spent, not the 60 s asked for.
        EXPECT_LT(p.seconds, 1.0);
    }
}

TEST_F(ProbeRun, BadArgumentsAndAnUnopenableSideFileAreRefusedWithoutALine) {
    // Each row pairs arguments with a piece of the message they must cause. Several sit just past
    // a limit: 86401 seconds, and a writer name of 29 characters where 28 are allowed.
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
        {{"--probe", "SIDE", "--seconds", "1", "--writer", "a", "--token", "ABCDEF0123"},
         "--token takes 8 to 28 of 0-9 a-f"},
        {{"--probe", "SIDE", "--roll-call", "0123456789", "--writer", "a"},
         "--roll-call and --writers go together"},
        {{"--probe", "SIDE", "--roll-call", "0123456789", "--writers", "b,c", "--writer", "a"},
         "--writers must name this probe's --writer"},
        {{"--probe", "SIDE", "--roll-call", "0123456789", "--writers", "a,a", "--writer", "a"},
         "different names"},
        {{"--probe", "SIDE", "--roll-call", "0123456789", "--writers", "a,,b", "--writer", "a"},
         "different names"},
        {{"--probe", "SIDE", "--roll-call", "0123456789", "--writers", "a", "--writer", "a", "--seconds",
          "1"},
         "--roll-call takes no --seconds or --token"},
        {{"--probe", "NODIR/side", "--roll-call", "0123456789", "--writers", "a", "--writer", "a"},
         "cannot open the side file"},
        {{"--probe", "NODIR/side", "--seconds", "1", "--writer", "a"}, "cannot open the side file"},
    };
    for (const auto& c : cases) {
        Start s{PROBE_PATH, c.args};
        // SIDE and NODIR/side are placeholders, replaced here in a copy of the row because the
        // temporary folder isn't known to the table. Only a whole argument is replaced, so a
        // message or name that merely contains the word would stay.
        for (std::string& a : s.args) {
            if (a == "SIDE") a = side;
            // O_CREAT makes a file but no folders, so a path below a missing folder can't be
            // opened.
            if (a == "NODIR/side") a = dir + "/missing/side";
        }
        std::vector<Ran> ran = RunAll({s});
        SCOPED_TRACE(c.says);
        EXPECT_EQ(ran[0].status, 2);
        // Standard output stays empty on a refusal, so whoever reads it can't mistake the message
        // for a result.
        EXPECT_EQ(ran[0].out, "");
        EXPECT_NE(ran[0].err.find(c.says), std::string::npos) << ran[0].err;
        EXPECT_EQ(ran[0].err.rfind("tarvelrun --probe: ", 0), 0u) << ran[0].err;
    }
    // Asked once after the loop, which removes nothing: a file left by one of the rows above would
    // still be here.
    EXPECT_NE(access(side.c_str(), F_OK), 0) << "a refused probe creates no side file";
}

// A network client that answers a create racing another workstation's
// with EEXIST, although the file is there and O_EXCL was not asked for.
int createsRefused = 0;
int RefuseCreates(const char* path, int flags, mode_t mode) {
    // The count goes down only when O_CREAT is set, since && stops at the first false. Plain opens
    // neither fail nor use up a refusal.
    if ((flags & O_CREAT) && createsRefused-- > 0) {
        errno = EEXIST;
        return -1;
    }
    return open(path, flags, mode);
}

TEST_F(ProbeRun, ACreateRefusedWithFileExistsOpensTheFileThatIsThere) {
    { std::ofstream f(side, std::ios::binary); }
    auto saved = probeOpen;
    // The hook is a variable of this process and wouldn't reach a child, so this test calls
    // ProbeMain directly and doesn't go through RunAll.
    probeOpen = RefuseCreates;
    // Far more refusals than a few retries can use up, so repeating the create won't help: the
    // probe has to open the file without O_CREAT.
    createsRefused = 1000;
    std::string args[] = {"tarvelrun", "--probe", side, "--seconds", "0", "--writer", "ws1"};
    char* argv[7];
    // The pointers borrow the buffers of args, which must outlive the call.
    for (int i = 0; i < 7; i++) argv[i] = const_cast<char*>(args[i].c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = ProbeMain(7, argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because the hook is global and a later test in this process
    // would otherwise have its creates refused too.
    probeOpen = saved;
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    ProbeResult r;
    EXPECT_TRUE(ParseProbeLine(ResultLine(out), &r)) << out;
}

// Reads a whole file byte for byte. A missing file gives the same empty string as an empty one, so
// callers that care check the size or the value they read.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command line of one roll-call probe. Probes of one run share the token and the list of
// writers, and the list must contain the probe's own name. It carries no --seconds or --token,
// which a roll call refuses.
Start RollCallOf(const std::string& side, const std::string& writer, const std::string& writers,
                 const std::string& token = "0123456789abcdef01234567") {
    return {PROBE_PATH, {"--probe", side, "--roll-call", token, "--writers", writers, "--writer", writer}};
}

TEST_F(ProbeRun, TheRollCallShowsWhichProbesShareTheFileAndWhereItLives) {
    // Three workstations on the shared folder, a fourth whose share is not
    // mounted: it runs in a folder of its own.
    std::string other = dir + "/local";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const std::string all = "p1-a,p2-b,p3-c,p4-d";
    double t0 = Now();
    // The first three name the same path. The fourth expects the same company but looks at another
    // file, so it waits for probes that can't appear there.
    std::vector<Ran> ran =
        RunAll({RollCallOf(side, "p1-a", all), RollCallOf(side, "p2-b", all), RollCallOf(side, "p3-c", all),
                RollCallOf(other + "/LOCKTST.LCK.probe", "p4-d", all)});
    // The fourth probe never sees its list complete, so this bounds how long a probe waits before
    // it gives up and reports.
    EXPECT_LT(Now() - t0, 5.0) << "the roll call waits a few seconds at most";
    int created = 0;
    for (size_t i = 0; i < ran.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ran[i].status, 0) << ran[i].err;
        RollCallResult r;
        ASSERT_TRUE(ParseRollCallLine(ResultLine(ran[i].out), &r)) << ran[i].out;
        EXPECT_EQ(r.fsType, "tmpfs");
        EXPECT_NE(r.mountSource, "");
        if (i < 3) {
            // created counts as 0 or 1, so the sum shows how many of the three racing probes made
            // the file.
            created += r.created;
            // Two and not three: a probe lists the others it saw, not itself, and p4-d must be
            // missing.
            EXPECT_EQ(r.saw.size(), 2u);
        } else {
            EXPECT_TRUE(r.created);
            EXPECT_TRUE(r.saw.empty()) << ResultLine(ran[i].out);
        }
    }
    EXPECT_EQ(created, 1) << "one probe made the shared side file";
    // The run's probes then open only that file, by its token.
    std::vector<Ran> run = RunAll(
        {{PROBE_PATH,
          {"--probe", side, "--seconds", "1", "--writer", "p1-a", "--token", "0123456789abcdef01234567"}}});
    EXPECT_EQ(run[0].status, 0) << run[0].err;
    // rmdir only removes an empty folder, so the file has to go first.
    unlink((other + "/LOCKTST.LCK.probe").c_str());
    rmdir(other.c_str());
}

TEST_F(ProbeRun, ASideFileThisRunDidNotMakeIsNeitherUsedNorChanged) {
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"someone's data", "precious data that is not ours\n"},
        {"an earlier run's", ""},  // made below
    };
    // An earlier run of the probe, killed before it could remove its file.
    std::vector<Ran> earlier = RunAll({RollCallOf(side, "p1-a", "p1-a", "aaaaaaaaaaaaaaaaaaaaaaaa")});
    ASSERT_EQ(earlier[0].status, 0) << earlier[0].err;
    cases[2].content = Slurp(side);
    // Slurp would also give an empty string for a missing file, and this case would then only
    // repeat the first. The size proves that a real side file was copied.
    ASSERT_GT(cases[2].content.size(), 4096u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each round writes its content anew, so a change made in one case can't leak into the
            // next.
            std::ofstream f(side, std::ios::binary | std::ios::trunc);
            f << c.content;
        }
        // Both ways in are tried together: a roll call by two writers, and a timed probe whose
        // token doesn't match the file.
        std::vector<Ran> ran = RunAll({RollCallOf(side, "p1-a", "p1-a,p2-b"),
                                       RollCallOf(side, "p2-b", "p1-a,p2-b"),
                                       {PROBE_PATH,
                                        {"--probe", side, "--seconds", "1", "--writer", "p1-a", "--token",
                                         "0123456789abcdef01234567"}}});
        for (const Ran& r : ran) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // Compared as a whole and not searched, so nothing else may appear on standard error.
            EXPECT_EQ(r.err, "tarvelrun --probe: the side file " + side +
                                 " is there and this run did not make it: remove it if no run is using it\n");
        }
        EXPECT_EQ(Slurp(side), c.content) << "the file is as it was";
    }
}

// A second run on the same file: its roll call, and a probe of it given
// its own token, find the first run's mark and say so, and leave the file
// to it; a file whose run is over by its mark and its stamps is one they
// only leave alone, as before.
TEST_F(ProbeRun, AnotherRunOnTheSameFileIsToldByItsMarkOrItsStampsAndLeftAlone) {
    const std::string first = "aaaaaaaaaaaaaaaaaaaaaaaa";
    // lease goes to the first run's command line as text, and busy is the expected verdict. The
    // three rows show that either an unexpired lease or fresh stamps is enough to call the file
    // busy, and that only the lack of both is not.
    struct {
        const char* name;
        const char* lease;
        bool probing;  // the first run's probe stamps the file meanwhile
        bool busy;
    } cases[] = {
        {"its time not yet up", "600", false, true},
        {"its time up, its probe still stamping", "1", true, true},
        {"its time up, nothing stamping", "1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last round's file carries a mark, and the first run's own roll call would be refused
        // because of it.
        unlink(side.c_str());
        // Wall-clock seconds taken before and after the roll call. The start time in the mark has
        // to lie between them, both ends included.
        long before = static_cast<long>(time(nullptr));
        Start made = RollCallOf(side, "p1-a", "p1-a", first);
        made.args.insert(made.args.end(), {"--run-host", "pc-first", "--lease", c.lease});
        std::vector<Ran> ran = RunAll({made});
        long after = static_cast<long>(time(nullptr));
        ASSERT_EQ(ran[0].status, 0) << ran[0].err;
        // Sleeps well past the lease of 1 s, so the mark by itself no longer shows a running test.
        if (std::string(c.lease) == "1") sleep(2);
        // Copied before the second run starts, to prove later that it changed nothing.
        std::string content = Slurp(side);
        // The second run comes as a roll call and as a timed probe. Both carry a token other than
        // the first run's.
        std::vector<Start> starts = {
            RollCallOf(side, "p1-b", "p1-b"),
            {PROBE_PATH,
             {"--probe", side, "--seconds", "1", "--writer", "p1-b", "--token", "0123456789abcdef01234567"}}};
        // The first run's probe goes on for 4 s, longer than the 1 s asked for by the second run's
        // probe, so its stamps keep coming while the others decide.
        if (c.probing)
            starts.push_back(
                {PROBE_PATH, {"--probe", side, "--seconds", "4", "--writer", "p1-a", "--token", first}});
        ran = RunAll(starts);
        // Only the first two entries belong to the second run. The first run's probe, if there is
        // one, is entry 2 and is checked after the loop.
        for (size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            if (!c.busy) {
                EXPECT_EQ(ran[i].status, 2);
                EXPECT_EQ(ran[i].out, "");
                EXPECT_EQ(ran[i].err,
                          "tarvelrun --probe: the side file " + side +
                              " is there and this run did not make it: remove it if no run is using it\n");
                continue;
            }
            // Busy has a status of its own, 3, so a caller can tell it from the 2 for a file that
            // nobody seems to use.
            EXPECT_EQ(ran[i].status, 3) << ran[i].err;
            long started = -1;
            // sscanf returns 1 as soon as the number is read, even if the text after it differs.
            // The comparison with the rebuilt line below is what pins the host and the newline.
            ASSERT_EQ(sscanf(ran[i].out.c_str(), "tarvel-probe-busy started=%ld host=pc-first\n", &started),
                      1)
                << ran[i].out;
            EXPECT_GE(started, before);
            EXPECT_LE(started, after);
            EXPECT_EQ(ran[i].out,
                      "tarvel-probe-busy started=" + std::to_string(started) + " host=pc-first\n");
            // A copy, since localtime wants a pointer to time_t and started is a long.
            time_t t = started;
            char when[16];
            strftime(when, sizeof when, "%H:%M:%S", localtime(&t));
            EXPECT_EQ(ran[i].err, "tarvelrun --probe: the side file " + side + ": another run (started " +
                                      std::string(when) + " on pc-first) is testing this file\n");
        }
        // The first run's probe writes to the file in this case, so the bytes can't be compared;
        // that it ended with 0 is checked instead.
        if (c.probing) {
            EXPECT_EQ(ran[2].status, 0) << "the first run's probe went on undisturbed: " << ran[2].err;
        } else {
            EXPECT_EQ(Slurp(side), content) << "the file is as it was";
        }
    }
}

// The probe that is to remove the side file loses its driver (its session
// killed, then its stop request) while the other workstation's probe goes
// on: the file stays for that one, and goes once it has ended.
TEST_F(ProbeRun, ARemoverThatLostItsDriverLeavesTheFileWhileAnotherProbeStillUsesIt) {
    // Equal to the default token of RollCallOf, so the timed probes below match the file that the
    // roll call makes.
    const std::string token = "0123456789abcdef01234567";
    std::vector<Ran> rolled =
        RunAll({RollCallOf(side, "p1-a", "p1-a,p2-b"), RollCallOf(side, "p2-b", "p1-a,p2-b")});
    ASSERT_EQ(rolled[0].status, 0) << rolled[0].err;
    ASSERT_EQ(rolled[1].status, 0) << rolled[1].err;
    // The remover under a shell of its own, as under its ssh session.
    std::string pidFile = dir + "/remover.pid";
    // The shell puts the remover in the background, writes down its pid from $! and then waits, so
    // it lives on as the parent to be killed. The redirection keeps the remover off the shell's
    // own output.
    std::string line = std::string(PROBE_PATH) + " --probe " + side + " --seconds 30 --writer p1-a --token " +
                       token + " --remover >/dev/null 2>&1 & echo $! >" + pidFile + "; wait";
    StartedProgram session = StartProgram({"/bin/sh", "-c", line}, "");
    double t0 = Now();
    ProgramOptions quiet;
    quiet.outputTo = "/dev/null";
    StartedProgram other = StartProgram(
        {PROBE_PATH, "--probe", side, "--seconds", "5", "--writer", "p2-b", "--token", token}, "", quiet);
    pid_t remover = -1;
    // Asks every 50 ms for up to 5 s. Until the shell has written the file, Slurp gives an empty
    // string and atol turns that into 0, which keeps the loop going.
    while (remover <= 0 && Now() - t0 < 5) {
        usleep(50000);
        remover = static_cast<pid_t>(atol(Slurp(pidFile).c_str()));
    }
    // Has to stop the test here: a pid of 0 in the kill below would signal the test's own process
    // group.
    ASSERT_GT(remover, 0);
    usleep(500000);
    // SIGKILL can't be caught, so the shell has no chance to pass anything on and the remover is
    // left without its parent.
    ASSERT_EQ(kill(session.pid, SIGKILL), 0);
    EXPECT_EQ(WaitProgram(session, 10).signal, SIGKILL);
    kill(remover, SIGTERM);
    // About 3.5 s after the remover's pid was read, the 5 s probe is still at work, so a file
    // missing now was removed too early.
    sleep(3);
    EXPECT_EQ(access(side.c_str(), F_OK), 0) << "removed while another probe still used it";
    EXPECT_EQ(WaitProgram(other, 30).status, 0) << "the other probe went on to its end";
    // The clock for the removal starts once the other probe has ended. Both waiting loops below
    // measure from here and give up after 10 s.
    double ended = Now();
    while (access(side.c_str(), F_OK) == 0 && Now() - ended < 10) usleep(50000);
    EXPECT_NE(access(side.c_str(), F_OK), 0) << "the file outlived the run";
    EXPECT_LT(Now() - ended, 4.0) << "removed within a few seconds of the last probe's end";
    while (kill(remover, 0) == 0 && Now() - ended < 10) usleep(50000);
    // Signal 0 sends nothing and only asks whether the process exists. The remover was the shell's
    // child and not the test's, so it can't be waited for in the usual way.
    EXPECT_NE(kill(remover, 0), 0) << "the remover ended";
}

TEST(ProbeMount, TheSideFilesMountIsFoundAsFindmntFindsIt) {
    // Lines in the layout of /proc/self/mountinfo. One has an optional field before the lone
    // hyphen, so the type can't be taken from a fixed column, and \040 is the table's escape for a
    // blank in a path.
    const std::string table =
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 21 0:40 / /mnt/share rw - fuse.sshfs user@server:/export rw\n"
        "31 21 0:41 / /mnt/share\\040two rw - nfs4 server:/with\\040blank rw\n"
        "32 30 0:42 / /mnt/share/deeper rw shared:5 - cifs //server/deep rw\n"
        "33 21 0:43 / /mnt/again rw - tmpfs first rw\n"
        "34 21 0:44 / /mnt/again rw - tmpfs second rw\n"
        "35 21 8:1 /home /srv/bind rw - ext4 /dev/sda1 rw\n"
        "36 35 0:45 / /srv/bind/over rw - tmpfs over rw\n"
        "garbage line\n";
    // The device is given by hand, as stat would report it, so none of these paths has to exist.
    // /mnt/share/deeper/a lies below /, /mnt/share and /mnt/share/deeper; device 0:42 belongs to
    // the last, which makes it cifs.
    struct {
        const char* path;
        dev_t dev;
        const char* type;
        const char* source;
    } cases[] = {
        {"/home/u/T.LCK.probe", makedev(8, 1), "ext4", "/dev/sda1"},
        {"/mnt/share/T.LCK.probe", makedev(0, 40), "fuse.sshfs", "user@server:/export"},
        {"/mnt/sharex/T.LCK.probe", makedev(8, 1), "ext4", "/dev/sda1"},  // not under /mnt/share
        {"/mnt/share two/T.LCK.probe", makedev(0, 41), "nfs4", "server:/with\\040blank"},
        {"/mnt/share/deeper/a/T.LCK.probe", makedev(0, 42), "cifs", "//server/deep"},
        {"/mnt/again/T.LCK.probe", makedev(0, 44), "tmpfs", "second"},  // the later mount covers the first
        // A bind mount of the same device: the deepest point of that device,
        // not a deeper mount of another one.
        {"/srv/bind/over/x", makedev(8, 1), "ext4", "/dev/sda1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string type, source;
        ASSERT_TRUE(FindMount(table, c.path, c.dev, &type, &source));
        EXPECT_EQ(type, c.type);
        // The source is expected just as the table has it, escape included, although the mount
        // point has to be decoded to match the path with a blank.
        EXPECT_EQ(source, c.source);
    }
    std::string type, source;
    EXPECT_FALSE(FindMount("garbage\n", "/x", makedev(8, 1), &type, &source));
}

TEST(ProbeRollCall, ParsesWhatItFormatsAndRefusesAnythingElse) {
    RollCallResult r;
    r.writer = "p1-here";
    r.created = true;
    r.saw = {"p2-pc2", "p3-pc3"};
    r.fsType = "fuse.sshfs";
    r.mountSource = "u@server:/export";
    r.client = "0b9c5e6a-2f1d-4c7e-9a3b-5d8e7f6a1b2c/0:45";
    std::string line = FormatRollCallLine(r);
    EXPECT_EQ(
        line,
        "tarvel-probe-roll writer=p1-here created=1 saw=p2-pc2,p3-pc3 fs=fuse.sshfs source=u@server:/export "
        "client=0b9c5e6a-2f1d-4c7e-9a3b-5d8e7f6a1b2c/0:45");
    RollCallResult back;
    // A line end of either kind is accepted, so a caller may hand over a line without trimming it.
    ASSERT_TRUE(ParseRollCallLine(line + "\r\n", &back));
    // Formatting the parsed value again compares the fields in one go, without an equality
    // operator for the struct.
    EXPECT_EQ(FormatRollCallLine(back), line);
    // A hyphen stands for an empty list or an unknown value. back still holds the first line's two
    // names here, so this also shows that parsing clears what was there.
    ASSERT_TRUE(ParseRollCallLine("tarvel-probe-roll writer=w created=0 saw=- fs=- source=-", &back));
    EXPECT_TRUE(back.saw.empty());
    EXPECT_EQ(back.fsType, "");
    EXPECT_EQ(back.client, "");  // an older probe's line, without its client
    // The rows break the format in different places: a surplus field, a created flag other than 0
    // or 1, an empty or ill-formed name, a missing source, and the prefix of the other kind of
    // line.
    const char* bad[] = {
        "tarvel-probe-roll writer=w created=0 saw=- fs=- source=- client=- more=1",
        "tarvel-probe-roll writer=w created=2 saw=- fs=- source=-",
        "tarvel-probe-roll writer=w created=0 saw=a,,b fs=- source=-",
        "tarvel-probe-roll writer=w created=0 saw=a;b fs=- source=-",
        "tarvel-probe-roll writer=w created=0 saw=- fs=-",
        "tarvel-probe-roll writer=w created=0 saw=- fs=- source=- more=1",
        "tarvel-probe writer=w created=0 saw=- fs=- source=-",
    };
    for (const char* b : bad) EXPECT_FALSE(ParseRollCallLine(b, &back)) << b;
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
    r.holds = 4;
    r.lostLocks = 1;
    r.firstLostLock = 2.5;
    r.lostAfter = 2.0;
    r.grantedTo = "p3-pc3";
    r.overlaps = 2;
    r.firstOverlap = 0.125;
    r.staleFrom = "p4-pc4";
    r.staleAfter = "p1-pc1";
    std::string line = FormatProbeLine(r);
    // The expected text pins the order of the fields and three decimals for times: 0.25 is printed
    // as 0.250.
    EXPECT_EQ(line,
              "tarvel-probe writer=lab1.example/2 increments=1234 stale=3 first-stale=0.250 "
              "damaged=1 errors=2 high=5000 contentions=77 seconds=20.001 holds=4 lost-locks=1 "
              "first-lost-lock=2.500 lost-after=2.000 granted-to=p3-pc3 overlaps=2 first-overlap=0.125 "
              "stale-from=p4-pc4 stale-after=p1-pc1");
    ProbeResult back;
    ASSERT_TRUE(ParseProbeLine(line + "\r\n", &back));
    EXPECT_EQ(FormatProbeLine(back), line);

    // The line is put together from parts, so that a case below can replace one part and leave the
    // rest valid.
    const std::string overlap = " overlaps=0 first-overlap=-";
    const std::string hold = " holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=-" + overlap;
    const std::string good =
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 "
        "contentions=0 seconds=1.000" +
        hold;
    ASSERT_TRUE(ParseProbeLine(good, &back));
    // A hyphen for a time is read as a negative number, the same mark for "never" that the summary
    // uses.
    EXPECT_LT(back.firstStale, 0);
    EXPECT_LT(back.firstLostLock, 0);
    EXPECT_EQ(back.grantedTo, "");
    EXPECT_LT(back.firstOverlap, 0);
    EXPECT_EQ(back.staleAfter, "");  // an older probe's line, without whose write it missed
    ASSERT_TRUE(ParseProbeLine(good + " stale-from=- stale-after=-", &back));
    // These lines bring their own ending. The stale-from and stale-after pair may be missing as a
    // whole but not by half, the order of fields is fixed, and -1 isn't accepted where a hyphen
    // belongs.
    const std::string withHold[] = {
        good + " stale-from=- stale-after=a;b",
        good + " stale-from=-",
        good + " stale-from=- stale-after=- extra=1",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        good + " extra=1",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 holds=0 lost-locks=0 first-lost-lock=-1 lost-after=- granted-to=-" +
            overlap,
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=a;b" +
            overlap,
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 lost-locks=0 holds=0 first-lost-lock=- lost-after=- granted-to=-" +
            overlap,
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=- overlaps=0",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=- overlaps=-1 "
        "first-overlap=-",
    };
    for (const std::string& b : withHold) EXPECT_FALSE(ParseProbeLine(b, &back)) << b;
    // These are wrong in their first part. The loop below appends a valid ending, so a refusal
    // can't be blamed on missing lock fields. The number with twenty nines tests overflow, as a
    // long long ends near 9.2e18.
    const char* bad[] = {
        "",
        "tarvel-probe",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000 extra=1",
        "tarvel-probe increments=1 writer=w stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=w increments=-1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=w increments=1x stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=w increments=1 stale=0 first-stale=-1 damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=w increments= stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=a;b increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
        "tarvel-probe writer=w increments=99999999999999999999 stale=0 first-stale=- damaged=0 errors=0 "
        "high=1 contentions=0 seconds=1.000",
        "probe: writer=w increments=1 stale=0 first-stale=- damaged=0 errors=0 high=1 contentions=0 "
        "seconds=1.000",
    };
    for (const char* b : bad) EXPECT_FALSE(ParseProbeLine(b + hold, &back)) << b;
}

TEST(ProbeProgress, ParsesRangesAndRefusesAnythingElse) {
    std::vector<SequenceRange> r;
    // A number on its own is a range of one, so 9 is read as 9 to 9.
    ASSERT_TRUE(ParseWroteLine("tarvel-probe-wrote 1-5 9 12-13\r\n", &r));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].first, 1);
    EXPECT_EQ(r[0].last, 5);
    EXPECT_EQ(r[1].first, 9);
    EXPECT_EQ(r[1].last, 9);
    EXPECT_EQ(r[2].last, 13);
    // Sequences start at 1, so 0 is refused, as are a range that runs backwards, doubled blanks
    // and a number too large for a long long.
    const char* bad[] = {
        "tarvel-probe-wrote",      "tarvel-probe-wrote ",     "tarvel-probe-wrote 5-3",
        "tarvel-probe-wrote 0",    "tarvel-probe-wrote 1--2", "tarvel-probe-wrote -2",
        "tarvel-probe-wrote 1  2", "tarvel-probe-wrote 1,2",  "tarvel-probe-wrote 9999999999999999999",
        "tarvel-probe writer=w",   "tarvel-probe-wrote1",
    };
    for (const char* b : bad) EXPECT_FALSE(ParseWroteLine(b, &r)) << b;
}

TEST(ProbeProgress, ASequenceGivenOutTwiceIsCountedWhereverItFalls) {
    struct {
        const char* name;
        // Ranges in the order they are heard of, both ends included. Take 1-4 and 8-10, then 3-9:
        // the numbers 3, 4, 8 and 9 were there before, so twice is 4, and what remains is the
        // single range 1-10.
        std::vector<std::pair<long long, long long>> add;
        long long twice;
        size_t ranges;  // left in the set, joined where they touch
    } cases[] = {
        {"one writer", {{1, 10}}, 0, 1},
        {"handed over and back", {{1, 3}, {7, 9}, {4, 6}}, 0, 1},
        {"not yet heard of", {{1, 3}, {8, 9}}, 0, 2},
        {"the same one", {{1, 3}, {2, 2}}, 1, 1},
        {"overlapping the end", {{1, 5}, {4, 8}}, 2, 1},
        {"spanning two", {{1, 2}, {5, 6}, {1, 9}}, 4, 1},
        {"inside a gap and over both sides", {{1, 4}, {8, 10}, {3, 9}}, 4, 1},
        {"two cached clients", {{1, 100}, {1, 100}}, 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceSet set;
        long long twice = 0;
        // Add reports only the repeats of its own call, so the total has to be summed here.
        for (const auto& a : c.add) twice += set.Add({a.first, a.second});
        EXPECT_EQ(twice, c.twice);
        EXPECT_EQ(set.ranges.size(), c.ranges);
    }
}

TEST(ProbeProgress, BothWritersOfANumberWrittenTwiceAreNamedWithinTheWindowKept) {
    // The limits are built from the constant itself, so the cases still hit the edge of the window
    // if its size changes.
    const long long kept = SequenceOwners::kOwnersKept;
    // first and second are writer indexes in the order they were heard of, not by sequence: with
    // 5-6 from writer 1 and then 1-5 from writer 0, number 5 is reported as 1, then 0.
    struct Twice {
        long long sequence;
        int first, second;
    };
    struct {
        const char* name;
        std::vector<std::tuple<long long, long long, int>> add;  // first, last, writer
        std::vector<Twice> twice;
    } cases[] = {
        {"handed over, nothing twice", {{1, 3, 0}, {4, 6, 1}, {7, 7, 0}}, {}},
        {"two holders of one lock", {{1, 148, 0}, {149, 149, 0}, {149, 150, 1}}, {{149, 0, 1}}},
        {"the second learnt of first", {{5, 6, 1}, {1, 5, 0}}, {{5, 1, 0}}},
        {"one writer twice", {{1, 2, 2}, {2, 2, 2}}, {{2, 2, 2}}},
        // Too far below the highest to be remembered: counted by the set
        // alone, never named after the wrong writer.
        {"older than the window", {{1, 1, 0}, {2, kept + 10, 1}, {1, 1, 2}}, {}},
        {"a long range keeps only the window",
         {{1, 3 * kept, 0}, {2 * kept + 1, 2 * kept + 1, 1}},
         {{2 * kept + 1, 0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceOwners owners;
        for (const auto& [first, last, writer] : c.add) owners.Add({first, last}, writer);
        // An ASSERT, since the loop below indexes both lists with the same i.
        ASSERT_EQ(owners.twice.size(), c.twice.size());
        for (size_t i = 0; i < c.twice.size(); i++) {
            EXPECT_EQ(owners.twice[i].sequence, c.twice[i].sequence);
            EXPECT_EQ(owners.twice[i].first, c.twice[i].first);
            EXPECT_EQ(owners.twice[i].second, c.twice[i].second);
        }
        // Memory must stay bounded. After a range of three windows only the last is kept, and 2 *
        // kept + 1 is its oldest number, still just remembered.
        EXPECT_LE((long long)owners.owner.size(), kept);
    }
}

TEST(ProbeSummary, CleanOnlyWhenNothingIsStaleLostOrFailed) {
    // Builds a result that is faultless by default, so each row spells out only what is wrong with
    // it.
    auto P = [](long long inc, long long high, long long stale = 0, double first = -1, long long damaged = 0,
                long long errors = 0) {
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
    // lost is the sum of the increments minus the highest number seen: 5 + 4 + 3 - 11 = 1 when one
    // update was overwritten. It goes negative, 5 - 15 = -10, when the file had a sequence before
    // the run, and that isn't clean either. An empty list isn't clean although nothing was lost.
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
        // The earliest time among the probes that have one: of 2.5, 0.5 and -1 the answer is 0.5,
        // because a negative time means none and mustn't win as the smallest.
        EXPECT_DOUBLE_EQ(s.firstStale, c.first);
        // Counts the entries of the list, so a final read that was added counts as a probe too.
        EXPECT_EQ(s.probes, static_cast<int>(c.probes.size()));
    }
}

}  // namespace
