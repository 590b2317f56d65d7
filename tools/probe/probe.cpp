// The data-coherence probe (see probe.h for its command line, record and
// result line). It is a Linux program of its own: it calls the system
// directly, with nothing of the three programs' layers in between, so that
// what it sees is what the file system gave it.
#include "tools/probe/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tools/verdict/format.h"

ssize_t (*probeRead)(int fd, void* buf, size_t n, off_t at) = pread;
ssize_t (*probeWrite)(int fd, const void* buf, size_t n, off_t at) = pwrite;
int (*probeOpen)(const char* path, int flags, mode_t mode) = [](const char* path, int flags, mode_t mode) {
    return open(path, flags, mode);
};

namespace {

constexpr size_t kRecord = 64;
constexpr size_t kWriterMax = 28;
constexpr size_t kSumAt = 55;  // the checksum covers the bytes before it
constexpr int kMaxSeconds = kProbeMaxSeconds;
constexpr int kProblemLines = 5;  // then problems are only counted

// Where the side file keeps what is not the counter. Nothing of it is
// under the counter's lock byte, and the check byte holds no data: a share
// that enforces byte locks on reads keeps serving every area.
constexpr off_t kRollAt = 4096;  // the run's token, then one slot per writer
constexpr int kMaxWriters = 64;
constexpr off_t kHoldAt = 12288;       // who holds the check byte
constexpr off_t kRunAt = 16384;        // the run: when and where it started, until when it may last
constexpr off_t kStampAt = 20480;      // one stamp per writer, in the order of the roll-call slots
constexpr off_t kHoldByte = 65536;     // the lock-hold check's byte
constexpr double kRollSeconds = 3;     // how long a probe waits to see the others
constexpr double kPeriod = 0.010;      // at most one increment this often
constexpr double kTick = 0.025;        // how often the lock-hold check looks
constexpr double kHoldSeconds = 2.5;   // longer than a lease that runs out every 2 s
constexpr double kAloneSeconds = 0.5;  // a probe holds again after its own hold only if nobody else did
// Beside the counter's lock byte, held only by its holder: a holder that
// finds it taken shares the counter's lock with another. The careful
// pattern's read lock, taken by every probe for as long as its file is open.
constexpr off_t kOverlapByte = 65540;
constexpr off_t kKeepByte = 65544;
constexpr double kStampSeconds = 0.5;  // how often a probe shows it is still there
constexpr double kBusySeconds = 2;     // stamps that do not move for so long: no other run is there
// A probe whose driver is gone waits this long without a stamp from any
// other probe before it removes the file: a driver that lost only this
// session still reads the file once more after the others end, and that
// read stamps it too. Short enough to be done before the watchdog's kill,
// 3 s after its stop request, where the driver itself is gone.
constexpr double kQuietSeconds = 2;
constexpr double kOrphanSeconds = 30;  // past the run's end, it leaves the file to the driver

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

double Clock() {
    timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // the monotonic clock is always there
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps until `t` on the monotonic clock, or until a signal arrives.
void SleepUntil(double t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // a signal ends it early, as meant
}

// Interrupted, it is only a shorter pause.
void Pause(useconds_t us) { (void)usleep(us); }

uint32_t Fnv1a(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

bool ValidWriter(const std::string& w) {
    if (w.empty() || w.size() > kWriterMax) return false;
    for (char c : w)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              strchr("._-@:/", c)))
            return false;
    return true;
}

bool ValidToken(const std::string& t) {
    return t.size() >= 8 && t.size() <= kWriterMax &&
           t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every area of the side file is a record of this shape: a 4-letter tag
// ("TVP1" the counter, "TVR1" the run's token, "TVS1" a roll-call slot,
// "TVH1"/"TVD1"/"TVL1" the check byte held, done, found lost), a number, a
// name, a checksum.
void MakeTagged(char* out, const char* tag, unsigned long long seq, const std::string& name) {
    std::string head = Format("%.4s %020llu %-28.28s ", tag, seq, name.c_str());
    head.resize(kSumAt, ' ');  // as it is: 4 + 1 + 20 + 1 + 28 + 1
    std::string sum = Format("%08" PRIx32 "\n", Fnv1a(head.data(), kSumAt));
    memcpy(out, head.data(), kSumAt);
    memcpy(out + kSumAt, sum.data(), kRecord - kSumAt);
}

// What a read of a record found.
enum ReadKind { kEmpty, kGood, kDamaged, kFailed };

struct Record {
    std::string tag;
    unsigned long long seq = 0;
    std::string writer;
};

ReadKind ParseTagged(const char* buf, ssize_t n, Record* r) {
    // Nothing written there yet: past the end, or a hole before a later area.
    if (n == 0 || (n == static_cast<ssize_t>(kRecord) && std::count(buf, buf + kRecord, '\0') == n))
        return kEmpty;
    if (n != static_cast<ssize_t>(kRecord)) return kDamaged;
    if (buf[4] != ' ' || buf[25] != ' ' || buf[54] != ' ' || buf[63] != '\n') return kDamaged;
    char sum[9];
    memcpy(sum, buf + kSumAt, 8);
    sum[8] = 0;
    char* end;
    unsigned long stored = strtoul(sum, &end, 16);
    if (end != sum + 8 || stored != Fnv1a(buf, kSumAt)) return kDamaged;
    unsigned long long seq = 0;
    for (int i = 5; i < 25; i++) {
        if (buf[i] < '0' || buf[i] > '9') return kDamaged;
        seq = seq * 10 + static_cast<unsigned>(buf[i] - '0');
    }
    r->tag.assign(buf, 4);
    r->seq = seq;
    r->writer.assign(buf + 26, 28);
    r->writer.erase(r->writer.find_last_not_of(' ') + 1);
    return kGood;
}

// The lock-hold check: at intervals one probe holds the check byte for
// seconds, and every other probe, and a second open file of the holder's
// own, asks for it without waiting. A grant while it is held is a lost lock.
struct Hold {
    bool holding = false;
    unsigned long long n = 0;    // the hold made now, or the last one
    double since = 0;            // when its lock was granted
    double freeSince = -1;       // after its own hold, since when this probe finds the byte free
    std::string reportedHolder;  // the last hold of another probe found lost, told once
    unsigned long long reported = 0;
    double nextTick = 0;
};

struct State {
    const char* path = nullptr;
    std::string writer;
    bool careful = false;  // keeps a read lock on its open file while it runs
    int fd = -1;
    int fdHold = -1, fdSelf = -1;  // the lock-hold check's own open files
    double start = 0;
    ProbeResult result;
    int problems = 0;
    // The sequences written since the last progress line, as ranges.
    std::vector<SequenceRange> wrote;
    double lastProgress = 0;
    Hold hold;
    int stampSlot = -1;  // its roll-call slot; -1 none found
    unsigned long long stamps = 0;
    double nextStamp = 0;
};

constexpr size_t kRangesPerLine = 128;
constexpr double kProgressSeconds = 0.25;  // how late the driver may learn of a write

// What this probe wrote since the last line, so that the driver can see a
// number written twice while the run goes on, not only in the end's sum.
void Progress(State& s) {
    s.lastProgress = Clock();
    if (s.wrote.empty()) return;
    std::string line = "tarvel-probe-wrote";
    for (const SequenceRange& r : s.wrote) {
        line += " " + std::to_string(r.first);
        if (r.last != r.first) line += "-" + std::to_string(r.last);
    }
    s.wrote.clear();
    // A line the driver does not get only leaves it the end's sum to find
    // a number written twice by.
    (void)printf("%s\n", line.c_str());
    (void)fflush(stdout);
}

void Wrote(State& s, long long seq) {
    if (!s.wrote.empty() && s.wrote.back().last + 1 == seq)
        s.wrote.back().last = seq;
    else
        s.wrote.push_back({seq, seq});
    if (s.wrote.size() >= kRangesPerLine) Progress(s);
}

// A problem line on stderr, for the driver. It is counted in the result
// line's errors whether or not its text gets there.
void Say(const std::string& text) { (void)fprintf(stderr, "tarvelrun --probe: %s\n", text.c_str()); }

void Problem(State& s, const char* what) {
    s.result.errors++;
    if (s.problems < kProblemLines)
        Say(std::string(s.path) + ": " + what + ": " + strerror(errno));
    else if (s.problems == kProblemLines)
        Say(std::string(s.path) + ": further problems are only counted");
    s.problems++;
}

// One try for a byte lock.
enum LockTry { kLocked, kBusy, kLockFailed };

struct flock Byte(short type, off_t at) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

LockTry LockByte(State& s, int fd, off_t at) {
    struct flock fl = Byte(F_WRLCK, at);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return kLocked;
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return kBusy;
    Problem(s, "lock");
    return kLockFailed;
}

void UnlockByte(State& s, int fd, off_t at) {
    struct flock fl = Byte(F_UNLCK, at);
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) {
            Problem(s, "unlock");
            return;
        }
    }
}

