// TarvelO: the console tester on the OS/2 services.
#include "console/console.h"
#include "engine/program.h"

// Gives the shared console code its descriptor and returns that code's result as exit status.
static const ProgramDescriptor tarvelO = {
    "TarvelO ",      "v" TARVEL_VERSION " ", "Revision 2 ", "OS2",   consoleCopyrightLine,
    FLAVOUR_CONSOLE, ConsoleVersionWarning,  nullptr,       nullptr,
};

int main(int argc, char** argv) {
    SetProgram(&tarvelO);
    int help = ConsoleHelp(argc, argv);
    // --help alone yields 0 and ends here; -1 starts the questions.
    return help >= 0 ? help : ConsoleMain();
}
