// TarvelW, the windowed tester: its shell, dialogs and test driver, on the
// Win16 stand-in.
#ifndef TARVEL_WINDOWS_TARVELW_H
#define TARVEL_WINDOWS_TARVELW_H

#include "os/win16/resource.h"
#include "os/win16/win16.h"

// Menu commands and dialog controls, as the resource script numbers them.
enum {
    IDM_ABOUT = 101,
    IDM_EXIT = 102,
    IDC_SECONDLOCK = 201,
    IDC_RANDOMERRORS = 202,
    IDC_WORKSTATION = 203,
    TIMER_ID = 1,
    TIMER_INTERVAL = 10,
};

extern HINSTANCE hInst;
extern HWND hWnd;
extern char szLockDir[256];
extern char szLogDir[256];
extern OPENFILENAME lpLockFile;
extern OPENFILENAME lpLogFile;
extern int32_t workstatIDLength;

int PASCAL WinMain(HINSTANCE hInstCurrent, HINSTANCE hInstPrevious, LPSTR lpszCmdLine, int nCmdShow);
BOOL InitApp(HINSTANCE hInstCurrent, HINSTANCE hInstPrevious, LPSTR lpszCmdLine, int nCmdShow);
BOOL InitInstance(HINSTANCE hInstCurrent, int nCmdShow);
LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

BOOL GetUserInput(HINSTANCE hInstCurrent);
BOOL GetFileInfo(OPENFILENAME* lpfile, UINT filterID, UINT filenameID, UINT filedirID, UINT captionID,
                 UINT fileextID);
BOOL CALLBACK Options(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
BOOL CALLBACK About(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
// The version warning box; the engine ends the program after it.
void VersionErrorBox(void);

int16_t InitTest(void);
// Why InitTest gave no handle: the system's text and what it was about.
extern char testFileTrouble[];

// The whole program as main runs it: the descriptor set, then the task.
int TarvelWMain(void);
extern const Win16Resources tarvelwResources;

#endif
