// What the host layer's files share on every system, for os/host alone:
// the record of the ranges a handle holds, the error out-parameter and the
// console's part in a key check.
#ifndef TARVEL_OS_HOST_SHARED_H
#define TARVEL_OS_HOST_SHARED_H

#include <cstdint>

#include "os/host/keyqueue.h"

struct HeldRange {
    uint64_t offset;
    uint64_t length;
};

// The index of exactly this range among the `held` ones a handle holds, or -1.
int HeldIndex(const HeldRange* ranges, int held, uint64_t offset, uint64_t length);

// Stores `value` through `err`, which may be null.
void SetErr(int* err, int value);

// Each system's console, for HostKeyCheck: its queue of keys, taking in
// what has come without waiting, and whether input ended or a stop came.
HostKeyQueue& HostConsoleKeys(void);
void HostConsolePoll(void);
bool HostConsoleEnded(void);

#endif
