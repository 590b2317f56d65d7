// The table of the host layer's Win32 calls, with the system's own as the
// defaults. Each entry is the Win32 function itself, of the table's type: a
// function whose type is not the entry's does not compile.
#include "os/host/win32/syscalls.h"

namespace {

#define DIRECT(fn) \
    { #fn, HostSyscallOf < HostSys##fn>(fn), HostSyscallOf < HostSys##fn>(fn) }

}  // namespace

// In the order of HostSyscallIndex.
HostSyscall hostSyscalls[HOST_SYS_COUNT] = {
    DIRECT(CreateFileW),
    DIRECT(CloseHandle),
    DIRECT(ReadFile),
    DIRECT(WriteFile),
    DIRECT(SetFilePointerEx),
    DIRECT(LockFileEx),
    DIRECT(UnlockFileEx),
    DIRECT(FlushFileBuffers),
    DIRECT(GetFileAttributesW),
    DIRECT(GetConsoleMode),
    DIRECT(SetConsoleMode),
    DIRECT(PeekConsoleInputW),
    DIRECT(ReadConsoleInputW),
    DIRECT(WaitForSingleObject),
    DIRECT(PeekNamedPipe),
    DIRECT(SetConsoleCursorPosition),
    DIRECT(SetConsoleCursorInfo),
    DIRECT(GetConsoleScreenBufferInfo),
    DIRECT(FillConsoleOutputCharacterA),
    DIRECT(FillConsoleOutputAttribute),
    DIRECT(GetLocalTime),
    DIRECT(GetTimeZoneInformation),
    DIRECT(Sleep),
    {"time", HostSyscallOf<HostSysTime>(time), HostSyscallOf<HostSysTime>(time)},
};
