// The Win32 errors the layer's calls give, with the errno each becomes.
// A missing directory becomes ENOENT, as on Linux: the stand-ins ask
// HostParentMissing to tell it from a missing file.
#include "os/host/win32/errors.h"

#include <cerrno>
#include <cstring>

// Translates Win32 failures into errno values and converts path text between UTF-8 and UTF-16. A
// failing call's code goes to HostFailWin32, which records it in one variable shared by the whole
// process and then scans this table for the errno to hand back. HostWidePath only reports its code
// through `native`, so the caller must pass that on to HostFailWin32 for it to be recorded.
// HostNarrowPath gives no code at all.
const HostWin32ErrorRow hostWin32Errors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EAGAIN},
    {ERROR_NOT_LOCKED, ENOLCK},
    {ERROR_SHARING_BUFFER_EXCEEDED, ENOBUFS},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_NO_UNICODE_TRANSLATION, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NETNAME_DELETED, EIO},
    {ERROR_UNEXP_NET_ERR, EIO},
    {ERROR_GEN_FAILURE, EIO},
};
const int hostWin32ErrorCount = sizeof hostWin32Errors / sizeof hostWin32Errors[0];

namespace {
DWORD lastNative;
}

int HostErrnoOfWin32(DWORD native) {
    for (const HostWin32ErrorRow& row : hostWin32Errors)
        if (row.native == native) return row.hostErrno;
    return EIO;
}

void HostFailWin32(int* err, DWORD native) {
    // Recorded before `err` is tested, so a caller that passes null can still read the code from
    // HostLastWin32Error.
    lastNative = native;
    if (err) *err = HostErrnoOfWin32(native);
}

DWORD HostLastWin32Error(void) { return lastNative; }

bool HostWidePath(const char* utf8, wchar_t* out, int outChars, DWORD* native) {
    // The length -1 makes the terminator part of the conversion, so `outChars` must leave room for
    // it: "abc" needs 4.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, outChars);
    if (n > 0) return true;
    DWORD e = GetLastError();
    *native = e == ERROR_INSUFFICIENT_BUFFER ? DWORD{ERROR_FILENAME_EXCED_RANGE}
                                             : DWORD{ERROR_NO_UNICODE_TRANSLATION};
    return false;
}

bool HostNarrowPath(const wchar_t* wide, char* out, size_t outSize) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(outSize), nullptr, nullptr);
    if (n > 0) return true;
    // Leaves an empty string, not part of a name.
    if (outSize > 0) out[0] = '\0';
    return false;
}
