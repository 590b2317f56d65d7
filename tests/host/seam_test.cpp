// The host layer on a file system that fails or lies, made at the layer's
// own boundary: its table of system calls, replaced call by call.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// ---------------------------------------------------------------- lying locks

// A file system whose locks do nothing: every request is granted, every
// query finds the range free. Unlocks answer with `unlockErrno` (0: done).
int setLocks, setUnlocks, queries;
int unlockErrno;
int GrantEverything(int, int cmd, struct flock* fl) {
    if (cmd == F_OFD_GETLK) {
        ++queries;
        fl->l_type = F_UNLCK;
        return 0;
    }
    if (cmd == F_OFD_SETLK && fl->l_type == F_UNLCK) {
        ++setUnlocks;
        if (unlockErrno != 0) {
            errno = unlockErrno;
            return -1;
        }
        return 0;
    }
    ++setLocks;
    return 0;
}

// Read and write that fail or fall short on one call of their kind.
int readCalls, writeCalls;
int failOnCall;  // the 1-based call that misbehaves, 0: none
int failErrno;   // its errno, or 0 for a short transfer
ssize_t FaultyRead(int fd, void* buffer, size_t size) {
    ++readCalls;
    if (readCalls == failOnCall) {
        if (failErrno == 0)
            return reinterpret_cast<HostSysRead>(HostOriginalSyscall("read"))(fd, buffer, size / 2);
        errno = failErrno;
        return -1;
    }
    return reinterpret_cast<HostSysRead>(HostOriginalSyscall("read"))(fd, buffer, size);
}
ssize_t FaultyWrite(int fd, const void* buffer, size_t size) {
    ++writeCalls;
    if (writeCalls == failOnCall) {
        if (failErrno == 0)
            return reinterpret_cast<HostSysWrite>(HostOriginalSyscall("write"))(fd, buffer, size / 2);
        errno = failErrno;
        return -1;
    }
    return reinterpret_cast<HostSysWrite>(HostOriginalSyscall("write"))(fd, buffer, size);
}

class HostSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir + "/f";
        int err = 0;
        fd = HostCreateTruncate(path.c_str(), &err);
        ASSERT_GE(fd, 0) << err;
        ASSERT_EQ(HostWrite(fd, "0123456789", 10, &err), 10);
        setLocks = setUnlocks = queries = unlockErrno = 0;
        readCalls = writeCalls = failOnCall = failErrno = 0;
    }
    void TearDown() override {
        HostResetSyscalls();
        if (fd >= 0) HostClose(fd, nullptr);
    }
    TempDir tmp{"tarvel-seam"};
    std::string dir = tmp.path, path;
    int fd = -1;
};

TEST_F(HostSeam, CallsAreReplacedByNameAndPutBack) {
    HostSyscallPtr own = HostGetSyscall("fcntl");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own, HostOriginalSyscall("fcntl"));
    EXPECT_EQ(HostSetSyscall("fcntl", HostSyscallOf<HostSysFcntl>(GrantEverything)), 0);
    EXPECT_EQ(HostGetSyscall("fcntl"), HostSyscallOf<HostSysFcntl>(GrantEverything));
    EXPECT_EQ(HostSetSyscall("fcntl", nullptr), 0);
    EXPECT_EQ(HostGetSyscall("fcntl"), own);
    EXPECT_EQ(HostSetSyscall("no such call", own), -1);
    EXPECT_EQ(HostGetSyscall("no such call"), nullptr);
    for (const HostSyscall& s : hostSyscalls) {
        EXPECT_NE(s.current, nullptr) << s.name;
        EXPECT_EQ(HostGetSyscall(s.name), s.current) << s.name;
    }
}

