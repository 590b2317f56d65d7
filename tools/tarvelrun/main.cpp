// tarvelrun: starts copies of the three programs, here and on other hosts,
// answers their start-up questions as a user would, lets them all run for
// --seconds from the moment the last one was running, ends each as its user
// would, and gives one table and one verdict for the whole run. The parts:
//   settings.cpp  the command line and the copy grammar
//   hosts.cpp     here or over ssh: connections, checks, --install
//   console.cpp   TarvelD and TarvelO through their terminals
//   windowed.cpp  TarvelW through tools/tarvelw-user.sh
//   screen.cpp    the running screens, read every second
//   logs.cpp      the logs: statistics and the signs in the dumps
//   verdict.cpp   rates, first signs, starved copies, table and verdict
//   probes.cpp    the data-coherence probes beside the copies
//   progress.cpp  the live line on a terminal, and the notes beside it
//   loop.cpp      the one loop every wait goes through
//   child.cpp     how every child process is started and ended
//   judge.cpp     --judge: the logs of copies run by hand, judged alike
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/plots.h"
#include "tools/verdict/json.h"
#include "tools/verdict/report.h"

namespace {

// A stop request the program itself sees: here a signal, there a kill run
// through the same connection, beside the loop.
void SendSignal(Run& run, Copy& c, int sig) {
    if (c.proc.exited) return;
    if (!Remote(*c.host)) {
        (void)SignalJob(c.proc, sig, TO_PROGRAM);
        return;
    }
    if (c.remotePid > 0 && !c.host->lost)
        StartOn(run, *c.host,
                std::string("kill -") + (sig == SIGKILL ? "KILL " : "TERM ") + std::to_string(c.remotePid),
                10, nullptr);
    if (sig == SIGKILL || c.host->lost) (void)SignalJob(c.proc, SIGKILL, TO_GROUP);
}

// A process in state D waits in the kernel for its file system, which does
// not answer: no signal of ours ends that wait, so its end says nothing of
// the program, and everything of the share.
bool InStateD(const std::string& stat) {
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") D ") == 0;
}

const char* kStuckProblem = "its file system stopped answering (state D)";

// Told when its state is known: here at once, on another host once that
// host has answered.
void StuckInKernel(const Run& run, Copy& c, bool outlivedKill) {
    c.r.stuckInKernel = true;
    std::string until = outlivedKill ? std::string("could not be ended: ") + kStuckProblem
                                     : "did not end within " + std::to_string(run.settings.endTimeout) +
                                           " s of its stop request: " + kStuckProblem + "; killed";
    if (c.r.problem.empty() || c.r.problem.rfind("did not end within ", 0) == 0) c.r.problem = until;
}

void LookForStateD(Run& run, Copy& c, bool outlivedKill) {
    if (!Remote(*c.host)) {
        FILE* f = fopen(("/proc/" + std::to_string(c.proc.pid) + "/stat").c_str(), "re");
        if (!f) return;
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        (void)fclose(f);
        if (InStateD(std::string(buf, n))) StuckInKernel(run, c, outlivedKill);
        return;
    }
    if (c.remotePid <= 0 || c.host->lost) return;
    Copy* copy = &c;
    StartOn(run, *c.host, "cat /proc/" + std::to_string(c.remotePid) + "/stat", 5,
            [&run, copy, outlivedKill](int code, const std::string& out) {
                if (code == 0 && InStateD(out)) StuckInKernel(run, *copy, outlivedKill);
            });
}

// A remote copy's log is fetched as soon as the copy has ended, beside the
// others; each with a bounded wait.

// What was said of a copy before its host proved lost that the loss
// explains: its kill, or its ssh session ending, says nothing of the copy.
bool LossExplains(const Copy& c) {
    return c.r.problem.empty() || c.r.status == COPY_KILLED ||
           c.r.problem.rfind("its ssh session to ", 0) == 0;
}

void StartLogFetch(Run& run, Copy& c) {
    if (c.logFetchStarted || c.phase != PH_DONE || c.testSince <= 0 || !Remote(*c.host) || !c.host->reachable)
        return;
    c.logFetchStarted = true;
    if (c.host->lost) {
        // The kill of a copy whose host no longer answered said nothing of
        // the copy: the loss is the news.
        if (LossExplains(c)) c.r.problem = LostLine(*c.host, "its log could not be collected");
        return;
    }
    run.fetching++;
    Copy* cp = &c;
    StartOn(run, *c.host, "cat -- " + ShellQuote(c.r.logPath), 10,
            [&run, cp](int rc, const std::string& out) {
                run.fetching--;
                cp->remoteLogFetched = rc == 0;
                cp->remoteLog = rc == 0 ? out : "";
                if (rc != 0 && cp->host->lost && LossExplains(*cp))
                    cp->r.problem = LostLine(*cp->host, "its log could not be collected");
                else if (rc != 0 && cp->r.problem.empty())
                    cp->r.problem = "its log " + cp->r.logPath + " could not be read on " + cp->host->name +
                                    ": " + LastLine(out);
            });
}

