// tarvelfs at its real boundary: two mounts of one backing directory, the
// system calls a program makes on each, and what the backing file and the
// other mount see. Each fault is shown doing what it says, and nothing when
// it is off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/mounts.h"

namespace {

// Reads by stream until end of file, not by size, so it also works on /proc entries, which report
// a size of 0. A file that cannot be opened gives "", the same as an empty one.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Why this machine cannot mount a FUSE file system, or "" when it can.
std::string NoFuse() {
    // Mounting needs the device open for both reading and writing, plus the setuid helper that
    // lets an ordinary user mount. The text returned here becomes the skip message in SetUp.
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0)
        return "no fusermount3 (package fuse3)";
    return "";
}

// Each thread of `pid` with its state and where in the kernel it waits, for
// the message when a file system does not end.
std::string ThreadStates(pid_t pid) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::string out;
    DIR* d = opendir(task.c_str());
    // A process that has already gone has no task directory. The note takes the place of the list,
    // so the failure message still gets printed.
    if (!d) return "(no " + task + ")";
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string t = task + "/" + e->d_name;
        std::string stat = Slurp(t + "/stat");
        // The second field of stat is the thread's name in parentheses, and a name may itself hold
        // spaces or parentheses, so the last ')' is the one that ends it. Keeping close + 3
        // characters ends the text just after the state letter: "42 (tarvelfs) S 1 ..." becomes
        // "42 (tarvelfs) S".
        size_t close = stat.rfind(')');
        out += "\n  thread " + std::string(e->d_name) + ": " +
               (close == std::string::npos ? stat : stat.substr(0, close + 3)) + " wchan " +
               Slurp(t + "/wchan");
        // The kernel normally shows this file to root only. For other users it reads as empty and
        // is left out.
        std::string stack = Slurp(t + "/stack");
        if (!stack.empty()) out += "\n" + stack;
    }
    closedir(d);
    return out;
}

// Seconds on the monotonic clock, which a change of the wall clock cannot move. Only differences
// between two calls mean anything.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Takes fractions of a second. Zero or a negative value returns at once, which the write-behind
// test relies on when its time has already passed.
void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Runs tarvelfs to its end (for the refusals) and keeps what it said.
ProgramResult RunFs(const std::vector<std::string>& args) {
    // Meant for arguments that must be refused. A run that did mount would not be in `points`, so
    // TearDown would not unmount it.
    std::vector<std::string> argv{TARVELFS_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "", 30);
}

// Fixture that gives each test a backing directory and any number of tarvelfs processes on it.
// Mount starts one and records it; TearDown unmounts what is still mounted and requires each
// process to end with status 0. Tests reach files through a mount point, or go round the file
// system through `backing` to see what really arrived.
class Mounts : public ::testing::Test {
  protected:
    // Must stay declared before `dir`, which is initialised from its path. It is destroyed after
    // TearDown has run, so the mounts inside the directory are gone by then.
    TempDir tmp{"tarvel-faults-fs"};
    std::string dir = tmp.path, backing;
    // `points`, `pids` and `said` run in parallel: index i is the i-th call of Mount, whose
    // directory is named m(i+1). Tests use pids[0] and said[1] on that footing.
    std::vector<std::string> points;
    std::vector<pid_t> pids;
    std::vector<std::string> said;

    void SetUp() override {
        std::string why = NoFuse();
        // A skip in SetUp keeps the test body from running, while TearDown still runs and finds
        // `points` empty.
        if (!why.empty()) GTEST_SKIP() << why;
        backing = dir + "/backing";
        mkdir(backing.c_str(), 0755);
    }

