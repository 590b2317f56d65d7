// TarvelW.exe's dialogs as Windows lays them out, against the font it
// really draws them with: every text must fit its control once the dialog
// is fitted; what the bare templates would cut is shown as well.
//   dialog_fit.exe TARVELW.EXE
// Exit status 0 when no fitted dialog cuts a text, 1 when one does, 2 when
// a dialog could not be made.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/windows/win32/fit.h"

static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM, LPARAM fit) {
    if (message == WM_INITDIALOG && fit) FitDialogToTexts(dialog);
    return message == WM_INITDIALOG;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dialog_fit TARVELW.EXE\n");
        return 2;
    }
    HMODULE program =
        LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (program == nullptr) {
        fprintf(stderr, "dialog_fit: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    int status = 0;
    for (const char* name : {"AboutBox", "OptionsBox", "VersionErrorBox"}) {
        for (int fit = 0; fit <= 1; fit++) {
            HWND dialog = CreateDialogParamA(program, name, nullptr, Procedure, fit);
            if (dialog == nullptr) {
                fprintf(stderr, "dialog_fit: %s could not be made (error %lu)\n", name, GetLastError());
                return 2;
            }
            char buffer[4096];
            ClippedTexts(dialog, buffer, sizeof buffer);
            std::string clipped = buffer;
            RECT r;
            GetWindowRect(dialog, &r);
            printf("%s %s, %ld x %ld pixels: %s\n%s", name, fit ? "fitted" : "as the template has it",
                   r.right - r.left, r.bottom - r.top,
                   clipped.empty() ? "every text fits" : "texts cut:", clipped.c_str());
            if (fit && !clipped.empty()) status = 1;
            DestroyWindow(dialog);
        }
    }
    return status;
}
