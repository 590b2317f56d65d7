// The Win16 stand-in's own rules, on the scripted backend: the order of the
// queue, a quit met by a nested loop, the packing of WM_COMMAND, OpenFile's
// error codes, _locking at the file position, and the file dialog's rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/win16/headless.h"
#include "os/win16/resource.h"
#include "os/win16/win16.h"
#include "tests/windows/harness.h"

static const Win16DialogItem boxItems[] = {
    {"Go", 0, 42, "button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 5, 5, 40, 14},
    {"OK", 0, IDOK, "button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 5, 40, 14},
};
static const Win16Dialog boxDialogs[] = {
    {"Box", DS_MODALFRAME | WS_CAPTION, 10, 10, 100, 30, "Box", 8, "System", boxItems, 2},
};
static const Win16Resources testResources = {nullptr, 0, boxDialogs, 1, nullptr, 0, nullptr, 0};

// Runs `body` as the task's WinMain with this script; the transcript lines.
static std::vector<std::string> RunTask(int(PASCAL* body)(HINSTANCE, HINSTANCE, LPSTR, int),
                                        const std::vector<HeadlessStep>& steps) {
    char* text = nullptr;
    size_t size = 0;
    FILE* transcript = getenv("WIN16_TRACE") ? stderr : open_memstream(&text, &size);
    HeadlessScript(steps.data(), (int)steps.size(), transcript, 30);
    Win16RunTask(body, &testResources);
    if (transcript != stderr) fclose(transcript);
    std::vector<std::string> lines;
    std::string all(text, size);
    free(text);
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
        end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
    }
    return lines;
}

static LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
}

static HWND PlainWindow(void) {
    static bool registered = false;
    if (!registered) {
        WNDCLASS wc{};
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = "Plain";
        registered = RegisterClass(&wc) != 0;
    }
    return CreateWindow("Plain", "plain", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, 0, 0, 1, nullptr);
}

// ---------------------------------------------------------------- the queue

static int PASCAL QueueOrder(HINSTANCE, HINSTANCE, LPSTR, int) {
    HWND hwnd = PlainWindow();
    ShowWindow(hwnd, SW_SHOW);  // which also asks for a paint
    EXPECT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
    PostMessage(hwnd, WM_USER + 5, 1, 2);
    PostQuitMessage(3);
    HeadlessAdvance(1000);  // the timer is long due: still one tick only

    MSG msg;
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_USER + 5);
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_PAINT);
    DispatchMessage(&msg);  // validates the window
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(msg.wParam, 7u);
    long long first = HeadlessNowMs();
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(HeadlessNowMs() - first, 10);
    DestroyWindow(hwnd);
    return 0;
}

TEST(Win16Queue, PostedThenQuitThenPaintThenOneTimerTick) { RunTask(QueueOrder, {}); }

static WPARAM seenWParam;
static LPARAM seenLParam;
static HWND seenButton;

static BOOL CALLBACK BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        seenButton = GetDlgItem(dialog, 42);
        return TRUE;
    }
    if (message == WM_COMMAND && wParam == 42) {
        seenWParam = wParam;
        seenLParam = lParam;
        PostQuitMessage(5);  // the quit is met by this dialog's own loop
        return TRUE;
    }
    return FALSE;
}

static int PASCAL NestedQuit(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    HWND hwnd = PlainWindow();
    DialogBox(instance, "Box", hwnd, BoxProc);
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));  // still there for the outer loop
    EXPECT_EQ(msg.wParam, 5u);
    DestroyWindow(hwnd);
    return 0;
}

TEST(Win16Queue, QuitMetInADialogStaysForTheOuterLoopAndCommandsPackLikeWin16) {
    std::vector<std::string> transcript =
        RunTask(NestedQuit, {{HL_PRESS, "Box", 42, nullptr, nullptr}});
    EXPECT_EQ(transcript, (std::vector<std::string>{"window \"plain\"", "dialog Box \"Box\"",
                                                    "closed Box", "destroyed \"plain\""}));
    EXPECT_EQ(seenWParam, 42u);
    EXPECT_EQ(LOWORD(seenLParam), (WORD)seenButton);
    EXPECT_EQ(HIWORD(seenLParam), (WORD)BN_CLICKED);
}

// ---------------------------------------------------------------- files

