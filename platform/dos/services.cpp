// The platform services of TarvelD, on DOS function calls.
//
// May assume: the DOS stand-in (os/dos) and its C library, nothing else of
// the host. Files, locks, the clock and console input go through INT 21h,
// the key test through the BIOS keyboard service INT 16h, the screen clear
// through the video BIOS INT 10h. A call fails when it comes back with the
// carry set; the C library then turns the DOS error in AX into errno. The
// screen is 80 x 25 in light grey on black. Under a multitasking host the
// program polls politely (INT 2Fh 1680h between polls) and asks the host
// whether the session is being closed (INT 2Fh 168Fh).
#include "platform/services.h"
#include "platform/retrypause.h"

#include "os/dos/dos.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Mode bytes of INT 21h 3Dh: access in bits 0-2, sharing in bits 4-6.
constexpr uint8_t kReadWriteDenyNone = 0x42;
constexpr uint8_t kWriteOnlyDenyAll = 0x11;
constexpr int32_t kPauseHundredths = 10;
constexpr uint8_t kNormalAttribute = 0x07;

DosRegs Call(uint16_t ax) {
    DosRegs r{};
    r.ax = ax;
    return r;
}

bool Failed(const DosRegs& r) { return (r.flags & DOS_CARRY) != 0; }

// The calls of a lock cycle (seek, read, write, lock, flush) are flattened:
// the register block, the INT 21h function and the host call fold into one
// function, and the block need not be built in memory.

// An open or create: the handle from AX, or -1 with errno mapped from the
// DOS error.
int16_t HandleCall(DosRegs& r, const char* filename) {
    r.dsdx = const_cast<char*>(filename);
    Int21(&r);
    if (Failed(r)) {
        DosMapErrno(r.ax);
        return -1;
    }
    return static_cast<int16_t>(r.ax);
}

int16_t OpenWithMode(const char* filename, uint8_t mode) {
    DosRegs r = Call(static_cast<uint16_t>(0x3D00 | mode));
    return HandleCall(r, filename);
}

int16_t CreateOrTruncate(const char* filename) {
    DosRegs r = Call(0x3C00);
    r.cx = 0;  // normal attributes
    return HandleCall(r, filename);
}

[[gnu::flatten]] int LockCall(uint16_t ax, int16_t fh, uint32_t offset, uint32_t length) {
    DosRegs r = Call(ax);
    r.bx = static_cast<uint16_t>(fh);
    r.cx = static_cast<uint16_t>(offset >> 16);
    r.dx = static_cast<uint16_t>(offset & 0xFFFF);
    r.si = static_cast<uint16_t>(length >> 16);
    r.di = static_cast<uint16_t>(length & 0xFFFF);
    Int21(&r);
    if (Failed(r)) {
        DosMapErrno(r.ax);
        return -1;
    }
    return 0;
}

}  // namespace

int OpenFileShared(const char* filename, int16_t* fh) {
    // A copy that is making the file holds it denied to everyone else for
    // as long as it fills it: that refusal is waited out like a held lock.
    for (int attempt = 1;; ++attempt) {
        *fh = OpenWithMode(filename, kReadWriteDenyNone);
        if (*fh != -1 || doserrno != DOS_SHARING_VIOLATION || attempt == RETRY_ATTEMPTS) break;
        PauseInRetry();
    }
    return *fh == -1 ? 101 : 0;
}

int CreateFileExclusive(const char* filename, int16_t* fh) {
    *fh = OpenWithMode(filename, kWriteOnlyDenyAll);
    if (*fh == -1) *fh = CreateOrTruncate(filename);
    return *fh == -1 ? 101 : 0;
}

void CloseFile(int16_t fh) {
    DosRegs r = Call(0x3E00);
    r.bx = static_cast<uint16_t>(fh);
    Int21(&r);
}

namespace {
bool Delete(const char* filename) {
    DosRegs r = Call(0x4100);
    r.dsdx = const_cast<char*>(filename);
    Int21(&r);
    return !Failed(r);
}
}  // namespace

void DiscardFile(int16_t fh, const char* filename) {
    bool deleted = Delete(filename);
    CloseFile(fh);
    if (!deleted) Delete(filename);
}

namespace {

// One attempt of INT 21h AX = 4200h; true when DOS took it. DOS reports the
// new position in DX:AX; the location asked for is what the caller
// compares with.
[[gnu::flatten]] bool SeekOnce(int16_t fh, int32_t location) {
    DosRegs r = Call(0x4200);
    r.bx = static_cast<uint16_t>(fh);
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(location) >> 16);
    r.dx = static_cast<uint16_t>(static_cast<uint32_t>(location) & 0xFFFF);
    Int21(&r);
    return !Failed(r);
}

