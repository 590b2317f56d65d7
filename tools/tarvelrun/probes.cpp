// The data-coherence probes beside the copies: the driver itself in its
// probe mode (probe.cpp), one on every workstation and test path the copies
// use, over the same connection as the copies, on a side file next to the
// test file. Before the clock starts, a roll call through that side file
// shows which of them really share one file; only those run, and their
// results are summed, and one last read after every probe has ended gives
// the sequence the increments must add up to. The side file is this run's
// own (made new by the roll call, refused when it is there already) and is
// removed at the end where it was made. No step here waits without a
// deadline: a file system that stops answering leaves its probe named, not
// the run hanging.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <sstream>

#include "tools/tarvelrun/driver.h"
#include "tools/verdict/format.h"
#include "tools/probe/probe.h"

namespace {

constexpr double kRollSeconds = 3;    // as long as a probe looks for the others
constexpr double kStartSeconds = 10;  // for ssh to start a command
constexpr double kEndSeconds = 10;    // for a probe to end after its stop request

// Everything a probe said that is not a progress line.
std::string Text(const SideProbe& p) { return p.kept + p.job.output; }

std::string ProbeBinary(const Host& h) {
    if (Remote(h) && !h.binDir.empty()) return h.binDir + "/tarvelrun";
    return SelfPath();
}

std::vector<std::string> ProbeCommand(Run& run, const SideProbe& p, const std::vector<std::string>& more) {
    std::vector<std::string> words = {ProbeBinary(*p.host), "--probe", p.side};
    words.insert(words.end(), more.begin(), more.end());
    if (!Remote(*p.host)) return words;
    std::vector<std::string> a = SshArgs(run, *p.host, false);
    std::string cmd;
    for (const std::string& w : words) cmd += (cmd.empty() ? "" : " ") + ShellQuote(w);
    a.push_back(RemoteExec(*p.host, cmd, RemoteLimit(run)));
    return a;
}

std::vector<std::string> ShellOn(Run& run, const Host& h, const std::string& command) {
    if (!Remote(h)) return {"/bin/sh", "-c", command};
    std::vector<std::string> a = SshArgs(run, h, false);
    a.push_back(command);
    return a;
}

// The last line a probe wrote, past the line the remote shell starts it with.
std::string LastProbeLine(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        RemoteLine said;
        if (!line.empty() && !(ParseRemoteLine(line, said) && said.tag == RT_PID)) last = line;
    }
    return last;
}

bool FindResult(const std::string& output, ProbeResult& r) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (ParseProbeLine(line, &r)) return true;
    return false;
}

std::string WriterName(size_t index, const Host& h) {
    std::string w = "p" + std::to_string(index + 1) + "-";
    for (unsigned char ch : (Remote(h) ? h.name : std::string("here")))
        w += (isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || ch == '@') ? (char)ch : '_';
    return w.substr(0, 28);
}

std::string RandomToken() {
    unsigned char bytes[12] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool got = fd >= 0 && read(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes;
    if (fd >= 0) (void)close(fd);  // read-only: its close loses nothing
    if (!got) {
        unsigned long long mix =
            (unsigned long long)getpid() * 0x9e3779b97f4a7c15ULL ^ (unsigned long long)(Now() * 1e9);
        for (size_t i = 0; i < sizeof bytes; i++)
            bytes[i] = (unsigned char)(mix >> (8 * (i % 8))) ^ (unsigned char)i;
    }
    std::string t;
    for (unsigned char b : bytes) t += Format("%02x", b);
    return t;
}

// A mount's name as mountinfo escapes it (\040 a blank), for the table.
std::string Unescape(const std::string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); i++) {
        bool octal = w[i] == '\\' && i + 3 < w.size();
        for (size_t k = 1; octal && k <= 3; k++) octal = w[i + k] >= '0' && w[i + k] <= '7';
        if (octal) {
            out += (char)strtol(w.substr(i + 1, 3).c_str(), nullptr, 8);
            i += 3;
        } else {
            out += w[i];
        }
    }
    for (char& c : out)
        if ((unsigned char)c < ' ' || c == 0x7f) c = '?';
    return out;
}

