// The start-up and the KERNEL calls whose Win32 form differs from Win16's
// (see names.h): C runtime descriptors over the real handles, timers whose
// procedure has the Win16 type, the clock and the log's fopen.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/win32/fit.h"

namespace {

HANDLE HandleOf(HFILE fh) { return reinterpret_cast<HANDLE>(_get_osfhandle(fh)); }
HFILE Win32File(HFILE fh) { return static_cast<HFILE>(reinterpret_cast<intptr_t>(HandleOf(fh))); }

// A descriptor for the handle the real call opened; HFILE_ERROR (with the
// handle closed) when the C runtime has none to give.
HFILE Wrapped(HFILE h, OFSTRUCT* of) {
    if (h == HFILE_ERROR) return HFILE_ERROR;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        if (of) of->nErrCode = ERROR_TOO_MANY_OPEN_FILES;
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return HFILE_ERROR;
    }
    return fd;
}

struct Win16Timer {
    HWND hwnd;
    UINT_PTR id;
    WIN16TIMERPROC proc;
};
Win16Timer win16Timers[4];

void CALLBACK Win16TimerThunk(HWND hwnd, UINT message, UINT_PTR id, DWORD time) {
    for (const Win16Timer& t : win16Timers)
        if (t.proc && t.hwnd == hwnd && t.id == id) t.proc(hwnd, message, static_cast<UINT>(id), time);
}

typedef BOOL(CALLBACK* Win16DlgProc)(HWND, UINT, WPARAM, LPARAM);

// The program's procedure rides in the dialog's DWLP_USER from
// WM_INITDIALOG on; nothing before that is for it (Win16 sends nothing
// earlier).
INT_PTR CALLBACK DialogThunk(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        lParam = 0;
        FitDialogToTexts(dialog);
    }
    Win16DlgProc proc = reinterpret_cast<Win16DlgProc>(GetWindowLongPtrA(dialog, DWLP_USER));
    return proc ? proc(dialog, message, wParam, lParam) : FALSE;
}

}  // namespace

INT_PTR TaskDialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc) {
    // Through the one function pointer type that converts to every other.
    Win16DlgProc win16 = reinterpret_cast<Win16DlgProc>(reinterpret_cast<void (*)(void)>(proc));
    return DialogBoxParamA(instance, templateName, owner, DialogThunk, reinterpret_cast<LPARAM>(win16));
}

UINT_PTR TaskSetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    UINT_PTR r = (SetTimer)(hwnd, id, elapse, proc);
    return r != 0 && hwnd != nullptr ? id : r;
}

UINT_PTR TaskSetTimer16(HWND hwnd, UINT_PTR id, UINT elapse, WIN16TIMERPROC proc) {
    Win16Timer* slot = nullptr;
    for (Win16Timer& t : win16Timers)
        if ((t.hwnd == hwnd && t.id == id) || (!slot && !t.proc)) slot = &t;
    if (!slot) return 0;
    *slot = {hwnd, id, proc};
    return TaskSetTimer(hwnd, id, elapse, Win16TimerThunk);
}

// The C runtime's errno for what OpenFile left in nErrCode, so that the
// error line and the box say the system's text for it, as on Linux.
static int ErrnoOfOpenError(WORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// A file with the read-only attribute is not opened for writing: Windows
// refuses it, but Wine run by root lets it through as Linux lets root, and
// the console programs' host layer refuses it everywhere.
static bool ReadOnlyFile(LPCSTR fileName, UINT style) {
    if ((style & 0x3) == OF_READ || (style & (OF_CREATE | OF_DELETE | OF_EXIST))) return false;
    DWORD a = GetFileAttributesA(fileName);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

HFILE TaskOpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style) {
    HFILE fh;
    if (fileName != nullptr && ReadOnlyFile(fileName, style)) {
        memset(of, 0, sizeof *of);
        of->cBytes = sizeof *of;
        of->nErrCode = ERROR_ACCESS_DENIED;
        SetLastError(ERROR_ACCESS_DENIED);
        fh = HFILE_ERROR;
    } else {
        fh = Wrapped((OpenFile)(fileName, of, style), of);
    }
    if (fh == HFILE_ERROR) errno = ErrnoOfOpenError(of->nErrCode);
    return fh;
}

HFILE TaskLopen(LPCSTR path, int mode) { return Wrapped((_lopen)(path, mode), nullptr); }

LONG TaskLlseek(HFILE fh, LONG offset, int origin) { return (_llseek)(Win32File(fh), offset, origin); }

UINT TaskLread(HFILE fh, void* buffer, UINT count) { return (_lread)(Win32File(fh), buffer, count); }

UINT TaskLwrite(HFILE fh, const void* buffer, UINT count) {
    return (_lwrite)(Win32File(fh), static_cast<LPCCH>(buffer), count);
}

// _close closes the Win32 handle too.
HFILE TaskLclose(HFILE fh) { return _close(fh) == 0 ? 0 : HFILE_ERROR; }

time_t TaskTime(void) { return time(nullptr); }

int TaskStopRequested(void) { return 0; }

// Text mode, as Windows stores text: every line end of the log a carriage
// return and a line feed, the same bytes as the console programs' logs.
FILE* TaskFopen(LPCSTR path, const char* mode) {
    char text[8];
    (void)snprintf(text, sizeof text, "%st", mode);  // a mode of a letter or two: never cut
    return fopen(path, text);
}

int Win16RunTask(WINMAINPROC winMain, const Win16Resources*) {
    STARTUPINFOA start;
    std::memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    GetStartupInfoA(&start);
    int show = (start.dwFlags & STARTF_USESHOWWINDOW) ? start.wShowWindow : SW_SHOWNORMAL;
    char noArguments[1] = "";
    return winMain(GetModuleHandleA(nullptr), nullptr, noArguments, show) & 0xFF;
}
