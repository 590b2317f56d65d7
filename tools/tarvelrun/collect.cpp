// From what the driver saw of each copy to its result: when its test began
// and ended in run time, its counters (the log's statistics block, else its
// last running screen), every sign its log holds with the time of its own
// stamp, its failed I/O, and what became of its test file. A signature that
// a copy left in record A when it died in its cycle (in this run, or in an
// earlier one as the look before the start found it) is named and not
// counted as broken locking. The verdict (verdict.cpp) reads only the result.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"
#include "tools/verdict/format.h"
#include "tools/verdict/results.h"
#include "tools/verdict/verdict.h"

namespace {

// Runs `look` in a child and gives its text back, or "" with `answered`
// false when it did not end within `seconds`: a share that stops answering
// holds a process in its call, and that must never be the driver.
std::string Bounded(Run& run, const std::function<std::string()>& look, double seconds, bool& answered) {
    ChildOptions o;
    o.io = CHILD_PIPE_QUIET;
    o.deathSignal = SIGKILL;
    std::function<int()> body = [&look]() {
        std::string text = look();
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = write(1, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
        return 0;
    };
    bool finished = false;
    std::string out;
    // A child stuck in the file system even after SIGKILL is left to init.
    StartTaskWith(
        run, [&](Job& job, std::string* why) { return StartCall(job, body, o, why); }, seconds,
        [&](const TaskEnd& e) {
            finished = true;
            answered = e.started && !e.timedOut;
            out = answered ? e.output : "";
        },
        nullptr, 0.2);
    ServeUntil(run, finished);
    return out;
}

std::string Dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the look at a test path after the run found: "" it is there.
std::string LookAtTestPath(Run& run, const std::string& path, bool& shareGone) {
    shareGone = false;
    bool answered;
    std::string got = Bounded(
        run,
        [&]() {
            struct stat st;
            if (stat(path.c_str(), &st) == 0) return std::string("ok");
            int e = errno;
            if (e == ENOENT && stat(Dir(path).c_str(), &st) != 0 && errno == ENOENT)
                return std::string("nodir");
            return "err " + std::string(strerror(e)) + (e == ENOENT ? " enoent" : "");
        },
        3, answered);
    if (!answered) {
        shareGone = true;
        return "its test path " + path +
               " did not answer within 3 s after the run: the share stopped answering";
    }
    if (got == "ok" || got.empty()) return "";
    if (got == "nodir")
        return "its test folder " + Dir(path) +
               " was gone after the run: the copies went on with a deleted file";
    if (got.size() > 7 && got.compare(got.size() - 7, 7, " enoent") == 0)
        return "its test file " + path + " was gone after the run: the copies went on with a deleted file";
    shareGone = true;
    return "its test path " + path + " could not be reached after the run: " + got.substr(4);
}

// A console copy's last lines on its screen, without ssh's own closing words.
std::string ScreenTail(const std::string& output) {
    std::string clean;
    for (char ch : output) {
        if (ch == '\r') continue;
        clean += ch == '\033' ? '^' : ch;
    }
    std::istringstream in(clean);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) {
        if (l.compare(0, 18, "Shared connection ") == 0 || l.compare(0, 14, "Connection to ") == 0) continue;
        lines.push_back(l);
    }
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
    std::string out;
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); i++) out += lines[i] + "\n";
    return out;
}

// A version dump whose middle is still the guard pattern: the read got no byte.
bool NothingRead(const std::string& inner) {
    size_t n = inner.size();
    if (n == 0) return false;
    for (size_t j = 0; j < n; j++)
        if ((unsigned char)inner[j] != (unsigned char)((n + 1 + j + 32) % 256)) return false;
    return true;
}

