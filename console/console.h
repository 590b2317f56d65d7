// The console front-end shared by TarvelD and TarvelO: the start-up
// questions and the program driver. Each program file only supplies its
// descriptor and calls ConsoleMain.
#ifndef TARVEL_CONSOLE_CONSOLE_H
#define TARVEL_CONSOLE_CONSOLE_H

#include <cstdint>

// The notice printed under the banner; the first line is also the
// descriptor's copyrightLine, which the running screen shows.
extern const char consoleCopyrightLine[];
extern const char consoleRightsLine[];

// Line editor over a buffer that already holds a default text. Stores at
// most `maximum` characters; the buffer needs maximum + 1 bytes.
void EditLine(char* text, int maximum);
void AskLogFile(char* path);
void AskTestFile(char* path);
void AskSecondLocks(int32_t* flag);
void AskRandomErrors(int32_t* flag);
// Asks for the workstation ID on the first call only; returns a copy of
// workstatID that stays valid until the next call.
char* GetSignatureId(void);

// The version warning hook of the console descriptors: warning, wait for a
// key, exit code 1.
[[noreturn]] void ConsoleVersionWarning(void);

// --help alone: the usage line, and the exit code 0 for main to return;
// -1 for any other command line, which the programs do not read.
int ConsoleHelp(int argc, char** argv);

// The program entry: dialogue, test loop, final reports. Returns the exit
// code, 0 after a test a key ended, 1 after an abort at start.
int ConsoleMain(void);

#endif
