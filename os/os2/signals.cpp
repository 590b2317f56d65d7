// The C library's view of the OS/2 signals that ask a process to end:
// SIG_KILLPROCESS (DosKillProcess, a closed session), SIG_CTRLBREAK and
// SIG_CTRLC. A program that must clean up catches them with signal() and
// notes them in a flag; the flag is what the program then asks.
#include "os/os2/os2.h"

#include "os/host/host.h"

int Os2StopRequested(void) { return HostStopSignal() != 0; }
