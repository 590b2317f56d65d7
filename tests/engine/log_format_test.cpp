// The log's texts byte for byte: time stamps, event lines, LogMsgValue,
// ShowError and ErrorMsg in both flavours, and the hex dump.
#include <cerrno>
#include <clocale>
#include <climits>
#include <cstring>
#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/engine/fixture.h"

namespace {

struct StampRow {
    long when;
    const char* tz;
    const char* stamp;
};

// The first two rows are one moment in two zones, five hours apart. The others cover single-digit
// days and hours, the last second of a year, the leap day of 2000, the largest 32-bit time and
// time zero.
const StampRow stampRows[] = {
    {757605909, "UTC", "Mon Jan 03 14:05:09 1994"},
    {757605909, "EST5", "Mon Jan 03 09:05:09 1994"},  // local time, not UTC
    {1769904000, "UTC", "Sun Feb 01 00:00:00 2026"},
    {1252487349, "UTC", "Wed Sep 09 09:09:09 2009"},
    {946684799, "UTC", "Fri Dec 31 23:59:59 1999"},
    {951825600, "UTC", "Tue Feb 29 12:00:00 2000"},
    {2147483647, "UTC", "Tue Jan 19 03:14:07 2038"},
    {0, "UTC", "Thu Jan 01 00:00:00 1970"},
};

class StampTable : public EngineTest, public ::testing::WithParamInterface<StampRow> {};

TEST_P(StampTable, TwentyFourCharactersWithLeadingZeros) {
    const StampRow& row = GetParam();
    setenv("TZ", row.tz, 1);
    // Makes the C library take up the changed TZ before the stamp is formatted.
    tzset();
    char stamp[25];
    // The filler shows whether the terminator is written: the check below compares all 25 bytes,
    // 24 characters and the zero.
    memset(stamp, 'x', sizeof stamp);
    FormatTimeStamp((time_t)row.when, stamp);
    EXPECT_EQ(std::string(stamp, 25), std::string(row.stamp, 24) + '\0');
    // The same moment again, now through the test clock that LogMsg stamps its line with.
    services.clock = (time_t)row.when;
    LogMsg("Forced Lock Error");
    EXPECT_EQ(ReadLog(), std::string(row.stamp) + " Forced Lock Error\n");
}

INSTANTIATE_TEST_SUITE_P(TimeStamp, StampTable, ::testing::ValuesIn(stampRows));

// A German locale, installed or built for this process alone (LOCPATH).
const char* GermanLocale(void) {
    // A successful setlocale has already switched the whole process, so the caller has to set "C"
    // again.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
        if (setlocale(LC_ALL, name) != nullptr) return name;
    std::string dir = TestTempDir() + "/locales";
    std::string command =
        "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    // Without a working localedef the result is null, and the calling test is skipped rather than
    // failed.
    if (RunShell(command, 120).status != 0) return nullptr;
    setenv("LOCPATH", dir.c_str(), 1);
    return setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ? "de_DE.UTF-8" : nullptr;
}

TEST_F(EngineTest, TimeStampKeepsEnglishNamesUnderAnotherLocale) {
    const char* chosen = GermanLocale();
    if (chosen == nullptr) GTEST_SKIP() << "no German locale and no localedef";
    char localName[16];
    // A Sunday in February, because its German name "So" differs from the English "Sun".
    time_t sunday = 1769904000;
    // strftime follows the locale, so this text proves that the switch took effect; without it the
    // test could pass under plain C names.
    strftime(localName, sizeof localName, "%a %b", localtime(&sunday));
    char stamp[25];
    FormatTimeStamp(sunday, stamp);
    LogMsg("x");
    // The locale belongs to the whole process, so it is put back before the checks and before
    // other tests run.
    setlocale(LC_ALL, "C");
    EXPECT_STREQ(localName, "So Feb") << "the locale did not take";
    EXPECT_STREQ(stamp, "Sun Feb 01 00:00:00 2026") << chosen;
    EXPECT_EQ(ReadLog(), std::string(START_STAMP) + " x\n");
}

TEST_F(EngineTest, EventLinesAreAppendedInCallOrder) {
    LogMsg("Signature error");
    LogMsg("Misplaced signature");
    // One second on, so the third line must read 14:05:10: the stamp is taken at each call.
    services.clock += 1;
    LogMsg("Lock contention");
    EXPECT_EQ(ReadLog(),
              "Mon Jan 03 14:05:09 1994 Signature error\n"
              "Mon Jan 03 14:05:09 1994 Misplaced signature\n"
              "Mon Jan 03 14:05:10 1994 Lock contention\n");
}

// Messages are data, never formats, and nothing cuts them.
TEST_F(EngineTest, MessagesAreWrittenUnchanged) {
    const std::string odd = "100% %s %d %n \\n C:\\TARVEL\\TEST.DAT";
    // The closing "!" is the 301st character and would be missing if the line were cut at 300 or
    // before.
    const std::string longMsg = std::string(300, 'L') + "!";
    LogMsg(odd.c_str());
    LogMsgValue(odd.c_str(), 7);
    LogMsg(longMsg.c_str());
    LogMsgValue(longMsg.c_str(), -1);
    ShowError(odd.c_str(), 5, 1, 2);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{Stamped(odd), Stamped(odd + " 7"), Stamped(longMsg),
                                        Stamped(longMsg + " -1"), Stamped(odd + " handle 5: 1 2")}));
    ResetAll(&windowedProgram);
    // Set after the reset and right before the call, because the windowed error line starts with
    // the text for errno.
    errno = EIO;
    ShowError(odd.c_str(), 5, 1, 2);
    EXPECT_EQ(LogLines(), std::vector<std::string>{Stamped(odd + ": handle 5: requested 1: received 2")});
    EXPECT_EQ(std::string(windowText[ERROR_LINE]), "Input/output error: " + odd);
}