// A command on a host, run beside the others of its batch.
struct Step {
    std::vector<std::string> argv;
    std::string output;
    bool ended = false;  // exited by itself in time
    bool stuck = false;  // not gone even when killed
    int status = -1;     // its exit status when it ended
};

// Runs every step at once, each for at most `seconds`; what has not ended
// then is killed, and what is not gone soon after is left, named stuck.
void RunSteps(Run& run, std::vector<Step>& steps, double seconds) {
    size_t left = steps.size();
    for (Step& step : steps)
        StartTaskWith(
            run, [&step](Job& job, std::string* why) { return StartJob(job, step.argv, false, why); },
            seconds,
            [&step, &left](const TaskEnd& e) {
                step.output += e.output;
                step.ended = e.started && e.code >= 0;
                if (step.ended) step.status = e.code;
                step.stuck = e.stuck;
                left--;
            });
    while (left > 0) Pump(run, 20);
}

// The probes that saw each other (either way) form groups; the largest is
// the shared file, the first copy's when two are as large.
void FindShared(Run& run) {
    size_t n = run.probe.probes.size();
    std::vector<size_t> group(n);
    for (size_t i = 0; i < n; i++) group[i] = i;
    auto root = [&](size_t i) {
        while (group[i] != i) i = group[i];
        return i;
    };
    auto saw = [](const SideProbe& a, const SideProbe& b) {
        return std::find(a.roll.saw.begin(), a.roll.saw.end(), b.writer) != a.roll.saw.end();
    };
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            if (run.probe.probes[i].rolled && run.probe.probes[j].rolled &&
                (saw(run.probe.probes[i], run.probe.probes[j]) ||
                 saw(run.probe.probes[j], run.probe.probes[i])))
                group[root(j)] = root(i);
    std::vector<size_t> size(n);
    for (size_t i = 0; i < n; i++)
        if (run.probe.probes[i].rolled) size[root(i)]++;
    size_t best = 0;
    for (size_t i = 0; i < n; i++)
        if (size[i] > size[best]) best = i;
    for (size_t i = 0; i < n; i++) run.probe.probes[i].shared = run.probe.probes[i].rolled && root(i) == best;
}

// The command that removes `p`'s side file by hand, where it is.
std::string RemoveCommand(const SideProbe& p) {
    std::string rm = "rm -f -- " + ShellQuote(p.side);
    return Remote(*p.host) ? rm + " (on " + p.host->name + ")" : rm;
}

// The probes that can still remove the side file `maker` made: itself
// first, then every other probe that saw it in the roll call.
std::vector<SideProbe*> RemoversOf(Run& run, SideProbe& maker) {
    std::vector<SideProbe*> out;
    auto usable = [](const SideProbe& p) { return p.rolled && !p.stuck && p.host->reachable; };
    if (usable(maker)) out.push_back(&maker);
    for (SideProbe& p : run.probe.probes) {
        bool sawIt =
            std::find(p.roll.saw.begin(), p.roll.saw.end(), maker.writer) != p.roll.saw.end() ||
            std::find(maker.roll.saw.begin(), maker.roll.saw.end(), p.writer) != maker.roll.saw.end();
        if (&p != &maker && sawIt && usable(p)) out.push_back(&p);
    }
    return out;
}

void AddProblem(SideProbe& p, const std::string& text) {
    p.problem += (p.problem.empty() ? "" : "; ") + text;
}

}  // namespace

