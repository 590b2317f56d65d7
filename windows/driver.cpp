// The start of a test: the settings lines, the reference data, and the
// test file opened shared, or created when it does not exist.
#include <cstdio>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"
#include "windows/tarvelw.h"

// Each line in full, however long the path.
static void LogSetting(const char* format, const char* value) {
    char line[320];
    snprintf(line, sizeof line, format, value);
    LogMsg(line);
}

int16_t InitTest(void) {
    LogSetting("Lockfile name: %s", gTestFileName);
    LogSetting("Logfile name: %s", gLogFileName);
    LogSetting("Second lock testing: %s", testSecondLock ? "On" : "Off");
    LogSetting("Random error generation: %s", forceRandomErrors ? "On" : "Off");
    LogSetting("Workstation ID: %s", workstatID);

    InitializeFileData();
    if (forceRandomErrors) SeedRandom(static_cast<unsigned>(CalendarTime() & 0xFFFF));

    OFSTRUCT lpOfBuff;
    int16_t result =
        static_cast<int16_t>(OpenFile(gTestFileName, &lpOfBuff, OF_READWRITE | OF_SHARE_DENY_NONE));
    if (result == -1) {
        if (lpOfBuff.nErrCode == DOS_FILE_NOT_FOUND)
            result = MakeNewFile(gTestFileName);
        else
            ErrorMsg(gTestFileName);
    }
    if (result == -1) {
        char line[80];
        snprintf(line, sizeof line, "%s %s %s ABORTED", program->programToken,
                 program->versionText, program->revisionToken);
        LogMsg(line);
    }
    return result;
}
