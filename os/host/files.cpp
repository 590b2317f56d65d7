// Files, locks and flush on Linux.
//
// Every file opened here gets a slot, indexed by its descriptor, with what
// the lock calls need: a second open description of the same file for asking
// the kernel whether a range is held, and the ranges this handle holds.
#include "os/host/host.h"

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
    int probe = open(link, O_RDONLY | O_CLOEXEC);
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
    while (fcntl(fd, F_OFD_SETLK, &fl) < 0) {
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
        fd = open(hostPath, OpenFlags(how), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetErr(err, errno);
        return -1;
    }
    if (fd >= kMaxFd) {
        close(fd);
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
    return (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) ? 1 : 0;
}

int HostClose(int fd, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    if (slot->probe >= 0) close(slot->probe);
    slot->open = false;
    slot->probe = -1;
    slot->held = 0;
    // Linux frees the descriptor even when close reports an error, so there
    // is never a reason to try again.
    if (close(fd) < 0 && errno != EINTR) {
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
    off_t pos = lseek(fd, static_cast<off_t>(offset), how);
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
        n = read(fd, buffer, size);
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
        n = write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErr(err, errno);
        return -1;
    }
    return static_cast<int>(n);
}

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
    if (slot->held == HOST_MAX_RANGES) {
        SetErr(err, ENOBUFS);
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
    while (fcntl(probe, F_OFD_GETLK, &fl) < 0) {
        if (errno == EINTR) continue;
        SetErr(err, errno);
        return -1;
    }
    if (fl.l_type != F_UNLCK) {
        SetErr(err, EAGAIN);
        return -1;
    }
    if (SetLock(fd, F_WRLCK, offset, length, err) < 0) return -1;
    slot->ranges[slot->held].offset = offset;
    slot->ranges[slot->held].length = length;
    ++slot->held;
    return 0;
}

int HostUnlock(int fd, uint64_t offset, uint64_t length, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    int i = 0;
    while (i < slot->held && (slot->ranges[i].offset != offset || slot->ranges[i].length != length))
        ++i;
    if (i == slot->held) {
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
        if (slots[fd].open) fdatasync(fd);
    }
}

int HostFlush(int fd, int* err) {
    if (!SlotOf(fd)) {
        SetErr(err, EBADF);
        return -1;
    }
    if (fdatasync(fd) < 0 && errno != EINVAL && errno != EROFS) {
        SetErr(err, errno);
        return -1;
    }
    return 0;
}
