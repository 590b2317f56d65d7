// The DOS stand-in: INT 21h, INT 16h and INT 10h on a register block, for
// the functions TarvelD calls, and the few pieces of its C library that
// turn DOS errors into errno and DOS paths into files.
//
// Where it differs from real DOS:
// - Region locks (5Ch) are advisory host locks: a read or write through
//   another handle inside a locked region succeeds, where DOS refuses it.
//   Locks need a handle opened with write access.
// - Share modes hold only between opens made through the stand-ins (the
//   host layer's share-mode locks), not against other Linux programs.
//   Compatibility mode, of 3Dh with sharing 0 and of every 3Ch create,
//   denies reading and writing to every other open, this program's too.
// - A file without any write permission bit is read-only: opening it for
//   writing is refused (05h) also when the program runs as root.
// - Handles are host descriptors. DS:DX is one flat pointer, `dsdx`, since a
//   host address does not fit 16 bits; DX still carries data where DOS
//   puts data there.
// - Paths go through HostTranslatePath: a drive letter names the current
//   directory.
// - A write of 0 bytes (40h, CX = 0) writes nothing; DOS would set the size.
// - Delete (41h) removes a file that is open too; DOS refuses that (05h).
// - Disk reset (0Dh) reports a failed write-out with the carry flag and the
//   error in AX, where DOS reports nothing: a network file system tells of
//   its delayed write errors only there.
// - INT 10h 06h only blanks (AL = 0), in the terminal's current colours.
// - INT 2Fh answers as a multitasking host would: 1680h sleeps a few
//   milliseconds; 168Fh's close command is always enabled, and a stop
//   request of the host (SIGTERM, SIGHUP, SIGINT) is the user's close.
#ifndef TARVEL_OS_DOS_DOS_H
#define TARVEL_OS_DOS_DOS_H

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "os/doserror.h"

struct DosRegs {
    uint16_t ax, bx, cx, dx, si, di;
    void* dsdx;
    uint16_t flags;
};

enum { DOS_CARRY = 0x0001, DOS_ZERO = 0x0040 };

inline uint8_t RegHi(uint16_t reg) { return static_cast<uint8_t>(reg >> 8); }
inline uint8_t RegLo(uint16_t reg) { return static_cast<uint8_t>(reg & 0xFF); }
inline void SetRegHi(uint16_t& reg, uint8_t value) {
    reg = static_cast<uint16_t>((reg & 0x00FF) | (value << 8));
}
inline void SetRegLo(uint16_t& reg, uint8_t value) { reg = static_cast<uint16_t>((reg & 0xFF00) | value); }

// DOS error codes (as AX holds them after a call with the carry set) come
// from os/doserror.h, shared with the Win16 stand-in.

// The functions of INT 21h, one each, as Int21 picks them by AH. Each reads
// its registers and leaves AX and the carry as DOS does.
void Int21DisplayOutput(DosRegs* regs);  // 02h
void Int21DirectConsole(DosRegs* regs);  // 06h
void Int21ConsoleInput(DosRegs* regs);   // 08h
void Int21DiskReset(DosRegs* regs);      // 0Dh
void Int21GetTime(DosRegs* regs);        // 2Ch
void Int21Create(DosRegs* regs);         // 3Ch
void Int21Open(DosRegs* regs);           // 3Dh
void Int21Close(DosRegs* regs);          // 3Eh
void Int21Read(DosRegs* regs);           // 3Fh
void Int21Write(DosRegs* regs);          // 40h
void Int21Delete(DosRegs* regs);         // 41h
void Int21MovePointer(DosRegs* regs);    // 42h
void Int21RecordLock(DosRegs* regs);     // 5Ch
void Int21Invalid(DosRegs* regs);        // any other: invalid function

// The interrupts. Each reads its function from AH and leaves its results in
// the registers and flags as DOS and the BIOS do. INT 21h dispatches here,
// inline, so that a call that loads a constant into AH, as every service
// does, comes down to the one function it asks for.
[[gnu::always_inline]] inline void Int21(DosRegs* regs) {
    switch (RegHi(regs->ax)) {
        case 0x02: return Int21DisplayOutput(regs);
        case 0x06: return Int21DirectConsole(regs);
        case 0x08: return Int21ConsoleInput(regs);
        case 0x0D: return Int21DiskReset(regs);
        case 0x2C: return Int21GetTime(regs);
        case 0x3C: return Int21Create(regs);
        case 0x3D: return Int21Open(regs);
        case 0x3E: return Int21Close(regs);
        case 0x3F: return Int21Read(regs);
        case 0x40: return Int21Write(regs);
        case 0x41: return Int21Delete(regs);
        case 0x42: return Int21MovePointer(regs);
        case 0x5C: return Int21RecordLock(regs);
        default: return Int21Invalid(regs);
    }
}
void Int16(DosRegs* regs);
void Int10(DosRegs* regs);
// The multiplex interrupt: AX = 1680h releases the time slice (AL = 0
// after it); AX = 168Fh with DH = 01h leaves AX = 0 once the session was
// asked to close, else AX unchanged.
void Int2F(DosRegs* regs);

// The C library's side. The DOS error of the last failed call, as the
// library keeps it beside errno.
extern int doserrno;
// Stores `dosError` in doserrno and the library's errno for it in errno;
// returns that errno (2 for a missing file or path, 24 for too many open
// files, 13 for a refused access, sharing or lock, 9 for a bad handle).
int DosMapErrno(unsigned dosError);
// The library's fopen, which takes a DOS path; only appending ("a", "at")
// is offered, and it never waits (see HostOpenTextAppend). Null with errno
// set when the file cannot be opened.
FILE* DosFopen(const char* path, const char* mode);
// The library's time(NULL): seconds since 1970, or -1.
time_t DosTime(void);

#endif
