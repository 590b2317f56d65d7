// The settings, the per-cycle flags and the reference data.
#include "engine/engine.h"
#include "log/log.h"

// Holds the state the engine's procedures share, points the engine and log at one program's
// descriptor, and builds the records that validation compares against.
const ProgramDescriptor* program;

char workstatID[ID_PREFIX_LENGTH + ID_MAX + 1];
char gTestFileName[256];
char gLogFileName[256];
int32_t testSecondLock;
int32_t forceRandomErrors;

int16_t generateLockError;
int16_t generateSignatureError;

char fileData[RECORD_COUNT][RECORD_SIZE + 1];

void SetProgram(const ProgramDescriptor* descriptor) {
    program = descriptor;
    // LogInit copies this local struct, but its path and ID members point at the global arrays, so
    // text filled in later still reaches the log.
    LogSetup setup = {
        gLogFileName,
        workstatID,
        descriptor->programToken,
        descriptor->versionText,
        descriptor->revisionToken,
        descriptor->copyrightLine,
        descriptor->flavour == FLAVOUR_WINDOWED,
        descriptor->repaintWindow,
    };
    LogInit(&setup);
}

void InitializeFileData(void) {
    for (int k = 0; k < RECORD_COUNT; k++) {
        // Each record is the previous one shifted by one: record 0 starts at 32, record 1 at 33,
        // and the last byte of record 25 is 25 + 79 + 32 = 136.
        for (int j = 0; j < RECORD_SIZE; j++) fileData[k][j] = (char)(k + j + 32);
        fileData[k][RECORD_SIZE] = 0;
    }
}
