// The remote side's lines about itself, read only once their line is whole:
// a PID or a folder cut in the middle by a pipe or a terminal is not taken.
#include "tools/tarvelrun/remote.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

namespace {

// In the order of enum RemoteTag.
const char* const kTagWords[] = {"pid",    "home",   "display",  "nomkdir",   "logs", "missing",
                                 "notrun", "nowine", "noscript", "noxdotool", "runs", "nofolder"};
constexpr char kPrefix[] = "tarvelrun-";
// sizeof counts the closing NUL too, so one is taken off: 10 characters.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

}  // namespace

std::string RemoteWord(RemoteTag tag) { return kPrefix + std::string(kTagWords[tag]); }

bool ParseRemoteLine(const std::string& line, RemoteLine& out) {
    if (line.compare(0, kPrefixLength, kPrefix) != 0) return false;
    std::string text = line;
    // Dropped before the split: a tag with no words after it would otherwise keep the '\r' and
    // match nothing in kTagWords.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // In "tarvelrun-pid 42" the blank is at 13, so the word is the 3 characters from 10, "pid",
    // and the rest is "42".
    size_t sp = text.find(' ', kPrefixLength);
    std::string word =
        text.substr(kPrefixLength, sp == std::string::npos ? std::string::npos : sp - kPrefixLength);
    for (size_t i = 0; i < std::size(kTagWords); i++)
        if (word == kTagWords[i]) {
            out.tag = static_cast<RemoteTag>(i);
            // Only the first blank splits, so a folder name with blanks stays whole in the rest.
            out.rest = sp == std::string::npos ? "" : text.substr(sp + 1);
            return true;
        }
    return false;
}

std::vector<RemoteLine> RemoteLines(const std::string& text) {
    std::vector<RemoteLine> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        RemoteLine l;
        if (!ParseRemoteLine(text.substr(at, end - at), l)) continue;
        // ParseRemoteLine sees one line alone and does not set these two; both count from the
        // start of `text`.
        l.at = at;
        l.next = end + 1;
        lines.push_back(l);
    }
    return lines;
}

bool FirstRemoteLine(const std::string& text, RemoteTag tag, RemoteLine& out) {
    for (const RemoteLine& l : RemoteLines(text))
        if (l.tag == tag) {
            out = l;
            return true;
        }
    return false;
}

pid_t PidSaid(const std::string& output) {
    RemoteLine l;
    if (!FirstRemoteLine(output, RT_PID, l) || l.rest.empty()) return -1;
    char* end = nullptr;
    long pid = strtol(l.rest.c_str(), &end, 10);
    // strtol skips leading blanks and takes a sign, so the first character must be a digit; *end
    // refuses "42x", and pid > 0 refuses "0".
    return isdigit(static_cast<unsigned char>(l.rest[0])) && pid > 0 && *end == 0 ? static_cast<pid_t>(pid)
                                                                                  : -1;
}