void Unlock(State& s) { UnlockByte(s, s.fd, 0); }

// The overlap byte, asked for once the counter's lock is had: true when it
// is this probe's now. Taken by another, it is the sign of two holders.
bool TakeOverlapByte(State& s) {
    struct flock fl = Byte(F_WRLCK, kOverlapByte);
    int r;
    while ((r = fcntl(s.fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {}
    if (r == 0) return true;
    if (errno == EAGAIN || errno == EACCES) {
        if (s.result.firstOverlap < 0) s.result.firstOverlap = Clock() - s.start;
        s.result.overlaps++;
    } else {
        Problem(s, "lock");
    }
    return false;
}

ReadKind ReadAt(State& s, int fd, off_t at, Record* r) {
    char buf[kRecord];
    ssize_t n = probeRead(fd, buf, kRecord, at);
    if (n < 0) {
        Problem(s, "read");
        return kFailed;
    }
    return ParseTagged(buf, n, r);
}

bool WriteAt(State& s, int fd, off_t at, const char* tag, unsigned long long seq, const std::string& name) {
    char buf[kRecord];
    MakeTagged(buf, tag, seq, name);
    ssize_t n = probeWrite(fd, buf, kRecord, at);
    if (n != static_cast<ssize_t>(kRecord)) {
        if (n >= 0) errno = EIO;
        Problem(s, "write");
        return false;
    }
    if (fdatasync(fd) != 0) {
        Problem(s, "fdatasync");
        return false;
    }
    return true;
}

// A stamp that moves while this probe runs: the others, and a later run,
// see from it that the file is in use, whatever their clocks say.
void Stamp(State& s) {
    double now = Clock();
    if (s.stampSlot < 0 || now < s.nextStamp) return;
    s.nextStamp = now + kStampSeconds;
    WriteAt(s, s.fd, kStampAt + static_cast<off_t>(kRecord) * s.stampSlot, "TVA1", ++s.stamps, s.writer);
}

// Every other writer's stamp as it stands (0: none), in one read.
std::vector<unsigned long long> OthersStamps(const State& s) {
    constexpr size_t kSlots = kMaxWriters + 1;  // the last is the driver's own final read
    std::vector<char> buf(kSlots * kRecord);
    std::vector<unsigned long long> seen(kSlots);
    ssize_t n = probeRead(s.fd, buf.data(), buf.size(), kStampAt);
    for (size_t i = 0; n > 0 && i < kSlots; i++) {
        Record r;
        size_t at = i * kRecord;
        if (static_cast<int>(i) == s.stampSlot || static_cast<size_t>(n) < at + kRecord) continue;
        if (ParseTagged(buf.data() + at, static_cast<ssize_t>(kRecord), &r) == kGood && r.tag == "TVA1")
            seen[i] = r.seq;
    }
    return seen;
}

// True when another probe stamps the file within `bound` seconds.
bool OthersStamp(const State& s, double bound) {
    std::vector<unsigned long long> before = OthersStamps(s);
    double until = Clock() + bound;
    while (Clock() < until) {
        Pause(100000);
        if (OthersStamps(s) != before) return true;
    }
    return false;
}

// The held byte was granted to `grantee` as well.
void LostHold(State& s, const std::string& grantee) {
    ProbeResult& r = s.result;
    double now = Clock();
    r.lostLocks++;
    if (r.firstLostLock < 0) {
        r.firstLostLock = now - s.start;
        r.lostAfter = now - s.hold.since;
        r.grantedTo = grantee;
    }
    // The byte is not ours any more, whatever the file system says. The
    // hold is marked over unless someone has since begun one of their own.
    Record rec;
    if (ReadAt(s, s.fdHold, kHoldAt, &rec) == kGood && rec.seq == s.hold.n &&
        (rec.tag == "TVL1" || (rec.tag == "TVH1" && rec.writer == s.writer)))
        WriteAt(s, s.fdHold, kHoldAt, "TVD1", s.hold.n, s.writer);
    UnlockByte(s, s.fdHold, kHoldByte);
    s.hold.holding = false;
    s.hold.freeSince = -1;
}

// While this probe holds the check byte: a grant of it to anyone else is a
// lost lock; else the hold ends when its time is up.
void WhileHolding(State& s, double now) {
    Hold& h = s.hold;
    if (LockByte(s, s.fdSelf, kHoldByte) == kLocked) {
        UnlockByte(s, s.fdSelf, kHoldByte);
        return LostHold(s, s.writer);
    }
    // Another probe that was granted the byte says so here, or took it
    // for a hold of its own.
    Record rec;
    if (ReadAt(s, s.fdHold, kHoldAt, &rec) == kGood &&
        ((rec.tag == "TVL1" && rec.seq == h.n) ||
         (rec.tag == "TVH1" && rec.writer != s.writer && rec.seq >= h.n)))
        return LostHold(s, rec.writer);
    if (now - h.since >= kHoldSeconds) {
        WriteAt(s, s.fdHold, kHoldAt, "TVD1", h.n, s.writer);
        UnlockByte(s, s.fdHold, kHoldByte);
        h.holding = false;
        h.freeSince = -1;
    }
}

// Granted while another probe holds it: tell the holder, once.
void TellHolder(State& s, const Record& rec) {
    Hold& h = s.hold;
    if (rec.writer != h.reportedHolder || rec.seq != h.reported) {
        WriteAt(s, s.fdHold, kHoldAt, "TVL1", rec.seq, s.writer);
        h.reportedHolder = rec.writer;
        h.reported = rec.seq;
    }
    UnlockByte(s, s.fdHold, kHoldByte);
}

// A hold of this probe's own, numbered after the last one it knows of.
void BeginHold(State& s, unsigned long long last, double granted) {
    Hold& h = s.hold;
    h.n = std::max(last, h.n) + 1;
    if (!WriteAt(s, s.fdHold, kHoldAt, "TVH1", h.n, s.writer)) return UnlockByte(s, s.fdHold, kHoldByte);
    h.holding = true;
    h.since = granted;
    h.freeSince = -1;
    s.result.holds++;
}

// This probe was granted the check byte: it was held by another, or it is
// free.
void Granted(State& s) {
    double granted = Clock();
    Record rec;
    ReadKind kind = ReadAt(s, s.fdHold, kHoldAt, &rec);
    if (kind == kFailed) return UnlockByte(s, s.fdHold, kHoldByte);
    bool good = kind == kGood;
    if (good && rec.tag == "TVH1" && rec.writer != s.writer) return TellHolder(s, rec);
    // Free. After its own hold a probe leaves the next one to the others.
    if (good && rec.tag != "TVL1" && rec.writer == s.writer) {
        Hold& h = s.hold;
        if (h.freeSince < 0) h.freeSince = granted;
        if (granted - h.freeSince < kAloneSeconds) return UnlockByte(s, s.fdHold, kHoldByte);
    }
    BeginHold(s, good ? rec.seq : 0ULL, granted);
}

void HoldTick(State& s) {
    Hold& h = s.hold;
    double now = Clock();
    if (now < h.nextTick) return;
    h.nextTick = now + kTick;
    if (h.holding) return WhileHolding(s, now);
    if (LockByte(s, s.fdHold, kHoldByte) != kLocked) return;  // held, as it should be
    Granted(s);
}

void EndHold(State& s) {
    if (!s.hold.holding) return;
    WriteAt(s, s.fdHold, kHoldAt, "TVD1", s.hold.n, s.writer);
    UnlockByte(s, s.fdHold, kHoldByte);
    s.hold.holding = false;
}

// Waits for the lock until `deadline`, a stop request or a failure.
bool TakeLock(State& s, double deadline) {
    for (;;) {
        LockTry t = LockByte(s, s.fd, 0);
        if (t == kLocked) return true;
        if (t == kLockFailed) {
            Pause(10000);
        } else {
            s.result.contentions++;
            Pause(200);
        }
        if (s.fdHold >= 0) HoldTick(s);
        Stamp(s);
        if (stopRequested || Clock() >= deadline) return false;
    }
}

ReadKind ReadRecord(State& s, Record* r) {
    ReadKind kind = ReadAt(s, s.fd, 0, r);
    if (kind == kGood && r->tag != "TVP1") return kDamaged;
    return kind;
}

// A stale or damaged read; the first of either gives the time.
void Sign(State& s, long long* counter) {
    if (s.result.firstStale < 0) s.result.firstStale = Clock() - s.start;
    (*counter)++;
}

// What this probe last left in the file, or saw there: a holder must
// never find less, nor the same number from someone else.
struct Known {
    bool know = false;
    Record rec;
};

// A record read whole: stale when it is behind what this probe knows.
// Returns the sequence to write after it.
unsigned long long Check(State& s, Known& known, const Record& r, ReadKind kind) {
    if (known.know && (r.seq < known.rec.seq || (r.seq == known.rec.seq && r.writer != known.rec.writer))) {
        // Whose write this one missed: the probe on the healthy side reads
        // stale values, the client that kept them is elsewhere.
        if (s.result.stale == 0) {
            s.result.staleFrom = r.writer;
            s.result.staleAfter = known.rec.writer;
        }
        Sign(s, &s.result.stale);
    }
    if (static_cast<long long>(r.seq) > s.result.high) s.result.high = static_cast<long long>(r.seq);
    known.rec = r;
    known.know = kind == kGood;
    // What a database would do with what it read, stale or not.
    return r.seq + 1;
}

// One increment under the lock: read the record, check it, write the next
// sequence. False when the read failed.
bool Increment(State& s, Known& known) {
    Record r;
    ReadKind kind = ReadRecord(s, &r);
    if (kind == kFailed) return false;
    unsigned long long seq;
    if (kind == kDamaged) {
        Sign(s, &s.result.damaged);
        seq = static_cast<unsigned long long>(s.result.high) + 1;
    } else {
        seq = Check(s, known, r, kind);
    }
    if (WriteAt(s, s.fd, 0, "TVP1", seq, s.writer)) {
        s.result.increments++;
        Wrote(s, static_cast<long long>(seq));
        if (static_cast<long long>(seq) > s.result.high) s.result.high = static_cast<long long>(seq);
        known.rec.seq = seq;
        known.rec.writer = s.writer;
        known.know = true;
    }
    return true;
}

// Sleeps until the next increment is due (one every kPeriod, none
// made up for later), the deadline or a stop request.
double Pace(double next, double deadline) {
    double now = Clock();
    // Two increments a round: the same rate as one every kPeriod.
    next = std::max(next + 2 * kPeriod, now - 2 * kPeriod);
    double wake = std::min(next, deadline);
    while (!stopRequested && Clock() < wake) SleepUntil(wake);
    return next;
}

void Run(State& s, int seconds) {
    double deadline = s.start + seconds;
    Known known;
    // Paced: flat out, the probe took processor time and file-system
    // round trips from the copies it runs beside; a few hundred handovers
    // a second still find a stale read within a fraction of a second.
    double next = Clock();
    while (!stopRequested && Clock() < deadline) {
        // The counter's lock, given back and asked for again at once: the
        // release of the last lock an open file holds and a relock just
        // after it is where a client's lock state can be lost.
        int done = 0;
        for (int k = 0; k < 2 && !stopRequested && Clock() < deadline; k++) {
            if (!TakeLock(s, deadline)) break;
            bool mine = TakeOverlapByte(s);
            bool read = Increment(s, known);
            if (mine) UnlockByte(s, s.fd, kOverlapByte);
            Unlock(s);
            if (!read) break;
            done++;
        }
        if (done == 0) {
            if (stopRequested || Clock() >= deadline) break;
            continue;
        }
        HoldTick(s);
        Stamp(s);
        if (Clock() - s.lastProgress >= kProgressSeconds) Progress(s);
        next = Pace(next, deadline);
    }
    EndHold(s);
    Progress(s);
}

// The final read: once, under the lock, writing nothing.
void ReadOnce(State& s) {
    if (!TakeLock(s, s.start + 5)) {
        errno = EAGAIN;
        Problem(s, "the lock for the final read");
        return;
    }
    Record r;
    ReadKind kind = ReadRecord(s, &r);
    if (kind == kDamaged) {
        Sign(s, &s.result.damaged);
    } else if (kind != kFailed) {
        s.result.high = static_cast<long long>(r.seq);
    }
    Unlock(s);
}

std::string Slurp(const char* path) {
    std::string text;
    FILE* f = fopen(path, "re");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    (void)fclose(f);  // read only: a close loses nothing
    return text;
}

// What a line may carry of a mount's name: no blank (mountinfo escapes
// them already), nothing unprintable, not too much.
std::string LineWord(const std::string& w) {
    std::string out;
    for (unsigned char c : w.substr(0, 200)) out += (c > ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

void MountOf(State& s, RollCallResult& r) {
    struct stat st;
    char real[PATH_MAX];
    if (fstat(s.fd, &st) != 0 || !realpath(s.path, real)) return;
    if (!FindMount(Slurp("/proc/self/mountinfo"), real, st.st_dev, &r.fsType, &r.mountSource)) {
        // No mount table: the type's magic number is all there is.
        struct statfs sf;
        if (fstatfs(s.fd, &sf) == 0) r.fsType = Format("0x%lx", static_cast<unsigned long>(sf.f_type));
    }
    r.fsType = LineWord(r.fsType);
    r.mountSource = LineWord(r.mountSource);
    // Host names do not tell machines apart (ssh to localhost is this one):
    // the kernel's boot ID does, and the device tells its mounts apart.
    std::string boot = Slurp("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    if (!boot.empty()) r.client = LineWord(boot) + Format("/%u:%u", major(st.st_dev), minor(st.st_dev));
}

// Opens the side file; `create` 1 makes it if missing, 2 only makes it new.
// Some network file systems refuse a create that races another client's
// with EEXIST although O_EXCL was not asked for: the file is there then.
int OpenSide(State& s, int create, bool* created) {
    int fd = -1;
    *created = false;
    for (int tries = 0; fd < 0 && tries < 5; tries++) {
        if (create) {
            fd = probeOpen(s.path, O_RDWR | O_CREAT | O_CLOEXEC | (create == 2 ? O_EXCL : 0), 0666);
            if (fd >= 0 && create == 2) *created = true;
        } else {
            fd = probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
            if (fd < 0 && errno == ENOENT) break;
        }
        if (fd < 0 && errno == EEXIST) fd = probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
        if (fd >= 0 || (errno != EEXIST && errno != ENOENT)) break;
        Pause(20000);
    }
    return fd;
}

int CannotOpen(const State& s) {
    Say(std::string("cannot open the side file ") + s.path + ": " + strerror(errno));
    return 2;
}

int NotOurs(const State& s) {
    Say(std::string("the side file ") + s.path +
        " is there and this run did not make it: remove it if no run is using it");
    return 2;
}

// The line the driver reads this probe's result from; exit status 2 when
// it could not be written, as with any run that gives no line.
int PrintResult(const std::string& line, int status) {
    errno = 0;
    if (printf("%s\n", line.c_str()) >= 0 && fflush(stdout) == 0) return status;
    Say(std::string("cannot write the result line: ") + strerror(errno != 0 ? errno : EIO));
    return 2;
}

// The side file opened anew in place of the open one: what a client that
// caches makes coherent with other clients' writes is a close and an open.
bool Reopen(State& s) {
    int fresh = probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
    if (fresh < 0) return false;
    (void)close(s.fd);  // every write through it was synced and checked: its close loses nothing
    s.fd = fresh;
    // The open revalidates only where the file's change stamp moved: a
    // server whose stamps are coarser than another probe's two writes (the
    // mark, then the token) keeps the file as it was after the first. A
    // lock makes an NFS client drop what it cached of the file whatever
    // the stamp says.
    struct flock fl = Byte(F_RDLCK, kRollAt);
    if (fcntl(s.fd, F_OFD_SETLK, &fl) == 0) UnlockByte(s, s.fd, kRollAt);
    return true;
}

// True once the token at the head of the roll-call area is this run's. A
// client that caches may show the file another probe made a moment ago as
// it was before its token (or halfway through writing it) for as long as
// the same open file is read: it is opened anew between looks, as a
// close and an open is what such clients make coherent.
bool HasToken(State& s, const std::string& token, double until) {
    for (int look = 1;; look++) {
        Record r;
        ReadKind kind = ReadAt(s, s.fd, kRollAt, &r);
        if (kind == kGood && r.tag == "TVR1" && r.writer == token) return true;
        if (kind == kFailed || stopRequested || Clock() >= until) return false;
        Pause(20000);  // made a moment ago by another probe, its token on the way
        if (look % 5 == 0 && !Reopen(s)) return false;
    }
}

// The run a side file belongs to: when it started, from which host, and
// until when it may last. Only the driver's roll call gives a run these.
struct RunMark {
    unsigned long long started = 0, until = 0;
    std::string host;
};

bool WriteMark(State& s, const RunMark& m) {
    if (m.host.empty()) return true;
    return WriteAt(s, s.fd, kRunAt, "TVI1", m.started, m.host) &&
           WriteAt(s, s.fd, kRunAt + static_cast<off_t>(kRecord), "TVE1", m.until, m.host);
}

// False when the file carries no run's mark.
bool ReadMark(State& s, RunMark* m) {
    Record a, b;
    if (ReadAt(s, s.fd, kRunAt, &a) != kGood || a.tag != "TVI1" ||
        ReadAt(s, s.fd, kRunAt + static_cast<off_t>(kRecord), &b) != kGood || b.tag != "TVE1")
        return false;
    m->started = a.seq;
    m->until = b.seq;
    m->host = a.writer;
    return true;
}

// Another run's file is in use while its time is not up, or while its
// probes still stamp it (a run may outlast what it planned, and clocks
// differ between hosts).
bool InUse(State& s, RunMark* m) {
    if (!ReadMark(s, m)) return false;
    if (static_cast<unsigned long long>(time(nullptr)) < m->until) return true;
    return OthersStamp(s, kBusySeconds);
}

int Busy(const State& s, const RunMark& m) {
    char when[16] = "??:??:??";
    time_t t = static_cast<time_t>(m.started);
    struct tm tm;
    if (localtime_r(&t, &tm)) (void)strftime(when, sizeof when, "%H:%M:%S", &tm);  // 8 characters
    Say(std::string("the side file ") + s.path + ": another run (started " + when + " on " + m.host +
        ") is testing this file");
    // The driver says it in its own words, from this line.
    (void)printf("tarvel-probe-busy started=%llu host=%s\n", m.started, m.host.c_str());
    (void)fflush(stdout);
    return 3;
}

// A file this run did not make: another run's in use, or one to leave as
// it is. The exit status, with the side file closed.
int NotThisRun(State& s) {
    RunMark m;
    int status = InUse(s, &m) ? Busy(s, m) : NotOurs(s);
    (void)close(s.fd);  // only read through: its close loses nothing
    return status;
}

// Into the roll call: the run's token (written, or found in the file
// another probe made) and this probe's slot. 0, else the exit status with
// the side file closed.
int TakeSlot(State& s, const std::string& token, size_t me, bool created, double start, const RunMark& mark) {
    off_t slot = kRollAt + static_cast<off_t>(kRecord * (me + 1));
    // The mark before the token: whoever finds the token finds the mark.
    bool ok = created ? WriteMark(s, mark) && WriteAt(s, s.fd, kRollAt, "TVR1", 0, token)
                      : HasToken(s, token, start + kRollSeconds);
    if (!ok && !created) return NotThisRun(s);
    if (!ok || !WriteAt(s, s.fd, slot, "TVS1", me, s.writer)) {
        // It cannot take part; a file it made goes again.
        // It gives up on the file; one it made and cannot remove is the
        // driver's to remove, as any a probe leaves.
        (void)close(s.fd);
        if (created) (void)unlink(s.path);
        return 2;
    }
    s.stampSlot = static_cast<int>(me);
    return 0;
}

// The other writers' slots, read until every one is seen or the roll
// call's time is up.
std::vector<bool> SeeOthers(State& s, const std::vector<std::string>& writers, size_t me, double start) {
    std::vector<bool> seen(writers.size());
    seen[me] = true;
    for (int look = 1;; look++) {
        // The others' slots, written through other clients, as HasToken.
        if (look % 5 == 0 && !Reopen(s)) return seen;
        for (size_t i = 0; i < writers.size(); i++) {
            Record rec;
            if (seen[i] || ReadAt(s, s.fd, kRollAt + static_cast<off_t>(kRecord * (i + 1)), &rec) != kGood)
                continue;
            if (rec.tag == "TVS1" && rec.seq == i && rec.writer == writers[i]) seen[i] = true;
        }
        if (std::find(seen.begin(), seen.end(), false) == seen.end() || stopRequested ||
            Clock() >= start + kRollSeconds)
            return seen;
        Stamp(s);
        Pause(20000);
    }
}

// Before the clock starts: every probe of the run writes its name into
// its slot and looks for every other's, so that the driver knows which
// copies really share one file.
int RollCall(State& s, const std::string& token, const std::vector<std::string>& writers,
             const RunMark& mark) {
    size_t me = std::find(writers.begin(), writers.end(), s.writer) - writers.begin();
    bool created;
    s.fd = OpenSide(s, 2, &created);
    if (s.fd < 0) return CannotOpen(s);
    double start = Clock();
    int status = TakeSlot(s, token, me, created, start, mark);
    if (status != 0) return status;
    RollCallResult r;
    r.writer = s.writer;
    r.created = created;
    std::vector<bool> seen = SeeOthers(s, writers, me, start);
    for (size_t i = 0; i < writers.size(); i++)
        if (i != me && seen[i]) r.saw.push_back(writers[i]);
    MountOf(s, r);
    (void)close(s.fd);  // every write through it was synced and checked: its close loses nothing
    return PrintResult(FormatRollCallLine(r), 0);
}

std::vector<std::string> SplitWriters(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

// The path still names the very file of this run.
bool StillThisRun(State& s, const std::string& token) {
    struct stat open, named;
    if (fstat(s.fd, &open) != 0 || stat(s.path, &named) != 0) return false;
    if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) return false;
    return HasToken(s, token, Clock());
}

// A probe whose driver is gone (its death signal, or a new parent where
// the driver's session went away) may only have lost its own session while
// the run goes on: the one the driver named for it removes the file only
// once no other probe has stamped it for a while, and only while the path
// still is the very file of this run. Past the run's end it leaves the
// file to the driver, which removes it through any host it still reaches.
void RemoveIfOrphaned(State& s, const std::string& token, pid_t parent, long seconds) {
    if (getppid() == parent) return;
    stopRequested = 0;  // a stop request ended the run, not this wait
    double until = std::max(s.start + static_cast<double>(seconds) + kOrphanSeconds, Clock() + kQuietSeconds);
    std::vector<unsigned long long> last = OthersStamps(s);
    double changed = Clock();
    while (Clock() < until && StillThisRun(s, token)) {
        Pause(100000);
        std::vector<unsigned long long> now = OthersStamps(s);
        if (now != last) {
            last = now;
            changed = Clock();
        } else if (Clock() - changed >= kQuietSeconds) {
            // One that stays is the driver's to remove, as any a probe leaves.
            if (StillThisRun(s, token)) (void)unlink(s.path);
            return;
        }
    }
}

// The test file beside the side file, as this host sees it: whole once it
// reaches past the version text that every program writes ("v1.10" at
// 2080). Each look opens it anew, as a copy starting now would: a client
// that caches shows a file another host fills late, or not at all.
constexpr off_t kVersionAt = 2080;
constexpr char kVersionHead[] = "v1.10";

long long TestFileSize(const std::string& path, bool* whole) {
    *whole = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    char head[sizeof kVersionHead - 1];
    long long size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    *whole = probeRead(fd, head, sizeof head, kVersionAt) == static_cast<ssize_t>(sizeof head) &&
             memcmp(head, kVersionHead, sizeof head) == 0;
    (void)close(fd);  // read-only: its close loses nothing
    return size;
}

// Looks until the test file is whole or `seconds` have passed, and says
// what it saw last.
int SeeTestFile(const std::string& side, long seconds) {
    const std::string suffix = ".probe";
    std::string path = side.substr(0, side.size() - suffix.size());
    double until = Clock() + static_cast<double>(seconds);
    bool whole = false;
    long long size;
    for (;;) {
        size = TestFileSize(path, &whole);
        if (whole || stopRequested || Clock() >= until) break;
        Pause(50000);
    }
    return PrintResult(
        "tarvel-probe-test size=" + (size < 0 ? std::string("missing") : std::to_string(size)) +
            " whole=" + (whole ? "1" : "0"),
        0);
}

int Usage(const std::string& why) {
    // The exit status says it; the text is for the one who typed it.
    (void)fprintf(stderr,
                  "tarvelrun --probe: %s\n"
                  "usage: tarvelrun --probe SIDEFILE --seconds N --writer NAME [--pattern relock|careful]\n"
                  "                         [--token TOKEN [--remover]]\n"
                  "       tarvelrun --probe SIDEFILE --roll-call TOKEN --writers NAME,... --writer NAME\n"
                  "                 [--run-host HOST --lease N]\n"
                  "       tarvelrun --probe SIDEFILE --test-file N\n",
                  why.c_str());
    return 2;
}

// The command line, as given.
struct Args {
    long seconds = -1;
    long lease = -1;
    long testFile = -1;  // --test-file: how long to wait for the test file
    std::string token, rollCall, runHost;
    std::vector<std::string> writers;
    bool haveWriters = false, remover = false;
};

std::string WritersProblem(const std::vector<std::string>& writers) {
    if (writers.size() > static_cast<size_t>(kMaxWriters)) return "--writers takes at most 64 names";
    for (const std::string& w : writers)
        if (!ValidWriter(w) || std::count(writers.begin(), writers.end(), w) > 1)
            return "--writers takes different names of 1 to 28 of A-Z a-z 0-9 . _ - @ : /, separated by "
                   "commas";
    return "";
}

// A whole number from `low` to `high` into `out`; false when `v` is not one.
bool WholeNumber(const char* v, long low, long high, long* out) {
    char* end;
    errno = 0;
    *out = strtol(v, &end, 10);
    return *v && !*end && !errno && *out >= low && *out <= high;
}

// The options that take a number; false when `a` is none of them.
bool TakeNumber(const std::string& a, const char* v, Args& g, std::string* why) {
    if (a == "--seconds") {
        if (!WholeNumber(v, 0, kMaxSeconds, &g.seconds))
            *why = "--seconds takes a whole number from 0 to 86400";
    } else if (a == "--test-file") {
        if (!WholeNumber(v, 0, 600, &g.testFile))
            *why = "--test-file takes a whole number of seconds from 0 to 600";
    } else if (a == "--lease") {
        if (!WholeNumber(v, 1, 2L * kMaxSeconds, &g.lease))
            *why = "--lease takes a whole number from 1 to 172800";
    } else {
        return false;
    }
    return true;
}

// One option `a` with its value `v`; "" when it is good, else what is
// wrong with it.
std::string TakeOption(const std::string& a, const char* v, State& s, Args& g) {
    std::string why;
    if (TakeNumber(a, v, g, &why)) return why;
    if (a == "--probe") {
        if (!*v) return "the side file path is empty";
        s.path = v;
    } else if (a == "--token" || a == "--roll-call") {
        if (!ValidToken(v)) return a + " takes 8 to 28 of 0-9 a-f";
        (a == "--token" ? g.token : g.rollCall) = v;
    } else if (a == "--pattern") {
        if (strcmp(v, "relock") != 0 && strcmp(v, "careful") != 0) return "--pattern takes relock or careful";
        s.careful = strcmp(v, "careful") == 0;
    } else if (a == "--run-host") {
        g.runHost = v;
        if (!ValidWriter(g.runHost)) return "--run-host takes 1 to 28 of A-Z a-z 0-9 . _ - @ : /";
    } else if (a == "--writers") {
        g.writers = SplitWriters(v);
        g.haveWriters = true;
        return WritersProblem(g.writers);
    } else {
        s.writer = v;
        if (!ValidWriter(s.writer)) return "the writer name takes 1 to 28 of A-Z a-z 0-9 . _ - @ : /";
    }
    return "";
}

std::string ParseArgs(int argc, char** argv, State& s, Args& g) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--remover") {
            g.remover = true;
            continue;
        }
        if (a != "--probe" && a != "--seconds" && a != "--writer" && a != "--token" && a != "--roll-call" &&
            a != "--writers" && a != "--pattern" && a != "--lease" && a != "--run-host" && a != "--test-file")
            return "unknown argument '" + a + "'";
        if (i + 1 >= argc) return a + " needs a value";
        std::string why = TakeOption(a, argv[++i], s, g);
        if (!why.empty()) return why;
    }
    return "";
}

// What the options given together lack or do not allow; "" when nothing.
std::string CombinationProblem(const State& s, const Args& g) {
    if (!s.path) return "--probe SIDEFILE is missing";
    if (g.testFile >= 0) {
        std::string p = s.path;
        if (p.size() <= 6 || p.compare(p.size() - 6, 6, ".probe") != 0)
            return "--test-file needs a SIDEFILE that is the test file's name and .probe";
        if (!s.writer.empty() || g.seconds >= 0 || !g.token.empty() || !g.rollCall.empty() || g.remover)
            return "--test-file takes no other option";
        return "";
    }
    bool rolling = !g.rollCall.empty();
    if (rolling && (g.seconds >= 0 || !g.token.empty())) return "--roll-call takes no --seconds or --token";
    if (g.remover && g.token.empty()) return "--remover needs the run's --token";
    if (rolling != g.haveWriters) return "--roll-call and --writers go together";
    if (g.runHost.empty() != (g.lease < 0)) return "--run-host and --lease go together";
    if (!rolling && g.lease >= 0) return "--run-host and --lease go with --roll-call";
    if (!rolling && g.seconds < 0) return "--seconds is missing";
    if (s.writer.empty()) return "--writer is missing";
    if (rolling && std::find(g.writers.begin(), g.writers.end(), s.writer) == g.writers.end())
        return "--writers must name this probe's --writer";
    return "";
}

void CatchStops() {
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    // These signals always take a handler.
    (void)sigaction(SIGTERM, &sa, nullptr);
    (void)sigaction(SIGINT, &sa, nullptr);
    (void)sigaction(SIGHUP, &sa, nullptr);
}

// The run with the lock-hold check beside it, on open files of its own.
int RunWithHolds(State& s, const Args& g, pid_t parent) {
    s.fdHold = probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
    s.fdSelf = s.fdHold < 0 ? -1 : probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
    if (s.fdSelf < 0) {
        // Nothing was written through either yet: their close loses nothing.
        int fd = s.fd;
        int e = errno;
        if (s.fdHold >= 0) (void)close(s.fdHold);
        (void)close(fd);
        errno = e;
        return CannotOpen(s);
    }
    if (s.careful) {
        // As a careful database keeps one lock on its open file for as long
        // as it is open: the counter's unlock never gives back its last.
        struct flock fl = Byte(F_RDLCK, kKeepByte);
        while (fcntl(s.fd, F_OFD_SETLK, &fl) != 0)
            if (errno != EINTR) {
                Problem(s, "lock");
                break;
            }
    }
    Run(s, static_cast<int>(g.seconds));
    // Every write through them was synced and checked: their close loses nothing.
    (void)close(s.fdSelf);
    (void)close(s.fdHold);
    if (g.remover) RemoveIfOrphaned(s, g.token, parent, g.seconds);
    return 0;
}

// The roll-call slot this probe's name was written into; -1 none.
int FindSlot(State& s) {
    for (int i = 0; i < kMaxWriters; i++) {
        Record r;
        if (ReadAt(s, s.fd, kRollAt + static_cast<off_t>(kRecord) * (i + 1), &r) == kGood &&
            r.tag == "TVS1" && r.seq == static_cast<unsigned long long>(i) && r.writer == s.writer)
            return i;
    }
    return -1;
}

int RunProbe(State& s, const Args& g) {
    pid_t parent = getppid();
    // Under the driver the roll call made the file; a probe of its run
    // opens only that one.
    bool created;
    s.fd = OpenSide(s, g.token.empty() ? 1 : 0, &created);
    if (s.fd < 0) return CannotOpen(s);
    if (!g.token.empty() && !HasToken(s, g.token, Clock())) return NotThisRun(s);
    s.stampSlot = g.seconds == 0 ? kMaxWriters : FindSlot(s);
    s.result.writer = s.writer;
    s.start = Clock();
    s.lastProgress = s.start;
    if (g.seconds == 0) {
        Stamp(s);
        ReadOnce(s);
    } else {
        int status = RunWithHolds(s, g, parent);
        if (status != 0) return status;
    }
    s.result.seconds = Clock() - s.start;
    (void)close(s.fd);  // every write through it was synced and checked: its close loses nothing
    const ProbeResult& r = s.result;
    return PrintResult(FormatProbeLine(r),
                       r.stale || r.damaged || r.errors || r.lostLocks || r.overlaps ? 1 : 0);
}

}  // namespace

int ProbeMain(int argc, char** argv) {
    State s;
    Args g;
    std::string why = ParseArgs(argc, argv, s, g);
    if (why.empty()) why = CombinationProblem(s, g);
    if (!why.empty()) return Usage(why);
    CatchStops();
    if (g.testFile >= 0) return SeeTestFile(s.path, g.testFile);
    if (!g.rollCall.empty()) {
        RunMark mark;
        mark.host = g.runHost;
        mark.started = static_cast<unsigned long long>(time(nullptr));
        mark.until = mark.started + static_cast<unsigned long long>(std::max(g.lease, 0L));
        return RollCall(s, g.rollCall, g.writers, mark);
    }
    return RunProbe(s, g);
}

std::string FormatProbeLine(const ProbeResult& r) {
    auto when = [](double t) { return t >= 0 ? Format("%.3f", t) : std::string("-"); };
    return Format(
        "tarvel-probe writer=%s increments=%lld stale=%lld first-stale=%s damaged=%lld "
        "errors=%lld high=%lld contentions=%lld seconds=%.3f holds=%lld lost-locks=%lld "
        "first-lost-lock=%s lost-after=%s granted-to=%s overlaps=%lld first-overlap=%s stale-from=%s "
        "stale-after=%s",
        r.writer.c_str(), r.increments, r.stale, when(r.firstStale).c_str(), r.damaged, r.errors, r.high,
        r.contentions, r.seconds, r.holds, r.lostLocks, when(r.firstLostLock).c_str(),
        when(r.lostAfter).c_str(), r.grantedTo.empty() ? "-" : r.grantedTo.c_str(), r.overlaps,
        when(r.firstOverlap).c_str(), r.staleFrom.empty() ? "-" : r.staleFrom.c_str(),
        r.staleAfter.empty() ? "-" : r.staleAfter.c_str());
}

namespace {

// Splits "HEAD key=value key=value ..." into its values, the keys in the
// order given and nothing else. False when the line is not of that shape.
bool Fields(const std::string& line, const char* head, const std::vector<const char*>& keys,
            std::vector<std::string>* values) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t at = strlen(head);
    if (text.compare(0, at, head) != 0) return false;
    values->clear();
    for (const char* key : keys) {
        if (at > text.size()) return false;  // a field is missing
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string field = text.substr(at, end - at);
        size_t keyLen = strlen(key);
        if (field.size() <= keyLen + 1 || field.compare(0, keyLen, key) != 0 || field[keyLen] != '=')
            return false;
        values->push_back(field.substr(keyLen + 1));
        at = end + 1;
    }
    return at > text.size();  // nothing after the last field
}

bool Count(const std::string& v, long long* out) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    char* stop;
    errno = 0;
    long long n = strtoll(v.c_str(), &stop, 10);
    if (*stop || errno) return false;
    *out = n;
    return true;
}

bool Time(const std::string& v, bool dashAllowed, double* out) {
    if (v == "-" && dashAllowed) return true;
    if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* stop;
    errno = 0;
    double d = strtod(v.c_str(), &stop);
    if (*stop || errno) return false;
    *out = d;
    return true;
}

}  // namespace

