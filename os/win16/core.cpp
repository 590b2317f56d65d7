// USER and GDI of the stand-in, free of any toolkit: windows, classes, the
// message queue, timers, painting, dialogs and their controls, resources.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "os/win16/core.h"

// Null until Win16RunTask selects a backend. The functions here call through it without a check,
// so none that draws, posts or reads the clock may run earlier.
const Win16Backend* win16Backend;

// Borrowed, not copied. The Find functions hand out pointers into these tables and windows keep
// them, so the tables must live as long as the task. Null counts as having no resources.
static const Win16Resources* taskResources;
// Handle h is windows[h - 1]. Each record has a place of its own, so a
// window procedure that creates windows leaves its callers' pointers good.
static std::vector<std::unique_ptr<Win16Window>> windows;

// The name is an owned copy used for lookup. The copied wc still holds the caller's own pointers,
// and CreateWindow reads its class and menu names, so those strings must outlive registration.
struct ClassEntry {
    std::string name;
    WNDCLASS wc;
};
// Growth moves the entries, so a pointer from FindClass holds only until the next RegisterClass.
// CreateWindow is done with it before WM_CREATE runs program code.
static std::vector<ClassEntry> classes;

// Oldest message at the front; NextMessage takes from there and PostMessage adds at the back.
static std::vector<MSG> posted;
// A flag rather than a queue entry, so a second PostQuitMessage before the quit is read just
// replaces the code.
static int quitPending;
static int quitCode;

// due is an absolute time in milliseconds on the backend's nowMs clock, not a remaining time. The
// pair of hwnd and id is unique, since SetTimer re-arms a match instead of adding one.
struct Timer {
    HWND hwnd;
    UINT id;
    UINT interval;
    long long due;
    TIMERPROC proc;
};
// The limit is shared by all windows of the task. Re-arming an existing timer does not count
// against it.
enum { MAX_TIMERS = 16 };
static std::vector<Timer> timers;

static HWND focusWindow;
// Running modal dialogs, the innermost at the back. A dialog opened from another one is pushed and
// popped before the outer loop goes on.
static std::vector<HWND> dialogStack;

const Win16Resources* Win16TaskResources(void) { return taskResources; }

// Handles are never reused: a destroyed window keeps its record with alive at 0, so a stale handle
// gives null here instead of somebody else's window.
Win16Window* Win16GetWindow(HWND hwnd) {
    if (hwnd == 0 || hwnd > windows.size()) return nullptr;
    Win16Window* w = windows[hwnd - 1].get();
    return w->alive ? w : nullptr;
}

// Counts destroyed windows too, which makes it the highest handle given out, not the number of
// living windows.
unsigned Win16WindowCount(void) { return static_cast<unsigned>(windows.size()); }

HWND Win16ActiveDialog(void) { return dialogStack.empty() ? 0 : dialogStack.back(); }

// Handles rise with creation, so this finds the oldest top window still alive.
HWND Win16MainWindow(void) {
    for (unsigned h = 1; h <= windows.size(); h++)
        if (windows[h - 1]->alive && windows[h - 1]->kind == KIND_TOP) return h;
    return 0;
}

static bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// ---------------------------------------------------------------- classes

ATOM RegisterClass(const WNDCLASS* wc) {
    // 0 is the failure answer, also for a name already registered in another letter case.
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) return 0;
    for (const ClassEntry& c : classes)
        if (SameName(c.name.c_str(), wc->lpszClassName)) return 0;
    classes.push_back({wc->lpszClassName, *wc});
    // The count is taken after the insertion, so the first class gets 0xC001 and no atom is 0.
    return static_cast<ATOM>(0xC000 + classes.size());
}

static const WNDCLASS* FindClass(const char* name) {
    for (const ClassEntry& c : classes)
        if (SameName(c.name.c_str(), name)) return &c.wc;
    return nullptr;
}

static const Win16Menu* FindMenu(const char* name) {
    if (taskResources == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < taskResources->menuCount; i++)
        if (SameName(taskResources->menus[i].name, name)) return &taskResources->menus[i];
    return nullptr;
}

// ---------------------------------------------------------------- windows

static LRESULT CALLBACK ControlProc(HWND, UINT, WPARAM, LPARAM);
static LRESULT CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);

// Makes only the record: no message is sent and the backend hears nothing, so callers can fill in
// the rest first. The handle is the size after the insertion; the first window is 1 and 0 stays
// free to mean no window.
static HWND NewWindow(int kind, HWND parent, WNDPROC proc, const char* text, DWORD style, int id) {
    std::unique_ptr<Win16Window> w(new Win16Window{});
    w->alive = 1;
    w->kind = kind;
    w->parent = parent;
    w->proc = proc;
    w->text = text != nullptr ? text : "";
    w->style = style;
    w->id = id;
    // Row 0 is a real choice, so no selection has to be -1.
    w->selected = -1;
    windows.push_back(std::move(w));
    return static_cast<HWND>(windows.size());
}

