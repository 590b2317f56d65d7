// The window backend of the program: FLTK 1.3 on X11. Windows and dialogs
// become FLTK windows, their controls FLTK widgets; what the user does is
// posted to the task's queue, and painted text is drawn from the list the
// core keeps. FLTK runs its own loops only for its menus and its yes/no
// and message boxes. Nothing of FLTK's that keeps preferences in the
// user's home is used.
//
// The X window class (WM_CLASS) of a top-level window is its registered
// class; dialogs and message boxes carry the system's dialog class,
// "#32770".
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "os/host/host.h"
#include "os/win16/core.h"
#include "os/win16/fltk.h"

// The fonts: the paint default and the dialog font, both DejaVu Sans
// through Xft (the System font of the templates does not exist here).
static const Fl_Font paintFont = FL_HELVETICA;
static const int paintSize = 14;
static const Fl_Font dialogFont = FL_HELVETICA;
static const int dialogSize = 12;
static const int menuBarHeight = 25;

struct Native {
    Fl_Window* window;  // top-level windows and dialogs
    Fl_Widget* widget;  // controls, and the client area of a top-level window
    Fl_Menu_Bar* menuBar;
    Fl_RGB_Image* image;
    std::string label;  // the widget's label, with @ made literal
    std::string xclass;
};

static const char dialogClass[] = "#32770";

static HWND HandleOf(Fl_Widget* widget) {
    return static_cast<HWND>(reinterpret_cast<uintptr_t>(widget->user_data()));
}

static void* DataOf(HWND hwnd) { return reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd)); }

static Native* NativeOf(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    return w != nullptr ? static_cast<Native*>(w->backendData) : nullptr;
}

// FLTK reads @ in a label as the start of a symbol.
static std::string LiteralLabel(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '@') out += '@';
    }
    return out;
}

// FLTK menus read / as a submenu, & as the marked letter and \ as an escape.
static std::string MenuLabel(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '\\') out += '\\';
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

// A static text: & marks the letter that Alt takes to the next control,
// as the dialog manager does, unless SS_NOPREFIX; a text without it that
// does not fit (a path) shows its end, behind "...".
class StaticText : public Fl_Box {
  public:
    StaticText(int x, int y, int w, int h, const char* label, bool prefix)
        : Fl_Box(x, y, w, h, label), prefix_(prefix) {
        if (prefix) set_flag(SHORTCUT_LABEL);
    }
    void draw() override {
        const char* text = label();
        if (prefix_ || text == nullptr) {
            Fl_Box::draw();
            return;
        }
        fl_font(labelfont(), labelsize());
        std::string shown = text;
        if (fl_width(text) > w()) {
            size_t cut = 0;
            while (cut < shown.size() && fl_width(("..." + shown.substr(cut)).c_str()) > w()) cut++;
            shown = "..." + shown.substr(cut);
        }
        draw_box();
        fl_color(labelcolor());
        fl_draw(shown.c_str(), x(), y(), w(), h(), align() | FL_ALIGN_CLIP, nullptr, 0);
    }
    int handle(int event) override {
        if (event != FL_SHORTCUT || !prefix_ || !(Fl::event_state() & FL_ALT) || !test_shortcut())
            return Fl_Box::handle(event);
        Fl_Group* group = parent();
        for (int i = group->find(this) + 1; i < group->children(); i++) {
            Fl_Widget* next = group->child(i);
            if (next->visible() && next->visible_focus() && next->take_focus()) return 1;
        }
        return 0;
    }

  private:
    bool prefix_;
};

// The default push button as the system draws it: a plain button in a
// heavier black frame, which Enter presses wherever the focus is.
class DefaultButton : public Fl_Return_Button {
  public:
    DefaultButton(int x, int y, int w, int h, const char* label) : Fl_Return_Button(x, y, w, h, label) {}

  protected:
    void draw() override {
        // A plain button's face, without the Return arrow of its class.
        Fl_Button::draw();  // NOLINT(bugprone-parent-virtual-call)
        fl_color(FL_BLACK);
        fl_rect(x(), y(), w(), h());
        fl_rect(x() + 1, y() + 1, w() - 2, h() - 2);
    }
};

