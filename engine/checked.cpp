// Checked access to the test file: every failed attempt is counted, logged
// and, in the console programs, shown at once; -1 is retried once, a wrong
// count is reported and returned.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"

[[gnu::format(printf, 1, 2)]] static void ScreenLine(const char* format, ...) {
    char text[96];
    va_list args;
    va_start(args, format);
    // The longest line, with two 11-character numbers, is 67 characters.
    // The analyzer loses va_start's state in a function with a format
    // attribute, which the compiler's format checks need.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ShowOnScreen(text);
}

static void PerrorHandle(const char* format, int16_t fh) {
    char text[48];
    // The longest, "RepairFile(): Write(-32768)", is 27 characters.
    (void)snprintf(text, sizeof text, format, fh);
    ShowSystemError(text);
}

static void SeekFailed(int16_t fh, int32_t location, int32_t result, int secondTry) {
    const char* msg;
    if (result == -1) {
        Bump(seekError);
        PerrorHandle(secondTry ? "lseek(%d) : second try" : "lseek(%d)", fh);
        msg = secondTry ? "Seek failed second try" : "Seek failed";
    } else {
        Bump(seekLocationError);
        ScreenLine(secondTry ? "Seek error second try: seek(%ld) returned %ld\n"
                             : "Seek error: seek(%ld) returned %ld\n",
                   (long)location, (long)result);
        msg = secondTry ? "Seek error second try" : "Seek error";
    }
    ShowError(msg, fh, location, result);
}

// What follows a first attempt that failed (the first attempt is inline in
// engine.h).
int32_t SeekAgain(int16_t fh, int32_t location, int32_t result) {
    SeekFailed(fh, location, result, 0);
    result = RawSeek(fh, location);
    if (result == location) return result;
    SeekFailed(fh, location, result, 1);
    return result;
}

struct TransferWords {
    int32_t* errorCounter;
    int32_t* sizeCounter;
    const char* handleText;
    const char* failureLine;
    const char* secondFailureLine;
    const char* errorFirst;
    const char* failedFirst;
    const char* errorSecond;
    const char* failedSecond;
};

static const TransferWords writeWords = {
    &writeError,
    &writeSizeError,
    "Write(%d)",
    "Write failure: write(%d) returned %d\n",
    "Write failure second try: write(%d) returned %d\n",
    "Write error",
    "Write failed",
    "Write error second try",
    "Write failed second try",
};

static const TransferWords readWords = {
    &readError,
    &readSizeError,
    "Read(%d)",
    "Read failure: read(%d) returned %d\n",
    "Read failure second try: read(%d) returned %d\n",
    "Read error",
    "Read failed",
    "Read error second try",
    "Read failed second try",
};

static int16_t TransferAgain(const TransferWords& words, int16_t fh, void* buffer, uint16_t size, int isWrite,
                             int16_t result) {
    if (result != -1) {
        Bump(*words.sizeCounter);
        ScreenLine(words.failureLine, size, result);
        ShowError(words.failedFirst, fh, (int32_t)size, result);
        return result;
    }
    Bump(*words.errorCounter);
    PerrorHandle(words.handleText, fh);
    ShowError(words.errorFirst, fh, (int32_t)size, -1);

    result = isWrite ? RawWrite(fh, buffer, size) : RawRead(fh, buffer, size);
    if (result == (int32_t)size) return result;
    if (result == -1) {
        Bump(*words.errorCounter);
        PerrorHandle(words.handleText, fh);
        ShowError(words.errorSecond, fh, (int32_t)size, result);
    } else {
        Bump(*words.sizeCounter);
        ScreenLine(words.secondFailureLine, size, result);
        ShowError(words.failedSecond, fh, (int32_t)size, result);
    }
    return result;
}

int16_t WriteAgain(int16_t fh, const void* buffer, uint16_t size, int16_t result) {
    return TransferAgain(writeWords, fh, const_cast<void*>(buffer), size, 1, result);
}

int16_t ReadAgain(int16_t fh, void* buffer, uint16_t size, int16_t result) {
    return TransferAgain(readWords, fh, buffer, size, 0, result);
}

static int RepairFailed(int16_t fh, const char* msg, int32_t requested, int16_t bytesWrote) {
    PerrorHandle("RepairFile(): Write(%d)", fh);
    Bump(repairFileError);
    ShowError(msg, fh, requested, bytesWrote);
    return IsWindowed() ? 1 : 103;
}

int RepairFile(int16_t fh) {
    int32_t position = Seek(fh, 0);
    if (position != 0) return IsWindowed() ? 1 : (int)position;
    for (int k = 0; k < RECORD_COUNT; k++) {
        int16_t bytesWrote = Write(fh, fileData[k], RECORD_SIZE);
        if (bytesWrote != RECORD_SIZE)
            return RepairFailed(fh, "RepairFile: write request failed writing record data", RECORD_SIZE,
                                bytesWrote);
    }
    char msgBuffer[80];
    // A version text is a few characters: it is never cut.
    (void)snprintf(msgBuffer, sizeof msgBuffer, "%s", program->versionText);
    uint16_t n = (uint16_t)strlen(msgBuffer);
    int16_t bytesWrote = Write(fh, msgBuffer, n);
    if (bytesWrote != (int32_t)n)
        return RepairFailed(fh, "RepairFile: write request failed writing version string", n, bytesWrote);
    return 0;
}

int MakeNewFile(const char* filename, int16_t* fh) {
    int16_t newFh;
    if (CreateFileExclusive(filename, &newFh) != 0) {
        ShowSystemError(filename);
        return 101;
    }
    int result = RepairFile(newFh);
    if (result != 0) {
        // A file that could not be filled would be refused by every copy
        // after this one (its version record is missing): it goes again.
        DiscardFile(newFh, filename);
        return result;
    }
    CloseFile(newFh);
    if (OpenFileShared(filename, fh) != 0) return 102;
    return 0;
}

int16_t MakeNewFile(const char* filename) {
    int16_t newFh;
    if (CreateFileExclusive(filename, &newFh) != 0) {
        ErrorMsg(filename);
        return -1;
    }
    if (RepairFile(newFh) != 0) {
        DiscardFile(newFh, filename);
        return -1;
    }
    CloseFile(newFh);
    int16_t fh = -1;
    OpenFileShared(filename, &fh);
    return fh;
}
