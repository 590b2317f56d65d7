// The event log, the hex dump, the 20 event counters and the reports.
#ifndef TARVEL_LOG_LOG_H
#define TARVEL_LOG_LOG_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// What the log writes with, handed over once by the program before its first
// line. The path and the signature are the program's own buffers, read at
// every write, because the program fills them after start-up (its dialogue).
struct LogSetup {
    const char* logFileName;
    const char* signature;
    const char* programToken;
    const char* versionText;
    const char* revisionToken;
    const char* copyrightLine;
    // Nonzero for the windowed program: its failures go to the window's error
    // line, it has no console, and its statistics block ends in the end line.
    int windowed;
    // Windowed: repaints the whole main window (after Report or ErrorMsg).
    void (*repaintWindow)(void);
};
// Kept by value; the texts it points to must outlive the program's run.
void LogInit(const LogSetup* setup);

// The counters, in their declared order. Each event adds one; a counter
// that has reached 2147483647 stays there instead of wrapping negative.
extern int32_t loopCount;
extern int32_t seekError;
extern int32_t seekLocationError;
extern int32_t unexpectedSignature;
extern int32_t misplacedSignature;
extern int32_t writeSizeError;
extern int32_t writeError;
extern int32_t readSizeError;
extern int32_t readError;
extern int32_t readbackCheckError;
extern int32_t signatureWriteFailed;
extern int32_t restoreWriteFailed;
extern int32_t lockContention;
extern int32_t secondLockError;
extern int32_t spinLock;
extern int32_t spinUnLock;
extern int32_t unlockError;
extern int32_t repairFileError;
extern int32_t forcedSignatureError;
extern int32_t forcedLockError;

inline void Bump(int32_t& counter) {
    if (counter != INT32_MAX) ++counter;
}

// Windowed programs: 27 lines of up to 80 characters; line 26 is the error line.
enum { WINDOW_LINES = 27, WINDOW_LINE_SIZE = 81, ERROR_LINE = 26 };
extern char windowText[WINDOW_LINES][WINDOW_LINE_SIZE];
// The last error line in full: the window cuts it at 80 characters, a
// message box that tells why the test cannot start shows all of it. The
// longest system text, ": " and a 255-character path fit.
enum { ERROR_TEXT_SIZE = 400 };
extern char errorText[ERROR_TEXT_SIZE];

// The 24-character asctime form, day with a leading zero, C locale. `out`
// gets 25 bytes with the terminating zero.
void FormatTimeStamp(time_t when, char out[25]);

// A log that cannot be opened or written costs only the lines it misses:
// the test goes on, because a tester that stops over its own log would hide
// the results of the file it is testing. But the user must learn of it, so
// the first failure is kept: its error number (errno of the failed open,
// write or close), 0 while every line got into the file.
extern int logWriteError;
// The front-end's hook, run once when logWriteError is first set (errno is
// kept for the log's caller); null for none.
extern void (*logWriteFailed)(void);
// What every writer of the log uses around its output: the open, null when
// it fails, and the close, which notes a failure of the output or the close.
FILE* OpenLogFile(void);
void CloseLogFile(FILE* log);

// In a lock cycle every one of these is an event, so the cycle keeps them
// out of its way.
[[gnu::cold, gnu::noinline]] void LogMsg(const char* msg);
[[gnu::cold, gnu::noinline]] void LogMsgValue(const char* msg, int32_t value);
[[gnu::cold, gnu::noinline]] void ShowError(const char* msg, int16_t fh, int32_t requested, int32_t received);
void ErrorMsg(const char* msg);
[[gnu::cold, gnu::noinline]] void HexDump(const void* buffer, int16_t size);

// A failed file operation told at once on the console: a line printed and
// flushed, and perror's form (`what`, a colon, the system's text for errno).
// The windowed program has no console, so there they show nothing.
[[gnu::cold, gnu::noinline]] void ShowOnScreen(const char* text);
[[gnu::cold, gnu::noinline]] void ShowSystemError(const char* what);

void ScreenReport(int running, time_t startTime);
void Report(time_t startTime);
void EndTest(time_t startTime);

#endif