// The record is filled in before WM_CREATE, so the procedure can already ask about its window. The
// backend is told to create it only once the procedure has accepted.
HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU, HINSTANCE, void* param) {
    const WNDCLASS* wc = className != nullptr ? FindClass(className) : nullptr;
    if (wc == nullptr) return 0;
    HWND hwnd = NewWindow(KIND_TOP, parent, wc->lpfnWndProc, title, style, 0);
    Win16Window* w = Win16GetWindow(hwnd);
    w->className = wc->lpszClassName;
    // The system's place for a window that leaves it to the system.
    w->x = x == CW_USEDEFAULT ? 20 : x;
    // The test reads x on purpose of placement: CW_USEDEFAULT in x settles both coordinates, and
    // whatever y holds is then ignored.
    w->y = x == CW_USEDEFAULT ? 20 : y;
    w->cx = width;
    w->cy = height;
    w->menu = FindMenu(wc->lpszMenuName);
    // An answer of -1 refuses the window. DestroyWindow then still sends WM_DESTROY, so the
    // procedure can release what it had set up, and the caller gets 0.
    if (SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
        DestroyWindow(hwnd);
        return 0;
    }
    win16Backend->createWindow(hwnd);
    if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

BOOL IsWindow(HWND hwnd) { return Win16GetWindow(hwnd) != nullptr; }

// Goes by message so that the window's own procedure decides: ControlProc changes a control's
// text, DefWindowProc a title.
void SetWindowText(HWND hwnd, LPCSTR text) {
    SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// Returns the earlier visibility, not success. A hidden top window or dialog that becomes visible
// is marked for a full repaint; the comparison relies on control kinds being numbered above
// KIND_DIALOG.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr) return FALSE;
    BOOL was = w->visible;
    w->visible = cmdShow != SW_HIDE;
    win16Backend->showWindow(hwnd, w->visible);
    if (w->visible && !was && w->kind <= KIND_DIALOG) InvalidateRect(hwnd, nullptr, TRUE);
    return was;
}

// Calls the procedure at once, ahead of messages still in the queue. With no paint pending it does
// nothing.
void UpdateWindow(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w != nullptr && w->paintPending) SendMessage(hwnd, WM_PAINT, 0, 0);
}

// The window is still alive during its WM_DESTROY, so the procedure can read its controls and
// texts. Only controls are taken down with it; a dialog or top window that names it as parent
// stays.
BOOL DestroyWindow(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr) return FALSE;
    if (w->kind == KIND_TOP || w->kind == KIND_DIALOG) win16Backend->showWindow(hwnd, 0);
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    for (unsigned h = 1; h <= windows.size(); h++) {
        Win16Window* child = Win16GetWindow(h);
        if (child != nullptr && child->parent == hwnd && child->kind > KIND_DIALOG) {
            SendMessage(h, WM_DESTROY, 0, 0);
            // Looked up again because the message just sent may already have destroyed the child.
            child = Win16GetWindow(h);
            if (child != nullptr) child->alive = 0;
        }
    }
    // Runs backwards because erasing shifts the later entries down: removing entry 2 moves entry 3
    // into its place, and that one has been checked already. A timer left behind would go on
    // producing WM_TIMER for a dead window.
    for (size_t i = timers.size(); i-- > 0;)
        if (timers[i].hwnd == hwnd) timers.erase(timers.begin() + static_cast<long>(i));
    w = Win16GetWindow(hwnd);
    if (w == nullptr) return TRUE;  // destroyed from its own WM_DESTROY
    win16Backend->destroyWindow(hwnd);
    w->alive = 0;
    // Must follow alive = 0, as IsWindow reads that flag. It also catches focus on a control that
    // went down with its dialog.
    if (focusWindow != 0 && !IsWindow(focusWindow)) focusWindow = 0;
    return TRUE;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SETTEXT: {  // a title
            Win16Window* w = Win16GetWindow(hwnd);
            if (w == nullptr) return FALSE;
            w->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
            win16Backend->controlChanged(hwnd);
            return TRUE;
        }
        case WM_CLOSE:  // what the system does when nobody else decides
            DestroyWindow(hwnd);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits are masked off before comparing, so a wParam that differs from
            // SC_CLOSE only there still closes the window. It sends WM_CLOSE rather than
            // destroying, which leaves the program its say.
            if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_PAINT: {  // a paint nobody handles still validates the window
            PAINTSTRUCT ps;
            // BeginPaint is what clears paintPending. Without this pair NextMessage would find the
            // same visible window pending and return WM_PAINT over and over.
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        default: return 0;
    }
}

// ---------------------------------------------------------------- messages

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The handle is not checked here. If the window is gone by the time the message is dispatched,
    // SendMessage drops it and answers 0.
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(win16Backend->nowMs());
    posted.push_back(m);
    return TRUE;
}

// A plain nested call: the procedure has finished when this returns, and it may have destroyed
// windows, so callers look their records up again. A dead or zero handle answers 0, which is why
// callers can pass on a failed GetDlgItem.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr || w->proc == nullptr) return 0;
    return w->proc(hwnd, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    quitPending = 1;
    quitCode = exitCode;
}

// The next message in the order of the real system: posted messages, then
// the quit, then paints, then timers. Paint and timer are states, not queue
// entries, so a slow program never piles them up.
static int NextMessage(MSG* msg, int take) {
    // The branches below fill in only the fields they need; the quit, for one, leaves hwnd at 0.
    memset(msg, 0, sizeof *msg);
    if (!posted.empty()) {
        *msg = posted.front();
        if (take) posted.erase(posted.begin());
        return 1;
    }
    if (quitPending) {
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WPARAM>(quitCode);
        if (take) quitPending = 0;
        return 1;
    }
    // take makes no difference to a paint: the window stays pending until BeginPaint, so a
    // procedure that handles WM_PAINT has to call it. The lowest pending handle goes first, and
    // hidden windows wait until they are shown.
    for (unsigned h = 1; h <= windows.size(); h++) {
        Win16Window* w = Win16GetWindow(h);
        if (w != nullptr && w->paintPending && w->visible) {
            msg->hwnd = h;
            msg->message = WM_PAINT;
            return 1;
        }
    }
    long long now = win16Backend->nowMs();
    for (Timer& t : timers) {
        if (t.due <= now) {
            msg->hwnd = t.hwnd;
            msg->message = WM_TIMER;
            msg->wParam = t.id;
            msg->lParam = reinterpret_cast<LPARAM>(t.proc);
            msg->time = static_cast<DWORD>(now);
            // Counted from now, not from the old due time, so missed ticks are dropped. With an
            // interval of 100, a timer due at 1000 but read at 1350 is next due at 1450 and fires
            // once, not four times.
            if (take) t.due = now + t.interval;
            return 1;
        }
    }
    return 0;
}

