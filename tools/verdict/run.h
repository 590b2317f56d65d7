// What one run of tarvelrun found: the settings it ran with, every copy's
// result, the probe's result and the verdict. The parts that start and watch
// the copies fill these; the table, the JSON document and the report read
// them. Fields are only ever added here, never renamed, so that every reader
// keeps working.
//
// Times are seconds from the start of the run: the moment the last copy was
// running its test, when the clock of --seconds started. A copy that began
// its test earlier has earlier readings at negative times.
#ifndef TARVEL_TOOLS_VERDICT_RUN_H
#define TARVEL_TOOLS_VERDICT_RUN_H

#include <map>
#include <string>
#include <vector>

// The counters of every report, in the reports' order: the programs' own
// table.
#include "log/counters.h"
// The defaults the programs offer, which a run's settings start from.
#include "console/defaults.h"
#include "engine/signature.h"

struct RunSettings {
    std::string testFile = kDefaultTestFile;  // default test path of a copy without :TESTPATH
    std::string logDir = ".";                 // where the logs are kept here
    std::string binDir;                       // the programs here
    std::string remoteBinDir;                 // the programs on other hosts ("" = same path as binDir)
    std::string installDir;                   // --install: copy the programs there first
    std::string sshConfig;                    // --ssh-config (ssh -F), "" for the user's own
    std::string display;                      // X display for TarvelW here, "" = $DISPLAY or an Xvfb
    int seconds = 10;
    bool secondLocks = true;
    bool forceErrors = false;
    bool probe = true;
    std::string probePattern = "relock";  // --probe-pattern: relock or careful
    int endTimeout = 30;                  // seconds a copy may take to end after its stop request
    bool quiet = false;
    std::string jsonPath;        // --json FILE, "" for none
    std::string reportDir;       // --report DIR, "" for none
    bool strict = false;         // --strict: a starved copy makes the run incomplete (exit 3)
    std::string winBinDir;       // --win-bin: the Windows programs (NAME.exe) run here under Wine
    std::string winePrefix;      // --wine-prefix, "" for $WINEPREFIX or Wine's own default
    bool judging = false;        // --judge: the arguments are logs of copies run by hand
    std::string copiesFile;      // --copies FILE: more copies, one a line
    std::string inventoryFile;   // --inventory FILE: the hosts every copy runs on
    std::string inventoryGroup;  // --group NAME of the inventory, "" for all
    // ssh's -o settings for a host the inventory named (HostName, User,
    // Port), by the host's name in the run.
    std::map<std::string, std::vector<std::string>> sshOptions;
    bool singleClient = false;  // --single-client: copies all on one client are what was meant
};

// How a copy's run went, from the driver's side.
enum CopyStatus {
    COPY_CLEAN_END = 0,   // ran its test, ended when asked, its statistics read
    COPY_NOT_STARTED,     // never started: bad name or ID, host unreachable, program or path missing
    COPY_START_FAILED,    // started but did not reach its test (aborted, refused the file, hung)
    COPY_EXITED_EARLY,    // ran its test and ended before it was asked to
    COPY_KILLED,          // did not end when asked and was killed
    COPY_NO_STATISTICS,   // ended, but its log has no (or a short) statistics block
    COPY_BAD_END,         // ended when asked, with a status other than 0
    COPY_SIGNS_SEEN,      // ran its test and ended when asked, and saw signs of broken locking or failed I/O
    COPY_UNREADABLE_LOG,  // --judge: its log holds numbers no run can make; none of them is counted
};
const char* CopyStatusName(CopyStatus status);  // "clean-end", "not-started", ...
struct RunResult;
// The colour of the verdict's box: "broken" (red), "incomplete" (amber: not
// every copy ran, or one was starved), "clean" (green).
const char* VerdictBox(const RunResult& run);

// One reading of a console copy's running screen.
struct ScreenSample {
    double t = 0;                            // seconds from the start of the run (may be < 0)
    long long counters[COUNTER_COUNT] = {};  // as the screen showed them; counters[CNT_LOOPS] = loops
};

// One sign of broken locking of one kind in one copy.
struct SignCount {
    int counter = 0;          // CNT_UNEXPECTED, CNT_MISPLACED, CNT_SECOND_LOCK or CNT_READBACK
    long long count = 0;      // not explained by forced errors
    long long explained = 0;  // explained by forced errors (a FORCE suffix, a cycle without lock)
    double firstSign = -1;    // seconds from the start to the first unexplained one, -1 unknown
    // Not counted either: the signature a copy left in record A when it died
    // in its cycle (in this run, or in an earlier one as the check before the
    // start found it), read by the next copy.
    long long leftBehind = 0;
};

