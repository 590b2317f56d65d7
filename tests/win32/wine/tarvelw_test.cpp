// TarvelW.exe under Wine on an Xvfb of the test's own, driven with xdotool
// as a user would: the About box, both Open dialogs with full names typed
// (used exactly as typed), Option Settings, the running window and its
// report, File > Exit, and the final block in the log.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/log_text.h"
#include "tests/win32/wine/wine_harness.h"
#include "tests/windows/harness.h"
#include "tests/windows/x11_harness.h"

using Clock = std::chrono::steady_clock;

namespace {

// The 24 report lines are 20 pixels apart in the client area, which starts
// below the menu bar.
enum { REPORT_Y = 25, REPORT_W = 500, REPORT_H = 24 * 20 };

// Answers a file dialog: the name typed over the selected default, Enter,
// and the create prompt (a window with the same title) answered yes.
void ChooseFile(const std::string& title, const std::string& name, const std::string& next) {
    std::string dialog = WaitForWindow(title);
    ASSERT_NE(dialog, "") << title;
    Keys(dialog, "type --delay 10 '" + name + "'");
    Keys(dialog, "key Return");
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string answered;
    while (Clock::now() < deadline) {
        if (!Shell("xdotool search --onlyvisible --name '^" + next + "$'").empty()) return;
        std::istringstream found(Shell("xdotool search --onlyvisible --name '^" + title + "$'"));
        std::string w;
        while (found >> w) {
            if (w == dialog || w == answered) continue;
            Keys(w, "key Return");
            answered = w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "no " << next << " after " << title;
}

// The display goes whatever the test's end: a failed check returns early.
struct DisplayOfTheTest {
    ~DisplayOfTheTest() { StopXvfb(); }
};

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
    // Wine's menu bar is 19 pixels high: the error line's top is at 539.
    EXPECT_GE(height, 19 + 26 * 20 + 14) << "the error line is cut off";
    EXPECT_GT(InkIn(shot, 0, REPORT_Y + 23 * 20, REPORT_W, 16), 0.001) << "the last counter: " << shot;
}

TEST(WineTarvelW, AboutOpenDialogsRunningWindowAndFileExit) {
    ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    DisplayOfTheTest displayGuard;
    std::string display = StartXvfb("800x600x24");
    ASSERT_NE(display, "") << "Xvfb did not start";
    // The first windowed program of a Wine server starts the desktop on its
    // display; one that a console program started has none. The Wine tests
    // take turns, so the server of the last one is gone within seconds.
    ASSERT_EQ(RunShell("WINEPREFIX='" + WinePrefix() + "' wineserver -w", 60).status, 0);
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0777), 0);
    WineProgram p;
    ASSERT_TRUE(SpawnWine(p, Win64File("zip/TarvelW.exe"), {}, dir.path, false, display));

    std::string about = WaitForWindow("About TarvelW");
    ASSERT_NE(about, "") << "TarvelW.exe: "
                         << (WaitForEnd(p, 100) ? "exited with status " + std::to_string(p.status)
                                                : "running")
                         << "\n"
                         << p.terminal << p.output;
    Shell("mkdir -p " ARTIFACT_DIR);
    std::string shot = ARTIFACT_DIR "/wine-tarvelw-about.png";
    ASSERT_TRUE(Screenshot(about, shot));
    EXPECT_GT(InkIn(shot, 0, 0, 300, 150), 0.01) << shot;
    Keys(about, "key Return");

    const std::string lockFile = WinePath(dir.path + "/t3.lck");
    const std::string logFile = WinePath(dir.path + "/sub/t3.log");
    ChooseFile("Lock File Path", lockFile, "Log File Path");
    ChooseFile("Log File Path", logFile, "Option Settings");
    ASSERT_TRUE(AnswerOptions("ALICE", "Tab space"));  // second locks on, random errors off

    std::string log;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        log = LogText(ReadBytes(dir.path + "/sub/t3.log"));
        if (log.find("Workstation ID: WINALICE") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> lines = LogLines(log);
    ASSERT_GE(lines.size(), 5u) << log;
    EXPECT_EQ(lines[0], "Lockfile name: " + lockFile);
    EXPECT_EQ(lines[1], "Logfile name: " + logFile);
    EXPECT_EQ(lines[2], "Second lock testing: On");
    EXPECT_EQ(lines[3], "Random error generation: Off");
    EXPECT_EQ(lines[4], "Workstation ID: WINALICE");

    // The report is drawn, and a later one differs (loops and time move on).
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    std::string first = ARTIFACT_DIR "/wine-tarvelw.png", later = ARTIFACT_DIR "/wine-tarvelw-later.png";
    double ink = 0;
    deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && ink <= 0.01) {
        ASSERT_TRUE(Screenshot(main, first));
        ink = InkIn(first, 0, REPORT_Y, REPORT_W, REPORT_H);
        if (ink <= 0.01) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GT(ink, 0.01) << "the report was not drawn: " << first;
    ExpectAllLinesShown(main, first);
    long changed = 0;
    deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && changed <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(Screenshot(main, later));
        changed = PixelsDiffering(first, later, 0, REPORT_Y, REPORT_W, REPORT_H);
    }
    EXPECT_GT(changed, 0) << "the report did not change: " << first << " " << later;

