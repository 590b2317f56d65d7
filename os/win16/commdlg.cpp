// COMMDLG's GetOpenFileName: the Open dialog as Windows 3.1 drew it, made
// from a template of our own and run by the stand-in's dialog manager like
// any other dialog, so both backends show the same controls and the record's
// flags are kept here once.
//
// The dialog shows one directory at a time (a host path, absolute). A name
// typed into File Name comes back exactly as typed: a full path as it is, a
// relative one behind the directory shown. A name without an extension gets
// the default extension unless a file has that very name; a pattern (with
// * or ?) lists the files it matches; a directory is opened. A name that
// does not exist is asked about before it is returned (OFN_CREATEPROMPT);
// nothing is ever created here.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/host/host.h"
#include "os/win16/core.h"

static DWORD extendedError;

DWORD CommDlgExtendedError(void) { return extendedError; }

constexpr DWORD CHILD = WS_CHILD | WS_VISIBLE;
constexpr DWORD LIST = CHILD | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_SORT;
constexpr DWORD DROPDOWN = CHILD | WS_BORDER | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST;

// In dialog units, laid out as the Windows 3.1 Open dialog: the name and
// its files on the left, the directories beside them, the two drop-down
// lists below, the buttons on the right. A static with no style of its own
// is left-aligned text and a button a push button (SS_LEFT, BS_PUSHBUTTON).
static const Win16DialogItem openItems[] = {
    {"File &Name:", 0, -1, "static", CHILD, 6, 6, 76, 9},
    {"", 0, OFD_FILENAME, "edit", CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 6, 16, 90, 12},
    {"", 0, OFD_FILES, "listbox", LIST, 6, 32, 90, 68},
    {"&Directories:", 0, -1, "static", CHILD, 110, 6, 92, 9},
    {"", 0, OFD_DIRECTORY, "static", CHILD | SS_NOPREFIX, 110, 18, 92, 9},
    {"", 0, OFD_DIRECTORIES, "listbox", LIST, 110, 32, 92, 68},
    {"List Files of &Type:", 0, -1, "static", CHILD, 6, 104, 90, 9},
    {"", 0, OFD_TYPES, "combobox", DROPDOWN, 6, 114, 90, 36},
    {"Dri&ves:", 0, -1, "static", CHILD, 110, 104, 92, 9},
    {"", 0, OFD_DRIVES, "combobox", DROPDOWN, 110, 114, 92, 36},
    {"OK", 0, IDOK, "button", CHILD | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 208, 6, 50, 14},
    {"Cancel", 0, IDCANCEL, "button", CHILD | WS_TABSTOP | WS_GROUP, 208, 24, 50, 14},
    {"&Read Only", 0, OFD_READONLY, "button", CHILD | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 208, 68, 50,
     12},
};
static const Win16Dialog openTemplate = {
    "FileOpen", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,       36, 24, 264, 134, "Open", 8, "Helv",
    openItems,  static_cast<int>(sizeof openItems / sizeof openItems[0]),
};

struct OpenDialog {
    OPENFILENAME* ofn;
    std::string caption;
    std::string directory;       // shown, absolute
    std::string startDirectory;  // what a drive letter names
    char drive;                  // the letter the initial directory was given with
    std::vector<std::string> filterNames, filterPatterns;
    std::string pattern;                      // of the type chosen, or typed; empty lists every file
    std::string name;                         // put back into File Name after a directory was opened
    std::vector<std::string> directoryPaths;  // one per item of the directories list
    std::vector<std::string> drivePaths;      // one per item of the drives list
};
static OpenDialog* openDialog;  // the one whose procedure runs

