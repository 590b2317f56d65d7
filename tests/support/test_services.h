// A scriptable implementation of the platform services for the engine and
// log tests. The test file lives in memory; every seek, read, write, lock and
// unlock can be told to fail on cue, and every call is recorded in order, so
// a test can make any failure the engine must survive happen exactly where
// it wants and then check what the engine did about it.
#ifndef TARVEL_TESTS_SUPPORT_TEST_SERVICES_H
#define TARVEL_TESTS_SUPPORT_TEST_SERVICES_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/program.h"
#include "tests/support/harness.h"

enum TestOp { OP_SEEK, OP_READ, OP_WRITE, OP_LOCK, OP_UNLOCK, OP_COUNT };

// What one scripted call does instead of its normal work.
enum OutcomeKind {
    OUTCOME_NORMAL,  // do the real thing
    OUTCOME_FAIL,    // seek/read/write return -1 (errno set); lock/unlock refuse
    OUTCOME_COUNT,   // read/write transfer min(value, size) bytes and return value
    OUTCOME_MOVE,    // seek lands at value and returns it
    OUTCOME_GRANT,   // lock/unlock succeed whatever is held
    OUTCOME_FLIP,    // read: normal transfer, then byte `value` of it is inverted
};

struct Outcome {
    int kind;
    int32_t value;
};

inline Outcome Normal() { return {OUTCOME_NORMAL, 0}; }
inline Outcome Fail() { return {OUTCOME_FAIL, 0}; }
inline Outcome Count(int32_t n) { return {OUTCOME_COUNT, n}; }
inline Outcome MoveTo(int32_t position) { return {OUTCOME_MOVE, position}; }
inline Outcome Grant() { return {OUTCOME_GRANT, 0}; }
inline Outcome Flip(int32_t index) { return {OUTCOME_FLIP, index}; }

// The shared handle OpenFileShared gives, and the exclusive one of
// CreateFileExclusive. Both reach the same bytes, each with its own position.
enum { SHARED_HANDLE = 5, EXCLUSIVE_HANDLE = 6 };
// errno left by a scripted failure: EIO, "Input/output error".
enum { SCRIPTED_ERRNO = 5 };

struct TestServices {
    std::string fileName;             // the one name the file system knows
    bool exists;                      // whether that file exists
    std::vector<unsigned char> data;  // its bytes
    bool createFails;                 // CreateFileExclusive refuses (errno 13)
    bool madeByAnother;               // and another copy has just made the file
    bool openFails;                   // OpenFileShared refuses (errno 13)
    bool logOpenFails;                // OpenTextAppend returns NULL (errno 2)
    int logOpensLeft;                 // when >= 0: opens that succeed before logOpenFails
    bool competitorHolds;             // another process holds byte 1
    int pauses;                       // waitfretry calls so far
    bool stopRequested;               // what StopRequested answers
    // Run inside waitfretry after it is counted (a competitor letting go).
    std::function<void(int pause)> onPause;
    time_t clock;              // CalendarTime
    int32_t hundredths;        // GetHundredths
    std::vector<int> randoms;  // RandomNumber, in order; 1 once used up
    std::vector<int> keys;     // KeyPressed/ReadKey, in order
};

extern TestServices services;

// Script the n-th call of `op` from now on (1 = the next one).
void Script(TestOp op, int n, Outcome outcome);
// Script the next calls of `op` in order, one outcome each.
void ScriptNext(TestOp op, std::initializer_list<Outcome> outcomes);
// Calls of `op` made since the reset.
int CallCount(TestOp op);

// Opens the shared handle on the current bytes without recording it.
int16_t OpenTestHandle(void);

// ResetEngineState (harness.h) and the services back to their start: the
// file "TEST.DAT" exists with no bytes, nothing open, scripted or recorded,
// the clock at START_CLOCK.
void ResetAll(const ProgramDescriptor* descriptor);

#endif
