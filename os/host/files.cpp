// Files, locks, share modes and flush on Linux.
//
// Every file opened here gets a slot, indexed by its descriptor, with what
// the lock calls need: a second open description of the same file for asking
// the kernel whether a range is held, the path the file was opened by (for
// when /proc cannot give that description), and the ranges this handle
// holds. Share modes are open-file-description read locks on reserved bytes
// (see host.h), held by the handle's own description or, for a write-only
// handle, by its second one.
#include "os/host/host.h"
#include "os/host/shared.h"
#include "os/host/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Descriptors above this are refused, so a handle always fits 16 bits and
// the slot table stays a plain array.
constexpr int kMaxFd = 1024;

struct FileSlot {
    HeldRange ranges[HOST_MAX_RANGES];
    char* path;  // absolute, as opened; null when it did not fit
    // The temporary name a new file was made under, while the file system
    // refuses to remove it as long as the file is open; null when gone.
    char* madeAs;
    int held;
    int probe;       // -1 until needed
    int probeError;  // why no second description could be had, or 0
    bool open;
};

FileSlot slots[kMaxFd];
// The lowest descriptor ever opened here and one past the highest: the
// flush of all files, three times a lock cycle, looks at no other slots.
int slotsBegin = kMaxFd;
int slotsEnd;

FileSlot* SlotOf(int fd) {
    if (fd < 0 || fd >= kMaxFd || !slots[fd].open) return nullptr;
    return &slots[fd];
}

// What users must know once: a check that this program cannot make here.
enum { SAY_NO_PROBE, SAY_NO_SHARES, SAY_COUNT };
bool said[SAY_COUNT];
[[gnu::cold, gnu::noinline]] void SayOnce(int what, const char* path, int error) {
    if (said[what]) return;
    said[what] = true;
    // A word to the user on the side: the test goes on whether or not it
    // could be written.
    (void)std::fflush(stdout);
    if (what == SAY_NO_PROBE)
        (void)std::fprintf(stderr,
                           "%s: %s: cannot open the file a second time (%s), so the system cannot be asked "
                           "whether this program already holds a lock on it; a second lock through the same "
                           "handle is refused from the program's own record of its locks\n",
                           program_invocation_short_name, path ? path : "?", std::strerror(error));
    else
        (void)std::fprintf(stderr,
                           "%s: %s: the file system refused the locks that keep the share modes of opens "
                           "apart (%s); other opens of the file are not held off\n",
                           program_invocation_short_name, path ? path : "?", std::strerror(error));
}

int AccessFlags(int how) {
    switch (how & (HOST_READ | HOST_WRITE)) {
        case HOST_WRITE: return O_WRONLY;
        case HOST_READ | HOST_WRITE: return O_RDWR;
        default: return O_RDONLY;
    }
}

int Retried(const char* path, int flags, mode_t mode) {
    int fd;
    do { fd = SysOpen(path, flags, mode); } while (fd < 0 && errno == EINTR);
    return fd;
}

// `path` made absolute against the current directory, in new memory; null
// when that fails.
char* AbsoluteCopy(const char* path) {
    if (path[0] == '/') return strdup(path);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return nullptr;
    size_t n = std::strlen(cwd) + 1 + std::strlen(path) + 1;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) (void)std::snprintf(out, n, "%s/%s", cwd, path);  // sized for the whole text
    return out;
}

bool SameFile(int a, int b) {
    struct stat sa, sb;
    return SysFstat(a, &sa) == 0 && SysFstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A second, private description of the file behind `fd`: through /proc, or
// else by the path it was opened by, as long as that still names the same
// file. Read-only is enough (F_OFD_GETLK does not look at the access mode,
// and the share locks are read locks); non-blocking, so a FIFO does not wait
// for a writer.
[[gnu::noinline]] int SecondDescription(int fd, const char* path, int* err) {
    char link[32];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);  // 25 characters at most
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int probe = Retried(link, flags, 0);
    if (probe >= 0 && SameFile(fd, probe)) return probe;
    if (probe >= 0) (void)SysClose(probe);  // read-only: its close loses nothing
    int procErr = errno;
    if (path) {
        probe = Retried(path, flags, 0);
        if (probe >= 0 && SameFile(fd, probe)) return probe;
        if (probe >= 0) {
            (void)SysClose(probe);  // read-only: its close loses nothing
            procErr = ESTALE;       // the path names another file now
        } else {
            procErr = errno;
        }
    }
    SetErr(err, procErr);
    return -1;
}

