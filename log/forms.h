// Shared by the log's own files: the program's setup and the few forms in
// which the console and the windowed program differ, chosen once by LogInit
// so that no writer asks which program it serves.
#ifndef TARVEL_LOG_FORMS_H
#define TARVEL_LOG_FORMS_H

#include <cstdint>
#include <cstdio>

#include "log/log.h"

extern LogSetup logSetup;

struct LogForms {
    void (*showError)(const char* msg, int16_t fh, int32_t requested, int32_t received);
    void (*showOnScreen)(const char* text);
    void (*showSystemError)(const char* what);
    // What follows the counters' empty line in the statistics block.
    void (*endOfBlock)(FILE* log);
};
extern const LogForms* logForms;

void EndOfBlockConsole(FILE* log);
void EndOfBlockWindowed(FILE* log);

#endif