// The attempts after a refused first one, out of line: a cycle makes six
// seeks and DOS takes every one.
[[gnu::noinline, gnu::cold]] int32_t SeekRetried(int16_t fh, int32_t location) {
    PauseInRetry();
    for (int attempt = 1; attempt < RETRY_ATTEMPTS; ++attempt) {
        if (SeekOnce(fh, location)) return location;
        PauseInRetry();
        if (StopRequested()) break;
    }
    errno = 9;
    return -1;
}

}  // namespace

int32_t RawSeek(int16_t fh, int32_t location) {
    if (SeekOnce(fh, location)) [[likely]]
        return location;
    return SeekRetried(fh, location);
}

[[gnu::flatten]] int16_t RawRead(int16_t fh, void* buffer, uint16_t size) {
    DosRegs r = Call(0x3F00);
    r.bx = static_cast<uint16_t>(fh);
    r.cx = size;
    r.dsdx = buffer;
    Int21(&r);
    if (Failed(r)) {
        DosMapErrno(r.ax);
        return -1;
    }
    return static_cast<int16_t>(r.ax);
}

[[gnu::flatten]] int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size) {
    DosRegs r = Call(0x4000);
    r.bx = static_cast<uint16_t>(fh);
    r.cx = size;
    r.dsdx = const_cast<void*>(buffer);
    Int21(&r);
    if (Failed(r)) {
        DosMapErrno(r.ax);
        return -1;
    }
    return static_cast<int16_t>(r.ax);
}

int LockRegion(int16_t fh, uint32_t offset, uint32_t length) { return LockCall(0x5C00, fh, offset, length); }

int UnlockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    return LockCall(0x5C01, fh, offset, length);
}

[[gnu::flatten]] int flushbuffers(void) {
    DosRegs r = Call(0x0D00);
    Int21(&r);
    if (Failed(r)) {
        DosMapErrno(r.ax);
        return -1;
    }
    return unreportedFlush == 0 ? 0 : TellUnreportedFlush();
}

int waitfretry(void) {
    // DOS has no sleep: the pause polls the clock, and gives the rest of
    // each time slice away between two polls.
    int32_t start = GetHundredths();
    while (ElapsedHundredths(start, GetHundredths()) < kPauseHundredths) {
        if (StopRequested()) return 0;
        ReleaseTimeSlice();
    }
    return flushbuffers();
}

int StopRequested(void) {
    DosRegs r = Call(0x168F);
    r.dx = 0x0100;  // query close
    Int2F(&r);
    return r.ax == 0;
}

void ReleaseTimeSlice(void) {
    DosRegs r = Call(0x1680);
    Int2F(&r);
}

int32_t GetHundredths(void) {
    DosRegs r = Call(0x2C00);
    Int21(&r);
    int32_t hours = RegHi(r.cx), minutes = RegLo(r.cx);
    int32_t seconds = RegHi(r.dx), hundredths = RegLo(r.dx);
    return ((hours * 60 + minutes) * 60 + seconds) * 100 + hundredths;
}

int32_t ElapsedHundredths(int32_t start, int32_t now) {
    int32_t elapsed = now - start;
    if (elapsed < 0) elapsed += 8640000;
    return elapsed;
}

int KeyPressed(void) {
    DosRegs r = Call(0x0100);
    Int16(&r);
    if (r.flags & DOS_ZERO) return 0;
    return r.ax == 0 ? -1 : r.ax;
}

void ClearScreen(void) {
    DosRegs r = Call(0x0600);  // scroll up 0 lines: blank the window
    SetRegHi(r.bx, kNormalAttribute);
    r.cx = 0x0000;  // row 0, column 0
    r.dx = 0x184F;  // row 24, column 79
    Int10(&r);
    r = Call(0x0200);  // cursor to row 0, column 0 of page 0
    r.dx = 0x0000;
    Int10(&r);
}

int ReadKey(void) {
    DosRegs r = Call(0x0800);
    Int21(&r);
    return RegLo(r.ax);
}

void EchoChar(int c) {
    // Direct console output takes DL = FFh as a request for input, which
    // would swallow the next key instead of showing the character; display
    // output shows it.
    DosRegs r = Call(static_cast<uint8_t>(c) == 0xFF ? 0x0200 : 0x0600);
    SetRegLo(r.dx, static_cast<uint8_t>(c));
    Int21(&r);
}

time_t CalendarTime(void) { return DosTime(); }

// The forced errors are drawn from the C library's rand: one in a thousand
// is counted on its range of 0 to 32767, in every copy alike.
// NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp)
int RandomNumber(void) { return std::rand(); }

void SeedRandom(unsigned int seed) { std::srand(seed); }

FILE* OpenTextAppend(const char* path) { return DosFopen(path, "a"); }
