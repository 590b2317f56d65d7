// The real TarvelW in a real X window: an Xvfb of its own, driven with
// xdotool as a user would, and a screenshot of the running window kept in
// the build directory's artifacts.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/windows/x11_harness.h"

using Clock = std::chrono::steady_clock;

class TarvelWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = StartXvfb(); }
    static void TearDownTestSuite() { StopXvfb(); }
    void SetUp() override {
        if (display.empty()) FAIL() << "Xvfb did not start";
    }
    void TearDown() override { KillChild(pid); }

    // The settings lines are in the log once OK was pressed.
    bool WaitForRunning(const TempDir& dir) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (ReadBytes(dir.File("Tarvel.log")).find("Workstation ID: WINALICE") !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void ExpectEndedWithFinalBlock(const TempDir& dir) {
        int status = 0;
        ASSERT_TRUE(WaitForExit(pid, &status, 60));
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string log = ReadBytes(dir.File("Tarvel.log"));
        std::vector<std::string> lines = LogLines(log);
        ASSERT_GE(lines.size(), 5u) << log;
        EXPECT_EQ(lines[0], "Lockfile name: " + dir.File("locktst.lck"));
        EXPECT_EQ(lines[1], "Logfile name: " + dir.File("Tarvel.log"));
        EXPECT_EQ(lines[2], "Second lock testing: On");
        EXPECT_EQ(lines[3], "Random error generation: On");
        EXPECT_EQ(lines[4], "Workstation ID: WINALICE");
        std::vector<std::string> block = FinalBlockOf(log);
        ASSERT_EQ(block.size(), 25u) << log;
        EXPECT_EQ(block[1], "Signature: \"WINALICE\"");
        EXPECT_NE(block[3], "Number of loops                   = 0");
        EXPECT_EQ(block[4], "Number of file repair errors      = 0");
        EXPECT_EQ(block[7], "Number of passing 2nd locks       = 0");
        EXPECT_EQ(block.back(), "TarvelW v1.10 Revision 1 END");
        EXPECT_EQ(ReadBytes(dir.File("locktst.lck")).size(), 2085u);
    }

    pid_t pid = -1;
    static std::string display;
};
std::string TarvelWindow::display;

TEST_F(TarvelWindow, UserRunsATestAndLeavesThroughFileExit) {
    TempDir dir;
    pid = StartTarvelW(dir.path);
    ASSERT_TRUE(AnswerStartUp("ALICE"));
    ASSERT_TRUE(WaitForRunning(dir));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    // Let it run until a few reports have been painted.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string shot = ARTIFACT_DIR "/tarvelw.png";
    Shell("mkdir -p " ARTIFACT_DIR "; rm -f " + shot);
    Shell("import -window " + main + " " + shot);
    EXPECT_TRUE(ReadBytes(shot).rfind("\x89PNG", 0) == 0) << "no screenshot in " << shot;
    ASSERT_TRUE(PickFromMenu(main, "alt+f", "x"));
    ExpectEndedWithFinalBlock(dir);
}

TEST_F(TarvelWindow, EscapeKeepsTheWindowAboutWorksAndTheWindowManagersCloseEndsTheTest) {
    TempDir dir;
    pid = StartTarvelW(dir.path);
    ASSERT_TRUE(AnswerStartUp("ALICE"));
    ASSERT_TRUE(WaitForRunning(dir));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    // Escape must not close it behind the program's back: the About box
    // asked for after it still comes, from the running test.
    Keys(main, "key Escape");
    Keys(main, "key alt+a");
    std::string about = WaitForWindow("About TarvelW");
    ASSERT_NE(about, "");
    Keys(about, "key Return");
    ASSERT_TRUE(WaitForWindowGone(about));
    Shell(std::string(WMCLOSE_PATH) + " " + main);
    ExpectEndedWithFinalBlock(dir);
}

TEST(TarvelWNoDisplay, SaysSoAndFails) {
    std::string out;
    FILE* pipe = popen("env -u DISPLAY " TARVELW_PATH " 2>&1; echo status $?", "r");
    ASSERT_NE(pipe, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    EXPECT_EQ(out,
              "TarvelW: cannot open the X display \"\". TarvelW is a windowed program and needs "
              "a display.\nstatus 1\n");
}
