// rc: compiles a resource script into the C++ tables of os/win16/resource.h.
//
//   rc SCRIPT.rc OUTPUT.cpp SYMBOL
//
// The script language is the part of the usual one that TarvelW needs:
// NAME ICON "file" (our 16-colour text icon), NAME MENU with POPUP and
// MENUITEM, STRINGTABLE, and NAME DIALOG x, y, cx, cy with STYLE, CAPTION,
// FONT and CONTROL statements. Comments are // and /* */. Style and id
// names are those of os/win16/win16.h. Any error stops with its line number.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/win16/win16.h"

// Turns the script into C++ source in one pass: the whole text is first cut into tokens, then main
// reads resource after resource through a shared cursor, each handler consuming its own
// statements. Handlers leave their pixel, menu item and dialog item arrays in one buffer and a
// table row naming them in a list per kind. The output file is opened after all parsing is done,
// so a script with an error leaves an earlier output untouched. State is global and not reset,
// which suits one script per run.
static const std::map<std::string, long> names = {
    {"WS_OVERLAPPED", WS_OVERLAPPED},
    {"WS_POPUP", (long)WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_ABSALIGN", DS_ABSALIGN},
    {"SS_LEFT", SS_LEFT},
    {"SS_CENTER", SS_CENTER},
    {"SS_RIGHT", SS_RIGHT},
    {"SS_ICON", SS_ICON},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"BS_CHECKBOX", BS_CHECKBOX},
    {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
    {"ES_LEFT", ES_LEFT},
    {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
    {"IDOK", IDOK},
    {"IDCANCEL", IDCANCEL},
    {"IDI_HAND", IDI_HAND_ORDINAL},
};

// ---------------------------------------------------------------- tokens

struct Token {
    // END is pushed once, as the last token, and it is what stops the parsing loops when a script
    // breaks off early.
    enum Kind { WORD, NUMBER, STRING, PUNCT, END } kind;
    std::string text;
    // Set for NUMBER and 0 for the rest; a WORD gets its value later, when Term looks it up.
    long value;
    int line;
};

static std::string scriptPath;
static std::vector<Token> tokens;
// Index of the next unread token. Peek and Next rely on it staying below tokens.size().
static size_t at;

// Being noreturn lets callers go on without a return or a value after the call, as Escape and Term
// do.
[[noreturn]] static void Fail(int line, const std::string& why) {
    // The status says it failed even when standard error is gone.
    (void)fprintf(stderr, "%s:%d: %s\n", scriptPath.c_str(), line, why.c_str());
    exit(1);
}

// The tokenizer reads `src` from `i` on, counting lines in `line`.
struct Reader {
    // A reference, so the text must outlive the Reader; the temporary that main passes to Tokenize
    // lives until that call returns.
    const std::string& src;
    size_t i = 0;
    int line = 1;

    // The bounds test comes first, so looking past the end of the text is simply false.
    bool At(char c, size_t ahead = 0) const { return i + ahead < src.size() && src[i + ahead] == c; }
};

static void SkipBlockComment(Reader& r) {
    size_t end = r.src.find("*/", r.i + 2);
    if (end == std::string::npos) Fail(r.line, "comment without its end");
    // Newlines inside the comment must be counted here, or each later error would name too low a
    // line.
    for (size_t k = r.i; k < end; k++)
        if (r.src[k] == '\n') r.line++;
    r.i = end + 2;
}

// The character that `\e` in a string stands for.
static char Escape(int line, char e) {
    switch (e) {
        case '\\': return '\\';
        case 'n': return '\n';
        case 't': return '\t';
        case '"': return '"';
        // A single backslash in a path, as in "c:\dir", ends up here and stops the build; it has
        // to be written "\\".
        default: Fail(line, std::string("unknown escape \\") + e);
    }
}

// A string from its opening quote on; "" inside is a quote.
static void ReadString(Reader& r) {
    std::string text;
    r.i++;
    for (;;) {
        if (r.i >= r.src.size() || r.src[r.i] == '\n') Fail(r.line, "string without its end");
        char d = r.src[r.i++];
        // r.i is already past d, so At looks at the character after the quote. For "a""b" the
        // second quote is followed by another: one is skipped, one is kept, and the text is a"b.
        if (d == '"' && !r.At('"')) break;
        if (d == '"') {
            r.i++;
        } else if (d == '\\') {
            if (r.i >= r.src.size()) Fail(r.line, "string without its end");
            d = Escape(r.line, r.src[r.i++]);
        }
        text += d;
    }
    tokens.push_back({Token::STRING, text, 0, r.line});
}

static void ReadNumber(Reader& r) {
    size_t start = r.i;
    while (r.i < r.src.size() && isalnum((unsigned char)r.src[r.i])) r.i++;
    std::string text = r.src.substr(start, r.i - start);
    char* end = nullptr;
    // Base 0 follows the C prefixes: 0x10 is 16 and 010 is 8. All letters and digits were taken
    // into the text before this, so 12ab is refused as a whole rather than read as 12 and a word.
    long value = strtol(text.c_str(), &end, 0);
    if (*end != 0) Fail(r.line, "bad number " + text);
    tokens.push_back({Token::NUMBER, text, value, r.line});
}

static void ReadWord(Reader& r) {
    size_t start = r.i;
    while (r.i < r.src.size() && (isalnum((unsigned char)r.src[r.i]) || r.src[r.i] == '_')) r.i++;
    tokens.push_back({Token::WORD, r.src.substr(start, r.i - start), 0, r.line});
}

// The order of the tests matters: newline comes before isspace, which would also accept it but not
// count the line. A // comment stops in front of its newline for the same reason. The casts to
// unsigned char are needed because the ctype functions are undefined for negative values.
static void Tokenize(const std::string& src) {
    Reader r{src};
    while (r.i < src.size()) {
        char c = src[r.i];
        if (c == '\n') {
            r.line++;
            r.i++;
        } else if (isspace((unsigned char)c)) {
            r.i++;
        } else if (c == '/' && r.At('/', 1)) {
            while (r.i < src.size() && src[r.i] != '\n') r.i++;
        } else if (c == '/' && r.At('*', 1)) {
            SkipBlockComment(r);
        } else if (c == '"') {
            ReadString(r);
        } else if (isdigit((unsigned char)c)) {
            ReadNumber(r);
        } else if (isalpha((unsigned char)c) || c == '_') {
            ReadWord(r);
        } else if (strchr(",|-", c) != nullptr) {
            // Minus is a token of its own, so NUMBER tokens carry no sign; Term applies it.
            tokens.push_back({Token::PUNCT, std::string(1, c), 0, r.line});
            r.i++;
        } else {
            Fail(r.line, std::string("unexpected character '") + c + "'");
        }
    }
    tokens.push_back({Token::END, "", 0, r.line});
}

static const Token& Peek() { return tokens[at]; }
// Does not move past END, so Peek stays valid however often this is called at the end. The
// reference stays good because tokens no longer grows once parsing has begun.
static const Token& Next() {
    const Token& t = tokens[at];
    if (t.kind != Token::END) at++;
    return t;
}
// Keywords match in any case, unlike the style and id names, which Term finds by exact spelling.
static bool IsWord(const char* word) {
    return Peek().kind == Token::WORD && strcasecmp(Peek().text.c_str(), word) == 0;
}
static void ExpectWord(const char* word) {
    if (!IsWord(word)) Fail(Peek().line, std::string("expected ") + word);
    Next();
}
static std::string ExpectString() {
    if (Peek().kind != Token::STRING) Fail(Peek().line, "expected a string");
    return Next().text;
}
static std::string ExpectName() {
    if (Peek().kind != Token::WORD) Fail(Peek().line, "expected a name");
    return Next().text;
}
// A comma is optional wherever this is called: "10 20" reads the same as "10, 20".
static void Comma() {
    if (Peek().kind == Token::PUNCT && Peek().text == ",") Next();
}

// One number or name with at most one minus before it; a second minus is taken as the operand and
// fails.
static long Term() {
    bool negative = false;
    if (Peek().kind == Token::PUNCT && Peek().text == "-") {
        Next();
        negative = true;
    }
    const Token& t = Next();
    long value;
    if (t.kind == Token::NUMBER) {
        value = t.value;
    } else if (t.kind == Token::WORD) {
        auto it = names.find(t.text);
        if (it == names.end()) Fail(t.line, "unknown name " + t.text);
        value = it->second;
    } else {
        Fail(t.line, "expected a number or a name");
    }
    return negative ? -value : value;
}

// Values joined by |, the one operator there is: 1 | 4 gives 5. A minus does not subtract, so "10
// -5" is two values, 10 and then -5.
static long Expression() {
    long value = Term();
    while (Peek().kind == Token::PUNCT && Peek().text == "|") {
        Next();
        value |= Term();
    }
    return value;
}

// For a value that has another after it. The last value of a list is read with Expression instead,
// so a comma left hanging there is an error.
static long Number() {
    long value = Expression();
    Comma();
    return value;
}

// ---------------------------------------------------------------- output

static std::string Literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 32 || c >= 127) {
            char buf[8];
            // A backslash and three octal digits always fit.
            (void)snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Arrays go here and are written ahead of the tables, because the table rows refer to them by
// name.
static std::ostringstream body;
static std::vector<std::string> menuEntries, dialogEntries, stringEntries, iconEntries;

// Icon files are found beside the script, not in the directory the build runs in: res/a.rc gives
// "res", a bare a.rc gives ".".
static std::string DirectoryOfScript() {
    size_t slash = scriptPath.rfind('/');
    return slash == std::string::npos ? "." : scriptPath.substr(0, slash);
}

// Our text icon: "icon WIDTH HEIGHT", 16 palette lines "KEY RRGGBB", then one
// row of keys per pixel row; empty lines and lines starting with # are left out.
struct TextIcon {
    int width = 0, height = 0;
    // Position is the colour's number, 0 to 15, which is what the pixel table stores.
    std::vector<std::pair<char, unsigned long>> palette;
    std::vector<std::string> rows;
};

static bool IconSize(const std::string& text, int& width, int& height) {
    std::istringstream in(text);
    std::string word;
    return (in >> word >> width >> height) && word == "icon" && width > 0 && height > 0;
}

// The first character is the key, whatever it is, and hex digits must follow: "r FF0000" gives the
// key r and 0xFF0000.
static bool PaletteLine(const std::string& text, std::pair<char, unsigned long>& entry) {
    if (text.size() < 2) return false;
    const char* digits = text.c_str() + 1;
    char* end = nullptr;
    unsigned long rgb = strtoul(digits, &end, 16);
    if (end == digits) return false;
    entry = {text[0], rgb};
    return true;
}

[[noreturn]] static void FailInIcon(int line, const std::string& file, const std::string& why) {
    Fail(line, file + ": " + why);
}

// The line is that of the script's ICON statement, since lines inside the icon file are not
// counted.
static TextIcon ReadIcon(const std::string& file, int line) {
    std::ifstream in(DirectoryOfScript() + "/" + file);
    if (!in) Fail(line, "cannot read the icon " + file);
    TextIcon icon;
    std::string text;
    while (std::getline(in, text)) {
        // This applies to pixel rows as well, so # cannot be the key of a row's first pixel: the
        // row would be dropped and the row count below would not fit.
        if (text.empty() || text[0] == '#') continue;
        // Width 0 means that the size line is still to come; IconSize accepts no size below 1, so
        // this branch is taken once.
        if (icon.width == 0) {
            if (!IconSize(text, icon.width, icon.height))
                Fail(line, file + ": the first line must be: icon WIDTH HEIGHT");
        } else if (icon.palette.size() < 16) {
            std::pair<char, unsigned long> entry;
            if (!PaletteLine(text, entry)) FailInIcon(line, file, "bad palette line: " + text);
            icon.palette.push_back(entry);
        } else {
            icon.rows.push_back(text);
        }
    }
    // Catches files that are too short or too long, and also an empty one, which has no palette.
    if (icon.palette.size() != 16 || (int)icon.rows.size() != icon.height)
        Fail(line, file + ": needs 16 palette lines and one row per pixel row");
    return icon;
}

static void Icon(const std::string& name, int line) {
    std::string file = ExpectString();
    TextIcon icon = ReadIcon(file, line);
    // The number of icons so far makes the array name unique; it must be taken before the entry is
    // pushed.
    size_t index = iconEntries.size();
    body << "static const uint8_t iconPixels" << index << "[] = {";
    for (const std::string& row : icon.rows) {
        if ((int)row.size() != icon.width) Fail(line, file + ": a row of the wrong width");
        body << "\n   ";
        for (char c : row) {
            // Becomes the position of the first palette line with this key, so of two lines with
            // the same key the earlier one counts.
            size_t k = 0;
            while (k < 16 && icon.palette[k].first != c) k++;
            if (k == 16) Fail(line, file + ": a pixel not in the palette");
            body << " " << k << ",";
        }
    }
    body << "\n};\n";
    std::ostringstream entry;
    entry << "{" << Literal(name) << ", " << icon.width << ", " << icon.height << ", {";
    for (size_t k = 0; k < 16; k++)
        entry << (k ? ", " : "") << "0x" << std::hex << icon.palette[k].second << std::dec;
    entry << "}, iconPixels" << index << "}";
    iconEntries.push_back(entry.str());
}

// A menu's items, popups nested in it, in the order of the script; the last
// item of each level is marked as its end. Levels are kept on a stack of
// their own rather than by recursion.
static void MenuItems(std::vector<std::string>& items) {
    ExpectWord("BEGIN");
    // Indices rather than pointers, because items may move as it grows.
    std::vector<std::vector<size_t>> open(1);  // each open level's items
    while (!open.empty()) {
        if (IsWord("END")) {
            Next();
            // Each level needs an item to carry its end mark.
            if (open.back().empty()) Fail(Peek().line, "an empty menu");
            items[open.back().back()] += " | RES_MENU_END";
            open.pop_back();
            continue;
        }
        if (Peek().kind == Token::END) Fail(Peek().line, "menu without its END");
        bool popup = IsWord("POPUP");
        if (popup)
            Next();
        else
            ExpectWord("MENUITEM");
        std::string text = ExpectString();
        // The item's index is noted before it is added, and a popup's belongs to the level around
        // it, so this must come before the new level is opened.
        open.back().push_back(items.size());
        if (popup) {
            items.push_back("{" + Literal(text) + ", -1, RES_MENU_POPUP");
            ExpectWord("BEGIN");
            open.emplace_back();
            continue;
        }
        Comma();
        long id = Expression();
        items.push_back("{" + Literal(text) + ", " + std::to_string(id) + ", 0");
    }
}

static void Menu(const std::string& name) {
    std::vector<std::string> items;
    MenuItems(items);
    size_t index = menuEntries.size();
    body << "static const Win16MenuItem menuItems" << index << "[] = {\n";
    for (const std::string& item : items) body << "    " << item << "},\n";
    body << "};\n";
    menuEntries.push_back("{" + Literal(name) + ", menuItems" + std::to_string(index) + ", " +
                          std::to_string(items.size()) + "}");
}

static void StringTable() {
    ExpectWord("BEGIN");
    while (!IsWord("END")) {
        if (Peek().kind == Token::END) Fail(Peek().line, "string table without its END");
        // Kept because the range is checked after the text has been read, when Peek may already be
        // on a later line.
        int line = Peek().line;
        long id = Expression();
        Comma();
        std::string text = ExpectString();
        if (id < 0 || id > 0xFFFF) Fail(line, "a string id out of range");
        stringEntries.push_back("{" + std::to_string(id) + ", " + Literal(text) + "}");
    }
    Next();
}

static void Dialog(const std::string& name) {
    // The declarators are evaluated from left to right, so the values are taken in script order;
    // as arguments of one call they would not be sure to be.
    long x = Number(), y = Number(), cx = Number(), cy = Expression();
    long style = 0;
    std::string caption, face = "System";
    long points = 8;
    // The three statements may come in any order or be absent; a repeated one replaces the earlier
    // value.
    for (;;) {
        if (IsWord("STYLE")) {
            Next();
            style = Expression();
        } else if (IsWord("CAPTION")) {
            Next();
            caption = ExpectString();
        } else if (IsWord("FONT")) {
            Next();
            points = Number();
            face = ExpectString();
        } else {
            break;
        }
    }
    ExpectWord("BEGIN");
    std::vector<std::string> items;
    while (!IsWord("END")) {
        if (Peek().kind == Token::END) Fail(Peek().line, "dialog without its END");
        ExpectWord("CONTROL");
        std::string text = "nullptr";
        long ordinal = 0;
        // A control starts with either a text or a number. With a number, such as an icon's
        // IDI_HAND, the text stays nullptr and the ordinal carries it.
        if (Peek().kind == Token::STRING)
            text = Literal(Next().text);
        else
            ordinal = Expression();
        Comma();
        long id = Number();
        std::string className = ExpectString();
        Comma();
        long itemStyle = Number();
        long ix = Number(), iy = Number(), icx = Number(), icy = Expression();
        std::ostringstream item;
        // The cast through uint32_t keeps the style to 32 bits: where long has 64, a negative
        // value would otherwise print with its upper half filled with f digits.
        item << "{" << text << ", " << ordinal << ", " << id << ", " << Literal(className) << ", 0x"
             << std::hex << (unsigned long)(uint32_t)itemStyle << std::dec << ", " << ix << ", " << iy << ", "
             << icx << ", " << icy << "}";
        items.push_back(item.str());
    }
    Next();
    size_t index = dialogEntries.size();
    body << "static const Win16DialogItem dialogItems" << index << "[] = {\n";
    for (const std::string& item : items) body << "    " << item << ",\n";
    body << "};\n";
    std::ostringstream entry;
    entry << "{" << Literal(name) << ", 0x" << std::hex << (unsigned long)(uint32_t)style << std::dec << ", "
          << x << ", " << y << ", " << cx << ", " << cy << ", " << Literal(caption) << ", " << points << ", "
          << Literal(face) << ", dialogItems" << index << ", " << items.size() << "}";
    dialogEntries.push_back(entry.str());
}

static void Table(std::ostream& out, const char* type, const char* name,
                  const std::vector<std::string>& entries) {
    // C++ has no arrays of size zero, so an empty kind gets no table, and main writes nullptr and
    // 0 for it.
    if (entries.empty()) return;
    out << "static const " << type << " " << name << "[] = {\n";
    for (const std::string& e : entries) out << "    " << e << ",\n";
    out << "};\n";
}

int main(int argc, char** argv) {
    if (argc != 4) {
        // Here and below: the status tells even when standard error is gone.
        (void)fprintf(stderr, "usage: rc SCRIPT.rc OUTPUT.cpp SYMBOL\n");
        return 2;
    }
    scriptPath = argv[1];
    std::ifstream in(scriptPath);
    if (!in) {
        (void)fprintf(stderr, "rc: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream src;
    src << in.rdbuf();
    Tokenize(src.str());

    while (Peek().kind != Token::END) {
        // Taken before the name is consumed, so icon errors point at the line where the resource
        // starts.
        int line = Peek().line;
        // Tested before a name is read, because a string table has none.
        if (IsWord("STRINGTABLE")) {
            Next();
            StringTable();
            continue;
        }
        std::string name = ExpectName();
        if (IsWord("ICON")) {
            Next();
            Icon(name, line);
        } else if (IsWord("MENU")) {
            Next();
            Menu(name);
        } else if (IsWord("DIALOG")) {
            Next();
            Dialog(name);
        } else {
            Fail(Peek().line, "expected ICON, MENU, DIALOG or STRINGTABLE after " + name);
        }
    }

    std::ostringstream out;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is used.
    out << "// Made by tools/rc from " << scriptPath.substr(scriptPath.rfind('/') + 1)
        << "; edit the script, not this file.\n";
    out << "#include \"os/win16/resource.h\"\n\n";
    out << body.str();
    Table(out, "Win16Menu", "menus", menuEntries);
    Table(out, "Win16Dialog", "dialogs", dialogEntries);
    Table(out, "Win16String", "strings", stringEntries);
    Table(out, "Win16Icon", "icons", iconEntries);
    // A const at namespace scope is local to its file by default; this declaration ahead of the
    // definition makes the symbol visible to the linker.
    out << "extern const Win16Resources " << argv[3] << ";\n";
    out << "const Win16Resources " << argv[3] << " = {\n";
    // The initializer is positional, so these four pairs must stay in the order of the fields of
    // Win16Resources.
    out << "    " << (menuEntries.empty() ? "nullptr" : "menus") << ", " << menuEntries.size() << ",\n";
    out << "    " << (dialogEntries.empty() ? "nullptr" : "dialogs") << ", " << dialogEntries.size() << ",\n";
    out << "    " << (stringEntries.empty() ? "nullptr" : "strings") << ", " << stringEntries.size() << ",\n";
    out << "    " << (iconEntries.empty() ? "nullptr" : "icons") << ", " << iconEntries.size() << ",\n";
    out << "};\n";

    std::ofstream file(argv[2]);
    file << out.str();
    file.close();  // a write that fails only at the flush fails the build too
    if (!file) {
        (void)fprintf(stderr, "rc: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