// Gives -1 without timers and 0 when one is overdue. At time 5000 with timers due at 5200 and 5050
// the answer is 50.
static long MsUntilNextTimer(void) {
    if (timers.empty()) return -1;
    long long now = win16Backend->nowMs();
    long long first = timers[0].due;
    for (const Timer& t : timers)
        if (t.due < first) first = t.due;
    return first <= now ? 0 : static_cast<long>(first - now);
}

// The window and range filters are ignored; every message is returned. The result is FALSE for
// WM_QUIT only.
BOOL GetMessage(MSG* msg, HWND, UINT, UINT) {
    for (;;) {
        // Polled before each look at the queue, so that what the backend has gathered is seen
        // before the loop goes to wait.
        win16Backend->poll();
        if (NextMessage(msg, 1)) return msg->message != WM_QUIT;
        // The wait ends no later than it must for the nearest timer; the loop then looks again, as
        // a return from waiting does not promise a message.
        win16Backend->wait(MsUntilNextTimer());
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// A timer with its own procedure bypasses the window procedure; NextMessage put that procedure
// into lParam. Without one, WM_TIMER goes to the window like any other message.
LRESULT DispatchMessage(const MSG* msg) {
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, static_cast<UINT>(msg->wParam),
                                                 msg->time);
        return 0;
    }
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// ---------------------------------------------------------------- timers

UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc) {
    long long now = win16Backend->nowMs();
    // An existing timer is changed in place and its period restarts from now, which works even
    // when all 16 places are taken.
    for (Timer& t : timers) {
        if (t.hwnd == hwnd && t.id == id) {
            t.interval = elapse;
            t.due = now + elapse;
            t.proc = proc;
            return id;
        }
    }
    if (!IsWindow(hwnd) || timers.size() >= MAX_TIMERS || !win16Backend->timerAvailable()) return 0;
    timers.push_back({hwnd, id, elapse, now + elapse, proc});
    return id;
}

// WM_TIMER is made on demand by NextMessage, so removing the entry leaves no tick of this timer
// waiting behind.
BOOL KillTimer(HWND hwnd, UINT id) {
    for (size_t i = 0; i < timers.size(); i++) {
        if (timers[i].hwnd == hwnd && timers[i].id == id) {
            timers.erase(timers.begin() + static_cast<long>(i));
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------- painting

void InvalidateRect(HWND hwnd, const RECT*, BOOL erase) {
    // The rectangle is ignored: the window is always invalid as a whole.
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr) return;
    w->paintPending = 1;
    // Only ever set here. A later call without erase must not cancel an erase that an earlier one
    // asked for; BeginPaint clears it.
    if (erase) w->erasePending = 1;
}

// The device context is the window handle itself, so TextOut finds its window through
// Win16GetWindow. Text collects in drawing, and painted keeps the last finished picture until
// EndPaint.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    Win16Window* w = Win16GetWindow(hwnd);
    memset(ps, 0, sizeof *ps);
    if (w == nullptr) return 0;
    ps->hdc = hwnd;
    ps->fErase = w->erasePending;
    w->drawing.clear();
    // Without an erase the old picture stays and new text is added to it; with one the list starts
    // empty.
    if (!w->erasePending) w->drawing = w->painted;
    // Cleared before the program draws, so an InvalidateRect made while painting survives and
    // brings another WM_PAINT.
    w->paintPending = 0;
    w->erasePending = 0;
    return hwnd;
}

// count gives the length, so text needs no terminating zero. A count of 0 succeeds and records
// nothing.
BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int count) {
    Win16Window* w = Win16GetWindow(hdc);
    if (w == nullptr || text == nullptr || count < 0) return FALSE;
    if (count > 0) w->drawing.push_back({x, y, std::string(text, static_cast<size_t>(count))});
    return TRUE;
}

void EndPaint(HWND hwnd, const PAINTSTRUCT*) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr) return;
    // The finished list replaces the old one in one step, and only then is the backend told, so it
    // never reads a half-built picture from painted.
    w->painted.swap(w->drawing);
    w->drawing.clear();
    win16Backend->painted(hwnd);
}

// Nothing is allocated for a device context, which leaves ReleaseDC with nothing to free.
HDC GetDC(HWND hwnd) { return IsWindow(hwnd) ? hwnd : 0; }
int ReleaseDC(HWND, HDC) { return 1; }

BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm) {
    if (tm == nullptr || !IsWindow(hdc)) return FALSE;
    memset(tm, 0, sizeof *tm);
    // Values in case the backend leaves them alone. The widest character is reckoned as twice the
    // average, so 8 gives 16; the fields not set here stay 0.
    int height = 16, ave = 8;
    win16Backend->textMetrics(&height, &ave);
    tm->tmHeight = height;
    tm->tmAveCharWidth = ave;
    tm->tmMaxCharWidth = 2 * ave;
    return TRUE;
}

