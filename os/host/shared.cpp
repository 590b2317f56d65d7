// The half of the host layer that is the same on Linux and on Windows; the
// system calls themselves are in the files beside this one and in win32/.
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
