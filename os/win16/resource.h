// The compiled form of a resource script: what tools/rc writes and the
// stand-in reads when a program asks for a menu, a dialog, a string or an
// icon. Plain tables, in the order of the script.
#ifndef TARVEL_OS_WIN16_RESOURCE_H
#define TARVEL_OS_WIN16_RESOURCE_H

#include <cstdint>

// Menu items in script order. A pop-up opens a level that the next item
// with RES_MENU_END closes; items without a pop-up level sit on the bar.
enum { RES_MENU_POPUP = 1, RES_MENU_END = 2 };
struct Win16MenuItem {
    const char* text;
    int id;     // command id, -1 for a pop-up
    int flags;  // RES_MENU_POPUP for a pop-up; RES_MENU_END on the last item of a level
};
struct Win16Menu {
    const char* name;
    const Win16MenuItem* items;
    int count;
};

struct Win16DialogItem {
    const char* text;  // the text, or the icon's name; null with textOrdinal
    int textOrdinal;   // an icon given by number (IDI_HAND), else 0
    int id;
    const char* className;  // "button", "edit", "static"
    uint32_t style;
    int x, y, cx, cy;  // dialog units
};
struct Win16Dialog {
    const char* name;
    uint32_t style;
    int x, y, cx, cy;
    const char* caption;
    int pointSize;
    const char* faceName;
    const Win16DialogItem* items;
    int count;
};

struct Win16String {
    unsigned id;
    const char* text;
};

// A 16-colour image: one palette index (0 to 15) per pixel, rows top down.
struct Win16Icon {
    const char* name;
    int width, height;
    uint32_t palette[16];  // 0xRRGGBB
    const uint8_t* pixels;
};

struct Win16Resources {
    const Win16Menu* menus;
    int menuCount;
    const Win16Dialog* dialogs;
    int dialogCount;
    const Win16String* strings;
    int stringCount;
    const Win16Icon* icons;
    int iconCount;
};

#endif
