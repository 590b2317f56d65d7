// The DOS stand-in's register interface and its C library's error mapping.
#include "os/dos/dos.h"

#include "os/host/host.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/host/child.h"
#include "tests/support/temp_dir.h"

namespace {

class Int21Test : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir + "\\FILE.DAT";  // DOS style; the stand-in translates
        FILE* f = std::fopen((dir + "/FILE.DAT").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("0123456789", f);
        std::fclose(f);
    }
    // Runs after a failed test too, so the fixed clock of one test does not reach the next.
    void TearDown() override { HostSetTimeOfDaySource(nullptr); }
    // Carry starts clear and zero starts set, so a carry seen afterwards was raised by the call. A
    // path or buffer goes in as the host pointer dsdx, which leaves dx for plain numbers such as
    // the low half of a file offset.
    DosRegs Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, const void* p = nullptr) {
        DosRegs r{};
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        r.dsdx = const_cast<void*>(p);
        r.flags = DOS_ZERO;  // flags the call does not own stay as they were
        Int21(&r);
        return r;
    }
    // A gtest ASSERT cannot be used in a function that returns a value, so after a failed open the
    // test goes on with the error code in place of a handle.
    uint16_t OpenHandle(uint8_t mode) {
        DosRegs r = Call(static_cast<uint16_t>(0x3D00 | mode), 0, 0, 0, file.c_str());
        EXPECT_EQ(r.flags & DOS_CARRY, 0);
        return r.ax;
    }
    // Must stay ahead of dir, which is initialized from it: members are built in the order they
    // are declared.
    TempDir tmp{"tarvel-dos"};
    std::string dir = tmp.path, file;
};

// One refused call. AX holds the function in its high byte and, for an open, the mode in its low
// byte. An empty pathSuffix names the temp directory itself, unlike null.
struct FailCase {
    const char* name;
    uint16_t ax, cx;
    const char* pathSuffix;  // appended to the temp directory; null: no path
    uint16_t dosError;
};

TEST_F(Int21Test, FailuresSetCarryAndTheDosErrorInAX) {
    // In an open's mode byte, bits 0 to 2 are the access and bits 4 to 6 the sharing: 42h is
    // sharing 4, access 2. 03h asks for access 3 and 52h for sharing 5, neither of which exists,
    // so both give 0Ch.
    const FailCase cases[] = {
        {"open missing file", 0x3D42, 0, "\\NOFILE.DAT", 0x02},
        {"open in missing directory", 0x3D42, 0, "\\NODIR\\FILE.DAT", 0x03},
        {"create in missing directory", 0x3C00, 0, "\\NODIR\\FILE.DAT", 0x03},
        {"open a directory", 0x3D42, 0, "", 0x05},
        {"invalid access code", 0x3D03, 0, "\\FILE.DAT", 0x0C},
        {"invalid sharing mode", 0x3D52, 0, "\\FILE.DAT", 0x0C},
        {"create a directory entry", 0x3C00, 0x10, "\\SUB", 0x05},
        {"close a handle never opened", 0x3E00, 0, nullptr, 0x06},
        {"read a handle never opened", 0x3F00, 4, nullptr, 0x06},
        {"unknown function", 0xFF00, 0, nullptr, 0x01},
        {"open a read-only file for writing", 0x3D42, 0, "\\RO.DAT", 0x05},
        {"create over a read-only file", 0x3C00, 0, "\\RO.DAT", 0x05},
        {"open a file that is being made", 0x3D42, 0, "\\BUSY.DAT", 0x20},
        {"make a file that is open", 0x3C00, 0, "\\BUSY.DAT", 0x20},
    };
    FILE* ro = std::fopen((dir + "/RO.DAT").c_str(), "wb");
    ASSERT_NE(ro, nullptr);
    std::fclose(ro);
    ASSERT_EQ(chmod((dir + "/RO.DAT").c_str(), 0444), 0);
    std::string busy = dir + "\\BUSY.DAT";
    // This handle stays open through the whole loop; the two BUSY.DAT rows get their sharing error
    // 20h from it.
    DosRegs maker = Call(0x3C00, 0, 0, 0, busy.c_str());
    ASSERT_EQ(maker.flags & DOS_CARRY, 0);
    char buf[8];
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.pathSuffix ? dir + c.pathSuffix : "";
        // BX is 999 throughout: the close and read rows need a handle that was not opened, and the
        // rows with a path take no handle.
        DosRegs r = Call(c.ax, 999, c.cx, 0, c.pathSuffix ? static_cast<const void*>(p.c_str()) : buf);
        EXPECT_EQ(r.flags & DOS_CARRY, DOS_CARRY);
        EXPECT_EQ(r.ax, c.dosError);
        EXPECT_EQ(r.flags & DOS_ZERO, DOS_ZERO);
    }
}

