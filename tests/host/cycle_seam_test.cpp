// Whole lock cycles of the engine on TarvelD's and TarvelO's services, on a
// file system whose locks do nothing, made at the host layer's boundary.
// Every cycle's second lock is then granted, and every one must be counted
// and logged: the layers between the file system and the counter may not
// answer for it.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "log/log.h"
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

} // namespace
