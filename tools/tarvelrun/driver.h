// The driver's own working state, shared by its parts: the copies while they
// run, the hosts they run on, the child processes the driver watches, and
// the one loop that reads every terminal and pipe. What a run found is in
// run.h; this is how it gets there.
#ifndef TARVEL_TOOLS_TARVELRUN_DRIVER_H
#define TARVEL_TOOLS_TARVELRUN_DRIVER_H

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "tools/probe/probe.h"
#include "tools/tarvelrun/remote.h"
#include "tools/verdict/run.h"
#include "tools/verdict/judge.h"
#include "tools/verdict/logs.h"
#include "tools/verdict/results.h"
#include "tools/verdict/verdict.h"

// Everything a run holds while it goes: its settings, copies, hosts, the
// loop's jobs and every part's working state (below, after the copies).
// One is made by main and passed to each part; a test makes its own.
struct Run;

// --- the clock (loop.cpp) and messages (progress.cpp, beside the live line they clear) ---
double Now();  // monotonic seconds
// Seconds from the start of the run (see run.h); 0 before it.
double RunTime(const Run& run);
void Note(Run& run, const std::string& text);  // "tarvelrun: TEXT" on stderr unless --quiet

// --- a child process whose output the driver collects ---
struct Job {
    pid_t pid = -1;  // also its process group
    int fd = -1;     // its output (a pipe or the master side of its terminal), -1 once closed
    int in = -1;     // its standard input when it is a pipe of ours, else -1
    std::string output;
    bool exited = false;
    int status = 0;  // wait status
    double exitedAt = 0;
    double lastRead = 0;  // Now() when it last said something
    int tty = -1;         // its terminal's master side when its output is a pipe (screenPipe), else -1
};
// How a child is started (child.cpp): its output on a pipe (standard error
// with it, kept on ours, or thrown away) or on a terminal of its own; its
// input /dev/null or a pipe; the signal it gets when the driver dies;
// NAME=VALUE words added to its environment.
enum ChildIo { CHILD_PIPE, CHILD_PIPE_KEEP_STDERR, CHILD_PIPE_QUIET, CHILD_PTY };
struct ChildOptions {
    int io = CHILD_PIPE;
    bool stdinPipe = false;
    int deathSignal = SIGTERM;
    std::vector<std::string> env;
    std::string dir;        // its working folder, "" ours
    std::string errorFile;  // CHILD_PIPE_QUIET: its error output into this file (made anew), "" none
    // CHILD_PTY: its standard output on a pipe (Job::fd), the terminal
    // (Job::tty) its keyboard and error output: a console program under
    // Wine, whose screen bytes come as written, not as Wine redraws them.
    bool screenPipe = false;
};
// Starts argv[0] (searched in PATH) in a process group of its own; false
// with `why` when it could not be.
bool StartChild(Job& job, const std::vector<std::string>& argv, const ChildOptions& o, std::string* why);
// The same; a child that cannot be started is taken as one that ended at
// once with exit code 127 and said why, so that whoever waits for it finds
// the reason where it looks for any.
void StartChildOrEnd(Job& job, const std::vector<std::string>& argv, const ChildOptions& o);
// The same child, which runs `body` instead of a program and exits with
// its result: a look at a share that may never answer is never the
// driver's own call.
bool StartCall(Job& job, const std::function<int()>& body, const ChildOptions& o, std::string* why);
// This program's own file and its folder, "" when /proc does not say.
std::string SelfPath();
std::string SelfFolder();
// The one way a child is signalled: the program alone (a stop request it
// answers itself), or its whole group, the child and all it started. False
// when nothing was signalled: it never started, it was reaped, or it is gone.
// What a reaped child left in its group is reached by TO_LEFT_BEHIND alone.
enum SignalReach { TO_PROGRAM, TO_GROUP, TO_LEFT_BEHIND };
bool SignalJob(const Job& job, int sig, SignalReach reach);
// For a child the loop does not watch: its group sent `sig` (none when 0)
// and the child waited for up to `seconds`; true, with its wait status in
// `job`, when it was reaped. One stuck in a file system that does not
// answer even SIGKILL is left to init: false.
bool EndJob(Job& job, int sig, double seconds);
// Ends every child's group, on whatever path the driver ends: asked, then
// after a second killed.
void EndChildren();
// Starts argv[0] with its output (and error output, unless `keepStderr`) on
// a pipe, standard input from /dev/null.
bool StartJob(Job& job, const std::vector<std::string>& argv, bool keepStderr = false,
              std::string* why = nullptr);
