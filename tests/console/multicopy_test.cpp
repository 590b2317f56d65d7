// Several copies of both console programs against one test file at once,
// each on its own pseudo-terminal with its own log, started and stopped as
// users would. On a shared file system with working locks no copy may see
// another's signature; with forced errors every marked signature must be
// found by some copy.
//
// The copies compete for one lock with a pause of 100 ms between attempts,
// so beside fast copies a waiting one may get no cycle with the lock for
// many seconds, and one in a retry ends only after up to 200 attempts.
// What must hold whatever the scheduling: no sign of broken locking, every
// copy running its test, and every copy ending cleanly once asked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kWait = 60000;

struct Copy {
    const ConsoleFlavour* flavour;
    std::string id;
    std::unique_ptr<PtyProgram> p;
    std::string log;  // contents after the end
};

class MultiCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        const ConsoleFlavour* order[] = {&tarvelD, &tarvelO, &tarvelD, &tarvelO, &tarvelD};
        for (int i = 0; i < 5; i++) {
            Copy c;
            c.flavour = order[i];
            c.id = std::string(1, order[i]->name[6]) + std::to_string(i + 1);
            c.p = std::make_unique<PtyProgram>();
            copies.push_back(std::move(c));
        }
    }
    void TearDown() override {
        for (Copy& c : copies) Kill(*c.p);
    }
    std::vector<PtyProgram*> All() {
        std::vector<PtyProgram*> all;
        for (Copy& c : copies) all.push_back(c.p.get());
        return all;
    }
    // Keeps every terminal drained while one copy is waited for, so that no
    // copy stalls on a full screen buffer.
    bool WaitFor(Copy& c, const std::string& text, size_t from = 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (c.p->output.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || c.p->master < 0) return false;
            Pump(All(), 50);
        }
        return true;
    }
    // Answers the questions: second locks on, forced errors as asked, a log
    // of its own, the shared test file, its ID.
    void StartCopy(Copy& c, bool forced) {
        ASSERT_TRUE(Spawn(*c.p, c.flavour->exe, dir));
        ConsoleSettings settings;
        settings.forceErrors = forced;
        settings.logPath = c.id + ".LOG";
        settings.id = c.id;
        for (const ConsoleAnswer& a : ConsoleAnswers(settings)) {
            ASSERT_TRUE(WaitFor(c, a.prompt)) << c.id << c.p->output;
            SendKeys(*c.p, a.keys);
        }
    }
    // Keeps every terminal drained until the copy's log holds `text`.
    bool WaitForLog(Copy& c, const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (LogText(ReadFile(LogPath(c))).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || c.p->master < 0) return false;
            Pump(All(), 50);
        }
        return true;
    }
    std::string LogPath(const Copy& c) const { return dir + "/" + c.id + ".LOG"; }
    // The first copy makes the test file alone; the others join once it is
    // in its loop. A copy has started its test once it logs its handle; its
    // first screen may come only after a whole retry of the lock. Then all
    // run for `seconds` and are stopped by a key, which a copy sees after
    // its cycle, retry and all.
    void Run(bool forced, int seconds) {
        StartCopy(copies[0], forced);
        ASSERT_TRUE(WaitForLog(copies[0], "File handle used for this test =")) << copies[0].p->output;
        for (size_t i = 1; i < copies.size(); i++) StartCopy(copies[i], forced);
        for (Copy& c : copies)
            ASSERT_TRUE(WaitForLog(c, "File handle used for this test =")) << c.id << c.p->output;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) Pump(All(), 100);
        for (Copy& c : copies) SendKeys(*c.p, "q");
        for (Copy& c : copies) {
            ASSERT_TRUE(WaitFor(c, "\nHave a nice day!!!!! \n")) << c.id << c.p->output;
        }
        for (Copy& c : copies) {
            ASSERT_TRUE(WaitForExit(*c.p, kWait)) << c.id;
            ASSERT_TRUE(WIFEXITED(c.p->status)) << c.id;
            EXPECT_EQ(WEXITSTATUS(c.p->status), 0) << c.id;
            c.log = LogText(ReadFile(LogPath(c)));
            // Ended as after a key: its statistics and its END line.
            EXPECT_NE(c.log.find("\nSignature: \"" + std::string(c.flavour->prefix) + c.id + "\""),
                      std::string::npos)
                << c.id;
            EXPECT_EQ(CountEventLines(c.log, std::string(c.flavour->identity) + "END"), 1) << c.id;
        }
    }
    static long Counter(const std::string& log, int line) {
        return LastLogCounters(log)[reportLabels[(size_t)line]];
    }

    // Every lock and unlock writes out the open files; on a disk that
    // costs milliseconds, and the copies take turns, so a file in memory
    // lets them make enough cycles for forced errors to show in each.
    TempDir tmp{"tarvel-multicopy", "/dev/shm"};
    std::string dir = tmp.path;
    std::vector<Copy> copies;
};