// Top windows only; a dialog or control answers FALSE. The program gets no message about the move,
// and the repaint flag is ignored.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr || w->kind != KIND_TOP) return FALSE;
    w->x = x;
    w->y = y;
    w->cx = width;
    w->cy = height;
    win16Backend->moveWindow(hwnd);
    return TRUE;
}

// Right and bottom lie just past the window: x 20 with cx 300 gives a right edge of 320.
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr || rect == nullptr) return FALSE;
    *rect = {w->x, w->y, w->x + w->cx, w->y + w->cy};
    return TRUE;
}

// Only the menu takes up room: a top of 0 with a menu height of 20 becomes -20. The style is
// ignored and the other three edges stay as they are.
BOOL AdjustWindowRect(RECT* rect, DWORD, BOOL menu) {
    if (rect == nullptr) return FALSE;
    if (menu) rect->top -= win16Backend->menuHeight();
    return TRUE;
}

int GetSystemMetrics(int index) {
    int width = 1024, height = 768;
    win16Backend->screenSize(&width, &height);
    if (index == SM_CXSCREEN) return width;
    if (index == SM_CYSCREEN) return height;
    return 0;
}

// The offset keeps object 0 from giving handle 0, which would read as a failure.
HGDIOBJ GetStockObject(int object) { return static_cast<HGDIOBJ>(0x100 + object); }

int lstrlen(LPCSTR text) { return text == nullptr ? 0 : static_cast<int>(strlen(text)); }

// ---------------------------------------------------------------- controls

HWND SetFocus(HWND hwnd) {
    HWND previous = focusWindow;
    // A dead handle leaves the focus where it was. Zero is allowed and clears it, without a call
    // to the backend.
    if (hwnd != 0 && !IsWindow(hwnd)) return 0;
    focusWindow = hwnd;
    if (hwnd != 0) win16Backend->setFocus(hwnd);
    return previous;
}

HWND GetFocus(void) { return focusWindow; }

// The backend's answer wins, as the user can move the focus there without SetFocus; focusWindow
// serves when it reports none.
HWND Win16KeyboardFocus(void) {
    HWND hwnd = win16Backend->keyboardFocus();
    return hwnd != 0 ? hwnd : focusWindow;
}

// Replaces the whole text and puts the caret at its end, without notifying the parent or the
// backend. With a limit of 5, "abcdefg" is kept as "abcde". text must not be null.
void Win16StoreUserText(HWND edit, const char* text) {
    Win16Window* w = Win16GetWindow(edit);
    if (w == nullptr) return;
    w->text = text;
    if (w->limit > 0 && w->text.size() > static_cast<size_t>(w->limit))
        w->text.resize(static_cast<size_t>(w->limit));
    w->selStart = w->selEnd = static_cast<int>(w->text.size());
}

// Replaces the selection, or inserts at the caret when both ends are equal. Take "hello" with a
// limit of 6, 1 to 3 selected and "XYZW" typed: 3 characters are kept, so 3 fit, the text becomes
// "hXYZlo" and the caret stands at 4.
void Win16UserTyped(HWND edit, const char* text) {
    Win16Window* w = Win16GetWindow(edit);
    if (w == nullptr) return;
    size_t size = w->text.size();
    // EM_SETSEL stores the ends in the order given, so they may be reversed. Both are held to the
    // text size, because string replace throws when its start lies past the end.
    size_t from = std::min(static_cast<size_t>(std::min(w->selStart, w->selEnd)), size);
    size_t to = std::min(static_cast<size_t>(std::max(w->selStart, w->selEnd)), size);
    std::string typed = text;
    size_t kept = size - (to - from);
    if (w->limit > 0) {
        // The program may have set a text longer than the limit. The comparison keeps the unsigned
        // subtraction from wrapping; the room is then 0 and typing can only remove the selection.
        size_t room = static_cast<size_t>(w->limit) > kept ? w->limit - kept : 0;
        if (typed.size() > room) typed.resize(room);
    }
    w->text.replace(from, to - from, typed);
    w->selStart = w->selEnd = static_cast<int>(from + typed.size());
}

// Puts the control's id, cut to 16 bits, in wParam and its handle and the code in lParam. The
// parent runs before this returns and may close the dialog, so a caller must check the control
// before using it again.
static void NotifyParent(HWND control, WORD code) {
    Win16Window* w = Win16GetWindow(control);
    if (w == nullptr) return;
    SendMessage(w->parent, WM_COMMAND, static_cast<WPARAM>(static_cast<WORD>(w->id)),
                MAKELPARAM(control, code));
}

// size includes the terminating zero, the result does not: "hello" into a size of 4 stores "hel"
// and returns 3. With size 0 or no buffer nothing is written.
static LRESULT CopyText(const std::string& text, WPARAM size, LPARAM buffer) {
    if (size == 0 || buffer == 0) return 0;
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    char* out = reinterpret_cast<char*>(buffer);
    memcpy(out, text.data(), n);
    out[n] = 0;
    return static_cast<LRESULT>(n);
}

