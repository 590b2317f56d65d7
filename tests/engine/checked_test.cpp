// Checked Seek, Read and Write, RepairFile and MakeNewFile on the scripted
// file: what each try returns, which counters move, and the exact log,
// screen and window lines.
#include <cerrno>
#include <cstring>

#include "tests/engine/fixture.h"

namespace {

// Table-driven tests run the checked file calls against scripted outcomes and compare the return
// value, the error counters, the log, the console text and the window line. Each row type has its
// table, a parameterised fixture class and one test body. A body picks the flavour, prepares the
// file and scripts the outcomes before it makes the call under CaptureConsole, then compares.
// Where errno is cleared first, it is because the expected messages carry its current text.
// Transfer, repair and creation rows run twice, once for each value of a bool supplied by Combine.
struct SeekRow {
    const char* name;
    const ProgramDescriptor* descriptor;
    // The second outcome is used up only when the first try fails or lands elsewhere; after a
    // normal first try no second seek is made.
    Outcome first, second;
    int32_t result;
    // A try that returns -1 raises seekErrors, and a try that returns any other wrong position
    // raises locationErrors, so two bad tries add up to 2 across both fields.
    int seekErrors, locationErrors;
    std::vector<std::string> log;  // after the time stamp
    std::string out, err;
    std::string errorLine;  // windowed: the window's last line
};

// The system text expected for a scripted Fail(). It is compared literally, so the rows depend on
// the C library's wording for this error.
const std::string EIO_TEXT = "Input/output error";

// The result is what the last try returned, right or wrong. FailThenMoved traced: the first try
// gives -1, so seekErrors is 1; the second gives 0 instead of 2080, so locationErrors is 1 and 0
// is returned. Only -1 counts as a failure: in WindowedMovedTwice the -5 is a wrong position just
// like 2081, which gives 0 failures and 2 location errors.
const SeekRow seekRows[] = {
    {"FirstTry", &consoleProgram, Normal(), Normal(), 2080, 0, 0, {}, "", "", ""},
    {"WindowedFirstTry", &windowedProgram, Normal(), Normal(), 2080, 0, 0, {}, "", "", ""},
    {"FailThenOk",
     &consoleProgram,
     Fail(),
     Normal(),
     2080,
     1,
     0,
     {"Seek failed handle 5: 2080 -1"},
     "",
     "lseek(5): " + EIO_TEXT + "\n",
     ""},
    {"FailTwice",
     &consoleProgram,
     Fail(),
     Fail(),
     -1,
     2,
     0,
     {"Seek failed handle 5: 2080 -1", "Seek failed second try handle 5: 2080 -1"},
     "",
     "lseek(5): " + EIO_TEXT + "\nlseek(5) : second try: " + EIO_TEXT + "\n",
     ""},
    {"MovedThenOk",
     &consoleProgram,
     MoveTo(100),
     Normal(),
     2080,
     0,
     1,
     {"Seek error handle 5: 2080 100"},
     "Seek error: seek(2080) returned 100\n",
     "",
     ""},
    {"MovedTwice",
     &consoleProgram,
     MoveTo(100),
     MoveTo(7),
     7,
     0,
     2,
     {"Seek error handle 5: 2080 100", "Seek error second try handle 5: 2080 7"},
     "Seek error: seek(2080) returned 100\nSeek error second try: seek(2080) returned 7\n",
     "",
     ""},
    {"FailThenMoved",
     &consoleProgram,
     Fail(),
     MoveTo(0),
     0,
     1,
     1,
     {"Seek failed handle 5: 2080 -1", "Seek error second try handle 5: 2080 0"},
     "Seek error second try: seek(2080) returned 0\n",
     "lseek(5): " + EIO_TEXT + "\n",
     ""},
    {"WindowedFailThenOk",
     &windowedProgram,
     Fail(),
     Normal(),
     2080,
     1,
     0,
     {"Seek failed: handle 5: requested 2080: received -1"},
     "",
     "",
     EIO_TEXT + ": Seek failed"},
    {"WindowedFailTwice",
     &windowedProgram,
     Fail(),
     Fail(),
     -1,
     2,
     0,
     {"Seek failed: handle 5: requested 2080: received -1",
      "Seek failed second try: handle 5: requested 2080: received -1"},
     "",
     "",
     EIO_TEXT + ": Seek failed second try"},
    {"WindowedMovedTwice",
     &windowedProgram,
     MoveTo(2081),
     MoveTo(-5),
     -5,
     0,
     2,
     {"Seek error: handle 5: requested 2080: received 2081",
      "Seek error second try: handle 5: requested 2080: received -5"},
     "",
     "",
     "Success: Seek error second try"},
};

// Joins the engine fixture with one SeekRow, so each row runs as its own test with its own fixture
// object.
class SeekTable : public EngineTest, public ::testing::WithParamInterface<SeekRow> {};

TEST_P(SeekTable, TriesCountsAndLines) {
    const SeekRow& row = GetParam();
    int16_t fh = UseGoodFile(row.descriptor);
    ScriptNext(OP_SEEK, {row.first, row.second});
    int32_t result = 0;
    // A seek that merely lands elsewhere sets no errno, yet the window line still begins with the
    // errno text. Starting from 0 makes that text "Success" in WindowedMovedTwice instead of a
    // leftover from earlier work.
    errno = 0;
    Console console = CaptureConsole([&] { result = Seek(fh, 2080); });

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(seekError, row.seekErrors);
    EXPECT_EQ(seekLocationError, row.locationErrors);
    // Both kinds of bad first try, -1 and a wrong position, cause exactly one more raw seek. The
    // count also shows that there is no third try after two bad ones.
    EXPECT_EQ(CallCount(OP_SEEK), row.first.kind == OUTCOME_NORMAL ? 1 : 2);
    std::vector<std::string> expected;
    for (const std::string& msg : row.log) expected.push_back(Stamped(msg));
    EXPECT_EQ(LogLines(), expected);
    EXPECT_EQ(console.out, row.out);
    EXPECT_EQ(console.err, row.err);
    // Console rows leave errorLine empty and the window unchecked, since they report through the
    // two output streams instead.
    if (row.descriptor == &windowedProgram) {
        // The window line keeps just the latest message, so after two failed tries the row expects
        // the second-try text alone, while the log holds both.
        EXPECT_EQ(std::string(windowText[ERROR_LINE]), row.errorLine);
        // One repaint for each logged message: a row with two log lines expects two, and
        // WindowedFirstTry expects none.
        EXPECT_EQ(CallsOf({"repaintWindow"}).size(), row.log.size());
    }
}

// The row name becomes the last part of the test name, so it must be unique in the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Seek, SeekTable, ::testing::ValuesIn(seekRows),
                         [](const auto& p) { return std::string(p.param.name); });

