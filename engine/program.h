// What makes one program of the three: its identity texts, its flavour and
// the few hooks through which the engine reaches its front-end. The
// front-end hands its descriptor to SetProgram before anything else runs.
#ifndef TARVEL_ENGINE_PROGRAM_H
#define TARVEL_ENGINE_PROGRAM_H

#include <cstdint>

#include "engine/signature.h"

enum { FLAVOUR_CONSOLE = 0, FLAVOUR_WINDOWED = 1 };

struct ProgramDescriptor {
    const char* programToken;   // "TarvelD " / "TarvelO " / "TarvelW"
    const char* versionText;    // "v1.10 " console, "v1.10" windowed
    const char* revisionToken;  // "Revision 13 " / "Revision 2 " / "Revision 1"
    const char* idPrefix;       // "DOS" / "OS2" / "WIN"
    const char* copyrightLine;  // the maker's line in the reports
    int flavour;
    // DBVersionError's warning: shows it, waits for the user, ends the
    // program with exit code 1. Never returns.
    void (*versionWarning)(void);
    // Windowed: what a cycle does after a failed validation (close the
    // main window). Unused by the console programs.
    void (*validationFailed)(void);
    // Windowed: repaint the whole main window (after Report or ErrorMsg).
    void (*repaintWindow)(void);
};

extern const ProgramDescriptor* program;

// Points `program` at `descriptor` and gives the log what it writes with: the
// log path, the signature and the identity texts.
void SetProgram(const ProgramDescriptor* descriptor);

inline bool IsWindowed() { return program->flavour == FLAVOUR_WINDOWED; }

#endif
