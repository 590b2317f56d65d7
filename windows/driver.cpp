// The start of a test: the settings lines, the reference data, and the
// test file opened shared, or created when it does not exist.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"
#include "windows/tarvelw.h"

// Each line in full, however long the path: 255 characters and a label fit.
static void LogSetting(const char* format, const char* value) {
    char line[320];
    (void)snprintf(line, sizeof line, format, value);
    LogMsg(line);
}

enum { SHARE_TIMER_ID = 2, SHARE_TIMER_INTERVAL = 100 };

static void CALLBACK ShareWaitTick(HWND, UINT, UINT, DWORD) {}

// A copy that is making the test file holds it denied to everyone else for
// as long as it fills it: that refusal is waited out as a held lock is, with
// the same pause, as often as a lock is tried; any other refusal is the answer. The
// window's timer is not armed yet, so the pause has one of its own to keep
// messages coming.
static int16_t OpenTestFile(OFSTRUCT* lpOfBuff) {
    for (int attempt = 1;; attempt++) {
        int16_t fh =
            static_cast<int16_t>(OpenFile(gTestFileName, lpOfBuff, OF_READWRITE | OF_SHARE_DENY_NONE));
        if (fh != -1 || lpOfBuff->nErrCode != DOS_SHARING_VIOLATION || attempt == RETRY_ATTEMPTS) return fh;
        SetTimer(hWnd, SHARE_TIMER_ID, SHARE_TIMER_INTERVAL, ShareWaitTick);
        (void)waitfretry();  // TarvelW's pause writes nothing out, so it cannot fail
        KillTimer(hWnd, SHARE_TIMER_ID);
    }
}

char testFileTrouble[ERROR_TEXT_SIZE];

int16_t InitTest(void) {
    LogSetting("Lockfile name: %s", gTestFileName);
    LogSetting("Logfile name: %s", gLogFileName);
    LogSetting("Second lock testing: %s", testSecondLock ? "On" : "Off");
    LogSetting("Random error generation: %s", forceRandomErrors ? "On" : "Off");
    LogSetting("Workstation ID: %s", workstatID);

    InitializeFileData();
    if (forceRandomErrors) SeedRandom(static_cast<unsigned>(CalendarTime() & 0xFFFF));

    OFSTRUCT lpOfBuff;
    errorText[0] = 0;
    int16_t result = OpenTestFile(&lpOfBuff);
    if (result == -1) {
        if (lpOfBuff.nErrCode == DOS_FILE_NOT_FOUND) {
            result = MakeNewFile(gTestFileName);
            // Another copy may have made it at the same moment and so
            // refused our create: its file serves.
            if (result == -1) result = OpenTestFile(&lpOfBuff);
        } else {
            ErrorMsg(gTestFileName);
        }
    }
    if (result == -1) {
        // What the error line got, or else the last refusal: a file that
        // was made but could not be filled is gone again.
        if (errorText[0] != 0)
            (void)snprintf(testFileTrouble, sizeof testFileTrouble, "%s", errorText);
        else
            (void)snprintf(testFileTrouble, sizeof testFileTrouble, "%s: %s", strerror(errno), gTestFileName);
        char line[80];
        // Some 25 characters: never cut.
        (void)snprintf(line, sizeof line, "%s %s %s ABORTED", program->programToken, program->versionText,
                       program->revisionToken);
        LogMsg(line);
    }
    return result;
}