// Each entry sits at the index its Sys* caller uses: one out of place would
// send, say, every write to read. The C library's own function is the entry
// where the table takes it directly (open and fcntl are variadic and get a
// wrapper of their own).
TEST(HostSyscallTable, EveryEntryIsTheCallOfItsIndex) {
    const struct {
        HostSyscallIndex index;
        const char* name;
        HostSyscallPtr own;
    } entries[] = {
        {HOST_SYS_OPEN, "open", nullptr},
        {HOST_SYS_CLOSE, "close", HostSyscallOf<HostSysClose>(close)},
        {HOST_SYS_READ, "read", HostSyscallOf<HostSysRead>(read)},
        {HOST_SYS_WRITE, "write", HostSyscallOf<HostSysWrite>(write)},
        {HOST_SYS_LSEEK, "lseek", HostSyscallOf<HostSysLseek>(lseek)},
        {HOST_SYS_FCNTL, "fcntl", nullptr},
        {HOST_SYS_FDATASYNC, "fdatasync", HostSyscallOf<HostSysFdatasync>(fdatasync)},
        {HOST_SYS_FTRUNCATE, "ftruncate", HostSyscallOf<HostSysFtruncate>(ftruncate)},
        {HOST_SYS_FSTAT, "fstat", HostSyscallOf<HostSysFstat>(fstat)},
        {HOST_SYS_STAT, "stat", HostSyscallOf<HostSysStat>(stat)},
        {HOST_SYS_LINK, "link", HostSyscallOf<HostSysLink>(link)},
        {HOST_SYS_UNLINK, "unlink", HostSyscallOf<HostSysUnlink>(unlink)},
        {HOST_SYS_POLL, "poll", HostSyscallOf<HostSysPoll>(poll)},
        {HOST_SYS_CLOCK_GETTIME, "clock_gettime", HostSyscallOf<HostSysClockGettime>(clock_gettime)},
        {HOST_SYS_LOCALTIME, "localtime_r", HostSyscallOf<HostSysLocaltime>(localtime_r)},
        {HOST_SYS_NANOSLEEP, "nanosleep", HostSyscallOf<HostSysNanosleep>(nanosleep)},
        {HOST_SYS_ISATTY, "isatty", HostSyscallOf<HostSysIsatty>(isatty)},
        {HOST_SYS_TCGETATTR, "tcgetattr", HostSyscallOf<HostSysTcgetattr>(tcgetattr)},
        {HOST_SYS_TCSETATTR, "tcsetattr", HostSyscallOf<HostSysTcsetattr>(tcsetattr)},
        {HOST_SYS_TIME, "time", HostSyscallOf<HostSysTime>(time)},
    };
    static_assert(sizeof entries / sizeof entries[0] == HOST_SYS_COUNT, "a row for every index");
    for (const auto& e : entries) {
        const HostSyscall& s = hostSyscalls[e.index];
        EXPECT_STREQ(s.name, e.name) << "index " << e.index;
        if (e.own) { EXPECT_EQ(s.original, e.own) << e.name; }
        EXPECT_EQ(HostOriginalSyscall(e.name), s.original) << e.name << " is named twice";
    }
}

// The clock the programs read goes through the table, so a test can set it.
time_t fixedNow;
time_t FixedTime(time_t* t) {
    if (t) *t = fixedNow;
    return fixedNow;
}
int timespecCalls;
int StoppedClock(clockid_t, struct timespec* now) {
    ++timespecCalls;
    now->tv_sec = 7;
    now->tv_nsec = 250000000;
    return 0;
}
int BrokenClock(clockid_t, struct timespec*) {
    errno = EINVAL;
    return -1;
}

TEST(HostClock, CalendarAndTimerClocksComeThroughTheTable) {
    for (time_t when : {static_cast<time_t>(0), static_cast<time_t>(1767225599), static_cast<time_t>(-1)}) {
        fixedNow = when;
        ASSERT_EQ(HostSetSyscall("time", HostSyscallOf<HostSysTime>(FixedTime)), 0);
        EXPECT_EQ(HostCalendarTime(), when);
    }
    ASSERT_EQ(HostSetSyscall("clock_gettime", HostSyscallOf<HostSysClockGettime>(StoppedClock)), 0);
    EXPECT_EQ(HostMonotonicMs(), 7250);
    EXPECT_EQ(timespecCalls, 1);
    // The time of day in hundredths, of the clock's second in local time.
    auto hundredths = [](time_t second) {
        struct tm local = {};
        EXPECT_NE(localtime_r(&second, &local), nullptr);
        return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 100;
    };
    EXPECT_EQ(HostTimeOfDay(), hundredths(7) + 25);
    ASSERT_EQ(HostSetSyscall("clock_gettime", HostSyscallOf<HostSysClockGettime>(BrokenClock)), 0);
    EXPECT_EQ(HostMonotonicMs(), 0) << "a clock that cannot be read gives no garbage";
    EXPECT_EQ(HostTimeOfDay(), hundredths(0)) << "nor in the time of day";
    HostResetSyscalls();
    time_t before = time(nullptr);
    EXPECT_GE(HostCalendarTime(), before);
    EXPECT_LE(HostCalendarTime(), before + 5);
}