// A step that runs beside the loop, the one way a child runs with a
// deadline: at its deadline its group is killed, and one that is not gone
// `gone` seconds later is left to init, named stuck (a process waiting on a
// file system that stopped answering outlives SIGKILL).
struct TaskEnd {
    int code = -1;          // its exit code, -1 when it did not exit normally or ran out of time
    bool started = true;    // false: it could not be started (then `output` says why)
    bool timedOut = false;  // killed at its deadline, or with its owner
    bool stuck = false;     // not gone even when killed
    std::string output;     // what it said, with "(no answer in N s)" after it when it ran out of time
};
using TaskDone = std::function<void(const TaskEnd&)>;
struct Task {
    Job job;
    double deadline = 0, seconds = 0;
    double gone = 0;    // seconds it may take to go once it was killed or ended
    double goneBy = 0;  // Now() past which it is not waited for any more, 0 not yet set
    bool timedOut = false;
    const void* owner = nullptr;  // the host it runs on, for EndTasksOf
    TaskDone done;
};
constexpr double kGoneSeconds = 2;  // for a killed child to be gone
// Starts a task whose child `start` makes in the job it is given (false
// with the reason when it could not); its end, on a pass of the loop, goes
// to `done`.
void StartTaskWith(Run& run, const std::function<bool(Job&, std::string*)>& start, double seconds,
                   TaskDone done, const void* owner = nullptr, double gone = kGoneSeconds);
// argv[0] as a task, its output and error output on a pipe; `done` gets
// the exit code (-1 when it did not exit normally or ran out of time) and
// the output, and may be empty.
void StartTask(Run& run, const std::vector<std::string>& argv, double seconds,
               std::function<void(int, const std::string&)> done, const void* owner = nullptr);
// Kills the steps of `owner` now: they end on the next pass, as if out of time.
void EndTasksOf(Run& run, const void* owner);
// Runs argv to its end, or kills it after `seconds`; every terminal is read
// meanwhile, but no state machine moves on. For the steps after the run;
// returns its exit code, -1 when it did not exit normally.
int RunJob(Run& run, const std::vector<std::string>& argv, std::string& output, int seconds);
// Waits, reading every terminal and pipe and ending tasks, until `finished`
// is set: no state machine moves on meanwhile.
void ServeUntil(Run& run, const bool& finished);
void WatchJob(Run& run, Job* job);  // the loop reads and reaps it from now on
// What the loop calls, in the order given: on every pass, also inside a
// wait that moves no state machine on (I/O that must go on); and on the
// passes of the outermost loop only (a state machine's next move).
void OnEveryPass(Run& run, std::function<void()> call);
void OnOuterPass(Run& run, std::function<void()> call);
// The last line of a program's output, without its line end and trailing
// blanks: what a one-line problem report quotes.
std::string LastLine(const std::string& text);
void ForgetJob(Run& run, Job* job);

