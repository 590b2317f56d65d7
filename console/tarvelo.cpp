// TarvelO: the console tester on the OS/2 services.
#include "console/console.h"
#include "engine/program.h"

static const ProgramDescriptor tarvelO = {
    "TarvelO ",      "v" TARVEL_VERSION " ", "Revision 2 ", "OS2",   consoleCopyrightLine,
    FLAVOUR_CONSOLE, ConsoleVersionWarning,  nullptr,       nullptr,
};

int main() {
    SetProgram(&tarvelO);
    return ConsoleMain();
}
