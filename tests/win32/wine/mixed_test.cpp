// Windows programs under Wine and Linux programs on one file: a byte that
// one side locks is refused to the other, both ways, and a Linux TarvelD
// and a TarvelD.exe cycling together on one test file run clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/wine/wine_harness.h"

namespace {

constexpr int kWait = 60000;

// An open-file-description lock of one byte, as the Linux host layer takes
// them: 0, or the errno.
int LinuxLock(int fd, off_t offset, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

class WineAndLinux : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    }
    TempDir tmp{"tarvel-wine-mixed"};
    std::string dir = tmp.path;
};

TEST_F(WineAndLinux, ALockedByteIsRefusedToTheOtherSideBothWays) {
    const std::string file = dir + "/shared.dat";
    WriteFile(file, std::string(16, 'x'));
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // Wine holds byte 1: Linux is refused it, not byte 2.
    {
        WineProgram holder;
        ASSERT_TRUE(SpawnWine(holder, Win64File("tests/win32/win32_host_tests.exe"),
                              {"hold", WinePath(file), "1", "1"}, dir));
        ASSERT_TRUE(WaitForScreen(holder, "held\n", kWait)) << holder.output << holder.terminal;
        EXPECT_EQ(LinuxLock(fd, 1, F_WRLCK), EAGAIN);
        EXPECT_EQ(LinuxLock(fd, 2, F_WRLCK), 0);
        EXPECT_EQ(LinuxLock(fd, 2, F_UNLCK), 0);
        TypeKeys(holder, "\r");
        ASSERT_TRUE(WaitForEnd(holder, kWait));
        EXPECT_TRUE(WIFEXITED(holder.status) && WEXITSTATUS(holder.status) == 0);
    }
    // Released with the Windows program's handle: Linux gets it now.
    EXPECT_EQ(LinuxLock(fd, 1, F_WRLCK), 0);
    // Linux holds byte 1: the Windows program is refused with the lock
    // violation (errno EAGAIN, Win32 error 33), and gets byte 3.
    WineProgram refused;
    ASSERT_TRUE(SpawnWine(refused, Win64File("tests/win32/win32_host_tests.exe"),
                          {"hold", WinePath(file), "1", "1"}, dir));
    ASSERT_TRUE(WaitForEnd(refused, kWait));
    EXPECT_EQ(refused.output, "refused " + std::to_string(11) + " 33\n") << refused.terminal;
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1);
    WineProgram other;
    ASSERT_TRUE(SpawnWine(other, Win64File("tests/win32/win32_host_tests.exe"),
                          {"hold", WinePath(file), "3", "1"}, dir));
    ASSERT_TRUE(WaitForScreen(other, "held\n", kWait)) << other.output;
    TypeKeys(other, "\r");
    ASSERT_TRUE(WaitForEnd(other, kWait));
    close(fd);
}

// Both answer the questions with their own log and ID and the default test
// file in the shared folder, cycle together for a few seconds and are ended
// with a key: no counter that shows broken locking moves in either log,
// both ran cycles, and the test file is as it was.
TEST_F(WineAndLinux, LinuxTarvelDAndTarvelDExeCycleCleanOnOneFile) {
    PtyProgram linuxCopy;
    WineProgram wineCopy;
    ASSERT_TRUE(Spawn(linuxCopy, tarvelD.exe, dir));
    ASSERT_TRUE(SpawnWine(wineCopy, Win64File("zip/TarvelD.exe"), {}, dir));
    ConsoleSettings linuxSettings, wineSettings;
    linuxSettings.logPath = "LINUX.LOG";
    linuxSettings.id = "L";
    wineSettings.logPath = "WINE.LOG";
    wineSettings.id = "W";
    std::vector<ConsoleAnswer> l = ConsoleAnswers(linuxSettings), w = ConsoleAnswers(wineSettings);
    size_t lSeen = 0, wSeen = 0;
    for (size_t i = 0; i < l.size(); i++) {
        ASSERT_TRUE(WaitForOutput(linuxCopy, l[i].prompt, kWait, lSeen)) << linuxCopy.output;
        lSeen = linuxCopy.output.find(l[i].prompt, lSeen) + l[i].prompt.size();
        SendKeys(linuxCopy, l[i].keys);
        ASSERT_TRUE(WaitForScreen(wineCopy, w[i].prompt, kWait, wSeen)) << wineCopy.output;
        wSeen = wineCopy.output.find(w[i].prompt, wSeen) + w[i].prompt.size();
        TypeKeys(wineCopy, w[i].keys);
    }
    ASSERT_TRUE(WaitForOutput(linuxCopy, "Press any key to terminate.", kWait, lSeen));
    ASSERT_TRUE(WaitForScreen(wineCopy, "Press any key to terminate.", kWait, wSeen));
    for (int i = 0; i < 60; i++) {  // six seconds, both screens drained
        Pump({&linuxCopy}, 50);
        Drain({&wineCopy}, 50);
    }
    SendKeys(linuxCopy, "q");
    TypeKeys(wineCopy, "q");
    ASSERT_TRUE(WaitForExit(linuxCopy, kWait));
    ASSERT_TRUE(WaitForEnd(wineCopy, kWait));
    EXPECT_TRUE(WIFEXITED(linuxCopy.status) && WEXITSTATUS(linuxCopy.status) == 0);
    EXPECT_TRUE(WIFEXITED(wineCopy.status) && WEXITSTATUS(wineCopy.status) == 0);

    for (const char* log : {"LINUX.LOG", "WINE.LOG"}) {
        SCOPED_TRACE(log);
        std::string text = ReadFile(dir + "/" + log);
        std::map<std::string, long> counters = LastLogCounters(text);
        ASSERT_FALSE(counters.empty()) << text;
        EXPECT_GT(counters[reportLabels[static_cast<size_t>(CounterIndex("loopCount"))]], 0);
        // No sign of broken locking, whichever counter would show it.
        for (int i = 0; i < COUNTER_COUNT; i++) {
            if (counterTable[i].brokenLocking) {
                EXPECT_EQ(counters[reportLabels[static_cast<size_t>(i)]], 0) << counterTable[i].name;
            }
        }
        EXPECT_EQ(CountEventLines(text, "Signature error"), 0);
        RecordProperty(
            std::string(log) + "_loops",
            static_cast<int>(counters[reportLabels[static_cast<size_t>(CounterIndex("loopCount"))]]));
        RecordProperty(
            std::string(log) + "_contentions",
            static_cast<int>(counters[reportLabels[static_cast<size_t>(CounterIndex("lockContention"))]]));
    }
    EXPECT_EQ(ReadFile(dir + "/LOCKTST.LCK"), ReferenceFile(false));
}

}  // namespace
