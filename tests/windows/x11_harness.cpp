#include "tests/windows/x11_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

using Clock = std::chrono::steady_clock;

static std::string displayName;
static pid_t xvfbPid = -1;

// Display numbers of these tests' own, from 400 up, away from the low ones
// that -displayfd hands out and from the run driver's; each test process
// starts at a place of its own in the range.
enum { FIRST_DISPLAY = 400, DISPLAYS = 200 };

static bool Usable(void) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (xvfbPid <= 0 || waitpid(xvfbPid, nullptr, WNOHANG) == xvfbPid) {
            xvfbPid = -1;  // it gave up: the number is taken
            return false;
        }
        if (Shell("xdpyinfo >/dev/null && echo up") == "up\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string StartXvfb(const std::string& screen) {
    int first = static_cast<int>(getpid() % DISPLAYS);
    for (int i = 0; i < 20; i++) {
        int n = FIRST_DISPLAY + (first + i) % DISPLAYS;
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) continue;
        displayName = ":" + std::to_string(n);
        xvfbPid = fork();
        if (xvfbPid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // Without -noreset the server starts over whenever its last
            // client leaves (the check below, a test's xdotool), and a
            // program that connects at that moment is turned away.
            execlp("Xvfb", "Xvfb", displayName.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (Usable()) return displayName;
        StopXvfb();
    }
    displayName.clear();
    return displayName;
}

void StopXvfb(void) {
    if (xvfbPid > 0) {
        int status = 0;
        (void)kill(xvfbPid, SIGTERM);  // fails only when it is gone, and the wait then ends at once
        if (!WaitForExit(xvfbPid, &status, 10)) {
            (void)kill(xvfbPid, SIGKILL);
            (void)WaitForExit(xvfbPid, &status, 10);
        }
        xvfbPid = -1;
    }
}

std::string Shell(const std::string& command) {
    // A minute is far past any of these (xdotool, xprop, convert); a wait
    // for a window that never comes ends with it.
    return RunProgram({"/bin/sh", "-c", "export DISPLAY=" + displayName + "; " + command}, "", 60).out;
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

std::string WaitForWindow(const std::string& name, const std::string& other) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        std::string found = Shell("xdotool search --onlyvisible --name '^" + name + "$'");
        for (const std::string& id : Words(found))
            if (id != other) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

bool WaitForWindowGone(const std::string& window, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        bool shown = false;
        for (const std::string& id : Words(Shell("xdotool search --onlyvisible --class '.*'")))
            if (id == window) shown = true;
        if (!shown) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void Keys(const std::string& window, const std::string& keys) {
    Shell("xdotool mousemove --window " + window + " 20 20");
    Shell("xdotool windowfocus --sync " + window);
    Shell("xdotool " + keys);
}

bool WaitForExit(pid_t pid, int* status, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t StartTarvelW(const std::string& dir, const std::string& home) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(98);
        setenv("DISPLAY", displayName.c_str(), 1);
        if (!home.empty()) setenv("HOME", home.c_str(), 1);
        execl(TARVELW_PATH, "TarvelW", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// After Enter in a file dialog: the create prompt (another window with the
// dialog's title) is answered yes if it comes, until the next dialog is up.
static bool AfterChoice(const std::string& title, const std::string& dialog, const std::string& next) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string answered;
    while (Clock::now() < deadline) {
        if (!Words(Shell("xdotool search --onlyvisible --name '^" + next + "$'")).empty()) return true;
        for (const std::string& w : Words(Shell("xdotool search --onlyvisible --name '^" + title + "$'"))) {
            if (w == dialog || w == answered) continue;
            Keys(w, "key Return");
            answered = w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool AnswerStartUp(const std::string& id, const std::string& testFile, const std::string& logFile,
                   const std::string& boxKeys) {
    std::string about = WaitForWindow("About TarvelW");
    if (about.empty()) return false;
    Keys(about, "key Return");
    struct Choice {
        const char* title;
        const std::string& name;
        const char* next;
    } choices[] = {{"Lock File Path", testFile, "Log File Path"},
                   {"Log File Path", logFile, "Option Settings"}};
    for (const Choice& c : choices) {
        std::string dialog = WaitForWindow(c.title);
        if (dialog.empty()) return false;
        // File Name starts with the default selected: typing replaces it.
        if (!c.name.empty()) Keys(dialog, "type --delay 10 '" + c.name + "'");
        Keys(dialog, "key Return");
        if (!AfterChoice(c.title, dialog, c.next)) return false;
    }
    return AnswerOptions(id, boxKeys);
}

bool AnswerOptions(const std::string& id, const std::string& boxKeys) {
    std::string options = WaitForWindow("Option Settings");
    if (options.empty()) return false;
    Keys(options, "type " + id);
    Keys(options, "key " + boxKeys + " Return");
    if (WaitForWindowGone(options, 20)) return true;
    // Still there: the ID did not arrive (the dialog beeps at an empty one).
    // A user clicks into the box, selects what is there and types it again.
    // Said on standard error, so that a run shows it happened.
    fprintf(stderr, "x11 harness: Option Settings stayed open; the ID is typed once more\n");
    std::string geometry = Shell("xdotool getwindowgeometry " + options);
    int width = 0, height = 0;
    size_t at = geometry.find("Geometry: ");
    if (at != std::string::npos) sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height);
    // The box is at 10, 15 and 180 x 12 of the dialog's 199 x 58 units.
    Shell("xdotool mousemove --window " + options + " " + std::to_string(width * 100 / 199) + " " +
          std::to_string(height * 21 / 58) + " click 1");
    Keys(options, "key ctrl+a");
    Keys(options, "type " + id);
    Keys(options, "key Return");
    return WaitForWindowGone(options, 20);
}

std::string WindowClass(const std::string& window) {
    std::string out = Shell("xprop -id " + window + " WM_CLASS");
    size_t eq = out.find(" = ");
    if (eq == std::string::npos) return "";
    out = out.substr(eq + 3);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool Screenshot(const std::string& window, const std::string& path) {
    unlink(path.c_str());
    Shell("import -window " + window + " '" + path + "'");
    return access(path.c_str(), R_OK) == 0;
}

static std::string Crop(int x, int y, int width, int height) {
    return " -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y) + " +repage ";
}

double InkIn(const std::string& path, int x, int y, int width, int height) {
    // The mean of the grey levels is 1 for white; the share of black-ish
    // pixels is what is left of it, closely enough for black text on white.
    std::string out = Shell("convert '" + path + "'" + Crop(x, y, width, height) +
                            "-colorspace Gray -threshold 50% -format '%[fx:1-mean]' info:");
    return out.empty() ? 0 : atof(out.c_str());
}

long PixelsDiffering(const std::string& a, const std::string& b, int x, int y, int width, int height) {
    // compare writes its count to standard error.
    TempDir tmp("tarvel-x11-compare");
    std::string cropA = tmp.File("a.png"), cropB = tmp.File("b.png");
    std::string out = Shell("convert '" + a + "'" + Crop(x, y, width, height) + "'" + cropA + "'; " +
                            "convert '" + b + "'" + Crop(x, y, width, height) + "'" + cropB + "'; " +
                            "compare -metric AE '" + cropA + "' '" + cropB + "' null: 2>&1; true");
    return out.empty() ? -1 : atol(out.c_str());
}

static size_t VisibleWindows(void) {
    return Words(Shell("xdotool search --onlyvisible --class '.*'")).size();
}

bool PickFromMenu(const std::string& window, const std::string& menuKey, const std::string& itemKey) {
    size_t before = VisibleWindows();
    Keys(window, "key " + menuKey);
    // The item's key only once the menu is up and has the keyboard.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (VisibleWindows() <= before) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Shell("xdotool key " + itemKey);
    return true;
}

void KillChild(pid_t pid) {
    int status;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
