// TarvelW in its window and two TarvelD on terminals against one test file
// made by a console program, for ten seconds: the locks keep them apart, so
// no copy sees another's signature and no second lock passes.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/windows/x11_harness.h"

const int LOOPS = CounterIndex("loopCount"), CONTENTIONS = CounterIndex("lockContention"),
          PASSING_SECOND = CounterIndex("secondLockError"),
          UNEXPECTED = CounterIndex("unexpectedSignature"),
          MISPLACED = CounterIndex("misplacedSignature"),
          READBACK = CounterIndex("readbackCheckError");
constexpr int kWait = 60000;

static long Counter(const std::string& log, int line) {
    return LastLogCounters(log)[reportLabels[(size_t)line]];
}

TEST(MixedCopies, TarvelWAndTwoTarvelDKeepApart) {
    std::string display = StartXvfb();
    ASSERT_NE(display, "");
    // Every cycle of the console programs writes out the open files; a file
    // in memory keeps that cheap.
    std::string dir = MakeTempDir("/dev/shm");
    if (dir.empty()) dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    WriteFile(dir + "/LOCKTST.LCK", ReferenceFile(false));

    pid_t windowed = StartTarvelW(dir);
    ASSERT_TRUE(AnswerStartUp("W1", "LOCKTST.LCK"));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");

    std::vector<std::unique_ptr<PtyProgram>> consoles;
    std::vector<PtyProgram*> all;
    for (int i = 0; i < 2; i++) {
        consoles.push_back(std::make_unique<PtyProgram>());
        all.push_back(consoles.back().get());
    }
    auto waitFor = [&](PtyProgram& p, const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (p.output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || p.master < 0) return false;
            Pump(all, 50);
        }
        return true;
    };
    for (int i = 0; i < 2; i++) {
        PtyProgram& p = *consoles[(size_t)i];
        std::string id = "D" + std::to_string(i + 1);
        ASSERT_TRUE(Spawn(p, tarvelD.exe, dir));
        ASSERT_TRUE(waitFor(p, secondLockPrompt));
        SendKeys(p, "\r");
        ASSERT_TRUE(waitFor(p, randomErrorPrompt));
        SendKeys(p, "n");
        ASSERT_TRUE(waitFor(p, logPrompt));
        SendKeys(p, std::string(13, '\b') + id + ".LOG\r");
        ASSERT_TRUE(waitFor(p, testPrompt));
        SendKeys(p, "\r");
        ASSERT_TRUE(waitFor(p, idPrompt));
        SendKeys(p, id + "\r");
        ASSERT_TRUE(waitFor(p, "Press any key to terminate. \n")) << p.output;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) Pump(all, 100);

    for (auto& p : consoles) SendKeys(*p, "q");
    for (auto& p : consoles) ASSERT_TRUE(waitFor(*p, "\nHave a nice day!!!!! \n"));
    for (auto& p : consoles) {
        ASSERT_TRUE(WaitForExit(*p, kWait));
        EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 0);
    }
    ASSERT_TRUE(PickFromMenu(main, "alt+f", "x"));
    int status = 0;
    bool exited = WaitForExit(windowed, &status, 60);
    if (!exited) KillChild(windowed);
    StopXvfb();
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const char* name : {"Tarvel.log", "D1.LOG", "D2.LOG"}) {
        SCOPED_TRACE(name);
        std::string log = ReadFile(dir + "/" + name);
        long loops = Counter(log, LOOPS);
        RecordProperty(std::string(name) + "_loops", (int)loops);
        EXPECT_GT(loops - Counter(log, CONTENTIONS), 0) << log;
        EXPECT_EQ(Counter(log, UNEXPECTED), 0);
        EXPECT_EQ(Counter(log, MISPLACED), 0);
        EXPECT_EQ(Counter(log, PASSING_SECOND), 0);
        EXPECT_EQ(Counter(log, READBACK), 0);
        EXPECT_EQ(CountEventLines(log, "Signature error"), 0);
    }
    // The console-made file keeps its trailing blank, also after TarvelW.
    EXPECT_EQ(ReadFile(dir + "/LOCKTST.LCK"), ReferenceFile(false));
    RemoveTree(dir);
}