    // Mounts the backing directory once more with `options` ("" for
    // healthy) and returns the mount point.
    std::string Mount(const std::string& options) {
        std::string point = dir + "/m" + std::to_string(points.size() + 1);
        mkdir(point.c_str(), 0755);
        // Lies beside the mount point, not in it, so it stays readable while the file system is
        // mounted and after it has ended.
        std::string errPath = point + ".err";
        // The child becomes tarvelfs itself through exec, so `pid` is the process that TearDown
        // and WaitChild later wait for. With -f it stays in the foreground; a process that put
        // itself in the background would leave that pid behind.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            if (options.empty())
                execl(TARVELFS_EXE, "tarvelfs", backing.c_str(), point.c_str(), "-f", (char*)nullptr);
            else
                execl(TARVELFS_EXE, "tarvelfs", backing.c_str(), point.c_str(), "-f", "-o", options.c_str(),
                      (char*)nullptr);
            // Reached only when exec fails. _exit leaves without running the test program's exit
            // handlers or flushing its copied buffers, and 127 then shows up in TearDown as a bad
            // end.
            _exit(127);
        }
        // The mount comes up some time after the fork, so it is polled for 200 x 0.02 s, about 4
        // s. Returning earlier would let a test open files in the bare directory underneath.
        for (int i = 0; i < 200 && !Mounted(point); i++) Sleep(0.02);
        // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
        // The mount is recorded even after a failure, so that TearDown still waits for the
        // process.
        EXPECT_TRUE(Mounted(point)) << Slurp(errPath);
        points.push_back(point);
        pids.push_back(pid);
        said.push_back(Slurp(errPath));
        return point;
    }

    void TearDown() override {
        for (size_t i = 0; i < points.size(); i++) {
            // A test may have unmounted this one itself, in which case only the wait below is left
            // to do.
            if (Mounted(points[i])) {
                ProgramResult u = RunProgram({"fusermount3", "-u", points[i]}, "", 30);
                EXPECT_EQ(u.status, 0) << u.out << u.err;
            }
            int status = 0;
            // A loaded two-core machine with the sanitizers can take seconds.
            for (int k = 0; k < 1000 && waitpid(pids[i], &status, WNOHANG) == 0; k++) Sleep(0.02);
            // Returns 0 only while the child is still running. If the loop above reaped it, this
            // call returns -1 for want of a child and leaves `status` as the loop set it. The
            // limit is 1000 x 0.02 s, the 20 s named in the message.
            if (waitpid(pids[i], &status, WNOHANG) == 0) {
                // The states must be read before the kill, since the /proc entries show nothing
                // useful about a dead process.
                std::string states = ThreadStates(pids[i]);
                kill(pids[i], SIGKILL);
                waitpid(pids[i], &status, 0);
                ADD_FAILURE() << "tarvelfs on " << points[i] << " did not end within 20 s of its unmount; "
                              << "its threads:" << states << "\nit said: " << Slurp(points[i] + ".err");
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                // A test that reaped its mount itself leaves the status at 0;
                // under LeakSanitizer a leak ends tarvelfs with 23.
                ADD_FAILURE() << "tarvelfs on " << points[i] << " ended with status " << status
                              << " after its unmount; it said: " << Slurp(points[i] + ".err");
            }
        }
    }

    // Writes straight into the backing directory, past every mount and its faults. The temporary
    // stream closes at the end of the statement, so the data is in the file when Put returns.
    void Put(const std::string& name, const std::string& data) {
        std::ofstream(backing + "/" + name, std::ios::binary) << data;
    }
};

