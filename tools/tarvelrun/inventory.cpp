// Copies and hosts from files. The inventory is read the way its users'
// own tool reads an INI inventory: sections [GROUP], [GROUP:vars] and
// [GROUP:children], hosts before any section ungrouped, "all" holding
// every host, NAME[01:30] ranges, NAME:PORT, KEY=VALUE with quotes, '#'
// and ';' comments. Only the three variables that say how ssh reaches a
// host are used; any other is left to the inventory's own tool.
#include "tools/tarvelrun/inventory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// A file whole, or false with `why`: the files are small, and a read that
// fails half-way must not pass as a shorter list.
bool Slurp(const std::string& path, std::string& text, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        why = path + ": cannot be read";
        return false;
    }
    text = all.str();
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Words split at blanks, quotes kept together and taken off, a '#' or ';'
// that starts a word ending the line; false when a quote is not closed.
bool Words(const std::string& line, std::vector<std::string>& out) {
    out.clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else if (!inWord && (ch == '#' || ch == ';')) {
            break;
        } else if (ch == '"' || ch == '\'') {
            size_t close = line.find(ch, i + 1);
            if (close == std::string::npos) return false;
            word += line.substr(i + 1, close - i - 1);
            i = close;
            inWord = true;
        } else {
            word += ch;
            inWord = true;
        }
    }
    if (inWord) out.push_back(word);
    return true;
}

// What ssh may be given for a host, an address or a user: no blank, no
// quote, nothing that ssh would read as an option or expand.
bool SafeWord(const std::string& w, bool address) {
    if (w.empty() || w[0] == '-' || w.size() > 255) return false;
    for (unsigned char ch : w)
        if (!(isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || (address && ch == ':'))) return false;
    return true;
}

// One range's values, FIRST:LAST or FIRST:LAST:STEP: numbers (a leading
// zero keeps the width) or single letters; false when it is neither.
bool RangeValues(const std::string& inside, std::vector<std::string>& values) {
    std::vector<std::string> parts;
    std::istringstream in(inside);
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    auto number = [](const std::string& t) {
        return !t.empty() && t.size() <= 6 && std::all_of(t.begin(), t.end(), ::isdigit);
    };
    auto letter = [](const std::string& t) { return t.size() == 1 && isalpha((unsigned char)t[0]); };
    if (parts.size() < 2 || parts.size() > 3 || (parts.size() == 3 && !number(parts[2]))) return false;
    bool digits = number(parts[0]) && number(parts[1]);
    if (!digits && !(letter(parts[0]) && letter(parts[1]))) return false;
    long step = parts.size() == 3 ? strtol(parts[2].c_str(), nullptr, 10) : 1;
    long first = digits ? strtol(parts[0].c_str(), nullptr, 10) : parts[0][0];
    long last = digits ? strtol(parts[1].c_str(), nullptr, 10) : parts[1][0];
    if (step < 1 || last < first) return false;
    size_t width = digits && parts[0].size() > 1 && parts[0][0] == '0' ? parts[0].size() : 0;
    for (long v = first; v <= last && values.size() <= 10000; v += step) {
        std::string text = digits ? std::to_string(v) : std::string(1, (char)v);
        if (text.size() < width) text.insert(0, width - text.size(), '0');
        values.push_back(text);
    }
    return true;
}

// NAME[A:B], as many ranges as the name holds, each taken in turn.
bool ExpandRanges(const std::string& name, std::vector<std::string>& out, std::string& why) {
    std::vector<std::string> names{name};
    for (size_t open; (open = names[0].find('[')) != std::string::npos;) {
        size_t close = names[0].find(']', open);
        std::vector<std::string> values;
        if (close == std::string::npos || names[0].find(':', open) > close) {
            why = "the range in '" + name + "' must be [FIRST:LAST] or [FIRST:LAST:STEP]";
            return false;
        }
        if (!RangeValues(names[0].substr(open + 1, close - open - 1), values)) {
            why = "the range in '" + name + "' must run up, in numbers or in letters";
            return false;
        }
        std::vector<std::string> next;
        for (const std::string& n : names)
            for (const std::string& v : values) next.push_back(n.substr(0, open) + v + n.substr(close + 1));
        if (next.size() > 10000) {
            why = "the range in '" + name + "' names more than 10000 hosts";
            return false;
        }
        names = next;
    }
    out.insert(out.end(), names.begin(), names.end());
    return true;
}

using Vars = std::map<std::string, std::string>;

struct Inventory {
    std::vector<std::string> hostOrder;                     // every host once, as first met
    std::map<std::string, Vars> hostVars;                   // each host's own
    std::map<std::string, std::set<std::string>> members;   // a group's own hosts
    std::map<std::string, std::set<std::string>> children;  // a group's child groups
    std::map<std::string, Vars> groupVars;
    std::vector<std::string> groupOrder;  // for messages
};

