// Copies and hosts from files, for a lab too big for one command line:
// --copies FILE holds one copy a line in the command line's grammar, and
// --inventory FILE takes the hosts of an Ansible INI inventory. Both only
// read and check; nothing here starts anything.
#pragma once

#include <string>
#include <vector>

// One copy word and where it came from, for a message that names it.
struct CopyWord {
    std::string text;
    std::string where;  // "copy 3", or "FILE:LINE"
};

// The copies of a --copies file, in its order: a line whose first
// character that is not blank is '#', and a blank line, hold no copy.
// False with `why` ("FILE:LINE: ...", or the file's own error).
bool CopiesFromText(const std::string& name, const std::string& text, std::vector<CopyWord>& out,
                    std::string& why);
bool ReadCopiesFile(const std::string& path, std::vector<CopyWord>& out, std::string& why);

// A host of the inventory and how ssh reaches it: `name` is the name the
// run knows it by (the table's host), the rest what ssh is told with -o.
struct InventoryHost {
    std::string name;
    std::string address;  // ansible_host, "" for the name itself
    std::string user;     // ansible_user, "" for ssh's own choice
    int port = 0;         // ansible_port, 0 for ssh's own choice
};

// The hosts of `group` ("all" for every host) in the inventory's order,
// each once, with the variables of its groups and its own (its own win,
// then a child group's over its parent's). False with `why`.
bool HostsFromInventory(const std::string& name, const std::string& text, const std::string& group,
                        std::vector<InventoryHost>& out, std::string& why);
bool ReadInventory(const std::string& path, const std::string& group, std::vector<InventoryHost>& out,
                   std::string& why);