// Removes the side files this run made, and only those: where one was made,
// else through another host that saw it, so that a lost session alone
// leaves nothing behind. One that stays is named with the command that
// removes it.
void RemoveSideFiles(Run& run) {
    if (run.probe.sideFilesRemoved) return;
    run.probe.sideFilesRemoved = true;
    for (SideProbe& maker : run.probe.probes) {
        if (!maker.rolled || !maker.roll.created) continue;
        std::string why = maker.stuck ? "its file system stopped answering" : "its host could not be reached";
        bool removed = false;
        for (SideProbe* p : RemoversOf(run, maker)) {
            std::vector<Step> steps = {
                {ShellOn(run, *p->host, "rm -f -- " + ShellQuote(p->side)), "", false, false}};
            RunSteps(run, steps, 5);
            if (steps[0].ended && steps[0].status == 0) {
                removed = true;
                break;
            }
            std::string said = LastProbeLine(steps[0].output);
            why = said.empty() ? std::string("rm gave no answer") : said;
        }
        if (!removed)
            AddProblem(maker, "its side file " + maker.side + " could not be removed (" + why +
                                  "); remove it with: " + RemoveCommand(maker));
    }
}

std::string OtherRun(const Run& run) { return run.probe.otherRun; }

namespace {

// What one host's look at the test file said, "" for whole.
std::string TestFileSeen(const SideProbe& p, const Step& step) {
    std::string path = p.side.substr(0, p.side.size() - 6), size;
    std::string where = Remote(*p.host) ? p.host->name : std::string("here");
    std::istringstream in(step.output);
    std::string line;
    const std::string head = "tarvel-probe-test size=";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t blank = line.find(' ', head.size());
        if (line.compare(0, head.size(), head) != 0 || blank == std::string::npos) continue;
        if (line.compare(blank, std::string::npos, " whole=1") == 0) return "";
        size = line.substr(head.size(), blank - head.size());
    }
    if (size.empty()) return where + " could not look at " + path;
    if (size == "missing") return where + " did not see " + path;
    return where + " saw " + path + " with " + size + " bytes, not whole";
}

}  // namespace

std::string TestFileUnseen(Run& run, int seconds) {
    std::vector<Step> steps;
    std::vector<const SideProbe*> of;
    for (const SideProbe& p : run.probe.probes) {
        // Every host whose probe answered, whether or not it found the
        // others' side file: a client that shows others' writes late may
        // have missed that too.
        if (!p.answered || p.stuck || !p.host->reachable) continue;
        steps.push_back({ProbeCommand(run, p, {"--test-file", std::to_string(seconds)}), "", false, false});
        of.push_back(&p);
    }
    RunSteps(run, steps, seconds + kStartSeconds);
    std::string unseen;
    for (size_t i = 0; i < steps.size(); i++) {
        std::string said = TestFileSeen(*of[i], steps[i]);
        if (!said.empty()) unseen += (unseen.empty() ? "" : "; ") + said;
    }
    return unseen;
}

namespace {

// One probe for every workstation and test path of a copy that runs its
// test, or that is about to start on a host that is ready.
void AddProbes(Run& run) {
    for (const Copy& c : run.copies) {
        bool starting = c.phase == PH_IDLE && c.r.problem.empty() && c.host->step == HS_READY;
        if ((c.phase != PH_TESTING && !starting) || !c.host->reachable) continue;
        std::string side = c.r.testPath + ".probe";
        bool seen = false;
        for (const SideProbe& p : run.probe.probes)
            if (p.host == c.host && p.side == side) seen = true;
        if (seen) continue;
        run.probe.probes.emplace_back();
        run.probe.probes.back().host = c.host;
        run.probe.probes.back().side = side;
        run.probe.probes.back().writer = WriterName(run.probe.probes.size() - 1, *c.host);
    }
}

// This host's name as a probe's record can hold it.
std::string RunHost() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
    std::string w;
    for (unsigned char ch : std::string(name))
        w += (isalnum(ch) || ch == '.' || ch == '_' || ch == '-') ? (char)ch : '_';
    return w.substr(0, 28);
}