// Its status from what it left: a log that could not be written, no block,
// a stop at the version warning after it had run cycles.
void ClassifyEnd(Copy& c, const LogSigns& found) {
    CopyResult& r = c.r;
    size_t told = c.proc.output.find("*** Cannot write the log file ");
    bool version = c.sawVersionWarning || !found.versionLine.empty();
    if (version && (r.status == COPY_START_FAILED || r.status == COPY_EXITED_EARLY || r.problem.empty())) {
        std::string said = found.versionLine.empty() ? "" : " (its log: \"" + found.versionLine + "\")";
        long long loops = Loops(r);
        if (loops > 0) {
            r.status = COPY_EXITED_EARLY;
            // Right after a failed request the record did not change: the
            // share failed its read.
            r.problem = "stopped at the version warning after " + std::to_string(loops) + " cycles" + said +
                        (found.versionAfterIo ? ": its read of the version record failed on the share"
                                              : ": the test file's version record changed under it");
        } else if (found.versionLine == "Database version error: Read()" && NothingRead(found.versionRead)) {
            r.status = COPY_START_FAILED;
            r.problem =
                "refused the test file with its version warning: its read of the version record came back "
                "empty (the file ends before it, as when another copy is still filling a new file and this "
                "share does not keep them apart)";
        }
    }
    if (r.problem.empty() && told != std::string::npos) {
        std::string line = c.proc.output.substr(told + 4);
        line.resize(std::min(line.size(), line.find_first_of("\r\n")));
        r.status = COPY_NO_STATISTICS;
        r.problem = "its log is not complete: the program said \"" + line + "\"";
    } else if (r.problem.empty() && !r.haveCounters) {
        r.status = COPY_NO_STATISTICS;
        r.problem = c.haveLog ? "its log " + r.logPath +
                                    " has no complete statistics block: the log was not written in full"
                              : "its log " + r.logPath + " could not be read: it was not written";
    } else if (r.problem.empty()) {
        r.status = COPY_CLEAN_END;
    }
}

// The first part of a copy's result: times, counters, status, I/O; its
// log's signs into `timed`.
void CollectCopy(const Run& run, Copy& c, double wallStart, std::vector<Timed>& timed, LogSigns& found) {
    CopyResult& r = c.r;
    bool ran = c.testSince > 0;
    r.ranTest = ran;
    if (ran) r.startedAt = c.testSince - run.start;
    if (c.endedNow > 0) r.endedAt = c.endedNow - run.start;
    for (ScreenSample& s : r.samples) s.t -= run.start;
    if (c.kind != 2) r.screenTail = ScreenTail(c.proc.output);
    if (!ran) return;
    if (!r.haveCounters && !r.samples.empty()) {
        // Without its block the last screen is the best count there is.
        for (int k = 0; k < COUNTER_COUNT; k++) r.counters[k] = r.samples.back().counters[k];
        r.countersFromScreen = true;
    }
    if (c.haveLog) found = FindSigns(c.logText, run.settings.forceErrors, r.signature);
    ClassifyEnd(c, found);
    // The last reading that showed a new cycle with the lock: a cycle that
    // gave up on the lock is counted as a loop too.
    long long prev = 0;
    for (const ScreenSample& s : r.samples) {
        long long locked = LockedCycles(s.counters);
        if (locked > prev) r.lastCycleAt = s.t;
        prev = std::max(prev, locked);
    }
    if (r.haveCounters || r.countersFromScreen) r.lockedCycles = std::max(0LL, LockedCycles(r.counters));
    if (r.stuckInKernel && r.lastCycleAt >= 0)
        r.problem += Format("; its last cycle with the lock at %.1f s", std::max(0.0, r.lastCycleAt));
    CountIo(r, found, wallStart);
    for (const LogSign& s : found.unexplained) timed.push_back({s.kind, SignTime(r, s, wallStart), s.record});
}

// A test file that is not there after the run, where no copy on it got to
// its test: it was never made whole (a copy that cannot fill a new test
// file, on a full file system say, leaves none), not deleted under running
// copies; each copy's own problem says why it did not start.
void NeverMade(Run& run, const std::map<std::string, std::pair<std::string, bool>>& looked) {
    for (const auto& [path, what] : looked) {
        if (what.second || what.first.rfind("its test file ", 0) != 0 ||
            what.first.find(" was gone after the run: ") == std::string::npos)
            continue;
        bool tested = false;
        for (const Copy& c : run.copies)
            if (c.r.testPath == path && c.host && !Remote(*c.host))
                tested = tested || Loops(c.r) > 0 || RanToEnd(c.r.status);
        if (tested) continue;
        for (Copy& c : run.copies)
            if (c.r.testPath == path && c.host && !Remote(*c.host)) c.r.testFileAtEnd.clear();
    }
}

