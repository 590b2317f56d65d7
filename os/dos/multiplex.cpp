// INT 2Fh, the multiplex interrupt: what a DOS program sees of the
// multitasking host it runs under. Two of its calls are here: the idle call
// that gives the rest of the time slice away, and the query whether the
// user has asked to close the session (a stop request from the host).
#include "os/dos/dos.h"

#include "os/host/host.h"

namespace {

// Long enough to leave the processor alone, short enough that a pause of
// 10 hundredths or a key check still ends on time.
constexpr uint32_t kTimeSliceMs = 5;

constexpr uint16_t kReleaseTimeSlice = 0x1680;
constexpr uint16_t kCloseAware = 0x168F;

}  // namespace

void Int2F(DosRegs* r) {
    switch (r->ax) {
        case kReleaseTimeSlice:  // AL = 0: the call is supported
            HostSleepMs(kTimeSliceMs);
            SetRegLo(r->ax, 0);
            break;
        case kCloseAware:
            switch (RegHi(r->dx)) {
                case 0x00:  // enable the close command: always on here
                    r->ax = 0;
                    break;
                case 0x01:  // query: AX = 0 once a close was asked for
                    if (HostStopSignal() != 0) r->ax = 0;
                    break;
                default: break;
            }
            break;
        default: break;  // not installed: AX comes back unchanged
    }
}
