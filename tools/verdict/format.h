// printf's formats into a std::string of whatever length the text needs:
// the driver's numbers, times and lines, without a buffer to size and
// without a result to drop at every call.
#ifndef TARVEL_TOOLS_VERDICT_FORMAT_H
#define TARVEL_TOOLS_VERDICT_FORMAT_H

#include <cstdarg>
#include <cstdio>
#include <string>

__attribute__((format(printf, 1, 2))) inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n) + 1);
        n = vsnprintf(&out[0], out.size(), format, again);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    }
    // n < 0: an encoding error in a wide argument, which these formats never
    // take; the text is then empty.
    va_end(again);
    return out;
}

#endif
