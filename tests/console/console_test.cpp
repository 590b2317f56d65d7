// TarvelD and TarvelO end to end, each on a pseudo-terminal in a directory
// of its own, typed at as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "log/counters.h"
#include "tests/support/run_program.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"

namespace {

// Generous: sanitizer builds on a busy two-core machine are slow, and a
// wait only lasts this long when something is wrong.
constexpr int kWait = 30000;

const std::string& LoopsLabel() { return reportLabels[(size_t)CounterIndex("loopCount")]; }

std::map<std::string, long> Loops(long n) { return {{LoopsLabel(), n}}; }

class ConsoleRun : public ::testing::TestWithParam<ConsoleFlavour> {
  protected:
    void TearDown() override { Kill(p); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    void Start(const termios& mode = QuietTerminal()) { ASSERT_TRUE(Spawn(p, GetParam().exe, dir, mode)); }
    // Waits for `prompt` to appear after what was seen so far, then types.
    void Answer(const std::string& prompt, const std::string& keys) {
        ASSERT_TRUE(WaitForOutput(p, prompt, kWait, seen))
            << "waiting for: " << prompt << "\nscreen so far:\n"
            << p.output;
        seen = p.output.find(prompt, seen) + prompt.size();
        SendKeys(p, keys);
    }
    // Enter at the four questions that have a default.
    void AcceptDefaults() {
        std::vector<ConsoleAnswer> answers = ConsoleAnswers(ConsoleSettings());
        for (size_t i = 0; i < 4; i++) Answer(answers[i].prompt, answers[i].keys);
    }
    // All five questions; `typedAhead` follows the ID at once.
    void AnswerAll(const ConsoleSettings& settings, const std::string& typedAhead = "") {
        for (const ConsoleAnswer& a : ConsoleAnswers(settings))
            Answer(a.prompt, a.prompt == idPrompt ? a.keys + typedAhead : a.keys);
    }
    int ExitCode() {
        EXPECT_TRUE(WaitForExit(p, kWait)) << p.output;
        EXPECT_TRUE(WIFEXITED(p.status)) << "status " << p.status;
        return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
    }
    // The handle the log reports, so that lines carrying it can be spelled out.
    static std::string LoggedHandle(const std::string& log) {
        std::smatch m;
        static const std::regex line("File handle used for this test = ([0-9]+)\n");
        return std::regex_search(log, m, line) ? m[1].str() : std::string("?");
    }

    TempDir tmp{"tarvel-console"};
    std::optional<TempDir> fast;  // for a test that wants its folder in memory
    std::string dir = tmp.path;
    PtyProgram p;
    size_t seen = 0;
};

// Enter everywhere (the ID question has no default, so Enter rings), then
// the ID and a key typed ahead: exactly one cycle runs.
// The version warning, as the screen shows it.
const std::string kVersionWarning =
    "\n\n\n\nWARNING:\n\n"
    "The database file being used is not the correct version\n"
    "for this lock tester.  Check the version of all Tarvel\n"
    "programs and be sure you are using the latest version on\n"
    "all workstations.  Then delete the database file and\n"
    "restart the lock tester.\n\n"
    "NOTE: It is acceptable to use different revision numbers\n"
    "      as long as the version numbers are the same.\n\n"
    "Press any key to exit.\n";

TEST_P(ConsoleRun, DefaultsAndTypedAheadKeyGiveOneCycle) {
    const ConsoleFlavour& f = GetParam();
    Start();
    AcceptDefaults();
    Answer(idPrompt, "\r");
    ASSERT_TRUE(WaitForOutput(p, "\a", kWait, seen));
    SendKeys(p, "A\rq");
    ASSERT_EQ(ExitCode(), 0);

    std::string dialogue = Banner(f) + secondLockPrompt + "\n" + randomErrorPrompt + "\n" + logPrompt + "\n" +
                           testPrompt + "\n" + idPrompt + "\aA\n";
    ASSERT_EQ(p.output.substr(0, dialogue.size()), dialogue);
    std::string screen = Normalise(p.output);
    std::string final = FinalScreen(std::string(f.prefix) + "A", Loops(1));
    ASSERT_GE(screen.size(), final.size());
    EXPECT_EQ(screen.substr(screen.size() - final.size()), final);

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    std::string identity = f.identity;
    EXPECT_EQ(Normalise(log), "<ts> " + identity +
                                  "BEGIN\n"
                                  "<ts> Second lock testing is on.\n"
                                  "<ts> Random error generation is off.\n"
                                  "<ts> File handle used for this test = " +
                                  LoggedHandle(log) + "\n" +
                                  FinalLogBlock(std::string(f.prefix) + "A", Loops(1)) + "<ts> " + identity +
                                  "END\n");
    EXPECT_EQ(ReadFile(Path("LOCKTST.LCK")), ReferenceFile(false));
}

// Wrong keys at the yes/no questions, a sequence whose number is too long
// for any key, typed answers, backspacing over a whole default, the
// overwrite example, and a 31st ID character.
TEST_P(ConsoleRun, LineEditingAndBells) {
    const ConsoleFlavour& f = GetParam();
    const std::string id30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    Start();
    Answer(secondLockPrompt, "x\x1b[AN");            // a letter and a cursor key ring
    Answer(randomErrorPrompt, "\x1b[9999999999~Y");  // no such key: dropped
    Answer(logPrompt, std::string(14, '\x7f') + "\rmy.log\r");
    Answer(testPrompt, "\b\b\b\bX\r");
    Answer(idPrompt, id30 + "4\rq");
    ASSERT_EQ(ExitCode(), 0);

    std::string dialogue = Banner(f) + secondLockPrompt + "\a\a\aN\n" + randomErrorPrompt + "Y\n" +
                           logPrompt + std::string(13, '\b') + "\a\amy.log\n" + testPrompt + "\b\b\b\bX\n" +
                           idPrompt + id30 + "\a\n";
    ASSERT_EQ(p.output.substr(0, dialogue.size()), dialogue);
    std::string signature = std::string(f.prefix) + id30;
    EXPECT_NE(p.output.find("Signature: \"" + signature + "\"\t\t\t"), std::string::npos);

    std::string log = Normalise(LogText(ReadFile(Path("my.log"))));
    EXPECT_EQ(log.substr(0, log.find("<ts> File handle")), "<ts> " + std::string(f.identity) +
                                                               "BEGIN\n"
                                                               "<ts> Second lock testing is off.\n"
                                                               "<ts> Random error generation is on.\n");
    EXPECT_EQ(LastLogCounters(log)[LoopsLabel()], 1);
    EXPECT_NE(log.find("\nSignature: \"" + signature + "\"\n"), std::string::npos);
    EXPECT_EQ(ReadFile(Path("LOCKTSTX")), ReferenceFile(false));
    EXPECT_FALSE(std::filesystem::exists(Path("LOCKTST.LCK")));
    EXPECT_FALSE(std::filesystem::exists(Path("TARVEL.LOG")));
}

// A path question keeps at most 255 characters; a cursor key in the ID is
// stored as its lead code and scan code, and the zero lead code of DOS ends
// the text there.
TEST_P(ConsoleRun, PathLimitAndCursorKeyInId) {
    const ConsoleFlavour& f = GetParam();
    const std::string tail(255 - 11, 'x');
    Start();
    Answer(secondLockPrompt, "\r");
    Answer(randomErrorPrompt, "\r");
    Answer(logPrompt, "\r");
    Answer(testPrompt, tail + "y\r");
    Answer(idPrompt, "AB\x1b[A\rq");
    ASSERT_EQ(ExitCode(), 0);

    EXPECT_NE(p.output.find(testPrompt + tail + "\a\n"), std::string::npos);
    EXPECT_EQ(ReadFile(Path("LOCKTST.LCK" + tail)), ReferenceFile(false));

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    size_t at = log.rfind("\nSignature: \"");
    ASSERT_NE(at, std::string::npos);
    std::string signature = log.substr(at + 13, log.find('"', at + 13) - (at + 13));
    if (std::string(f.prefix) == "DOS") {
        EXPECT_NE(p.output.find(idPrompt + "AB" + std::string(1, '\0') + "H\n"), std::string::npos);
        EXPECT_EQ(signature, "DOSAB");
    } else {
        // OS/2 leads the cursor block with E0h, which is kept.
        EXPECT_NE(p.output.find(idPrompt + "AB\xE0H\n"), std::string::npos);
        EXPECT_EQ(signature, "OS2AB\xE0H");
    }
}

// The test file's directory is missing: the path as typed with the
// system's reason, the abort line with 101, exit code 1, no END line.
TEST_P(ConsoleRun, MissingDirectoryAborts) {
    const ConsoleFlavour& f = GetParam();
    Start();
    ConsoleSettings settings;
    settings.testPath = "nodir\\LOCKTST.LCK";
    settings.id = "A";
    AnswerAll(settings);
    ASSERT_EQ(ExitCode(), 1);

    const std::string tail =
        "A\nnodir\\LOCKTST.LCK: No such file or directory\n\n*** Test Aborted.  Error #101";
    ASSERT_GE(p.output.size(), tail.size());
    EXPECT_EQ(p.output.substr(p.output.size() - tail.size()), tail);
    EXPECT_EQ(Normalise(LogText(ReadFile(Path("TARVEL.LOG")))), "<ts> " + std::string(f.identity) +
                                                                    "BEGIN\n"
                                                                    "<ts> Second lock testing is on.\n"
                                                                    "<ts> Random error generation is off.\n"
                                                                    "<ts> " +
                                                                    std::string(f.identity) + "ABORTED\n");
    EXPECT_FALSE(std::filesystem::exists(Path("nodir")));
}

// A file made by TarvelW is one byte short of the console version text: the
// warning on a cleared screen, a key to leave, exit code 1, the 20-byte
// dump in the log and no END line. The file is left as it was.
TEST_P(ConsoleRun, WindowedFileEndsWithVersionWarning) {
    const ConsoleFlavour& f = GetParam();
    WriteFile(Path("LOCKTST.LCK"), ReferenceFile(true));
    Start();
    ConsoleSettings settings;
    settings.id = "A";
    AnswerAll(settings);
    const std::string warning = kVersionWarning;
    ASSERT_TRUE(WaitForOutput(p, warning, kWait, seen)) << p.output;
    // It waits for the key rather than leaving on its own, and waits
    // without keeping a processor busy (a polling loop takes all of one).
    double share = CpuShareWhile(p, 1000);
    EXPECT_FALSE(p.exited);
    RecordProperty("warning_cpu_share_percent", (int)(share * 100));
    EXPECT_GE(share, 0.0);
    EXPECT_LT(share, 0.25);
    SendKeys(p, "q");
    ASSERT_EQ(ExitCode(), 1);

    EXPECT_NE(p.output.find("A\nRead failure: read(6) returned 5\n"), std::string::npos);
    ASSERT_GE(p.output.size(), warning.size());
    EXPECT_EQ(p.output.substr(p.output.size() - warning.size()), warning);
    EXPECT_EQ(p.output.find("ends before its version record"), std::string::npos)
        << "a file the windowed program made is whole";

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    EXPECT_EQ(Normalise(log),
              "<ts> " + std::string(f.identity) +
                  "BEGIN\n"
                  "<ts> Second lock testing is on.\n"
                  "<ts> Random error generation is off.\n"
                  "<ts> File handle used for this test = " +
                  LoggedHandle(log) +
                  "\n"
                  "<ts> Read failed handle " +
                  LoggedHandle(log) +
                  ": 6 5\n"
                  "<ts> Database version error: Read()\n"
                  "20 21 22 23 24 25 26 76 - 31 2E 31 30 2C 2D 2E 2F   \" !\"#$%&v1.10,-./\"\n"
                  "30 31 32 33             -                           \"0123            \"\n"
                  "\n");
    EXPECT_EQ(ReadFile(Path("LOCKTST.LCK")), ReferenceFile(true));
}

// A file that ends before its version record, as one that another copy
// still fills on a share whose clients cache: the copy says so, then gives
// the warning as it stands, and leaves the file as it was.
TEST_P(ConsoleRun, AFileThatEndsBeforeItsVersionRecordIsToldBeforeTheWarning) {
    const std::string told =
        "\n\nThe test file ends before its version record: another workstation may\n"
        "still be filling it.  Wait a moment and start this program again; delete\n"
        "the file only if it stays short.\n" +
        kVersionWarning;
    const struct {
        const char* name;
        size_t length;
    } cases[] = {{"made, nothing in it yet", 0}, {"half filled", 1040}, {"the version half written", 2083}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = ReferenceFile(false).substr(0, c.length);
        WriteFile(Path("LOCKTST.LCK"), file);
        PtyProgram q;
        ASSERT_TRUE(Spawn(q, GetParam().exe, dir, QuietTerminal()));
        ConsoleSettings settings;
        settings.id = "A";
        for (const ConsoleAnswer& a : ConsoleAnswers(settings)) {
            ASSERT_TRUE(WaitForOutput(q, a.prompt, kWait)) << q.output;
            SendKeys(q, a.keys);
        }
        ASSERT_TRUE(WaitForOutput(q, told, kWait)) << q.output;
        SendKeys(q, "q");
        ASSERT_TRUE(WaitForExit(q, kWait)) << q.output;
        EXPECT_TRUE(WIFEXITED(q.status) && WEXITSTATUS(q.status) == 1) << q.status;
        EXPECT_EQ(q.output.substr(q.output.size() - told.size()), told);
        EXPECT_EQ(ReadFile(Path("LOCKTST.LCK")), file);
        Kill(q);
    }
}

// The running screen, shown once a second while cycles run: the identity
// line, the prompt, and the counters in place.
TEST_P(ConsoleRun, RunningScreen) {
    const ConsoleFlavour& f = GetParam();
    Start();
    ConsoleSettings settings;
    settings.id = "LAB4";
    AnswerAll(settings);
    const std::string head = std::string(f.identity) +
                             "  Copyright (c) 2026 the Tarvel developers.\n"
                             "Press any key to terminate. \n\n"
                             "Signature: \"" +
                             f.prefix + "LAB4\"\t\t\tElapsed time ";
    ASSERT_TRUE(WaitForOutput(p, head, kWait, seen)) << p.output;
    ASSERT_TRUE(WaitForOutput(p, reportLabels.back(), kWait, p.output.find(head)));
    ASSERT_TRUE(WaitForOutput(p, " \n", kWait, p.output.rfind(reportLabels.back())));
    SendKeys(p, "q");
    ASSERT_EQ(ExitCode(), 0);

    // Every counter but the loops is 0 when one copy runs alone.
    size_t start = p.output.find(head);
    std::string screen = Normalise(p.output.substr(start, p.output.find("\nLock testing") - start));
    static const std::regex loops("Number of loops                   = ([0-9]+) \n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, loops)) << screen;
    std::string expected = std::string(f.identity) +
                           "  Copyright (c) 2026 the Tarvel developers.\n"
                           "Press any key to terminate. \n\n"
                           "Signature: \"" +
                           f.prefix + "LAB4\"\t\t\tElapsed time # minutes \n";
    for (size_t i = 0; i < reportLabels.size(); i++)
        expected += reportLabels[i] + (i == 0 ? m[1].str() : "0") + " \n";
    EXPECT_EQ(screen.substr(0, expected.size()), expected);
    EXPECT_GT(std::stol(m[1].str()), 0);
}

// A log that cannot be written costs the log, not the test, and the user is
// told which log and why: right when it first fails, and again at the end.
// The exit code stays 0: the test itself ran.
struct BadLog {
    const char* name;
    const char* typed;   // the path as typed at the question
    const char* reason;  // the system's text for it
    void (*arrange)(const std::string& dir);
    bool asRoot;  // root can write anyway: the case says nothing then
};

void PrintTo(const BadLog& b, std::ostream* os) { *os << b.name; }

void NothingToArrange(const std::string&) {}

const BadLog badLogs[] = {
    {"MissingDirectory", "nodir\\TARVEL.LOG", "No such file or directory", NothingToArrange, true},
    {"IsADirectory", "logs", "Is a directory",
     [](const std::string& dir) { mkdir((dir + "/logs").c_str(), 0755); }, true},
    {"DeviceFull", "/dev/full", "No space left on device", NothingToArrange, true},
    // Opening a FIFO for writing waits for a reader; a log must never wait.
    {"FifoWithoutReader", "fifo.log", "No such device or address",
     [](const std::string& dir) { mkfifo((dir + "/fifo.log").c_str(), 0600); }, true},
    {"ReadOnlyDirectory", "ro\\TARVEL.LOG", "Permission denied",
     [](const std::string& dir) { mkdir((dir + "/ro").c_str(), 0555); }, false},
};

class ConsoleBadLog : public ::testing::TestWithParam<std::tuple<ConsoleFlavour, BadLog>> {};

// A log that cannot be written at the start would lose the whole test's
// record: the user is told why, and the test stops before it touches the
// test file.
TEST_P(ConsoleBadLog, TheTestStopsBeforeItStartsAndTheUserIsTold) {
    const ConsoleFlavour& f = std::get<0>(GetParam());
    const BadLog& bad = std::get<1>(GetParam());
    if (!bad.asRoot && geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    TempDir tmp("tarvel-console");
    std::string dir = tmp.path;
    bad.arrange(dir);
    PtyProgram p;
    ASSERT_TRUE(Spawn(p, f.exe, dir));
    ConsoleSettings settings;
    settings.logPath = bad.typed;
    settings.id = "A";
    for (const ConsoleAnswer& a : ConsoleAnswers(settings)) {
        ASSERT_TRUE(WaitForOutput(p, a.prompt, kWait)) << p.output;
        SendKeys(p, a.keys);
    }
    ASSERT_TRUE(WaitForExit(p, kWait)) << p.output;
    ASSERT_TRUE(WIFEXITED(p.status)) << p.status;
    EXPECT_EQ(WEXITSTATUS(p.status), 1) << p.output;

    const std::string told = LogTroubleLine(bad.typed, bad.reason);
    // At once: the BEGIN line is the first one that fails; then the abort.
    EXPECT_EQ(p.output.find(idPrompt + "A\n" + told), p.output.find(idPrompt)) << p.output;
    size_t abort = p.output.find("*** Test Aborted.  Error #101");
    EXPECT_NE(abort, std::string::npos) << p.output;
    EXPECT_GT(abort, p.output.find(told)) << p.output;
    size_t times = 0;
    for (size_t at = p.output.find(told); at != std::string::npos; at = p.output.find(told, at + 1)) times++;
    EXPECT_EQ(times, 1u) << p.output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/LOCKTST.LCK")) << "the test file is not touched";
    EXPECT_FALSE(std::filesystem::exists(dir + "/nodir"));
    chmod((dir + "/ro").c_str(), 0755);
}

// The log's file system fills up while the test runs (a file size limit
// stands in for it): the user is told when the first line is lost, and the
// log, cut off, has no statistics block, which the end says again.
TEST_P(ConsoleRun, LogThatFillsUpDuringTheRun) {
    const ConsoleFlavour& f = GetParam();
    // A file in memory makes cycles cheap, so the forced errors soon fill
    // the log with their lines and dumps.
    fast.emplace("tarvel-console", "/dev/shm");
    dir = fast->path;
    const long limit = 4096;  // the test file's 2086 bytes fit
    ASSERT_TRUE(SpawnWithFileSizeLimit(p, f.exe, dir, limit));
    ConsoleSettings settings;
    settings.forceErrors = true;
    settings.id = "A";
    AnswerAll(settings);
    const std::string told = LogTroubleLine("C:\\TARVEL.LOG", "File too large");
    ASSERT_TRUE(WaitForOutput(p, "Press any key to terminate. \n", kWait, seen)) << p.output;
    ASSERT_TRUE(WaitForOutput(p, told, kWait, seen)) << p.output;
    size_t first = p.output.find(told, seen);
    EXPECT_EQ(p.output.find("Lock testing has ended."), std::string::npos);
    SendKeys(p, "q");
    ASSERT_EQ(ExitCode(), 0);

    size_t ended = p.output.find("\nLock testing has ended. \n");
    ASSERT_NE(ended, std::string::npos);
    EXPECT_LT(first, ended);
    EXPECT_EQ(p.output.find(told, first + 1), p.output.rfind(told));
    EXPECT_GT(p.output.rfind(told), ended);
    const std::string tail = told + "\nHave a nice day!!!!! \n";
    ASSERT_GE(p.output.size(), tail.size());
    EXPECT_EQ(p.output.substr(p.output.size() - tail.size()), tail);

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    EXPECT_LE((long)log.size(), limit);
    EXPECT_EQ(log.find("\nSignature: \""), std::string::npos);
    EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "END"), 0);
    EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "BEGIN"), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, ConsoleBadLog,
                         ::testing::Combine(::testing::Values(tarvelD, tarvelO),
                                            ::testing::ValuesIn(badLogs)),
                         [](const auto& tp) {
                             return std::string(std::get<0>(tp.param).name) + std::get<1>(tp.param).name;
                         });

// --help, typed as a user would on a terminal, is answered with the usage
// and exit 0 before any question, and makes no file; any other command
// line is ignored as before and the questions start.
TEST_P(ConsoleRun, HelpIsAnsweredAndOtherArgumentsAreIgnored) {
    std::string name = GetParam().identity;
    name = name.substr(0, name.find(' '));
    ASSERT_TRUE(SpawnWithArguments(p, GetParam().exe, dir, {"--help"}));
    EXPECT_EQ(ExitCode(), 0);
    EXPECT_EQ(p.output, "Usage: " + name +
                            "\nTakes no arguments: asks for its settings, then tests until a key is "
                            "pressed.\n");
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "no file was made";
    (void)mkdir(dir.c_str(), 0700);

    const std::vector<std::string> others[] = {{"--help", "now"}, {"-h"}, {"--HELP"}, {"--he"}};
    const std::string firstQuestion = ConsoleAnswers(ConsoleSettings())[0].prompt;
    for (const std::vector<std::string>& args : others) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        PtyProgram other;
        ASSERT_TRUE(SpawnWithArguments(other, GetParam().exe, dir, args));
        EXPECT_TRUE(WaitForOutput(other, firstQuestion, kWait)) << other.output;
        EXPECT_EQ(other.output.find("Usage:"), std::string::npos);
        Kill(other);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, ConsoleRun, ::testing::Values(tarvelD, tarvelO),
                         [](const auto& tp) { return std::string(tp.param.name); });

// How the programs end other than by a typed key. Each case starts on an
// ordinary cooked terminal and checks that the terminal is put back.
struct WayOut {
    const char* name;
    bool duringTest;  // else while the first question waits
    int signal;       // sent by PID; 0: type Ctrl-C
    bool finalBlock;  // ends with the final screen and exit code 0
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class ConsoleWayOut : public ::testing::TestWithParam<std::tuple<ConsoleFlavour, WayOut>> {};

TEST_P(ConsoleWayOut, EndsAsItShouldAndRestoresTheTerminal) {
    const ConsoleFlavour& f = std::get<0>(GetParam());
    const WayOut& way = std::get<1>(GetParam());
    TempDir tmp("tarvel-console");
    std::string dir = tmp.path;
    PtyProgram p;
    termios cooked = CookedTerminal();
    ASSERT_TRUE(Spawn(p, f.exe, dir, cooked));
    // The terminal turns line ends into CR LF until the program sets it
    // up, so only texts within one line are waited for here.
    ASSERT_TRUE(WaitForOutput(p, "second locks? [y/n] y\b", kWait));
    // After one answer the program has the terminal in hand, so Ctrl-C
    // reaches it as a key.
    SendKeys(p, "\r");
    ASSERT_TRUE(WaitForOutput(p, "random errors? [y/n] n\b", kWait));
    if (way.duringTest) {
        const char* steps[] = {"> C:\\TARVEL.LOG", "> LOCKTST.LCK", "(up to 30 characters):"};
        for (const char* prompt : steps) {
            SendKeys(p, "\r");
            ASSERT_TRUE(WaitForOutput(p, prompt, kWait)) << p.output;
        }
        SendKeys(p, "A\r");
        ASSERT_TRUE(WaitForOutput(p, "Press any key to terminate.", kWait)) << p.output;
    }
    if (way.signal != 0)
        kill(p.pid, way.signal);
    else
        SendKeys(p, "\x03");
    ASSERT_TRUE(WaitForExit(p, kWait)) << p.output;
    ASSERT_TRUE(p.haveFinalMode);
    EXPECT_EQ(p.finalMode.c_lflag, cooked.c_lflag);
    EXPECT_EQ(p.finalMode.c_iflag, cooked.c_iflag);
    EXPECT_EQ(p.finalMode.c_oflag, cooked.c_oflag);
    EXPECT_EQ(p.finalMode.c_cc[VMIN], cooked.c_cc[VMIN]);

    if (way.finalBlock) {
        ASSERT_TRUE(WIFEXITED(p.status)) << p.status;
        EXPECT_EQ(WEXITSTATUS(p.status), 0);
        EXPECT_NE(p.output.find("Lock testing has ended. "), std::string::npos);
        std::string log = LogText(ReadFile(dir + "/TARVEL.LOG"));
        EXPECT_GE(LastLogCounters(log)[LoopsLabel()], 1);
        EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "END"), 1);
    } else {
        // Ctrl-C in a question ends the program at once, as by the signal.
        ASSERT_TRUE(WIFSIGNALED(p.status)) << p.status;
        EXPECT_EQ(WTERMSIG(p.status), SIGINT);
        EXPECT_FALSE(std::filesystem::exists(dir + "/TARVEL.LOG"));
    }
}

