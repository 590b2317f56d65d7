// The application shell: the entry with the message loop that drives the
// test, the window class, the main window and its procedure.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"
#include "windows/tarvelw.h"

HINSTANCE hInst;
HWND hWnd;

static void CloseMainWindow(void) { SendMessage(hWnd, WM_CLOSE, 0, 0); }
static void RepaintMainWindow(void) { InvalidateRect(hWnd, NULL, TRUE); }

// A log that cannot be written is shown as TarvelW shows every error, on
// the error line: the system's text and the log's path. Unlike a passing
// error it is put back after every report, so that it stays in sight
// until the window closes; the program's exit code stays 0.
static void ShowLogTrouble(void) {
    int saved = errno;
    char what[300];
    // The whole path fits; the error line cuts it at the window's width.
    (void)snprintf(what, sizeof what, "log file %s", gLogFileName);
    errno = logWriteError;
    ErrorMsg(what);
    errno = saved;
}

// A windowed program has no console whose lines anyone reads: what stops
// it, or costs it its log, is said in a box. The box waits for the user,
// so it is never shown from inside a cycle, where the lock may be held.
static void TellInABox(const char* what, const char* why, const char* then) {
    char text[ERROR_TEXT_SIZE + 200];
    (void)snprintf(text, sizeof text, "%s\n\n%s\n\n%s", what, why, then);
    MessageBox(hWnd, text, "Error!", MB_ICONHAND);  // with its OK button alone (MB_OK is 0)
}

static int logTroubleTold;

// Once, at the first chance after the log first failed.
static void TellLogTrouble(void) {
    if (logWriteError == 0 || logTroubleTold) return;
    logTroubleTold = 1;
    char why[ERROR_TEXT_SIZE];
    (void)snprintf(why, sizeof why, "%s: %s", strerror(logWriteError), gLogFileName);
    TellInABox("The log file cannot be written:", why, "The test goes on, but its log is incomplete.");
}

// The window closes next, and its error line with it.
static void TellTestCannotStart(void) {
    TellLogTrouble();
    TellInABox("The lock file cannot be opened or created:", testFileTrouble,
               "Check the path and restart the lock tester.");
}

static const ProgramDescriptor tarvelW = {
    "TarvelW",
    "v" TARVEL_VERSION,
    "Revision 1",
    "WIN",
    "Copyright (c) 2026 the Tarvel developers",
    FLAVOUR_WINDOWED,
    VersionErrorBox,
    CloseMainWindow,
    RepaintMainWindow,
};

int TarvelWMain(void) {
    SetProgram(&tarvelW);
    logWriteFailed = ShowLogTrouble;
    return Win16RunTask(WinMain, &tarvelwResources);
}

