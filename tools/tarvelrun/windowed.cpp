// TarvelW, driven as its user drives it: tools/tarvelw-user.sh answers the
// About box, the two file dialogs and the settings with xdotool, and ends
// the test through File > Exit. Here it runs on $DISPLAY (or --display, or
// an Xvfb of its own); on another host on the display its sessions have or
// an Xvfb of its own the driver starts there, with the script run there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "tools/tarvelrun/driver.h"

namespace {

// A display of its own for each TarvelW: two windows on one display would
// share its one pointer and keyboard, and the scripts that drive them would
// type into each other's dialogs. Xvfb picks a free display itself and says
// which (-displayfd); there, through a session that lasts as long as it.
void StartXvfb(Run& run, Copy& c) {
    std::vector<std::string> argv = {"Xvfb", "-displayfd",  "1",         "-screen",
                                     "0",    "1024x768x24", "-nolisten", "tcp"};
    ChildOptions o;
    o.io = CHILD_PIPE_QUIET;
    if (Remote(*c.host)) {
        // Plain words, a shell's words as they are.
        std::string words;
        for (const std::string& w : argv) words += (words.empty() ? "" : " ") + w;
        argv = SshArgs(run, *c.host, false);
        argv.push_back(RemoteExec(*c.host, words + " 2>/dev/null", RemoteLimit(run)));
    }
    std::string why;
    if (!StartChild(c.xvfb, argv, o, &why)) {
        c.xvfb.exited = true;
        c.xvfb.output = why;  // "cannot run Xvfb: ...", for the copy's line
    }
    c.stepSince = Now();
}

// The display number once Xvfb has said it, "" before; false when it ended
// or did not say it in time.
bool XvfbDisplay(Copy& c, std::string& display) {
    std::string& out = c.xvfb.output;
    size_t from = 0;
    if (Remote(*c.host)) {
        c.xvfbPid = PidSaid(out);
        RemoteLine said;
        from = c.xvfbPid > 0 && FirstRemoteLine(out, RT_PID, said) ? said.next : std::string::npos;
    }
    if (from != std::string::npos) {
        size_t end = out.find('\n', from);
        if (end != std::string::npos) {
            std::string n = out.substr(from, end - from);
            while (!n.empty() && (n.back() == '\r' || n.back() == ' ')) n.pop_back();
            if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) {
                display = ":" + n;
                return true;
            }
        }
    }
    display.clear();
    return !c.xvfb.exited && Now() - c.stepSince < 15;
}

// Another copy's script is at work on this display.
bool DisplayBusy(const Run& run, const Copy& c) {
    for (const Copy& o : run.copies)
        if (&o != &c && o.host == c.host && o.display == c.display && o.scriptRunning) return true;
    return false;
}

// The user script for this copy, here or on its host, running beside the loop.
void RunScript(Run& run, Copy& c, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (Remote(*c.host)) {
        argv = SshArgs(run, *c.host, false);
        // What the script leaves running (xclip serving the clipboard) must
        // not hold the connection open: its output goes through a file.
        std::string cmd = "o=$(mktemp) || exit 1; DISPLAY=" + ShellQuote(c.display) + " bash " +
                          ShellQuote(UserScriptPath(run, *c.host));
        for (const std::string& a : args) cmd += " " + ShellQuote(a);
        cmd += " >\"$o\" 2>&1 </dev/null; r=$?; cat \"$o\"; rm -f \"$o\"; exit $r";
        argv.push_back(cmd);
    } else {
        argv = {"bash", UserScriptPath(run, *c.host)};
        argv.insert(argv.end(), args.begin(), args.end());
    }
    ChildOptions o;
    o.env = {"DISPLAY=" + c.display};
    StartChildOrEnd(c.script, argv, o);
    c.scriptRunning = true;
    c.stepSince = Now();
}

void Fail(Copy& c, CopyStatus status, const std::string& why) {
    c.r.status = status;
    if (c.r.problem.empty()) c.r.problem = why;
}