// What the cycle does with the second-lock test on: lock, lock again, unlock
// once. On locks that do nothing every second lock must pass, however many
// cycles run, and the file system is asked every time.
TEST_F(HostSeam, LocksThatDoNothingPassTheSecondLockInEveryCycle) {
    ASSERT_EQ(HostSetSyscall("fcntl", HostSyscallOf<HostSysFcntl>(GrantEverything)), 0);
    const int cycles = 100;
    int passing = 0;
    for (int i = 0; i < cycles; ++i) {
        int err = 0;
        ASSERT_EQ(HostLock(fd, 1, 1, &err), 0) << "cycle " << i << " errno " << err;
        if (HostLock(fd, 1, 1, &err) == 0) ++passing;
        ASSERT_EQ(HostUnlock(fd, 1, 1, &err), 0) << "cycle " << i << " errno " << err;
    }
    EXPECT_EQ(passing, cycles);
    EXPECT_EQ(queries, 2 * cycles);
    EXPECT_EQ(setLocks, 2 * cycles);
    EXPECT_EQ(setUnlocks, cycles);
    // Granted twice, released once: nothing is left to release.
    int err = 0;
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(setUnlocks, cycles);
}

// A file system that granted a lock and then says it never held it: the
// unlock fails as it says, each retry asks it again, and once it agrees
// the range is released. A range this handle never locked is refused
// without troubling the file system, as DOS and OS/2 refuse it.
TEST_F(HostSeam, UnlockOfALockTheFileSystemNeverHeldIsDecidedByIt) {
    ASSERT_EQ(HostSetSyscall("fcntl", HostSyscallOf<HostSysFcntl>(GrantEverything)), 0);
    int err = 0;
    EXPECT_EQ(HostUnlock(fd, 5, 1, &err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(setUnlocks, 0);

    ASSERT_EQ(HostLock(fd, 1, 1, &err), 0);
    unlockErrno = EIO;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        err = 0;
        EXPECT_EQ(HostUnlock(fd, 1, 1, &err), -1);
        EXPECT_EQ(err, EIO);
        EXPECT_EQ(setUnlocks, attempt);
    }
    unlockErrno = 0;
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), 0);
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(setUnlocks, 4);
}

// Once the real kernel decides again, the record left by the lying file
// system does not stand in its way.
TEST_F(HostSeam, TheRealLockManagerDecidesAgainAfterwards) {
    ASSERT_EQ(HostSetSyscall("fcntl", HostSyscallOf<HostSysFcntl>(GrantEverything)), 0);
    int err = 0;
    for (int i = 0; i < 3 * HOST_MAX_RANGES; ++i) ASSERT_EQ(HostLock(fd, 1, 1, &err), 0) << i;
    HostResetSyscalls();
    // The kernel holds nothing, the record holds byte 1 once.
    EXPECT_EQ(HostLock(fd, 1, 1, &err), 0);
    EXPECT_EQ(HostLock(fd, 1, 1, &err), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), 0);
    EXPECT_EQ(HostLock(fd, 1, 1, &err), 0);
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), 0);
}

struct TransferCase {
    const char* name;
    bool write;
    int failOn;
    int failErrno;   // 0: a short transfer
    int results[4];  // of four transfers of 4 bytes
    int errs[4];
    int systemCalls;
};

