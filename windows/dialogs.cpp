// The start-up dialogs, the About box and the version warning.
#include <cstring>

#include "engine/engine.h"
#include "windows/tarvelw.h"

// Collects a run's settings from the user through modal dialogs and leaves them in globals. Two
// passes through the common file dialog pick the test file and the log file, each seeded from
// string resources, and an options box then takes the workstation ID and two switches. Cancelling
// either file dialog, or a resource string that fails to load, ends the sequence with FALSE before
// the next dialog opens. The About procedure also serves the version warning.
char szLockDir[256];
char szLogDir[256];
OPENFILENAME lpLockFile;
OPENFILENAME lpLogFile;
// Length of the typed part alone, without the prefix; it is set even when the entry is refused.
int32_t workstatIDLength;

BOOL GetUserInput(HINSTANCE hInstCurrent) {
    memset(&lpLockFile, 0, sizeof lpLockFile);
    lpLockFile.lpstrFile = gTestFileName;
    lpLockFile.lpstrInitialDir = szLockDir;
    if (!GetFileInfo(&lpLockFile, 501, 502, 503, 504, 505)) return FALSE;

    memset(&lpLogFile, 0, sizeof lpLogFile);
    lpLogFile.lpstrFile = gLogFileName;
    lpLogFile.lpstrInitialDir = szLogDir;
    if (!GetFileInfo(&lpLogFile, 506, 507, 508, 509, 510)) return FALSE;

    // The instance thunk must outlive the dialog; DialogBox is modal, so freeing it right after
    // the call is in time.
    FARPROC proc = MakeProcInstance(reinterpret_cast<FARPROC>(Options), hInstCurrent);
    DialogBox(hInstCurrent, "OptionsBox", hWnd, reinterpret_cast<DLGPROC>(proc));
    FreeProcInstance(proc);
    return TRUE;
}

// Returns the number of characters loaded, so a missing or empty string gives 0, which GetFileInfo
// takes as failure. Zeroing first also supplies the second null that must end a filter list, if
// the text leaves room for it.
static int LoadInto(UINT id, char* buffer, int size) {
    memset(buffer, 0, static_cast<size_t>(size));
    return LoadString(hInst, id, buffer, size);
}

// The record points at its initial directory through a const pointer; the
// buffer behind it is one of the program's two, found by its address.
static char* InitialDirBuffer(const OPENFILENAME* lpfile) {
    if (lpfile->lpstrInitialDir == szLockDir) return szLockDir;
    if (lpfile->lpstrInitialDir == szLogDir) return szLogDir;
    return nullptr;
}

static constexpr DWORD fileDialogFlags =
    OFN_HIDEREADONLY | OFN_CREATEPROMPT | OFN_SHAREAWARE | OFN_NOREADONLYRETURN | OFN_NOTESTFILECREATE;
// 0x4 + 0x2000 + 0x4000 + 0x8000 + 0x10000 = 0x1E004.
static_assert(fileDialogFlags == 0x1E004, "the file dialogs' flags");

// The caller must already have set lpstrFile to a buffer of at least 256 bytes and lpstrInitialDir
// to one of the two directory buffers. The defaults overwrite both buffers, so a cancelled dialog
// does not bring back an earlier name.
BOOL GetFileInfo(OPENFILENAME* lpfile, UINT filterID, UINT filenameID, UINT filedirID, UINT captionID,
                 UINT fileextID) {
    char szFilter[81];
    char szCaption[81];
    char szExt[5];
    char* dir = InitialDirBuffer(lpfile);
    if (dir == nullptr) return FALSE;
    if (!LoadInto(filterID, szFilter, sizeof szFilter)) return FALSE;
    if (!LoadInto(filenameID, lpfile->lpstrFile, 256)) return FALSE;
    if (!LoadInto(filedirID, dir, 256)) return FALSE;
    if (!LoadInto(captionID, szCaption, sizeof szCaption)) return FALSE;
    if (!LoadInto(fileextID, szExt, sizeof szExt)) return FALSE;

    lpfile->lStructSize = OPENFILENAME_SIZE;
    lpfile->hwndOwner = hWnd;
    lpfile->lpstrFilter = szFilter;
    lpfile->nFilterIndex = 1;
    lpfile->nMaxFile = 256;
    lpfile->lpstrTitle = szCaption;
    lpfile->Flags = fileDialogFlags;
    lpfile->lpstrDefExt = szExt;
    BOOL chosen = GetOpenFileName(lpfile);
    // The three buffers end here: the record must not keep pointing at them.
    lpfile->lpstrFilter = nullptr;
    lpfile->lpstrTitle = nullptr;
    lpfile->lpstrDefExt = nullptr;
    return chosen;
}

// OK and Cancel (Escape, Close) both take the entries, once the ID has 1 to
// 30 characters.
static BOOL AcceptOptions(HWND hDlg) {
    HWND edit = GetDlgItem(hDlg, IDC_WORKSTATION);
    workstatIDLength = static_cast<int32_t>(SendMessage(edit, WM_GETTEXTLENGTH, 0, 0));
    if (workstatIDLength == 0) {
        SetFocus(edit);
        MessageBeep(MB_ICONASTERISK);
        return FALSE;
    }
    // EM_LIMITTEXT restricts what the user types, not text set by a program, so the length is
    // checked again before the copy.
    if (workstatIDLength > ID_MAX) {
        SetFocus(edit);
        MessageBeep(MB_ICONASTERISK);
        MessageBeep(MB_ICONASTERISK);
        MessageBeep(MB_ICONASTERISK);
        return FALSE;
    }
    // Read only after the ID has passed, so a refused entry leaves both switches as they were.
    testSecondLock = static_cast<int32_t>(SendMessage(GetDlgItem(hDlg, IDC_SECONDLOCK), BM_GETCHECK, 0, 0));
    forceRandomErrors =
        static_cast<int32_t>(SendMessage(GetDlgItem(hDlg, IDC_RANDOMERRORS), BM_GETCHECK, 0, 0));
    memcpy(workstatID, program->idPrefix, strlen(program->idPrefix) + 1);
    // The typed text starts at offset 3, over the terminator of a three-character prefix: WIN and
    // PC4 give WINPC4. The size passed below counts the closing null.
    char* pWSID = workstatID + 3;
    SendMessage(edit, WM_GETTEXT, ID_MAX + 1, reinterpret_cast<LPARAM>(pWSID));
    EndDialog(hDlg, 1);
    return TRUE;
}

BOOL CALLBACK Options(HWND hDlg, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            SendMessage(GetDlgItem(hDlg, IDC_WORKSTATION), EM_LIMITTEXT, ID_MAX, 0);
            SetFocus(GetDlgItem(hDlg, IDC_WORKSTATION));
            // FALSE keeps the focus just set; TRUE would let the dialog manager move it to its
            // default control.
            return FALSE;
        case WM_COMMAND:
            if (wParam == IDOK || wParam == IDCANCEL) return AcceptOptions(hDlg);
            return FALSE;
        default: return FALSE;
    }
}

BOOL CALLBACK About(HWND hDlg, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: return TRUE;
        case WM_COMMAND:
            if (wParam == IDOK || wParam == IDCANCEL) {
                EndDialog(hDlg, 1);
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

// Borrows About as its procedure, since this box too only has to close; just the template differs.
void VersionErrorBox(void) {
    FARPROC proc = MakeProcInstance(reinterpret_cast<FARPROC>(About), hInst);
    DialogBox(hInst, "VersionErrorBox", hWnd, reinterpret_cast<DLGPROC>(proc));
    FreeProcInstance(proc);
}