// A folder as the system's lists draw it, 16 by 12 pixels at x, y: closed,
// or open with its front folded down.
static void DrawFolder(int x, int y, bool open) {
    const Fl_Color body = fl_rgb_color(255, 255, 128), edge = FL_BLACK;
    fl_color(body);
    fl_rectf(x + 1, y + 1, 6, 2);  // the tab
    fl_rectf(x + 1, y + 3, 14, 8);
    fl_color(edge);
    fl_line(x, y + 3, x, y + 11);
    fl_line(x, y + 11, x + 15, y + 11);
    fl_line(x + 15, y + 11, x + 15, y + 3);
    fl_line(x + 15, y + 3, x + 7, y + 3);
    fl_line(x + 7, y + 3, x + 6, y + 1);
    fl_line(x + 6, y + 1, x + 1, y + 1);
    fl_line(x + 1, y + 1, x, y + 3);
    if (open) {  // the front, folded down to the right
        fl_color(fl_rgb_color(224, 224, 96));
        fl_polygon(x + 3, y + 6, x + 16, y + 6, x + 14, y + 11, x + 1, y + 11);
        fl_color(edge);
        fl_loop(x + 3, y + 6, x + 16, y + 6, x + 14, y + 11, x + 1, y + 11);
    }
}

// A list box: the items' texts, and the picture an item's data asks for
// after the blanks its text starts with.
// The items are taken from the window's record when the list is drawn or
// used next, not at every change: a directory of many files is filled one
// item at a time.
class ListBox : public Fl_Hold_Browser {
  public:
    ListBox(int x, int y, int w, int h) : Fl_Hold_Browser(x, y, w, h) {}
    void Stale(void) {
        stale_ = true;
        redraw();
    }
    void draw() override {
        Sync();
        Fl_Hold_Browser::draw();
    }
    int handle(int event) override {
        Sync();
        return Fl_Hold_Browser::handle(event);
    }

