// The faults one tarvelfs mount plays, and its command line, as read by
// libfuse's fuse_opt_parse from one table of options.
#pragma once

#include <string>
#include <vector>

enum FaultKind {  // the calls an injected I/O error can hit
    KIND_READ,
    KIND_WRITE,
    KIND_SEEK,
    KIND_LOCK,
    KIND_UNLOCK,
    KIND_GETLK,
    KIND_FLUSH,
    KIND_CLOSE,
    KIND_COUNT
};

struct Faults {
    bool noLocks = false;              // every lock request granted, nothing held
    bool mountLocks = false;           // locks exclude only within this mount
    double staleMs = 0;                // reads served from this mount's copy for up to this long
    double writeBehindMs = 0;          // writes reach the backing file this much later
    long loseEvery = 0;                // every Nth write to a file reported done but dropped
    long tearEvery = 0;                // every Nth write to a file stores only its first half
    long shortEvery = 0;               // every Nth read of a file returns only its first half
    long errorEvery[KIND_COUNT] = {};  // every Nth call of a kind on a file fails with EIO
    double delayMs = 0;                // every operation waits this long...
    double jitterMs = 0;               // ... give or take up to this much
    double lockDelayMs = 0;            // a granted lock is answered this much later
    double lockLossMs = 0;             // every this often all held locks are forgotten
    double lockLossGrantMs = 0;        // a lock is forgotten this long after its grant
    bool busyUnlink = false;           // unlink of a file open through this mount refused with EBUSY
    bool allowOther = false;           // passed on to the mount
};

extern const char* const kindNames[KIND_COUNT];

// The options of -o, in the order the usage lists them. The parser accepts
// only these names, the usage and the refusal of an unknown name list them,
// and a test holds the manual page to the usage.
struct FaultOption {
    const char* name;
    const char* value;  // what follows '=', nullptr for a flag
    const char* help;   // lines after the first are indented under it
    // Takes the text after '=' ("" without one); false when it is refused.
    bool (*read)(const std::string& value, Faults& faults);
    const char* refusal;  // why a value was refused, after "option 'ITEM': "
};
extern const FaultOption kFaultOptions[];
extern const int kFaultOptionCount;

// What one command line asks for.
struct Request {
    Faults faults;
    std::vector<std::string> places;  // the backing directory and the mount point, as given
    bool foreground = false;
    bool help = false;     // -h or --help came before any error
    bool version = false;  // --version came before any error
};

// Reads argv (argv[0] the program) into `request`. Returns false with a
// one-line reason in `error`. Stops at -h, --help or --version, returning
// true with the request's help or version set.
bool ParseCommandLine(int argc, char** argv, Request& request, std::string& error);

// The usage, for --help (on standard output, status 0) and for a command
// line without its two folders (on standard error, status 2).
std::string FaultUsage();

// The faults in words, for the line printed at mount: "healthy" or a list.
std::string DescribeFaults(const Faults& faults);
