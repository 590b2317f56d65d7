// The platform services of TarvelD and TarvelO through the contract, on
// their own stand-ins, real files and real processes. This file is built
// twice, once with each platform; where the two systems differ the
// expectation says so.
#include "platform/services.h"

#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/host/child.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

#if defined(TARVEL_TEST_DOS)
// The legacy keyboard calls show every key without a character code with
// the lead 0; the key check gives the BIOS key word.
constexpr int kCursorLead = 0x00;
constexpr int kPeekOfA = 0x0061;
constexpr int kPeekOfUp = 0x4800;
constexpr int kPeekOfEnd = -1;
const std::string kClearScreen = "\x1b[2J\x1b[1;1H";
#elif defined(TARVEL_TEST_OS2)
constexpr int kCursorLead = 0xE0;
constexpr int kPeekOfA = 0x40;
constexpr int kPeekOfUp = 0x40;
constexpr int kPeekOfEnd = 0x40;
std::string Os2ClearScreen() {
    std::string home = "\x1b[1;1H\x1b[?25h";
    std::string s = home;
    for (int i = 0; i < 24; ++i) s += std::string(79, ' ') + "\n";
    return s + home;
}
const std::string kClearScreen = Os2ClearScreen();
#else
#error "build with TARVEL_TEST_DOS or TARVEL_TEST_OS2"
#endif

// A pause that takes no time: the DOS pause polls the clock, the OS/2 pause
// sleeps; both are counted.
int32_t fakeClock;
int clockCalls;
int sleeps;
int32_t FastClock() {
    ++clockCalls;
    fakeClock = (fakeClock + 5) % 8640000;
    return fakeClock;
}
void NoSleep(uint32_t ms) {
#if defined(TARVEL_TEST_DOS)
    EXPECT_EQ(ms, 5u);  // the idle call between two polls of the clock
#else
    EXPECT_EQ(ms, 100u);
#endif
    ++sleeps;
}
int PausesSeen() {
#if defined(TARVEL_TEST_DOS)
    return clockCalls / 3;  // start, +5, +10
#else
    return sleeps;
#endif
}

class Services : public ::testing::Test {
  protected:
    void SetUp() override { path = dir + "/LOCKTST.LCK"; }
    void TearDown() override {
        HostSetTimeOfDaySource(nullptr);
        HostSetSleepSource(nullptr);
    }
    void MakeFile(const std::string& p, const std::string& bytes) {
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string FileBytes(const std::string& p) {
        std::string s;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    }
    int16_t OpenShared() {
        int16_t fh = -1;
        EXPECT_EQ(OpenFileShared(path.c_str(), &fh), 0);
        return fh;
    }
    TempDir tmp{"tarvel-svc"};
    std::string dir = tmp.path, path;
};

// One child holds byte 1 of the file through its own handle, until told to
// let go; then it unlocks and says so.
struct Holder {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    pid_t pid = -1;

