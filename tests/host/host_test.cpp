// The host layer on its own: path translation, the lock rules that Linux
// does not give by itself, and the keyboard decoding.
#include "os/host/host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tests/host/child.h"
#include "tests/support/temp_dir.h"

namespace {

struct PathCase {
    const char* dos;
    const char* host;
};

TEST(HostPath, TranslatesDosStylePaths) {
    const PathCase cases[] = {
        {"C:\\TARVEL.LOG", "TARVEL.LOG"},
        {"LOCKTST.LCK", "LOCKTST.LCK"},
        {"M:\\", "."},
        {"m:", "."},
        {"C:X.DAT", "X.DAT"},
        {"c:\\DIR\\SUB\\F.LCK", "DIR/SUB/F.LCK"},
        {"DIR\\F.LCK", "DIR/F.LCK"},
        {"/mnt/share/locktst.lck", "/mnt/share/locktst.lck"},
        {"./a/b", "./a/b"},
        {"\\\\server\\share\\f", "//server/share/f"},
        {"1:\\F", "1:/F"},  // not a drive letter
        {"", ""},
    };
    for (const PathCase& c : cases) {
        char out[64];
        int err = 0;
        ASSERT_EQ(HostTranslatePath(c.dos, out, sizeof out, &err), 0) << c.dos;
        EXPECT_STREQ(out, c.host) << c.dos;
    }
}

TEST(HostPath, RefusesAResultThatDoesNotFit) {
    char out[8];
    int err = 0;
    EXPECT_EQ(HostTranslatePath("C:\\1234567", out, sizeof out, &err), 0);  // 7 characters fit
    EXPECT_STREQ(out, "1234567");
    EXPECT_EQ(HostTranslatePath("C:\\12345678", out, sizeof out, &err), -1);
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_STREQ(out, "");
}

class HostLocks : public ::testing::Test {
  protected:
    void SetUp() override {
        path = tmp.File("f");
        dirPath = tmp.path;
        int err = 0;
        fd = HostCreateTruncate(path.c_str(), &err);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(HostWrite(fd, "0123456789", 10, &err), 10);
    }
    void TearDown() override {
        if (fd >= 0) HostClose(fd, nullptr);
    }
    TempDir tmp{"tarvel-host"};
    std::string path, dirPath;
    int fd = -1;
};

TEST_F(HostLocks, RangesAreRecordedAndMatchedExactly) {
    int err = 0;
    // Adjacent ranges, which the kernel merges into one, still unlock one by one.
    ASSERT_EQ(HostLock(fd, 1, 1, &err), 0);
    ASSERT_EQ(HostLock(fd, 2, 1, &err), 0);
    EXPECT_EQ(HostLock(fd, 0, 2, &err), -1);  // overlaps a held byte
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(HostUnlock(fd, 1, 2, &err), -1);  // not a range that was locked
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(HostUnlock(fd, 2, 1, &err), 0);
    EXPECT_EQ(HostUnlock(fd, 2, 1, &err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(HostLock(fd, 2, 1, &err), 0);  // free again
    EXPECT_EQ(HostUnlock(fd, 1, 1, &err), 0);
    EXPECT_EQ(HostUnlock(fd, 2, 1, &err), 0);
}

TEST_F(HostLocks, RefusesBadRangesAndAFullRecord) {
    int err = 0;
    EXPECT_EQ(HostLock(fd, 1, 0, &err), -1);  // would mean "to the end" to Linux
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(HostLock(fd, UINT64_MAX - 1, 5, &err), -1);
    EXPECT_EQ(err, EINVAL);
    for (int i = 0; i < HOST_MAX_RANGES; ++i) ASSERT_EQ(HostLock(fd, 100 + 2 * i, 1, &err), 0) << i;
    EXPECT_EQ(HostLock(fd, 50, 1, &err), -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(HostUnlock(fd, 100, 1, &err), 0);
    EXPECT_EQ(HostLock(fd, 50, 1, &err), 0);
}

TEST_F(HostLocks, OnlyItsOwnWritableHandlesLock) {
    int err = 0;
    int reader = HostOpen(path.c_str(), HOST_READ, &err);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(HostLock(reader, 1, 1, &err), -1);
    EXPECT_EQ(err, EBADF);
    HostClose(reader, nullptr);
    int foreign = open(path.c_str(), O_RDWR);
    EXPECT_EQ(HostLock(foreign, 1, 1, &err), -1);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(HostClose(foreign, &err), -1);  // not ours to close
    EXPECT_EQ(err, EBADF);
    close(foreign);
}

TEST_F(HostLocks, MissingParentTellsAPathFromAFile) {
    EXPECT_EQ(HostParentMissing((dirPath + "/nofile").c_str()), 0);
    EXPECT_EQ(HostParentMissing((dirPath + "/nodir/nofile").c_str()), 1);
    EXPECT_EQ(HostParentMissing((path + "/nofile").c_str()), 1);  // a file is no directory
    EXPECT_EQ(HostParentMissing("nofile"), 0);
    EXPECT_EQ(HostParentMissing("/nofile"), 0);
}

// ---------------------------------------------------------------- keyboard

// Reads every key of `input` from a pipe until the end shows, as hex.
std::string KeysOf(const std::string& input) {
    ChildResult r = RunChild(
        [] {
            int key = 0;
            while (HostKeyCheck(&key) == HOST_KEY_WAITING) {
                int got = HostKeyRead();
                std::printf("%04X ", static_cast<unsigned>(got));
                if (got != key) std::printf("(peeked %04X) ", static_cast<unsigned>(key));
            }
            return 0;
        },
        INPUT_PIPE, input);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

TEST(HostKeyboard, DecodesTerminalSequencesIntoLeadAndScan) {
    const PathCase cases[] = {
        {"a", "0061 "},
        {"\n", "000D "},    // a line of a file ends in Enter
        {"\x7f", "0008 "},  // Backspace sends DEL
        {"\x03", "0003 "},  // Ctrl-C is a key to the host layer
        {"\x1b[A\x1b[B\x1b[C\x1b[D", "48E0 50E0 4DE0 4BE0 "},
        {"\x1bOA\x1bOH\x1bOF", "48E0 47E0 4FE0 "},
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~", "47E0 4FE0 47E0 4FE0 "},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "52E0 53E0 49E0 51E0 "},
        {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~", "3B00 3E00 3F00 4000 4400 "},
        {"\x1b[[A\x1b[[E", "3B00 3F00 "},  // the Linux console's F1 and F5
        {"\x1b[1;5C", "4DE0 "},            // a modifier does not change the key
        {"\x1b[Zx", "0078 "},              // an unknown sequence is dropped
        {"\x1bx", "001B 0078 "},           // ESC then a key of its own
        {"\x1b\x1b[A", "001B 48E0 "},
        {"\x1b", "001B "},  // a lone ESC at the end
    };
    for (const PathCase& c : cases) EXPECT_EQ(KeysOf(c.dos), c.host) << c.dos;
}

TEST(HostKeyboard, EndOfPipedInputIsReportedAndEndsAWaitingRead) {
    ChildResult r = RunChild(
        [] {
            int key = -1;
            int first = HostKeyCheck(&key);
            int second = HostKeyCheck(&key);
            std::printf("%d %d %d\n", first, second, key);
            HostKeyRead();
            std::printf("not reached\n");
            return 0;
        },
        INPUT_PIPE, "");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.out, "2 2 0\n");
    EXPECT_NE(r.err.find("standard input ended while waiting for a key\n"), std::string::npos) << r.err;
}

// On a real terminal: raw mode on the first call, look-ahead, and the
// terminal as it was after the program ends.
TEST(HostKeyboard, TerminalIsRawWhileRunningAndRestoredAfter) {
    unsigned duringFlags = 0;
    ChildResult r = RunChild(
        [] {
            HostConsoleInit();
            ChildSignalReady();
            int key = 0;
            while (HostKeyCheck(&key) == HOST_KEY_NONE) usleep(1000);
            std::printf("%04X %04X\n", static_cast<unsigned>(key), static_cast<unsigned>(HostKeyRead()));
            std::printf("%04X\n", static_cast<unsigned>(HostKeyRead()));
            return 0;
        },
        INPUT_TERMINAL, "",
        [&](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            duringFlags = TerminalLocalFlags(master);
            ASSERT_EQ(write(master, "\x1b[5~\r", 5), 5);
        });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "49E0 49E0\n000D\n");
    EXPECT_EQ(duringFlags & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(r.localFlags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));
}

struct StopCase {
    int signal;
    bool waitingRead;  // in a blocking read (else in key checks)
};

// A polite kill ends a test loop through its key check, and a waiting
// question by the signal itself, with the terminal put back either way.
TEST(HostKeyboard, StopSignalsEndTheKeyLoopOrTheWaitingRead) {
    const StopCase cases[] = {
        {SIGTERM, false}, {SIGHUP, false}, {SIGINT, false}, {SIGTERM, true}, {SIGHUP, true},
    };
    for (const StopCase& c : cases) {
        ChildResult r = RunChild(
            [&] {
                HostConsoleInit();
                ChildSignalReady();
                if (c.waitingRead) {
                    HostKeyRead();
                    return 3;
                }
                int key = -1;
                int state;
                while ((state = HostKeyCheck(&key)) == HOST_KEY_NONE) usleep(1000);
                std::printf("%d %d %d\n", state, key, HostStopSignal());
                return 0;
            },
            INPUT_TERMINAL, "",
            [&](int, int ready, int pid) {
                ASSERT_TRUE(WaitReady(ready));
                kill(pid, c.signal);
            });
        SCOPED_TRACE(testing::Message()
                     << "signal " << c.signal << (c.waitingRead ? " in a read" : " in checks"));
        if (c.waitingRead) {
            ASSERT_TRUE(WIFSIGNALED(r.status));
            EXPECT_EQ(WTERMSIG(r.status), c.signal);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "2 0 " + std::to_string(c.signal) + "\n");
        }
        EXPECT_EQ(r.localFlags & (ICANON | ECHO), static_cast<unsigned>(ICANON | ECHO));
    }
}

// A program that dies of a signal it does not handle leaves the terminal as
// it found it.
TEST(HostKeyboard, FatalSignalRestoresTheTerminal) {
    ChildResult r = RunChild(
        [] {
            HostConsoleInit();
            ChildSignalReady();
            pause();
            return 0;
        },
        INPUT_TERMINAL, "",
        [&](int, int ready, int pid) {
            ASSERT_TRUE(WaitReady(ready));
            kill(pid, SIGQUIT);
        });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGQUIT);
    EXPECT_EQ(r.localFlags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));
}

}  // namespace
