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

// Most tests here hand a task body and a list of scripted steps to RunTask, which runs them on the
// headless backend and returns the transcript as lines. What the transcript does not carry, such
// as message parameters or the chosen path, leaves the task through statics that the test reads
// once the run is over. The kernel tests need no task: they call OpenFile and _locking directly on
// files in a temporary directory. The file dialog tests are tables of DialogCase, which
// RunDialogCases plays one at a time with the process's working directory moved to the fixture.
static const Win16DialogItem boxItems[] = {
    {"Go", 0, 42, "button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 5, 5, 40, 14},
    {"OK", 0, IDOK, "button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 5, 40, 14},
};
// The closing 2 is the number of entries in boxItems and has to change with it. "Box" is the name
// by which both DialogBox and the scripted press find the dialog.
static const Win16Dialog boxDialogs[] = {
    {"Box", DS_MODALFRAME | WS_CAPTION, 10, 10, 100, 30, "Box", 8, "System", boxItems, 2},
};
static const Win16Resources testResources = {nullptr, 0, boxDialogs, 1, nullptr, 0, nullptr, 0};

// Runs `body` as the task's WinMain with this script; the transcript lines.
static std::vector<std::string> RunTask(int(PASCAL* body)(HINSTANCE, HINSTANCE, LPSTR, int),
                                        const std::vector<HeadlessStep>& steps) {
    char* text = nullptr;
    size_t size = 0;
    // With WIN16_TRACE set the transcript goes to standard error as it happens and the returned
    // vector is empty, so a comparison against expected lines cannot hold in that mode.
    FILE* transcript = getenv("WIN16_TRACE") ? stderr : open_memstream(&text, &size);
    HeadlessScript(steps.data(), static_cast<int>(steps.size()), transcript, 30);
    Win16RunTask(body, &testResources);
    // The close has to come before text and size are read: open_memstream brings them up to date
    // only on a flush or close. The buffer is then ours to free. Standard error is left open for
    // the rest of the process.
    if (transcript != stderr) fclose(transcript);
    std::vector<std::string> lines;
    std::string all(text, size);
    free(text);
    // The newline is dropped from each line and a closing one adds no empty entry: for "a\nb\n"
    // the lines are "a" and "b", then at is 4, the size, and the loop ends.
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
    // The flag outlives a task, so the tests of one process share a single registration. If
    // registering fails the flag stays false and the next call tries again.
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
    // Things are made pending in the order paint, timer, posted message, quit, and are expected
    // back as posted message, quit, paint, timer. A queue that simply kept the order of arrival
    // would fail.
    HWND hwnd = PlainWindow();
    ShowWindow(hwnd, SW_SHOW);  // which also asks for a paint
    EXPECT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
    PostMessage(hwnd, WM_USER + 5, 1, 2);
    PostQuitMessage(3);
    HeadlessAdvance(1000);  // the timer is long due: still one tick only

    MSG msg;
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_USER + 5);
    // GetMessage returns FALSE for a quit but still fills msg, with the exit code in wParam.
    // Taking the quit uses it up, which is why the calls after it can return the paint and the
    // timer.
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_PAINT);
    // Without this the update region would stay and GetMessage would offer WM_PAINT again, ahead
    // of the timer.
    DispatchMessage(&msg);  // validates the window
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(msg.wParam, 7u);
    // The clock is the backend's own, so the difference is exact. The first tick came about 1000
    // ms into a 10 ms timer; if the missed periods had been saved up, the second tick would follow
    // at once and the difference would be 0 and not 10.
    long long first = HeadlessNowMs();
    EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(HeadlessNowMs() - first, 10);
    DestroyWindow(hwnd);
    return 0;
}

TEST(Win16Queue, PostedThenQuitThenPaintThenOneTimerTick) { RunTask(QueueOrder, {}); }

// BoxProc writes these while the dialog runs and the test reads them after RunTask returns. By
// then the dialog is closed, so seenButton serves only as a number to compare.
static WPARAM seenWParam;
static LPARAM seenLParam;
static HWND seenButton;

