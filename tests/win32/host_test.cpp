// The host layer on Win32, run under Wine (or on a PC): files, Windows' own
// share modes, byte-range locks and the second lock, the errors the DOS and
// OS/2 stand-ins get, the system-call table and the console's keys.
//
// With the arguments "hold FILE OFFSET LENGTH" it is a helper instead: it
// locks the range through the layer, says "held" and keeps the lock until
// a line is typed, for the tests that lock against Linux programs; a
// refused lock is "refused ERRNO WIN32-ERROR" and status 1.
#include "os/host/host.h"
#include "os/host/win32/errors.h"
#include "os/host/win32/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/doserror.h"

namespace {

std::string tempDir;

std::string PathOf(const char* name) { return tempDir + "\\" + name; }

class Win32Host : public ::testing::Test {
  protected:
    void SetUp() override {
        static int serial;
        path = PathOf(("file" + std::to_string(++serial) + ".dat").c_str());
        DeleteFileA(path.c_str());
    }
    void TearDown() override {
        for (int fd : opened) HostClose(fd, nullptr);
        HostResetSyscalls();
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
    }
    int Open(int how, int* err = nullptr) {
        int fd = HostOpen(path.c_str(), how, err);
        if (fd >= 0) opened.push_back(fd);
        return fd;
    }
    void Close(int fd) {
        for (size_t i = 0; i < opened.size(); ++i)
            if (opened[i] == fd) opened.erase(opened.begin() + static_cast<long>(i));
        EXPECT_EQ(HostClose(fd, nullptr), 0);
    }
    std::string path;
    std::vector<int> opened;
};

const int RW = HOST_READ | HOST_WRITE;

TEST_F(Win32Host, WritesSeeksAndReadsBackThroughSmallHandles) {
    int err = 0;
    int fd = Open(RW | HOST_CREATE, &err);
    ASSERT_GE(fd, 5) << err;
    ASSERT_LT(fd, 32768);
    EXPECT_EQ(HostWrite(fd, "0123456789", 10, &err), 10);
    int64_t pos = -1;
    EXPECT_EQ(HostSeek(fd, 3, HOST_SEEK_SET, &pos, &err), 0);
    EXPECT_EQ(pos, 3);
    char b[8] = {};
    EXPECT_EQ(HostRead(fd, b, 4, &err), 4);
    EXPECT_STREQ(b, "3456");
    EXPECT_EQ(HostSeek(fd, -2, HOST_SEEK_END, &pos, &err), 0);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(HostRead(fd, b, 8, &err), 2);
    EXPECT_EQ(HostRead(fd, b, 8, &err), 0);  // the end
    EXPECT_EQ(HostFlush(fd, &err), 0);
    EXPECT_EQ(HostFlushAll(&err), 0);
    EXPECT_EQ(HostSeek(fd, -1, HOST_SEEK_SET, &pos, &err), -1);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_INVALID_PARAMETER);
}

// Windows' own share modes, between two opens of this process as between
// two PCs: the second open is refused with a sharing violation, and a
// refused create-and-empty changes nothing.
TEST_F(Win32Host, ShareModesKeepOpensApart) {
    struct Case {
        const char* what;
        int first, second;
        bool allowed;
    } cases[] = {
        {"readers and writers that deny nothing", RW, RW, true},
        {"reading beside reading that denies writing", HOST_READ | HOST_DENY_WRITE, HOST_READ, true},
        {"writing beside reading that denies writing", HOST_READ | HOST_DENY_WRITE, HOST_WRITE, false},
        {"denying writing beside a writer", HOST_WRITE, HOST_READ | HOST_DENY_WRITE, false},
        {"writing beside reading that denies reading", HOST_READ | HOST_DENY_READ, HOST_WRITE, true},
        {"reading beside an open that denies reading", HOST_WRITE | HOST_DENY_READ, HOST_READ, false},
        {"anything beside an exclusive open", RW | HOST_DENY_READ | HOST_DENY_WRITE, HOST_READ, false},
        {"emptying beside an exclusive open", RW | HOST_DENY_READ | HOST_DENY_WRITE,
         RW | HOST_CREATE | HOST_TRUNCATE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        int a = Open(c.first | HOST_CREATE, &err);
        ASSERT_GE(a, 0) << err;
        if (c.first & HOST_WRITE) { ASSERT_EQ(HostWrite(a, "kept", 4, &err), 4); }
        int b = Open(c.second, &err);
        if (c.allowed) {
            EXPECT_GE(b, 0) << err;
        } else {
            EXPECT_EQ(b, -1);
            EXPECT_EQ(err, EBUSY);
            EXPECT_EQ(DosErrorOfErrno(err), DOS_SHARING_VIOLATION);
            EXPECT_EQ(HostLastWin32Error(), DWORD{ERROR_SHARING_VIOLATION});
        }
        if (b >= 0) Close(b);
        Close(a);
        if (c.first & HOST_WRITE) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
            EXPECT_EQ(data.nFileSizeLow, c.allowed ? data.nFileSizeLow : 4u);
        }
        DeleteFileA(path.c_str());
    }
}