  protected:
    void item_draw(void* item, int X, int Y, int W, int H) const override {
        const char* text = item_text(item);
        int line = lineno(item) - 1;
        LPARAM picture =
            (line >= 0 && line < static_cast<int>(pictures.size())) ? pictures[static_cast<size_t>(line)] : 0;
        fl_font(textfont(), textsize());
        fl_color(item_selected(item) ? fl_contrast(textcolor(), selection_color()) : textcolor());
        if (picture != ITEM_OPEN_FOLDER && picture != ITEM_CLOSED_FOLDER) {
            fl_draw(text, X + 3, Y, W - 3, H, FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
            return;
        }
        int blanks = 0;
        while (text[blanks] == ' ') blanks++;
        int at = X + 2 + blanks * 4;
        Fl_Color color = fl_color();
        DrawFolder(at, Y + (H - 12) / 2, picture == ITEM_OPEN_FOLDER);
        fl_color(color);
        fl_draw(text + blanks, at + 20, Y, W - (at + 20 - X), H, FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    }
    int item_height(void* item) const override {
        int h = Fl_Hold_Browser::item_height(item);
        return h < 15 ? 15 : h;
    }

  private:
    void Sync(void) {
        if (!stale_) return;
        stale_ = false;
        Win16Window* c = Win16GetWindow(static_cast<HWND>(reinterpret_cast<uintptr_t>(user_data())));
        if (c == nullptr) return;
        pictures = c->itemData;
        clear();
        for (const std::string& item : c->items) add(item.c_str());
        if (c->selected >= 0) {
            select(c->selected + 1);
            middleline(c->selected + 1);
        }
    }
    std::vector<LPARAM> pictures;
    bool stale_ = false;
};

// The client area of a top-level window: white, with the painted text.
class ClientArea : public Fl_Widget {
  public:
    ClientArea(int x, int y, int w, int h, HWND hwnd) : Fl_Widget(x, y, w, h), hwnd_(hwnd) {}
    void draw() override {
        fl_push_clip(x(), y(), w(), h());
        fl_color(FL_WHITE);
        fl_rectf(x(), y(), w(), h());
        Win16Window* win = Win16GetWindow(hwnd_);
        if (win != nullptr) {
            fl_font(paintFont, paintSize);
            fl_color(FL_BLACK);
            int ascent = fl_height() - fl_descent();
            // TextOut's y is the top of the text; FLTK draws at the baseline.
            for (const PaintedText& p : win->painted)
                fl_draw(p.text.data(), static_cast<int>(p.text.size()), x() + p.x, y() + p.y + ascent);
        }
        fl_pop_clip();
    }

  private:
    HWND hwnd_;
};

static Fl_RGB_Image* IconImage(const Win16Icon* icon) {
    int n = icon->width * icon->height;
    uchar* rgb = new uchar[static_cast<size_t>(n) * 3];
    for (int i = 0; i < n; i++) {
        uint32_t c = icon->palette[icon->pixels[i] & 15];
        uchar* p = rgb + static_cast<size_t>(3) * static_cast<size_t>(i);
        p[0] = static_cast<uchar>(c >> 16);
        p[1] = static_cast<uchar>(c >> 8);
        p[2] = static_cast<uchar>(c);
    }
    Fl_RGB_Image* image = new Fl_RGB_Image(rgb, icon->width, icon->height, 3);
    image->alloc_array = 1;
    return image;
}

// The system's stop sign: a red disc with a white cross.
static Fl_RGB_Image* StopImage(void) {
    uchar* rgb = new uchar[size_t{32} * 32 * 3];
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            int dx = 2 * x - 31, dy = 2 * y - 31;
            int r2 = dx * dx + dy * dy;
            bool disc = r2 <= 30 * 30;
            bool cross = disc && r2 <= 20 * 20 && (abs(dx - dy) <= 4 || abs(dx + dy) <= 4);
            uchar* p = rgb + static_cast<size_t>(3) * static_cast<size_t>(y * 32 + x);
            if (cross) {
                p[0] = p[1] = p[2] = 255;
            } else if (disc) {
                p[0] = 255, p[1] = 0, p[2] = 0;
            } else {
                p[0] = p[1] = p[2] = 192;
            }
        }
    }
    Fl_RGB_Image* image = new Fl_RGB_Image(rgb, 32, 32, 3);
    image->alloc_array = 1;
    return image;
}

static void PostClick(Fl_Widget* widget, void*) { PostMessage(HandleOf(widget), WM_USERCLICK, 0, 0); }

static void EditChanged(Fl_Widget* widget, void*) {
    Win16StoreUserText(HandleOf(widget), static_cast<Fl_Input*>(widget)->value());
}

// A click, a double click or a key in a list; FLTK counts lines from 1.
static void ListPicked(Fl_Widget* widget, void*) {
    Fl_Hold_Browser* list = static_cast<Fl_Hold_Browser*>(widget);
    if (list->value() <= 0) return;
    int event = Fl::event();
    bool twice = (event == FL_PUSH || event == FL_RELEASE) && Fl::event_clicks() > 0;
    PostMessage(HandleOf(widget), WM_USERSELECT, static_cast<WPARAM>(list->value() - 1), twice ? 1 : 0);
}

static void ChoicePicked(Fl_Widget* widget, void*) {
    Fl_Choice* choice = static_cast<Fl_Choice*>(widget);
    if (choice->value() >= 0)
        PostMessage(HandleOf(widget), WM_USERSELECT, static_cast<WPARAM>(choice->value()), 0);
}

static void MenuPicked(Fl_Widget* widget, void*) {
    Fl_Menu_Bar* bar = static_cast<Fl_Menu_Bar*>(widget);
    const Fl_Menu_Item* item = bar->mvalue();
    if (item == nullptr || item->submenu()) return;
    PostMessage(HandleOf(bar), WM_COMMAND, static_cast<WPARAM>(static_cast<WORD>(item->argument())), 0);
}

// Close and Escape. The core decides what closing means: FLTK must not
// hide a window behind its back.
static void WindowCallback(Fl_Widget* widget, void*) {
    HWND hwnd = HandleOf(widget);
    Win16Window* w = Win16GetWindow(hwnd);
    if (w == nullptr) return;
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
        if (w->kind == KIND_DIALOG) {
            HWND target = GetFocus() != 0 ? GetFocus() : hwnd;
            PostMessage(target, WM_KEYDOWN, VK_ESCAPE, 0);
        }
        return;
    }
    PostMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

