// COMMDLG's GetOpenFileName: the rules of the record and its flags are kept
// here, the chooser itself is the backend's. The chosen name gets the
// default extension, a read-only file or directory is refused, and a name
// that does not exist is asked about before it is returned.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/host/host.h"
#include "os/win16/core.h"

static DWORD extendedError;

DWORD CommDlgExtendedError(void) { return extendedError; }

static std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

static bool HasExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
           dot + 1 < path.size();
}

// 1 when the name may be returned, 0 when the user is sent back to the chooser.
static int Acceptable(const OPENFILENAME* ofn, const std::string& path, const char* caption) {
    char text[1200];
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if ((ofn->Flags & OFN_NOREADONLYRETURN) && access(path.c_str(), W_OK) != 0) {
            snprintf(text, sizeof text, "%s\nThis file is read-only.\nChoose another file.",
                     path.c_str());
            win16Backend->tell(caption, text);
            return 0;
        }
        return 1;
    }
    std::string dir = DirectoryOf(path);
    if ((ofn->Flags & OFN_NOREADONLYRETURN) && access(dir.c_str(), W_OK) != 0 &&
        access(dir.c_str(), F_OK) == 0) {
        snprintf(text, sizeof text,
                 "%s\nThe directory is write-protected.\nChoose another directory.",
                 path.c_str());
        win16Backend->tell(caption, text);
        return 0;
    }
    if (ofn->Flags & OFN_CREATEPROMPT) {
        snprintf(text, sizeof text, "%s\nThis file does not exist.\nCreate the file?",
                 path.c_str());
        return win16Backend->askYesNo(caption, text);
    }
    return 1;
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
    char directory[4096] = ".";
    if (ofn->lpstrInitialDir != nullptr && ofn->lpstrInitialDir[0] != 0 &&
        HostTranslatePath(ofn->lpstrInitialDir, directory, sizeof directory, nullptr) != 0) {
        extendedError = CDERR_INITIALIZATION;
        return FALSE;
    }
    char name[4096] = "";
    if (HostTranslatePath(ofn->lpstrFile, name, sizeof name, nullptr) != 0) name[0] = 0;
    const char* caption = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : "Open";

    for (;;) {
        char chosen[4096];
        if (!win16Backend->chooseFile(caption, directory, name, chosen, (int)sizeof chosen))
            return FALSE;
        std::string path = chosen;
        if (path.empty()) continue;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // a directory is opened
            snprintf(directory, sizeof directory, "%s", path.c_str());
            continue;
        }
        if (ofn->lpstrDefExt != nullptr && ofn->lpstrDefExt[0] != 0 && !HasExtension(path)) {
            if (!path.empty() && path.back() == '.') path.pop_back();
            path += ".";
            path += ofn->lpstrDefExt;
        }
        if (!Acceptable(ofn, path, caption)) {
            snprintf(name, sizeof name, "%s", path.c_str());
            continue;
        }
        if (path.size() + 1 > ofn->nMaxFile) {
            extendedError = FNERR_BUFFERTOOSMALL;
            return FALSE;
        }
        memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
        size_t slash = path.rfind('/');
        ofn->nFileOffset = (WORD)(slash == std::string::npos ? 0 : slash + 1);
        size_t dot = path.rfind('.');
        ofn->nFileExtension =
            (WORD)((dot != std::string::npos && dot > ofn->nFileOffset) ? dot + 1 : path.size());
        return TRUE;
    }
}
