// The three renderings of the counters: the console screen, the window text
// and the statistics block at the end of the log.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/program.h"
#include "log/log.h"
#include "platform/services.h"

struct ReportLine {
    const char* label;
    const int32_t* counter;
};

static const ReportLine reportLines[20] = {
    {"Number of loops                   = ", &loopCount},
    {"Number of file repair errors      = ", &repairFileError},
    {"Number of lock contentions        = ", &lockContention},
    {"Number of spin locks              = ", &spinLock},
    {"Number of passing 2nd locks       = ", &secondLockError},
    {"Number of forced lock failures    = ", &forcedLockError},
    {"Number of unlock errors           = ", &unlockError},
    {"Number of spin unlocks            = ", &spinUnLock},
    {"Number of unexpected signatures   = ", &unexpectedSignature},
    {"Number of forced signature errors = ", &forcedSignatureError},
    {"Number of misplaced signatures    = ", &misplacedSignature},
    {"Number of seek errors             = ", &seekError},
    {"Number of seek location errors    = ", &seekLocationError},
    {"Number of write errors            = ", &writeError},
    {"  ... while writing signature         = ", &signatureWriteFailed},
    {"  ... while restoring original data   = ", &restoreWriteFailed},
    {"Number of write size errors       = ", &writeSizeError},
    {"Number of read errors             = ", &readError},
    {"Number of read size errors        = ", &readSizeError},
    {"Number of readback verify errors  = ", &readbackCheckError},
};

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
    for (const ReportLine& line : reportLines) printf("%s%ld \n", line.label, (long)*line.counter);
    fflush(stdout);
}

void EndTest(time_t startTime) {
    double minutes = ElapsedMinutes(startTime);
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    fprintf(log, "\nSignature: \"%s\"\n", workstatID);
    fprintf(log, "Elapsed time %6.2f minutes\n", minutes);
    for (const ReportLine& line : reportLines) fprintf(log, "%s%ld\n", line.label, (long)*line.counter);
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
    for (int i = 0; i < 20; i++)
        snprintf(windowText[5 + i], WINDOW_LINE_SIZE, "%s%ld", reportLines[i].label,
                 (long)*reportLines[i].counter);
    if (program->repaintWindow != NULL) program->repaintWindow();
}
