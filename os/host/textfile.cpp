// The log's text file: appended to, created when missing, and never a
// reason to wait. The tester must go on whatever the log's path names, so
// the open does not wait for a FIFO's reader or a device, and the stream
// stays non-blocking: a reader that stops reading costs lines (a failed
// write the caller sees), never the test. Line ends are stored as the
// three systems store them in text mode, a carriage return before every
// line feed. The open and the writes go through the system call table.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int FdOf(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

// Text mode as DOS, OS/2 and Windows store it: every line feed goes into
// the file as a carriage return and a line feed. The stream's whole buffer
// is written or the call fails (a reader that stops reading costs lines).
ssize_t WriteText(void* cookie, const char* data, size_t size) {
    int fd = FdOf(cookie);
    char out[2 * 4096];
    size_t done = 0;
    while (done < size) {
        size_t n = 0;
        while (done < size && n + 2 <= sizeof out) {
            if (data[done] == '\n') out[n++] = '\r';
            out[n++] = data[done++];
        }
        for (size_t at = 0; at < n;) {
            ssize_t w = SysWrite(fd, out + at, n - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;  // the stream's error: what it held is lost
            at += static_cast<size_t>(w);
        }
    }
    return static_cast<ssize_t>(size);
}

int CloseText(void* cookie) { return SysClose(FdOf(cookie)) == 0 || errno == EINTR ? 0 : -1; }

}  // namespace

FILE* HostOpenTextAppend(const char* hostPath, int* err) {
    // A FIFO without a reader fails here at once (ENXIO) instead of waiting.
    int fd = SysOpen(hostPath, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (err) *err = errno;
        return nullptr;
    }
    struct stat st;
    if (SysFstat(fd, &st) != 0) {
        if (err) *err = errno;
        (void)SysClose(fd);  // not yet written to: its close loses nothing
        return nullptr;
    }
    // Anything but a plain file (a FIFO with a reader, a terminal, a device)
    // is taken only while it would take bytes now.
    if (!S_ISREG(st.st_mode)) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (SysPoll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLHUP))) {
            if (err) *err = EAGAIN;
            (void)SysClose(fd);  // not yet written to: its close loses nothing
            return nullptr;
        }
    }
    static const cookie_io_functions_t textMode = {nullptr, WriteText, nullptr, CloseText};
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "a", textMode);
    if (stream == nullptr) {
        if (err) *err = errno;
        (void)SysClose(fd);  // not yet written to: its close loses nothing
    }
    return stream;
}
