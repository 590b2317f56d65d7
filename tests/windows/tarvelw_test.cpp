// TarvelW as a whole on the scripted backend: start-up and its cancel
// paths, the option checks, the settings lines, opening and creating the
// test file, the window text, the ways the test ends and the version check.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/engine.h"
#include "log/log.h"
#include "os/host/host.h"
#include "os/host/syscalls.h"
#include "tests/windows/harness.h"
#include "windows/tarvelw.h"

using Lines = std::vector<std::string>;

// The defaults let a step name only what its action needs. For HL_CHOOSE a null text means that
// the user cancels the chooser; for HL_WAIT and HL_CALL the function is what counts.
static HeadlessStep Step(int action, const char* dialog = nullptr, int id = 0, const char* text = nullptr,
                         int (*fn)(void) = nullptr) {
    return {action, dialog, id, text, fn};
}

// Takes the first list by value, so the caller's list stays as it was and calls can be nested.
static std::vector<HeadlessStep> Then(std::vector<HeadlessStep> steps,
                                      const std::vector<HeadlessStep>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Conditions such as this one read the running program's own globals; HL_WAIT holds the script
// until they return nonzero.
static int HundredLoops(void) { return loopCount >= 100; }
// The first window line stays empty until the first report has been put together.
static int Reported(void) { return windowText[0][0] != 0; }

// The file dialogs open in the directory the program runs in (the run's
// own), so the default names come back as full paths there.
static Lines SettingsLines(const TempDir& dir, const char* second, const char* random, const char* id) {
    // The id is expected as the log shows it, with WIN before what was typed: "ALICE" is logged as
    // "WINALICE".
    return {"Lockfile name: " + dir.File("locktst.lck"), "Logfile name: " + dir.File("Tarvel.log"),
            std::string("Second lock testing: ") + second, std::string("Random error generation: ") + random,
            std::string("Workstation ID: ") + id};
}

// A log with fewer than n lines comes back whole, so the comparison then fails and prints what
// there is.
static Lines FirstLines(const std::string& log, size_t n) {
    Lines all = LogLines(log);
    if (all.size() > n) all.resize(n);
    return all;
}

// ---------------------------------------------------------------- start-up

TEST(TarvelWStartUp, DialogsInOrderThenSettingsAndANewTestFile) {
    struct Case {
        bool second, random;
        const char* secondText;
        const char* randomText;
    } cases[] = {
        {false, false, "Off", "Off"},
        {true, false, "On", "Off"},
        {true, true, "On", "On"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.secondText) + "/" + c.randomText);
        TempDir dir;
        TarvelWRun run = RunTarvelW(
            dir, Then(StartUp("ALICE", c.second, c.random),
                      {Step(HL_WAIT, nullptr, 0, nullptr, HundredLoops), Step(HL_MENU, nullptr, IDM_EXIT)}));
        EXPECT_EQ(run.status, 0);
        const std::string& d = dir.path;
        EXPECT_EQ(
            run.transcript,
            // 80 letters of 8 pixels and one of 16 wide; 26 lines 20 pixels apart,
            // a 16-pixel one and the 20-pixel menu high: all of it on 800 x 600.
            (Lines{"window \"TarvelW\"", "sized \"TarvelW\" 656 x 556", "dialog AboutBox \"About TarvelW\"",
                   "closed AboutBox", "dialog FileOpen \"Lock File Path\"",
                   "chooser \"Lock File Path\" in " + d + " name locktst.lck",
                   "ask \"Lock File Path\" " + d + "/locktst.lck|This file does not exist.|Create the file?",
                   "closed FileOpen", "dialog FileOpen \"Log File Path\"",
                   "chooser \"Log File Path\" in " + d + " name Tarvel.log",
                   "ask \"Log File Path\" " + d + "/Tarvel.log|This file does not exist.|Create the file?",
                   "closed FileOpen", "dialog OptionsBox \"Option Settings\"", "closed OptionsBox",
                   "destroyed \"TarvelW\""}));
        EXPECT_EQ(FirstLines(run.log, 5), SettingsLines(dir, c.secondText, c.randomText, "WINALICE"));
        EXPECT_EQ(ReadBytes(dir.File("locktst.lck")), ReferenceBytes("v1.10"));
        Lines block = FinalBlockOf(run.log);
        ASSERT_EQ(block.size(), 25u);
        EXPECT_EQ(block[1], "Signature: \"WINALICE\"");
        EXPECT_EQ(block.back(), "TarvelW v1.10 Revision 1 END");
    }
}

