// The OS/2 stand-in's calls: what DosOpen does and says, the combined lock
// call, the keyboard record, and its C library's error mapping.
#include "os/os2/os2.h"

#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/host/child.h"
#include "tests/support/temp_dir.h"

namespace {

class Os2Test : public ::testing::Test {
  protected:
    off_t SizeOf(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    TempDir tmp{"tarvel-os2"};
    std::string dir = tmp.path;
};

TEST_F(Os2Test, DosOpenActionsAndReturnCodes) {
    std::string p = dir + "/F.DAT";
    // The low digit of flags says what to do with an existing file (1 open, 2 replace, 0 fail) and
    // the next digit whether to create a missing one. So 0012h creates or replaces, 0010h creates
    // only, and 0000h allows nothing.
    struct Step {
        const char* name;
        std::string path;
        uint16_t flags, mode;
        uint16_t rc, action;
        off_t sizeAtOpen;  // each successful open then writes 3 bytes
    };
    // The rows on F.DAT build on each other: it is missing at first, then created at size 0 and
    // given 3 bytes, so the plain open finds 3 and the replacing open 0 again. In mode, C2h is
    // read/write sharing with all, 92h read/write denying all, 91h write-only denying all; 02h has
    // no sharing value and is refused.
    const Step steps[] = {
        {"open missing", p, 0x0001, 0x20C2, OS2_OPEN_FAILED, 0, 0},
        {"open in missing directory", dir + "/NODIR/F.DAT", 0x0001, 0x20C2, OS2_PATH_NOT_FOUND, 0, 0},
        {"create in missing directory", dir + "/NODIR/F.DAT", 0x0012, 0x2092, OS2_PATH_NOT_FOUND, 0, 0},
        {"create new", p, 0x0012, 0x2092, 0, OS2_FILE_CREATED, 0},
        {"create only, exists", p, 0x0010, 0x2092, OS2_OPEN_FAILED, 0, 0},
        {"open existing, write-only", p, 0x0001, 0x2091, 0, OS2_FILE_EXISTED, 3},
        {"replace existing, DOS path", dir + "\\F.DAT", 0x0012, 0x2092, 0, OS2_FILE_TRUNCATED, 0},
        {"no action at all", p, 0x0000, 0x20C2, OS2_INVALID_PARAMETER, 0, 0},
        {"compatibility sharing", p, 0x0001, 0x2002, OS2_INVALID_PARAMETER, 0, 0},
        {"a directory", dir, 0x0001, 0x20C2, OS2_ACCESS_DENIED, 0, 0},
        {"a read-only file for writing", dir + "/RO.DAT", 0x0001, 0x20C2, OS2_ACCESS_DENIED, 0, 0},
        {"replace a read-only file", dir + "/RO.DAT", 0x0012, 0x2092, OS2_ACCESS_DENIED, 0, 0},
        {"a file held deny-all", dir + "/HELD.DAT", 0x0001, 0x20C2, OS2_SHARING_VIOLATION, 0, 0},
        {"replace a file held deny-all", dir + "/HELD.DAT", 0x0012, 0x2092, OS2_SHARING_VIOLATION, 0, 0},
    };
    FILE* ro = std::fopen((dir + "/RO.DAT").c_str(), "wb");
    ASSERT_NE(ro, nullptr);
    std::fclose(ro);
    ASSERT_EQ(chmod((dir + "/RO.DAT").c_str(), 0444), 0);
    uint16_t held = 0, heldAction = 0;
    // Held open until after the loop: the two HELD.DAT rows get their sharing violation from this
    // deny-all handle.
    ASSERT_EQ(DosOpen((dir + "/HELD.DAT").c_str(), &held, &heldAction, 0, 0, 0x0012, 0x2091, 0), 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        uint16_t h = 0, action = 0;
        uint16_t rc = DosOpen(s.path.c_str(), &h, &action, 0, 0, s.flags, s.mode, 0);
        EXPECT_EQ(rc, s.rc);
        // A refused open gives no handle to write to or close, and its action and size columns are
        // not looked at.
        if (rc != 0) continue;
        EXPECT_EQ(action, s.action);
        // Taken before the write below, so it shows whether the open itself kept or emptied the
        // file. The rows that succeed all name F.DAT, one of them in DOS style.
        EXPECT_EQ(SizeOf(p), s.sizeAtOpen);
        uint16_t n = 0;
        EXPECT_EQ(DosWrite(h, "xyz", 3, &n), 0);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(DosClose(h), 0);
    }
    // Still 3 after three writes of 3 bytes: each open starts at offset 0, so the second write
    // went over the first, and the third followed a truncation.
    EXPECT_EQ(SizeOf(p), 3);
    EXPECT_EQ(DosClose(held), 0);
}

TEST_F(Os2Test, FileLocksUnlockThenLockInOneCall) {
    std::string p = dir + "/F.DAT";
    uint16_t h = 0, action = 0;
    ASSERT_EQ(DosOpen(p.c_str(), &h, &action, 0, 0, 0x0012, 0x2092, 0), 0);
    Os2FileLock one{1, 1}, two{2, 1}, bad{-1, 1};
    // The second argument is the range to unlock and the third the range to lock; null skips that
    // half.
    EXPECT_EQ(DosFileLocks(h, nullptr, &one), 0);
    EXPECT_EQ(DosFileLocks(h, nullptr, &one), OS2_LOCK_VIOLATION);
    EXPECT_EQ(DosFileLocks(h, &one, &two), 0);  // moves the lock from byte 1 to byte 2
    // Succeeds because the combined call above released byte 1.
    EXPECT_EQ(DosFileLocks(h, nullptr, &one), 0);
    EXPECT_EQ(DosFileLocks(h, &two, nullptr), 0);
    EXPECT_EQ(DosFileLocks(h, &two, nullptr), OS2_LOCK_VIOLATION);
    EXPECT_EQ(DosFileLocks(h, nullptr, &bad), OS2_INVALID_PARAMETER);
    uint32_t pos = 7;
    EXPECT_EQ(DosChgFilePtr(h, -1, 0, &pos), OS2_NEGATIVE_SEEK);
    EXPECT_EQ(DosChgFilePtr(999, 0, 0, &pos), OS2_INVALID_HANDLE);
    EXPECT_EQ(DosBufReset(h), 0);
    // FFFFh stands for all open files in this call, so it is no invalid handle.
    EXPECT_EQ(DosBufReset(0xFFFF), 0);
    EXPECT_EQ(DosClose(h), 0);
    EXPECT_EQ(DosClose(h), OS2_INVALID_HANDLE);
}

// The date comes from the host's clock, the time of day from its time
// source: both replaceable, so midnight and a new year can be reached.
struct tm* NewYearsEve(const time_t*, struct tm* out) {
    std::memset(out, 0, sizeof *out);
    out->tm_mday = 31;
    out->tm_mon = 11;
    out->tm_year = 1993 - 1900;
    out->tm_wday = 5;
    out->tm_gmtoff = 3600;
    return out;
}
// One hundredth short of a day's 8640000, that is 23:59:59.99.
int32_t JustBeforeMidnight() { return 8639999; }

TEST(Os2Clock, DateAndTimeComeFromTheHostClock) {
    HostSetSyscall("localtime_r", HostSyscallOf<HostSysLocaltime>(NewYearsEve));
    HostSetTimeOfDaySource(JustBeforeMidnight);
    Os2DateTime dt{};
    EXPECT_EQ(DosGetDateTime(&dt), 0);
    // Both sources go back before the checks.
    HostResetSyscalls();
    HostSetTimeOfDaySource(nullptr);
    EXPECT_EQ(dt.hours, 23);
    EXPECT_EQ(dt.minutes, 59);
    EXPECT_EQ(dt.seconds, 59);
    EXPECT_EQ(dt.hundredths, 99);
    EXPECT_EQ(dt.day, 31);
    EXPECT_EQ(dt.month, 12);
    EXPECT_EQ(dt.year, 1993);
    EXPECT_EQ(dt.weekday, 5);
    // 3600 seconds east is 60 minutes east, and the sign turns because this field counts westward.
    EXPECT_EQ(dt.timezone, -60);  // minutes west of UTC
}

TEST(Os2Errors, LibraryMapsReturnCodes) {
    const struct {
        unsigned rc;
        int mapped;
    } cases[] = {
        {OS2_FILE_NOT_FOUND, 2},  {OS2_PATH_NOT_FOUND, 2},
        {OS2_OPEN_FAILED, 2},     {OS2_TOO_MANY_OPEN_FILES, 24},
        {OS2_ACCESS_DENIED, 13},  {OS2_SHARING_VIOLATION, 13},
        {OS2_LOCK_VIOLATION, 13}, {OS2_INVALID_HANDLE, 9},
        {OS2_NEGATIVE_SEEK, 22},  {999, 22},
    };
    for (const auto& c : cases) {
        // Cleared so that a value left by the row before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(Os2MapErrno(c.rc), c.mapped) << c.rc;
        EXPECT_EQ(errno, c.mapped) << c.rc;
    }
}

TEST(Os2Keyboard, PeekRecordAndNoWaitRead) {
    ChildResult r = RunChild(
        [] {
            Os2KeyInfo k{};
            // Comes before the ready signal, so the parent has not typed yet and the read must
            // return at once with status 00.
            KbdCharIn(&k, OS2_IO_NOWAIT, 0);
            std::printf("%02X ", k.fbStatus);  // nothing typed: no character
            ChildSignalReady();
            for (int i = 0; i < 5000; ++i) {
                // Peeking leaves the key in place, so the KbdCharIn after the loop reports the
                // same E0 51 40.
                KbdPeek(&k, 0);
                if (k.fbStatus & OS2_KBD_FINAL_CHAR) break;
                usleep(1000);
            }
            std::printf("%02X %02X %02X ", k.chChar, k.chScan, k.fbStatus);
            KbdCharIn(&k, OS2_IO_NOWAIT, 0);
            std::printf("%02X %02X %02X ", k.chChar, k.chScan, k.fbStatus);
            // The record still holds status 40h from the read; 00 shows that the key was taken and
            // that an empty peek clears the status.
            KbdPeek(&k, 0);
            std::printf("%02X\n", k.fbStatus);
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "\x1b[6~", 4), 4);
        });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "00 E0 51 40 E0 51 40 00\n");
}