// Read and Write share one pattern; each row runs for both, with {Op} and
// {op} standing for "Write"/"write" or "Read"/"read" in the texts.
struct TransferRow {
    const char* name;
    const ProgramDescriptor* descriptor;
    Outcome first, second;
    // Only a -1 leads to a second raw call; a short count, even 0, is accepted after one.
    int rawCalls;
    int16_t result;
    // The first counts tries that returned -1, the second counts tries that moved fewer bytes than
    // asked.
    int errors, sizeErrors;
    std::vector<std::string> log;
    std::string out, err;
};

// The wording is the reverse of Seek's: here -1 is logged as "error" and a short count as
// "failed". FailThenShort traced: the first try gives -1, so errors is 1; the retry moves 30 of 80
// bytes, so sizeErrors is 1 and 30 is returned. On the console a -1 goes to the error stream and a
// short count to standard output, and the error stream line is the same for both tries.
const TransferRow transferRows[] = {
    {"FirstTry", &consoleProgram, Normal(), Normal(), 1, 80, 0, 0, {}, "", ""},
    {"ShortNotRetried",
     &consoleProgram,
     Count(40),
     Normal(),
     1,
     40,
     0,
     1,
     {"{Op} failed handle 5: 80 40"},
     "{Op} failure: {op}(80) returned 40\n",
     ""},
    {"ZeroNotRetried",
     &consoleProgram,
     Count(0),
     Normal(),
     1,
     0,
     0,
     1,
     {"{Op} failed handle 5: 80 0"},
     "{Op} failure: {op}(80) returned 0\n",
     ""},
    {"FailThenOk",
     &consoleProgram,
     Fail(),
     Normal(),
     2,
     80,
     1,
     0,
     {"{Op} error handle 5: 80 -1"},
     "",
     "{Op}(5): " + EIO_TEXT + "\n"},
    {"FailTwice",
     &consoleProgram,
     Fail(),
     Fail(),
     2,
     -1,
     2,
     0,
     {"{Op} error handle 5: 80 -1", "{Op} error second try handle 5: 80 -1"},
     "",
     "{Op}(5): " + EIO_TEXT + "\n{Op}(5): " + EIO_TEXT + "\n"},
    {"FailThenShort",
     &consoleProgram,
     Fail(),
     Count(30),
     2,
     30,
     1,
     1,
     {"{Op} error handle 5: 80 -1", "{Op} failed second try handle 5: 80 30"},
     "{Op} failure second try: {op}(80) returned 30\n",
     "{Op}(5): " + EIO_TEXT + "\n"},
    {"WindowedShort",
     &windowedProgram,
     Count(40),
     Normal(),
     1,
     40,
     0,
     1,
     {"{Op} failed: handle 5: requested 80: received 40"},
     "",
     ""},
    {"WindowedFailTwice",
     &windowedProgram,
     Fail(),
     Fail(),
     2,
     -1,
     2,
     0,
     {"{Op} error: handle 5: requested 80: received -1",
      "{Op} error second try: handle 5: requested 80: received -1"},
     "",
     ""},
    {"WindowedFailThenShort",
     &windowedProgram,
     Fail(),
     Count(79),
     2,
     79,
     1,
     1,
     {"{Op} error: handle 5: requested 80: received -1",
      "{Op} failed second try: handle 5: requested 80: received 79"},
     "",
     ""},
};

