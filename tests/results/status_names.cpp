// CopyStatusName as the driver defines it, for the results tests until
// they link the driver's own.
#include "tools/tarvelrun/run.h"

const char* CopyStatusName(CopyStatus status) {
    switch (status) {
        case COPY_CLEAN_END: return "clean-end";
        case COPY_NOT_STARTED: return "not-started";
        case COPY_START_FAILED: return "start-failed";
        case COPY_EXITED_EARLY: return "exited-early";
        case COPY_KILLED: return "killed";
        case COPY_NO_STATISTICS: return "no-statistics";
        case COPY_BAD_END: return "bad-end";
    }
    return "unknown";
}