TEST(Win16Kernel, OpenFileTellsAMissingFileFromAMissingPath) {
    TempDir dir;
    WriteBytes(dir.File("there"), "0123456789");
    struct Case {
        std::string path;
        UINT style;
        bool opens;
        WORD nErrCode;
    } cases[] = {
        {dir.File("there"), OF_READWRITE | OF_SHARE_DENY_NONE, true, 0},
        {dir.File("absent"), OF_READWRITE | OF_SHARE_DENY_NONE, false, 2},
        {dir.File("nodir/absent"), OF_READWRITE | OF_SHARE_DENY_NONE, false, 3},
        {dir.path, OF_READWRITE, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OFSTRUCT of;
        HFILE fh = OpenFile(c.path.c_str(), &of, c.style);
        EXPECT_EQ(fh != HFILE_ERROR, c.opens);
        EXPECT_EQ(of.nErrCode, c.nErrCode);
        if (fh != HFILE_ERROR) {
            EXPECT_STREQ(of.szPathName, c.path.c_str());
            _lclose(fh);
        }
    }
    OFSTRUCT of;
    HFILE fh = OpenFile(dir.File("there").c_str(), &of, OF_CREATE | OF_WRITE);
    ASSERT_NE(fh, HFILE_ERROR);
    _lclose(fh);
    EXPECT_EQ(ReadBytes(dir.File("there")), "");  // create empties an existing file
}

TEST(Win16Kernel, LockingWorksAtTheFilePositionAndRefusesAHeldRange) {
    TempDir dir;
    WriteBytes(dir.File("f"), ReferenceBytes("v1.10"));
    HFILE a = _lopen(dir.File("f").c_str(), OF_READWRITE | OF_SHARE_DENY_NONE);
    HFILE b = _lopen(dir.File("f").c_str(), OF_READWRITE | OF_SHARE_DENY_NONE);
    ASSERT_NE(a, HFILE_ERROR);
    ASSERT_NE(b, HFILE_ERROR);
    struct Step {
        HFILE fh;
        LONG position;
        int mode;
        int result;
    } steps[] = {
        {a, 1, LK_NBLCK, 0},   // byte 1
        {a, 1, LK_NBLCK, -1},  // the same handle again
        {b, 1, LK_NBLCK, -1},  // another opener
        {b, 2, LK_NBLCK, 0},   // the next byte is free
        {b, 1, LK_UNLCK, -1},  // not b's to release
        {a, 1, LK_UNLCK, 0},
        {a, 1, LK_UNLCK, -1},  // already released
        {b, 1, LK_NBLCK, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "handle " << s.fh << " at " << s.position);
        ASSERT_EQ(_llseek(s.fh, s.position, 0), s.position);
        EXPECT_EQ(_locking(s.fh, s.mode, 1), s.result);
        EXPECT_EQ(_llseek(s.fh, 0, 1), s.position);  // the position stays
    }
    _lclose(a);
    _lclose(b);
}

// ---------------------------------------------------------------- file dialog

struct DialogCase {
    const char* name;
    DWORD structSize;
    DWORD maxFile;
    std::vector<HeadlessStep> steps;
    BOOL result;
    const char* chosen;  // in the directory of the test, without it
    DWORD error;
    std::vector<std::string> transcript;
};

static const DialogCase* current;
static std::string chosenPath;
static DWORD extended;
static BOOL dialogResult;

static int PASCAL ChooseOnce(HINSTANCE, HINSTANCE, LPSTR, int) {
    char file[256] = "start.lck";
    OPENFILENAME ofn{};
    ofn.lStructSize = current->structSize;
    ofn.lpstrFile = file;
    ofn.nMaxFile = current->maxFile;
    ofn.lpstrInitialDir = "M:\\";
    ofn.lpstrTitle = "Pick";
    ofn.lpstrDefExt = "LCK";
    ofn.Flags = 0x1E004;
    dialogResult = GetOpenFileName(&ofn);
    extended = CommDlgExtendedError();
    chosenPath = file;
    return 0;
}

TEST(Win16FileDialog, DefaultExtensionCreatePromptAndRefusals) {
    TempDir dir;
    WriteBytes(dir.File("there.lck"), "x");
    mkdir(dir.File("sub").c_str(), 0777);
    const std::string asked = "ask \"Pick\" ./";
    const DialogCase cases[] = {
        {"existing file, no question", 72, 256, {{HL_CHOOSE, "Pick", 0, "there.lck", nullptr}},
         TRUE, "./there.lck", 0, {"chooser \"Pick\" in . name start.lck"}},
        {"new name gets the extension and a question",
         72,
         256,
         {{HL_CHOOSE, "Pick", 0, "fresh", nullptr}, {HL_ANSWER, nullptr, 1, nullptr, nullptr}},
         TRUE,
         "./fresh.LCK",
         0,
         {"chooser \"Pick\" in . name start.lck",
          asked + "fresh.LCK|This file does not exist.|Create the file?"}},
        {"no to the question, then a directory, then cancel",
         72,
         256,
         {{HL_CHOOSE, "Pick", 0, "fresh.lck", nullptr},
          {HL_ANSWER, nullptr, 0, nullptr, nullptr},
          {HL_CHOOSE, "Pick", 0, "sub", nullptr}, {HL_CHOOSE, "Pick", 0, nullptr, nullptr}},
         FALSE,
         "start.lck",
         0,
         {"chooser \"Pick\" in . name start.lck",
          asked + "fresh.lck|This file does not exist.|Create the file?",
          "chooser \"Pick\" in . name ./fresh.lck", "chooser \"Pick\" in ./sub name ./fresh.lck"}},
        {"record of another size", 76, 256, {}, FALSE, "start.lck", CDERR_STRUCTSIZE, {}},
        {"name longer than the buffer", 72, 8, {{HL_CHOOSE, "Pick", 0, "there.lck", nullptr}},
         FALSE, "start.lck", FNERR_BUFFERTOOSMALL, {"chooser \"Pick\" in . name start.lck"}},
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        std::vector<std::string> transcript = RunTask(ChooseOnce, c.steps);
        EXPECT_EQ(dialogResult, c.result);
        EXPECT_EQ(chosenPath, c.chosen);
        EXPECT_EQ(extended, c.error);
        EXPECT_EQ(transcript, c.transcript);
    }
    EXPECT_NE(chdir(cwd), -1);
}
