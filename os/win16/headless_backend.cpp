// The scripted backend: what a user would do, on cue, with no display.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/host/host.h"
#include "os/win16/core.h"
#include "os/win16/headless.h"

static const HeadlessStep* script;
static int scriptCount;
static int nextStep;
static FILE* transcript;
static long long virtualMs;
static long long lastActionMs;
static long long idleLimitMs = 600000;
static int refuseTimers;

static void Line(const std::string& text) {
    if (transcript == nullptr) return;
    // A transcript that cannot be written shows in the test that reads it:
    // its lines are missing.
    (void)fputs(text.c_str(), transcript);
    (void)fputc('\n', transcript);
    (void)fflush(transcript);
}

static std::string OneLine(const char* text) {
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (c == '\n') c = '|';
    return s;
}

void HeadlessScript(const HeadlessStep* steps, int count, FILE* out, int limitSeconds) {
    script = steps;
    scriptCount = count;
    nextStep = 0;
    transcript = out;
    idleLimitMs = (long long)limitSeconds * 1000;
}

void HeadlessRefuseTimers(int refuse) { refuseTimers = refuse; }

long long HeadlessNowMs(void) { return virtualMs; }

void HeadlessAdvance(long ms) { virtualMs += ms; }

static int Open(void) {
    // The clock starts at the real time of day, rounded to the second and
    // three tenths into it, so log time stamps look like a real run while
    // every run ticks the same way.
    virtualMs = (long long)HostCalendarTime() * 1000 + 300;
    lastActionMs = virtualMs;
    return 0;
}

static long long NowMs(void) { return virtualMs; }
static time_t CalendarTime(void) { return static_cast<time_t>(virtualMs / 1000); }
static void Poll(void) {}

static const char* DialogName(HWND dialog) {
    Win16Window* d = Win16GetWindow(dialog);
    return d != nullptr && d->templateName != nullptr ? d->templateName : "";
}

[[noreturn]] static void Stuck(const char* why) {
    std::string text = "stuck: ";
    text += why;
    text += " at step " + std::to_string(nextStep);
    Line(text);
    _exit(99);
}

static void WritePainted(void) {
    Win16Window* w = Win16GetWindow(Win16MainWindow());
    if (w == nullptr) {
        Line("painted: no window");
        return;
    }
    for (const PaintedText& p : w->painted)
        Line("painted " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + p.text);
}

static std::string TextOf(HWND dialog, int id) {
    Win16Window* w = Win16GetWindow(GetDlgItem(dialog, id));
    return w != nullptr ? w->text : "";
}

// What the Open dialog shows as the user acts in it, then the typing and
// the button.
static void Choose(HWND dialog, const char* text) {
    Win16Window* d = Win16GetWindow(dialog);
    Line("chooser \"" + d->text + "\" in " + TextOf(dialog, OFD_DIRECTORY) + " name " +
         TextOf(dialog, OFD_FILENAME));
    if (text != nullptr && text[0] != 0) Win16UserTyped(GetDlgItem(dialog, OFD_FILENAME), text);
    PostMessage(GetDlgItem(dialog, text != nullptr ? IDOK : IDCANCEL), WM_USERCLICK, 0, 0);
}

static int ItemIndex(HWND list, const char* text) {
    Win16Window* w = Win16GetWindow(list);
    if (w == nullptr || text == nullptr) Stuck("no such list");
    for (size_t i = 0; i < w->items.size(); i++)
        if (w->items[i] == text) return static_cast<int>(i);
    Stuck("no such item");
    return -1;
}

// One line per control that shows something, in template order: a text,
// an edit box with its selection, a list with its items, the selected one
// marked with *.
static void WriteShown(HWND dialog) {
    for (unsigned h = 1; h <= Win16WindowCount(); h++) {
        Win16Window* c = Win16GetWindow(h);
        if (c == nullptr || c->parent != dialog || c->kind <= KIND_DIALOG || !c->visible) continue;
        std::string line;
        switch (c->kind) {
            case KIND_EDIT:
                line = "edit \"" + c->text + "\" selected " + std::to_string(c->selStart) + "-" +
                       std::to_string(c->selEnd);
                break;
            case KIND_LISTBOX:
            case KIND_COMBOBOX:
                line = c->kind == KIND_LISTBOX ? "list" : "drop-down";
                for (size_t i = 0; i < c->items.size(); i++)
                    line += std::string(static_cast<int>(i) == c->selected ? " *" : " ") + "\"" +
                            c->items[i] + "\"";
                break;
            case KIND_ICON: continue;
            default:
                line = (c->kind == KIND_CHECKBOX ? "check box \""
                        : c->kind == KIND_BUTTON ? "button \""
                                                 : "text \"") +
                       c->text + "\"";
                break;
        }
        Line("  " + line);
    }
}

// Whether the step may go now: it waits for its dialog (the file dialog for
// a choice) to be the active one, and an answer waits to be asked for.
static bool StepIsDue(const HeadlessStep& s, HWND dialog) {
    if (s.action == HL_ANSWER) return false;
    if (s.action == HL_CHOOSE) {
        if (strcasecmp(DialogName(dialog), HL_OPEN_DIALOG) != 0) return false;
        Win16Window* d = Win16GetWindow(dialog);
        if (s.dialog != nullptr && d->text != s.dialog) Stuck("another file dialog");
        return true;
    }
    return s.dialog == nullptr || strcasecmp(DialogName(dialog), s.dialog) == 0;
}

