#include "tests/windows/x11_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using Clock = std::chrono::steady_clock;

static std::string displayName;
static pid_t xvfbPid = -1;

std::string StartXvfb(void) {
    int fds[2];
    if (pipe(fds) != 0) return "";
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
    ssize_t n = read(fds[0], number, sizeof number - 1);  // written once it is ready
    close(fds[0]);
    if (n > 0) displayName = ":" + std::string(number, (size_t)n - (number[n - 1] == '\n'));
    return displayName;
}

void StopXvfb(void) {
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
        xvfbPid = -1;
    }
}

std::string Shell(const std::string& command) {
    std::string full = "DISPLAY=" + displayName + " " + command + " 2>/dev/null";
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

bool WaitForWindowGone(const std::string& window) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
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

pid_t StartTarvelW(const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(98);
        setenv("DISPLAY", displayName.c_str(), 1);
        execl(TARVELW_PATH, "TarvelW", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

bool AnswerStartUp(const std::string& id, const std::string& existingTestFile) {
    std::string about = WaitForWindow("About TarvelW");
    if (about.empty()) return false;
    Keys(about, "key Return");
    for (const char* title : {"Lock File Path", "Log File Path"}) {
        std::string chooser = WaitForWindow(title);
        if (chooser.empty()) return false;
        bool testFile = std::string(title) == "Lock File Path";
        if (testFile && !existingTestFile.empty()) {
            // The name field starts selected: typing replaces it. Only a
            // name is typed: the chooser completes paths as they are typed.
            Keys(chooser, "type '" + existingTestFile + "'");
            Keys(chooser, "key Return");
            continue;
        }
        Keys(chooser, "key Return");
        std::string prompt = WaitForWindow(title, chooser);
        if (prompt.empty()) return false;
        Keys(prompt, "key Return");
    }
    std::string options = WaitForWindow("Option Settings");
    if (options.empty()) return false;
    Keys(options, "type " + id);
    Keys(options, "key Tab space Tab space Return");
    return true;
}

static size_t VisibleWindows(void) {
    return Words(Shell("xdotool search --onlyvisible --class '.*'")).size();
}

bool PickFromMenu(const std::string& window, const std::string& menuKey,
                  const std::string& itemKey) {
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