bool ParseProbeLine(const std::string& line, ProbeResult* out) {
    std::vector<std::string> v;
    std::vector<const char*> keys = {"writer",     "increments", "stale",      "first-stale",
                                     "damaged",    "errors",     "high",       "contentions",
                                     "seconds",    "holds",      "lost-locks", "first-lost-lock",
                                     "lost-after", "granted-to", "overlaps",   "first-overlap"};
    std::vector<const char*> withStale = keys;
    withStale.push_back("stale-from");
    withStale.push_back("stale-after");
    // A probe of an older driver does not say whose write its stale read missed.
    if (!Fields(line, "tarvel-probe ", withStale, &v) && !Fields(line, "tarvel-probe ", keys, &v))
        return false;
    ProbeResult r;
    if (!ValidWriter(v[0])) return false;
    r.writer = v[0];
    if (!Count(v[1], &r.increments) || !Count(v[2], &r.stale) || !Time(v[3], true, &r.firstStale) ||
        !Count(v[4], &r.damaged) || !Count(v[5], &r.errors) || !Count(v[6], &r.high) ||
        !Count(v[7], &r.contentions) || !Time(v[8], false, &r.seconds) || !Count(v[9], &r.holds) ||
        !Count(v[10], &r.lostLocks) || !Time(v[11], true, &r.firstLostLock) ||
        !Time(v[12], true, &r.lostAfter) || !Count(v[14], &r.overlaps) || !Time(v[15], true, &r.firstOverlap))
        return false;
    if (v[13] != "-") {
        if (!ValidWriter(v[13])) return false;
        r.grantedTo = v[13];
    }
    for (size_t i = 16; i < v.size(); i++) {
        if (v[i] == "-") continue;
        if (!ValidWriter(v[i])) return false;
        (i == 16 ? r.staleFrom : r.staleAfter) = v[i];
    }
    *out = r;
    return true;
}