static LRESULT ButtonMessage(HWND hwnd, Win16Window* w, UINT message, WPARAM wParam) {
    switch (message) {
        case BM_GETCHECK: return w->kind == KIND_CHECKBOX ? w->checked : 0;
        case BM_SETCHECK:
            if (w->kind == KIND_CHECKBOX) {
                w->checked = wParam != 0;
                win16Backend->controlChanged(hwnd);
            }
            return 0;
        case WM_USERCLICK:
            if (w->kind == KIND_CHECKBOX) {
                // Changed before the parent is notified, so that its BM_GETCHECK on BN_CLICKED
                // reads the new state.
                w->checked = !w->checked;
                win16Backend->controlChanged(hwnd);
            }
            NotifyParent(hwnd, BN_CLICKED);
            return 0;
        default: return 0;
    }
}

static LRESULT EditMessage(HWND hwnd, Win16Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case EM_LIMITTEXT:
            // A wParam of 0 asks for the widest limit, since a stored 0 means no limit at all.
            // Text already in the control is not shortened.
            w->limit = wParam == 0 ? 0xFFFF : static_cast<int>(wParam);
            win16Backend->controlChanged(hwnd);
            return 0;
        case EM_GETSEL: return MAKELONG(w->selStart, w->selEnd);
        case EM_SETSEL: {  // Win16 packs both ends into lParam; an end of -1 is the end of the text
            int size = static_cast<int>(w->text.size());
            // The cast to 16 signed bits turns 0xFFFF into -1. An lParam of 0xFFFF0000 thus gives
            // 0 and -1, and the checks below turn the -1 into the text size, which selects
            // everything.
            int from = static_cast<int16_t>(LOWORD(lParam));
            int to = static_cast<int16_t>(HIWORD(lParam));
            if (from < 0 || from > size) from = size;
            if (to < 0 || to > size) to = size;
            w->selStart = from;
            w->selEnd = to;
            w->selectionSet = 1;
            win16Backend->controlChanged(hwnd);
            return TRUE;
        }
        default: return 0;
    }
}

// List boxes and drop-down lists keep the same items and selection; only
// the message numbers and notifications differ.
enum ListOp {
    LIST_NONE,
    LIST_ADD,
    LIST_RESET,
    LIST_COUNT,
    LIST_GET_SELECTION,
    LIST_SET_SELECTION,
    LIST_GET_TEXT,
    LIST_GET_DATA,
    LIST_SET_DATA,
    LIST_GET_TEXT_LENGTH,
    LIST_USER_SELECT,
};

// Earlier rows win, as the message numbers of the two kinds overlap; 0 is
// a message the kind does not have (none below WM_USER comes here).
static ListOp ListOpOf(bool list, UINT message) {
    static const struct {
        UINT listMessage, comboMessage;
        ListOp op;
    } ops[] = {
        {LB_ADDSTRING, CB_ADDSTRING, LIST_ADD},
        {LB_RESETCONTENT, CB_RESETCONTENT, LIST_RESET},
        {LB_GETCOUNT, CB_GETCOUNT, LIST_COUNT},
        {LB_GETCURSEL, CB_GETCURSEL, LIST_GET_SELECTION},
        {LB_SETCURSEL, CB_SETCURSEL, LIST_SET_SELECTION},
        {LB_GETTEXT, CB_GETLBTEXT, LIST_GET_TEXT},
        {LB_GETITEMDATA, 0, LIST_GET_DATA},
        {LB_SETITEMDATA, 0, LIST_SET_DATA},
        {LB_GETTEXTLEN, 0, LIST_GET_TEXT_LENGTH},
        {WM_USERSELECT, WM_USERSELECT, LIST_USER_SELECT},
    };
    for (const auto& row : ops) {
        // Only the column of the control's own kind is compared, so one number can mean different
        // operations for a list box and a drop-down list.
        UINT wanted = list ? row.listMessage : row.comboMessage;
        if (wanted != 0 && message == wanted) return row.op;
    }
    return LIST_NONE;
}

static bool HasItem(const Win16Window* w, int index) {
    return index >= 0 && index < static_cast<int>(w->items.size());
}

// Rows go at the end whatever the style says about sorting, and the result is the new row's index,
// 0 for the first. items and itemData must grow and shrink together, as one index serves both.
static LRESULT ListAdd(HWND hwnd, Win16Window* w, LPARAM lParam) {
    w->items.push_back(lParam != 0 ? reinterpret_cast<const char*>(lParam) : "");
    w->itemData.push_back(0);
    win16Backend->controlChanged(hwnd);
    return static_cast<LRESULT>(w->items.size() - 1);
}

static LRESULT ListReset(HWND hwnd, Win16Window* w) {
    w->items.clear();
    w->itemData.clear();
    // An index kept from before would point at a row that no longer exists.
    w->selected = -1;
    win16Backend->controlChanged(hwnd);
    return 0;
}

static LRESULT ListSetSelection(HWND hwnd, Win16Window* w, WPARAM wParam) {
    // The cast makes 0xFFFF into -1, the usual way to clear the selection. Clearing and a bad
    // index both leave -1 and answer LB_ERR. Unlike a pick by the user, this does not notify the
    // parent.
    int index = static_cast<int>(static_cast<int16_t>(wParam));
    w->selected = HasItem(w, index) ? index : -1;
    win16Backend->controlChanged(hwnd);
    return HasItem(w, index) ? index : LB_ERR;
}

// No buffer size comes with the message: the caller must provide room for the text and its zero.
// "abc" writes 4 bytes and returns 3.
static LRESULT ListGetText(const Win16Window* w, WPARAM wParam, LPARAM lParam) {
    int index = static_cast<int>(wParam);
    if (!HasItem(w, index) || lParam == 0) return LB_ERR;
    const std::string& text = w->items[static_cast<size_t>(index)];
    memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
    return static_cast<LRESULT>(text.size());
}

