// The data-coherence probe: a small counter under a one-byte lock, run by
// the driver on every workstation beside the copies, on a side file next to
// the test file (never the test file itself).
//
// Why: the copies' cycle puts record A back before every unlock, so a client
// cache that never sees the other workstations' writes still holds exactly
// what a fresh read would give. A counter cannot hide that way: a holder
// that reads an old value writes a sequence number that was already written.
//
// Command lines (`main` hands the whole argv over when it sees --probe):
//   tarvelrun --probe SIDEFILE --roll-call TOKEN --writers NAME,... --writer NAME
//             [--run-host HOST --lease L]
//   tarvelrun --probe SIDEFILE --seconds N --writer NAME [--token TOKEN [--remover]]
//             [--pattern relock|careful]
//     SIDEFILE   the roll call makes it new (O_EXCL) and writes TOKEN into
//                it, or opens the one another probe of the run made and
//                waits (at most 3 s) for TOKEN there; a file without this
//                run's TOKEN is neither used nor changed. With --token the
//                probe opens only a file that holds TOKEN; without it, it
//                opens or makes the file as it finds it (for use by hand)
//     HOST, L    the driver's host and how many seconds its run may last:
//                the probe that makes the file marks it with them and the
//                time, for a second run on the same file to be told
//     TOKEN      8 to 28 of 0-9 a-f, the run's own
//     NAME       1 to 28 characters of A-Z a-z 0-9 . _ - @ : /; --writers
//                lists every probe of the run, this one among them, in the
//                same order for all (at most 64)
//     N          0 to kProbeMaxSeconds (86400); 0 takes the lock once, reads the record, writes
//                nothing and reports it (the driver's final read, after
//                every probe has ended)
//
// The roll call, before the clock starts: each probe writes its name into
// its slot of the side file (the place of its name in --writers) and reads
// the others' slots until it has seen every other writer, or 3 s have
// passed. Copies whose probe is not seen there do not test the same file.
// Its one line:
//   tarvel-probe-roll writer=NAME created=0|1 saw=NAME,...|- fs=TYPE|- source=SOURCE|-
//       client=BOOTID/MAJOR:MINOR|-
// created=1: this probe made the side file (the driver removes only such a
// file); TYPE and SOURCE are the side file's mount as /proc/self/mountinfo
// gives them (the deepest mount point of its device above it, as findmnt
// -T finds it; blanks as \040), or the statfs magic number as TYPE.
//
// The run: each round, at most one every 20 ms, two increments back to
// back: take an OFD write lock on byte 0 of SIDEFILE (non-blocking,
// retried about every 0.2 ms; the stop request and the end of the run are
// seen between tries), ask for byte 65540 without waiting, read the
// record, check it, write the next sequence with this writer's name,
// fdatasync, unlock byte 65540 and byte 0; then at once the same again.
// Byte 65540 is only ever held under byte 0: finding it taken, a probe was
// granted byte 0 while another held it (an overlap). Paced, the probe
// leaves the copies beside it their rate; a few hundred handovers a second
// still show a stale read well within a second.
//   --pattern relock (the default): the probe's open file holds no other
//     lock, so every unlock of byte 0 gives back the last lock it holds on
//     the file, and the next lock follows at once: the pattern that meets
//     a client which loses a lock asked for again just after its release.
//   --pattern careful: the open file also keeps a read lock on byte 65544
//     for as long as it is open, as a careful database keeps one lock.
//
// The records (64 bytes of text each; a missing or all-zero one is empty):
//   TAG " " NUMBER(20 digits) " " NAME(28, space-padded) " " FNV1A32(8 hex) "\n"
// the checksum covers the 55 bytes before it. At offset 0 the counter,
// TAG "TVP1", NUMBER its sequence, NAME its writer (empty: sequence 0); at
// 4096 the run's TOKEN ("TVR1"), then the roll-call slots ("TVS1", NUMBER
// the slot); at 12288 the lock-hold check's record; at 16384 the run's
// mark ("TVI1", NUMBER its start in seconds since 1970, NAME the driver's
// HOST; then "TVE1", NUMBER the start plus L); at 20480 one stamp per
// roll-call slot and one more for the final read ("TVA1", NUMBER raised
// about every 0.5 s while the probe runs, NAME its writer). No data lies
// at the check's lock byte, nor in the counter's areas other than its own.
//
// Another run's file: a roll call or run that finds a file of another
// token and a mark, whose L has not run out or whose stamps still move
// within 2 s, says so on stdout and exits 3:
//   tarvel-probe-busy started=SECONDS host=HOST
// With --remover, a probe whose driver is gone removes the file only once
// no other probe has stamped it for 2 s (the driver may have lost only
// this probe's session and still read the file at the end), and never
// later than 30 s past the run's end.
//
// The lock-hold check, beside the counter and on open files of its own:
// about every 25 ms each probe asks for the lock of byte 65536 without
// waiting. A probe granted it that finds no hold going on begins one
// ("TVH1", NUMBER the hold, NAME the holder) and keeps the lock 2.5 s; one
// granted it during another's hold has been given a lock that is held:
// it writes "TVL1" with the hold's NUMBER and its own NAME and lets go.
// The holder meanwhile asks for the byte through a second open file of its
// own (OFD locks of two open files conflict, so one workstation alone is
// covered too) and reads the record: a grant to itself, a "TVL1" of its
// hold, or another's "TVH1" is a lost lock, timed from its own grant. It
// then ends the hold ("TVD1"); after its own hold a probe leaves the next
// to the others for 0.5 s.
//
// What counts as stale, without a shared clock: a probe remembers the
// highest sequence it has read or written and who wrote it. Reading a lower
// one, or the same one by another writer, is a stale read (the file went
// backwards, or two holders wrote the same number). A record that is short
// or fails its checksum is damaged. At the end, over all probes, the highest
// sequence seen (the final read included) must equal the sum of all
// increments; what is missing was lost.
//
// Output: while it runs, about four times a second (and before the end), the
// sequences it wrote since the last such line, as ranges in the order
// written:
//   tarvel-probe-wrote FIRST[-LAST] ...   (at most 128 ranges a line)
// In a coherent run every sequence is written exactly once, so a number the
// driver sees from two lines is an update lost, found while the run goes on.
// At the end exactly one result line:
//   tarvel-probe writer=NAME increments=N stale=N first-stale=S damaged=N
//       errors=N high=N contentions=N seconds=S holds=N lost-locks=N
//       first-lost-lock=S lost-after=S granted-to=NAME overlaps=N
//       first-overlap=S stale-from=NAME stale-after=NAME
// (one line; S in seconds since this probe started with 3 decimals, "-"
// when there was none: first-stale is the first stale or damaged read,
// first-lost-lock when the first lost lock was found, lost-after how long
// after its grant, granted-to whom it was granted to then, this writer's
// own name for its second open file; first-overlap when it first found
// byte 65540 taken; at its first stale read, stale-from who wrote the old
// value it read and stale-after who had written the newer one it had seen
// before, "-" when none). Problems go to stderr, one line
// each, starting "tarvelrun --probe: ".
// Exit status: 0 nothing stale or damaged, no lost lock and no I/O errors,
// 1 stale or damaged records, lost locks, overlaps or I/O errors seen (the line says
// which), 2 bad arguments, a side file that cannot be opened or was not
// made by this run, or a result line (or roll-call line) that could not be
// written (no result line), 3 a file of another run that is in use.
// SIGTERM, SIGINT and SIGHUP end the run within a second, with the line.
//
//   tarvelrun --probe SIDEFILE --test-file N
// looks at the test file (SIDEFILE without its ".probe"), opened anew each
// time, until it is whole (it holds "v1.10" at 2080) or N seconds have
// passed, and says what it saw last in one line:
//   tarvel-probe-test size=BYTES|missing whole=0|1
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