// --- hosts: here, or reached with ssh (hosts.cpp) ---
// A host's way to the start, one step at a time: what ssh's configuration
// says, the connection (which is also its lifeline, see hosts.cpp), the
// programs copied there, the check that they run; then its copies start.
enum HostStep { HS_CONFIG, HS_CONNECT, HS_COPY, HS_COPY_OLD, HS_CHECK, HS_READY, HS_FAILED };
struct Host {
    std::string name;         // "" here, else [USER@]HOST as given
    std::string problem;      // why it cannot be used
    std::string controlPath;  // our multiplexed connection, "" when the user's own is used
    std::string binDir;       // where the programs are on that host
    std::string home;         // its home directory (for relative paths), "" here
    std::string display;      // the host's own X display that TarvelW copies share, "" none
    TaskEnd stepEnd;          // how the last step ended, once stepEnded
    bool stepEnded = false;   // the step now running has ended: the host moves on
    Job lifeline;             // a session that lasts the run: while it is there, so are the copies
    double stepUntil = 0;     // HS_CONNECT: the deadline of the connection's first answer
    double lastEcho = 0;      // Now() when the lifeline last echoed a heartbeat
    double lastBeat = 0;
    double lostAt = 0;    // RunTime() when its loss was seen
    size_t echoFrom = 0;  // the lifeline's output read up to here
    HostStep step = HS_CONFIG;
    pid_t lifelinePid = -1;  // the lifeline's PID there
    bool reachable = true;   // false: every copy on it is named and skipped
    bool masterStarted = false;
    bool displayNoted = false;
    bool ownTimeout = false;  // the user's configuration sets no ConnectTimeout: we do
    bool lost = false;        // it stopped answering during the run
    bool used = false;        // a copy (or the probe) runs there
    bool closed = false;      // its connection is being ended: no loss
    // Lost, then reached anew once the copies had ended.
    bool answeredAgain = false;
};
Host& HostNamed(Run& run, const std::string& name);  // adds it when new
bool Remote(const Host& h);
// Quotes one word for a POSIX shell: the remote side must run exactly it.
std::string ShellQuote(const std::string& word);
// ssh's command line for `h`, up to and including the destination; `tty`
// asks for a terminal (-tt).
std::vector<std::string> SshArgs(Run& run, const Host& h, bool tty);
// Runs a shell command line on `h` (here: through /bin/sh) beside the loop;
// `done`, which may be empty, gets its exit code (-1 when it did not end
// normally or the host was lost, then at once) and its output.
void StartOn(Run& run, const Host& h, const std::string& command, double seconds,
             std::function<void(int, const std::string&)> done);
// The remote command line that runs `words` (already quoted) in place of its
// shell: it says its PID first ("tarvelrun-pid N"), and a watchdog beside it
// ends it when the host's lifeline goes (the driver is gone or cannot be
// reached) or after `limit` seconds.
std::string RemoteExec(const Host& h, const std::string& words, int limit);
// How long a remote program of this run may live at most.
int RemoteLimit(const Run& run);
// Sets every host on its way: connection, --install, the checks that every
// program a host needs exists and runs there and that every test path's
// folder exists. The loop moves them on (AdvanceHost); copies that cannot
// run get their problem line. False when --install was given a bad folder.
// A host made here is the loop's from then on: it reads the host's
// lifeline, sends a heartbeat a second down it on every pass (also inside
// a step that waits for itself), and moves the host on (AdvanceHost).
bool StartHosts(Run& run);
bool HostsSettled(const Run& run);
// A host whose lifeline ended during the run: named, its copies told.
std::string LostLine(const Host& h, const std::string& what);
// Every lost host tried once more on a new connection when the copies have
// ended, all at once, each for 5 s: one that answers (a cable pulled for a
// while) is reached again from then on, each request on a connection of
// its own, and is marked answeredAgain.
void RetryLostHosts(Run& run);
void CloseHosts(Run& run);  // ends our connections, all hosts at once

// --- the copies ---
enum Phase { PH_IDLE, PH_ASKING, PH_TESTING, PH_ENDING, PH_DONE };
struct Copy {
    CopyResult r;
    Host* host = nullptr;
    Job proc;               // the program here, or the ssh that runs it there
    Job script;             // TarvelW: the user script now running for it
    Job xvfb;               // TarvelW: its own Xvfb (here), or the ssh session that keeps it (there)
    std::string logText;    // its log, once read
    std::string display;    // TarvelW: the display it runs on
    std::string remoteLog;  // a remote copy's log, fetched at the end
    size_t from = 0;        // the dialogue has read the terminal up to here
    size_t screenFrom = 0;  // the screen reader has read up to here
    double stepSince = 0;
    double testSince = 0;  // Now() when its test began (the ID taken, the window set up)
    double endedNow = 0;   // Now() when it ended
    double askedAt = -1;   // when it was asked to end (Now())
    int kind = -1;         // 0 TarvelD, 1 TarvelO, 2 TarvelW
    Phase phase = PH_IDLE;
    int step = 0;          // the next question to answer
    pid_t remotePid = -1;  // the program's own PID on its host (here: proc.pid)
    pid_t xvfbPid = -1;    // TarvelW there: its Xvfb's PID there
    bool sawScreen = false;
    bool sawVersionWarning = false;
    bool termSent = false, killSent = false;
    bool haveLog = false;
    bool scriptRunning = false;
    bool stopWanted = false;  // TarvelW: File > Exit waits for another script on its display
    bool remoteLogFetched = false;
    bool logFetchStarted = false;
};

