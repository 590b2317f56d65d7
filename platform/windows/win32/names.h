// TarvelW on real Windows: the Win32 API in place of the Win16 stand-in,
// and where the names of the two systems differ, what they mean here.
//
// The build puts this header before every source of TarvelW and of its
// platform services, so that the stand-in's own headers (os/win16) are not
// read: the program is compiled against <windows.h> itself.
//
// - KERNEL's file functions hand out Win32 handles, which neither fit the
//   engine's 16-bit handles nor are what the C runtime's _locking takes. In
//   this build OpenFile, _lopen, _llseek, _lread, _lwrite and _lclose give
//   and take C runtime descriptors, each wrapping the Win32 handle that the
//   real function opened, so that _locking, the C runtime's own, locks at
//   the file position the others moved, as on Windows 3.1.
// - A timer procedure's id is a UINT_PTR; the Win16 form (a UINT) is
//   called through a small table. SetTimer with a window gives the timer's
//   id on success, as the Win16 program expects.
// - A dialog procedure returns a BOOL on Win16 and an INT_PTR on Win32;
//   DialogBox calls the program's through a procedure of Win32's type. The
//   Win16 idiom of passing procedures as FARPROC stays (the build does not
//   warn about its casts for TarvelW).
// - OPENFILENAME is the Win32 record: its size is not Win16's 72 bytes.
// - FreeProcInstance has nothing to free.
// - The resources are the program's own, linked in by windres: the
//   start-up takes no table.
#ifndef TARVEL_PLATFORM_WINDOWS_WIN32_NAMES_H
#define TARVEL_PLATFORM_WINDOWS_WIN32_NAMES_H

#include <windows.h>
#include <commdlg.h>
#include <io.h>
#include <sys/locking.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "os/doserror.h"  // OpenFile's nErrCode: Win32's codes up to 57h are DOS's

// The stand-in's headers are not for this build.
#define TARVEL_OS_WIN16_WIN16_H
#define TARVEL_OS_WIN16_RESOURCE_H

enum { OPENFILENAME_SIZE = sizeof(OPENFILENAMEA) };

INT_PTR TaskDialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc);
#undef DialogBox
#define DialogBox(instance, templateName, owner, proc) TaskDialogBox(instance, templateName, owner, proc)

#undef FreeProcInstance
#define FreeProcInstance(proc) ((void)(proc))

typedef void(CALLBACK* WIN16TIMERPROC)(HWND, UINT, UINT, DWORD);
UINT_PTR TaskSetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
UINT_PTR TaskSetTimer16(HWND hwnd, UINT_PTR id, UINT elapse, WIN16TIMERPROC proc);
// The Win16 form only when the procedure is of that type; NULL is Win32's.
template <typename = void>
inline UINT_PTR TaskSetTimer(HWND hwnd, UINT_PTR id, UINT elapse, WIN16TIMERPROC proc) {
    return TaskSetTimer16(hwnd, id, elapse, proc);
}
#define SetTimer(hwnd, id, elapse, proc) TaskSetTimer(hwnd, id, elapse, proc)

HFILE TaskOpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style);
HFILE TaskLopen(LPCSTR path, int mode);
LONG TaskLlseek(HFILE fh, LONG offset, int origin);
UINT TaskLread(HFILE fh, void* buffer, UINT count);
UINT TaskLwrite(HFILE fh, const void* buffer, UINT count);
HFILE TaskLclose(HFILE fh);
#define OpenFile(fileName, of, style) TaskOpenFile(fileName, of, style)
// The system's own names, leading underscore and all.
// NOLINTBEGIN(bugprone-reserved-identifier)
#define _lopen(path, mode) TaskLopen(path, mode)
#define _llseek(fh, offset, origin) TaskLlseek(fh, offset, origin)
#define _lread(fh, buffer, count) TaskLread(fh, buffer, count)
#define _lwrite(fh, buffer, count) TaskLwrite(fh, buffer, count)
#define _lclose(fh) TaskLclose(fh)
// NOLINTEND(bugprone-reserved-identifier)

// The task's calendar clock, whole seconds.
time_t TaskTime(void);
// Windows asks a windowed program to end through its window (WM_CLOSE,
// the end of the session), which the window procedure answers; there is no
// signal to wait for here.
int TaskStopRequested(void);
// fopen of the C runtime for the log ("a"): binary, so the log's bytes
// are the ones the program writes, as in the Linux build.
FILE* TaskFopen(LPCSTR path, const char* mode);

typedef int(PASCAL* WINMAINPROC)(HINSTANCE, HINSTANCE, LPSTR, int);
struct Win16Resources {
    int none;
};
// Calls WinMain with the program's instance and how its window is to be
// shown; WinMain's result as a process status (-1 is 255, -2 is 254).
int Win16RunTask(WINMAINPROC winMain, const Win16Resources* resources);

#endif
