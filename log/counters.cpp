// The 20 event counters, their table, and the window text. Plain globals:
// the engine bumps them where the event happens and the reports read them
// through the table.
#include "log/counters.h"

#include "log/log.h"

int32_t loopCount;
int32_t seekError;
int32_t seekLocationError;
int32_t unexpectedSignature;
int32_t misplacedSignature;
int32_t writeSizeError;
int32_t writeError;
int32_t readSizeError;
int32_t readError;
int32_t readbackCheckError;
int32_t signatureWriteFailed;
int32_t restoreWriteFailed;
int32_t lockContention;
int32_t secondLockError;
int32_t spinLock;
int32_t spinUnLock;
int32_t unlockError;
int32_t repairFileError;
int32_t forcedSignatureError;
int32_t forcedLockError;

char windowText[WINDOW_LINES][WINDOW_LINE_SIZE];
char errorText[ERROR_TEXT_SIZE];

int32_t* const counterValue[COUNTER_COUNT] = {
    &loopCount,
    &repairFileError,
    &lockContention,
    &spinLock,
    &secondLockError,
    &forcedLockError,
    &unlockError,
    &spinUnLock,
    &unexpectedSignature,
    &forcedSignatureError,
    &misplacedSignature,
    &seekError,
    &seekLocationError,
    &writeError,
    &signatureWriteFailed,
    &restoreWriteFailed,
    &writeSizeError,
    &readError,
    &readSizeError,
    &readbackCheckError,
};