// Turns a row's template text into the wording of one direction, so "{Op} failure: {op}(80)"
// becomes "Read failure: read(80)" when isWrite is false.
std::string Words(std::string text, bool isWrite) {
    for (auto [key, word] : {std::pair<std::string, std::string>{"{Op}", isWrite ? "Write" : "Read"},
                             {"{op}", isWrite ? "write" : "read"}}) {
        // Each search starts again at the front, which ends only because neither replacement word
        // contains a placeholder.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), word);
    }
    return text;
}

// The bool selects the direction, true for Write and false for Read.
class TransferTable : public EngineTest,
                      public ::testing::WithParamInterface<std::tuple<TransferRow, bool>> {};

TEST_P(TransferTable, TriesCountsAndLines) {
    const auto& [row, isWrite] = GetParam();
    int16_t fh = UseGoodFile(row.descriptor);
    TestOp op = isWrite ? OP_WRITE : OP_READ;
    // Only the operation under test is scripted.
    ScriptNext(op, {row.first, row.second});
    // A fill of one repeated letter lets the check at the end recognise how much of the file's
    // start came from this buffer.
    std::string outgoing(80, 'w');
    char incoming[80] = {};
    int16_t result = 0;
    errno = 0;
    Console console =
        CaptureConsole([&] { result = isWrite ? Write(fh, outgoing.data(), 80) : Read(fh, incoming, 80); });

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(CallCount(op), row.rawCalls);
    // From here on the direction picks the counter pair, since reads and writes are counted
    // separately.
    EXPECT_EQ(isWrite ? writeError : readError, row.errors);
    EXPECT_EQ(isWrite ? writeSizeError : readSizeError, row.sizeErrors);
    // The other direction's counters must stay at 0, which catches a call that raises its twin's
    // counter.
    EXPECT_EQ(isWrite ? readError + readSizeError : writeError + writeSizeError, 0);
    std::vector<std::string> expected;
    for (const std::string& msg : row.log) expected.push_back(Stamped(Words(msg, isWrite)));
    EXPECT_EQ(LogLines(), expected);
    EXPECT_EQ(console.out, Words(row.out, isWrite));
    EXPECT_EQ(console.err, Words(row.err, isWrite));
    // The test for an empty log also protects the call to back() below, which has no meaning on an
    // empty vector.
    if (row.descriptor == &windowedProgram && !row.log.empty()) {
        std::string lastMsg = Words(row.log.back(), isWrite);
        // The window shows just the part before the first colon: "Write error second try: handle
        // 5: ..." is cut to "Write error second try".
        lastMsg = lastMsg.substr(0, lastMsg.find(':'));
        // The first outcome alone decides the errno text. In WindowedFailThenShort the retry moves
        // 79 bytes and sets no error, so the text of the first try's failure is still shown beside
        // the second-try message.
        bool failed = row.first.kind == OUTCOME_FAIL;
        EXPECT_EQ(std::string(windowText[ERROR_LINE]), (failed ? EIO_TEXT : "Success") + ": " + lastMsg);
    }
    // A full read from the start of the file must deliver record 0. Short reads are checked by
    // their count alone.
    if (result == 80 && !isWrite) { EXPECT_EQ(std::string(incoming, 80), ReferenceRecord(0)); }
    // After a short write of 40, the first 40 bytes of the file must be the letters sent; a result
    // of 0 or -1 leaves nothing to compare.
    if (result > 0 && isWrite) {
        EXPECT_EQ(FileText().substr(0, (size_t)result), outgoing.substr(0, (size_t)result));
    }
}

