// The program entry of TarvelD and TarvelO: banner, questions, start lines,
// opening or making the test file, the key-ended test loop and the final
// reports; and the console form of the version warning.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/console.h"
#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"

const char consoleCopyrightLine[] = "Copyright (c) 2026 the Tarvel developers.";
const char consoleRightsLine[] = "Free to use, copy and share.";

// Output goes to the screen now, before the next key is read; a screen that
// cannot be written has no one to tell.
static void ShowNow(void) { (void)fflush(stdout); }

// One start, abort or end line: the three identity texts run together (each
// ends in its own blank) and the word, some 30 characters.
static void LogIdentity(const char* word) {
    char line[80];
    (void)snprintf(line, sizeof line, "%s%s%s%s", program->programToken, program->versionText,
                   program->revisionToken, word);
    LogMsg(line);
}

// Set once the final screen is being shown: from there on a log failure
// is told once, after the END line, rather than in the middle of it.
static int ending;

// The abort code of a log that could not be written at the start: the
// code of a file that could not be opened.
enum { START_LOG_FAILED = 101 };

// A line of its own, outside the statistics screen's rows. It names the log
// as the user typed it, so scripts that run copies can tell which one.
static void ShowLogTrouble(void) {
    printf("\n*** Cannot write the log file %s: %s\n", gLogFileName, strerror(logWriteError));
    ShowNow();
}

static void LogFailedDuringTest(void) {
    if (!ending) ShowLogTrouble();
}

[[noreturn]] void ConsoleVersionWarning(void) {
    ClearScreen();
    // Copies started together on a share whose clients cache: one may meet
    // the file while another still fills it. Deleting it then, as the
    // warning below says, would take it from under that copy.
    if (versionRecordShort) {
        printf("\n\nThe test file ends before its version record: another workstation may\n");
        printf("still be filling it.  Wait a moment and start this program again; delete\n");
        printf("the file only if it stays short.\n");
    }
    printf("\n\n\n\nWARNING:\n\n");
    printf("The database file being used is not the correct version\n");
    printf("for this lock tester.  Check the version of all Tarvel\n");
    printf("programs and be sure you are using the latest version on\n");
    printf("all workstations.  Then delete the database file and\n");
    printf("restart the lock tester.\n\n");
    printf("NOTE: It is acceptable to use different revision numbers\n");
    printf("      as long as the version numbers are the same.\n\n");
    printf("Press any key to exit.\n");
    ShowNow();
    // The key only acknowledges the warning; it is left unread. The wait
    // may be long, so the processor is given away between two looks.
    while (KeyPressed() == 0) ReleaseTimeSlice();
    exit(1);
}

// The start lines. A log that cannot be written at the start (a missing
// folder, a read-only share) would lose the whole test's record: the line
// of its trouble has told why, the abort follows, and the test file is not
// touched. 0 then, else 1.
static int LogTheStart(void) {
    LogIdentity("BEGIN");
    LogMsg(testSecondLock ? "Second lock testing is on." : "Second lock testing is off.");
    LogMsg(forceRandomErrors ? "Random error generation is on." : "Random error generation is off.");
    if (logWriteError == 0) return 1;
    printf("\n*** Test Aborted.  Error #%d", START_LOG_FAILED);
    ShowNow();
    return 0;
}

// A user who types --help is answered, not asked the questions; every
// other word on the command line is left alone, as it always was.
int ConsoleHelp(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--help") != 0) return -1;
    // The token carries the space that follows it on the banner.
    int length = (int)strlen(program->programToken);
    while (length > 0 && program->programToken[length - 1] == ' ') length--;
    printf("Usage: %.*s\n", length, program->programToken);
    printf("Takes no arguments: asks for its settings, then tests until a key is pressed.\n");
    return 0;
}

int ConsoleMain(void) {
    printf("\nOrvesta file lock tester: %s%s%s\n\n", program->programToken, program->versionText,
           program->revisionToken);
    printf("%s\n", consoleCopyrightLine);
    printf("%s\n", consoleRightsLine);
    ShowNow();

    ending = 0;
    logWriteFailed = LogFailedDuringTest;
    AskSecondLocks(&testSecondLock);
    AskRandomErrors(&forceRandomErrors);
    AskLogFile(gLogFileName);
    AskTestFile(gTestFileName);
    GetSignatureId();

    time_t startTime = CalendarTime();
    time_t loopTime = startTime;

    if (!LogTheStart()) return 1;

    InitializeFileData();
    // Without forced errors no random number is drawn, so there is nothing
    // to seed.
    if (forceRandomErrors) SeedRandom((unsigned int)CalendarTime());

    int16_t fh = -1;
    int result = OpenFileShared(gTestFileName, &fh);
    if (result != 0) {
        // Only a missing file is made here; any other refusal (sharing,
        // access) must not be answered by emptying someone's file.
        if (errno == ENOENT) {
            result = MakeNewFile(gTestFileName, &fh);
            // A copy started at the same moment made the file first, and its
            // share modes refused ours: use the file it made (the shared
            // open waits until it has filled it).
            if ((result == 101 || result == 102) && OpenFileShared(gTestFileName, &fh) == 0) result = 0;
        } else {
            perror(gTestFileName);
        }
    }
    if (result != 0) {
        LogIdentity("ABORTED");
        printf("\n*** Test Aborted.  Error #%d", result);
        ShowNow();
        return 1;
    }
    LogMsgValue("File handle used for this test =", fh);

    // The key is looked at only between cycles and is left in the buffer,
    // so a key typed ahead still lets exactly one cycle run.
    for (;;) {
        TestBody(fh);
        if (difftime(CalendarTime(), loopTime) > 0.5) {
            ScreenReport(1, startTime);
            loopTime = CalendarTime();
        }
        if (KeyPressed() != 0) break;
    }

    CloseFile(fh);
    ending = 1;
    ScreenReport(0, startTime);
    EndTest(startTime);
    LogIdentity("END");
    // Told once more at the end, where it is seen; the exit code stays 0,
    // as the test itself ran.
    if (logWriteError != 0) ShowLogTrouble();
    printf("\nHave a nice day!!!!! \n");
    ShowNow();
    return 0;
}