// A probe beside the copies, on a side file next to their test file (probes.cpp).
struct SideProbe {
    Host* host = nullptr;
    std::string side, writer;
    bool rolled = false;  // gave its roll-call line
    RollCallResult roll;
    bool shared = true;  // in the largest group of probes that saw each other
    Job job;
    pid_t remotePid = -1;
    double startedNow = 0;
    bool started = false;
    bool killed = false;       // did not end when asked
    bool stuck = false;        // not gone even when killed
    bool rollIoError = false;  // its roll call failed on a read, write or flush of the side file
    bool idle = false;         // no copy beside it came to run its test
    bool answered = false;     // the probe itself answered the roll call, whatever it said
    std::string problem;
    std::string kept;  // its output but for the progress lines already read
};
struct ProbeState {
    std::deque<SideProbe> probes;  // a deque: the loop keeps pointers to their jobs
    bool rollCalled = false;
    std::string token;     // this run's, in the side file's roll-call area
    std::string otherRun;  // what a probe found of another run on the same file
    bool sideFilesRemoved = false;
    bool progressRead = false;  // the loop reads the probes' progress lines
    // What the progress lines showed while the run went on.
    SequenceSet written;
    SequenceOwners owners;  // who wrote them, by the probe's place in `probes`
    long long writtenTwice = 0;
    double firstWrittenTwice = -1;  // seconds from the start of the run
};

// The loop's own (loop.cpp).
struct LoopState {
    std::vector<Job*> watched;
    std::list<Task> tasks;
    std::vector<std::function<void()>> everyPass, outerPass;
    int depth = 0;
};

struct LeftSignature {
    std::string path, signature;
};

struct Run {
    RunSettings settings;
    std::vector<Copy> copies;
    std::deque<Host> hosts;              // a deque: copies keep pointers into it
    std::vector<std::string> judgeLogs;  // --judge: the logs, in command-line order
    double start = 0;                    // Now() at the start of the run, 0 before
    double endAsked = 0;                 // Now() when the copies were asked to end, 0 before
    LoopState loop;
    // hosts.cpp: our connections' folder, the files --install copies, the
    // masters asked to exit that have not answered (an answer that comes
    // after CloseHosts gave up still lands here).
    std::string controlDir;
    std::vector<std::string> installFiles;
    int closing = 0;
    ProbeState probe;
    // collect.cpp: the signatures the look before the start found, and
    // what it said and could not look at.
    std::vector<LeftSignature> leftBefore;
    std::vector<std::string> beforeLines;
    // progress.cpp: the live line.
    bool progressShown = false;
    double lastShown = 0, lastTotal = -1, lastAt = 0;
    int terminal = -1;  // standard output is one: 1, not: 0, not looked yet: -1
    // kernel.cpp: each host's kernel log before the run, or why it was not read.
    std::map<const Host*, std::string> kernelBefore, kernelProblemBefore;
    // console.cpp: Wine's server of the prefix, started by this run.
    bool wineNoted = false, ownWineServer = false;
    // main.cpp: remote logs being fetched; the copy that makes a new test
    // file while the others are held back (-1 none), since when.
    int fetching = 0;
    int makerIndex = -1;
    double makerSince = 0;
};
std::string CopyName(const Copy& c);                  // "copy 2 (TarvelO OS2LAB on pc4)"
const char* Prefix(int kind);                         // "DOS", "OS2", "WIN"
std::string ProgramPath(Run& run, const Copy& c);     // on its host (hosts.cpp)
std::string ToolPath(const char* name);               // a script of the source tree's tools/
std::string UserScriptPath(Run& run, const Host& h);  // tools/tarvelw-user.sh on that host

// Windows copies under Wine (console.cpp): the command line that starts
// one, the words Wine is given in its environment, a path as the Windows
// program must be given it (Z:\...), and Wine's server of the prefix ended
// when this run started it.
std::vector<std::string> WineArgv(Run& run, const Copy& c);
std::vector<std::string> WineEnv(Run& run);
std::string WinePathOf(const std::string& path);
void NoteWineServer(Run& run);  // before the first Windows copy starts
void EndWineServer(Run& run);   // after the last one ended

// settings.cpp
// Parses the command line into `settings` and `copies`; returns -1 to go
// on, else the exit status (help, version, a bad argument).
int ParseArguments(Run& run, int argc, char** argv);
// PROGRAM[=ID][@[USER@]HOST][:TESTPATH]; false with `why` when it does not parse.
struct CopyArg {
    std::string program, id, host, testPath;
    bool haveId = false;
};
bool ParseCopyArg(const std::string& text, CopyArg& out, std::string& why);
// The warning before the start for a mix of copies that starves one of them
// by design, "" for none.
std::string StarvingMixWarning(const std::vector<Copy>& all);

