// Validation of the whole test file and the signature exchange in record A.
// Every checked read lands in the middle of a guard buffer filled with a
// known pattern, so that a dump also shows a read that fell short or ran over.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"

// The pattern is made once: refilling a guard buffer is on the path of
// every cycle, before every read.
struct GuardPattern {
    char bytes[256];
    constexpr GuardPattern() : bytes() {
        for (int i = 0; i < 256; i++) bytes[i] = (char)((i + 32) & 0xFF);
    }
};
static constexpr GuardPattern guardPattern;

// Out of line, so that the whole guard's refill, four times a cycle, is one
// piece of code: what a cycle costs after its system calls follows the code
// it runs through more than the instructions it executes.
[[gnu::noinline]] static void FillPattern(char* guard, int count) {
    memcpy(guard, guardPattern.bytes, (size_t)count);
}

// Equal or not, 16 bytes at a time and without a call: 26 records are
// compared in every cycle.
static bool SameRecord(const char* read, const char* reference) {
    typedef uint64_t Block __attribute__((vector_size(16)));
    Block difference = {0, 0};
#pragma GCC unroll 8
    for (int i = 0; i < RECORD_SIZE; i += (int)sizeof(Block)) {
        Block a, b;
        memcpy(&a, read + i, sizeof a);
        memcpy(&b, reference + i, sizeof b);
        difference |= a ^ b;
    }
    return (difference[0] | difference[1]) == 0;
}

int versionRecordShort;

// A read of the version record that came back short, but not with what a
// program of the shorter version text writes there.
[[gnu::cold, gnu::noinline]] static int EndsBeforeVersion(const char* read, int16_t got, int n) {
    const char* version = program->versionText;
    bool otherProgram = got == n - 1 && version[n - 1] == ' ' && memcmp(read, version, (size_t)got) == 0;
    return got >= 0 && got < n && !otherProgram;
}

void DBVersionError(const char* buffer, int16_t size) {
    if (size != 0) HexDump(buffer, size);
    program->versionWarning();
    exit(1);
}

int32_t ValidateFile(int16_t fh) {
    char guard[3 * RECORD_SIZE + 3];
    int errorOccured = 0;
    const char* version = program->versionText;
    int16_t n = (int16_t)strlen(version);

    if (Seek(fh, VERSION_OFFSET) != VERSION_OFFSET) {
        // A seek whose retrying a stop request cut short says nothing about
        // the version; the cycle ends as after any failed validation, and
        // the run with its statistics.
        if (StopRequested()) return -1;
        LogMsg("Database version error: Seek()");
        DBVersionError("", 0);
    }
    FillPattern(guard, 3 * RECORD_SIZE + 2);
    guard[3 * RECORD_SIZE + 2] = 0;
    int16_t versionGot = Read(fh, guard + n + 1, (uint16_t)n);
    if (versionGot != n) {
        versionRecordShort = EndsBeforeVersion(guard + n + 1, versionGot, n);
        LogMsg("Database version error: Read()");
        DBVersionError(guard, (int16_t)(3 * n + 2));
    }
    if (memcmp(guard + n + 1, version, (size_t)n) != 0) {
        LogMsg("Database version error comparing version");
        DBVersionError(guard, (int16_t)(3 * n + 2));
    }

    int32_t position = Seek(fh, 0);
    if (position != 0) return position;
    FillPattern(guard, 3 * RECORD_SIZE + 2);
    guard[3 * RECORD_SIZE + 2] = 0;
    for (int k = 0; k < RECORD_COUNT; k++) {
        // A read of one record changes only the middle third, so that is
        // all there is to put back before the next one.
        if (k > 0) memcpy(guard + RECORD_SIZE + 1, guardPattern.bytes + RECORD_SIZE + 1, RECORD_SIZE);
        int16_t got = Read(fh, guard + RECORD_SIZE + 1, RECORD_SIZE);
        // A record that reads as end of file is a failed read too; passing
        // its 0 on would tell the caller the file was good.
        if (got != RECORD_SIZE) return got != 0 ? (int32_t)got : -1;
        if (!SameRecord(guard + RECORD_SIZE + 1, fileData[k])) {
            if (k == 0) {
                LogMsg("Signature error");
                Bump(unexpectedSignature);
            } else {
                LogMsg("Misplaced signature");
                Bump(misplacedSignature);
            }
            HexDump(guard, 3 * RECORD_SIZE + 2);
            errorOccured = 1;
        }
    }
    if (errorOccured) return RepairFile(fh) != 0 ? 1 : 0;
    return 0;
}

int32_t WriteTheData(int16_t fh, const char* data, int16_t size) {
    char guard[255];
    if (size < 0 || 3 * size + 2 > (int)sizeof guard) return -1;
    int32_t position = Seek(fh, 0);
    if (position != 0) return position;
    int16_t result = Write(fh, data, (uint16_t)size);
    if ((int32_t)result != (int32_t)size) return result;
    position = Seek(fh, 0);
    if (position != 0) return position;
    FillPattern(guard, 3 * size + 2);
    result = Read(fh, guard + size + 1, (uint16_t)size);
    if (result != size) return result;
    if (memcmp(guard + size + 1, data, (size_t)size) == 0) return result;
    Bump(readbackCheckError);
    HexDump(guard, (int16_t)(3 * size + 2));
    return -1;
}

static const char forceSignatureSuffix[] = " FORCE SIGNATURE ERROR";
static const char forceLockSuffix[] = " FORCE LOCK ERROR";

int16_t WriteSignature(int16_t fh) {
    char signature[80];
    size_t length = strnlen(workstatID, sizeof workstatID - 1);
    memcpy(signature, workstatID, length);
    if (generateSignatureError) {
        memcpy(signature + length, forceSignatureSuffix, sizeof forceSignatureSuffix - 1);
        length += sizeof forceSignatureSuffix - 1;
        Bump(forcedSignatureError);
        LogMsg("Forced Signature Error");
    }
    if (generateLockError) {
        memcpy(signature + length, forceLockSuffix, sizeof forceLockSuffix - 1);
        length += sizeof forceLockSuffix - 1;
        Bump(forcedSignatureError);
        LogMsg("Forced Lock Error");
    }
    int32_t result = WriteTheData(fh, signature, (int16_t)length);
    if (result == (int32_t)length) return 0;
    Bump(signatureWriteFailed);
    RepairFile(fh);
    return 1;
}

int32_t RestoreFile(int16_t fh) {
    if (WriteTheData(fh, fileData[0], RECORD_SIZE) == RECORD_SIZE) return 0;
    Bump(restoreWriteFailed);
    RepairFile(fh);
    return 1;
}