// Every failure and every short count comes back as the file system gave
// it, on the call it happened; only an interrupted call is made again.
TEST_F(HostSeam, FailedAndShortTransfersComeBackAsTheFileSystemGaveThem) {
    const TransferCase cases[] = {
        {"EIO on the third read", false, 3, EIO, {4, 4, -1, 4}, {0, 0, EIO, 0}, 4},
        {"a short second read", false, 2, 0, {4, 2, 4, 4}, {0, 0, 0, 0}, 4},
        {"an interrupted read is made again", false, 2, EINTR, {4, 4, 4, 4}, {0, 0, 0, 0}, 5},
        {"a short first write", true, 1, 0, {2, 4, 4, 4}, {0, 0, 0, 0}, 4},
        {"ENOSPC on the fourth write", true, 4, ENOSPC, {4, 4, 4, -1}, {0, 0, 0, ENOSPC}, 4},
        {"an interrupted write is made again", true, 3, EINTR, {4, 4, 4, 4}, {0, 0, 0, 0}, 5},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        readCalls = writeCalls = 0;
        failOnCall = c.failOn;
        failErrno = c.failErrno;
        ASSERT_EQ(HostSeek(fd, 0, HOST_SEEK_SET, nullptr, nullptr), 0);
        ASSERT_EQ(HostWrite(fd, "0123456789abcdef", 16, nullptr), 16);
        ASSERT_EQ(HostSeek(fd, 0, HOST_SEEK_SET, nullptr, nullptr), 0);
        if (c.write)
            HostSetSyscall("write", HostSyscallOf<HostSysWrite>(FaultyWrite));
        else
            HostSetSyscall("read", HostSyscallOf<HostSysRead>(FaultyRead));
        char buf[4] = {'w', 'x', 'y', 'z'};
        for (int i = 0; i < 4; ++i) {
            int err = 0;
            int n = c.write ? HostWrite(fd, buf, sizeof buf, &err) : HostRead(fd, buf, sizeof buf, &err);
            EXPECT_EQ(n, c.results[i]) << "transfer " << i;
            EXPECT_EQ(err, c.errs[i]) << "transfer " << i;
            // Step over what a short transfer left, so each starts 4 bytes on.
            if (n > 0 && n < 4) HostSeek(fd, 4 - n, HOST_SEEK_CUR, nullptr, nullptr);
        }
        EXPECT_EQ(c.write ? writeCalls : readCalls, c.systemCalls);
        HostResetSyscalls();
    }
}

// ------------------------------------------------- a share that keeps names

// A share that refuses to unlink a file while anyone has it open (EBUSY),
// and, with `busyAfterClose`, refuses it for good.
bool busyAfterClose;
int BusyUnlink(const char* name) {
    struct stat named;
    auto real = reinterpret_cast<HostSysUnlink>(HostOriginalSyscall("unlink"));
    if (stat(name, &named) != 0 || !busyAfterClose) {
        // Only an open file is refused then: look through our own descriptors.
        bool open = false;
        for (int fd = 0; fd < 1024 && stat(name, &named) == 0; fd++) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino) open = true;
        }
        if (!open) return real(name);
    }
    errno = EBUSY;
    return -1;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    for (dirent* e; d && (e = readdir(d));)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The new file is made under a temporary name and linked in: where the
// share keeps that name while the file is open, it goes at the close, and
// one that cannot go at all is named for the user.
TEST_F(HostSeam, ANewFilesTemporaryNameGoesAtItsCloseOrIsNamed) {
    struct Case {
        bool busyAfterClose;
        bool left;
    } cases[] = {{false, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busyAfterClose);
        TempDir share{"tarvel-seam-busy"};
        busyAfterClose = c.busyAfterClose;
        ASSERT_EQ(HostSetSyscall("unlink", HostSyscallOf<HostSysUnlink>(BusyUnlink)), 0);
        std::string made = share.path + "/NEW.LCK";
        int err = 0;
        ::testing::internal::CaptureStderr();
        int nfd = HostOpen(made.c_str(),
                           HOST_READ | HOST_WRITE | HOST_CREATE | HOST_EXCLUSIVE | HOST_DENY_WRITE, &err);
        ASSERT_GE(nfd, 0) << err;
        EXPECT_EQ(HostWrite(nfd, "x", 1, &err), 1);
        std::vector<std::string> whileOpen = Names(share.path);
        EXPECT_EQ(HostClose(nfd, &err), 0) << err;
        std::string said = ::testing::internal::GetCapturedStderr();
        HostSetSyscall("unlink", nullptr);
        ASSERT_EQ(whileOpen.size(), 2u) << "the share kept the temporary name while the file was open";
        std::string temp = share.path + "/" + whileOpen[0];
        EXPECT_EQ(whileOpen[1], "NEW.LCK");
        if (c.left) {
            EXPECT_EQ(Names(share.path), whileOpen);
            EXPECT_EQ(said, std::string(program_invocation_short_name) + ": " + temp +
                                ": the file system refused to remove this temporary name (Device or resource "
                                "busy); remove it by hand\n");
        } else {
            EXPECT_EQ(Names(share.path), std::vector<std::string>{"NEW.LCK"});
            EXPECT_EQ(said, "");
        }
        unlink(temp.c_str());
    }
}

}  // namespace