void NoteGroup(Inventory& inv, const std::string& g) {
    if (!inv.members.count(g)) {
        inv.members[g];
        inv.groupOrder.push_back(g);
    }
}

// KEY=VALUE words into `vars`; false with `why` for a word without '='.
bool Assignments(const std::vector<std::string>& words, size_t from, Vars& vars, std::string& why) {
    for (size_t i = from; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "'" + words[i] + "' is not KEY=VALUE";
            return false;
        }
        vars[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

// One host line of a group's section: its names (ranges expanded) and
// its own variables; a NAME:PORT is its port.
bool HostLine(Inventory& inv, const std::string& group, const std::vector<std::string>& words,
              std::string& why) {
    Vars vars;
    if (!Assignments(words, 1, vars, why)) return false;
    std::string name = words[0];
    size_t colon = name.rfind(':'), close = name.rfind(']');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        vars["ansible_port"] = name.substr(colon + 1);
        name.resize(colon);
    }
    std::vector<std::string> names;
    if (!ExpandRanges(name, names, why)) return false;
    for (const std::string& n : names) {
        if (!SafeWord(n, false)) {
            why = "the host name '" + n + "' must be letters, digits, '.', '_' or '-'";
            return false;
        }
        if (!inv.hostVars.count(n)) inv.hostOrder.push_back(n);
        Vars& own = inv.hostVars[n];
        for (const auto& [k, v] : vars) own[k] = v;
        inv.members[group].insert(n);
    }
    return true;
}

// A section's head: [GROUP], [GROUP:vars] or [GROUP:children].
bool SectionHead(const std::string& line, std::string& group, std::string& kind, std::string& why) {
    size_t close = line.find(']');
    std::string head = close == std::string::npos ? "" : line.substr(1, close - 1);
    std::string rest = close == std::string::npos ? "" : Trim(line.substr(close + 1));
    size_t colon = head.find(':');
    group = head.substr(0, colon);
    kind = colon == std::string::npos ? "hosts" : head.substr(colon + 1);
    bool kindOk = kind == "hosts" || kind == "vars" || kind == "children";
    if (group.empty() || !SafeWord(group, false) || !kindOk ||
        (!rest.empty() && rest[0] != '#' && rest[0] != ';')) {
        why = "'" + line + "' is not [GROUP], [GROUP:vars] or [GROUP:children]";
        return false;
    }
    return true;
}

// One line of a section's body, by the section's kind.
bool BodyLine(Inventory& inv, const std::string& group, const std::string& kind, const std::string& line,
              std::string& why) {
    std::vector<std::string> words;
    if (!Words(line, words)) {
        why = "a quote is not closed";
        return false;
    }
    if (words.empty()) return true;
    if (kind == "vars") return Assignments(words, 0, inv.groupVars[group], why);
    if (kind != "children") return HostLine(inv, group, words, why);
    if (words.size() != 1 || !SafeWord(words[0], false)) {
        why = "a [" + group + ":children] line names one group";
        return false;
    }
    NoteGroup(inv, words[0]);
    inv.children[group].insert(words[0]);
    return true;
}

bool ParseInventory(const std::string& text, Inventory& inv, int& lineNo, std::string& why) {
    std::string group = "ungrouped", kind = "hosts";
    NoteGroup(inv, "all");
    NoteGroup(inv, "ungrouped");
    std::vector<std::string> lines = Lines(text);
    for (lineNo = 1; lineNo <= (int)lines.size(); lineNo++) {
        std::string line = Trim(lines[lineNo - 1]);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        bool ok =
            line[0] == '[' ? SectionHead(line, group, kind, why) : BodyLine(inv, group, kind, line, why);
        if (!ok) return false;
        if (line[0] == '[') NoteGroup(inv, group);
    }
    lineNo = 0;
    return true;
}

// The hosts of `group` and its children's, each with the groups it is
// in and how deep each lies below "all" (a child deeper than its parent);
// a circle of children is walked once.
void Collect(const Inventory& inv, const std::string& group,
             std::map<std::string, std::map<std::string, int>>& groupsOf) {
    std::vector<std::pair<std::string, int>> todo{{group, 1}};
    std::set<std::pair<std::string, int>> done;
    while (!todo.empty()) {
        auto [g, depth] = todo.back();
        todo.pop_back();
        if (depth > (int)inv.groupOrder.size() || !done.insert({g, depth}).second) continue;
        auto m = inv.members.find(g);
        if (m != inv.members.end())
            for (const std::string& h : m->second) {
                int& d = groupsOf[h][g];
                d = std::max(d, depth);
            }
        auto c = inv.children.find(g);
        if (c != inv.children.end())
            for (const std::string& child : c->second) todo.emplace_back(child, depth + 1);
    }
}

// Every group a host is in, with its depth, whatever group was asked for:
// a host's variables come from all its groups.
std::map<std::string, int> GroupsOfHost(const Inventory& inv, const std::string& host) {
    std::map<std::string, std::map<std::string, int>> all;
    for (const std::string& g : inv.groupOrder) {
        bool isChild = false;
        for (const auto& [parent, kids] : inv.children) isChild = isChild || kids.count(g);
        if (!isChild) Collect(inv, g, all);
    }
    std::map<std::string, int> out = all[host];
    out["all"] = 0;
    return out;
}

bool Settle(const Inventory& inv, const std::string& host, InventoryHost& out, std::string& why) {
    std::map<std::string, int> groups = GroupsOfHost(inv, host);
    std::vector<std::pair<int, std::string>> order;
    order.reserve(groups.size());
    for (const auto& [g, d] : groups) order.emplace_back(d, g);
    std::sort(order.begin(), order.end());
    Vars vars;
    for (const auto& [d, g] : order) {
        auto gv = inv.groupVars.find(g);
        if (gv != inv.groupVars.end())
            for (const auto& [k, v] : gv->second) vars[k] = v;
    }
    for (const auto& [k, v] : inv.hostVars.at(host)) vars[k] = v;
    auto pick = [&vars](const char* a, const char* b) {
        return vars.count(a) ? vars[a] : vars.count(b) ? vars[b] : std::string();
    };
    out.name = host;
    out.address = pick("ansible_host", "ansible_ssh_host");
    out.user = pick("ansible_user", "ansible_ssh_user");
    std::string port = pick("ansible_port", "ansible_ssh_port");
    if (!out.address.empty() && !SafeWord(out.address, true)) {
        why = "host " + host + ": ansible_host '" + out.address + "' is not a host name or address";
        return false;
    }
    if (!out.user.empty() && !SafeWord(out.user, false)) {
        why = "host " + host + ": ansible_user '" + out.user + "' must be letters, digits, '.', '_' or '-'";
        return false;
    }
    if (!port.empty()) {
        char* end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        if (*end || p < 1 || p > 65535 || !isdigit((unsigned char)port[0])) {
            why = "host " + host + ": ansible_port '" + port + "' is not a port (1 to 65535)";
            return false;
        }
        out.port = (int)p;
    }
    return true;
}

}  // namespace

