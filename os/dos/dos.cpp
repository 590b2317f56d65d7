// INT 21h, 16h and 10h on the host layer.
//
// Only the dispatchers touch registers and flags. Each service takes plain
// values, returns 0 or a DOS error code and hands its results back through
// pointers; every case of INT 21h ends the same way, AX and the carry from
// that result.
#include "os/dos/dos.h"

#include "os/host/host.h"

#include <cerrno>

int doserrno;

namespace {

// A missing file and a missing directory are both ENOENT on Linux; DOS
// tells them apart.
uint16_t OpenErrorOf(int hostErrno, const char* hostPath) {
    if (hostErrno == ENOENT && HostParentMissing(hostPath)) return DOS_PATH_NOT_FOUND;
    return DosErrorOfErrno(hostErrno);
}

// The scan code that 08h hands out on the call after a key without a
// character code; -1 when none is held back.
int heldScan = -1;

// The legacy BIOS and DOS keyboard calls show the cursor block's E0h lead
// as 00h.
int LegacyKey(int key) {
    if ((key & 0xFF) == 0xE0 && (key >> 8) != 0) return key & 0xFF00;
    return key;
}

uint16_t DisplayOutput(uint8_t dl) {
    HostWriteChar(dl);
    return 0;
}

uint16_t DirectConsole(uint8_t dl, uint8_t* al, bool* noKey) {
    if (dl != 0xFF) {
        HostWriteChar(dl);
        *al = dl;
        return 0;
    }
    // DL = FFh asks for input instead, without waiting.
    int key = 0;
    if (heldScan >= 0) {
        *al = static_cast<uint8_t>(heldScan);
        heldScan = -1;
        *noKey = false;
    } else if (HostKeyCheck(&key) == HOST_KEY_WAITING) {
        key = LegacyKey(HostKeyRead());
        *al = static_cast<uint8_t>(key & 0xFF);
        if (*al == 0) heldScan = key >> 8;
        *noKey = false;
    } else {
        *al = 0;
        *noKey = true;
    }
    return 0;
}

uint16_t ConsoleInput(uint8_t* al) {
    if (heldScan >= 0) {
        *al = static_cast<uint8_t>(heldScan);
        heldScan = -1;
        return 0;
    }
    int key = LegacyKey(HostKeyRead());
    if ((key & 0xFF) == 3) HostBreak();  // DOS checks for Ctrl-C here
    *al = static_cast<uint8_t>(key & 0xFF);
    if (*al == 0) heldScan = key >> 8;
    return 0;
}

uint16_t DiskReset() {
    int err = 0;
    return HostFlushAll(&err) < 0 ? DosErrorOfErrno(err) : 0;
}

uint16_t GetTime(uint8_t* ch, uint8_t* cl, uint8_t* dh, uint8_t* dl) {
    int32_t t = HostTimeOfDay();
    *ch = static_cast<uint8_t>(t / 360000);
    *cl = static_cast<uint8_t>(t / 6000 % 60);
    *dh = static_cast<uint8_t>(t / 100 % 60);
    *dl = static_cast<uint8_t>(t % 100);
    return 0;
}

uint16_t TranslatedPath(const void* dsdx, char* out, size_t size) {
    int err = 0;
    if (!dsdx) return DOS_PATH_NOT_FOUND;
    if (HostTranslatePath(static_cast<const char*>(dsdx), out, size, &err) < 0) return DOS_PATH_NOT_FOUND;
    return 0;
}

uint16_t CreateFile(const void* dsdx, uint16_t attributes, uint16_t* handle) {
    char path[1024];
    if (uint16_t e = TranslatedPath(dsdx, path, sizeof path)) return e;
    if (attributes & 0x18) return DOS_ACCESS_DENIED;  // volume labels and directories are not files
    // A create opens in compatibility mode, which keeps every other open
    // off the file.
    int how = HOST_READ | HOST_WRITE | HOST_CREATE | HOST_TRUNCATE | HOST_DENY_READ | HOST_DENY_WRITE;
    if (attributes & 0x01) how |= HOST_READONLY_FILE;
    int err = 0;
    int fd = HostOpen(path, how, &err);
    if (fd < 0) return OpenErrorOf(err, path);
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

// What each sharing mode of 3Dh denies to other opens: compatibility mode,
// deny read and write, deny write, deny read, deny none.
const int denialsOfSharing[5] = {
    HOST_DENY_READ | HOST_DENY_WRITE, HOST_DENY_READ | HOST_DENY_WRITE, HOST_DENY_WRITE, HOST_DENY_READ, 0,
};

uint16_t OpenFile(const void* dsdx, uint8_t mode, uint16_t* handle) {
    char path[1024];
    if (uint16_t e = TranslatedPath(dsdx, path, sizeof path)) return e;
    int access = mode & 0x07;
    int sharing = (mode >> 4) & 0x07;
    if (access > 2 || (mode & 0x08) || sharing > 4) return DOS_INVALID_ACCESS;
    int how = access == 0 ? HOST_READ : access == 1 ? HOST_WRITE : HOST_READ | HOST_WRITE;
    how |= denialsOfSharing[sharing];
    if (mode & 0x80) how |= HOST_NOINHERIT;
    int err = 0;
    int fd = HostOpen(path, how, &err);
    if (fd < 0) return OpenErrorOf(err, path);
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

uint16_t DeleteFile(const void* dsdx) {
    char path[1024];
    if (uint16_t e = TranslatedPath(dsdx, path, sizeof path)) return e;
    int err = 0;
    return HostRemove(path, &err) < 0 ? OpenErrorOf(err, path) : 0;
}

uint16_t CloseHandle(uint16_t handle) {
    int err = 0;
    return HostClose(handle, &err) < 0 ? DosErrorOfErrno(err) : 0;
}

uint16_t ReadHandle(uint16_t handle, void* buffer, uint16_t count, uint16_t* done) {
    int err = 0;
    int n = HostRead(handle, buffer, count, &err);
    if (n < 0) return DosErrorOfErrno(err);
    *done = static_cast<uint16_t>(n);
    return 0;
}

uint16_t WriteHandle(uint16_t handle, const void* buffer, uint16_t count, uint16_t* done) {
    int err = 0;
    int n = count == 0 ? 0 : HostWrite(handle, buffer, count, &err);
    if (n < 0) return DosErrorOfErrno(err);
    *done = static_cast<uint16_t>(n);
    return 0;
}

uint16_t MovePointer(uint16_t handle, uint8_t method, uint32_t distance, uint32_t* position) {
    if (method > 2) return DOS_INVALID_FUNCTION;
    // From the start the distance is a position (up to 4 GB); from the
    // current position or the end it is signed.
    int64_t offset =
        method == 0 ? static_cast<int64_t>(distance) : static_cast<int64_t>(static_cast<int32_t>(distance));
    int64_t pos = 0;
    int err = 0;
    if (HostSeek(handle, offset, method, &pos, &err) < 0) return DosErrorOfErrno(err);
    *position = static_cast<uint32_t>(pos);
    return 0;
}

uint16_t RecordLock(uint16_t handle, uint8_t action, uint32_t offset, uint32_t length) {
    int err = 0;
    int r;
    switch (action) {
        case 0x00: r = HostLock(handle, offset, length, &err); break;
        case 0x01: r = HostUnlock(handle, offset, length, &err); break;
        default: return DOS_INVALID_FUNCTION;
    }
    return r < 0 ? DosErrorOfErrno(err) : 0;
}

uint32_t Pair(uint16_t high, uint16_t low) { return (static_cast<uint32_t>(high) << 16) | low; }

// Every function ends the same way: AX and the carry from its result.
inline void Finish(DosRegs* r, uint16_t result) {
    if (result != 0) {
        r->ax = result;
        r->flags |= DOS_CARRY;
    } else {
        r->flags &= ~DOS_CARRY;
    }
}

}  // namespace

void Int21DisplayOutput(DosRegs* r) {
    uint16_t result = DisplayOutput(RegLo(r->dx));
    SetRegLo(r->ax, RegLo(r->dx));
    Finish(r, result);
}

// DL = FFh asks for input instead of output.
void Int21DirectConsole(DosRegs* r) {
    bool noKey = false;
    uint8_t al = RegLo(r->ax);
    uint16_t result = DirectConsole(RegLo(r->dx), &al, &noKey);
    SetRegLo(r->ax, al);
    if (noKey)
        r->flags |= DOS_ZERO;
    else
        r->flags &= ~DOS_ZERO;
    Finish(r, result);
}

void Int21ConsoleInput(DosRegs* r) {
    uint8_t al = RegLo(r->ax);
    uint16_t result = ConsoleInput(&al);
    SetRegLo(r->ax, al);
    Finish(r, result);
}

void Int21DiskReset(DosRegs* r) { Finish(r, DiskReset()); }

void Int21GetTime(DosRegs* r) {
    uint8_t ch, cl, dh, dl;
    uint16_t result = GetTime(&ch, &cl, &dh, &dl);
    r->cx = static_cast<uint16_t>(ch << 8 | cl);
    r->dx = static_cast<uint16_t>(dh << 8 | dl);
    Finish(r, result);
}

void Int21Create(DosRegs* r) { Finish(r, CreateFile(r->dsdx, r->cx, &r->ax)); }

void Int21Open(DosRegs* r) { Finish(r, OpenFile(r->dsdx, RegLo(r->ax), &r->ax)); }

void Int21Close(DosRegs* r) { Finish(r, CloseHandle(r->bx)); }

void Int21Read(DosRegs* r) { Finish(r, ReadHandle(r->bx, r->dsdx, r->cx, &r->ax)); }

void Int21Write(DosRegs* r) { Finish(r, WriteHandle(r->bx, r->dsdx, r->cx, &r->ax)); }

void Int21Delete(DosRegs* r) { Finish(r, DeleteFile(r->dsdx)); }

void Int21MovePointer(DosRegs* r) {
    uint32_t position = 0;
    uint16_t result = MovePointer(r->bx, RegLo(r->ax), Pair(r->cx, r->dx), &position);
    if (result == 0) {
        r->dx = static_cast<uint16_t>(position >> 16);
        r->ax = static_cast<uint16_t>(position & 0xFFFF);
    }
    Finish(r, result);
}

void Int21RecordLock(DosRegs* r) {
    Finish(r, RecordLock(r->bx, RegLo(r->ax), Pair(r->cx, r->dx), Pair(r->si, r->di)));
}

void Int21Invalid(DosRegs* r) { Finish(r, DOS_INVALID_FUNCTION); }

void Int16(DosRegs* r) {
    switch (RegHi(r->ax)) {
        case 0x00:  // wait for a keystroke and take it
            r->ax = static_cast<uint16_t>(LegacyKey(HostKeyRead()));
            break;
        case 0x01: {  // keystroke status; the key stays in the buffer
            int key = 0;
            if (HostKeyCheck(&key) == HOST_KEY_NONE) {
                r->flags |= DOS_ZERO;
            } else {
                r->ax = static_cast<uint16_t>(LegacyKey(key));
                r->flags &= ~DOS_ZERO;
            }
            break;
        }
        default: break;
    }
}

void Int10(DosRegs* r) {
    switch (RegHi(r->ax)) {
        case 0x02:  // set cursor position (BH page; one page here)
            HostSetCursor(RegHi(r->dx), RegLo(r->dx));
            break;
        case 0x06:  // scroll window up; 0 lines blanks it
            if (RegLo(r->ax) == 0) HostBlankWindow(RegHi(r->cx), RegLo(r->cx), RegHi(r->dx), RegLo(r->dx));
            break;
        default: break;
    }
}

// The C library's mapping from DOS errors to errno.
namespace {
struct DosToErrno {
    // Read through TableIndex's member pointers, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    uint16_t dosError;
    int libraryErrno;
};
constexpr DosToErrno dosToErrno[] = {
    {DOS_INVALID_FUNCTION, EINVAL},    {DOS_FILE_NOT_FOUND, ENOENT},          {DOS_PATH_NOT_FOUND, ENOENT},
    {DOS_TOO_MANY_OPEN_FILES, EMFILE}, {DOS_ACCESS_DENIED, EACCES},           {DOS_INVALID_HANDLE, EBADF},
    {DOS_INSUFFICIENT_MEMORY, ENOMEM}, {DOS_INVALID_ACCESS, EACCES},          {DOS_SHARING_VIOLATION, EACCES},
    {DOS_LOCK_VIOLATION, EACCES},      {DOS_SHARING_BUFFER_EXCEEDED, EACCES}, {DOS_DISK_FULL, ENOSPC},
    {DOS_FILE_EXISTS, EEXIST},         {DOS_INVALID_PARAMETER, EINVAL},
};

// By DOS error: a lock cycle maps the refusal of its second lock every time.
constexpr TableIndex<dosToErrno, &DosToErrno::dosError, &DosToErrno::libraryErrno> errnoIndex;
}  // namespace

int DosMapErrno(unsigned dosError) {
    doserrno = static_cast<int>(dosError);
    int mapped = errnoIndex[dosError];
    if (mapped == 0) mapped = EINVAL;
    // The rest of the file-access range (write protect to sharing buffer)
    // is a refused access to the program.
    if (mapped == EINVAL && dosError >= 0x13 && dosError <= 0x24) mapped = EACCES;
    errno = mapped;
    return mapped;
}

time_t DosTime(void) { return HostCalendarTime(); }

FILE* DosFopen(const char* path, const char* mode) {
    char hostPath[1024];
    int err = 0;
    if (HostTranslatePath(path, hostPath, sizeof hostPath, &err) < 0) {
        DosMapErrno(DOS_PATH_NOT_FOUND);
        return nullptr;
    }
    if (mode[0] != 'a') {
        errno = EINVAL;  // only the log's appending is offered
        return nullptr;
    }
    FILE* stream = HostOpenTextAppend(hostPath, &err);
    if (stream == nullptr) errno = err;
    return stream;
}
