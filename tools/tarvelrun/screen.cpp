// The running screen of a console copy, read from its terminal as it comes:
// every complete screen report is one reading of the 20 counters, taken at
// the moment it arrived. These readings give the per-second loop counts and
// the time of a copy's first sign of broken locking (read-back errors write
// no time-stamped line in the log, so the screen is where their time shows).
#include <cstdlib>
#include <cstring>

#include "log/counters.h"
#include "tools/tarvelrun/driver.h"

namespace {

// The value after a label: digits (maybe a minus sign), then the blank and
// the line end every screen line has. -1: incomplete; -2: not a value.
int ValueAt(const std::string& text, size_t at, long long& value, size_t& lineEnd) {
    size_t i = at;
    if (i < text.size() && text[i] == '-') i++;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    if (i == text.size()) return -1;
    if (i == digits) return -2;
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) return text.size() - i > 8 ? -2 : -1;
    for (size_t k = i; k < nl; k++)
        if (text[k] != ' ' && text[k] != '\r') return -2;
    value = strtoll(text.c_str() + at, nullptr, 10);
    lineEnd = nl + 1;
    return 0;
}

}  // namespace

int ParseScreens(const std::string& text, size_t& from, std::vector<ScreenSample>& out, double t) {
    int found = 0;
    for (;;) {
        size_t start = text.find(counterTable[0].label, from);
        if (start == std::string::npos) return found;
        ScreenSample s;
        s.t = t;
        size_t at = start;
        bool complete = true, damaged = false;
        for (int k = 0; k < COUNTER_COUNT && complete && !damaged; k++) {
            const char* label = counterTable[k].label;
            size_t next = text.find(label, at);
            // Between two labels there is only the rest of a line.
            if (next == std::string::npos) {
                complete = false;
                break;
            }
            if (k > 0 && next != at) {
                damaged = true;
                break;
            }
            size_t end;
            int r = ValueAt(text, next + strlen(label), s.counters[k], end);
            if (r == -1)
                complete = false;
            else if (r == -2)
                damaged = true;
            else
                at = end;
        }
        if (!complete) return found;
        if (damaged) {
            from = start + 1;
            continue;
        }
        out.push_back(s);
        found++;
        from = at;
    }
}

void ReadScreens(Copy& c) {
    if (ParseScreens(c.proc.output, c.screenFrom, c.r.samples, Now()) > 0) c.sawScreen = true;
    // A long run writes a screen a second: keep what is still to be read.
    const size_t keep = 1u << 18;
    size_t done = std::min(c.screenFrom, c.from);
    if (c.proc.output.size() > 4 * keep && done > keep) {
        size_t cut = done - keep / 2;
        c.proc.output.erase(0, cut);
        c.screenFrom -= cut;
        c.from -= cut;
    }
}
