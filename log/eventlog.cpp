// The event log: time-stamped lines, failure lines and hex dumps, appended to
// the user's log file. The file is opened and closed by every call so that
// each completed call has its output on disk, whatever happens next.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/forms.h"
#include "log/log.h"
#include "platform/services.h"

static const char* const weekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formatted by hand rather than with asctime or strftime: the day must have a
// leading zero, and the names must not follow the user's locale.
void FormatTimeStamp(time_t when, char out[25]) {
    struct tm local;
    if (localtime_r(&when, &local) == NULL) memset(&local, 0, sizeof local);
    int wday = (local.tm_wday >= 0 && local.tm_wday < 7) ? local.tm_wday : 0;
    int mon = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    char text[64];
    // Every field is in range, so the text is 24 characters; the rest of the
    // room is for a year past 9999.
    (void)snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d", weekdayNames[wday], monthNames[mon],
                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    memcpy(out, text, 24);
    out[24] = 0;
}

int logWriteError;
void (*logWriteFailed)(void);

static void NoteLogFailure(int error) {
    if (logWriteError != 0) return;
    logWriteError = error != 0 ? error : EIO;
    if (logWriteFailed != NULL) logWriteFailed();
}

// Errno is kept throughout, so that the caller's perror and ErrorMsg still
// describe the file operation that failed rather than the log's trouble.
FILE* OpenLogFile(void) {
    int saved = errno;
    errno = 0;
    FILE* log = OpenTextAppend(logSetup.logFileName);
    if (log == NULL)
        NoteLogFailure(errno);
    else
        // Room for the longest output (a dump, the statistics block), so
        // the bytes go out at the flush, whose errno tells why they did not.
        // Refused, the stream keeps its own buffer and works the same.
        (void)setvbuf(log, NULL, _IOFBF, 16384);
    errno = saved;
    return log;
}

// The bytes leave the buffer at the flush: a full disk, a file size limit
// or a reader that stopped reading shows there or in the close.
void CloseLogFile(FILE* log) {
    int saved = errno;
    errno = 0;
    int failed = ferror(log);
    int error = errno;
    if (fflush(log) != 0) {
        failed = 1;
        error = errno;
    }
    errno = 0;
    if (fclose(log) != 0 && !failed) {
        failed = 1;
        error = errno;
    }
    if (failed) NoteLogFailure(error);
    errno = saved;
}

// The writers into the log leave their results: a failed write marks the
// stream, and CloseLogFile tells of it with ferror, the flush and the close.
static void AppendEventLine(const char* format, ...) {
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    char stamp[25];
    FormatTimeStamp(CalendarTime(), stamp);
    (void)fputs(stamp, log);
    (void)fputc(' ', log);
    va_list args;
    va_start(args, format);
    (void)vfprintf(log, format, args);
    va_end(args);
    (void)fputc('\n', log);
    CloseLogFile(log);
}

void LogMsg(const char* msg) { AppendEventLine("%s", msg); }

void LogMsgValue(const char* msg, int32_t value) { AppendEventLine("%s %ld", msg, (long)value); }

void ShowError(const char* msg, int16_t fh, int32_t requested, int32_t received) {
    logForms->showError(msg, fh, requested, received);
}

static void ShowErrorConsole(const char* msg, int16_t fh, int32_t requested, int32_t received) {
    AppendEventLine("%s handle %d: %ld %ld", msg, fh, (long)requested, (long)received);
}

static void ShowErrorWindowed(const char* msg, int16_t fh, int32_t requested, int32_t received) {
    ErrorMsg(msg);
    AppendEventLine("%s: handle %d: requested %ld: received %ld", msg, fh, (long)requested, (long)received);
}

void ErrorMsg(const char* msg) {
    // Cut at the window's width on purpose: the line holds 80 characters.
    (void)snprintf(errorText, sizeof errorText, "%s: %s", strerror(errno), msg);
    size_t shown = strnlen(errorText, WINDOW_LINE_SIZE - 1);
    memcpy(windowText[ERROR_LINE], errorText, shown);
    windowText[ERROR_LINE][shown] = '\0';
    if (logSetup.repaintWindow != NULL) logSetup.repaintWindow();
}

void ShowOnScreen(const char* text) { logForms->showOnScreen(text); }

void ShowSystemError(const char* what) { logForms->showSystemError(what); }

// The console: at once on the screen, before whatever the test does next.
static void ShowOnScreenConsole(const char* text) {
    (void)fputs(text, stdout);  // a screen that cannot be written has no one to tell
    (void)fflush(stdout);
}

static void ShowSystemErrorConsole(const char* what) { perror(what); }

// The windowed program has no console: its ShowError fills the error line.
static void ShowNothing(const char*) {}

static const LogForms consoleForms = {ShowErrorConsole, ShowOnScreenConsole, ShowSystemErrorConsole,
                                      EndOfBlockConsole};
static const LogForms windowedForms = {ShowErrorWindowed, ShowNothing, ShowNothing, EndOfBlockWindowed};

// Until LogInit a line has nowhere to go: the open of "" fails and is noted.
LogSetup logSetup = {"", "", "", "", "", "", 0, NULL};
const LogForms* logForms = &consoleForms;

void LogInit(const LogSetup* setup) {
    logSetup = *setup;
    logForms = setup->windowed ? &windowedForms : &consoleForms;
}

static const char hexDigits[] = "0123456789ABCDEF";

void HexDump(const void* buffer, int16_t size) {
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    for (int r = 0; r < size; r += 16) {
        char row[72];
        int at = 0;
        for (int k = 0; k < 16; k++) {
            if (r + k < size) {
                row[at++] = hexDigits[bytes[r + k] >> 4];
                row[at++] = hexDigits[bytes[r + k] & 0x0F];
                row[at++] = ' ';
            } else {
                row[at++] = ' ';
                row[at++] = ' ';
                row[at++] = ' ';
            }
            if (k == 7) {
                row[at++] = '-';
                row[at++] = ' ';
            }
        }
        row[at++] = ' ';
        row[at++] = ' ';
        row[at++] = '"';
        for (int k = 0; k < 16; k++) {
            if (r + k < size) {
                unsigned char c = bytes[r + k];
                row[at++] = (c < 32 || c == 255) ? '.' : (char)c;
            } else {
                row[at++] = ' ';
            }
        }
        row[at++] = '"';
        row[at++] = '\n';
        (void)fwrite(row, 1, (size_t)at, log);  // told by CloseLogFile, as every write
    }
    (void)fputc('\n', log);
    CloseLogFile(log);
}
