// What the driver cannot write on its standard output is said on standard
// error: a probe whose result line does not get out gives no result
// (status 2, as any probe without a line), and --judge's table that does
// not get out is named while the verdict's status stands. /dev/full fails
// every write, as a full disk does. A kept copy of a remote log that
// cannot be written in full is not named as the copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/counters.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/tarvelrun/driver.h"

namespace {

// Runs tarvelrun with `args`, its standard output on `out` (a device).
ProgramResult RunWithOutput(const std::vector<std::string>& args, const char* out, const std::string& dir) {
    std::vector<std::string> argv{TARVELRUN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions options;
    options.outputTo = out;
    return RunProgram(argv, dir, 60, options);
}

class Unwritten : public ::testing::Test {
  protected:
    TempDir tmp{"tarvel-unwritten"};
    std::string dir = tmp.path;
};

TEST_F(Unwritten, AProbeWhoseLineCannotBeWrittenGivesNoResult) {
    struct {
        const char* what;
        std::vector<std::string> args;
        bool madeNew;  // the roll call refuses a side file that is there
    } cases[] = {
        {"the final read", {"--probe", "SIDE", "--seconds", "0", "--writer", "final-read"}, false},
        {"the roll call",
         {"--probe", "SIDE", "--roll-call", "0123456789", "--writers", "a", "--writer", "a"},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.args[1] = dir + "/T.LCK.probe";
        ProgramResult heard = RunWithOutput(c.args, "/dev/null", dir);
        EXPECT_EQ(heard.status, 0) << heard.err;
        EXPECT_EQ(heard.err, "");
        if (c.madeNew) unlink(c.args[1].c_str());
        ProgramResult lost = RunWithOutput(c.args, "/dev/full", dir);
        EXPECT_EQ(lost.status, 2);
        EXPECT_EQ(lost.err, "tarvelrun --probe: cannot write the result line: No space left on device\n");
        unlink(c.args[1].c_str());
    }
}

TEST_F(Unwritten, JudgesTableThatCannotBeWrittenIsNamedAndItsStatusStands) {
    std::string log =
        "Mon Jan 03 14:05:09 1994 BEGIN\nMon Jan 03 14:05:19 1994 END\n"
        "Signature: \"DOSA\"\nElapsed time 0.17 minutes\n";
    for (int k = 0; k < COUNTER_COUNT; k++)
        log += std::string(counterTable[k].label) +
               (k == CNT_LOOPS        ? "100"
                : k == CNT_UNEXPECTED ? "1"
                                      : "0") +
               "\n";
    std::ofstream(dir + "/A.LOG", std::ios::binary) << log;
    ProgramResult heard = RunWithOutput({"--judge", "A.LOG"}, "/dev/null", dir);
    EXPECT_EQ(heard.status, 1) << heard.err;  // the unexpected signature
    EXPECT_EQ(heard.err.find("cannot write"), std::string::npos) << heard.err;
    ProgramResult lost = RunWithOutput({"--judge", "A.LOG"}, "/dev/full", dir);
    EXPECT_EQ(lost.status, heard.status);
    EXPECT_EQ(lost.err, heard.err + "tarvelrun: cannot write the table: No space left on device\n");
}

TEST_F(Unwritten, AKeptCopyOfARemoteLogIsNamedOnlyWhenWrittenInFull) {
    struct {
        std::string keep;
        bool named;
    } cases[] = {{dir + "/pc4.log", true}, {"/dev/full", false}};
    const std::string log = "Mon Jan 03 14:05:09 1994 BEGIN\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        Host host;
        host.name = "pc4";
        host.reachable = true;
        Copy copy;
        copy.host = &host;
        copy.remoteLog = log;
        copy.remoteLogFetched = true;
        copy.r.localLog = c.keep;
        ReadLog(copy);
        EXPECT_TRUE(copy.haveLog);
        EXPECT_EQ(copy.r.localLog, c.named ? c.keep : "");
        if (!c.named) continue;
        std::ifstream in(c.keep, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), log);
    }
}

}  // namespace