INSTANTIATE_TEST_SUITE_P(ReadWrite, TransferTable,
                         ::testing::Combine(::testing::ValuesIn(transferRows), ::testing::Bool()),
                         [](const auto& p) {
                             // The direction goes in front because each row name occurs twice, as
                             // in ReadFailTwice and WriteFailTwice.
                             return std::string(std::get<1>(p.param) ? "Write" : "Read") +
                                    std::get<0>(p.param).name;
                         });

// A count above 32767 must reach the lines unsigned, the result signed.
TEST_F(EngineTest, ReadOfMoreThan32767BytesReportsTheSizeUnsigned) {
    // The size 40000 held in a signed 16-bit value would appear as -25536, which is what the log
    // and console checks would catch. The file has 2086 bytes, so the read comes back short and
    // its result still fits in int16_t.
    int16_t fh = UseGoodFile(&consoleProgram);
    std::vector<char> buffer(40000);
    int16_t result = 0;
    Console console = CaptureConsole([&] { result = Read(fh, buffer.data(), 40000); });
    EXPECT_EQ(result, 2086);
    EXPECT_EQ(console.out, "Read failure: read(40000) returned 2086\n");
    EXPECT_EQ(LogLines(), std::vector<std::string>{Stamped("Read failed handle 5: 40000 2086")});
}

// A console program reading the version text of a windowed file gets 5 of 6.
TEST_F(EngineTest, ReadOfSixBytesAtTheEndOfAWindowedFileIsShort) {
    // The windowed reference file is 2085 bytes long, so 5 bytes remain after offset 2080.
    services.data = ReferenceFileBytes(true);
    int16_t fh = OpenTestHandle();
    // Asserted rather than expected, because the byte count checked below depends on this
    // position.
    ASSERT_EQ(Seek(fh, 2080), 2080);
    char buffer[6];
    Console console = CaptureConsole([&] { EXPECT_EQ(Read(fh, buffer, 6), 5); });
    EXPECT_EQ(readSizeError, 1);
    EXPECT_EQ(LogLines(), std::vector<std::string>{Stamped("Read failed handle 5: 6 5")});
    EXPECT_EQ(console.out, "Read failure: read(6) returned 5\n");
}

// RepairFile: the file is rewritten from offset 0 in one pass and stops at
// the first failed write, with each flavour's codes.
struct RepairRow {
    const char* name;
    TestOp op;
    int nth;  // the call that fails, twice when it is a -1
    Outcome outcome;
    // The console flavour tells a failed seek (-1) from a failed write (103), while the windowed
    // one gives 1 for both.
    int consoleResult, windowedResult;
    // Retries are included, so a write that fails twice counts as two.
    int writes;  // raw writes made
    int repairErrors;
    std::vector<std::string> consoleLog, windowedLog;
    std::string consoleErr;
};

