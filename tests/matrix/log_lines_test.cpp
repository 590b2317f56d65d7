// Every event text the three programs can write into their logs, taken
// from their own sources, against what the driver's reading of a log does
// with it: a text that nobody reads, or that the table below does not know,
// fails here before a log full of it can pass a run as clean.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/matrix/log_text.h"
#include "tools/tarvelrun/driver.h"

namespace {

// The calls that write an event line, with the texts handed to them; the
// programs also build a line first (snprintf(line, ...)) or choose the text
// beforehand (msg = ..., the read and write words).
const std::regex kLogCall(
    R"(\b(LogMsg|LogMsgValue|LogCycleEvent|LogSetting|LogIdentity|ShowError|RepairFailed|AppendEventLine)\s*\(|snprintf\s*\(\s*line\b|\bmsg\s*=|\bTransferWords\b)");

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The source without its comments, its #include lines and its character
// literals, which would otherwise be read as strings ('"').
std::string Code(const std::string& src) {
    std::string out;
    for (size_t i = 0; i < src.size(); i++) {
        if (src[i] == '#' && (i == 0 || src[i - 1] == '\n')) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            out += '\n';
        } else if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            out += '\n';
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i++;
        } else if (src[i] == '"') {
            size_t j = i + 1;
            while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
            out += src.substr(i, j + 1 - i);
            i = j;
        } else if (src[i] == '\'') {
            size_t j = i + 1;
            while (j < src.size() && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
            out += "0";
            i = j;
        } else {
            out += src[i];
        }
    }
    return out;
}

void Files(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            Files(path, out);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
            out.push_back(path);
    }
    closedir(d);
}

// Every string literal in a statement that writes or forms an event line,
// with the file it is in.
std::map<std::string, std::string> ProgramTexts() {
    std::vector<std::string> files;
    for (const char* part : {"engine", "log", "console", "windows", "platform"})
        Files(std::string(SOURCE_DIR) + "/" + part, files);
    std::map<std::string, std::string> texts;
    const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    for (const std::string& f : files) {
        std::string code = Code(Slurp(f));
        size_t start = 0;
        while (start < code.size()) {
            size_t end = code.find(';', start);
            if (end == std::string::npos) end = code.size();
            std::string statement = code.substr(start, end - start);
            if (std::regex_search(statement, kLogCall))
                for (std::sregex_iterator m(statement.begin(), statement.end(), literal), stop; m != stop;
                     ++m)
                    texts.emplace((*m)[1].str(), f.substr(strlen(SOURCE_DIR) + 1));
            start = end + 1;
        }
    }
    return texts;
}

// What a text of the programs is, and one line that they write with it (the
// text after the stamp, console and windowed forms alike), which the
// reading must give `role`.
struct EventText {
    const char* text;
    const char* line;  // nullptr: not an event line's text (a screen line, a form's part)
    LineRole role;
};

constexpr LineRole kNone = LINE_UNREAD;

