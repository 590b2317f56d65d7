// TarvelW in its window and two TarvelD on terminals against one test file
// made by a console program, for ten seconds: the locks keep them apart, so
// no copy sees another's signature and no second lock passes.
//
// Beside two fast console copies a waiting copy can go many seconds without
// the lock (the pause between attempts is a tenth of a second in TarvelD and
// up to a second in TarvelW), and a copy inside its 200 attempts ends only
// after them. So what must hold is what locking promises: no sign that it
// broke, every copy running its test, and every copy ending cleanly with its
// final block once asked; not that each one got a cycle in ten seconds.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/console_answers.h"
#include "tests/support/reference_file.h"
#include "tests/windows/x11_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"

const int LOOPS = CounterIndex("loopCount"), CONTENTIONS = CounterIndex("lockContention"),
          PASSING_SECOND = CounterIndex("secondLockError"), UNEXPECTED = CounterIndex("unexpectedSignature"),
          MISPLACED = CounterIndex("misplacedSignature"), READBACK = CounterIndex("readbackCheckError");
// Longer than a console copy's 200 lock attempts take on a loaded machine.
constexpr int kWait = 90000;

static long Counter(const std::string& log, int line) {
    return LastLogCounters(log)[reportLabels[static_cast<size_t>(line)]];
}

// Whatever way the test leaves, TarvelW and the display go, by their PIDs,
// and so does the directory.
struct WindowedCopy {
    // Every cycle of the console programs writes out the open files; a file
    // in memory keeps that cheap.
    TempDir dir{"tarvel-mixed", "/dev/shm"};
    pid_t pid = -1;
    ~WindowedCopy() {
        KillChild(pid);
        StopXvfb();
        // A failed run keeps its logs to be read.
        if (::testing::Test::HasFailure()) dir.Keep();
    }
};

// The last line of the log is the end line of the final block: "TarvelW
// v1.10 Revision 1 END" and the like.
static bool EndsWithFinalBlock(const std::string& log) {
    size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos) return false;
    size_t start = log.rfind('\n', end);
    std::string last = log.substr(start == std::string::npos ? 0 : start + 1,
                                  end + 1 - (start == std::string::npos ? 0 : start + 1));
    return last.size() > 4 && last.compare(last.size() - 4, 4, " END") == 0 &&
           log.find("\nSignature: \"") != std::string::npos;
}

TEST(MixedCopies, TarvelWAndTwoTarvelDKeepApart) {
    WindowedCopy windowed;
    std::string display = StartXvfb();
    ASSERT_NE(display, "");
    std::string dir = windowed.dir.path;
    WriteFile(dir + "/LOCKTST.LCK", ReferenceFile(false));

    windowed.pid = StartTarvelW(dir);
    // Second locks tested, no forced errors: a forced signature is found by
    // the next cycle as an unexpected one, which here must mean broken locking.
    ASSERT_TRUE(AnswerStartUp("W1", "LOCKTST.LCK", "", "Tab space"));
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
        PtyProgram& p = *consoles[static_cast<size_t>(i)];
        ConsoleSettings settings;
        settings.secondLocks = true;
        settings.id = "D" + std::to_string(i + 1);
        settings.logPath = settings.id + ".LOG";
        ASSERT_TRUE(Spawn(p, tarvelD.exe, dir));
        for (const ConsoleAnswer& answer : ConsoleAnswers(settings)) {
            ASSERT_TRUE(waitFor(p, answer.prompt)) << p.output;
            SendKeys(p, answer.keys);
        }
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
    ASSERT_TRUE(WaitForExit(windowed.pid, &status, kWait / 1000));
    windowed.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Each log with its program's line for the forced errors, which are off.
    const std::pair<const char*, const char*> logs[] = {
        {"Tarvel.log", "Random error generation: Off"},
        {"D1.LOG", "Random error generation is off."},
        {"D2.LOG", "Random error generation is off."},
    };
    for (const auto& [name, forcedOff] : logs) {
        SCOPED_TRACE(name);
        std::string log = LogText(ReadFile(dir + "/" + name));
        // Ran its test as asked and ended it with the final block.
        EXPECT_TRUE(EndsWithFinalBlock(log)) << log;
        EXPECT_EQ(CountEventLines(log, forcedOff), 1) << log;
        long loops = Counter(log, LOOPS);
        RecordProperty(std::string(name) + "_loops", static_cast<int>(loops));
        RecordProperty(std::string(name) + "_contentions", static_cast<int>(Counter(log, CONTENTIONS)));
        EXPECT_EQ(Counter(log, UNEXPECTED), 0);
        EXPECT_EQ(Counter(log, MISPLACED), 0);
        EXPECT_EQ(Counter(log, PASSING_SECOND), 0);
        EXPECT_EQ(Counter(log, READBACK), 0);
        EXPECT_EQ(CountEventLines(log, "Signature error"), 0);
    }
    // The console-made file keeps its trailing blank, also after TarvelW.
    EXPECT_EQ(ReadFile(dir + "/LOCKTST.LCK"), ReferenceFile(false));
}