const WayOut wayOuts[] = {
    {"CtrlCInQuestion", false, 0, false},
    {"CtrlCDuringTest", true, 0, true},
    {"TermDuringTest", true, SIGTERM, true},
    {"HangupDuringTest", true, SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(Both, ConsoleWayOut,
                         ::testing::Combine(::testing::Values(tarvelD, tarvelO),
                                            ::testing::ValuesIn(wayOuts)),
                         [](const auto& tp) {
                             return std::string(std::get<0>(tp.param).name) + std::get<1>(tp.param).name;
                         });

// Keys from a pipe: its end stops a running test like a key, and ends a
// question that still waits with a message and exit code 1.
struct PipedCase {
    const char* name;
    const char* input;
    int exitCode;
};

void PrintTo(const PipedCase& c, std::ostream* os) { *os << c.name; }

class ConsolePiped : public ::testing::TestWithParam<std::tuple<ConsoleFlavour, PipedCase>> {};

TEST_P(ConsolePiped, EndOfInput) {
    const ConsoleFlavour& f = std::get<0>(GetParam());
    const PipedCase& c = std::get<1>(GetParam());
    TempDir tmp("tarvel-console");
    std::string dir = tmp.path;
    PtyProgram p;
    ASSERT_TRUE(SpawnWithPipedInput(p, f.exe, dir, c.input));
    ASSERT_TRUE(WaitForExit(p, kWait)) << p.output;
    ASSERT_TRUE(WIFEXITED(p.status)) << p.status;
    EXPECT_EQ(WEXITSTATUS(p.status), c.exitCode);
    std::string log = LogText(ReadFile(dir + "/TARVEL.LOG"));
    if (c.exitCode == 0) {
        EXPECT_EQ(LastLogCounters(log)[LoopsLabel()], 1);
        EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "END"), 1);
    } else {
        // Something is said after the question that waited, and nothing
        // was started.
        size_t at = p.output.find(idPrompt);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(p.output.size(), at + idPrompt.size() + 1);
        EXPECT_EQ(log, "");
    }
}

