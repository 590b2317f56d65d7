// One lock cycle and the retry policy of the lock calls.
#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"

// The console programs log cycle events with the value 1 behind the text.
static void LogCycleEvent(const char* msg) {
    if (IsWindowed())
        LogMsg(msg);
    else
        LogMsgValue(msg, 1);
}

// Each failed write-out is one line and no counter: the lock calls go on,
// since the locks are what is tested, but a write the file server took and
// then lost must be on record.
[[gnu::cold, gnu::noinline]] static void FlushFailed(void) { LogMsg("Flush failed"); }

static void Flush(void) {
    if (flushbuffers() != 0) [[unlikely]]
        FlushFailed();
}

static void Pause(void) {
    if (waitfretry() != 0) FlushFailed();
}

// The windowed lock call works at the file position, so the sequence puts
// the position on the region once before its first attempt.
static int PositionForLock(int16_t fh, uint32_t offset) {
    if (!IsWindowed()) return 0;
    if (RawSeek(fh, (int32_t)offset) != -1) return 0;
    if (RawSeek(fh, (int32_t)offset) != -1) return 0;
    return -1;
}

int16_t LockMsgFile(int16_t fh, uint32_t offset, int wait) {
    Flush();
    if (PositionForLock(fh, offset) != 0) return -1;
    int16_t spin = 0;
    for (int attempt = 0; attempt < RETRY_ATTEMPTS; attempt++) {
        if (LockRegion(fh, offset, 1) == 0) return spin;
        if (!wait) break;
        spin = 1;
        Pause();
        // A stop request ends the run within one pause, so the retrying
        // gives up as if its attempts were used up.
        if (StopRequested()) break;
    }
    return -1;
}

int16_t UnLockMsgFile(int16_t fh, uint32_t offset) {
    Flush();
    if (PositionForLock(fh, offset) != 0) return -1;
    int16_t spin = 0;
    for (int attempt = 0; attempt < RETRY_ATTEMPTS; attempt++) {
        if (UnlockRegion(fh, offset, 1) == 0) return spin;
        spin = 1;
        Pause();
        if (StopRequested()) break;
    }
    return -1;
}

// The flags of this cycle: about one cycle in a thousand forces an error,
// and the parity of a second draw decides which.
static void DrawForcedErrors(void) {
    if (forceRandomErrors == 0 || RandomNumber() % 1000 != 0) {
        generateLockError = 0;
        generateSignatureError = 0;
    } else {
        generateLockError = (int16_t)(RandomNumber() % 2);
        generateSignatureError = generateLockError == 0 ? 1 : 0;
    }
}

static int16_t LockForCycle(int16_t fh) {
    if (generateLockError != 1) return LockMsgFile(fh, LOCK_OFFSET, 1);
    Bump(forcedLockError);
    LogMsg("Forced Lock Error");
    return 0;
}

// What the cycle does while it holds the lock: the second request, which
// must be refused, then the validation and the signature exchange.
static void WhileLocked(int16_t fh) {
    int16_t err = 1;
    if (testSecondLock != 0 && generateLockError == 0) err = LockMsgFile(fh, LOCK_OFFSET, 0);
    if (err == 0) {
        Bump(secondLockError);
        LogCycleEvent("Second lock returned success");
    } else if (ValidateFile(fh) != 0) {
        if (IsWindowed()) program->validationFailed();
    } else if (WriteSignature(fh) == 0 && generateSignatureError == 0) {
        // A restore that failed has counted itself and repaired the file.
        (void)RestoreFile(fh);
    }
}

static void UnlockForCycle(int16_t fh) {
    if (generateLockError == 1) return;
    int16_t spin = UnLockMsgFile(fh, LOCK_OFFSET);
    if (spin == -1) {
        Bump(unlockError);
        LogCycleEvent("Unlock failed");
    } else if (spin == 1) {
        Bump(spinUnLock);
        LogCycleEvent("Spin on unlock");
    }
}

void TestBody(int16_t fh) {
    DrawForcedErrors();
    int16_t spin = LockForCycle(fh);
    if (spin == -1) {
        // A wait that a stop request cut short is no contention, and a
        // cycle that tested nothing is no cycle: the run just ends.
        if (StopRequested()) return;
        Bump(lockContention);
        if (!IsWindowed()) LogMsgValue("Lock contention", 1);
        Bump(loopCount);
        return;
    }
    if (spin == 1) Bump(spinLock);
    WhileLocked(fh);
    UnlockForCycle(fh);
    Bump(loopCount);
}