void StartProgram(Run& run, Copy& c) {
    std::vector<std::string> argv;
    ChildOptions o;
    if (Remote(*c.host)) {
        argv = SshArgs(run, *c.host, false);
        argv.push_back(RemoteExec(
            *c.host, "env DISPLAY=" + ShellQuote(c.display) + " " + ShellQuote(ProgramPath(run, c)),
            RemoteLimit(run)));
    } else if (c.r.wine) {
        // Under Wine: its windows are Wine's, on the same display, with the
        // program's own PID (the launcher becomes it).
        NoteWineServer(run);
        argv = WineArgv(run, c);
        o.env = WineEnv(run);
        o.env.push_back("DISPLAY=" + c.display);
    } else {
        argv = {ProgramPath(run, c)};
        o.env = {"DISPLAY=" + c.display};
    }
    std::string why;
    if (!StartChild(c.proc, argv, o, &why)) {
        Fail(c, COPY_NOT_STARTED, why);
        c.phase = PH_DONE;
        (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
        return;
    }
    c.remotePid = Remote(*c.host) ? -1 : c.proc.pid;
    c.step = 0;
    c.stepSince = Now();
}

}  // namespace

namespace {

// Here: --display or $DISPLAY when given, there: the display the host's
// sessions have; else an Xvfb of its own.
std::string GivenDisplay(Run& run, const Copy& c) {
    if (Remote(*c.host)) return c.host->display;
    if (!run.settings.display.empty()) return run.settings.display;
    if (const char* d = getenv("DISPLAY"); d && *d) return d;
    return "";
}

}  // namespace

void PrepareWindowed(Run& run, Copy& c) {
    if (c.xvfb.pid > 0 || c.xvfb.exited || !GivenDisplay(run, c).empty()) return;
    StartXvfb(run, c);
}

