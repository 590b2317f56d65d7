// --json: the document's layout (the keys and their order are what scripts
// rely on), unknowns as null, counters by their table names, and writing
// the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/counters.h"
#include "tests/support/run_program.h"
#include "tests/results/run_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/verdict/json.h"

namespace {

using nlohmann::ordered_json;

// Works because ordered_json keeps keys in the order they were parsed, where plain nlohmann::json
// would sort them and hide a moved key. A null node has begin() equal to end(), so it gives an
// empty list; an array that is not empty would make key() throw.
std::vector<std::string> Keys(const ordered_json& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(RunJson, TheLayoutScriptsReadStaysAsDocumented) {
    ordered_json doc = ordered_json::parse(RunJson(FixtureRun()));
    using V = std::vector<std::string>;
    // Each row holds its own copy of a node and the full key list expected there. Rows are built
    // in order, so "top" copies the document before the later doc[...] lookups, which on a
    // non-const object would insert a null for a key that is absent. Such a null then shows up as
    // an empty key list in its own row.
    struct {
        const char* where;
        ordered_json node;
        V keys;
    } cases[] = {
        {"top", doc,
         V{"format", "formatVersion", "startedAt", "tarvelrunVersion", "time", "settings", "window",
           "seconds", "copies", "probe", "verdict", "fit", "exitStatus"}},
        {"settings", doc["settings"],
         V{"testFile", "logDir", "seconds", "secondLocks", "forceErrors", "probe", "endTimeout", "installDir",
           "display", "strict", "probePattern", "singleClient"}},
        {"copy", doc["copies"][0],
         V{"index",
           "given",
           "host",
           "program",
           "id",
           "signature",
           "testPath",
           "logPath",
           "localLog",
           "status",
           "problem",
           "exitStatus",
           "exitCode",
           "signal",
           "counters",
           "loopsPerSecond",
           "rateOwnLifetime",
           "windowLoops",
           "startedAt",
           "endedAt",
           "startedAtSeconds",
           "endedAtSeconds",
           "firstSign",
           "starved",
           "signs",
           "samples",
           "countersFromScreen",
           "lockedCycles",
           "lockShare",
           "ioErrors",
           "firstIoError",
           "failedFlushes",
           "lastCycleAt",
           "testFileAtEnd",
           "shareGone",
           "logRun",
           "logRuns",
           "overlapSeconds",
           "handovers",
           "handoversPerSecond",
           "stuckInKernel"}},
        {"sign", doc["copies"][1]["signs"][0], V{"counter", "count", "explained", "firstSign", "leftBehind"}},
        {"samples", doc["copies"][0]["samples"], V{"t", "counters"}},
        {"probe", doc["probe"],
         V{"enabled",       "ran",      "clean",        "increments",   "high",          "lost",
           "writtenTwice",  "stale",    "damaged",      "errors",       "firstStale",    "firstLost",
           "firstSign",     "problem",  "hosts",        "notShared",    "lostLocks",     "firstLostLock",
           "lostLockLines", "overlaps", "firstOverlap", "twiceWritten", "lastReadFailed"}},
        {"probe host", doc["probe"]["hosts"][0],
         V{"host",       "writer",    "sideFile",      "started",      "problem",  "line",
           "increments", "stale",     "damaged",       "errors",       "high",     "contentions",
           "firstStale", "seconds",   "fsType",        "mountSource",  "rollCall", "sawWriters",
           "holds",      "lostLocks", "firstLostLock", "lostLockLine", "overlaps", "firstOverlap",
           "client",     "staleFrom", "staleAfter"}},
        {"verdict", doc["verdict"],
         V{"locking", "coherence", "everyCopyRan", "unchecked", "uncheckedReasons", "lines", "share",
           "starved", "starvedReasons", "box", "before", "notCounted", "doubleHolders", "handovers",
           "clients"}},
        {"share", doc["verdict"]["share"], V{"broken", "firstSign", "signs"}},
        {"locking", doc["verdict"]["locking"], V{"broken", "firstSign", "signs"}},
        {"coherence", doc["verdict"]["coherence"], V{"checked", "broken", "firstSign", "signs"}},
        {"verdict sign", doc["verdict"]["locking"]["signs"][0],
         V{"name", "counter", "count", "workstations", "firstSign"}},
        {"reason", doc["verdict"]["uncheckedReasons"][0], V{"code", "text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Compares whole vectors, so an added, dropped, renamed or moved key fails alike. EXPECT
        // rather than ASSERT lets the remaining rows report in the same run, each under its traced
        // name.
        EXPECT_EQ(Keys(c.node), c.keys);
    }
    EXPECT_EQ(doc["format"], "tarvelrun-result");
    EXPECT_EQ(doc["formatVersion"], 2);
    EXPECT_EQ(doc["exitStatus"], EXIT_BROKEN);
}

// Who wrote it and when, as the run's own start: a UTC wall-clock string;
// every other time is seconds from the start of the run, and the names of
// the new keys say so; the verdict names each sign by its code name too.
TEST(RunJson, TheToolItsTimeAndTheUnitsAndCodeNamesAreGiven) {
    RunResult run = FixtureRun();
    ordered_json doc = ordered_json::parse(RunJson(run));
    EXPECT_EQ(doc["tarvelrunVersion"], "1.10");
    // YYYY-MM-DDTHH:MM:SSZ, digits where the form has them.
    auto iso = [](const std::string& t) {
        // A '0' in the form stands for any digit and every other character for itself, so
        // "2031-05-06T07:08:09Z" passes and a space in place of the T does not. Only the shape is
        // checked: month 99 would pass too.
        const std::string form = "0000-00-00T00:00:00Z";
        // The lengths must match before the loop, since it uses the index of t on form as well.
        if (t.size() != form.size()) return false;
        // The cast to unsigned char is needed because isdigit is undefined for negative values
        // other than EOF, which a plain char above 0x7f can become.
        for (size_t i = 0; i < t.size(); i++)
            if (form[i] == '0' ? !isdigit((unsigned char)t[i]) : t[i] != form[i]) return false;
        return true;
    };
    EXPECT_TRUE(iso(doc["time"].get<std::string>())) << doc["time"];
    EXPECT_TRUE(iso(doc["startedAt"].get<std::string>()));
    for (size_t i = 0; i < run.copies.size(); i++) {
        // A start of -1 means not known and is written as null, on which get<double>() would
        // throw. For the other copies the comparison with the run's own number also needs fixture
        // times that survive the document's rounding.
        if (run.copies[i].startedAt != -1) {
            EXPECT_DOUBLE_EQ(doc["copies"][i]["startedAtSeconds"].get<double>(), run.copies[i].startedAt);
        }
        // Stands outside the condition on purpose: two JSON nulls compare equal, so the pairs of
        // keys are checked for copies without a known time as well.
        EXPECT_EQ(doc["copies"][i]["startedAtSeconds"], doc["copies"][i]["startedAt"]) << "the old key stays";
        EXPECT_EQ(doc["copies"][i]["endedAtSeconds"], doc["copies"][i]["endedAt"]);
    }
    const ordered_json& locking = doc["verdict"]["locking"]["signs"];
    // Stops the test before locking[0] is read, as operator[] on a const array does no bounds
    // check.
    ASSERT_GE(locking.size(), 1u);
    EXPECT_EQ(locking[0]["name"], "unexpected signatures");
    EXPECT_EQ(locking[0]["counter"], "unexpectedSignature");
    EXPECT_EQ(locking[0]["counter"], doc["copies"][1]["signs"][0]["counter"]) << "as the copies name it";
    const ordered_json& coherence = doc["verdict"]["coherence"]["signs"];
    ASSERT_EQ(coherence.size(), 2u);
    EXPECT_EQ(coherence[0]["counter"], "stale");
    EXPECT_EQ(coherence[1]["counter"], "lost");
}

// The one field a script checks: true only for the green box, so that a
// failing share, a copy that did not run and a starved copy all read false.
TEST(RunJson, FitIsTrueOnlyForAWholeCleanRun) {
    struct {
        const char* what;
        int exitStatus;
        bool starved;
        bool fit;
    } cases[] = {
        {"clean, none starved", EXIT_CLEAN, false, true},
        {"clean, one starved", EXIT_CLEAN, true, false},
        {"broken locking, stale data or the share failing", EXIT_BROKEN, false, false},
        {"not every copy ran", EXIT_INCOMPLETE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult run = FixtureRun();
        run.exitStatus = c.exitStatus;
        // The texts and their codes are two lists matched by index, so both are emptied and later
        // filled together. That leaves each row's own flag as the only source of starved reasons,
        // whatever the fixture brings.
        run.verdict.starved.clear();
        run.verdict.starvedCodes.clear();
        if (c.starved) {
            run.verdict.starved.push_back("DOSD1 was barely tested: no cycle with the lock");
            run.verdict.starvedCodes.emplace_back("no-locked-cycles");
        }
        ordered_json doc = ordered_json::parse(RunJson(run));
        EXPECT_EQ(doc["fit"], c.fit);
        // The second argument is the comparison itself, a bool. In the row with one starved copy
        // the exit status is still EXIT_CLEAN, yet fit must be false and the box must be something
        // other than "clean".
        EXPECT_EQ(doc["fit"], doc["verdict"]["box"] == "clean") << "the field and the report's box agree";
    }
}

// A copy's wait status told apart: how it exited, or the signal that ended
// it; the raw status stays one layout under its old key.
TEST(RunJson, ACopysEndIsItsExitCodeOrItsSignal) {
    struct {
        int waitStatus;
        // A nullptr here becomes a JSON null, so one column can expect either a number or null.
        ordered_json exitCode, signal;
    } cases[] = {
        {0, 0, nullptr},
        {1 << 8, 1, nullptr},    // exit 1, an abort at its start
        {9, nullptr, 9},         // SIGKILL, a copy that did not end when asked
        {-1, nullptr, nullptr},  // never started
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitStatus);
        RunResult run = FixtureRun();
        run.copies[0].exitStatus = c.waitStatus;
        // Copies the element out of the parsed document, which is a temporary and is gone at the
        // end of this statement; a reference into it would dangle.
        ordered_json j = ordered_json::parse(RunJson(run))["copies"][0];
        EXPECT_EQ(j["exitCode"], c.exitCode);
        EXPECT_EQ(j["signal"], c.signal);
        // The raw status is passed on undecoded: exit code 1 appears here as 256, the wait layout
        // with the code in the second byte, and signal 9 as plain 9. A default ordered_json is
        // null, which is what -1 must turn into.
        EXPECT_EQ(j["exitStatus"], c.waitStatus < 0 ? ordered_json() : ordered_json(c.waitStatus));
    }
}

// Times, rates and shares as far as they were measured, in the text a
// script or a person reads: no tail of binary noise.
TEST(RunJson, FiguresAreRoundedToWhatWasMeasured) {
    // The values set below have more digits than should be shown, or the tail of a double:
    // 10.150319209999907 must come out as 10.15, 0.8193456 as 0.819, and -0.0612345 as -0.06,
    // keeping its sign.
    RunResult run = FixtureRun();
    run.seconds = 10.150319209999907;
    run.windowEnd = 9.999731;
    run.copies[0].loopsPerSecond = 2801.7000000000003;
    run.copies[0].lockShare = 0.8193456;
    run.copies[0].startedAt = -0.0612345;
    run.copies[0].handoversPerSecond = 1.7000000000000002;
    run.copies[0].samples[3].t = 3.0049999;
    std::string text = RunJson(run);
    // Searched in the raw text because parsing would hide how a number was spelled. The comma
    // after a number shows that no further digits follow, and the space after the colon ties these
    // strings to the way the document is laid out.
    for (const char* shown :
         {"\"seconds\": 10.15,", "\"end\": 10.0", "\"loopsPerSecond\": 2801.7,", "\"lockShare\": 0.819,",
          "\"startedAt\": -0.06,", "\"handoversPerSecond\": 1.7,"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(text.find(shown), std::string::npos);
    }
    ordered_json doc = ordered_json::parse(text);
    // 3.0049999 rounds to 3.0, and dump() gives "3.0" rather than "3" because the value stays a
    // floating-point number. The index needs a fixture whose first copy has at least four samples.
    EXPECT_EQ(doc["copies"][0]["samples"]["t"][3].dump(), "3.0");
}

// Every sign the verdict can name has a code, the probe's lost locks too,
// and every reason under unchecked and starved carries its kind's code.
TEST(RunJson, SignsAndReasonsCarryTheirCodes) {
    RunResult run = FixtureRun();
    struct {
        const char* name;
        const char* code;
    } signs[] = {
        {"lost locks", "lostLocks"},
        {"grants while another probe held the lock", "overlaps"},
        {"increments written twice", "writtenTwice"},
        {"failed requests in its log", "failedRequests"},
        {"failed write-outs in its log", "failedFlushes"},
        {"test paths that stopped answering", "shareGone"},
        {"copies stuck in their file system", "stuckInKernel"},
        {"probe I/O errors", "errors"},
    };
    // The fixture's own signs must go first, so that sign i in the document is row i of the table
    // in the checks below.
    run.verdict.lockingSigns.clear();
    for (const auto& s : signs) {
        VerdictSign v;
        v.name = s.name;
        v.count = 1;
        run.verdict.lockingSigns.push_back(v);
    }
    // Two reasons but a single code: the codes are matched by position, so the second reason has
    // none and must be written with a null code instead of being dropped or borrowing the first
    // one's.
    run.verdict.unchecked = {"the test files on pc2 were not looked at", "a line of an older writer"};
    run.verdict.uncheckedCodes = {"remote-test-files"};
    run.verdict.starved = {"DOSD2 was barely tested"};
    run.verdict.starvedCodes = {"few-handovers"};
    ordered_json v = ordered_json::parse(RunJson(run))["verdict"];
    for (size_t i = 0; i < std::size(signs); i++) {
        SCOPED_TRACE(signs[i].name);
        EXPECT_EQ(v["locking"]["signs"][i]["counter"], signs[i].code);
    }
    // The nested braces build an object, since each inner pair starts with a string, and the outer
    // parentheses keep the macro from splitting at the commas. Equality of ordered_json objects
    // also depends on key order, so code has to come before text.
    EXPECT_EQ(v["uncheckedReasons"][0], (ordered_json{{"code", "remote-test-files"},
                                                      {"text", "the test files on pc2 were not looked at"}}));
    EXPECT_TRUE(v["uncheckedReasons"][1]["code"].is_null()) << "a reason without its code is said so";
    EXPECT_EQ(v["uncheckedReasons"][1]["text"], v["unchecked"][1]);
    EXPECT_EQ(v["starvedReasons"][0]["code"], "few-handovers");
    EXPECT_EQ(v["starvedReasons"][0]["text"], v["starved"][0]);
}

TEST(RunJson, CountersGoByTheirTableNamesAndSamplesByColumn) {
    RunResult run = FixtureRun();
    ordered_json doc = ordered_json::parse(RunJson(run));
    const ordered_json& copy = doc["copies"][1];
    // The equal size, together with the lookup of each table name in the loop, means that the
    // document has no counter besides those in counterTable.
    ASSERT_EQ(copy["counters"].size(), static_cast<size_t>(COUNTER_COUNT));
    for (int i = 0; i < COUNTER_COUNT; i++) {
        SCOPED_TRACE(counterTable[i].name);
        EXPECT_EQ(copy["counters"][counterTable[i].name], run.copies[1].counters[i]);
        // Samples are stored by column: entry k of every counter's array belongs to entry k of
        // "t". A column of another length would shift readings to the wrong time.
        ASSERT_EQ(copy["samples"]["counters"][counterTable[i].name].size(), run.copies[1].samples.size());
    }
    EXPECT_EQ(copy["counters"]["unexpectedSignature"], 3);
    EXPECT_EQ(copy["samples"]["t"].size(), 21u);
    EXPECT_DOUBLE_EQ(copy["samples"]["t"][20].get<double>(), 19.6);
    // The column holds the reading at that moment, 1 at sample 7, while the copy's final count
    // checked above is 3.
    EXPECT_EQ(copy["samples"]["counters"]["unexpectedSignature"][7], 1);
    EXPECT_EQ(copy["signs"][0]["counter"], "unexpectedSignature");
    EXPECT_EQ(copy["signs"][1]["counter"], "readbackCheckError");
    EXPECT_EQ(copy["id"], HostileId()) << "text goes through as it is, escaped by JSON";
    EXPECT_EQ(copy["status"], "clean-end");
    EXPECT_EQ(doc["copies"][2]["samples"]["t"].size(), 0u);
}

TEST(RunJson, WhatIsNotKnownIsNullNotMinusOne) {
    RunResult run = FixtureRun();
    // A reference into run, so each change below reaches the document. The figures use -1 as their
    // mark for not known, the counters have their own flag, and every one of them must become
    // null.
    CopyResult& c = run.copies[0];
    c.status = COPY_NOT_STARTED;
    c.problem = "host lab9 cannot be reached";
    c.haveCounters = false;
    c.exitStatus = -1;
    c.loopsPerSecond = -1;
    c.windowLoops = -1;
    c.startedAt = c.endedAt = c.firstSign = -1;
    c.samples.clear();
    // Replaces the fixture's probe with a fresh one and then switches it on, which gives the state
    // of being asked for but not run. Then "clean" must be null, since false would claim that a
    // fault was seen.
    run.probe = ProbeRun();
    run.probe.enabled = true;
    run.verdict.coherenceChecked = false;
    run.startedAt = "";
    ordered_json doc = ordered_json::parse(RunJson(run));
    const ordered_json& j = doc["copies"][0];
    // The host and both handover keys are not touched above: they are null for this copy in the
    // fixture already.
    for (const char* key : {"counters", "exitStatus", "loopsPerSecond", "windowLoops", "startedAt", "endedAt",
                            "firstSign", "host", "handovers", "handoversPerSecond"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(j[key].is_null()) << j[key];
    }
    EXPECT_EQ(j["problem"], "host lab9 cannot be reached");
    EXPECT_TRUE(doc["probe"]["clean"].is_null()) << "a probe that never ran is neither clean nor broken";
    EXPECT_TRUE(doc["verdict"]["coherence"]["broken"].is_null());
    EXPECT_TRUE(doc["startedAt"].is_null());
    // The second copy was left alone, so its first sign must still be a number; nulls for one copy
    // do not spread to the others.
    EXPECT_TRUE(doc["copies"][1]["firstSign"].is_number());
}

TEST(RunJson, CountersFromTheLastScreenAndTimesBeforeTheClockAreGiven) {
    RunResult run = FixtureRun();
    CopyResult& c = run.copies[1];
    // Its log lost the block: the counters are its last screen's, and say so.
    c.haveCounters = false;
    // This flag is what makes the counters appear at all: with haveCounters false and nothing from
    // the screen, as in the test before, the key is null.
    c.countersFromScreen = true;
    c.status = COPY_NO_STATISTICS;
    // It began its test 1.5 s before the last copy ran, and ended before the
    // clock even started.
    c.startedAt = -1.5;
    // Negative times are real values here. Only the mark -1 stands for not known, so a check for
    // "less than zero" in the writer would wrongly turn -1.5 and -0.25 into null.
    c.endedAt = -0.25;
    ordered_json doc = ordered_json::parse(RunJson(run));
    const ordered_json& j = doc["copies"][1];
    EXPECT_EQ(j["countersFromScreen"], true);
    ASSERT_TRUE(j["counters"].is_object()) << j["counters"];
    EXPECT_EQ(j["counters"]["unexpectedSignature"], c.counters[CNT_UNEXPECTED]);
    EXPECT_DOUBLE_EQ(j["startedAt"].get<double>(), -1.5);
    EXPECT_DOUBLE_EQ(j["endedAt"].get<double>(), -0.25);
    EXPECT_EQ(doc["copies"][0]["countersFromScreen"], false);
}

TEST(RunJson, BytesThatAreNotUtf8AreReplacedNotFatal) {
    RunResult run = FixtureRun();
    // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it. By default
    // the library's dump() throws on such text, so one odd byte from a terminal could cost the
    // whole document.
    run.copies[0].id = "caf\xe9";  // Latin-1, as a terminal might send it
    run.copies[0].problem = "screen: \x1b[2J\xff";
    std::string text;
    ASSERT_NO_THROW(text = RunJson(run));
    ordered_json doc = ordered_json::parse(text);
    EXPECT_EQ(doc["copies"][0]["id"], "caf\xef\xbf\xbd");
    // Only the invalid byte ff is replaced, by U+FFFD, whose UTF-8 form is ef bf bd. The escape
    // character 1b is valid UTF-8 and comes back unchanged after parsing.
    EXPECT_EQ(doc["copies"][0]["problem"], "screen: \x1b[2J\xef\xbf\xbd");
}

TEST(RunJson, TheFileIsWholeOrNotThereAndAFailureSaysWhy) {
    TempDir tmp("tarvel-results-json");
    std::string dir = tmp.path;
    std::string error;
    ASSERT_TRUE(WriteRunJson(FixtureRun(), dir + "/run.json", &error)) << error;
    std::ifstream in(dir + "/run.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // Byte for byte equality with a second call needs both FixtureRun and RunJson to give the same
    // result each time; a value that differs between calls would break this.
    EXPECT_EQ(ss.str(), RunJson(FixtureRun()));
    EXPECT_EQ(ss.str().back(), '\n');

    // The parent folder does not exist, so the write must fail, and the message must name both the
    // path and the system's reason.
    EXPECT_FALSE(WriteRunJson(FixtureRun(), dir + "/missing/run.json", &error));
    EXPECT_NE(error.find(dir + "/missing/run.json"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    mkdir((dir + "/taken").c_str(), 0700);  // a folder where the file should go
    EXPECT_FALSE(WriteRunJson(FixtureRun(), dir + "/taken", &error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;

    unlink((dir + "/run.json").c_str());
    rmdir((dir + "/taken").c_str());
    // rmdir succeeds only on an empty folder. With the document and the "taken" folder removed
    // just above, anything that the failed writes had left in here would make it fail.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "no temporary file left behind";
}

}  // namespace

// The driver itself, one real TarvelD for two seconds: the document agrees
// with the exit status and the table, and has the running screen's readings.
TEST(RunJson, ARealRunWritesTheDocumentAndThePage) {
    TempDir tmp("tarvel-results-realrun");
    std::string dir = tmp.path;
    // Changing into the temporary folder first makes relative paths resolve there. The quotes keep
    // paths with spaces whole, and TARVELRUN_PATH is joined as a string literal at compile time.
    std::string cmd = std::string("cd '") + dir + "' && '" TARVELRUN_PATH "' --quiet --file '" + dir +
                      "/LOCKTST.LCK' --logs '" + dir + "/logs' --seconds 2 --json '" + dir +
                      "/run.json' --report '" + dir + "/rep' TarvelD=R1 > '" + dir + "/out' 2>&1";
    ProgramResult run = RunShell(cmd, 60);
    ASSERT_NE(run.status, -1) << run.startError;
    std::ifstream in(dir + "/run.json");
    ASSERT_TRUE(in) << "no document";
    ordered_json doc = ordered_json::parse(in);
    // Does not demand a particular verdict, only that the document repeats the exit status seen by
    // the shell, whose last command is the driver.
    EXPECT_EQ(doc["exitStatus"], run.status);
    const ordered_json& c = doc["copies"][0];
    EXPECT_EQ(c["signature"], "DOSR1");
    EXPECT_EQ(c["status"], "clean-end");
    EXPECT_GT(c["counters"]["loopCount"].get<long long>(), 0);
    EXPECT_GE(c["samples"]["t"].size(), 2u) << "the running screen was read every second";
    EXPECT_EQ(c["samples"]["t"].size(), c["samples"]["counters"]["loopCount"].size());
    EXPECT_EQ(doc["settings"]["seconds"], 2);
    // The real verdict gives every reason its code.
    ASSERT_EQ(doc["verdict"]["uncheckedReasons"].size(), doc["verdict"]["unchecked"].size());
    for (const ordered_json& r : doc["verdict"]["uncheckedReasons"]) EXPECT_TRUE(r["code"].is_string()) << r;
    for (const ordered_json& r : doc["verdict"]["starvedReasons"]) EXPECT_TRUE(r["code"].is_string()) << r;
    std::ifstream page(dir + "/rep/report.html");
    std::stringstream ss;
    ss << page.rdbuf();
    EXPECT_NE(ss.str().find("DOSR1"), std::string::npos);
    // The verdict's first line must appear in the page exactly as in the document, which ties the
    // two outputs of one run together.
    EXPECT_NE(ss.str().find(doc["verdict"]["lines"][0].get<std::string>()), std::string::npos);
}

// A script pipes the document to a reader: whether it names standard
// output as - or as /dev/stdout, the pipe holds the document alone and the
// table goes to standard error.
TEST(RunJson, ToStandardOutputThePipeHoldsTheDocumentAlone) {
    for (const char* target : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(target);
        TempDir tmp("tarvel-results-stdout");
        std::string dir = tmp.path;
        // Going through cat gives the driver a real pipe as its standard output, not a file. The
        // pipeline's status is that of cat, so the test judges the run by its output and not by
        // r.status.
        std::string cmd = std::string("cd '") + dir + "' && '" TARVELRUN_PATH "' --quiet --file '" + dir +
                          "/LOCKTST.LCK' --logs '" + dir + "/logs' --seconds 1 --json " + target +
                          " TarvelD=S1 2> '" + dir + "/err' | cat > '" + dir + "/out'";
        ProgramResult r = RunShell(cmd, 60);
        ASSERT_NE(r.status, -1) << r.startError;
        std::ifstream out(dir + "/out");
        std::stringstream text;
        text << out.rdbuf();
        ordered_json doc;
        // parse() rejects anything after the first complete value, so even one line of the table
        // in the pipe fails here. The message is cut to 300 characters to keep a long document out
        // of the test log.
        ASSERT_NO_THROW(doc = ordered_json::parse(text.str())) << text.str().substr(0, 300);
        EXPECT_EQ(doc["copies"][0]["signature"], "DOSS1");
        std::ifstream err(dir + "/err");
        std::stringstream table;
        table << err.rdbuf();
        // rfind with position 0 can match only at the start, so this asks that the table's heading
        // be the very first thing on standard error.
        EXPECT_EQ(table.str().rfind("copy program  ID", 0), 0u) << table.str();
        struct stat st;
        // A "-" taken as a file name would have been created in the current folder, which the
        // command set to dir, so that is where to look; stat must fail.
        EXPECT_NE(stat((dir + "/-").c_str(), &st), 0) << "no file named -";
    }
}
