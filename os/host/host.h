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

// ---------------------------------------------------------------- files

// Bits of `how` for HostOpen.
enum {
    HOST_READ = 0x01,         // read access
    HOST_WRITE = 0x02,        // write access (both bits: read and write)
    HOST_CREATE = 0x04,       // create the file when it is missing
    HOST_EXCLUSIVE = 0x08,    // with HOST_CREATE: fail (EEXIST) when it exists
    HOST_TRUNCATE = 0x10,     // empty an existing file
    HOST_NOINHERIT = 0x20,    // close the handle across exec
    HOST_READONLY_FILE = 0x40 // a file created now gets no write permission
};

// Opens `hostPath` (already a host path, see HostTranslatePath). The handle,
// or -1.
int HostOpen(const char* hostPath, int how, int* err);
// The three opens every stand-in needs.
int HostOpenReadWrite(const char* hostPath, int* err);   // existing only
int HostOpenWriteOnly(const char* hostPath, int* err);   // existing only
int HostCreateTruncate(const char* hostPath, int* err);  // read-write, created or emptied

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
// nothing a second lock passes, as it should show. A length of 0 is refused
// (EINVAL) rather than meaning "to the end of the file".
//
// Each handle remembers the ranges it holds (up to HOST_MAX_RANGES; one more
// is refused with ENOBUFS). Unlocking a range that is not exactly one of them
// fails with ENOLCK.
//
// One lock costs one F_OFD_GETLK and one F_OFD_SETLK, one unlock one
// F_OFD_SETLK; neither allocates.
enum { HOST_MAX_RANGES = 8 };
int HostLock(int fd, uint64_t offset, uint64_t length, int* err);
int HostUnlock(int fd, uint64_t offset, uint64_t length, int* err);

// ---------------------------------------------------------------- flush

// fdatasync of every file opened through this layer and still open, so the
// data reaches the file server. Failures are ignored (there is nothing a
// caller could do with them).
void HostFlushAll(void);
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
// returns early only after a stop request).
void HostSleepMs(uint32_t ms);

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
int HostListDirectory(const char* hostPath, void (*each)(const char* name, int kind, void* data),
                      void* data, int* err);

#endif
