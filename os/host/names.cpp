// Names on the host: the current directory, full paths, what a name is,
// and directory listings, for the Windows stand-in's file dialog and
// OpenFile's record.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/host/host.h"

// Last step of both HostCurrentDirectory and HostFullPath: the caller gets the whole text or, with
// -1, none of it, never a cut path.
static int Copied(const char* text, char* out, size_t outSize, int* err) {
    size_t n = strlen(text);
    // The terminator counts: four characters fit an outSize of 5, not 4.
    if (n + 1 > outSize) {
        if (outSize > 0) out[0] = '\0';
        if (err) *err = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, text, n + 1);
    return 0;
}

int HostCurrentDirectory(char* out, size_t outSize, int* err) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        if (err) *err = errno;
        return -1;
    }
    return Copied(buffer, out, outSize, err);
}

// realpath resolves symbolic links and needs an existing name, so a file yet to be created fails
// here.
int HostFullPath(const char* hostPath, char* out, size_t outSize, int* err) {
    char buffer[PATH_MAX];
    if (realpath(hostPath, buffer) == nullptr) {
        if (err) *err = errno;
        return -1;
    }
    return Copied(buffer, out, outSize, err);
}

// stat follows links, so a dangling link counts as missing; a device or FIFO counts as a file.
int HostNameKind(const char* hostPath) {
    struct stat st;
    if (stat(hostPath, &st) != 0) return HOST_NAME_MISSING;
    return S_ISDIR(st.st_mode) ? HOST_NAME_DIRECTORY : HOST_NAME_FILE;
}

int HostMayWrite(const char* hostPath) {
    struct stat st;
    // The mode bits are tested too, since access can grant root a file that has no write bit.
    if (stat(hostPath, &st) != 0 || (st.st_mode & 0222) == 0) return 0;
    return access(hostPath, W_OK) == 0 ? 1 : 0;
}

int HostListDirectory(const char* hostPath, void (*each)(const char* name, int kind, void* data), void* data,
                      int* err) {
    DIR* dir = opendir(hostPath);
    if (dir == nullptr) {
        if (err) *err = errno;
        return -1;
    }
    std::string base = hostPath;
    if (base.empty() || base.back() != '/') base += '/';
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        int kind = HostNameKind((base + entry->d_name).c_str());
        // Entries that stat cannot reach are skipped. The name lives in readdir's storage, so a
        // callback must copy what it keeps.
        if (kind != HOST_NAME_MISSING) each(entry->d_name, kind, data);
    }
    closedir(dir);
    return 0;
}