std::string FormatRollCallLine(const RollCallResult& r) {
    std::string saw;
    for (const std::string& w : r.saw) saw += (saw.empty() ? "" : ",") + w;
    auto dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
    return "tarvel-probe-roll writer=" + r.writer + " created=" + (r.created ? "1" : "0") +
           " saw=" + dash(saw) + " fs=" + dash(r.fsType) + " source=" + dash(r.mountSource) +
           " client=" + dash(r.client);
}

bool ParseRollCallLine(const std::string& line, RollCallResult* out) {
    std::vector<std::string> v;
    // A probe of an older driver gives no client.
    if (!Fields(line, "tarvel-probe-roll ", {"writer", "created", "saw", "fs", "source", "client"}, &v) &&
        !Fields(line, "tarvel-probe-roll ", {"writer", "created", "saw", "fs", "source"}, &v))
        return false;
    RollCallResult r;
    if (!ValidWriter(v[0]) || (v[1] != "0" && v[1] != "1")) return false;
    r.writer = v[0];
    r.created = v[1] == "1";
    if (v[2] != "-") {
        r.saw = SplitWriters(v[2]);
        for (const std::string& w : r.saw)
            if (!ValidWriter(w)) return false;
    }
    if (v[3] != "-") r.fsType = v[3];
    if (v[4] != "-") r.mountSource = v[4];
    if (v.size() > 5 && v[5] != "-") r.client = v[5];
    *out = r;
    return true;
}

