// Every copy's log, read back after the run (from its host when it ran on
// another): the final statistics block, and the signs of broken locking in
// its event lines and hex dumps. With forced errors on, a sign counts as
// expected only where a forced error explains it: record A holding a
// signature with a FORCE suffix, data read back that carries a signature
// marked " FORCE LOCK ERROR" (a copy that wrote without its lock), or any
// sign found in a cycle of this copy that skipped its own lock. Everything
// else is broken locking, whatever the forced-error counters say.
#include "tools/verdict/logs.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "log/counters.h"

namespace {

bool IsTimeStamped(const std::string& line) {
    // "Mon Jan 03 14:05:09 1994 " then the message
    return line.size() >= 25 && line[3] == ' ' && line[7] == ' ' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ' && line[24] == ' ';
}

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// One row of a dump: its bytes, from the hex columns. False when the line
// is not a dump row.
bool DumpRow(const std::string& line, std::string& bytes) {
    if (line.size() != 70 || line[24] != '-' || line[52] != '"' || line[69] != '"') return false;
    for (int k = 0; k < 16; k++) {
        size_t at = (size_t)(k < 8 ? 3 * k : 3 * k + 2);
        int hi = HexDigit(line[at]), lo = HexDigit(line[at + 1]);
        if (hi < 0 || lo < 0) {
            if (line[at] != ' ' || line[at + 1] != ' ') return false;
            continue;
        }
        bytes += (char)(hi * 16 + lo);
    }
    return true;
}

// A number of up to `width` digits at `at`, blanks before it allowed; -1
// when there is none or it is outside [lo, hi].
int FieldAt(const std::string& line, size_t at, size_t width, int lo, int hi) {
    size_t end = at + width;
    while (at < end && line[at] == ' ') at++;
    if (at == end) return -1;
    int value = 0;
    for (; at < end; at++) {
        if (line[at] < '0' || line[at] > '9') return -1;
        value = value * 10 + (line[at] - '0');
    }
    return value < lo || value > hi ? -1 : value;
}

// One of `names` (three letters each) at `at`: its index, -1 none.
int NameAt(const std::string& line, size_t at, const char* const* names, int count) {
    for (int i = 0; i < count; i++)
        if (line.compare(at, 3, names[i]) == 0) return i;
    return -1;
}

// The bytes a guard dump holds between its guards: n + 1 pattern bytes, the
// n bytes read, n + 1 pattern bytes (3n + 2 in all).
std::string Inner(const std::string& dump) {
    if (dump.size() < 5 || (dump.size() - 2) % 3 != 0) return dump;
    size_t n = (dump.size() - 2) / 3;
    return dump.substr(n + 1, n);
}

bool Has(const std::string& bytes, const char* text) { return bytes.find(text) != std::string::npos; }

// Where the log is in a cycle that skipped its lock: from its "Forced Lock
// Error" to the one its signature write logs, then that signature's and
// the restore's read-backs.
enum Skip { NORMAL, SKIP_VALIDATING, SKIP_WRITING, SKIP_RESTORING };

// Whether a forced error explains a dump of `kind`; moves `skip` on.
bool ExplainedByForce(int kind, const std::string& dump, size_t forcedLength, Skip& skip) {
    std::string inner = Inner(dump);
    if (kind == CNT_UNEXPECTED)
        return skip == SKIP_VALIDATING || Has(inner, " FORCE SIGNATURE ERROR") ||
               Has(inner, " FORCE LOCK ERROR");
    if (kind == CNT_MISPLACED) return skip == SKIP_VALIDATING;
    if (kind != CNT_READBACK) return false;
    size_t n = (dump.size() - 2) / 3;
    if (skip == SKIP_WRITING && n == forcedLength) {
        skip = SKIP_RESTORING;
        return true;
    }
    if ((skip == SKIP_WRITING || skip == SKIP_RESTORING) && n == 80) {
        skip = NORMAL;
        return true;
    }
    skip = NORMAL;
    return Has(inner, " FORCE LOCK ERROR");
}

// Every event text of the programs, by how it begins, with what the reading
// of a log does with it and the counter whose bump writes it (-1 none).
// Matched by the start, so that the numbers behind a text (the handle, the
// sizes, the value 1 of the console programs) never keep it from being read.
struct LineKind {
    const char* start;
    LineRole role;
    int counter;
};
const LineKind kLineKinds[] = {
    {"Read error", LINE_FAILED_REQUEST, CNT_READ},
    {"Read failed", LINE_FAILED_REQUEST, CNT_READ_SIZE},
    {"Write error", LINE_FAILED_REQUEST, CNT_WRITE},
    {"Write failed", LINE_FAILED_REQUEST, CNT_WRITE_SIZE},
    {"Seek failed", LINE_FAILED_REQUEST, CNT_SEEK},
    {"Seek error", LINE_FAILED_REQUEST, CNT_SEEK_LOCATION},
    {"Unlock failed", LINE_FAILED_REQUEST, CNT_UNLOCK},
    {"Spin on unlock", LINE_FAILED_REQUEST, CNT_SPIN_UNLOCK},
    {"RepairFile", LINE_FAILED_REQUEST, CNT_REPAIR},
    // A write-out the file server refused: no counter counts it, its line
    // is all there is.
    {"Flush failed", LINE_FAILED_REQUEST, -1},
    {"Signature error", LINE_SIGN, CNT_UNEXPECTED},
    {"Misplaced signature", LINE_SIGN, CNT_MISPLACED},
    {"Second lock returned success", LINE_SIGN, CNT_SECOND_LOCK},
    // A cycle that skips its lock logs it twice, under two counters.
    {"Forced Lock Error", LINE_FORCED, -1},
    {"Forced Signature Error", LINE_FORCED, -1},
    {"Lock contention", LINE_CONTENTION, CNT_CONTENTION},
    {"Database version error", LINE_VERSION, -1},
    {"Second lock testing", LINE_SETTING, -1},
    {"Random error generation", LINE_SETTING, -1},
    {"File handle used for this test", LINE_SETTING, -1},
    {"Lockfile name: ", LINE_SETTING, -1},
    {"Logfile name: ", LINE_SETTING, -1},
    {"Workstation ID: ", LINE_SETTING, -1},
};

bool EndsWith(const std::string& text, const char* end) {
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

}  // namespace

std::string LineFeedsOnly(const std::string& log) {
    std::string out;
    out.reserve(log.size());
    for (size_t i = 0; i < log.size(); i++)
        if (log[i] != '\r' || i + 1 == log.size() || log[i + 1] != '\n') out += log[i];
    return out;
}

LineRole RoleOfLine(const std::string& msg, int* counter) {
    if (counter) *counter = -1;
    for (const LineKind& k : kLineKinds)
        if (msg.compare(0, strlen(k.start), k.start) == 0) {
            if (counter) *counter = k.counter;
            return k.role;
        }
    // The identity lines: program, version and revision, then the word.
    if (msg.compare(0, 6, "Tarvel") == 0 &&
        (EndsWith(msg, " BEGIN") || EndsWith(msg, " ABORTED") || EndsWith(msg, " END")))
        return LINE_START;
    return LINE_UNREAD;
}

bool ParseStatistics(const std::string& log, long long counters[COUNTER_COUNT]) {
    size_t at = log.rfind("\nSignature: \"");
    if (at == std::string::npos) return false;
    std::istringstream block(log.substr(at + 1));
    std::string line;
    std::getline(block, line);  // signature
    std::getline(block, line);  // elapsed time
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 13, "Elapsed time ") != 0) return false;
    long long values[COUNTER_COUNT];
    for (int i = 0; i < COUNTER_COUNT; i++) {
        if (!std::getline(block, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t n = strlen(counterTable[i].label);
        if (line.compare(0, n, counterTable[i].label) != 0 || line.size() == n) return false;
        char* end = nullptr;
        values[i] = strtoll(line.c_str() + n, &end, 10);
        if (end == line.c_str() + n || *end) return false;
    }
    for (int i = 0; i < COUNTER_COUNT; i++) counters[i] = values[i];
    return true;
}

namespace {

// What the reading of one log keeps from line to line.
struct SignScan {
    LogSigns out;
    bool forceErrors = false;
    size_t forcedLength = 0;  // the signature write of a cycle that skipped its lock
    // What the next dump is: a "Signature error" or "Misplaced signature"
    // names the one dump that follows it; a dump with no such line before it
    // is a read-back (those write no line of their own).
    int title = -1;  // CNT_UNEXPECTED, CNT_MISPLACED, or -2 for a version dump
    bool inDump = false;
    std::string dump;
    int dumpKind = -1;
    long long lastStamp = -1;
    bool lastWasIo = false;
    Skip skip = NORMAL;
};

// The dump just read, counted as its kind.
void FinishDump(SignScan& s) {
    if (!s.inDump) return;
    s.inDump = false;
    if (s.dumpKind < 0) {
        s.out.versionRead = Inner(s.dump);
        return;
    }
    long long ordinal = ++s.out.counted[s.dumpKind];
    if (s.forceErrors && ExplainedByForce(s.dumpKind, s.dump, s.forcedLength, s.skip)) {
        s.out.explained[s.dumpKind]++;
        return;
    }
    std::string record = Inner(s.dump);
    if (s.dumpKind != CNT_UNEXPECTED || record.size() != 80) record.clear();
    s.out.unexplained.push_back({s.dumpKind, ordinal, s.lastStamp, record});
}

// A row of a dump: the first one starts the dump its title named.
void DumpBytes(SignScan& s, const std::string& bytes) {
    if (!s.inDump) {
        s.inDump = true;
        s.dump.clear();
        s.dumpKind = s.title == -1 ? CNT_READBACK : s.title == -2 ? -1 : s.title;
        s.title = -1;
    }
    s.dump += bytes;
}

bool IsVersionLine(const std::string& msg) { return msg.compare(0, 22, "Database version error") == 0; }

// What the dump after a line with this message is.
int TitleOf(const std::string& msg) {
    if (msg == "Signature error") return CNT_UNEXPECTED;
    if (msg == "Misplaced signature") return CNT_MISPLACED;
    return IsVersionLine(msg) ? -2 : -1;
}

// A line with a time stamp: an event of the copy's test.
void StampedLine(SignScan& s, const std::string& line) {
    s.lastStamp = StampSeconds(line);
    std::string msg = line.substr(25);
    int counter = -1;
    LineRole role = RoleOfLine(msg, &counter);
    bool io = role == LINE_FAILED_REQUEST;
    if (io && s.out.ioLines + s.out.flushLines == 0) s.out.firstIoStamp = s.lastStamp;
    if (io && counter < 0)
        s.out.flushLines++;
    else if (io)
        s.out.ioLines++;
    if (counter >= 0) s.out.lines[counter]++;
    if (IsVersionLine(msg)) {
        s.out.versionLine = msg;
        s.out.versionAfterIo = s.lastWasIo;
    }
    s.lastWasIo = io;
    s.title = TitleOf(msg);
    if (msg.compare(0, 28, "Second lock returned success") == 0) {
        long long ordinal = ++s.out.counted[CNT_SECOND_LOCK];
        s.out.unexplained.push_back({CNT_SECOND_LOCK, ordinal, s.lastStamp, ""});
    }
    // Any other line is the end of a skipping cycle's validation: a
    // line it may not explain is counted as broken.
    if (msg == "Forced Lock Error")
        s.skip = s.skip == SKIP_VALIDATING ? SKIP_WRITING : SKIP_VALIDATING;
    else if (s.title < 0 || s.skip != SKIP_VALIDATING)
        s.skip = NORMAL;
}

}  // namespace

LogSigns FindSigns(const std::string& log, bool forceErrors, const std::string& signature) {
    SignScan s;
    s.forceErrors = forceErrors;
    s.forcedLength = signature.size() + strlen(" FORCE LOCK ERROR");
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Logs written in text mode end their lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string bytes;
        if (DumpRow(line, bytes)) {
            DumpBytes(s, bytes);
            continue;
        }
        FinishDump(s);
        if (IsTimeStamped(line)) StampedLine(s, line);
    }
    FinishDump(s);
    return s.out;
}