// console.cpp: TarvelD and TarvelO on a terminal, here or over ssh -tt.
// The copy is the loop's from then on: its jobs read, its dialogue moved on.
void AttendConsole(Run& run, Copy& c);
void StartConsole(Run& run, Copy& c);
void TypeKeys(Copy& c, const std::string& keys);
void AskConsoleToEnd(Copy& c);
std::string DescribeStatus(int status);  // "exit code 1", "killed by signal ..."

// windowed.cpp: TarvelW through tools/tarvelw-user.sh.
// Its Xvfb as soon as its host answers, while the programs are still being
// copied and checked; ended again when the copy cannot run.
void AttendWindowed(Run& run, Copy& c);  // as AttendConsole
void PrepareWindowed(Run& run, Copy& c);
void DropWindowed(Run& run, Copy& c);
void StartWindowed(Run& run, Copy& c);
void StopWindowed(Run& run, Copy& c);

// screen.cpp: the running screen, read every second.
void ReadScreens(Copy& c);
// Parses every complete screen report in `text` from `from` on; each gives
// a sample. `from` moves past what was read.
int ParseScreens(const std::string& text, size_t& from, std::vector<ScreenSample>& out, double t);

// copylog.cpp: a copy's log read back after the run, its statistics block parsed.
void ReadLog(Copy& c);

// collect.cpp: each copy's result from what the driver saw of it; the look
// at the test files before the copies start (local paths).
void CheckTestFilesBefore(Run& run);
// Reads the start of a test file in a child process bounded in time, and
// judges it (a file that is not there, or a share that does not answer, is
// named only when it cannot be read).
std::string CheckTestFileBefore(Run& run, const std::string& path, std::string& left);
void CollectResults(Run& run, RunResult& result);

// progress.cpp
void ShowProgress(Run& run, bool final);

// probe wiring (probes.cpp)
// Before any copy starts: shows which copies share one test file (the
// probes' roll call through the side file), and claims the file for this
// run. StartProbes does it when it was not done.
void RollCall(Run& run);
// After the roll call: what another run that is testing the same file
// says of itself ("another run (started HH:MM:SS on HOST) is testing this
// file", with the path before it); "" when none was met.
std::string OtherRun(const Run& run);
// Every host of the roll call looks at the test file beside its side file
// for up to `seconds`: "" when each saw it whole, else who saw what.
std::string TestFileUnseen(Run& run, int seconds);
// A line for the run's "before the run" notes (collect.cpp).
void AddBeforeLine(Run& run, const std::string& line);
// Removes the side files this run made, through any host that still
// reaches them; CollectProbes does it at the end.
void RemoveSideFiles(Run& run);
void StartProbes(Run& run);
void StopProbes(Run& run);
void CollectProbes(Run& run, ProbeRun& out);
// Reads the probes' progress lines; the loop calls it on every pass once
// the probes started.
void ReadProbeProgress(Run& run);

// The one loop: reads every terminal and pipe for up to `ms` milliseconds,
// reaps children, ends the tasks that are over, calls what it was given to
// call. Called inside a step of its own (RunJob), it does only the I/O.
void Pump(Run& run, int ms);

// --- the workstations' kernel logs (kernel.cpp) ---
// What a kernel log line says of a lock: KERNEL_LOST where the kernel
// dropped one its caller still holds, KERNEL_FAILED where a lock request
// failed on the share, KERNEL_NONE for anything else. `message` gets the
// line without its time stamp.
enum KernelWord { KERNEL_NONE, KERNEL_LOST, KERNEL_FAILED };
KernelWord KernelLockLine(const std::string& line, std::string& message);
// What a host's kernel said of locks between two reads of its log (`before`
// may have lost its oldest lines to the ring by `after`) into `log`.
void KernelLockLines(const std::string& before, const std::string& after, KernelLog& log);
// Every host used: its kernel log read before the copies start, and again
// after they end (each read bounded in time, all hosts at once).
void ReadKernelLogsBefore(Run& run);
void ReadKernelLogsAfter(Run& run, RunResult& result);

#endif
