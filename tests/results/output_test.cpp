// Result files (--json, --report): what is at the named path decides how it
// is written, and nothing but that file is ever touched - no device turned
// into a regular file, no link followed at a temporary name, no file left
// behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/results/run_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "log/counters.h"
#include "tools/verdict/json.h"
#include "tools/verdict/output.h"

namespace {

// Links are followed, and a file that cannot be opened reads as an empty string, so a check that
// needs to know whether something exists uses Mode or Listing.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. An existing file is truncated and keeps its mode.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Listing(const std::string& dir) { return RunProgram({"/bin/ls", "-A", dir}, "", 10).out; }

// lstat looks at the link itself, which is how the tests tell a kept link from a regular file put
// in its place. Zero means nothing is there, and no S_IS macro accepts it.
mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every test gets its own pair of folders: out/ holds the path being written, elsewhere/ holds the
// targets of links, so a stray write in either can be seen by listing it.
class ResultFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0755), 0);
    }
    // tmp has to be declared before dir, as members are initialised in that order and dir is
    // copied from tmp.path.
    TempDir tmp{"tarvel-results-output"};
    std::string dir = tmp.path;
};

// Files and links: the text lands in the file meant, its mode is kept, and
// the folders hold nothing else afterwards.
TEST_F(ResultFile, AFileOrALinkToOneIsReplacedWholeAndNothingElseIsTouched) {
    const std::string out = dir + "/out", other = dir + "/elsewhere";
    mode_t mask = umask(022);
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* path;  // under out/
        bool ok;
        const char* why;       // the reason after "cannot write PATH: "
        std::string outAfter;  // listing of out/
        std::function<void()> check;
    } cases[] = {
        {"a new file", [] {}, "r.json", true, "", "r.json\n",
         [&] { EXPECT_EQ(Mode(out + "/r.json") & 07777, 0644u); }},
        {"an existing file keeps its mode",
         [&] {
             Put(out + "/r.json", "old and longer");
             chmod((out + "/r.json").c_str(), 0640);
         },
         "r.json", true, "", "r.json\n", [&] { EXPECT_EQ(Mode(out + "/r.json") & 07777, 0640u); }},
        {"a link is written through, in the target's folder",
         [&] {
             Put(other + "/target", "old");
             symlink((other + "/target").c_str(), (out + "/r.json").c_str());
         },
         "r.json", true, "", "r.json\n",
         [&] {
             EXPECT_TRUE(S_ISLNK(Mode(out + "/r.json")));
             EXPECT_EQ(Read(other + "/target"), "TEXT\n");
             EXPECT_EQ(Listing(other), "target\n");
         }},
        {"a link to nothing is refused",
         [&] { symlink((other + "/missing").c_str(), (out + "/r.json").c_str()); }, "r.json", false,
         "a symbolic link to nothing", "r.json\n", [&] { EXPECT_EQ(Listing(other), ""); }},
        {"a link waiting at the old temporary name is not followed",
         [&] {
             Put(other + "/victim", "keep me");
             symlink((other + "/victim").c_str(), (out + "/r.json.tmp" + std::to_string(getpid())).c_str());
         },
         "r.json", true, "", "r.json\nr.json.tmp" + std::to_string(getpid()) + "\n",
         [&] { EXPECT_EQ(Read(other + "/victim"), "keep me"); }},
        {"a folder is refused", [&] { mkdir((out + "/r.json").c_str(), 0755); }, "r.json", false,
         "Is a directory", "r.json\n", [] {}},
        {"a missing folder is named", [] {}, "no/r.json", false,
         "cannot make a temporary file beside it: No such file or directory", "", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = "rm -rf '" + out + "'/* '" + out + "'/.[!.]* '" + other + "'/*";
        ASSERT_EQ(RunShell(cmd, 10).status, 0);
        c.before();
        std::string path = out + "/" + c.path, why;
        EXPECT_EQ(WriteResultFile(path, "TEXT\n", &why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(Read(path), "TEXT\n");
        } else {
            EXPECT_EQ(why, "cannot write " + path + ": " + c.why);
        }
        EXPECT_EQ(Listing(out), c.outAfter);
        c.check();
    }
    umask(mask);
}

// Devices are written where they are and stay devices, also for root, who
// could rename over them. Nodes made here, never the machine's own.
TEST_F(ResultFile, ADeviceIsWrittenInPlaceAndStaysADevice) {
    struct {
        const char* name;
        unsigned minor;  // of the memory devices: 3 null, 7 full
        bool ok;
        const char* why;
    } cases[] = {
        {"null", 3, true, ""},
        {"full", 7, false, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/out/" + c.name;
        // Making a device node needs a privilege that ordinary users lack, so the test is skipped
        // there and not failed. Major number 1 is the Linux memory devices.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0)
            GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
        // A node can be made on a nodev mount and still refuse to open. Trying it here keeps that
        // apart from a failure of the writer.
        int probe = open(path.c_str(), O_WRONLY);
        if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here (nodev): " << strerror(errno);
        close(probe);
        std::string why;
        EXPECT_EQ(WriteResultFile(path, "TEXT\n", &why), c.ok) << why;
        if (!c.ok) { EXPECT_EQ(why, "cannot write " + path + ": " + c.why); }
        // Root could rename a regular file over the node and the write would still look
        // successful; only the file type shows the difference.
        EXPECT_TRUE(S_ISCHR(Mode(path)));
    }
    EXPECT_EQ(Listing(dir + "/out"), "full\nnull\n");
}

// Opening a FIFO for writing normally blocks until a reader comes. The first call must therefore
// fail quickly instead of waiting, and later ones must succeed once a reader has it open.
TEST_F(ResultFile, AFifoIsWrittenToItsReaderAndOneWithoutAReaderFailsAtOnce) {
    std::string fifo = dir + "/out/fifo", why;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteResultFile(fifo, "TEXT\n", &why));
    EXPECT_EQ(why, "cannot write " + fifo + ": a FIFO without a reader");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    // A whole document, larger than a pipe holds, to a reader in another
    // process.
    std::string text = RunJson(FixtureRun());
    while (text.size() < 200000) text += text;
    // The reader compares the text in its own process and sends back one letter through this
    // second pipe.
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t reader = fork();
    // The child has its own copy of text from the fork. It leaves through _exit so that the test
    // framework and the fixture's destructors do not run a second time.
    if (reader == 0) {
        int in = open(fifo.c_str(), O_RDONLY);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        (void)!write(pipeFd[1], got.size() == text.size() && got == text ? "y" : "n", 1);
        _exit(0);
    }
    // With the parent's write end closed, a reader that dies without answering gives end of file
    // below instead of a read that never returns.
    close(pipeFd[1]);
    bool written = false;
    for (int i = 0; i < 50 && !written; i++) {  // until the reader has opened it
        // A Linux pipe holds 65536 bytes by default and the text is at least 200000, so the writer
        // has to carry on past a full pipe. Up to 50 tries, 20 ms apart, give the reader about a
        // second to open its end.
        written = WriteResultFile(fifo, text, &why);
        if (!written) usleep(20000);
    }
    EXPECT_TRUE(written) << why;
    char answer = 0;
    EXPECT_EQ(read(pipeFd[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    close(pipeFd[0]);
    // Until waitpid collects it the child's pid cannot be reused, so the signal cannot reach
    // another process even if the reader has already finished.
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
}

// The --json writer goes through it.
TEST_F(ResultFile, TheJsonWriterTakesTheSameRoad) {
    std::string path = dir + "/out/r.json", why;
    // The target has to exist beforehand, because a link to nothing is refused.
    Put(dir + "/elsewhere/t", "");
    symlink((dir + "/elsewhere/t").c_str(), path.c_str());
    ASSERT_TRUE(WriteRunJson(FixtureRun(), path, &why)) << why;
    EXPECT_EQ(Read(dir + "/elsewhere/t"), RunJson(FixtureRun()));
    // The link being kept shows that WriteRunJson treats links as WriteResultFile does.
    EXPECT_TRUE(S_ISLNK(Mode(path)));
}

// tarvelrun itself with `args`; its exit status and standard error.
std::pair<int, std::string> Tarvelrun(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{TARVELRUN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions options;
    options.outputTo = "/dev/null";
    ProgramResult r = RunProgram(argv, dir, 60, options);
    return {r.status, r.err};
}

// A --json or --report that cannot be written is found before anything
// starts: no logs folder, no test file, exit status 2, the reason named.
TEST_F(ResultFile, ATargetThatCannotBeWrittenIsRefusedBeforeTheRunStarts) {
    const std::string o = dir + "/out";
    Put(o + "/file", "");
    ASSERT_EQ(mkfifo((o + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((o + "/nothing").c_str(), (o + "/dangling").c_str()), 0);
    ASSERT_EQ(mkdir((o + "/rep").c_str(), 0755), 0);
    ASSERT_EQ(symlink((o + "/nothing").c_str(), (o + "/rep/report.html").c_str()), 0);
    const struct {
        const char* option;
        std::string target, reason;
    } cases[] = {
        {"--json", o + "/missing/r.json", "its folder " + o + "/missing does not exist"},
        {"--json", o + "/file/r.json", o + "/file is not a folder"},
        {"--json", o, "Is a directory"},
        {"--json", o + "/fifo", "a FIFO without a reader"},
        {"--json", o + "/dangling", "a symbolic link to nothing"},
        {"--report", o + "/file", "it is not a folder"},
        {"--report", o + "/missing/rep", "its folder " + o + "/missing does not exist"},
        {"--report", o + "/dangling", "a symbolic link to nothing"},
        {"--report", o + "/rep", "a symbolic link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto [status, err] = Tarvelrun({"--quiet", "--logs", dir + "/logs", "--seconds", "1", c.option,
                                        c.target, "TarvelD=A:" + dir + "/T.LCK"},
                                       dir);
        EXPECT_EQ(status, 2);
        std::string shown = std::string(c.option) == "--report" && c.target == o + "/rep"
                                ? c.target + "/report.html"
                                : c.target;
        EXPECT_EQ(err, std::string("tarvelrun: ") + c.option + ": cannot write " + shown + ": " + c.reason +
                           "; nothing was started\n");
        EXPECT_NE(access((dir + "/logs").c_str(), F_OK), 0) << "the logs folder was made";
        EXPECT_NE(access((dir + "/T.LCK").c_str(), F_OK), 0) << "a copy ran";
    }
    EXPECT_TRUE(S_ISFIFO(Mode(o + "/fifo")));
    EXPECT_TRUE(S_ISLNK(Mode(o + "/dangling")));
}

// The check opens a FIFO with a reader and keeps it open: the reader sees
// no end of file before the document, which comes whole.
TEST_F(ResultFile, AFifoWithAReaderPassesTheCheckAndGetsTheWholeDocument) {
    std::string log =
        "Mon Jan 03 14:05:09 1994 BEGIN\nMon Jan 03 14:05:19 1994 END\n"
        "Signature: \"DOSA\"\nElapsed time 0.17 minutes\n";
    for (int k = 0; k < COUNTER_COUNT; k++)
        log += std::string(counterTable[k].label) + (k == 0 ? "100\n" : "0\n");
    Put(dir + "/A.LOG", log);
    std::string fifo = dir + "/out/fifo", got = dir + "/got.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t reader = fork();
    if (reader == 0) {
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) (void)!write(out, buf, static_cast<size_t>(n));
        _exit(0);
    }
    // The reader waits in its open for a writer, as `cat FIFO` does; the
    // first writer is the check.
    usleep(200000);
    auto [status, err] = Tarvelrun({"--judge", dir + "/A.LOG", "--json", fifo}, dir);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(WaitChild(reader, 30).status, 0) << "the reader had no end of file";
    std::string doc = Read(got);
    EXPECT_NE(doc.find("\"format\": \"tarvelrun-result\""), std::string::npos) << doc;
    EXPECT_EQ(doc.back(), '\n');
}

// A write that fails after the run (a full disk) makes the exit status 3
// at least, and says so; the verdict's own status otherwise stands.
TEST_F(ResultFile, AWriteThatFailsAfterTheRunMakesTheStatusAtLeastThree) {
    std::string log =
        "Mon Jan 03 14:05:09 1994 BEGIN\nMon Jan 03 14:05:19 1994 END\n"
        "Signature: \"DOSA\"\nElapsed time 0.17 minutes\n";
    for (int k = 0; k < COUNTER_COUNT; k++)
        log += std::string(counterTable[k].label) + (k == 0 ? "100\n" : "0\n");
    Put(dir + "/A.LOG", log);
    auto [clean, said] = Tarvelrun({"--judge", dir + "/A.LOG", "--json", dir + "/out/r.json"}, dir);
    EXPECT_EQ(clean, 0) << said;
    EXPECT_EQ(said, "");
    auto [status, err] = Tarvelrun({"--judge", dir + "/A.LOG", "--json", "/dev/full"}, dir);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err,
              "tarvelrun: cannot write /dev/full: No space left on device\n"
              "tarvelrun: exit status 3, not 0: the results were not all written\n");
}

}  // namespace
