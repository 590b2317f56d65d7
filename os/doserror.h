// DOS error codes, and the one table that turns a Linux errno into the DOS
// error DOS gives for the same cause. Shared by the DOS stand-in (INT 21h
// leaves these in AX) and the Win16 stand-in (OpenFile leaves them in
// nErrCode, as Windows 3.1 runs on DOS), which must not depend on each
// other; header only, and nothing in it calls the host.
//
// A missing file and a missing directory are both ENOENT on Linux; DOS tells
// them apart (02h and 03h), so a caller that knows the path asks the host
// layer which one it is.
#ifndef TARVEL_OS_DOSERROR_H
#define TARVEL_OS_DOSERROR_H

#include <cerrno>
#include <cstdint>

#include "os/tableindex.h"

enum {
    DOS_INVALID_FUNCTION = 0x01,
    DOS_FILE_NOT_FOUND = 0x02,
    DOS_PATH_NOT_FOUND = 0x03,
    DOS_TOO_MANY_OPEN_FILES = 0x04,
    DOS_ACCESS_DENIED = 0x05,
    DOS_INVALID_HANDLE = 0x06,
    DOS_INSUFFICIENT_MEMORY = 0x08,
    DOS_INVALID_ACCESS = 0x0C,
    DOS_GENERAL_FAILURE = 0x1F,
    DOS_SHARING_VIOLATION = 0x20,
    DOS_LOCK_VIOLATION = 0x21,
    DOS_SHARING_BUFFER_EXCEEDED = 0x24,
    DOS_DISK_FULL = 0x27,
    DOS_FILE_EXISTS = 0x50,
    DOS_INVALID_PARAMETER = 0x57
};

// The Linux errno beside the DOS error it becomes.
struct DosErrorRow {
    int hostErrno;
    uint16_t dosError;
};
inline constexpr DosErrorRow dosErrorTable[] = {
    {ENOENT, DOS_FILE_NOT_FOUND},
    {ENOTDIR, DOS_PATH_NOT_FOUND},
    {ENAMETOOLONG, DOS_PATH_NOT_FOUND},
    {ELOOP, DOS_PATH_NOT_FOUND},
    {EMFILE, DOS_TOO_MANY_OPEN_FILES},
    {ENFILE, DOS_TOO_MANY_OPEN_FILES},
    {EACCES, DOS_ACCESS_DENIED},
    {EPERM, DOS_ACCESS_DENIED},
    {EISDIR, DOS_ACCESS_DENIED},
    {EROFS, DOS_ACCESS_DENIED},
    {EBADF, DOS_INVALID_HANDLE},
    {ENOMEM, DOS_INSUFFICIENT_MEMORY},
    {EBUSY, DOS_SHARING_VIOLATION},  // the host layer's share modes
    {ETXTBSY, DOS_SHARING_VIOLATION},
    {EAGAIN, DOS_LOCK_VIOLATION},
    {ENOLCK, DOS_LOCK_VIOLATION},
    {ENOBUFS, DOS_SHARING_BUFFER_EXCEEDED},
    {ENOSPC, DOS_DISK_FULL},
    {EEXIST, DOS_FILE_EXISTS},
    {EINVAL, DOS_INVALID_PARAMETER},
};

// By errno, for a refused second lock, which every lock cycle makes.
inline constexpr TableIndex<dosErrorTable, &DosErrorRow::hostErrno, &DosErrorRow::dosError> dosErrorIndex;

// The DOS error for `hostErrno`; a cause DOS has no code for is a general
// failure.
inline uint16_t DosErrorOfErrno(int hostErrno) {
    uint16_t dosError = dosErrorIndex[hostErrno];
    return dosError != 0 ? dosError : uint16_t{DOS_GENERAL_FAILURE};
}

#endif
