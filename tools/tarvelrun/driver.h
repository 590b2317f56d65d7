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
#include <string>
#include <vector>

#include "tools/tarvelrun/remote.h"
#include "tools/tarvelrun/run.h"
#include "tools/tarvelrun/verdict.h"

// --- the clock and messages (main.cpp) ---
double Now();  // monotonic seconds
// Seconds from the start of the run (see run.h); 0 before it.
double RunTime();
void Note(const std::string& text);  // "tarvelrun: TEXT" on stderr unless --quiet
extern double runStart;              // Now() at the start of the run, 0 before
extern double endAsked;              // Now() when the copies were asked to end, 0 before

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
void SignalGroup(const Job& job, int sig);  // to the child and all it started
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
// A step that runs beside the loop: after it ends, or is killed at its
// deadline, `done` gets its exit code (-1 when it did not exit normally or
// ran out of time) and its output.
struct Task {
    Job job;
    double deadline = 0, seconds = 0;
    bool timedOut = false;
    const void* owner = nullptr;  // the host it runs on, for EndTasksOf
    std::function<void(int, const std::string&)> done;
};
void StartTask(const std::vector<std::string>& argv, double seconds,
               std::function<void(int, const std::string&)> done, const void* owner = nullptr);
// Kills the steps of `owner` now: they end on the next pass, as if out of time.
void EndTasksOf(const void* owner);
// Runs argv to its end, or kills it after `seconds`; every terminal is read
// meanwhile, but no state machine moves on. For the steps after the run;
// returns its exit code, -1 when it did not exit normally.
int RunJob(const std::vector<std::string>& argv, std::string& output, int seconds);
void WatchJob(Job* job);  // the loop reads and reaps it from now on
// The last line of a program's output, without its line end and trailing
// blanks: what a one-line problem report quotes.
std::string LastLine(const std::string& text);
void ForgetJob(Job* job);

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
    Job job;                  // the step now running
    Job lifeline;             // a session that lasts the run: while it is there, so are the copies
    double stepUntil = 0;     // its deadline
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
extern std::deque<Host> hosts;             // a deque: copies keep pointers into it
Host& HostNamed(const std::string& name);  // adds it when new
bool Remote(const Host& h);
// Quotes one word for a POSIX shell: the remote side must run exactly it.
std::string ShellQuote(const std::string& word);
// ssh's command line for `h`, up to and including the destination; `tty`
// asks for a terminal (-tt).
std::vector<std::string> SshArgs(const Host& h, bool tty);
// Runs a shell command line on `h` (here: through /bin/sh) and collects its
// output; returns its exit code, -1 when it did not end normally or the host
// was lost (then at once).
int RunOn(const Host& h, const std::string& command, std::string& output, int seconds);
// The same beside the loop; `done` may be empty.
void StartOn(const Host& h, const std::string& command, double seconds,
             std::function<void(int, const std::string&)> done);
// The remote command line that runs `words` (already quoted) in place of its
// shell: it says its PID first ("tarvelrun-pid N"), and a watchdog beside it
// ends it when the host's lifeline goes (the driver is gone or cannot be
// reached) or after `limit` seconds.
std::string RemoteExec(const Host& h, const std::string& words, int limit);
// How long a remote program of this run may live at most.
int RemoteLimit();
// Sets every host on its way: connection, --install, the checks that every
// program a host needs exists and runs there and that every test path's
// folder exists. The loop moves them on (AdvanceHost); copies that cannot
// run get their problem line. False when --install was given a bad folder.
bool StartHosts();
void AdvanceHost(Host& h);
// A heartbeat a second down the lifeline, on every pass of the loop (also
// inside a step that waits for itself).
void Heartbeat(Host& h);
bool HostsSettled();
// A host whose lifeline ended during the run: named, its copies told.
std::string LostLine(const Host& h, const std::string& what);
// Every lost host tried once more on a new connection when the copies have
// ended, all at once, each for 5 s: one that answers (a cable pulled for a
// while) is reached again from then on, each request on a connection of
// its own, and is marked answeredAgain.
void RetryLostHosts();
void CloseHosts();  // ends our connections, all hosts at once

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
extern std::vector<Copy> copies;
extern RunSettings settings;
std::string CopyName(const Copy& c);     // "copy 2 (TarvelO OS2LAB on pc4)"
const char* Prefix(int kind);            // "DOS", "OS2", "WIN"
std::string ProgramPath(const Copy& c);  // on its host

// Windows copies under Wine (console.cpp): the command line that starts
// one, the words Wine is given in its environment, a path as the Windows
// program must be given it (Z:\...), and Wine's server of the prefix ended
// when this run started it.
std::vector<std::string> WineArgv(const Copy& c);
std::vector<std::string> WineEnv();
std::string WinePathOf(const std::string& path);
void NoteWineServer();  // before the first Windows copy starts
void EndWineServer();   // after the last one ended

// settings.cpp
extern std::vector<std::string> judgeLogs;  // --judge: the logs, in command-line order
// Parses the command line into `settings` and `copies`; returns -1 to go
// on, else the exit status (help, version, a bad argument).
int ParseArguments(int argc, char** argv);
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
void StartConsole(Copy& c);
void TypeKeys(Copy& c, const std::string& keys);
void AdvanceConsole(Copy& c);  // answers the next question, watches the start
void AskConsoleToEnd(Copy& c);
std::string DescribeStatus(int status);  // "exit code 1", "killed by signal ..."

// windowed.cpp: TarvelW through tools/tarvelw-user.sh.
// Its Xvfb as soon as its host answers, while the programs are still being
// copied and checked; ended again when the copy cannot run.
void PrepareWindowed(Copy& c);
void DropWindowed(Copy& c);
void StartWindowed(Copy& c);
void AdvanceWindowed(Copy& c);
void StopWindowed(Copy& c);
std::string ToolPath(const char* name);     // a script of the source tree's tools/
std::string UserScriptPath(const Host& h);  // tools/tarvelw-user.sh on that host