static BOOL CALLBACK BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // WM_INITDIALOG arrives before the button can be pressed, so the handle is known by the
        // time the command is checked against it.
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
    // BoxProc never calls EndDialog. DialogBox comes back because its own message loop meets the
    // quit, and it has to leave that quit pending for the GetMessage below.
    DialogBox(instance, "Box", hwnd, BoxProc);
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));  // still there for the outer loop
    EXPECT_EQ(msg.wParam, 5u);
    DestroyWindow(hwnd);
    return 0;
}

TEST(Win16Queue, QuitMetInADialogStaysForTheOuterLoopAndCommandsPackLikeWin16) {
    std::vector<std::string> transcript = RunTask(NestedQuit, {{HL_PRESS, "Box", 42, nullptr, nullptr}});
    EXPECT_EQ(transcript, (std::vector<std::string>{"window \"plain\"", "dialog Box \"Box\"", "closed Box",
                                                    "destroyed \"plain\""}));
    EXPECT_EQ(seenWParam, 42u);
    // In Win16 the control's id has wParam to itself, while lParam carries the control's handle in
    // the low word and the notification code in the high word. Win32 puts the code beside the id
    // and gives lParam wholly to the handle.
    EXPECT_EQ(LOWORD(seenLParam), static_cast<WORD>(seenButton));
    EXPECT_EQ(HIWORD(seenLParam), static_cast<WORD>(BN_CLICKED));
}

// ---------------------------------------------------------------- files

TEST(Win16Kernel, OpenFileTellsAMissingFileFromAMissingPath) {
    TempDir dir;
    WriteBytes(dir.File("there"), "0123456789");
    // The codes are those of DOS: 2 is file not found, 3 is path not found and 5 is access denied,
    // which is expected when the path names a directory.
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
        // Left uninitialised, so the check for 0 after a successful open also asks that OpenFile
        // itself writes nErrCode, not only on failure.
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
    // A create without a share flag is refused while the file is open elsewhere, as the next test
    // shows, so it matters that the loop above closed its handles.
    HFILE fh = OpenFile(dir.File("there").c_str(), &of, OF_CREATE | OF_WRITE);
    ASSERT_NE(fh, HFILE_ERROR);
    _lclose(fh);
    EXPECT_EQ(ReadBytes(dir.File("there")), "");  // create empties an existing file
}

