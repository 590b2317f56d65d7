// The log's text file: appended to, created when missing, and never a
// reason to wait. The tester must go on whatever the log's path names, so
// the open does not wait for a FIFO's reader or a device, and the stream
// stays non-blocking: a reader that stops reading costs lines (a failed
// write the caller sees), never the test. The open goes through the system
// call table; the writes are the C library's, through the stream.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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
        SysClose(fd);
        return nullptr;
    }
    // Anything but a plain file (a FIFO with a reader, a terminal, a device)
    // is taken only while it would take bytes now.
    if (!S_ISREG(st.st_mode)) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (SysPoll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLHUP))) {
            if (err) *err = EAGAIN;
            SysClose(fd);
            return nullptr;
        }
    }
    FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) {
        if (err) *err = errno;
        SysClose(fd);
    }
    return stream;
}
