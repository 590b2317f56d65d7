// The three renderings of the counters: the console screen, the window text
// and the statistics block at the end of the log.
#include <cstdio>
#include <cstring>

#include "log/counters.h"
#include "log/forms.h"
#include "log/log.h"
#include "platform/services.h"

static double ElapsedMinutes(time_t startTime) {
    return difftime(CalendarTime(), startTime) / 60.0;
}

void ScreenReport(int running, time_t startTime) {
    ClearScreen();
    double minutes = ElapsedMinutes(startTime);
    if (running) {
        printf("%s%s%s  %s\n", logSetup.programToken, logSetup.versionText,
               logSetup.revisionToken, logSetup.copyrightLine);
        printf("Press any key to terminate. \n\n");
    } else {
        printf("\nLock testing has ended. \n\n");
    }
    printf("Signature: \"%s\"\t\t\t", logSetup.signature);
    printf("Elapsed time %6.2f minutes \n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++) printf("%s%ld \n", counterTable[i].label, (long)*counterValue[i]);
    fflush(stdout);
}

void EndTest(time_t startTime) {
    double minutes = ElapsedMinutes(startTime);
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    fprintf(log, "\nSignature: \"%s\"\n", logSetup.signature);
    fprintf(log, "Elapsed time %6.2f minutes\n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++) fprintf(log, "%s%ld\n", counterTable[i].label, (long)*counterValue[i]);
    fputc('\n', log);
    logForms->endOfBlock(log);
    CloseLogFile(log);
}

// The console programs' end line is an event line of their own.
void EndOfBlockConsole(FILE*) {}

void EndOfBlockWindowed(FILE* log) {
    fprintf(log, "%s %s %s END\n", logSetup.programToken, logSetup.versionText, logSetup.revisionToken);
}

void Report(time_t startTime) {
    memset(windowText, 0, sizeof windowText);
    double minutes = ElapsedMinutes(startTime);
    snprintf(windowText[0], WINDOW_LINE_SIZE, "%s  %s  %s", logSetup.programToken,
             logSetup.versionText, logSetup.revisionToken);
    snprintf(windowText[1], WINDOW_LINE_SIZE, "%s", logSetup.copyrightLine);
    snprintf(windowText[2], WINDOW_LINE_SIZE, "Signature: \"%s\"", logSetup.signature);
    snprintf(windowText[3], WINDOW_LINE_SIZE, "Elapsed time %6.2f minutes", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++)
        snprintf(windowText[5 + i], WINDOW_LINE_SIZE, "%s%ld", counterTable[i].label,
                 (long)*counterValue[i]);
    if (logSetup.repaintWindow != NULL) logSetup.repaintWindow();
}