namespace {

// A line's words between blanks.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> f;
    size_t at = 0;
    while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        if (sp > at) f.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return f;
}

// A mount point as mountinfo escapes it (\040 a blank).
std::string Unescaped(const std::string& w) {
    std::string point;
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i] == '\\' && i + 3 < w.size() && isdigit(static_cast<unsigned char>(w[i + 1]))) {
            point += static_cast<char>(strtol(w.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            point += w[i];
        }
    }
    return point;
}

// "MAJOR:MINOR", as mountinfo gives a mount's device, is `dev`.
bool SameDevice(const std::string& field, dev_t dev) {
    const char* at = field.c_str();
    char* end;
    unsigned long maj = strtoul(at, &end, 10);
    if (end == at || *end != ':') return false;
    at = end + 1;
    unsigned long min = strtoul(at, &end, 10);
    return end != at && maj == major(dev) && min == minor(dev);
}

// The best mount so far: of the same device first, then the deepest point.
struct MountPick {
    bool found = false, sameDev = false;
    size_t pointLength = 0;
};

bool Better(const MountPick& best, bool sameDev, size_t pointLength) {
    if (!best.found) return true;
    if (best.sameDev && !sameDev) return false;
    // A later mount on the same point covers an earlier one.
    return best.sameDev != sameDev || pointLength >= best.pointLength;
}

}  // namespace

