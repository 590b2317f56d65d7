// Whole lock cycles of the engine on TarvelD's and TarvelO's services, on a
// file system whose locks do nothing, made at the host layer's boundary.
// Every cycle's second lock is then granted, and every one must be counted
// and logged: the layers between the file system and the counter may not
// answer for it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "log/counters.h"
#include "log/log.h"
#include "os/host/host.h"
#include "os/host/syscalls.h"
#include "platform/services.h"
#include "tests/support/harness.h"

namespace {

int GrantEverything(int, int cmd, struct flock* fl) {
    if (cmd == F_OFD_GETLK) fl->l_type = F_UNLCK;
    return 0;
}

int CountOf(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& line : lines)
        if (line.size() > 25 && line.compare(25, std::string::npos, text) == 0) ++n;
    return n;
}

TEST(CycleOnLocksThatDoNothing, EverySecondLockIsCountedAndLogged) {
    ResetEngineState(&consoleProgram);
    std::string path = TestTempDir() + "/LOCKTST.LCK";
    remove(path.c_str());
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(path.c_str(), &fh), 0);
    testSecondLock = 1;
    ASSERT_EQ(HostSetSyscall("fcntl", HostSyscallOf<HostSysFcntl>(GrantEverything)), 0);
    const int cycles = 200;
    for (int i = 0; i < cycles; ++i) ::TestBody(fh);
    HostResetSyscalls();
    CloseFile(fh);
    EXPECT_EQ(loopCount, cycles);
    EXPECT_EQ(secondLockError, cycles);
    EXPECT_EQ(lockContention, 0);
    EXPECT_EQ(unlockError, 0);
    EXPECT_EQ(spinLock, 0);
    EXPECT_EQ(CountOf(LogLines(), "Second lock returned success 1"), cycles);
}

// A write-out that the file system refuses (a network file system's delayed
// write error comes back from fsync, once) is one log line per failure, made
// at the host's fdatasync; the cycle goes on and no counter moves.
int syncCalls;    // fdatasync calls so far
int syncFailsAt;  // the call that fails (1 = the first), 0 for every call

int SyncFails(int) {
    ++syncCalls;
    if (syncFailsAt != 0 && syncCalls != syncFailsAt) return 0;
    errno = EIO;
    return -1;
}

// The seek to offset 0 of the first validation is refused once, so that the
// retrying seek pauses, and its pause's write-out is the one that fails.
int seeksToRefuse;
off_t SeekRefusedOnce(int fd, off_t offset, int whence) {
    if (offset == 0 && whence == SEEK_SET && seeksToRefuse > 0) {
        --seeksToRefuse;
        errno = EIO;
        return -1;
    }
    return reinterpret_cast<HostSysLseek>(HostOriginalSyscall("lseek"))(fd, offset, whence);
}

int32_t quickHundredths;
int32_t QuickTimeOfDay(void) { return quickHundredths += 10; }
void Sleepless(uint32_t) {}

TEST(CycleOnFailingWriteOut, EveryFailedFlushIsOneLogLineAndNothingElse) {
    const struct {
        const char* name;
        int failsAt;
        bool seekRefused;
        int cycles, lines;
    } cases[] = {
        // Lock and unlock each begin with a write-out: two a cycle.
        {"TheThirdFails", 3, false, 4, 1},
        {"EveryOneFails", 0, false, 3, 6},
        // Met in the pause of the retrying seek, told by the unlock's flush.
        {"InTheRetryingSeeksPause", 2, true, 1, 1},
    };
    HostSetTimeOfDaySource(QuickTimeOfDay);
    HostSetSleepSource(Sleepless);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEngineState(&consoleProgram);
        std::string path = TestTempDir() + "/LOCKTST.LCK";
        remove(path.c_str());
        int16_t fh = -1;
        ASSERT_EQ(MakeNewFile(path.c_str(), &fh), 0);
        syncCalls = 0;
        syncFailsAt = c.failsAt;
        seeksToRefuse = c.seekRefused ? 1 : 0;
        ASSERT_EQ(HostSetSyscall("fdatasync", HostSyscallOf<HostSysFdatasync>(SyncFails)), 0);
        ASSERT_EQ(HostSetSyscall("lseek", HostSyscallOf<HostSysLseek>(SeekRefusedOnce)), 0);
        for (int i = 0; i < c.cycles; ++i) ::TestBody(fh);
        HostResetSyscalls();
        CloseFile(fh);
        EXPECT_EQ(CountOf(LogLines(), "Flush failed"), c.lines);
        EXPECT_EQ(LogLines().size(), (size_t)c.lines) << "no other line";
        EXPECT_EQ(loopCount, c.cycles);
        for (int32_t* counter : counterValue) {
            if (counter != &loopCount) { EXPECT_EQ(*counter, 0); }
        }
    }
    HostSetTimeOfDaySource(nullptr);
    HostSetSleepSource(nullptr);
}

