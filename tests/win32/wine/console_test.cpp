// TarvelD.exe and TarvelO.exe under Wine, typed at through a terminal as a
// user would: the questions, the running screen, the final screen and the
// log byte for byte as the Linux programs give them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>

#include "log/counters.h"
#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/wine/wine_harness.h"

namespace {

// Wine starts a program in a second or two; generous for a busy 2-core
// machine.
constexpr int kWait = 60000;

struct WinFlavour {
    const char* name;
    const char* exe;  // in the Windows build
    const ConsoleFlavour& linux;
};
void PrintTo(const WinFlavour& f, std::ostream* os) { *os << f.name; }

const WinFlavour winD = {"TarvelD", "zip/TarvelD.exe", tarvelD};
const WinFlavour winO = {"TarvelO", "zip/TarvelO.exe", tarvelO};

const std::string& LoopsLabel() { return reportLabels[(size_t)CounterIndex("loopCount")]; }

class WineConsole : public ::testing::TestWithParam<WinFlavour> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    }
    void TearDown() override { KillWine(p); }
    void Start(bool screenOnTerminal = false) {
        ASSERT_TRUE(SpawnWine(p, Win64File(GetParam().exe), {}, dir, screenOnTerminal));
    }
    void Answer(const std::string& prompt, const std::string& keys) {
        ASSERT_TRUE(WaitForScreen(p, prompt, kWait, seen))
            << "waiting for: " << prompt << "\nscreen so far:\n"
            << p.output << "\nterminal:\n"
            << p.terminal;
        seen = p.output.find(prompt, seen) + prompt.size();
        TypeKeys(p, keys);
    }
    int ExitCode() {
        EXPECT_TRUE(WaitForEnd(p, kWait)) << p.output;
        EXPECT_TRUE(WIFEXITED(p.status)) << "status " << p.status;
        return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
    }
    // The log's lines before the statistics, as the Linux programs write them.
    std::string LogHead(const std::string& log) const {
        std::smatch m;
        static const std::regex line("File handle used for this test = ([0-9]+)\n");
        std::string handle = std::regex_search(log, m, line) ? m[1].str() : "?";
        return "<ts> " + std::string(GetParam().linux.identity) +
               "BEGIN\n"
               "<ts> Second lock testing is on.\n"
               "<ts> Random error generation is off.\n"
               "<ts> File handle used for this test = " +
               handle + "\n";
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    TempDir tmp{"tarvel-wine-console"};
    std::string dir = tmp.path;
    WineProgram p;
    size_t seen = 0;
};

// The log is typed as a name in the program's folder (the default, C:\,
// is the prefix's, which every copy shares); Enter at the rest, and a key
// typed ahead after the ID: exactly one cycle.
TEST_P(WineConsole, QuestionsOneCycleFinalScreenAndLogAsOnLinux) {
    const ConsoleFlavour& f = GetParam().linux;
    Start();
    ConsoleSettings settings;
    settings.logPath = "TARVEL.LOG";
    settings.id = "A";
    std::vector<ConsoleAnswer> answers = ConsoleAnswers(settings);
    for (ConsoleAnswer& a : answers) Answer(a.prompt, a.prompt == idPrompt ? a.keys + "q" : a.keys);
    ASSERT_EQ(ExitCode(), 0);

    std::string dialogue = Banner(f) + secondLockPrompt + "\n" + randomErrorPrompt + "\n" + logPrompt +
                           std::string(13, '\b') + "TARVEL.LOG\n" + testPrompt + "\n" + idPrompt + "A\n";
    ASSERT_EQ(p.output.substr(0, dialogue.size()), dialogue);
    std::string screen = Normalise(p.output);
    std::string final = FinalScreen(std::string(f.prefix) + "A", {{LoopsLabel(), 1}});
    ASSERT_GE(screen.size(), final.size());
    EXPECT_EQ(screen.substr(screen.size() - final.size()), final);

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    EXPECT_EQ(Normalise(log), LogHead(log) + FinalLogBlock(std::string(f.prefix) + "A", {{LoopsLabel(), 1}}) +
                                  "<ts> " + f.identity + "END\n");
    EXPECT_EQ(ReadFile(Path("LOCKTST.LCK")), ReferenceFile(false));
}

