// The three renderings of the counters, byte for byte: the console screen
// (running and ended), the window text, and the statistics block of the log.
#include <algorithm>
#include <climits>
#include <cstring>

#include "log/counters.h"
#include "tests/engine/fixture.h"
#include "tests/support/report_labels.h"

namespace {

// Compares the console screen, the window text and the log's closing block with literal text.
// LABELS and counterValue run in parallel, so index i picks both a label and the counter it
// belongs to, and CounterLines relies on this to build the expected lines. Tests set the counters
// or move services.clock on from START_CLOCK before they call a renderer. After a ResetAll the
// values are set again, because the renderers read this global state when they are called.
const auto& LABELS = reportLabelTexts;

// Each counter its own value, so that a line showing the wrong one shows.
void DistinctCounters(void) {
    // counterValue holds pointers to the live counters, so this writes through to them: 101 for
    // the first, 120 for the twentieth.
    for (int i = 0; i < COUNTER_COUNT; i++) *counterValue[i] = 101 + i;
}

// Reads the counters at the time of the call, so it has to be used before they change again. The
// end text closes a line: a blank and a line break on the screen, the line break alone in the log.
std::string CounterLines(const std::string& end) {
    std::string text;
    for (int i = 0; i < COUNTER_COUNT; i++) text += LABELS[i] + std::to_string(*counterValue[i]) + end;
    return text;
}

TEST(ReportLabels, EqualsSignInItsColumn) {
    for (const char* label : LABELS) {
        // Columns count from 1, hence the + 1 on the offset. Labels that start with a blank have
        // the sign four columns further right, and one character follows it in both kinds.
        size_t column = strchr(label, '=') - label + 1;
        EXPECT_EQ(column, label[0] == ' ' ? 39u : 35u) << label;
        EXPECT_EQ(strlen(label), column + 1) << label;
    }
}

TEST_F(EngineTest, ScreenReportWhileRunning) {
    DistinctCounters();
    services.clock = START_CLOCK + 90;
    Console console = CaptureConsole([] { ScreenReport(1, START_CLOCK); });
    EXPECT_EQ(console.out, std::string("TarvelD v1.10 Revision 13   ") + TEST_COPYRIGHT +
                               "\n"
                               "Press any key to terminate. \n\n"
                               "Signature: \"DOSLAB1\"\t\t\tElapsed time   1.50 minutes \n" +
                               CounterLines(" \n"));
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(recordedCalls, std::vector<std::string>{"ClearScreen()"});
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(EngineTest, ScreenReportOfTheOtherConsoleProgram) {
    ProgramDescriptor other = consoleProgram;
    other.programToken = "TarvelO ";
    other.revisionToken = "Revision 2 ";
    other.idPrefix = "OS2";
    ResetAll(&other);
    Console console = CaptureConsole([] { ScreenReport(1, START_CLOCK); });
    EXPECT_EQ(console.out.substr(0, console.out.find('\n') + 1),
              std::string("TarvelO v1.10 Revision 2   ") + TEST_COPYRIGHT + "\n");
    EXPECT_NE(console.out.find("Signature: \"OS2LAB1\"\t\t\t"), std::string::npos);
}

TEST_F(EngineTest, ScreenReportAfterTheEnd) {
    Console console = CaptureConsole([] { ScreenReport(0, START_CLOCK); });
    EXPECT_EQ(console.out,
              "\nLock testing has ended. \n\n"
              "Signature: \"DOSLAB1\"\t\t\tElapsed time   0.00 minutes \n" +
                  CounterLines(" \n"));
    // The screen holds 24 lines.
    EXPECT_EQ(std::count(console.out.begin(), console.out.end(), '\n'), 24);
}

TEST_F(EngineTest, EndTestBlockInTheConsoleLog) {
    DistinctCounters();
    LogMsg("before");
    services.clock = START_CLOCK + 90;
    EndTest(START_CLOCK);
    // LogMsg stamps its line, but EndTest's block carries no stamps; an empty line opens the block
    // and another closes it.
    EXPECT_EQ(ReadLog(),
              "Mon Jan 03 14:05:09 1994 before\n"
              "\nSignature: \"DOSLAB1\"\n"
              "Elapsed time   1.50 minutes\n" +
                  CounterLines("\n") + "\n");
}

TEST_F(EngineTest, EndTestBlockInTheWindowedLogEndsWithTheEndLine) {
    ResetAll(&windowedProgram);
    DistinctCounters();
    EndTest(START_CLOCK);
    EXPECT_EQ(ReadLog(),
              "\nSignature: \"WINLAB1\"\n"
              "Elapsed time   0.00 minutes\n" +
                  CounterLines("\n") + "\nTarvelW v1.10 Revision 1 END\n");
    EXPECT_TRUE(recordedCalls.empty());
}

// The whole window text: lines 0 to 24 filled, every other byte zero, the
// error line too.
TEST_F(EngineTest, ReportFillsTheWindowTextAndClearsTheRest) {
    ResetAll(&windowedProgram);
    DistinctCounters();
    // Filling the whole array with x makes any byte that Report does not clear visible.
    memset(windowText, 'x', sizeof windowText);
    snprintf(windowText[ERROR_LINE], WINDOW_LINE_SIZE, "Input/output error: Read error");
    services.clock = START_CLOCK + 59;
    Report(START_CLOCK);

    std::vector<std::string> lines = {"TarvelW  v1.10  Revision 1", TEST_COPYRIGHT, "Signature: \"WINLAB1\"",
                                      "Elapsed time   0.98 minutes", ""};
    for (int i = 0; i < COUNTER_COUNT; i++) lines.push_back(LABELS[i] + std::to_string(*counterValue[i]));
    lines.push_back("");
    lines.push_back("");
    char expected[WINDOW_LINES][WINDOW_LINE_SIZE] = {};
    // The list has 5 + 20 + 2 = 27 entries and is read up to WINDOW_LINES - 1, so a further window
    // line needs an entry here too. The comparison below takes WINDOW_LINE_SIZE bytes per line, so
    // leftovers behind a terminating zero count as well.
    for (int i = 0; i < WINDOW_LINES; i++)
        memcpy(expected[i], lines[(size_t)i].data(), lines[(size_t)i].size());
    for (int i = 0; i < WINDOW_LINES; i++)
        EXPECT_EQ(std::string(windowText[i], WINDOW_LINE_SIZE), std::string(expected[i], WINDOW_LINE_SIZE))
            << "line " << i;
    EXPECT_EQ(recordedCalls, std::vector<std::string>{"repaintWindow()"});
    EXPECT_EQ(ReadLog(), "");
}

// Elapsed minutes with "%6.2f", computed afresh by every rendering.
struct ElapsedRow {
    long seconds;
    const char* text;
};

class ElapsedTable : public EngineTest, public ::testing::WithParamInterface<ElapsedRow> {};

TEST_P(ElapsedTable, SameFieldInEveryRendering) {
    const ElapsedRow& row = GetParam();
    const std::string field = std::string("Elapsed time ") + row.text + " minutes";
    services.clock = START_CLOCK + row.seconds;

    Console console = CaptureConsole([] { ScreenReport(1, START_CLOCK); });
    EXPECT_NE(console.out.find("\t\t\t" + field + " \n"), std::string::npos) << console.out;
    EndTest(START_CLOCK);
    EXPECT_NE(ReadLog().find("\n" + field + "\n"), std::string::npos);
    ResetAll(&windowedProgram);
    services.clock = START_CLOCK + row.seconds;
    Report(START_CLOCK);
    EXPECT_EQ(std::string(windowText[3]), field);
}

// Seconds are divided by 60: 59 give 0.983, shown as 0.98. Six characters is a minimum width, so
// 60000 seconds print as 1000.00, seven characters, and must not be cut.
INSTANTIATE_TEST_SUITE_P(Reports, ElapsedTable,
                         ::testing::Values(ElapsedRow{0, "  0.00"}, ElapsedRow{59, "  0.98"},
                                           ElapsedRow{90, "  1.50"}, ElapsedRow{600, " 10.00"},
                                           ElapsedRow{59999, "999.98"}, ElapsedRow{60000, "1000.00"},
                                           ElapsedRow{6000000, "100000.00"}));

// The largest value prints in full; the equals signs stay where they are.
TEST_F(EngineTest, CountersAtTheirCeilingPrintInFull) {
    for (int32_t* counter : counterValue) *counter = INT32_MAX;
    Console console = CaptureConsole([] { ScreenReport(0, START_CLOCK); });
    EndTest(START_CLOCK);
    ResetAll(&windowedProgram);
    for (int32_t* counter : counterValue) *counter = INT32_MAX;
    Report(START_CLOCK);
    for (int i = 0; i < 20; i++) {
        std::string line = std::string(LABELS[i]) + "2147483647";
        EXPECT_NE(console.out.find(line + " \n"), std::string::npos) << line;
        EXPECT_EQ(std::string(windowText[5 + i]), line);
    }
    EXPECT_EQ(recordedCalls, std::vector<std::string>{"repaintWindow()"});
}

TEST_F(EngineTest, EndTestBlockHasAllCountersFromTheConsoleScreen) {
    for (int32_t* counter : counterValue) *counter = INT32_MAX;
    EndTest(START_CLOCK);
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(log.size(), 24u);
    // Empty line, signature and elapsed time take indexes 0 to 2, so counter i is at 3 + i; the
    // closing empty line makes 24.
    for (int i = 0; i < 20; i++) EXPECT_EQ(log[(size_t)(3 + i)], std::string(LABELS[i]) + "2147483647");
}

}  // namespace
