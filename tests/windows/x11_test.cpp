// The real TarvelW in a real X window: an Xvfb of its own, driven with
// xdotool as a user would (names typed, keys pressed), what the window
// shows read from screenshots, which are kept in the build directory's
// artifacts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/support/run_program.h"
#include "tests/windows/x11_harness.h"
#include "tests/support/log_text.h"

using Clock = std::chrono::steady_clock;

class TarvelWindow : public ::testing::Test {
  protected:
    // The smallest desktop TarvelW is made for: its whole window fits.
    static void SetUpTestSuite() { display = StartXvfb("800x600x24"); }
    static void TearDownTestSuite() { StopXvfb(); }
    void SetUp() override {
        if (display.empty()) FAIL() << "Xvfb did not start";
    }
    void TearDown() override {
        KillChild(pid);
        // FLTK keeps no preferences of TarvelW's in the user's home.
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(home.path, ec)) << home.path;
    }

    // The settings lines are in the log once OK was pressed.
    bool WaitForRunning(const TempDir& dir) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (LogText(ReadBytes(dir.File("Tarvel.log"))).find("Workstation ID: WINALICE") !=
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
        std::string log = LogText(ReadBytes(dir.File("Tarvel.log")));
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
    TempDir home;
    static std::string display;
};
std::string TarvelWindow::display;

// Where the report lines are drawn: the client area starts below the menu
// bar; the 24 report lines are 20 pixels apart.
enum { REPORT_X = 0, REPORT_Y = 25, REPORT_W = 500, REPORT_H = 24 * 20 };

// On the 800 x 600 screen the window holds all 27 lines, the error line's
// whole height included, and the last report line is drawn.
void ExpectAllLinesShown(const std::string& window, const std::string& shot) {
    std::istringstream geometry(Shell("xdotool getwindowgeometry --shell " + window));
    std::string line;
    int width = 0, height = 0;
    while (std::getline(geometry, line)) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    EXPECT_LE(width, 800);
    EXPECT_LE(height, 600);
    EXPECT_GE(height, REPORT_Y + 26 * 20 + 14) << "the error line is cut off";
    EXPECT_GT(InkIn(shot, REPORT_X, REPORT_Y + 23 * 20, REPORT_W, 16), 0.001) << "the last counter: " << shot;
}

TEST_F(TarvelWindow, UserRunsATestSeesTheReportChangeAndLeavesThroughFileExit) {
    TempDir dir;
    pid = StartTarvelW(dir.path, home.path);
    ASSERT_TRUE(AnswerStartUp("ALICE"));
    ASSERT_TRUE(WaitForRunning(dir));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    // Scripts and window managers find it by its class.
    EXPECT_EQ(WindowClass(main), "\"TarvelWinClass\", \"TarvelWinClass\"");
    EXPECT_EQ(Shell("xdotool search --class '^TarvelWinClass$'"), main + "\n");

    // The report is drawn within a couple of seconds, and the next second's
    // report differs from it (the loop count and the elapsed time move on).
    Shell("mkdir -p " ARTIFACT_DIR);
    std::string first = ARTIFACT_DIR "/tarvelw.png", later = ARTIFACT_DIR "/tarvelw-later.png";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    double ink = 0;
    while (Clock::now() < deadline) {
        ASSERT_TRUE(Screenshot(main, first)) << "no screenshot in " << first;
        ink = InkIn(first, REPORT_X, REPORT_Y, REPORT_W, REPORT_H);
        if (ink > 0.01) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GT(ink, 0.01) << "the report was not drawn: " << first;
    // No error line below the report.
    EXPECT_EQ(InkIn(first, REPORT_X, REPORT_Y + 25 * 20, REPORT_W, 40), 0) << first;
    ExpectAllLinesShown(main, first);
    long changed = 0;
    deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && changed <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(Screenshot(main, later));
        changed = PixelsDiffering(first, later, REPORT_X, REPORT_Y, REPORT_W, REPORT_H);
    }
    EXPECT_GT(changed, 0) << "the report did not change: " << first << " " << later;
    ASSERT_TRUE(PickFromMenu(main, "alt+f", "x"));
    ExpectEndedWithFinalBlock(dir);
}

