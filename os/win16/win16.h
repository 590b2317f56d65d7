// A small Windows 3.1 of our own on Linux: the part of KERNEL, USER, GDI and
// COMMDLG that TarvelW calls, and the C runtime's _locking.
//
// Where it differs from the real system:
// - One task per process. Handles are small integers of this process;
//   hPrevInstance is always 0, so every copy registers its own class.
// - WPARAM and LPARAM are as wide as a pointer. WM_COMMAND is packed as on
//   Win16: wParam the id, LOWORD(lParam) the control, HIWORD(lParam) the
//   notification (0 for menus).
// - OpenFile's share flags are kept between the opens of our own programs
//   (the host layer's share modes), not against other programs. Byte-range
//   locks are advisory (OFD locks), not mandatory; a lock held through the
//   same handle is refused as DOS refuses it.
// - OPENFILENAME.lStructSize is the Win16 record's 72, whatever the host
//   size of the struct. The Open dialog shows host paths; the Drives list
//   holds the directory the program started in (which every drive letter
//   names) and /. It lists every file when the filter pattern is empty,
//   hides names that start with a dot, and its prompts' texts are the
//   stand-in's own. Hooks and custom templates are not offered.
// - The windows are drawn by FLTK; dialog units come from the dialog font
//   FLTK draws with, widened where a template's text would not fit, and the
//   default paint font is not the System font. A top-level window's X class
//   is its registered class, a dialog's "#32770".
#ifndef TARVEL_OS_WIN16_WIN16_H
#define TARVEL_OS_WIN16_WIN16_H

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "os/doserror.h"  // OpenFile's nErrCode is a DOS error code

#define WINAPI
#define CALLBACK
#define FAR
#define NEAR
#define PASCAL

typedef int BOOL;
typedef unsigned int UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef int HFILE;

typedef unsigned int HWND;
typedef unsigned int HINSTANCE;
typedef unsigned int HMENU;
typedef unsigned int HICON;
typedef unsigned int HCURSOR;
typedef unsigned int HBRUSH;
typedef unsigned int HGDIOBJ;
typedef unsigned int HDC;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define HFILE_ERROR (-1)

#define LOWORD(l) ((WORD)((uintptr_t)(l)&0xFFFF))
#define HIWORD(l) ((WORD)(((uintptr_t)(l) >> 16) & 0xFFFF))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)(WORD)(hi)) << 16)))
#define MAKELPARAM(lo, hi) ((LPARAM)MAKELONG(lo, hi))
#define MAKEINTRESOURCE(i) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) (((uintptr_t)(p) >> 16) == 0)

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT, DWORD);
typedef void* FARPROC;

// ---------------------------------------------------------------- messages
enum {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_SETTEXT = 0x000C,
    WM_GETTEXT = 0x000D,
    WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_KEYDOWN = 0x0100,
    WM_CHAR = 0x0102,
    WM_INITDIALOG = 0x0110,
    WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_USER = 0x0400,
};
// Control messages are numbered per class, as on Win16.
enum {
    BM_GETCHECK = WM_USER + 0,
    BM_SETCHECK = WM_USER + 1,
    EM_GETSEL = WM_USER + 0,
    EM_SETSEL = WM_USER + 1,
    EM_LIMITTEXT = WM_USER + 21,
    LB_ADDSTRING = WM_USER + 1,
    LB_RESETCONTENT = WM_USER + 5,
    LB_SETCURSEL = WM_USER + 7,
    LB_GETCURSEL = WM_USER + 9,
    LB_GETTEXT = WM_USER + 10,
    LB_GETTEXTLEN = WM_USER + 11,
    LB_GETCOUNT = WM_USER + 12,
    LB_GETITEMDATA = WM_USER + 26,
    LB_SETITEMDATA = WM_USER + 27,
    CB_ADDSTRING = WM_USER + 3,
    CB_GETCOUNT = WM_USER + 6,
    CB_GETCURSEL = WM_USER + 7,
    CB_GETLBTEXT = WM_USER + 8,
    CB_RESETCONTENT = WM_USER + 11,
    CB_SETCURSEL = WM_USER + 14,
    LB_ERR = -1,
    CB_ERR = -1,
};
enum { BN_CLICKED = 0, EN_CHANGE = 0x0300, LBN_SELCHANGE = 1, LBN_DBLCLK = 2, CBN_SELCHANGE = 1 };
enum { SC_CLOSE = 0xF060 };
enum { VK_RETURN = 0x0D, VK_ESCAPE = 0x1B };
enum { IDOK = 1, IDCANCEL = 2 };

