// The table of the host layer's system calls, with the host's own as the
// defaults. Each default is a plain function of the table's type, since some
// of the calls are variadic or inline in the C library's headers.
#include "os/host/syscalls.h"

#include <cstring>
#include <unistd.h>

namespace {

int OwnOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int OwnClose(int fd) { return close(fd); }
ssize_t OwnRead(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
ssize_t OwnWrite(int fd, const void* buffer, size_t size) { return write(fd, buffer, size); }
off_t OwnLseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int OwnFcntl(int fd, int cmd, struct flock* lock) { return fcntl(fd, cmd, lock); }
int OwnFdatasync(int fd) { return fdatasync(fd); }
int OwnFtruncate(int fd, off_t length) { return ftruncate(fd, length); }
int OwnFstat(int fd, struct stat* st) { return fstat(fd, st); }
int OwnStat(const char* path, struct stat* st) { return stat(path, st); }
int OwnLink(const char* from, const char* to) { return link(from, to); }
int OwnUnlink(const char* path) { return unlink(path); }
int OwnPoll(struct pollfd* fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }
int OwnClockGettime(clockid_t clock, struct timespec* now) { return clock_gettime(clock, now); }
struct tm* OwnLocaltime(const time_t* t, struct tm* out) { return localtime_r(t, out); }
int OwnNanosleep(const struct timespec* want, struct timespec* left) { return nanosleep(want, left); }
int OwnIsatty(int fd) { return isatty(fd); }
int OwnTcgetattr(int fd, struct termios* mode) { return tcgetattr(fd, mode); }
int OwnTcsetattr(int fd, int when, const struct termios* mode) { return tcsetattr(fd, when, mode); }

#define ENTRY(name, fn) {name, HostSyscallOf(fn), HostSyscallOf(fn)}

HostSyscall* Find(const char* name) {
    if (!name) return nullptr;
    for (HostSyscall& s : hostSyscalls)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

} // namespace

// In the order of HostSyscallIndex.
HostSyscall hostSyscalls[HOST_SYS_COUNT] = {
    ENTRY("open", OwnOpen),
    ENTRY("close", OwnClose),
    ENTRY("read", OwnRead),
    ENTRY("write", OwnWrite),
    ENTRY("lseek", OwnLseek),
    ENTRY("fcntl", OwnFcntl),
    ENTRY("fdatasync", OwnFdatasync),
    ENTRY("ftruncate", OwnFtruncate),
    ENTRY("fstat", OwnFstat),
    ENTRY("stat", OwnStat),
    ENTRY("link", OwnLink),
    ENTRY("unlink", OwnUnlink),
    ENTRY("poll", OwnPoll),
    ENTRY("clock_gettime", OwnClockGettime),
    ENTRY("localtime_r", OwnLocaltime),
    ENTRY("nanosleep", OwnNanosleep),
    ENTRY("isatty", OwnIsatty),
    ENTRY("tcgetattr", OwnTcgetattr),
    ENTRY("tcsetattr", OwnTcsetattr),
};

int HostSetSyscall(const char* name, HostSyscallPtr call) {
    HostSyscall* s = Find(name);
    if (!s) return -1;
    s->current = call ? call : s->original;
    return 0;
}

HostSyscallPtr HostGetSyscall(const char* name) {
    HostSyscall* s = Find(name);
    return s ? s->current : nullptr;
}

HostSyscallPtr HostOriginalSyscall(const char* name) {
    HostSyscall* s = Find(name);
    return s ? s->original : nullptr;
}

void HostResetSyscalls(void) {
    for (HostSyscall& s : hostSyscalls) s.current = s.original;
}
