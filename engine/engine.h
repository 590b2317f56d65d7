// The test engine: the shared test file, checked access, validation and the
// signature exchange, and the lock cycle. Plain procedures over global state.
#ifndef TARVEL_ENGINE_ENGINE_H
#define TARVEL_ENGINE_ENGINE_H

#include <cstdint>

#include "engine/program.h"
#include "platform/services.h"

// Test file layout.
enum {
    RECORD_SIZE = 80,
    RECORD_COUNT = 26,
    VERSION_OFFSET = 2080,
    LOCK_OFFSET = 1,
};

// Settings, filled by the front-end before the test starts.
extern char workstatID[ID_PREFIX_LENGTH + ID_MAX + 1];
extern char gTestFileName[256];
extern char gLogFileName[256];
extern int32_t testSecondLock;
extern int32_t forceRandomErrors;

// Per-cycle flags.
extern int16_t generateLockError;
extern int16_t generateSignatureError;

// Reference data: 26 records of 80 bytes, each followed by a zero.
extern char fileData[RECORD_COUNT][RECORD_SIZE + 1];

void InitializeFileData(void);

// The checked operations. The first attempt is here, inline, so that on the
// path of a cycle, which has no failures, each is its system's call and one
// comparison; what follows a failed first attempt is in checked.cpp.
[[gnu::cold, gnu::noinline]] int32_t SeekAgain(int16_t fh, int32_t location, int32_t result);
[[gnu::cold, gnu::noinline]] int16_t WriteAgain(int16_t fh, const void* buffer, uint16_t size,
                                                int16_t result);
[[gnu::cold, gnu::noinline]] int16_t ReadAgain(int16_t fh, void* buffer, uint16_t size, int16_t result);

inline int32_t Seek(int16_t fh, int32_t location) {
    int32_t result = RawSeek(fh, location);
    if (result == location) [[likely]]
        return result;
    return SeekAgain(fh, location, result);
}

inline int16_t Write(int16_t fh, const void* buffer, uint16_t size) {
    int16_t result = RawWrite(fh, buffer, size);
    if (result == (int32_t)size) [[likely]]
        return result;
    return WriteAgain(fh, buffer, size, result);
}

inline int16_t Read(int16_t fh, void* buffer, uint16_t size) {
    int16_t result = RawRead(fh, buffer, size);
    if (result == (int32_t)size) [[likely]]
        return result;
    return ReadAgain(fh, buffer, size, result);
}

[[gnu::cold, gnu::noinline]] int RepairFile(int16_t fh);
// Console form: 0 with the shared handle in *fh, or 101, 102, 103, -1. A
// file that could not be filled (103, -1) is deleted again.
int MakeNewFile(const char* filename, int16_t* fh);
// Windowed form: the shared handle, or -1 (a file that could not be filled
// is deleted again).
int16_t MakeNewFile(const char* filename);

int32_t ValidateFile(int16_t fh);
int32_t WriteTheData(int16_t fh, const char* data, int16_t size);
int16_t WriteSignature(int16_t fh);
int32_t RestoreFile(int16_t fh);
// Dumps `size` bytes of `buffer` when size is not 0, shows the version
// warning through the front-end and ends the program with exit code 1.
[[noreturn, gnu::cold, gnu::noinline]] void DBVersionError(const char* buffer, int16_t size);
// Set before a version error whose read came back short: the file ends
// before its version record, as one still being filled does (a file with
// the windowed program's shorter version text is not such a file).
extern int versionRecordShort;

int16_t LockMsgFile(int16_t fh, uint32_t offset, int wait);
int16_t UnLockMsgFile(int16_t fh, uint32_t offset);
// One lock cycle. Everything on its path is folded into this one function,
// down to the host's system calls: after a system call the processor has
// lost track of where the returns go, so each function a call returns
// through costs more than the work it does. What is rare (retries, events,
// dumps, repair) stays out of line.
[[gnu::flatten, gnu::hot]] void TestBody(int16_t fh);

#endif
