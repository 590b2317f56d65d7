// The host layer: the one place that speaks Linux.
//
// The DOS, OS/2 and Windows stand-ins are written on these functions and
// nothing else of the host. Everything here is plain C-style: results are
// ints, failures are -1 with the Linux errno stored through `err` (which may
// be null when the caller does not care). Each stand-in maps that errno to
// its own system's error code.
//
// Handles are host file descriptors. The layer refuses to hand out one that
// does not fit a signed 16-bit handle (EMFILE), so every stand-in can pass it
// on as its own handle unchanged.
#ifndef TARVEL_OS_HOST_HOST_H
#define TARVEL_OS_HOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------- files

// Bits of `how` for HostOpen.
enum {
    HOST_READ = 0x01,           // read access
    HOST_WRITE = 0x02,          // write access (both bits: read and write)
    HOST_CREATE = 0x04,         // create the file when it is missing
    HOST_EXCLUSIVE = 0x08,      // with HOST_CREATE: fail (EEXIST) when it exists
    HOST_TRUNCATE = 0x10,       // empty an existing file
    HOST_NOINHERIT = 0x20,      // close the handle across exec
    HOST_READONLY_FILE = 0x40,  // a file created now gets no write permission
    HOST_DENY_READ = 0x80,      // no other open may read while this one is open
    HOST_DENY_WRITE = 0x100     // no other open may write while this one is open
};

// Share modes. Linux has none, so this layer keeps its own opens apart, on
// this machine and across a file server whose byte-range locks work, with
// open-file-description read locks on four bytes far beyond any data. Each
// open holds the byte of each access it has and of each denial it makes:
//
//   HOST_SHARE_BASE + 0   an open that reads
//   HOST_SHARE_BASE + 1   an open that writes
//   HOST_SHARE_BASE + 2   an open that denies reading to others
//   HOST_SHARE_BASE + 3   an open that denies writing to others
//
// Before it returns, an open looks for other holders of the bytes it cannot
// live beside (reading meets +2, writing +3, denying reading +0, denying
// writing +1) and is refused with EBUSY when there are any; nothing has been
// created, emptied or changed then. The locks are shared, so any number of
// compatible opens hold a byte at once, and they go with the handle's close.
// A write-only handle holds them through a second, read-only description of
// the file (read locks need read access). Byte-range locks of programs
// (HostLock) never reach these bytes. Opens made outside this layer are
// not held off, and a file system whose locks do nothing keeps nothing
// apart.
//
// A missing file is created under a temporary name in its directory, takes
// its share modes there and is then linked under its own name, so that no
// open sees it before its share modes hold; where the file system has no
// hard links it is created in place.
//
// A file that nobody may write (no write permission bit at all) is refused
// for writing with EACCES, also to root, as DOS and OS/2 refuse a file with
// the read-only attribute.
#define HOST_SHARE_BASE (UINT64_C(1) << 62)
enum : uint64_t {
    HOST_SHARE_READING = HOST_SHARE_BASE,
    HOST_SHARE_WRITING = HOST_SHARE_BASE + 1,
    HOST_SHARE_DENYING_READ = HOST_SHARE_BASE + 2,
    HOST_SHARE_DENYING_WRITE = HOST_SHARE_BASE + 3,
    HOST_SHARE_BYTES = 4
};

// Opens `hostPath` (already a host path, see HostTranslatePath). The handle,
// or -1 (EBUSY: another open's share mode is in the way).
int HostOpen(const char* hostPath, int how, int* err);
// Read-write, created or emptied, sharing with everyone.
int HostCreateTruncate(const char* hostPath, int* err);

// Removes the name `hostPath`; a file still open keeps its data until its
// last handle closes, as on Linux (DOS, OS/2 and Windows refuse to delete
// an open file). 0 or -1.
int HostRemove(const char* hostPath, int* err);

// 1 when the directory part of `hostPath` does not exist (so a failed open
// was for a missing path rather than a missing file), else 0.
int HostParentMissing(const char* hostPath);

// Closes a handle that this layer opened; its locks go with it. 0 or -1
// (EBADF for a handle this layer did not open).
int HostClose(int fd, int* err);

enum { HOST_SEEK_SET = 0, HOST_SEEK_CUR = 1, HOST_SEEK_END = 2 };
// Moves the position; the new position through `newPos` (may be null).
// 0 or -1.
int HostSeek(int fd, int64_t offset, int whence, int64_t* newPos, int* err);

// Bytes moved (0 at the end of the file), or -1. Retries after EINTR.
int HostRead(int fd, void* buffer, size_t size, int* err);
int HostWrite(int fd, const void* buffer, size_t size, int* err);