// A whole repair takes 27 writes: 26 records of 80 bytes and the version text at 2080. In
// RecordCFails write 3 fails and its retry is write 4, after which nothing more is written.
// RecordAShort ends after a single write, since a short count is not retried but still stops the
// repair. The version text is 6 bytes on the console and 5 in the windowed flavour, which is why
// VersionFails has different sizes in its two logs. A failed seek leaves repairErrors at 0.
const RepairRow repairRows[] = {
    {"Whole", OP_SEEK, 0, Normal(), 0, 0, 27, 0, {}, {}, ""},
    {"SeekFails",
     OP_SEEK,
     1,
     Fail(),
     -1,
     1,
     0,
     0,
     {"Seek failed handle 5: 0 -1", "Seek failed second try handle 5: 0 -1"},
     {"Seek failed: handle 5: requested 0: received -1",
      "Seek failed second try: handle 5: requested 0: received -1"},
     "lseek(5): " + EIO_TEXT + "\nlseek(5) : second try: " + EIO_TEXT + "\n"},
    {"RecordCFails",
     OP_WRITE,
     3,
     Fail(),
     103,
     1,
     4,
     1,
     {"Write error handle 5: 80 -1", "Write error second try handle 5: 80 -1",
      "RepairFile: write request failed writing record data handle 5: 80 -1"},
     {"Write error: handle 5: requested 80: received -1",
      "Write error second try: handle 5: requested 80: received -1",
      "RepairFile: write request failed writing record data: handle 5: requested 80: received -1"},
     "Write(5): " + EIO_TEXT + "\nWrite(5): " + EIO_TEXT + "\nRepairFile(): Write(5): " + EIO_TEXT + "\n"},
    {"RecordAShort",
     OP_WRITE,
     1,
     Count(10),
     103,
     1,
     1,
     1,
     {"Write failed handle 5: 80 10", "RepairFile: write request failed writing record data handle 5: 80 10"},
     {"Write failed: handle 5: requested 80: received 10",
      "RepairFile: write request failed writing record data: handle 5: requested 80: received 10"},
     "RepairFile(): Write(5): Success\n"},
    {"VersionFails",
     OP_WRITE,
     27,
     Fail(),
     103,
     1,
     28,
     1,
     {"Write error handle 5: 6 -1", "Write error second try handle 5: 6 -1",
      "RepairFile: write request failed writing version string handle 5: 6 -1"},
     {"Write error: handle 5: requested 5: received -1",
      "Write error second try: handle 5: requested 5: received -1",
      "RepairFile: write request failed writing version string: handle 5: requested 5: received "
      "-1"},
     "Write(5): " + EIO_TEXT + "\nWrite(5): " + EIO_TEXT + "\nRepairFile(): Write(5): " + EIO_TEXT + "\n"},
};

// The bool selects the flavour, true for windowed, so one row checks both sets of codes and log
// lines.
class RepairTable : public EngineTest, public ::testing::WithParamInterface<std::tuple<RepairRow, bool>> {};

TEST_P(RepairTable, CodesAndLines) {
    const auto& [row, windowed] = GetParam();
    ResetAll(windowed ? &windowedProgram : &consoleProgram);
    services.data.assign(2086, 0);  // all wrong
    int16_t fh = OpenTestHandle();
    // The row Whole has nth 0 and scripts nothing.
    if (row.nth > 0) {
        Script(row.op, row.nth, row.outcome);
        // The checked calls try again after a -1, so a single scripted failure would be recovered
        // and the repair would go on. A short count needs no second entry.
        if (row.outcome.kind == OUTCOME_FAIL) Script(row.op, row.nth + 1, row.outcome);
    }
    // RecordAShort fails without any system error, and its expected line ends in "Success" only if
    // errno starts at 0.
    errno = 0;
    int result = 0;
    Console console = CaptureConsole([&] { result = RepairFile(fh); });

    EXPECT_EQ(result, windowed ? row.windowedResult : row.consoleResult);
    EXPECT_EQ(CallCount(OP_WRITE), row.writes);
    EXPECT_EQ(repairFileError, row.repairErrors);
    std::vector<std::string> expected;
    for (const std::string& msg : windowed ? row.windowedLog : row.consoleLog)
        expected.push_back(Stamped(msg));
    EXPECT_EQ(LogLines(), expected);
    EXPECT_EQ(console.err, windowed ? "" : row.consoleErr);
    // The console flavour may print here when a write is short, so silence on this stream is
    // required of the windowed flavour alone.
    if (windowed) { EXPECT_EQ(console.out, ""); }
    if (result == 0) {
        // The console version text's blank at 2085 is left as it was (0).
        std::string want = ReferenceFile(windowed);
        // The windowed repair writes 5 bytes from 2080 and ends at 2084, so its expected text
        // grows by one zero byte here. The console text already has 2086 bytes and is not changed.
        want.resize(2086, 0);
        EXPECT_EQ(FileText(), want);
        // One seek is enough because each write continues where the previous one ended.
        EXPECT_EQ(CallsOf({"RawSeek"}), std::vector<std::string>{"RawSeek(5,0)"});
    }
}

