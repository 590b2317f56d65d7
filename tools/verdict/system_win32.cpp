// The verdict's system calls on Windows, for the Windows judge: reading a
// log, the time, and the result files. Paths come in UTF-8 and go to the
// wide calls, so that a folder named in any language is reached. A result
// file is written whole into a new file beside it and moved over the old
// one, so that a reader never sees half a document.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/verdict/output.h"
#include "tools/verdict/system.h"
#include "tools/verdict/win32_text.h"

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out((size_t)(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

std::string Utf8FromWide(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize((size_t)n - 1);
    return out;
}

namespace {

// The system's own words for error `code`, without its closing full stop
// and line end.
std::string Reason(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 && text ? Utf8FromWide(text) : "";
    if (text) (void)LocalFree(text);  // the system's own buffer: nothing to tell of its release
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string((unsigned long)code) : out;
}

bool Fail(std::string* why, const std::string& path, const std::string& reason) {
    *why = "cannot write " + path + ": " + reason;
    return false;
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(WideFromUtf8(path).c_str()); }
bool IsFolder(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY); }

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    // "C:\" and "\" keep their separator: without it they are other folders.
    return slash == 0 || (slash == 2 && path[1] == ':') ? path.substr(0, slash + 1) : path.substr(0, slash);
}

bool WriteAll(HANDLE h, const std::string& text, DWORD& error) {
    size_t done = 0;
    while (done < text.size()) {
        DWORD chunk = (DWORD)std::min<size_t>(text.size() - done, 1u << 20), wrote = 0;
        if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
            error = GetLastError();
            return false;
        }
        done += wrote;
    }
    return true;
}

// A device (NUL, CON, a pipe): written where it is, never replaced.
bool WriteInPlace(HANDLE h, const std::string& path, const std::string& text, std::string* why) {
    DWORD error = 0;
    bool ok = WriteAll(h, text, error);
    if (!CloseHandle(h) && ok) ok = false, error = GetLastError();
    return ok ? true : Fail(why, path, Reason(error));
}

// A file (or a new one): a new file beside it, moved over it.
bool Replace(const std::string& path, const std::string& text, std::string* why) {
    std::wstring target = WideFromUtf8(path);
    for (unsigned n = GetCurrentProcessId() * 16u, tries = 0; tries < 100; tries++, n++) {
        wchar_t suffix[32];
        swprintf(suffix, 32, L".%08x.tmp", n);
        std::wstring tmp = target + suffix;
        HANDLE h =
            CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS) continue;
            return Fail(why, path, "cannot make a temporary file beside it: " + Reason(e));
        }
        DWORD error = 0;
        bool ok = WriteAll(h, text, error);
        if (ok && !FlushFileBuffers(h)) ok = false, error = GetLastError();
        if (!CloseHandle(h) && ok) ok = false, error = GetLastError();
        if (ok &&
            !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            ok = false, error = GetLastError();
        if (!ok) {
            (void)DeleteFileW(tmp.c_str());  // the write's own failure is what is told
            return Fail(why, path, Reason(error));
        }
        return true;
    }
    return Fail(why, path, "cannot make a temporary file beside it: every name tried was taken");
}

// A folder that a new file can be made in.
bool Makeable(const std::string& folder, const std::string& shown, std::string* why) {
    DWORD a = Attributes(folder);
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        return Fail(why, shown,
                    e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                        ? "its folder " + folder + " does not exist"
                        : Reason(e));
    }
    if (!IsFolder(a)) return Fail(why, shown, folder + " is not a folder");
    return true;
}

// The file or device a handle is open on.
bool KeyOf(HANDLE h, FileKey& key) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    key.volume = info.dwVolumeSerialNumber;
    key.file = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

bool WriteResultFile(const std::string& path, const std::string& text, std::string* why) {
    if (path.empty()) return Fail(why, path, "no file name");
    DWORD a = Attributes(path);
    if (IsFolder(a)) return Fail(why, path, strerror(EISDIR));
    if (a == INVALID_FILE_ATTRIBUTES) {
        // A device such as NUL has no attributes on every system: opened as one.
        HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK)
            return WriteInPlace(h, path, text, why);
        if (h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);  // not written to: its close loses nothing
    }
    return Replace(path, text, why);
}

bool CheckResultFile(const std::string& path, std::string* why) {
    if (path.empty()) return Fail(why, path, "no file name");
    DWORD a = Attributes(path);
    if (IsFolder(a)) return Fail(why, path, strerror(EISDIR));
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        return Fail(why, path, Reason(ERROR_ACCESS_DENIED));
    return Makeable(FolderOf(path), path, why);
}

bool CheckReportFolder(const std::string& dir, std::string* why) {
    if (dir.empty()) return Fail(why, dir, "no folder name");
    DWORD a = Attributes(dir);
    if (a == INVALID_FILE_ATTRIBUTES) {
        std::string trimmed = dir;
        while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
        return Makeable(FolderOf(trimmed), dir, why);  // the report makes it
    }
    if (!IsFolder(a)) return Fail(why, dir, "it is not a folder");
    return CheckResultFile(dir + "\\report.html", why);
}

bool ReadWholeFile(const std::string& path, std::string& text, FileKey& key, std::string* why) {
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !KeyOf(h, key)) {
        DWORD e = GetLastError();
        *why = Reason(e);
        if (h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);  // read-only: its close loses nothing
        return false;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD e = GetLastError();
            *why = Reason(e);
            (void)CloseHandle(h);  // read-only: its close loses nothing
            return false;
        }
        if (n == 0) break;
        text.append(buf, n);
    }
    (void)CloseHandle(h);  // read-only: its close loses nothing
    return true;
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsStandardOutput(const std::string& path) {
    FileKey out, named;
    HANDLE h =
        CreateFileW(WideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool have = KeyOf(h, named);
    (void)CloseHandle(h);  // opened for its key only: its close loses nothing
    return have && KeyOf(GetStdHandle(STD_OUTPUT_HANDLE), out) && out == named;
}

bool MakeFolder(const std::string& dir, std::string* why) {
    if (!CreateDirectoryW(WideFromUtf8(dir).c_str(), nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS) {
            *why = "cannot make the report folder " + dir + ": " + Reason(e);
            return false;
        }
    }
    if (!IsFolder(Attributes(dir))) {
        *why = dir + " is not a folder";
        return false;
    }
    return true;
}

std::string UtcNow() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return buf;
}