// The share flags hold between our own opens: a create (which empties the
// file) is refused while another copy has it open, and the shared opens of
// the test get along.
TEST(Win16Kernel, ShareFlagsHoldBetweenOpens) {
    struct Case {
        const char* name;
        // The styles are applied in this order while the first handle is still open. A style with
        // no OF_SHARE_ flag, such as OF_CREATE | OF_WRITE, is compatibility mode and is expected
        // to shut the other open out, whichever of the two comes first.
        UINT first, second;
        bool secondOpens;
    } cases[] = {
        {"shared and shared", OF_READWRITE | OF_SHARE_DENY_NONE, OF_READWRITE | OF_SHARE_DENY_NONE, true},
        {"create while open shared", OF_READWRITE | OF_SHARE_DENY_NONE, OF_CREATE | OF_WRITE, false},
        {"shared while being created", OF_CREATE | OF_WRITE, OF_READWRITE | OF_SHARE_DENY_NONE, false},
        {"exclusive keeps a reader out", OF_READ | OF_SHARE_EXCLUSIVE, OF_READ | OF_SHARE_DENY_NONE, false},
        {"deny write lets a reader in", OF_READ | OF_SHARE_DENY_WRITE, OF_READ | OF_SHARE_DENY_NONE, true},
        {"deny write keeps a writer out", OF_READ | OF_SHARE_DENY_WRITE, OF_READWRITE | OF_SHARE_DENY_NONE,
         false},
        {"compatibility mode is exclusive", OF_READWRITE, OF_READ | OF_SHARE_DENY_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because a create empties the file and would spoil the
        // content check of the cases after it.
        TempDir dir;
        std::string path = dir.File("f");
        WriteBytes(path, "0123456789");
        OFSTRUCT of;
        HFILE first = OpenFile(path.c_str(), &of, c.first);
        ASSERT_NE(first, HFILE_ERROR);
        HFILE second = OpenFile(path.c_str(), &of, c.second);
        EXPECT_EQ(second != HFILE_ERROR, c.secondOpens);
        if (second != HFILE_ERROR) _lclose(second);
        _lclose(first);
        // Only the first open's own create may have emptied it.
        EXPECT_EQ(ReadBytes(path), (c.first & OF_CREATE) ? "" : "0123456789");
    }
}

TEST(Win16Kernel, LockingWorksAtTheFilePositionAndRefusesAHeldRange) {
    TempDir dir;
    WriteBytes(dir.File("f"), ReferenceBytes("v1.10"));
    HFILE a = _lopen(dir.File("f").c_str(), OF_READWRITE | OF_SHARE_DENY_NONE);
    // Both handles belong to this one process and must still count as separate openers. Locks that
    // only keep processes apart, as POSIX fcntl record locks do, would not be enough to pass.
    HFILE b = _lopen(dir.File("f").c_str(), OF_READWRITE | OF_SHARE_DENY_NONE);
    ASSERT_NE(a, HFILE_ERROR);
    ASSERT_NE(b, HFILE_ERROR);
    // The steps build on the locks left by those before them, so their order matters: b gets byte
    // 1 at the end only because a has released it. LK_NBLCK gives its answer at once, where
    // LK_LOCK would wait and retry on a held byte.
    struct Step {
        HFILE fh;
        LONG position;
        int mode;
        int result;
    } steps[] = {
        {a, 1, LK_NBLCK, 0},                         // byte 1
        {a, 1, LK_NBLCK, -1},                        // the same handle again
        {b, 1, LK_NBLCK, -1},                        // another opener
        {b, 2, LK_NBLCK, 0},                         // the next byte is free
        {b, 1, LK_UNLCK, -1},                        // not b's to release
        {a, 1, LK_UNLCK, 0},  {a, 1, LK_UNLCK, -1},  // already released
        {b, 1, LK_NBLCK, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "handle " << s.fh << " at " << s.position);
        // _locking takes a length but no offset and works from the current position, so each step
        // seeks first. The origin 0 here counts from the start of the file; the seek by 0 from
        // origin 1 further down only asks where the position is.
        ASSERT_EQ(_llseek(s.fh, s.position, 0), s.position);
        EXPECT_EQ(_locking(s.fh, s.mode, 1), s.result);
        EXPECT_EQ(_llseek(s.fh, 0, 1), s.position);  // the position stays
    }
    _lclose(a);
    _lclose(b);
}

// ---------------------------------------------------------------- file dialog

// The Open dialog as the program sets it up: a default name, the current
// directory as M:\, a filter whose pattern is empty, TarvelW's flags.
struct DialogCase {
    const char* name;
    std::vector<HeadlessStep> steps;
    BOOL result;
    std::string chosen;                   // what the name buffer holds afterwards; @ is the test's directory
    std::vector<std::string> transcript;  // @ again; the lines after "dialog FileOpen ..."
    // From here on the fields have defaults, so a case may stop after its transcript. Values are
    // given by position: a case that wants another maxFile has to repeat structSize first, as the
    // one ending in 72, 8 does.
    DWORD structSize = 72;
    DWORD maxFile = 256;
    // What CommDlgExtendedError should return. It is 0 after a cancel as well as after a choice,
    // so only result tells those two apart.
    DWORD error = 0;
    // OFN_CREATEPROMPT is what brings the "ask" lines into the transcripts when a chosen name has
    // no file yet.
    DWORD flags =
        OFN_HIDEREADONLY | OFN_CREATEPROMPT | OFN_SHAREAWARE | OFN_NOREADONLYRETURN | OFN_NOTESTFILECREATE;
    const char* filter = "Lock file (*.lck)";  // with the zeros of the buffer behind it
};

// A task body has no parameter for the case, so it is passed in through this pointer and the
// outcome comes back through the statics below. The pointer owns nothing: the table of cases must
// live until the run is over.
static const DialogCase* current;
static std::string chosenPath;
static DWORD extended;
static BOOL dialogResult;
static DWORD flagsAfter;

static int PASCAL ChooseOnce(HINSTANCE, HINSTANCE, LPSTR, int) {
    char file[256] = "start.lck";
    char filter[81] = {0};
    // The text is copied without its ending zero into a buffer of zeros. Those zeros end the
    // description, stand for an empty pattern and close the list, so a filter must leave at least
    // two of the 81 bytes unused. With the empty pattern the dialog lists files of any extension.
    memcpy(filter, current->filter, strlen(current->filter));
    OPENFILENAME ofn{};
    ofn.lStructSize = current->structSize;
    ofn.lpstrFilter = filter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    // This is only what the dialog is told; the real buffer has 256 bytes. Told 8, the dialog
    // shows "start.lc", yet after a cancel the buffer still holds the whole "start.lck".
    ofn.nMaxFile = current->maxFile;
    ofn.lpstrInitialDir = "M:\\";
    ofn.lpstrTitle = "Pick";
    // Added in this spelling to a name that has no extension and no existing file: "fresh" comes
    // back as "fresh.LCK", while the existing "Docs/README" stays as it is.
    ofn.lpstrDefExt = "LCK";
    ofn.Flags = current->flags;
    dialogResult = GetOpenFileName(&ofn);
    extended = CommDlgExtendedError();
    // Copied out here because the buffer ends with this function. After a cancel it is expected to
    // hold the default name untouched.
    chosenPath = file;
    flagsAfter = ofn.Flags;
    return 0;
}

static std::string At(const std::string& text, const std::string& dir) {
    std::string out;
    // Each @ is replaced, so an expected text cannot contain a literal one.
    for (char c : text) {
        if (c == '@')
            out += dir;
        else
            out += c;
    }
    return out;
}

static void RunDialogCases(const TempDir& dir, const DialogCase* cases, size_t count) {
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end. The loop uses only EXPECT checks, which do not return, so a failing case still reaches
    // the line that restores it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (size_t i = 0; i < count; i++) {
        const DialogCase& c = cases[i];
        SCOPED_TRACE(c.name);
        current = &c;
        std::vector<std::string> transcript = RunTask(ChooseOnce, c.steps);
        EXPECT_EQ(dialogResult, c.result);
        EXPECT_EQ(chosenPath, At(c.chosen, dir.path));
        EXPECT_EQ(extended, c.error);
        std::vector<std::string> expected;
        for (const std::string& line : c.transcript) expected.push_back(At(line, dir.path));
        // The lines that open and close the dialog are removed so that the cases list only what
        // happens in between. They go only on an exact match: a different title, for instance,
        // stays in and fails the comparison.
        if (!transcript.empty() && transcript[0] == "dialog FileOpen \"Pick\"")
            transcript.erase(transcript.begin());
        if (!transcript.empty() && transcript.back() == "closed FileOpen") transcript.pop_back();
        EXPECT_EQ(transcript, expected);
    }
    EXPECT_NE(chdir(cwd), -1);
}

