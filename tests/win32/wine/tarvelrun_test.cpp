// Windows copies under Wine beside Linux ones, through tarvelrun as a user
// runs it: on one file the run is clean; on two mounts of one folder that
// keep their locks apart (tarvelfs -o mountlocks), Linux copies on one and
// Wine copies on the other, the run finds broken locking. And the logs of
// each run, judged alone with --judge, give the same locking verdict; and
// judged on Windows by TarvelJ.exe, the same table, exit status and JSON
// document as --judge's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/console/pty_harness.h"
#include "tests/support/reference_file.h"
#include "tests/support/mounts.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/wine/wine_harness.h"

namespace {

using nlohmann::json;

void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A program to its end, standard output and error together, with no
// display of the caller's: tarvelrun starts an Xvfb for TarvelW itself.
// At its deadline it gets SIGTERM (tarvelrun ends what it started), then
// SIGKILL.
ProgramResult RunToEnd(const std::vector<std::string>& argv, const std::string& dir, int seconds) {
    ProgramOptions options;
    options.errorsWithOutput = true;
    options.unset = {"DISPLAY"};
    return RunProgram(argv, dir, seconds, options);
}

// The locking verdict's signs, kind by kind, of the copies (the probe's
// lost locks are its own: no log holds them).
// The locking signs the copies saw: the probes' (lost locks, two holders
// at once) are a run's alone, and logs judged by hand have none.
std::map<std::string, long long> CopySigns(const json& doc) {
    std::map<std::string, long long> out;
    for (const json& s : doc["verdict"]["locking"]["signs"]) {
        bool probes = true;
        for (const json& w : s["workstations"])
            probes = probes && w.get<std::string>().rfind("probe ", 0) == 0;
        if (!probes) out[s["name"].get<std::string>()] += s["count"].get<long long>();
    }
    return out;
}

// The logs of a run, as Judge names them.
const char* const kLogNames[] = {"TarvelD-D1", "TarvelO-O1", "TarvelD.exe-D2", "TarvelW.exe-W1"};

// A document without the time it was written at, the one field that two
// judgings of the same logs may not share.
std::string WithoutTime(const std::string& doc) {
    return std::regex_replace(doc, std::regex("\n  \"time\": \"[0-9T:Z-]*\",\n"), "\n");
}

// What a Windows console program wrote, with LF line ends as the Linux
// one writes them (its console's text mode writes CR LF).
std::string NoCr(const std::string& text) {
    std::string out;
    for (char ch : text)
        if (ch != '\r') out += ch;
    return out;
}

std::string Line(const std::string& text, const std::string& start) {
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

class WineThroughTarvelrun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    }
    void TearDown() override {
        for (size_t i = 0; i < points.size(); i++) {
            for (int k = 0; k < 50 && Mounted(points[i]); k++) {
                if (RunProgram({"fusermount3", "-u", points[i]}, "", 30).status != 0) Sleep(0.1);
            }
            if (Mounted(points[i])) {
                EXPECT_EQ(RunProgram({"fusermount3", "-u", "-z", points[i]}, "", 30).status, 0);
            }
            int status;
            for (int k = 0; k < 250 && waitpid(fs[i], &status, WNOHANG) == 0; k++) Sleep(0.02);
            if (waitpid(fs[i], &status, WNOHANG) == 0) {
                kill(fs[i], SIGKILL);
                waitpid(fs[i], &status, 0);
            }
        }
    }
    std::string Mount(const std::string& backing, const std::string& name) {
        std::string point = dir + "/" + name;
        mkdir(point.c_str(), 0755);
        pid_t pid = fork();
        if (pid == 0) {
            FILE* f = freopen("/dev/null", "w", stdout);
            (void)f;
            execl(TARVELFS_EXE, TARVELFS_EXE, backing.c_str(), point.c_str(), "-f", "-o", "mountlocks",
                  nullptr);
            _exit(127);
        }
        fs.push_back(pid);
        points.push_back(point);
        for (int i = 0; i < 250 && !Mounted(point); i++) Sleep(0.02);
        EXPECT_TRUE(Mounted(point));
        return point;
    }
    // A run of `copies` for `seconds`, its logs in `logs`, its JSON beside them.
    // `more` are options of its own.
    ProgramResult TarvelRun(const std::vector<std::string>& copies, const std::string& logs, int seconds,
                            const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {
            TARVELRUN_EXE,  "--seconds", std::to_string(seconds), "--logs",        logs,         "--json",
            logs + ".json", "--win-bin", Win64File("zip"),        "--wine-prefix", WinePrefix(), "--quiet"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.insert(argv.end(), copies.begin(), copies.end());
        return RunToEnd(argv, dir, 240);
    }
    ProgramResult Judge(const std::string& logs) {
        std::vector<std::string> argv = {TARVELRUN_EXE, "--judge", "--json", logs + ".judged.json"};
        for (const char* name : kLogNames) argv.push_back(logs + "/" + name + ".log");
        return RunToEnd(argv, dir, 30);
    }
    // TarvelJ.exe from the zip, as a PC runs it. The prefix's server that
    // it started is ended after it, as tarvelrun ends its own: a later run
    // would otherwise meet a server started without a display, and its
    // TarvelW.exe would get no window.
    ProgramResult JudgeOnWindows(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {WINE_EXE, Win64File("zip/TarvelJ.exe")};
        argv.insert(argv.end(), args.begin(), args.end());
        setenv("WINEPREFIX", WinePrefix().c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        ProgramResult r = RunToEnd(argv, dir, 60);
        (void)RunToEnd({WINESERVER_EXE, "-k"}, dir, 10);  // none left is fine too
        EXPECT_EQ(RunToEnd({WINESERVER_EXE, "-w"}, dir, 10).status, 0) << "the prefix's server did not end";
        return r;
    }
    // The logs `judged` by --judge, judged again by TarvelJ.exe: the same
    // exit status, table and JSON document (its time aside).
    void ExpectTheSameOnWindows(const ProgramResult& judged, const std::string& logs) {
        std::vector<std::string> args = {"--json", logs + ".windows.json"};
        for (const char* name : kLogNames) args.push_back(logs + "/" + name + ".log");
        ProgramResult windows = JudgeOnWindows(args);
        EXPECT_EQ(windows.status, judged.status) << windows.out;
        EXPECT_EQ(NoCr(windows.out), judged.out);
        std::string doc = ReadFile(logs + ".windows.json");
        EXPECT_NE(doc, "") << windows.out;
        EXPECT_EQ(WithoutTime(doc), WithoutTime(ReadFile(logs + ".judged.json")));
    }
    json Json(const std::string& path) { return json::parse(ReadFile(path), nullptr, false); }

    TempDir tmp{"tarvel-wine-run"};
    std::string dir = tmp.path;
    std::vector<std::string> points;
    std::vector<pid_t> fs;
};

TEST_F(WineThroughTarvelrun, MixedCopiesOnOneFileRunCleanAndTheirLogsJudgeTheSame) {
    std::string file = dir + "/T.LCK";
    // One file on one mount is one client: the Linux and the Wine programs
    // meet in this machine's locks, which is what this run is for.
    ProgramResult run =
        TarvelRun({"TarvelD:" + file, "TarvelO:" + file, "TarvelD.exe:" + file, "TarvelW.exe:" + file},
                  dir + "/logs", 8, {"--single-client"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\nnot checked: locking was tested within one client only (--single-client)\n"),
              std::string::npos)
        << run.out;
    json doc = Json(dir + "/logs.json");
    ASSERT_TRUE(doc.is_object()) << run.out;
    for (const json& c : doc["copies"]) {
        EXPECT_EQ(c["status"], "clean-end") << c.dump();
        // TarvelW's timer gives it few cycles beside console copies: it may
        // be starved, which is named, not a failure.
        if (c["program"] != "TarvelW.exe" && c["counters"].is_object()) {
            EXPECT_GT(c["counters"]["loopCount"].get<long long>(), 0) << c.dump();
        }
    }
    std::string ran = Line(run.out, "verdict: no sign of broken locking in ");
    ASSERT_NE(ran, "") << run.out;
    RecordProperty("run_verdict", ran);

    // The logs alone: the same cycles with the lock, no sign, and what
    // they cannot tell said.
    ProgramResult judged = Judge(dir + "/logs");
    EXPECT_EQ(judged.status, 0) << judged.out;
    std::string said = Line(judged.out, "verdict: no sign of broken locking in ");
    ASSERT_NE(said, "") << judged.out;
    EXPECT_EQ(said.substr(0, said.find(" cycles")), ran.substr(0, ran.find(" cycles"))) << judged.out;
    EXPECT_NE(judged.out.find("\nnot checked: the clocks of different PCs are not in step"),
              std::string::npos);
    EXPECT_NE(
        judged.out.find("\nverdict: data coherence not checked: no probe runs beside copies run by hand\n"),
        std::string::npos)
        << judged.out;
    RecordProperty("judge_verdict", said);
    ExpectTheSameOnWindows(judged, dir + "/logs");

    // On Windows the logs are named by a pattern, which the program expands
    // itself (case aside, as Windows matches names), here in a folder whose
    // name is not ASCII: the same verdict, the logs in the order of their
    // names.
    std::string far = dir +
                      "/Pr\xC3\xBC"
                      "fung-\xE6\x97\xA5\xE6\x9C\xAC";  // "Prüfung-日本"
    mkdir(far.c_str(), 0755);
    std::vector<std::string> sorted;
    for (const char* name : kLogNames) {
        WriteFile(far + "/" + name + ".log", ReadFile(dir + "/logs/" + name + ".log"));
        sorted.push_back(WinePath(far) + "\\" + name + ".log");
    }
    std::sort(sorted.begin(), sorted.end());  // these names sort alike with case or without
    ProgramResult matched = JudgeOnWindows({"--json", far + ".json", WinePath(far) + "\\*.LOG"});
    EXPECT_EQ(matched.status, 0) << matched.out;
    std::string matchedSaid = Line(NoCr(matched.out), "verdict: no sign of broken locking in ");
    EXPECT_EQ(matchedSaid.substr(0, matchedSaid.find(",")), said.substr(0, said.find(","))) << matched.out;
    json matchedDoc = Json(far + ".json");
    ASSERT_TRUE(matchedDoc.is_object()) << matched.out;
    std::vector<std::string> given;
    for (const json& c : matchedDoc["copies"]) given.push_back(c["given"].get<std::string>());
    EXPECT_EQ(given, sorted);
    ProgramResult none = JudgeOnWindows({WinePath(far) + "\\*.TXT"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(NoCr(none.out),
              "TarvelJ: no file matches " + WinePath(far) + "\\*.TXT\nTry 'TarvelJ --help'.\n");

    // The same logs with their CR LF turned into LF, as copying them by
    // hand may leave them: the same table and verdict.
    mkdir((dir + "/lf").c_str(), 0755);
    for (const char* name : {"TarvelD-D1", "TarvelO-O1", "TarvelD.exe-D2", "TarvelW.exe-W1"}) {
        std::string text = ReadFile(dir + "/logs/" + name + ".log"), lf;
        if (std::string(name) != "TarvelW.exe-W1") {  // that one writes LF alone
            ASSERT_NE(text.find("\r\n"), std::string::npos) << name;
        }
        for (char ch : text)
            if (ch != '\r') lf += ch;
        WriteFile(dir + "/lf/" + name + ".log", lf);
    }
    ProgramResult fromLf = Judge(dir + "/lf");
    EXPECT_EQ(fromLf.status, 0) << fromLf.out;
    EXPECT_EQ(Line(fromLf.out, "verdict: "), Line(judged.out, "verdict: ")) << fromLf.out;

    // What is not a log of the programs is refused, and nothing is judged.
    WriteFile(dir + "/lf/TarvelO-O1.log", "Signature error\r\nnot a log\r\n");
    ProgramResult refused = Judge(dir + "/lf");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("tarvelrun: --judge: " + dir +
                               "/lf/TarvelO-O1.log is not a log of TarvelD, TarvelO or TarvelW\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("verdict:"), std::string::npos) << refused.out;
}

TEST_F(WineThroughTarvelrun, LinuxAndWineCopiesOnMountsThatKeepLocksApartFailAndTheirLogsJudgeTheSame) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    std::string backing = dir + "/backing";
    mkdir(backing.c_str(), 0755);
    // A test file made beforehand: on mounts without shared locks two
    // copies making it at once would each find it half made.
    WriteFile(backing + "/T.LCK", ReferenceFile(false));
    std::string linuxSide = Mount(backing, "m1"), wineSide = Mount(backing, "m2");
    ProgramResult run =
        TarvelRun({"TarvelD:" + linuxSide + "/T.LCK", "TarvelO:" + linuxSide + "/T.LCK",
                   "TarvelD.exe:" + wineSide + "/T.LCK", "TarvelW.exe:" + wineSide + "/T.LCK"},
                  dir + "/logs", 8);
    EXPECT_EQ(run.status, 1) << run.out;
    std::string ran = Line(run.out, "verdict: LOCKING FAILED: ");
    ASSERT_NE(ran, "") << run.out;
    RecordProperty("run_verdict", ran);
    json doc = Json(dir + "/logs.json");
    ASSERT_TRUE(doc.is_object()) << run.out;

    ProgramResult judged = Judge(dir + "/logs");
    EXPECT_EQ(judged.status, 1) << judged.out;
    std::string said = Line(judged.out, "verdict: LOCKING FAILED: ");
    ASSERT_NE(said, "") << judged.out;
    RecordProperty("judge_verdict", said);
    json judgedDoc = Json(dir + "/logs.judged.json");
    ASSERT_TRUE(judgedDoc.is_object()) << judged.out;
    ExpectTheSameOnWindows(judged, dir + "/logs");
    std::map<std::string, long long> fromRun = CopySigns(doc), fromLogs = CopySigns(judgedDoc);
    EXPECT_FALSE(fromLogs.empty()) << judged.out;
    EXPECT_EQ(fromLogs, fromRun) << run.out << judged.out;
}

}  // namespace
