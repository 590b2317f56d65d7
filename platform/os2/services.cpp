// The platform services of TarvelO, on the OS/2 application interface.
//
// May assume: the OS/2 stand-in (os/os2) and its C library, nothing else of
// the host. DOSCALLS for files, locks, buffers, the clock and the pause,
// KBDCALLS for the keyboard, VIOCALLS for the screen; every call returns 0
// or an error code. Reading, writing and closing are the C library's
// low-level file functions, which set errno from a failed call. The screen
// is 80 x 25.
#include "platform/services.h"
#include "platform/retrypause.h"

#include "os/os2/os2.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr uint8_t kReadWriteDenyNone = 0x42;
constexpr uint8_t kWriteOnlyDenyAll = 0x11;
constexpr uint32_t kPauseMs = 100;
// A poll loop's sleep between two polls: short, so a key still ends the
// wait at once.
constexpr uint32_t kTimeSliceMs = 5;

constexpr uint16_t kOpenIfExists = 0x0001;
constexpr uint16_t kCreateOrReplace = 0x0012;
// Read and write, deny read and write, not inherited, fail on error.
constexpr uint16_t kCreateMode = 0x2092;
constexpr uint16_t kAllFiles = 0xFFFF;

// The scan code that the C library's console input hands out on the call
// after a key without a character code; -1 when none is held back.
int heldScan = -1;

// A DOS mode byte, with its access and sharing bits, as an OS/2 open mode:
// not inherited, and errors come back as codes.
uint16_t OpenModeOf(uint8_t mode) { return static_cast<uint16_t>((mode & 0x77) | 0x2080); }

int16_t OpenWithMode(const char* filename, uint8_t mode, uint16_t* code = nullptr) {
    uint16_t handle = 0, action = 0;
    uint16_t rc = DosOpen(filename, &handle, &action, 0, 0, kOpenIfExists, OpenModeOf(mode), 0);
    if (code) *code = rc;
    if (rc != 0) {
        Os2MapErrno(rc);
        return -1;
    }
    return static_cast<int16_t>(handle);
}

// Its failure's reason replaces the first step's, as on DOS: the write-only
// open of a missing file fails with "not found" whatever then refuses the
// create (a read-only folder), and a copy would blame the missing file.
int16_t CreateOrTruncate(const char* filename) {
    uint16_t handle = 0, action = 0;
    uint16_t rc = DosOpen(filename, &handle, &action, 0, 0, kCreateOrReplace, kCreateMode, 0);
    if (rc != 0) {
        Os2MapErrno(rc);
        return -1;
    }
    return static_cast<int16_t>(handle);
}

void CursorHome() {
    VioSetCurPos(0, 0, 0);
    Os2CursorInfo cursor{};
    cursor.yStart = 6;  // an underline in an 8-line cell: the normal cursor
    cursor.cEnd = 7;
    cursor.cx = 1;
    cursor.attr = 7;
    VioSetCurType(&cursor, 0);
}

}  // namespace

int OpenFileShared(const char* filename, int16_t* fh) {
    // A copy that is making the file holds it denied to everyone else for
    // as long as it fills it: that refusal is waited out like a held lock.
    for (int attempt = 1;; ++attempt) {
        uint16_t rc = 0;
        *fh = OpenWithMode(filename, kReadWriteDenyNone, &rc);
        if (*fh != -1 || rc != OS2_SHARING_VIOLATION || attempt == RETRY_ATTEMPTS) break;
        PauseInRetry();
    }
    return *fh == -1 ? 101 : 0;
}

int CreateFileExclusive(const char* filename, int16_t* fh) {
    *fh = OpenWithMode(filename, kWriteOnlyDenyAll);
    if (*fh == -1) *fh = CreateOrTruncate(filename);
    return *fh == -1 ? 101 : 0;
}

void CloseFile(int16_t fh) { DosClose(static_cast<uint16_t>(fh)); }

void DiscardFile(int16_t fh, const char* filename) {
    bool deleted = DosDelete(filename, 0) == 0;
    CloseFile(fh);
    if (!deleted) DosDelete(filename, 0);
}

