// The OS/2 stand-in: the DOSCALLS, KBDCALLS and VIOCALLS functions TarvelO
// calls, with OS/2's return codes, and the few pieces of its C library that
// turn those codes into errno and DOS paths into files.
//
// Where it differs from real OS/2:
// - Region locks are advisory host locks: a read or write through another
//   handle inside a locked region succeeds, where OS/2 refuses it. Locks
//   need a handle opened with write access.
// - Share modes hold only between opens made through the stand-ins (the
//   host layer's share-mode locks), not against other Linux programs.
//   Fail-on-error (2000h) changes nothing, as no hard-error window exists;
//   DosOpen's initial size is not applied.
// - A file without any write permission bit is read-only: opening it for
//   writing is refused (ERROR_ACCESS_DENIED) also when the program runs as
//   root.
// - Handles are host descriptors; there is one keyboard and one screen, so
//   keyboard and screen handles are not looked at.
// - Paths go through HostTranslatePath: a drive letter names the current
//   directory.
// - DosBufReset writes out with fdatasync, so only data, not every time
//   stamp, is sure to be on the disk.
#ifndef TARVEL_OS_OS2_OS2_H
#define TARVEL_OS_OS2_OS2_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// Return codes.
enum {
    OS2_NO_ERROR = 0,
    OS2_INVALID_FUNCTION = 1,
    OS2_FILE_NOT_FOUND = 2,
    OS2_PATH_NOT_FOUND = 3,
    OS2_TOO_MANY_OPEN_FILES = 4,
    OS2_ACCESS_DENIED = 5,
    OS2_INVALID_HANDLE = 6,
    OS2_NOT_ENOUGH_MEMORY = 8,
    OS2_GEN_FAILURE = 31,
    OS2_SHARING_VIOLATION = 32,
    OS2_LOCK_VIOLATION = 33,
    OS2_SHARING_BUFFER_EXCEEDED = 36,
    OS2_FILE_EXISTS = 80,
    OS2_INVALID_PARAMETER = 87,
    OS2_OPEN_FAILED = 110,
    OS2_DISK_FULL = 112,
    OS2_NEGATIVE_SEEK = 131,
    OS2_FILENAME_EXCED_RANGE = 206
};

// DosOpen's action taken.
enum { OS2_FILE_EXISTED = 1, OS2_FILE_CREATED = 2, OS2_FILE_TRUNCATED = 3 };

// A lock or unlock range.
struct Os2FileLock {
    int32_t lOffset;
    int32_t lRange;
};

// Key record of KbdPeek and KbdCharIn. fbStatus has 40h when a complete
// character waits.
struct Os2KeyInfo {
    uint8_t chChar;
    uint8_t chScan;
    uint8_t fbStatus;
    uint8_t bNlsShift;
    uint16_t fsState;
    uint32_t time;
};
enum { OS2_KBD_FINAL_CHAR = 0x40 };
enum { OS2_IO_WAIT = 0, OS2_IO_NOWAIT = 1 };

// Cursor record of VioSetCurType; an attribute of FFFFh hides the cursor.
struct Os2CursorInfo {
    uint16_t yStart;
    uint16_t cEnd;
    uint16_t cx;
    uint16_t attr;
};

struct Os2DateTime {
    uint8_t hours, minutes, seconds, hundredths;
    uint8_t day, month;
    uint16_t year;
    int16_t timezone;
    uint8_t weekday;
};

// DOSCALLS
uint16_t DosOpen(const char* fileName, uint16_t* handle, uint16_t* action, uint32_t fileSize,
                 uint16_t attribute, uint16_t openFlags, uint16_t openMode, uint32_t reserved);
uint16_t DosClose(uint16_t handle);
// Deletes a file; here also one that is open, which OS/2 refuses (32).
uint16_t DosDelete(const char* fileName, uint32_t reserved);
uint16_t DosRead(uint16_t handle, void* buffer, uint16_t size, uint16_t* bytesRead);
uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t size, uint16_t* bytesWritten);
// method 0 from the start, 1 from the current position, 2 from the end.
uint16_t DosChgFilePtr(uint16_t handle, int32_t distance, uint16_t method, uint32_t* newPointer);
// Unlocks `unlock`, then locks `lock`; either may be null.
uint16_t DosFileLocks(uint16_t handle, const Os2FileLock* unlock, const Os2FileLock* lock);
// FFFFh: every file of the process.
uint16_t DosBufReset(uint16_t handle);
uint16_t DosSleep(uint32_t milliseconds);
uint16_t DosGetDateTime(Os2DateTime* dateTime);

// KBDCALLS
uint16_t KbdPeek(Os2KeyInfo* key, uint16_t kbdHandle);
uint16_t KbdCharIn(Os2KeyInfo* key, uint16_t wait, uint16_t kbdHandle);

// VIOCALLS
uint16_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t vioHandle);
uint16_t VioSetCurType(const Os2CursorInfo* cursor, uint16_t vioHandle);
uint16_t VioWrtTTY(const char* text, uint16_t length, uint16_t vioHandle);

// The C library's side: errno for a return code (2 for a missing file or
// path, also when DosOpen refused with 110 because the file does not exist;
// 24 for too many open files; 13 for a refused access, sharing or lock; 9 for
// a bad handle). Stores it in errno and returns it.
int Os2MapErrno(unsigned returnCode);
// The library's fopen, which takes a DOS path; only appending ("a", "at")
// is offered, and it never waits (see HostOpenTextAppend). Null with errno
// set when the file cannot be opened.
FILE* Os2Fopen(const char* path, const char* mode);
// The library's time(NULL): seconds since 1970, or -1.
time_t Os2Time(void);
// Nonzero once the process was asked to end (SIG_KILLPROCESS, SIG_CTRLBREAK
// or SIG_CTRLC: the host's SIGTERM, SIGHUP or SIGINT), as the flag a
// signal() handler for them would set.
int Os2StopRequested(void);

#endif