// One per copy: its fields stay grouped by what they say, not packed.
struct CopyResult {         // NOLINT(clang-analyzer-optin.performance.Padding)
    int index = 0;          // 1-based, in command-line order
    std::string given;      // as given on the command line
    std::string host;       // "" here, else [USER@]HOST as given
    std::string program;    // TarvelD, TarvelO, TarvelW
    std::string id;         // as typed into the program
    std::string signature;  // the program's prefix and the ID
    std::string testPath;   // on its host
    std::string logPath;    // on its host
    std::string localLog;   // a copy of the log here ("" when it could not be read)
    CopyStatus status = COPY_NOT_STARTED;
    std::string problem;  // one line, "" when none
    int exitStatus = -1;  // wait status of the program (or its ssh), -1 unknown
    bool haveCounters = false;
    long long counters[COUNTER_COUNT] = {};  // final, from its log's statistics block
    bool countersFromScreen = false;         // no block: counters are its last running screen's
    bool ranTest = false;                    // its test began (then startedAt is when)
    double startedAt = -1;                   // seconds from the start when its test began
    double endedAt = -1;                     // seconds from the start when it ended
    double loopsPerSecond = -1;              // over the common window, -1 unknown
    bool rateOwnLifetime = false;            // no running screen: loopsPerSecond is over its own run
    long long windowLoops = -1;              // loops in the common window, -1 unknown
    double firstSign = -1;              // seconds from the start to its first sign of broken locking, -1 none
    bool starved = false;               // made almost no cycles while the others held the lock
    std::vector<SignCount> signs;       // one per kind seen, unexplained or explained
    std::vector<ScreenSample> samples;  // per-second readings of the running screen
    // Cycles that held the lock (loops less contentions and forced lock
    // failures), -1 unknown; and that against an even share of all copies'
    // (1 = even, 0.1 = a tenth of it), -1 unknown.
    long long lockedCycles = -1;
    double lockShare = -1;
    // Handovers: its cycles whose lock came only after a refused attempt,
    // that is after another copy's cycle (no more than the others made),
    // -1 unknown; and how many a second over its test.
    long long handovers = -1;
    double handoversPerSecond = -1;
    // Failures of the share's I/O it counted: failed reads, writes and seeks,
    // reads and writes of the wrong size, failed repairs, unlocks refused or
    // retried. The first one's time, -1 none or not known.
    long long ioErrors = 0;
    double firstIoError = -1;
    // Of those, the write-outs the share refused: no counter counts them,
    // their log's lines do.
    long long failedFlushes = 0;
    double lastCycleAt = -1;    // run time of the last reading that showed a new cycle with the lock, -1 none
    std::string testFileAtEnd;  // "" as it was; else what the look at its test path found after the run
    bool shareGone = false;     // that look found the share not answering (not a file removed)
    bool stuckInKernel = false;  // in state D when it was killed: its file system did not answer
    std::string screenTail;      // a console copy's last screen lines, for the table
    bool wine = false;           // a Windows program run here under Wine
    // --judge: which run of its log was read (1 the first; 0 not judged from
    // a log), of how many, and the seconds of it that the other logs' runs
    // shared (-1 not known).
    int logRun = 0;
    int logRuns = 0;
    double overlapSeconds = -1;
};

// The data-coherence probe: one per host on a side file next to the test file.
struct ProbeHost {
    std::string host;      // "" here
    std::string writer;    // its writer name
    std::string sideFile;  // on that host
    bool started = false;
    std::string problem;  // "" when none
    std::string line;     // its result line as printed
    long long increments = 0, stale = 0, damaged = 0, errors = 0, high = 0, contentions = 0;
    double firstStale = -1;  // seconds from the start of the run, -1 none
    double seconds = 0;
    // Where its side file lives on that host, as the probe found it.
    std::string fsType;       // file system type ("fuse.sshfs", "nfs4", ...), "" unknown
    std::string mountSource;  // the mount's source ("server:/export", ...), "" unknown
    std::string client;       // "BOOTID/MAJOR:MINOR": its machine and mounted file system, "" unknown
    // Roll call: the writers of the other probes this probe saw in the side file.
    bool rollCall = false;  // this probe took part in the roll call
    std::vector<std::string> sawWriters;
    // Lock-hold check: holds this probe made, and the locks lost while it held.
    long long holds = 0;
    long long lostLocks = 0;    // grants to another holder while this probe held the byte
    double firstLostLock = -1;  // seconds from the start of the run, -1 none
    std::string lostLockLine;   // "lock of WRITER lost after 2.0 s, granted to WRITER2"
    // Grants of the counter's lock to this probe while another held it.
    long long overlaps = 0;
    double firstOverlap = -1;  // seconds from the start of the run, -1 none
    // Its first stale read: who wrote the old value, and who the newer one
    // it had seen; "" none or not told.
    std::string staleFrom, staleAfter;
};

// A sequence two probes both wrote, by their writer names.
struct ProbeTwice {
    std::string first, second;  // in the order the driver learnt of their writes
    long long sequence = 0;
};