static void BuildMenu(Fl_Menu_Bar* bar, const Win16Menu* menu) {
    std::string path;
    int level = 0;
    for (int i = 0; i < menu->count; i++) {
        const Win16MenuItem& item = menu->items[i];
        std::string text;  // a slash would open a submenu in FLTK
        for (const char* c = item.text; *c != 0; c++) {
            if (*c == '/') text += '\\';
            text += *c;
        }
        if (item.flags & RES_MENU_POPUP) {
            path = text;
            level = 1;
        } else {
            std::string full;
            if (level > 0) {
                full = path;
                full += '/';
            }
            full += text;
            // FLTK opens pop-ups with Alt and the marked letter, but leaves a
            // command on the bar itself to an explicit shortcut.
            int shortcut = 0;
            const char* mark = strchr(item.text, '&');
            if (level == 0 && mark != nullptr && mark[1] != 0 && mark[1] != '&')
                shortcut = FL_ALT | tolower((unsigned char)mark[1]);
            bar->add(full.c_str(), shortcut, MenuPicked,
                     reinterpret_cast<void*>(static_cast<intptr_t>(item.id)));
        }
        if ((item.flags & RES_MENU_END) && !(item.flags & RES_MENU_POPUP) && level > 0) {
            level = 0;
            path.clear();
        }
    }
}

// FLTK 1.3 reads its options from its preferences files the first time any
// option is asked for, and writes the files when they are missing: in the
// user's home, and for root in /etc/fltk. It has no switch for that, so
// the options are set here and marked as read before FLTK asks, and none of
// its preferences is read or written.
extern unsigned char fltkOptionsRead __asm__("_ZN2Fl13options_read_E");

static void SetToolkitOptions(void) {
    fltkOptionsRead = 1;
    Fl::option(Fl::OPTION_ARROW_FOCUS, false);
    Fl::option(Fl::OPTION_VISIBLE_FOCUS, true);
    Fl::option(Fl::OPTION_DND_TEXT, true);
    Fl::option(Fl::OPTION_SHOW_TOOLTIPS, true);
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
}

static int Open(void) {
    SetToolkitOptions();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = getenv("DISPLAY");
        // The program ends here; a standard error that cannot be written
        // leaves only the exit code.
        (void)fprintf(stderr,
                      "TarvelW: cannot open the X display \"%s\". TarvelW is a windowed program and "
                      "needs a display.\n",
                      name != nullptr ? name : "");
        return -1;
    }
    fl_open_display(display);
    Fl_Window::default_xclass(dialogClass);
    return 0;
}

static long long NowMs(void) { return HostMonotonicMs(); }

static time_t CalendarTime(void) { return HostCalendarTime(); }

static void Poll(void) { Fl::wait(0); }

static void Wait(long ms) {
    if (ms < 0)
        Fl::wait();
    else
        Fl::wait(static_cast<double>(ms) / 1000.0);
}

// The average letter width as the system measures it, widened where a
// template's text would not fit its control in this font: the templates
// were laid out for the System font, whose lower-case letters are narrower
// against its average than those of the font drawn here.
static void DialogUnits(const Win16Dialog* dialog, int* cxChar, int* cyChar) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    fl_font(dialogFont, dialogSize);
    int width = static_cast<int>(std::lround(fl_width(letters)));
    int cx = (width / 26 + 1) / 2;
    for (int i = 0; i < dialog->count; i++) {
        const Win16DialogItem& item = dialog->items[i];
        bool icon = strcasecmp(item.className, "static") == 0 && (item.style & 0x0F) == SS_ICON;
        bool textless = strcasecmp(item.className, "edit") == 0 ||
                        strcasecmp(item.className, "listbox") == 0 ||
                        strcasecmp(item.className, "combobox") == 0;
        if (item.text == nullptr || item.cx <= 0 || icon || textless) continue;
        double need = fl_width(item.text) + 2;
        if (strcasecmp(item.className, "button") == 0 && (item.style & 0x0F) == BS_AUTOCHECKBOX)
            need += fl_height() + 4;  // the box before the text
        while (static_cast<double>(item.cx * cx) / 4 < need) cx++;
    }
    *cxChar = cx;
    *cyChar = fl_height();
}