const int LOOPS = CounterIndex("loopCount"), CONTENTIONS = CounterIndex("lockContention"),
          UNEXPECTED = CounterIndex("unexpectedSignature");

TEST_F(MultiCopy, LockingKeepsCopiesApart) {
    Run(false, 10);
    long heldAll = 0;
    for (Copy& c : copies) {
        SCOPED_TRACE(c.id);
        long loops = Counter(c.log, LOOPS);
        RecordProperty(c.id + "_loops", (int)loops);
        RecordProperty(c.id + "_contentions", (int)Counter(c.log, CONTENTIONS));
        // It ran its test; whether it ever got the lock is the scheduler's.
        EXPECT_GE(loops, 1);
        heldAll += loops - Counter(c.log, CONTENTIONS);
        // No sign of broken locking, whichever counter would show it.
        for (int i = 0; i < COUNTER_COUNT; i++) {
            if (counterTable[i].brokenLocking) { EXPECT_EQ(Counter(c.log, i), 0) << counterTable[i].name; }
        }
        EXPECT_EQ(CountEventLines(c.log, "Signature error"), 0);
    }
    // Someone held the lock: the lock is free between cycles.
    EXPECT_GT(heldAll, 0);
    EXPECT_EQ(ReadFile(dir + "/LOCKTST.LCK"), ReferenceFile(false));
}

// Forced errors come about once in 993 cycles (33 of 32768 values). The
// copies share the lock, so each makes far fewer cycles than one alone; a
// copy is held to having forced errors only once its loop count makes none
// at all less likely than one in ten thousand.
bool ForcedErrorNearCertain(long loops) { return std::pow(1.0 - 33.0 / 32768.0, (double)loops) < 1e-4; }

TEST_F(MultiCopy, EveryForcedSignatureErrorIsFound) {
    Run(true, 15);
    long unexpected = 0, forcedSignatureLines = 0, loopsAll = 0, forcedAll = 0, heldAll = 0;
    for (Copy& c : copies) {
        SCOPED_TRACE(c.id);
        long loops = Counter(c.log, LOOPS);
        long forced =
            CountEventLines(c.log, "Forced Signature Error") + CountEventLines(c.log, "Forced Lock Error");
        RecordProperty(c.id + "_loops", (int)loops);
        RecordProperty(c.id + "_forced", (int)forced);
        EXPECT_GE(loops, 1);
        heldAll += loops - Counter(c.log, CONTENTIONS);
        if (ForcedErrorNearCertain(loops)) { EXPECT_GT(forced, 0); }
        unexpected += Counter(c.log, UNEXPECTED);
        forcedSignatureLines += CountEventLines(c.log, "Forced Signature Error");
        loopsAll += loops;
        forcedAll += forced;
    }
    if (ForcedErrorNearCertain(loopsAll)) { EXPECT_GT(forcedAll, 0); }
    EXPECT_GT(heldAll, 0);
    RecordProperty("unexpected_all", (int)unexpected);
    RecordProperty("forced_signature_lines_all", (int)forcedSignatureLines);
    // The last marked signature may still be in the file when all stop.
    EXPECT_GE(unexpected, forcedSignatureLines - 1);
}

}  // namespace