    void Start(const std::string& path) {
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        pid = fork();
        if (pid == 0) {
            int16_t fh = -1;
            char c = OpenFileShared(path.c_str(), &fh) == 0 && LockRegion(fh, 1, 1) == 0 ? 'L' : 'x';
            (void)!write(fromChild[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            c = UnlockRegion(fh, 1, 1) == 0 ? 'U' : 'x';
            (void)!write(fromChild[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(fromChild[0], &c, 1), 1);
        ASSERT_EQ(c, 'L');
    }
    void Release() {
        char c = 'g';
        ASSERT_EQ(write(toChild[1], &c, 1), 1);
        ASSERT_EQ(read(fromChild[0], &c, 1), 1);
        ASSERT_EQ(c, 'U');
    }
    ~Holder() {
        if (pid > 0) {
            char c = 'q';
            (void)!write(toChild[1], &c, 1);
            (void)!write(toChild[1], &c, 1);
            EXPECT_EQ(WaitChild(pid, 30).status, 0);
        }
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            if (fd >= 0) close(fd);
    }
};

// Whether another process gets byte 1 right now (it lets go at once).
bool OtherProcessGetsByte1(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        int16_t fh = -1;
        if (OpenFileShared(path.c_str(), &fh) != 0) _exit(2);
        _exit(LockRegion(fh, 1, 1) == 0 ? 0 : 1);
    }
    int status = WaitChild(pid, 30).status;
    EXPECT_TRUE(status == 0 || status == 1) << status;
    return status == 0;
}

TEST_F(Services, LockKeepsOtherProcessesOffTheByteUntilUnlocked) {
    MakeFile(path, "0123456789");
    Holder holder;
    holder.Start(path);
    int16_t fh = OpenShared();
    EXPECT_NE(LockRegion(fh, 1, 1), 0);
    EXPECT_EQ(LockRegion(fh, 2, 1), 0);  // the byte next to it is free
    EXPECT_EQ(UnlockRegion(fh, 2, 1), 0);
    holder.Release();
    EXPECT_EQ(LockRegion(fh, 1, 1), 0);
    EXPECT_EQ(UnlockRegion(fh, 1, 1), 0);
    CloseFile(fh);
}

TEST_F(Services, SecondLockThroughTheSameHandleIsRefusedAndUnlockMustMatch) {
    MakeFile(path, "0123456789");
    int16_t fh = OpenShared();
    EXPECT_NE(UnlockRegion(fh, 1, 1), 0);  // nothing held yet
    ASSERT_EQ(LockRegion(fh, 1, 1), 0);
    EXPECT_NE(LockRegion(fh, 1, 1), 0);
    EXPECT_NE(UnlockRegion(fh, 3, 1), 0);
    EXPECT_EQ(UnlockRegion(fh, 1, 1), 0);
    EXPECT_NE(UnlockRegion(fh, 1, 1), 0);  // already released
    EXPECT_EQ(LockRegion(fh, 1, 1), 0);
    EXPECT_EQ(UnlockRegion(fh, 1, 1), 0);
    CloseFile(fh);
}

TEST_F(Services, ClosingAnotherDescriptorOfTheFileDropsNoLock) {
    MakeFile(path, "0123456789");
    int16_t fh = OpenShared();
    ASSERT_EQ(LockRegion(fh, 1, 1), 0);
    ASSERT_FALSE(OtherProcessGetsByte1(path));
    int16_t other = OpenShared();
    CloseFile(other);
    close(open(path.c_str(), O_RDONLY));  // what a process-owned lock would not survive
    EXPECT_FALSE(OtherProcessGetsByte1(path));
    CloseFile(fh);  // closing the handle itself does release it
    EXPECT_TRUE(OtherProcessGetsByte1(path));
}

struct OpenCase {
    const char* name;
    std::string (*pathIn)(const std::string& dir);
    int expectedErrno;
};

TEST_F(Services, FailedOpensGive101AndTheMappedErrno) {
    const OpenCase cases[] = {
        {"missing file", [](const std::string& d) { return d + "/NOFILE.LCK"; }, 2},
        {"missing directory", [](const std::string& d) { return d + "/NODIR/LOCKTST.LCK"; }, 2},
        {"missing directory, DOS style", [](const std::string& d) { return d + "\\NODIR\\LOCKTST.LCK"; }, 2},
        {"a directory", [](const std::string& d) { return d; }, 13},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.pathIn(dir);
        int16_t fh = 7;
        errno = 0;
        EXPECT_EQ(OpenFileShared(p.c_str(), &fh), 101);
        EXPECT_EQ(fh, -1);
        EXPECT_EQ(errno, c.expectedErrno);
        struct stat st;
        EXPECT_EQ(stat((dir + "/NOFILE.LCK").c_str(), &st), -1);  // the shared open never creates
        if (c.expectedErrno == 2 && p.find("NODIR") != std::string::npos) {
            fh = 7;
            errno = 0;
            EXPECT_EQ(CreateFileExclusive(p.c_str(), &fh), 101);
            EXPECT_EQ(fh, -1);
            EXPECT_EQ(errno, 2);
        }
    }
}

// Tests run as root, so the refused file is tried by a child that has given
// up root.
TEST_F(Services, FileWithoutPermissionGives101AndErrno13) {
    MakeFile(path, "0123456789");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string p = path;
    ChildResult r = RunChild(
        [p] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
            int16_t fh = 7;
            errno = 0;
            int shared = OpenFileShared(p.c_str(), &fh);
            int sharedErrno = errno;
            int16_t fh2 = 7;
            errno = 0;
            int exclusive = CreateFileExclusive(p.c_str(), &fh2);
            std::printf("%d %d %d %d %d %d\n", shared, fh, sharedErrno, exclusive, fh2, errno);
            return 0;
        },
        INPUT_INHERIT);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "101 -1 13 101 -1 13\n");
    EXPECT_EQ(FileBytes(path), "0123456789");  // not emptied by the failed create
}

// The shared open waits while another copy holds the file to make it,
// pausing as between lock attempts, and gets it once that copy lets go.
TEST_F(Services, SharedOpenWaitsForACopyThatIsMakingTheFile) {
    MakeFile(path, "0123456789");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int16_t fh = -1;
        if (CreateFileExclusive(path.c_str(), &fh) != 0) _exit(1);
        (void)!write(ready[1], "m", 1);
        usleep(300000);
        CloseFile(fh);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int16_t fh = -1;
    EXPECT_EQ(OpenFileShared(path.c_str(), &fh), 0);
    EXPECT_GE(fh, 0);
    CloseFile(fh);
    EXPECT_EQ(WaitChild(pid, 30).status, 0);
    close(ready[0]);
    close(ready[1]);
}

// A create that the file system refuses (a read-only folder) gives its own
// reason, not the "not found" of the write-only open before it: every copy
// then says the same, whichever of them tried first.
int RefuseCreates(const char* path, int flags, mode_t mode) {
    if (flags & O_CREAT) {
        errno = EROFS;
        return -1;
    }
    return reinterpret_cast<HostSysOpen>(HostOriginalSyscall("open"))(path, flags, mode);
}

TEST_F(Services, ACreateRefusedByTheFileSystemGivesItsOwnReason) {
    ASSERT_EQ(HostSetSyscall("open", HostSyscallOf<HostSysOpen>(RefuseCreates)), 0);
    int16_t fh = 7;
    errno = 0;
    int result = CreateFileExclusive((dir + "/NEW.LCK").c_str(), &fh);
    int reason = errno;
    HostResetSyscalls();
    EXPECT_EQ(result, 101);
    EXPECT_EQ(fh, -1);
    EXPECT_EQ(reason, 13) << strerror(reason);
}

// DOS and OS/2 refuse writing to a read-only file whoever asks; a file
// without any write permission bit is one, to root too (the tests run as
// root).
TEST_F(Services, FileWithoutWritePermissionIsReadOnlyEvenToRoot) {
    MakeFile(path, "0123456789");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int16_t fh = 7;
    errno = 0;
    EXPECT_EQ(OpenFileShared(path.c_str(), &fh), 101);
    EXPECT_EQ(fh, -1);
    EXPECT_EQ(errno, 13);
    fh = 7;
    EXPECT_EQ(CreateFileExclusive(path.c_str(), &fh), 101);
    EXPECT_EQ(fh, -1);
    EXPECT_EQ(errno, 13);
    EXPECT_EQ(FileBytes(path), "0123456789");
}

// The share modes of the two opens: while one copy makes the file (write
// only, deny read and write) another copy's shared open and its own create
// are refused, and nothing is emptied; a shared open keeps a creator off.
TEST_F(Services, ShareModesKeepACreatorAndTheOtherCopiesApart) {
    MakeFile(path, "0123456789");
    int16_t creator = -1;
    ASSERT_EQ(CreateFileExclusive(path.c_str(), &creator), 0);
    pid_t pid = fork();
    if (pid == 0) {
        HostSetTimeOfDaySource(FastClock);  // the shared open's waiting takes no time
        HostSetSleepSource(NoSleep);
        clockCalls = sleeps = 0;
        int16_t fh = -1, fh2 = -1;
        int shared = OpenFileShared(path.c_str(), &fh);
        if (PausesSeen() != 199) _exit(2);
        int sharedErrno = errno;
        int exclusive = CreateFileExclusive(path.c_str(), &fh2);
        _exit(shared == 101 && sharedErrno == 13 && exclusive == 101 ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(pid, 60).status, 0);
    EXPECT_EQ(FileBytes(path), "0123456789");
    CloseFile(creator);

    int16_t fh = OpenShared();
    int16_t other = OpenShared();  // deny none beside deny none
    EXPECT_GE(other, 0);
    int16_t second = -1;
    EXPECT_EQ(CreateFileExclusive(path.c_str(), &second), 101);
    EXPECT_EQ(FileBytes(path), "0123456789");
    CloseFile(other);
    CloseFile(fh);
    EXPECT_EQ(CreateFileExclusive(path.c_str(), &second), 0);
    CloseFile(second);
}

TEST_F(Services, CreateFileExclusiveKeepsAnExistingFileAndMakesAMissingOne) {
    MakeFile(path, "existing");
    int16_t fh = -1;
    ASSERT_EQ(CreateFileExclusive(path.c_str(), &fh), 0);
    EXPECT_EQ(FileBytes(path), "existing");
    EXPECT_EQ(RawWrite(fh, "E", 1), 1);
    CloseFile(fh);
    EXPECT_EQ(FileBytes(path), "Existing");

    std::string fresh = dir + "/NEW.LCK";
    ASSERT_EQ(CreateFileExclusive(fresh.c_str(), &fh), 0);
    EXPECT_EQ(FileBytes(fresh), "");
    EXPECT_EQ(RawWrite(fh, "abc", 3), 3);
    CloseFile(fh);
    EXPECT_EQ(FileBytes(fresh), "abc");
}

TEST_F(Services, BytesMoveUntranslatedAndSeekMayPassTheEnd) {
    const std::string bytes("A\r\nB\x1a\nC\0D", 9);
    MakeFile(path, "");
    int16_t fh = OpenShared();
    ASSERT_EQ(RawWrite(fh, bytes.data(), static_cast<uint16_t>(bytes.size())), 9);
    ASSERT_EQ(RawSeek(fh, 0), 0);
    char buf[32] = {};
    EXPECT_EQ(RawRead(fh, buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), bytes);
    EXPECT_EQ(RawSeek(fh, 5000), 5000);
    EXPECT_EQ(RawRead(fh, buf, sizeof buf), 0);  // at the end: nothing, no failure
    EXPECT_EQ(RawWrite(fh, "Z", 1), 1);
    CloseFile(fh);
    std::string after = FileBytes(path);
    ASSERT_EQ(after.size(), 5001u);
    EXPECT_EQ(after.substr(0, 9), bytes);
    EXPECT_EQ(after[5000], 'Z');
}

TEST_F(Services, ReadAndWriteFailuresGiveMinusOne) {
    char buf[4];
    errno = 0;
    EXPECT_EQ(RawRead(999, buf, sizeof buf), -1);
    EXPECT_EQ(errno, 9);
    EXPECT_EQ(RawWrite(999, "x", 1), -1);
    EXPECT_EQ(errno, 9);
}

TEST_F(Services, SeekGivesUpAfter200AttemptsWithErrno9) {
    HostSetTimeOfDaySource(FastClock);
    HostSetSleepSource(NoSleep);
    clockCalls = sleeps = 0;
    errno = 0;
    EXPECT_EQ(RawSeek(999, 80), -1);
    EXPECT_EQ(errno, 9);
    EXPECT_EQ(PausesSeen(), 200);
    // Every pause gave the processor away while it waited (DOS: once
    // between its polls of the clock; OS/2: its sleep).
    EXPECT_EQ(sleeps, 200);

    // An accepted seek returns the location at once, without a pause.
    MakeFile(path, "0123456789");
    int16_t fh = OpenShared();
    clockCalls = sleeps = 0;
    EXPECT_EQ(RawSeek(fh, 3), 3);
    EXPECT_EQ(PausesSeen(), 0);
    char c = 0;
    EXPECT_EQ(RawRead(fh, &c, 1), 1);
    EXPECT_EQ(c, '3');
    CloseFile(fh);
}

// The log's time stamps and elapsed time read the program's calendar clock
// through the stand-in's C library and the host layer's table.
time_t FixedNow(time_t* t) {
    if (t) *t = 1767225599;
    return 1767225599;
}

TEST(CalendarTime, ComesFromTheHostClock) {
    ASSERT_EQ(HostSetSyscall("time", HostSyscallOf<HostSysTime>(FixedNow)), 0);
    EXPECT_EQ(CalendarTime(), 1767225599);
    HostResetSyscalls();
    EXPECT_NE(CalendarTime(), 1767225599);
}

TEST(ElapsedHundredths, WrapsAtMidnight) {
    const struct {
        int32_t start, now, elapsed;
    } cases[] = {
        {100, 100, 0}, {100, 110, 10}, {8639990, 5, 15}, {8639999, 0, 1}, {0, 8639999, 8639999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ElapsedHundredths(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

TEST_F(Services, TextAppendSeesTheDosPath) {
    std::string d = dir;
    ChildResult r = RunChild(
        [d] {
            if (chdir(d.c_str()) != 0) return 9;
            for (int i = 0; i < 2; ++i) {
                FILE* f = OpenTextAppend("C:\\TARVEL.LOG");
                if (!f) return 8;
                std::fputs("line\n", f);
                std::fclose(f);
            }
            return 0;
        },
        INPUT_INHERIT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(FileBytes(dir + "/TARVEL.LOG"), "line\r\nline\r\n");  // text mode: CR LF
}

// ---------------------------------------------------------------- console

TEST(Console, KeyStaysUntilReadAndCursorKeysComeAsLeadAndScan) {
    ChildResult r = RunChild(
        [] {
            std::printf("%d ", KeyPressed());  // nothing typed yet
            ChildSignalReady();
            int k;
            for (int i = 0; (k = KeyPressed()) == 0 && i < 5000; ++i) usleep(1000);
            // The two keys arrived together; the check keeps showing the first.
            std::printf("%X %X %X ", k, KeyPressed(), KeyPressed());
            int lead = ReadKey();
            int scan = ReadKey();
            std::printf("%X %X %X ", lead, scan, KeyPressed());
            int a = ReadKey();
            std::printf("%X %d\n", a, KeyPressed());
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "\x1b[Aa", 4), 4);
        });
    EXPECT_EQ(r.status, 0) << r.err;
    char expected[128];
    std::snprintf(expected, sizeof expected, "0 %X %X %X %X 48 %X 61 0\n", kPeekOfUp, kPeekOfUp, kPeekOfUp,
                  kCursorLead, kPeekOfA);
    EXPECT_EQ(r.out, expected);
}

TEST(Console, EndOfInputEndsTheTestAndAWaitingQuestion) {
    ChildResult r = RunChild(
        [] {
            std::printf("%X %X\n", KeyPressed(), KeyPressed());
            ReadKey();
            std::printf("not reached\n");
            return 0;
        },
        INPUT_PIPE, "");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%X %X\n", kPeekOfEnd, kPeekOfEnd);
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find("standard input ended while waiting for a key"), std::string::npos) << r.err;
}

TEST(Console, PipedKeysComeAsTheyAreThenTheEnd) {
    ChildResult r = RunChild(
        [] {
            int a = ReadKey(), enter = ReadKey(), bs = ReadKey();
            std::printf("%X %X %X %X\n", a, enter, bs, KeyPressed());
            return 0;
        },
        INPUT_PIPE, "y\n\x7f");
    EXPECT_EQ(r.status, 0);
    char expected[32];
    std::snprintf(expected, sizeof expected, "79 D 8 %X\n", kPeekOfEnd);
    EXPECT_EQ(r.out, expected);
}

// Ctrl-C ends the program in a question, as the system's keyboard input
// does, but is an ordinary key to the key check of a running test.
TEST(Console, CtrlCEndsAQuestionButIsAKeyDuringTheTest) {
    ChildResult asked = RunChild(
        [] {
            KeyPressed();  // the terminal is raw from the first console call
            ChildSignalReady();
            ReadKey();
            std::printf("not reached\n");
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "\x03", 1), 1);
        });
    ASSERT_TRUE(WIFSIGNALED(asked.status)) << asked.status;
    EXPECT_EQ(WTERMSIG(asked.status), SIGINT);
    EXPECT_EQ(asked.out, "");
    EXPECT_EQ(asked.localFlags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));

    ChildResult testing = RunChild(
        [] {
            KeyPressed();
            ChildSignalReady();
            int loops = 0;
            while (KeyPressed() == 0 && loops < 5000) {
                usleep(1000);
                ++loops;
            }
            std::printf("%s\n", loops < 5000 ? "ended by the key" : "no key");
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "\x03", 1), 1);
        });
    EXPECT_EQ(testing.status, 0);
    EXPECT_EQ(testing.out, "ended by the key\n");
}

// Bytes that look like leads or requests to the system are still plain
// characters: E0h typed alone, and FFh echoed.
TEST(Console, AmbiguousBytesStayCharacters) {
    ChildResult r = RunChild(
        [] {
            int e0 = ReadKey();
            EchoChar(0xFF);
            int z = ReadKey();
            std::printf("|%X %X %X\n", e0, z, KeyPressed());
            return 0;
        },
        INPUT_PIPE, "\xE0z");
    EXPECT_EQ(r.status, 0) << r.err;
    char expected[32];
    std::snprintf(expected, sizeof expected, "\xFF|E0 7A %X\n", kPeekOfEnd);
    EXPECT_EQ(r.out, expected);
}

TEST(Console, ScreenBytes) {
    ChildResult r = RunChild(
        [] {
            std::printf("[");  // stdio output before the raw writes stays in order
            ClearScreen();
            std::printf("|");
            EchoChar('x');
            EchoChar(8);
            EchoChar(7);
            std::printf("]");
            return 0;
        },
        INPUT_PIPE, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[" + kClearScreen + "|x\b\a]");
}

}  // namespace
