// The lock cycle: every path of TestBody in both flavours, the retry policy
// of the lock calls, the forced-error draw and the counters' ceiling.
#include <climits>
#include <map>

#include "log/counters.h"
#include "tests/engine/fixture.h"

namespace {

// The calls that show what a cycle did with the lock, plus its writes (the
// signature and the restore) and the windowed positioning on byte 1.
std::vector<std::string> CycleCalls(void) {
    std::vector<std::string> out;
    // CallsOf filters by name only, so the loop below drops seeks to other offsets, which
    // validation, signature and restore make as well. Only the seek to byte 1 belongs to the lock.
    for (const std::string& call : CallsOf({"flushbuffers", "LockRegion", "UnlockRegion", "waitfretry",
                                            "RandomNumber", "RawWrite", "RawSeek", "validationFailed"}))
        if (call.rfind("RawSeek", 0) != 0 || call == "RawSeek(5,1)") out.push_back(call);
    return out;
}

std::map<std::string, int32_t> NonzeroCounters(void) {
    std::map<std::string, int32_t> out;
    // Counter values and names share one index. Since zero counters are left out, comparing the
    // map with a row also proves that no counter outside the row has moved.
    for (int i = 0; i < COUNTER_COUNT; i++)
        if (*counterValue[i] != 0) out[counterTable[i].name] = *counterValue[i];
    return out;
}

using Calls = std::vector<std::string>;

Calls Repeat(const Calls& calls, int times) {
    Calls out;
    // Appends the whole group each time, so two calls repeated 200 times give 400 entries in
    // alternating order.
    for (int i = 0; i < times; i++) out.insert(out.end(), calls.begin(), calls.end());
    return out;
}

// The console lock is a flush followed by the request for one byte at offset 1 of handle 5. The
// flush comes once before the first attempt, not before each retry.
const Calls LOCK = {"flushbuffers()", "LockRegion(5,1,1)"};
// The windowed calls take the region from the file position, so a seek to byte 1 has to come
// between the flush and the request.
const Calls WLOCK = {"flushbuffers()", "RawSeek(5,1)", "LockRegion(5,1,1)"};
const Calls UNLOCK = {"flushbuffers()", "UnlockRegion(5,1,1)"};
const Calls WUNLOCK = {"flushbuffers()", "RawSeek(5,1)", "UnlockRegion(5,1,1)"};
// A 7-byte signature is written over the start of a record, then the full 80 bytes are put back,
// so a normal cycle leaves the file as it was.
const Calls SIGN = {"RawWrite(5,7)", "RawWrite(5,80)"};  // signature and restore

// One complete expectation for a cycle: a setting and an arrangement go in; the calls, counters,
// log and file content must come out exactly.
struct CycleRow {
    const char* name;
    const ProgramDescriptor* descriptor;
    // Copied into testSecondLock; with 1 the cycle asks for the lock again while it already holds
    // it.
    int32_t secondLock;
    void (*arrange)(void);
    Calls calls;
    // Must name every counter that ends above 0. An empty map therefore means that not even
    // loopCount was raised.
    std::map<std::string, int32_t> counters;
    std::vector<std::string> log;
    std::string recordA;  // what record A begins with afterwards; "" for the reference
};

const std::string LOCK_ERROR_SIGNATURE = "DOSLAB1 FORCE LOCK ERROR";
// These 29 characters explain the RawWrite(5,29) in the rows and the substr(29) further down.
const std::string SIGNATURE_ERROR_SIGNATURE = "DOSLAB1 FORCE SIGNATURE ERROR";

// The test calls arrange without checking it for null, so rows with nothing to prepare need a
// function that does nothing.
void Nothing(void) {}

void ReleaseAtThirdPause(void) {
    services.competitorHolds = true;
    // Attempts 1 to 3 are refused and each is followed by a pause; the third pause frees the lock,
    // so attempt 4 gets it. The row Spin expects exactly these four requests.
    services.onPause = [](int pause) {
        if (pause == 3) services.competitorHolds = false;
    };
}

// A stop request arrives during the n-th pause.
void StopAtPause(int n) {
    // The number is captured by value because the callback runs after this function has returned.
    // The flag goes up inside the pause, so the retry loop sees it before its next attempt: n
    // pauses mean n attempts.
    services.onPause = [n](int pause) {
        if (pause == n) services.stopRequested = true;
    };
}

// The retry limit is 200 attempts with a pause after each refusal. Contention uses them all, then
// ends with no write and no unlock, as the lock was never held. However long a wait lasts, it
// raises its counter by 1. The console flavour adds the count to its log lines, as in "Lock
// contention 1"; the windowed flavour leaves the number out and does not log contention.
const CycleRow cycleRows[] = {
    {"Plain", &consoleProgram, 0, Nothing, Concat({LOCK, SIGN, UNLOCK}), {{"loopCount", 1}}, {}, ""},
    {"WindowedPlain",
     &windowedProgram,
     0,
     Nothing,
     Concat({WLOCK, SIGN, WUNLOCK}),
     {{"loopCount", 1}},
     {},
     ""},
    {"Contention",
     &consoleProgram,
     1,
     [] { services.competitorHolds = true; },
     Concat({{"flushbuffers()"}, Repeat({"LockRegion(5,1,1)", "waitfretry()"}, 200)}),
     {{"loopCount", 1}, {"lockContention", 1}},
     {"Lock contention 1"},
     ""},
    {"WindowedContention",
     &windowedProgram,
     1,
     [] { services.competitorHolds = true; },
     Concat({{"flushbuffers()", "RawSeek(5,1)"}, Repeat({"LockRegion(5,1,1)", "waitfretry()"}, 200)}),
     {{"loopCount", 1}, {"lockContention", 1}},
     {},
     ""},
    {"Spin",
     &consoleProgram,
     0,
     ReleaseAtThirdPause,
     Concat({{"flushbuffers()"},
             Repeat({"LockRegion(5,1,1)", "waitfretry()"}, 3),
             {"LockRegion(5,1,1)"},
             SIGN,
             UNLOCK}),
     {{"loopCount", 1}, {"spinLock", 1}},
     {},
     ""},
    {"SecondLockRefused",
     &consoleProgram,
     1,
     Nothing,
     Concat({LOCK, LOCK, SIGN, UNLOCK}),
     {{"loopCount", 1}},
     {},
     ""},
    {"SecondLockGranted",
     &consoleProgram,
     1,
     [] {
         // The first request behaves normally and the second is granted although this handle
         // already holds the byte. The cycle counts that, skips the signature step and unlocks
         // once, so no writes are expected.
         ScriptNext(OP_LOCK, {Normal(), Grant()});
     },
     Concat({LOCK, LOCK, UNLOCK}),
     {{"loopCount", 1}, {"secondLockError", 1}},
     {"Second lock returned success 1"},
     ""},
    {"WindowedSecondLockGranted",
     &windowedProgram,
     1,
     [] {
         // The same grant in the windowed flavour; the second request is positioned again before
         // it is made.
         ScriptNext(OP_LOCK, {Normal(), Grant()});
     },
     Concat({WLOCK, WLOCK, WUNLOCK}),
     {{"loopCount", 1}, {"secondLockError", 1}},
     {"Second lock returned success"},
     ""},
    {"ForcedLockError",
     &consoleProgram,
     1,
     [] {
         // 0 % 1000 is 0, which picks a forced error, and the odd 1 makes it a lock error. The
         // cycle then makes no lock or unlock request, even with secondLock at 1, and writes a
         // 24-byte mark followed by the 80-byte restore. Both forced counters go up and the
         // message is logged twice.
         forceRandomErrors = 1;
         services.randoms = {0, 1};
     },
     {"RandomNumber()", "RandomNumber()", "RawWrite(5,24)", "RawWrite(5,80)"},
     {{"loopCount", 1}, {"forcedLockError", 1}, {"forcedSignatureError", 1}},
     {"Forced Lock Error", "Forced Lock Error"},
     ""},
    {"ForcedSignatureError",
     &consoleProgram,
     0,
     [] {
         // 2000 % 1000 is 0 and 4 is even, so the signature error is chosen. The lock is taken as
         // usual, but no restore follows the 29-byte mark, so record A still begins with it at the
         // end.
         forceRandomErrors = 1;
         services.randoms = {2000, 4};
     },
     Concat({{"RandomNumber()", "RandomNumber()"}, LOCK, {"RawWrite(5,29)"}, UNLOCK}),
     {{"loopCount", 1}, {"forcedSignatureError", 1}},
     {"Forced Signature Error"},
     SIGNATURE_ERROR_SIGNATURE},
    {"ValidationFails",
     &consoleProgram,
     0,
     [] {
         // Two reads succeed and the third fails on both of its tries, which gives readError 2.
         // The cycle leaves out the signature writes but still releases the lock.
         ScriptNext(OP_READ, {Normal(), Normal(), Fail(), Fail()});
     },
     Concat({LOCK, UNLOCK}),
     {{"loopCount", 1}, {"readError", 2}},
     {"Read error handle 5: 80 -1", "Read error second try handle 5: 80 -1"},
     ""},
    {"WindowedValidationFails",
     &windowedProgram,
     0,
     [] {
         // The same failing read as on the console, with one more step expected: the windowed
         // flavour calls validationFailed() before it unlocks.
         ScriptNext(OP_READ, {Normal(), Normal(), Fail(), Fail()});
     },
     Concat({WLOCK, {"validationFailed()"}, WUNLOCK}),
     {{"loopCount", 1}, {"readError", 2}},
     {"Read error: handle 5: requested 80: received -1",
      "Read error second try: handle 5: requested 80: received -1"},
     ""},
    {"SpinOnUnlock",
     &consoleProgram,
     0,
     [] {
         // Two refusals and success at the third attempt. The counter rises by 1 for the whole
         // release, not for each refusal.
         ScriptNext(OP_UNLOCK, {Fail(), Fail()});
     },
     Concat({LOCK,
             SIGN,
             {"flushbuffers()", "UnlockRegion(5,1,1)", "waitfretry()", "UnlockRegion(5,1,1)", "waitfretry()",
              "UnlockRegion(5,1,1)"}}),
     {{"loopCount", 1}, {"spinUnLock", 1}},
     {"Spin on unlock 1"},
     ""},
    {"WindowedSpinOnUnlock",
     &windowedProgram,
     0,
     [] { ScriptNext(OP_UNLOCK, {Fail()}); },
     Concat(
         {WLOCK,
          SIGN,
          {"flushbuffers()", "RawSeek(5,1)", "UnlockRegion(5,1,1)", "waitfretry()", "UnlockRegion(5,1,1)"}}),
     {{"loopCount", 1}, {"spinUnLock", 1}},
     {"Spin on unlock"},
     ""},
    {"UnlockFails",
     &consoleProgram,
     0,
     [] {
         // Covers all 200 attempts; one entry fewer would let the last attempt succeed and turn
         // the failure into a spin.
         for (int n = 1; n <= 200; n++) Script(OP_UNLOCK, n, Fail());
     },
     Concat({LOCK, SIGN, {"flushbuffers()"}, Repeat({"UnlockRegion(5,1,1)", "waitfretry()"}, 200)}),
     {{"loopCount", 1}, {"unlockError", 1}},
     {"Unlock failed 1"},
     ""},
    {"WindowedUnlockFails",
     &windowedProgram,
     0,
     [] {
         // The flush and the seek stand outside the repeated part: the position is set once and
         // serves all 200 attempts.
         for (int n = 1; n <= 200; n++) Script(OP_UNLOCK, n, Fail());
     },
     Concat({WLOCK,
             SIGN,
             {"flushbuffers()", "RawSeek(5,1)"},
             Repeat({"UnlockRegion(5,1,1)", "waitfretry()"}, 200)}),
     {{"loopCount", 1}, {"unlockError", 1}},
     {"Unlock failed"},
     ""},
    // A stop request cuts a retry short. A lock wait cut short is no
    // contention and the cycle, which tested nothing, is not counted; an
    // unlock that was refused until then is counted and logged as failed. A
    // stop that is already there waits for nothing, so a cycle that gets the
    // lock at once runs whole.
    {"StopDuringLockRetry",
     &consoleProgram,
     1,
     [] {
         // The competitor never lets go, so the stop request is the only thing that ends this wait
         // before the limit.
         services.competitorHolds = true;
         StopAtPause(3);
     },
     Concat({{"flushbuffers()"}, Repeat({"LockRegion(5,1,1)", "waitfretry()"}, 3)}),
     {},
     {},
     ""},
    {"StopDuringUnlockRetry",
     &consoleProgram,
     0,
     [] {
         // All attempts are set to fail, so the end after two of them can come only from the stop
         // request.
         for (int n = 1; n <= 200; n++) Script(OP_UNLOCK, n, Fail());
         StopAtPause(2);
     },
     Concat({LOCK, SIGN, {"flushbuffers()"}, Repeat({"UnlockRegion(5,1,1)", "waitfretry()"}, 2)}),
     {{"loopCount", 1}, {"unlockError", 1}},
     {"Unlock failed 1"},
     ""},
    {"WindowedStopDuringLockRetry",
     &windowedProgram,
     0,
     [] {
         // The shortest wait that can be cut off: one attempt, one pause, then the cycle is given
         // up.
         services.competitorHolds = true;
         StopAtPause(1);
     },
     Concat({{"flushbuffers()", "RawSeek(5,1)"}, Repeat({"LockRegion(5,1,1)", "waitfretry()"}, 1)}),
     {},
     {},
     ""},
    {"StopAlreadyRequestedLockFree",
     &consoleProgram,
     1,
     [] { services.stopRequested = true; },
     Concat({LOCK, LOCK, SIGN, UNLOCK}),
     {{"loopCount", 1}},
     {},
     ""},
    // The windowed lock call works at the file position: no position, no lock.
    {"WindowedLockCannotPosition",
     &windowedProgram,
     0,
     [] {
         // Positioning has its own second try, and both fail, so LockRegion is never called and
         // the cycle is treated as contention. The row lists no seekError and no log line, so
         // these seeks are not reported the way the checked Seek reports its failures.
         ScriptNext(OP_SEEK, {Fail(), Fail()});
     },
     {"flushbuffers()", "RawSeek(5,1)", "RawSeek(5,1)"},
     {{"loopCount", 1}, {"lockContention", 1}},
     {},
     ""},
    {"WindowedLockPositionedSecondTry",
     &windowedProgram,
     0,
     [] { ScriptNext(OP_SEEK, {Fail()}); },
     Concat({{"flushbuffers()", "RawSeek(5,1)", "RawSeek(5,1)", "LockRegion(5,1,1)"}, SIGN, WUNLOCK}),
     {{"loopCount", 1}},
     {},
     ""},
    // Seeks of a plain windowed cycle: 1 to position, 6 in validation,
    // signature and restore; the 8th and 9th position the unlock.
    {"WindowedUnlockCannotPosition",
     &windowedProgram,
     0,
     [] {
         // Both tries at positioning the release must fail; with entry 8 alone the second try
         // would succeed and the unlock would go ahead.
         Script(OP_SEEK, 8, Fail());
         Script(OP_SEEK, 9, Fail());
     },
     Concat({WLOCK, SIGN, {"flushbuffers()", "RawSeek(5,1)", "RawSeek(5,1)"}}),
     {{"loopCount", 1}, {"unlockError", 1}},
     {"Unlock failed"},
     ""},
};

// Runs each CycleRow as a test of its own in a fresh engine fixture.
class CycleTable : public EngineTest, public ::testing::WithParamInterface<CycleRow> {};

TEST_P(CycleTable, CallsCountersLogAndFile) {
    const CycleRow& row = GetParam();
    int16_t fh = UseGoodFile(row.descriptor);
    testSecondLock = row.secondLock;
    // Runs after the file is set up, so that the scripts and competitor settings apply to the
    // cycle below.
    row.arrange();
    // The leading :: is needed: inside a test class the plain name means the test framework's own
    // TestBody member, and the test would call itself.
    Console console = CaptureConsole([&] { ::TestBody(fh); });

    EXPECT_EQ(CycleCalls(), row.calls);
    EXPECT_EQ(NonzeroCounters(), row.counters);
    std::vector<std::string> expected;
    for (const std::string& msg : row.log) expected.push_back(Stamped(msg));
    EXPECT_EQ(LogLines(), expected);
    std::string want = ReferenceFile(row.descriptor == &windowedProgram);
    std::string recordA = row.recordA;
    if (row.descriptor == &windowedProgram && !recordA.empty()) recordA.replace(0, 3, "WIN");
    // Lays the expected mark over the start of the reference file, 29 characters in
    // ForcedSignatureError. With an empty string nothing is replaced and the file must equal the
    // reference.
    want.replace(0, recordA.size(), recordA);
    EXPECT_EQ(FileText(), want);
    // What console rows print is captured but not compared, so this table does not pin it down.
    if (row.descriptor == &windowedProgram) { EXPECT_EQ(console.out + console.err, ""); }
}

INSTANTIATE_TEST_SUITE_P(TestBody, CycleTable, ::testing::ValuesIn(cycleRows),
                         [](const auto& p) { return std::string(p.param.name); });

// The draw: rand() % 1000 == 0 picks a forced error, the next value's
// parity its kind; with the option off rand is never asked.
struct DrawRow {
    const char* name;
    int32_t force;
    // Handed out in order, one for each draw; values beyond the expected draws stay unused.
    std::vector<int> randoms;
    int16_t lockError, signatureError;
    int draws;
};

// The values around a hit show that it is the remainder that counts: 999 and 32767 leave 999 and
// 767, so they stop after one draw, while 1000 and 32000 leave 0 and lead to a second. An odd
// second value gives a lock error, an even one a signature error.
const DrawRow drawRows[] = {
    {"OptionOff", 0, {0, 1}, 0, 0, 0},          {"One", 1, {1}, 0, 0, 1},
    {"NineNinetyNine", 1, {999}, 0, 0, 1},      {"Largest", 1, {32767}, 0, 0, 1},
    {"ZeroThenEven", 1, {0, 0}, 0, 1, 2},       {"ZeroThenOdd", 1, {0, 1}, 1, 0, 2},
    {"ThousandThenOdd", 1, {1000, 3}, 1, 0, 2}, {"ThirtyTwoThousandThenEven", 1, {32000, 32766}, 0, 1, 2},
};

// Supplies one DrawRow to each test; the rows use the console flavour alone.
class DrawTable : public EngineTest, public ::testing::WithParamInterface<DrawRow> {};

TEST_P(DrawTable, SelectsTheKind) {
    const DrawRow& row = GetParam();
    int16_t fh = UseGoodFile(&consoleProgram);
    // Flags left over from an earlier cycle must not survive the draw.
    generateLockError = 1;
    // Together with the line above, this starts both flags at the opposite of what most rows
    // expect, so a flag the draw fails to clear is noticed even with the option off.
    generateSignatureError = 1;
    forceRandomErrors = row.force;
    services.randoms = row.randoms;
    ::TestBody(fh);
    EXPECT_EQ(generateLockError, row.lockError);
    EXPECT_EQ(generateSignatureError, row.signatureError);
    // The second value may be asked for only after the first has picked a forced error.
    EXPECT_EQ(CallsOf({"RandomNumber"}).size(), (size_t)row.draws);
    // A cycle must not reseed the generator; seeding has no place in the draw.
    EXPECT_TRUE(CallsOf({"SeedRandom"}).empty());
    EXPECT_EQ(forcedLockError, row.lockError);
    // A forced lock error raises this counter as well, so the sum is 1 for either kind and 0 when
    // nothing is forced.
    EXPECT_EQ(forcedSignatureError, row.lockError + row.signatureError);
}

INSTANTIATE_TEST_SUITE_P(TestBody, DrawTable, ::testing::ValuesIn(drawRows),
                         [](const auto& p) { return std::string(p.param.name); });

// The marked signature left by a forced signature error is what the next
// validation, of any copy, reports and repairs.
TEST_F(EngineTest, ForcedSignatureErrorIsFoundByTheNextCycle) {
    int16_t fh = UseGoodFile(&consoleProgram);
    forceRandomErrors = 1;
    // The first cycle takes 0 and 0 and leaves the marked signature behind. The second takes 7,
    // which forces nothing, so it validates and meets the mark.
    services.randoms = {0, 0, 7};
    ::TestBody(fh);
    ::TestBody(fh);
    EXPECT_EQ(unexpectedSignature, 1);
    EXPECT_EQ(loopCount, 2);
    std::vector<std::string> log = LogLines();
    // Stops the test here if the log is too short for the two index accesses that follow.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], Stamped("Forced Signature Error"));
    EXPECT_EQ(log[1], Stamped("Signature error"));
    // What validation read: the 29 marked characters, then the rest of record A from offset 29,
    // which the forced write did not touch.
    std::string asRead = SIGNATURE_ERROR_SIGNATURE + ReferenceRecord(0).substr(29);
    // Everything after the first two lines must be the dump of that 80-byte record, with no
    // further message.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), DumpLines(GuardArea(80, asRead)));
    // Equal to the reference again, which shows that the second cycle repaired record A.
    EXPECT_EQ(FileText(), ReferenceFile(false));
}

TEST_F(EngineTest, NonWaitingLockMakesOneAttempt) {
    int16_t fh = UseGoodFile(&consoleProgram);
    services.competitorHolds = true;
    // With 0 as the last argument a refusal gives -1 at once, and the next line confirms one
    // request and no pause.
    EXPECT_EQ(LockMsgFile(fh, 1, 0), -1);
    EXPECT_EQ(CallsOf({"LockRegion", "waitfretry"}), Calls{"LockRegion(5,1,1)"});
    services.competitorHolds = false;
    EXPECT_EQ(LockMsgFile(fh, 1, 0), 0);
    // This handle holds it now: a repeated request is refused, then released.
    EXPECT_EQ(LockMsgFile(fh, 1, 0), -1);
    EXPECT_EQ(UnLockMsgFile(fh, 1), 0);
    // Succeeds only because the unlock above gave the byte back. The result is 0, not 1, as the
    // waiting form needed no retry.
    EXPECT_EQ(LockMsgFile(fh, 1, 1), 0);
}

TEST_F(EngineTest, LockGrantedAtTheLastAttemptCountsAsSpin) {
    int16_t fh = UseGoodFile(&consoleProgram);
    // Leaves just attempt 200, the last one allowed, to succeed. The result 1 tells a lock gained
    // after waiting from one gained at once, which gives 0.
    for (int n = 1; n <= 199; n++) Script(OP_LOCK, n, Fail());
    EXPECT_EQ(LockMsgFile(fh, 1, 1), 1);
    // One pause for each refusal and none after the attempt that succeeds.
    EXPECT_EQ(services.pauses, 199);
    EXPECT_EQ(CallCount(OP_LOCK), 200);
}

// Counters stop at 2147483647 instead of wrapping negative.
TEST_F(EngineTest, CountersSaturate) {
    int16_t fh = UseGoodFile(&consoleProgram);
    // One below the ceiling: the first cycle brings it to the maximum and the second must leave it
    // there.
    loopCount = INT32_MAX - 1;
    seekError = INT32_MAX;
    ::TestBody(fh);
    ::TestBody(fh);
    EXPECT_EQ(loopCount, INT32_MAX);
    // Both tries fail, so the counter is pushed twice while it is already at its maximum.
    ScriptNext(OP_SEEK, {Fail(), Fail()});
    // Captured just to keep the failure messages out of the test's own output.
    CaptureConsole([&] { Seek(fh, 0); });
    EXPECT_EQ(seekError, INT32_MAX);
    lockContention = INT32_MAX;
    // A cycle that never gets the lock raises both lockContention and loopCount, so this one run
    // tests the ceiling of both.
    services.competitorHolds = true;
    ::TestBody(fh);
    EXPECT_EQ(lockContention, INT32_MAX);
    EXPECT_EQ(loopCount, INT32_MAX);
}

}  // namespace