const EventText kEventTexts[] = {
    // The run's bounds: where it begins, that it could not, its end.
    {"%s%s%s%s", "TarvelD v1.10 Revision 13 BEGIN", LINE_START},
    {"BEGIN", "TarvelO v1.10 Revision 13 BEGIN", LINE_START},
    {"ABORTED", "TarvelD v1.10 Revision 13 ABORTED", LINE_START},
    {"END", "TarvelD v1.10 Revision 13 END", LINE_START},
    {"%s %s %s ABORTED", "TarvelW v1.10 Revision 1 ABORTED", LINE_START},
    // The settings of a run.
    {"Second lock testing is on.", "Second lock testing is on.", LINE_SETTING},
    {"Second lock testing is off.", "Second lock testing is off.", LINE_SETTING},
    {"Random error generation is on.", "Random error generation is on.", LINE_SETTING},
    {"Random error generation is off.", "Random error generation is off.", LINE_SETTING},
    {"File handle used for this test =", "File handle used for this test = 5", LINE_SETTING},
    {"Lockfile name: %s", "Lockfile name: N:\\LOCKTST.LCK", LINE_SETTING},
    {"Logfile name: %s", "Logfile name: C:\\TARVEL.LOG", LINE_SETTING},
    {"Second lock testing: %s", "Second lock testing: On", LINE_SETTING},
    {"Random error generation: %s", "Random error generation: Off", LINE_SETTING},
    {"Workstation ID: %s", "Workstation ID: WINPC3", LINE_SETTING},
    {"On", nullptr, kNone},
    {"Off", nullptr, kNone},
    // Requests the share failed.
    {"Read error", "Read error handle 5: 80 -1", LINE_FAILED_REQUEST},
    {"Read error second try", "Read error second try: handle 5: requested 80: received -1",
     LINE_FAILED_REQUEST},
    {"Read failed", "Read failed handle 5: 80 40", LINE_FAILED_REQUEST},
    {"Read failed second try", "Read failed second try handle 5: 80 40", LINE_FAILED_REQUEST},
    {"Write error", "Write error: handle 5: requested 80: received -1", LINE_FAILED_REQUEST},
    {"Write error second try", "Write error second try handle 5: 80 -1", LINE_FAILED_REQUEST},
    {"Write failed", "Write failed handle 5: 80 0", LINE_FAILED_REQUEST},
    {"Write failed second try", "Write failed second try: handle 5: requested 80: received 3",
     LINE_FAILED_REQUEST},
    {"Seek failed", "Seek failed handle 5: 0 -1", LINE_FAILED_REQUEST},
    {"Seek failed second try", "Seek failed second try handle 5: 0 -1", LINE_FAILED_REQUEST},
    {"Seek error", "Seek error: handle 5: requested 0: received 80", LINE_FAILED_REQUEST},
    {"Seek error second try", "Seek error second try handle 5: 0 80", LINE_FAILED_REQUEST},
    {"Unlock failed", "Unlock failed 1", LINE_FAILED_REQUEST},
    {"Spin on unlock", "Spin on unlock", LINE_FAILED_REQUEST},
    {"Flush failed", "Flush failed", LINE_FAILED_REQUEST},
    {"RepairFile: write request failed writing record data",
     "RepairFile: write request failed writing record data handle 5: 80 -1", LINE_FAILED_REQUEST},
    {"RepairFile: write request failed writing version string",
     "RepairFile: write request failed writing version string: handle 5: requested 5: received 0",
     LINE_FAILED_REQUEST},
    // Signs of broken locking, and the errors forced on purpose.
    {"Signature error", "Signature error", LINE_SIGN},
    {"Misplaced signature", "Misplaced signature", LINE_SIGN},
    {"Second lock returned success", "Second lock returned success 1", LINE_SIGN},
    {"Forced Lock Error", "Forced Lock Error", LINE_FORCED},
    {"Forced Signature Error", "Forced Signature Error", LINE_FORCED},
    {"Lock contention", "Lock contention 1", LINE_CONTENTION},
    {"Database version error: Seek()", "Database version error: Seek()", LINE_VERSION},
    {"Database version error: Read()", "Database version error: Read()", LINE_VERSION},
    {"Database version error comparing version", "Database version error comparing version", LINE_VERSION},
    // The forms every line is written in: the texts above are their %s.
    {"%s", nullptr, kNone},
    {"%s %ld", nullptr, kNone},
    {"%s handle %d: %ld %ld", nullptr, kNone},
    {"%s: handle %d: requested %ld: received %ld", nullptr, kNone},
    // The read and write words' screen lines and perror texts, never logged.
    {"Read(%d)", nullptr, kNone},
    {"Write(%d)", nullptr, kNone},
    {"RepairFile(): Write(%d)", nullptr, kNone},
    {"Read failure: read(%d) returned %d\\n", nullptr, kNone},
    {"Read failure second try: read(%d) returned %d\\n", nullptr, kNone},
    {"Write failure: write(%d) returned %d\\n", nullptr, kNone},
    {"Write failure second try: write(%d) returned %d\\n", nullptr, kNone},
    // The Windows dialogs' clipped texts, for the layout test, never logged.
    {"%d \\\"%s\\\": needs %d, has %d pixels\\n", nullptr, kNone},
};