TEST(TarvelWStartUp, CancelEndsWithMinusOneBeforeAnythingIsTouched) {
    // In an answer step 1 agrees to create the file and 0 refuses. The second script agrees for
    // the test file and cancels only at the log file.
    std::vector<std::vector<HeadlessStep>> scripts = {
        {Step(HL_PRESS, "AboutBox", IDOK), Step(HL_CHOOSE, "Lock File Path", 0, nullptr)},
        {Step(HL_PRESS, "AboutBox", IDOK), Step(HL_CHOOSE, "Lock File Path", 0, ""),
         Step(HL_ANSWER, nullptr, 1), Step(HL_CHOOSE, "Log File Path", 0, nullptr)},
        // Refusing to create sends the user back to the chooser.
        {Step(HL_PRESS, "AboutBox", IDOK), Step(HL_CHOOSE, "Lock File Path", 0, ""),
         Step(HL_ANSWER, nullptr, 0), Step(HL_CHOOSE, "Lock File Path", 0, nullptr)},
    };
    for (size_t i = 0; i < scripts.size(); i++) {
        SCOPED_TRACE(i);
        TempDir dir;
        TarvelWRun run = RunTarvelW(dir, scripts[i]);
        // The program ends with -1, of which an exit status keeps the low eight bits: 255.
        EXPECT_EQ(run.status, 255);
        // Neither file may exist, even where the user had agreed to create the test file: the
        // answer alone creates nothing, and the files are made only after the dialogs.
        EXPECT_FALSE(access(dir.File("Tarvel.log").c_str(), F_OK) == 0);
        EXPECT_FALSE(access(dir.File("locktst.lck").c_str(), F_OK) == 0);
    }
}

TEST(TarvelWStartUp, AboutBoxEndsWithEscapeAndClose) {
    for (int action : {HL_ESCAPE, HL_CLOSE}) {
        TempDir dir;
        TarvelWRun run =
            RunTarvelW(dir, {Step(action, "AboutBox"), Step(HL_CHOOSE, "Lock File Path", 0, nullptr)});
        EXPECT_EQ(run.status, 255);
        ASSERT_GE(run.transcript.size(), 5u);
        EXPECT_EQ(run.transcript[3], "closed AboutBox");
    }
}

// ---------------------------------------------------------------- options