// The byte at offset 1 as the programs lock it: -1 with errno on refusal.
int Lock(int fd, short type = F_WRLCK) {
    // The lock belongs to the open file description, not to the process. That is what lets two
    // opens inside this one test process conflict; classic POSIX locks would never refuse their
    // own process. SETLK does not wait, so a conflict comes back at once.
    struct flock fl;
    // Open file description locks require l_pid to be 0, otherwise the call fails with EINVAL.
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// What a lock test through `fd` reports for the byte: F_UNLCK or F_WRLCK.
short Held(int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    // The kernel overwrites fl with the conflicting lock, or only sets l_type to F_UNLCK when a
    // write lock could be placed. Locks of `fd`'s own description do not conflict, so a holder
    // asking about its own lock sees F_UNLCK. A failed call gives -1, which OneTest depends on.
    if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return -1;
    return fl.l_type;
}

std::string ReadAt(int fd, size_t n, off_t off) {
    std::string s(n, '\0');
    ssize_t got = pread(fd, s.data(), n, off);
    // The length of the result is the number of bytes read, so a short read shows as a shorter
    // string. An error and a read at end of file both give "".
    s.resize(got < 0 ? 0 : (size_t)got);
    return s;
}

// Each call makes a new open file description and so a new lock owner. Close-on-exec keeps the
// descriptor out of programs started later, such as another tarvelfs; an inherited copy would hold
// the description, and with it the locks and the mount, open after the test closed its own.
int Open(const std::string& path) { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

// ---- locks ----------------------------------------------------------------

struct LockCase {
    const char* options;
    bool othersMountRefused;  // a lock through the other mount
    bool sameMountRefused;    // a lock through another description on the same mount
    short testSeen;           // a lock test through the other mount
};

// googletest finds this overload by the argument's type and uses it to name the parameter in
// messages, in place of a dump of the struct's bytes.
void PrintTo(const LockCase& c, std::ostream* os) { *os << "-o " << c.options; }

class LockTable : public Mounts, public ::testing::WithParamInterface<LockCase> {};

// Descriptor a holds the byte throughout. The lock test through b comes before b's own attempt,
// because where that attempt is granted it changes who holds what. With mountlocks a and b both
// end up holding the byte, each on its own mount, and a2 is still refused because of a.
TEST_P(LockTable, HeldLockSeenFromTheOtherMountAndFromTheSame) {
    const LockCase& c = GetParam();
    Put("f", "0123456789");
    std::string m1 = Mount(c.options), m2 = Mount(c.options);
    int a = Open(m1 + "/f"), b = Open(m2 + "/f"), a2 = Open(m1 + "/f");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(Lock(a), 0);
    EXPECT_EQ(Held(b), c.testSeen);
    int other = Lock(b);
    EXPECT_EQ(other != 0, c.othersMountRefused);
    if (other != 0) { EXPECT_EQ(errno, EAGAIN); }
    EXPECT_EQ(Lock(a2) != 0, c.sameMountRefused);
    close(a2);
    close(b);
    close(a);
}

INSTANTIATE_TEST_SUITE_P(Faults, LockTable,
                         ::testing::Values(LockCase{"", true, true, F_WRLCK},
                                           LockCase{"nolocks", false, false, F_UNLCK},
                                           LockCase{"mountlocks", false, true, F_UNLCK}),
                         [](const auto& testInfo) {
                             // A test name must not be empty and may hold only letters, digits and
                             // underscores, so the case without options is given a word.
                             std::string n = testInfo.param.options;
                             return n.empty() ? std::string("healthy") : n;
                         });

TEST_F(Mounts, HealthyUnlockAndLastCloseFreeTheLockForTheOtherMount) {
    Put("f", "0123456789");
    std::string m1 = Mount(""), m2 = Mount("");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    ASSERT_EQ(Lock(a), 0);
    ASSERT_EQ(Lock(a, F_UNLCK), 0);
    ASSERT_EQ(Lock(b), 0) << "an unlocked byte stays held";
    // b holds the byte now, so this refusal proves there is a lock for the close below to free.
    EXPECT_NE(Lock(a), 0);
    // A description's locks go with its last close, which FUSE tells the
    // file system a moment later.
    close(b);
    int got = -1;
    // Tries for about a second, 100 times 10 ms, and stops at the first grant.
    for (int i = 0; i < 100 && got != 0; i++, Sleep(0.01)) got = Lock(a);
    EXPECT_EQ(got, 0) << "a closed description's lock was never freed";
    close(a);
}

TEST_F(Mounts, BusyUnlinkRefusesAFileOpenThroughThisMountOnly) {
    Put("f", "0123456789");
    // Two files keep the cases apart: f is open through the mount with the fault, g only through
    // the healthy one.
    Put("g", "0123456789");
    std::string m1 = Mount("busyunlink"), m2 = Mount("");
    int a = Open(m1 + "/f");
    EXPECT_EQ(unlink((m1 + "/f").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    int b = Open(m2 + "/g");
    EXPECT_EQ(unlink((m1 + "/g").c_str()), 0) << "open through another mount only";
    close(b);
    close(a);
    // The last close reaches the file system a moment after close returns.
    int got = -1;
    // The refusal must end with the last close, so the same unlink is tried again for up to about
    // a second.
    for (int i = 0; i < 100 && got != 0; i++, Sleep(0.01)) got = unlink((m1 + "/f").c_str());
    EXPECT_EQ(got, 0) << strerror(errno);
}

TEST_F(Mounts, LockLossFreesHeldLocksWithoutTellingTheHolder) {
    Put("f", "0123456789");
    std::string m1 = Mount("lockloss=300"), m2 = Mount("");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    ASSERT_EQ(Lock(a), 0);
    EXPECT_NE(Lock(b), 0);
    int got = -1;
    // Ten times the 300 ms period, enough for a slow machine while still ending if the lock is
    // never lost.
    double until = Now() + 3;
    while (got != 0 && Now() < until) {
        Sleep(0.02);
        got = Lock(b);
    }
    EXPECT_EQ(got, 0) << "the lock was never lost";
    // By now b holds the byte, yet a's unlock still reports success. A program therefore cannot
    // learn of the loss from its unlock.
    EXPECT_EQ(Lock(a, F_UNLCK), 0) << "the holder is not told";
    close(a);
    close(b);
}

TEST_F(Mounts, LockLossAfterGrantFreesEachLockThatLongAfterItWasGranted) {
    Put("f", "0123456789");
    std::string m1 = Mount("lockloss=grant:100"), m2 = Mount("");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    // The second round shows that the time runs anew from each grant and not once from the mount.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Taken before the lock call, so the measured time includes the whole of the 100 ms. The
        // lower bound of 0.1 below therefore holds however slow the call itself is.
        double granted = Now();
        ASSERT_EQ(Lock(a), 0);
        // Half of the 100 ms, a point at which the lock must still be in force.
        Sleep(0.05);
        EXPECT_NE(Lock(b), 0) << "held before its time is up";
        int got = -1;
        while (got != 0 && Now() < granted + 2) {
            Sleep(0.005);
            got = Lock(b);
        }
        double lostAfter = Now() - granted;
        EXPECT_EQ(got, 0) << "the lock was never lost";
        EXPECT_GE(lostAfter, 0.1);
        EXPECT_LT(lostAfter, 0.5);
        EXPECT_EQ(Lock(a, F_UNLCK), 0) << "the holder is not told";
        // b must let go here, or a could not take the byte in the next round.
        EXPECT_EQ(Lock(b, F_UNLCK), 0);
    }
    close(a);
    close(b);
}

TEST_F(Mounts, LockDelayHoldsBackGrantsOnly) {
    Put("f", "0123456789");
    std::string m1 = Mount("lockdelay=200");
    int a = Open(m1 + "/f");
    double t0 = Now();
    ASSERT_EQ(Lock(a), 0);
    double granted = Now() - t0;
    // The clock is started again so that the unlock is timed alone. It has to stay under the 200
    // ms that a grant is made to wait.
    t0 = Now();
    ASSERT_EQ(Lock(a, F_UNLCK), 0);
    double released = Now() - t0;
    EXPECT_GE(granted, 0.2);
    EXPECT_LT(released, 0.2);
    close(a);
}

// ---- data -----------------------------------------------------------------

TEST_F(Mounts, HealthyWritesAreSeenAtOnceByTheOtherMountAndTheBackingFile) {
    Put("f", "0123456789");
    std::string m1 = Mount(""), m2 = Mount("");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    // Lets the second mount see the old contents and the size of 10 first, so the checks below
    // would catch anything it kept from this read. "AB" at offset 3 replaces "34", and "tail" at
    // offset 10 then grows the file to 14 bytes.
    EXPECT_EQ(ReadAt(b, 10, 0), "0123456789");
    ASSERT_EQ(pwrite(a, "AB", 2, 3), 2);
    EXPECT_EQ(ReadAt(b, 10, 0), "012AB56789");
    EXPECT_EQ(Slurp(backing + "/f"), "012AB56789");
    ASSERT_EQ(pwrite(a, "tail", 4, 10), 4);
    EXPECT_EQ(ReadAt(b, 20, 0), "012AB56789tail") << "the other mount reads past a size it saw before";
    close(a);
    close(b);
}

TEST_F(Mounts, StaleCacheServesTheOldDataUntilItExpires) {
    Put("f", "0123456789");
    std::string m1 = Mount(""), m2 = Mount("stale=1500");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    // This read loads the copy that later goes stale, and its 1500 ms begin here.
    EXPECT_EQ(ReadAt(b, 10, 0), "0123456789");
    double loaded = Now();
    ASSERT_EQ(pwrite(a, "AB", 2, 3), 2);
    std::string early = ReadAt(b, 10, 0);
    // On a slow machine the copy may have expired before the reads were done. The two checks on
    // stale contents therefore count only within 1.4 s, which leaves 0.1 s to spare.
    bool inTime = Now() - loaded < 1.4;
    // A write through the caching mount. It must show in that mount's own copy and also reach the
    // backing file without putting the old "34" back over "AB".
    ASSERT_EQ(pwrite(b, "z", 1, 9), 1);
    std::string own = ReadAt(b, 10, 0);
    if (inTime) {
        EXPECT_EQ(early, "0123456789") << "the other mount's write showed at once";
        EXPECT_EQ(own, "012345678z") << "this mount's own write is in its copy";
    }
    EXPECT_EQ(Slurp(backing + "/f"), "012AB5678z");
    // Longer than the 1500 ms, so the next read must come from the backing file and show both
    // writes.
    Sleep(1.6);
    EXPECT_EQ(ReadAt(b, 10, 0), "012AB5678z");
    close(a);
    close(b);
}

TEST_F(Mounts, WriteBehindShowsOwnWritesAtOnceAndOthersLate) {
    Put("f", "0123456789");
    std::string m1 = Mount("writebehind=1500"), m2 = Mount("");
    int a = Open(m1 + "/f"), b = Open(m2 + "/f");
    double written = Now();
    ASSERT_EQ(pwrite(a, "AB", 2, 3), 2);
    // The sync reports success although the data is still on its way, as the other mount's read
    // then shows.
    EXPECT_EQ(fdatasync(a), 0);
    EXPECT_EQ(ReadAt(a, 10, 0), "012AB56789");
    std::string other = ReadAt(b, 10, 0);
    if (Now() - written < 1.4) {
        EXPECT_EQ(other, "0123456789") << "the write reached the backing file at once";
    }
    // The write is due 1.5 s after it was made; on a loaded machine the
    // thread that makes it may come later, so look until a deadline.
    Sleep(1.5 - (Now() - written));
    for (int i = 0; i < 400 && other != "012AB56789"; i++) {
        other = ReadAt(b, 10, 0);
        if (other != "012AB56789") Sleep(0.025);
    }
    EXPECT_EQ(other, "012AB56789");
    close(a);
    close(b);
}

TEST_F(Mounts, WriteBehindStillOnItsWayAtUnmountIsWritten) {
    Put("f", "0123456789");
    std::string m1 = Mount("writebehind=400");
    int a = Open(m1 + "/f");
    ASSERT_EQ(pwrite(a, "AB", 2, 3), 2);
    // Closed before the unmount, since an open file would keep the mount busy. The write is then
    // still within its 400 ms.
    close(a);
    ASSERT_EQ(RunProgram({"fusermount3", "-u", m1}, "", 30).status, 0);
    // tarvelfs must write what it still holds before it ends, so the backing file is looked at
    // only once the process is gone.
    ProgramResult fs = WaitChild(pids[0], 30);
    ASSERT_FALSE(fs.timedOut) << "tarvelfs did not end within 30 s of its unmount";
    EXPECT_EQ(fs.status, 0) << "signal " << fs.signal << ", it said: " << Slurp(m1 + ".err");
    EXPECT_EQ(Slurp(backing + "/f"), "012AB56789");
    EXPECT_FALSE(Mounted(m1));
}

struct NthCase {
    const char* options;
    // Three two-byte writes "ab", "cd", "ef" at offsets 0, 2, 4 of
    // "xxxxxxxx", then what the backing file holds.
    const char* afterWrites;
};

void PrintTo(const NthCase& c, std::ostream* os) { *os << "-o " << c.options; }

// In the table below each write still returns 2. With lose=2 the second, "cd", never arrives:
// "abxxefxx". With torn=3 only the first half of the third arrives: "abcdexxx".
class WriteTable : public Mounts, public ::testing::WithParamInterface<NthCase> {};

// Two files written in turn, as a test file and a probe's side file on one
// mount: each meets the fault at the same write of its own, whatever the
// other does.
TEST_P(WriteTable, EveryWriteReportsDoneAndTheBackingFileShowsTheFault) {
    Put("f", "xxxxxxxx");
    Put("g", "xxxxxxxx");
    std::string m1 = Mount(GetParam().options);
    int a = Open(m1 + "/f"), b = Open(m1 + "/g");
    // The order f, g, f, g is what tells a count per file from one per mount. With lose=2 and one
    // shared count, the even writes would all be g's: g would lose everything and f nothing.
    for (int fd : {a, b}) EXPECT_EQ(pwrite(fd, "ab", 2, 0), 2);
    for (int fd : {a, b}) EXPECT_EQ(pwrite(fd, "cd", 2, 2), 2);
    for (int fd : {a, b}) EXPECT_EQ(pwrite(fd, "ef", 2, 4), 2);
    EXPECT_EQ(Slurp(backing + "/f"), GetParam().afterWrites);
    EXPECT_EQ(Slurp(backing + "/g"), GetParam().afterWrites);
    close(a);
    close(b);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteTable,
                         ::testing::Values(NthCase{"", "abcdefxx"}, NthCase{"lose=2", "abxxefxx"},
                                           NthCase{"torn=3", "abcdexxx"}, NthCase{"lose=1", "xxxxxxxx"}),
                         [](const auto& testInfo) {
                             std::string n = testInfo.param.options;
                             // '=' is not allowed in a test name, so "lose=2" becomes "lose_2".
                             for (char& ch : n)
                                 if (ch == '=') ch = '_';
                             return n.empty() ? std::string("healthy") : n;
                         });

// Many callers at once on one mount, as several programs of one
// workstation: requests are served on many threads, beside the threads of
// the faults, yet every file keeps its own every-Nth count, every write
// arrives (or is dropped) as its fault says, and locks between the callers
// still exclude unless the fault is losing them. (Also what gives
// ThreadSanitizer requests that overlap.)
struct ConcurrentCase {
    const char* options;
    size_t dropped;  // of the 8 x 70 one-byte writes, one at each offset of a file per thread
    bool exclusive;  // no two callers ever hold the lock at once
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << "-o " << c.options; }

class ConcurrentTable : public Mounts, public ::testing::WithParamInterface<ConcurrentCase> {
  protected:
    static constexpr int kThreads = 8, kWrites = 70;

    // Counts the 'x' bytes left in the backing files. Each file starts as 70 of them and every
    // offset is written with 'w' once, so an 'x' that remains is a write that did not arrive.
    size_t Dropped() {
        size_t n = 0;
        for (int t = 0; t < kThreads; t++)
            for (char c : Slurp(backing + "/f" + std::to_string(t))) n += c == 'x';
        return n;
    }
};

TEST_P(ConcurrentTable, ManyThreadsAtOnceCountAsOneAndTheirLocksExclude) {
    // The files are made at full length, so no write extends them and a dropped one leaves its 'x'
    // in place.
    for (int t = 0; t < kThreads; t++) Put("f" + std::to_string(t), std::string(kWrites, 'x'));
    Put("shared", "0123456789");
    std::string m1 = Mount(GetParam().options);
    std::atomic<int> holders{0}, together{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Each thread opens the shared file for itself. With one descriptor for all, the
            // threads would be a single lock owner and would never exclude each other.
            int fd = Open(m1 + "/f" + std::to_string(t)), shared = Open(m1 + "/shared");
            char c;
            for (int w = 0; w < kWrites; w++) {
                // Only a failed read counts here, not an empty one: half of a one-byte read can be
                // nothing under shortread.
                if (pwrite(fd, "w", 1, w) != 1 || pread(fd, &c, 1, w) < 0) failed++;
                // A refusal is normal while another thread holds the byte, so the thread goes on
                // to its next write without counting it.
                if (Lock(shared) != 0) continue;
                if (++holders > 1) together++;
                // Must come before the unlock. The other way round, the next thread could get the
                // lock and raise the count while this one was still in it, and a correct hand-over
                // would be counted as two holders.
                holders--;
                if (Lock(shared, F_UNLCK) != 0) failed++;
            }
            close(shared);
            close(fd);
        });
    for (std::thread& th : threads) th.join();
    // Writes behind are on their way for a while yet.
    for (int i = 0; i < 100 && Dropped() > GetParam().dropped; i++) Sleep(0.02);
    EXPECT_EQ(Dropped(), GetParam().dropped);
    if (GetParam().exclusive) { EXPECT_EQ(together.load(), 0) << "two callers held the lock at once"; }
    EXPECT_EQ(failed.load(), 0);
}

// lose=7 drops writes 7, 14, up to 70 of each file, so 10 in each of 8 files and 80 in all. The
// other faults may delay data or shorten reads but must lose no write, and only the two lockloss
// cases may let two callers hold the lock at once.
INSTANTIATE_TEST_SUITE_P(Faults, ConcurrentTable,
                         ::testing::Values(ConcurrentCase{"lose=7", 8 * 70 / 7, true},
                                           ConcurrentCase{"stale=20,shortread=3", 0, true},
                                           ConcurrentCase{"writebehind=5", 0, true},
                                           ConcurrentCase{"lockloss=2", 0, false},
                                           ConcurrentCase{"lockloss=grant:2", 0, false}),
                         [](const auto& testInfo) {
                             std::string n = testInfo.param.options;
                             for (char& ch : n)
                                 if (ch == '=' || ch == ',' || ch == ':') ch = '_';
                             return n;
                         });

TEST_F(Mounts, ShortReadGivesHalfOfEveryNthReadOfEachFile) {
    Put("f", "0123456789");
    Put("g", "abcdefghij");
    std::string m1 = Mount("shortread=2");
    int a = Open(m1 + "/f"), b = Open(m1 + "/g");
    std::string seen;
    // The second read of each file returns 5 of its 10 bytes and the third is whole again. With a
    // count shared by both files, the short reads would not fall on the same round for f and g.
    for (int i = 0; i < 3; i++) seen += ReadAt(a, 10, 0) + " " + ReadAt(b, 10, 0) + " ";
    EXPECT_EQ(seen, "0123456789 abcdefghij 01234 abcde 0123456789 abcdefghij ");
    close(a);
    close(b);
}

// ---- I/O errors on the Nth call of a kind ----------------------------------

struct ErrorCase {
    // Goes into the option error=KIND:N as it stands and also serves as the test's name, so it
    // must be letters, digits or underscores only.
    const char* kind;
    int (*call)(int fd);  // one call of that kind; 0 or -1 with errno
};

int OneRead(int fd) {
    char b[4];
    // A short read also gives -1, but leaves errno alone. The test sets errno to 0 before each
    // call, so this cannot pass for an earlier EIO.
    return pread(fd, b, 4, 0) == 4 ? 0 : -1;
}
int OneWrite(int fd) { return pwrite(fd, "abcd", 4, 0) == 4 ? 0 : -1; }
int OneLock(int fd) {
    int r = Lock(fd);
    // Frees the byte for the next round. It runs only after a grant, so it cannot overwrite the
    // errno of a failed lock.
    if (r == 0) Lock(fd, F_UNLCK);
    return r;
}
int OneUnlock(int fd) {
    if (Lock(fd) != 0) return 0;  // a failed lock would not be this kind's call
    // When this fails the byte may still be held, but the same description may lock it again, so
    // the next round's lock does not conflict.
    return Lock(fd, F_UNLCK);
}
int OneTest(int fd) { return Held(fd) < 0 ? -1 : 0; }
int OneFlush(int fd) { return fdatasync(fd); }
// FUSE tells the file system of every close of a descriptor and hands its answer back to close.
// Closing a duplicate therefore makes the call while `fd` stays open for the next round.
int OneClose(int fd) { return close(dup(fd)); }
// SEEK_DATA is passed on to the file system, unlike the plain kinds of seek.
int OneSeek(int fd) { return lseek(fd, 0, SEEK_DATA) < 0 ? -1 : 0; }

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "error=" << c.kind << ":3"; }

class ErrorTable : public Mounts, public ::testing::WithParamInterface<ErrorCase> {};

// Calls on two files in turn: each file fails at its own third call.
TEST_P(ErrorTable, EveryThirdCallOfEachFileFailsWithEio) {
    Put("f", "0123456789");
    Put("g", "0123456789");
    std::string m1 = Mount(std::string("error=") + GetParam().kind + ":3");
    int a = Open(m1 + "/f"), b = Open(m1 + "/g");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string seen[2];
    // Six rounds show the count going on past the first failure, with errors at the third and
    // sixth call. Under one count for both files f would fail at its second and fifth call
    // instead, the third and ninth of the mount.
    for (int i = 0; i < 6; i++) {
        for (int k = 0; k < 2; k++) {
            errno = 0;
            int r = GetParam().call(k == 0 ? a : b);
            seen[k] += r == 0 ? "ok " : errno == EIO ? "EIO " : std::string(strerror(errno)) + " ";
        }
    }
    EXPECT_EQ(seen[0], "ok ok EIO ok ok EIO ");
    EXPECT_EQ(seen[1], "ok ok EIO ok ok EIO ");
    close(a);
    close(b);
}

INSTANTIATE_TEST_SUITE_P(Faults, ErrorTable,
                         ::testing::Values(ErrorCase{"read", OneRead}, ErrorCase{"write", OneWrite},
                                           ErrorCase{"lock", OneLock}, ErrorCase{"unlock", OneUnlock},
                                           ErrorCase{"getlk", OneTest}, ErrorCase{"flush", OneFlush},
                                           ErrorCase{"close", OneClose}, ErrorCase{"seek", OneSeek}),
                         [](const auto& testInfo) { return std::string(testInfo.param.kind); });

TEST_F(Mounts, PlainSeeksNeverReachTheFileSystem) {
    Put("f", "0123456789");
    // With a count of 1, any seek that reaches the file system fails. The first three are worked
    // out by the kernel from the position and the size (5, 5 + 1 = 6, 10), and only SEEK_HOLE is
    // passed on.
    std::string m1 = Mount("error=seek:1");
    int a = Open(m1 + "/f");
    EXPECT_EQ(lseek(a, 5, SEEK_SET), 5);
    EXPECT_EQ(lseek(a, 1, SEEK_CUR), 6);
    EXPECT_EQ(lseek(a, 0, SEEK_END), 10);
    EXPECT_LT(lseek(a, 0, SEEK_HOLE), 0);
    close(a);
}

TEST_F(Mounts, DelaySlowsEveryOperation) {
    Put("f", "0123456789");
    std::string m1 = Mount("delay=50:10");
    int a = Open(m1 + "/f");
    double t0 = Now();
    for (int i = 0; i < 5; i++) OneRead(a);
    double each = (Now() - t0) / 5;
    // Each operation waits 50 ms give or take 10, so at least 40 ms. The average of five reads
    // cannot be below that, whichever way the jitter falls.
    EXPECT_GE(each, 0.040);
    close(a);
}

// ---- start and end ----------------------------------------------------------

TEST_F(Mounts, SaysItsFaultsAtMountAndLeavesNothingAfterUnmount) {
    // The count of 1000 lets the message be checked while the few writes of this test still
    // arrive.
    std::string m1 = Mount("lose=1000,delay=2:1");
    EXPECT_EQ(said[0], "tarvelfs: " + backing + " on " + m1 +
                           ", faults: lose (every 1000th write dropped), delay (2 ms give or take 1 ms per "
                           "operation)\n");
    std::string m2 = Mount("");
    EXPECT_EQ(said[1], "tarvelfs: " + backing + " on " + m2 + ", healthy\n");
    // The temporary stream is closed by the end of the statement, so no open file holds up the
    // unmount.
    std::ofstream(m1 + "/made") << "x";
    ASSERT_EQ(RunProgram({"fusermount3", "-u", m1}, "", 30).status, 0);
    ProgramResult fs = WaitChild(pids[0], 30);
    ASSERT_FALSE(fs.timedOut) << "tarvelfs did not end within 30 s of its unmount";
    EXPECT_EQ(fs.status, 0) << "signal " << fs.signal << ", it said: " << Slurp(m1 + ".err");
    EXPECT_FALSE(Mounted(m1));
    EXPECT_EQ(Slurp(backing + "/made"), "x");
    struct stat st;
    // The file exists in the backing directory only. Finding it here would mean that the mount was
    // still up, or that the write had gone into the bare directory.
    EXPECT_EQ(stat((m1 + "/made").c_str(), &st), -1) << "the mount point is empty again";
}

TEST_F(Mounts, BusyMountPointIsRefused) {
    std::string m1 = Mount("");
    // The refused process never enters `points`; TearDown unmounts the first mount alone, and so
    // also checks that the refusal left it working.
    ProgramResult r = RunFs({backing, m1, "-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvelfs: mount point " + m1 + " is busy: something is mounted there already\n");
}

// Status 1 goes with a directory that cannot be used, and status 2 with a command line that is
// wrong in itself.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // BACKING and MOUNT stand for the fixture's
    int status;
    const char* message;  // the line on standard error, after "tarvelfs: "
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTable : public Mounts, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTable, ClearLineAndNonZeroExit) {
    std::string point = dir + "/mnt";
    mkdir(point.c_str(), 0755);
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // Only an argument that is a placeholder as a whole is replaced; options pass through
        // unchanged. INSIDE also creates its directory, so that the refusal is about where it lies
        // and not about its absence.
        if (a == "BACKING") a = backing;
        if (a == "MOUNT") a = point;
        if (a == "MISSING") a = dir + "/missing";
        if (a == "INSIDE") {
            a = backing + "/sub";
            mkdir(a.c_str(), 0755);
        }
        args.push_back(a);
    }
    ProgramResult r = RunFs(args);
    EXPECT_EQ(r.status, GetParam().status);
    std::string want = std::string("tarvelfs: ") + GetParam().message + "\n";
    // The temporary directory has a new path on each run, so messages write DIR for it. The
    // replacement is done twice because the message about a mount point inside the backing
    // directory names both paths; a message with a third would need another step.
    size_t at = want.find("DIR");
    if (at != std::string::npos) want.replace(at, 3, dir);
    at = want.find("DIR");
    if (at != std::string::npos) want.replace(at, 3, dir);
    // The whole of standard error is compared, so any extra line fails the test. A new option or a
    // changed wording in tarvelfs has to be followed in the table below, above all in the list of
    // known options.
    EXPECT_EQ(r.err, want);
    EXPECT_FALSE(Mounted(point));
}

