// TarvelW's compiled resources against the texts, ids, styles and units the
// dialogs must have, and the resource compiler's refusal of a broken script.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/win16/resource.h"
#include "os/win16/win16.h"
#include "tests/support/run_program.h"
#include "tests/windows/harness.h"
#include "windows/tarvelw.h"

// Compares the tarvelwResources tables linked into this program with expected values written out
// by hand, then runs the resource compiler itself on small broken scripts. For dialogs, Dialog
// finds a template by name, Controls turns its items into plain Control values, and the test
// compares the whole list at once, with PrintTo making a mismatch readable. Strings, menu and icon
// are read straight from the tables by index. The tests share no changing state and can run in any
// order; the compiler test puts its files in a directory of its own for each script.
static const Win16Dialog* Dialog(const char* name) {
    for (int i = 0; i < tarvelwResources.dialogCount; i++)
        if (std::string(tarvelwResources.dialogs[i].name) == name) return &tarvelwResources.dialogs[i];
    return nullptr;
}

// A flat copy of one dialog item that owns its strings. The defaulted comparison goes member by
// member, so two lists of controls are equal only if every field matches and the order is the
// same.
struct Control {
    std::string text;  // "#32513" for an icon by number
    int id;
    std::string className;
    uint32_t style;
    int x, y, cx, cy;
    bool operator==(const Control&) const = default;
};

// Dereferences d at once, so the caller must have ruled out the null that Dialog gives for an
// unknown name.
static std::vector<Control> Controls(const Win16Dialog* d) {
    std::vector<Control> out;
    for (int i = 0; i < d->count; i++) {
        const Win16DialogItem& it = d->items[i];
        std::string text = it.text != nullptr ? it.text : "#" + std::to_string(it.textOrdinal);
        // The child and visible bits are masked out, so the expected tables list only the styles
        // that tell controls apart; the check below makes sure the masked bits were really set.
        out.push_back({text, it.id, it.className, it.style & ~(uint32_t)(WS_CHILD | WS_VISIBLE), it.x, it.y,
                       it.cx, it.cy});
        // A non-fatal check: the ASSERT macros return without a value and would not compile in a
        // function that returns a vector.
        EXPECT_EQ(it.style & (WS_CHILD | WS_VISIBLE), (uint32_t)(WS_CHILD | WS_VISIBLE)) << text;
    }
    return out;
}

// GoogleTest finds this by its name and argument type and uses it to show a Control in a failure
// message. The style is printed in hex; the stream stays in hex until told otherwise, so it is set
// back to decimal before the coordinates.
static void PrintTo(const Control& c, std::ostream* os) {
    *os << "{\"" << c.text << "\", " << c.id << ", " << c.className << ", 0x" << std::hex << c.style
        << std::dec << ", " << c.x << "," << c.y << " " << c.cx << "x" << c.cy << "}";
}