static const char thirtyFive[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";

TEST(TarvelWOptions, IdMustHaveOneToThirtyCharactersAndEscapeActsAsOk) {
    std::vector<HeadlessStep> steps = StartUp("", false, false);
    steps.pop_back();  // the OK comes below, after the refusals
    steps.pop_back();  // nothing typed
    steps =
        Then(steps, {
                        Step(HL_PRESS, "OptionsBox", IDOK),  // empty: one beep
                        Step(HL_ESCAPE, "OptionsBox"),       // Escape validates the same way
                        Step(HL_CLOSE, "OptionsBox"),        // and so does Close
                        Step(HL_SETTEXT, "OptionsBox", IDC_WORKSTATION, thirtyFive + 4),  // 31: three beeps
                        Step(HL_PRESS, "OptionsBox", IDOK),
                        Step(HL_TYPE, "OptionsBox", IDC_WORKSTATION, thirtyFive),  // the control keeps 30
                        Step(HL_TICK, "OptionsBox", IDC_RANDOMERRORS),
                        Step(HL_ESCAPE, "OptionsBox"),
                        Step(HL_MENU, nullptr, IDM_EXIT),
                    });
    TempDir dir;
    TarvelWRun run = RunTarvelW(dir, steps);
    EXPECT_EQ(run.status, 0);
    // Drops everything before the options dialog. If that never opened, the range is empty and the
    // comparison below fails.
    Lines seen(
        std::find(run.transcript.begin(), run.transcript.end(), "dialog OptionsBox \"Option Settings\""),
        run.transcript.end());
    // Six beeps: one for each of the three tries with an empty id, and three for the one try with
    // 31 characters. The dialog closes only after the last Escape, when the id fits.
    EXPECT_EQ(seen, (Lines{"dialog OptionsBox \"Option Settings\"", "beep 64", "beep 64", "beep 64",
                           "beep 64", "beep 64", "beep 64", "closed OptionsBox", "destroyed \"TarvelW\""}));
    // The typed 35 characters were cut to 30, the letters A to Z and 1234, and WIN was put in
    // front. The tick made before Escape counts too, so random errors are on.
    EXPECT_EQ(FirstLines(run.log, 5), SettingsLines(dir, "Off", "On", "WINABCDEFGHIJKLMNOPQRSTUVWXYZ1234"));
}

// ---------------------------------------------------------------- the test file

TEST(TarvelWTestFile, ExistingFilesAreUsedOrRefusedByTheirVersion) {
    // A version with a trailing blank counts as the same version. Another number, or a file with
    // nothing in it, ends the program with status 1, each with its own line in the log.
    struct Case {
        const char* name;
        std::string contents;
        int status;
        const char* versionLine;  // null when the test runs normally
    } cases[] = {
        {"console-made", ReferenceBytes("v1.10 "), 0, nullptr},
        {"another version", ReferenceBytes("v1.20"), 1, "Database version error comparing version"},
        {"empty", "", 1, "Database version error: Read()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir.File("locktst.lck"), c.contents);
        // The last argument of StartUp is true where the test has put locktst.lck in place
        // beforehand, so that no question about creating it is expected.
        std::vector<HeadlessStep> steps =
            Then(StartUp("BOB", true, false, true),
                 {Step(HL_PRESS, "VersionErrorBox", IDOK), Step(HL_MENU, nullptr, IDM_EXIT)});
        // The last two steps are the press in VersionErrorBox and the exit. Taking out the one
        // before the last leaves the exit, as no such box opens for a matching file.
        if (c.versionLine == nullptr)  // no warning comes
            steps.erase(steps.end() - 2);
        TarvelWRun run = RunTarvelW(dir, steps);
        EXPECT_EQ(run.status, c.status);
        Lines log = LogLines(run.log);
        // The five settings lines and at least one more; the iterators below start at the sixth
        // line.
        ASSERT_GE(log.size(), 6u);
        EXPECT_EQ(Lines(log.begin(), log.begin() + 5), SettingsLines(dir, "On", "Off", "WINBOB"));
        if (c.versionLine == nullptr) {
            EXPECT_EQ(ReadBytes(dir.File("locktst.lck")), c.contents);  // the blank stays
            EXPECT_EQ(FinalBlockOf(run.log).size(), 25u);
            continue;
        }
        // The version line, then the 17 bytes of the guard dumped in two
        // rows and the empty line, and nothing after.
        auto at = std::find(log.begin() + 5, log.end(), c.versionLine);
        ASSERT_NE(at, log.end()) << run.log;
        EXPECT_EQ(log.end() - at, 1 + 2 + 1) << run.log;
        // A refused file ends the program before any testing, so there is no block of counters.
        EXPECT_EQ(FinalBlockOf(run.log).size(), 0u);
        EXPECT_NE(
            std::find(run.transcript.begin(), run.transcript.end(), "dialog VersionErrorBox \"Warning!\""),
            run.transcript.end());
    }
}

// A test file that TarvelW made and could not fill (every write to it
// fails, as on a full disk) is deleted again, so that no copy after it
// refuses it for its missing version record.
static std::string fullDir;  // every file in it but the log is on a full disk

// Stands in for write while the program runs. It finds the path behind the descriptor, refuses the
// write if that is a test file, and passes all others on, so that the log can still tell what
// happened.
static ssize_t FullForTestFiles(int fd, const void* buffer, size_t size) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Descriptors 0 to 2 are not looked up and so are never refused. readlink adds no terminating
    // zero, hence the string is built from the length it returns.
    ssize_t n = fd > 2 ? readlink(link, target, sizeof target - 1) : -1;
    std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    // rfind with position 0 asks whether the name starts with the directory. The added slash keeps
    // /tmp/a from matching /tmp/ab/t.lck.
    if (name.rfind(fullDir + "/", 0) == 0 && name.find(".log") == std::string::npos) {
        // The caller sees what a real write gives on a full disk: -1 and ENOSPC.
        errno = ENOSPC;
        return -1;
    }
    return reinterpret_cast<HostSysWrite>(HostOriginalSyscall("write"))(fd, buffer, size);
}

TEST(TarvelWTestFile, ATestFileThatCannotBeFilledIsDeletedAgain) {
    TempDir dir;
    // Must be set before the replacement is installed, as that compares each path with it.
    fullDir = dir.path;
    std::vector<HeadlessStep> steps = {
        Step(HL_PRESS, "AboutBox", IDOK),   Step(HL_CHOOSE, "Lock File Path", 0, "t.lck"),
        Step(HL_ANSWER, nullptr, 1),        Step(HL_CHOOSE, "Log File Path", 0, ""),
        Step(HL_ANSWER, nullptr, 1),        Step(HL_TYPE, "OptionsBox", IDC_WORKSTATION, "C"),
        Step(HL_PRESS, "OptionsBox", IDOK),
    };
    ASSERT_EQ(HostSetSyscall("write", HostSyscallOf<HostSysWrite>(FullForTestFiles)), 0);
    TarvelWRun run = RunTarvelW(dir, steps);
    // Comes before the checks, since a failing ASSERT would leave the function with the
    // replacement still in place for the tests that follow.
    HostResetSyscalls();
    // 254 is -2 cut to eight bits, the end for a test file that could not be set up.
    EXPECT_EQ(run.status, 254);
    Lines log = LogLines(run.log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "TarvelW v1.10 Revision 1 ABORTED");
    // The handle number after the text can differ from run to run, so only the start of the line
    // is compared.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("RepairFile: write request failed writing record data: handle ", 0) == 0;
    })) << run.log;
    EXPECT_FALSE(std::filesystem::exists(dir.File("t.lck")));
}