// Marks as left behind the first sign, in time, that reads `signature` in
// record A, at `from` or later; returns the copy that read it, or -1.
int MarkLeft(std::vector<std::vector<Timed>>& timed, const std::vector<size_t>& readers,
             const std::string& signature, bool exact, double from) {
    int best = -1;
    Timed* first = nullptr;
    for (size_t i : readers)
        for (Timed& s : timed[i]) {
            if (s.left || s.kind != CNT_UNEXPECTED || s.record.empty()) continue;
            bool match = exact ? SignatureIn(s.record) == signature : LeftBy(s.record, signature);
            if (!match || (s.t >= 0 && from >= 0 && s.t < from)) continue;
            if (!first || (s.t >= 0 && (first->t < 0 || s.t < first->t))) {
                first = &s;
                best = (int)i;
            }
        }
    if (first) first->left = true;
    return best;
}

// A copy whose write of record A failed (its share stopped answering in the
// middle of its cycle, say) may have left its signature there, as a copy
// that died in its cycle does: a signature's write can reach the file and
// still fail, and a restore that fails leaves the signature. Either way the
// copy then repairs the file, so only a write whose repair failed too leaves
// anything: each such write explains one read of the signature by another
// copy after the copy's first I/O failure. A write also fails when its
// read-back differs, which is a sign of broken locking itself; each
// read-back error fails one write, so only the failed writes beyond the
// copy's read-back errors surely failed on the share's I/O, and only they
// explain. The failed writes themselves are the share's I/O failures and
// are told as such.
long long WritesLeftUndone(const CopyResult& r, long long& restores) {
    long long readbacks = r.counters[CNT_READBACK];
    long long failed = r.counters[CNT_SIGNATURE_WRITE] + r.counters[CNT_RESTORE_WRITE] - readbacks;
    // A repair that fails on its seek counts a seek error, not a repair error.
    long long unrepaired = r.counters[CNT_REPAIR] + r.counters[CNT_SEEK] + r.counters[CNT_SEEK_LOCATION];
    long long left = std::max(0LL, std::min(failed, unrepaired));
    restores = std::min(left, std::max(0LL, r.counters[CNT_RESTORE_WRITE] - readbacks));
    return left;
}

void ExplainFailedWrites(Run& run, RunResult& result, std::vector<std::vector<Timed>>& timed) {
    for (size_t d = 0; d < run.copies.size(); d++) {
        const CopyResult& failed = run.copies[d].r;
        long long restores = 0;
        long long left = WritesLeftUndone(failed, restores);
        if (left <= 0 || failed.signature.empty()) continue;
        std::vector<size_t> readers;
        for (size_t i = 0; i < run.copies.size(); i++)
            if (i != d) readers.push_back(i);
        // Stamps have whole seconds: a read in the second of the failure counts.
        double from = failed.firstIoError >= 0 ? failed.firstIoError - 1 : -1;
        for (long long n = 0; n < left; n++) {
            int by = MarkLeft(timed, readers, failed.signature, false, from);
            if (by < 0) break;
            result.explained.push_back(
                CopyLabel(run.copies[by].r) + " read the signature " + CopyLabel(failed) +
                (n < restores ? " left in record A when its restore could not be written"
                              : " left in record A when its signature's write failed "
                                "and the file could not be repaired") +
                ": not counted");
        }
    }
}

// The signs left behind: by an earlier run (one for each the look before the
// start found, read on its path), and by every copy of this run that died
// without ending its test (one each, read after its end by another copy).
void ExplainLeft(Run& run, RunResult& result, std::vector<std::vector<Timed>>& timed) {
    for (const LeftSignature& l : run.leftBefore) {
        std::vector<size_t> readers;
        for (size_t i = 0; i < run.copies.size(); i++)
            if (!Remote(*run.copies[i].host) && run.copies[i].r.testPath == l.path) readers.push_back(i);
        int by = MarkLeft(timed, readers, l.signature, true, -1);
        if (by >= 0)
            result.explained.push_back(CopyLabel(run.copies[by].r) + " read the signature \"" + l.signature +
                                       "\" that an earlier run left in " + l.path + ": not counted");
    }
    for (size_t d = 0; d < run.copies.size(); d++) {
        const CopyResult& dead = run.copies[d].r;
        bool died =
            dead.status == COPY_KILLED || dead.status == COPY_EXITED_EARLY || dead.status == COPY_BAD_END;
        if (!died || run.copies[d].testSince <= 0 || dead.signature.empty()) continue;
        std::vector<size_t> readers;
        for (size_t i = 0; i < run.copies.size(); i++)
            if (i != d) readers.push_back(i);
        // Stamps have whole seconds: a read in the second of its end counts.
        int by = MarkLeft(timed, readers, dead.signature, false, dead.endedAt >= 0 ? dead.endedAt - 1 : -1);
        if (by >= 0)
            result.explained.push_back(
                CopyLabel(run.copies[by].r) + " read the signature " + CopyLabel(dead) +
                " left in record A when it ended in the middle of its cycle: not counted");
    }
}

}  // namespace