INSTANTIATE_TEST_SUITE_P(
    Start, RefusalTable,
    ::testing::Values(
        RefusalCase{"MissingBacking",
                    {"MISSING", "MOUNT"},
                    1,
                    "backing directory DIR/missing: No such file or directory"},
        RefusalCase{"MissingMountPoint",
                    {"BACKING", "MISSING"},
                    1,
                    "mount point DIR/missing: No such file or directory"},
        RefusalCase{"MountPointInsideBacking",
                    {"BACKING", "INSIDE"},
                    1,
                    "mount point DIR/backing/sub lies inside the backing directory DIR/backing"},
        RefusalCase{"UnknownOption",
                    {"BACKING", "MOUNT", "-o", "frob"},
                    2,
                    "unknown option 'frob' (known: nolocks, mountlocks, stale=MS, writebehind=MS, lose=N, "
                    "torn=N, shortread=N, busyunlink, error=KIND:N, delay=MS[:JITTER], lockdelay=MS, "
                    "lockloss=[grant:]MS, allow_other)"},
        RefusalCase{"ZeroCount",
                    {"BACKING", "MOUNT", "-o", "lose=0"},
                    2,
                    "option 'lose=0': needs a whole count above 0, as lose=1000 (every 1000th write)"},
        RefusalCase{"CountWithExponent",
                    {"BACKING", "MOUNT", "-o", "torn=1e3"},
                    2,
                    "option 'torn=1e3': needs a whole count above 0, as torn=1000 (every 1000th write)"},
        RefusalCase{"EmptyTime",
                    {"BACKING", "MOUNT", "-o", "stale="},
                    2,
                    "option 'stale=': needs a time in milliseconds above 0, as stale=200"},
        RefusalCase{"KindWithoutCount",
                    {"BACKING", "MOUNT", "-o", "error=seek"},
                    2,
                    "option 'error=seek': needs KIND:N, KIND one of read, write, seek, lock, unlock, getlk, "
                    "flush, close, as error=read:500 (every 500th read fails)"},
        RefusalCase{
            "JitterAboveDelay",
            {"BACKING", "MOUNT", "-o", "delay=2:3"},
            2,
            "option 'delay=2:3': needs MS or MS:JITTER in milliseconds, the jitter at most the delay, "
            "as delay=2:1"},
        RefusalCase{"FlagWithValue",
                    {"BACKING", "MOUNT", "-o", "nolocks=1"},
                    2,
                    "option 'nolocks=1': takes no value"},
        RefusalCase{"EmptyItem",
                    {"BACKING", "MOUNT", "-o", "lose=5,,torn=3"},
                    2,
                    "option '': empty option (two commas, or a comma at an end?)"},
        RefusalCase{"TwoLockModels",
                    {"BACKING", "MOUNT", "-o", "nolocks,mountlocks"},
                    2,
                    "nolocks and mountlocks exclude each other"},
        RefusalCase{"MountLocksWithLockLoss",
                    {"BACKING", "MOUNT", "-o", "mountlocks,lockloss=100"},
                    2,
                    "with mountlocks the kernel keeps the locks, so lockdelay, lockloss and lock errors "
                    "cannot act"},
        RefusalCase{
            "LockLossAfterGrantWithoutTime",
            {"BACKING", "MOUNT", "-o", "lockloss=grant:"},
            2,
            "option 'lockloss=grant:': needs a period in milliseconds of at least 1, as lockloss=1000, "
            "or grant:MS, as lockloss=grant:20 (each lock lost 20 ms after its grant)"},
        RefusalCase{"DashOWithoutList", {"BACKING", "MOUNT", "-o"}, 2, "-o needs a list of options"},
        RefusalCase{
            "UnknownArgument", {"BACKING", "MOUNT", "--frob"}, 2, "unknown argument '--frob' (see --help)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
