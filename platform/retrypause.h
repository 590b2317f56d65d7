// The pause of a retrying seek or open, for the console programs' services.
// Such a call can give only its own result, so a write-out that failed in one
// of its pauses is kept (its errno) for the next flushbuffers, which every
// lock call begins with: the system reports such a failure only once.
#ifndef TARVEL_PLATFORM_RETRYPAUSE_H
#define TARVEL_PLATFORM_RETRYPAUSE_H

#include <cerrno>

#include "platform/services.h"

inline int unreportedFlush;

inline void PauseInRetry(void) {
    if (waitfretry() != 0 && unreportedFlush == 0) unreportedFlush = errno;
}

// The kept failure, told once: errno set to it, -1.
[[gnu::cold, gnu::noinline]] inline int TellUnreportedFlush(void) {
    errno = unreportedFlush;
    unreportedFlush = 0;
    return -1;
}

#endif
