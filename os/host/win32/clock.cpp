// The clock and the date on Windows: the local time of day from
// GetLocalTime, the zone from GetTimeZoneInformation.
#include "os/host/host.h"
#include "os/host/win32/syscalls.h"

#include <cstring>

int HostLocalDate(HostDate* date) {
    std::memset(date, 0, sizeof *date);
    SYSTEMTIME now;
    SysGetLocalTime(&now);
    TIME_ZONE_INFORMATION zone;
    DWORD which = SysGetTimeZoneInformation(&zone);
    if (which == TIME_ZONE_ID_INVALID) return -1;
    long bias = zone.Bias;
    if (which == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    else if (which == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    date->day = now.wDay;
    date->month = now.wMonth;
    date->year = now.wYear;
    date->weekday = now.wDayOfWeek;
    date->minutesWest = static_cast<int>(bias);
    return 0;
}

time_t HostCalendarTime(void) { return SysTime(nullptr); }
