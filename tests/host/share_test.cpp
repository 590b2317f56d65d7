// Share modes between the host layer's own opens, the read-only rule, and
// the lock check's second description when /proc cannot give it.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/host/child.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const int RW = HOST_READ | HOST_WRITE;
const int DENY_ALL = HOST_DENY_READ | HOST_DENY_WRITE;
// The opens the programs make: the shared open, the first step of the
// exclusive create (write-only, deny all) and the create itself.
const int SHARED = RW;
const int WRITE_DENY_ALL = HOST_WRITE | DENY_ALL;
const int CREATE = RW | HOST_CREATE | HOST_TRUNCATE | DENY_ALL;

class HostShares : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir + "/f";
        Put("0123456789");
    }
    void TearDown() override { HostResetSyscalls(); }
    void Put(const char* bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(bytes, f);
        std::fclose(f);
    }
    std::string Bytes() {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[64];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        return std::string(buf, n);
    }
    TempDir tmp{"tarvel-share"};
    std::string dir = tmp.path, path;
};

struct ShareCase {
    const char* name;
    int first, second;
    bool secondOpens;
};

TEST_F(HostShares, AnOpenMeetsTheShareModesOfTheOpensBeforeIt) {
    const ShareCase cases[] = {
        {"shared beside shared", SHARED, SHARED, true},
        {"shared after a write-only deny-all open", WRITE_DENY_ALL, SHARED, false},
        {"write-only deny-all after a shared open", SHARED, WRITE_DENY_ALL, false},
        {"a create beside a shared open", SHARED, CREATE, false},
        {"a shared open beside a create", CREATE, SHARED, false},
        {"reading beside reading that denies writing", HOST_READ | HOST_DENY_WRITE, HOST_READ, true},
        {"writing beside reading that denies writing", HOST_READ | HOST_DENY_WRITE, HOST_WRITE, false},
        {"denying writing beside a writer", HOST_WRITE, HOST_READ | HOST_DENY_WRITE, false},
        {"writing beside reading that denies reading", HOST_READ | HOST_DENY_READ, HOST_WRITE, true},
        {"reading beside an open that denies reading", HOST_WRITE | HOST_DENY_READ, HOST_READ, false},
        {"denying reading beside a writer only", HOST_WRITE, HOST_WRITE | HOST_DENY_READ, true},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Put("0123456789");
        int err = 0;
        int first = HostOpen(path.c_str(), c.first, &err);
        ASSERT_GE(first, 0) << err;
        err = 0;
        int second = HostOpen(path.c_str(), c.second, &err);
        EXPECT_EQ(second >= 0, c.secondOpens);
        if (second >= 0) {
            HostClose(second, nullptr);
        } else {
            EXPECT_EQ(err, EBUSY);
        }
        // A refused create has emptied nothing.
        EXPECT_EQ(Bytes(), (c.first & HOST_TRUNCATE) ? "" : "0123456789");
        HostClose(first, nullptr);
        // The close takes the share modes with it.
        second = HostOpen(path.c_str(), c.second, &err);
        EXPECT_GE(second, 0) << err;
        HostClose(second, nullptr);
    }
}