// ---------------------------------------------------------------- locks

// Exclusive byte-range locks owned by the open file description (Linux OFD
// locks), never by the process: closing another descriptor of the same file
// drops nothing. Only handles opened through HostOpen with write access can
// lock.
//
// A range already held, by anyone and through this very handle too, is
// refused (EAGAIN). The refusal comes from the kernel's lock manager: the
// layer asks it (F_OFD_GETLK) through a second, private open description of
// the file before it takes the lock, so on a file system whose locks do
// nothing a second lock passes, as it should show. That description comes
// from /proc/self/fd, or else from the path the file was opened by; where
// neither can be had the program says so once on standard error and a
// second lock through the same handle is refused from the record below. A
// length of 0 is refused (EINVAL) rather than meaning "to the end of the
// file", and so is a range that reaches the share-mode bytes.
//
// Each handle remembers the ranges the file system granted it, each range
// once however often it was granted. The record never refuses a lock that
// the file system would decide: a range already granted is asked for again
// and the answer passed on. It refuses only a ninth distinct range
// (ENOBUFS, as DOS's sharing buffer runs out), once the kernel has said the
// range is free. Unlocking a range that is not exactly one of them fails
// with ENOLCK, as on DOS and OS/2, without asking the file system; an
// unlock the file system refuses leaves the range recorded.
//
// One lock costs one F_OFD_GETLK and one F_OFD_SETLK, one unlock one
// F_OFD_SETLK; neither allocates.
enum { HOST_MAX_RANGES = 8 };
int HostLock(int fd, uint64_t offset, uint64_t length, int* err);
int HostUnlock(int fd, uint64_t offset, uint64_t length, int* err);

// ---------------------------------------------------------------- flush

// fdatasync of every file opened through this layer and still open, so the
// data reaches the file server. Every file is flushed even after one fails;
// 0, or -1 with the first failure's error (a network file system reports
// its delayed write errors here, and only once). EINVAL and EROFS, a file
// that cannot be synced, are no failure.
int HostFlushAll(int* err);
// The same for one handle of this layer. 0, or -1 (EBADF for a handle this
// layer did not open; EINVAL, a file that cannot be synced, is not a failure).
int HostFlush(int fd, int* err);

// ---------------------------------------------------------------- paths

// Turns a DOS-style path into a host path: backslashes become slashes, and a
// leading drive letter with its colon names the current directory
// ("C:\TARVEL.LOG" -> "TARVEL.LOG", "M:\" -> ".", "C:X" -> "X"). An
// ordinary Linux path passes unchanged. 0, or -1 (ENAMETOOLONG) when the
// result and its terminating zero do not fit `outSize` bytes.
int HostTranslatePath(const char* path, char* out, size_t outSize, int* err);

// ---------------------------------------------------------------- text files

// Opens `hostPath` (a host path) to append text, creating a missing file,
// for the log. Never waits: a FIFO without a reader fails (ENXIO), and a
// FIFO, terminal or device that would not take bytes at once fails too
// (EAGAIN). The stream is non-blocking, so a write that would wait fails
// instead, and shows as an error of the stream (ferror, or fflush and
// fclose returning EOF). Text mode: every line feed written goes into the
// file as a carriage return and a line feed, as DOS, OS/2 and Windows store
// text. The stream, or null with the errno through `err`.
FILE* HostOpenTextAppend(const char* hostPath, int* err);

// ---------------------------------------------------------------- keyboard

// The keyboard is standard input. When it is a terminal it is put in raw
// mode (no echo, no line buffering, no signal characters, CR not turned into
// LF) on the first console call, and put back as it was on every way out:
// return from main, exit(), and the signals that end a program. Keys typed
// before that are kept.
//
// A key is (scan << 8) | character, as the PC BIOS gives it. Plain bytes come
// with scan code 0; DEL (127) arrives as 8 and, from a pipe or file, a line
// feed as 13 (Enter). Terminal escape sequences become a lead character and
// the PC scan code: 0xE0 for the cursor block (Up 48h, Down 50h, Left 4Bh,
// Right 4Dh, Home 47h, End 4Fh, Ins 52h, Del 53h, PgUp 49h, PgDn 51h) and 0
// for F1..F10 (3Bh..44h). A lone ESC, with nothing after it within a short
// wait, is the key 1Bh. Unknown sequences are dropped.
//
// SIGTERM, SIGHUP and SIGINT (the latter only reaches us from outside, since
// the terminal's signal characters are off) set a stop request: the key check
// then reports a key, so a running test ends after its cycle.
// The end of standard input is reported the same way.

