// The verdict: first each copy's result as the driver collects it from what
// it saw (screens, logs, the test path), then the verdict from hand-made
// results alone, case by case: which part fails, the line it prints, the
// exit status and the colour of the box.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/matrix/log_text.h"
#include "tests/support/temp_dir.h"
#include "tools/tarvelrun/driver.h"
#include "tools/verdict/verdict.h"

namespace {

// True as soon as one line contains the part anywhere, so a case can give a stretch of a long
// message instead of the whole of it. With no lines at all the answer is false, even for an empty
// part.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Puts a newline after each line, the last one included. Besides filling failure messages it
// compares whole verdicts: two lists of lines join to the same text when they hold the same lines
// in the same order.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// PrintTable writes to a FILE, so the table is caught in a memory stream and handed back as a
// string that the tests can search.
std::string Table(const RunResult& run) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    PrintTable(run, f);
    // The close has to come before the buffer is read: open_memstream brings buf and size up to
    // date at a flush or a close. The buffer belongs to the caller afterwards, which is why it is
    // copied into the string and then freed.
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

// --- collecting: the driver's view of each copy, in the run it keeps ---

// The run the copies are collected from, made anew by each test's Clock.
Run drive;

// A folder with one test file in it, removed at the end.
struct TestDir {
    // The order of the members matters: they are initialised as declared, so the folder exists
    // before dir takes its path and before file is built from dir. The constructor's body then
    // writes one byte, which makes the test file exist when a copy's result is collected.
    TempDir tmp{"tarvel-verdict"};
    std::string dir = tmp.path, file = dir + "/LOCKTST.LCK";
    TestDir() { std::ofstream(file) << "x"; }
};

// A copy that ran its test from `began` to `ended` (run time), with
// readings of its loops at the given times and its final count.
Copy Ran(const std::string& testPath, const char* signature, double began, double ended,
         std::vector<std::pair<double, long long>> readings, long long finalLoops,
         long long contentions = 0) {
    // Builds the state the driver would hold for a copy that is over, with times given as seconds
    // of run time. It reads the global drive for its host, its index and its start, so a Clock
    // must exist first; a test changes the returned copy before pushing it.
    Copy c;
    c.kind = 0;
    // The copy holds a pointer to what HostNamed returns for this run, with the empty name
    // standing for the local machine. A copy made before the Clock renewed the run would point at
    // an entry of the old one.
    c.host = &HostNamed(drive, "");
    // The index is one more than the number of copies already in the run: the first gets 1, the
    // next 2. A copy therefore has to be pushed before the next one is made, or both would have
    // the same index.
    c.r.index = (int)drive.copies.size() + 1;
    c.r.program = "TarvelD";
    c.r.signature = signature;
    c.r.testPath = testPath;
    c.r.status = COPY_CLEAN_END;
    // The driver keeps absolute times here, so the run time is added to the run's start: a copy
    // that began at -4 has a testSince four seconds before the clock started.
    c.testSince = drive.start + began;
    c.endedNow = drive.start + ended;
    c.phase = PH_DONE;
    for (auto [t, loops] : readings) {
        // A reading holds the loops so far, not those since the reading before. Its other counters
        // stay at their defaults, so a test that needs signs on a screen adds its own readings.
        ScreenSample s;
        s.t = drive.start + t;  // as the loop records them
        s.counters[CNT_LOOPS] = loops;
        c.r.samples.push_back(s);
    }
    // Marks the counters as the final statistics block. Tests of a copy that ended without its
    // block set this back to false, and the collecting then has to fall back on the last screen.
    c.r.haveCounters = true;
    c.r.counters[CNT_LOOPS] = finalLoops;
    c.r.counters[CNT_CONTENTION] = contentions;
    // Copies that meet on one file wait for each other now and then: a
    // lock that comes after a refused attempt is a handover.
    c.r.counters[CNT_SPIN_LOCK] = std::min(finalLoops - contentions, 200LL);
    return c;
}

// Each test's run starts afresh, as the driver's own would.
struct Clock {
    // Starts the run half a second in the past and asks for its end at 10 s of run time. A log
    // line stamped n seconds from now thus stands at about n + 0.5 s of run time, which is where
    // expected times such as 2.5 and 3.5 come from.
    Clock() {
        // The reset comes first, since it would wipe the start and the end set after it. It also
        // drops the copies of the test or case before, so indexes begin at 1 again.
        drive = Run();
        drive.start = Now() - 0.5;
        drive.endAsked = drive.start + 10;
    }
    // The run is a global, so it is emptied when the Clock goes out of scope. In tests that loop
    // over cases the Clock is declared inside the loop, and each case begins without the copies of
    // the last.
    ~Clock() { drive = Run(); }
};

// Takes the same two steps for each collecting test: CollectResults turns the driver's copies into
// results in run time, then Judge works on those results alone. The order is fixed, because Judge
// reads the rates, signs and problems that collecting fills in.
RunResult CollectAndJudge() {
    RunResult run;
    CollectResults(drive, run);
    Judge(run);
    return run;
}

// Three copies with different lifetimes share one window, from the latest start at 0 to the asked
// end at 10. The first goes from 8000 to 18000 loops inside it, which is 1000 a second; its whole
// life would give 18500 loops in 14.5 s, or 1276. The second stays at 500 a second although its
// last reading comes at 8 s.
TEST(Collect, RatesCountOnlyTheLoopsInsideTheCommonWindow) {
    TestDir d;
    Clock clock;
    // Began 4 s before the window, alone and fast (8000 loops by its start);
    // 1000 a second inside it, where its own lifetime would say 1276.
    drive.copies.push_back(Ran(d.file, "DOSEARLY", -4, 10.5, {{0, 8000}, {5, 13000}, {10, 18000}}, 18500));
    // Began with the window, 500 a second, its last reading late.
    drive.copies.push_back(Ran(d.file, "DOSLATE", 0, 10.5, {{2, 1000}, {8, 4000}}, 5250));
    // Held back by the others: 3 cycles, none with the lock.
    drive.copies.push_back(Ran(d.file, "DOSSTARVED", -1, 10.5, {}, 3, 3));
    RunResult run = CollectAndJudge();
    ASSERT_EQ(run.copies.size(), 3u);
    // All three copies ended at 10.5, yet the window closes at 10, when the end was asked for: the
    // last half second belongs to the stopping, not to the test.
    EXPECT_DOUBLE_EQ(run.windowEnd - run.windowStart, 10);
    EXPECT_NEAR(run.copies[0].loopsPerSecond, 1000, 1e-6);
    EXPECT_EQ(run.copies[0].windowLoops, 10000);
    EXPECT_NEAR(run.copies[1].loopsPerSecond, 500, 1e-6);
    EXPECT_FALSE(run.copies[0].starved);
    EXPECT_FALSE(run.copies[1].starved);
    EXPECT_TRUE(run.copies[2].starved);
    // Its 3 cycles all met contention, so 3 - 3 = 0 of them held the lock and its share is 0.
    // Having no reading inside the window, its rate can only be taken over its own lifetime, which
    // the flag below records.
    EXPECT_EQ(run.copies[2].lockShare, 0);
    EXPECT_TRUE(run.copies[2].rateOwnLifetime);     // no running screen
    EXPECT_EQ(run.copies[0].samples.front().t, 0);  // readings are in run time now
    // A starved copy alone does not change the exit status, as nothing was seen to fail. The box
    // still says incomplete, so both have to be checked.
    EXPECT_EQ(run.exitStatus, EXIT_CLEAN);
    EXPECT_STREQ(VerdictBox(run), "incomplete");
}

// A test file missing after the run was deleted under the copies only
// where one got to its test on it; where none did (a full file system
// refused the new file's fill), it was never made, and each copy's own
// problem says why.
TEST(Collect, ATestFileGoneAfterTheRunIsToldOnlyWhereACopyTestedOnIt) {
    // The second and third cases differ only in their loops, 0 and 40, and expect the same text: a
    // copy that got to its test is told of the missing file even if it finished no cycle.
    struct {
        CopyStatus status;
        long long loops;
        const char* says;  // "" nothing
    } cases[] = {
        {COPY_START_FAILED, 0, ""},
        {COPY_CLEAN_END, 0, "was gone after the run: the copies went on with a deleted file"},
        {COPY_CLEAN_END, 40, "was gone after the run: the copies went on with a deleted file"},
    };
    for (const auto& c : cases) {
        TestDir d;
        Clock clock;
        // The folder exists and only the file in it was never made, so this reaches the message
        // about a file. A missing folder has a message of its own, tested further down.
        std::string gone = d.dir + "/NEVER.LCK";
        for (const char* id : {"DOSFULL1", "DOSFULL2"}) {
            drive.copies.push_back(Ran(gone, id, 0, 2, {}, c.loops));
            // Ran makes each copy a clean end, so the status is changed on the copy already in the
            // run. A failed start also needs a problem, which is where the reason for the missing
            // file is told.
            drive.copies.back().r.status = c.status;
            if (c.status == COPY_START_FAILED)
                drive.copies.back().r.problem = "aborted at start: Test Aborted.  Error #101";
        }
        RunResult run = CollectAndJudge();
        for (const CopyResult& r : run.copies) {
            if (*c.says) {
                EXPECT_NE(r.testFileAtEnd.find(c.says), std::string::npos) << r.testFileAtEnd;
            } else {
                // An empty text is demanded, not merely another one: the copies that failed to
                // start must not be said to have gone on with a deleted file.
                EXPECT_EQ(r.testFileAtEnd, "");
            }
        }
    }
}

// One way in which a sign can become known, and the run time it must be given. A tolerance of 1e-9
// goes with times taken from screens or the copy's end, 1.01 with log stamps, which drop the
// fraction of a second, and 0 with times that are cut to the start of the run.
struct FirstSignCase {
    const char* name;
    std::vector<std::pair<double, long long>> screens;  // run time, unexpected signatures shown
    long stampOffset;      // the "Signature error" line, seconds from now; 0: no log
    long long finalCount;  // the statistics block's count; 0: no block, the last screen's
    double expected, tolerance;
};

// A sign's time can come from a log stamp, a reading or, failing both, the end of the copy. The
// log wins where it has a stamp: a sign stamped at about 1.5 s is not moved to the screen of 9.4 s
// that showed it later. Anything before the clock is reported as 0, never as a negative time.
TEST(Collect, FirstSignIsTheLogStampOrElseTheFirstReadingThatShowedIt) {
    // The run's clock started half a second ago; the copy ran from 2 s before
    // it, when the first copies were already cycling, to 10.5 s.
    const FirstSignCase cases[] = {
        {"on a screen read before the clock started", {{-0.6, 1}, {0.4, 5}, {1.4, 9}}, 0, 9, 0, 0},
        {"on a screen in the first second", {{-0.6, 0}, {0.2, 2}, {1.2, 4}}, 0, 9, 0.2, 1e-9},
        {"on a later screen", {{-0.6, 0}, {0.4, 0}, {3.4, 1}}, 0, 9, 3.4, 1e-9},
        // Stamps have whole seconds: one in the second before the clock.
        {"only in a log line stamped before the clock", {}, -1, 9, 0, 0},
        {"only in a log line stamped later", {}, 3, 9, 3.5, 1.01},
        {"only in the final counters", {}, 0, 9, 10.5, 1e-9},
        // A screen read later never stands for a sign stamped earlier.
        {"stamped early, on a screen only later", {{-0.6, 0}, {0.4, 0}, {9.4, 9}}, 1, 9, 1.5, 1.01},
        // No block: the counters are the last screen's, which never showed
        // the sign; the log's line still counts, at its stamp.
        {"only in the log, the counters from a screen", {{-0.6, 0}, {5.4, 0}}, 2, 0, 2.5, 1.01},
    };
    TestDir d;
    for (const FirstSignCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Clock clock;
        // No readings are given here because Ran can fill in only the loops, while these cases
        // need the count of unexpected signatures on each screen too.
        Copy c = Ran(d.file, "DOSA", -2, 10.5, {}, 1400);
        for (auto [t, unexpected] : fc.screens) {
            ScreenSample s;
            s.t = drive.start + t;
            // Loops that grow with time and stay below the final 1400: the reading at -0.6 s gets
            // 200, the one at 0.4 s gets 300 and the one at 9.4 s gets 1200. Without them the copy
            // would seem not to cycle.
            s.counters[CNT_LOOPS] = 100 * (long long)(t + 3);
            s.counters[CNT_UNEXPECTED] = unexpected;
            c.r.samples.push_back(s);
        }
        // An offset of 0 means that there is no log, so no case can place its sign in the current
        // second. Where there is a log, its BEGIN is stamped well before the sign and the dump
        // shows DOSB, a signature that is not the copy's own DOSA.
        if (fc.stampOffset != 0) {
            c.haveLog = true;
            c.logText = StampedLine(-5, "BEGIN") + StampedLine(fc.stampOffset, "Signature error") +
                        Guarded("DOSB", 80);
        }
        // A final count of 0 stands for a missing statistics block, so haveCounters goes false and
        // the counters must come from the last screen. The count is written in either case.
        c.r.haveCounters = fc.finalCount > 0;
        c.r.counters[CNT_UNEXPECTED] = fc.finalCount;
        if (!c.r.haveCounters) c.proc.output = "*** Cannot write the log file x";
        drive.copies.push_back(c);
        RunResult run = CollectAndJudge();
        const CopyResult& r = run.copies[0];
        ASSERT_EQ(r.signs.size(), 1u);
        // With a block the count is the block's 9. In the case without one the last screen showed
        // 0, and the single line in the log still has to make it 1.
        EXPECT_EQ(r.signs[0].count, std::max(1LL, fc.finalCount));
        // The same time is checked at three levels: the sign, the copy's earliest sign and the
        // verdict's first sign of failed locking. With one copy and one kind of sign they must
        // agree, so a difference shows which level lost it.
        EXPECT_NEAR(r.signs[0].firstSign, fc.expected, fc.tolerance);
        EXPECT_NEAR(r.firstSign, fc.expected, fc.tolerance);
        EXPECT_NEAR(run.verdict.lockingFirstSign, fc.expected, fc.tolerance);
        EXPECT_EQ(run.exitStatus, EXIT_BROKEN);
        EXPECT_TRUE(Has(run.verdict.lines, "verdict: LOCKING FAILED: ")) << Joined(run.verdict.lines);
    }
}

// Record A as a copy leaves it between its signature and the record's
// restore, dumped by the copy that reads it next.
std::string ReadSignature(long offset, const std::string& signature) {
    // Only the first bytes are the signature; the rest stays as in the reference record, so the
    // record keeps its length. Guarded is not used because it fills up with 'q', which would not
    // look like a record A that awaits its restore. The signature must not be longer than the
    // record, or substr throws.
    std::string record = signature + ReferenceRecordA().substr(signature.size());
    std::string g;
    // The dump has 242 bytes: 81 of pattern, the 80 of the record and 81 of pattern again. The
    // pattern runs on through all 242 before the middle is replaced, so the bytes after the record
    // carry on the count by position, as they do in Guarded.
    for (size_t i = 0; i < 3 * 80 + 2; i++) g += (char)((i + 32) % 256);
    g.replace(81, 80, record);
    return StampedLine(offset, "Signature error") + Dump(g);
}

// Only the first case meets both conditions for not counting the sign: the signature is that of
// the dead copy and it was read after the death. Each of the others breaks one of them.
struct LeftCase {
    const char* name;
    long readAt;       // seconds from now of the reader's "Signature error"
    const char* read;  // the signature it read
    bool left;         // not counted: the dead copy's own, read after it died
};

// The dead copy ended at 3 s of run time. A read stamped 4 s from now falls between 3.5 and 4.5 s,
// after the death even when the stamp loses its fraction; one stamped -1 falls before it. That
// leaves no case depending on where in a second the test starts.
TEST(Collect, ASignatureACopyLeftWhenItDiedInItsCycleIsNamedNotCounted) {
    const LeftCase cases[] = {
        {"its own signature, read after it was killed", 4, "DOSGONE", true},
        {"its signature read while it still ran", -1, "DOSGONE", false},
        {"another signature after it died", 4, "DOSOTHER", false},
    };
    TestDir d;
    for (const LeftCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        Clock clock;
        // Killed at 3 s: it did not end when asked.
        Copy dead = Ran(d.file, "DOSGONE", 0, 3, {{1, 100}, {2, 200}}, 250);
        // Changes a clean end into a kill, with the problem the driver would have noted. The copy
        // is pushed before the reader is made, so it is copy 1 and the reader copy 2, as the
        // explanation names them.
        dead.r.status = COPY_KILLED;
        dead.r.problem = "did not end within 1 s of its stop request; killed";
        drive.copies.push_back(dead);
        Copy reader = Ran(d.file, "DOSREADER", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000);
        reader.haveLog = true;
        reader.logText = StampedLine(-2, "BEGIN") + ReadSignature(lc.readAt, lc.read);
        // The reader's own counter has the one unexpected signature too. The collecting must take
        // it off there as well as excuse the line in the log, or the count would stay at 1.
        reader.r.counters[CNT_UNEXPECTED] = 1;
        drive.copies.push_back(reader);
        RunResult run = CollectAndJudge();
        ASSERT_EQ(run.copies[1].signs.size(), 1u);
        // The sign is moved, not dropped: count and leftBehind add up to 1 in each case, and the
        // entry stays in the list although nothing is counted.
        EXPECT_EQ(run.copies[1].signs[0].count, lc.left ? 0 : 1);
        EXPECT_EQ(run.copies[1].signs[0].leftBehind, lc.left ? 1 : 0);
        EXPECT_EQ(run.verdict.lockingBroken, !lc.left) << Joined(run.verdict.lines);
        if (lc.left) {
            ASSERT_EQ(run.explained.size(), 1u);
            EXPECT_EQ(run.explained[0],
                      "copy 2 (TarvelD DOSREADER) read the signature copy 1 (TarvelD DOSGONE) left in "
                      "record A when it ended in the middle of its cycle: not counted");
            // A sign that is not counted must not mark its reader either, so the reader keeps its
            // clean end instead of becoming signs-seen.
            EXPECT_EQ(run.copies[1].status, COPY_CLEAN_END);
            EXPECT_EQ(run.exitStatus, EXIT_INCOMPLETE);  // the killed copy did not run its test to the end
        }
    }
}

// A write of record A that failed on the share (its mount died, say) may
// have left the copy's signature there; only where the repair failed too.
struct FailedWriteCase {
    // The counters of the copy whose write failed say how it failed. Its signature may be excused
    // only if the repair failed as well, the read-back is not what failed, and the read came after
    // the failure.
    const char* name;
    long long signatureWrites, restores, readbacks, repairs;  // the failing copy's counters
    long readAt;          // seconds from now of the other copy's read; the failure is at 2
    const char* because;  // the explanation's reason, nullptr: counted as broken locking
};

// The failing copy runs on to 10.5 s, so its end explains nothing here, unlike the killed copy
// above. Its write fails at about 2.5 s; a read stamped 4 s from now comes after it and one
// stamped 0 before it. The last case has the counters of the first and differs in that time alone.
TEST(Collect, ASignatureAFailedWriteLeftIsNotCountedOnlyWhereTheRepairFailedToo) {
    const FailedWriteCase cases[] = {
        {"signature written, its write failed, the repair failed", 1, 0, 0, 1, 4,
         "its signature's write failed and the file could not be repaired"},
        {"restore failed, the repair failed", 0, 1, 0, 1, 4, "its restore could not be written"},
        {"the repair put the file back", 1, 1, 0, 0, 4, nullptr},
        {"the write failed on its read-back: broken locking", 1, 0, 1, 1, 4, nullptr},
        {"read before the write failed", 1, 0, 0, 1, 0, nullptr},
    };
    TestDir d;
    for (const FailedWriteCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Clock clock;
        Copy failed = Ran(d.file, "DOSDYING", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000);
        // The total of failed writes covers both kinds, so it is their sum: 2 where signature and
        // restore both failed. The two counters below split it, and the split decides which reason
        // is printed.
        failed.r.counters[CNT_WRITE] = fc.signatureWrites + fc.restores;
        failed.r.counters[CNT_SIGNATURE_WRITE] = fc.signatureWrites;
        failed.r.counters[CNT_RESTORE_WRITE] = fc.restores;
        failed.r.counters[CNT_READBACK] = fc.readbacks;
        failed.r.counters[CNT_REPAIR] = fc.repairs;
        failed.haveLog = true;
        // This line gives the failure its time. The counters tell only that a write failed, not
        // when, and without a time the reader's sign could not be placed before or after it.
        failed.logText = StampedLine(-2, "BEGIN") + StampedLine(2, "Write failed handle 5: 80 -1");
        drive.copies.push_back(failed);
        Copy reader = Ran(d.file, "DOSREADER", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000);
        reader.haveLog = true;
        reader.logText = StampedLine(-2, "BEGIN") + ReadSignature(fc.readAt, "DOSDYING");
        reader.r.counters[CNT_UNEXPECTED] = 1;
        drive.copies.push_back(reader);
        RunResult run = CollectAndJudge();
        ASSERT_EQ(run.copies[1].signs.size(), 1u);
        EXPECT_EQ(run.copies[1].signs[0].count, fc.because ? 0 : 1);
        EXPECT_EQ(run.verdict.lockingBroken, !fc.because) << Joined(run.verdict.lines);
        // Where the sign counts as broken locking there must be no explanation at all, since a
        // verdict of failure beside a text that excuses it would contradict itself.
        if (!fc.because) {
            EXPECT_TRUE(run.explained.empty()) << Joined(run.explained);
            continue;
        }
        ASSERT_EQ(run.explained.size(), 1u);
        EXPECT_EQ(run.explained[0],
                  std::string("copy 2 (TarvelD DOSREADER) read the signature copy 1 (TarvelD "
                              "DOSDYING) left in record A when ") +
                      fc.because + ": not counted");
        // Excusing the signature does not excuse the write: the failed request is still reported
        // against the share, so the run does not pass.
        EXPECT_TRUE(Has(run.verdict.lines, "verdict: SHARE I/O FAILED: ")) << Joined(run.verdict.lines);
    }
}

TEST(Collect, ASignatureAnEarlierRunLeftIsFoundBeforeTheStartAndNotCounted) {
    TestDir d;
    // Replaces the single byte written by TestDir with a whole file: 6 bytes of signature, the
    // remaining 74 of record A and 2006 more, 2086 in all. The offset 6 is the length of DOSOLD;
    // another signature needs its own. The same file serves both rounds of the loop.
    std::ofstream(d.file, std::ios::binary)
        << "DOSOLD" + ReferenceRecordA().substr(6) << std::string(2006, 'r');
    // Read once, it is what the earlier run left; read twice, the second is
    // a sign again: only one was left.
    for (int reads : {1, 2}) {
        SCOPED_TRACE(reads);
        Clock clock;
        drive.copies.push_back(Ran(d.file, "DOSNEW", 0, 10.5, {{1, 100}, {9, 900}}, 1000));
        drive.copies[0].haveLog = true;
        drive.copies[0].logText = StampedLine(-1, "BEGIN") + ReadSignature(0, "DOSOLD");
        if (reads == 2) drive.copies[0].logText += ReadSignature(1, "DOSOLD");
        drive.copies[0].r.counters[CNT_UNEXPECTED] = reads;
        // This look belongs between the two other steps: it goes by the copies in the run, so they
        // have to be pushed, and what it finds has to be in the run before the collecting compares
        // the logs with it.
        CheckTestFilesBefore(drive);
        RunResult run = CollectAndJudge();
        ASSERT_EQ(run.before.size(), 1u);
        EXPECT_EQ(run.before[0],
                  "the test file " + d.file +
                      " holds the signature \"DOSOLD\" in record A: a copy ended in the middle of its "
                      "cycle in an earlier run; the first copy to read it puts the record back, and "
                      "that sign is not counted");
        // One sign is excused in both rounds, and what is beyond it counts: reads - 1 gives 0 for
        // one read and 1 for two. The exit status follows from that, clean in the first round and
        // broken in the second.
        EXPECT_EQ(run.copies[0].signs.at(0).leftBehind, 1);
        EXPECT_EQ(run.copies[0].signs.at(0).count, reads - 1);
        EXPECT_EQ(run.exitStatus, reads == 1 ? EXIT_CLEAN : EXIT_BROKEN) << Joined(run.verdict.lines);
        EXPECT_EQ(Has(run.explained, "read the signature \"DOSOLD\" that an earlier run left in " + d.file),
                  true);
    }
}

// The setup changes a copy that ran well, with readings up to 900 cycles at 9 s, into the one to
// be tested. Status and problem are what must be there after the collecting, which may differ from
// what the setup put in.
struct EndCase {
    const char* name;
    std::function<void(Copy&, const TestDir&)> setup;
    CopyStatus status;
    const char* problem;  // part of it, "" none
};

TEST(Collect, EachCopyEndsWithATruthfulStatusAndProblem) {
    const EndCase cases[] = {
        {"ran cycles, then stopped at the version warning",
         [](Copy& c, const TestDir&) {
             // The driver took the exit at the version warning for a failed start. The readings
             // show that the copy had been cycling, so the collecting has to turn this into an
             // early exit.
             c.r.status = COPY_START_FAILED;
             c.r.problem = "refused the test file with its version warning (exit code 1)";
             c.sawVersionWarning = true;
             // Without the final block the loops come from the last screen. That is why the
             // expected text says 900 cycles, not the 1000 that Ran was given.
             c.r.haveCounters = false;
             c.haveLog = true;
             c.logText =
                 StampedLine(-1, "BEGIN") + StampedLine(0, "Database version error comparing version");
         },
         COPY_EXITED_EARLY,
         "stopped at the version warning after 900 cycles (its log: \"Database version error comparing "
         "version\"): "
         "the test file's version record changed under it"},
        {"an empty version record at the start",
         [](Copy& c, const TestDir&) {
             c.r.status = COPY_START_FAILED;
             c.r.problem = "refused the test file with its version warning (exit code 1)";
             c.sawVersionWarning = true;
             c.r.haveCounters = false;
             // Takes away every trace of cycling, the count as well as the readings. Otherwise
             // this copy would be told as an early exit, like the one before it.
             c.r.counters[CNT_LOOPS] = 0;
             c.r.samples.clear();
             c.haveLog = true;
             // A guard dump for a read of 6 bytes holds 3 * 6 + 2 = 20. All of them are still
             // pattern here, so nothing arrived in the buffer, which agrees with the log's line: 6
             // asked for, 0 received.
             std::string pattern;
             for (int i = 0; i < 20; i++) pattern += (char)(i + 32);
             c.logText = StampedLine(0, "Read failed handle 4: 6 0") +
                         StampedLine(0, "Database version error: Read()") + Dump(pattern);
         },
         COPY_START_FAILED, "its read of the version record came back empty"},
        {"its test folder removed during the run",
         [](Copy& c, const TestDir&) { c.r.testPath = "/tmp/tarvel-verdict-none/x/T.LCK"; }, COPY_CLEAN_END,
         ""},
        {"ssh's closing words are not the program's",
         [](Copy& c, const TestDir&) {
             c.r.status = COPY_BAD_END;
             c.r.problem = "ended with exit code 1";
             // The last line of this output comes from ssh, after the program's own last words. It
             // must not turn up in the part of the screen that is shown as the copy's.
             c.proc.output = "Lock testing has ended. \r\n\r\nbye\r\nShared connection to pc4 closed.\r\n";
         },
         COPY_BAD_END, "ended with exit code 1"},
    };
    TestDir d;
    for (const EndCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        Clock clock;
        Copy c = Ran(d.file, "DOSA", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000);
        // The setup has to work on the copy before it is pushed, because push_back stores a copy
        // of it and later changes to c would not reach the run.
        ec.setup(c, d);
        drive.copies.push_back(c);
        RunResult run = CollectAndJudge();
        const CopyResult& r = run.copies[0];
        EXPECT_EQ(r.status, ec.status) << CopyStatusName(r.status);
        if (*ec.problem) { EXPECT_NE(r.problem.find(ec.problem), std::string::npos) << r.problem; }
        EXPECT_EQ(r.screenTail.find("Shared connection"), std::string::npos);
        if (r.status == COPY_START_FAILED) {
            EXPECT_EQ(r.ioErrors, 0);  // the short read of the version record is the file's, not the share's
            EXPECT_NE(Table(run).find("common window: none (no copy ran its test)"), std::string::npos)
                << Table(run);
        }
        // The case is picked by the word "folder" in its name, so renaming it would quietly skip
        // these checks.
        if (std::string(ec.name).find("folder") != std::string::npos) {
            EXPECT_EQ(r.testFileAtEnd,
                      "its test folder /tmp/tarvel-verdict-none/x was gone after the run: the copies went on "
                      "with a "
                      "deleted file");
            EXPECT_EQ(run.exitStatus, EXIT_INCOMPLETE);
            EXPECT_TRUE(Has(run.verdict.unchecked, "was gone after the run"));
        }
    }
}

// The counters hold 2 read errors and the log names the same 2 and one failed unlock. The expected
// 3 means that the sources are matched by kind: adding them up would give 5, and the counters
// alone would give 2.
TEST(Collect, FailedIoIsCountedFromTheCountersOrTheLogAndTimedByItsStamp) {
    TestDir d;
    Clock clock;
    Copy c = Ran(d.file, "DOSIO", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000);
    c.r.counters[CNT_READ] = 2;  // read errors
    c.haveLog = true;
    c.logText = StampedLine(-3, "BEGIN") + StampedLine(2, "Read error handle 5: 80 -1") +
                StampedLine(2, "Read error second try handle 5: 80 -1") + StampedLine(3, "Spin on unlock 1");
    drive.copies.push_back(c);
    RunResult run = CollectAndJudge();
    const CopyResult& r = run.copies[0];
    EXPECT_EQ(r.ioErrors, 3);  // the log's spin on unlock, which the counters did not hold
    // The first failure is stamped 2 s from now, about 2.5 s of run time. The counters carry no
    // time, so it can only come from the log.
    EXPECT_NEAR(r.firstIoError, 2.5, 1.01);
    EXPECT_EQ(r.status, COPY_SIGNS_SEEN);
    EXPECT_EQ(run.exitStatus, EXIT_BROKEN);
    // The spin on unlock is in its log only: counted beside the counters.
    EXPECT_TRUE(Has(run.verdict.lines,
                    "verdict: SHARE I/O FAILED: 2 read errors (DOSIO); 1 failed requests in its log (DOSIO); "
                    "first sign after "))
        << Joined(run.verdict.lines);
}

// --- the look at a test file before the run ---

TEST(TestFileBefore, NamesWhatAnEarlierRunLeft) {
    // The signature cases lay their text over the start of this record and cut as many bytes from
    // it, 8 for "WINLAB 4" and 26 for the forced one, so the file stays at 80 + 2006 = 2086 bytes
    // and differs in nothing else.
    const std::string ref = ReferenceRecordA();
    const struct {
        const char* name;
        std::string head;
        long long size;
        const char* says;  // part of the line, "" nothing
        const char* left;
    } cases[] = {
        {"a whole file as the programs make it", ref + std::string(2006, 'r'), 2086, "", ""},
        {"a signature left in record A", "WINLAB 4" + ref.substr(8), 2086, "holds the signature \"WINLAB 4\"",
         "WINLAB 4"},
        {"a planted signature with its suffix", "DOSB FORCE SIGNATURE ERROR" + ref.substr(26), 2086,
         "holds the signature \"DOSB FORCE SIGNATURE ERROR\"", "DOSB FORCE SIGNATURE ERROR"},
        // Not what a program writes: a sign of something else, counted.
        {"bytes no program writes", "FOREIGN" + ref.substr(7), 2086, "", ""},
        {"an empty file", "", 0, "is empty (0 bytes)", ""},
        {"a short file", "v1.10", 5, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by the call with the signature found, so it is new for each case. The two results
        // are independent: the empty file gives a line to print but no signature.
        std::string left;
        std::string line = JudgeTestFileStart("T.LCK", c.head, c.size, left);
        if (*c.says) {
            EXPECT_NE(line.find(c.says), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "");
        }
        EXPECT_EQ(left, c.left);
    }
}

// --- the verdict from hand-made results alone ---

CopyResult Done(int index, const char* signature, long long locked, const char* host = "") {
    // Fills in by hand what the collecting would have derived, so that Judge can be tested without
    // a log, a screen or a file. Loops and locked cycles are equal, which means a copy that never
    // met contention, and its 10 s match the window of TwoCopies.
    CopyResult r;
    r.index = index;
    r.program = "TarvelD";
    r.signature = signature;
    r.host = host;
    r.testPath = "/mnt/s/T.LCK";
    r.status = COPY_CLEAN_END;
    r.haveCounters = true;
    r.counters[CNT_LOOPS] = locked;
    r.counters[CNT_SPIN_LOCK] = std::min(locked, 200LL);  // handovers, as copies that meet have
    r.lockedCycles = locked;
    r.ranTest = true;
    r.startedAt = 0;
    r.endedAt = 10;
    return r;
}

// The clean run the cases start from: 50000 + 48000 = 98000 cycles with the lock and 200 + 200 =
// 400 handovers. With the probe off, the data is told as not checked and the status is still
// clean. The second copy sits on pc4, so messages can be checked for their host.
RunResult TwoCopies() {
    RunResult run;
    run.windowEnd = 10;
    run.copies = {Done(1, "DOSA", 50000), Done(2, "OS2B", 48000, "pc4")};
    run.probe.enabled = false;
    return run;
}

// A probe that started and gave its result without a sign of trouble. The result line must not be
// empty: the case that clears it expects that probe to be counted among those without a result.
ProbeHost Probe(const char* writer, const char* host) {
    ProbeHost h;
    h.writer = writer;
    h.host = host;
    h.sideFile = "/mnt/s/T.LCK.probe";
    h.started = true;
    h.line = "tarvel-probe ...";
    h.increments = 100;
    return h;
}

// The probes beside TwoCopies' copies, each on a machine of its own.
void ProbesOnTwoMachines(RunResult& run) {
    // Each probe reports its own client, and the two texts differ, so Judge sees two clients. The
    // cases that make them equal or clear one change just this. The total of 200 increments is the
    // sum of the hosts' 100 each and has to be kept in step by hand.
    run.probe.enabled = run.probe.ran = true;
    run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
    run.probe.hosts[0].client = "boot-a/0:45";
    run.probe.hosts[1].client = "boot-b/0:51";
    run.probe.increments = 200;
}

// Each case states its whole outcome: exit status, box, verdict lines and what was left unchecked.
// Status and box are separate because they can differ: a starved copy exits clean under a box that
// says incomplete.
struct VerdictCase {
    const char* name;
    std::function<void(RunResult&)> setup;
    int exit;
    const char* box;
    std::vector<std::string> lines;  // each a part of one verdict line, in order
    const char* unchecked;           // part of a "not checked" line, "" none
};

// The setups change results directly, so any total that collecting would add up has to be set
// beside the figures it comes from. A share is measured against an even split: 48000 cycles
// against 98000 / 2 = 49000 is 98%, so the copy with 3 handovers is barely tested for lack of
// handovers, not of cycles.
TEST(Verdict, EachPartSaysWhatItSawAndTheStatusFollows) {
    const VerdictCase cases[] = {
        {"clean",
         [](RunResult&) {},
         EXIT_CLEAN,
         "clean",
         {"verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies",
          "verdict: data coherence not checked (--no-probe)"},
         "whether a lock stays held for seconds (the lock-hold check runs with the probe; --no-probe)"},
        {"read errors on one workstation",
         [](RunResult& run) {
             run.copies[1].counters[CNT_READ] = 12;
             // Counter, total and time are three separate fields. Judge names the kind of error
             // from the counter, while the total and the time come from the copy's result, so a
             // case has to set all of them.
             run.copies[1].ioErrors = 12;
             run.copies[1].firstIoError = 4.25;
         },
         EXIT_BROKEN,
         "broken",
         {"verdict: no sign of broken locking in 98000 cycles",
          "verdict: SHARE I/O FAILED: 12 read errors (OS2B on pc4); first sign after 4.2 s"},
         ""},
        {"the probe's I/O errors are the share's, not stale data",
         [](RunResult& run) {
             run.probe.enabled = run.probe.ran = true;
             run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
             // The errors go both to the probe that had them, which gives the name in the line,
             // and to the run's total below. Coherence is still expected to be clean, since an
             // error is no old value.
             run.probe.hosts[1].errors = 3;
             run.probe.errors = 3;
             run.probe.increments = 200;
         },
         EXIT_BROKEN,
         "broken",
         {"verdict: no sign", "verdict: SHARE I/O FAILED: 3 probe I/O errors (probe p2-pc4)",
          "verdict: data coherence clean in 200 increments on 2 workstations"},
         ""},
        {"the share failing the roll call before any probe ran",
         [](RunResult& run) {
             // Enabled but without ran is the state of a probe that was asked for and gave no
             // result. The error of a probe that never started still counts against the share.
             run.probe.enabled = true;
             run.probe.hosts = {Probe("p1-here", "")};
             run.probe.hosts[0].started = false;
             run.probe.hosts[0].errors = 1;
             run.probe.hosts[0].problem = "not run: /mnt/s/T.LCK.probe: fdatasync: Input/output error";
             run.probe.problem = "no probe gave its result";
         },
         EXIT_BROKEN,
         "broken",
         {"verdict: no sign", "verdict: SHARE I/O FAILED: 1 probe I/O errors (probe p1-here)",
          "verdict: data coherence not checked"},
         "fdatasync: Input/output error"},
        {"a share that stopped answering",
         [](RunResult& run) {
             run.copies[0].shareGone = true;
             // A reading a second until 5 s, then one more at 9 s when a
             // request gave up after its retries.
             for (int t : {1, 2, 3, 4, 5, 9}) {
                 // The readings come a second apart up to 5 s and then jump to 9. The expected
                 // first sign is 5.0 s, the last reading before the silence, although a cycle was
                 // still counted at 9 s when the stuck request gave up.
                 ScreenSample s;
                 s.t = t;
                 s.counters[CNT_LOOPS] = 100 * t;
                 run.copies[0].samples.push_back(s);
             }
             run.copies[0].lastCycleAt = 9.0;
             run.copies[0].testFileAtEnd =
                 "its test path /mnt/s/T.LCK could not be reached after the run: "
                 "Transport endpoint is not connected";
         },
         EXIT_BROKEN,
         "broken",
         {"verdict: no sign",
          "verdict: SHARE I/O FAILED: 1 test paths that stopped answering (DOSA); first sign after 5.0 s"},
         ""},
        {"a starved copy: amber, exit 0",
         [](RunResult& run) { run.copies.push_back(Done(3, "WINW", 12)); },
         EXIT_CLEAN,
         "incomplete",
         {"verdict: no sign of broken locking in 98012 cycles with the lock, 412 handovers between copies, "
          "but WINW was barely tested: 12 cycles with the lock in 10.0 s (1.2 a second, 0.037% of an even "
          "share), 12 handovers"},
         ""},
        {"a starved copy with --strict",
         [](RunResult& run) {
             // The same copy as in the case before: 12 cycles in 10 s are 1.2 a second, and
             // against an even share of 98012 / 3 = 32671 they are 0.037%. Nothing but this
             // setting turns the exit status from clean to incomplete.
             run.settings.strict = true;
             run.copies.push_back(Done(3, "WINW", 12));
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"but WINW was barely tested"},
         ""},
        {"a slow share slows every copy alike: none starved",
         [](RunResult& run) {
             // Being starved is relative. With 40 cycles for each copy both have exactly an even
             // share, so few cycles alone must not be blamed on either of them.
             for (CopyResult& r : run.copies)
                 r.lockedCycles = r.counters[CNT_LOOPS] = r.counters[CNT_SPIN_LOCK] = 40;
         },
         EXIT_CLEAN,
         "clean",
         {"verdict: no sign of broken locking in 80 cycles with the lock, 80 handovers between copies"},
         ""},
        {"a workstation not on the shared file",
         [](RunResult& run) {
             run.probe.enabled = run.probe.ran = true;
             run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
             // The list holds the probe's name, while the message names the host and the copy.
             // Judge has to go from the probe to its host and from there to each copy on that
             // host.
             run.probe.notShared = {"p2-pc4"};
             run.probe.increments = 200;
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"verdict: no sign of broken locking, but not every copy ran its test"},
         "pc4 does not see the others' test file: copy 2 (TarvelD OS2B on pc4) on /mnt/s/T.LCK is not "
         "counted"},
        {"a lock lost while the probe held it",
         [](RunResult& run) {
             run.probe.enabled = run.probe.ran = true;
             run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
             // A lock lost under a probe counts as broken locking just as a copy's signs do,
             // although both copies ended clean. The line kept below it is printed as a verdict
             // line of its own, with the same heading.
             run.probe.hosts[0].lostLocks = 1;
             run.probe.lostLocks = 1;
             run.probe.firstLostLock = 2.5;
             run.probe.lostLockLines = {"lock of p1-here lost after 2.0 s, granted to p2-pc4"};
             run.probe.increments = 200;
         },
         EXIT_BROKEN,
         "broken",
         {"verdict: LOCKING FAILED: 1 lost locks (probe p1-here); first sign after 2.5 s",
          "verdict: LOCKING FAILED: lock of p1-here lost after 2.0 s, granted to p2-pc4"},
         ""},
        {"a copy that stopped cycling for the last half of the run",
         [](RunResult& run) {
             run.windowEnd = 20;
             for (CopyResult& r : run.copies) {
                 r.endedAt = 20;
                 // Both copies have a reading each second up to 20 s, but the count of copy 1
                 // stays at 5000 from 5 s on. The readings go on while the cycles do not, and the
                 // expected silence is 20 - 5 = 15 s.
                 for (int t = 1; t <= 20; t++) {
                     ScreenSample s;
                     s.t = t;
                     s.counters[CNT_LOOPS] = 1000 * std::min(t, r.index == 1 ? 5 : 20);
                     r.samples.push_back(s);
                 }
                 r.lastCycleAt = r.index == 1 ? 5 : 20;
             }
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"not every copy ran its test"},
         "DOSA made no cycle in the last 15.0 s of the run (none after 5.0 s)"},
        {"two clients met on the file",
         [](RunResult& run) { ProbesOnTwoMachines(run); },
         EXIT_CLEAN,
         "clean",
         {"verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies, "
          "on 2 clients"},
         ""},
        {"every copy on one client: ssh to this machine, one mount",
         [](RunResult& run) {
             ProbesOnTwoMachines(run);
             // Two hosts that report the same client are one mount, so the locks were only tested
             // inside a single kernel. The counting must go by client and not by host name.
             run.probe.hosts[1].client = run.probe.hosts[0].client;
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies, "
          "on 1 client"},
         "locking was tested within one client only: every copy reached the file through one mount"},
        {"one client, and --single-client says it was meant",
         [](RunResult& run) {
             // The same facts as in the case before, but the user has said they were meant. The
             // remark stays among the unchecked things while the status goes back to clean.
             run.settings.singleClient = true;
             ProbesOnTwoMachines(run);
             run.probe.hosts[1].client = run.probe.hosts[0].client;
         },
         EXIT_CLEAN,
         "clean",
         {"on 1 client"},
         "locking was tested within one client only (--single-client)"},
        {"a copy whose mount no probe told: the clients are not known",
         [](RunResult& run) {
             ProbesOnTwoMachines(run);
             // With one client unknown no number may be given, so the verdict line leaves out its
             // "on ... clients". It is not held against the run, and the status stays clean.
             run.probe.hosts[1].client.clear();
         },
         EXIT_CLEAN,
         "clean",
         {"verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies"},
         "how many clients met on the file (no probe told the mount of every copy)"},
        {"many cycles but few handovers: barely tested",
         [](RunResult& run) { run.copies[1].counters[CNT_SPIN_LOCK] = 3; },
         EXIT_CLEAN,
         "incomplete",
         {"203 handovers between copies, but OS2B on pc4 was barely tested: 48000 cycles with the lock in "
          "10.0 s (4800.0 a second, 98% of an even share), 3 handovers"},
         ""},
        {"spin locks beyond the others' cycles are not handovers (a share that refuses and then grants)",
         [](RunResult& run) {
             // A lock can only be handed over as often as the others held it. Copy 1 waited 5000
             // times, but copy 2 had just 30 cycles, so 30 of those count; with the 30 of copy 2
             // that makes 60.
             run.copies[1].lockedCycles = run.copies[1].counters[CNT_LOOPS] = 30;
             run.copies[1].counters[CNT_SPIN_LOCK] = 30;
             run.copies[0].counters[CNT_SPIN_LOCK] = 5000;
         },
         EXIT_CLEAN,
         "incomplete",
         {"60 handovers between copies"},
         ""},
        {"the lock-hold check counts the probes that gave their result",
         [](RunResult& run) {
             ProbesOnTwoMachines(run);
             // Two of three probes gave a result, and their 5 + 3 = 8 holds still say something
             // about locks. The check is told as done in part, while the coherence check, which
             // needs all of them, makes the run incomplete.
             run.probe.ran = false;  // not every probe gave its result, and nothing was seen
             run.probe.hosts.push_back(Probe("p3-pc5", "pc5"));
             run.probe.hosts[0].holds = 5;
             run.probe.hosts[1].holds = 3;
             run.probe.hosts[2].line.clear();
         },
         // Coherence was not checked where a probe gave nothing: incomplete.
         EXIT_INCOMPLETE,
         "incomplete",
         {},
         "whether a lock stays held for seconds, but in part: 2 of 3 probes gave results (8 holds, 0 lost)"},
        {"coherence with the last read failed is not checked",
         [](RunResult& run) {
             ProbesOnTwoMachines(run);
             run.probe.increments = 1921;
             // The increments were written, but without the last read there is nothing to compare
             // them with, so the high count of 1921 must not be taken for a clean check.
             run.probe.lastReadFailed = true;
             run.probe.problem = "the last read of the side file gave no result: Input/output error";
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"verdict: data coherence not checked: the last read of the side file gave no result: Input/output "
          "error"},
         ""},
        {"a copy whose readings stopped mid-run and came back",
         [](RunResult& run) {
             run.windowEnd = 24;
             for (CopyResult& r : run.copies) {
                 r.endedAt = 24;
                 for (double t : {1.0, 2.0, 2.8, 21.1, 22.0, 23.0, 24.0}) {
                     ScreenSample s;
                     s.t = t;
                     s.counters[CNT_LOOPS] = (long long)(1000 * t);
                     // Copy 2 misses just the reading at 2.8 s, so its gap runs from 2.0 to 21.1 s
                     // as the message says. Its loops rise across the gap, from 2000 to 21100, and
                     // it cycles to the end, so this is a pause to be told and not a copy that
                     // stopped.
                     if (r.index == 1 || t < 2.5 || t > 21) r.samples.push_back(s);
                 }
                 r.lastCycleAt = 24;
             }
         },
         EXIT_CLEAN,
         "clean",
         {},
         "OS2B on pc4 made no cycle from 2.0 s to 21.1 s: it waited on the lock or the share"},
        {"its test file removed during the run",
         [](RunResult& run) {
             run.copies[0].testFileAtEnd =
                 "its test file /mnt/s/T.LCK was gone after the run: the copies went on "
                 "with a deleted file";
         },
         EXIT_INCOMPLETE,
         "incomplete",
         {"not every copy ran its test"},
         "was gone after the run"},
    };
    for (const VerdictCase& vc : cases) {
        SCOPED_TRACE(vc.name);
        RunResult run = TwoCopies();
        vc.setup(run);
        Judge(run);
        EXPECT_EQ(run.exitStatus, vc.exit) << Joined(run.verdict.lines);
        EXPECT_STREQ(VerdictBox(run), vc.box);
        // The search goes on from the line found last and does not go back, so the wanted texts
        // must appear in this order. Lines between them are allowed, and as the position stays on
        // a match, two texts may be found in the same line.
        size_t at = 0;
        for (const std::string& want : vc.lines) {
            while (at < run.verdict.lines.size() && run.verdict.lines[at].find(want) == std::string::npos)
                at++;
            EXPECT_LT(at, run.verdict.lines.size()) << "no line with: " << want << "\n"
                                                    << Joined(run.verdict.lines);
        }
        if (*vc.unchecked) {
            EXPECT_TRUE(Has(run.verdict.unchecked, vc.unchecked)) << Joined(run.verdict.unchecked);
        }
        // None of these cases has stale data or lost updates, so a coherence failure in any of
        // them would be a failure of another part put under the wrong name.
        EXPECT_EQ(Has(run.verdict.lines, "DATA COHERENCE FAILED"), false);
    }
}

// Two probes that wrote one increment held the counter's lock at once, or
// one read an old copy of it: only where the share's locks were seen failing
// otherwise is it named as two holders.
struct TwiceCase {
    // The evidence is added to a run that already has three increments written twice. It decides
    // whether they are told as two holders of one lock or only as something that could not be
    // checked.
    const char* name;
    std::function<void(RunResult&)> evidence;
    std::vector<std::string> lines;  // verdict lines, in order, whole
    const char* unchecked;           // a whole "not checked" line, "" none
};

// Three kinds of evidence show a lock granted wrongly: a lost lock, an overlapping grant and a
// second lock that passed. A foreign signature is not among them, because a late write can cause
// it too; that case must keep the doubled increments out of the locking line.
TEST(Verdict, TwoProbesThatWroteOneIncrementAreNamedAsTwoHoldersOnlyWhereLocksFailed) {
    const TwiceCase cases[] = {
        {"a lost lock beside them",
         [](RunResult& run) {
             run.probe.hosts[0].lostLocks = run.probe.lostLocks = 1;
             run.probe.firstLostLock = 2.5;
             run.probe.lostLockLines = {"lock of p1-c1 lost after 0.0 s, granted to p2-c2"};
         },
         {"verdict: LOCKING FAILED: 1 lost locks (probe p1-c1); 3 increments written twice (probe p1-c1, "
          "probe p2-c2, probe p3-c3); first sign after 1.5 s",
          "verdict: LOCKING FAILED: lock of p1-c1 lost after 0.0 s, granted to p2-c2",
          "verdict: LOCKING FAILED: p1-c1 and p2-c2 held the lock at once: both wrote increment 149",
          "verdict: LOCKING FAILED: p3-c3 and p2-c2 held the lock at once: both wrote increment 160",
          "verdict: DATA COHERENCE FAILED: 3 lost updates (probe p1-c1, probe p2-c2, probe p3-c3); first "
          "sign "
          "after 1.5 s"},
         ""},
        {"a grant while another probe held the lock",
         [](RunResult& run) {
             run.probe.hosts[1].overlaps = run.probe.overlaps = 2;
             // The overlap was first seen at 1.75 s, yet the line says 1.5 s: once the doubled
             // increments count as a sign of locking, their earlier time is the first one.
             run.probe.hosts[1].firstOverlap = run.probe.firstOverlap = 1.75;
         },
         {"verdict: LOCKING FAILED: 2 grants while another probe held the lock (probe p2-c2); 3 increments "
          "written twice (probe p1-c1, probe p2-c2, probe p3-c3); first sign after 1.5 s",
          "verdict: LOCKING FAILED: p1-c1 and p2-c2 held the lock at once: both wrote increment 149",
          "verdict: LOCKING FAILED: p3-c3 and p2-c2 held the lock at once: both wrote increment 160"},
         ""},
        {"a passing second lock",
         [](RunResult& run) {
             // Four second locks that passed, the first at 2.0 s. The sign and the counter below
             // have to agree, as they would after a real collecting.
             run.copies[0].signs.push_back({CNT_SECOND_LOCK, 4, 0, 2.0});
             run.copies[0].counters[CNT_SECOND_LOCK] = 4;
         },
         {"verdict: LOCKING FAILED: 4 passing 2nd locks (DOSA); 3 increments written twice (probe p1-c1, "
          "probe p2-c2, probe p3-c3); first sign after 1.5 s",
          "verdict: LOCKING FAILED: p1-c1 and p2-c2 held the lock at once: both wrote increment 149"},
         ""},
        // A client cache, or a write that reaches the file after the
        // unlock, writes the same numbers under locks that work; a late
        // write shows the copies a foreign signature too.
        {"nothing but a foreign signature: an old copy of the counter may have made them",
         [](RunResult& run) {
             // Here the locking line must say 3.0 s, the time of this sign. The doubled increments
             // were seen at 1.5 s but are not counted as locking, so their time belongs to the
             // coherence line alone.
             run.copies[0].signs.push_back({CNT_UNEXPECTED, 2, 0, 3.0});
             run.copies[0].counters[CNT_UNEXPECTED] = 2;
         },
         {"verdict: LOCKING FAILED: 2 unexpected signatures (DOSA); first sign after 3.0 s",
          "verdict: DATA COHERENCE FAILED: 3 lost updates (probe p1-c1, probe p2-c2, probe p3-c3); first "
          "sign "
          "after 1.5 s"},
         "whether p1-c1 and p2-c2 held the lock at once: both wrote increment 149, as a client that serves "
         "an "
         "old copy of the counter, or writes it back after its unlock, also makes them; no lock was seen "
         "granted twice"},
        {"nothing else",
         [](RunResult&) {},
         {"verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies",
          "verdict: DATA COHERENCE FAILED: 3 lost updates (probe p1-c1, probe p2-c2, probe p3-c3); first "
          "sign "
          "after 1.5 s"},
         "whether p1-c1 and p2-c2 held the lock at once: both wrote increment 149, as a client that serves "
         "an "
         "old copy of the counter, or writes it back after its unlock, also makes them; no lock was seen "
         "granted twice"},
    };
    for (const TwiceCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        RunResult run = TwoCopies();
        ProbeRun& p = run.probe;
        p.enabled = p.ran = true;
        p.hosts = {Probe("p1-c1", "c1"), Probe("p2-c2", "c2"), Probe("p3-c3", "c3")};
        // The figures fit together: 300 increments written and a counter that reached 297 make 3
        // lost, the same 3 that were written twice.
        p.increments = 300;
        p.high = 297;
        p.lost = p.writtenTwice = 3;
        p.firstLost = p.firstSign = 1.5;
        // One pair twice: named once, by its first increment.
        p.twiceWritten = {{"p1-c1", "p2-c2", 149}, {"p2-c2", "p1-c1", 150}, {"p3-c3", "p2-c2", 160}};
        // Comes after the probes are in place, because the evidence reaches into the hosts by
        // index.
        tc.evidence(run);
        Judge(run);
        EXPECT_EQ(run.exitStatus, EXIT_BROKEN);
        // Unlike the other cases these lines are compared whole, so a change of wording or a
        // further sign in the line fails the test. The order counts, and further lines between
        // them are allowed.
        size_t at = 0;
        for (const std::string& want : tc.lines) {
            while (at < run.verdict.lines.size() && run.verdict.lines[at] != want) at++;
            EXPECT_LT(at, run.verdict.lines.size()) << "no line: " << want << "\n"
                                                    << Joined(run.verdict.lines);
        }
        // The claim of two holders stands either among the verdict lines or among the unchecked
        // ones. An empty unchecked text means that the verdict must make it, a filled one that it
        // must not.
        EXPECT_EQ(Has(run.verdict.lines, "held the lock at once"), !*tc.unchecked)
            << Joined(run.verdict.lines);
        if (*tc.unchecked) {
            EXPECT_EQ(run.verdict.unchecked.at(0), tc.unchecked) << Joined(run.verdict.unchecked);
        }
    }
}

// What the workstations' kernels said of their locks: a lock one dropped is
// broken locking, named with the host; a lock request one failed is the
// share's; a log that could not be read is said, and is no sign.
struct KernelCase {
    // The lines here are the whole verdict and not parts of it, so a case also proves that no
    // other line was added.
    const char* name;
    std::vector<KernelLog> logs;
    int exit;
    std::vector<std::string> lines;  // the whole verdict
    const char* unchecked;           // a whole "not checked" line, "" none
};

// The counts are given apart from the lines because neither follows from the number of lines: one
// message can name 2 locks, and one that came twice is kept once with "(2 times)". In the case of
// locks lost here and there that is 2 + 2 = 4 for pc4, and 5 with the one of this machine.
KernelLog ReadLog(const std::string& host, std::vector<std::string> lost, long long lostCount,
                  std::vector<std::string> failed = {}, long long failedCount = 0) {
    KernelLog k;
    k.host = host;
    // Says that the log was read, even if it held nothing. That is a clean answer, unlike the log
    // below that leaves this unset and gives a problem: it is reported as unchecked.
    k.read = true;
    k.lost = std::move(lost);
    k.lostCount = lostCount;
    k.failed = std::move(failed);
    k.failedCount = failedCount;
    return k;
}

TEST(Verdict, WhatAClientsKernelLoggedOfItsLocksReachesTheVerdictWithItsHost) {
    KernelLog unread;
    unread.host = "pc4";
    unread.problem = "dmesg: read kernel buffer failed: Operation not permitted";
    const std::string clean =
        "verdict: no sign of broken locking in 98000 cycles with the lock, 400 handovers between copies";
    const std::string noProbe = "verdict: data coherence not checked (--no-probe)";
    const KernelCase cases[] = {
        {"nothing new in either log",
         {ReadLog("", {}, 0), ReadLog("pc4", {}, 0)},
         EXIT_CLEAN,
         {clean, noProbe},
         ""},
        {"a lost lock on one client",
         {ReadLog("", {}, 0), ReadLog("pc4", {"NFS: 10.207.0.2: lost 1 locks"}, 1)},
         EXIT_BROKEN,
         {"verdict: LOCKING FAILED: 1 locks lost by a client's kernel (pc4)",
          "verdict: LOCKING FAILED: pc4's kernel: NFS: 10.207.0.2: lost 1 locks", noProbe},
         ""},
        {"locks lost here and there",
         {ReadLog("", {"lockd: failed to reclaim lock for pid 42 (errno -37, status 0)"}, 1),
          ReadLog("pc4", {"NFS: 10.207.0.2: lost 2 locks", "NFS: 10.207.0.2: lost 1 locks (2 times)"}, 4)},
         EXIT_BROKEN,
         {"verdict: LOCKING FAILED: 5 locks lost by a client's kernel (this machine, pc4)",
          "verdict: LOCKING FAILED: this machine's kernel: lockd: failed to reclaim lock for pid 42 (errno "
          "-37, "
          "status 0)",
          "verdict: LOCKING FAILED: pc4's kernel: NFS: 10.207.0.2: lost 2 locks",
          "verdict: LOCKING FAILED: pc4's kernel: NFS: 10.207.0.2: lost 1 locks (2 times)", noProbe},
         ""},
        {"lock requests the share failed",
         {ReadLog("", {}, 0), ReadLog("pc4", {}, 0, {"CIFS: VFS: cifs_setlk failed rc=-5 (47 times)"}, 47)},
         EXIT_BROKEN,
         {clean,
          "verdict: SHARE I/O FAILED: 47 lock requests a client's kernel failed (pc4's kernel: CIFS: VFS: "
          "cifs_setlk failed rc=-5 (47 times))",
          noProbe},
         ""},
        {"a log that could not be read",
         {ReadLog("", {}, 0), unread},
         EXIT_CLEAN,
         {clean, noProbe},
         "whether pc4's kernel lost a lock: its log could not be read (dmesg: read kernel buffer failed: "
         "Operation not permitted)"},
    };
    for (const KernelCase& kc : cases) {
        SCOPED_TRACE(kc.name);
        RunResult run = TwoCopies();
        run.kernelLogs = kc.logs;
        Judge(run);
        EXPECT_EQ(run.exitStatus, kc.exit);
        // Joining both sides compares the number of lines, their order and their text at once, and
        // a failure shows the two verdicts in full.
        EXPECT_EQ(Joined(run.verdict.lines), Joined(kc.lines));
        // Checked in both directions: a kernel may be named among the unchecked things only where
        // its log could not be read.
        EXPECT_EQ(Has(run.verdict.unchecked, "kernel"), *kc.unchecked != 0) << Joined(run.verdict.unchecked);
        if (*kc.unchecked) {
            EXPECT_TRUE(std::find(run.verdict.unchecked.begin(), run.verdict.unchecked.end(), kc.unchecked) !=
                        run.verdict.unchecked.end())
                << Joined(run.verdict.unchecked);
        }
    }
}

// Whatever a copy's own counters show, every failed request its log names
// reaches the share's line: a copy stopped by the version warning after a
// failed read has only its last screen's counters, which came before it.
TEST(Collect, AFailedReadAfterTheLastScreenReachesTheShareLine) {
    TestDir d;
    Clock clock;
    // The last screen is at 5 s with 500 loops, and the failed reads are stamped at about 5.5 s.
    // No counter can hold them, so they are known from the log alone.
    Copy c = Ran(d.file, "DOSCUT", 0, 6, {{1, 100}, {5, 500}}, 0);
    c.r.haveCounters = false;
    c.r.status = COPY_START_FAILED;
    c.r.problem = "refused the test file with its version warning (exit code 1)";
    c.sawVersionWarning = true;
    c.haveLog = true;
    c.logText = StampedLine(-1, "BEGIN") + StampedLine(5, "Read failed handle 5: 80 -1") +
                StampedLine(5, "Read error second try handle 5: 80 -1") +
                StampedLine(5, "Database version error: Read()");
    drive.copies.push_back(c);
    drive.copies.push_back(Ran(d.file, "DOSPEER", 0, 10.5, {{1, 100}, {5, 500}, {9, 900}}, 1000));
    RunResult run = CollectAndJudge();
    const CopyResult& r = run.copies[0];
    // Confirms that the counters were taken from the last screen. The two checks that follow
    // depend on it: the 500 cycles make this an early exit instead of a failed start, and the
    // counters show no failed read.
    EXPECT_TRUE(r.countersFromScreen);
    EXPECT_EQ(r.status, COPY_EXITED_EARLY) << r.problem;
    // The log has -1 bytes received, so the read itself failed and the share is blamed. The
    // earlier case with 0 bytes received is told as an empty version record instead.
    EXPECT_EQ(
        r.problem,
        "stopped at the version warning after 500 cycles (its log: \"Database version error: Read()\"): "
        "its read of the version record failed on the share");
    // Two of the log's lines are failed requests. The third, the version error, is what followed
    // from them and must not be counted as one more.
    EXPECT_EQ(r.ioErrors, 2);
    EXPECT_EQ(run.exitStatus, EXIT_BROKEN) << Joined(run.verdict.lines);
    EXPECT_TRUE(Has(run.verdict.lines,
                    "verdict: SHARE I/O FAILED: 2 failed requests in its log (DOSCUT); first sign "
                    "after "))
        << Joined(run.verdict.lines);
}

// A probe asked for that gave no result leaves the data unchecked: not a
// pass. Logs judged by hand never have one and keep their clean status.
TEST(Verdict, ARunWhoseProbeGaveNothingIsIncompleteButJudgedLogsAreNot) {
    // Both rounds have the probe enabled and without a result; just the judging flag and the
    // reason differ. The line that the data was not checked must appear in both, while the exit
    // status may be incomplete only for a real run.
    for (bool judging : {false, true}) {
        SCOPED_TRACE(judging ? "--judge" : "a run");
        RunResult run = TwoCopies();
        run.settings.judging = judging;
        run.probe.enabled = true;
        run.probe.problem = judging ? "no probe runs beside copies run by hand" : "no probe gave its result";
        Judge(run);
        EXPECT_EQ(run.exitStatus, judging ? EXIT_CLEAN : EXIT_INCOMPLETE) << Joined(run.verdict.lines);
        EXPECT_TRUE(Has(run.verdict.lines, "verdict: data coherence not checked: "))
            << Joined(run.verdict.lines);
    }
}

// Stale reads are seen by the probe whose view was right: the line says
// whose write it missed, so that the healthy workstation is not blamed.
TEST(Verdict, AStaleReadIsToldAsWhoSawWhat) {
    // Who wrote the old value and who had replaced it select one of four wordings. The reader is
    // p2-pc4 throughout, so a name equal to it becomes "its own", and two empty names give the
    // general text.
    struct {
        const char *staleFrom, *staleAfter;
        const char* says;
    } cases[] = {
        {"p3-pc5", "p1-here",
         "verdict: DATA COHERENCE FAILED: 8 stale reads (p2-pc4 read values from p3-pc5 that p1-here had "
         "already replaced); first sign after 1.5 s"},
        {"p1-here", "p2-pc4",
         "8 stale reads (p2-pc4 read values from p1-here older than its own last write)"},
        {"p2-pc4", "p1-here", "8 stale reads (p2-pc4 read its own values that p1-here had already replaced)"},
        {"", "", "8 stale reads (p2-pc4 read values older than ones it had seen)"},
    };
    for (const auto& c : cases) {
        RunResult run = TwoCopies();
        ProbesOnTwoMachines(run);
        run.probe.hosts[1].stale = run.probe.stale = 8;
        run.probe.hosts[1].staleFrom = c.staleFrom;
        run.probe.hosts[1].staleAfter = c.staleAfter;
        run.probe.firstStale = run.probe.firstSign = 1.5;
        Judge(run);
        EXPECT_TRUE(Has(run.verdict.lines, c.says)) << Joined(run.verdict.lines);
        EXPECT_EQ(run.exitStatus, EXIT_BROKEN);
        ASSERT_EQ(run.verdict.coherenceSigns.size(), 1u);
        // The sentence for people names the machines involved, but the list for scripts holds just
        // the probe that saw the stale reads, in one fixed form.
        EXPECT_EQ(run.verdict.coherenceSigns[0].workstations, std::vector<std::string>{"probe p2-pc4"})
            << "scripts read the probe's name";
    }
}

// The copy arrives with a clean end, and Judge itself changes its status because of the sign. Only
// that copy changes, and everyCopyRan stays true, since a copy that saw signs still ran its test
// to the end.
TEST(Verdict, ACopyWithSignsDoesNotEndClean) {
    RunResult run = TwoCopies();
    run.copies[0].counters[CNT_UNEXPECTED] = 142;
    run.copies[0].signs.push_back({CNT_UNEXPECTED, 142, 0, 1.0});
    Judge(run);
    EXPECT_EQ(run.copies[0].status, COPY_SIGNS_SEEN);
    EXPECT_STREQ(CopyStatusName(run.copies[0].status), "signs-seen");
    EXPECT_EQ(run.copies[1].status, COPY_CLEAN_END);
    EXPECT_TRUE(run.verdict.everyCopyRan);
    EXPECT_EQ(run.verdict.lines[0],
              "verdict: LOCKING FAILED: 142 unexpected signatures (DOSA); first sign after 1.0 s");
}

TEST(Table, ShowsTheShareOfTheLockTheFileSystemsAndNoWindowWithoutACopy) {
    RunResult run = TwoCopies();
    run.copies.push_back(Done(3, "WINW", 12));
    // Sets the counter of failed signature writes without the general one for writes. The table
    // must print it under its own name and not also as write errors.
    run.copies[1].counters[CNT_SIGNATURE_WRITE] = 160;  // signature writes that failed, by a read-back
    run.probe.enabled = run.probe.ran = true;
    run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
    run.probe.hosts[0].fsType = "fuse.tarvelfs";
    run.probe.hosts[0].mountSource = "tarvelfs";
    run.probe.hosts[1].fsType = "fuse.sshfs";
    run.probe.hosts[1].mountSource = "srv:/export";
    Judge(run);
    std::string t = Table(run);
    EXPECT_NE(t.find("1st-sign lock-share handovers  counters"), std::string::npos) << t;
    // The share is relative to an even split: 98012 cycles among three copies are 32671 each, so
    // 50000 is 1.53 of it. The 12 cycles of the third copy would round to 0.00 and are shown as
    // below 0.01, to keep them apart from none at all.
    EXPECT_NE(t.find("      1.53  "), std::string::npos) << t;
    EXPECT_NE(t.find("     <0.01  "), std::string::npos) << t;
    EXPECT_NE(t.find("     starved: 12 cycles with the lock in 10.0 s"), std::string::npos) << t;
    EXPECT_NE(t.find("file system: here /mnt/s: fuse.tarvelfs from tarvelfs\n"), std::string::npos) << t;
    EXPECT_NE(t.find("file system: pc4 /mnt/s: fuse.sshfs from srv:/export\n"), std::string::npos) << t;
    EXPECT_NE(t.find("failed signature writes 160"), std::string::npos) << t;
    EXPECT_EQ(t.find("write errors"), std::string::npos) << t;

    RunResult none;
    none.copies = {Done(1, "DOSA", 0)};
    none.copies[0].status = COPY_NOT_STARTED;
    none.copies[0].ranTest = false;
    none.copies[0].haveCounters = false;
    // Marks the locked cycles as unknown, which is not the same as 0: a copy that had counters but
    // never got the lock has 0.
    none.copies[0].lockedCycles = -1;
    Judge(none);
    EXPECT_NE(Table(none).find("common window: none (no copy ran its test)\n"), std::string::npos)
        << Table(none);
}

}  // namespace

// A run of less than a minute says under its table that it was short;
// the test files on other hosts are named once, for before and after.
TEST(Table, AShortRunIsToldAndOtherHostsTestFilesAreOneLine) {
    // The seconds 59 and 60 stand on both sides of the limit, so a minute is no longer short. Logs
    // judged by hand get no such advice even at 10 s.
    struct {
        int seconds;
        bool judging;
        bool short_;
    } cases[] = {{10, false, true}, {59, false, true}, {60, false, false}, {10, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + (c.judging ? " judged" : ""));
        RunResult run = TwoCopies();
        run.settings.seconds = c.seconds;
        run.settings.judging = c.judging;
        Judge(run);
        std::string t = Table(run);
        std::string line = "short run: " + std::to_string(c.seconds) +
                           " s; give a share minutes (--seconds 300): a cache that goes stale only now and "
                           "then, and the handovers between copies, need time to show\n";
        EXPECT_EQ(t.find(line) != std::string::npos, c.short_) << t;
        if (c.judging) continue;
        // Searches for the window's line and the advice as one text, which proves that nothing is
        // printed between them. For a run that is long enough the second part is empty and just
        // the window's line is looked for.
        EXPECT_NE(t.find("common window: 10.0 s (loops/s are over it)\n" + std::string(c.short_ ? line : "")),
                  std::string::npos)
            << "right under the window it is about";
        size_t at = t.find("not looked at");
        EXPECT_NE(
            t.find("not checked: the test files on pc4 were not looked at before the start or after the "
                   "run: a signature an earlier run left there counts as a sign, and whether they were "
                   "still there at the end is not known\n"),
            std::string::npos)
            << t;
        // Searches again from one character after the first match. A second line of this kind, one
        // for before the start and one for after the end, would be found here.
        EXPECT_EQ(t.find("not looked at", at + 1), std::string::npos) << "one line, not two";
    }
}

// A Windows program's name and a long host name widen their columns on
// every row, so the figures still stand under their headings.
TEST(Table, LongProgramNamesAndHostNamesKeepTheColumnsAligned) {
    RunResult run = TwoCopies();
    run.copies[0].program = "TarvelD.exe";
    run.copies[1].host = "tester@pc-room214-bench3.lab";
    Judge(run);
    std::istringstream in(Table(run));
    std::string header, first, second, total;
    std::getline(in, header);
    std::getline(in, first);
    // The empty bodies read on until the wanted row is in the string: first the row of copy 2,
    // then the total. Other lines may stand between the rows without breaking the test.
    while (std::getline(in, second) && second.rfind("2 ", 0) != 0) {}
    while (std::getline(in, total) && total.rfind("all", 0) != 0) {}
    // Figures are aligned at their right edge and names at their left, so the loops column is
    // compared by where it ends and the host column by where it begins.
    size_t loopsEnd = header.find("loops") + 5, hostAt = header.find("host");
    struct {
        const std::string& row;
        const char* loops;
        const char* host;
    } rows[] = {{first, "50000", "here"}, {second, "48000", "tester@pc-room214-bench3.lab"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        // The blank before the figure is part of the search, so 1 is added to step over it, and
        // then the length of the figure to get to its end. For 50000 that is 6 past the blank, the
        // same 6 as for the total below.
        EXPECT_EQ(r.row.find(std::string(" ") + r.loops + " ") + 1 + strlen(r.loops), loopsEnd);
        EXPECT_EQ(r.row.find(r.host), hostAt);
    }
    EXPECT_EQ(total.find(" 98000 ") + 6, loopsEnd) << total;
    EXPECT_EQ(first.find("TarvelD.exe"), header.find("program"));
}

TEST(Table, ACopyNotOnTheSharedFileIsShownButNotInTheTotal) {
    RunResult run = TwoCopies();
    // A count this far above the other's would be easy to see in the total. Together with the 7
    // spin locks it shows that both figures of the excluded copy are left out.
    run.copies[1].counters[CNT_LOOPS] = 900000;  // on its local disk
    run.copies[1].counters[CNT_SPIN_LOCK] = 7;
    run.probe.enabled = run.probe.ran = true;
    run.probe.hosts = {Probe("p1-here", ""), Probe("p2-pc4", "pc4")};
    run.probe.notShared = {"p2-pc4"};
    Judge(run);
    std::string t = Table(run);
    EXPECT_NE(t.find("     900000 "), std::string::npos) << t;
    size_t all = t.find("\nall ");
    ASSERT_NE(all, std::string::npos) << t;
    // Cuts out just the total's row, from after the newline to the next one. The copies' rows hold
    // similar figures, and a search in the whole table would find those.
    std::string total = t.substr(all + 1, t.find('\n', all + 1) - all - 1);
    EXPECT_NE(total.find(" 50000 "), std::string::npos) << total;
    EXPECT_NE(total.find("spin locks 200"), std::string::npos) << total;  // not 207
}

// A starved copy's row says why, from what the others did: the holders'
// cycle against its pause (TarvelW's to the next calendar second), its share
// failing under it, or no copy getting the lock at all.
TEST(Table, AStarvedCopySaysWhyItWasStarved) {
    // The note has to give the cause that fits the facts, so each case changes one fact. The cycle
    // of 0.10 ms comes from the window: 10 s divided by about 98000 cycles of all copies together.
    struct {
        const char* name;
        std::function<void(RunResult&)> setup;
        const char* note;
    } cases[] = {
        {"a TarvelW beside console copies",
         [](RunResult& run) {
             run.copies.push_back(Done(3, "WINW", 12));
             run.copies[2].program = "TarvelW";
         },
         "     starved: 12 cycles with the lock in 10.0 s (1.2 a second, 0.037% of an even share), 12 "
         "handovers: its pause between lock attempts lasts to the next calendar second, the others' cycle "
         "0.10 ms: one of them had the lock again at nearly every attempt\n"},
        {"a console copy beside faster ones",
         [](RunResult& run) { run.copies.push_back(Done(3, "DOSC", 12)); },
         "its pause between lock attempts is a tenth of a second or more, the others' cycle 0.10 ms"},
        {"a TarvelW whose share failed under it is not told as the others holding the lock",
         [](RunResult& run) {
             run.copies.push_back(Done(3, "WINW", 2));
             run.copies[2].program = "TarvelW";
             // The program and the few cycles are like those of the first case. The failed
             // requests alone must change the reason from the others' pace to the share.
             run.copies[2].ioErrors = 40;
             run.copies[2].firstIoError = 2.5;
         },
         "2 handovers: its share failed under it (40 failed requests, the first after 2.5 s)\n"},
        {"the holder that never waited", [](RunResult& run) { run.copies[0].counters[CNT_SPIN_LOCK] = 0; },
         "     starved: 50000 cycles with the lock in 10.0 s (5000.0 a second, 102% of an even share), 0 "
         "handovers: the lock changed hands to it only 0 times: a copy that unlocks relocks before a "
         "waiter's "
         "next attempt (a waiter's pause is a tenth of a second or more, TarvelW's to the next calendar "
         "second, against a cycle of 0.10 ms)\n"},
        {"an outsider holding the byte all along",
         [](RunResult& run) {
             // With no cycles for anyone an even share is nothing to measure against. The cause
             // then lies outside the run, so the note must not blame the other copies.
             for (CopyResult& r : run.copies) r.lockedCycles = r.counters[CNT_SPIN_LOCK] = 0;
         },
         "no copy got the lock: something other than the copies held it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = TwoCopies();
        c.setup(run);
        Judge(run);
        std::string t = Table(run);
        EXPECT_NE(t.find(c.note), std::string::npos) << t;
        // A bare statement that the others held the lock would be no reason, so no case may end
        // its note with it.
        EXPECT_EQ(t.find("others held the lock\n"), std::string::npos) << t;
    }
}
