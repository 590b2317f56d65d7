// Win32 error codes turned into the errno values the rest of the layer's
// contract speaks, so the DOS and OS/2 stand-ins map them with their own
// tables to the very codes they give on Linux. One table, the native code
// beside the one it becomes; the native code of the last failure is kept.
#ifndef TARVEL_OS_HOST_WIN32_ERRORS_H
#define TARVEL_OS_HOST_WIN32_ERRORS_H

#include <windows.h>

struct HostWin32ErrorRow {
    DWORD native;
    int hostErrno;
};
extern const HostWin32ErrorRow hostWin32Errors[];
extern const int hostWin32ErrorCount;

// The errno for a Win32 error; one the table does not know is EIO.
int HostErrnoOfWin32(DWORD native);
// Stores the errno of `native` through `err` (which may be null) and keeps
// `native` for HostLastWin32Error.
void HostFailWin32(int* err, DWORD native);
// The Win32 code of the layer's last failure, 0 before any.
DWORD HostLastWin32Error(void);

// UTF-8 to UTF-16 for the W calls; false (with ERROR_NO_UNICODE_TRANSLATION
// or ERROR_FILENAME_EXCED_RANGE as the error) when it cannot be.
bool HostWidePath(const char* utf8, wchar_t* out, int outChars, DWORD* native);
// UTF-16 back to UTF-8; false when it does not fit.
bool HostNarrowPath(const wchar_t* wide, char* out, size_t outSize);

#endif
