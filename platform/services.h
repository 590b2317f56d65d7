// The operations every Tarvel program gets from its platform.
//
// The engine, the log, the reports and the front-ends reach the operating
// system only through these functions. Each program links exactly one
// implementation: platform/dos (TarvelD), platform/os2 (TarvelO) or
// platform/windows (TarvelW); the tests link a scriptable one of their own.
// Nothing here keeps state between calls except the open files, which the
// system owns, and a write-out failure met in the pauses of a retrying seek
// or open, kept for the next flushbuffers.
//
// Types follow the 16-bit systems the programs were written for: file
// handles are signed 16-bit (-1 for none), positions signed 32-bit from the
// start of the file, transfer counts signed 16-bit (-1 for failure).
#ifndef TARVEL_PLATFORM_SERVICES_H
#define TARVEL_PLATFORM_SERVICES_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// How many times a lock, an unlock, a seek or a shared open that another copy
// is refusing for the moment is tried before it is given up, with the pause
// of waitfretry after each failed attempt.
enum { RETRY_ATTEMPTS = 200 };

// Opens an existing file for reading and writing, sharing it with every
// other opener (deny none). Never creates. 0, or 101 with *fh = -1; after a
// missing file or directory errno is 2 (console platforms).
int OpenFileShared(const char* filename, int16_t* fh);

// Gets the file for writing with no other opener allowed: an existing file
// opened write-only deny-all, else created (an existing one emptied).
// 0, or 101 with *fh = -1.
int CreateFileExclusive(const char* filename, int16_t* fh);

void CloseFile(int16_t fh);

// Closes `fh`, a file this program just made as `filename` and could not
// fill, and deletes it, so that no copy ever takes it for a test file. The
// name goes while the file is still held, so no open waiting for it gets in;
// where the system refuses that, it is deleted after the close.
void DiscardFile(int16_t fh, const char* filename);

// Moves the position to `location` from the start. Console platforms try
// RETRY_ATTEMPTS times and return `location` or -1 (errno 9); Windows returns
// what the system reports.
int32_t RawSeek(int16_t fh, int32_t location);

// Untranslated bytes at the current position; count, 0 at end, or -1.
int16_t RawRead(int16_t fh, void* buffer, uint16_t size);
int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size);

// One attempt, never waits. 0 when the range is now locked (released);
// nonzero when refused, also when this very handle already holds it.
int LockRegion(int16_t fh, uint32_t offset, uint32_t length);
int UnlockRegion(int16_t fh, uint32_t offset, uint32_t length);

// Writes out every file buffer the system holds for the program. 0, or -1
// when some could not be written (errno says why): a network file system
// reports a write it had taken and then lost here, and only once.
int flushbuffers(void);

// The pause between two attempts of a lock, an unlock or a seek. It ends
// early, without its flush, once StopRequested is nonzero. 0, or -1 when
// its closing flush failed, as flushbuffers.
[[gnu::cold, gnu::noinline]] int waitfretry(void);

// Nonzero once the system has asked the program to end (on the console
// platforms: SIGTERM, SIGHUP or SIGINT from outside). Never waits. The
// retry loops give up on it, so a run ends within one pause of the request.
int StopRequested(void);

// Gives the processor away for a moment, as a program that polls in a loop
// should under a multitasking system. Between two polls of the clock or of
// the keyboard; returns after a few milliseconds at most.
void ReleaseTimeSlice(void);

// Time of day in hundredths: h*360000 + m*6000 + s*100 + hundredths.
int32_t GetHundredths(void);
// now - start, plus 8640000 when the clock passed midnight.
int32_t ElapsedHundredths(int32_t start, int32_t now);

// Console: nonzero while a key waits; never takes it.
int KeyPressed(void);
void ClearScreen(void);
// Waits for one key without echo; keys without a character code come as a
// lead code (0, or 0xE0 on OS/2) and then the scan code.
int ReadKey(void);
// Writes one character at the cursor as a terminal does (8 moves left
// without erasing, 7 rings).
void EchoChar(int c);

// The standard library pieces that the engine and the log take from the
// platform's C library, routed through here so that a path is seen the way
// that system's C library sees it and so tests can set the clock and the
// random numbers.
time_t CalendarTime(void);           // time(NULL)
int RandomNumber(void);              // rand()
void SeedRandom(unsigned int seed);  // srand()
// fopen(path, "at") of the system: the log's text-mode append.
FILE* OpenTextAppend(const char* path);

#endif
