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
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tools/tarvelrun/driver.h"
#include "tools/tarvelrun/json.h"
#include "tools/tarvelrun/report.h"

namespace {

// A stop request the program itself sees: here a signal, there a kill run
// through the same connection.
void SendSignal(Copy& c, int sig) {
    if (c.proc.exited) return;
    if (!Remote(*c.host)) {
        kill(c.proc.pid, sig);
        return;
    }
    if (c.remotePid > 0 && c.host->reachable) {
        std::string out;
        RunOn(*c.host, std::string("kill -") + (sig == SIGKILL ? "KILL " : "TERM ") + std::to_string(c.remotePid), out,
              10);
    }
    if (sig == SIGKILL) kill(c.proc.pid, SIGKILL);
}

bool AllDone() {
    for (Copy& c : copies)
        if (c.phase != PH_IDLE && c.phase != PH_DONE) return false;
    return true;
}

void AskToEnd(Copy& c) {
    if (c.phase != PH_TESTING && c.phase != PH_ASKING) return;
    bool starting = c.phase == PH_ASKING;
    c.phase = PH_ENDING;
    c.askedAt = Now();
    if (starting && c.kind == 2 && c.scriptRunning) {
        // Still being started through its window: that script and the
        // program end now, there is no test to end politely.
        kill(-c.script.pid, SIGTERM);
        kill(c.script.pid, SIGTERM);
        SendSignal(c, SIGTERM);
        c.termSent = true;
        if (c.r.problem.empty()) c.r.problem = "was still starting when the run was stopped";
        c.r.status = COPY_START_FAILED;
        return;
    }
    if (c.kind == 2) StopWindowed(c);
    else AskConsoleToEnd(c);
}

// Ends every copy: its key (or File > Exit), then after a second a stop
// request, then after --end-timeout a kill.
void EndAll() {
    endAsked = Now();
    for (Copy& c : copies) AskToEnd(c);
    StopProbes();
    for (;;) {
        Pump(50);
        ShowProgress(false);
        if (AllDone()) break;
        for (Copy& c : copies) {
            if (c.phase == PH_IDLE || c.phase == PH_DONE || c.askedAt < 0) continue;
            double waited = Now() - c.askedAt;
            bool windowBusy = c.kind == 2 && c.scriptRunning && waited < settings.endTimeout;
            if (!c.termSent && waited > 1 && !windowBusy) {
                SendSignal(c, SIGTERM);
                c.termSent = true;
            }
            if (!c.killSent && waited > settings.endTimeout + 1) {
                SendSignal(c, SIGKILL);
                c.killSent = true;
                c.r.status = COPY_KILLED;
                if (c.r.problem.empty()) c.r.problem = "did not end within " + std::to_string(settings.endTimeout) +
                                                       " s of its stop request; killed";
            }
            if (c.killSent && waited > settings.endTimeout + 6 && !c.proc.exited) {
                // A process that outlives SIGKILL is not ours to wait for.
                c.phase = PH_DONE;
            }
        }
    }
}

volatile sig_atomic_t stopSignal = 0;
void OnStop(int sig) { stopSignal = sig; }

}  // namespace

int ProbeMain(int argc, char** argv);

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "--probe") return ProbeMain(argc, argv);
    int r = ParseArguments(argc, argv);
    if (r >= 0) return r;
    // A stop request ends the run early, as if its time were up.
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    ConnectHosts();
    if (!InstallPrograms()) {
        CloseHosts();
        return EXIT_USAGE;
    }
    CheckCopies();
    CheckTestFilesBefore();
    // Every copy starts at once; the clock starts when the last one runs.
    for (Copy& c : copies) {
        if (!c.r.problem.empty()) continue;
        if (c.kind == 2) StartWindowed(c);
        else StartConsole(c);
    }
    for (;;) {
        bool asking = false;
        for (Copy& c : copies)
            if (c.phase == PH_ASKING) asking = true;
        if (!asking || stopSignal) break;
        Pump(20);
    }
    if (!stopSignal) RollCall();
    runStart = Now();
    for (Copy& c : copies)
        if (c.phase == PH_TESTING) Note(CopyName(c) + " running");
    StartProbes();
    double until = runStart + settings.seconds;
    while (Now() < until) {
        Pump((int)std::min(100.0, (until - Now()) * 1000 + 1));
        ShowProgress(false);
        if (AllDone() || stopSignal) break;
    }
    if (stopSignal) Note("stopped by a signal after " + std::to_string((int)RunTime()) + " s; ending the copies");
    EndAll();
    ShowProgress(true);

    for (Copy& c : copies)
        if (c.testSince > 0) ReadLog(c);
    RunResult run;
    run.settings = settings;
    CollectProbes(run.probe);
    CloseHosts();
    {
        time_t now = time(nullptr) - (time_t)(Now() - runStart);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
        run.startedAt = buf;
    }
    CollectResults(run);
    Judge(run);
    if (stopSignal)
        run.verdict.unchecked.push_back("the run was stopped by a signal after " + std::to_string((int)run.windowEnd) +
                                        " s of " + std::to_string(settings.seconds));
    PrintTable(run, stdout);
    fflush(stdout);
    // What could not be written is said; the verdict and its status stand.
    std::string why;
    if (!settings.jsonPath.empty() && !WriteRunJson(run, settings.jsonPath, &why))
        fprintf(stderr, "tarvelrun: %s\n", why.c_str());
    if (!settings.reportDir.empty() && !WriteRunReport(run, settings.reportDir, &why))
        fprintf(stderr, "tarvelrun: %s\n", why.c_str());
    return run.exitStatus;
}