TEST(EventTexts, EveryTextTheProgramsLogIsKnownHere) {
    std::map<std::string, std::string> found = ProgramTexts();
    ASSERT_FALSE(found.empty()) << "no log call found under " << SOURCE_DIR;
    std::set<std::string> known;
    for (const EventText& e : kEventTexts) known.insert(e.text);
    for (const auto& [text, file] : found)
        EXPECT_TRUE(known.count(text))
            << file << " logs \"" << text << "\": add it to kEventTexts with what reading a log does with it";
    for (const EventText& e : kEventTexts)
        EXPECT_TRUE(found.count(e.text)) << "\"" << e.text << "\" is no longer in the programs' sources";
}

// Each line read as its role says: a failed request is failed I/O, a sign
// is counted, a line of a counted event is counted against the block.
TEST(EventTexts, EveryLineIsReadForWhatItIs) {
    for (const EventText& e : kEventTexts) {
        if (!e.line) continue;
        SCOPED_TRACE(e.line);
        int counter = -1;
        LineRole role = RoleOfLine(e.line, &counter);
        EXPECT_NE(role, LINE_UNREAD) << "a line the programs write that nobody reads";
        EXPECT_EQ(role, e.role);
        LogSigns s = FindSigns(Line(e.line), false, "DOSA");
        EXPECT_EQ(s.ioLines + s.flushLines, role == LINE_FAILED_REQUEST ? 1 : 0);
        if (counter >= 0) { EXPECT_EQ(s.lines[counter], 1); }
        if (role == LINE_FAILED_REQUEST) { EXPECT_GT(s.firstIoStamp, 0); }
    }
    EXPECT_EQ(RoleOfLine("Something else entirely"), LINE_UNREAD);
}

}  // namespace

namespace {

// A stamp as the C library reads it, the way the driver read stamps before
// it had to build for Windows too, whose C library has no strptime.
long long LibraryStamp(const std::string& line) {
    struct tm tm = {};
    if (line.size() < 24 || !strptime(line.substr(0, 24).c_str(), "%a %b %d %H:%M:%S %Y", &tm)) return -1;
    tm.tm_isdst = -1;
    return (long long)mktime(&tm);
}

}  // namespace

TEST(Stamps, EachIsReadAsTheCLibraryReadsItAndANonStampIsNone) {
    struct Case {
        const char* line;
        bool stamp;
        bool likeLibrary = true;
    } cases[] = {
        {"Mon Jan 03 14:05:09 1994 TarvelD v1.10 Revision 1 BEGIN", true},
        {"Sun Jan  3 00:00:00 2027 a day with a blank before it", true},
        {"Thu Feb 29 23:59:59 2024 a leap day", true},
        {"Sat Dec 31 23:59:60 2016 a leap second", true},
        {"Wed Jul 01 12:30:00 2026 summer time where there is one", true},
        {"Xyz Jan 03 14:05:09 1994 no weekday", false},
        {"Mon Foo 03 14:05:09 1994 no month", false},
        {"Mon Jan 32 14:05:09 1994 no such day", false},
        {"Mon Jan 03 24:05:09 1994 no such hour", false},
        {"Mon Jan 03 14:60:09 1994 no such minute", false},
        // The C library takes the "19" for a year; no program writes that.
        {"Mon Jan 03 14:05:09 19x4 no year", false, false},
        {"Mon Jan 03 14:05:09", false},
        {"Signature: \"DOSD1\"", false},
    };
    for (const Case& c : cases) {
        long long read = StampSeconds(c.line);
        if (c.likeLibrary) { EXPECT_EQ(read, LibraryStamp(c.line)) << c.line; }
        EXPECT_EQ(read >= 0, c.stamp) << c.line;
    }
}
