// A stop request (SIGTERM, SIGHUP or SIGINT from outside, Ctrl-C typed at
// the terminal) ends a running test within a second wherever the cycle is
// waiting, and the run still ends as after a key: final screen, statistics
// block, END line, exit code 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWait = 30000;
// What a stop may take, from the signal to the program's exit.
constexpr auto kStopWithin = std::chrono::milliseconds(1000);

// Where the cycle waits when the stop comes.
enum Waiting {
    LOCK_HELD_ELSEWHERE,  // another process holds byte 1: the lock retry
    FIFO_TEST_FILE,       // the test file is a FIFO: lock and seek retries
};

struct StopCase {
    const char* name;
    Waiting waiting;
    int signal;  // 0: Ctrl-C typed at the terminal
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Holds byte 1 of `path` through an open file description of this process,
// as another copy in its cycle would; released when the descriptor closes.
int HoldByteOne(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock region = {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 1;
    region.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &region) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Keeps the terminal drained until the file at `path` holds `text`.
bool WaitForFileText(PtyProgram& p, const std::string& path, const std::string& text) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
    while (ReadFile(path).find(text) == std::string::npos) {
        if (Clock::now() > deadline || p.master < 0) return false;
        Pump({&p}, 20);
    }
    return true;
}

class StopRequest : public ::testing::TestWithParam<std::tuple<ConsoleFlavour, StopCase>> {};

TEST_P(StopRequest, EndsWithinASecondWithItsStatistics) {
    const ConsoleFlavour& f = std::get<0>(GetParam());
    const StopCase& c = std::get<1>(GetParam());
    TempDir tmp("tarvel-stop");
    std::string dir = tmp.path;
    std::string testFile = dir + "/LOCKTST.LCK", logFile = dir + "/TARVEL.LOG";
    int held = -1;
    if (c.waiting == LOCK_HELD_ELSEWHERE) {
        WriteFile(testFile, ReferenceFile(false));
        held = HoldByteOne(testFile);
        ASSERT_GE(held, 0);
    } else {
        ASSERT_EQ(mkfifo(testFile.c_str(), 0600), 0);
    }

    PtyProgram p;
    ASSERT_TRUE(Spawn(p, f.exe, dir));
    ConsoleSettings settings;
    settings.id = "A";
    for (const ConsoleAnswer& a : ConsoleAnswers(settings)) {
        ASSERT_TRUE(WaitForOutput(p, a.prompt, kWait)) << p.output;
        SendKeys(p, a.keys);
    }
    // The handle line comes right before the first cycle; a moment later the
    // cycle is deep in its retrying, which would last 20 seconds or more.
    ASSERT_TRUE(WaitForFileText(p, logFile, "File handle used for this test =")) << p.output;
    Pump({&p}, 200);
    // The pauses between the attempts leave the processor to the others.
    double share = CpuShareWhile(p, 800);
    ASSERT_FALSE(p.exited);
    RecordProperty("retry_cpu_share_percent", (int)(share * 100));
    EXPECT_GE(share, 0.0);
    EXPECT_LT(share, 0.25);

    auto asked = Clock::now();
    if (c.signal != 0)
        ASSERT_EQ(kill(p.pid, c.signal), 0);
    else
        SendKeys(p, "\x03");
    ASSERT_TRUE(WaitForExit(p, kWait)) << p.output;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    RecordProperty("stop_ms", (int)took.count());
    EXPECT_LT(took, kStopWithin) << took.count() << " ms";
    if (held >= 0) close(held);

    ASSERT_TRUE(WIFEXITED(p.status)) << p.status;
    EXPECT_EQ(WEXITSTATUS(p.status), 0);
    EXPECT_NE(p.output.find("\nLock testing has ended. \n\n"), std::string::npos);
    EXPECT_NE(p.output.find("\nHave a nice day!!!!! \n"), std::string::npos);
    std::string log = LogText(ReadFile(logFile));
    std::map<std::string, long> counters = LastLogCounters(log);
    // A lock wait cut short is no contention, and that cycle tested nothing,
    // so it is not counted; a cycle cut short under the lock is.
    EXPECT_EQ(counters[reportLabels[(size_t)CounterIndex("loopCount")]],
              c.waiting == LOCK_HELD_ELSEWHERE ? 0 : 1)
        << log;
    EXPECT_EQ(counters[reportLabels[(size_t)CounterIndex("lockContention")]], 0) << log;
    EXPECT_EQ(CountEventLines(log, "Lock contention 1"), 0) << log;
    // A lock it held (the FIFO's seeks retry under the lock) was given back.
    EXPECT_EQ(CountEventLines(log, "Unlock failed 1"), 0) << log;
    EXPECT_EQ(CountEventLines(log, "Database version error: Seek()"), 0) << log;
    EXPECT_NE(Normalise(log).find(FinalLogBlock(std::string(f.prefix) + "A", counters)), std::string::npos)
        << log;
    EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "END"), 1) << log;
}

const StopCase stopCases[] = {
    {"TermInLockRetry", LOCK_HELD_ELSEWHERE, SIGTERM},     {"HangupInLockRetry", LOCK_HELD_ELSEWHERE, SIGHUP},
    {"InterruptInLockRetry", LOCK_HELD_ELSEWHERE, SIGINT}, {"CtrlCTypedInLockRetry", LOCK_HELD_ELSEWHERE, 0},
    {"CtrlCTypedWithFifoTestFile", FIFO_TEST_FILE, 0},     {"TermWithFifoTestFile", FIFO_TEST_FILE, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Both, StopRequest,
                         ::testing::Combine(::testing::Values(tarvelD, tarvelO),
                                            ::testing::ValuesIn(stopCases)),
                         [](const auto& tp) {
                             return std::string(std::get<0>(tp.param).name) + std::get<1>(tp.param).name;
                         });

}  // namespace