int32_t RawSeek(int16_t fh, int32_t location) {
    for (int attempt = 0; attempt < RETRY_ATTEMPTS; ++attempt) {
        uint32_t position = 0;
        if (DosChgFilePtr(static_cast<uint16_t>(fh), location, 0, &position) == 0) return location;
        PauseInRetry();
        if (StopRequested()) break;
    }
    errno = 9;
    return -1;
}

int16_t RawRead(int16_t fh, void* buffer, uint16_t size) {
    uint16_t count = 0;
    uint16_t rc = DosRead(static_cast<uint16_t>(fh), buffer, size, &count);
    if (rc != 0) {
        Os2MapErrno(rc);
        return -1;
    }
    return static_cast<int16_t>(count);
}

int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size) {
    uint16_t count = 0;
    uint16_t rc = DosWrite(static_cast<uint16_t>(fh), buffer, size, &count);
    if (rc != 0) {
        Os2MapErrno(rc);
        return -1;
    }
    return static_cast<int16_t>(count);
}

// The lock and flush calls of a cycle are flattened into one function down
// to the host call.
[[gnu::flatten]] int LockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    Os2FileLock range{static_cast<int32_t>(offset), static_cast<int32_t>(length)};
    return DosFileLocks(static_cast<uint16_t>(fh), nullptr, &range) != 0 ? -1 : 0;
}

[[gnu::flatten]] int UnlockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    Os2FileLock range{static_cast<int32_t>(offset), static_cast<int32_t>(length)};
    return DosFileLocks(static_cast<uint16_t>(fh), &range, nullptr) != 0 ? -1 : 0;
}

[[gnu::flatten]] int flushbuffers(void) {
    uint16_t rc = DosBufReset(kAllFiles);
    if (rc != OS2_NO_ERROR) {
        Os2MapErrno(rc);
        return -1;
    }
    return unreportedFlush == 0 ? 0 : TellUnreportedFlush();
}

int waitfretry(void) {
    DosSleep(kPauseMs);
    if (StopRequested()) return 0;
    return flushbuffers();
}

int StopRequested(void) { return Os2StopRequested(); }

void ReleaseTimeSlice(void) { DosSleep(kTimeSliceMs); }

int32_t GetHundredths(void) {
    Os2DateTime now{};
    DosGetDateTime(&now);
    return ((now.hours * 60 + now.minutes) * 60 + now.seconds) * 100 + now.hundredths;
}

int32_t ElapsedHundredths(int32_t start, int32_t now) {
    int32_t elapsed = now - start;
    if (elapsed < 0) elapsed += 8640000;
    return elapsed;
}

int KeyPressed(void) {
    Os2KeyInfo key{};
    KbdPeek(&key, 0);
    return key.fbStatus & OS2_KBD_FINAL_CHAR;
}

void ClearScreen(void) {
    CursorHome();
    for (int line = 0; line < 24; ++line) std::printf("%79s\n", " ");
    CursorHome();
}

int ReadKey(void) {
    if (heldScan >= 0) {
        int scan = heldScan;
        heldScan = -1;
        return scan;
    }
    Os2KeyInfo key{};
    KbdCharIn(&key, OS2_IO_WAIT, 0);
    // E0h is also a character of its own when no scan code comes with it
    // (a byte typed on the terminal); holding back its 0 would add a key.
    if (key.chChar == 0x00 || (key.chChar == 0xE0 && key.chScan != 0)) heldScan = key.chScan;
    return key.chChar;
}

void EchoChar(int c) {
    char ch = static_cast<char>(c);
    VioWrtTTY(&ch, 1, 0);
}

time_t CalendarTime(void) { return Os2Time(); }

// The forced errors are drawn from the C library's rand: one in a thousand
// is counted on its range of 0 to 32767, in every copy alike.
// NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp)
int RandomNumber(void) { return std::rand(); }

void SeedRandom(unsigned int seed) { std::srand(seed); }

FILE* OpenTextAppend(const char* path) { return Os2Fopen(path, "a"); }