static void CreateTop(HWND hwnd, Win16Window* w, Native* n) {
    int width = w->cx == CW_USEDEFAULT ? Fl::w() * 3 / 4 : w->cx;
    int height = w->cy == CW_USEDEFAULT ? Fl::h() * 3 / 4 : w->cy;
    int x = w->x == CW_USEDEFAULT ? 20 : w->x;
    int y = w->y == CW_USEDEFAULT ? 20 : w->y;
    n->label = w->text;
    Fl_Double_Window* win = new Fl_Double_Window(x, y, width, height, n->label.c_str());
    n->xclass = w->className;
    win->xclass(n->xclass.c_str());
    int top = 0;
    if (w->menu != nullptr) {
        n->menuBar = new Fl_Menu_Bar(0, 0, width, menuBarHeight);
        n->menuBar->user_data(DataOf(hwnd));
        BuildMenu(n->menuBar, w->menu);
        top = menuBarHeight;
    }
    ClientArea* client = new ClientArea(0, top, width, height - top, hwnd);
    win->resizable(client);
    win->end();
    win->callback(WindowCallback, DataOf(hwnd));
    const Win16Resources* res = Win16TaskResources();
    if (res != nullptr && res->iconCount > 0) {
        n->image = IconImage(&res->icons[0]);
        win->icon(n->image);
    }
    n->window = win;
    n->widget = client;
}

static Fl_Widget* CreateControl(HWND hwnd, Win16Window* c, Native* n) {
    Fl_Widget* widget;
    n->label = LiteralLabel(c->text);
    const char* label = n->label.c_str();
    switch (c->kind) {
        case KIND_BUTTON:
            if ((c->style & 0x0F) == BS_DEFPUSHBUTTON)
                widget = new DefaultButton(c->x, c->y, c->cx, c->cy, label);
            else
                widget = new Fl_Button(c->x, c->y, c->cx, c->cy, label);
            widget->callback(PostClick);
            break;
        case KIND_CHECKBOX:
            widget = new Fl_Check_Button(c->x, c->y, c->cx, c->cy, label);
            widget->callback(PostClick);
            break;
        case KIND_EDIT: {
            Fl_Input* input = new Fl_Input(c->x, c->y, c->cx, c->cy);
            input->textfont(dialogFont);
            input->textsize(dialogSize);
            input->value(c->text.c_str());
            input->when(FL_WHEN_CHANGED);
            input->callback(EditChanged);
            widget = input;
            break;
        }
        case KIND_LISTBOX: {
            ListBox* list = new ListBox(c->x, c->y, c->cx, c->cy);
            list->format_char(0);  // the texts are names, not formatting
            list->textfont(dialogFont);
            list->textsize(dialogSize);
            list->when(FL_WHEN_CHANGED | FL_WHEN_NOT_CHANGED);
            list->callback(ListPicked);
            widget = list;
            break;
        }
        case KIND_COMBOBOX: {
            // A drop-down list is as high as its closed box; the template's
            // height is that of the open list.
            Fl_Choice* choice = new Fl_Choice(c->x, c->y, c->cx, dialogSize + 10);
            choice->textfont(dialogFont);
            choice->textsize(dialogSize);
            choice->callback(ChoicePicked);
            widget = choice;
            break;
        }
        case KIND_ICON: {
            Fl_Box* box = new Fl_Box(c->x, c->y, c->cx, c->cy);
            n->image = c->icon != nullptr ? IconImage(c->icon) : StopImage();
            box->image(n->image);
            box->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT);
            widget = box;
            break;
        }
        default: {
            Fl_Box* box = new StaticText(c->x, c->y, c->cx, c->cy, label, !(c->style & SS_NOPREFIX));
            int horizontal = (c->style & 0x0F) == SS_CENTER ? 0 : FL_ALIGN_LEFT;
            box->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | horizontal);
            widget = box;
            break;
        }
    }
    widget->user_data(DataOf(hwnd));
    widget->labelfont(dialogFont);
    widget->labelsize(dialogSize);
    if (!(c->style & WS_TABSTOP)) widget->clear_visible_focus();
    if (!c->visible) widget->hide();
    return widget;
}

