// The verdict's system calls on Linux: reading a log, the time, and the
// result files. The run may be made as root and with a path from a script,
// so a result file's write must never follow a link at a name the program
// picked, nor turn a device into a regular file by renaming over it.
#include "tools/verdict/output.h"
#include "tools/verdict/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kStallMs = 10000;

bool Fail(std::string* why, const std::string& path, const std::string& reason) {
    *why = "cannot write " + path + ": " + reason;
    return false;
}

double Now() {
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // the monotonic clock is always there
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// All of `text`, or the errno of the failure (ETIMEDOUT when the reader
// took nothing for kStallMs). `fd` may be non-blocking.
int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    double lastProgress = Now();
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = Now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errno;
        int left = kStallMs - static_cast<int>((Now() - lastProgress) * 1000);
        if (left <= 0) return ETIMEDOUT;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR) return errno;
        if (p.revents & (POLLERR | POLLHUP)) return EPIPE;
    }
    return 0;
}

// A device or FIFO: written where it is, never created, emptied or
// replaced. Non-blocking, so a FIFO without a reader fails (ENXIO).
bool WriteInPlace(const std::string& path, const std::string& text, std::string* why) {
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(why, path, errno == ENXIO ? "a FIFO without a reader" : strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        (void)close(fd);  // not yet written to: its close loses nothing
        return Fail(why, path, "it changed while it was opened");
    }
    int e = WriteAll(fd, text);
    if (close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
    if (e != 0)
        return Fail(why, path, e == ETIMEDOUT ? "the reader took nothing for 10 seconds" : strerror(e));
    return true;
}

// A regular file (or a new one) at `target`, which is no link: a temporary
// beside it, renamed over it.
bool Replace(const std::string& target, mode_t mode, const std::string& shown, const std::string& text,
             std::string* why) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail(why, shown, std::string("cannot make a temporary file beside it: ") + strerror(errno));
    int e = fchmod(fd, mode) != 0 ? errno : 0;
    if (e == 0) e = WriteAll(fd, text);
    if (e == 0 && fsync(fd) != 0 && errno != EINVAL) e = errno;
    if (close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
    if (e == 0 && rename(tmpl.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        (void)unlink(tmpl.c_str());  // the write's own failure is what is told
        return Fail(why, shown, strerror(e));
    }
    return true;
}

mode_t NewFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool WriteResultFile(const std::string& path, const std::string& text, std::string* why) {
    if (path.empty()) return Fail(why, path, "no file name");
    struct stat st, lst;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail(why, path, strerror(errno));
        if (lstat(path.c_str(), &lst) == 0) return Fail(why, path, "a symbolic link to nothing");
        return Replace(path, NewFileMode(), path, text, why);
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteInPlace(path, text, why);
    if (S_ISDIR(st.st_mode)) return Fail(why, path, strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(why, path, "neither a file, a character device nor a FIFO");
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // The link's file is replaced in its own folder; the link stays.
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real)) return Fail(why, path, strerror(errno));
        return Replace(real, st.st_mode & 07777, path, text, why);
    }
    return Replace(path, st.st_mode & 07777, path, text, why);
}

namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder a new file can be made in (a temporary, then a rename).
bool Makeable(const std::string& folder, const std::string& shown, std::string* why) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return Fail(why, shown,
                    errno == ENOENT    ? "its folder " + folder + " does not exist"
                    : errno == ENOTDIR ? "a file stands where a folder is needed in " + folder
                                       : std::string(strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail(why, shown, folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0) return Fail(why, shown, strerror(errno));
    return true;
}

}  // namespace

bool CheckResultFile(const std::string& path, std::string* why) {
    if (path.empty()) return Fail(why, path, "no file name");
    struct stat st, lst;
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        if (lstat(path.c_str(), &lst) == 0) return Fail(why, path, "a symbolic link to nothing");
        if (e != ENOENT && e != ENOTDIR) return Fail(why, path, strerror(e));
        return Makeable(FolderOf(path), path, why);
    }
    if (S_ISDIR(st.st_mode)) return Fail(why, path, strerror(EISDIR));
    if (S_ISFIFO(st.st_mode)) {
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Fail(why, path, errno == ENXIO ? "a FIFO without a reader" : strerror(errno));
        return true;  // kept open: see output.h
    }
    if (S_ISCHR(st.st_mode)) return access(path.c_str(), W_OK) == 0 ? true : Fail(why, path, strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(why, path, "neither a file, a character device nor a FIFO");
    // A regular file, or a link to one: replaced in its own folder.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return Fail(why, path, strerror(errno));
    return Makeable(FolderOf(real), path, why);
}

bool CheckReportFolder(const std::string& dir, std::string* why) {
    if (dir.empty()) return Fail(why, dir, "no folder name");
    struct stat st, lst;
    if (stat(dir.c_str(), &st) != 0) {
        if (lstat(dir.c_str(), &lst) == 0) return Fail(why, dir, "a symbolic link to nothing");
        if (errno != ENOENT) return Fail(why, dir, strerror(errno));
        std::string trimmed = dir;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        return Makeable(FolderOf(trimmed), dir, why);  // the report makes it
    }
    if (!S_ISDIR(st.st_mode)) return Fail(why, dir, "it is not a folder");
    return CheckResultFile(dir + "/report.html", why);
}

bool ReadWholeFile(const std::string& path, std::string& text, FileKey& key, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = strerror(errno);
        if (fd >= 0) (void)close(fd);  // read-only: nothing to lose
        return false;
    }
    key.volume = st.st_dev;
    key.file = st.st_ino;
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *why = strerror(errno);
            (void)close(fd);  // read-only: nothing to lose
            return false;
        }
    }
    (void)close(fd);  // read-only: nothing to lose
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsStandardOutput(const std::string& path) {
    struct stat target, out;
    return stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

bool MakeFolder(const std::string& dir, std::string* why) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *why = "cannot make the report folder " + dir + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = dir + " is not a folder";
        return false;
    }
    return true;
}

std::string UtcNow() {
    time_t now = time(nullptr);
    struct tm utc;
    char buf[32];
    if (!gmtime_r(&now, &utc) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc)) return "";
    return buf;
}
