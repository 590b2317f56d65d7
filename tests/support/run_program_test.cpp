// RunProgram, which every test that runs a program goes through: what the
// program said and how it ended are kept exactly, a program that cannot
// start says why at once, and one that outlives its deadline is ended with
// all it started, within a bound.
#include "tests/support/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

// Gone, or a zombie that no one will run again.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
}

bool EndsWithin(pid_t pid, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!Ended(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Ended(pid);
}

TEST(RunProgram, KeepsWhatItSaidAndHowItEnded) {
    TempDir dir("tarvel-run-program");
    ProgramResult r =
        RunProgram({"sh", "-c", "pwd; read x || echo no input; echo e >&2; exit 3"}, dir.path, 10);
    EXPECT_EQ(r.startError, "");
    EXPECT_EQ(r.out, dir.path + "\nno input\n");
    EXPECT_EQ(r.err, "e\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);

    ProgramOptions merged;
    merged.errorsWithOutput = true;
    merged.unset = {"HOME"};
    r = RunProgram({"/bin/sh", "-c", "echo a; echo b >&2; echo ${HOME-none}"}, "", 10, merged);
    EXPECT_EQ(r.out, "a\nb\nnone\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    ProgramOptions full;
    full.outputTo = "/dev/full";
    r = RunProgram({"/bin/sh", "-c", "echo x || echo refused >&2"}, "", 10, full);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("refused\n"), std::string::npos) << r.err;

    StartedProgram p = StartProgram({"/bin/sleep", "30"}, "");
    ASSERT_GT(p.pid, 0);
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    r = WaitProgram(p, 10);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, AProgramThatCannotStartSaysWhyAtOnce) {
    const struct {
        std::vector<std::string> argv;
        std::string dir, why;
    } cases[] = {
        {{"/nonexistent/tool"}, "", "cannot run /nonexistent/tool: No such file or directory"},
        {{"no-such-tool-anywhere"}, "", "cannot run no-such-tool-anywhere: No such file or directory"},
        {{"/"}, "", "cannot run /: Permission denied"},
        {{"/bin/true"}, "/nonexistent-folder", "cannot enter /nonexistent-folder: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        ProgramResult r = RunProgram(c.argv, c.dir, 10);
        EXPECT_EQ(r.startError, c.why);
        EXPECT_EQ(r.status, -1);
        EXPECT_LT(r.seconds, 1);
    }
}

// Past its deadline the group gets SIGTERM; one that ignores it gets
// SIGKILL after the grace. What it started in its group ends too.
TEST(RunProgram, AtItsDeadlineTheProgramAndWhatItStartedAreEnded) {
    const struct {
        const char* script;
        int signal;
    } cases[] = {
        {"sleep 60 & echo $!; wait", SIGTERM},
        {"trap '' TERM; sleep 60 & echo $!; while :; do wait; done", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProgramOptions options;
        options.graceSeconds = 0.5;
        auto t0 = std::chrono::steady_clock::now();
        ProgramResult r = RunProgram({"/bin/sh", "-c", c.script}, "", 0.5, options);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.status, -1);
        EXPECT_LT(took, 3);
        pid_t started = static_cast<pid_t>(atol(r.out.c_str()));
        ASSERT_GT(started, 0) << r.out;
        EXPECT_TRUE(EndsWithin(started, 3)) << "its sleep " << started << " was left running";
    }
}

}  // namespace