static void ControlChanged(HWND hwnd);

static void CreateDialog(HWND hwnd, Win16Window* d, Native* n) {
    int x = d->x, y = d->y;
    Native* owner = NativeOf(d->parent);
    if (owner != nullptr && owner->window != nullptr) {
        x += owner->window->x();
        y += owner->window->y() + (owner->menuBar != nullptr ? menuBarHeight : 0);
    }
    n->label = d->text;
    Fl_Double_Window* win = new Fl_Double_Window(x, y, d->cx, d->cy, n->label.c_str());
    for (HWND h = 1; h <= Win16WindowCount(); h++) {
        Win16Window* c = Win16GetWindow(h);
        if (c == nullptr || c->parent != hwnd || c->kind <= KIND_DIALOG) continue;
        Native* cn = new Native{};
        cn->widget = CreateControl(h, c, cn);
        c->backendData = cn;
        ControlChanged(h);  // what the program put in before the window came
    }
    win->end();
    win->set_modal();
    win->callback(WindowCallback, DataOf(hwnd));
    n->window = win;
}

static void CreateWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    Native* n = new Native{};
    w->backendData = n;
    if (w->kind == KIND_TOP)
        CreateTop(hwnd, w, n);
    else if (w->kind == KIND_DIALOG)
        CreateDialog(hwnd, w, n);
}

static void ShowWin(HWND hwnd, int visible) {
    Native* n = NativeOf(hwnd);
    if (n == nullptr) return;
    if (n->window == nullptr) {  // a control
        if (n->widget == nullptr) return;
        if (visible)
            n->widget->show();
        else
            n->widget->hide();
        return;
    }
    if (!visible) {
        n->window->hide();
        return;
    }
    n->window->show();
    // A focus set before the window was shown takes effect now.
    Native* focus = NativeOf(GetFocus());
    Win16Window* f = Win16GetWindow(GetFocus());
    if (focus != nullptr && focus->widget != nullptr && f != nullptr && f->parent == hwnd)
        focus->widget->take_focus();
}

static void DestroyWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    Native* n = NativeOf(hwnd);
    if (n == nullptr) return;
    if (n->window != nullptr) {
        n->window->hide();
        Fl::delete_widget(n->window);  // its widgets go with it
    }
    for (HWND h = 1; h <= Win16WindowCount(); h++) {
        Win16Window* c = Win16GetWindow(h);
        if (c != nullptr && c->parent == hwnd && c->kind > KIND_DIALOG && c->backendData) {
            Native* cn = static_cast<Native*>(c->backendData);
            delete cn->image;
            delete cn;
            c->backendData = nullptr;
        }
    }
    delete n->image;
    delete n;
    w->backendData = nullptr;
}

static void Painted(HWND hwnd) {
    Native* n = NativeOf(hwnd);
    if (n != nullptr && n->widget != nullptr) n->widget->redraw();
}

static void ControlChanged(HWND hwnd) {
    Win16Window* c = Win16GetWindow(hwnd);
    Native* n = NativeOf(hwnd);
    if (c == nullptr || n == nullptr) return;
    if (n->window != nullptr) {  // a title
        n->label = c->text;
        n->window->label(n->label.c_str());
        return;
    }
    if (n->widget == nullptr) return;
    switch (c->kind) {
        case KIND_CHECKBOX: static_cast<Fl_Check_Button*>(n->widget)->value(c->checked); break;
        case KIND_EDIT: {
            Fl_Input* input = static_cast<Fl_Input*>(n->widget);
            if (c->limit > 0) input->maximum_size(c->limit);
            if (c->text != input->value()) input->value(c->text.c_str());
            if (c->selectionSet) {  // FLTK's cursor is the selection's second end
                input->position(c->selEnd, c->selStart);
                c->selectionSet = 0;
            }
            break;
        }
        case KIND_LISTBOX: static_cast<ListBox*>(n->widget)->Stale(); break;
        case KIND_COMBOBOX: {
            Fl_Choice* choice = static_cast<Fl_Choice*>(n->widget);
            choice->clear();
            for (const std::string& item : c->items)
                choice->add(MenuLabel(item).c_str(), 0, nullptr, nullptr, 0);
            if (c->selected >= 0) choice->value(c->selected);
            choice->redraw();
            break;
        }
        case KIND_STATIC:
            n->label = LiteralLabel(c->text);
            n->widget->label(n->label.c_str());
            n->widget->redraw();
            break;
        default: break;
    }
}