bool CopiesFromText(const std::string& name, const std::string& text, std::vector<CopyWord>& out,
                    std::string& why) {
    std::vector<std::string> lines = Lines(text);
    for (size_t k = 0; k < lines.size(); k++) {
        std::string line = Trim(lines[k]);
        if (line.empty() || line[0] == '#') continue;
        out.push_back({line, name + ":" + std::to_string(k + 1)});
    }
    if (out.empty()) why = name + ": holds no copy (one a line, as on the command line)";
    return !out.empty();
}

bool ReadCopiesFile(const std::string& path, std::vector<CopyWord>& out, std::string& why) {
    std::string text;
    return Slurp(path, text, why) && CopiesFromText(path, text, out, why);
}

bool HostsFromInventory(const std::string& name, const std::string& text, const std::string& group,
                        std::vector<InventoryHost>& out, std::string& why) {
    Inventory inv;
    int lineNo = 0;
    if (!ParseInventory(text, inv, lineNo, why)) {
        why.insert(0, name + ":" + std::to_string(lineNo) + ": ");
        return false;
    }
    if (!inv.members.count(group)) {
        std::string names;
        for (const std::string& g : inv.groupOrder)
            if (g != "all" && g != "ungrouped") names += (names.empty() ? "" : ", ") + g;
        why = name + ": no group '" + group + "'" + (names.empty() ? "" : " (its groups: " + names + ")");
        return false;
    }
    std::map<std::string, std::map<std::string, int>> groupsOf;
    if (group == "all")
        for (const std::string& h : inv.hostOrder) groupsOf[h];
    else
        Collect(inv, group, groupsOf);
    for (const std::string& h : inv.hostOrder) {
        if (!groupsOf.count(h)) continue;
        InventoryHost ih;
        if (!Settle(inv, h, ih, why)) {
            why.insert(0, name + ": ");
            return false;
        }
        out.push_back(ih);
    }
    if (out.empty()) {
        why = name + ": the group '" + group + "' holds no host";
        return false;
    }
    return true;
}

bool ReadInventory(const std::string& path, const std::string& group, std::vector<InventoryHost>& out,
                   std::string& why) {
    std::string text;
    return Slurp(path, text, why) && HostsFromInventory(path, text, group, out, why);
}