// A copy beside the probe runs its test.
bool TestingBeside(const Run& run, const SideProbe& p) {
    for (const Copy& c : run.copies)
        if (c.phase == PH_TESTING && c.host == p.host && c.r.testPath + ".probe" == p.side) return true;
    return false;
}

// Why a probe gave no roll-call line, from what it said.
std::string RollCallProblem(SideProbe& p, const std::string& output) {
    std::string why = LastProbeLine(output);
    bool own = why.compare(0, 19, "tarvelrun --probe: ") == 0;
    p.answered = own;
    if (own) why = why.substr(19);
    // The share failing the roll call's own I/O is a failure of the
    // share, not only a probe that did not run.
    for (const char* call : {": read: ", ": write: ", ": fdatasync: "})
        if (own && why.find(call) != std::string::npos) p.rollIoError = true;
    if (p.stuck) return "its file system stopped answering: the roll call did not end, even when killed";
    if (own && why.find(": another run (started ") != std::string::npos)
        return "not run: another run is testing this file";
    if (own) return "not run: " + why;
    return "not run: the roll call gave no answer" + (why.empty() ? std::string() : ": " + why);
}

// What a file of another run said, fit for a terminal.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) out += ch > ' ' && ch < 0x7f ? (char)ch : '?';
    return out;
}

// Another run's probes on the same file: what their roll call left in it.
void ReadOtherRun(Run& run, const SideProbe& p, const std::string& line) {
    const std::string head = "tarvel-probe-busy started=";
    size_t blank = line.find(" host=", head.size());
    if (!run.probe.otherRun.empty() || line.compare(0, head.size(), head) != 0 || blank == std::string::npos)
        return;
    std::string digits = line.substr(head.size(), blank - head.size());
    std::string host = line.substr(blank + 6);
    if (!host.empty() && host.back() == '\r') host.pop_back();
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return;
    unsigned long long started = strtoull(digits.c_str(), nullptr, 10);
    time_t t = (time_t)started;
    struct tm tm;
    char when[16] = "??:??:??";
    if (localtime_r(&t, &tm)) (void)strftime(when, sizeof when, "%H:%M:%S", &tm);  // 8 characters
    run.probe.otherRun = p.side.substr(0, p.side.size() - 6) +
                         (Remote(*p.host) ? " on " + p.host->name : "") + ": another run (started " + when +
                         " on " + Printable(host.substr(0, 63)) + ") is testing this file";
}

void ReadRollCall(Run& run, SideProbe& p, const Step& step) {
    std::istringstream in(step.output);
    std::string line;
    while (std::getline(in, line)) {
        if (ParseRollCallLine(line, &p.roll) && p.roll.writer == p.writer) p.rolled = true;
        ReadOtherRun(run, p, line);
    }
    p.stuck = step.stuck;
    p.answered = p.rolled;
    if (!p.rolled) p.problem = RollCallProblem(p, step.output);
}

}  // namespace

void RollCall(Run& run) {
    if (!run.settings.probe || run.probe.rollCalled) return;
    run.probe.rollCalled = true;
    AddProbes(run);
    if (run.probe.probes.empty()) return;
    run.probe.token = RandomToken();
    std::string writers;
    for (const SideProbe& p : run.probe.probes) writers += (writers.empty() ? "" : ",") + p.writer;
    // Long enough for the copies to start, run and end: a second run on
    // the same file is told of this one until then, or while its probes
    // still stamp the file.
    std::string lease = std::to_string(run.settings.seconds + run.settings.endTimeout + 120);
    std::vector<Step> steps;
    steps.reserve(run.probe.probes.size());
    for (const SideProbe& p : run.probe.probes)
        steps.push_back({ProbeCommand(run, p,
                                      {"--roll-call", run.probe.token, "--writers", writers, "--writer",
                                       p.writer, "--run-host", RunHost(), "--lease", lease}),
                         "", false, false});
    RunSteps(run, steps, kRollSeconds + kStartSeconds);
    for (size_t i = 0; i < run.probe.probes.size(); i++) ReadRollCall(run, run.probe.probes[i], steps[i]);
    FindShared(run);
}