    ASSERT_TRUE(PickFromMenu(main, "alt+f", "x"));
    ASSERT_TRUE(WaitForEnd(p, 60000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status << p.terminal;

    log = LogText(ReadBytes(dir.path + "/sub/t3.log"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Number of loops +   = ([0-9]+)\n"))) << log;
    long loops = std::stol(m[1].str());
    EXPECT_GT(loops, 0);
    // One copy alone: every counter but the loops is 0.
    std::vector<std::string> block = FinalBlockOf(log);
    ASSERT_EQ(block.size(), 25u) << log;
    std::vector<std::pair<std::string, long>> counters = {{"loopCount", loops}};
    EXPECT_EQ(block, FinalBlock("WINALICE", counters)) << log;
    EXPECT_EQ(ReadBytes(dir.path + "/t3.lck").size(), 2085u);
}

// TarvelW.exe's three dialogs, made by Windows from the program's own
// templates on a display: once fitted as TarvelW fits them, every text has
// the room its font needs (the bare version warning cuts three lines).
TEST(WineTarvelW, DialogTextsFitTheirControls) {
    ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    DisplayOfTheTest displayGuard;
    std::string display = StartXvfb();
    ASSERT_NE(display, "") << "Xvfb did not start";
    WineProgram p;
    ASSERT_TRUE(SpawnWine(p, Win64File("tests/win32/dialog_fit.exe"),
                          {WinePath(Win64File("zip/TarvelW.exe"))}, Win64File(""), false, display));
    ASSERT_TRUE(WaitForEnd(p, 60000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status << "\n"
                                                                   << p.output << p.terminal;
    for (const char* name : {"AboutBox", "OptionsBox", "VersionErrorBox"})
        EXPECT_TRUE(std::regex_search(
            p.output,
            std::regex(std::string("\n?") + name + " fitted, [0-9]+ x [0-9]+ pixels: every text fits")))
            << p.output;
}

// A test file that cannot be opened ends the program, but not silently: a
// box says why before the window goes, and the log keeps its ABORTED line.
// A read-only file is refused as on Windows, though Wine runs as root here.
TEST(WineTarvelW, ATestFileThatCannotBeOpenedIsToldInABox) {
    ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    struct Case {
        const char* name;
        const char* file;  // in the test's folder
        bool readOnly;     // made first, mode 444
    } cases[] = {
        {"missing folder", "nope/x.lck", false},
        {"read-only file", "ro.lck", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayOfTheTest displayGuard;
        std::string display = StartXvfb();
        ASSERT_NE(display, "") << "Xvfb did not start";
        ASSERT_EQ(RunShell("WINEPREFIX='" + WinePrefix() + "' wineserver -w", 60).status, 0);
        TempDir dir;
        std::string bytes = ReferenceBytes("v1.10");
        if (c.readOnly) {
            WriteBytes(dir.path + "/" + c.file, bytes);
            ASSERT_EQ(chmod((dir.path + "/" + c.file).c_str(), 0444), 0);
        }
        WineProgram p;
        ASSERT_TRUE(SpawnWine(p, Win64File("zip/TarvelW.exe"), {}, dir.path, false, display));
        std::string about = WaitForWindow("About TarvelW");
        ASSERT_NE(about, "") << p.terminal << p.output;
        Keys(about, "key Return");
        const std::string lockFile = WinePath(dir.path + "/" + c.file);
        ChooseFile("Lock File Path", lockFile, "Log File Path");
        ChooseFile("Log File Path", WinePath(dir.path + "/w.log"), "Option Settings");
        ASSERT_TRUE(AnswerOptions("BOX", "Tab space"));

        std::string box = WaitForWindow("Error!");
        ASSERT_NE(box, "") << "no box; TarvelW.exe: "
                           << (WaitForEnd(p, 100) ? "exited with status " + std::to_string(p.status)
                                                  : "running");
        Shell("mkdir -p " ARTIFACT_DIR);
        std::string shot =
            std::string(ARTIFACT_DIR "/wine-tarvelw-error-") + (c.readOnly ? "ro" : "nope") + ".png";
        ASSERT_TRUE(Screenshot(box, shot));
        EXPECT_GT(InkIn(shot, 0, 0, 200, 60), 0.01) << shot;
        // The window waits for the box.
        EXPECT_FALSE(WaitForEnd(p, 500));
        Keys(box, "key Return");
        ASSERT_TRUE(WaitForEnd(p, 60000));
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 254) << p.status << p.terminal;
        std::vector<std::string> lines = LogLines(LogText(ReadBytes(dir.path + "/w.log")));
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], "Lockfile name: " + lockFile);
        EXPECT_EQ(lines[5], "TarvelW v1.10 Revision 1 ABORTED");
        if (c.readOnly) { EXPECT_EQ(ReadBytes(dir.path + "/" + c.file), bytes); }
    }
}

}  // namespace
