// The 20 event counters as one table: the counter, its report label and its
// name. The reports, the run driver, the lab and the tests all read the
// counters through this table, so a label or an order is written once.
#ifndef TARVEL_LOG_COUNTERS_H
#define TARVEL_LOG_COUNTERS_H

#include <cstdint>

struct CounterInfo {
    int32_t* value;
    // The report label with its "= ", as every report shows it.
    const char* label;
    // The counter's own name in the code; also its key wherever a machine
    // reads the counters (the run driver's output).
    const char* name;
    // Nonzero for the counters that mean byte-range locking or file sharing
    // failed, whatever else went wrong.
    int brokenLocking;
};

enum { COUNTER_COUNT = 20 };

// In report order: the order of the screen, the window and the log's
// statistics block.
extern const CounterInfo counterTable[COUNTER_COUNT];

// The position of the counter called `name` in counterTable, or -1.
int CounterIndex(const char* name);

#endif