// A stored value equal to LB_ERR looks the same as a bad index, so callers that keep such data
// have to check the index themselves.
static LRESULT ListGetData(const Win16Window* w, WPARAM wParam) {
    int index = static_cast<int>(wParam);
    if (!HasItem(w, index)) return LB_ERR;
    return w->itemData[static_cast<size_t>(index)];
}

static LRESULT ListSetData(HWND hwnd, Win16Window* w, WPARAM wParam, LPARAM lParam) {
    int index = static_cast<int>(wParam);
    if (!HasItem(w, index)) return LB_ERR;
    w->itemData[static_cast<size_t>(index)] = lParam;
    win16Backend->controlChanged(hwnd);
    return 0;
}

static LRESULT ListGetTextLength(const Win16Window* w, WPARAM wParam) {
    int index = static_cast<int>(wParam);
    if (!HasItem(w, index)) return LB_ERR;
    return static_cast<LRESULT>(w->items[static_cast<size_t>(index)].size());
}

// The user's pick (a click, or a double click when lParam is nonzero).
static LRESULT ListUserSelect(HWND hwnd, Win16Window* w, bool list, WPARAM wParam, LPARAM lParam) {
    int index = static_cast<int>(wParam);
    if (!HasItem(w, index)) return 0;
    // Stored before the notification, so the parent reads the new row when it asks for the
    // selection.
    w->selected = index;
    NotifyParent(hwnd, list ? LBN_SELCHANGE : CBN_SELCHANGE);
    // The parent may have destroyed the list while handling the first notification, hence the
    // second look. Drop-down lists send no double click.
    if (list && lParam != 0 && IsWindow(hwnd)) NotifyParent(hwnd, LBN_DBLCLK);
    return 0;
}

static LRESULT ListMessage(HWND hwnd, Win16Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
    bool list = w->kind == KIND_LISTBOX;
    switch (ListOpOf(list, message)) {
        case LIST_ADD: return ListAdd(hwnd, w, lParam);
        case LIST_RESET: return ListReset(hwnd, w);
        case LIST_COUNT: return static_cast<LRESULT>(w->items.size());
        case LIST_GET_SELECTION: return w->selected;
        case LIST_SET_SELECTION: return ListSetSelection(hwnd, w, wParam);
        case LIST_GET_TEXT: return ListGetText(w, wParam, lParam);
        case LIST_GET_DATA: return ListGetData(w, wParam);
        case LIST_SET_DATA: return ListSetData(hwnd, w, wParam, lParam);
        case LIST_GET_TEXT_LENGTH: return ListGetTextLength(w, wParam);
        case LIST_USER_SELECT: return ListUserSelect(hwnd, w, list, wParam, lParam);
        default: return 0;
    }
}

static LRESULT CALLBACK ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Used without a null check: SendMessage calls a procedure only for a living window, so this
    // one must be reached that way.
    Win16Window* w = Win16GetWindow(hwnd);
    switch (message) {
        case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
        case WM_GETTEXT: return CopyText(w->text, wParam, lParam);
        case WM_SETTEXT:  // the program may set more than the user could type
            w->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
            w->selStart = w->selEnd = 0;
            win16Backend->controlChanged(hwnd);
            return TRUE;
        default: break;
    }
    // Text messages were answered above; the rest below WM_USER gets the default treatment. What
    // remains depends on the kind, and static texts and icons have nothing of their own.
    if (message < WM_USER) return DefWindowProc(hwnd, message, wParam, lParam);
    switch (w->kind) {
        case KIND_BUTTON:
        case KIND_CHECKBOX: return ButtonMessage(hwnd, w, message, wParam);
        case KIND_EDIT: return EditMessage(hwnd, w, message, wParam, lParam);
        case KIND_LISTBOX:
        case KIND_COMBOBOX: return ListMessage(hwnd, w, message, wParam, lParam);
        default: return 0;
    }
}

// ---------------------------------------------------------------- dialogs

static LRESULT CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Win16Window* w = Win16GetWindow(hwnd);
    // The program's procedure sees each message first. Any nonzero answer means handled, and the
    // sender gets TRUE, not the value itself.
    if (w->dlgProc != nullptr && w->dlgProc(hwnd, message, wParam, lParam)) return TRUE;
    switch (message) {
        case WM_CLOSE:  // the system menu's Close is the Cancel of a dialog
            // Nothing is destroyed here. The dialog closes only if its procedure answers IDCANCEL
            // with EndDialog, so WM_CLOSE must not reach DefWindowProc.
            SendMessage(hwnd, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(hwnd, IDCANCEL), BN_CLICKED));
            return 0;
        case WM_COMMAND: return 0;
        default:  // WM_SETTEXT too: a dialog's title is its window text
            return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

static const Win16Dialog* FindDialog(const char* name) {
    if (taskResources == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < taskResources->dialogCount; i++)
        if (SameName(taskResources->dialogs[i].name, name)) return &taskResources->dialogs[i];
    return nullptr;
}

static const Win16Icon* FindIcon(const char* name) {
    if (taskResources == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < taskResources->iconCount; i++)
        if (SameName(taskResources->icons[i].name, name)) return &taskResources->icons[i];
    return nullptr;
}