// screen.cpp: the running screen, read every second.
void ReadScreens(Copy& c);
// Parses every complete screen report in `text` from `from` on; each gives
// a sample. `from` moves past what was read.
int ParseScreens(const std::string& text, size_t& from, std::vector<ScreenSample>& out, double t);

// logs.cpp: the statistics block and the signs in the hex dumps.
void ReadLog(Copy& c);
struct LogSign {
    int kind;            // CNT_UNEXPECTED, CNT_MISPLACED, CNT_SECOND_LOCK, CNT_READBACK
    long long ordinal;   // the n-th of its kind in this log
    long long stamp;     // time_t of the line at or before it, -1 none
    std::string record;  // CNT_UNEXPECTED: record A as read (80 bytes), "" when short
};
struct LogSigns {
    long long counted[COUNTER_COUNT] = {};    // signs of each kind found in the log
    long long explained[COUNTER_COUNT] = {};  // of those, explained by forced errors
    std::vector<LogSign> unexplained;         // the others, in log order
    long long ioLines = 0;                    // lines of failed reads, writes, seeks, unlocks, repairs
    long long flushLines = 0;                 // lines of failed write-outs, which no counter counts
    long long firstIoStamp = -1;              // time_t of the first of either, -1 none
    long long lines[COUNTER_COUNT] = {};      // event lines written where each counter was bumped
    std::string versionLine;                  // its "Database version error..." line's message, "" none
    std::string versionRead;      // what that error's dump shows was read (all guard pattern: nothing)
    bool versionAfterIo = false;  // that error came right after a failed read's line: the same read
};
// What the reading of a log does with an event line (its text after the
// stamp): every text the programs write has a role but LINE_UNREAD.
enum LineRole {
    LINE_UNREAD = 0,      // none of the programs' texts
    LINE_START,           // a start, abort or end line: where a run of the log begins and ends
    LINE_SETTING,         // a setting of the run (second locks, forced errors, file, ID)
    LINE_FAILED_REQUEST,  // the share failed a request: failed I/O, SHARE I/O FAILED
    LINE_SIGN,            // a sign of broken locking
    LINE_FORCED,          // a forced error: the signs it explains are not counted
    LINE_CONTENTION,      // a cycle without the lock: held against the block's count
    LINE_VERSION,         // the version warning: the copy stopped there
};
// `counter`, when given, gets the counter whose bump wrote the line, -1 none.
LineRole RoleOfLine(const std::string& msg, int* counter = nullptr);
// Where each run of a log (LF line ends) begins, in order; never empty.
std::vector<size_t> RunStarts(const std::string& log);
// Reads the signs of broken locking out of a log's lines and dumps; with
// forced errors on, sorts out the ones those explain. `signature` is the
// copy's own (its forced lock error read-back has a known length).
LogSigns FindSigns(const std::string& log, bool forceErrors, const std::string& signature);
// The final statistics block; false when it is missing or short.
bool ParseStatistics(const std::string& log, long long counters[COUNTER_COUNT]);

// collect.cpp: each copy's result from what the driver saw of it; the look
// at the test files before the copies start (local paths).
void CheckTestFilesBefore();
void CollectResults(RunResult& run);

// collect.cpp, for --judge: each copy's result from its log alone (`logs`
// in the order of run.copies, line ends as LF), times in seconds from the
// latest first stamp of them all; the signs a copy that died in its cycle
// left in record A and another read are named in run.explained.
void CollectFromLogs(RunResult& run, const std::vector<std::string>& logs);

// judge.cpp: tarvelrun --judge LOG...
int JudgeLogs();
// The table on stdout, then --json and --report, for a run and for --judge
// alike. What could not be written is said on stderr; a table that did not
// get out leaves the status as it is (its verdict is in the files).
// Returns the exit status: the run's, or at least EXIT_INCOMPLETE when the
// --json or --report file could not be written.
int TellResults(const RunResult& run);
// Before anything starts: the --json and --report targets can be written
// (false: the problem said on stderr).
bool CheckResultTargets();

// verdict.cpp: reads only the RunResult.
void Judge(RunResult& run);
// PrintTable and CounterShortName: verdict.h.

// progress.cpp
void ShowProgress(bool final);

// probe wiring (probes.cpp)
// Before any copy starts: shows which copies share one test file (the
// probes' roll call through the side file), and claims the file for this
// run. StartProbes does it when it was not done.
void RollCall();
// After the roll call: what another run that is testing the same file
// says of itself ("another run (started HH:MM:SS on HOST) is testing this
// file", with the path before it); "" when none was met.
std::string OtherRun();
// Every host of the roll call looks at the test file beside its side file
// for up to `seconds`: "" when each saw it whole, else who saw what.
std::string TestFileUnseen(int seconds);
// A line for the run's "before the run" notes (collect.cpp).
void AddBeforeLine(const std::string& line);
// Removes the side files this run made, through any host that still
// reaches them; CollectProbes does it at the end.
void RemoveSideFiles();
void StartProbes();
void StopProbes();
void CollectProbes(ProbeRun& out);
// Reads the probes' progress lines; Pump calls it.
void ReadProbeProgress();

// The one loop: reads every terminal and pipe for up to `ms` milliseconds,
// reaps children, ends the remote steps past their deadline, moves every
// host and copy on. Called inside a step of its own (RunJob), it does only
// the I/O.
void Pump(int ms);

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
void ReadKernelLogsBefore();
void ReadKernelLogsAfter(RunResult& run);

#endif