// ---------------------------------------------------------------- styles
enum : DWORD {
    WS_OVERLAPPED = 0x00000000,
    WS_POPUP = 0x80000000,
    WS_CHILD = 0x40000000,
    WS_VISIBLE = 0x10000000,
    WS_DISABLED = 0x08000000,
    WS_CAPTION = 0x00C00000,
    WS_BORDER = 0x00800000,
    WS_SYSMENU = 0x00080000,
    WS_THICKFRAME = 0x00040000,
    WS_GROUP = 0x00020000,
    WS_TABSTOP = 0x00010000,
    WS_MINIMIZEBOX = 0x00020000,
    WS_MAXIMIZEBOX = 0x00010000,
    WS_OVERLAPPEDWINDOW = 0x00CF0000,
    DS_ABSALIGN = 0x01,
    DS_SYSMODAL = 0x02,
    DS_MODALFRAME = 0x80,
    DS_SETFONT = 0x40,
    SS_LEFT = 0x00,
    SS_CENTER = 0x01,
    SS_RIGHT = 0x02,
    SS_ICON = 0x03,
    BS_PUSHBUTTON = 0x00,
    BS_DEFPUSHBUTTON = 0x01,
    BS_CHECKBOX = 0x02,
    BS_AUTOCHECKBOX = 0x03,
    SS_NOPREFIX = 0x80,
    ES_LEFT = 0x0000,
    ES_AUTOHSCROLL = 0x0080,
    LBS_NOTIFY = 0x0001,
    LBS_SORT = 0x0002,
    WS_VSCROLL = 0x00200000,
    CBS_DROPDOWNLIST = 0x0003,
};
enum { CW_USEDEFAULT = (int)0x8000 };
enum { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5 };
enum { WHITE_BRUSH = 0, BLACK_BRUSH = 4 };
enum { MB_OK = 0x0000, MB_ICONHAND = 0x0010, MB_ICONASTERISK = 0x0040 };
#define IDI_HAND MAKEINTRESOURCE(32513)
#define IDI_APPLICATION MAKEINTRESOURCE(32512)
#define IDC_ARROW MAKEINTRESOURCE(32512)
enum { IDI_HAND_ORDINAL = 32513 };

// ---------------------------------------------------------------- records
struct POINT {
    int x, y;
};
struct RECT {
    int left, top, right, bottom;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    uint8_t rgbReserved[16];
};

// ---------------------------------------------------------------- USER
typedef WORD ATOM;
ATOM RegisterClass(const WNDCLASS* wc);
HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL ShowWindow(HWND hwnd, int cmdShow);
void UpdateWindow(HWND hwnd);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
void SetWindowText(HWND hwnd, LPCSTR text);
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

BOOL GetMessage(MSG* msg, HWND hwnd, UINT first, UINT last);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT id);

void InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);

int DialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc);
void EndDialog(HWND dialog, int result);
HWND GetDlgItem(HWND dialog, int id);
void SetDlgItemText(HWND dialog, int id, LPCSTR text);
int GetDlgItemText(HWND dialog, int id, LPSTR buffer, int bufferSize);
HWND SetFocus(HWND hwnd);
HWND GetFocus(void);
void MessageBeep(UINT type);
// A modal message box with an OK button, whatever `type` asks for; IDOK.
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int bufferSize);
HICON LoadIcon(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE instance);
void FreeProcInstance(FARPROC proc);

int lstrlen(LPCSTR text);

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// The window's size for a client area of `rect`: here only the menu bar
// adds to it (no frame is drawn around a window).
BOOL AdjustWindowRect(RECT* rect, DWORD style, BOOL menu);
enum { SM_CXSCREEN = 0, SM_CYSCREEN = 1 };
int GetSystemMetrics(int index);

// ---------------------------------------------------------------- GDI
struct TEXTMETRIC {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
};
// The paint device context of a window; there is one, and nothing to release.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
// Of the paint font: its height, average letter width (the rest are 0).
BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm);
HGDIOBJ GetStockObject(int object);
BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int count);