// A test file that cannot be filled is not left behind: every copy after
// this one would refuse it for its missing version record. Made on each
// console platform with the host's writes and seeks failing underneath, in
// both forms of the creation.
int writesLeft;  // writes to the test file that still work, -1 for all
int shortWrite;  // bytes the failing write still takes, or 0 to fail it

bool IsTestFile(int fd) {
    if (fd < 3) return false;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strstr(target, "/full/") != nullptr;
}

ssize_t FullDisk(int fd, const void* buffer, size_t size) {
    auto write = reinterpret_cast<HostSysWrite>(HostOriginalSyscall("write"));
    if (!IsTestFile(fd) || writesLeft != 0) {
        if (IsTestFile(fd) && writesLeft > 0) --writesLeft;
        return write(fd, buffer, size);
    }
    if (shortWrite > 0 && size > (size_t)shortWrite) {
        writesLeft = -1;  // the rest fails outright
        shortWrite = 0;
        return write(fd, buffer, (size_t)shortWrite);
    }
    errno = ENOSPC;
    return -1;
}

off_t SeekFails(int fd, off_t offset, int whence) {
    if (IsTestFile(fd)) {
        errno = EIO;
        return -1;
    }
    return reinterpret_cast<HostSysLseek>(HostOriginalSyscall("lseek"))(fd, offset, whence);
}

std::string Listing(const std::string& dir) {
    std::string names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names += std::string(e->d_name) + " ";
        closedir(d);
    }
    return names;
}

// The pauses of the retrying seek pass at once: a clock that moves a pause
// on at every look, and a sleep that returns.
int32_t fakeHundredths;
int32_t QuickClock(void) { return fakeHundredths += 10; }
void NoSleep(uint32_t) {}

TEST(FailedCreation, AFileThatCannotBeFilledIsDeletedAgain) {
    const struct {
        const char* name;
        const char* call;
        HostSyscallPtr replacement;
        int writesLeft, shortWrite;
        int console;  // what the console form returns
    } cases[] = {
        {"EveryWriteFails", "write", HostSyscallOf<HostSysWrite>(FullDisk), 0, 0, 103},
        {"FullAfterTenRecords", "write", HostSyscallOf<HostSysWrite>(FullDisk), 10, 0, 103},
        {"ShortWriteThenFull", "write", HostSyscallOf<HostSysWrite>(FullDisk), 3, 17, 103},
        {"SeekToTheStartFails", "lseek", HostSyscallOf<HostSysLseek>(SeekFails), -1, 0, -1},
    };
    HostSetTimeOfDaySource(QuickClock);
    HostSetSleepSource(NoSleep);
    std::string dir = TestTempDir() + "/full";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/LOCKTST.LCK";
    for (const auto& c : cases) {
        for (const ProgramDescriptor* program : {&consoleProgram, &windowedProgram}) {
            SCOPED_TRACE(std::string(c.name) + (program == &consoleProgram ? " console" : " windowed"));
            ResetEngineState(program);
            remove(path.c_str());
            writesLeft = c.writesLeft;
            shortWrite = c.shortWrite;
            ASSERT_EQ(HostSetSyscall(c.call, c.replacement), 0);
            int16_t fh = 0;
            int result =
                program == &consoleProgram ? MakeNewFile(path.c_str(), &fh) : MakeNewFile(path.c_str());
            HostResetSyscalls();
            EXPECT_EQ(result, program == &consoleProgram ? c.console : -1);
            EXPECT_EQ(Listing(dir), "") << "nothing is left in the folder";
            // The next copy makes the file whole.
            ResetEngineState(&consoleProgram);
            fh = -1;
            ASSERT_EQ(MakeNewFile(path.c_str(), &fh), 0);
            CloseFile(fh);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 2086);
        }
    }
    HostSetTimeOfDaySource(nullptr);
    HostSetSleepSource(nullptr);
    remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
