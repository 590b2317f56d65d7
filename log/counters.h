// The 20 event counters as one table: each counter's place, its report label,
// its name and whether it is a sign of broken locking. The reports, the run
// driver, its JSON and report, the lab and the tests all read the counters
// through this table, so a label or an order is written once. Adding a
// counter is one line in `Counter`, one row here and one global in
// counters.cpp.
#ifndef TARVEL_LOG_COUNTERS_H
#define TARVEL_LOG_COUNTERS_H

#include <cstdint>
#include <cstring>

// In report order: the order of the screen, the window and the log's
// statistics block.
enum Counter {
    CNT_LOOPS,
    CNT_REPAIR,
    CNT_CONTENTION,
    CNT_SPIN_LOCK,
    CNT_SECOND_LOCK,
    CNT_FORCED_LOCK,
    CNT_UNLOCK,
    CNT_SPIN_UNLOCK,
    CNT_UNEXPECTED,
    CNT_FORCED_SIG,
    CNT_MISPLACED,
    CNT_SEEK,
    CNT_SEEK_LOCATION,
    CNT_WRITE,
    CNT_SIGNATURE_WRITE,
    CNT_RESTORE_WRITE,
    CNT_WRITE_SIZE,
    CNT_READ,
    CNT_READ_SIZE,
    CNT_READBACK,
    COUNTER_COUNT
};

struct CounterInfo {
    // The report label with its "= ", as every report shows it.
    const char* label;
    // The counter's own name in the code; also its key wherever a machine
    // reads the counters (the run driver's output).
    const char* name;
    // Nonzero for the counters that mean byte-range locking or file sharing
    // failed, whatever else went wrong.
    int brokenLocking;
};

inline constexpr CounterInfo counterTable[COUNTER_COUNT] = {
    {"Number of loops                   = ", "loopCount", 0},
    {"Number of file repair errors      = ", "repairFileError", 0},
    {"Number of lock contentions        = ", "lockContention", 0},
    {"Number of spin locks              = ", "spinLock", 0},
    {"Number of passing 2nd locks       = ", "secondLockError", 1},
    {"Number of forced lock failures    = ", "forcedLockError", 0},
    {"Number of unlock errors           = ", "unlockError", 0},
    {"Number of spin unlocks            = ", "spinUnLock", 0},
    {"Number of unexpected signatures   = ", "unexpectedSignature", 1},
    {"Number of forced signature errors = ", "forcedSignatureError", 0},
    {"Number of misplaced signatures    = ", "misplacedSignature", 1},
    {"Number of seek errors             = ", "seekError", 0},
    {"Number of seek location errors    = ", "seekLocationError", 0},
    {"Number of write errors            = ", "writeError", 0},
    {"  ... while writing signature         = ", "signatureWriteFailed", 0},
    {"  ... while restoring original data   = ", "restoreWriteFailed", 0},
    {"Number of write size errors       = ", "writeSizeError", 0},
    {"Number of read errors             = ", "readError", 0},
    {"Number of read size errors        = ", "readSizeError", 0},
    {"Number of readback verify errors  = ", "readbackCheckError", 1},
};

// The position of the counter called `name` in counterTable, or -1.
inline int CounterIndex(const char* name) {
    for (int i = 0; i < COUNTER_COUNT; i++)
        if (std::strcmp(counterTable[i].name, name) == 0) return i;
    return -1;
}

// The programs' own counters (counters.cpp), in the table's order. The run
// driver reads counters from logs and screens and never links these.
extern int32_t* const counterValue[COUNTER_COUNT];

#endif
