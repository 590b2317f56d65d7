// Keyboard, screen, stop requests and clock on a Windows console.
//
// When standard input is a console its key events are read through the
// console API into a look-ahead queue of keys, so a key check never takes a
// key; line input, echo and Ctrl-C processing are off while the program
// runs, so Ctrl-C comes as the key 3 as on Linux. When standard output is a
// console the cursor and the blanking go through the console API; when it
// is not (a pipe, a file, a terminal program that reads a pipe) the same
// bytes and escape sequences as on Linux are written. Input that is not a
// console (a pipe, a file) is read as plain bytes, a line feed being Enter.
//
// A console close, logoff, shutdown or Ctrl-Break is a stop request.
#include "os/host/host.h"
#include "os/host/shared.h"
#include "os/host/win32/syscalls.h"

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool started;
HANDLE keyboard = INVALID_HANDLE_VALUE;
HANDLE screen = INVALID_HANDLE_VALUE;
bool keyboardIsConsole, keyboardIsPipe, screenIsConsole;
DWORD savedMode;
bool modeChanged;
volatile LONG stopSignal;
bool inputEnded;

HostKeyQueue keyQueue;

int32_t (*timeSource)(void);
void (*sleepSource)(uint32_t);

void RestoreConsole() {
    if (modeChanged) {
        (void)SysSetConsoleMode(keyboard, savedMode);  // at exit or on a signal: no one to tell
        modeChanged = false;
    }
}

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_BREAK_EVENT:
        case CTRL_C_EVENT: InterlockedExchange(&stopSignal, SIGINT); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            InterlockedExchange(&stopSignal, SIGTERM);
            // The system ends the process when this returns: the run gets a
            // moment to write its statistics first.
            Sleep(3000);
            return TRUE;
        default: return FALSE;
    }
}

[[noreturn]] void DieOf(int sig) {
    (void)std::fflush(stdout);  // on the way out: a failure has no one to tell
    RestoreConsole();
    ExitProcess(static_cast<UINT>(128 + sig));
}

void PushKey(int key) { keyQueue.Push(key); }

int Extended(int lead, int scan) { return (scan << 8) | lead; }

// The PC key of a key event that has no character: the cursor block with
// lead code E0h, F1..F10 with 0; -1 for the rest (Shift, Ctrl and such).
int SpecialKey(WORD vk) {
    switch (vk) {
        case VK_UP: return Extended(0xE0, 0x48);
        case VK_DOWN: return Extended(0xE0, 0x50);
        case VK_LEFT: return Extended(0xE0, 0x4B);
        case VK_RIGHT: return Extended(0xE0, 0x4D);
        case VK_HOME: return Extended(0xE0, 0x47);
        case VK_END: return Extended(0xE0, 0x4F);
        case VK_INSERT: return Extended(0xE0, 0x52);
        case VK_DELETE: return Extended(0xE0, 0x53);
        case VK_PRIOR: return Extended(0xE0, 0x49);
        case VK_NEXT: return Extended(0xE0, 0x51);
        default:
            if (vk >= VK_F1 && vk <= VK_F10) return Extended(0, 0x3B + (vk - VK_F1));
            return -1;
    }
}

void Decode(const KEY_EVENT_RECORD& k) {
    if (!k.bKeyDown) return;
    wchar_t wc = k.uChar.UnicodeChar;
    int key;
    if (wc == 0) {
        key = SpecialKey(k.wVirtualKeyCode);
    } else if (wc < 128) {
        key = wc == 127 ? 8 : wc;
    } else {
        // In the console's own code page, as a DOS program gets it.
        char c;
        BOOL lossy = FALSE;
        key = WideCharToMultiByte(GetConsoleCP(), 0, &wc, 1, &c, 1, nullptr, &lossy) == 1 && !lossy
                  ? static_cast<unsigned char>(c)
                  : -1;
    }
    for (WORD i = 0; key >= 0 && i < (k.wRepeatCount ? k.wRepeatCount : 1) && !keyQueue.Full(); ++i)
        PushKey(key);
}

// The console's key events that have arrived, once one has within
// `timeoutMs`.
void PumpConsole(DWORD timeoutMs) {
    if (SysWaitForSingleObject(keyboard, timeoutMs) != WAIT_OBJECT_0) return;
    INPUT_RECORD r;
    DWORD n = 0;
    while (!keyQueue.Full() && SysPeekConsoleInputW(keyboard, &r, 1, &n) && n == 1) {
        if (!SysReadConsoleInputW(keyboard, &r, 1, &n) || n != 1) break;
        if (r.EventType == KEY_EVENT) Decode(r.Event.KeyEvent);
    }
}