void DropWindowed(Run& run, Copy& c) {
    if (c.xvfb.pid <= 0 || c.xvfb.exited) return;
    std::string display;
    XvfbDisplay(c, display);  // its PID there, once it said it
    if (Remote(*c.host) && c.xvfbPid > 0)
        StartOn(run, *c.host, "kill " + std::to_string(c.xvfbPid), 5, nullptr);
    (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
}

void StartWindowed(Run& run, Copy& c) {
    c.display = GivenDisplay(run, c);
    if (Remote(*c.host) && !c.display.empty() && !c.host->displayNoted) {
        c.host->displayNoted = true;
        Note(run, "TarvelW on " + c.host->name + " uses its display " + c.display);
    }
    c.phase = PH_ASKING;
    c.step = c.display.empty() ? -1 : 0;
    if (c.step >= 0) {
        StartProgram(run, c);
        return;
    }
    // An Xvfb started early has had its time from its own start.
    if (c.xvfb.pid <= 0 && !c.xvfb.exited) StartXvfb(run, c);
}

namespace {

bool ExitedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The running script given up on: ended with `sig`.
void DropScript(Copy& c, int sig) {
    if (!c.scriptRunning) return;
    (void)SignalJob(c.script, sig, TO_GROUP);
    c.scriptRunning = false;
}

// Waiting for its own Xvfb to say its display; then the program starts.
void AwaitDisplay(Run& run, Copy& c) {
    std::string display;
    if (!XvfbDisplay(c, display)) {
        Fail(c, COPY_NOT_STARTED,
             c.host->lost      ? LostLine(*c.host, "its Xvfb did not start")
             : Remote(*c.host) ? "no Xvfb could be started on " + c.host->name
             : c.xvfb.pid < 0 && !c.xvfb.output.empty()
                 ? "no X display for TarvelW (" + c.xvfb.output + ")"
                 : "no X display for TarvelW (and Xvfb could not be started)");
        (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
        c.phase = PH_DONE;
        return;
    }
    if (display.empty()) return;
    c.display = display;
    Note(run, "started Xvfb on display " + display + (Remote(*c.host) ? " on " + c.host->name : ""));
    StartProgram(run, c);
}

// Step 0: the start script, once the program said its PID and the display
// is free.
void StartStartScript(Run& run, Copy& c) {
    if (c.step != 0 || c.remotePid <= 0 || DisplayBusy(run, c)) return;
    std::vector<std::string> args = {"start",
                                     std::to_string(c.remotePid),
                                     c.r.wine ? WinePathOf(c.r.testPath) : c.r.testPath,
                                     c.r.wine ? WinePathOf(c.r.logPath) : c.r.logPath,
                                     c.r.id,
                                     run.settings.secondLocks ? "1" : "0",
                                     run.settings.forceErrors ? "1" : "0"};
    if (c.r.wine) args.push_back(c.r.logPath);  // where the script reads it
    RunScript(run, c, args);
    c.step = 1;
}

// Step 1: the start script's end is the test's start, or the copy's
// failure; false while it runs.
bool TakeStartScript(Copy& c) {
    if (c.step != 1 || !c.scriptRunning || !c.script.exited) return false;
    c.scriptRunning = false;
    if (ExitedWell(c.script.status)) {
        c.phase = PH_TESTING;
        c.testSince = Now();
        return true;
    }
    Fail(c, COPY_START_FAILED, "could not be started through its window: " + LastLine(c.script.output));
    c.phase = PH_ENDING;
    c.askedAt = Now();
    return true;
}

// PH_ASKING with the program started: its window answered by the script.
void DriveStart(Run& run, Copy& c) {
    StartStartScript(run, c);
    if (TakeStartScript(c)) return;
    if (c.proc.exited) {
        DropScript(c, SIGTERM);
        std::string said = LastLine(c.proc.output);
        Fail(c, COPY_START_FAILED,
             c.host->lost ? LostLine(*c.host, "it did not reach its test")
                          : "exited before its test began (" + DescribeStatus(c.proc.status) + ")" +
                                (said.empty() ? "" : ": " + said));
        c.phase = PH_DONE;
        return;
    }
    if (Now() - c.stepSince > 120) {
        DropScript(c, SIGKILL);
        Fail(c, COPY_START_FAILED, "its window did not come up");
        c.phase = PH_ENDING;
        c.askedAt = Now();
    }
}

// The program has ended: its display goes with it, and its end is judged.
void EndedWindowed(Run& run, Copy& c) {
    c.phase = PH_DONE;
    c.endedNow = c.proc.exitedAt;
    c.r.exitStatus = c.proc.status;
    if (Remote(*c.host) && c.xvfbPid > 0)
        StartOn(run, *c.host, "kill " + std::to_string(c.xvfbPid), 5, nullptr);
    (void)SignalJob(c.xvfb, SIGTERM, TO_GROUP);
    if (c.host->lost) {
        Fail(c, c.askedAt < 0 ? COPY_EXITED_EARLY : COPY_BAD_END,
             LostLine(*c.host, "its log could not be collected"));
        return;
    }
    if (!c.r.problem.empty()) return;
    if (c.askedAt < 0)
        Fail(c, COPY_EXITED_EARLY, "exited during the test with " + DescribeStatus(c.proc.status));
    else if (!ExitedWell(c.proc.status) && !c.killSent)
        Fail(c, COPY_BAD_END, "ended with " + DescribeStatus(c.proc.status));
}

// PH_TESTING and PH_ENDING: the stop script, and the program's end.
void WatchWindowed(Run& run, Copy& c) {
    if (c.scriptRunning && c.script.exited) {
        c.scriptRunning = false;
        if (!ExitedWell(c.script.status) && c.r.problem.empty() && !c.proc.exited)
            Fail(c, COPY_BAD_END, "could not be closed through its menu: " + LastLine(c.script.output));
    }
    if (c.stopWanted && !c.scriptRunning && !DisplayBusy(run, c)) {
        c.stopWanted = false;
        if (!c.proc.exited && c.remotePid > 0) RunScript(run, c, {"stop", std::to_string(c.remotePid)});
    }
    // A script still running is let see the program go.
    if (c.proc.exited && c.phase != PH_DONE && !c.scriptRunning) EndedWindowed(run, c);
}

}  // namespace

void AdvanceWindowed(Run& run, Copy& c);

void AttendWindowed(Run& run, Copy& c) {
    for (Job* j : {&c.proc, &c.script, &c.xvfb}) WatchJob(run, j);
    Copy* copy = &c;
    OnOuterPass(run, [&run, copy]() { AdvanceWindowed(run, *copy); });
}

void AdvanceWindowed(Run& run, Copy& c) {
    if (c.phase == PH_IDLE || c.phase == PH_DONE) return;
    if (c.remotePid < 0) c.remotePid = PidSaid(c.proc.output);
    if (c.phase == PH_ASKING && c.step < 0)
        AwaitDisplay(run, c);
    else if (c.phase == PH_ASKING)
        DriveStart(run, c);
    else
        WatchWindowed(run, c);
}

void StopWindowed(Run& run, Copy& c) {
    if (c.proc.exited || c.remotePid <= 0 || c.scriptRunning) return;
    // One script at a time on a shared display; the others wait their turn.
    if (DisplayBusy(run, c))
        c.stopWanted = true;
    else
        RunScript(run, c, {"stop", std::to_string(c.remotePid)});
}
