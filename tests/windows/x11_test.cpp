// The real TarvelW in a real X window: an Xvfb of its own, driven with
// xdotool as a user would, and a screenshot of the running window kept in
// the build directory's artifacts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/harness.h"

using Clock = std::chrono::steady_clock;

static std::string displayName;
static pid_t xvfbPid = -1;

// Runs a command with the test's display; its standard output.
static std::string Shell(const std::string& command) {
    std::string full = "DISPLAY=" + displayName + " " + command + " 2>/dev/null";
    if (getenv("X11_TEST_TRACE")) fprintf(stderr, "%ld %s\n", (long)time(nullptr), full.c_str());
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    return out;
}

static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// A visible window with this exact name that is not `other`; "" after a
// minute without one.
static std::string WaitForWindow(const std::string& name, const std::string& other = "") {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        for (const std::string& id : Words(Shell("xdotool search --onlyvisible --name '^" + name + "$'")))
            if (id != other) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// Keys go to the window under the pointer when no window manager runs.
static void Keys(const std::string& window, const std::string& keys) {
    Shell("xdotool mousemove --window " + window + " 20 20");
    Shell("xdotool windowfocus --sync " + window);
    Shell("xdotool " + keys);
}

static bool WaitForExit(pid_t pid, int* status, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class TarvelWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int fds[2];
        if (pipe(fds) != 0) return;
        xvfbPid = fork();
        if (xvfbPid == 0) {
            dup2(fds[1], 3);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        char number[32] = {0};
        ssize_t n = read(fds[0], number, sizeof number - 1);  // Xvfb writes it once ready
        close(fds[0]);
        if (n > 0) displayName = ":" + std::string(number, (size_t)n - (number[n - 1] == '\n'));
    }
    static void TearDownTestSuite() {
        if (xvfbPid > 0) {
            kill(xvfbPid, SIGTERM);
            waitpid(xvfbPid, nullptr, 0);
        }
    }
    void SetUp() override {
        if (displayName.empty()) FAIL() << "Xvfb did not start";
    }

    pid_t Start(const TempDir& dir) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(98);
            setenv("DISPLAY", displayName.c_str(), 1);
            execl(TARVELW_PATH, "TarvelW", (char*)nullptr);
            _exit(127);
        }
        return pid;
    }

    // About OK, both files with their default names in the current
    // directory (created: yes), the ID ALICE, both boxes ticked, OK.
    void AnswerStartUp() {
        std::string about = WaitForWindow("About TarvelW");
        ASSERT_NE(about, "");
        Keys(about, "key Return");
        for (const char* title : {"Lock File Path", "Log File Path"}) {
            std::string chooser = WaitForWindow(title);
            ASSERT_NE(chooser, "") << title;
            Keys(chooser, "key Return");
            std::string prompt = WaitForWindow(title, chooser);
            ASSERT_NE(prompt, "") << title;
            Keys(prompt, "key Return");
        }
        std::string options = WaitForWindow("Option Settings");
        ASSERT_NE(options, "");
        Keys(options, "type ALICE");
        Keys(options, "key Tab space Tab space Return");
    }

    // The first report appears within about a second of the start.
    bool WaitForRunning(const TempDir& dir) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (ReadFile(dir.File("Tarvel.log")).find("Workstation ID: WINALICE") !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void ExpectFinalBlock(const TempDir& dir) {
        std::string log = ReadFile(dir.File("Tarvel.log"));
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
        EXPECT_EQ(ReadFile(dir.File("locktst.lck")).size(), 2085u);
    }
};

TEST_F(TarvelWindow, UserRunsATestAndLeavesThroughFileExit) {
    TempDir dir;
    pid_t pid = Start(dir);
    AnswerStartUp();
    ASSERT_TRUE(WaitForRunning(dir));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    // Let it run until a few reports have been painted.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Shell("mkdir -p " ARTIFACT_DIR);
    Shell("import -window root " ARTIFACT_DIR "/tarvelw.png");
    Keys(main, "key alt+f");
    Keys(main, "key x");
    int status = 0;
    bool exited = WaitForExit(pid, &status, 60);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectFinalBlock(dir);
}

TEST_F(TarvelWindow, WindowManagerCloseEndsTheTestLikeExit) {
    TempDir dir;
    pid_t pid = Start(dir);
    AnswerStartUp();
    ASSERT_TRUE(WaitForRunning(dir));
    std::string main = WaitForWindow("TarvelW");
    ASSERT_NE(main, "");
    // Escape must not close it behind the program's back.
    Keys(main, "key Escape");
    Shell(std::string(WMCLOSE_PATH) + " " + main);
    int status = 0;
    bool exited = WaitForExit(pid, &status, 60);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectFinalBlock(dir);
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