// The running screen in place, once a second, and the final block with
// every counter but the loops at 0.
TEST_P(WineConsole, RunningScreenAsOnLinux) {
    const ConsoleFlavour& f = GetParam().linux;
    Start();
    ConsoleSettings settings;
    settings.logPath = "TARVEL.LOG";
    settings.id = "LAB4";
    for (const ConsoleAnswer& a : ConsoleAnswers(settings)) Answer(a.prompt, a.keys);
    const std::string head = std::string(f.identity) +
                             "  Copyright (c) 2026 the Tarvel developers.\n"
                             "Press any key to terminate. \n\n"
                             "Signature: \"" +
                             f.prefix + "LAB4\"\t\t\tElapsed time ";
    ASSERT_TRUE(WaitForScreen(p, head, kWait, seen)) << p.output;
    ASSERT_TRUE(WaitForScreen(p, reportLabels.back(), kWait, p.output.find(head)));
    ASSERT_TRUE(WaitForScreen(p, " \n", kWait, p.output.rfind(reportLabels.back())));
    TypeKeys(p, "q");
    ASSERT_EQ(ExitCode(), 0);

    size_t start = p.output.find(head);
    std::string screen = Normalise(p.output.substr(start, p.output.find("\nLock testing") - start));
    static const std::regex loops("Number of loops                   = ([0-9]+) \n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, loops)) << screen;
    std::string expected = std::string(f.identity) +
                           "  Copyright (c) 2026 the Tarvel developers.\n"
                           "Press any key to terminate. \n\n"
                           "Signature: \"" +
                           f.prefix + "LAB4\"\t\t\tElapsed time # minutes \n";
    for (size_t i = 0; i < reportLabels.size(); i++)
        expected += reportLabels[i] + (i == 0 ? m[1].str() : "0") + " \n";
    EXPECT_EQ(screen.substr(0, expected.size()), expected);
    EXPECT_GT(std::stol(m[1].str()), 0);

    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    std::map<std::string, long> counters = LastLogCounters(log);
    EXPECT_GT(counters[LoopsLabel()], 0);
    EXPECT_EQ(Normalise(log), LogHead(log) + FinalLogBlock(std::string(f.prefix) + "LAB4", counters) +
                                  "<ts> " + f.identity + "END\n");
}

// With the screen on the console itself, Wine's console draws it through
// the console calls (cursor, blanking): the run and its log are the same,
// and the end is on the terminal.
TEST_P(WineConsole, ScreenOnTheConsole) {
    const ConsoleFlavour& f = GetParam().linux;
    Start(true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (PlainText(p.output).find("second locks? [y/n] y") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        Drain({&p}, 100);
    ASSERT_NE(PlainText(p.output).find("second locks? [y/n] y"), std::string::npos) << p.output;
    TypeKeys(p, "\r\r" + std::string(13, '\b') + "TARVEL.LOG\r\rA\rq");
    ASSERT_EQ(ExitCode(), 0) << p.output;
    std::string shown = PlainText(p.output);
    EXPECT_NE(shown.find("Lock testing has ended."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Have a nice day!!!!!"), std::string::npos) << shown;
    std::string log = LogText(ReadFile(Path("TARVEL.LOG")));
    EXPECT_EQ(Normalise(log), LogHead(log) + FinalLogBlock(std::string(f.prefix) + "A", {{LoopsLabel(), 1}}) +
                                  "<ts> " + f.identity + "END\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, WineConsole, ::testing::Values(winD, winO),
                         [](const ::testing::TestParamInfo<WinFlavour>& i) {
                             return std::string(i.param.name);
                         });

// The Windows build's own test programs, on a console: the host layer's
// tests, and the engine's cycle on each console platform with the layer's
// calls replaced underneath.
struct WinTestProgram {
    const char* exe;
    int tests;
};
void PrintTo(const WinTestProgram& t, std::ostream* os) { *os << t.exe; }
class WineTestPrograms : public ::testing::TestWithParam<WinTestProgram> {};

TEST_P(WineTestPrograms, Pass) {
    ASSERT_FALSE(WinePrefix().empty()) << "no Wine prefix: the win32 fixture did not run";
    TempDir tmp("tarvel-wine-programs");
    std::string dir = tmp.path;
    WineProgram p;
    ASSERT_TRUE(SpawnWine(p, Win64File(GetParam().exe), {}, dir));
    ASSERT_TRUE(WaitForEnd(p, 120000)) << p.output;
    std::cout << p.output;
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.output << p.terminal;
    EXPECT_EQ(p.output.find("SKIPPED"), std::string::npos) << "every case runs on a console";
    EXPECT_NE(p.output.find("[  PASSED  ] " + std::to_string(GetParam().tests) + " tests."),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Win32, WineTestPrograms,
                         ::testing::Values(WinTestProgram{"tests/win32/win32_host_tests.exe", 11},
                                           WinTestProgram{"tests/win32/win32_dos_cycle_tests.exe", 4},
                                           WinTestProgram{"tests/win32/win32_os2_cycle_tests.exe", 4}),
                         [](const ::testing::TestParamInfo<WinTestProgram>& i) {
                             std::string name = i.param.exe + 12;  // after "tests/win32/"
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