static HeadlessStep Do(int action, int id = 0, const char* text = nullptr) {
    return {action, HL_OPEN_DIALOG, id, text, nullptr};
}
// A null text cancels the dialog, an empty one accepts the name already in the box, and any other
// is typed in its place.
static HeadlessStep Choose(const char* text) { return {HL_CHOOSE, "Pick", 0, text, nullptr}; }
// The answer travels in the step's id field: 1 for yes, 0 for no.
static HeadlessStep Answer(int yes) { return {HL_ANSWER, nullptr, yes, nullptr, nullptr}; }

// A fixture of files and directories, some hidden, one read-only.
static void MakeTree(const TempDir& dir) {
    WriteBytes(dir.File("there.lck"), "x");
    // The capital is there to test the sorting: by plain character codes "Beta.LOG" would come
    // before "alpha.txt", but the dialog is expected to list it after. The names that begin with a
    // dot appear in no expected list.
    WriteBytes(dir.File("Beta.LOG"), "x");
    WriteBytes(dir.File("alpha.txt"), "x");
    WriteBytes(dir.File(".hidden"), "x");
    mkdir(dir.File("sub").c_str(), 0777);
    mkdir(dir.File(".git").c_str(), 0777);
    mkdir(dir.File("Docs").c_str(), 0777);
    WriteBytes(dir.File("sub/inner.lck"), "x");
    WriteBytes(dir.File("Docs/README"), "x");
    WriteBytes(dir.File("sealed.lck"), "x");
    // Root may write to a file whatever its mode, so the dialog can refuse this one under root
    // only by looking at the permission bits. The mode is set last because the file has to be
    // written first.
    chmod(dir.File("sealed.lck").c_str(), 0444);
}