// A range is refused through the handle that holds it and through another
// handle of the same process, until it is unlocked or its handle closed.
TEST_F(Win32Host, SecondLocksAreRefusedThroughEveryHandle) {
    int err = 0;
    int a = Open(RW | HOST_CREATE, &err);
    int b = Open(RW, &err);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(HostLock(a, 100, 10, &err), 0);
    struct Case {
        const char* what;
        int fd;
        uint64_t offset, length;
        bool granted;
    } cases[] = {
        {"the same range, same handle", a, 100, 10, false},
        {"an overlapping range, same handle", a, 105, 10, false},
        {"the same range, another handle", b, 100, 10, false},
        {"a range inside, another handle", b, 101, 1, false},
        {"the range after it, another handle", b, 110, 10, true},
        {"the range before it, same handle", a, 90, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        err = 0;
        int r = HostLock(c.fd, c.offset, c.length, &err);
        EXPECT_EQ(r, c.granted ? 0 : -1);
        if (!c.granted) {
            EXPECT_EQ(err, EAGAIN);
            EXPECT_EQ(DosErrorOfErrno(err), DOS_LOCK_VIOLATION);
            EXPECT_EQ(HostLastWin32Error(), DWORD{ERROR_LOCK_VIOLATION});
        }
    }
    EXPECT_EQ(HostUnlock(a, 100, 10, &err), 0);
    EXPECT_EQ(HostLock(b, 100, 10, &err), 0);
    Close(b);  // its locks go with it
    EXPECT_EQ(HostLock(a, 100, 10, &err), 0);
}

TEST_F(Win32Host, UnlocksOnlyWhatItLockedAndRunsOutAtANinthRange) {
    int err = 0;
    int fd = Open(RW | HOST_CREATE, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HostUnlock(fd, 0, 1, &err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_LOCK_VIOLATION);
    EXPECT_EQ(HostLock(fd, 0, 0, &err), -1);
    EXPECT_EQ(err, EINVAL);
    for (uint64_t i = 0; i < HOST_MAX_RANGES; ++i) ASSERT_EQ(HostLock(fd, i * 10, 5, &err), 0) << i;
    EXPECT_EQ(HostLock(fd, 1000, 5, &err), -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_SHARING_BUFFER_EXCEEDED);
    EXPECT_EQ(HostUnlock(fd, 0, 4, &err), -1);  // not exactly a locked range
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(HostUnlock(fd, 0, 5, &err), 0);
    EXPECT_EQ(HostLock(fd, 1000, 5, &err), 0);
}

// The causes the stand-ins tell apart arrive as the errno they map, with
// the native code kept.
TEST_F(Win32Host, FailuresBecomeTheStandInsErrors) {
    int err = 0;
    EXPECT_EQ(Open(RW, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(HostLastWin32Error(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(HostParentMissing(path.c_str()), 0);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_FILE_NOT_FOUND);

    std::string missingDir = PathOf("nodir\\f.dat");
    EXPECT_EQ(HostOpen(missingDir.c_str(), RW, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(HostLastWin32Error(), DWORD{ERROR_PATH_NOT_FOUND});
    EXPECT_EQ(HostParentMissing(missingDir.c_str()), 1);

    int fd = Open(RW | HOST_CREATE | HOST_READONLY_FILE, &err);
    ASSERT_GE(fd, 0) << err;
    Close(fd);
    EXPECT_EQ(Open(RW, &err), -1);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_ACCESS_DENIED);
    EXPECT_EQ(Open(RW | HOST_CREATE | HOST_EXCLUSIVE, &err), -1);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_FILE_EXISTS);

    EXPECT_EQ(HostClose(4, &err), -1);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_INVALID_HANDLE);
    EXPECT_EQ(HostRead(999, nullptr, 0, &err), -1);
    EXPECT_EQ(err, EBADF);

    const char badUtf8[] = "\xff\xfe.dat";
    EXPECT_EQ(HostOpen(badUtf8, RW | HOST_CREATE, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(HostErrnoOfWin32(ERROR_HANDLE_DISK_FULL), ENOSPC);
    EXPECT_EQ(HostErrnoOfWin32(0xDEAD), EIO);
}

TEST_F(Win32Host, NamesAreUtf8ForTheLayerAndUtf16ForTheSystem) {
    std::string name = PathOf("t\xc3\xabst-\xe2\x82\xac.dat");  // tëst-€.dat
    int err = 0;
    int fd = HostOpen(name.c_str(), RW | HOST_CREATE, &err);
    ASSERT_GE(fd, 0) << err;
    HostClose(fd, nullptr);
    std::wstring wide(tempDir.begin(), tempDir.end());
    wide += L"\\t\u00ebst-\u20ac.dat";
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(HostNameKind(name.c_str()), HOST_NAME_FILE);
    DeleteFileW(wide.c_str());
}

// The table: a write that fails as a full disk does, a file system whose
// locks grant everything (so the second lock passes, as it should show),
// and every call back afterwards.
int failedWrites;
BOOL WINAPI DiskFull(HANDLE, LPCVOID, DWORD, LPDWORD put, LPOVERLAPPED) {
    ++failedWrites;
    *put = 0;
    SetLastError(ERROR_HANDLE_DISK_FULL);
    return FALSE;
}
BOOL WINAPI GrantsEverything(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) { return TRUE; }
BOOL WINAPI UnlocksEverything(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED) { return TRUE; }

TEST_F(Win32Host, TheSystemCallTableReplacesCallsByName) {
    int err = 0;
    int fd = Open(RW | HOST_CREATE, &err);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(HostSetSyscall("WriteFile", HostSyscallOf<HostSysWriteFile>(DiskFull)), 0);
    EXPECT_EQ(HostWrite(fd, "x", 1, &err), -1);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(DosErrorOfErrno(err), DOS_DISK_FULL);
    EXPECT_EQ(failedWrites, 1);
    ASSERT_EQ(HostSetSyscall("LockFileEx", HostSyscallOf<HostSysLockFileEx>(GrantsEverything)), 0);
    ASSERT_EQ(HostSetSyscall("UnlockFileEx", HostSyscallOf<HostSysUnlockFileEx>(UnlocksEverything)), 0);
    EXPECT_EQ(HostLock(fd, 0, 4, &err), 0);
    EXPECT_EQ(HostLock(fd, 0, 4, &err), 0);  // passes: nothing refuses it
    EXPECT_EQ(HostUnlock(fd, 0, 4, &err), 0);
    EXPECT_EQ(HostUnlock(fd, 0, 4, &err), -1);  // recorded once
    EXPECT_EQ(HostSetSyscall("NoSuchCall", nullptr), -1);
    EXPECT_EQ(HostGetSyscall("NoSuchCall"), nullptr);
    HostResetSyscalls();
    EXPECT_EQ(HostGetSyscall("WriteFile"), HostOriginalSyscall("WriteFile"));
    EXPECT_EQ(HostWrite(fd, "x", 1, &err), 1);
    EXPECT_EQ(HostLock(fd, 0, 4, &err), 0);
    EXPECT_EQ(HostLock(fd, 0, 4, &err), -1);
}

// Each entry sits at the index its Sys* caller uses, under its own name,
// and is the system's function of that name: one out of place would send,
// say, every write to ReadFile.
TEST(Win32Syscalls, EveryEntryIsTheCallOfItsIndex) {
#define ROW(index, fn) \
    { index, #fn, HostSyscallOf<HostSys##fn>(fn) }
    const struct {
        HostSyscallIndex index;
        const char* name;
        HostSyscallPtr own;
    } entries[] = {
        ROW(HOST_SYS_CREATEFILEW, CreateFileW),
        ROW(HOST_SYS_CLOSEHANDLE, CloseHandle),
        ROW(HOST_SYS_READFILE, ReadFile),
        ROW(HOST_SYS_WRITEFILE, WriteFile),
        ROW(HOST_SYS_SETFILEPOINTEREX, SetFilePointerEx),
        ROW(HOST_SYS_LOCKFILEEX, LockFileEx),
        ROW(HOST_SYS_UNLOCKFILEEX, UnlockFileEx),
        ROW(HOST_SYS_FLUSHFILEBUFFERS, FlushFileBuffers),
        ROW(HOST_SYS_GETFILEATTRIBUTESW, GetFileAttributesW),
        ROW(HOST_SYS_GETCONSOLEMODE, GetConsoleMode),
        ROW(HOST_SYS_SETCONSOLEMODE, SetConsoleMode),
        ROW(HOST_SYS_PEEKCONSOLEINPUTW, PeekConsoleInputW),
        ROW(HOST_SYS_READCONSOLEINPUTW, ReadConsoleInputW),
        ROW(HOST_SYS_WAITFORSINGLEOBJECT, WaitForSingleObject),
        ROW(HOST_SYS_PEEKNAMEDPIPE, PeekNamedPipe),
        ROW(HOST_SYS_SETCONSOLECURSORPOSITION, SetConsoleCursorPosition),
        ROW(HOST_SYS_SETCONSOLECURSORINFO, SetConsoleCursorInfo),
        ROW(HOST_SYS_GETCONSOLESCREENBUFFERINFO, GetConsoleScreenBufferInfo),
        ROW(HOST_SYS_FILLCONSOLEOUTPUTCHARACTERA, FillConsoleOutputCharacterA),
        ROW(HOST_SYS_FILLCONSOLEOUTPUTATTRIBUTE, FillConsoleOutputAttribute),
        ROW(HOST_SYS_GETLOCALTIME, GetLocalTime),
        ROW(HOST_SYS_GETTIMEZONEINFORMATION, GetTimeZoneInformation),
        ROW(HOST_SYS_SLEEP, Sleep),
        {HOST_SYS_TIME, "time", nullptr},  // the C runtime's: its address differs between modules
    };
#undef ROW
    static_assert(sizeof entries / sizeof entries[0] == HOST_SYS_COUNT, "a row for every index");
    for (const auto& e : entries) {
        const HostSyscall& s = hostSyscalls[e.index];
        EXPECT_STREQ(s.name, e.name) << "index " << e.index;
        if (e.own) { EXPECT_EQ(s.original, e.own) << e.name; }
        EXPECT_EQ(HostOriginalSyscall(e.name), s.original) << e.name << " is named twice";
    }
}

time_t FixedNow(time_t* t) {
    if (t) *t = 1767225599;
    return 1767225599;
}

// The calendar clock of the programs' logs goes through the table too.
TEST(Win32Clock, CalendarTimeComesThroughTheTable) {
    ASSERT_EQ(HostSetSyscall("time", HostSyscallOf<HostSysTime>(FixedNow)), 0);
    EXPECT_EQ(HostCalendarTime(), 1767225599);
    HostResetSyscalls();
    time_t before = time(nullptr);
    EXPECT_GE(HostCalendarTime(), before);
    EXPECT_LE(HostCalendarTime(), before + 5);
}

// Keys as the console gives them, put into its input queue as the
// keyboard would: characters with scan code 0, the cursor block with lead
// code E0h, F1..F10 with 0, key releases and Shift ignored; a check shows
// a key without taking it.
TEST(Win32Console, KeysArriveAsThePcGivesThem) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(in, &mode)) GTEST_SKIP() << "standard input is not a console";
    struct Key {
        WORD vk;
        wchar_t ch;
        BOOL down;
        int expected;  // -1: no key
    } keys[] = {
        {'A', L'a', TRUE, 0x61},   {'A', L'a', FALSE, -1},        {VK_SHIFT, 0, TRUE, -1},
        {VK_UP, 0, TRUE, 0x48E0},  {VK_DELETE, 0, TRUE, 0x53E0},  {VK_NEXT, 0, TRUE, 0x51E0},
        {VK_F1, 0, TRUE, 0x3B00},  {VK_F10, 0, TRUE, 0x4400},     {VK_RETURN, L'\r', TRUE, 13},
        {VK_BACK, L'\b', TRUE, 8}, {VK_ESCAPE, 0x1B, TRUE, 0x1B}, {'C', 3, TRUE, 3},
    };
    INPUT_RECORD records[sizeof keys / sizeof keys[0]];
    std::memset(records, 0, sizeof records);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        records[i].EventType = KEY_EVENT;
        records[i].Event.KeyEvent.bKeyDown = keys[i].down;
        records[i].Event.KeyEvent.wRepeatCount = 1;
        records[i].Event.KeyEvent.wVirtualKeyCode = keys[i].vk;
        records[i].Event.KeyEvent.uChar.UnicodeChar = keys[i].ch;
    }
    HostConsoleInit();
    FlushConsoleInputBuffer(in);
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in, records, sizeof keys / sizeof keys[0], &written));
    int key = 0;
    ASSERT_EQ(HostKeyCheck(&key), HOST_KEY_WAITING);
    EXPECT_EQ(key, 0x61);
    ASSERT_EQ(HostKeyCheck(&key), HOST_KEY_WAITING);  // not taken
    EXPECT_EQ(HostStopSignal(), SIGINT);              // a Ctrl-C is queued
    for (const Key& k : keys) {
        if (k.expected < 0) continue;
        EXPECT_EQ(HostKeyRead(), k.expected) << "virtual key " << k.vk;
    }
    EXPECT_EQ(HostKeyCheck(&key), HOST_KEY_NONE);
}

TEST(Win32Clock, TimeOfDayAndDateAgreeWithTheSystem) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    int32_t now = HostTimeOfDay();
    int32_t expected = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 100 + t.wMilliseconds / 10;
    EXPECT_LT(std::abs(now - expected), 100);
    HostDate date;
    ASSERT_EQ(HostLocalDate(&date), 0);
    EXPECT_EQ(date.year, t.wYear);
    EXPECT_EQ(date.month, t.wMonth);
    EXPECT_EQ(date.weekday, t.wDayOfWeek);
    DWORD before = GetTickCount();
    HostSleepMs(120);
    EXPECT_GE(GetTickCount() - before, 100u);
}

int Hold(const char* file, const char* offset, const char* length) {
    int err = 0;
    int fd = HostOpen(file, HOST_READ | HOST_WRITE | HOST_CREATE, &err);
    if (fd < 0 ||
        HostLock(fd, std::strtoull(offset, nullptr, 10), std::strtoull(length, nullptr, 10), &err) < 0) {
        std::printf("refused %d %lu\n", err, static_cast<unsigned long>(HostLastWin32Error()));
        std::fflush(stdout);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char line[16];
    DWORD got;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
    HostClose(fd, nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3], argv[4]);
    ::testing::InitGoogleTest(&argc, argv);
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    tempDir = std::string(temp) + "tarvel-host-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(tempDir.c_str(), nullptr);
    int r = RUN_ALL_TESTS();
    RemoveDirectoryA(tempDir.c_str());
    return r;
}