// The lock check's description; -1 when none can be had (said once).
int ProbeOf(int fd, FileSlot* slot) {
    if (slot->probe < 0 && slot->probeError == 0) {
        slot->probe = SecondDescription(fd, slot->path, &slot->probeError);
        if (slot->probe < 0 && slot->probeError == 0) slot->probeError = EIO;
    }
    if (slot->probe < 0) SayOnce(SAY_NO_PROBE, slot->path, slot->probeError);
    return slot->probe;
}

struct flock RangeOf(short type, uint64_t offset, uint64_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    return fl;
}

int SetLock(int fd, short type, uint64_t offset, uint64_t length, int* err) {
    struct flock fl = RangeOf(type, offset, length);
    while (SysFcntl(fd, F_OFD_SETLK, &fl) < 0) {
        if (errno == EINTR) continue;
        SetErr(err, errno == EACCES ? EAGAIN : errno);
        return -1;
    }
    return 0;
}

// 1 when a description other than `fd`'s holds a lock on some of the
// range, 0 when none does, -1 when the file system cannot say.
int HeldByOthers(int fd, uint64_t offset, uint64_t length, int* err) {
    struct flock fl = RangeOf(F_WRLCK, offset, length);
    while (SysFcntl(fd, F_OFD_GETLK, &fl) < 0) {
        if (errno == EINTR) continue;
        SetErr(err, errno);
        return -1;
    }
    return fl.l_type != F_UNLCK ? 1 : 0;
}

// The share-mode bytes an open holds, and the ones whose holders it cannot
// open beside: wanting read access meets those who deny reading, and so on.
struct ShareRule {
    int bit;         // of `how`
    uint64_t holds;  // byte this open holds
    uint64_t meets;  // byte whose holders refuse it
};
const ShareRule shareRules[] = {
    {HOST_READ, HOST_SHARE_READING, HOST_SHARE_DENYING_READ},
    {HOST_WRITE, HOST_SHARE_WRITING, HOST_SHARE_DENYING_WRITE},
    {HOST_DENY_READ, HOST_SHARE_DENYING_READ, HOST_SHARE_READING},
    {HOST_DENY_WRITE, HOST_SHARE_DENYING_WRITE, HOST_SHARE_WRITING},
};

// Takes the share-mode locks of `how` on `holder`, then looks for opens
// that conflict. Taking first and looking after means two conflicting opens
// at the same moment may both be refused, but never both let in. 0, or -1
// with EBUSY for a conflict. A file system that refuses these locks leaves
// the open without share modes, as said once.
int TakeShares(int holder, int how, const char* path, int* err) {
    int e = 0;
    for (const ShareRule& r : shareRules) {
        if ((how & r.bit) && SetLock(holder, F_RDLCK, r.holds, 1, &e) < 0) {
            SetLock(holder, F_UNLCK, HOST_SHARE_BASE, HOST_SHARE_BYTES, nullptr);
            SayOnce(SAY_NO_SHARES, path, e);
            return 0;
        }
    }
    for (const ShareRule& r : shareRules) {
        if (!(how & r.bit)) continue;
        int held = HeldByOthers(holder, r.meets, 1, &e);
        if (held < 0) {
            SetLock(holder, F_UNLCK, HOST_SHARE_BASE, HOST_SHARE_BYTES, nullptr);
            SayOnce(SAY_NO_SHARES, path, e);
            return 0;
        }
        if (held) {
            SetErr(err, EBUSY);
            return -1;
        }
    }
    return 0;
}

void ReleaseSlot(int fd) {
    FileSlot* slot = &slots[fd];
    if (slot->probe >= 0) (void)SysClose(slot->probe);  // read-only: its close loses nothing
    std::free(slot->path);
    std::free(slot->madeAs);
    std::memset(slot, 0, sizeof *slot);
    slot->probe = -1;
}

// Fills the slot of a new descriptor and takes its share modes. `probePath`
// reaches the file now (a fresh file may still be under its temporary
// name); `path` is the name it is opened by. 0, or -1 with the descriptor
// closed.
int Adopt(int fd, const char* path, const char* probePath, int how, int* err) {
    if (fd >= kMaxFd) {
        (void)SysClose(fd);  // not yet written to: its close loses nothing
        SetErr(err, EMFILE);
        return -1;
    }
    FileSlot* slot = &slots[fd];
    std::memset(slot, 0, sizeof *slot);
    slot->open = true;
    slot->probe = -1;
    slot->path = AbsoluteCopy(path);
    if (fd < slotsBegin) slotsBegin = fd;
    if (fd >= slotsEnd) slotsEnd = fd + 1;

    if (how & (HOST_READ | HOST_WRITE | HOST_DENY_READ | HOST_DENY_WRITE)) {
        int holder = fd;
        if (!(how & HOST_READ)) {
            // Read locks need a readable description: the second one.
            slot->probe = SecondDescription(fd, probePath, &slot->probeError);
            if (slot->probe < 0) {
                if (slot->probeError == 0) slot->probeError = EIO;
                SayOnce(SAY_NO_SHARES, path, slot->probeError);
            }
            holder = slot->probe;
        }
        if (holder >= 0 && TakeShares(holder, how, path, err) < 0) {
            ReleaseSlot(fd);
            (void)SysClose(fd);  // not yet written to: its close loses nothing
            return -1;
        }
    }
    return 0;
}

