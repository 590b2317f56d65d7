// Files, locks and flush on Linux.
//
// Every file opened here gets a slot, indexed by its descriptor, with what
// the lock calls need: a second open description of the same file for asking
// the kernel whether a range is held, and the ranges this handle holds.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Descriptors above this are refused, so a handle always fits 16 bits and
// the slot table stays a plain array.
constexpr int kMaxFd = 1024;

struct HeldRange {
    uint64_t offset;
    uint64_t length;
};

struct FileSlot {
    bool open;
    int probe;   // -1 until the first lock needs it
    int held;
    HeldRange ranges[HOST_MAX_RANGES];
};

FileSlot slots[kMaxFd];
int slotsEnd;  // one past the highest descriptor ever opened here

void SetErr(int* err, int value) {
    if (err) *err = value;
}

FileSlot* SlotOf(int fd) {
    if (fd < 0 || fd >= kMaxFd || !slots[fd].open) return nullptr;
    return &slots[fd];
}

int OpenFlags(int how) {
    int flags = 0;
    switch (how & (HOST_READ | HOST_WRITE)) {
    case HOST_WRITE: flags = O_WRONLY; break;
    case HOST_READ | HOST_WRITE: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
    }
    if (how & HOST_CREATE) flags |= O_CREAT;
    if ((how & HOST_CREATE) && (how & HOST_EXCLUSIVE)) flags |= O_EXCL;
    if (how & HOST_TRUNCATE) flags |= O_TRUNC;
    if (how & HOST_NOINHERIT) flags |= O_CLOEXEC;
    return flags;
}

// The private description the lock check asks through. Read-only is
// enough: F_OFD_GETLK does not look at the access mode.
int ProbeOf(int fd, FileSlot* slot, int* err) {
    if (slot->probe >= 0) return slot->probe;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int probe = SysOpen(link, O_RDONLY | O_CLOEXEC, 0);
    if (probe < 0) {
        SetErr(err, errno);
        return -1;
    }
    slot->probe = probe;
    return probe;
}

int SetLock(int fd, short type, uint64_t offset, uint64_t length, int* err) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    while (SysFcntl(fd, F_OFD_SETLK, &fl) < 0) {
        if (errno == EINTR) continue;
        SetErr(err, errno == EACCES ? EAGAIN : errno);
        return -1;
    }
    return 0;
}

} // namespace

