// Dialogs laid out against the font Windows really draws them with. The
// templates give every text a width in dialog units that fitted the
// System font of Windows 3.1; today's dialog fonts are wider for some
// texts, and a static control cuts what does not fit. Each text that would
// be cut gets the width it needs, and the dialog grows with it.
#ifndef TARVEL_PLATFORM_WINDOWS_WIN32_FIT_H
#define TARVEL_PLATFORM_WINDOWS_WIN32_FIT_H

#include <windows.h>

#include <cstddef>

// Widens the dialog's texts, check boxes and buttons that their text does
// not fit, and the dialog where they then reach past its edge.
void FitDialogToTexts(HWND dialog);
// The controls whose text does not fit, one line each ("ID "TEXT": needs
// N, has M pixels"), into `out` (cut to its size); "" when all fit.
void ClippedTexts(HWND dialog, char* out, size_t size);

#endif