TEST(TarvelWTestFile, UnopenableTestFileAbortsWithMinusTwo) {
    struct Case {
        const char* name;
        const char* typed;  // the name typed in the test file dialog
        const char* reason;
    } cases[] = {
        {"missing directory", "nowhere/t.lck", "No such file or directory"},
        // The exclusive create refuses to follow the link.
        {"created through a link into nowhere", "link.lck", "File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(symlink("nowhere/target.lck", dir.File("link.lck").c_str()), 0);
        std::vector<HeadlessStep> steps = {
            Step(HL_PRESS, "AboutBox", IDOK),   Step(HL_CHOOSE, "Lock File Path", 0, c.typed),
            Step(HL_ANSWER, nullptr, 1),        Step(HL_CHOOSE, "Log File Path", 0, ""),
            Step(HL_ANSWER, nullptr, 1),        Step(HL_TYPE, "OptionsBox", IDC_WORKSTATION, "C"),
            Step(HL_PRESS, "OptionsBox", IDOK),
        };
        TarvelWRun run = RunTarvelW(dir, steps);
        EXPECT_EQ(run.status, 254);
        Lines log = LogLines(run.log);
        Lines expected = SettingsLines(dir, "Off", "Off", "WINC");
        expected[0] = "Lockfile name: " + dir.File(c.typed);
        expected.push_back("TarvelW v1.10 Revision 1 ABORTED");
        EXPECT_EQ(log, expected);
        // Why, in a box before the window goes: its error line is never seen.
        ASSERT_GE(run.transcript.size(), 2u);
        EXPECT_EQ(run.transcript[run.transcript.size() - 2],
                  "tell \"Error!\" The lock file cannot be opened or created:||" + std::string(c.reason) +
                      ": " + dir.File(c.typed) + "||Check the path and restart the lock tester.");
        EXPECT_EQ(run.transcript.back(), "destroyed \"TarvelW\"");
    }
}

// Another copy holds the test file denied to everyone while it makes it:
// TarvelW waits that out as it waits for a held lock, and then runs.
static int sharingHolder = -1;
static long long heldSince;
// The bare file name works because the program runs in the test's own directory. The time is noted
// here so that the wait below counts from the moment of the denial.
static int HoldTheFileDenied(void) {
    sharingHolder =
        HostOpen("locktst.lck", HOST_READ | HOST_WRITE | HOST_DENY_READ | HOST_DENY_WRITE, nullptr);
    heldSince = HeadlessNowMs();
    return 0;
}
// Uses the backend's clock, in milliseconds, the same one that set heldSince.
static int HeldThreeSeconds(void) { return HeadlessNowMs() - heldSince > 3000; }
static int LetTheFileGo(void) {
    HostClose(sharingHolder, nullptr);
    return 0;
}

TEST(TarvelWTestFile, AFileBeingMadeByAnotherCopyIsWaitedFor) {
    TempDir dir;
    WriteBytes(dir.File("locktst.lck"), ReferenceBytes("v1.10"));
    std::vector<HeadlessStep> steps = StartUp("S", false, false, true);
    // Goes in before the last step, the OK of the options dialog. At that point the file dialogs
    // are done but the test file is not yet opened, so the program meets the denial at its first
    // opening.
    steps.insert(steps.end() - 1, Step(HL_CALL, nullptr, 0, nullptr, HoldTheFileDenied));
    // The hundred loops come after the release, so they show that the program really went on to
    // test and did not just survive the wait.
    steps = Then(steps, {Step(HL_WAIT, nullptr, 0, nullptr, HeldThreeSeconds),
                         Step(HL_CALL, nullptr, 0, nullptr, LetTheFileGo),
                         Step(HL_WAIT, nullptr, 0, nullptr, HundredLoops), Step(HL_MENU, nullptr, IDM_EXIT)});
    TarvelWRun run = RunTarvelW(dir, steps);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(FirstLines(run.log, 5), SettingsLines(dir, "Off", "Off", "WINS"));
    EXPECT_EQ(run.log.find("ABORTED"), std::string::npos) << run.log;
    EXPECT_EQ(FinalBlockOf(run.log).size(), 25u) << run.log;
}

TEST(TarvelWTestFile, TimerRefusedAtStartEndsWithMinusTwoAndNoBlock) {
    std::vector<HeadlessStep> steps = StartUp("T", false, false);
    // A lambda that captures nothing converts to the plain function pointer a step holds. It runs
    // before the last OK, so the refusal is in force when the test starts.
    steps.insert(steps.end() - 1, Step(HL_CALL, nullptr, 0, nullptr, [] {
                     HeadlessRefuseTimers(1);
                     return 0;
                 }));
    TempDir dir;
    TarvelWRun run = RunTarvelW(dir, steps);
    EXPECT_EQ(run.status, 254);
    // The whole log is compared: the five settings lines and nothing else, so here not even the
    // ABORTED line is written, unlike when the test file cannot be opened.
    EXPECT_EQ(LogLines(run.log), SettingsLines(dir, "Off", "Off", "WINT"));
}

// ---------------------------------------------------------------- the window

static int SetErrorLine(void) {
    // ErrorMsg puts the text for errno before its own, so EACCES makes the line "Permission
    // denied: the error line".
    errno = EACCES;
    ErrorMsg("the error line");
    return 0;
}
static int ErrorLineShown(void) { return windowText[ERROR_LINE][0] != 0; }
static int ErrorLineCleared(void) { return windowText[ERROR_LINE][0] == 0; }

TEST(TarvelWWindow, ReportLinesArePaintedAndTheNextReportClearsTheErrorLine) {
    TempDir dir;
    // Each wait comes before its HL_PAINTED, so that the window is recorded in a known state: with
    // a report, with the error line added, and after the next report has cleared it.
    TarvelWRun run =
        RunTarvelW(dir, Then(StartUp("ALICE", false, false),
                             {Step(HL_WAIT, nullptr, 0, nullptr, Reported), Step(HL_PAINTED),
                              Step(HL_CALL, nullptr, 0, nullptr, SetErrorLine),
                              Step(HL_WAIT, nullptr, 0, nullptr, ErrorLineShown), Step(HL_PAINTED),
                              Step(HL_WAIT, nullptr, 0, nullptr, ErrorLineCleared), Step(HL_PAINTED),
                              Step(HL_MENU, nullptr, IDM_EXIT)}));
    EXPECT_EQ(run.status, 0);
    // Three paints of the report: 24 lines each, the second with the error line.
    Lines painted;
    for (const std::string& line : run.transcript)
        if (line.rfind("painted ", 0) == 0) painted.push_back(line);
    // The first paint takes entries 0 to 23, the second 24 to 48 and the third 49 to 72.
    ASSERT_EQ(painted.size(), 24u + 25u + 24u);
    EXPECT_EQ(painted[0], "painted 0,0 TarvelW  v1.10  Revision 1");
    EXPECT_EQ(painted[1], "painted 0,20 Copyright (c) 2026 the Tarvel developers");
    EXPECT_EQ(painted[2], "painted 0,40 Signature: \"WINALICE\"");
    // Lines are 20 units apart. The next one is at 100 and not at 80, so the row between is empty
    // and gets no paint entry. A second is 1/60 = 0.0167 minutes, shown as 0.02.
    EXPECT_EQ(painted[3], "painted 0,60 Elapsed time   0.02 minutes");
    // Only the first 50 characters are compared, up to and including "= ", because the number of
    // loops differs between runs.
    EXPECT_EQ(painted[4].substr(0, 50), "painted 0,100 Number of loops                   = ");
    EXPECT_EQ(painted[23], "painted 0,480 Number of readback verify errors  = 0");
    // Entry 48 is the last of the second paint, so the error line is painted after the report, at
    // 520 / 20 = row 26.
    EXPECT_EQ(painted[48], "painted 0,520 Permission denied: the error line");
    EXPECT_EQ(painted[24 + 25 + 23], "painted 0,480 Number of readback verify errors  = 0");
}

// ---------------------------------------------------------------- the log

static int ReportedWithNotice(void) {
    // The loop count makes the script wait past the start of the test, so that a notice shown only
    // once at the beginning would not be enough.
    return windowText[0][0] != 0 && windowText[ERROR_LINE][0] != 0 && loopCount > 100;
}

// A log that cannot be written: one box says so before the test runs, the
// test runs on, and the error line names the log and why, also after the
// reports that clear other errors. Standard error gets nothing: a windowed
// program's is seen by nobody.
TEST(TarvelWLog, ALogThatCannotBeWrittenIsToldInABoxAndStaysOnTheErrorLine) {
    struct Case {
        const char* typed;
        const char* reason;
    } cases[] = {
        {"nodir/T.log", "No such file or directory"},
        {"/dev/full", "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TempDir dir;
        std::string path = c.typed[0] == '/' ? std::string(c.typed) : dir.File(c.typed);
        std::vector<HeadlessStep> steps = {
            Step(HL_PRESS, "AboutBox", IDOK),
            Step(HL_CHOOSE, "Lock File Path", 0, ""),
            Step(HL_ANSWER, nullptr, 1),
            Step(HL_CHOOSE, "Log File Path", 0, c.typed),
        };
        if (c.typed[0] != '/') steps.push_back(Step(HL_ANSWER, nullptr, 1));
        steps = Then(steps,
                     {Step(HL_TYPE, "OptionsBox", IDC_WORKSTATION, "L"), Step(HL_PRESS, "OptionsBox", IDOK),
                      Step(HL_WAIT, nullptr, 0, nullptr, ReportedWithNotice), Step(HL_PAINTED),
                      Step(HL_MENU, nullptr, IDM_EXIT)});
        TarvelWRun run = RunTarvelW(dir, steps);
        EXPECT_EQ(run.status, 0);
        std::string line = std::string(c.reason) + ": log file " + path;
        if (line.size() > 80) line.resize(80);
        EXPECT_NE(std::find(run.transcript.begin(), run.transcript.end(), "painted 0,520 " + line),
                  run.transcript.end());
        EXPECT_NE(std::find(run.transcript.begin(), run.transcript.end(),
                            "painted 0,480 Number of readback verify errors  = 0"),
                  run.transcript.end());
        EXPECT_EQ(run.errors, "");
        const std::string told = "tell \"Error!\" The log file cannot be written:||" + std::string(c.reason) +
                                 ": " + path + "||The test goes on, but its log is incomplete.";
        EXPECT_EQ(std::count(run.transcript.begin(), run.transcript.end(), told), 1) << told;
        EXPECT_EQ(ReadBytes(dir.File("locktst.lck")), ReferenceBytes("v1.10"));
    }
}

// ---------------------------------------------------------------- ways out

// The test file replaced under the running test by one that can be read but
// not written, with record C damaged: the repair fails, so the validation
// fails and the cycle closes the window.
static int ReplaceWithSealedFile(void) {
    std::string bytes = ReferenceBytes("v1.10");
    // Records are 80 bytes long, so 2 * 80 + 5 = 165 is the sixth byte of the third record.
    bytes[2 * 80 + 5] = 'X';
    int fd = memfd_create("sealed", MFD_ALLOW_SEALING);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) abort();
    // The seals come after the contents are written, as from then on each write fails, even
    // through a descriptor opened for writing. Growing and shrinking are shut off too.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) != 0) abort();
    int test = open("locktst.lck", O_RDWR);
    // The test file's handle is the lowest descriptor that TarvelW's own
    // files use: find it by its inode.
    struct stat want, st;
    fstat(test, &want);
    // dup2 puts the sealed file under the handle numbers the program already holds, so it goes on
    // using them without noticing. The descriptor opened here just for the comparison is skipped,
    // and device and inode must both match.
    for (int h = 3; h < 64; h++)
        if (h != test && fstat(h, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev)
            dup2(fd, h);
    // Closing these two leaves the duplicates open, so the sealed file lives on under the
    // program's handles.
    close(test);
    close(fd);
    return 0;
}

TEST(TarvelWEnd, ExitCloseAndFailedValidationEndWithTheFinalBlock) {
    // A blockAt of 0 is not a real position: it marks the case in which the cycle writes lines of
    // its own before the block.
    struct Case {
        const char* name;
        std::vector<HeadlessStep> ending;
        size_t blockAt;  // where the final block starts in the log's lines
    } cases[] = {
        {"File Exit", {Step(HL_MENU, nullptr, IDM_EXIT)}, 5},
        {"Close", {Step(HL_CLOSE)}, 5},
        {"failed validation", {Step(HL_CALL, nullptr, 0, nullptr, ReplaceWithSealedFile)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TarvelWRun run = RunTarvelW(
            dir, Then(Then(StartUp("E", false, false), {Step(HL_WAIT, nullptr, 0, nullptr, HundredLoops)}),
                      c.ending));
        // A failed validation also ends with status 0; only the log tells it apart from an
        // ordinary exit.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.transcript.back(), "destroyed \"TarvelW\"");
        Lines block = FinalBlockOf(run.log);
        ASSERT_EQ(block.size(), 25u) << run.log;
        EXPECT_EQ(block.back(), "TarvelW v1.10 Revision 1 END");
        Lines log = LogLines(run.log);
        if (c.blockAt != 0) {
            // Five settings lines and the block, with nothing between them or after.
            EXPECT_EQ(log.size(), 5u + 25u) << run.log;
            continue;
        }
        // The cycle's own lines come before the block.
        EXPECT_EQ(log[5], "Misplaced signature");
        EXPECT_NE(run.log.find("RepairFile: write request failed writing record data"), std::string::npos);
        // Both counters stand at 1, so the window closes after the first cycle that fails and no
        // second one is tried on the damaged file.
        EXPECT_NE(std::find(block.begin(), block.end(), "Number of file repair errors      = 1"),
                  block.end());
        EXPECT_NE(std::find(block.begin(), block.end(), "Number of misplaced signatures    = 1"),
                  block.end());
    }
}

// Another process holds the lock byte, so the first cycle spends its time
// in the pauses between lock attempts; what the user does there is handled
// by the pause, and a quit is kept for the main loop.
static int InPause(void) { return HeadlessNowMs() % 1000 > 500 && loopCount == 0; }

TEST(TarvelWEnd, QuitDuringAPauseReachesTheMainLoop) {
    struct Case {
        const char* name;
        std::vector<HeadlessStep> during;
        std::vector<std::string> seen;
    } cases[] = {
        {"Exit", {Step(HL_MENU, nullptr, IDM_EXIT)}, {"destroyed \"TarvelW\""}},
        {"About, then Close",
         {Step(HL_MENU, nullptr, IDM_ABOUT), Step(HL_PRESS, "AboutBox", IDOK), Step(HL_CLOSE)},
         {"dialog AboutBox \"About TarvelW\"", "closed AboutBox", "destroyed \"TarvelW\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir.File("locktst.lck"), ReferenceBytes("v1.10"));
        int holder = open(dir.File("locktst.lck").c_str(), O_RDWR | O_CLOEXEC);
        // The braces set all fields to zero, which the kernel demands of l_pid for this kind of
        // lock.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        // An F_OFD_SETLK lock belongs to this opening of the file and not to the process. It
        // therefore conflicts with any other opening, and closing another descriptor of the same
        // file does not drop it.
        ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &fl), 0);
        std::vector<HeadlessStep> steps = StartUp("Q", false, false, true);
        steps.push_back(Step(HL_WAIT, nullptr, 0, nullptr, InPause));
        steps = Then(steps, c.during);
        TarvelWRun run = RunTarvelW(dir, steps);
        // Closing gives the lock up, so it has to wait until the run is over; earlier, the cycle
        // could get its lock and there would be no pause to quit in.
        close(holder);
        EXPECT_EQ(run.status, 0);
        // Only the end of the transcript matters here, as the start-up dialogs are checked
        // elsewhere.
        Lines tail(run.transcript.end() - static_cast<long>(c.seen.size()), run.transcript.end());
        EXPECT_EQ(tail, c.seen);
        // One cycle: it gave up after its attempts and was counted.
        EXPECT_EQ(FinalBlockOf(run.log), FinalBlock("WINQ", {{"loopCount", 1}, {"lockContention", 1}}));
    }
}
