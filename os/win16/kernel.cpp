// KERNEL's file functions and the C runtime's _locking, on the host layer.
// Paths are DOS-style and go through the host's translation; handles are the
// host's descriptors.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/doserror.h"
#include "os/host/host.h"
#include "os/win16/core.h"

// OpenFile leaves a DOS error code in nErrCode, from the DOS table; Linux
// says ENOENT for a missing file and a missing directory alike.
static WORD DosErrorOf(int err, const char* hostPath) {
    if (err == ENOENT && HostParentMissing(hostPath)) return DOS_PATH_NOT_FOUND;
    return DosErrorOfErrno(err);
}

// What an open asks of the host: its access, and what its share flags
// deny to other opens, as DOS's open with a sharing mode does: the
// compatibility mode (no flag) and OF_SHARE_EXCLUSIVE deny both, and a
// create is made in compatibility mode.
static int OpenHow(UINT style) {
    int how;
    switch (style & 0x3) {
        case OF_WRITE: how = HOST_WRITE; break;
        case OF_READWRITE: how = HOST_READ | HOST_WRITE; break;
        default: how = HOST_READ; break;
    }
    if (style & OF_CREATE)
        return HOST_READ | HOST_WRITE | HOST_CREATE | HOST_TRUNCATE | HOST_DENY_READ | HOST_DENY_WRITE;
    switch (style & 0x70) {
        case OF_SHARE_DENY_NONE: break;
        case OF_SHARE_DENY_READ: how |= HOST_DENY_READ; break;
        case OF_SHARE_DENY_WRITE: how |= HOST_DENY_WRITE; break;
        default:  // compatibility mode, exclusive
            how |= HOST_DENY_READ | HOST_DENY_WRITE;
            break;
    }
    return how;
}

HFILE OpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style) {
    char hostPath[4096];
    int err = 0;
    memset(of, 0, sizeof *of);
    of->cBytes = static_cast<uint8_t>(sizeof *of);
    of->fFixedDisk = 1;
    if (fileName == nullptr || HostTranslatePath(fileName, hostPath, sizeof hostPath, &err) != 0) {
        of->nErrCode = DOS_PATH_NOT_FOUND;
        errno = err != 0 ? err : ENOENT;
        return HFILE_ERROR;
    }
    char full[4096];
    const char* shown = HostFullPath(hostPath, full, sizeof full, nullptr) == 0 ? full : hostPath;
    size_t n = strlen(shown);  // the record keeps what fits of the full path
    if (n > sizeof of->szPathName - 1) n = sizeof of->szPathName - 1;
    memcpy(of->szPathName, shown, n);

    if (style & OF_DELETE) {
        if (HostRemove(hostPath, &err) == 0) return 1;
        of->nErrCode = DosErrorOf(err, hostPath);
        errno = err;
        return HFILE_ERROR;
    }
    int fd = HostOpen(hostPath, OpenHow(style), &err);
    if (fd < 0) {
        of->nErrCode = DosErrorOf(err, hostPath);
        errno = err;
        return HFILE_ERROR;
    }
    if (style & OF_EXIST) {  // only asked whether it is there
        HostClose(fd, nullptr);
        return 1;
    }
    return fd;
}

HFILE _lopen(LPCSTR path, int mode) {
    char hostPath[4096];
    int err = 0;
    if (path == nullptr || HostTranslatePath(path, hostPath, sizeof hostPath, &err) != 0) return HFILE_ERROR;
    int fd = HostOpen(hostPath, OpenHow(static_cast<UINT>(mode) & 0x73), &err);
    if (fd < 0) errno = err;
    return fd < 0 ? HFILE_ERROR : fd;
}

LONG _llseek(HFILE fh, LONG offset, int origin) {
    int64_t position = 0;
    int err = 0;
    if (origin < 0 || origin > 2 || HostSeek(fh, offset, origin, &position, &err) != 0 ||
        position > INT32_MAX)
        return HFILE_ERROR;
    return static_cast<LONG>(position);
}

UINT _lread(HFILE fh, void* buffer, UINT count) {
    int n = HostRead(fh, buffer, count, nullptr);
    return n < 0 ? static_cast<UINT>(HFILE_ERROR) : static_cast<UINT>(n);
}

UINT _lwrite(HFILE fh, const void* buffer, UINT count) {
    int n = HostWrite(fh, buffer, count, nullptr);
    return n < 0 ? static_cast<UINT>(HFILE_ERROR) : static_cast<UINT>(n);
}

HFILE _lclose(HFILE fh) { return HostClose(fh, nullptr) == 0 ? 0 : HFILE_ERROR; }

int _locking(int fh, int mode, long nbytes) {
    int64_t position = 0;
    int err = 0;
    if (nbytes <= 0 || HostSeek(fh, 0, HOST_SEEK_CUR, &position, &err) != 0) {
        errno = err != 0 ? err : EINVAL;
        return -1;
    }
    int result;
    switch (mode) {
        case LK_NBLCK:
        case LK_NBRLCK:
            result = HostLock(fh, static_cast<uint64_t>(position), static_cast<uint64_t>(nbytes), &err);
            if (result != 0 && (err == EAGAIN || err == EACCES)) err = EACCES;
            break;
        case LK_UNLCK:
            result = HostUnlock(fh, static_cast<uint64_t>(position), static_cast<uint64_t>(nbytes), &err);
            if (result != 0) err = EACCES;
            break;
        default:  // the waiting modes are not needed by the tester
            err = EINVAL;
            result = -1;
            break;
    }
    if (result != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

time_t TaskTime(void) { return win16Backend->calendarTime(); }

int TaskStopRequested(void) {
    HostCatchStopSignals();
    return HostStopSignal() != 0;
}

FILE* TaskFopen(LPCSTR path, const char* mode) {
    char hostPath[4096];
    int err = 0;
    if (path == nullptr || HostTranslatePath(path, hostPath, sizeof hostPath, &err) != 0) {
        errno = err != 0 ? err : ENOENT;
        return nullptr;
    }
    if (mode[0] != 'a') {
        errno = EINVAL;  // only the log's appending is offered
        return nullptr;
    }
    FILE* stream = HostOpenTextAppend(hostPath, &err);  // never waits for a reader
    if (stream == nullptr) errno = err;
    return stream;
}