// True when bytes can be read without waiting longer than `timeoutMs`: a
// file always, a pipe once its writer has put something in (or closed it,
// which ends the input).
bool BytesReady(DWORD timeoutMs) {
    if (!keyboardIsPipe) return true;
    for (DWORD waited = 0;;) {
        DWORD available = 0;
        if (!SysPeekNamedPipe(keyboard, nullptr, 0, nullptr, &available, nullptr)) {
            inputEnded = true;  // the writer closed the pipe
            return false;
        }
        if (available > 0) return true;
        if (waited >= timeoutMs) return false;
        SysSleep(10);
        if (timeoutMs != INFINITE) waited += 10;
        if (stopSignal) return false;
    }
}

// Takes what has arrived into the queue, waiting at most `timeoutMs` for
// the first of it (INFINITE: until something comes).
void Pump(DWORD timeoutMs) {
    if (inputEnded || keyQueue.Full()) return;
    if (keyboardIsConsole) {
        PumpConsole(timeoutMs);
        return;
    }
    if (!BytesReady(timeoutMs)) return;
    unsigned char bytes[64];
    DWORD got = 0;
    if (!SysReadFile(keyboard, bytes, sizeof bytes, &got, nullptr) || got == 0) {
        inputEnded = true;
        return;
    }
    for (DWORD i = 0; i < got && !keyQueue.Full(); ++i) {
        int c = bytes[i];
        PushKey(c == '\n' ? 13 : c == 127 ? 8 : c);
    }
}

// What printf holds goes first; only the order matters here, and the
// screen's own failure has no one to tell.
void KeepOrderWithPrintf() { (void)std::fflush(stdout); }

void WriteAll(const char* p, size_t n) {
    while (n > 0) {
        DWORD put = 0;
        if (!SysWriteFile(screen, p, static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
        p += put;
        n -= put;
    }
}

// The visible window's top left corner in the screen buffer, where row 0,
// column 0 of the program's screen is.
COORD Origin(CONSOLE_SCREEN_BUFFER_INFO* info) {
    COORD o = {0, 0};
    if (SysGetConsoleScreenBufferInfo(screen, info)) {
        o.X = info->srWindow.Left;
        o.Y = info->srWindow.Top;
    }
    return o;
}

// The screen gets the program's bytes as they are, a line feed too, as on
// Linux: a console moves to the start of the next line on it anyway. Set
// before main, since the programs print before their first console call.
struct BinaryScreen {
    // Refused only without a standard output, and then there are no bytes to keep.
    BinaryScreen() { (void)_setmode(_fileno(stdout), _O_BINARY); }
} binaryScreen;

int32_t HostClock() {
    SYSTEMTIME t;
    SysGetLocalTime(&t);
    return ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 100 + t.wMilliseconds / 10;
}

}  // namespace

void HostConsoleInit(void) {
    if (started) return;
    started = true;
    keyboard = GetStdHandle(STD_INPUT_HANDLE);
    screen = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    keyboardIsConsole = SysGetConsoleMode(keyboard, &savedMode) != 0;
    keyboardIsPipe = !keyboardIsConsole && GetFileType(keyboard) == FILE_TYPE_PIPE;
    screenIsConsole = SysGetConsoleMode(screen, &mode) != 0;
    // Refused, Ctrl+C ends the program at once, as it ends any console program.
    (void)SetConsoleCtrlHandler(OnControl, TRUE);
    // Refused only past 32 registrations, which this program never makes.
    (void)std::atexit(RestoreConsole);
    if (keyboardIsConsole) {
        // Keys typed before this stay in the console's queue.
        DWORD raw =
            savedMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                            ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
        if (SysSetConsoleMode(keyboard, raw)) modeChanged = true;
    }
}

HostKeyQueue& HostConsoleKeys(void) { return keyQueue; }
void HostConsolePoll(void) { Pump(0); }
bool HostConsoleEnded(void) { return inputEnded || stopSignal; }

int HostKeyRead(void) {
    HostConsoleInit();
    for (;;) {
        if (!keyQueue.Empty()) return keyQueue.Take();
        if (stopSignal) DieOf(static_cast<int>(stopSignal));
        if (inputEnded) {
            (void)std::fflush(stdout);  // on the way out, as in DieOf
            (void)std::fprintf(stderr, "%s: standard input ended while waiting for a key\n",
                               __argv ? __argv[0] : "Tarvel");
            std::exit(1);
        }
        // Short waits, so a stop request from the control handler is seen.
        Pump(100);
    }
}

void HostBreak(void) { DieOf(SIGINT); }

int HostStopSignal(void) {
    if (stopSignal != 0 || !started) return static_cast<int>(stopSignal);
    // Ctrl-C typed while a cycle waits asks for the end, as on Linux; the
    // keys stay queued.
    Pump(0);
    return keyQueue.Holds(3) ? SIGINT : 0;
}

void HostWriteScreen(const char* p, size_t count) {
    HostConsoleInit();
    KeepOrderWithPrintf();
    WriteAll(p, count);
}

void HostWriteChar(int c) {
    char b = static_cast<char>(c);
    HostWriteScreen(&b, 1);
}

void HostSetCursor(int row, int col) {
    HostConsoleInit();
    KeepOrderWithPrintf();
    if (screenIsConsole) {
        CONSOLE_SCREEN_BUFFER_INFO info;
        COORD at = Origin(&info);
        at.X = static_cast<SHORT>(at.X + col);
        at.Y = static_cast<SHORT>(at.Y + row);
        (void)SysSetConsoleCursorPosition(screen,
                                          at);  // a console that refuses has no screen left to tell it on
        return;
    }
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, col + 1);
    WriteAll(seq, static_cast<size_t>(n));
}