// An existing file: open it without creating or emptying it; the share
// modes decide before anything is changed.
int OpenExisting(const char* path, int how, int* err) {
    int flags = AccessFlags(how) | O_NOCTTY | ((how & HOST_NOINHERIT) ? O_CLOEXEC : 0);
    int fd = Retried(path, flags, 0);
    if (fd < 0) {
        SetErr(err, errno);
        return -1;
    }
    // DOS and OS/2 refuse to write to a file with the read-only attribute,
    // whoever asks; on Linux root may. A file that nobody may write is such
    // a file.
    struct stat st;
    if ((how & HOST_WRITE) && SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        (void)SysClose(fd);  // not yet written to: its close loses nothing
        SetErr(err, EACCES);
        return -1;
    }
    if (Adopt(fd, path, path, how, err) < 0) return -1;
    if (how & HOST_TRUNCATE) {
        while (SysFtruncate(fd, 0) < 0) {
            if (errno == EINTR) continue;
            SetErr(err, errno);
            HostClose(fd, nullptr);
            return -1;
        }
    }
    return fd;
}

// A missing file: made under a temporary name beside it, its share modes
// taken, and only then linked in under its own name, so no other open ever
// sees it without them. Where the file system has no hard links it is
// created in place, with a moment in which it is there without them.
// EEXIST when the file appeared meanwhile.
int CreateNew(const char* path, int how, int* err) {
    mode_t mode = (how & HOST_READONLY_FILE) ? 0444 : 0666;
    int flags = AccessFlags(how) | O_NOCTTY | O_CREAT | O_EXCL | ((how & HOST_NOINHERIT) ? O_CLOEXEC : 0);
    static unsigned serial;
    char temp[4096];
    const char* slash = std::strrchr(path, '/');
    int dirLength = slash ? static_cast<int>(slash - path + 1) : 0;
    int n = std::snprintf(temp, sizeof temp, "%.*s.tarvel-%ld-%u.new", dirLength, path,
                          static_cast<long>(getpid()), ++serial);
    int fd = n < static_cast<int>(sizeof temp) ? Retried(temp, flags, mode) : -1;
    if (fd >= 0) {
        if (Adopt(fd, path, temp, how, err) < 0) {
            // The caller hears the open's own error; the empty file under
            // its temporary name is all that can be left.
            (void)SysUnlink(temp);
            return -1;
        }
        int linked = SysLink(temp, path);
        int linkErr = errno;
        // Some shares refuse to unlink an open file (EBUSY): the name
        // goes when the file is closed, or it would stay in the folder.
        if (SysUnlink(temp) != 0 && errno != ENOENT) slots[fd].madeAs = strdup(temp);
        if (linked == 0) return fd;
        HostClose(fd, nullptr);
        if (linkErr == EEXIST || linkErr == ENOENT || linkErr == EACCES) {
            SetErr(err, linkErr);
            return -1;
        }
    }
    fd = Retried(path, flags, mode);
    if (fd < 0) {
        SetErr(err, errno);
        return -1;
    }
    if (Adopt(fd, path, path, how, err) < 0) return -1;
    return fd;
}

int OpenOrCreate(const char* hostPath, int how, int* err);

// The temporary name of a new file, once the file is closed; one that
// still cannot go is named, for the user to remove.
[[gnu::cold, gnu::noinline]] void RemoveMadeAs(char* name) {
    int savedErrno = errno;
    if (SysUnlink(name) != 0 && errno != ENOENT) {
        int e = errno;
        // A word to the user on the side: the test file itself is made.
        (void)std::fflush(stdout);
        (void)std::fprintf(
            stderr, "%s: %s: the file system refused to remove this temporary name (%s); remove it by hand\n",
            program_invocation_short_name, name, std::strerror(e));
    }
    std::free(name);
    errno = savedErrno;
}

}  // namespace