void StartProbes(Run& run) {
    if (!run.settings.probe) return;
    if (!run.probe.progressRead) OnEveryPass(run, [&run]() { ReadProbeProgress(run); });
    run.probe.progressRead = true;
    // Where the driver does not call it before the clock starts, the roll
    // call still comes first.
    RollCall(run);
    for (SideProbe& p : run.probe.probes) {
        p.idle = !TestingBeside(run, p);
        if (!p.rolled || !p.shared || p.idle) continue;
        std::vector<std::string> more = {"--seconds", std::to_string(run.settings.seconds),
                                         "--writer",  p.writer,
                                         "--token",   run.probe.token,
                                         "--pattern", run.settings.probePattern};
        // The probe that made the side file removes it should the driver
        // die before it could.
        if (p.roll.created) more.push_back("--remover");
        std::string why;
        if (!StartJob(p.job, ProbeCommand(run, p, more), false, &why)) {
            p.problem = why;
            continue;
        }
        p.started = true;
        p.startedNow = Now();
        if (!Remote(*p.host)) p.remotePid = p.job.pid;
        WatchJob(run, &p.job);
    }
}

void StopProbes(Run& run) {
    std::vector<Step> steps;
    for (SideProbe& p : run.probe.probes) {
        if (!p.started || p.job.exited) continue;
        if (!Remote(*p.host)) {
            (void)SignalJob(p.job, SIGTERM, TO_PROGRAM);
            continue;
        }
        if (p.remotePid < 0) p.remotePid = PidSaid(Text(p));
        if (p.remotePid > 0 && p.host->reachable)
            steps.push_back(
                {ShellOn(run, *p.host, "kill -TERM " + std::to_string(p.remotePid)), "", false, false});
    }
    RunSteps(run, steps, 5);
}

void ReadProbeProgress(Run& run) {
    for (size_t i = 0; i < run.probe.probes.size(); i++) {
        SideProbe& p = run.probe.probes[i];
        if (!p.started) continue;
        size_t from = 0, end;
        std::string& out = p.job.output;
        while ((end = out.find('\n', from)) != std::string::npos) {
            std::string line = out.substr(from, end - from);
            from = end + 1;
            std::vector<SequenceRange> ranges;
            if (!ParseWroteLine(line, &ranges)) {
                p.kept += line + "\n";
                continue;
            }
            for (const SequenceRange& r : ranges) {
                run.probe.owners.Add(r, (int)i);
                long long again = run.probe.written.Add(r);
                if (again > 0 && run.probe.firstWrittenTwice < 0) run.probe.firstWrittenTwice = RunTime(run);
                run.probe.writtenTwice += again;
            }
        }
        out.erase(0, from);
    }
}