void WaitForLogs(Run& run) {
    for (Copy& c : run.copies) StartLogFetch(run, c);
    while (run.fetching > 0) Pump(run, 20);
}

// A host lost during the run is tried once more when the copies have
// ended: one that answers again (a cable pulled for a while) gives the
// logs its copies wrote, with what they saw before and after the loss,
// and its kernel log is read with the others'.
void FetchFromAnsweringAgain(Run& run) {
    RetryLostHosts(run);
    for (Copy& c : run.copies) {
        if (!c.host->answeredAgain || c.testSince <= 0 || c.remoteLogFetched) continue;
        run.fetching++;
        Copy* cp = &c;
        std::string gave = LostLine(*c.host, "its log could not be collected");
        StartOn(run, *c.host, "cat -- " + ShellQuote(c.r.logPath), 10,
                [&run, cp, gave](int rc, const std::string& out) {
                    run.fetching--;
                    if (rc != 0) return;
                    cp->remoteLogFetched = true;
                    cp->remoteLog = out;
                    if (cp->r.problem == gave)
                        cp->r.problem = LostLine(
                            *cp->host, "it answered again by the run's end, and its log was collected then");
                });
    }
    while (run.fetching > 0) Pump(run, 20);
}

bool AllDone(const Run& run) {
    for (const Copy& c : run.copies)
        if (c.phase != PH_IDLE && c.phase != PH_DONE) return false;
    return true;
}

