// A copy's signature: its program's three-letter prefix and the workstation
// ID the user typed. The run driver checks the IDs it types and reads the
// signatures back in the test file against the same numbers, so they live
// here, apart from the engine's state.
#ifndef TARVEL_ENGINE_SIGNATURE_H
#define TARVEL_ENGINE_SIGNATURE_H

enum { ID_PREFIX_LENGTH = 3, ID_MAX = 30 };

#endif