// The directories list's item for the directory `path`: its last part,
// indented two blanks for each step from the root.
static std::string DirectoryItem(const std::string& path) {
    size_t depth = 0;
    // Each slash adds one step, so "/tmp/x" has depth 2 and becomes four blanks and "x". The root
    // does not come through here; DirectoriesShown writes it itself.
    for (char c : path) depth += c == '/';
    return std::string(2 * depth, ' ') + path.substr(path.rfind('/') + 1);
}

// The directories list as the transcript shows it: the path from the root
// down, the directory shown selected, then its subdirectories.
static std::string DirectoriesShown(const std::string& path, const std::vector<std::string>& subs) {
    std::string line = "  list \"/\"";
    // Expects an absolute path without a slash at the end. For "/tmp/x" the first round stops at
    // the second slash and adds "tmp" behind two blanks; the next finds no slash, takes the whole
    // path, marks it with * and leaves. The break must come before the loop's own step, where npos
    // + 1 would be 0 and the search would start over.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string step = path.substr(0, end);
        line += std::string(end == std::string::npos ? " *" : " ") + "\"" + DirectoryItem(step) + "\"";
        if (end == std::string::npos) break;
    }
    // Joined to the path first, so that a subdirectory is indented one step deeper than its
    // parent: under "/tmp/x", "Docs" gets six blanks.
    for (const std::string& sub : subs) line += " \"" + DirectoryItem(path + "/" + sub) + "\"";
    return line;
}

