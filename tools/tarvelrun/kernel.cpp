// The workstations' kernel logs. A kernel NFS or SMB client that cannot keep
// a lock for its holder (the server restarted and refused the reclaim, the
// lease ran out while the client was cut off) tells no caller: the file
// stays open, the next unlock may even succeed, and only the kernel's log
// says the lock is gone. So the driver reads each workstation's log before
// the copies start and again after they end, and the lines that are new
// reach the verdict.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/tarvelrun/driver.h"

namespace {

// A workstation's log is a few hundred KB at most; one that takes longer
// than this to come is named as not read.
constexpr double kLogSeconds = 10;
// Distinct messages kept a host and kind: a client that logs one error for
// every refused request must not fill the verdict.
constexpr size_t kMessagesKept = 10;

// What the first read found, by host; a host missing here was not read.

bool StartsWith(const std::string& s, size_t at, const char* prefix) {
    return s.compare(at, strlen(prefix), prefix) == 0;
}

// "NFS: SERVER: lost N locks": N, or 0 when the message is not that one.
long long NfsLostLocks(const std::string& m) {
    if (!StartsWith(m, 0, "NFS: ")) return 0;
    size_t at = m.rfind(": lost ");
    if (at == std::string::npos) return 0;
    size_t digits = at + 7, end = digits;
    while (end < m.size() && m[end] >= '0' && m[end] <= '9') end++;
    if (end == digits || !StartsWith(m, end, " lock")) return 0;
    return strtoll(m.c_str() + digits, nullptr, 10);
}

// How many locks a KERNEL_LOST message says went: NFSv4's own count, one
// for every other.
long long LocksIn(const std::string& m) {
    long long n = NfsLostLocks(m);
    return n > 0 ? n : 1;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

// Adds `m` to `kept` once, counting its repeats in `times` (same order).
void Keep(std::vector<std::string>& kept, std::vector<long long>& times, const std::string& m) {
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i] == m) {
            times[i]++;
            return;
        }
    if (kept.size() >= kMessagesKept) return;
    kept.push_back(m);
    times.push_back(1);
}

void WithTimes(std::vector<std::string>& kept, const std::vector<long long>& times) {
    for (size_t i = 0; i < kept.size(); i++)
        if (times[i] > 1) kept[i] += " (" + std::to_string(times[i]) + " times)";
}

// Every used host's log read at once, each bounded; `each` gets the host,
// the exit code (-1: no answer in time or the host was lost) and the output.
void ReadLogs(Run& run, const std::function<void(const Host&, int, const std::string&)>& each) {
    int left = 0;
    for (Host& h : run.hosts) {
        if (!h.used || !h.reachable || h.step == HS_FAILED) continue;
        left++;
        const Host* hp = &h;
        StartOn(run, h, "LC_ALL=C dmesg", kLogSeconds, [hp, &left, &each](int rc, const std::string& out) {
            each(*hp, rc, out);
            left--;
        });
    }
    while (left > 0) Pump(run, 20);
}

// Why a read gave no log: dmesg's own word (a kernel that keeps its log
// from all but root says so), else ssh's or the deadline's.
std::string WhyUnread(int rc, const std::string& out) {
    std::string last = LastLine(out);
    if (last.empty()) last = rc < 0 ? "no answer" : "dmesg ended with status " + std::to_string(rc);
    return last;
}

}  // namespace

KernelWord KernelLockLine(const std::string& line, std::string& message) {
    size_t at = 0;
    if (!line.empty() && line[0] == '[') {
        size_t close = line.find(']');
        if (close != std::string::npos) at = close + 1;
    }
    while (at < line.size() && line[at] == ' ') at++;
    size_t end = line.size();
    while (end > at && (line[end - 1] == '\r' || line[end - 1] == ' ')) end--;
    message = line.substr(at, end - at);
    const std::string& m = message;
    // NFSv4 after a server's restart or an expired lease; NLM after a
    // server's reboot; SMB after a reconnect that could not take the
    // client's locks again.
    if (NfsLostLocks(m) > 0 || m.find("Lock reclaim failed") != std::string::npos ||
        StartsWith(m, 0, "lockd: failed to reclaim lock") ||
        (m.find("Push locks rc = ") != std::string::npos && m.find("Push locks rc = 0") == std::string::npos))
        return KERNEL_LOST;
    // A lock or unlock call the share answered with an error: its caller
    // was told, but which of the two the holder believes is not known.
    if (m.find("cifs_setlk failed rc=") != std::string::npos) return KERNEL_FAILED;
    return KERNEL_NONE;
}

void KernelLockLines(const std::string& before, const std::string& after, KernelLog& log) {
    // Whole lines, time stamps and all, tell the new ones from the old; a
    // log without stamps still counts its repeats right.
    std::map<std::string, int> old;
    for (const std::string& l : Lines(before)) old[l]++;
    std::vector<long long> lostTimes, failedTimes;
    for (const std::string& l : Lines(after)) {
        auto o = old.find(l);
        if (o != old.end() && o->second > 0) {
            o->second--;
            continue;
        }
        std::string m;
        KernelWord w = KernelLockLine(l, m);
        if (w == KERNEL_LOST) {
            log.lostCount += LocksIn(m);
            Keep(log.lost, lostTimes, m);
        } else if (w == KERNEL_FAILED) {
            log.failedCount++;
            Keep(log.failed, failedTimes, m);
        }
    }
    WithTimes(log.lost, lostTimes);
    WithTimes(log.failed, failedTimes);
}

void ReadKernelLogsBefore(Run& run) {
    run.kernelBefore.clear();
    run.kernelProblemBefore.clear();
    ReadLogs(run, [&run](const Host& h, int rc, const std::string& out) {
        if (rc == 0)
            run.kernelBefore[&h] = out;
        else
            run.kernelProblemBefore[&h] = WhyUnread(rc, out);
    });
}

void ReadKernelLogsAfter(Run& run, RunResult& result) {
    std::map<const Host*, KernelLog> found;
    ReadLogs(run, [&run, &found](const Host& h, int rc, const std::string& out) {
        KernelLog& log = found[&h];
        log.host = h.name;
        auto before = run.kernelBefore.find(&h);
        auto why = run.kernelProblemBefore.find(&h);
        if (why != run.kernelProblemBefore.end()) {
            log.problem = why->second;
        } else if (before == run.kernelBefore.end()) {
            log.problem = "it was not read before the run";
        } else if (rc != 0) {
            log.problem = WhyUnread(rc, out);
        } else {
            log.read = true;
            KernelLockLines(before->second, out, log);
        }
    });
    for (const Host& h : run.hosts) {
        auto f = found.find(&h);
        if (f != found.end()) result.kernelLogs.push_back(f->second);
    }
}
