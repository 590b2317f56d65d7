// The live line on the driver's terminal, rewritten about once a second:
// time gone and left, cycles so far and per second, the signs seen so far
// and the copies that stopped cycling. Only when standard output is a
// terminal: a file or a pipe gets the table alone.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"
#include "tools/verdict/format.h"

namespace {

std::string Grouped(long long n) {
    std::string s = std::to_string(n);
    for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
    return s;
}

bool Showing(Run& run) {
    if (run.terminal < 0) run.terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return !run.settings.quiet && run.terminal;
}

// The line is the terminal's alone: one that does not get there is drawn
// again a second later, and the table after it is written and checked on
// its own.
void Put(const std::string& text) {
    (void)fputs(text.c_str(), stdout);
    (void)fflush(stdout);
}

// Its screen showed no new cycle for three seconds, or it is gone.
bool NotCycling(const Copy& c) {
    if (c.phase == PH_DONE) return true;
    if (c.phase != PH_TESTING) return false;
    const std::vector<ScreenSample>& samples = c.r.samples;
    double now = Now();
    if (now - samples.back().t > 3) return true;
    for (size_t i = samples.size(); i-- > 0;) {
        if (now - samples[i].t < 3) continue;
        return samples[i].counters[CNT_LOOPS] == samples.back().counters[CNT_LOOPS];
    }
    return false;
}

struct Tally {
    long long total = 0, signs = 0;  // cycles and signs of broken locking so far
    std::string stopped;             // the copies not cycling
};

Tally TallyCopies(const Run& run) {
    Tally t;
    for (const Copy& c : run.copies) {
        if (c.r.samples.empty()) {
            if (c.phase == PH_DONE && c.testSince > 0)
                t.stopped += (t.stopped.empty() ? "" : " ") + c.r.signature;
            continue;
        }
        const ScreenSample& s = c.r.samples.back();
        t.total += s.counters[CNT_LOOPS];
        for (int k = 0; k < COUNTER_COUNT; k++)
            if (counterTable[k].brokenLocking) t.signs += s.counters[k];
        if (NotCycling(c)) t.stopped += (t.stopped.empty() ? "" : " ") + c.r.signature;
    }
    return t;
}

std::string ProgressLine(Run& run, const Tally& t) {
    double now = Now();
    std::string rate = "-";
    if (run.lastTotal >= 0 && now > run.lastAt)
        rate = Grouped((long long)(((double)t.total - run.lastTotal) / (now - run.lastAt)));
    run.lastTotal = (double)t.total;
    run.lastAt = now;
    double gone = RunTime(run);
    double left = run.settings.seconds - gone;
    std::string line =
        Format("%4.0fs, %s: %s cycles, %s/s, %lld signs%s%s%s", gone,
               run.endAsked > 0 ? "ending"
                                : (std::to_string((long long)(left < 0 ? 0 : left + 0.5)) + "s left").c_str(),
               Grouped(t.total).c_str(), rate.c_str(), t.signs,
               run.settings.forceErrors ? " (forced errors on)" : "",
               t.stopped.empty() ? "" : "; not cycling: ", t.stopped.c_str());
    // As the fixed line it replaces held it.
    if (line.size() > 511) line.resize(511);
    return line;
}

size_t TerminalWidth() {
    struct winsize ws = {};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
}

}  // namespace

void Note(Run& run, const std::string& text) {
    if (run.settings.quiet) return;
    ShowProgress(run, true);
    // A note that cannot be written changes nothing about the run.
    (void)fprintf(stderr, "tarvelrun: %s\n", text.c_str());
}

void ShowProgress(Run& run, bool final) {
    if (!Showing(run)) return;
    if (final) {
        if (run.progressShown) {
            Put("\r\033[K");
            run.progressShown = false;
            run.lastShown = 0;  // show again at once after a note
        }
        return;
    }
    if (run.start <= 0 || Now() - run.lastShown < 1) return;
    run.lastShown = Now();
    std::string text = ProgressLine(run, TallyCopies(run));
    size_t width = TerminalWidth();
    if (text.size() > width) text.resize(width);
    Put("\r\033[K" + text);
    run.progressShown = true;
}
