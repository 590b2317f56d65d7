// The probe as it behaves on a client that keeps a copy of the file's data
// and never drops it when a lock is granted: reads come from what this
// process last read or wrote, writes go through to the file. Beside honest
// probes it is what a stale client cache on one workstation looks like.
#include <unistd.h>

#include <cstring>

#include "tools/probe/probe.h"

namespace {

char cache[256];
ssize_t cached = -1;  // bytes held, -1 before the first read

ssize_t CachedRead(int fd, void* buf, size_t n, off_t at) {
    if (at != 0 || n > sizeof cache) return pread(fd, buf, n, at);
    if (cached < 0) {
        ssize_t r = pread(fd, cache, n, 0);
        if (r < 0) return r;
        cached = r;
    }
    size_t give = static_cast<size_t>(cached) < n ? static_cast<size_t>(cached) : n;
    memcpy(buf, cache, give);
    return static_cast<ssize_t>(give);
}

ssize_t CachedWrite(int fd, const void* buf, size_t n, off_t at) {
    ssize_t r = pwrite(fd, buf, n, at);
    if (r == static_cast<ssize_t>(n) && at == 0 && n <= sizeof cache) {
        memcpy(cache, buf, n);
        if (cached < static_cast<ssize_t>(n)) cached = static_cast<ssize_t>(n);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    probeRead = CachedRead;
    probeWrite = CachedWrite;
    return ProbeMain(argc, argv);
}
