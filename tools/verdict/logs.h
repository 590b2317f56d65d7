// Reading a log of the programs: its runs, its event lines, the signs of
// broken locking in its lines and hex dumps, and its statistics block.
// Texts in, results out: no file is opened here.
#ifndef TARVEL_TOOLS_VERDICT_LOGS_H
#define TARVEL_TOOLS_VERDICT_LOGS_H

#include <string>
#include <vector>

#include "log/counters.h"

struct LogSign {
    int kind;            // CNT_UNEXPECTED, CNT_MISPLACED, CNT_SECOND_LOCK, CNT_READBACK
    long long ordinal;   // the n-th of its kind in this log
    long long stamp;     // time_t of the line at or before it, -1 none
    std::string record;  // CNT_UNEXPECTED: record A as read (80 bytes), "" when short
};
struct LogSigns {
    long long counted[COUNTER_COUNT] = {};    // signs of each kind found in the log
    long long explained[COUNTER_COUNT] = {};  // of those, explained by forced errors
    std::vector<LogSign> unexplained;         // the others, in log order
    long long ioLines = 0;                    // lines of failed reads, writes, seeks, unlocks, repairs
    long long flushLines = 0;                 // lines of failed write-outs, which no counter counts
    long long firstIoStamp = -1;              // time_t of the first of either, -1 none
    long long lines[COUNTER_COUNT] = {};      // event lines written where each counter was bumped
    std::string versionLine;                  // its "Database version error..." line's message, "" none
    std::string versionRead;      // what that error's dump shows was read (all guard pattern: nothing)
    bool versionAfterIo = false;  // that error came right after a failed read's line: the same read
};
// What the reading of a log does with an event line (its text after the
// stamp): every text the programs write has a role but LINE_UNREAD.
enum LineRole {
    LINE_UNREAD = 0,      // none of the programs' texts
    LINE_START,           // a start, abort or end line: where a run of the log begins and ends
    LINE_SETTING,         // a setting of the run (second locks, forced errors, file, ID)
    LINE_FAILED_REQUEST,  // the share failed a request: failed I/O, SHARE I/O FAILED
    LINE_SIGN,            // a sign of broken locking
    LINE_FORCED,          // a forced error: the signs it explains are not counted
    LINE_CONTENTION,      // a cycle without the lock: held against the block's count
    LINE_VERSION,         // the version warning: the copy stopped there
};
// `counter`, when given, gets the counter whose bump wrote the line, -1 none.
LineRole RoleOfLine(const std::string& msg, int* counter = nullptr);
// Where each run of a log (LF line ends) begins, in order; never empty.
std::vector<size_t> RunStarts(const std::string& log);
// Reads the signs of broken locking out of a log's lines and dumps; with
// forced errors on, sorts out the ones those explain. `signature` is the
// copy's own (its forced lock error read-back has a known length).
LogSigns FindSigns(const std::string& log, bool forceErrors, const std::string& signature);
// The final statistics block; false when it is missing or short.
bool ParseStatistics(const std::string& log, long long counters[COUNTER_COUNT]);
// The programs store their line ends as text mode does, CR LF; a log
// written elsewhere may have LF alone. Read, both are one line end.
std::string LineFeedsOnly(const std::string& log);
// The programs append to their logs, so one log may hold earlier runs:
// the last run's part.
std::string LastRunOf(const std::string& log);
// A log line's stamp ("Mon Jan 03 14:05:09 1994 ...", the day also " 3")
// as local time, in seconds since the epoch; -1 when it has none.
long long StampSeconds(const std::string& line);

#endif