int PASCAL WinMain(HINSTANCE hInstCurrent, HINSTANCE hInstPrevious, LPSTR lpszCmdLine, int nCmdShow) {
    MSG msg;
    if (!InitApp(hInstCurrent, hInstPrevious, lpszCmdLine, nCmdShow)) return -1;

    int16_t fh = InitTest();
    if (fh == -1) {
        TellTestCannotStart();
        SendMessage(hWnd, WM_CLOSE, 0, 0);
        return -2;
    }
    TellLogTrouble();
    if (SetTimer(hWnd, TIMER_ID, TIMER_INTERVAL, NULL) != 1) {
        SendMessage(hWnd, WM_CLOSE, 0, 0);
        return -2;
    }

    time_t startTime = CalendarTime();
    time_t loopTime = startTime;
    // From here on the system's request to end (a signal on the host) ends
    // the test as File > Exit does; before, it ends the program at once.
    int stopSeen = StopRequested();
    while (GetMessage(&msg, 0, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
        if (!stopSeen && StopRequested()) {
            stopSeen = 1;
            PostMessage(hWnd, WM_CLOSE, 0, 0);
        }
        TestBody(fh);
        TellLogTrouble();
        if (difftime(CalendarTime(), loopTime) > 0.5) {
            Report(startTime);
            if (logWriteError != 0) ShowLogTrouble();
            loopTime = CalendarTime();
        }
    }
    CloseFile(fh);
    EndTest(startTime);
    return static_cast<int>(msg.wParam);
}

BOOL InitApp(HINSTANCE hInstCurrent, HINSTANCE hInstPrevious, LPSTR, int nCmdShow) {
    if (hInstPrevious == 0) {
        WNDCLASS wc;
        wc.style = 0;
        wc.lpfnWndProc = MainWndProc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = 0;
        wc.hInstance = hInstCurrent;
        wc.hIcon = LoadIcon(hInstCurrent, "TarvelWinIcon");
        wc.hCursor = LoadCursor(0, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszMenuName = "TarvelWinMenu";
        wc.lpszClassName = "TarvelWinClass";
        if (!RegisterClass(&wc)) return FALSE;
    }
    return InitInstance(hInstCurrent, nCmdShow);
}

static void ShowAbout(HINSTANCE instance, HWND owner) {
    FARPROC proc = MakeProcInstance(reinterpret_cast<FARPROC>(About), instance);
    DialogBox(instance, "AboutBox", owner, reinterpret_cast<DLGPROC>(proc));
    FreeProcInstance(proc);
}

enum { LINE_PITCH = 20 };  // line i of windowText is painted at y = 20 x i

// The system's default size cut the last lines (the error line among them)
// or their ends: the window is made as big as its 27 lines of up to 80
// letters of the paint font need, the last line whole, as far as the
// screen allows.
static void FitWindowToText(HWND hwnd) {
    HDC hdc = GetDC(hwnd);
    TEXTMETRIC tm;
    BOOL measured = GetTextMetrics(hdc, &tm);
    ReleaseDC(hwnd, hdc);
    if (!measured) return;
    RECT want = {0, 0, static_cast<int>((WINDOW_LINE_SIZE - 1) * tm.tmAveCharWidth + tm.tmMaxCharWidth),
                 static_cast<int>((WINDOW_LINES - 1) * LINE_PITCH + tm.tmHeight)};
    AdjustWindowRect(&want, WS_OVERLAPPEDWINDOW, TRUE);
    int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    int width = want.right - want.left, height = want.bottom - want.top;
    if (width > screenWidth) width = screenWidth;
    if (height > screenHeight) height = screenHeight;
    RECT now;
    if (!GetWindowRect(hwnd, &now)) return;
    int x = now.left, y = now.top;
    if (x + width > screenWidth) x = screenWidth - width;
    if (y + height > screenHeight) y = screenHeight - height;
    MoveWindow(hwnd, x, y, width, height, TRUE);
}

BOOL InitInstance(HINSTANCE hInstCurrent, int nCmdShow) {
    hInst = hInstCurrent;
    memset(windowText, 0, sizeof windowText);
    hWnd = CreateWindow("TarvelWinClass", "TarvelW", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, hInstCurrent, NULL);
    if (!hWnd) return FALSE;
    FitWindowToText(hWnd);
    ShowWindow(hWnd, nCmdShow);
    UpdateWindow(hWnd);
    ShowAbout(hInstCurrent, hWnd);
    return GetUserInput(hInstCurrent);
}

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY: PostQuitMessage(0); return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC hdc = BeginPaint(hwnd, &ps);
            for (int i = 0; i < WINDOW_LINES; i++)
                TextOut(hdc, 0, LINE_PITCH * i, windowText[i], lstrlen(windowText[i]));
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_COMMAND:
            if (wParam == IDM_ABOUT) {
                ShowAbout(hInst, hwnd);
                return 0;
            }
            if (wParam == IDM_EXIT) {
                PostMessage(hwnd, WM_CLOSE, 0, 0);
                return 0;
            }
            return DefWindowProc(hwnd, message, wParam, lParam);
        case WM_TIMER:
            if (SetTimer(hwnd, TIMER_ID, TIMER_INTERVAL, NULL) == 1) return 0;
            SendMessage(hwnd, WM_CLOSE, 0, 0);
            return -1;
        default: return DefWindowProc(hwnd, message, wParam, lParam);
    }
}
