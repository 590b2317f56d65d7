// What only the FLTK backend can tell: how the dialogs it drew fit their
// font. For the tests that look at a real dialog on a display.
#ifndef TARVEL_OS_WIN16_FLTK_H
#define TARVEL_OS_WIN16_FLTK_H

#include <string>

#include "os/win16/win16.h"

// The dialog's texts, check boxes and buttons whose text is wider than its
// control in the font it is drawn with, one line each ("ID "TEXT": needs N,
// has M pixels"), or "" when every text fits.
std::string FltkClippedTexts(HWND dialog);

#endif