INSTANTIATE_TEST_SUITE_P(RepairFile, RepairTable,
                         ::testing::Combine(::testing::ValuesIn(repairRows), ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<1>(p.param) ? "Windowed" : "Console") +
                                    std::get<0>(p.param).name;
                         });

// MakeNewFile: create exclusive, repair, close, reopen shared.
struct MakeRow {
    const char* name;
    // Stored as a function because the table is built before any test runs; the test calls it once
    // the engine has been reset.
    void (*arrange)(void);
    bool createFails;
    // 101 stands for a failed creation, 102 for a failed reopen, and 103 or -1 is passed on from
    // the repair. The windowed flavour returns -1 for all of these.
    int consoleResult;
    // Tells whether the reopen is attempted, not whether it works: ReopenFails has true here.
    bool reopened;
};

const MakeRow makeRows[] = {
    {"Made", [] {}, false, 0, true},
    {"CreateFails", [] {}, true, 101, false},
    {"RepairWriteFails",
     [] {
         // Record A is written, then both tries for the next record fail; with one Fail() the
         // retry would succeed and the file would be made.
         ScriptNext(OP_WRITE, {Normal(), Fail(), Fail()});
     },
     false, 103, false},
    {"RepairSeekFails",
     [] {
         // Both tries must fail before the repair gives up, and its -1 then comes out of
         // MakeNewFile unchanged.
         ScriptNext(OP_SEEK, {Fail(), Fail()});
     },
     false, -1, false},
    {"ReopenFails", [] { services.openFails = true; }, false, 102, true},
};

// The bool selects the flavour, which here also decides which form of MakeNewFile is called.
class MakeTable : public EngineTest, public ::testing::WithParamInterface<std::tuple<MakeRow, bool>> {};

TEST_P(MakeTable, CodesAndFileLeftBehind) {
    const auto& [row, windowed] = GetParam();
    ResetAll(windowed ? &windowedProgram : &consoleProgram);
    services.exists = false;
    services.createFails = row.createFails;
    row.arrange();
    int consoleCode = 0;
    // A start value that is neither -1 nor a handle expected here, so a success check passes only
    // if the call stored a handle.
    int16_t fh = 99;
    Console console = CaptureConsole([&] {
        // The windowed form returns the handle or -1; the console form returns a code and hands
        // the handle back through the pointer.
        if (windowed)
            fh = MakeNewFile("TEST.DAT");
        else
            consoleCode = MakeNewFile("TEST.DAT", &fh);
    });

    bool made = row.consoleResult == 0;
    if (windowed) {
        EXPECT_EQ(fh, made ? SHARED_HANDLE : -1);
        EXPECT_EQ(console.out + console.err, "");
    } else {
        EXPECT_EQ(consoleCode, row.consoleResult);
        if (made) { EXPECT_EQ(fh, SHARED_HANDLE); }
    }
    std::vector<std::string> sequence = CallsOf({"CreateFileExclusive", "CloseFile", "OpenFileShared"});
    if (row.reopened) {
        // The file is created on handle 6, which must be closed before the same name is opened
        // again in shared mode.
        EXPECT_EQ(sequence, (std::vector<std::string>{"CreateFileExclusive(TEST.DAT)", "CloseFile(6)",
                                                      "OpenFileShared(TEST.DAT)"}));
        // Written in full before the reopen, whether or not that worked.
        EXPECT_EQ(FileText(), ReferenceFile(windowed));
    } else {
        // When creation or repair fails, the shared open is never reached.
        EXPECT_EQ(sequence, std::vector<std::string>{"CreateFileExclusive(TEST.DAT)"});
    }
    if (row.createFails) {
        // The creation's own error text: perror on the console, the window's line.
        if (windowed) {
            EXPECT_EQ(std::string(windowText[ERROR_LINE]), "Permission denied: TEST.DAT");
            // The windowed flavour reports a failed creation in the window and leaves the log
            // empty.
            EXPECT_EQ(ReadLog(), "");
        } else {
            EXPECT_EQ(console.err, "TEST.DAT: Permission denied\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MakeNewFile, MakeTable,
                         ::testing::Combine(::testing::ValuesIn(makeRows), ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<1>(p.param) ? "Windowed" : "Console") +
                                    std::get<0>(p.param).name;
                         });

}  // namespace