// Enters raw mode and installs the handlers; later calls do nothing. Every
// function below calls it itself.
void HostConsoleInit(void);

// 1 when a key waits, with it through `key`; 0 when none. Never takes the
// key: the next check and the next read see it again. After the end of input
// or a stop request, once the typed keys are used up, it returns 2 with key 0:
// nothing to read, but whoever only checks should stop waiting.
enum { HOST_KEY_NONE = 0, HOST_KEY_WAITING = 1, HOST_KEY_END = 2 };
int HostKeyCheck(int* key);

// Waits for a key and takes it. At the end of standard input it writes a
// message to standard error and ends the program with status 1; after a stop
// request it puts the terminal back and the program dies of that signal.
// Ctrl-C is returned as the key 3: each system's keyboard input decides.
int HostKeyRead(void);

// What DOS and OS/2 do on Ctrl-C in keyboard input: put the terminal back
// and end the program at once by SIGINT (a shell shows status 130).
[[noreturn]] void HostBreak(void);

// The signal that asked to stop (SIGTERM, SIGHUP, SIGINT), or 0.
int HostStopSignal(void);

// Catches SIGTERM, SIGHUP and SIGINT as stop requests (HostStopSignal)
// without touching the terminal, for a program without a console; until
// then they end the process. HostConsoleInit does it too; later calls do
// nothing.
void HostCatchStopSignals(void);

// ---------------------------------------------------------------- screen

// All screen output goes to standard output's descriptor, after stdio's
// buffered stdout has been flushed so the order with printf is kept.
void HostWriteScreen(const char* bytes, size_t count);
// One character as a terminal shows it (8 moves left without erasing, 7
// rings, 13 and 10 as usual).
void HostWriteChar(int c);
// Cursor to `row`, `col` (0-based).
void HostSetCursor(int row, int col);
void HostShowCursor(int visible);
// Blanks rows top..bottom, columns left..right (0-based, inclusive) with the
// terminal's current colours; the cursor stays where it was. A window that
// covers the whole 80 x 25 screen is cleared in one go.
void HostBlankWindow(int top, int left, int bottom, int right);

// ---------------------------------------------------------------- clock

// Local time of day in hundredths since midnight, 0..8639999.
int32_t HostTimeOfDay(void);
// Waits `ms` milliseconds (restarted after a signal until the time is up;
// returns early after a stop request, at once when one is already there).
void HostSleepMs(uint32_t ms);

// Today's date in local time: day 1..31, month 1..12, the year, weekday
// 0 (Sunday) .. 6, and the minutes west of UTC. 0, or -1 when the clock
// cannot be read (the date is then all zero).
struct HostDate {
    int day, month, year, weekday, minutesWest;
};
int HostLocalDate(HostDate* date);

// Seconds since 1970 as the C library's time() gives them, or -1 when the
// clock cannot be read.
time_t HostCalendarTime(void);
// Milliseconds on a clock that only goes forward, from any start, for
// timers (Linux only; 0 when it cannot be read).
int64_t HostMonotonicMs(void);

// For tests: replace the clock and the sleep, so that pauses take no time
// and midnight can be reached on cue. Null puts the host's own back.
void HostSetTimeOfDaySource(int32_t (*source)(void));
void HostSetSleepSource(void (*sleeper)(uint32_t ms));

// ---------------------------------------------------------------- names

// What a file dialog and a full path need to know about names on the host.
// Paths here are host paths (see HostTranslatePath).

// The directory the program runs in, as an absolute path. 0 or -1.
int HostCurrentDirectory(char* out, size_t outSize, int* err);
// The absolute path of an existing file or directory, with links, "." and
// ".." resolved. 0 or -1 (ENOENT when it does not exist, ENAMETOOLONG when
// it does not fit).
int HostFullPath(const char* hostPath, char* out, size_t outSize, int* err);

enum { HOST_NAME_MISSING = 0, HOST_NAME_FILE = 1, HOST_NAME_DIRECTORY = 2 };
// What the name is, following links: missing (also a link to nothing), a
// directory, or any other kind of file.
int HostNameKind(const char* hostPath);
// 1 when this process may write the file, or create files in the directory.
// A name without any write permission bit is read-only, also to root, as a
// read-only attribute is to everyone.
int HostMayWrite(const char* hostPath);

// Calls `each` for every entry of the directory but "." and "..", in the
// order the host gives them, with its kind as HostNameKind tells it. 0, or
// -1 when the directory cannot be read.
int HostListDirectory(const char* hostPath, void (*each)(const char* name, int kind, void* data), void* data,
                      int* err);

#endif