int HostOpen(const char* hostPath, int how, int* err) {
    mode_t mode = (how & HOST_READONLY_FILE) ? 0444 : 0666;
    int fd;
    do {
        fd = SysOpen(hostPath, OpenFlags(how), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetErr(err, errno);
        return -1;
    }
    if (fd >= kMaxFd) {
        SysClose(fd);
        SetErr(err, EMFILE);
        return -1;
    }
    FileSlot* slot = &slots[fd];
    slot->open = true;
    slot->probe = -1;
    slot->held = 0;
    if (fd >= slotsEnd) slotsEnd = fd + 1;
    return fd;
}

int HostOpenReadWrite(const char* hostPath, int* err) {
    return HostOpen(hostPath, HOST_READ | HOST_WRITE, err);
}

int HostOpenWriteOnly(const char* hostPath, int* err) {
    return HostOpen(hostPath, HOST_WRITE, err);
}

int HostCreateTruncate(const char* hostPath, int* err) {
    return HostOpen(hostPath, HOST_READ | HOST_WRITE | HOST_CREATE | HOST_TRUNCATE, err);
}

int HostParentMissing(const char* hostPath) {
    const char* slash = std::strrchr(hostPath, '/');
    if (!slash) return 0;  // the current directory is there
    char dir[4096];
    size_t n = static_cast<size_t>(slash - hostPath);
    if (n == 0) return 0;  // the root
    if (n >= sizeof dir) return 1;
    std::memcpy(dir, hostPath, n);
    dir[n] = '\0';
    struct stat st;
    return (SysStat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) ? 1 : 0;
}

int HostClose(int fd, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    if (slot->probe >= 0) SysClose(slot->probe);
    slot->open = false;
    slot->probe = -1;
    slot->held = 0;
    // Linux frees the descriptor even when close reports an error, so there
    // is never a reason to try again.
    if (SysClose(fd) < 0 && errno != EINTR) {
        SetErr(err, errno);
        return -1;
    }
    return 0;
}

int HostSeek(int fd, int64_t offset, int whence, int64_t* newPos, int* err) {
    int how = whence == HOST_SEEK_CUR ? SEEK_CUR : whence == HOST_SEEK_END ? SEEK_END : SEEK_SET;
    if (whence < HOST_SEEK_SET || whence > HOST_SEEK_END) {
        SetErr(err, EINVAL);
        return -1;
    }
    off_t pos = SysLseek(fd, static_cast<off_t>(offset), how);
    if (pos < 0) {
        SetErr(err, errno);
        return -1;
    }
    if (newPos) *newPos = pos;
    return 0;
}

int HostRead(int fd, void* buffer, size_t size, int* err) {
    ssize_t n;
    do {
        n = SysRead(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErr(err, errno);
        return -1;
    }
    return static_cast<int>(n);
}

int HostWrite(int fd, const void* buffer, size_t size, int* err) {
    ssize_t n;
    do {
        n = SysWrite(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErr(err, errno);
        return -1;
    }
    return static_cast<int>(n);
}

namespace {

// The index of exactly this range among the ones the handle holds, or -1.
int HeldIndex(const FileSlot* slot, uint64_t offset, uint64_t length) {
    for (int i = 0; i < slot->held; ++i)
        if (slot->ranges[i].offset == offset && slot->ranges[i].length == length) return i;
    return -1;
}

} // namespace

int HostLock(int fd, uint64_t offset, uint64_t length, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(INT64_MAX) - offset) {
        SetErr(err, EINVAL);
        return -1;
    }
    int probe = ProbeOf(fd, slot, err);
    if (probe < 0) return -1;

    // Through the second description the kernel reports our own lock too,
    // which is what makes a second request through this handle fail.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    while (SysFcntl(probe, F_OFD_GETLK, &fl) < 0) {
        if (errno == EINTR) continue;
        SetErr(err, errno);
        return -1;
    }
    if (fl.l_type != F_UNLCK) {
        SetErr(err, EAGAIN);
        return -1;
    }
    // A range the handle holds already is one entry however often the file
    // system grants it again, so a file system whose locks do nothing shows
    // a passing second lock in every cycle and never fills the record.
    int known = HeldIndex(slot, offset, length);
    if (known < 0 && slot->held == HOST_MAX_RANGES) {
        SetErr(err, ENOBUFS);
        return -1;
    }
    if (SetLock(fd, F_WRLCK, offset, length, err) < 0) return -1;
    if (known < 0) {
        slot->ranges[slot->held].offset = offset;
        slot->ranges[slot->held].length = length;
        ++slot->held;
    }
    return 0;
}

int HostUnlock(int fd, uint64_t offset, uint64_t length, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    // Linux unlocks any range without complaint; DOS and OS/2 refuse one
    // that is not exactly a range this handle locked. Only this layer locks
    // through the handle, so its record says which ranges those are. A range
    // it holds is released only when the file system says so: a refused
    // unlock stays recorded and every retry asks the file system again.
    int i = HeldIndex(slot, offset, length);
    if (i < 0) {
        SetErr(err, ENOLCK);
        return -1;
    }
    if (SetLock(fd, F_UNLCK, offset, length, err) < 0) return -1;
    slot->ranges[i] = slot->ranges[slot->held - 1];
    --slot->held;
    return 0;
}

void HostFlushAll(void) {
    for (int fd = 0; fd < slotsEnd; ++fd) {
        if (slots[fd].open) SysFdatasync(fd);
    }
}

int HostFlush(int fd, int* err) {
    if (!SlotOf(fd)) {
        SetErr(err, EBADF);
        return -1;
    }
    if (SysFdatasync(fd) < 0 && errno != EINVAL && errno != EROFS) {
        SetErr(err, errno);
        return -1;
    }
    return 0;
}
