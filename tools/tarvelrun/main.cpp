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
//   progress.cpp  the live line on a terminal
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
#include "tools/tarvelrun/json.h"
#include "tools/tarvelrun/report.h"

namespace {

// A stop request the program itself sees: here a signal, there a kill run
// through the same connection, beside the loop.
void SendSignal(Copy& c, int sig) {
    if (c.proc.exited) return;
    if (!Remote(*c.host)) {
        kill(c.proc.pid, sig);
        return;
    }
    if (c.remotePid > 0 && !c.host->lost)
        StartOn(*c.host,
                std::string("kill -") + (sig == SIGKILL ? "KILL " : "TERM ") + std::to_string(c.remotePid),
                10, nullptr);
    if (sig == SIGKILL || c.host->lost) SignalGroup(c.proc, SIGKILL);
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
void StuckInKernel(Copy& c, bool outlivedKill) {
    c.r.stuckInKernel = true;
    std::string until = outlivedKill ? std::string("could not be ended: ") + kStuckProblem
                                     : "did not end within " + std::to_string(settings.endTimeout) +
                                           " s of its stop request: " + kStuckProblem + "; killed";
    if (c.r.problem.empty() || c.r.problem.rfind("did not end within ", 0) == 0) c.r.problem = until;
}

void LookForStateD(Copy& c, bool outlivedKill) {
    if (!Remote(*c.host)) {
        FILE* f = fopen(("/proc/" + std::to_string(c.proc.pid) + "/stat").c_str(), "re");
        if (!f) return;
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        (void)fclose(f);
        if (InStateD(std::string(buf, n))) StuckInKernel(c, outlivedKill);
        return;
    }
    if (c.remotePid <= 0 || c.host->lost) return;
    Copy* copy = &c;
    StartOn(*c.host, "cat /proc/" + std::to_string(c.remotePid) + "/stat", 5,
            [copy, outlivedKill](int code, const std::string& out) {
                if (code == 0 && InStateD(out)) StuckInKernel(*copy, outlivedKill);
            });
}

// A remote copy's log, fetched as soon as the copy has ended, beside the
// others; each with a bounded wait.
int fetching = 0;

// What was said of a copy before its host proved lost that the loss
// explains: its kill, or its ssh session ending, says nothing of the copy.
bool LossExplains(const Copy& c) {
    return c.r.problem.empty() || c.r.status == COPY_KILLED ||
           c.r.problem.rfind("its ssh session to ", 0) == 0;
}

void StartLogFetch(Copy& c) {
    if (c.logFetchStarted || c.phase != PH_DONE || c.testSince <= 0 || !Remote(*c.host) || !c.host->reachable)
        return;
    c.logFetchStarted = true;
    if (c.host->lost) {
        // The kill of a copy whose host no longer answered said nothing of
        // the copy: the loss is the news.
        if (LossExplains(c)) c.r.problem = LostLine(*c.host, "its log could not be collected");
        return;
    }
    fetching++;
    Copy* cp = &c;
    StartOn(*c.host, "cat -- " + ShellQuote(c.r.logPath), 10, [cp](int rc, const std::string& out) {
        fetching--;
        cp->remoteLogFetched = rc == 0;
        cp->remoteLog = rc == 0 ? out : "";
        if (rc != 0 && cp->host->lost && LossExplains(*cp))
            cp->r.problem = LostLine(*cp->host, "its log could not be collected");
        else if (rc != 0 && cp->r.problem.empty())
            cp->r.problem =
                "its log " + cp->r.logPath + " could not be read on " + cp->host->name + ": " + LastLine(out);
    });
}

void WaitForLogs() {
    for (Copy& c : copies) StartLogFetch(c);
    while (fetching > 0) Pump(20);
}

// A host lost during the run is tried once more when the copies have
// ended: one that answers again (a cable pulled for a while) gives the
// logs its copies wrote, with what they saw before and after the loss,
// and its kernel log is read with the others'.
void FetchFromAnsweringAgain() {
    RetryLostHosts();
    for (Copy& c : copies) {
        if (!c.host->answeredAgain || c.testSince <= 0 || c.remoteLogFetched) continue;
        fetching++;
        Copy* cp = &c;
        std::string gave = LostLine(*c.host, "its log could not be collected");
        StartOn(*c.host, "cat -- " + ShellQuote(c.r.logPath), 10, [cp, gave](int rc, const std::string& out) {
            fetching--;
            if (rc != 0) return;
            cp->remoteLogFetched = true;
            cp->remoteLog = out;
            if (cp->r.problem == gave)
                cp->r.problem =
                    LostLine(*cp->host, "it answered again by the run's end, and its log was collected then");
        });
    }
    while (fetching > 0) Pump(20);
}

bool AllDone() {
    for (const Copy& c : copies)
        if (c.phase != PH_IDLE && c.phase != PH_DONE) return false;
    return true;
}

void AskToEnd(Copy& c) {
    if (c.phase != PH_TESTING && c.phase != PH_ASKING) return;
    bool starting = c.phase == PH_ASKING;
    c.phase = PH_ENDING;
    c.askedAt = Now();
    if (starting && c.kind == 2 && (c.scriptRunning || c.step <= 0)) {
        // Still being started through its window: that script and the
        // program end now, there is no test to end politely.
        SignalGroup(c.script, SIGTERM);
        SignalGroup(c.xvfb, SIGTERM);
        SendSignal(c, SIGTERM);
        if (c.proc.pid <= 0) c.phase = PH_DONE;
        c.termSent = true;
        if (c.r.problem.empty()) c.r.problem = "was still starting when the run was stopped";
        c.r.status = COPY_START_FAILED;
        return;
    }
    if (c.kind == 2)
        StopWindowed(c);
    else
        AskConsoleToEnd(c);
}

// One copy asked to end `waited` seconds ago: a stop request after its
// grace, a kill after --end-timeout; a copy that outlives its kill, or
// whose host was lost, is given up on.
void PressEnd(Copy& c, double waited) {
    bool windowBusy = c.kind == 2 && (c.scriptRunning || c.stopWanted) && waited < settings.endTimeout;
    // A program under Wine takes a few seconds more to end than it
    // takes to write its statistics.
    double grace = c.r.wine ? std::min(5.0, (double)settings.endTimeout) : 1;
    if (!c.termSent && waited > grace && !windowBusy) {
        SendSignal(c, SIGTERM);
        c.termSent = true;
    }
    if (!c.killSent && waited > settings.endTimeout + 1) {
        LookForStateD(c, false);
        SendSignal(c, SIGKILL);
        c.killSent = true;
        c.r.status = COPY_KILLED;
        if (c.r.problem.empty())
            c.r.problem = "did not end within " + std::to_string(settings.endTimeout) +
                          " s of its stop request; killed";
    }
    if ((c.killSent && waited > settings.endTimeout + 3 && !c.proc.exited) || (c.host->lost && waited > 3)) {
        // A process that outlives SIGKILL is not ours to wait for,
        // nor one whose host no longer answers.
        if (c.host->lost && c.r.problem.empty()) {
            c.r.status = COPY_BAD_END;
            c.r.problem = LostLine(*c.host, "its log could not be collected");
        }
        if (c.killSent && !c.proc.exited) LookForStateD(c, true);
        SignalGroup(c.proc, SIGKILL);
        SignalGroup(c.script, SIGKILL);
        c.phase = PH_DONE;
    }
}

// Ends every copy at once: its key (or File > Exit), then after a second a
// stop request, then after --end-timeout a kill; a copy on a host that was
// lost is not waited for.
void EndAll() {
    endAsked = Now();
    for (Copy& c : copies) AskToEnd(c);
    StopProbes();
    for (;;) {
        Pump(50);
        ShowProgress(false);
        for (Copy& c : copies) StartLogFetch(c);
        if (AllDone()) break;
        for (Copy& c : copies)
            if (c.phase != PH_IDLE && c.phase != PH_DONE && c.askedAt >= 0) PressEnd(c, Now() - c.askedAt);
    }
}

bool WindowedWineStarting() {
    for (const Copy& c : copies)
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
int makerIndex = -1;
double makerSince = 0;
constexpr int kMadeSeconds = 10;    // for every host to see the new file whole
constexpr int kMakerSeconds = 120;  // for the maker to come to its test, past its own bounds

bool HeldBack(const Copy& c) { return makerIndex >= 0 && &c != &copies[(size_t)makerIndex]; }

// Starts every copy whose host is ready, as soon as it is.
void StartReadyCopies() {
    for (Copy& c : copies) {
        if (HeldBack(c)) continue;
        if (c.kind == 2 && c.phase == PH_IDLE) {
            if (!c.r.problem.empty() || stopSignal)
                DropWindowed(c);
            else if (!Remote(*c.host) || c.host->lifelinePid > 0)
                PrepareWindowed(c);
        }
        if (c.phase != PH_IDLE || !c.r.problem.empty() || c.host->step != HS_READY || stopSignal) continue;
        // Wine's desktop of a prefix gets the display of the process that
        // starts it: a console program first would leave it none, and
        // TarvelW.exe could then make no window.
        if (c.r.wine && c.kind != 2 && WindowedWineStarting()) continue;
        if (c.kind == 2)
            StartWindowed(c);
        else
            StartConsole(c);
    }
}

// A Wine console copy waits for the windowed ones of its prefix to start
// (they need the display first): where there is one, a windowed copy makes
// the file.
bool CanMake(const Copy& c, bool windowedWine) {
    return c.r.problem.empty() && c.host->step == HS_READY && !(windowedWine && c.r.wine && c.kind != 2);
}

void PickMaker() {
    if (!settings.probe || TestFileUnseen(0).empty()) return;
    bool windowedWine = false;
    for (const Copy& c : copies)
        windowedWine = windowedWine || (c.r.wine && c.kind == 2 && c.r.problem.empty());
    for (size_t i = 0; i < copies.size(); i++)
        if (CanMake(copies[i], windowedWine)) {
            makerIndex = (int)i;
            makerSince = Now();
            return;
        }
}

// Once the maker runs its test, every host must see its file whole; the
// others then start. One that ended first leaves the file to them. True
// when it let them go.
bool ReleaseWhenMade() {
    if (makerIndex < 0) return false;
    Copy& m = copies[(size_t)makerIndex];
    if (m.phase == PH_TESTING) {
        std::string unseen = TestFileUnseen(kMadeSeconds);
        if (!unseen.empty()) {
            std::string line = "the new test file that " + CopyName(m) + " made was not seen whole within " +
                               std::to_string(kMadeSeconds) + " s: " + unseen;
            Note(line);
            AddBeforeLine(line);
        }
        makerIndex = -1;
    } else if (m.phase == PH_DONE || !m.r.problem.empty() || stopSignal ||
               Now() - makerSince > kMakerSeconds) {
        makerIndex = -1;
    }
    return makerIndex < 0;
}

// Before any copy starts, once every host is ready or given up: the
// probes' roll call makes this run's side file beside each test file, so
// that a second run on the same file sees this one and starts nothing.
// False when such a run was met.
bool ClaimTestFiles() {
    while (!HostsSettled() && !stopSignal) Pump(20);
    if (stopSignal) return true;
    RollCall();
    std::string other = OtherRun();
    if (other.empty()) {
        PickMaker();
        return true;
    }
    (void)fprintf(stderr, "tarvelrun: %s\n", other.c_str());
    RemoveSideFiles();
    return false;
}

// Every host goes its own way to the start at once, and a host's copies
// start as soon as it is ready; the clock starts when the last one runs.
void StartAll() {
    for (;;) {
        StartReadyCopies();
        if (ReleaseWhenMade()) StartReadyCopies();
        bool waiting = !HostsSettled() || makerIndex >= 0;
        for (const Copy& c : copies)
            if (c.phase == PH_ASKING) waiting = true;
        if (!waiting || stopSignal) break;
        Pump(20);
    }
}

// The test itself: --seconds from the start of the last copy, or until
// every copy has ended or a stop request came.
void RunTest() {
    if (!stopSignal) RollCall();
    runStart = Now();
    for (const Copy& c : copies)
        if (c.phase == PH_TESTING) Note(CopyName(c) + " running");
    StartProbes();
    double until = runStart + settings.seconds;
    while (Now() < until) {
        Pump((int)std::min(100.0, (until - Now()) * 1000 + 1));
        ShowProgress(false);
        if (AllDone() || stopSignal) break;
    }
    if (stopSignal)
        Note("stopped by a signal after " + std::to_string((int)RunTime()) + " s; ending the copies");
}

// Everything the run left to read: the probes, the logs (the remote ones
// fetched), its start in UTC.
void Collect(RunResult& run) {
    // The logs come in while the probes are collected.
    for (Copy& c : copies) StartLogFetch(c);
    run.settings = settings;
    CollectProbes(run.probe);
    WaitForLogs();
    FetchFromAnsweringAgain();
    for (Copy& c : copies)
        if (c.testSince > 0) ReadLog(c);
    ReadKernelLogsAfter(run);
    CloseHosts();
    time_t now = time(nullptr) - (time_t)(Now() - runStart);
    char buf[32];
    // The buffer holds the 20 characters of the stamp.
    (void)strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    run.startedAt = buf;
}

}  // namespace

int ProbeMain(int argc, char** argv);

int main(int argc, char** argv) {
    // SIG_IGN is always a valid disposition.
    (void)signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "--probe") return ProbeMain(argc, argv);
    int r = ParseArguments(argc, argv);
    if (r >= 0) return r;
    if (settings.judging) return JudgeLogs();
    // A stop request ends the run early, as if its time were up.
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Without it a way out could leave children running: nothing starts.
    if (atexit(AtExit) != 0) {
        (void)fprintf(stderr, "tarvelrun: cannot arrange to end the copies on exit\n");
        return EXIT_INCOMPLETE;
    }
    if (!StartHosts()) {
        CloseHosts();
        EndWineServer();
        return EXIT_USAGE;
    }
    std::string mix = StarvingMixWarning(copies);
    if (!mix.empty()) Note(mix);
    CheckTestFilesBefore();
    if (!ClaimTestFiles()) {
        CloseHosts();
        EndWineServer();
        return EXIT_USAGE;
    }
    if (!stopSignal) ReadKernelLogsBefore();
    StartAll();
    RunTest();
    EndAll();
    ShowProgress(true);
    EndWineServer();
    RunResult run;
    Collect(run);
    CollectResults(run);
    Judge(run);
    if (stopSignal)
        AddUnchecked(run.verdict, "stopped-by-signal",
                     "the run was stopped by a signal after " + std::to_string((int)run.windowEnd) +
                         " s of " + std::to_string(settings.seconds));
    // A run cut short has not tested what it was asked to: never a pass.
    if (stopSignal && run.exitStatus == EXIT_CLEAN) run.exitStatus = EXIT_INCOMPLETE;
    return TellResults(run);
}
