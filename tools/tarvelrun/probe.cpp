// The data-coherence probe (see probe.h for its command line, record and
// result line). It is a Linux program of its own: it calls the system
// directly, with nothing of the three programs' layers in between, so that
// what it sees is what the file system gave it.
#include "tools/tarvelrun/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

double Clock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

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

void MakeRecord(char* out, unsigned long long seq, const std::string& writer) {
    char head[kSumAt + 1];
    snprintf(head, sizeof head, "TVP1 %020llu %-28.28s ", seq, writer.c_str());
    char sum[10];
    snprintf(sum, sizeof sum, "%08" PRIx32 "\n", Fnv1a(head, kSumAt));
    memcpy(out, head, kSumAt);
    memcpy(out + kSumAt, sum, 9);
}

// What a read of the record found.
enum ReadKind { kEmpty, kGood, kDamaged, kFailed };

struct Record {
    unsigned long long seq = 0;
    std::string writer;
};

ReadKind ParseRecord(const char* buf, ssize_t n, Record* r) {
    if (n == 0) return kEmpty;
    if (n != static_cast<ssize_t>(kRecord)) return kDamaged;
    if (memcmp(buf, "TVP1 ", 5) != 0 || buf[25] != ' ' || buf[54] != ' ' || buf[63] != '\n')
        return kDamaged;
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
    r->seq = seq;
    r->writer.assign(buf + 26, 28);
    r->writer.erase(r->writer.find_last_not_of(' ') + 1);
    return kGood;
}