// The low four bits of the style tell the button types apart: BS_AUTOCHECKBOX is 3, so 0x50010003
// is a checkbox. A class not named here becomes an icon or a static text.
static int ControlKind(const Win16DialogItem& item) {
    DWORD low = item.style & 0x0F;
    if (SameName(item.className, "button"))
        return (low == BS_AUTOCHECKBOX || low == BS_CHECKBOX) ? KIND_CHECKBOX : KIND_BUTTON;
    if (SameName(item.className, "edit")) return KIND_EDIT;
    if (SameName(item.className, "listbox")) return KIND_LISTBOX;
    if (SameName(item.className, "combobox")) return KIND_COMBOBOX;
    return low == SS_ICON ? KIND_ICON : KIND_STATIC;
}

// Searches in creation order, which is template order, so of several controls with one id the
// first is found. 0 means none.
HWND GetDlgItem(HWND dialog, int id) {
    for (unsigned h = 1; h <= windows.size(); h++) {
        Win16Window* w = Win16GetWindow(h);
        if (w != nullptr && w->parent == dialog && w->kind > KIND_DIALOG && w->id == id) return h;
    }
    return 0;
}

void SetDlgItemText(HWND dialog, int id, LPCSTR text) { SetWindowText(GetDlgItem(dialog, id), text); }

// With no such control the message goes to handle 0: the result is 0 and the buffer is left as it
// was.
int GetDlgItemText(HWND dialog, int id, LPSTR buffer, int bufferSize) {
    return static_cast<int>(SendMessage(GetDlgItem(dialog, id), WM_GETTEXT, static_cast<WPARAM>(bufferSize),
                                        reinterpret_cast<LPARAM>(buffer)));
}

// Looks at the control's own visible flag, so a control hidden during WM_INITDIALOG is passed over
// on the second call.
static HWND FirstTabStop(HWND dialog) {
    for (unsigned h = 1; h <= windows.size(); h++) {
        Win16Window* w = Win16GetWindow(h);
        if (w != nullptr && w->parent == dialog && w->kind > KIND_DIALOG && (w->style & WS_TABSTOP) &&
            w->visible)
            return h;
    }
    return 0;
}

static HWND DefaultButton(HWND dialog) {
    for (unsigned h = 1; h <= windows.size(); h++) {
        Win16Window* w = Win16GetWindow(h);
        if (w != nullptr && w->parent == dialog && w->kind == KIND_BUTTON &&
            (w->style & 0x0F) == BS_DEFPUSHBUTTON)
            return h;
    }
    return 0;
}

static int IsInDialog(HWND dialog, HWND hwnd) {
    if (hwnd == dialog) return 1;
    Win16Window* w = Win16GetWindow(hwnd);
    return w != nullptr && w->parent == dialog;
}

// The dialog manager's keys: Escape is Cancel, Enter the default button.
static int IsDialogMessage(HWND dialog, const MSG* msg) {
    // An answer of 1 means the key is used up and must not be dispatched as well. Keys for windows
    // outside this dialog go on as usual.
    if (msg->message != WM_KEYDOWN || !IsInDialog(dialog, msg->hwnd)) return 0;
    if (msg->wParam == VK_ESCAPE) {
        SendMessage(dialog, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(dialog, IDCANCEL), BN_CLICKED));
        return 1;
    }
    if (msg->wParam == VK_RETURN) {
        // The focus is not consulted: Enter presses the default button even when another button
        // has it. Without a default button the dialog gets IDOK with a control handle of 0.
        HWND button = DefaultButton(dialog);
        Win16Window* b = Win16GetWindow(button);
        WORD id = static_cast<WORD>(b != nullptr ? b->id : IDOK);
        SendMessage(dialog, WM_COMMAND, id, MAKELPARAM(button, BN_CLICKED));
        return 1;
    }
    return 0;
}

// A missing template gives -1, which differs from the 0 of a dialog that went away without
// EndDialog.
int DialogBox(HINSTANCE, LPCSTR templateName, HWND owner, DLGPROC proc) {
    const Win16Dialog* t = FindDialog(templateName);
    if (t == nullptr) return -1;
    return Win16DialogBoxIndirectParam(t, owner, proc, 0);
}