// ---------------------------------------------------------------- COMMDLG
enum : DWORD {
    OFN_READONLY = 0x00000001,
    OFN_HIDEREADONLY = 0x00000004,
    OFN_PATHMUSTEXIST = 0x00000800,
    OFN_FILEMUSTEXIST = 0x00001000,
    OFN_CREATEPROMPT = 0x00002000,
    OFN_SHAREAWARE = 0x00004000,
    OFN_NOREADONLYRETURN = 0x00008000,
    OFN_NOTESTFILECREATE = 0x00010000,
};
// The controls of the Open dialog, for tests and scripts that drive it.
enum {
    OFD_FILENAME = 1101,     // File Name: the edit box
    OFD_FILES = 1102,        // the files that match the type
    OFD_DIRECTORY = 1103,    // the directory shown
    OFD_DIRECTORIES = 1104,  // its parents and subdirectories
    OFD_TYPES = 1105,        // List Files of Type
    OFD_DRIVES = 1106,       // Drives: the root and the program's start directory
    OFD_READONLY = 1107,     // Read Only, hidden by OFN_HIDEREADONLY
};
enum { OPENFILENAME_SIZE = 72 };
// CommDlgExtendedError codes.
enum : DWORD {
    CDERR_STRUCTSIZE = 0x0001,
    CDERR_DIALOGFAILURE = 0xFFFF,
    CDERR_INITIALIZATION = 0x0002,
    FNERR_BUFFERTOOSMALL = 0x3003,
};
struct OPENFILENAME {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPSTR lpstrFile;
    DWORD nMaxFile;
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    void* lpfnHook;
    LPCSTR lpTemplateName;
};
BOOL GetOpenFileName(OPENFILENAME* ofn);
DWORD CommDlgExtendedError(void);

// ---------------------------------------------------------------- KERNEL
enum {
    OF_READ = 0x0000,
    OF_WRITE = 0x0001,
    OF_READWRITE = 0x0002,
    OF_SHARE_COMPAT = 0x0000,
    OF_SHARE_EXCLUSIVE = 0x0010,
    OF_SHARE_DENY_WRITE = 0x0020,
    OF_SHARE_DENY_READ = 0x0030,
    OF_SHARE_DENY_NONE = 0x0040,
    OF_DELETE = 0x0200,  // deletes the file; here also one that is open
    OF_CREATE = 0x1000,
    OF_EXIST = 0x4000,
};
enum { OFS_MAXPATHNAME = 128 };
struct OFSTRUCT {
    uint8_t cBytes;
    uint8_t fFixedDisk;
    WORD nErrCode;  // the DOS error code of a failed open: 2 file, 3 path not found
    uint8_t reserved[4];
    char szPathName[OFS_MAXPATHNAME];
};
HFILE OpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style);
// The system's own names, leading underscore and all.
// NOLINTBEGIN(bugprone-reserved-identifier)
HFILE _lopen(LPCSTR path, int mode);
LONG _llseek(HFILE fh, LONG offset, int origin);
UINT _lread(HFILE fh, void* buffer, UINT count);
UINT _lwrite(HFILE fh, const void* buffer, UINT count);
HFILE _lclose(HFILE fh);
// NOLINTEND(bugprone-reserved-identifier)

// The C runtime of the task.
enum { LK_UNLCK = 0, LK_LOCK = 1, LK_NBLCK = 2, LK_RLCK = 3, LK_NBRLCK = 4 };
// Locks or unlocks `nbytes` from the handle's current position; one
// attempt. 0, or -1 with errno set (EACCES when the range is held).
int _locking(int fh, int mode, long nbytes);  // NOLINT(bugprone-reserved-identifier): the runtime's name
// The task's calendar clock, whole seconds (time(NULL) on a real display).
time_t TaskTime(void);
// fopen of the task's C runtime, for appending only ("a"): the path is
// DOS-style, and the open never waits (a FIFO without a reader fails).
FILE* TaskFopen(LPCSTR path, const char* mode);
// Nonzero once the host asked the task to end (SIGTERM, SIGHUP or SIGINT),
// where Windows would end the session. Those signals are caught from the
// first call on; before it they end the process at once.
int TaskStopRequested(void);

// ---------------------------------------------------------------- start-up
typedef int(PASCAL* WINMAINPROC)(HINSTANCE, HINSTANCE, LPSTR, int);
struct Win16Resources;
// What the start-up code does: sets up the display (a message and status 1
// when there is none), gives the task its resources and calls WinMain. The
// result is WinMain's, as a process status (-1 is 255, -2 is 254).
int Win16RunTask(WINMAINPROC winMain, const Win16Resources* resources);

#endif
