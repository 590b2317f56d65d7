// The copies and hosts files a lab keeps, read as their users write them:
// an INI inventory with groups, children, ranges and variables at every
// level, and a copies file with comments and Windows line ends.
#include "tools/tarvelrun/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One inventory that sets the same variables at several levels, so that a wrong order of
// precedence shows in the result. pc02 is the overlap: the range pc[01:03] puts it in pcs, and old
// names it again with an address under the older key ansible_ssh_host. pc09 carries its port after
// the colon, a quoted address and a trailing comment. gateway stands before the first heading and
// so belongs to no named group. Changing a line here changes the expected hosts of several cases
// below.
const char kLab[] =
    "# the lab\n"
    "gateway ansible_host=10.1.0.1\n"
    "[pcs]\n"
    "pc[01:03] ansible_user=tester\n"
    "pc09:2222 ansible_host=\"fe80::9\"   # the spare\n"
    "[pcs:vars]\n"
    "ansible_port=22\n"
    "ansible_user=lab\n"
    "[old]\n"
    "pc02 ansible_ssh_host=192.168.5.2\n"
    "[old:vars]\n"
    "ansible_port=2200\n"
    "[floor:children]\n"
    "pcs\n"
    "old\n"
    "[floor:vars]\n"
    "ansible_port=1\n"
    "ansible_user=floor\n"
    "[empty]\n";

// A group asked of kLab and the exact text Show must give for it.
struct HostCase {
    const char* group;
    // name address user port, one host a line, in the inventory's order
    const char* hosts;
};

// Flattens the hosts to text, so that one comparison covers order, duplicates and all four fields.
// An unset address or user leaves its separating space behind, and an unset port prints as 0: a
// bare host z9 becomes "z9", three spaces and "0".
std::string Show(const std::vector<InventoryHost>& hs) {
    std::string out;
    for (const InventoryHost& h : hs)
        out += h.name + " " + h.address + " " + h.user + " " + std::to_string(h.port) + "\n";
    return out;
}

TEST(Inventory, AGroupGivesItsHostsOnceEachWithTheVariablesThatWin) {
    const HostCase cases[] = {
        // A host's own variables beat its groups'; a child group's beat
        // its parent's (pcs over floor); of two groups at one depth the
        // later name wins, as the inventory's own tool does (pcs over old).
        {"pcs", "pc01  tester 22\npc02 192.168.5.2 tester 22\npc03  tester 22\npc09 fe80::9 lab 2222\n"},
        {"old", "pc02 192.168.5.2 tester 22\n"},
        {"floor", "pc01  tester 22\npc02 192.168.5.2 tester 22\npc03  tester 22\npc09 fe80::9 lab 2222\n"},
        {"ungrouped", "gateway 10.1.0.1  0\n"},
        {"all",
         "gateway 10.1.0.1  0\npc01  tester 22\npc02 192.168.5.2 tester 22\npc03  tester 22\n"
         "pc09 fe80::9 lab 2222\n"},
    };
    for (const HostCase& c : cases) {
        std::vector<InventoryHost> got;
        std::string why;
        ASSERT_TRUE(HostsFromInventory("lab.ini", kLab, c.group, got, why)) << c.group << ": " << why;
        // pc02 reads the same whichever group is asked for: asked through old, it still has the
        // user tester from its line in pcs and port 22 from pcs:vars, not old's 2200.
        EXPECT_EQ(Show(got), c.hosts) << c.group;
    }
}

// An inventory, the group asked of it, and how the refusal must begin.
struct BadCase {
    const char* text;
    const char* group;
    const char* why;
};