static std::string Joined(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

static std::string HostPathOf(const std::string& path) {
    char host[4096];
    if (HostTranslatePath(path.c_str(), host, sizeof host, nullptr) != 0) return path;
    return host;
}

static std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

static const char* NamePart(const std::string& path) {
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

static bool HasExtension(const std::string& path) {
    const char* name = NamePart(path);
    const char* dot = strrchr(name, '.');
    return dot != nullptr && dot[1] != 0;
}

static bool IsPattern(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

static bool SameLetter(char a, char b) {
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

// DOS matching as the dialog lists files: case does not matter, and several
// patterns may be given, separated by semicolons ("*.*" is every name). The
// last * is the only place to go back to, so a pattern of many stars costs
// no more than one.
static bool Matches(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != 0) {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern == '?' || (*pattern != 0 && SameLetter(*pattern, *name))) {
            pattern++;
            name++;
        } else if (star != nullptr) {
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}

static bool MatchesAny(const std::string& patterns, const char* name) {
    if (patterns.empty()) return true;
    size_t at = 0;
    while (at <= patterns.size()) {
        size_t end = patterns.find(';', at);
        if (end == std::string::npos) end = patterns.size();
        std::string one = patterns.substr(at, end - at);
        if (one == "*.*" || Matches(one.c_str(), name)) return true;
        at = end + 1;
    }
    return false;
}

struct Listing {
    const std::string* pattern;
    std::vector<std::string> files, directories;
};

static void Collect(const char* name, int kind, void* data) {
    Listing* listing = static_cast<Listing*>(data);
    if (name[0] == '.') return;  // hidden, as the system's own listings hide them
    if (kind == HOST_NAME_DIRECTORY)
        listing->directories.push_back(name);
    else if (MatchesAny(*listing->pattern, name))
        listing->files.push_back(name);
}

static bool NameOrder(const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

static int AddItem(HWND dialog, int id, UINT message, const std::string& text) {
    return static_cast<int>(
        SendMessage(GetDlgItem(dialog, id), message, 0, reinterpret_cast<LPARAM>(text.c_str())));
}

static void AddDirectory(HWND dialog, const std::string& text, LPARAM picture) {
    int item = AddItem(dialog, OFD_DIRECTORIES, LB_ADDSTRING, text);
    SendMessage(GetDlgItem(dialog, OFD_DIRECTORIES), LB_SETITEMDATA, static_cast<WPARAM>(item), picture);
}

// The directories list: the path from the root down to the directory shown,
// each one a step further in, then its subdirectories one step further.
static void ShowDirectory(HWND dialog) {
    OpenDialog& d = *openDialog;
    SetDlgItemText(dialog, OFD_DIRECTORY, d.directory.c_str());
    Listing listing;
    listing.pattern = &d.pattern;
    HostListDirectory(HostPathOf(d.directory).c_str(), Collect, &listing, nullptr);
    std::sort(listing.files.begin(), listing.files.end(), NameOrder);
    std::sort(listing.directories.begin(), listing.directories.end(), NameOrder);

    HWND files = GetDlgItem(dialog, OFD_FILES);
    SendMessage(files, LB_RESETCONTENT, 0, 0);
    for (const std::string& f : listing.files) AddItem(dialog, OFD_FILES, LB_ADDSTRING, f);

    HWND directories = GetDlgItem(dialog, OFD_DIRECTORIES);
    SendMessage(directories, LB_RESETCONTENT, 0, 0);
    d.directoryPaths.clear();
    std::string indent;
    AddDirectory(dialog, "/", ITEM_OPEN_FOLDER);
    d.directoryPaths.push_back("/");
    size_t at = 1;
    while (at < d.directory.size()) {
        size_t end = d.directory.find('/', at);
        if (end == std::string::npos) end = d.directory.size();
        indent += "  ";
        AddDirectory(dialog, indent + d.directory.substr(at, end - at), ITEM_OPEN_FOLDER);
        d.directoryPaths.push_back(d.directory.substr(0, end));
        at = end + 1;
    }
    SendMessage(directories, LB_SETCURSEL, d.directoryPaths.size() - 1, 0);
    indent += "  ";
    for (const std::string& sub : listing.directories) {
        AddDirectory(dialog, indent + sub, ITEM_CLOSED_FOLDER);
        d.directoryPaths.push_back(Joined(d.directory, sub));
    }

    int drive = 0;  // the start directory's entry when the directory is inside it
    const std::string& start = d.drivePaths[0];
    if (d.directory != start && d.directory.compare(0, start.size() + 1, start + "/") != 0 && start != "/")
        drive = 1;
    SendMessage(GetDlgItem(dialog, OFD_DRIVES), CB_SETCURSEL, static_cast<WPARAM>(drive), 0);
}

static void SelectName(HWND dialog) {
    HWND edit = GetDlgItem(dialog, OFD_FILENAME);
    SendMessage(edit, EM_SETSEL, 0, MAKELPARAM(0, -1));
    SetFocus(edit);
}

static void SetName(HWND dialog, const std::string& text) {
    SetDlgItemText(dialog, OFD_FILENAME, text.c_str());
    SelectName(dialog);
}

// Opens the directory; false when it cannot be (it stays as it was).
static bool OpenDirectory(HWND dialog, const std::string& path) {
    char full[4096];
    if (HostFullPath(HostPathOf(path).c_str(), full, sizeof full, nullptr) != 0) return false;
    if (HostNameKind(full) != HOST_NAME_DIRECTORY) return false;
    openDialog->directory = full;
    ShowDirectory(dialog);
    return true;
}

// What a typed name stands for: a full path as it is; a name behind a drive
// letter in the directory the letter names; any other name in the
// directory shown.
static std::string FullName(const std::string& typed) {
    const OpenDialog& d = *openDialog;
    if (!typed.empty() && typed[0] == '/') return typed;
    if (typed.size() >= 2 && isalpha(static_cast<unsigned char>(typed[0])) && typed[1] == ':') {
        std::string host = HostPathOf(typed);
        return host[0] == '/' ? host : host == "." ? d.startDirectory : Joined(d.startDirectory, host);
    }
    return Joined(d.directory, typed);
}

static void Tell(const char* what, const std::string& path, const char* advice) {
    std::string text = path + "\n" + what + "\n" + advice;
    win16Backend->tell(openDialog->caption.c_str(), text.c_str());
}

// 1 when the name may be returned, 0 when the user stays in the dialog.
static int Acceptable(const std::string& path) {
    const OPENFILENAME* ofn = openDialog->ofn;
    std::string host = HostPathOf(path);
    int kind = HostNameKind(host.c_str());
    if (kind != HOST_NAME_MISSING) {
        if ((ofn->Flags & OFN_NOREADONLYRETURN) && !HostMayWrite(host.c_str())) {
            Tell("This file is read-only.", path, "Choose another file.");
            return 0;
        }
        return 1;
    }
    std::string dir = DirectoryOf(host);
    bool dirThere = HostNameKind(dir.c_str()) == HOST_NAME_DIRECTORY;
    if ((ofn->Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !dirThere) {
        Tell("The path does not exist.", path, "Check the path and try again.");
        return 0;
    }
    if (ofn->Flags & OFN_FILEMUSTEXIST) {
        Tell("This file does not exist.", path, "Check the file name and try again.");
        return 0;
    }
    if ((ofn->Flags & OFN_NOREADONLYRETURN) && dirThere && !HostMayWrite(dir.c_str())) {
        Tell("The directory is write-protected.", path, "Choose another directory.");
        return 0;
    }
    if (ofn->Flags & OFN_CREATEPROMPT) {
        std::string text = path + "\nThis file does not exist.\nCreate the file?";
        return win16Backend->askYesNo(openDialog->caption.c_str(), text.c_str());
    }
    return 1;
}

// Fills the record with the chosen path and ends the dialog.
static void Return(HWND dialog, const std::string& path) {
    OPENFILENAME* ofn = openDialog->ofn;
    memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
    WORD offset = static_cast<WORD>(NamePart(path) - path.c_str());
    ofn->nFileOffset = offset;
    size_t dot = path.rfind('.');
    ofn->nFileExtension =
        static_cast<WORD>((dot != std::string::npos && dot >= offset) ? dot + 1 : path.size());
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0)
        // The title is for showing: one longer than the program's buffer
        // is cut at it.
        (void)snprintf(ofn->lpstrFileTitle, ofn->nMaxFileTitle, "%s", NamePart(path));
    int type = static_cast<int>(SendMessage(GetDlgItem(dialog, OFD_TYPES), CB_GETCURSEL, 0, 0));
    if (type >= 0) ofn->nFilterIndex = static_cast<DWORD>(type + 1);
    if (SendMessage(GetDlgItem(dialog, OFD_READONLY), BM_GETCHECK, 0, 0))
        ofn->Flags |= OFN_READONLY;
    else
        ofn->Flags &= ~static_cast<DWORD>(OFN_READONLY);
    EndDialog(dialog, 1);
}

// OK, Enter, or a double click on a file: what is in File Name decides.
static void Accept(HWND dialog) {
    OpenDialog& d = *openDialog;
    if (Win16KeyboardFocus() == GetDlgItem(dialog, OFD_DIRECTORIES)) {  // Enter on a directory
        int item = static_cast<int>(SendMessage(GetDlgItem(dialog, OFD_DIRECTORIES), LB_GETCURSEL, 0, 0));
        if (item >= 0 && item < static_cast<int>(d.directoryPaths.size()))
            OpenDirectory(dialog, d.directoryPaths[static_cast<size_t>(item)]);
        return;
    }
    char typed[4096];
    GetDlgItemText(dialog, OFD_FILENAME, typed, sizeof typed);
    std::string text = typed;
    if (text.empty()) return;
    std::string path = FullName(text);
    if (IsPattern(text)) {  // a pattern lists what it matches, in its directory
        size_t slash = text.rfind('/');
        if (slash != std::string::npos && !OpenDirectory(dialog, DirectoryOf(path))) {
            MessageBeep(0);
            return;
        }
        d.pattern = NamePart(text);
        ShowDirectory(dialog);
        SetName(dialog, d.pattern);
        return;
    }
    if (HostNameKind(HostPathOf(path).c_str()) == HOST_NAME_DIRECTORY) {
        OpenDirectory(dialog, path);
        SetName(dialog, d.name);
        return;
    }
    const OPENFILENAME* ofn = d.ofn;
    bool there = HostNameKind(HostPathOf(path).c_str()) != HOST_NAME_MISSING;
    if (ofn->lpstrDefExt != nullptr && ofn->lpstrDefExt[0] != 0 && !HasExtension(path) && !there) {
        if (path.back() == '.') path.pop_back();
        path += ".";
        path += ofn->lpstrDefExt;
    }
    d.name = text;
    // A name the program's buffer cannot hold is refused here, with the
    // dialog still open, rather than ending it as failed.
    if (path.size() + 1 > ofn->nMaxFile) {
        Tell("The name is too long.", path, "Choose a shorter name or path.");
        SelectName(dialog);
        return;
    }
    if (!Acceptable(path)) {
        SelectName(dialog);
        return;
    }
    Return(dialog, path);
}

static void FillTypes(HWND dialog) {
    OpenDialog& d = *openDialog;
    for (const std::string& n : d.filterNames) AddItem(dialog, OFD_TYPES, CB_ADDSTRING, n);
    if (d.filterNames.empty()) return;
    size_t index = d.ofn->nFilterIndex > 0 ? d.ofn->nFilterIndex - 1 : 0;
    if (index >= d.filterNames.size()) index = 0;
    d.pattern = d.filterPatterns[index];
    SendMessage(GetDlgItem(dialog, OFD_TYPES), CB_SETCURSEL, index, 0);
}

static void InitOpenDialog(HWND dialog) {
    OpenDialog& d = *openDialog;
    SetWindowText(dialog, d.caption.c_str());
    FillTypes(dialog);
    std::string driveName = std::string(1, d.drive) + ": " + d.startDirectory;
    AddItem(dialog, OFD_DRIVES, CB_ADDSTRING, driveName);
    AddItem(dialog, OFD_DRIVES, CB_ADDSTRING, "/");
    ShowDirectory(dialog);
    if (d.ofn->Flags & OFN_HIDEREADONLY)
        ShowWindow(GetDlgItem(dialog, OFD_READONLY), SW_HIDE);
    else if (d.ofn->Flags & OFN_READONLY)
        SendMessage(GetDlgItem(dialog, OFD_READONLY), BM_SETCHECK, 1, 0);
    SetName(dialog, d.name);
}

// The selected item of a list or combo box, when it indexes `items`; -1 else.
template <typename Items>
static int SelectedOf(HWND dialog, int control, UINT getSelection, const Items& items) {
    int item = static_cast<int>(SendMessage(GetDlgItem(dialog, control), getSelection, 0, 0));
    return item >= 0 && item < static_cast<int>(items.size()) ? item : -1;
}

// A file picked shows in File Name; a double click takes it.
static void FilePicked(HWND dialog, WORD code) {
    HWND files = GetDlgItem(dialog, OFD_FILES);
    int item = static_cast<int>(SendMessage(files, LB_GETCURSEL, 0, 0));
    if (item < 0) return;
    char name[4096];
    SendMessage(files, LB_GETTEXT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(name));
    SetDlgItemText(dialog, OFD_FILENAME, name);
    if (code == LBN_DBLCLK) Accept(dialog);
}

static void DirectoryPicked(HWND dialog, WORD code) {
    OpenDialog& d = *openDialog;
    if (code != LBN_DBLCLK) return;
    int item = SelectedOf(dialog, OFD_DIRECTORIES, LB_GETCURSEL, d.directoryPaths);
    if (item >= 0) OpenDirectory(dialog, d.directoryPaths[static_cast<size_t>(item)]);
}

static void DrivePicked(HWND dialog, WORD code) {
    OpenDialog& d = *openDialog;
    int item = SelectedOf(dialog, OFD_DRIVES, CB_GETCURSEL, d.drivePaths);
    if (code == CBN_SELCHANGE && item >= 0) OpenDirectory(dialog, d.drivePaths[static_cast<size_t>(item)]);
}

static void TypePicked(HWND dialog, WORD code) {
    OpenDialog& d = *openDialog;
    int item = SelectedOf(dialog, OFD_TYPES, CB_GETCURSEL, d.filterPatterns);
    if (code != CBN_SELCHANGE || item < 0) return;
    d.pattern = d.filterPatterns[static_cast<size_t>(item)];
    ShowDirectory(dialog);
    if (!d.pattern.empty()) SetName(dialog, d.pattern);
}

static BOOL OpenCommand(HWND dialog, WPARAM control, WORD code) {
    switch (control) {
        case IDOK: Accept(dialog); return TRUE;
        case IDCANCEL: EndDialog(dialog, 0); return TRUE;
        case OFD_FILES: FilePicked(dialog, code); return TRUE;
        case OFD_DIRECTORIES: DirectoryPicked(dialog, code); return TRUE;
        case OFD_DRIVES: DrivePicked(dialog, code); return TRUE;
        case OFD_TYPES: TypePicked(dialog, code); return TRUE;
        default: return FALSE;
    }
}

static BOOL CALLBACK OpenProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: InitOpenDialog(dialog); return FALSE;  // the focus is on File Name already
        case WM_COMMAND: return OpenCommand(dialog, wParam, HIWORD(lParam));
        default: return FALSE;
    }
}

// The filter is pairs of texts, a description and its patterns, each ended
// by a zero byte, the list by an empty description.
static void ReadFilter(const char* filter, OpenDialog& d) {
    if (filter == nullptr) return;
    while (*filter != 0) {
        const char* pattern = filter + strlen(filter) + 1;
        d.filterNames.push_back(filter);
        d.filterPatterns.push_back(pattern);
        if (*pattern == 0) break;  // no pattern: nothing after it can be told apart
        filter = pattern + strlen(pattern) + 1;
    }
}

BOOL GetOpenFileName(OPENFILENAME* ofn) {
    extendedError = 0;
    if (ofn == nullptr || ofn->lStructSize != OPENFILENAME_SIZE) {
        extendedError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        extendedError = CDERR_INITIALIZATION;
        return FALSE;
    }
    OpenDialog d{};
    d.ofn = ofn;
    d.caption = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : "Open";
    char path[4096];
    if (HostCurrentDirectory(path, sizeof path, nullptr) != 0) {
        extendedError = CDERR_INITIALIZATION;
        return FALSE;
    }
    d.startDirectory = path;
    d.directory = path;
    d.drive = 'c';
    const char* initial = ofn->lpstrInitialDir;
    if (initial != nullptr && initial[0] != 0) {
        if (isalpha(static_cast<unsigned char>(initial[0])) && initial[1] == ':')
            d.drive = static_cast<char>(tolower(static_cast<unsigned char>(initial[0])));
        char full[4096];
        // A directory that is not there leaves the dialog in the current one.
        if (HostTranslatePath(initial, path, sizeof path, nullptr) == 0 &&
            HostFullPath(path, full, sizeof full, nullptr) == 0 && HostNameKind(full) == HOST_NAME_DIRECTORY)
            d.directory = full;
    }
    d.drivePaths = {d.startDirectory, "/"};
    ReadFilter(ofn->lpstrFilter, d);
    d.name = std::string(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));

    OpenDialog* outer = openDialog;
    openDialog = &d;
    int result =
        Win16DialogBoxIndirectParam(&openTemplate, ofn->hwndOwner, OpenProc, reinterpret_cast<LPARAM>(ofn));
    openDialog = outer;
    if (result < 0) {
        extendedError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    return result == 1 ? TRUE : FALSE;
}
