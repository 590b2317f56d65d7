// The three renderings of the counters: the console screen, the window text
// and the statistics block at the end of the log.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/program.h"
#include "log/counters.h"
#include "log/log.h"
#include "platform/services.h"

static double ElapsedMinutes(time_t startTime) {
    return difftime(CalendarTime(), startTime) / 60.0;
}

void ScreenReport(int running, time_t startTime) {
    ClearScreen();
    double minutes = ElapsedMinutes(startTime);
    if (running) {
        printf("%s%s%s  %s\n", program->programToken, program->versionText,
               program->revisionToken, program->copyrightLine);
        printf("Press any key to terminate. \n\n");
    } else {
        printf("\nLock testing has ended. \n\n");
    }
    printf("Signature: \"%s\"\t\t\t", workstatID);
    printf("Elapsed time %6.2f minutes \n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++) printf("%s%ld \n", counterTable[i].label, (long)*counterValue[i]);
    fflush(stdout);
}

void EndTest(time_t startTime) {
    double minutes = ElapsedMinutes(startTime);
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    fprintf(log, "\nSignature: \"%s\"\n", workstatID);
    fprintf(log, "Elapsed time %6.2f minutes\n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++) fprintf(log, "%s%ld\n", counterTable[i].label, (long)*counterValue[i]);
    fputc('\n', log);
    if (IsWindowed())
        fprintf(log, "%s %s %s END\n", program->programToken, program->versionText,
                program->revisionToken);
    CloseLogFile(log);
}

void Report(time_t startTime) {
    memset(windowText, 0, sizeof windowText);
    double minutes = ElapsedMinutes(startTime);
    snprintf(windowText[0], WINDOW_LINE_SIZE, "%s  %s  %s", program->programToken,
             program->versionText, program->revisionToken);
    snprintf(windowText[1], WINDOW_LINE_SIZE, "%s", program->copyrightLine);
    snprintf(windowText[2], WINDOW_LINE_SIZE, "Signature: \"%s\"", workstatID);
    snprintf(windowText[3], WINDOW_LINE_SIZE, "Elapsed time %6.2f minutes", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++)
        snprintf(windowText[5 + i], WINDOW_LINE_SIZE, "%s%ld", counterTable[i].label,
                 (long)*counterValue[i]);
    if (program->repaintWindow != NULL) program->repaintWindow();
}
