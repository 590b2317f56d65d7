// The table of system calls as tests see it, the same on every host: an
// entry per call, by the call's own name, with the host's function kept
// beside the one in use. Each system's syscalls.h gives the entries' types,
// their indices and the table itself.
#ifndef TARVEL_OS_HOST_TABLE_H
#define TARVEL_OS_HOST_TABLE_H

typedef void (*HostSyscallPtr)(void);

struct HostSyscall {
    const char* name;
    HostSyscallPtr current;   // what the layer calls
    HostSyscallPtr original;  // the host's own
};

// Puts `call` in place of the named system call; null puts the host's own
// back. 0, or -1 for a name that is not in the table.
int HostSetSyscall(const char* name, HostSyscallPtr call);
// The call in use under `name`, or null for an unknown name.
HostSyscallPtr HostGetSyscall(const char* name);
// The host's own call under `name`, for a replacement that passes calls on.
HostSyscallPtr HostOriginalSyscall(const char* name);
// Every call back to the host's own.
void HostResetSyscalls(void);

// A typed function as a table entry: HostSetSyscall("read", HostSyscallOf<HostSysRead>(MyRead)).
template <typename F>
inline HostSyscallPtr HostSyscallOf(F call) {
    return reinterpret_cast<HostSyscallPtr>(call);
}

#endif
