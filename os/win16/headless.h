// The scripted backend for tests: no display, a virtual clock that moves
// only while the task waits, and a user who follows a script. Linked only
// into test programs.
//
// The user acts when the task is idle (waiting for its next message), one
// step at a time, in order. A step naming a dialog waits until that dialog
// is the active one. What the user sees and hears (dialogs, choosers,
// prompts, beeps, painted text) goes to the transcript, one line each.
#ifndef TARVEL_OS_WIN16_HEADLESS_H
#define TARVEL_OS_WIN16_HEADLESS_H

#include <cstdio>

enum {
    HL_PRESS,    // click button `id`
    HL_TICK,     // click check box `id`
    HL_TYPE,     // select all of edit `id` and type `text`; the control takes what its limit allows
    HL_SETTEXT,  // another program sets the text of `id` with WM_SETTEXT (no limit)
    HL_ENTER,    // the Enter key in the active dialog
    HL_ESCAPE,   // the Escape key in the active dialog
    HL_CLOSE,    // the window manager's Close on the active dialog, else the main window
    HL_MENU,     // pick command `id` from the main window's menu
    HL_CHOOSE,   // in the Open dialog titled `dialog`: `text` typed into File Name over
                 // what is selected there ("" types nothing) and OK pressed; null: Cancel.
                 // The transcript gets "chooser "TITLE" in DIRECTORY name FILE-NAME-BOX".
    HL_ANSWER,   // the next yes/no prompt: `id` 1 for yes, 0 for no
    HL_WAIT,     // wait until fn() returns nonzero
    HL_CALL,     // call fn() once
    HL_PAINTED,  // write the main window's painted text to the transcript
    HL_FOCUS,    // give control `id` the keyboard (the Tab key, or a click on it)
    HL_PICK,     // click the item `text` of list `id` (a drop-down list: choose it)
    HL_OPEN,     // double-click the item `text` of list `id`
    HL_SHOWN,    // write what the active dialog's controls show to the transcript
};

// The template name of COMMDLG's Open dialog, for steps that wait for it.
#define HL_OPEN_DIALOG "FileOpen"

struct HeadlessStep {
    int action;
    const char* dialog;  // the dialog (template name) this step waits for, or null
    int id;
    const char* text;
    int (*fn)(void);
};

// Sets the script and where the transcript goes (flushed line by line, so it
// survives exit). When the script is used up and the virtual clock has run
// `limitSeconds` further, the transcript says so and the process ends with
// status 99.
void HeadlessScript(const HeadlessStep* steps, int count, FILE* transcript, int limitSeconds);
// From now on the system refuses every new timer.
void HeadlessRefuseTimers(int refuse);
long long HeadlessNowMs(void);
// Moves the virtual clock on, as if the task had been busy for `ms`.
void HeadlessAdvance(long ms);

#endif