namespace {

bool Running(const Run& run, bool killedOnly) {
    for (const SideProbe& p : run.probe.probes)
        if (p.started && !p.job.exited && (!killedOnly || p.killed)) return true;
    return false;
}

// They were asked to end with the copies; a probe in a file system that
// stopped answering does not, and is not waited for without end. True
// when a probe is left stuck.
bool EndProbes(Run& run) {
    double until = std::max(Now() + 1, (run.endAsked > 0 ? run.endAsked : Now()) + kEndSeconds);
    while (Running(run, false) && Now() < until) Pump(run, 50);
    for (SideProbe& p : run.probe.probes) {
        if (!p.started || p.job.exited) continue;
        (void)SignalJob(p.job, SIGKILL, TO_GROUP);
        p.killed = true;
        p.problem = "did not end when asked";
    }
    double gone = Now() + kGoneSeconds;
    while (Running(run, true) && Now() < gone) Pump(run, 50);
    for (SideProbe& p : run.probe.probes) {
        if (!p.started) continue;
        if (!p.job.exited) {
            p.stuck = true;
            p.problem = Remote(*p.host)
                            ? "did not end when asked: its host or its file system stopped answering"
                            : "its file system stopped answering: the probe did not end, even when killed";
            if (p.job.fd >= 0) (void)close(p.job.fd);  // a stuck probe's line is not waited for
            p.job.fd = -1;
        }
        ForgetJob(run, &p.job);
    }
    bool anyStuck = false;
    for (const SideProbe& p : run.probe.probes) anyStuck = anyStuck || p.stuck;
    return anyStuck;
}

std::string LostLockLine(const SideProbe& p, const ProbeResult& r) {
    return "lock of " + p.writer + " lost after " + Format("%.1f", r.lostAfter) + " s, granted to " +
           (r.grantedTo == p.writer ? p.writer + " itself, through another open file" : r.grantedTo);
}

// A probe's result line into its row, its times in run time.
void TakeResult(const Run& run, ProbeHost& h, const SideProbe& p, const ProbeResult& r) {
    h.line = FormatProbeLine(r);
    h.increments = r.increments;
    h.stale = r.stale;
    h.staleFrom = r.staleFrom;
    h.staleAfter = r.staleAfter;
    h.damaged = r.damaged;
    h.errors = r.errors;
    h.high = r.high;
    h.contentions = r.contentions;
    h.seconds = r.seconds;
    double offset = p.startedNow - run.start;
    if (r.firstStale >= 0) h.firstStale = r.firstStale + offset;
    h.holds = r.holds;
    h.overlaps = r.overlaps;
    if (r.overlaps > 0) h.firstOverlap = r.firstOverlap + offset;
    h.lostLocks = r.lostLocks;
    if (r.lostLocks > 0) {
        h.firstLostLock = r.firstLostLock + offset;
        h.lostLockLine = LostLockLine(p, r);
    }
}

// One probe's row; its result, when it gave one, into `results`.
ProbeHost HostOf(const Run& run, SideProbe& p, std::vector<ProbeResult>& results, bool& everyResult) {
    ProbeHost h;
    h.host = p.host->name;
    h.writer = p.writer;
    h.sideFile = p.side;
    h.started = p.started;
    h.rollCall = p.rolled;
    h.sawWriters = p.roll.saw;
    h.fsType = Unescape(p.roll.fsType);
    h.mountSource = Unescape(p.roll.mountSource);
    h.client = p.roll.client;
    if (p.rollIoError) h.errors = 1;
    ProbeResult r;
    if (p.started && !p.stuck && FindResult(Text(p), r)) {
        results.push_back(r);
        TakeResult(run, h, p, r);
    } else if (p.started) {
        everyResult = false;
        if (p.problem.empty()) {
            std::string why = LastProbeLine(Text(p));
            p.problem = "gave no result" + (why.empty() ? std::string() : ": " + why);
        }
    }
    h.problem = p.problem;
    return h;
}

// The last read, after every probe has ended, on the first that ran; not
// into a file system that stopped answering.
void LastRead(Run& run, ProbeRun& out, std::vector<ProbeResult>& results, bool anyStuck) {
    for (const SideProbe& p : run.probe.probes) {
        ProbeResult r;
        if (!p.started || p.stuck || !FindResult(Text(p), r)) continue;
        if (anyStuck) {
            out.problem = "no last read of the side file: a file system stopped answering";
            out.lastReadFailed = true;
            return;
        }
        std::vector<Step> last = {
            {ProbeCommand(run, p, {"--seconds", "0", "--writer", "final-read", "--token", run.probe.token}),
             "", false, false}};
        RunSteps(run, last, kStartSeconds);
        ProbeResult f;
        if (FindResult(last[0].output, f))
            results.push_back(f);
        else {
            out.problem = "the last read of the side file gave no result: " + LastProbeLine(last[0].output);
            out.lastReadFailed = true;
        }
        return;
    }
}

// The first stale read and the lost locks, over every probe's row.
void HostSigns(ProbeRun& out) {
    for (const ProbeHost& h : out.hosts) {
        Earliest(out.firstStale, h.firstStale);
        out.overlaps += h.overlaps;
        Earliest(out.firstOverlap, h.firstOverlap);
        if (h.lostLocks <= 0) continue;
        out.lostLocks += h.lostLocks;
        out.lostLockLines.push_back(h.lostLockLine);
        if (out.firstLostLock < 0 || h.firstLostLock < out.firstLostLock) out.firstLostLock = h.firstLostLock;
    }
}

void Summarize(Run& run, ProbeRun& out, const std::vector<ProbeResult>& results, bool everyResult) {
    ProbeSummary s = SummarizeProbes(results);
    out.ran = true;
    out.increments = s.increments;
    out.high = s.high;
    // A number written twice is an update overwritten, whatever the end's
    // sum says (a skipped number would hide one there).
    out.writtenTwice = run.probe.writtenTwice;
    out.lost = std::max(s.lost, run.probe.writtenTwice);
    out.stale = s.stale;
    out.damaged = s.damaged;
    out.errors = s.errors;
    if (!everyResult && out.problem.empty()) out.problem = "not every probe gave its result (see above)";
    out.clean = s.clean && run.probe.writtenTwice == 0 && out.problem.empty();
    HostSigns(out);
    if (out.lost > 0) out.firstLost = run.probe.firstWrittenTwice;
    for (const TwiceWritten& t : run.probe.owners.twice)
        out.twiceWritten.push_back(
            {run.probe.probes[t.first].writer, run.probe.probes[t.second].writer, t.sequence});
    out.firstSign = out.firstStale;
    Earliest(out.firstSign, out.firstLost);
    // What a probe that was not collected saw is unknown: with nothing
    // seen by the others, the data is unchecked, not clean.
    if (!everyResult && out.stale == 0 && out.damaged == 0 && out.lost == 0 && out.errors == 0)
        out.ran = false;
}

void NoResult(ProbeRun& out) {
    out.problem = "no probe gave its result";
    for (const ProbeHost& h : out.hosts)
        if (!h.problem.empty()) {
            out.problem += " (" + h.writer + ": " + h.problem + ")";
            return;
        }
}

}  // namespace

