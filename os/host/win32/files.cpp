// Files, locks, share modes and flush on Windows.
//
// Handles are small integers, an index into a table of Win32 handles, so
// that every stand-in can pass one on as its own 16-bit handle; the first
// is 5, as the first a DOS program opens. Share modes are Windows' own
// (FILE_SHARE_READ and FILE_SHARE_WRITE, which a file server enforces
// between PCs). A byte-range lock is LockFileEx, exclusive and failing at
// once; Windows refuses an exclusive range already locked through any
// handle, this very one included, so the system itself answers a second
// lock and no second handle is needed to ask it.
#include "os/host/host.h"
#include "os/host/shared.h"
#include "os/host/win32/errors.h"
#include "os/host/win32/syscalls.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int kFirstHandle = 5;
constexpr int kMaxHandles = 1024;

struct FileSlot {
    HANDLE handle;  // null when the slot is free
    int held;
    HeldRange ranges[HOST_MAX_RANGES];
};

FileSlot slots[kMaxHandles];
int slotsEnd = kFirstHandle;

FileSlot* SlotOf(int fd) {
    if (fd < kFirstHandle || fd >= kMaxHandles || slots[fd].handle == nullptr) return nullptr;
    return &slots[fd];
}

int FreeSlot() {
    for (int fd = kFirstHandle; fd < kMaxHandles; ++fd)
        if (slots[fd].handle == nullptr) return fd;
    return -1;
}

DWORD Disposition(int how) {
    bool create = how & HOST_CREATE, truncate = how & HOST_TRUNCATE;
    if (create && (how & HOST_EXCLUSIVE)) return CREATE_NEW;
    if (create && truncate) return CREATE_ALWAYS;
    if (create) return OPEN_ALWAYS;
    if (truncate) return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

}  // namespace

int HostOpen(const char* hostPath, int how, int* err) {
    int savedErrno = errno;
    wchar_t wide[MAX_PATH * 4];
    DWORD native = 0;
    int fd = FreeSlot();
    if (fd < 0) {
        SetErr(err, EMFILE);
        return -1;
    }
    if (!HostWidePath(hostPath, wide, MAX_PATH * 4, &native)) {
        HostFailWin32(err, native);
        return -1;
    }
    // Windows refuses to write a file with the read-only attribute; Wine run
    // by root would let it through, as Linux lets root. Asked first, so that
    // the refusal is the same everywhere and nothing is emptied.
    if ((how & HOST_WRITE) && Disposition(how) != CREATE_NEW) {
        DWORD a = SysGetFileAttributesW(wide);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
            !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            HostFailWin32(err, ERROR_ACCESS_DENIED);
            return -1;
        }
    }
    DWORD access = 0;
    if (how & HOST_READ) access |= GENERIC_READ;
    if (how & HOST_WRITE) access |= GENERIC_WRITE;
    DWORD share = 0;
    if (!(how & HOST_DENY_READ)) share |= FILE_SHARE_READ;
    if (!(how & HOST_DENY_WRITE)) share |= FILE_SHARE_WRITE;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    DWORD attributes = (how & HOST_READONLY_FILE) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = SysCreateFileW(wide, access, share, (how & HOST_NOINHERIT) ? nullptr : &inherit,
                              Disposition(how), attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        HostFailWin32(err, GetLastError());
        errno = savedErrno;
        return -1;
    }
    FileSlot* slot = &slots[fd];
    std::memset(slot, 0, sizeof *slot);
    slot->handle = h;
    if (fd >= slotsEnd) slotsEnd = fd + 1;
    errno = savedErrno;
    return fd;
}

int HostCreateTruncate(const char* hostPath, int* err) {
    return HostOpen(hostPath, HOST_READ | HOST_WRITE | HOST_CREATE | HOST_TRUNCATE, err);
}

int HostRemove(const char* hostPath, int* err) {
    int savedErrno = errno;
    wchar_t wide[MAX_PATH * 4];
    DWORD native = 0;
    if (!HostWidePath(hostPath, wide, MAX_PATH * 4, &native)) {
        HostFailWin32(err, native);
        return -1;
    }
    // An open file without FILE_SHARE_DELETE is refused here (a sharing
    // violation), which is what the caller expects of Windows: it closes
    // the file and asks again.
    if (!DeleteFileW(wide)) {
        HostFailWin32(err, GetLastError());
        errno = savedErrno;
        return -1;
    }
    errno = savedErrno;
    return 0;
}

