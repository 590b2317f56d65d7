// ValidateFile, WriteTheData, WriteSignature and RestoreFile: what is found,
// counted and dumped, byte for byte, and what is repaired.
#include <cstring>

#include "tests/engine/fixture.h"

namespace {

// Runs the check, write and repair functions on an in-memory file and compares results, counters,
// recorded calls and log bytes. Tests set up a good file, then damage bytes with Overwrite or
// script the outcome of coming raw calls, and call the engine after that. The file is 26 records
// of 80 bytes, where byte j of record k is 0x20 + k + j, with the version text behind them at
// 2080. ValidateFile reads the version first and then the records, and repairs once at the end if
// any differed. Validate adapts it to the callback that EndsInVersionWarning takes.
void Validate(void* arg) {
    int16_t fh = *static_cast<int16_t*>(arg);
    ValidateFile(fh);
}

// Changes the file's bytes in place, without a recorded call. It does not grow the file, so the
// offset plus the length has to stay within services.data.
void Overwrite(size_t at, const std::string& bytes) {
    std::memcpy(services.data.data() + at, bytes.data(), bytes.size());
}

// Returns a copy: taken after Overwrite and before ValidateFile, it keeps the damaged record for
// the expected dump while the repair changes the file itself.
std::string FileRecord(int k) { return FileText().substr((size_t)k * 80, 80); }

TEST_F(EngineTest, GoodFileIsReadOnceAndLeftAlone) {
    int16_t fh = UseGoodFile(&consoleProgram);
    EXPECT_EQ(ValidateFile(fh), 0);
    // The version text is read first, from 26 x 80 = 2080. After that a single seek to 0 is
    // enough, since the records follow each other without gaps.
    std::vector<std::string> expected = {"RawSeek(5,2080)", "RawRead(5,6)", "RawSeek(5,0)"};
    for (int k = 0; k < 26; k++) expected.push_back("RawRead(5,80)");
    EXPECT_EQ(recordedCalls, expected);
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(EngineTest, ForeignSignatureInRecordAIsDumpedAndRepaired) {
    int16_t fh = UseGoodFile(&consoleProgram);
    const std::string foreign = "DOSLAB4 FORCE SIGNATURE ERROR";
    Overwrite(0, foreign);
    std::string asRead = FileRecord(0);

    EXPECT_EQ(ValidateFile(fh), 0);
    EXPECT_EQ(unexpectedSignature, 1);
    EXPECT_EQ(misplacedSignature, 0);
    std::vector<std::string> log = LogLines();
    EXPECT_EQ(log, Concat({{Stamped("Signature error")}, DumpLines(GuardArea(80, asRead))}));
    // The row that holds guard byte 80 and the first 15 bytes read.
    ASSERT_GE(log.size(), 7u);
    // A checked read of 80 bytes has a guard area of 3 x 80 + 2 = 242 bytes, with the record from
    // byte 81 on. The dump row that starts at byte 80 is the sixth, and it is log[6] because
    // log[0] is the stamped line.
    EXPECT_EQ(log[6], "70 44 4F 53 4C 41 42 34 - 20 46 4F 52 43 45 20 53   \"pDOSLAB4 FORCE S\"");
    EXPECT_EQ(log.size(), 1u + 16u + 1u);  // 242 bytes are 16 rows
    EXPECT_EQ(FileText(), ReferenceFile(false));
}

TEST_F(EngineTest, ThreeBadRecordsAreReportedInOrderAndRepairedOnce) {
    int16_t fh = UseGoodFile(&consoleProgram);
    Overwrite(10, "X");
    Overwrite(2 * 80, "?");
    // The zero byte is built with a count, because a literal holding just a zero would convert to
    // an empty string and Overwrite would change nothing.
    Overwrite(25 * 80 + 79, std::string(1, '\0'));  // a zero read where data was expected
    std::string a = FileRecord(0), c = FileRecord(2), z = FileRecord(25);

    EXPECT_EQ(ValidateFile(fh), 0);
    EXPECT_EQ(unexpectedSignature, 1);
    EXPECT_EQ(misplacedSignature, 2);
    EXPECT_EQ(LogLines(), Concat({{Stamped("Signature error")},
                                  DumpLines(GuardArea(80, a)),
                                  {Stamped("Misplaced signature")},
                                  DumpLines(GuardArea(80, c)),
                                  {Stamped("Misplaced signature")},
                                  DumpLines(GuardArea(80, z))}));
    EXPECT_EQ(CallCount(OP_WRITE), 27);  // one repair: 26 records and the version
    EXPECT_EQ(FileText(), ReferenceFile(false));
}

// The record comparison works in blocks; a difference in any one byte, at
// the start, inside or at the end of a block, counts.
TEST_F(EngineTest, ADifferenceInAnyOneByteOfARecordIsSeen) {
    int16_t fh = UseGoodFile(&consoleProgram);
    for (int j = 0; j < 80; j++) {
        // Record D holds 0x23 to 0x72, so 0x01 differs at every position. Each pass relies on the
        // repair made by the one before, hence the ASSERT below; the counter is not reset and
        // grows by one per pass.
        Overwrite(3 * 80 + j, "\x01");
        EXPECT_EQ(ValidateFile(fh), 0) << j;
        EXPECT_EQ(misplacedSignature, j + 1) << j;
        ASSERT_EQ(FileText(), ReferenceFile(false)) << j;
    }
    EXPECT_EQ(unexpectedSignature, 0);
}

TEST_F(EngineTest, RecordGuardAreaHoldsThePatternAroundTheRecord) {
    std::string guard = GuardArea(80, ReferenceRecord(1));
    ASSERT_EQ(guard.size(), 242u);
    for (int i = 0; i <= 80; i++) EXPECT_EQ((unsigned char)guard[(size_t)i], 0x20 + i);
    // Byte 161 is the first behind the record: 161 + 32 = 193, or 0xC1. At byte 224 the sum
    // reaches 256 and wraps to 0.
    EXPECT_EQ((unsigned char)guard[161], 0xC1);
    EXPECT_EQ((unsigned char)guard[223], 0xFF);
    EXPECT_EQ((unsigned char)guard[224], 0x00);
    EXPECT_EQ((unsigned char)guard[241], 0x11);
    // Checked against the engine's own buffer through a dump of a bad record B.
    int16_t fh = UseGoodFile(&consoleProgram);
    Overwrite(80, "~");
    ValidateFile(fh);
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(log.size(), 18u);
    EXPECT_EQ(log[1], "20 21 22 23 24 25 26 27 - 28 29 2A 2B 2C 2D 2E 2F   \" !\"#$%&'()*+,-./\"");
    EXPECT_EQ(log[15], "00 01 02 03 04 05 06 07 - 08 09 0A 0B 0C 0D 0E 0F   \"................\"");
    EXPECT_EQ(log[16], "10 11                   -                           \"..              \"");
}

// Version errors end the program through the front-end's warning, after
// the line and, when bytes were read, the dump of the guard area.
struct VersionRow {
    const char* name;
    const ProgramDescriptor* descriptor;
    void (*arrange)(void);
    std::vector<std::string> lines;  // stamped lines before the dump
    std::vector<std::string> dump;   // exact dump lines, empty for none
    int reads;                       // raw reads made
};

// The console program asks for 6 version bytes, which gives a guard area of 3 x 6 + 2 = 20 bytes;
// the windowed one asks for 5, which gives 17. The text read starts at guard byte 7 or 6. A short
// read leaves the pattern behind it: with 5 of 6 bytes read, byte 12 still shows 0x2C.
const VersionRow versionRows[] = {
    {"WindowedFileInConsole",
     &consoleProgram,
     [] { services.data = ReferenceFileBytes(true); },
     {"Read failed handle 5: 6 5", "Database version error: Read()"},
     {"20 21 22 23 24 25 26 76 - 31 2E 31 30 2C 2D 2E 2F   \" !\"#$%&v1.10,-./\"",
      "30 31 32 33             -                           \"0123            \"", ""},
     1},
    {"TrailingBlankDiffers",
     &consoleProgram,
     [] { services.data[2085] = 'x'; },
     {"Database version error comparing version"},
     {"20 21 22 23 24 25 26 76 - 31 2E 31 30 78 2D 2E 2F   \" !\"#$%&v1.10x-./\"",
      "30 31 32 33             -                           \"0123            \"", ""},
     1},
    {"EmptyFile",
     &consoleProgram,
     [] { services.data.clear(); },
     {"Read failed handle 5: 6 0", "Database version error: Read()"},
     {"20 21 22 23 24 25 26 27 - 28 29 2A 2B 2C 2D 2E 2F   \" !\"#$%&'()*+,-./\"",
      "30 31 32 33             -                           \"0123            \"", ""},
     1},
    {"VersionReadFails",
     &consoleProgram,
     [] {
         // The read and its second try both fail, so two reads are made and the dump shows the
         // pattern untouched.
         ScriptNext(OP_READ, {Fail(), Fail()});
     },
     {"Read error handle 5: 6 -1", "Read error second try handle 5: 6 -1", "Database version error: Read()"},
     {"20 21 22 23 24 25 26 27 - 28 29 2A 2B 2C 2D 2E 2F   \" !\"#$%&'()*+,-./\"",
      "30 31 32 33             -                           \"0123            \"", ""},
     2},
    {"VersionSeekFails",
     &consoleProgram,
     [] {
         // No read follows a seek that failed twice, so there is nothing to dump.
         ScriptNext(OP_SEEK, {Fail(), Fail()});
     },
     {"Seek failed handle 5: 2080 -1", "Seek failed second try handle 5: 2080 -1",
      "Database version error: Seek()"},
     {},
     0},
    {"WindowedDiffers",
     &windowedProgram,
     [] { services.data[2084] = '1'; },
     {"Database version error comparing version"},
     {"20 21 22 23 24 25 76 31 - 2E 31 31 2B 2C 2D 2E 2F   \" !\"#$%v1.11+,-./\"",
      "30                      -                           \"0               \"", ""},
     1},
    {"WindowedEmptyFile",
     &windowedProgram,
     [] { services.data.clear(); },
     {"Read failed: handle 5: requested 5: received 0", "Database version error: Read()"},
     {"20 21 22 23 24 25 26 27 - 28 29 2A 2B 2C 2D 2E 2F   \" !\"#$%&'()*+,-./\"",
      "30                      -                           \"0               \"", ""},
     1},
};

class VersionTable : public EngineTest, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(VersionTable, EndsInTheWarningAfterLineAndDump) {
    const VersionRow& row = GetParam();
    int16_t fh = UseGoodFile(row.descriptor);
    row.arrange();
    bool ended = false;
    CaptureConsole([&] { ended = EndsInVersionWarning(Validate, &fh); });

    EXPECT_TRUE(ended);
    std::vector<std::string> expected;
    for (const std::string& msg : row.lines) expected.push_back(Stamped(msg));
    expected.insert(expected.end(), row.dump.begin(), row.dump.end());
    EXPECT_EQ(LogLines(), expected);
    EXPECT_EQ(CallsOf({"versionWarning"}).size(), 1u);
    // Nothing past the version text is read, nothing is written.
    EXPECT_EQ(CallCount(OP_READ), row.reads);
    EXPECT_EQ(CallCount(OP_WRITE), 0);
}

INSTANTIATE_TEST_SUITE_P(ValidateFile, VersionTable, ::testing::ValuesIn(versionRows),
                         [](const auto& p) { return std::string(p.param.name); });

// A windowed program accepts a console-made file and its repair leaves the
// console program's trailing blank in place.
TEST_F(EngineTest, WindowedProgramAcceptsAndRepairsAConsoleFile) {
    ResetAll(&windowedProgram);
    services.data = ReferenceFileBytes(false);
    int16_t fh = OpenTestHandle();
    // The windowed version text is 5 bytes long, so the repair writes up to byte 2084 and leaves
    // byte 2085, the console file's blank, alone.
    Overwrite(0, "DOSLAB2");
    EXPECT_EQ(ValidateFile(fh), 0);
    EXPECT_EQ(unexpectedSignature, 1);
    EXPECT_EQ(FileText(), ReferenceFile(false));
}

// A failing seek to record A or record read stops the check and repairs nothing.
struct StopRow {
    const char* name;
    const ProgramDescriptor* descriptor;
    void (*arrange)(void);
    int32_t result;
    int reads;
};

// The reads include the one for the version: read 1 is the version, 2 to 4 are records A to C. A
// failing read is tried once more, which makes 5, while a short one is returned at once as its
// count, here 40. The two rows for the seek to record A let the version seek through with Normal()
// and then spoil both tries.
const StopRow stopRows[] = {
    {"SeekToZeroFails", &consoleProgram,
     [] {
         ScriptNext(OP_SEEK, {Normal(), Fail(), Fail()});
     },
     -1, 1},
    {"SeekToZeroMoves", &windowedProgram,
     [] {
         ScriptNext(OP_SEEK, {Normal(), MoveTo(5), MoveTo(5)});
     },
     5, 1},
    {"RecordCReadFails", &consoleProgram,
     [] {
         Script(OP_READ, 4, Fail());
         Script(OP_READ, 5, Fail());
     },
     -1, 5},
    {"RecordCReadShort", &consoleProgram, [] { Script(OP_READ, 4, Count(40)); }, 40, 4},
    // A read that returns nothing must not pass for a good file (0).
    {"RecordBReadsNothing", &windowedProgram, [] { Script(OP_READ, 3, Count(0)); }, -1, 3},
    // A version seek that gave up on a stop request is no version verdict:
    // no warning (it would abort this test program), the failure returned.
    {"VersionSeekCutShortByStop", &consoleProgram,
     [] {
         ScriptNext(OP_SEEK, {Fail(), Fail()});
         services.stopRequested = true;
     },
     -1, 0},
};

class StopTable : public EngineTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopTable, ReturnsTheFailureWithoutRepair) {
    const StopRow& row = GetParam();
    int16_t fh = UseGoodFile(row.descriptor);
    Overwrite(0, "SOMEONE");  // would be repaired if the check got to the end
    row.arrange();
    int32_t result = 0;
    CaptureConsole([&] { result = ValidateFile(fh); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(CallCount(OP_READ), row.reads);
    EXPECT_EQ(CallCount(OP_WRITE), 0);
    EXPECT_EQ(repairFileError, 0);
}

INSTANTIATE_TEST_SUITE_P(ValidateFile, StopTable, ::testing::ValuesIn(stopRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EngineTest, FailedRepairAfterDifferencesReturnsOne) {
    for (const ProgramDescriptor* descriptor : {&consoleProgram, &windowedProgram}) {
        int16_t fh = UseGoodFile(descriptor);
        Overwrite(100, "#");
        // The damaged byte is byte 20 of record B, normally 0x35. The repair's first write then
        // stores just 3 bytes, so the result is 1, where a completed repair gives 0.
        ScriptNext(OP_WRITE, {Count(3)});
        CaptureConsole([&] { EXPECT_EQ(ValidateFile(fh), 1); });
        EXPECT_EQ(misplacedSignature, 1);
        EXPECT_EQ(repairFileError, 1);
    }
}

// WriteTheData: write at 0, read back into the guard buffer, compare.
TEST_F(EngineTest, WriteTheDataWritesAndReadsBack) {
    int16_t fh = UseGoodFile(&consoleProgram);
    EXPECT_EQ(WriteTheData(fh, "DOSLAB1", 7), 7);
    // The second seek is needed because the write leaves the position behind the 7 bytes, where
    // the read-back would get other data.
    EXPECT_EQ(recordedCalls,
              (std::vector<std::string>{"RawSeek(5,0)", "RawWrite(5,7)", "RawSeek(5,0)", "RawRead(5,7)"}));
    EXPECT_EQ(FileText().substr(0, 80), "DOSLAB1" + ReferenceRecord(0).substr(7));
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(EngineTest, WriteTheDataTakesTheLargestGuardedSize) {
    int16_t fh = UseGoodFile(&consoleProgram);
    std::string data(84, 'q');
    EXPECT_EQ(WriteTheData(fh, data.c_str(), 84), 84);
    // Flip(83) inverts the last byte as it is read back, so the comparison has to reach the very
    // end of the 84 bytes to notice it.
    ScriptNext(OP_READ, {Flip(83)});
    EXPECT_EQ(WriteTheData(fh, data.c_str(), 84), -1);
    std::string read = data;
    read[83] = (char)('q' ^ 0xFF);
    EXPECT_EQ(LogLines(), DumpLines(GuardArea(84, read)));  // 254 bytes
    // One more would not fit the guard buffer: refused before any write.
    int writes = CallCount(OP_WRITE);
    std::string tooLong(85, 'q');
    EXPECT_EQ(WriteTheData(fh, tooLong.c_str(), 85), -1);
    EXPECT_EQ(CallCount(OP_WRITE), writes);
}

TEST_F(EngineTest, WriteTheDataReadBackDifferenceIsDumpedWithoutALine) {
    int16_t fh = UseGoodFile(&consoleProgram);
    ScriptNext(OP_READ, {Flip(2)});
    EXPECT_EQ(WriteTheData(fh, "WINLAB1", 7), -1);
    EXPECT_EQ(readbackCheckError, 1);
    std::string read = "WI";
    // The flipped N (0x4E) is read as 0xB1. For 7 bytes the data starts at guard byte 8, which is
    // the first column after the dash.
    read += (char)('N' ^ 0xFF);
    read += "LAB1";
    std::vector<std::string> dump = DumpLines(GuardArea(7, read));
    EXPECT_EQ(LogLines(), dump);
    ASSERT_EQ(dump.size(), 3u);  // 23 bytes: one full row, one of 7, the empty line
    EXPECT_EQ(dump[0], "20 21 22 23 24 25 26 27 - 57 49 B1 4C 41 42 31 2F   \" !\"#$%&'WI\xB1LAB1/\"");
}

struct WriteTheDataStop {
    const char* name;
    TestOp op;
    int nth;
    Outcome outcome;
    int32_t result;
};

const WriteTheDataStop writeTheDataStops[] = {
    {"FirstSeek", OP_SEEK, 1, Fail(), -1},
    {"WriteShort", OP_WRITE, 1, Count(3), 3},
    {"SecondSeekMoves", OP_SEEK, 2, MoveTo(9), 9},
    {"ReadShort", OP_READ, 1, Count(6), 6},
};

class WriteTheDataTable : public EngineTest, public ::testing::WithParamInterface<WriteTheDataStop> {};

TEST_P(WriteTheDataTable, ReturnsTheFailingResult) {
    const WriteTheDataStop& row = GetParam();
    int16_t fh = UseGoodFile(&windowedProgram);
    Script(row.op, row.nth, row.outcome);
    // A failed or misplaced seek is tried a second time, so the same outcome is scripted for the
    // next call too. A short count is not retried, and one script is enough.
    if (row.outcome.kind != OUTCOME_COUNT) Script(row.op, row.nth + 1, row.outcome);
    EXPECT_EQ(WriteTheData(fh, "WINLAB1", 7), row.result);
    EXPECT_EQ(readbackCheckError, 0);
}

INSTANTIATE_TEST_SUITE_P(WriteTheData, WriteTheDataTable, ::testing::ValuesIn(writeTheDataStops),
                         [](const auto& p) { return std::string(p.param.name); });

// WriteSignature: the ID and at most one suffix, exactly its length.
struct SignatureRow {
    const char* name;
    const char* id;
    int16_t lockError, signatureError;
    std::string written;
    std::vector<std::string> log;
};

// The longest ID has 3 + 30 = 33 characters and its suffix 22: 55 bytes together, which fit both
// record A and the 84 bytes that WriteTheData takes.
const SignatureRow signatureRows[] = {
    {"Plain", "DOSLAB1", 0, 0, "DOSLAB1", {}},
    {"ForcedSignature", "DOSLAB1", 0, 1, "DOSLAB1 FORCE SIGNATURE ERROR", {"Forced Signature Error"}},
    {"ForcedLock", "DOSLAB1", 1, 0, "DOSLAB1 FORCE LOCK ERROR", {"Forced Lock Error"}},
    {"LongestId",
     "DOS123456789012345678901234567890",
     0,
     1,
     "DOS123456789012345678901234567890 FORCE SIGNATURE ERROR",
     {"Forced Signature Error"}},
};

class SignatureTable : public EngineTest, public ::testing::WithParamInterface<SignatureRow> {};

TEST_P(SignatureTable, WritesTheSignatureOverRecordA) {
    const SignatureRow& row = GetParam();
    int16_t fh = UseGoodFile(&consoleProgram);
    snprintf(workstatID, sizeof workstatID, "%s", row.id);
    generateLockError = row.lockError;
    generateSignatureError = row.signatureError;
    EXPECT_EQ(WriteSignature(fh), 0);
    // Record A keeps its old bytes behind the signature, since the write is exactly as long as the
    // signature: 7 bytes for the plain ID, 29 with the signature error suffix.
    EXPECT_EQ(FileRecord(0), row.written + ReferenceRecord(0).substr(row.written.size()));
    EXPECT_EQ(CallsOf({"RawWrite"}),
              std::vector<std::string>{"RawWrite(5," + std::to_string(row.written.size()) + ")"});
    EXPECT_EQ(forcedSignatureError, row.lockError + row.signatureError);
    std::vector<std::string> expected;
    for (const std::string& msg : row.log) expected.push_back(Stamped(msg));
    EXPECT_EQ(LogLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(WriteSignature, SignatureTable, ::testing::ValuesIn(signatureRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EngineTest, SignatureReadBackDifferenceRepairsTheFile) {
    int16_t fh = UseGoodFile(&consoleProgram);
    ScriptNext(OP_READ, {Flip(0)});
    EXPECT_EQ(WriteSignature(fh), 1);
    EXPECT_EQ(readbackCheckError, 1);
    EXPECT_EQ(signatureWriteFailed, 1);
    std::string read = std::string(1, (char)('D' ^ 0xFF)) + "OSLAB1";
    EXPECT_EQ(LogLines(), DumpLines(GuardArea(7, read)));
    // The repair rewrites record A as well, so the signature just written is gone and the file
    // equals the reference.
    EXPECT_EQ(FileText(), ReferenceFile(false));
}

TEST_F(EngineTest, RestoreFileWritesRecordABack) {
    int16_t fh = UseGoodFile(&windowedProgram);
    Overwrite(0, "WINLAB1");
    EXPECT_EQ(RestoreFile(fh), 0);
    EXPECT_EQ(FileText(), ReferenceFile(true));
    // Record A goes back in one write of 80 bytes; the version text and the other records are not
    // rewritten.
    EXPECT_EQ(CallsOf({"RawWrite"}), std::vector<std::string>{"RawWrite(5,80)"});
}

TEST_F(EngineTest, RestoreFileFailureRepairsTheFile) {
    int16_t fh = UseGoodFile(&windowedProgram);
    // Byte 500 lies in record 6, outside what RestoreFile writes, so the match with the reference
    // at the end shows that the whole file was repaired.
    Overwrite(500, "garbage");
    // RestoreFile's own write and its second try use up the two failures, so the writes of the
    // repair that follows go through.
    ScriptNext(OP_WRITE, {Fail(), Fail()});
    EXPECT_EQ(RestoreFile(fh), 1);
    EXPECT_EQ(restoreWriteFailed, 1);
    EXPECT_EQ(writeError, 2);
    EXPECT_EQ(FileText(), ReferenceFile(true));
}

}  // namespace