std::string CheckTestFileBefore(Run& run, const std::string& path, std::string& left) {
    left.clear();
    bool answered;
    std::string got = Bounded(
        run,
        [&]() {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return std::string(errno == ENOENT ? "missing" : "error");
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                (void)close(fd);  // read-only: its close loses nothing
                return std::string("error");
            }
            char buf[2086];
            ssize_t n = pread(fd, buf, sizeof buf, 0);
            (void)close(fd);  // read-only: its close loses nothing
            if (n < 0) return std::string("error");
            return "size " + std::to_string((long long)st.st_size) + "\n" + std::string(buf, (size_t)n);
        },
        5, answered);
    if (!answered)
        return "the test file " + path +
               " did not answer within 5 s before the start: the share does not answer";
    if (got.compare(0, 5, "size ") != 0) return "";
    size_t nl = got.find('\n');
    long long size = strtoll(got.c_str() + 5, nullptr, 10);
    return JudgeTestFileStart(path, got.substr(nl + 1), size, left);
}

void AddBeforeLine(Run& run, const std::string& line) { run.beforeLines.push_back(line); }

void CheckTestFilesBefore(Run& run) {
    run.leftBefore.clear();
    run.beforeLines.clear();
    std::vector<std::string> seen;
    // The test files on other hosts are not looked at: the verdict says so
    // once, for before and after the run.
    for (Copy& c : run.copies) {
        if (!c.r.problem.empty() || !c.host || Remote(*c.host)) continue;
        if (std::find(seen.begin(), seen.end(), c.r.testPath) != seen.end()) continue;
        seen.push_back(c.r.testPath);
        std::string left;
        std::string line = CheckTestFileBefore(run, c.r.testPath, left);
        if (line.empty()) continue;
        Note(run, line);
        run.beforeLines.push_back(line);
        if (!left.empty()) run.leftBefore.push_back({c.r.testPath, left});
    }
}

void CollectResults(Run& run, RunResult& result) {
    double now = Now();
    double wallStart = (double)time(nullptr) - (now - run.start);
    bool anyRan = false;
    for (const Copy& c : run.copies) anyRan = anyRan || c.testSince > 0;
    result.windowStart = 0;
    result.windowEnd =
        anyRan && run.start > 0 ? std::max(0.0, (run.endAsked > 0 ? run.endAsked : now) - run.start) : 0;
    result.before = run.beforeLines;
    std::vector<std::vector<Timed>> timed(run.copies.size());
    std::vector<LogSigns> found(run.copies.size());
    std::map<std::string, std::pair<std::string, bool>> looked;  // test path here -> what the look found
    double lastEnd = 0;
    for (size_t i = 0; i < run.copies.size(); i++) {
        Copy& c = run.copies[i];
        CollectCopy(run, c, wallStart, timed[i], found[i]);
        lastEnd = std::max(lastEnd, c.r.endedAt);
        if (c.testSince <= 0 || !c.host || Remote(*c.host)) continue;
        if (!looked.count(c.r.testPath)) {
            bool gone;
            std::string what = LookAtTestPath(run, c.r.testPath, gone);
            looked[c.r.testPath] = {what, gone};
        }
        c.r.testFileAtEnd = looked[c.r.testPath].first;
        c.r.shareGone = looked[c.r.testPath].second;
    }
    NeverMade(run, looked);
    ExplainLeft(run, result, timed);
    ExplainFailedWrites(run, result, timed);
    result.copies.clear();
    for (size_t i = 0; i < run.copies.size(); i++) {
        CountCopySigns(run.copies[i].r, found[i], timed[i]);
        result.copies.push_back(run.copies[i].r);
    }
    result.seconds = std::max(lastEnd, RunTime(run));
    // They were this run's.
    run.leftBefore.clear();
    run.beforeLines.clear();
}