int HostParentMissing(const char* hostPath) {
    const char* cut = nullptr;
    for (const char* p = hostPath; *p; ++p)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return 0;  // the current directory is there
    size_t n = static_cast<size_t>(cut - hostPath);
    if (n == 0 || (n == 2 && hostPath[1] == ':')) return 0;  // a root
    char dir[MAX_PATH * 4];
    if (n >= sizeof dir) return 1;
    std::memcpy(dir, hostPath, n);
    dir[n] = '\0';
    wchar_t wide[MAX_PATH * 4];
    DWORD native;
    if (!HostWidePath(dir, wide, MAX_PATH * 4, &native)) return 1;
    DWORD a = SysGetFileAttributesW(wide);
    return (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) ? 1 : 0;
}

int HostClose(int fd, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    HANDLE h = slot->handle;
    std::memset(slot, 0, sizeof *slot);
    // The handle is gone whatever CloseHandle says; its locks go with it.
    if (!SysCloseHandle(h)) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    return 0;
}

int HostSeek(int fd, int64_t offset, int whence, int64_t* newPos, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    if (whence < HOST_SEEK_SET || whence > HOST_SEEK_END) {
        SetErr(err, EINVAL);
        return -1;
    }
    DWORD method = whence == HOST_SEEK_CUR ? FILE_CURRENT : whence == HOST_SEEK_END ? FILE_END : FILE_BEGIN;
    LARGE_INTEGER distance, pos;
    distance.QuadPart = offset;
    if (!SysSetFilePointerEx(slot->handle, distance, &pos, method)) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    if (newPos) *newPos = pos.QuadPart;
    return 0;
}

int HostRead(int fd, void* buffer, size_t size, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    DWORD got = 0;
    if (!SysReadFile(slot->handle, buffer, static_cast<DWORD>(size), &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
        HostFailWin32(err, e);
        return -1;
    }
    return static_cast<int>(got);
}

int HostWrite(int fd, const void* buffer, size_t size, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    DWORD put = 0;
    if (!SysWriteFile(slot->handle, buffer, static_cast<DWORD>(size), &put, nullptr)) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    return static_cast<int>(put);
}

int HostLock(int fd, uint64_t offset, uint64_t length, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    if (length == 0 || length > UINT64_MAX - offset) {
        SetErr(err, EINVAL);
        return -1;
    }
    // A range granted again (a file system whose locks do nothing) stays one
    // entry, so such a file system shows a passing second lock in every
    // cycle and never fills the record; only a ninth distinct range is
    // refused, as DOS's sharing buffer runs out.
    int known = HeldIndex(slot->ranges, slot->held, offset, length);
    if (known < 0 && slot->held == HOST_MAX_RANGES) {
        SetErr(err, ENOBUFS);
        return -1;
    }
    OVERLAPPED ov = At(offset);
    if (!SysLockFileEx(slot->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov)) {
        DWORD e = GetLastError();
        // A lock that would have to wait is one held elsewhere.
        HostFailWin32(err, e == ERROR_IO_PENDING ? DWORD{ERROR_LOCK_VIOLATION} : e);
        return -1;
    }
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
    // Windows refuses a range that is not exactly one it locked, too; the
    // record answers without a call, as on Linux. A refused unlock stays
    // recorded and every retry asks the system again.
    int i = HeldIndex(slot->ranges, slot->held, offset, length);
    if (i < 0) {
        SetErr(err, ENOLCK);
        return -1;
    }
    OVERLAPPED ov = At(offset);
    if (!SysUnlockFileEx(slot->handle, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
                         &ov)) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    slot->ranges[i] = slot->ranges[slot->held - 1];
    --slot->held;
    return 0;
}

// 0, or the Windows error of a failed flush that is a failure.
static DWORD FlushError(HANDLE handle) {
    if (SysFlushFileBuffers(handle)) return 0;
    DWORD e = GetLastError();
    // A handle that has nothing to flush (read-only, a device) is no failure.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION) return 0;
    return e;
}

int HostFlushAll(int* err) {
    DWORD first = 0;
    for (int fd = kFirstHandle; fd < slotsEnd; ++fd) {
        if (slots[fd].handle == nullptr) continue;
        DWORD e = FlushError(slots[fd].handle);
        if (first == 0) first = e;
    }
    if (first == 0) return 0;
    HostFailWin32(err, first);
    return -1;
}

int HostFlush(int fd, int* err) {
    FileSlot* slot = SlotOf(fd);
    if (!slot) {
        SetErr(err, EBADF);
        return -1;
    }
    DWORD e = FlushError(slot->handle);
    if (e == 0) return 0;
    HostFailWin32(err, e);
    return -1;
}
