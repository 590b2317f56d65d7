// The system calls of the host layer on Windows, in one table.
//
// Every Win32 call that os/host makes for files, locks, flushing, the
// console and the clock goes through this table, so a test can put its own
// function in place of any one of them (a lock granted twice, an unlock
// refused, ERROR_HANDLE_DISK_FULL on the Nth write) and see what the layer
// does. The interface is the Linux table's: entries by the call's own name,
// HostSetSyscall, HostGetSyscall, HostOriginalSyscall, HostResetSyscalls.
// The console control handler and the process exit stay direct.
#ifndef TARVEL_OS_HOST_WIN32_SYSCALLS_H
#define TARVEL_OS_HOST_WIN32_SYSCALLS_H

#include <windows.h>

#include <ctime>

#include "os/host/table.h"

typedef HANDLE(WINAPI* HostSysCreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                           HANDLE);
typedef BOOL(WINAPI* HostSysCloseHandle)(HANDLE);
typedef BOOL(WINAPI* HostSysReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* HostSysWriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* HostSysSetFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
typedef BOOL(WINAPI* HostSysLockFileEx)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* HostSysUnlockFileEx)(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* HostSysFlushFileBuffers)(HANDLE);
typedef DWORD(WINAPI* HostSysGetFileAttributesW)(LPCWSTR);
typedef BOOL(WINAPI* HostSysGetConsoleMode)(HANDLE, LPDWORD);
typedef BOOL(WINAPI* HostSysSetConsoleMode)(HANDLE, DWORD);
typedef BOOL(WINAPI* HostSysPeekConsoleInputW)(HANDLE, PINPUT_RECORD, DWORD, LPDWORD);
typedef BOOL(WINAPI* HostSysReadConsoleInputW)(HANDLE, PINPUT_RECORD, DWORD, LPDWORD);
typedef DWORD(WINAPI* HostSysWaitForSingleObject)(HANDLE, DWORD);
typedef BOOL(WINAPI* HostSysPeekNamedPipe)(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD);
typedef BOOL(WINAPI* HostSysSetConsoleCursorPosition)(HANDLE, COORD);
typedef BOOL(WINAPI* HostSysSetConsoleCursorInfo)(HANDLE, const CONSOLE_CURSOR_INFO*);
typedef BOOL(WINAPI* HostSysGetConsoleScreenBufferInfo)(HANDLE, PCONSOLE_SCREEN_BUFFER_INFO);
typedef BOOL(WINAPI* HostSysFillConsoleOutputCharacterA)(HANDLE, CHAR, DWORD, COORD, LPDWORD);
typedef BOOL(WINAPI* HostSysFillConsoleOutputAttribute)(HANDLE, WORD, DWORD, COORD, LPDWORD);
typedef void(WINAPI* HostSysGetLocalTime)(LPSYSTEMTIME);
typedef DWORD(WINAPI* HostSysGetTimeZoneInformation)(LPTIME_ZONE_INFORMATION);
typedef void(WINAPI* HostSysSleep)(DWORD);
// The C runtime's, for the calendar clock the programs have always read.
typedef time_t (*HostSysTime)(time_t*);

enum HostSyscallIndex {
    HOST_SYS_CREATEFILEW,
    HOST_SYS_CLOSEHANDLE,
    HOST_SYS_READFILE,
    HOST_SYS_WRITEFILE,
    HOST_SYS_SETFILEPOINTEREX,
    HOST_SYS_LOCKFILEEX,
    HOST_SYS_UNLOCKFILEEX,
    HOST_SYS_FLUSHFILEBUFFERS,
    HOST_SYS_GETFILEATTRIBUTESW,
    HOST_SYS_GETCONSOLEMODE,
    HOST_SYS_SETCONSOLEMODE,
    HOST_SYS_PEEKCONSOLEINPUTW,
    HOST_SYS_READCONSOLEINPUTW,
    HOST_SYS_WAITFORSINGLEOBJECT,
    HOST_SYS_PEEKNAMEDPIPE,
    HOST_SYS_SETCONSOLECURSORPOSITION,
    HOST_SYS_SETCONSOLECURSORINFO,
    HOST_SYS_GETCONSOLESCREENBUFFERINFO,
    HOST_SYS_FILLCONSOLEOUTPUTCHARACTERA,
    HOST_SYS_FILLCONSOLEOUTPUTATTRIBUTE,
    HOST_SYS_GETLOCALTIME,
    HOST_SYS_GETTIMEZONEINFORMATION,
    HOST_SYS_SLEEP,
    HOST_SYS_TIME,
    // Stays last, so that it equals the number of entries, 23 here, and sizes the table.
    HOST_SYS_COUNT
};

