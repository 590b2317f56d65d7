// The calendar date, for the systems whose clock calls give it.
#include "os/host/host.h"
#include "os/host/syscalls.h"

#include <cstring>

int HostLocalDate(HostDate* date) {
    struct timespec now;
    struct tm tm;
    // Cleared first, so a failed clock read or conversion returns -1 with every field zero.
    std::memset(date, 0, sizeof *date);
    if (SysClockGettime(CLOCK_REALTIME, &now) != 0 || !SysLocaltime(&now.tv_sec, &tm)) return -1;
    date->day = tm.tm_mday;
    date->month = tm.tm_mon + 1;
    date->year = tm.tm_year + 1900;
    date->weekday = tm.tm_wday;
    // tm_gmtoff counts seconds east of UTC, so the sign flips: 3600 gives -60.
    date->minutesWest = static_cast<int>(-tm.tm_gmtoff / 60);
    return 0;
}

time_t HostCalendarTime(void) { return SysTime(nullptr); }

int64_t HostMonotonicMs(void) {
    struct timespec now = {0, 0};
    if (SysClockGettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    // Widened before multiplying to keep the product in 64 bits; 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