// Between processes, as copies of the programs meet: one holds the file
// the way its exclusive create does, the other is kept off until it closes.
TEST_F(HostShares, AnotherProcessIsKeptOffUntilTheClose) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = HostOpen(path.c_str(), WRITE_DENY_ALL, nullptr);
        char c = fd >= 0 ? 'O' : 'x';
        (void)!write(fromChild[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        HostClose(fd, nullptr);
        c = 'C';
        (void)!write(fromChild[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'O');
    int err = 0;
    EXPECT_EQ(HostOpen(path.c_str(), SHARED, &err), -1);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(HostOpen(path.c_str(), CREATE, &err), -1);
    EXPECT_EQ(Bytes(), "0123456789");
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'C');
    int fd = HostOpen(path.c_str(), SHARED, &err);
    EXPECT_GE(fd, 0) << err;
    HostClose(fd, nullptr);
    ASSERT_EQ(write(toChild[1], "q", 1), 1);
    EXPECT_EQ(WaitChild(pid, 30).status, 0);
    for (int p : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(p);
}

// The share-mode bytes are far from the test's lock: opens never show as a
// held byte 1, a held byte 1 never refuses an open, and no program lock
// reaches them.
TEST_F(HostShares, ShareModesAndTheTestsLockStayApart) {
    int err = 0;
    int a = HostOpen(path.c_str(), SHARED, &err);
    int b = HostOpen(path.c_str(), SHARED, &err);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(HostLock(a, 1, 1, &err), 0);
    int c = HostOpen(path.c_str(), SHARED, &err);
    EXPECT_GE(c, 0) << err;
    EXPECT_EQ(HostLock(b, 1, 1, &err), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(HostUnlock(a, 1, 1, &err), 0);
    EXPECT_EQ(HostLock(b, 0, 100, &err), 0);
    EXPECT_EQ(HostUnlock(b, 0, 100, &err), 0);
    const struct {
        uint64_t offset, length;
    } reserved[] = {
        {HOST_SHARE_BASE, 1},
        {HOST_SHARE_BASE - 1, 2},
        {HOST_SHARE_DENYING_WRITE, 1},
        {0, HOST_SHARE_BASE + 1},
    };
    for (const auto& r : reserved) {
        EXPECT_EQ(HostLock(a, r.offset, r.length, &err), -1) << r.offset;
        EXPECT_EQ(err, EINVAL);
    }
    EXPECT_EQ(HostLock(a, HOST_SHARE_BASE - 1, 1, &err), 0);  // the last byte before them
    for (int fd : {a, b, c}) HostClose(fd, nullptr);
}

// Two creates of one missing file at the same moment: exactly one makes it,
// and no open ever finds it before the creator's share modes hold.
TEST_F(HostShares, ConcurrentCreatesOfAMissingFileLeaveOneCreator) {
    const int rounds = 40, racers = 4;
    for (int round = 0; round < rounds; ++round) {
        unlink(path.c_str());
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t pids[racers];
        for (int i = 0; i < racers; ++i) {
            pids[i] = fork();
            if (pids[i] == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1);
                // Half create as TarvelD's create does, half open shared
                // and create only when the file is missing.
                int fd = i % 2 ? HostOpen(path.c_str(), SHARED, nullptr) : -1;
                if (fd >= 0) {
                    char buf[8];
                    // A shared open sees the whole file or none.
                    _exit(HostRead(fd, buf, sizeof buf, nullptr) == 6 ? 3 : 4);
                }
                fd = HostOpen(path.c_str(), CREATE, nullptr);
                if (fd < 0) _exit(2);
                bool ok = HostWrite(fd, "v1.10 ", 6, nullptr) == 6;
                usleep(2000);
                HostClose(fd, nullptr);
                _exit(ok ? 0 : 5);
            }
        }
        close(go[0]);
        close(go[1]);  // all start at once
        int created = 0;
        for (pid_t pid : pids) {
            int code = WaitChild(pid, 30).status;
            ASSERT_NE(code, -1) << "round " << round << ": a racer did not exit";
            EXPECT_TRUE(code == 0 || code == 2 || code == 3) << "round " << round << " exit " << code;
            if (code == 0) ++created;
        }
        EXPECT_GE(created, 1) << "round " << round;
        EXPECT_EQ(Bytes(), "v1.10 ") << "round " << round;
    }
    // No temporary name is left behind.
    ProgramResult ls = RunProgram({"ls", "-A", dir}, "", 10);
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 1) << ls.out;
}

// A file nobody may write is read-only to the stand-ins, to root as well.
TEST_F(HostShares, AFileWithoutWritePermissionIsReadOnlyToEveryone) {
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const struct {
        const char* name;
        int how;
        bool opens;
    } cases[] = {
        {"reading", HOST_READ, true},
        {"reading and writing", RW, false},
        {"writing", HOST_WRITE | DENY_ALL, false},
        {"creating over it", CREATE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        int fd = HostOpen(path.c_str(), c.how, &err);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0)
            HostClose(fd, nullptr);
        else
            EXPECT_EQ(err, EACCES);
    }
    EXPECT_EQ(Bytes(), "0123456789");
    // A file the creator makes read-only is still its own to fill.
    std::string fresh = dir + "/new";
    int err = 0;
    int fd = HostOpen(fresh.c_str(), CREATE | HOST_READONLY_FILE, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(HostWrite(fd, "abc", 3, &err), 3);
    HostClose(fd, nullptr);
    // Write permission for anyone at all makes it writable again.
    ASSERT_EQ(chmod(path.c_str(), 0404 | 0020), 0);
    fd = HostOpen(path.c_str(), RW, &err);
    EXPECT_GE(fd, 0) << err;
    HostClose(fd, nullptr);
}

// ---------------------------------------------------------------- without /proc

const char* refusedPrefix;  // opens of paths beginning with this fail
int RefusingOpen(const char* p, int flags, mode_t mode) {
    if (refusedPrefix && std::strncmp(p, refusedPrefix, std::strlen(refusedPrefix)) == 0) {
        errno = ENOENT;
        return -1;
    }
    return reinterpret_cast<HostSysOpen>(HostOriginalSyscall("open"))(p, flags, mode);
}

struct ProbeCase {
    const char* name;
    bool noProc, noPath;
    const char* stderrHas;  // null: nothing said
};

// The lock check's second description comes from the path when /proc
// cannot give it; without either the program says so once and still refuses
// a second lock through the same handle, and never reports contention.
TEST_F(HostShares, WithoutProcTheSecondDescriptionComesFromThePath) {
    const ProbeCase cases[] = {
        {"with /proc", false, false, nullptr},
        {"without /proc", true, false, nullptr},
        {"without /proc or the path", true, true,
         "cannot open the file a second time (No such file or directory), so the system cannot be asked "
         "whether this program already holds a lock on it; a second lock through the same handle is "
         "refused from the program's own record of its locks\n"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path;
        ChildResult r = RunChild(
            [&] {
                int fd = HostOpen(p.c_str(), SHARED, nullptr);
                int other = HostOpen(p.c_str(), SHARED, nullptr);
                if (fd < 0 || other < 0) return 9;
                HostSetSyscall("open", HostSyscallOf<HostSysOpen>(RefusingOpen));
                static std::string prefix;
                prefix = c.noPath ? std::string("/") : std::string("/proc/");
                refusedPrefix = c.noProc ? prefix.c_str() : nullptr;
                int e1 = 0, e2 = 0, e3 = 0;
                int first = HostLock(fd, 1, 1, &e1);
                int again = HostLock(fd, 1, 1, &e2);
                int overlapping = HostLock(fd, 0, 5, &e3);
                int unlock = HostUnlock(fd, 1, 1, nullptr);
                int relock = HostLock(fd, 1, 1, nullptr);
                // A second handle still meets the kernel's lock manager.
                int otherHandle = HostLock(other, 1, 1, nullptr);
                std::printf("%d %d/%d %d/%d %d %d %d\n", first, again, e2, overlapping, e3, unlock, relock,
                            otherHandle);
                return 0;
            },
            INPUT_INHERIT);
        ASSERT_EQ(r.status, 0) << r.err;
        char expected[64];
        std::snprintf(expected, sizeof expected, "0 -1/%d -1/%d 0 0 -1\n", EAGAIN, EAGAIN);
        EXPECT_EQ(r.out, expected);
        if (c.stderrHas) {
            std::string said = std::string(": ") + path + ": " + c.stderrHas;
            size_t at = r.err.find(said);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said more than once: " << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// The same with /proc really hidden, as in a container without it: a
// private mount namespace with an empty file system over /proc.
TEST_F(HostShares, WithProcHiddenLocksStillAskTheKernel) {
    std::string p = path;
    ChildResult r = RunChild(
        [&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
                return 77;
            int fd = HostOpen(p.c_str(), SHARED, nullptr);
            int other = HostOpen(p.c_str(), SHARED, nullptr);
            int e = 0;
            int first = HostLock(fd, 1, 1, nullptr);
            int again = HostLock(fd, 1, 1, &e);
            int blocked = HostLock(other, 1, 1, nullptr);
            int unlock = HostUnlock(fd, 1, 1, nullptr);
            int taken = HostLock(other, 1, 1, nullptr);
            std::printf("%d %d/%d %d %d %d\n", first, again, e, blocked, unlock, taken);
            return 0;
        },
        INPUT_INHERIT);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(r.status, 0) << r.err;
    char expected[64];
    std::snprintf(expected, sizeof expected, "0 -1/%d -1 0 0\n", EAGAIN);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

}  // namespace