void HostShowCursor(int visible) {
    HostConsoleInit();
    KeepOrderWithPrintf();
    if (screenIsConsole) {
        CONSOLE_CURSOR_INFO info = {25, visible ? TRUE : FALSE};
        (void)SysSetConsoleCursorInfo(screen,
                                      &info);  // a console that refuses has no screen left to tell it on
        return;
    }
    WriteAll(visible ? "\x1b[?25h" : "\x1b[?25l", 6);
}

void HostBlankWindow(int top, int left, int bottom, int right) {
    HostConsoleInit();
    KeepOrderWithPrintf();
    bool whole = top <= 0 && left <= 0 && bottom >= 24 && right >= 79;
    if (!screenIsConsole && whole) {
        WriteAll("\x1b[2J", 4);
        return;
    }
    if (top < 0) top = 0;
    if (left < 0) left = 0;
    if (right > 79) right = 79;
    if (bottom > 24) bottom = 24;
    if (top > bottom || left > right) return;
    if (screenIsConsole) {
        CONSOLE_SCREEN_BUFFER_INFO info;
        COORD o = Origin(&info);
        for (int row = top; row <= bottom; ++row) {
            COORD at = {static_cast<SHORT>(o.X + left), static_cast<SHORT>(o.Y + row)};
            DWORD done;
            DWORD width = static_cast<DWORD>(right - left) + 1;
            // A console that refuses has no screen left to tell it on.
            (void)SysFillConsoleOutputCharacterA(screen, ' ', width, at, &done);
            (void)SysFillConsoleOutputAttribute(screen, info.wAttributes, width, at, &done);
        }
        return;
    }
    WriteAll(
        "\x1b"
        "7",
        2);  // save the cursor
    static const char blanks[80 + 1] =
        "                                                                                ";
    for (int row = top; row <= bottom; ++row) {
        char seq[32];
        int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, left + 1);
        WriteAll(seq, static_cast<size_t>(n));
        WriteAll(blanks, static_cast<size_t>(right - left) + 1);
    }
    WriteAll(
        "\x1b"
        "8",
        2);  // and put it back
}

int32_t HostTimeOfDay(void) { return timeSource ? timeSource() : HostClock(); }

void HostSleepMs(uint32_t ms) {
    if (sleepSource) {
        sleepSource(ms);
        return;
    }
    // In slices, so that a stop request from the control handler ends the
    // pause within one.
    while (ms > 0 && !stopSignal) {
        uint32_t slice = ms < 50 ? ms : 50;
        SysSleep(slice);
        ms -= slice;
    }
}

void HostSetTimeOfDaySource(int32_t (*source)(void)) { timeSource = source; }
void HostSetSleepSource(void (*sleeper)(uint32_t ms)) { sleepSource = sleeper; }
