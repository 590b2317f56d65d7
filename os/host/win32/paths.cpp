// Paths and names on Windows. A DOS-style path is already a Windows path,
// so it passes unchanged: a drive letter names that drive, as the user who
// typed it meant. Names are UTF-8 in the layer and UTF-16 for the system.
#include "os/host/host.h"
#include "os/host/win32/errors.h"
#include "os/host/win32/syscalls.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace {

// Sizes the buffers of this file, 260 * 4 = 1040 elements: UTF-16 units in the wchar_t arrays,
// bytes in the char ones.
constexpr int kWide = MAX_PATH * 4;

// The terminator counts, so "C:\A" needs an outSize of 5. When the text does not fit, out becomes
// an empty string if it has any room, never a cut path.
int Copied(const char* text, char* out, size_t outSize, int* err) {
    size_t n = std::strlen(text);
    if (n + 1 > outSize) {
        if (outSize > 0) out[0] = '\0';
        if (err) *err = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, text, n + 1);
    return 0;
}

// HostNarrowPath gives no reason for a failure, so each one is reported as ENAMETOOLONG.
int Narrowed(const wchar_t* wide, char* out, size_t outSize, int* err) {
    if (HostNarrowPath(wide, out, outSize)) return 0;
    if (err) *err = ENAMETOOLONG;
    return -1;
}

// A path that cannot be converted gives the same value as a failed query, so callers see one kind
// of failure and no error code.
DWORD Attributes(const char* hostPath) {
    wchar_t wide[kWide];
    DWORD native;
    if (!HostWidePath(hostPath, wide, kWide, &native)) return INVALID_FILE_ATTRIBUTES;
    return SysGetFileAttributesW(wide);
}

}  // namespace

int HostTranslatePath(const char* path, char* out, size_t outSize, int* err) {
    return Copied(path, out, outSize, err);
}

int HostCurrentDirectory(char* out, size_t outSize, int* err) {
    wchar_t wide[kWide];
    DWORD n = GetCurrentDirectoryW(kWide, wide);
    // On success n leaves out the terminator; when the buffer is too small it is the size needed,
    // and wide holds no usable path. Only n == 0 sets a last error, so the other case supplies its
    // own code.
    if (n == 0 || n >= static_cast<DWORD>(kWide)) {
        HostFailWin32(err, n == 0 ? GetLastError() : DWORD{ERROR_FILENAME_EXCED_RANGE});
        return -1;
    }
    return Narrowed(wide, out, outSize, err);
}

int HostFullPath(const char* hostPath, char* out, size_t outSize, int* err) {
    wchar_t wide[kWide], full[kWide];
    DWORD native;
    if (!HostWidePath(hostPath, wide, kWide, &native)) {
        HostFailWin32(err, native);
        return -1;
    }
    // GetFullPathNameW only works on the text and succeeds for names that do not exist, so this
    // query is what makes a missing path fail.
    if (SysGetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    DWORD n = GetFullPathNameW(wide, kWide, full, nullptr);
    if (n == 0 || n >= static_cast<DWORD>(kWide)) {
        HostFailWin32(err, n == 0 ? GetLastError() : DWORD{ERROR_FILENAME_EXCED_RANGE});
        return -1;
    }
    return Narrowed(full, out, outSize, err);
}

int HostNameKind(const char* hostPath) {
    DWORD a = Attributes(hostPath);
    if (a == INVALID_FILE_ATTRIBUTES) return HOST_NAME_MISSING;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? HOST_NAME_DIRECTORY : HOST_NAME_FILE;
}

int HostMayWrite(const char* hostPath) {
    DWORD a = Attributes(hostPath);
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    // On a directory the read-only attribute does not stop files being created in it, so it counts
    // only for files.
    return (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
}

int HostListDirectory(const char* hostPath, void (*each)(const char* name, int kind, void* data), void* data,
                      int* err) {
    char pattern[kWide];
    size_t n = std::strlen(hostPath);
    // Room for a separator, the star and the terminator: n may be at most 1037.
    if (n + 3 > sizeof pattern) {
        if (err) *err = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(pattern, hostPath, n);
    // "C:\DOS" becomes "C:\DOS\*" and "C:\" becomes "C:\*"; an empty path becomes "*", the current
    // directory.
    if (n > 0 && pattern[n - 1] != '\\' && pattern[n - 1] != '/') pattern[n++] = '\\';
    pattern[n++] = '*';
    pattern[n] = '\0';
    wchar_t wide[kWide];
    DWORD native;
    if (!HostWidePath(pattern, wide, kWide, &native)) {
        HostFailWin32(err, native);
        return -1;
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide, &found);
    if (find == INVALID_HANDLE_VALUE) {
        HostFailWin32(err, GetLastError());
        return -1;
    }
    do {
        // In a do-while, continue still evaluates the condition, so the search moves on.
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        char name[kWide];
        if (!HostNarrowPath(found.cFileName, name, sizeof name)) continue;
        // The name lives in this pass's buffer, so a callback that wants to keep it must copy it.
        each(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? HOST_NAME_DIRECTORY : HOST_NAME_FILE,
             data);
    } while (FindNextFileW(find, &found));
    (void)FindClose(find);  // a search's handle: its close loses nothing
    return 0;
}

FILE* HostOpenTextAppend(const char* hostPath, int* err) {
    wchar_t wide[kWide];
    DWORD native;
    if (!HostWidePath(hostPath, wide, kWide, &native)) {
        HostFailWin32(err, native);
        return nullptr;
    }
    // Text mode: every line end goes into the log as a carriage return and a
    // line feed, as the Linux build stores it too.
    FILE* stream = _wfopen(wide, L"at");
    // _wfopen reports through errno, so no Win32 code is translated or recorded here.
    if (stream == nullptr && err) *err = errno;
    return stream;
}
