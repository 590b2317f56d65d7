// The table of the host layer's system calls, with the host's own as the
// defaults. Where the C library's function has the table's type it is the
// entry itself, so a call of the layer goes straight to it; open and fcntl
// are variadic and get a plain function of the table's type.
#include "os/host/syscalls.h"

#include <unistd.h>

namespace {

int OwnOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int OwnFcntl(int fd, int cmd, struct flock* lock) { return fcntl(fd, cmd, lock); }

#define ENTRY(name, fn) \
    { name, HostSyscallOf(fn), HostSyscallOf(fn) }
// The C library's own function as the entry of its type: one whose type is
// not the entry's does not compile.
#define DIRECT(name, type, fn) \
    { name, HostSyscallOf<type>(fn), HostSyscallOf<type>(fn) }

}  // namespace

// In the order of HostSyscallIndex.
HostSyscall hostSyscalls[HOST_SYS_COUNT] = {
    ENTRY("open", OwnOpen),
    DIRECT("close", HostSysClose, close),
    DIRECT("read", HostSysRead, read),
    DIRECT("write", HostSysWrite, write),
    DIRECT("lseek", HostSysLseek, lseek),
    ENTRY("fcntl", OwnFcntl),
    DIRECT("fdatasync", HostSysFdatasync, fdatasync),
    DIRECT("ftruncate", HostSysFtruncate, ftruncate),
    DIRECT("fstat", HostSysFstat, fstat),
    DIRECT("stat", HostSysStat, stat),
    DIRECT("link", HostSysLink, link),
    DIRECT("unlink", HostSysUnlink, unlink),
    DIRECT("poll", HostSysPoll, poll),
    DIRECT("clock_gettime", HostSysClockGettime, clock_gettime),
    DIRECT("localtime_r", HostSysLocaltime, localtime_r),
    DIRECT("nanosleep", HostSysNanosleep, nanosleep),
    DIRECT("isatty", HostSysIsatty, isatty),
    DIRECT("tcgetattr", HostSysTcgetattr, tcgetattr),
    DIRECT("tcsetattr", HostSysTcsetattr, tcsetattr),
    DIRECT("time", HostSysTime, time),
};
