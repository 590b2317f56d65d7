// --report: the page is whole and self-contained, escapes what users typed,
// carries both plots inline, says so when it cannot draw them, and shows in
// a real browser (headless Chromium, screenshot in build/artifacts).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/results/run_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/tarvelrun/plots.h"
#include "tools/verdict/report.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// No src= or href= (any case, blanks around '=') but to a place in the page
// itself ("#...").
bool FetchesNothing(const std::string& page) {
    std::string lower;
    for (unsigned char c : page) lower += (char)tolower(c);
    for (const char* attr : {"src", "href"})
        for (size_t at = lower.find(attr); at != std::string::npos; at = lower.find(attr, at + 1)) {
            size_t i = at + strlen(attr);
            while (i < lower.size() && isspace((unsigned char)lower[i])) i++;
            if (i >= lower.size() || lower[i] != '=') continue;
            i++;
            while (i < lower.size() && isspace((unsigned char)lower[i])) i++;
            if (i + 1 < lower.size() && (lower[i] == '"' || lower[i] == '\'') && lower[i + 1] != '#') {
                ADD_FAILURE() << "the page fetches: " << page.substr(at, 80);
                return false;
            }
        }
    return true;
}

bool HaveProgram(const char* name) { return RunShell(std::string("command -v ") + name, 10).status == 0; }

class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.c_str()), 0);  // a backtick that ran would leave PWNED here
    }
    // Out of the folder before it goes.
    void TearDown() override {
        if (chdir("/") != 0) perror("chdir /");
    }
    TempDir tmp{"tarvel-results-report"};
    std::string dir = tmp.path;
};

TEST_F(Report, ThePageIsSelfContainedWithBothPlotsAndEscapesWhatUsersTyped) {
    if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    std::string error;
    ASSERT_TRUE(WriteRunReport(FixtureRun(), dir + "/rep", DrawWithGnuplot, &error)) << error;
    std::string page = Read(dir + "/rep/report.html");

    EXPECT_EQ(Count(page, "<svg"), 2u);
    EXPECT_EQ(Count(page, "<?xml"), 0u) << "the SVG prologs do not belong inside HTML";
    EXPECT_EQ(Count(page, "<script"), 0u);
    // Nothing to fetch: no source, link or style from outside the page.
    EXPECT_TRUE(FetchesNothing(page));
    EXPECT_EQ(Count(page, "<link"), 0u);

    EXPECT_NE(page.find("locking: BROKEN: 3 unexpected signatures"), std::string::npos);
    EXPECT_NE(page.find("data coherence: BROKEN: 4 stale reads"), std::string::npos);
    EXPECT_NE(page.find("class=\"verdict broken\""), std::string::npos);
    EXPECT_EQ(page.find(HostileId()), std::string::npos) << "an ID goes into the page escaped";
    EXPECT_NE(page.find("OS2&lt;b&gt;&quot;q&#39;&amp;`touch PWNED`"), std::string::npos);
    EXPECT_NE(access("PWNED", F_OK), 0) << "something ran what was in an ID";
    // In the plots, the legend and the rows name every workstation and probe.
    for (const char* name : {"DOSD1", "OS2&lt;b", "WINW1 @lab2", "probe here", "probe lab2"})
        EXPECT_NE(page.find(name), std::string::npos) << name;
    for (const char* sign : {"unexpected signatures", "misplaced signatures", "passing 2nd locks",
                             "readback verify errors", "stale or damaged reads"})
        EXPECT_NE(page.find(sign), std::string::npos) << sign;

    struct stat st;
    std::string left = Read(dir + "/rep/report.html.tmp" + std::to_string(getpid()));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(RunProgram({"/bin/ls", "-A", dir + "/rep"}, "", 10).out, "report.html\n")
        << "the plots' working files are gone";
    EXPECT_EQ(stat((dir + "/rep").c_str(), &st), 0);
}