// The iterator's own descriptor is in the count too. That does no harm, since the readings before
// and after both include it.
int OpenDescriptors(void) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

// Every call opens, appends and closes: nothing stays open between calls.
TEST_F(EngineTest, LogIsClosedAfterEveryCall) {
    int before = OpenDescriptors();
    for (int i = 0; i < 50; i++) {
        LogMsg("a");
        LogMsgValue("b", i);
        ShowError("c", 5, 1, 2);
        HexDump("d", 1);
        EndTest(START_CLOCK);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // Per round: three event lines, two lines for the dump (one row and the empty line) and 24
    // from EndTest, so 50 * 29 = 1450.
    EXPECT_EQ(LogLines().size(), 50u * (3 + 2 + 24));
}

struct ValueRow {
    int32_t value;
    const char* text;
};

class ValueTable : public EngineTest, public ::testing::WithParamInterface<ValueRow> {};

TEST_P(ValueTable, NumberBehindOneBlank) {
    LogMsgValue("File handle used for this test =", GetParam().value);
    EXPECT_EQ(ReadLog(), Stamped(std::string("File handle used for this test = ") + GetParam().text) + "\n");
}

// Besides zero and the signs, the rows take the lowest 16-bit value and both ends of the 32-bit
// range, so a narrower conversion on the way would show.
INSTANTIATE_TEST_SUITE_P(LogMsgValue, ValueTable,
                         ::testing::Values(ValueRow{1, "1"}, ValueRow{0, "0"}, ValueRow{-1, "-1"},
                                           ValueRow{-32768, "-32768"}, ValueRow{INT32_MAX, "2147483647"},
                                           ValueRow{INT32_MIN, "-2147483648"}));

// One call and the log line expected from it in each flavour.
struct ShowErrorRow {
    const char* msg;
    int16_t fh;
    int32_t requested, received;
    const char* consoleLine;
    const char* windowedLine;
};

// The last row pairs 40000 with -25536, which is 40000 - 65536: the same low 16 bits, yet each
// must be printed as it was passed.
const ShowErrorRow showErrorRows[] = {
    {"Read failed", 5, 80, 40, "Read failed handle 5: 80 40",
     "Read failed: handle 5: requested 80: received 40"},
    {"Seek failed second try", -1, 2080, -1, "Seek failed second try handle -1: 2080 -1",
     "Seek failed second try: handle -1: requested 2080: received -1"},
    {"Write failed", 32767, 40000, -25536, "Write failed handle 32767: 40000 -25536",
     "Write failed: handle 32767: requested 40000: received -25536"},
};

class ShowErrorTable : public EngineTest,
                       public ::testing::WithParamInterface<std::tuple<ShowErrorRow, bool>> {};

// Runs each row in both flavours. The windowed one must also fill the error line and repaint once;
// the console one must leave the window text empty and make no recorded call. Neither may print to
// the screen.
TEST_P(ShowErrorTable, LogLineWindowLineAndNoScreen) {
    const auto& [row, windowed] = GetParam();
    ResetAll(windowed ? &windowedProgram : &consoleProgram);
    Console console = CaptureConsole([&] {
        // Inside the captured body, so that setting up the capture cannot change errno before
        // ShowError reads it.
        errno = EIO;
        ShowError(row.msg, row.fh, row.requested, row.received);
    });
    EXPECT_EQ(ReadLog(), Stamped(windowed ? row.windowedLine : row.consoleLine) + "\n");
    EXPECT_EQ(console.out + console.err, "");
    if (windowed) {
        EXPECT_EQ(std::string(windowText[ERROR_LINE]), std::string("Input/output error: ") + row.msg);
        EXPECT_EQ(recordedCalls, std::vector<std::string>{"repaintWindow()"});
    } else {
        EXPECT_EQ(windowText[ERROR_LINE][0], 0);
        EXPECT_TRUE(recordedCalls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(ShowError, ShowErrorTable,
                         ::testing::Combine(::testing::ValuesIn(showErrorRows), ::testing::Bool()));

// The error line holds at most 80 characters of "error text: message".
TEST_F(EngineTest, ErrorMsgCutsTheComposedTextTo80) {
    ResetAll(&windowedProgram);
    const std::string prefix = "Input/output error: ";  // 20 characters
    // With the 20 characters of the prefix these make 79, 80, 81 and 220: one below the limit,
    // exactly on it, one above and far above.
    for (size_t length : {59u, 60u, 61u, 200u}) {
        // Filled with 'z' so that a missing terminator or text left from the previous round would
        // show in the comparison.
        memset(windowText[ERROR_LINE], 'z', WINDOW_LINE_SIZE);
        std::string msg(length, 'm');
        // A leading percent sign would spoil the text if the message were used as a format.
        msg[0] = '%';
        errno = EIO;
        ErrorMsg(msg.c_str());
        EXPECT_EQ(std::string(windowText[ERROR_LINE]), (prefix + msg).substr(0, 80)) << length;
        EXPECT_LE(strlen(windowText[ERROR_LINE]), 80u);
    }
    // One repaint for each of the four lengths.
    EXPECT_EQ(CallsOf({"repaintWindow"}).size(), 4u);
    EXPECT_EQ(ReadLog(), "");  // the window only, never the log
}

// A log that cannot be opened loses its lines, nothing else: the operation's
// own counting, retry and error texts go on.
TEST_F(EngineTest, UnopenableLogCostsOnlyItsLines) {
    std::string missing = TestTempDir() + "/no/such/dir/test.log";
    snprintf(gLogFileName, sizeof gLogFileName, "%s", missing.c_str());
    services.data = ReferenceFileBytes(false);
    int16_t fh = OpenTestHandle();
    // Both the first write and its retry fail, which gives the two write errors but the single
    // repair error checked below.
    ScriptNext(OP_WRITE, {Fail(), Fail()});
    int result = 0;
    Console console = CaptureConsole([&] {
        result = RepairFile(fh);
        HexDump("abc", 3);
        EndTest(START_CLOCK);
    });
    EXPECT_EQ(result, 103);
    EXPECT_EQ(writeError, 2);
    EXPECT_EQ(repairFileError, 1);
    // RepairFile's perror comes after Write's log lines: the failed log open
    // must not have replaced the write's errno.
    EXPECT_EQ(console.err,
              "Write(5): Input/output error\nWrite(5): Input/output error\n"
              "RepairFile(): Write(5): Input/output error\n");
    // With the path valid again the next line gets in, and it is the whole log: none of the lost
    // lines is written later.
    snprintf(gLogFileName, sizeof gLogFileName, "%s", TestLogPath());
    LogMsg("back");
    EXPECT_EQ(ReadLog(), Stamped("back") + "\n");
}

// The first failure of the log is kept with its reason and told to the
// front-end once, however many lines are lost after it; the callers' errno
// is untouched. A later line that gets in does not make it forgotten.
int logFailedCalls;
void CountLogFailed(void) {
    logFailedCalls++;
    errno = 0;  // a hook that prints may change errno; the caller's is kept
}

// `arrange` breaks the log in one way, or not at all, after the fixture's reset and before the
// first line is logged.
struct LogFailureRow {
    const char* name;
    void (*arrange)(void);
    int error;  // logWriteError afterwards
};

const LogFailureRow logFailureRows[] = {
    {"AllLinesGetIn", [] {}, 0},
    {"OpenRefused", [] { services.logOpenFails = true; }, ENOENT},
    {"MissingDirectory",
     [] { snprintf(gLogFileName, sizeof gLogFileName, "%s/none/t.log", TestTempDir().c_str()); }, ENOENT},
    // Opens, but no byte gets in: found at the flush, not at the open.
    {"DeviceFull", [] { snprintf(gLogFileName, sizeof gLogFileName, "/dev/full"); }, ENOSPC},
};

class LogFailureTable : public EngineTest, public ::testing::WithParamInterface<LogFailureRow> {};

TEST_P(LogFailureTable, FirstFailureKeptAndToldOnce) {
    const LogFailureRow& row = GetParam();
    logFailedCalls = 0;
    logWriteFailed = CountLogFailed;
    row.arrange();
    // EIO is none of the errors in the table, so an errno leaking out of the failed log would be
    // noticed.
    errno = EIO;
    LogMsg("one");
    EXPECT_EQ(errno, EIO);
    // Three more calls that lose their lines in the failing rows; the hook must still have been
    // called once.
    LogMsgValue("two", 2);
    HexDump("abc", 3);
    EndTest(START_CLOCK);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(logWriteError, row.error);
    EXPECT_EQ(logFailedCalls, row.error != 0 ? 1 : 0);

    // Undoes every arrangement at once, whichever row is running, so that "back" can be written.
    services.logOpenFails = false;
    snprintf(gLogFileName, sizeof gLogFileName, "%s", TestLogPath());
    LogMsg("back");
    // Still the first error, although the last line got in: a success does not clear it.
    EXPECT_EQ(logWriteError, row.error);
    EXPECT_EQ(logFailedCalls, row.error != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Log, LogFailureTable, ::testing::ValuesIn(logFailureRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EngineTest, WindowedErrorLineSurvivesAnUnopenableLog) {
    ResetAll(&windowedProgram);
    services.logOpenFails = true;
    // The window must show this error of the caller, not the one from the log that could not be
    // opened.
    errno = EIO;
    ShowError("Read error", 5, 80, -1);
    EXPECT_EQ(std::string(windowText[ERROR_LINE]), "Input/output error: Read error");
}

// HexDump rows are 70 characters: 16 byte columns with a dash after the
// eighth, two blanks, the characters between double quotes.
std::string Range(int from, int to) {
    std::string out;
    for (int v = from; v <= to; v++) out.push_back((char)v);
    return out;
}

// `size` stands apart from `bytes` so that a row can pass a length that does not match, such as -3
// for "abc". The bytes are a std::string because some rows contain zero bytes.
struct DumpRow {
    const char* name;
    std::string bytes;
    int16_t size;
    std::string expected;
};

// Three blanks stand before the quote: one closes the last byte column and two separate the parts.
// Defined ahead of dumpRows, which uses it while being initialised.
const std::string B32 = "41 42 43 44 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50   \"ABCDEFGHIJKLMNOP\"\n";

// Blank runs are counted in columns of three characters. In the 17-byte row "51 " is followed by
// 21 blanks for the seven empty columns before the dash and 24 for the eight after it. Zero and
// negative sizes give just the empty line.
const DumpRow dumpRows[] = {
    {"Empty", "", 0, "\n"},
    {"Negative", "abc", -3, "\n"},
    {"RecordBBytes32To47", ReferenceRecord(1).substr(32, 16), 16, B32 + "\n"},
    {"SeventeenBytes", ReferenceRecord(1).substr(32, 17), 17,
     B32 + "51 " + std::string(21, ' ') + "- " + std::string(24, ' ') + "  \"Q" + std::string(15, ' ') +
         "\"\n\n"},
    {"VersionText", "v1.10 ", 6,
     "76 31 2E 31 30 20 " + std::string(6, ' ') + "- " + std::string(24, ' ') + "  \"v1.10" +
         std::string(11, ' ') + "\"\n\n"},
    {"Controls", Range(0x00, 0x0F) + Range(0x10, 0x1F), 32,
     "00 01 02 03 04 05 06 07 - 08 09 0A 0B 0C 0D 0E 0F   \"................\"\n"
     "10 11 12 13 14 15 16 17 - 18 19 1A 1B 1C 1D 1E 1F   \"................\"\n\n"},
    {"DeleteAndHighBytes", Range(0x70, 0x7F) + Range(0xF0, 0xFF), 32,
     "70 71 72 73 74 75 76 77 - 78 79 7A 7B 7C 7D 7E 7F   \"pqrstuvwxyz{|}~\x7F\"\n"
     "F0 F1 F2 F3 F4 F5 F6 F7 - F8 F9 FA FB FC FD FE FF   \"" +
         Range(0xF0, 0xFE) + ".\"\n\n"},
    {"EightBytesEndAtTheDash", "%s\\%d\"\n\x80\xA0", 8,
     "25 73 5C 25 64 22 0A 80 - " + std::string(24, ' ') + "  \"%s\\%d\".\x80        \"\n\n"},
};

class DumpTable : public EngineTest, public ::testing::WithParamInterface<DumpRow> {};

TEST_P(DumpTable, ExactBytes) {
    const DumpRow& row = GetParam();
    HexDump(row.bytes.data(), row.size);
    EXPECT_EQ(ReadLog(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(HexDump, DumpTable, ::testing::ValuesIn(dumpRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EngineTest, HexDumpOfEveryByteValue) {
    std::string all = Range(0, 255);
    HexDump(all.data(), 256);
    std::vector<std::string> lines = LogLines();
    // The expected rows come from the fixture's own rendering, so the engine's loop is not
    // compared with itself.
    EXPECT_EQ(lines, DumpLines(all));
    // 256 / 16 = 16 rows, and the empty line that ends a dump. Asserted, because the loops below
    // index the rows.
    ASSERT_EQ(lines.size(), 17u);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(lines[i].size(), 70u) << i;
    // 0x20 to 0xFE as themselves, 0x00 to 0x1F and 0xFF as dots.
    std::string chars;
    // The characters begin at offset 53: 16 columns of 3, the dash and its blank, two blanks and
    // the opening quote (48 + 2 + 2 + 1). With 16 characters and the closing quote that makes 70.
    for (size_t i = 0; i < 16; i++) chars += lines[i].substr(53, 16);
    EXPECT_EQ(chars, std::string(32, '.') + Range(0x20, 0xFE) + ".");
}

}  // namespace
