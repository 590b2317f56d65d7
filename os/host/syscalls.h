// The system calls of the host layer, in one table.
//
// Every call that os/host makes to Linux for files, locks, flushing, the
// keyboard, the screen and the clock goes through this table, so a test can
// put its own function in place of any one of them and see what the layer
// does when the file system fails or lies: a lock granted twice, an unlock
// of a lock never held, EIO on the Nth read, a short write. The signal calls
// (sigaction, raise, and the terminal reset inside a handler) stay direct:
// they are not where a file system can fail.
//
// Inside os/host the calls are made through the Sys* functions below. Tests
// replace a call by its name and put everything back with
// HostResetSyscalls.
#ifndef TARVEL_OS_HOST_SYSCALLS_H
#define TARVEL_OS_HOST_SYSCALLS_H

#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include "os/host/table.h"

// The calls, with the types a replacement must have. `fcntl` is only ever
// called with a struct flock (the lock commands).
typedef int (*HostSysOpen)(const char* path, int flags, mode_t mode);
typedef int (*HostSysClose)(int fd);
typedef ssize_t (*HostSysRead)(int fd, void* buffer, size_t size);
typedef ssize_t (*HostSysWrite)(int fd, const void* buffer, size_t size);
typedef off_t (*HostSysLseek)(int fd, off_t offset, int whence);
typedef int (*HostSysFcntl)(int fd, int cmd, struct flock* lock);
typedef int (*HostSysFdatasync)(int fd);
typedef int (*HostSysFtruncate)(int fd, off_t length);
typedef int (*HostSysFstat)(int fd, struct stat* st);
typedef int (*HostSysStat)(const char* path, struct stat* st);
typedef int (*HostSysLink)(const char* from, const char* to);
typedef int (*HostSysUnlink)(const char* path);
typedef int (*HostSysPoll)(struct pollfd* fds, nfds_t count, int timeoutMs);
typedef int (*HostSysClockGettime)(clockid_t clock, struct timespec* now);
typedef struct tm* (*HostSysLocaltime)(const time_t* t, struct tm* out);
typedef int (*HostSysNanosleep)(const struct timespec* want, struct timespec* left);
typedef int (*HostSysIsatty)(int fd);
typedef int (*HostSysTcgetattr)(int fd, struct termios* mode);
typedef int (*HostSysTcsetattr)(int fd, int when, const struct termios* mode);
typedef time_t (*HostSysTime)(time_t* t);

enum HostSyscallIndex {
    HOST_SYS_OPEN,
    HOST_SYS_CLOSE,
    HOST_SYS_READ,
    HOST_SYS_WRITE,
    HOST_SYS_LSEEK,
    HOST_SYS_FCNTL,
    HOST_SYS_FDATASYNC,
    HOST_SYS_FTRUNCATE,
    HOST_SYS_FSTAT,
    HOST_SYS_STAT,
    HOST_SYS_LINK,
    HOST_SYS_UNLINK,
    HOST_SYS_POLL,
    HOST_SYS_CLOCK_GETTIME,
    HOST_SYS_LOCALTIME,
    HOST_SYS_NANOSLEEP,
    HOST_SYS_ISATTY,
    HOST_SYS_TCGETATTR,
    HOST_SYS_TCSETATTR,
    HOST_SYS_TIME,
    HOST_SYS_COUNT
};

// The table, by index; names are those of the Linux calls ("localtime_r"
// for HOST_SYS_LOCALTIME).
extern HostSyscall hostSyscalls[HOST_SYS_COUNT];

// What os/host calls.
template <typename F>
inline F HostSys(HostSyscallIndex i) {
    return reinterpret_cast<F>(hostSyscalls[i].current);
}
inline int SysOpen(const char* path, int flags, mode_t mode) {
    return HostSys<HostSysOpen>(HOST_SYS_OPEN)(path, flags, mode);
}
inline int SysClose(int fd) { return HostSys<HostSysClose>(HOST_SYS_CLOSE)(fd); }
inline ssize_t SysRead(int fd, void* buffer, size_t size) {
    return HostSys<HostSysRead>(HOST_SYS_READ)(fd, buffer, size);
}
inline ssize_t SysWrite(int fd, const void* buffer, size_t size) {
    return HostSys<HostSysWrite>(HOST_SYS_WRITE)(fd, buffer, size);
}
inline off_t SysLseek(int fd, off_t offset, int whence) {
    return HostSys<HostSysLseek>(HOST_SYS_LSEEK)(fd, offset, whence);
}
inline int SysFcntl(int fd, int cmd, struct flock* lock) {
    return HostSys<HostSysFcntl>(HOST_SYS_FCNTL)(fd, cmd, lock);
}
inline int SysFdatasync(int fd) { return HostSys<HostSysFdatasync>(HOST_SYS_FDATASYNC)(fd); }
inline int SysFtruncate(int fd, off_t length) {
    return HostSys<HostSysFtruncate>(HOST_SYS_FTRUNCATE)(fd, length);
}
inline int SysFstat(int fd, struct stat* st) { return HostSys<HostSysFstat>(HOST_SYS_FSTAT)(fd, st); }
inline int SysStat(const char* path, struct stat* st) {
    return HostSys<HostSysStat>(HOST_SYS_STAT)(path, st);
}
inline int SysLink(const char* from, const char* to) { return HostSys<HostSysLink>(HOST_SYS_LINK)(from, to); }
inline int SysUnlink(const char* path) { return HostSys<HostSysUnlink>(HOST_SYS_UNLINK)(path); }
inline int SysPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return HostSys<HostSysPoll>(HOST_SYS_POLL)(fds, count, timeoutMs);
}
inline int SysClockGettime(clockid_t clock, struct timespec* now) {
    return HostSys<HostSysClockGettime>(HOST_SYS_CLOCK_GETTIME)(clock, now);
}
inline struct tm* SysLocaltime(const time_t* t, struct tm* out) {
    return HostSys<HostSysLocaltime>(HOST_SYS_LOCALTIME)(t, out);
}
inline int SysNanosleep(const struct timespec* want, struct timespec* left) {
    return HostSys<HostSysNanosleep>(HOST_SYS_NANOSLEEP)(want, left);
}
inline int SysIsatty(int fd) { return HostSys<HostSysIsatty>(HOST_SYS_ISATTY)(fd); }
inline int SysTcgetattr(int fd, struct termios* mode) {
    return HostSys<HostSysTcgetattr>(HOST_SYS_TCGETATTR)(fd, mode);
}
inline int SysTcsetattr(int fd, int when, const struct termios* mode) {
    return HostSys<HostSysTcsetattr>(HOST_SYS_TCSETATTR)(fd, when, mode);
}
inline time_t SysTime(time_t* t) { return HostSys<HostSysTime>(HOST_SYS_TIME)(t); }

#endif