struct State {
    const char* path = nullptr;
    std::string writer;
    int fd = -1;
    double start = 0;
    ProbeResult result;
    int problems = 0;
    // The sequences written since the last progress line, as ranges.
    std::vector<SequenceRange> wrote;
    double lastProgress = 0;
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
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void Wrote(State& s, long long seq) {
    if (!s.wrote.empty() && s.wrote.back().last + 1 == seq)
        s.wrote.back().last = seq;
    else
        s.wrote.push_back({seq, seq});
    if (s.wrote.size() >= kRangesPerLine) Progress(s);
}

void Problem(State& s, const char* what) {
    s.result.errors++;
    if (s.problems < kProblemLines)
        fprintf(stderr, "tarvelrun --probe: %s: %s: %s\n", s.path, what, strerror(errno));
    else if (s.problems == kProblemLines)
        fprintf(stderr, "tarvelrun --probe: %s: further problems are only counted\n", s.path);
    s.problems++;
}

// One try for the byte lock.
enum LockTry { kLocked, kBusy, kLockFailed };

struct flock ByteZero(short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

LockTry LockByte(State& s) {
    struct flock fl = ByteZero(F_WRLCK);
    if (fcntl(s.fd, F_OFD_SETLK, &fl) == 0) return kLocked;
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return kBusy;
    Problem(s, "lock");
    return kLockFailed;
}

// Waits for the lock until `deadline`, a stop request or a failure.
bool TakeLock(State& s, double deadline) {
    for (;;) {
        LockTry t = LockByte(s);
        if (t == kLocked) return true;
        if (t == kLockFailed) {
            usleep(10000);
        } else {
            s.result.contentions++;
            usleep(200);
        }
        if (stopRequested || Clock() >= deadline) return false;
    }
}

void Unlock(State& s) {
    struct flock fl = ByteZero(F_UNLCK);
    while (fcntl(s.fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) {
            Problem(s, "unlock");
            return;
        }
    }
}

ReadKind ReadRecord(State& s, Record* r) {
    char buf[kRecord];
    ssize_t n = probeRead(s.fd, buf, kRecord, 0);
    if (n < 0) {
        Problem(s, "read");
        return kFailed;
    }
    return ParseRecord(buf, n, r);
}

// A stale or damaged read; the first of either gives the time.
void Sign(State& s, long long* counter) {
    if (s.result.firstStale < 0) s.result.firstStale = Clock() - s.start;
    (*counter)++;
}

bool WriteRecord(State& s, unsigned long long seq) {
    char buf[kRecord];
    MakeRecord(buf, seq, s.writer);
    ssize_t n = probeWrite(s.fd, buf, kRecord, 0);
    if (n != static_cast<ssize_t>(kRecord)) {
        if (n >= 0) errno = EIO;
        Problem(s, "write");
        return false;
    }
    if (fdatasync(s.fd) != 0) {
        Problem(s, "fdatasync");
        return false;
    }
    return true;
}

void Run(State& s, int seconds) {
    double deadline = s.start + seconds;
    // What this probe last left in the file, or saw there: a holder must
    // never find less, nor the same number from someone else.
    bool know = false;
    Record known;
    while (!stopRequested && Clock() < deadline) {
        if (!TakeLock(s, deadline)) break;
        Record r;
        ReadKind kind = ReadRecord(s, &r);
        if (kind == kFailed) {
            Unlock(s);
            continue;
        }
        unsigned long long next;
        if (kind == kDamaged) {
            Sign(s, &s.result.damaged);
            next = static_cast<unsigned long long>(s.result.high) + 1;
        } else {
            if (know && (r.seq < known.seq || (r.seq == known.seq && r.writer != known.writer)))
                Sign(s, &s.result.stale);
            // What a database would do with what it read, stale or not.
            next = r.seq + 1;
            if (static_cast<long long>(r.seq) > s.result.high) s.result.high = static_cast<long long>(r.seq);
            known = r;
            know = kind == kGood;
        }
        if (WriteRecord(s, next)) {
            s.result.increments++;
            Wrote(s, static_cast<long long>(next));
            if (static_cast<long long>(next) > s.result.high) s.result.high = static_cast<long long>(next);
            known.seq = next;
            known.writer = s.writer;
            know = true;
        }
        Unlock(s);
        if (Clock() - s.lastProgress >= kProgressSeconds) Progress(s);
    }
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

int Usage(const char* why) {
    fprintf(stderr,
            "tarvelrun --probe: %s\n"
            "usage: tarvelrun --probe SIDEFILE --seconds N --writer NAME\n",
            why);
    return 2;
}

}  // namespace

int ProbeMain(int argc, char** argv) {
    State s;
    long seconds = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a != "--probe" && a != "--seconds" && a != "--writer")
            return Usage(("unknown argument '" + a + "'").c_str());
        if (i + 1 >= argc) return Usage((a + " needs a value").c_str());
        const char* v = argv[++i];
        if (a == "--probe") {
            if (!*v) return Usage("the side file path is empty");
            s.path = v;
        } else if (a == "--seconds") {
            char* end;
            errno = 0;
            seconds = strtol(v, &end, 10);
            if (!*v || *end || errno || seconds < 0 || seconds > kMaxSeconds)
                return Usage("--seconds takes a whole number from 0 to 86400");
        } else {
            s.writer = v;
            if (!ValidWriter(s.writer))
                return Usage("the writer name takes 1 to 28 of A-Z a-z 0-9 . _ - @ : /");
        }
    }
    if (!s.path) return Usage("--probe SIDEFILE is missing");
    if (seconds < 0) return Usage("--seconds is missing");
    if (s.writer.empty()) return Usage("--writer is missing");

    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // Every workstation's probe starts at once on the same side file; some
    // network file systems refuse a create that races another client's with
    // EEXIST although O_EXCL was not asked for. The file is there then.
    s.fd = -1;
    for (int tries = 0; s.fd < 0 && tries < 5; tries++) {
        s.fd = probeOpen(s.path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (s.fd < 0 && errno == EEXIST) s.fd = probeOpen(s.path, O_RDWR | O_CLOEXEC, 0);
        if (s.fd >= 0 || (errno != EEXIST && errno != ENOENT)) break;
        usleep(20000);
    }
    if (s.fd < 0) {
        fprintf(stderr, "tarvelrun --probe: cannot open the side file %s: %s\n", s.path,
                strerror(errno));
        return 2;
    }
    s.result.writer = s.writer;
    s.start = Clock();
    s.lastProgress = s.start;
    if (seconds == 0)
        ReadOnce(s);
    else
        Run(s, static_cast<int>(seconds));
    s.result.seconds = Clock() - s.start;
    close(s.fd);
    printf("%s\n", FormatProbeLine(s.result).c_str());
    fflush(stdout);
    return s.result.stale || s.result.damaged || s.result.errors ? 1 : 0;
}

std::string FormatProbeLine(const ProbeResult& r) {
    char first[32] = "-";
    if (r.firstStale >= 0) snprintf(first, sizeof first, "%.3f", r.firstStale);
    char line[256];
    snprintf(line, sizeof line,
             "tarvel-probe writer=%s increments=%lld stale=%lld first-stale=%s damaged=%lld "
             "errors=%lld high=%lld contentions=%lld seconds=%.3f",
             r.writer.c_str(), r.increments, r.stale, first, r.damaged, r.errors, r.high,
             r.contentions, r.seconds);
    return line;
}

bool ParseProbeLine(const std::string& line, ProbeResult* out) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.compare(0, 13, "tarvel-probe ") != 0) return false;
    ProbeResult r;
    const char* const keys[] = {"writer", "increments", "stale",       "first-stale", "damaged",
                                "errors", "high",       "contentions", "seconds"};
    size_t at = 13;
    for (const char* key : keys) {
        if (at > text.size()) return false;  // a field is missing
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string field = text.substr(at, end - at);
        size_t keyLen = strlen(key);
        if (field.size() <= keyLen + 1 || field.compare(0, keyLen, key) != 0 || field[keyLen] != '=')
            return false;
        std::string v = field.substr(keyLen + 1);
        at = end + 1;
        if (!strcmp(key, "writer")) {
            if (!ValidWriter(v)) return false;
            r.writer = v;
            continue;
        }
        char* stop;
        errno = 0;
        if (!strcmp(key, "first-stale") || !strcmp(key, "seconds")) {
            if (v == "-" && !strcmp(key, "first-stale")) continue;
            double d = strtod(v.c_str(), &stop);
            if (*stop || errno || d < 0) return false;
            (!strcmp(key, "seconds") ? r.seconds : r.firstStale) = d;
            continue;
        }
        long long n = strtoll(v.c_str(), &stop, 10);
        if (*stop || errno || n < 0 || v[0] == '-' || v[0] == '+') return false;
        if (!strcmp(key, "increments")) r.increments = n;
        else if (!strcmp(key, "stale")) r.stale = n;
        else if (!strcmp(key, "damaged")) r.damaged = n;
        else if (!strcmp(key, "errors")) r.errors = n;
        else if (!strcmp(key, "high")) r.high = n;
        else r.contentions = n;
    }
    if (at <= text.size()) return false;  // something after the last field
    *out = r;
    return true;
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
            if (part->empty() || part->size() > 18 || part->find_first_not_of("0123456789") != std::string::npos)
                return false;
        }
        r.first = atoll(a.c_str());
        r.last = atoll(b.c_str());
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
