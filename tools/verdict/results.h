// A copy's result from what its log and its counters say: its signs of
// broken locking with their times, its failed I/O, its cycles with the
// lock; and, for logs judged alone, the whole result from the log. The run
// (tools/tarvelrun/collect.cpp) adds what it saw of the copy itself.
#ifndef TARVEL_TOOLS_VERDICT_RESULTS_H
#define TARVEL_TOOLS_VERDICT_RESULTS_H

#include <string>
#include <vector>

#include "tools/verdict/logs.h"
#include "tools/verdict/run.h"

// A stamp of a log (seconds since the epoch) in run time, from the run's
// start in the same seconds; never before 0.
double StampToRun(long long stamp, double wallStart);

// Every sign one copy's log holds, in run time.
struct Timed {
    int kind;
    double t;  // run time, -1 not known
    std::string record;
    bool left = false;  // left behind by a copy that died in its cycle: not counted
};
// The time of a log sign (see results.cpp).
double SignTime(const CopyResult& r, const LogSign& s, double wallStart);
// Cycles that held the lock: a cycle that gave up on the lock is counted
// as a loop too.
long long LockedCycles(const long long counters[COUNTER_COUNT]);
// Its loops: its counters', else its last screen's.
long long Loops(const CopyResult& r);
// Its failed I/O: the counters, or the log's lines where they say more.
void CountIo(CopyResult& r, const LogSigns& found, double wallStart);
// The signs of one copy, by kind: every sign its counters or its log show,
// whichever shows more; the first one's time from the log's stamps or its
// screens. Signs in `timed` marked left are not counted.
void CountCopySigns(CopyResult& r, const LogSigns& found, const std::vector<Timed>& timed);

// For --judge: each copy's result from its log alone (`logs` in the order
// of run.copies, line ends as LF), times in seconds from the latest first
// stamp of them all.
void CollectFromLogs(RunResult& run, const std::vector<std::string>& logs);

#endif