void AskToEnd(Run& run, Copy& c) {
    if (c.phase != PH_TESTING && c.phase != PH_ASKING) return;
    bool starting = c.phase == PH_ASKING;
    c.phase = PH_ENDING;
    c.askedAt = Now();
    if (starting && c.kind == 2 && (c.scriptRunning || c.step <= 0)) {
        // Still being started through its window: that script and the
        // program end now, there is no test to end politely.
        (void)SignalJob(c.script, SIGTERM, TO_GROUP);
        (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
        SendSignal(run, c, SIGTERM);
        if (c.proc.pid <= 0) c.phase = PH_DONE;
        c.termSent = true;
        if (c.r.problem.empty()) c.r.problem = "was still starting when the run was stopped";
        c.r.status = COPY_START_FAILED;
        return;
    }
    if (c.kind == 2)
        StopWindowed(run, c);
    else
        AskConsoleToEnd(c);
}

// One copy asked to end `waited` seconds ago: a stop request after its
// grace, a kill after --end-timeout; a copy that outlives its kill, or
// whose host was lost, is given up on.
void PressEnd(Run& run, Copy& c, double waited) {
    bool windowBusy = c.kind == 2 && (c.scriptRunning || c.stopWanted) && waited < run.settings.endTimeout;
    // A program under Wine takes a few seconds more to end than it
    // takes to write its statistics.
    double grace = c.r.wine ? std::min(5.0, (double)run.settings.endTimeout) : 1;
    if (!c.termSent && waited > grace && !windowBusy) {
        SendSignal(run, c, SIGTERM);
        c.termSent = true;
    }
    if (!c.killSent && waited > run.settings.endTimeout + 1) {
        LookForStateD(run, c, false);
        SendSignal(run, c, SIGKILL);
        c.killSent = true;
        c.r.status = COPY_KILLED;
        if (c.r.problem.empty())
            c.r.problem = "did not end within " + std::to_string(run.settings.endTimeout) +
                          " s of its stop request; killed";
    }
    if ((c.killSent && waited > run.settings.endTimeout + 3 && !c.proc.exited) ||
        (c.host->lost && waited > 3)) {
        // A process that outlives SIGKILL is not ours to wait for,
        // nor one whose host no longer answers.
        if (c.host->lost && c.r.problem.empty()) {
            c.r.status = COPY_BAD_END;
            c.r.problem = LostLine(*c.host, "its log could not be collected");
        }
        if (c.killSent && !c.proc.exited) LookForStateD(run, c, true);
        (void)SignalJob(c.proc, SIGKILL, TO_GROUP);
        (void)SignalJob(c.script, SIGKILL, TO_GROUP);
        c.phase = PH_DONE;
    }
}

// Ends every copy at once: its key (or File > Exit), then after a second a
// stop request, then after --end-timeout a kill; a copy on a host that was
// lost is not waited for.
void EndAll(Run& run) {
    run.endAsked = Now();
    for (Copy& c : run.copies) AskToEnd(run, c);
    StopProbes(run);
    for (;;) {
        Pump(run, 50);
        ShowProgress(run, false);
        for (Copy& c : run.copies) StartLogFetch(run, c);
        if (AllDone(run)) break;
        for (Copy& c : run.copies)
            if (c.phase != PH_IDLE && c.phase != PH_DONE && c.askedAt >= 0)
                PressEnd(run, c, Now() - c.askedAt);
    }
}

bool WindowedWineStarting(const Run& run) {
    for (const Copy& c : run.copies)
        if (c.r.wine && c.kind == 2 && c.r.problem.empty() && (c.phase == PH_IDLE || c.phase == PH_ASKING))
            return true;
    return false;
}

volatile sig_atomic_t stopSignal = 0;
void OnStop(int sig) { stopSignal = sig; }

// Leaves nothing running, whatever way out is taken.
void AtExit() { EndChildren(); }

// Where the test file is not yet whole on every host, one copy makes it
// and the others start only once every host sees it whole: on a share
// whose clients cache, copies started together refused a file that the
// first was still filling. -1: none held back.
constexpr int kMadeSeconds = 10;    // for every host to see the new file whole
constexpr int kMakerSeconds = 120;  // for the maker to come to its test, past its own bounds

bool HeldBack(Run& run, const Copy& c) {
    return run.makerIndex >= 0 && &c != &run.copies[(size_t)run.makerIndex];
}

// Starts every copy whose host is ready, as soon as it is.
void StartReadyCopies(Run& run) {
    for (Copy& c : run.copies) {
        if (HeldBack(run, c)) continue;
        if (c.kind == 2 && c.phase == PH_IDLE) {
            if (!c.r.problem.empty() || stopSignal)
                DropWindowed(run, c);
            else if (!Remote(*c.host) || c.host->lifelinePid > 0)
                PrepareWindowed(run, c);
        }
        if (c.phase != PH_IDLE || !c.r.problem.empty() || c.host->step != HS_READY || stopSignal) continue;
        // Wine's desktop of a prefix gets the display of the process that
        // starts it: a console program first would leave it none, and
        // TarvelW.exe could then make no window.
        if (c.r.wine && c.kind != 2 && WindowedWineStarting(run)) continue;
        if (c.kind == 2)
            StartWindowed(run, c);
        else
            StartConsole(run, c);
    }
}

// A Wine console copy waits for the windowed ones of its prefix to start
// (they need the display first): where there is one, a windowed copy makes
// the file.
bool CanMake(const Copy& c, bool windowedWine) {
    return c.r.problem.empty() && c.host->step == HS_READY && !(windowedWine && c.r.wine && c.kind != 2);
}

void PickMaker(Run& run) {
    if (!run.settings.probe || TestFileUnseen(run, 0).empty()) return;
    bool windowedWine = false;
    for (const Copy& c : run.copies)
        windowedWine = windowedWine || (c.r.wine && c.kind == 2 && c.r.problem.empty());
    for (size_t i = 0; i < run.copies.size(); i++)
        if (CanMake(run.copies[i], windowedWine)) {
            run.makerIndex = (int)i;
            run.makerSince = Now();
            return;
        }
}

// Once the maker runs its test, every host must see its file whole; the
// others then start. One that ended first leaves the file to them. True
// when it let them go.
bool ReleaseWhenMade(Run& run) {
    if (run.makerIndex < 0) return false;
    Copy& m = run.copies[(size_t)run.makerIndex];
    if (m.phase == PH_TESTING) {
        std::string unseen = TestFileUnseen(run, kMadeSeconds);
        if (!unseen.empty()) {
            std::string line = "the new test file that " + CopyName(m) + " made was not seen whole within " +
                               std::to_string(kMadeSeconds) + " s: " + unseen;
            Note(run, line);
            AddBeforeLine(run, line);
        }
        run.makerIndex = -1;
    } else if (m.phase == PH_DONE || !m.r.problem.empty() || stopSignal ||
               Now() - run.makerSince > kMakerSeconds) {
        run.makerIndex = -1;
    }
    return run.makerIndex < 0;
}

// Before any copy starts, once every host is ready or given up: the
// probes' roll call makes this run's side file beside each test file, so
// that a second run on the same file sees this one and starts nothing.
// False when such a run was met.
bool ClaimTestFiles(Run& run) {
    while (!HostsSettled(run) && !stopSignal) Pump(run, 20);
    if (stopSignal) return true;
    RollCall(run);
    std::string other = OtherRun(run);
    if (other.empty()) {
        PickMaker(run);
        return true;
    }
    (void)fprintf(stderr, "tarvelrun: %s\n", other.c_str());
    RemoveSideFiles(run);
    return false;
}

// Every host goes its own way to the start at once, and a host's copies
// start as soon as it is ready; the clock starts when the last one runs.
void StartAll(Run& run) {
    for (;;) {
        StartReadyCopies(run);
        if (ReleaseWhenMade(run)) StartReadyCopies(run);
        bool waiting = !HostsSettled(run) || run.makerIndex >= 0;
        for (const Copy& c : run.copies)
            if (c.phase == PH_ASKING) waiting = true;
        if (!waiting || stopSignal) break;
        Pump(run, 20);
    }
}

// The test itself: --seconds from the start of the last copy, or until
// every copy has ended or a stop request came.
void RunTest(Run& run) {
    if (!stopSignal) RollCall(run);
    run.start = Now();
    for (const Copy& c : run.copies)
        if (c.phase == PH_TESTING) Note(run, CopyName(c) + " running");
    StartProbes(run);
    double until = run.start + run.settings.seconds;
    while (Now() < until) {
        Pump(run, (int)std::min(100.0, (until - Now()) * 1000 + 1));
        ShowProgress(run, false);
        if (AllDone(run) || stopSignal) break;
    }
    if (stopSignal)
        Note(run, "stopped by a signal after " + std::to_string((int)RunTime(run)) + " s; ending the copies");
}

// Everything the run left to read: the probes, the logs (the remote ones
// fetched), its start in UTC.
void Collect(Run& run, RunResult& result) {
    // The logs come in while the probes are collected.
    for (Copy& c : run.copies) StartLogFetch(run, c);
    result.settings = run.settings;
    CollectProbes(run, result.probe);
    WaitForLogs(run);
    FetchFromAnsweringAgain(run);
    for (Copy& c : run.copies)
        if (c.testSince > 0) ReadLog(c);
    ReadKernelLogsAfter(run, result);
    CloseHosts(run);
    time_t now = time(nullptr) - (time_t)(Now() - run.start);
    char buf[32];
    // The buffer holds the 20 characters of the stamp.
    (void)strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    result.startedAt = buf;
}

}  // namespace

