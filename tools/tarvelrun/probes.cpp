// The data-coherence probes beside the copies: the driver itself in its
// probe mode (probe.cpp), one on every workstation and test path the copies
// use, over the same connection as the copies, on a side file next to the
// test file. All copies test one shared file, so all side files are one
// file too: their results are summed, and one last read after every probe
// has ended gives the sequence the increments must add up to. The side file
// is removed at the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <sstream>

#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/probe.h"

namespace {

struct Probe {
    Host* host = nullptr;
    std::string side, writer;
    Job job;
    pid_t remotePid = -1;
    double startedNow = 0;
    bool started = false;
    std::string problem;
    std::string kept;  // its output but for the progress lines already read
};
std::deque<Probe> probes;  // a deque: the loop keeps pointers to their jobs

// What the progress lines showed while the run went on.
SequenceSet written;
long long writtenTwice = 0;
double firstWrittenTwice = -1;  // seconds from the start of the run

// Everything a probe said that is not a progress line.
std::string Text(const Probe& p) { return p.kept + p.job.output; }

std::string Self() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    return self;
}

std::string ProbeBinary(const Host& h) {
    if (Remote(h) && !h.binDir.empty()) return h.binDir + "/tarvelrun";
    return Self();
}

std::vector<std::string> ProbeCommand(const Probe& p, int seconds, const std::string& writer) {
    std::vector<std::string> words = {ProbeBinary(*p.host), "--probe", p.side, "--seconds", std::to_string(seconds),
                                      "--writer", writer};
    if (!Remote(*p.host)) return words;
    std::vector<std::string> a = SshArgs(*p.host, false);
    std::string cmd;
    for (const std::string& w : words) cmd += (cmd.empty() ? "" : " ") + ShellQuote(w);
    a.push_back(RemoteExec(*p.host, cmd, RemoteLimit()));
    return a;
}

// The last line a probe wrote, past the line the remote shell starts it with.
std::string LastProbeLine(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.compare(0, 14, "tarvelrun-pid ") != 0) last = line;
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

void RemoveSideFiles() {
    for (Probe& p : probes) {
        if (!p.host->reachable) continue;
        std::string out;
        RunOn(*p.host, "rm -f -- " + ShellQuote(p.side), out, 30);
    }
}

}  // namespace

void StartProbes() {
    if (!settings.probe) return;
    for (Copy& c : copies) {
        if (c.phase != PH_TESTING || !c.host->reachable) continue;
        std::string side = c.r.testPath + ".probe";
        bool seen = false;
        for (Probe& p : probes)
            if (p.host == c.host && p.side == side) seen = true;
        if (seen) continue;
        probes.emplace_back();
        probes.back().host = c.host;
        probes.back().side = side;
        probes.back().writer = WriterName(probes.size() - 1, *c.host);
    }
    // A side file left by an earlier run would count its sequence as ours.
    RemoveSideFiles();
    for (Probe& p : probes) {
        if (!StartJob(p.job, ProbeCommand(p, settings.seconds, p.writer))) {
            p.problem = std::string("cannot start: ") + strerror(errno);
            continue;
        }
        p.started = true;
        p.startedNow = Now();
        if (!Remote(*p.host)) p.remotePid = p.job.pid;
        WatchJob(&p.job);
    }
}

void StopProbes() {
    for (Probe& p : probes) {
        if (!p.started || p.job.exited) continue;
        if (!Remote(*p.host)) {
            kill(p.job.pid, SIGTERM);
            continue;
        }
        if (p.remotePid < 0) {
            std::string text = Text(p);
            size_t at = text.find("tarvelrun-pid ");
            if (at != std::string::npos) p.remotePid = (pid_t)atol(text.c_str() + at + 14);
        }
        if (p.remotePid > 0) StartOn(*p.host, "kill -TERM " + std::to_string(p.remotePid), 10, nullptr);
    }
}

void ReadProbeProgress() {
    for (Probe& p : probes) {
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
                long long again = written.Add(r);
                if (again > 0 && firstWrittenTwice < 0) firstWrittenTwice = RunTime();
                writtenTwice += again;
            }
        }
        out.erase(0, from);
    }
}

void CollectProbes(ProbeRun& out) {
    out.enabled = settings.probe;
    if (!settings.probe) return;
    if (probes.empty()) {
        out.problem = "no copy ran its test";
        return;
    }
    double until = Now() + 10;
    for (;;) {
        bool running = false;
        for (Probe& p : probes)
            if (p.started && !p.job.exited) running = true;
        if (!running || Now() > until) break;
        Pump(50);
    }
    std::vector<ProbeResult> results;
    for (Probe& p : probes) {
        ProbeHost h;
        h.host = p.host->name;
        h.writer = p.writer;
        h.sideFile = p.side;
        h.started = p.started;
        h.problem = p.problem;
        if (p.started && !p.job.exited) {
            kill(p.job.pid, SIGKILL);
            waitpid(p.job.pid, nullptr, 0);
            p.job.exited = true;
            h.problem = "did not end when asked";
        }
        ForgetJob(&p.job);
        ProbeResult r;
        if (p.started && FindResult(Text(p), r)) {
            results.push_back(r);
            h.line = FormatProbeLine(r);
            h.increments = r.increments;
            h.stale = r.stale;
            h.damaged = r.damaged;
            h.errors = r.errors;
            h.high = r.high;
            h.contentions = r.contentions;
            h.seconds = r.seconds;
            if (r.firstStale >= 0) h.firstStale = r.firstStale + (p.startedNow - runStart);
        } else if (h.problem.empty()) {
            std::string why = LastProbeLine(Text(p));
            h.problem = "gave no result" + (why.empty() ? std::string() : ": " + why);
        }
        out.hosts.push_back(h);
    }
    if (!results.empty()) {
        // The last read, after every probe has ended, on the first that ran.
        for (Probe& p : probes) {
            ProbeResult r;
            if (!p.started || !FindResult(Text(p), r)) continue;
            std::vector<std::string> a = ProbeCommand(p, 0, "final-read");
            std::string text;
            RunJob(a, text, 30);
            ProbeResult last;
            if (FindResult(text, last)) results.push_back(last);
            else out.problem = "the last read of the side file gave no result: " + LastProbeLine(text);
            break;
        }
        ProbeSummary s = SummarizeProbes(results);
        out.ran = true;
        out.increments = s.increments;
        out.high = s.high;
        // A number written twice is an update overwritten, whatever the end's
        // sum says (a skipped number would hide one there).
        out.writtenTwice = writtenTwice;
        out.lost = std::max(s.lost, writtenTwice);
        out.stale = s.stale;
        out.damaged = s.damaged;
        out.errors = s.errors;
        out.clean = s.clean && writtenTwice == 0 && out.problem.empty();
        for (const ProbeHost& h : out.hosts)
            if (h.firstStale >= 0 && (out.firstStale < 0 || h.firstStale < out.firstStale)) out.firstStale = h.firstStale;
        if (out.lost > 0) out.firstLost = firstWrittenTwice;
        out.firstSign = out.firstStale;
        if (out.firstLost >= 0 && (out.firstSign < 0 || out.firstLost < out.firstSign)) out.firstSign = out.firstLost;
    } else {
        out.problem = "no probe gave its result";
        for (const ProbeHost& h : out.hosts)
            if (!h.problem.empty()) {
                out.problem += " (" + h.writer + ": " + h.problem + ")";
                break;
            }
    }
    RemoveSideFiles();
}