// The names typed into the file dialogs, one relative to the directory it
// shows and one full path, come back as typed, and the Open dialog shows
// that directory with its files.
TEST_F(TarvelWindow, NamesTypedInTheFileDialogsComeBackAsTyped) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0777), 0);
    WriteBytes(dir.File("other.lck"), "");
    pid = StartTarvelW(dir.path, home.path);
    std::string about = WaitForWindow("About TarvelW");
    ASSERT_NE(about, "");
    Keys(about, "key Return");
    std::string open = WaitForWindow("Lock File Path");
    ASSERT_NE(open, "");
    Shell("mkdir -p " ARTIFACT_DIR);
    std::string shot = ARTIFACT_DIR "/tarvelw-open.png";
    ASSERT_TRUE(Screenshot(open, shot));
    EXPECT_GT(InkIn(shot, 0, 0, 400, 200), 0.01) << shot;
    Keys(open, "type --delay 10 't3.lck'");
    Keys(open, "key Return");
    std::string prompt = WaitForWindow("Lock File Path", open);
    ASSERT_NE(prompt, "");
    Keys(prompt, "key Return");
    std::string log = WaitForWindow("Log File Path");
    ASSERT_NE(log, "");
    Keys(log, "type --delay 10 '" + dir.File("sub/t3.log") + "'");
    Keys(log, "key Return");
    prompt = WaitForWindow("Log File Path", log);
    ASSERT_NE(prompt, "");
    Keys(prompt, "key Return");
    ASSERT_TRUE(AnswerOptions("ALICE", ""));
    std::string logged;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        logged = LogText(ReadBytes(dir.File("sub/t3.log")));
        if (logged.find("Workstation ID: WINALICE") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> lines = LogLines(logged);
    ASSERT_GE(lines.size(), 2u) << logged;
    EXPECT_EQ(lines[0], "Lockfile name: " + dir.File("t3.lck"));
    EXPECT_EQ(lines[1], "Logfile name: " + dir.File("sub/t3.log"));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    ASSERT_TRUE(PickFromMenu(main, "alt+f", "x"));
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, &status, 60));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(dir.File("t3.lck")).size(), 2085u);
}

TEST_F(TarvelWindow, EscapeKeepsTheWindowAboutWorksAndTheWindowManagersCloseEndsTheTest) {
    TempDir dir;
    pid = StartTarvelW(dir.path, home.path);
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

// The system asking TarvelW to end (SIGTERM, SIGINT, SIGHUP) ends the test
// as File > Exit does, within a second, also while a cycle waits for a lock
// held elsewhere; that wait is no lock contention.
TEST_F(TarvelWindow, AStopRequestEndsTheTestWithinASecondWithTheFinalBlock) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        pid = StartTarvelW(dir.path, home.path);
        ASSERT_TRUE(AnswerStartUp("ALICE"));
        ASSERT_TRUE(WaitForRunning(dir));
        // Byte 1 held by another open file description, as another copy in
        // its cycle holds it: TarvelW gets it between its own cycles.
        int holder = open(dir.File("locktst.lck").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        bool held = false;
        for (auto deadline = Clock::now() + std::chrono::seconds(10); !held && Clock::now() < deadline;) {
            held = fcntl(holder, F_OFD_SETLK, &fl) == 0;
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // deep in its pauses

        auto asked = Clock::now();
        ASSERT_EQ(kill(pid, c.signal), 0);
        int status = 0;
        ASSERT_TRUE(WaitForExit(pid, &status, 60));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        pid = -1;
        close(holder);
        RecordProperty(std::string("stop_ms_") + c.name, static_cast<int>(took.count()));
        EXPECT_LT(took.count(), 1000) << took.count() << " ms";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        std::string log = LogText(ReadBytes(dir.File("Tarvel.log")));
        std::vector<std::string> block = FinalBlockOf(log);
        ASSERT_EQ(block.size(), 25u) << log;
        EXPECT_EQ(block[1], "Signature: \"WINALICE\"");
        EXPECT_NE(block[3], "Number of loops                   = 0");
        EXPECT_EQ(block[5], "Number of lock contentions        = 0");
        EXPECT_EQ(block.back(), "TarvelW v1.10 Revision 1 END");
    }
}

TEST(TarvelWNoDisplay, SaysSoAndFails) {
    ProgramOptions noDisplay;
    noDisplay.unset = {"DISPLAY"};
    noDisplay.errorsWithOutput = true;
    ProgramResult r = RunProgram({TARVELW_PATH}, "", 30, noDisplay);
    EXPECT_EQ(r.out,
              "TarvelW: cannot open the X display \"\". TarvelW is a windowed program and needs "
              "a display.\n");
    EXPECT_EQ(r.status, 1);
}