bool FindMount(const std::string& mountinfo, const std::string& path, dev_t dev, std::string* type,
               std::string* source) {
    MountPick best;
    size_t from = 0;
    while (from < mountinfo.size()) {
        size_t end = mountinfo.find('\n', from);
        if (end == std::string::npos) end = mountinfo.size();
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
        std::vector<std::string> f = Words(mountinfo.substr(from, end - from));
        from = end + 1;
        size_t dash = std::find(f.begin(), f.end(), std::string("-")) - f.begin();
        if (f.size() < 6 || dash + 2 >= f.size() || dash < 6) continue;
        std::string point = Unescaped(f[4]);
        bool under = point == "/" || path == point || path.compare(0, point.size() + 1, point + "/") == 0;
        if (!under) continue;
        bool sameDev = SameDevice(f[2], dev);
        if (!Better(best, sameDev, point.size())) continue;
        best = {true, sameDev, point.size()};
        *type = f[dash + 1];
        *source = f[dash + 2];
    }
    return best.found;
}

ProbeSummary SummarizeProbes(const std::vector<ProbeResult>& results) {
    ProbeSummary s;
    for (const ProbeResult& r : results) {
        s.probes++;
        s.increments += r.increments;
        if (r.high > s.high) s.high = r.high;
        s.stale += r.stale;
        s.damaged += r.damaged;
        s.errors += r.errors;
        if (r.firstStale >= 0 && (s.firstStale < 0 || r.firstStale < s.firstStale))
            s.firstStale = r.firstStale;
    }
    s.lost = s.increments - s.high;
    s.clean = s.probes > 0 && s.stale == 0 && s.damaged == 0 && s.errors == 0 && s.lost == 0;
    return s;
}

