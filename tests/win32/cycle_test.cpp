// Whole lock cycles of the engine on TarvelD's or TarvelO's services over
// the Win32 host layer, with the layer's calls replaced at its boundary: a
// file system whose locks grant everything, and one whose writes fail as a
// full disk does. What the engine counts and logs must be what the system
// did; the layers between may not answer for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "log/counters.h"
#include "log/log.h"
#include "os/host/win32/syscalls.h"
#include "platform/services.h"

namespace {

[[noreturn]] void NoVersionWarning(void) {
    std::fprintf(stderr, "unexpected version warning\n");
    std::abort();
}
void Nothing(void) {}

const ProgramDescriptor program16 = {
    "TarvelD ",      "v1.10 ",         "Revision 13 ", "DOS",   "Copyright",
    FLAVOUR_CONSOLE, NoVersionWarning, Nothing,        Nothing,
};

std::string dir;

void Reset() {
    for (int32_t* counter : counterValue) *counter = 0;
    std::snprintf(workstatID, sizeof workstatID, "DOSLAB1");
    std::snprintf(gTestFileName, sizeof gTestFileName, "%s\\LOCKTST.LCK", dir.c_str());
    std::snprintf(gLogFileName, sizeof gLogFileName, "%s\\TEST.LOG", dir.c_str());
    std::remove(gTestFileName);
    std::remove(gLogFileName);
    testSecondLock = 1;
    forceRandomErrors = 0;
    logWriteError = 0;
    InitializeFileData();
    SetProgram(&program16);
}

int Lines(const std::string& text) {
    std::ifstream in(gLogFileName, std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // The log stores its line ends as CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 25 && line.compare(25, std::string::npos, text) == 0) ++n;
    }
    return n;
}

BOOL WINAPI GrantsEverything(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) { return TRUE; }
BOOL WINAPI UnlocksEverything(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED) { return TRUE; }

TEST(Win32Cycle, OnLocksThatDoNothingEverySecondLockIsCountedAndLogged) {
    Reset();
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(gTestFileName, &fh), 0);
    ASSERT_EQ(HostSetSyscall("LockFileEx", HostSyscallOf<HostSysLockFileEx>(GrantsEverything)), 0);
    ASSERT_EQ(HostSetSyscall("UnlockFileEx", HostSyscallOf<HostSysUnlockFileEx>(UnlocksEverything)), 0);
    const int cycles = 200;
    for (int i = 0; i < cycles; ++i) ::TestBody(fh);
    HostResetSyscalls();
    CloseFile(fh);
    EXPECT_EQ(loopCount, cycles);
    EXPECT_EQ(secondLockError, cycles);
    EXPECT_EQ(lockContention, 0);
    EXPECT_EQ(unlockError, 0);
    EXPECT_EQ(Lines("Second lock returned success 1"), cycles);
}

// The same cycles on the system's own locks: every second lock refused.
TEST(Win32Cycle, OnTheSystemsLocksSecondLocksAreRefused) {
    Reset();
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(gTestFileName, &fh), 0);
    for (int i = 0; i < 50; ++i) ::TestBody(fh);
    CloseFile(fh);
    EXPECT_EQ(loopCount, 50);
    EXPECT_EQ(secondLockError, 0);
    EXPECT_EQ(unlockError, 0);
}

int writes;
BOOL WINAPI FullAfterTen(HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED ov) {
    if (++writes > 10) {
        *put = 0;
        SetLastError(ERROR_HANDLE_DISK_FULL);
        return FALSE;
    }
    return reinterpret_cast<HostSysWriteFile>(HostOriginalSyscall("WriteFile"))(h, b, n, put, ov);
}

TEST(Win32Cycle, AFullDiskIsAWriteErrorOfTheCycle) {
    Reset();
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(gTestFileName, &fh), 0);
    writes = 0;
    ASSERT_EQ(HostSetSyscall("WriteFile", HostSyscallOf<HostSysWriteFile>(FullAfterTen)), 0);
    for (int i = 0; i < 20; ++i) ::TestBody(fh);
    HostResetSyscalls();
    CloseFile(fh);
    EXPECT_GT(writeError, 0);
    EXPECT_GT(signatureWriteFailed + restoreWriteFailed, 0);
    EXPECT_EQ(readbackCheckError, 0);  // a write that failed is not read back as good
}

// A write-out that the system refuses (a network share's lost delayed
// write) is one log line per failure, and nothing is counted for it. Lock
// and unlock each begin with one: the third call is the second cycle's lock.
int flushes;
BOOL WINAPI ThirdFlushFails(HANDLE h) {
    if (++flushes == 3) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    return reinterpret_cast<HostSysFlushFileBuffers>(HostOriginalSyscall("FlushFileBuffers"))(h);
}

TEST(Win32Cycle, AFailedWriteOutIsOneLogLine) {
    Reset();
    testSecondLock = 0;
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(gTestFileName, &fh), 0);
    flushes = 0;
    ASSERT_EQ(HostSetSyscall("FlushFileBuffers", HostSyscallOf<HostSysFlushFileBuffers>(ThirdFlushFails)), 0);
    for (int i = 0; i < 4; ++i) ::TestBody(fh);
    HostResetSyscalls();
    CloseFile(fh);
    EXPECT_EQ(Lines("Flush failed"), 1);
    EXPECT_EQ(loopCount, 4);
    for (int32_t* counter : counterValue) {
        if (counter != &loopCount) { EXPECT_EQ(*counter, 0); }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    dir = std::string(temp) + "tarvel-cycle-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    int r = RUN_ALL_TESTS();
    std::remove((dir + "\\LOCKTST.LCK").c_str());
    std::remove((dir + "\\TEST.LOG").c_str());
    RemoveDirectoryA(dir.c_str());
    return r;
}