// What the dialog shows when it comes up, and what a name typed over the
// selected default comes back as.
TEST(Win16FileDialog, ShowsTheDirectoryAndReturnsATypedNameExactlyAsTyped) {
    TempDir dir;
    MakeTree(dir);
    const std::string drive = "drop-down *\"m: @\" \"/\"";
    static std::string full;
    // The detour through sub and back shows that a typed path is not tidied up: it must come back
    // with the ".." still in it. The steps receive its c_str(), so it has to be complete before
    // the table is built and stay unchanged until the run ends.
    full = dir.path + "/sub/../there.lck";
    // Each Choose step writes one "chooser" line with the directory and name shown at that moment.
    // A refused choice leaves the dialog open, so those cases end with Choose(nullptr), and the
    // second "chooser" line shows what stayed in the box. In "selected 0-9" the 9 is the length of
    // "start.lck".
    const DialogCase cases[] = {
        {"what it shows",
         {Do(HL_SHOWN), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"  text \"File &Name:\"", "  edit \"start.lck\" selected 0-9",
          "  list \"alpha.txt\" \"Beta.LOG\" \"sealed.lck\" \"there.lck\"", "  text \"&Directories:\"",
          "  text \"@\"",
          // the path from the root down, the directory shown selected, then its subdirectories
          DirectoriesShown(dir.path, {"Docs", "sub"}), "  text \"List Files of &Type:\"",
          "  drop-down *\"Lock file (*.lck)\"", "  text \"Dri&ves:\"", "  " + drive, "  button \"OK\"",
          "  button \"Cancel\"", "chooser \"Pick\" in @ name start.lck"}},
        {"the default name, asked about",
         {Choose(""), Answer(1)},
         TRUE,
         "@/start.lck",
         {"chooser \"Pick\" in @ name start.lck",
          "ask \"Pick\" @/start.lck|This file does not exist.|Create the file?"}},
        {"a relative name typed over the default",
         {Choose("t3.log"), Answer(1)},
         TRUE,
         "@/t3.log",
         {"chooser \"Pick\" in @ name start.lck",
          "ask \"Pick\" @/t3.log|This file does not exist.|Create the file?"}},
        {"an existing file, no question",
         {Choose("there.lck")},
         TRUE,
         "@/there.lck",
         {"chooser \"Pick\" in @ name start.lck"}},
        {"a name in a subdirectory, as typed",
         {Choose("sub/inner.lck")},
         TRUE,
         "@/sub/inner.lck",
         {"chooser \"Pick\" in @ name start.lck"}},
        {"a full path, as typed",
         {Choose(full.c_str())},
         TRUE,
         "@/sub/../there.lck",
         {"chooser \"Pick\" in @ name start.lck"}},
        {"a drive letter names the start directory",
         {Choose("C:\\there.lck")},
         TRUE,
         "@/there.lck",
         {"chooser \"Pick\" in @ name start.lck"}},
        {"an existing name without an extension is taken as it is",
         {Choose("Docs/README")},
         TRUE,
         "@/Docs/README",
         {"chooser \"Pick\" in @ name start.lck"}},
        {"no extension: the default one",
         {Choose("fresh"), Answer(1)},
         TRUE,
         "@/fresh.LCK",
         {"chooser \"Pick\" in @ name start.lck",
          "ask \"Pick\" @/fresh.LCK|This file does not exist.|Create the file?"}},
        {"no to the question keeps the dialog with the name typed",
         {Choose("fresh.lck"), Answer(0), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name start.lck",
          "ask \"Pick\" @/fresh.lck|This file does not exist.|Create the file?",
          "chooser \"Pick\" in @ name fresh.lck"}},
        {"a file without write permission is read-only, also to root",
         {Choose("sealed.lck"), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name start.lck",
          "tell \"Pick\" @/sealed.lck|This file is read-only.|Choose another file.",
          "chooser \"Pick\" in @ name sealed.lck"}},
        // The record says the buffer holds 8 bytes: no more of it is read
        // either, and a longer name is refused with the dialog kept open.
        {"the name does not fit the buffer",
         {Choose("there.lck"), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name start.lc",
          "tell \"Pick\" @/there.lck|The name is too long.|Choose a shorter name or path.",
          "chooser \"Pick\" in @ name there.lck"},
         72,
         8},
        {"a record of another size", {}, FALSE, "start.lck", {}, 76, 256, CDERR_STRUCTSIZE},
    };
    RunDialogCases(dir, cases, sizeof cases / sizeof cases[0]);
}

