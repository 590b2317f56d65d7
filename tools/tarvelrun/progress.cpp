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

namespace {

bool shown = false;
double lastShown = 0;
double lastTotal = -1;
double lastAt = 0;

std::string Grouped(long long n) {
    std::string s = std::to_string(n);
    for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
    return s;
}

}  // namespace

void ShowProgress(bool final) {
    static int terminal = -1;
    if (terminal < 0) terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    if (settings.quiet || !terminal) return;
    if (final) {
        if (shown) {
            fputs("\r\033[K", stdout);
            fflush(stdout);
            shown = false;
            lastShown = 0;  // show again at once after a note
        }
        return;
    }
    if (runStart <= 0 || Now() - lastShown < 1) return;
    lastShown = Now();
    long long total = 0, signs = 0;
    std::string stopped;
    for (Copy& c : copies) {
        if (c.r.samples.empty()) {
            if (c.phase == PH_DONE && c.testSince > 0) stopped += (stopped.empty() ? "" : " ") + c.r.signature;
            continue;
        }
        const ScreenSample& s = c.r.samples.back();
        total += s.counters[CNT_LOOPS];
        for (int k = 0; k < COUNTER_COUNT; k++)
            if (counterTable[k].brokenLocking) signs += s.counters[k];
        // No new cycle on its screen for three seconds, or gone.
        bool still = c.phase == PH_DONE;
        if (!still && c.phase == PH_TESTING) {
            double now = Now();
            still = now - c.r.samples.back().t > 3;
            for (size_t i = c.r.samples.size(); i-- > 0 && !still;) {
                if (now - c.r.samples[i].t < 3) continue;
                still = c.r.samples[i].counters[CNT_LOOPS] == s.counters[CNT_LOOPS];
                break;
            }
        }
        if (still) stopped += (stopped.empty() ? "" : " ") + c.r.signature;
    }
    double now = Now();
    std::string rate = "-";
    if (lastTotal >= 0 && now > lastAt) rate = Grouped((long long)((double)(total - lastTotal) / (now - lastAt)));
    lastTotal = (double)total;
    lastAt = now;
    double gone = RunTime();
    double left = settings.seconds - gone;
    char line[512];
    snprintf(line, sizeof line, "%4.0fs, %s: %s cycles, %s/s, %lld signs%s%s%s", gone,
             endAsked > 0 ? "ending" : (std::to_string((long long)(left < 0 ? 0 : left + 0.5)) + "s left").c_str(),
             Grouped(total).c_str(), rate.c_str(), signs, settings.forceErrors ? " (forced errors on)" : "",
             stopped.empty() ? "" : "; not cycling: ", stopped.c_str());
    struct winsize ws = {};
    size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    std::string text = line;
    if (text.size() > width) text = text.substr(0, width);
    fprintf(stdout, "\r\033[K%s", text.c_str());
    fflush(stdout);
    shown = true;
}