extern HostSyscall hostSyscalls[HOST_SYS_COUNT];

template <typename F>
inline F HostSys(HostSyscallIndex i) {
    return reinterpret_cast<F>(hostSyscalls[i].current);
}

// What os/host calls: the Win32 name with Sys in front.
#define TARVEL_SYS(index, type) HostSys<type>(index)
#define SysCreateFileW TARVEL_SYS(HOST_SYS_CREATEFILEW, HostSysCreateFileW)
#define SysCloseHandle TARVEL_SYS(HOST_SYS_CLOSEHANDLE, HostSysCloseHandle)
#define SysReadFile TARVEL_SYS(HOST_SYS_READFILE, HostSysReadFile)
#define SysWriteFile TARVEL_SYS(HOST_SYS_WRITEFILE, HostSysWriteFile)
#define SysSetFilePointerEx TARVEL_SYS(HOST_SYS_SETFILEPOINTEREX, HostSysSetFilePointerEx)
#define SysLockFileEx TARVEL_SYS(HOST_SYS_LOCKFILEEX, HostSysLockFileEx)
#define SysUnlockFileEx TARVEL_SYS(HOST_SYS_UNLOCKFILEEX, HostSysUnlockFileEx)
#define SysFlushFileBuffers TARVEL_SYS(HOST_SYS_FLUSHFILEBUFFERS, HostSysFlushFileBuffers)
#define SysGetFileAttributesW TARVEL_SYS(HOST_SYS_GETFILEATTRIBUTESW, HostSysGetFileAttributesW)
#define SysGetConsoleMode TARVEL_SYS(HOST_SYS_GETCONSOLEMODE, HostSysGetConsoleMode)
#define SysSetConsoleMode TARVEL_SYS(HOST_SYS_SETCONSOLEMODE, HostSysSetConsoleMode)
#define SysPeekConsoleInputW TARVEL_SYS(HOST_SYS_PEEKCONSOLEINPUTW, HostSysPeekConsoleInputW)
#define SysReadConsoleInputW TARVEL_SYS(HOST_SYS_READCONSOLEINPUTW, HostSysReadConsoleInputW)
#define SysWaitForSingleObject TARVEL_SYS(HOST_SYS_WAITFORSINGLEOBJECT, HostSysWaitForSingleObject)
#define SysPeekNamedPipe TARVEL_SYS(HOST_SYS_PEEKNAMEDPIPE, HostSysPeekNamedPipe)
#define SysSetConsoleCursorPosition \
    TARVEL_SYS(HOST_SYS_SETCONSOLECURSORPOSITION, HostSysSetConsoleCursorPosition)
#define SysSetConsoleCursorInfo TARVEL_SYS(HOST_SYS_SETCONSOLECURSORINFO, HostSysSetConsoleCursorInfo)
#define SysGetConsoleScreenBufferInfo \
    TARVEL_SYS(HOST_SYS_GETCONSOLESCREENBUFFERINFO, HostSysGetConsoleScreenBufferInfo)
#define SysFillConsoleOutputCharacterA \
    TARVEL_SYS(HOST_SYS_FILLCONSOLEOUTPUTCHARACTERA, HostSysFillConsoleOutputCharacterA)
#define SysFillConsoleOutputAttribute \
    TARVEL_SYS(HOST_SYS_FILLCONSOLEOUTPUTATTRIBUTE, HostSysFillConsoleOutputAttribute)
#define SysGetLocalTime TARVEL_SYS(HOST_SYS_GETLOCALTIME, HostSysGetLocalTime)
#define SysGetTimeZoneInformation TARVEL_SYS(HOST_SYS_GETTIMEZONEINFORMATION, HostSysGetTimeZoneInformation)
#define SysSleep TARVEL_SYS(HOST_SYS_SLEEP, HostSysSleep)
#define SysTime TARVEL_SYS(HOST_SYS_TIME, HostSysTime)

#endif
