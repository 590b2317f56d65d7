// The three renderings of the counters: the console screen, the window text
// and the statistics block at the end of the log.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/counters.h"
#include "log/forms.h"
#include "log/log.h"
#include "platform/services.h"

static double ElapsedMinutes(time_t startTime) { return difftime(CalendarTime(), startTime) / 60.0; }

void ScreenReport(int running, time_t startTime) {
    ClearScreen();
    double minutes = ElapsedMinutes(startTime);
    if (running) {
        printf("%s%s%s  %s\n", logSetup.programToken, logSetup.versionText, logSetup.revisionToken,
               logSetup.copyrightLine);
        printf("Press any key to terminate. \n\n");
    } else {
        printf("\nLock testing has ended. \n\n");
    }
    printf("Signature: \"%s\"\t\t\t", logSetup.signature);
    printf("Elapsed time %6.2f minutes \n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++) printf("%s%ld \n", counterTable[i].label, (long)*counterValue[i]);
    (void)fflush(stdout);  // a screen that cannot be written has no one to tell
}

void EndTest(time_t startTime) {
    double minutes = ElapsedMinutes(startTime);
    FILE* log = OpenLogFile();
    if (log == NULL) return;
    // A failed write marks the stream, and CloseLogFile tells of it.
    (void)fprintf(log, "\nSignature: \"%s\"\n", logSetup.signature);
    (void)fprintf(log, "Elapsed time %6.2f minutes\n", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++)
        (void)fprintf(log, "%s%ld\n", counterTable[i].label, (long)*counterValue[i]);
    (void)fputc('\n', log);
    logForms->endOfBlock(log);
    CloseLogFile(log);
}

// The console programs' end line is an event line of their own.
void EndOfBlockConsole(FILE*) {}

void EndOfBlockWindowed(FILE* log) {
    (void)fprintf(log, "%s %s %s END\n", logSetup.programToken, logSetup.versionText, logSetup.revisionToken);
}

// A line of the window, cut at its width on purpose: the window shows 80
// characters.
[[gnu::format(printf, 2, 3)]] static void WindowLine(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The analyzer loses va_start's state in a function with a format
    // attribute, which the compiler's format checks need.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)vsnprintf(windowText[line], WINDOW_LINE_SIZE, format, args);
    va_end(args);
}

void Report(time_t startTime) {
    memset(windowText, 0, sizeof windowText);
    double minutes = ElapsedMinutes(startTime);
    WindowLine(0, "%s  %s  %s", logSetup.programToken, logSetup.versionText, logSetup.revisionToken);
    WindowLine(1, "%s", logSetup.copyrightLine);
    WindowLine(2, "Signature: \"%s\"", logSetup.signature);
    WindowLine(3, "Elapsed time %6.2f minutes", minutes);
    for (int i = 0; i < COUNTER_COUNT; i++)
        WindowLine(5 + i, "%s%ld", counterTable[i].label, (long)*counterValue[i]);
    if (logSetup.repaintWindow != NULL) logSetup.repaintWindow();
}