struct ProbeRun {
    bool enabled = false;  // asked for (not --no-probe)
    bool ran = false;      // at least one probe gave its result
    std::vector<ProbeHost> hosts;
    long long increments = 0, high = 0, stale = 0, damaged = 0, errors = 0;
    // Updates overwritten: the larger of what the end's sum misses
    // (increments - high) and the sequences seen written twice while the
    // run went on (writtenTwice).
    long long lost = 0, writtenTwice = 0;
    // Seconds from the start of the run, -1 none: the first stale or damaged
    // read, the first sequence seen written twice, and the earlier of them.
    double firstStale = -1, firstLost = -1, firstSign = -1;
    bool clean = false;
    // Writers whose probe did not see the others' side file in the roll call
    // (and was not seen by them): copies on that host and test path are not on the shared file.
    std::vector<std::string> notShared;
    long long lostLocks = 0;
    double firstLostLock = -1;
    std::vector<std::string> lostLockLines;
    long long overlaps = 0;  // over every probe
    double firstOverlap = -1;
    // The first sequences seen written by two probes, with both writers
    // (the first 256; writtenTwice counts them all).
    std::vector<ProbeTwice> twiceWritten;
    std::string problem;  // "" when none
    // The last read of the side file, after every probe ended, gave nothing:
    // the sum that lost updates are judged by is not known.
    bool lastReadFailed = false;
};

// One sign named in the verdict, with the workstations that saw it.
struct VerdictSign {
    std::string name;  // "unexpected signatures", "stale reads", ...
    long long count = 0;
    std::vector<std::string> workstations;  // signatures (or "probe WRITER" for the probes)
    double firstSign = -1;
    // Printed in place of the workstations where who saw what matters more
    // than who counted it ("p2-here read values that p1-here had already replaced").
    std::vector<std::string> saw;
};

struct Verdict {
    bool lockingBroken = false;
    double lockingFirstSign = -1;
    std::vector<VerdictSign> lockingSigns;
    bool coherenceChecked = false;
    bool coherenceBroken = false;
    double coherenceFirstSign = -1;
    std::vector<VerdictSign> coherenceSigns;
    bool everyCopyRan = true;
    // Failures of the share itself: I/O errors of the copies and the probes,
    // a share that stopped answering.
    bool shareFailed = false;
    double shareFirstSign = -1;
    std::vector<VerdictSign> shareSigns;
    // "WRITER1 and WRITER2 held the lock at once: both wrote increment N",
    // one for each pair of probes.
    std::vector<std::string> doubleHolders;
    std::vector<std::string> starved;       // workstations barely tested, with how little
    std::vector<std::string> starvedCodes;  // beside each: why, as a short stable code
    // Distinct clients (a machine and its mount of the share) whose copies
    // met on the file, as the probes found them; 0 not known.
    int clients = 0;
    long long handovers = 0;             // over the copies on the shared file
    std::vector<std::string> unchecked;  // what the verdict could not see
    // Beside each line of `unchecked`, the kind of reason as a short code
    // that stays when the wording changes ("remote-test-files").
    std::vector<std::string> uncheckedCodes;
    std::vector<std::string> lines;  // the verdict as printed
};

// Exit statuses of tarvelrun.
enum {
    EXIT_CLEAN = 0,       // no sign of broken locking, stale data or failed I/O, every copy ran
                          // (a starved copy is named, and the box is amber)
    EXIT_BROKEN = 1,      // a sign of broken locking, of stale data, or of the share's I/O failing
    EXIT_USAGE = 2,       // bad arguments
    EXIT_INCOMPLETE = 3,  // no sign seen, but not every copy ran its test or no probe gave its result
                          // (with --strict: or one was starved); or a --json or --report file could not
                          // be written after the run, whatever the verdict
};

// --judge: the settings as the logs say them; "" or -1 where they do not
// say, or do not agree.
struct LogSettings {
    std::string testFile;
    double seconds = -1;  // the longest test of them, from its stamps
    int secondLocks = -1;
    int forceErrors = -1;
};

// What one workstation's kernel logged about its locks while the run went
// on: a client that drops a lock behind its holder's back (a server that
// restarted and refused the reclaim, a lease that ran out) says so there
// and nowhere else.
struct KernelLog {
    std::string host;     // "" here
    bool read = false;    // its log was read before and after the run
    std::string problem;  // why it was not, "" when it was
    // One entry a distinct message, without its time stamp, with " (N
    // times)" where it came more than once: locks the kernel dropped
    // ("NFS: 10.207.0.2: lost 1 locks"), and lock requests it failed on
    // the share ("CIFS: VFS: cifs_setlk failed rc=-5").
    std::vector<std::string> lost, failed;
    long long lostCount = 0, failedCount = 0;  // lines, repeats counted
};

struct RunResult {
    RunSettings settings;
    bool fromLogs = false;  // --judge: the settings that count are logSettings
    LogSettings logSettings;
    std::string noWindow;    // why there is no common window, "" when there is one
    std::string startedAt;   // wall clock, "YYYY-MM-DDTHH:MM:SSZ"
    double windowStart = 0;  // the common window, in seconds from the start
    double windowEnd = 0;
    double seconds = 0;  // from the start until the last copy ended
    std::vector<CopyResult> copies;
    // What the look at the test files before the copies started found: a
    // signature left by an earlier run, an empty file; and what it could not look at.
    std::vector<std::string> before;
    std::vector<std::string> explained;  // signs left behind by a copy that died in its cycle: not counted
    ProbeRun probe;
    std::vector<KernelLog> kernelLogs;  // one per host used, in the hosts' order; none under --judge
    Verdict verdict;
    int exitStatus = EXIT_CLEAN;
};

#endif