int ProbeMain(int argc, char** argv);

int main(int argc, char** argv) {
    // SIG_IGN is always a valid disposition.
    (void)signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "--probe") return ProbeMain(argc, argv);
    Run run;
    int r = ParseArguments(run, argc, argv);
    if (r >= 0) return r;
    if (run.settings.judging) return JudgeLogs(run.settings, run.judgeLogs, RunTeller());
    // The loop moves the copies on as each one's kind is driven.
    for (Copy& c : run.copies) {
        if (c.kind == 2)
            AttendWindowed(run, c);
        else if (c.kind >= 0)
            AttendConsole(run, c);
    }
    // A stop request ends the run early, as if its time were up.
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &sa, nullptr);  // these always take one
    // Without it a way out could leave children running: nothing starts.
    if (atexit(AtExit) != 0) {
        (void)fprintf(stderr, "tarvelrun: cannot arrange to end the copies on exit\n");
        return EXIT_INCOMPLETE;
    }
    if (!StartHosts(run)) {
        CloseHosts(run);
        EndWineServer(run);
        return EXIT_USAGE;
    }
    std::string mix = StarvingMixWarning(run.copies);
    if (!mix.empty()) Note(run, mix);
    CheckTestFilesBefore(run);
    if (!ClaimTestFiles(run)) {
        CloseHosts(run);
        EndWineServer(run);
        return EXIT_USAGE;
    }
    if (!stopSignal) ReadKernelLogsBefore(run);
    StartAll(run);
    RunTest(run);
    EndAll(run);
    ShowProgress(run, true);
    EndWineServer(run);
    RunResult result;
    Collect(run, result);
    CollectResults(run, result);
    Judge(result);
    if (stopSignal)
        AddUnchecked(result.verdict, "stopped-by-signal",
                     "the run was stopped by a signal after " + std::to_string((int)result.windowEnd) +
                         " s of " + std::to_string(run.settings.seconds));
    // A run cut short has not tested what it was asked to: never a pass.
    if (stopSignal && result.exitStatus == EXIT_CLEAN) result.exitStatus = EXIT_INCOMPLETE;
    return TellResults(result, RunTeller());
}