TEST(TarvelWResources, DialogsHoldTheirControlsTextsAndPlaces) {
    const uint32_t frame = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | DS_SETFONT;
    const uint32_t group = WS_GROUP;
    struct Case {
        const char* name;
        int x, y, cx, cy;
        const char* caption;
        std::vector<Control> controls;
    } cases[] = {
        {"AboutBox",
         22,
         17,
         154,
         90,
         "About TarvelW",
         {{"TarvelWinIcon", -1, "static", SS_ICON, 69, 5, 18, 20},
          {"Orvesta file-lock testing program.", -1, "static", SS_CENTER | group, 5, 25, 144, 8},
          {"Copyright (c) 2026 the Tarvel developers", -1, "static", SS_CENTER | group, 5, 34, 144, 8},
          {"Free to use and share", -1, "static", SS_CENTER | group, 5, 43, 144, 8},
          {"v1.10 Revision 1", -1, "static", SS_CENTER | group, 5, 52, 144, 8},
          {"OK", IDOK, "button", BS_DEFPUSHBUTTON | WS_TABSTOP | group, 61, 70, 32, 14}}},
        {"OptionsBox",
         75,
         45,
         199,
         58,
         "Option Settings",
         {{"OK", IDOK, "button", BS_DEFPUSHBUTTON | WS_TABSTOP, 150, 35, 40, 15},
          {"", 203, "edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 15, 180, 12},
          {"Test repeated lock requests", 201, "button", BS_AUTOCHECKBOX | WS_TABSTOP, 10, 30, 115, 10},
          {"Force random errors", 202, "button", BS_AUTOCHECKBOX | WS_TABSTOP, 10, 40, 110, 10},
          {"Workstation ID:", 103, "static", SS_LEFT, 10, 5, 65, 8}}},
        {"VersionErrorBox",
         75,
         45,
         225,
         113,
         "Warning!",
         {{"Exit", IDOK, "button", BS_DEFPUSHBUTTON | WS_TABSTOP, 93, 90, 40, 15},
          {"#32513", -1, "static", SS_ICON, 5, 15, 18, 20},
          {"The database file being used is not the correct version for", -1, "static", SS_LEFT | group, 35,
           5, 185, 8},
          {"this lock tester.  Check the version of all Tarvel programs", -1, "static", SS_LEFT | group, 35,
           15, 185, 8},
          {"and be sure you are using the latest version on all", -1, "static", SS_LEFT | group, 35, 25, 160,
           8},
          {"workstations.  Then delete the database file and restart", -1, "static", SS_LEFT | group, 35, 35,
           180, 8},
          {"the lock tester.", -1, "static", SS_LEFT | group, 35, 45, 50, 8},
          {"NOTE:", -1, "static", SS_LEFT | group, 35, 65, 25, 10},
          {"It is acceptable to use different revision numbers", -1, "static", SS_LEFT | group, 65, 65, 160,
           8},
          {"as long as the version numbers are the same.", -1, "static", SS_LEFT | group, 65, 75, 145, 8}}},
    };
    // The loop looks up only the names it knows, so this count is what catches an additional
    // dialog.
    ASSERT_EQ(tarvelwResources.dialogCount, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Win16Dialog* d = Dialog(c.name);
        ASSERT_NE(d, nullptr);
        // Only asks that the frame bits are present; further style bits do not fail the test.
        EXPECT_EQ(d->style & frame, frame);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((std::vector<int>{d->x, d->y, d->cx, d->cy}), (std::vector<int>{c.x, c.y, c.cx, c.cy}));
        EXPECT_STREQ(d->caption, c.caption);
        // Dialog units scale with the dialog's font, so the places checked above mean the same
        // size on screen only with this font and point size.
        EXPECT_EQ(d->pointSize, 8);
        EXPECT_STREQ(d->faceName, "System");
        EXPECT_EQ(Controls(d), c.controls);
    }
}

TEST(TarvelWResources, StringsMenuAndIcon) {
    const char* const strings[][2] = {
        {"501", "Lock file (*.lck)"},
        {"502", "locktst.lck"},
        {"503", "M:\\"},
        {"504", "Lock File Path"},
        {"505", "LCK"},
        {"506", "Log file (*.log)"},
        {"507", "Tarvel.log"},
        {"508", "C:\\"},
        {"509", "Log File Path"},
        {"510", "LOG"},
    };
    // Fatal, because the loop below indexes ten entries without looking at the count again.
    // Entries are compared by position, so a changed order fails too.
    ASSERT_EQ(tarvelwResources.stringCount, 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(tarvelwResources.strings[i].id, static_cast<unsigned>(atoi(strings[i][0])));
        EXPECT_STREQ(tarvelwResources.strings[i].text, strings[i][1]);
    }
    // The letter, the colon and a single backslash: an escape left undecoded would make four
    // characters.
    EXPECT_EQ(std::string(tarvelwResources.strings[2].text).size(), 3u);

    ASSERT_EQ(tarvelwResources.menuCount, 1);
    const Win16Menu& menu = tarvelwResources.menus[0];
    EXPECT_STREQ(menu.name, "TarvelWinMenu");
    // The menu is a flat array: the File popup, its one item Exit, then About. Exit is expected to
    // carry RES_MENU_END although another entry follows it.
    ASSERT_EQ(menu.count, 3);
    EXPECT_STREQ(menu.items[0].text, "&File");
    EXPECT_EQ(menu.items[0].flags, RES_MENU_POPUP);
    // The letter after the ampersand is the item's access key; the Wine test relies on it when it
    // leaves the program with alt+f and x.
    EXPECT_STREQ(menu.items[1].text, "E&xit");
    EXPECT_EQ(menu.items[1].id, 102);
    EXPECT_EQ(menu.items[1].flags, RES_MENU_END);
    EXPECT_STREQ(menu.items[2].text, "&About");
    EXPECT_EQ(menu.items[2].id, 101);

    ASSERT_EQ(tarvelwResources.iconCount, 1);
    const Win16Icon& icon = tarvelwResources.icons[0];
    EXPECT_STREQ(icon.name, "TarvelWinIcon");
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // One entry per pixel, 1024 in all, each an index from 0 to 15. The fatal check stops at the
    // first bad pixel instead of reporting up to 1024 failures.
    for (int i = 0; i < 32 * 32; i++) ASSERT_LT(icon.pixels[i], 16);
}

TEST(ResourceCompiler, RefusesABrokenScriptWithItsLine) {
    struct Case {
        const char* script;
        const char* message;  // what follows "script.rc:"
    } cases[] = {
        {"M MENU\nBEGIN\n  MENUITEM \"x\", 1\n", "4: menu without its END\n"},
        {"D DIALOG 1, 2, 3, 4\nSTYLE WS_NOSUCH\nBEGIN\nEND\n", "2: unknown name WS_NOSUCH\n"},
        {"STRINGTABLE\nBEGIN\n  1, \"open\n", "3: string without its end\n"},
        {"S STRINGTABLE\n", "1: expected ICON, MENU, DIALOG or STRINGTABLE after S\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        WriteBytes(dir.File("script.rc"), c.script);
        ProgramOptions merged;
        // Error text is collected in r.out together with normal output, so the exact comparison
        // below also fails if the compiler prints anything besides the one message.
        merged.errorsWithOutput = true;
        ProgramResult r =
            RunProgram({RC_PATH, dir.File("script.rc"), dir.File("out.cpp"), "res"}, "", 30, merged);
        EXPECT_EQ(r.out, dir.File("script.rc") + ":" + c.message);
        EXPECT_EQ(r.status, 1);
    }
}