void CollectProbes(Run& run, ProbeRun& out) {
    out.enabled = run.settings.probe;
    if (!run.settings.probe) return;
    bool anyTesting = false;
    for (const SideProbe& p : run.probe.probes) anyTesting = anyTesting || !p.idle;
    if (!anyTesting) {
        RemoveSideFiles(run);
        out.problem = "no copy ran its test";
        return;
    }
    bool anyStuck = EndProbes(run);
    std::vector<ProbeResult> results;
    bool everyResult = true;
    std::vector<SideProbe*> shown;
    for (SideProbe& p : run.probe.probes) {
        // Called before any copy started, for one that then did not come to
        // test: it has nothing to say.
        if (p.idle && !p.started) continue;
        if (p.rolled && !p.shared) out.notShared.push_back(p.writer);
        out.hosts.push_back(HostOf(run, p, results, everyResult));
        shown.push_back(&p);
    }
    if (!results.empty()) {
        LastRead(run, out, results, anyStuck);
        Summarize(run, out, results, everyResult);
    } else {
        NoResult(out);
    }
    RemoveSideFiles(run);
    for (size_t i = 0; i < shown.size(); i++) out.hosts[i].problem = shown[i]->problem;
    // A side file left where its maker did not come to run is named too.
    for (SideProbe& p : run.probe.probes)
        if (p.idle && !p.started && p.problem.find("could not be removed") != std::string::npos)
            out.problem += (out.problem.empty() ? "" : "; ") + p.writer + ": " + p.problem;
}
