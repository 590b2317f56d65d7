// tarvelfs: a FUSE file system that passes everything through to a backing
// directory and, when asked, fails on purpose. Several mounts of one backing
// directory stand for several workstations on one share.
//
//   tarvelfs BACKING MOUNTPOINT [-f] [-o FAULTS]
//
// Healthy, a mount is coherent with every other: reads and writes go to the
// backing file at once (direct I/O, so the kernel keeps no page cache of its
// own), attributes are never cached, and byte-range locks become
// open-file-description locks on the backing file, one backing description
// per lock owner and file, so that they exclude between mounts and within
// one. It uses the low-level API because the high-level one keeps a lock
// table of its own and answers some lock tests from it, which would hide
// what the backing file system did.
//
// What cannot be injected here: a plain seek. The kernel answers lseek with
// SEEK_SET, SEEK_CUR and SEEK_END itself; only SEEK_DATA and SEEK_HOLE reach
// a FUSE file system. Seek failures of the programs are the host layer's
// system-call table's to make.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarvelfs/faults.h"

namespace {

Faults faults;
std::string backingPath, mountPath;

double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(double ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// Every operation pays the mount's delay first, as over a slow network.
void Delay() {
    if (faults.delayMs <= 0) return;
    double ms = faults.delayMs;
    if (faults.jitterMs > 0) {
        thread_local std::mt19937 rng(std::random_device{}());
        ms += std::uniform_real_distribution<double>(-faults.jitterMs, faults.jitterMs)(rng);
    }
    SleepMs(ms);
}

// ---- inodes -------------------------------------------------------------

// One backing description that holds the locks of one lock owner on one file.
struct Owner {
    int fd = -1;
    uint64_t openedBy = 0;  // the file handle it was first used through
    double dropAt = 0;      // lockloss=grant:MS: when its locks are forgotten, 0 none due
};

struct Page {
    std::vector<char> data;  // up to kPage bytes; shorter at the end of the file
    double loadedAt = 0;
};
constexpr off_t kPage = 4096;

struct Inode {
    int fd = -1;  // O_PATH
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t nlookup = 0;
    std::mutex m;  // guards what follows
    std::map<uint64_t, Owner> owners;
    int probe = -1;               // holds no lock: answers lock tests for owners without one
    std::map<off_t, Page> pages;  // this mount's copy of the data, with stale=MS
    int opens = 0;                // open files of it through this mount
    // The every-Nth faults count each file's calls on their own: a program
    // then meets the fault at the same call of its own whatever other files
    // of the mount (a probe's side file beside a test file) are doing. With
    // one count for the mount, which of two programs' writes was torn, and
    // so whether anyone could see it, depended on how their calls
    // interleaved.
    std::atomic<long> calls[KIND_COUNT] = {};
    std::atomic<long> writes = 0, reads = 0;  // for lose, torn and shortread
};

std::mutex tableMutex;  // taken before any Inode::m, never after
std::map<std::pair<dev_t, ino_t>, Inode*> table;
Inode root;

Inode* Get(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &root : reinterpret_cast<Inode*>(ino); }

// True when this call of `kind` on the file is one the mount fails.
bool Fails(fuse_ino_t ino, int kind) {
    long every = faults.errorEvery[kind];
    if (!every) return false;
    return (++Get(ino)->calls[kind] % every) == 0;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int Reopen(const Inode* in, int flags) { return open(ProcPath(in->fd).c_str(), flags | O_CLOEXEC); }

int FileFd(fuse_file_info* fi) { return static_cast<int>(fi->fh); }

void ReplyErr(fuse_req_t req, int err) { fuse_reply_err(req, err); }

void FillEntry(fuse_entry_param& e, Inode* in, const struct stat& st) {
    e = fuse_entry_param{};
    e.ino = reinterpret_cast<uintptr_t>(in);
    e.attr = st;
    e.attr_timeout = 0;  // every workstation sees the size and times the backing file has
    e.entry_timeout = 0;
}

// Looks `name` up under `parent` and takes one lookup reference on it.
int DoLookup(fuse_ino_t parent, const char* name, fuse_entry_param& e) {
    Inode* p = Get(parent);
    int fd = openat(p->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) {
        int err = errno;
        // An O_PATH descriptor holds no data: a failed close has nothing to lose.
        (void)close(fd);
        return err;
    }
    Inode* in;
    {
        std::lock_guard<std::mutex> g(tableMutex);
        auto it = table.find({st.st_dev, st.st_ino});
        if (it != table.end()) {
            in = it->second;
            (void)close(fd);  // as above
        } else if (st.st_dev == root.dev && st.st_ino == root.ino) {
            in = &root;
            (void)close(fd);
        } else {
            in = new Inode;
            in->fd = fd;
            in->dev = st.st_dev;
            in->ino = st.st_ino;
            table[{st.st_dev, st.st_ino}] = in;
        }
        in->nlookup++;
    }
    FillEntry(e, in, st);
    return 0;
}

void Forget(fuse_ino_t ino, uint64_t n) {
    Inode* in = Get(ino);
    if (in == &root) return;
    std::lock_guard<std::mutex> g(tableMutex);
    if (in->nlookup > n) {
        in->nlookup -= n;
        return;
    }
    table.erase({in->dev, in->ino});
    // A forget has no reply, and Linux frees a descriptor and its locks even when its close fails.
    for (auto& o : in->owners) (void)close(o.second.fd);
    if (in->probe >= 0) (void)close(in->probe);
    (void)close(in->fd);
    delete in;
}

// The kernel forgets nothing at unmount: what it still knew is let go here.
void ForgetAll() {
    std::lock_guard<std::mutex> g(tableMutex);
    for (auto& entry : table) {
        Inode* in = entry.second;
        // As in Forget: unmounting, with nobody to tell.
        for (auto& o : in->owners) (void)close(o.second.fd);
        if (in->probe >= 0) (void)close(in->probe);
        (void)close(in->fd);
        delete in;
    }
    table.clear();
}

// ---- write-behind ---------------------------------------------------------

// Writes waiting for their time, in the order they were made. Each holds a
// duplicate of its file's descriptor, so a close does not lose it.
struct Pending {
    dev_t dev;
    ino_t ino;
    int fd;
    off_t offset;
    std::vector<char> data;
    // cppcheck-suppress unusedStructMember ; read by WriteBehindLoop through pending.front()
    double due;
};
std::mutex pendingMutex;
std::condition_variable pendingCv;
std::deque<Pending> pending;
bool stopping = false;

void ApplyPending(Pending& p) {
    size_t done = 0;
    while (done < p.data.size()) {
        ssize_t n = pwrite(p.fd, p.data.data() + done, p.data.size() - done, p.offset + (off_t)done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    // The client acknowledged these writes long ago: as with a failed pwrite above, nobody is left to tell.
    (void)close(p.fd);
}

void WriteBehindLoop() {
    std::unique_lock<std::mutex> g(pendingMutex);
    for (;;) {
        if (pending.empty()) {
            if (stopping) return;
            pendingCv.wait(g);
            continue;
        }
        double wait = pending.front().due - NowMs();
        if (wait > 0 && !stopping) {
            pendingCv.wait_for(g, std::chrono::duration<double, std::milli>(wait));
            continue;
        }
        // Applied while still queued, so that a read in between still sees it.
        ApplyPending(pending.front());
        pending.pop_front();
    }
}

// Lays this mount's own writes that are still on their way over what the
// backing file gave, as a client with a write-behind cache shows them.
size_t OverlayPending(const Inode* in, off_t off, char* buf, size_t n, size_t size) {
    std::lock_guard<std::mutex> g(pendingMutex);
    for (const Pending& p : pending) {
        if (p.dev != in->dev || p.ino != in->ino) continue;
        off_t from = std::max(off, p.offset);
        off_t to = std::min<off_t>(off + (off_t)size, p.offset + (off_t)p.data.size());
        if (from >= to) continue;
        if ((size_t)(from - off) > n) memset(buf + n, 0, (size_t)(from - off) - n);
        memcpy(buf + (from - off), p.data.data() + (from - p.offset), (size_t)(to - from));
        n = std::max(n, (size_t)(to - off));
    }
    return n;
}

// ---- the stale read cache -----------------------------------------------

ssize_t CachedRead(Inode* in, int fd, char* buf, size_t size, off_t off) {
    std::lock_guard<std::mutex> g(in->m);
    size_t done = 0;
    double now = NowMs();
    while (done < size) {
        off_t at = off + (off_t)done;
        off_t first = at - at % kPage;
        Page& page = in->pages[first];
        if (page.loadedAt == 0 || now - page.loadedAt > faults.staleMs) {
            page.data.resize(kPage);
            ssize_t n = pread(fd, page.data.data(), kPage, first);
            if (n < 0) {
                in->pages.erase(first);
                return done ? (ssize_t)done : -1;
            }
            page.data.resize((size_t)n);
            page.loadedAt = now;
        }
        off_t inPage = at - first;
        if (inPage >= (off_t)page.data.size()) break;
        size_t take = std::min(size - done, page.data.size() - (size_t)inPage);
        memcpy(buf + done, page.data.data() + inPage, take);
        done += take;
        if (page.data.size() < (size_t)kPage) break;
    }
    return (ssize_t)done;
}

// What this mount writes lands in its own copy as well, as in a client cache.
void CacheWrite(Inode* in, const char* buf, size_t size, off_t off) {
    std::lock_guard<std::mutex> g(in->m);
    for (auto& [first, page] : in->pages) {
        off_t from = std::max(off, first);
        off_t to = std::min<off_t>(off + (off_t)size, first + kPage);
        if (from >= to) continue;
        size_t end = (size_t)(to - first);
        if (page.data.size() < end) page.data.resize(end, 0);
        memcpy(page.data.data() + (from - first), buf + (from - off), (size_t)(to - from));
    }
}

void DropCache(Inode* in) {
    std::lock_guard<std::mutex> g(in->m);
    in->pages.clear();
}

// ---- locks ----------------------------------------------------------------

// The backing description for `owner` on `in`, made on first use. Caller holds in->m.
int OwnerFd(Inode* in, uint64_t owner, uint64_t fh) {
    auto it = in->owners.find(owner);
    if (it != in->owners.end()) return it->second.fd;
    int fd = Reopen(in, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) fd = Reopen(in, O_RDONLY);
    if (fd < 0) return -1;
    in->owners[owner] = Owner{fd, fh};
    return fd;
}

void ForgetOwner(Inode* in, std::map<uint64_t, Owner>::iterator it) {
    // Linux frees the descriptor, and the owner's locks with it, even when its close fails.
    (void)close(it->second.fd);
    in->owners.erase(it);
}

// Every `lockloss` period: each owner's backing description is closed, which
// frees its locks, and a fresh one takes its place. Nobody is told.
std::mutex stopMutex;
std::condition_variable stopCv;

void LockLossLoop() {
    std::unique_lock<std::mutex> g(stopMutex);
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(faults.lockLossMs));
        if (stopCv.wait_until(g, next, [] { return stopping; })) return;
        g.unlock();
        {
            std::lock_guard<std::mutex> t(tableMutex);
            std::vector<Inode*> all;
            all.push_back(&root);
            for (auto& e : table) all.push_back(e.second);
            for (Inode* in : all) {
                std::lock_guard<std::mutex> l(in->m);
                for (auto& o : in->owners) {
                    int fresh = Reopen(in, O_RDWR);
                    if (fresh < 0) fresh = Reopen(in, O_RDONLY);
                    // Dropping the locks is the fault itself; Linux frees them even when the close fails.
                    (void)close(o.second.fd);
                    o.second.fd = fresh;
                }
            }
        }
        g.lock();
    }
}

// Each owner's locks are forgotten lockloss=grant:MS after the first grant
// since they were last forgotten, as a lease that runs out. A grant made in
// between goes with them, sooner than its own time.
void ReopenOwner(Inode* in, Owner& o) {
    int fresh = Reopen(in, O_RDWR);
    if (fresh < 0) fresh = Reopen(in, O_RDONLY);
    // Dropping the locks is the fault itself; Linux frees them even when the close fails.
    (void)close(o.fd);
    o.fd = fresh;
    o.dropAt = 0;
}

void LockExpiryLoop() {
    std::unique_lock<std::mutex> g(stopMutex);
    while (!stopping) {
        if (stopCv.wait_for(g, std::chrono::milliseconds(1), [] { return stopping; })) return;
        g.unlock();
        {
            double now = NowMs();
            std::lock_guard<std::mutex> t(tableMutex);
            std::vector<Inode*> all;
            all.push_back(&root);
            for (auto& e : table) all.push_back(e.second);
            for (Inode* in : all) {
                std::lock_guard<std::mutex> l(in->m);
                for (auto& o : in->owners)
                    if (o.second.dropAt > 0 && now >= o.second.dropAt) ReopenOwner(in, o.second);
            }
        }
        g.lock();
    }
}

void GetLk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
    Delay();
    if (Fails(ino, KIND_GETLK)) return ReplyErr(req, EIO);
    if (faults.noLocks) {
        lock->l_type = F_UNLCK;
        return (void)fuse_reply_lock(req, lock);
    }
    Inode* in = Get(ino);
    struct flock fl = *lock;
    fl.l_pid = 0;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(in->m);
        auto it = in->owners.find(fi->lock_owner);
        int fd = it != in->owners.end() ? it->second.fd : in->probe;
        if (fd < 0) fd = in->probe = Reopen(in, O_RDONLY);
        if (fd < 0 || fcntl(fd, F_OFD_GETLK, &fl) < 0) err = errno;
    }
    if (err) return ReplyErr(req, err);
    fl.l_pid = 0;  // held through a backing description, not by a process we could name
    fuse_reply_lock(req, &fl);
}

void SetLk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep) {
    Delay();
    bool unlock = lock->l_type == F_UNLCK;
    if (Fails(ino, unlock ? KIND_UNLOCK : KIND_LOCK)) return ReplyErr(req, EIO);
    if (faults.noLocks) return ReplyErr(req, 0);
    Inode* in = Get(ino);
    struct flock fl = *lock;
    fl.l_pid = 0;
    for (;;) {
        int err = 0;
        {
            std::lock_guard<std::mutex> g(in->m);
            int fd = OwnerFd(in, fi->lock_owner, fi->fh);
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) < 0) err = errno;
            if (!err && !unlock && faults.lockLossGrantMs > 0) {
                Owner& o = in->owners[fi->lock_owner];
                if (o.dropAt == 0) o.dropAt = NowMs() + faults.lockLossGrantMs;
            }
        }
        if (err == 0) break;
        if (err == EACCES) err = EAGAIN;
        if (err != EAGAIN || !sleep) return ReplyErr(req, err);
        // A waiting request polls, so that an interrupted caller is let go.
        if (fuse_req_interrupted(req)) return ReplyErr(req, EINTR);
        SleepMs(2);
    }
    if (!unlock) SleepMs(faults.lockDelayMs);
    ReplyErr(req, 0);
}

void Flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    Delay();
    bool unlock = (op & LOCK_UN) != 0;
    if (Fails(ino, unlock ? KIND_UNLOCK : KIND_LOCK)) return ReplyErr(req, EIO);
    if (faults.noLocks) return ReplyErr(req, 0);
    for (;;) {
        if (flock(FileFd(fi), op | LOCK_NB) == 0) break;
        int err = errno;
        if (err != EWOULDBLOCK || (op & LOCK_NB)) return ReplyErr(req, err);
        if (fuse_req_interrupted(req)) return ReplyErr(req, EINTR);
        SleepMs(2);
    }
    if (!unlock) SleepMs(faults.lockDelayMs);
    ReplyErr(req, 0);
}

// ---- operations -----------------------------------------------------------

void Init(void*, fuse_conn_info* conn) {
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Without the lock operations the kernel keeps the locks itself, per
    // mount, which is what mountlocks plays.
    if (faults.mountLocks) conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Delay();
    fuse_entry_param e{};
    int err = DoLookup(parent, name, e);
    if (err) return ReplyErr(req, err);
    fuse_reply_entry(req, &e);
}

void ForgetOne(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
    Forget(ino, n);
    fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* list) {
    for (size_t i = 0; i < count; i++) Forget(list[i].ino, list[i].nlookup);
    fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Delay();
    struct stat st;
    if (fstatat(Get(ino)->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) return ReplyErr(req, errno);
    fuse_reply_attr(req, &st, 0);
}

// Each part of a setattr: 0, or the errno that ends it.
int SetMode(const std::string& path, const struct stat* attr, int valid) {
    if (!(valid & FUSE_SET_ATTR_MODE)) return 0;
    return chmod(path.c_str(), attr->st_mode) < 0 ? errno : 0;
}

int SetOwner(const Inode* in, const struct stat* attr, int valid) {
    if (!(valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) return 0;
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
    return fchownat(in->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0 ? errno : 0;
}

int SetSize(Inode* in, const std::string& path, const struct stat* attr, int valid, fuse_file_info* fi) {
    if (!(valid & FUSE_SET_ATTR_SIZE)) return 0;
    int r = fi ? ftruncate(FileFd(fi), attr->st_size) : truncate(path.c_str(), attr->st_size);
    if (r < 0) return errno;
    DropCache(in);
    return 0;
}

// One of the two times: left alone, now, or the one given.
struct timespec TimeToSet(int valid, int now, int given, const struct timespec& value) {
    struct timespec t = {};
    t.tv_nsec = UTIME_OMIT;
    if (valid & now)
        t.tv_nsec = UTIME_NOW;
    else if (valid & given)
        t = value;
    return t;
}

int SetTimes(const std::string& path, const struct stat* attr, int valid, fuse_file_info* fi) {
    if (!(valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) return 0;
    struct timespec tv[2] = {TimeToSet(valid, FUSE_SET_ATTR_ATIME_NOW, FUSE_SET_ATTR_ATIME, attr->st_atim),
                             TimeToSet(valid, FUSE_SET_ATTR_MTIME_NOW, FUSE_SET_ATTR_MTIME, attr->st_mtim)};
    int r = fi ? futimens(FileFd(fi), tv) : utimensat(AT_FDCWD, path.c_str(), tv, 0);
    return r < 0 ? errno : 0;
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
    Delay();
    Inode* in = Get(ino);
    std::string path = ProcPath(in->fd);
    int err = SetMode(path, attr, valid);
    if (!err) err = SetOwner(in, attr, valid);
    if (!err) err = SetSize(in, path, attr, valid, fi);
    if (!err) err = SetTimes(path, attr, valid, fi);
    if (err) return ReplyErr(req, err);
    GetAttr(req, ino, fi);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
    Delay();
    char buf[PATH_MAX + 1];
    ssize_t n = readlinkat(Get(ino)->fd, "", buf, PATH_MAX);
    if (n < 0) return ReplyErr(req, errno);
    buf[n] = 0;
    fuse_reply_readlink(req, buf);
}

void ReplyNew(fuse_req_t req, fuse_ino_t parent, const char* name, int made) {
    if (made < 0) return ReplyErr(req, errno);
    fuse_entry_param e{};
    int err = DoLookup(parent, name, e);
    if (err) return ReplyErr(req, err);
    fuse_reply_entry(req, &e);
}

void MkNod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    Delay();
    ReplyNew(req, parent, name, mknodat(Get(parent)->fd, name, mode, rdev));
}

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    Delay();
    ReplyNew(req, parent, name, mkdirat(Get(parent)->fd, name, mode));
}

void SymLink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    Delay();
    ReplyNew(req, parent, name, symlinkat(link, Get(parent)->fd, name));
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
    Delay();
    int r = linkat(AT_FDCWD, ProcPath(Get(ino)->fd).c_str(), Get(parent)->fd, name, AT_SYMLINK_FOLLOW);
    ReplyNew(req, parent, name, r);
}

// With busyunlink: the file the name leads to is open through this mount.
bool OpenHere(fuse_ino_t parent, const char* name) {
    struct stat st;
    if (!faults.busyUnlink || fstatat(Get(parent)->fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return false;
    Inode* in = nullptr;
    {
        std::lock_guard<std::mutex> g(tableMutex);
        auto it = table.find({st.st_dev, st.st_ino});
        if (it != table.end()) in = it->second;
    }
    if (!in) return false;
    std::lock_guard<std::mutex> g(in->m);
    return in->opens > 0;
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Delay();
    // Some shares will not remove a file that a client has open.
    if (OpenHere(parent, name)) return ReplyErr(req, EBUSY);
    ReplyErr(req, unlinkat(Get(parent)->fd, name, 0) < 0 ? errno : 0);
}

void CountOpen(Inode* in, int by) {
    std::lock_guard<std::mutex> g(in->m);
    in->opens += by;
}

void RmDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Delay();
    ReplyErr(req, unlinkat(Get(parent)->fd, name, AT_REMOVEDIR) < 0 ? errno : 0);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    Delay();
    int r = renameat2(Get(parent)->fd, name, Get(newParent)->fd, newName, flags);
    ReplyErr(req, r < 0 ? errno : 0);
}

void SetOpenFlags(fuse_file_info* fi, int fd) {
    fi->fh = (uint64_t)fd;
    fi->direct_io = 1;  // no page cache in the kernel: every read and write comes here
    fi->keep_cache = 0;
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Delay();
    Inode* in = Get(ino);
    int fd = Reopen(in, fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW));
    if (fd < 0) return ReplyErr(req, errno);
    if (fi->flags & O_TRUNC) DropCache(in);
    SetOpenFlags(fi, fd);
    CountOpen(in, 1);
    // The open was interrupted and the kernel never saw it: its descriptor only goes.
    if (fuse_reply_open(req, fi) != 0) {
        CountOpen(in, -1);
        (void)close(fd);
    }
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Delay();
    int fd = openat(Get(parent)->fd, name, (fi->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
    if (fd < 0) return ReplyErr(req, errno);
    fuse_entry_param e{};
    int err = DoLookup(parent, name, e);
    if (err) {
        // The create is answered with the lookup's error; this descriptor only goes.
        (void)close(fd);
        return ReplyErr(req, err);
    }
    DropCache(Get(e.ino));
    SetOpenFlags(fi, fd);
    CountOpen(Get(e.ino), 1);
    // The create was interrupted and the kernel never saw it: its descriptor only goes.
    if (fuse_reply_create(req, &e, fi) != 0) {
        CountOpen(Get(e.ino), -1);
        (void)close(fd);
    }
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Delay();
    if (Fails(ino, KIND_READ)) return ReplyErr(req, EIO);
    Inode* in = Get(ino);
    std::vector<char> buf(size);
    ssize_t n = faults.staleMs > 0 ? CachedRead(in, FileFd(fi), buf.data(), size, off)
                                   : pread(FileFd(fi), buf.data(), size, off);
    if (n < 0) return ReplyErr(req, errno);
    size_t got = (size_t)n;
    if (faults.writeBehindMs > 0) got = OverlayPending(in, off, buf.data(), got, size);
    if (faults.shortEvery && got > 0 && ++in->reads % faults.shortEvery == 0) got /= 2;
    fuse_reply_buf(req, buf.data(), got);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Delay();
    if (Fails(ino, KIND_WRITE)) return ReplyErr(req, EIO);
    Inode* in = Get(ino);
    long seen = ++in->writes;
    // The client believes every write it was told was done.
    if (faults.staleMs > 0) CacheWrite(in, buf, size, off);
    if (faults.loseEvery && seen % faults.loseEvery == 0) return (void)fuse_reply_write(req, size);
    size_t store = size;
    if (faults.tearEvery && seen % faults.tearEvery == 0) store = size / 2;
    if (faults.writeBehindMs > 0) {
        int fd = dup(FileFd(fi));
        if (fd < 0) return ReplyErr(req, errno);
        {
            std::lock_guard<std::mutex> g(pendingMutex);
            pending.push_back(Pending{in->dev, in->ino, fd, off, std::vector<char>(buf, buf + store),
                                      NowMs() + faults.writeBehindMs});
        }
        pendingCv.notify_all();
        return (void)fuse_reply_write(req, size);
    }
    size_t done = 0;
    while (done < store) {
        ssize_t n = pwrite(FileFd(fi), buf + done, store - done, off + (off_t)done);
        if (n < 0) {
            if (done == 0) return ReplyErr(req, errno);
            break;
        }
        done += (size_t)n;
    }
    fuse_reply_write(req, store == size ? done : size);
}

void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Delay();
    if (Fails(ino, KIND_CLOSE)) return ReplyErr(req, EIO);
    // A close drops the locks of its process on the file, wherever they
    // were taken (the kernel sends no unlock for them).
    Inode* in = Get(ino);
    {
        std::lock_guard<std::mutex> g(in->m);
        auto it = in->owners.find(fi->lock_owner);
        if (it != in->owners.end()) ForgetOwner(in, it);
    }
    int fd = dup(FileFd(fi));
    ReplyErr(req, fd >= 0 && close(fd) < 0 ? errno : 0);
}

void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Locks of an open file description go with its last close; the kernel
    // sends no unlock for them either, only this.
    Inode* in = Get(ino);
    {
        std::lock_guard<std::mutex> g(in->m);
        for (auto it = in->owners.begin(); it != in->owners.end();) {
            auto next = std::next(it);
            if (it->second.openedBy == fi->fh) ForgetOwner(in, it);
            it = next;
        }
        in->opens--;
    }
    // The program's close was answered at flush (above); a release has no one to tell.
    (void)close(FileFd(fi));
    ReplyErr(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    Delay();
    if (Fails(ino, KIND_FLUSH)) return ReplyErr(req, EIO);
    // A write-behind client acknowledges the flush with its writes still out.
    if (faults.writeBehindMs > 0) return ReplyErr(req, 0);
    int r = datasync ? fdatasync(FileFd(fi)) : fsync(FileFd(fi));
    ReplyErr(req, r < 0 ? errno : 0);
}

void Lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info* fi) {
    Delay();
    if (Fails(ino, KIND_SEEK)) return ReplyErr(req, EIO);
    off_t r = lseek(FileFd(fi), off, whence);
    if (r < 0) return ReplyErr(req, errno);
    fuse_reply_lseek(req, r);
}

struct Dir {
    DIR* dp;
    off_t offset;
    dirent* entry;
};

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Delay();
    int fd = openat(Get(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ReplyErr(req, errno);
    DIR* dp = fdopendir(fd);
    if (!dp) {
        int err = errno;
        // A directory read only: nothing to lose, and the failure of fdopendir is the answer.
        (void)close(fd);
        return ReplyErr(req, err);
    }
    fi->fh = reinterpret_cast<uintptr_t>(new Dir{dp, 0, nullptr});
    fuse_reply_open(req, fi);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    Delay();
    Dir* d = reinterpret_cast<Dir*>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    if (offset != d->offset) {
        seekdir(d->dp, offset);
        d->entry = nullptr;
        d->offset = offset;
    }
    for (;;) {
        if (!d->entry) {
            errno = 0;
            d->entry = readdir(d->dp);
            if (!d->entry) {
                if (errno && used == 0) return ReplyErr(req, errno);
                break;
            }
        }
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = d->entry->d_ino;
        st.st_mode = (mode_t)d->entry->d_type << 12;
        size_t len =
            fuse_add_direntry(req, buf.data() + used, size - used, d->entry->d_name, &st, d->entry->d_off);
        if (len > size - used) break;
        used += len;
        d->offset = d->entry->d_off;
        d->entry = nullptr;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Dir* d = reinterpret_cast<Dir*>(fi->fh);
    closedir(d->dp);
    delete d;
    ReplyErr(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t ino) {
    Delay();
    struct statvfs sv;
    if (fstatvfs(Get(ino)->fd, &sv) < 0) return ReplyErr(req, errno);
    fuse_reply_statfs(req, &sv);
}

fuse_lowlevel_ops Ops() {
    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = ForgetOne;
    ops.forget_multi = ForgetMulti;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.readlink = ReadLink;
    ops.mknod = MkNod;
    ops.mkdir = MkDir;
    ops.symlink = SymLink;
    ops.link = Link;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.rename = Rename;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.lseek = Lseek;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    ops.statfs = StatFs;
    if (!faults.mountLocks) {
        ops.getlk = GetLk;
        ops.setlk = SetLk;
        ops.flock = Flock;
    }
    return ops;
}

// ---- start-up -------------------------------------------------------------

int Fail(const std::string& text) {
    // Standard error is where a refusal goes; when it is gone there is
    // nowhere left to say so, and the status still tells.
    (void)fprintf(stderr, "tarvelfs: %s\n", text.c_str());
    return 1;
}

// The usage; a usage that cannot be written is a failure (status 1).
int Usage(FILE* to, int status) {
    if (fputs(FaultUsage().c_str(), to) < 0 || fflush(to) != 0) return 1;
    return status;
}

// True when something is mounted on `path` already (its real path).
bool Mounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint ...; blanks in paths come as \040
        std::istringstream fields(line);
        std::string id, parent, dev, rootDir, point;
        fields >> id >> parent >> dev >> rootDir >> point;
        std::string decoded;
        for (size_t i = 0; i < point.size(); i++) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += (char)strtol(point.substr(i + 1, 3).c_str(), nullptr, 8);
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        if (decoded == path) return true;
    }
    return false;
}

// The real path of a directory given on the command line into `out`, or why not.
std::string RealDirectory(const std::string& given, const char* what, std::string& out) {
    char real[PATH_MAX];
    if (!realpath(given.c_str(), real)) return std::string(what) + " " + given + ": " + strerror(errno);
    out = real;
    struct stat st;
    if (stat(out.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
        return std::string(what) + " " + given + " is not a directory";
    return "";
}

// Sets backingPath, mountPath and the root inode from the two folders, or says why not.
std::string TakePlaces(const std::vector<std::string>& places) {
    std::string why = RealDirectory(places[0], "backing directory", backingPath);
    if (why.empty()) why = RealDirectory(places[1], "mount point", mountPath);
    if (!why.empty()) return why;
    if (Mounted(mountPath))
        return "mount point " + mountPath + " is busy: something is mounted there already";
    // A mount inside its own backing directory would look itself up forever.
    if (mountPath == backingPath || mountPath.compare(0, backingPath.size() + 1, backingPath + "/") == 0)
        return "mount point " + mountPath + " lies inside the backing directory " + backingPath;
    root.fd = open(backingPath.c_str(), O_PATH | O_CLOEXEC);
    struct stat st;
    if (root.fd < 0 || fstat(root.fd, &st) < 0)
        return "backing directory " + backingPath + ": " + strerror(errno);
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    root.nlookup = 1;
    return "";
}

std::string MountOptions() {
    std::string other = faults.allowOther ? ",allow_other" : "";
    // Commas and backslashes in the backing path would split the option list.
    if (backingPath.find_first_of(",\\") != std::string::npos)
        return "fsname=tarvelfs,subtype=tarvelfs" + other;
    return "fsname=tarvelfs:" + backingPath + ",subtype=tarvelfs" + other;
}

// A session mounted on mountPath with its signal handlers, or nullptr after saying why not.
fuse_session* Mount(const char* program) {
    std::string options = MountOptions();
    const char* fuseArgv[] = {program, "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuseArgv));
    fuse_lowlevel_ops ops = Ops();
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);  // the session copied what it needed
    if (!se) return Fail("cannot start a FUSE session"), nullptr;
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_destroy(se);
        return Fail("cannot set signal handlers"), nullptr;
    }
    if (fuse_session_mount(se, mountPath.c_str()) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return Fail("cannot mount on " + mountPath + " (is /dev/fuse there, and fusermount3?)"), nullptr;
    }
    return se;
}

// Serves requests until the mount goes, with the fault threads beside;
// what write-behind still holds is written before the end.
int Serve(fuse_session* se) {
    std::thread writer, loser, expirer;
    if (faults.writeBehindMs > 0) writer = std::thread(WriteBehindLoop);
    if (faults.lockLossMs > 0) loser = std::thread(LockLossLoop);
    if (faults.lockLossGrantMs > 0) expirer = std::thread(LockExpiryLoop);

    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 64);
    int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);

    {
        std::lock_guard<std::mutex> g(pendingMutex);
        std::lock_guard<std::mutex> h(stopMutex);
        stopping = true;
    }
    pendingCv.notify_all();
    stopCv.notify_all();
    if (writer.joinable()) writer.join();
    if (loser.joinable()) loser.join();
    if (expirer.joinable()) expirer.join();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    std::string error;
    if (!ParseCommandLine(argc, argv, request, error)) return Fail(error), 2;
    if (request.help) return Usage(stdout, 0);
    if (request.version) return printf("tarvelfs (Tarvel) %s\n", TARVEL_VERSION) < 0 || fflush(stdout) != 0;
    if (request.places.size() != 2) return Usage(stderr, 2);
    faults = request.faults;
    std::string why = TakePlaces(request.places);
    if (!why.empty()) return Fail(why);

    fuse_session* se = Mount(argv[0]);
    if (!se) return 1;
    // The line says what the tests and the user read; if standard error is
    // gone, the mount still serves.
    (void)fprintf(stderr, "tarvelfs: %s on %s, %s\n", backingPath.c_str(), mountPath.c_str(),
                  DescribeFaults(faults).c_str());
    (void)fflush(stderr);
    // A daemon that cannot fork has said so and serves in the foreground.
    (void)fuse_daemonize(request.foreground ? 1 : 0);
    int rc = Serve(se);

    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    ForgetAll();
    return rc < 0 ? 1 : 0;
}