// The key record's time stamp is the time of day of a key. A program peeks
// between its lock cycles; a peek that finds nothing must not read the
// clock (and convert to local time) every time.
int clockReads;
int32_t CountedClock() {
    ++clockReads;
    return 123456;
}

TEST(Os2Keyboard, PeekReadsTheClockOnlyForAWaitingKey) {
    ChildResult r = RunChild(
        [] {
            HostSetTimeOfDaySource(CountedClock);
            Os2KeyInfo k{};
            // A hundred peeks with nothing typed must leave both the count and the time stamp at
            // 0.
            for (int i = 0; i < 100; ++i) KbdPeek(&k, 0);
            std::printf("%d %u ", clockReads, (unsigned)k.time);
            ChildSignalReady();
            // Stops at the first peek that finds the key, so the clock has been read exactly once
            // however many empty peeks came before.
            for (int i = 0; i < 5000 && !(k.fbStatus & OS2_KBD_FINAL_CHAR); ++i) {
                KbdPeek(&k, 0);
                if (!(k.fbStatus & OS2_KBD_FINAL_CHAR)) usleep(1000);
            }
            // The stamp is in milliseconds: 123456 hundredths become 1234560.
            std::printf("%02X %d %u\n", k.chChar, clockReads, (unsigned)k.time);
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "x", 1), 1);
        });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 0 78 1 1234560\n");
}

}  // namespace
