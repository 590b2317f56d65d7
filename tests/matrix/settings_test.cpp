// tarvelrun's command line, as a user gives it: values with '=' or apart,
// a logs folder made with its parents in a fresh folder, and every bad
// argument refused with its reason and exit status 2 before anything starts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs tarvelrun with `args` in `dir`.
ProgramResult RunDriver(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TARVELRUN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir, 60);
}

class Settings : public ::testing::Test {
  protected:
    bool Exists(const std::string& path) { return access((dir + "/" + path).c_str(), F_OK) == 0; }
    TempDir tmp{"tarvel-settings"};
    std::string dir = tmp.path;
};

struct Refusal {
    std::vector<std::string> args;
    const char* says;
};

// Each case refused with status 2, its reason on standard error and no
// table: nothing ran.
template <size_t N>
void ExpectRefused(const std::string& dir, const Refusal (&cases)[N]) {
    for (const Refusal& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        ProgramResult r = RunDriver(dir, c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("tarvelrun: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran, so there is no table";
    }
}

TEST_F(Settings, EveryBadArgumentIsRefusedWithItsReasonAndStatusTwoBeforeAnythingStarts) {
    const Refusal cases[] = {
        // Values typed into the copies as keys: a control character would
        // answer a question, erase, or end the copy.
        {{"--logs", "logs\rb", "TarvelD"}, "--logs must be printable characters"},
        {{"--logs=l\bx", "TarvelD"}, "--logs must be printable characters"},
        {{"--logs", "l\x03x", "TarvelD"}, "--logs must be printable characters"},
        {{"--file", "T\x1b[A.LCK", "TarvelD"}, "the test file path must be 1 to 255 printable characters"},
        {{"TarvelD=a\tb"}, "copy 1 'TarvelD=a^Ib': the ID must be 1 to 30 printable characters"},
        {{"TarvelD:/tmp/x\ry"}, "the test path must be 1 to 255 printable characters"},
        // The probe refuses more than a day, so the run does too.
        {{"--seconds", "86401", "TarvelD"}, "--seconds needs a whole number of seconds from 1 to 86400"},
        {{"--seconds=100000", "TarvelD"}, "from 1 to 86400"},
        {{"--seconds=0", "TarvelD"}, "from 1 to 86400"},
        {{"--seconds=", "TarvelD"}, "from 1 to 86400"},
        {{"--seconds"}, "--seconds needs a value"},
        // A copy the grammar does not know is a bad argument, named.
        {{"TarvelX"}, "copy 1 'TarvelX': unknown program name 'TarvelX'"},
        {{"TarvelD", "TarvelD="}, "copy 2 'TarvelD=': the ID must be 1 to 30 printable characters"},
        {{"TarvelD@"}, "copy 1 'TarvelD@': the host name"},
        {{"TarvelD:"}, "the test path after ':' is empty"},
        {{"--second-locks=maybe", "TarvelD"}, "--second-locks needs y or n"},
        {{"--probe-pattern=sloppy", "TarvelD"}, "--probe-pattern takes relock or careful"},
        {{"--probe-pattern", "relocks", "TarvelD"}, "--probe-pattern takes relock or careful"},
        {{"--bogus", "TarvelD"}, "unknown option '--bogus'\n"},
        // A beginning that fits two options, and a typo, get the options meant.
        {{"--second", "TarvelD"}, "unknown option '--second': did you mean --seconds or --second-locks?\n"},
        {{"--secnds=5", "TarvelD"}, "unknown option '--secnds=5': did you mean --seconds?\n"},
        {{"--jsno", "r.json", "TarvelD"}, "unknown option '--jsno': did you mean --json?\n"},
        {{"--no-probe=y", "TarvelD"}, "--no-probe takes no value"},
        {{"-x", "TarvelD"}, "unknown option '-x'"},
        {{"--file=", "TarvelD"}, "--file needs a value"},
        {{"--install", "rel/dir", "TarvelD"}, "--install needs an absolute folder"},
        {{}, "name at least one copy"},
        // One signature from two copies: the same ID given twice, the same
        // system under two names, a given ID that is another's default.
        {{"TarvelD=A", "TarvelD=A"},
         "copies 1 and 2 have the same workstation ID DOSA: the verdict could not tell which of them saw "
         "what; give each copy its own ID"},
        {{"TarvelO", "TarvelD=A@pc2", "TarvelD.exe=A"}, "copies 2 and 3 have the same workstation ID DOSA"},
        {{"TarvelD", "TarvelD=D1"}, "copies 1 and 2 have the same workstation ID DOSD1"},
    };
    ExpectRefused(dir, cases);
    // Nothing was started: no log of any copy anywhere in the folder.
    EXPECT_FALSE(Exists("TarvelD-D1.log"));
    EXPECT_FALSE(Exists("logs\rb"));
}

// Copies and hosts from files: a mistake names the file and its line, and
// nothing starts.
TEST_F(Settings, ACopiesFileOrInventoryWithAMistakeIsRefusedByFileAndLine) {
    auto write = [this](const char* name, const char* text) {
        FILE* f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    write("copies.txt", "# the front office\nTarvelD=A@pc1\n\nTarvelX@pc2\n");
    write("empty.txt", "# none yet\n");
    write("lab.ini", "[pcs]\npc[01:03] ansible_host=127.0.0.1\n[broken]\npc9 user\n");
    const Refusal cases[] = {
        {{"--copies", "copies.txt"}, "copies.txt:4: copy 2 'TarvelX@pc2': unknown program name 'TarvelX'"},
        {{"--copies", "empty.txt"}, "--copies empty.txt: holds no copy"},
        {{"--copies", "none.txt", "TarvelD"}, "--copies none.txt: No such file or directory"},
        {{"--inventory", "lab.ini", "--group", "pcs", "TarvelD"},
         "--inventory lab.ini:4: 'user' is not KEY=VALUE"},
        {{"--group", "pcs", "TarvelD"}, "--group names a group of the inventory: give --inventory FILE"},
        {{"--judge", "--copies", "copies.txt", "x.log"}, "--judge reads logs"},
    };
    ExpectRefused(dir, cases);
    write("lab.ini", "[pcs]\npc[01:03] ansible_host=127.0.0.1\n");
    const Refusal inventory[] = {
        {{"--inventory", "lab.ini", "--group", "pcs", "TarvelD@pc1"},
         "copy 1 'TarvelD@pc1': with --inventory a copy names no host"},
        {{"--inventory", "lab.ini", "--group", "pcs", "TarvelD=A"},
         "its ID would be the same on all 3 hosts"},
        {{"--inventory", "lab.ini", "--group", "lab", "TarvelD"},
         "--inventory lab.ini: no group 'lab' (its groups: pcs)"},
    };
    ExpectRefused(dir, inventory);
    EXPECT_FALSE(Exists("TarvelD-A@pc1.log"));
}

// The README's first example, in a fresh folder: --logs out/run1 needs both
// levels made; and every option takes its value after '=' as well.
TEST_F(Settings, TheLogsFolderIsMadeWithItsParentsAndValuesMayFollowAnEqualsSign) {
    ProgramResult r =
        RunDriver(dir, {"--file=" + dir + "/LOCKTST.LCK", "--logs=out/run1", "--seconds=1", "--no-probe",
                        "--second-locks=n", "--end-timeout=10", "--quiet", "TarvelD=EQ"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Exists("out/run1/TarvelD-EQ.log")) << r.out;
    EXPECT_NE(r.out.find("verdict: no sign of broken locking"), std::string::npos) << r.out;

    // Options after the copies, and a value apart, mean the same.
    r = RunDriver(dir, {"TarvelO=SEP", "--logs", "out/run2/deeper", "--seconds", "1", "--no-probe", "--quiet",
                        "--file", dir + "/LOCKTST.LCK"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Exists("out/run2/deeper/TarvelO-SEP.log")) << r.out;

    // A file where a folder should be is named.
    ASSERT_EQ(RunProgram({"touch", dir + "/plain"}, "", 10).status, 0);
    r = RunDriver(dir, {"--logs", "plain/run", "TarvelD"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot make the logs folder plain/run"), std::string::npos) << r.err;
}

}  // namespace
