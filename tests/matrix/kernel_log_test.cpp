// The workstations' kernel logs: which lines say a lock was lost or a lock
// request failed, and which of them are new since the first read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tarvelrun/driver.h"

namespace {

struct LineCase {
    const char* line;
    KernelWord word;
    const char* message;
};

TEST(KernelLog, LinesThatSayALockWasLostOrRefusedAreToldFromTheRest) {
    const LineCase cases[] = {
        // NFSv4 after a server's restart or an expired lease.
        {"[  812.345678] NFS: 10.207.0.2: lost 1 locks", KERNEL_LOST, "NFS: 10.207.0.2: lost 1 locks"},
        {"[    5.000000] NFS: nas.example: lost 12 locks\r", KERNEL_LOST, "NFS: nas.example: lost 12 locks"},
        {"NFS: 10.207.0.2: lost 1 locks", KERNEL_LOST, "NFS: 10.207.0.2: lost 1 locks"},
        {"[ 9.2] NFS: nfs4_reclaim_open_state: Lock reclaim failed!", KERNEL_LOST,
         "NFS: nfs4_reclaim_open_state: Lock reclaim failed!"},
        // NLM after a server's reboot.
        {"[ 9.1] lockd: failed to reclaim lock for pid 1234 (errno -37, status 0)", KERNEL_LOST,
         "lockd: failed to reclaim lock for pid 1234 (errno -37, status 0)"},
        // SMB after a reconnect.
        {"[ 9.3] CIFS: VFS: \\\\10.207.0.2 Push locks rc = -13", KERNEL_LOST,
         "CIFS: VFS: \\\\10.207.0.2 Push locks rc = -13"},
        {"[ 9.4] CIFS: VFS: cifs_setlk failed rc=-5", KERNEL_FAILED, "CIFS: VFS: cifs_setlk failed rc=-5"},
        // A server that is slow or away, but whose client keeps its locks.
        {"[ 9.5] nfs: server 10.207.0.2 not responding, still trying", KERNEL_NONE, nullptr},
        {"[ 9.6] lockd: server 10.207.0.2 not responding, still trying", KERNEL_NONE, nullptr},
        {"[ 9.7] CIFS: VFS: \\\\10.207.0.2 Send error in read = -13", KERNEL_NONE, nullptr},
        {"[ 9.8] CIFS: Status code returned 0xc0000054 STATUS_FILE_LOCK_CONFLICT", KERNEL_NONE, nullptr},
        // Not the NFS client's count, and not a count at all.
        {"[ 9.9] EXT4-fs (vda): lost 3 locks", KERNEL_NONE, nullptr},
        {"[10.0] NFS: 10.207.0.2: lost locks", KERNEL_NONE, nullptr},
        {"", KERNEL_NONE, nullptr},
    };
    for (const LineCase& lc : cases) {
        SCOPED_TRACE(lc.line);
        std::string message;
        EXPECT_EQ(KernelLockLine(lc.line, message), lc.word);
        if (lc.message) { EXPECT_EQ(message, lc.message); }
    }
}

TEST(KernelLog, OnlyWhatCameAfterTheFirstReadCountsAndRepeatsAreCountedOnce) {
    const std::string before =
        "[    1.0] Linux version 6.1.0\n"
        "[    2.0] NFS: 10.207.0.2: lost 1 locks\n"
        "[    3.0] nfs: server 10.207.0.2 OK\n";
    // The ring lost its oldest line; the old loss is still there and is not
    // new; the new lines come with and without a line end at the close.
    const std::string after =
        "[    2.0] NFS: 10.207.0.2: lost 1 locks\n"
        "[    3.0] nfs: server 10.207.0.2 OK\n"
        "[   40.0] NFS: 10.207.0.2: lost 2 locks\n"
        "[   41.0] CIFS: VFS: cifs_setlk failed rc=-5\n"
        "[   41.5] CIFS: VFS: cifs_setlk failed rc=-5\n"
        "[   42.0] nfs: server 10.207.0.2 not responding, still trying\n"
        "[   43.0] CIFS: VFS: cifs_setlk failed rc=-5";
    KernelLog log;
    KernelLockLines(before, after, log);
    EXPECT_EQ(log.lost, std::vector<std::string>{"NFS: 10.207.0.2: lost 2 locks"});
    EXPECT_EQ(log.lostCount, 2);
    EXPECT_EQ(log.failed, std::vector<std::string>{"CIFS: VFS: cifs_setlk failed rc=-5 (3 times)"});
    EXPECT_EQ(log.failedCount, 3);

    // A log without time stamps: a line already there once and now twice
    // is one new line.
    KernelLog plain;
    KernelLockLines("NFS: srv: lost 1 locks\n", "NFS: srv: lost 1 locks\nNFS: srv: lost 1 locks\n", plain);
    EXPECT_EQ(plain.lost, std::vector<std::string>{"NFS: srv: lost 1 locks"});
    EXPECT_EQ(plain.lostCount, 1);
}

TEST(KernelLog, AClientThatLogsEveryRefusalKeepsTenMessagesButCountsThemAll) {
    std::string after;
    for (int i = 0; i < 25; i++) after += "CIFS: VFS: cifs_setlk failed rc=-" + std::to_string(i + 1) + "\n";
    KernelLog log;
    KernelLockLines("", after, log);
    EXPECT_EQ(log.failed.size(), 10U);
    EXPECT_EQ(log.failed.front(), "CIFS: VFS: cifs_setlk failed rc=-1");
    EXPECT_EQ(log.failedCount, 25);
}

}  // namespace