static HWND ControlOf(HWND item) {
    if (item == 0) Stuck("no such control");
    return item;
}

// The user's acts on a control of the dialog; false when `s` is none of them.
static bool ActOnControl(const HeadlessStep& s, HWND item) {
    switch (s.action) {
        case HL_PRESS:
        case HL_TICK: PostMessage(ControlOf(item), WM_USERCLICK, 0, 0); return true;
        case HL_TYPE: Win16StoreUserText(ControlOf(item), s.text); return true;
        case HL_SETTEXT:
            SendMessage(ControlOf(item), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.text));
            return true;
        case HL_FOCUS: SetFocus(ControlOf(item)); return true;
        case HL_PICK:
        case HL_OPEN:
            PostMessage(item, WM_USERSELECT, static_cast<WPARAM>(ItemIndex(item, s.text)),
                        s.action == HL_OPEN ? 1 : 0);
            return true;
        default: return false;
    }
}

static void ActOnDialog(const HeadlessStep& s, HWND dialog) {
    switch (s.action) {
        case HL_ENTER:
        case HL_ESCAPE: {
            HWND target = GetFocus() != 0 ? GetFocus() : dialog;
            PostMessage(target, WM_KEYDOWN, s.action == HL_ENTER ? VK_RETURN : VK_ESCAPE, 0);
            break;
        }
        case HL_CLOSE:
            PostMessage(dialog != 0 ? dialog : Win16MainWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
            break;
        case HL_MENU: PostMessage(Win16MainWindow(), WM_COMMAND, static_cast<WPARAM>(s.id), 0); break;
        case HL_CALL: s.fn(); break;
        case HL_PAINTED: WritePainted(); break;
        case HL_CHOOSE: Choose(dialog, s.text); break;
        case HL_SHOWN: WriteShown(dialog); break;
        default: Stuck("unknown action");
    }
}

// One step of the user, if one is ready: 1 when something was done.
static int Act(void) {
    while (nextStep < scriptCount) {
        const HeadlessStep& s = script[nextStep];
        HWND dialog = Win16ActiveDialog();
        if (!StepIsDue(s, dialog)) return 0;
        if (s.action == HL_WAIT) {
            if (!s.fn()) return 0;
            nextStep++;
            continue;
        }
        nextStep++;
        HWND item = dialog != 0 ? GetDlgItem(dialog, s.id) : 0;
        if (!ActOnControl(s, item)) ActOnDialog(s, dialog);
        lastActionMs = virtualMs;
        return 1;
    }
    return 0;
}

static void Wait(long ms) {
    if (Act()) return;
    if (virtualMs - lastActionMs > idleLimitMs) Stuck("nothing more happens");
    virtualMs += ms > 0 ? ms : (ms == 0 ? 0 : 10);
}

static void DialogUnits(const Win16Dialog*, int* cxChar, int* cyChar) {
    *cxChar = 8;
    *cyChar = 16;
}

static void CreateWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w->kind == KIND_TOP) Line("window \"" + w->text + "\"");
}

// A dialog is told of when it first comes up, with the title its
// procedure may have given it.
static void ShowWin(HWND hwnd, int visible) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr || w->kind != KIND_DIALOG || !visible || w->backendData != nullptr) return;
    Line(std::string("dialog ") + w->templateName + " \"" + w->text + "\"");
    w->backendData = w;  // told
}

static void DestroyWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w->kind == KIND_DIALOG) Line(std::string("closed ") + w->templateName);
    if (w->kind == KIND_TOP) Line("destroyed \"" + w->text + "\"");
}

static void Painted(HWND) {}
static void ControlChanged(HWND) {}
static void SetFocusTo(HWND) {}

static void Beep(UINT type) { Line("beep " + std::to_string(type)); }

static const HeadlessStep* Asked(int action, const char* what) {
    if (nextStep >= scriptCount || script[nextStep].action != action) Stuck(what);
    lastActionMs = virtualMs;
    return &script[nextStep++];
}

static int AskYesNo(const char* caption, const char* text) {
    Line(std::string("ask \"") + caption + "\" " + OneLine(text));
    return Asked(HL_ANSWER, "a question the script did not expect")->id;
}

static void Tell(const char* caption, const char* text) {
    Line(std::string("tell \"") + caption + "\" " + OneLine(text));
}

static int TimerAvailable(void) { return !refuseTimers; }

static HWND KeyboardFocus(void) { return 0; }  // the core's own record is the truth here

// A font and a screen of fixed sizes: 16-pixel lines of 8-pixel letters
// (as the System font of VGA), a 20-pixel menu bar, 800 x 600.
static void TextMetrics(int* height, int* ave) {
    *height = 16;
    *ave = 8;
}
static int MenuHeight(void) { return 20; }
static void ScreenSize(int* width, int* height) {
    *width = 800;
    *height = 600;
}
static void MoveWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    Line("sized \"" + w->text + "\" " + std::to_string(w->cx) + " x " + std::to_string(w->cy));
}

static const Win16Backend headless = {
    Open,     NowMs,      CalendarTime,   Poll,           Wait,       DialogUnits, CreateWin,
    ShowWin,  DestroyWin, Painted,        ControlChanged, SetFocusTo, Beep,        KeyboardFocus,
    AskYesNo, Tell,       TimerAvailable, TextMetrics,    MenuHeight, ScreenSize,  MoveWin,
};

const Win16Backend* Win16SelectBackend(void) { return &headless; }
