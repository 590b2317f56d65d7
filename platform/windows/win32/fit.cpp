// What a control's text needs, measured with the dialog's own font, against
// the room its rectangle gives it.
#include "platform/windows/win32/fit.h"

#include <cstdio>
#include <cstring>

namespace {

enum ControlKind { FIT_NONE, FIT_TEXT, FIT_CHECKBOX, FIT_BUTTON };

ControlKind KindOf(HWND control) {
    char cls[32];
    if (GetClassNameA(control, cls, sizeof cls) == 0) return FIT_NONE;
    LONG style = GetWindowLongA(control, GWL_STYLE);
    if (lstrcmpiA(cls, "Static") == 0) return (style & SS_TYPEMASK) <= SS_RIGHT ? FIT_TEXT : FIT_NONE;
    if (lstrcmpiA(cls, "Button") != 0) return FIT_NONE;
    LONG type = style & BS_TYPEMASK;
    if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX) return FIT_CHECKBOX;
    return (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) ? FIT_BUTTON : FIT_NONE;
}

// The width the text needs in the control, box and margins included; 0 for
// a control without a text to fit.
int Needed(HWND control, ControlKind kind) {
    char text[256];
    int n = GetWindowTextA(control, text, sizeof text);
    if (n <= 0) return 0;
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    RECT r = {0, 0, 0, 0};
    // The same rule the control draws by: & marks the key letter.
    DrawTextA(dc, text, n, &r, DT_SINGLELINE | DT_CALCRECT);
    TEXTMETRICA tm;
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    int need = r.right - r.left;
    if (kind == FIT_CHECKBOX) need += GetSystemMetrics(SM_CXMENUCHECK) + tm.tmAveCharWidth;
    if (kind == FIT_BUTTON) need += 2 * GetSystemMetrics(SM_CXEDGE) + tm.tmAveCharWidth;
    return need;
}

int WidthOf(HWND control) {
    RECT r;
    GetClientRect(control, &r);
    return r.right - r.left;
}

struct Fitting {
    HWND dialog;
    int right;      // the rightmost edge of a control, in the dialog's client area
    char* clipped;  // the report, null while fitting
    size_t size;
};

BOOL CALLBACK FitOne(HWND control, LPARAM data) {
    Fitting* f = reinterpret_cast<Fitting*>(data);
    ControlKind kind = KindOf(control);
    if (kind == FIT_NONE) return TRUE;
    int need = Needed(control, kind), have = WidthOf(control);
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(HWND_DESKTOP, f->dialog, reinterpret_cast<POINT*>(&r), 2);
    if (need > have) {
        if (f->clipped != nullptr) {
            char text[256], line[400];
            GetWindowTextA(control, text, sizeof text);
            (void)snprintf(line, sizeof line, "%d \"%s\": needs %d, has %d pixels\n", GetDlgCtrlID(control),
                           text, need, have);
            size_t used = strlen(f->clipped);
            (void)snprintf(f->clipped + used, f->size - used, "%s", line);
        } else {
            int grow = need - have;
            // A centred text grows to both sides, the others to the right.
            if (kind == FIT_TEXT && (GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) == SS_CENTER)
                r.left -= grow / 2;
            r.right = r.left + (r.right - r.left) + grow;
            if (r.left < 0) {
                r.right -= r.left;
                r.left = 0;
            }
            SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (r.right > f->right) f->right = r.right;
    return TRUE;
}

}  // namespace

void FitDialogToTexts(HWND dialog) {
    Fitting f = {dialog, 0, nullptr, 0};
    EnumChildWindows(dialog, FitOne, reinterpret_cast<LPARAM>(&f));
    RECT client;
    GetClientRect(dialog, &client);
    // The template's own right margin stays: 4 dialog units.
    RECT margin = {0, 0, 4, 0};
    MapDialogRect(dialog, &margin);
    int want = f.right + margin.right;
    if (want <= client.right) return;
    RECT outer;
    GetWindowRect(dialog, &outer);
    SetWindowPos(dialog, nullptr, 0, 0, outer.right - outer.left + want - client.right,
                 outer.bottom - outer.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ClippedTexts(HWND dialog, char* out, size_t size) {
    if (size == 0) return;
    out[0] = 0;
    Fitting f = {dialog, 0, out, size};
    EnumChildWindows(dialog, FitOne, reinterpret_cast<LPARAM>(&f));
}