// Modal: builds the window and its controls, then runs a message loop of its own and returns only
// when the dialog is over. That loop dispatches messages for other windows too, so timers and
// paints elsewhere go on.
int Win16DialogBoxIndirectParam(const Win16Dialog* t, HWND owner, DLGPROC proc, LPARAM param) {
    int cxChar = 8, cyChar = 16;
    win16Backend->dialogUnits(t, &cxChar, &cyChar);

    HWND dialog = NewWindow(KIND_DIALOG, owner, DialogProc, t->caption, t->style, 0);
    Win16Window* d = Win16GetWindow(dialog);
    d->dlgProc = proc;
    d->templateName = t->name;
    // Template units are a quarter of a character's width and an eighth of its height: with 8 by
    // 16, x 10 and y 10 both give 20. Multiplying first keeps the fraction longest; a width of 7
    // gives 70 / 4 = 17.
    d->x = t->x * cxChar / 4;
    d->y = t->y * cyChar / 8;
    d->cx = t->cx * cxChar / 4;
    d->cy = t->cy * cyChar / 8;
    for (int i = 0; i < t->count; i++) {
        const Win16DialogItem& item = t->items[i];
        // Controls are made in template order, and their rising handles are what GetDlgItem and
        // FirstTabStop go by. d stays good while windows grows.
        HWND c = NewWindow(ControlKind(item), dialog, ControlProc, item.text, item.style, item.id);
        Win16Window* w = Win16GetWindow(c);
        // Set directly, as ShowWindow would call the backend for a control it has not been told
        // about.
        w->visible = (item.style & WS_VISIBLE) != 0;
        w->x = item.x * cxChar / 4;
        w->y = item.y * cyChar / 8;
        w->cx = item.cx * cxChar / 4;
        w->cy = item.cy * cyChar / 8;
        // An icon's text is its resource name, used only when there is no ordinal, and cleared so
        // that it does not appear as a caption.
        if (w->kind == KIND_ICON) {
            w->iconOrdinal = item.textOrdinal;
            if (item.textOrdinal == 0) w->icon = FindIcon(item.text);
            w->text.clear();
        }
    }
    // Comes after the controls, so the backend finds the dialog complete in one call.
    win16Backend->createWindow(dialog);

    HWND first = FirstTabStop(dialog);
    // Saved before WM_INITDIALOG, in which the procedure may move the focus itself.
    HWND oldFocus = focusWindow;
    // A nonzero answer leaves the focus to the system; with 0 the procedure's own choice stands.
    if (SendMessage(dialog, WM_INITDIALOG, static_cast<WPARAM>(first), param)) {
        first = FirstTabStop(dialog);  // the procedure may have hidden some
        if (first != 0) SetFocus(first);
    }
    dialogStack.push_back(dialog);
    ShowWindow(dialog, SW_SHOW);

    MSG msg;
    for (;;) {
        // Looked up on each pass, as a handler may have destroyed the dialog. If EndDialog was
        // called during WM_INITDIALOG, the loop ends before it reads a message.
        d = Win16GetWindow(dialog);
        if (d == nullptr || d->ended) break;
        if (!GetMessage(&msg, 0, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // the quit belongs to the task's own loop
            break;
        }
        if (!IsDialogMessage(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
    }
    d = Win16GetWindow(dialog);
    // A quit, or a dialog destroyed without EndDialog, gives 0.
    int result = (d != nullptr && d->ended) ? d->result : 0;
    dialogStack.pop_back();
    DestroyWindow(dialog);
    // DestroyWindow has dropped the focus if it was in the dialog; the earlier window gets it back
    // only if it is still alive.
    if (IsWindow(oldFocus)) SetFocus(oldFocus);
    return result;
}

// Only marks the dialog and hides it. The loop in Win16DialogBoxIndirectParam destroys it on its
// next pass, so the calling procedure can still use the handle and read its controls.
void EndDialog(HWND dialog, int result) {
    Win16Window* d = Win16GetWindow(dialog);
    if (d == nullptr || d->kind != KIND_DIALOG) return;
    d->ended = 1;
    d->result = result;
    win16Backend->showWindow(dialog, 0);
}

void MessageBeep(UINT type) { win16Backend->beep(type); }

// The answer is IDOK whatever buttons the flags ask for, so code that asks a yes or no question
// gets neither.
int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
    win16Backend->tell(caption != nullptr ? caption : "Error", text != nullptr ? text : "");
    return IDOK;
}

// ---------------------------------------------------------------- resources

int LoadString(HINSTANCE, UINT id, LPSTR buffer, int bufferSize) {
    if (taskResources == nullptr || buffer == nullptr || bufferSize <= 0) return 0;
    for (int i = 0; i < taskResources->stringCount; i++) {
        if (taskResources->strings[i].id != id) continue;
        const char* text = taskResources->strings[i].text;
        int n = static_cast<int>(strlen(text));
        // bufferSize includes the zero: "hello" into 4 stores "hel" and returns 3.
        if (n > bufferSize - 1) n = bufferSize - 1;
        memcpy(buffer, text, static_cast<size_t>(n));
        buffer[n] = 0;
        return n;
    }
    // An unknown id leaves an empty string, so the caller can use the buffer without checking the
    // result.
    buffer[0] = 0;
    return 0;
}

// Without an instance the number in name is itself the handle of a system icon. The task's own
// icons are found by name and numbered from 1, the third being 3, so 0 can mean not found.
HICON LoadIcon(HINSTANCE instance, LPCSTR name) {
    if (instance == 0)
        return IS_INTRESOURCE(name) ? static_cast<HICON>(reinterpret_cast<uintptr_t>(name)) : 0;
    if (IS_INTRESOURCE(name) || taskResources == nullptr) return 0;
    for (int i = 0; i < taskResources->iconCount; i++)
        if (SameName(taskResources->icons[i].name, name)) return static_cast<HICON>(i + 1);
    return 0;
}

// System cursors only; a cursor asked for with an instance gives 0.
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) {
    return (instance == 0 && IS_INTRESOURCE(name)) ? static_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name))
                                                   : 0;
}

// One task per process: the data segment needs no thunk to reach it.
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE) { return proc; }
void FreeProcInstance(FARPROC) {}

// ---------------------------------------------------------------- start-up

int Win16RunTask(WINMAINPROC winMain, const Win16Resources* resources) {
    // The backend comes first because everything winMain calls depends on it. If it does not open,
    // the program is not run and the result is 1.
    win16Backend = Win16SelectBackend();
    if (win16Backend->open() != 0) return 1;
    taskResources = resources;
    static char commandLine[1] = "";
    // The instance is 1 because LoadIcon and LoadCursor take 0 to mean the system's own resources.
    int result = winMain(1, 0, commandLine, SW_SHOWNORMAL);
    // Only the low byte is kept, as for a process exit status: -1 becomes 255 and 256 becomes 0.
    return result & 0xFF;
}
