// TarvelD: the console tester on the DOS services.
#include "console/console.h"
#include "engine/program.h"

// Registers this program's texts and warning hook, then answers --help or runs the shared test.
static const ProgramDescriptor tarvelD = {
    "TarvelD ",      "v" TARVEL_VERSION " ", "Revision 13 ", "DOS",   consoleCopyrightLine,
    FLAVOUR_CONSOLE, ConsoleVersionWarning,  nullptr,        nullptr,
};

int main(int argc, char** argv) {
    // Comes first, as ConsoleHelp already reads the program's token.
    SetProgram(&tarvelD);
    int help = ConsoleHelp(argc, argv);
    return help >= 0 ? help : ConsoleMain();
}