bool ParseWroteLine(const std::string& line, std::vector<SequenceRange>* out) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    static const char kHead[] = "tarvel-probe-wrote";
    if (text.compare(0, sizeof kHead - 1, kHead) != 0) return false;
    std::vector<SequenceRange> ranges;
    size_t at = sizeof kHead - 1;
    while (at < text.size()) {
        if (text[at] != ' ') return false;
        size_t end = text.find(' ', at + 1);
        if (end == std::string::npos) end = text.size();
        std::string field = text.substr(at + 1, end - at - 1);
        at = end;
        size_t dash = field.find('-');
        std::string a = field.substr(0, dash), b = dash == std::string::npos ? a : field.substr(dash + 1);
        SequenceRange r;
        for (const std::string* part : {&a, &b}) {
            if (part->empty() || part->size() > 18 ||
                part->find_first_not_of("0123456789") != std::string::npos)
                return false;
        }
        r.first = strtoll(a.c_str(), nullptr, 10);
        r.last = strtoll(b.c_str(), nullptr, 10);
        if (r.first < 1 || r.last < r.first) return false;
        ranges.push_back(r);
    }
    if (ranges.empty()) return false;
    *out = ranges;
    return true;
}

long long SequenceSet::Add(SequenceRange r) {
    long long again = 0;
    // Every stored range that touches or overlaps [first, last] is merged in;
    // what overlapped was written before.
    auto it = ranges.upper_bound(r.first);
    if (it != ranges.begin()) {
        auto before = std::prev(it);
        if (before->second + 1 >= r.first) it = before;
    }
    long long first = r.first, last = r.last;
    while (it != ranges.end() && it->first <= r.last + 1) {
        long long lo = std::max(it->first, r.first), hi = std::min(it->second, r.last);
        if (hi >= lo) again += hi - lo + 1;
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        it = ranges.erase(it);
    }
    ranges[first] = last;
    return again;
}

void SequenceOwners::Add(SequenceRange r, int writer) {
    long long from = std::max(r.first, std::max(r.last, high) - kOwnersKept + 1);
    for (long long n = from; n <= r.last; n++) {
        auto at = owner.emplace(n, writer);
        if (!at.second && twice.size() < kTwiceKept) twice.push_back({n, at.first->second, writer});
    }
    high = std::max(high, r.last);
    while (!owner.empty() && owner.begin()->first <= high - kOwnersKept) owner.erase(owner.begin());
}
