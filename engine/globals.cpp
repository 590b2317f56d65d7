// The settings, the per-cycle flags and the reference data.
#include "engine/engine.h"

const ProgramDescriptor* program;

char workstatID[34];
char gTestFileName[256];
char gLogFileName[256];
int32_t testSecondLock;
int32_t forceRandomErrors;

int16_t generateLockError;
int16_t generateSignatureError;

char fileData[RECORD_COUNT][RECORD_SIZE + 1];

void InitializeFileData(void) {
    for (int k = 0; k < RECORD_COUNT; k++) {
        for (int j = 0; j < RECORD_SIZE; j++) fileData[k][j] = (char)(k + j + 32);
        fileData[k][RECORD_SIZE] = 0;
    }
}