// Faults in a line's own syntax are expected with the line number, while a bad variable value is
// named by its host, even a port written as pc1:22x. The last case has two groups that are each
// other's children: the lookup must still end, and find no host.
TEST(Inventory, WhatCannotBeUsedIsRefusedWithFileLineAndReason) {
    const BadCase cases[] = {
        {kLab, "lab", "lab.ini: no group 'lab' (its groups: pcs, old, floor, empty)"},
        {kLab, "empty", "lab.ini: the group 'empty' holds no host"},
        {"[pcs]\npc1 ansible_host='x\n", "pcs", "lab.ini:2: a quote is not closed"},
        {"[pcs\npc1\n", "pcs", "lab.ini:1: '[pcs' is not [GROUP], [GROUP:vars] or [GROUP:children]"},
        {"[pcs:hosts2]\n", "pcs",
         "lab.ini:1: '[pcs:hosts2]' is not [GROUP], [GROUP:vars] or [GROUP:children]"},
        {"[pcs]\npc1 user\n", "pcs", "lab.ini:2: 'user' is not KEY=VALUE"},
        {"[pcs]\npc[05:01]\n", "pcs",
         "lab.ini:2: the range in 'pc[05:01]' must run up, in numbers or in letters"},
        {"[pcs]\npc[1-3]\n", "pcs",
         "lab.ini:2: the range in 'pc[1-3]' must be [FIRST:LAST] or [FIRST:LAST:STEP]"},
        {"[pcs]\npc[1:99999]\n", "pcs", "lab.ini:2: the range in 'pc[1:99999]' names more than 10000 hosts"},
        // What reaches ssh's command line is a plain word, never an option
        // or a second setting.
        {"[pcs]\n-oProxyCommand=x\n", "pcs", "lab.ini:2: the host name '-oProxyCommand=x' must be letters"},
        {"[pcs]\npc1 ansible_host='-oProxyCommand=sh'\n", "pcs",
         "lab.ini: host pc1: ansible_host '-oProxyCommand=sh' is not a host name or address"},
        {"[pcs]\npc1 ansible_host='a b'\n", "pcs", "lab.ini: host pc1: ansible_host 'a b' is not"},
        {"[pcs]\npc1 ansible_user=\"x y\"\n", "pcs", "lab.ini: host pc1: ansible_user 'x y' must be"},
        {"[pcs]\npc1 ansible_port=70000\n", "pcs", "lab.ini: host pc1: ansible_port '70000' is not a port"},
        {"[pcs]\npc1:22x\n", "pcs", "lab.ini: host pc1: ansible_port '22x' is not a port"},
        {"[a:children]\nb\n[b:children]\na\n", "a", "lab.ini: the group 'a' holds no host"},
    };
    for (const BadCase& c : cases) {
        std::vector<InventoryHost> got;
        std::string why;
        EXPECT_FALSE(HostsFromInventory("lab.ini", c.text, c.group, got, why)) << c.text;
        // rfind from position 0 can match only at the start, so a case may give just the beginning
        // of a long message.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << "got: " << why << "\nwanted: " << c.why;
    }
}

// Two ranges in one name multiply, the first varying slowest: 08, 10 and 12 with a and b make six
// hosts. The leading zero of 08 sets the width, while 9:10 has none and gives z9 and z10.
TEST(Inventory, RangesKeepTheirWidthAndStepAndLettersCount) {
    std::vector<InventoryHost> got;
    std::string why;
    ASSERT_TRUE(HostsFromInventory("x", "[g]\nr[08:12:2]-[a:b]\nz[9:10]\n", "g", got, why)) << why;
    EXPECT_EQ(Show(got),
              "r08-a   0\nr08-b   0\nr10-a   0\nr10-b   0\nr12-a   0\nr12-b   0\nz9   0\nz10   0\n");
}

// Blanks around a copy and the carriage return are dropped, but a space inside its path stays, and
// the last line needs no line end.
TEST(CopiesFile, OneCopyALineWithCommentsBlankLinesAndWindowsLineEnds) {
    std::vector<CopyWord> got;
    std::string why;
    ASSERT_TRUE(
        CopiesFromText("lab.txt",
                       "# front office\r\n  TarvelD@pc1:/mnt/s/T.LCK \r\n\r\n\t# spare\nTarvelO=B@pc2\n"
                       "TarvelW@pc3:/mnt/s/with space/T.LCK",
                       got, why))
        << why;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "TarvelD@pc1:/mnt/s/T.LCK");
    EXPECT_EQ(got[0].where, "lab.txt:2");
    EXPECT_EQ(got[1].text, "TarvelO=B@pc2");
    EXPECT_EQ(got[1].where, "lab.txt:5");
    EXPECT_EQ(got[2].text, "TarvelW@pc3:/mnt/s/with space/T.LCK");
    got.clear();
    // A file with nothing but comments is an error, not an empty list.
    EXPECT_FALSE(CopiesFromText("none.txt", "# nothing yet\n\n", got, why));
    EXPECT_EQ(why, "none.txt: holds no copy (one a line, as on the command line)");
}

}  // namespace