int ProbeMain(int argc, char** argv);

// The longest run a probe takes, in seconds; the driver's --seconds has the
// same limit, so that no run goes without its probe for being too long.
constexpr int kProbeMaxSeconds = 86400;

// How the probe reads and writes the record: pread and pwrite, replaced by
// tests that need a client which keeps serving its own cached copy.
extern ssize_t (*probeRead)(int fd, void* buf, size_t n, off_t at);
extern ssize_t (*probeWrite)(int fd, const void* buf, size_t n, off_t at);
// How it opens the side file: open, replaced by a test of a client that
// refuses a racing create.
extern int (*probeOpen)(const char* path, int flags, mode_t mode);

// One probe's result line, parsed.
struct ProbeResult {
    std::string writer;
    long long increments = 0;
    long long stale = 0;
    double firstStale = -1;  // seconds since that probe started; -1: none
    long long damaged = 0;
    long long errors = 0;
    long long high = 0;  // highest sequence it read or wrote
    long long contentions = 0;
    double seconds = 0;
    // The lock-hold check.
    long long holds = 0;        // holds of the check byte this probe made
    long long lostLocks = 0;    // of those, the ones lost while it held them
    double firstLostLock = -1;  // seconds since that probe started; -1: none
    double lostAfter = -1;      // the first lost one: seconds from its grant to the other grant
    std::string grantedTo;      // whom the byte was granted to then ("" none)
    // Grants of the counter's lock while another probe held it, and the
    // first one's time (seconds since that probe started; -1: none).
    long long overlaps = 0;
    double firstOverlap = -1;
    // Its first stale read: who wrote the old value it read, and who had
    // written the newer one it had seen before (itself, or another writer);
    // "" none or not told.
    std::string staleFrom, staleAfter;
};