TEST_F(Report, WithoutGnuplotThePageIsStillWrittenAndSaysWhy) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
    std::string error;
    bool ok = WriteRunReport(FixtureRun(), dir, DrawWithGnuplot, &error);
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "the report has no plots: gnuplot is not installed (Debian: gnuplot-nox)");
    std::string page = Read(dir + "/report.html");
    EXPECT_NE(page.find("Plots missing: gnuplot is not installed"), std::string::npos);
    EXPECT_NE(page.find("locking: BROKEN"), std::string::npos);
    EXPECT_EQ(Count(page, "<svg"), 0u);
}

TEST_F(Report, AFolderThatCannotBeMadeOrIsAFileIsNamed) {
    std::string error;
    EXPECT_FALSE(WriteRunReport(FixtureRun(), dir + "/a/b", DrawWithGnuplot, &error));
    EXPECT_NE(error.find("cannot make the report folder " + dir + "/a/b"), std::string::npos) << error;
    std::ofstream(dir + "/file") << "x";
    EXPECT_FALSE(WriteRunReport(FixtureRun(), dir + "/file", DrawWithGnuplot, &error));
    EXPECT_EQ(error, dir + "/file is not a folder");
}

TEST_F(Report, ARunWithNoReadingsAndNoProbeStillDrawsItsTimeLine) {
    if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    RunResult run = FixtureRun();
    for (CopyResult& c : run.copies) c.samples.clear();
    run.probe = ProbeRun();
    run.verdict.lines = {"no sign of broken locking in 1 cycles"};
    run.exitStatus = EXIT_CLEAN;
    std::string error;
    ASSERT_TRUE(WriteRunReport(run, dir, DrawWithGnuplot, &error)) << error;
    std::string page = Read(dir + "/report.html");
    EXPECT_EQ(Count(page, "<svg"), 1u);
    EXPECT_NE(page.find("No copy has per-second readings"), std::string::npos);
    EXPECT_NE(page.find("The probe was not run"), std::string::npos);

    run.probe.enabled = true;
    run.probe.problem = "the side file cannot be made on lab2";
    ASSERT_TRUE(WriteRunReport(run, dir, DrawWithGnuplot, &error)) << error;
    page = Read(dir + "/report.html");
    EXPECT_NE(page.find("No probe gave a result: the side file cannot be made on lab2. Data coherence was "
                        "not checked."),
              std::string::npos);
    EXPECT_NE(page.find("class=\"verdict clean\""), std::string::npos);
}

