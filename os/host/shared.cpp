// The half of the host layer that is the same on Linux and on Windows; the
// system calls themselves are in the files beside this one and in win32/.
#include "os/host/shared.h"

#include "os/host/host.h"

#ifdef _WIN32
#include "os/host/win32/syscalls.h"
#else
#include "os/host/syscalls.h"
#endif

#include <cstring>

// ---------------------------------------------------------------- the table

namespace {

HostSyscall* Find(const char* name) {
    if (!name) return nullptr;
    for (HostSyscall& s : hostSyscalls)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

}  // namespace

int HostSetSyscall(const char* name, HostSyscallPtr call) {
    HostSyscall* s = Find(name);
    if (!s) return -1;
    s->current = call ? call : s->original;
    return 0;
}

HostSyscallPtr HostGetSyscall(const char* name) {
    HostSyscall* s = Find(name);
    return s ? s->current : nullptr;
}

HostSyscallPtr HostOriginalSyscall(const char* name) {
    HostSyscall* s = Find(name);
    return s ? s->original : nullptr;
}

void HostResetSyscalls(void) {
    for (HostSyscall& s : hostSyscalls) s.current = s.original;
}

// ---------------------------------------------------------------- files

int HeldIndex(const HeldRange* ranges, int held, uint64_t offset, uint64_t length) {
    for (int i = 0; i < held; ++i)
        if (ranges[i].offset == offset && ranges[i].length == length) return i;
    return -1;
}

void SetErr(int* err, int value) {
    if (err) *err = value;
}

// ---------------------------------------------------------------- keys

int HostKeyCheck(int* key) {
    HostConsoleInit();
    const HostKeyQueue& keyQueue = HostConsoleKeys();
    if (keyQueue.Empty()) HostConsolePoll();
    if (!keyQueue.Empty()) {
        if (key) *key = keyQueue.Peek();
        return HOST_KEY_WAITING;
    }
    if (key) *key = 0;
    return HostConsoleEnded() ? HOST_KEY_END : HOST_KEY_NONE;
}