const PipedCase pipedCases[] = {
    {"EndsWaitingQuestion", "\r\r\r\r", 1},
    {"EndsRunningTest", "\r\r\r\rA\r", 0},
};

INSTANTIATE_TEST_SUITE_P(Both, ConsolePiped,
                         ::testing::Combine(::testing::Values(tarvelD, tarvelO),
                                            ::testing::ValuesIn(pipedCases)),
                         [](const auto& tp) {
                             return std::string(std::get<0>(tp.param).name) + std::get<1>(tp.param).name;
                         });

// A share that is full: the copy that made the test file and could not fill
// it deletes it again, so that the next run, with room, makes it whole
// instead of refusing an empty file for its version. A small tmpfs, filled
// up, in a mount namespace of the test's own; the keys come from a file.
class ConsoleFullShare : public ::testing::TestWithParam<ConsoleFlavour> {};

TEST_P(ConsoleFullShare, AFileThatCouldNotBeFilledIsGoneAndTheNextRunMakesIt) {
    const ConsoleFlavour& f = GetParam();
    if (geteuid() != 0 || RunProgram({"unshare", "-m", "true"}, "", 30).status != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (needs root)";
    TempDir tmp("tarvel-console");
    std::string dir = tmp.path;
    std::string share = dir + "/share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ConsoleSettings settings;
    settings.testPath = share + "/LOCKTST.LCK";
    settings.id = "FULL";
    std::string keys;
    for (const ConsoleAnswer& a : ConsoleAnswers(settings)) keys += a.keys;
    WriteFile(dir + "/keys", keys);
    std::string script = "cd '" + dir +
                         "' && mount -t tmpfs -o size=16k tmpfs share && "
                         "{ dd if=/dev/zero of=share/fill bs=1k count=64 2>/dev/null; true; } && "
                         "{ '" +
                         f.exe +
                         "' <keys >out1 2>&1; echo $? >rc1; ls -A share >ls1; rm share/fill; "
                         "'" +
                         f.exe + "' <keys >out2 2>&1; echo $? >rc2; stat -c %s share/LOCKTST.LCK >size2; }";
    ProgramResult r = RunProgram({"unshare", "-m", "sh", "-c", script}, "", 60);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;

    std::string out1 = ReadFile(dir + "/out1");
    EXPECT_NE(out1.find("RepairFile(): Write("), std::string::npos) << out1;
    EXPECT_NE(out1.find("No space left on device"), std::string::npos) << out1;
    EXPECT_NE(out1.find("\n*** Test Aborted.  Error #103"), std::string::npos) << out1;
    EXPECT_EQ(ReadFile(dir + "/rc1"), "1\n");
    EXPECT_EQ(ReadFile(dir + "/ls1"), "fill\n") << "the file that could not be filled is gone";
    std::string log = LogText(ReadFile(dir + "/TARVEL.LOG"));
    EXPECT_EQ(CountEventLines(log, std::string(f.identity) + "ABORTED"), 1) << log;
    EXPECT_EQ(ReadFile(dir + "/rc2"), "0\n") << ReadFile(dir + "/out2");
    EXPECT_EQ(ReadFile(dir + "/size2"), "2086\n");
}

INSTANTIATE_TEST_SUITE_P(Both, ConsoleFullShare, ::testing::Values(tarvelD, tarvelO),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
