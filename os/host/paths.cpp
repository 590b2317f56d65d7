// DOS-style paths to host paths, for all three systems.
#include "os/host/host.h"

#include <cctype>
#include <cerrno>

int HostTranslatePath(const char* path, char* out, size_t outSize, int* err) {
    const char* p = path;
    bool drive = std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
    if (drive) {
        // The drive names the directory the program was started in, so a
        // root after it is that directory too.
        p += 2;
        while (*p == '\\' || *p == '/') ++p;
        if (*p == '\0') p = ".";
    }
    size_t n = 0;
    for (; *p; ++p, ++n) {
        if (n + 1 >= outSize) {
            if (outSize > 0) out[0] = '\0';
            if (err) *err = ENAMETOOLONG;
            return -1;
        }
        out[n] = *p == '\\' ? '/' : *p;
    }
    if (outSize == 0) {
        if (err) *err = ENAMETOOLONG;
        return -1;
    }
    out[n] = '\0';
    return 0;
}
