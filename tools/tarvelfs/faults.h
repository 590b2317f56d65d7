// The faults one tarvelfs mount plays, as read from its -o option list.
#pragma once

#include <string>

enum FaultKind {  // the calls an injected I/O error can hit
    KIND_READ, KIND_WRITE, KIND_SEEK, KIND_LOCK, KIND_UNLOCK, KIND_GETLK, KIND_FLUSH, KIND_CLOSE,
    KIND_COUNT
};

struct Faults {
    bool noLocks = false;        // every lock request granted, nothing held
    bool mountLocks = false;     // locks exclude only within this mount
    double staleMs = 0;          // reads served from this mount's copy for up to this long
    double writeBehindMs = 0;    // writes reach the backing file this much later
    long loseEvery = 0;          // every Nth write reported done but dropped
    long tearEvery = 0;          // every Nth write stores only its first half
    long shortEvery = 0;         // every Nth read returns only its first half
    long errorEvery[KIND_COUNT] = {};  // every Nth call of a kind fails with EIO
    double delayMs = 0;          // every operation waits this long...
    double jitterMs = 0;         // ... give or take up to this much
    double lockDelayMs = 0;      // a granted lock is answered this much later
    double lockLossMs = 0;       // every this often all held locks are forgotten
    double lockLossGrantMs = 0;  // a lock is forgotten this long after its grant
    bool allowOther = false;     // passed on to the mount
};

extern const char* const kindNames[KIND_COUNT];

// Reads a comma-separated option list into `faults` (which may already hold
// earlier lists). Returns false with a one-line reason in `error`.
bool ParseFaults(const std::string& list, Faults& faults, std::string& error);

// The options of -o, in the order the usage lists them.
struct FaultOption {
    const char* name;
    const char* value;  // what follows '=', nullptr for a flag
    const char* help;   // lines after the first are indented under it
};
extern const FaultOption kFaultOptions[];
extern const int kFaultOptionCount;

// The usage, for --help (on standard output, status 0) and for a command
// line without its two folders (on standard error, status 2).
std::string FaultUsage();

// The faults in words, for the line printed at mount: "healthy" or a list.
std::string DescribeFaults(const Faults& faults);
