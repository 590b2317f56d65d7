// A display of the test's own (Xvfb) and a user at it (xdotool), for the
// tests that run the real TarvelW.
#ifndef TARVEL_TESTS_WINDOWS_X11_HARNESS_H
#define TARVEL_TESTS_WINDOWS_X11_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Starts Xvfb on a free display number of the tests' own range and waits
// until a client can use it; the display name, or "" when none could be had.
// `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
std::string StartXvfb(const std::string& screen = "1024x768x24");
// Stops it, by its PID.
void StopXvfb(void);
// Runs a command with the test's display; its standard output.
std::string Shell(const std::string& command);
// A visible window with this exact name that is not `other`; "" after a
// minute without one.
std::string WaitForWindow(const std::string& name, const std::string& other = "");
// Waits until the window is no longer shown; false after `seconds`.
bool WaitForWindowGone(const std::string& window, int seconds = 60);
// Keys (an xdotool command) for this window: with no window manager, the
// pointer is moved over it and it is given the focus first.
void Keys(const std::string& window, const std::string& keys);
// Waits for the child to exit; false after `seconds`.
bool WaitForExit(pid_t pid, int* status, int seconds);
// Starts TarvelW in `dir` on the test's display, with `home` as its HOME
// when one is given.
pid_t StartTarvelW(const std::string& dir, const std::string& home = "");
// Answers TarvelW's start-up as a user does: About OK; in each file dialog
// the name typed over the selected default (none typed: the default kept),
// Enter, and the create prompt answered yes if one comes; the ID typed, the
// boxes as `boxKeys` set them (both ticked unless told), OK. False when a
// window did not come.
bool AnswerStartUp(const std::string& id, const std::string& testFile = "", const std::string& logFile = "",
                   const std::string& boxKeys = "Tab space Tab space");
// Option Settings: the ID typed, then the keys for the boxes ("Tab space
// Tab space" ticks both), then Enter; true once the dialog has closed.
bool AnswerOptions(const std::string& id, const std::string& boxKeys);
// The X window class of a window ("instance", "class" as xprop shows it).
std::string WindowClass(const std::string& window);
// A screenshot of the window into `path`; false when none was written.
bool Screenshot(const std::string& window, const std::string& path);
// Of a screenshot's rectangle: the share of pixels that are not white.
double InkIn(const std::string& path, int x, int y, int width, int height);
// How many pixels of the rectangle differ between two screenshots.
long PixelsDiffering(const std::string& a, const std::string& b, int x, int y, int width, int height);
// Opens a menu with its key and picks an item with its key, once the menu
// is up. False when it did not open.
bool PickFromMenu(const std::string& window, const std::string& menuKey, const std::string& itemKey);
// Ends the child if it is still there, by its PID.
void KillChild(pid_t pid);

#endif