static void SetFocusTo(HWND hwnd) {
    Native* n = NativeOf(hwnd);
    if (n != nullptr && n->widget != nullptr) n->widget->take_focus();
}

static void Beep(UINT type) { fl_beep(type == MB_ICONASTERISK ? FL_BEEP_MESSAGE : FL_BEEP_DEFAULT); }

// The control whose widget has FLTK's keyboard focus.
static HWND KeyboardFocus(void) {
    Fl_Widget* focus = Fl::focus();
    if (focus == nullptr) return 0;
    for (HWND h = 1; h <= Win16WindowCount(); h++) {
        Native* n = NativeOf(h);
        if (n != nullptr && n->window == nullptr && n->widget == focus) return h;
    }
    return 0;
}

static int AskYesNo(const char* caption, const char* text) {
    fl_message_title(caption);
    return fl_choice("%s", "No", "Yes", nullptr, text) == 1;
}

static void Tell(const char* caption, const char* text) {
    fl_message_title(caption);
    fl_alert("%s", text);
}

static int TimerAvailable(void) { return 1; }

static void TextMetrics(int* height, int* ave) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    fl_font(paintFont, paintSize);
    *height = fl_height();
    *ave = static_cast<int>(std::lround(fl_width(letters) / 52));
}

static int MenuHeight(void) { return menuBarHeight; }

static void ScreenSize(int* width, int* height) {
    *width = Fl::w();
    *height = Fl::h();
}

static void MoveWin(HWND hwnd) {
    Win16Window* w = Win16GetWindow(hwnd);
    Native* n = NativeOf(hwnd);
    if (w == nullptr || n == nullptr || n->window == nullptr) return;
    n->window->resize(w->x == CW_USEDEFAULT ? n->window->x() : w->x,
                      w->y == CW_USEDEFAULT ? n->window->y() : w->y, w->cx, w->cy);
}

std::string FltkClippedTexts(HWND dialog) {
    std::string clipped;
    for (unsigned h = 1; h <= Win16WindowCount(); h++) {
        Win16Window* c = Win16GetWindow(h);
        Native* n = NativeOf(h);
        if (c == nullptr || n == nullptr || n->widget == nullptr || c->parent != dialog) continue;
        if (c->kind != KIND_STATIC && c->kind != KIND_CHECKBOX && c->kind != KIND_BUTTON) continue;
        if (c->text.empty()) continue;
        Fl_Widget* widget = n->widget;
        fl_font(widget->labelfont(), widget->labelsize());
        int need = static_cast<int>(std::lround(fl_width(c->text.c_str())));
        // A check box draws its box, as high as a line, before its text.
        if (c->kind == KIND_CHECKBOX) need += fl_height() + 4;
        if (need > widget->w())
            clipped += std::to_string(c->id) + " \"" + c->text + "\": needs " + std::to_string(need) +
                       ", has " + std::to_string(widget->w()) + " pixels\n";
    }
    return clipped;
}

static const Win16Backend fltkBackend = {
    Open,     NowMs,      CalendarTime,   Poll,           Wait,       DialogUnits, CreateWin,
    ShowWin,  DestroyWin, Painted,        ControlChanged, SetFocusTo, Beep,        KeyboardFocus,
    AskYesNo, Tell,       TimerAvailable, TextMetrics,    MenuHeight, ScreenSize,  MoveWin,
};

const Win16Backend* Win16SelectBackend(void) { return &fltkBackend; }