// Getting about: a directory typed or picked, Enter on the directories
// list, the drives, a pattern typed, a file picked or double-clicked.
TEST(Win16FileDialog, DirectoriesDrivesPatternsAndPickedFiles) {
    TempDir dir;
    MakeTree(dir);
    // A long name that a pattern of many stars almost matches.
    WriteBytes(dir.File(std::string(200, 'a')), "x");
    static std::string docs, parent, stars;
    // The string is static and keeps its text if the test runs again in the same process; without
    // the clear the pattern would grow each time.
    stars.clear();
    // The result is twenty times "*a" and then "*z", 42 characters. The file of 200 letters a
    // satisfies everything but the final z, so a matcher that retries every way of placing the
    // stars would practically never finish. The expected file list is empty.
    for (int i = 0; i < 20; i++) stars += "*a";
    stars += "*z";
    docs = DirectoryItem(dir.File("Docs"));
    // The scripted clicks name a list entry by its full text, blanks included, hence
    // DirectoryItem. For "/tmp/x", up is "/tmp" and the entry is "tmp" behind two blanks.
    std::string up = dir.path.substr(0, dir.path.rfind('/'));
    parent = DirectoryItem(up);
    // A Do step leaves no "chooser" line of its own; its effect shows in the line of the next
    // Choose. That is why the double click on a file, which closes the dialog by itself, expects
    // an empty transcript. Moving to another directory keeps the name in the box, while a typed
    // pattern replaces it.
    const DialogCase cases[] = {
        {"a directory typed is opened and the name comes back",
         {Choose("sub"), Choose(""), Answer(1)},
         TRUE,
         "@/sub/start.lck",
         {"chooser \"Pick\" in @ name start.lck", "chooser \"Pick\" in @/sub name start.lck",
          "ask \"Pick\" @/sub/start.lck|This file does not exist.|Create the file?"}},
        {"a double click on a subdirectory",
         {Do(HL_OPEN, OFD_DIRECTORIES, docs.c_str()), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @/Docs name start.lck"}},
        {"a click only selects; Enter on the list opens it",
         {Do(HL_PICK, OFD_DIRECTORIES, docs.c_str()), Do(HL_FOCUS, OFD_DIRECTORIES), Do(HL_ENTER),
          Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @/Docs name start.lck"}},
        {"a double click on a parent",
         {Do(HL_OPEN, OFD_DIRECTORIES, parent.c_str()), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in " + up + " name start.lck"}},
        {"the root from the drives",
         {Do(HL_PICK, OFD_DRIVES, "/"), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in / name start.lck"}},
        {"a pattern lists what it matches, whatever the case, and stays in the box",
         {Choose("*.LCK"), Do(HL_SHOWN), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name start.lck", "  text \"File &Name:\"", "  edit \"*.LCK\" selected 0-5",
          "  list \"sealed.lck\" \"there.lck\"", "  text \"&Directories:\"", "  text \"@\"",
          DirectoriesShown(dir.path, {"Docs", "sub"}), "  text \"List Files of &Type:\"",
          "  drop-down *\"Lock file (*.lck)\"", "  text \"Dri&ves:\"", "  drop-down *\"m: @\" \"/\"",
          "  button \"OK\"", "  button \"Cancel\"", "chooser \"Pick\" in @ name *.LCK"}},
        {"patterns: several at once, ? for one letter, and many stars cost no more than one",
         {Choose("?LPHA.*;b*.log"), Do(HL_SHOWN), Choose(stars.c_str()), Do(HL_SHOWN), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name start.lck",
          "  text \"File &Name:\"",
          "  edit \"?LPHA.*;b*.log\" selected 0-14",
          "  list \"alpha.txt\" \"Beta.LOG\"",
          "  text \"&Directories:\"",
          "  text \"@\"",
          DirectoriesShown(dir.path, {"Docs", "sub"}),
          "  text \"List Files of &Type:\"",
          "  drop-down *\"Lock file (*.lck)\"",
          "  text \"Dri&ves:\"",
          "  drop-down *\"m: @\" \"/\"",
          "  button \"OK\"",
          "  button \"Cancel\"",
          "chooser \"Pick\" in @ name ?LPHA.*;b*.log",
          "  text \"File &Name:\"",
          "  edit \"" + stars + "\" selected 0-" + std::to_string(stars.size()),
          "  list",
          "  text \"&Directories:\"",
          "  text \"@\"",
          DirectoriesShown(dir.path, {"Docs", "sub"}),
          "  text \"List Files of &Type:\"",
          "  drop-down *\"Lock file (*.lck)\"",
          "  text \"Dri&ves:\"",
          "  drop-down *\"m: @\" \"/\"",
          "  button \"OK\"",
          "  button \"Cancel\"",
          "chooser \"Pick\" in @ name " + stars}},
        {"a file picked goes into the box",
         {Do(HL_PICK, OFD_FILES, "alpha.txt"), Choose(nullptr)},
         FALSE,
         "start.lck",
         {"chooser \"Pick\" in @ name alpha.txt"}},
        {"a double click on a file takes it", {Do(HL_OPEN, OFD_FILES, "there.lck")}, TRUE, "@/there.lck", {}},
    };
    RunDialogCases(dir, cases, sizeof cases / sizeof cases[0]);
}