TEST_F(Int21Test, FilePointerAndRegionLocksThroughRegisters) {
    uint16_t h = OpenHandle(0x42);
    // Move to 0001:0002 = 65538 from the start: DX:AX gives the new position.
    DosRegs r = Call(0x4200, h, 0x0001, 0x0002);
    EXPECT_EQ(r.flags & DOS_CARRY, 0);
    EXPECT_EQ(r.dx, 0x0001);
    EXPECT_EQ(r.ax, 0x0002);
    // CX:DX is one signed 32-bit distance: FFFF:FFFE is -2, and 65538 - 2 = 65536 comes back as
    // 0001:0000.
    r = Call(0x4201, h, 0xFFFF, 0xFFFE);  // back 2 from the current position
    EXPECT_EQ(r.dx, 0x0001);
    EXPECT_EQ(r.ax, 0x0000);
    r = Call(0x4202, h, 0, 0);  // the end: the size
    EXPECT_EQ(r.ax, 10);
    // Origins run from 0 to 2, so 3 is refused as an invalid function.
    r = Call(0x4203, h, 0, 0);
    EXPECT_EQ(r.flags & DOS_CARRY, DOS_CARRY);
    EXPECT_EQ(r.ax, 0x01);

    // Lock byte 1 (CX:DX offset, SI:DI length), again, unlock, unlock again.
    const struct {
        uint16_t ax;
        bool carry;
        uint16_t err;
    } steps[] = {{0x5C00, false, 0},
                 {0x5C00, true, 0x21},
                 {0x5C01, false, 0},
                 {0x5C01, true, 0x21},
                 {0x5C02, true, 0x01}};
    // The steps share one handle and depend on their order: a second lock of the same byte fails
    // even for its owner, and an unlock needs a lock to remove. Call has no parameter for DI,
    // hence the block filled by hand; CX and SI stay 0 in it.
    for (const auto& s : steps) {
        DosRegs l{};
        l.ax = s.ax;
        l.bx = h;
        l.dx = 1;
        l.di = 1;
        Int21(&l);
        EXPECT_EQ((l.flags & DOS_CARRY) != 0, s.carry) << std::hex << s.ax;
        if (s.carry) { EXPECT_EQ(l.ax, s.err) << std::hex << s.ax; }
    }
    EXPECT_EQ(Call(0x3E00, h).flags & DOS_CARRY, 0);
    EXPECT_EQ(Call(0x3E00, h).ax, 0x06);  // closed already
}