int HostOpen(const char* hostPath, int how, int* err) {
    // Failures come back through `err` alone: the stand-ins' own callers
    // keep their errno across an open.
    int savedErrno = errno;
    int fd = OpenOrCreate(hostPath, how, err);
    errno = savedErrno;
    return fd;
}

namespace {
int OpenOrCreate(const char* hostPath, int how, int* err) {
    // A file that comes and goes between the two steps costs another round.
    int e = ENOENT;
    for (int round = 0; round < 8; ++round) {
        if (!((how & HOST_CREATE) && (how & HOST_EXCLUSIVE))) {
            int fd = OpenExisting(hostPath, how, &e);
            if (fd >= 0) return fd;
            if (e != ENOENT || !(how & HOST_CREATE)) break;
        }
        int fd = CreateNew(hostPath, how, &e);
        if (fd >= 0) return fd;
        if (e != EEXIST || (how & HOST_EXCLUSIVE)) break;
    }
    SetErr(err, e);
    return -1;
}
}  // namespace

int HostCreateTruncate(const char* hostPath, int* err) {
    return HostOpen(hostPath, HOST_READ | HOST_WRITE | HOST_CREATE | HOST_TRUNCATE, err);
}

int HostRemove(const char* hostPath, int* err) {
    int savedErrno = errno;
    int r = SysUnlink(hostPath);
    if (r != 0) SetErr(err, errno);
    errno = savedErrno;
    return r == 0 ? 0 : -1;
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
    char* madeAs = slot->madeAs;
    slot->madeAs = nullptr;
    ReleaseSlot(fd);
    // Linux frees the descriptor even when close reports an error, so there
    // is never a reason to try again. Its locks, share modes too, go with it.
    int closed = SysClose(fd);
    int closeErr = errno;
    if (madeAs) RemoveMadeAs(madeAs);
    if (closed < 0 && closeErr != EINTR) {
        SetErr(err, closeErr);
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
    do { n = SysRead(fd, buffer, size); } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErr(err, errno);
        return -1;
    }
    return static_cast<int>(n);
}

int HostWrite(int fd, const void* buffer, size_t size, int* err) {
    ssize_t n;
    do { n = SysWrite(fd, buffer, size); } while (n < 0 && errno == EINTR);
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
    // The share-mode bytes are not for programs to lock.
    if (length == 0 || offset >= HOST_SHARE_BASE || length > HOST_SHARE_BASE - offset) {
        SetErr(err, EINVAL);
        return -1;
    }
    int probe = ProbeOf(fd, slot);
    if (probe >= 0) {
        // Through the second description the kernel reports our own lock
        // too, which is what makes a second request through this handle fail.
        int held = HeldByOthers(probe, offset, length, err);
        if (held < 0) return -1;
        if (held) {
            SetErr(err, EAGAIN);
            return -1;
        }
    } else {
        // Nothing to ask through (said once): the record is all there is to
        // keep a second lock through this handle from passing.
        for (int i = 0; i < slot->held; ++i) {
            const HeldRange& h = slot->ranges[i];
            if (h.offset < offset + length && offset < h.offset + h.length) {
                SetErr(err, EAGAIN);
                return -1;
            }
        }
    }
    // A range the handle holds already is one entry however often the file
    // system grants it again, so a file system whose locks do nothing shows
    // a passing second lock in every cycle and never fills the record.
    int known = HeldIndex(slot->ranges, slot->held, offset, length);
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
    int i = HeldIndex(slot->ranges, slot->held, offset, length);
    if (i < 0) {
        SetErr(err, ENOLCK);
        return -1;
    }
    if (SetLock(fd, F_UNLCK, offset, length, err) < 0) return -1;
    slot->ranges[i] = slot->ranges[slot->held - 1];
    --slot->held;
    return 0;
}

// 0, or the error of a failed fdatasync that is a failure.
static int SyncError(int fd) {
    if (SysFdatasync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

int HostFlushAll(int* err) {
    int first = 0;
    for (int fd = slotsBegin; fd < slotsEnd; ++fd) {
        if (!slots[fd].open) continue;
        int e = SyncError(fd);
        if (first == 0) first = e;
    }
    if (first == 0) return 0;
    SetErr(err, first);
    return -1;
}

int HostFlush(int fd, int* err) {
    if (!SlotOf(fd)) {
        SetErr(err, EBADF);
        return -1;
    }
    int e = SyncError(fd);
    if (e == 0) return 0;
    SetErr(err, e);
    return -1;
}