// A second without a reading breaks the copy's line; a copy without
// readings is named in the legend and under the plot instead of vanishing;
// a sign already in the first reading has its mark where the table puts the
// first sign.
TEST_F(Report, TheRatesBreakAtAMissingReadingAndACopyWithoutReadingsIsNamed) {
    RunResult run = FixtureRun();
    std::vector<ScreenSample>& d1 = run.copies[0].samples;      // readings at -0.2, 0.8, 1.8, ...
    d1.erase(d1.begin() + 4);                                   // none at 3.8 s
    for (ScreenSample& s : d1) s.counters[CNT_UNEXPECTED] = 1;  // seen from the first reading on
    ScreenSample last = d1.back();                              // and one a moment after the last, at the end
    last.t += 0.05;
    last.counters[CNT_LOOPS] += 40;
    d1.push_back(last);
    PlotData d = MakePlotData(run);

    EXPECT_EQ(d.rateBlocks, 2);
    size_t block = d.rates.find("\"DOSD1\"\n");
    ASSERT_NE(block, std::string::npos) << d.rates;
    std::string mine = d.rates.substr(block, d.rates.find("\n\n\n", block) - block);
    EXPECT_NE(mine.find("2.800 2400.000\n\n4.800 2400.000\n"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("\n\n", mine.find("4.800")), std::string::npos) << "one break only: " << mine;
    EXPECT_EQ(mine.find("19.850"), std::string::npos) << "no rate over 0.05 s: " << mine;

    ASSERT_EQ(d.withoutReadings.size(), 1u);
    EXPECT_EQ(d.withoutReadings[0], "WINW1 @lab2: no per-second readings (TarvelW has no running screen)");

    // The first reading is before the clock started: its mark is at 0 s,
    // and no later reading marks again, the counter did not rise.
    EXPECT_EQ(d.signs[0].find("0.000 0.76\n"), 0u) << d.signs[0];
    EXPECT_EQ(Count(d.signs[0], " 0.76\n"), 1u) << d.signs[0];

    if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    std::string error;
    ASSERT_TRUE(WriteRunReport(run, dir, DrawWithGnuplot, &error)) << error;
    std::string page = Read(dir + "/report.html");
    // In the rate plot's legend and in the note under it.
    EXPECT_EQ(Count(page, "WINW1 @lab2: no per-second readings (TarvelW has no running screen)"), 2u);
    EXPECT_NE(page.find("The line breaks where a second has no reading"), std::string::npos);
}

// Copies that take the lock in turns count 50 cycles one second and 500
// the next on a share that works: the plot gives their speed over a few
// seconds, not a zig-zag from 50 to 500, and starts its average again
// after a gap.
TEST_F(Report, TheRatesOfCopiesTakingTurnsAreAveragedAndAGapStillBreaksTheLine) {
    RunResult run = FixtureRun();
    std::vector<ScreenSample>& s = run.copies[0].samples;
    s.resize(12);
    long long loops = 0;
    for (size_t k = 0; k < s.size(); k++) {
        s[k].t = (double)k + (k >= 8 ? 2 : 0);  // no reading at 8 and 9 s
        if (k > 0) loops += k % 2 ? 50 : 500;
        s[k].counters[CNT_LOOPS] = loops;
    }
    PlotData d = MakePlotData(run);
    size_t block = d.rates.find("\"DOSD1\"\n");
    ASSERT_NE(block, std::string::npos) << d.rates;
    std::string mine = d.rates.substr(block, d.rates.find("\n\n\n", block) - block);
    // Each second alone would swing between 50 and 500.
    std::istringstream in(mine.substr(mine.find('\n') + 1));
    double t, rate;
    while (in >> t >> rate)
        if (t >= 5 && t <= 7) {
            EXPECT_TRUE(rate > 200 && rate < 350) << t << " s: " << rate << "\n" << mine;
        }
    struct {
        const char* point;
        const char* why;
    } points[] = {
        {"\n1.000 50.000\n", "the first second alone"},
        {"\n7.000 230.000\n\n10.000 166.667\n", "the line breaks at the gap"},
        {"\n11.000 137.500\n", "the average from the reading before the gap on"},
    };
    for (const auto& p : points) EXPECT_NE(mine.find(p.point), std::string::npos) << p.why << "\n" << mine;
}

// Every sign the verdict names has its place on the page: the probes' lost
// locks, overlaps and double holders on their rows of the time line, the
// data-coherence table's lost updates and lost locks, the file systems, the
// settings as the copies had them, and --strict where it made the exit 3.
TEST_F(Report, ThePageShowsEverySignAndWhatMadeTheExitStatus) {
    RunResult run = FixtureRun();
    ProbeHost& lab2 = run.probe.hosts[1];
    lab2.lostLocks = 2;
    lab2.firstLostLock = 7.5;
    lab2.lostLockLine = "lock of lab2 lost after 2.0 s, granted to here";
    lab2.overlaps = 1;
    lab2.firstOverlap = 8.25;
    lab2.fsType = "nfs4";
    lab2.mountSource = "srv:/export";
    run.probe.lostLocks = 2;
    run.probe.firstLostLock = 7.5;
    run.probe.overlaps = 1;
    run.probe.firstLost = 9.5;
    run.probe.twiceWritten = {{"here", "lab2", 149}};
    run.verdict.doubleHolders = {"here and lab2 held the lock at once: both wrote increment 149"};
    run.copies[2].testPath = "/mnt/other/T.LCK";
    PlotData d = MakePlotData(run);
    // Rows: three copies, then the probes here (4) and lab2 (5).
    EXPECT_EQ(d.signs[5], "7.500 4.84\n") << "lab2's lost lock";
    EXPECT_EQ(d.signs[6], "8.250 5.16\n") << "lab2's overlap";
    EXPECT_EQ(d.signs[7], "9.500 4.30\n9.500 5.30\n") << "both holders";

    std::string error;
    if (!WriteRunReport(run, dir, DrawWithGnuplot, &error)) {
        EXPECT_EQ(error.rfind(kReportWithoutPlots, 0), 0u) << error;
    }
    std::string page = Read(dir + "/report.html");
    for (const char* shown : {
             "<th>lost updates</th><th>lost locks</th><th>overlaps</th>",
             "<td class=\"n\">2</td><td class=\"n\">1</td><td class=\"n\">-</td><td class=\"n\">7.500</td>"
             "<td>lock of lab2 lost after 2.0 s, granted to here</td>",
             "<tr class=\"total\"><td>all</td><td></td><td class=\"n\">9200</td><td class=\"n\">4</td><td "
             "class=\"n\">0</td><td class=\"n\">0</td><td class=\"n\">100</td><td class=\"n\">2</td>",
             "file system: lab2 /mnt/share: nfs4 from srv:/export",
             "DOSD1: /mnt/share/LOCKTST.LCK<br>",
             "WINW1 @lab2: /mnt/other/T.LCK</td>",
         }) {
        SCOPED_TRACE(shown);
        EXPECT_NE(page.find(shown), std::string::npos);
    }
    EXPECT_EQ(page.find("(--strict: a starved copy makes the run incomplete)"), std::string::npos);

    run.exitStatus = EXIT_INCOMPLETE;
    run.settings.strict = true;
    run.verdict.starved = {"DOSD1 was barely tested: 3 handovers"};
    if (!WriteRunReport(run, dir, DrawWithGnuplot, &error)) {
        EXPECT_EQ(error.rfind(kReportWithoutPlots, 0), 0u) << error;
    }
    page = Read(dir + "/report.html");
    EXPECT_NE(page.find("exit status 3 (--strict: a starved copy makes the run incomplete)</div>"),
              std::string::npos);
}

// The page in a real browser: Chromium draws it, and the screenshot (kept in
// build/artifacts) must show more than a blank page.
TEST_F(Report, ChromiumRendersThePage) {
    if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    const char* chromium = HaveProgram("chromium")           ? "chromium"
                           : HaveProgram("chromium-browser") ? "chromium-browser"
                                                             : nullptr;
    if (!chromium) GTEST_SKIP() << "Chromium is not installed (Debian: chromium)";
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    std::string error;
    ASSERT_TRUE(WriteRunReport(FixtureRun(), dir, DrawWithGnuplot, &error)) << error;
    std::string shot = std::string(ARTIFACT_DIR) + "/report.png";
    mkdir(ARTIFACT_DIR, 0777);
    unlink(shot.c_str());
    ProgramResult browser =
        RunProgram({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--no-first-run", "--user-data-dir=" + dir + "/profile", "--window-size=1100,2000",
                    "--screenshot=" + shot, "file://" + dir + "/report.html"},
                   "", 50);
    ASSERT_EQ(browser.status, 0) << browser.out << browser.err;
    // Many colours: text, the verdict's box, the plots' lines and marks.
    ProgramResult colours = RunProgram({"convert", shot, "-format", "%k", "info:"}, "", 30);
    ASSERT_EQ(colours.status, 0) << colours.err;
    EXPECT_GT(atoi(colours.out.c_str()), 50) << shot;
    // The red of the unexpected signatures' marks is there (drawn by the
    // browser from the inline SVG).
    ProgramResult red = RunProgram({"convert", shot, "-fill", "black", "+opaque", "#d62728", "-fill", "white",
                                    "-opaque", "#d62728", "-format", "%[fx:mean*w*h]", "info:"},
                                   "", 30);
    ASSERT_EQ(red.status, 0) << red.err;
    EXPECT_GT(atof(red.out.c_str()), 20) << "no red marks in " << shot;
}

}  // namespace