// Where each run of a log begins: the programs append, and each run begins
// with its BEGIN line (the console programs) or its test file's line
// (TarvelW). Text before the first such line that holds a stamped line or
// a block is a run whose beginning is missing.
std::vector<size_t> RunStarts(const std::string& log) {
    std::vector<size_t> starts;
    bool before = false;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (IsTimeStamped(line)) {
            std::string msg = line.substr(25);
            bool begins = (RoleOfLine(msg) == LINE_START && msg.size() > 6 &&
                           msg.compare(msg.size() - 6, 6, " BEGIN") == 0) ||
                          msg.compare(0, 15, "Lockfile name: ") == 0;
            if (begins)
                starts.push_back(at);
            else if (starts.empty())
                before = true;
        } else if (starts.empty() && line.compare(0, 12, "Signature: \"") == 0) {
            before = true;
        }
        at = end + 1;
    }
    if (before || starts.empty()) starts.insert(starts.begin(), 0);
    return starts;
}

long long StampSeconds(const std::string& line) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (line.size() < 24 || line[3] != ' ' || line[7] != ' ' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ' ')
        return -1;
    struct tm tm = {};
    tm.tm_mon = NameAt(line, 4, months, 12);
    tm.tm_mday = FieldAt(line, 8, 2, 1, 31);
    tm.tm_hour = FieldAt(line, 11, 2, 0, 23);
    tm.tm_min = FieldAt(line, 14, 2, 0, 59);
    tm.tm_sec = FieldAt(line, 17, 2, 0, 61);
    int year = FieldAt(line, 20, 4, 0, 9999);
    if (NameAt(line, 0, days, 7) < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
        tm.tm_sec < 0 || year < 0)
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = -1;
    return (long long)mktime(&tm);
}

std::string LastRunOf(const std::string& log) { return log.substr(RunStarts(log).back()); }
