// TarvelW's three dialogs as the FLTK backend draws them on a display: in
// the font they are really drawn with, every text fits its control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "os/win16/fltk.h"
#include "tests/windows/x11_harness.h"
#include "windows/tarvelw.h"

namespace {

std::map<std::string, std::string> clipped;
const char* current;

BOOL CALLBACK Measure(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    clipped[current] = FltkClippedTexts(dialog);
    EndDialog(dialog, 1);
    return TRUE;
}

int PASCAL ShowEach(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    for (const char* name : {"AboutBox", "OptionsBox", "VersionErrorBox"}) {
        current = name;
        if (DialogBox(instance, name, 0, Measure) != 1) return 2;
    }
    return 0;
}

TEST(TarvelWDialogs, EveryTextFitsItsControlInTheFontItIsDrawnWith) {
    std::string display = StartXvfb("800x600x24");
    ASSERT_NE(display, "") << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    int status = Win16RunTask(ShowEach, &tarvelwResources);
    StopXvfb();
    ASSERT_EQ(status, 0);
    for (const char* name : {"AboutBox", "OptionsBox", "VersionErrorBox"}) {
        ASSERT_TRUE(clipped.count(name)) << name;
        EXPECT_EQ(clipped[name], "") << name;
    }
}

}  // namespace
