// The driver's start-up decisions, on the scriptable services: which refusal
// of the test file leads to making it, what is printed for each abort code,
// and when the random generator is seeded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "console/console.h"
#include "engine/engine.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/test_services.h"

namespace {

struct Captured {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the driver with standard output and error going to files, in the
// test's own directory (the default log path names the current one).
Captured RunDriver() {
    std::string dir = TestTempDir();
    std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(dir);
    std::string outPath = dir + "/driver.out", errPath = dir + "/driver.err";
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    FILE* out = fopen(outPath.c_str(), "w");
    FILE* err = fopen(errPath.c_str(), "w");
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    Captured c;
    c.exitCode = ConsoleMain();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    fclose(out);
    fclose(err);
    c.out = ReadFile(outPath);
    c.err = ReadFile(errPath);
    std::filesystem::current_path(here);
    return c;
}

struct StartCase {
    const char* name;
    bool openFails;    // the shared open is refused for another reason than a missing file
    bool createFails;  // the file cannot be made
    int writeFails;    // which write fails while the reference data goes in (0: none)
    bool seekFails;    // the seek to the start fails while it goes in
    int exitCode;
    const char* outTail;
    const char* err;
    std::vector<std::string> fileCalls;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DriverStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(DriverStart, OpensMakesOrAborts) {
    const StartCase& c = GetParam();
    ResetAll(&consoleProgram);
    workstatID[0] = 0;
    services.openFails = c.openFails;
    services.createFails = c.createFails;
    if (c.writeFails) Script(OP_WRITE, c.writeFails, Fail());
    if (c.writeFails) Script(OP_WRITE, c.writeFails + 1, Fail());
    if (c.seekFails) ScriptNext(OP_SEEK, {Fail(), Fail()});
    services.keys = {13, 13, 13, 13, 'A', 13, 'q'};

    Captured r = RunDriver();
    EXPECT_EQ(r.exitCode, c.exitCode);
    std::string tail = c.outTail;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
    EXPECT_EQ(CallsOf({"OpenFileShared", "CreateFileExclusive", "CloseFile"}), c.fileCalls);
}

const StartCase startCases[] = {
    {"MissingFileIsMade",
     false,
     false,
     0,
     false,
     0,
     "\nHave a nice day!!!!! \n",
     "",
     {"OpenFileShared(LOCKTST.LCK)", "CreateFileExclusive(LOCKTST.LCK)", "CloseFile(6)",
      "OpenFileShared(LOCKTST.LCK)", "CloseFile(5)"}},
    // A refusal other than "missing" must never lead to rewriting the file.
    {"RefusedOpenIsNotAnsweredByMaking",
     true,
     false,
     0,
     false,
     1,
     "\n\n*** Test Aborted.  Error #101",
     "LOCKTST.LCK: Permission denied\n",
     {"OpenFileShared(LOCKTST.LCK)"}},
    // The refused create looks once more for a file another copy made.
    {"CreateRefused",
     false,
     true,
     0,
     false,
     1,
     "\n\n*** Test Aborted.  Error #101",
     "LOCKTST.LCK: Permission denied\n",
     {"OpenFileShared(LOCKTST.LCK)", "CreateFileExclusive(LOCKTST.LCK)", "OpenFileShared(LOCKTST.LCK)"}},
    {"ReferenceWriteFails",
     false,
     false,
     1,
     false,
     1,
     "\n*** Test Aborted.  Error #103",
     "",
     {"OpenFileShared(LOCKTST.LCK)", "CreateFileExclusive(LOCKTST.LCK)"}},
    {"SeekToStartFails",
     false,
     false,
     0,
     true,
     1,
     "\n*** Test Aborted.  Error #-1",
     "",
     {"OpenFileShared(LOCKTST.LCK)", "CreateFileExclusive(LOCKTST.LCK)"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverStart, ::testing::ValuesIn(startCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Two copies started together on a missing file: the other one made it
// first, so this one's create was refused; it uses the file the other made.
TEST(DriverStartTogether, ACreateRefusedBecauseAnotherCopyMadeTheFileUsesThatFile) {
    ResetAll(&consoleProgram);
    workstatID[0] = 0;
    services.createFails = true;
    services.madeByAnother = true;
    services.keys = {13, 13, 13, 13, 'A', 13, 'q'};
    Captured r = RunDriver();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(CallsOf({"OpenFileShared", "CreateFileExclusive", "CloseFile"}),
              (std::vector<std::string>{"OpenFileShared(LOCKTST.LCK)", "CreateFileExclusive(LOCKTST.LCK)",
                                        "OpenFileShared(LOCKTST.LCK)", "CloseFile(5)"}));
    EXPECT_EQ(r.out.find("Test Aborted"), std::string::npos) << r.out;
}

// A log that fails during the test is told on the screen when it first
// fails and again before the goodbye; one that first fails while the run
// ends (the statistics block) is told once, at the end.
const std::string toldLine = "\n*** Cannot write the log file C:\\TARVEL.LOG: No such file or directory\n";

struct LogTroubleCase {
    const char* name;
    int opensLeft;      // log opens that succeed first; -1: all do
    bool toldAfterId;   // the line comes right after the answered ID
    bool toldAtTheEnd;  // and between the last counter and the goodbye
    size_t times;
};

void PrintTo(const LogTroubleCase& c, std::ostream* os) { *os << c.name; }

class DriverLogTrouble : public ::testing::TestWithParam<LogTroubleCase> {};

TEST_P(DriverLogTrouble, ToldWhenItFailsAndAtTheEnd) {
    const LogTroubleCase& c = GetParam();
    ResetAll(&consoleProgram);
    workstatID[0] = 0;
    services.logOpensLeft = c.opensLeft;
    services.keys = {13, 13, 13, 13, 'A', 13, 'q'};
    Captured r = RunDriver();
    EXPECT_EQ(r.exitCode, 0);
    // The typed ID is echoed through EchoChar, so the prompt is followed by
    // the line end of the answer.
    size_t afterId = r.out.find(idPrompt + "\n");
    ASSERT_NE(afterId, std::string::npos) << r.out;
    afterId += idPrompt.size() + 1;
    EXPECT_EQ(r.out.compare(afterId, toldLine.size(), toldLine) == 0, c.toldAfterId) << r.out;
    const std::string lastCounter = std::string(reportLabels.back()) + "0 \n";
    const std::string tail = lastCounter + (c.toldAtTheEnd ? toldLine : "") + "\nHave a nice day!!!!! \n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    size_t times = 0;
    for (size_t at = r.out.find(toldLine); at != std::string::npos; at = r.out.find(toldLine, at + 1))
        times++;
    EXPECT_EQ(times, c.times);
}

const LogTroubleCase logTroubleCases[] = {
    {"NeverFails", -1, false, false, 0},
    // BEGIN, the two settings and the handle get in; the block does not.
    {"FailsFirstAtTheStatisticsBlock", 4, false, true, 1},
};

// A log that cannot be written at the start ends the program before the
// test file is touched: the whole test would have gone unrecorded.
TEST(DriverLogTroubleAtStart, AbortsBeforeTheTestFileIsOpened) {
    ResetAll(&consoleProgram);
    workstatID[0] = 0;
    services.logOpensLeft = 0;
    services.keys = {13, 13, 13, 13, 'A', 13, 'q'};
    Captured r = RunDriver();
    EXPECT_EQ(r.exitCode, 1);
    const std::string tail = idPrompt + "\n" + toldLine + "\n*** Test Aborted.  Error #101";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(CallsOf({"OpenFileShared", "CreateFileExclusive"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverLogTrouble, ::testing::ValuesIn(logTroubleCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The generator is seeded from the calendar time, once, only when forced
// errors are on; otherwise no random number is drawn at all.
TEST(DriverRandom, SeededOnlyForForcedErrors) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "not forced");
        ResetAll(&consoleProgram);
        workstatID[0] = 0;
        services.keys = {13, forced ? 'y' : 'n', 13, 13, 'A', 13, 'q'};
        Captured r = RunDriver();
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::string> expected;
        if (forced) expected = {"SeedRandom(" + std::to_string((long)START_CLOCK) + ")", "RandomNumber()"};
        EXPECT_EQ(CallsOf({"SeedRandom", "RandomNumber"}), expected);
    }
}

}  // namespace