TEST_F(Int21Test, ReadAndWriteCountInAX) {
    uint16_t h = OpenHandle(0x42);
    char buf[16] = {};
    // Asking for 16 bytes of a 10-byte file is no error: the count tells how many came.
    DosRegs r = Call(0x3F00, h, sizeof buf, 0, buf);
    EXPECT_EQ(r.flags & DOS_CARRY, 0);
    EXPECT_EQ(r.ax, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    r = Call(0x4000, h, 3, 0, "abc");
    EXPECT_EQ(r.ax, 3);
    r = Call(0x4000, h, 0, 0, "abc");  // 0 bytes: nothing written
    EXPECT_EQ(r.flags & DOS_CARRY, 0);
    EXPECT_EQ(r.ax, 0);
    Call(0x3E00, h);
    uint16_t w = OpenHandle(0x11);  // write-only: reading is refused
    r = Call(0x3F00, w, sizeof buf, 0, buf);
    EXPECT_EQ(r.flags & DOS_CARRY, DOS_CARRY);
    // Reading through a write-only handle is reported as an invalid handle, 06h, not as access
    // denied, 05h.
    EXPECT_EQ(r.ax, 0x06);
    Call(0x3E00, w);
}

int32_t clockValue;
int32_t FixedClock() { return clockValue; }

TEST_F(Int21Test, GetTimeSplitsTheTimeOfDay) {
    HostSetTimeOfDaySource(FixedClock);
    // Hundredths since midnight: 86398 seconds and 97 hundredths make 8639897.
    clockValue = ((23 * 60 + 59) * 60 + 58) * 100 + 97;
    DosRegs r = Call(0x2C00);
    EXPECT_EQ(r.cx, 0x173B);  // CH 23, CL 59
    EXPECT_EQ(r.dx, 0x3A61);  // DH 58, DL 97
    EXPECT_EQ(GetHundredths(), clockValue);
}

// The busy pause across midnight: without the 8640000 correction it would
// never end, so it runs in a child that the test can give up on.
int32_t midnightClock;
int midnightCalls;
// Moves on 3 hundredths at each look and wraps at a day's 8640000, so 8639998 is followed by 1.
int32_t MidnightClock() {
    ++midnightCalls;
    midnightClock = (midnightClock + 3) % 8640000;
    return midnightClock;
}

TEST(DosPause, EndsTenHundredthsAfterAStartJustBeforeMidnight) {
    ChildResult r = RunChild(
        [] {
            midnightClock = 8639992;  // the first reading is 8639995
            HostSetTimeOfDaySource(MidnightClock);
            // The pause ends at the first reading at least 10 hundredths on. The fourth reading,
            // 4, is 9 after the start, so a fifth is needed.
            waitfretry();
            // The counters change in the child's own memory, so they come back to the parent as
            // text.
            std::printf("%d %d\n", midnightCalls, midnightClock);
            return 0;
        },
        INPUT_INHERIT, "", {}, 5000);
    EXPECT_FALSE(r.timedOut);
    // 8639995 start; 8639998, 1, 4, 7: the last is 12 hundredths later.
    EXPECT_EQ(r.out, "5 7\n");
}

TEST(DosErrors, LibraryMapsDosErrorsAndKeepsTheDosOne) {
    const struct {
        unsigned dos;
        int mapped;
    } cases[] = {
        {0x02, 2}, {0x03, 2},  {0x04, 24}, {0x05, 13}, {0x20, 13}, {0x21, 13},
        {0x06, 9}, {0x24, 13}, {0x13, 13}, {0x50, 17}, {0x01, 22}, {0x99, 22},
    };
    for (const auto& c : cases) {
        // Neighbouring rows can share a result, as 05h, 20h and 21h share 13; without the reset, a
        // call that left errno alone could pass on the value of the row before.
        errno = 0;
        EXPECT_EQ(DosMapErrno(c.dos), c.mapped) << std::hex << c.dos;
        EXPECT_EQ(errno, c.mapped) << std::hex << c.dos;
        // Several DOS codes fall together in errno, so doserrno is where 02h and 03h can still be
        // told apart.
        EXPECT_EQ(doserrno, static_cast<int>(c.dos));
    }
}

TEST(DosErrors, EachHostCauseBecomesTheDosErrorOfItsRow) {
    // The lookup by errno is made from the table when compiled: every row
    // must come out as the table says (the first row of an errno counts),
    // and anything outside it, at either end too, as a general failure.
    for (const DosErrorRow& row : dosErrorTable) {
        // 0 means no row found yet, so the first match sticks and later rows of the same errno are
        // held to its DOS code.
        uint16_t first = 0;
        for (const DosErrorRow& r : dosErrorTable)
            if (r.hostErrno == row.hostErrno && first == 0) first = r.dosError;
        EXPECT_EQ(DosErrorOfErrno(row.hostErrno), first) << row.hostErrno;
    }
    for (int other :
         {0, -1, EXDEV, EIO, decltype(dosErrorIndex)::size, decltype(dosErrorIndex)::size + 1, 100000})
        EXPECT_EQ(DosErrorOfErrno(other), DOS_GENERAL_FAILURE) << other;
}

TEST(DosKeyboard, StatusLeavesTheKeyAndDirectInputTakesIt) {
    ChildResult r = RunChild(
        [] {
            HostConsoleInit();
            ChildSignalReady();
            // Waits up to about 5 seconds for the key. The check does not take it, so it is still
            // there for Int16.
            for (int i = 0; i < 5000 && HostKeyCheck(nullptr) == HOST_KEY_NONE; ++i) usleep(1000);
            DosRegs s{};
            s.ax = 0x0100;
            Int16(&s);
            DosRegs s2{};
            s2.ax = 0x0100;
            Int16(&s2);
            std::printf("%04X %d %04X ", s.ax, (s.flags & DOS_ZERO) != 0, s2.ax);
            for (int i = 0; i < 3; ++i) {  // F1 by direct input: 00h, 3Bh, then none
                DosRegs d{};
                d.ax = 0x0600;
                d.dx = 0x00FF;
                // An extended key takes two calls, first 00h and then the scan code. A clear zero
                // flag means a byte was delivered, so the third call prints 1.
                Int21(&d);
                std::printf("%02X %d ", RegLo(d.ax), (d.flags & DOS_ZERO) != 0);
            }
            std::printf("\n");
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "\x1bOP", 3), 3);
        });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3B00 0 3B00 00 0 3B 0 00 1 \n");
}

}  // namespace
