// The 20 event counters, their table, and the window text. Plain globals:
// the engine bumps them where the event happens and the reports read them
// through the table.
#include "log/counters.h"

#include <cstring>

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

const CounterInfo counterTable[COUNTER_COUNT] = {
    {&loopCount, "Number of loops                   = ", "loopCount", 0},
    {&repairFileError, "Number of file repair errors      = ", "repairFileError", 0},
    {&lockContention, "Number of lock contentions        = ", "lockContention", 0},
    {&spinLock, "Number of spin locks              = ", "spinLock", 0},
    {&secondLockError, "Number of passing 2nd locks       = ", "secondLockError", 1},
    {&forcedLockError, "Number of forced lock failures    = ", "forcedLockError", 0},
    {&unlockError, "Number of unlock errors           = ", "unlockError", 0},
    {&spinUnLock, "Number of spin unlocks            = ", "spinUnLock", 0},
    {&unexpectedSignature, "Number of unexpected signatures   = ", "unexpectedSignature", 1},
    {&forcedSignatureError, "Number of forced signature errors = ", "forcedSignatureError", 0},
    {&misplacedSignature, "Number of misplaced signatures    = ", "misplacedSignature", 1},
    {&seekError, "Number of seek errors             = ", "seekError", 0},
    {&seekLocationError, "Number of seek location errors    = ", "seekLocationError", 0},
    {&writeError, "Number of write errors            = ", "writeError", 0},
    {&signatureWriteFailed, "  ... while writing signature         = ", "signatureWriteFailed", 0},
    {&restoreWriteFailed, "  ... while restoring original data   = ", "restoreWriteFailed", 0},
    {&writeSizeError, "Number of write size errors       = ", "writeSizeError", 0},
    {&readError, "Number of read errors             = ", "readError", 0},
    {&readSizeError, "Number of read size errors        = ", "readSizeError", 0},
    {&readbackCheckError, "Number of readback verify errors  = ", "readbackCheckError", 1},
};

int CounterIndex(const char* name) {
    for (int i = 0; i < COUNTER_COUNT; i++)
        if (std::strcmp(counterTable[i].name, name) == 0) return i;
    return -1;
}
