// Inside the stand-in: the window records that the core keeps and the seam
// to the window backend (FLTK for the program, a scripted one for tests).
// Toolkit callbacks only post messages or store what the user typed; the
// backend never calls a window procedure.
#ifndef TARVEL_OS_WIN16_CORE_H
#define TARVEL_OS_WIN16_CORE_H

#include <string>
#include <vector>

#include "os/win16/resource.h"
#include "os/win16/win16.h"

enum {
    KIND_TOP = 0,   // an overlapped window of a registered class
    KIND_DIALOG,    // a dialog made from a template
    KIND_BUTTON,    // push or default push button
    KIND_CHECKBOX,  // automatic check box
    KIND_EDIT,
    KIND_STATIC,    // text
    KIND_ICON,      // static icon
    KIND_LISTBOX,   // a list of texts, one of them selected
    KIND_COMBOBOX,  // a drop-down list
};

// The picture a list box draws before an item whose data is one of these,
// after the blanks its text starts with (the stand-in's own in place of the
// owner drawing of the real system).
enum { ITEM_OPEN_FOLDER = 0x7F01, ITEM_CLOSED_FOLDER = 0x7F02 };

// Private messages posted by the backends: the user clicked a button; the
// user selected item wParam of a list or drop-down list, lParam 1 when by a
// double click.
enum { WM_USERCLICK = 0x0401 + 0x3F00, WM_USERSELECT = 0x0402 + 0x3F00 };

struct PaintedText {
    int x, y;  // y is the top of the text
    std::string text;
};

// A window's record. Records are never moved or freed while the task runs,
// so a pointer to one stays valid; after DestroyWindow it is no longer
// alive and Win16GetWindow no longer gives it out.
struct Win16Window {
    int alive;
    int kind;
    std::string className;  // a top-level window's registered class
    HWND parent;            // the owner of a dialog, the dialog of a control
    WNDPROC proc;
    DLGPROC dlgProc;
    std::string text;  // title, caption or control text
    DWORD style;
    int id;
    int x, y, cx, cy;  // pixels: controls in the dialog, dialogs from the owner's client area
    int visible;
    const Win16Menu* menu;
    const Win16Icon* icon;  // KIND_ICON: the task's icon; null with iconOrdinal
    int iconOrdinal;        // a system icon (IDI_HAND)
    int checked;
    int limit;                       // edit: most characters the user may type, 0 for none
    int selStart, selEnd;            // edit: the selection the program set last
    int selectionSet;                // edit: set by the program, for the backend to show
    std::vector<std::string> items;  // list box and drop-down list
    std::vector<LPARAM> itemData;    // one value per item, LB_SETITEMDATA's
    int selected;                    // the selected item, -1 for none
    int paintPending, erasePending;
    std::vector<PaintedText> painted;  // what the last paints drew
    std::vector<PaintedText> drawing;  // between BeginPaint and EndPaint
    const char* templateName;          // dialogs
    int ended, result;                 // dialogs
    void* backendData;
};

// The window record, or null for a handle that is not (or no longer) a window.
Win16Window* Win16GetWindow(HWND hwnd);
// The number of handles issued so far; handles are 1 to this, never reused.
unsigned Win16WindowCount(void);
// The active dialog (the innermost modal loop), or 0.
HWND Win16ActiveDialog(void);
// The task's main window: the first top-level window created and not destroyed.
HWND Win16MainWindow(void);
// What an edit control holds now that the user changed it; the control
// keeps it (up to its limit).
void Win16StoreUserText(HWND edit, const char* text);
// The user typed `text` into an edit control: it replaces the selection,
// as far as the limit allows.
void Win16UserTyped(HWND edit, const char* text);
// The control that has the keyboard, as the backend knows it, or the one
// the program gave the focus to last.
HWND Win16KeyboardFocus(void);
// A modal dialog from a template of the stand-in's own (COMMDLG's), with
// lParam for its WM_INITDIALOG. EndDialog's result, or -1.
int Win16DialogBoxIndirectParam(const Win16Dialog* dialog, HWND owner, DLGPROC proc, LPARAM param);
const Win16Resources* Win16TaskResources(void);

struct Win16Backend {
    // 0 when windows can be shown; otherwise writes why to stderr, -1.
    int (*open)(void);
    long long (*nowMs)(void);      // the clock of timers and time stamps
    time_t (*calendarTime)(void);  // whole seconds
    void (*poll)(void);            // takes in what the user did, never waits
    void (*wait)(long ms);         // waits up to ms (-1: until something happens)
    // Dialog base units for a template: character width and height of the
    // font its texts are drawn with.
    void (*dialogUnits)(const Win16Dialog* dialog, int* cxChar, int* cyChar);
    void (*createWindow)(HWND hwnd);  // a top-level window or a dialog with its controls
    void (*showWindow)(HWND hwnd, int visible);
    void (*destroyWindow)(HWND hwnd);
    void (*painted)(HWND hwnd);  // new painted text to show
    // The program changed a control's text, check, limit, selection, items,
    // or a window's title.
    void (*controlChanged)(HWND hwnd);
    void (*setFocus)(HWND hwnd);
    void (*beep)(UINT type);
    HWND (*keyboardFocus)(void);  // the control that has the keyboard, or 0 when unknown
    int (*askYesNo)(const char* caption, const char* text);  // 1 for yes
    void (*tell)(const char* caption, const char* text);
    int (*timerAvailable)(void);  // 0 when the system has no timer left
    // The paint font's height (a line's) and average letter width, the menu
    // bar's height and the screen's size, in pixels.
    void (*textMetrics)(int* height, int* aveCharWidth);
    int (*menuHeight)(void);
    void (*screenSize)(int* width, int* height);
    void (*moveWindow)(HWND hwnd);  // a top-level window's new place and size
};

// Defined by the one backend linked into the program.
const Win16Backend* Win16SelectBackend(void);
extern const Win16Backend* win16Backend;

#endif