// False when `line` is not a complete result line.
bool ParseProbeLine(const std::string& line, ProbeResult* out);
std::string FormatProbeLine(const ProbeResult& r);

// All probes of one run, the final read included.
struct ProbeSummary {
    int probes = 0;
    long long increments = 0;  // sum over the probes
    long long high = 0;        // highest sequence any probe saw
    long long lost = 0;        // increments - high: updates that were overwritten
    long long stale = 0;
    long long damaged = 0;
    long long errors = 0;
    double firstStale = -1;  // earliest, on its probe's own clock
    bool clean = false;      // no stale, damaged or lost, no errors, probes > 0
};

// One probe's roll-call line, parsed.
struct RollCallResult {
    std::string writer;
    bool created = false;          // this probe made the side file
    std::vector<std::string> saw;  // the other writers it found there
    // As /proc/self/mountinfo writes them (octal escapes for blanks), "" unknown.
    std::string fsType, mountSource;
    // The client the side file was reached through: this machine's boot ID
    // and the file system's device ("BOOTID/MAJOR:MINOR"). Two mounts are two
    // clients; one mount seen from two names of one machine is one.
    std::string client;
};
bool ParseRollCallLine(const std::string& line, RollCallResult* out);
std::string FormatRollCallLine(const RollCallResult& r);

// The mount `path` (a real path, on device `dev`) lies on, as findmnt -T
// finds it in `mountinfo` (the text of /proc/self/mountinfo): of the mounts
// whose point is a prefix of the path, one of the same device and the
// deepest. False when none is.
bool FindMount(const std::string& mountinfo, const std::string& path, dev_t dev, std::string* type,
               std::string* source);

ProbeSummary SummarizeProbes(const std::vector<ProbeResult>& results);

// Sequences one probe wrote, first to last.
struct SequenceRange {
    long long first = 0, last = 0;
};
// False when `line` is not a complete progress line.
bool ParseWroteLine(const std::string& line, std::vector<SequenceRange>* out);

// Every sequence the probes of a run wrote, as disjoint ranges; adjacent
// ones are joined, so a coherent run keeps only a few.
struct SequenceSet {
    std::map<long long, long long> ranges;  // first -> last
    // Adds the range; returns how many of its numbers had been written before.
    long long Add(SequenceRange r);
};

// Who wrote the recent sequences, so that both writers of a number written
// twice can be named. Only the last kOwnersKept numbers below the highest
// are remembered: two writers of one number write it close together, and a
// long run stays small.
struct TwiceWritten {
    long long sequence = 0;
    int first = -1, second = -1;  // the writers, by their place in the run's list
};
struct SequenceOwners {
    static constexpr long long kOwnersKept = 65536;
    static constexpr size_t kTwiceKept = 256;  // then they are only counted by SequenceSet
    std::map<long long, int> owner;
    long long high = 0;
    std::vector<TwiceWritten> twice;  // in the order found, at most kTwiceKept
    void Add(SequenceRange r, int writer);
};
