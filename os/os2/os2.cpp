// DOSCALLS, KBDCALLS and VIOCALLS on the host layer.
#include "os/os2/os2.h"

#include "os/host/host.h"
#include "os/tableindex.h"

#include <cerrno>

namespace {

// Linux errno to the return code OS/2 gives for the same cause.
struct HostToOs2 {
    // Read through TableIndex's member pointers, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    int hostErrno;
    uint16_t returnCode;
};
constexpr HostToOs2 hostToOs2[] = {
    {ENOENT, OS2_FILE_NOT_FOUND},
    {ENOTDIR, OS2_PATH_NOT_FOUND},
    {ELOOP, OS2_PATH_NOT_FOUND},
    {ENAMETOOLONG, OS2_FILENAME_EXCED_RANGE},
    {EMFILE, OS2_TOO_MANY_OPEN_FILES},
    {ENFILE, OS2_TOO_MANY_OPEN_FILES},
    {EACCES, OS2_ACCESS_DENIED},
    {EPERM, OS2_ACCESS_DENIED},
    {EISDIR, OS2_ACCESS_DENIED},
    {EROFS, OS2_ACCESS_DENIED},
    {EBADF, OS2_INVALID_HANDLE},
    {ENOMEM, OS2_NOT_ENOUGH_MEMORY},
    {EBUSY, OS2_SHARING_VIOLATION},
    {ETXTBSY, OS2_SHARING_VIOLATION},
    {EAGAIN, OS2_LOCK_VIOLATION},
    {ENOLCK, OS2_LOCK_VIOLATION},
    {ENOBUFS, OS2_SHARING_BUFFER_EXCEEDED},
    {ENOSPC, OS2_DISK_FULL},
    {EEXIST, OS2_FILE_EXISTS},
    {EINVAL, OS2_INVALID_PARAMETER},
};

// By errno: a lock cycle's refused second lock looks its cause up every time.
constexpr TableIndex<hostToOs2, &HostToOs2::hostErrno, &HostToOs2::returnCode> codeIndex;

uint16_t CodeOf(int hostErrno) {
    uint16_t code = codeIndex[hostErrno];
    return code != 0 ? code : uint16_t{OS2_GEN_FAILURE};
}

// Linux says ENOENT for a missing file and a missing directory alike.
uint16_t MissingCode(const char* hostPath, uint16_t whenFileMissing) {
    return HostParentMissing(hostPath) ? uint16_t{OS2_PATH_NOT_FOUND} : whenFileMissing;
}

// The system's calls report through their return codes and leave the C
// library's errno as it was; the host layer's Linux calls would not.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

}  // namespace

namespace {

// What DosOpen was asked for, in the host's terms.
struct OpenPlan {
    int ifExists;   // 0 fail, 1 open, 2 replace
    int ifNew;      // 0 fail, 1 create
    int how;        // the host's open of an existing file
    int createHow;  // and its create of a new one
};

bool ValidOpenRequest(uint16_t openFlags, uint16_t openMode) {
    int ifExists = openFlags & 0x0F;
    int ifNew = (openFlags >> 4) & 0x0F;
    int access = openMode & 0x07;
    int sharing = (openMode >> 4) & 0x07;
    if (ifExists > 2 || ifNew > 1 || (ifExists == 0 && ifNew == 0) || (openFlags & 0xFF00)) return false;
    return access <= 2 && sharing >= 1 && sharing <= 4 && (openMode & 0x8008) == 0;
}

OpenPlan PlanOf(uint16_t attribute, uint16_t openFlags, uint16_t openMode) {
    int access = openMode & 0x07;
    int sharing = (openMode >> 4) & 0x07;
    int how = access == 0 ? HOST_READ : access == 1 ? HOST_WRITE : HOST_READ | HOST_WRITE;
    // Sharing 1 denies reading and writing, 2 writing, 3 reading, 4 nothing.
    static const int denials[5] = {0, HOST_DENY_READ | HOST_DENY_WRITE, HOST_DENY_WRITE, HOST_DENY_READ, 0};
    how |= denials[sharing];
    if (openMode & 0x0080) how |= HOST_NOINHERIT;
    int createHow = how | HOST_CREATE | HOST_EXCLUSIVE | ((attribute & 0x01) ? HOST_READONLY_FILE : 0);
    return {openFlags & 0x0F, (openFlags >> 4) & 0x0F, how, createHow};
}

// One try at the existing file: true when that decided the open (*rc holds
// the answer), false when it is missing and may be created.
bool OpenExisting(const char* path, const OpenPlan& plan, uint16_t* handle, uint16_t* action, uint16_t* rc) {
    int err = 0;
    int fd = HostOpen(path, plan.how | (plan.ifExists == 2 ? HOST_TRUNCATE : 0), &err);
    if (fd >= 0) {
        *handle = static_cast<uint16_t>(fd);
        *action = plan.ifExists == 2 ? OS2_FILE_TRUNCATED : OS2_FILE_EXISTED;
        *rc = OS2_NO_ERROR;
    } else if (err != ENOENT) {
        *rc = CodeOf(err);
    } else if (plan.ifNew == 0) {
        *rc = MissingCode(path, OS2_OPEN_FAILED);
    } else {
        return false;
    }
    return true;
}

// One try at a new file: true when that decided the open, false when a file
// appeared in between and may be opened.
bool CreateNew(const char* path, const OpenPlan& plan, uint16_t* handle, uint16_t* action, uint16_t* rc) {
    int err = 0;
    int fd = HostOpen(path, plan.createHow, &err);
    if (fd >= 0) {
        *handle = static_cast<uint16_t>(fd);
        *action = OS2_FILE_CREATED;
        *rc = OS2_NO_ERROR;
    } else if (err == ENOENT) {
        *rc = MissingCode(path, OS2_PATH_NOT_FOUND);
    } else if (err != EEXIST) {
        *rc = CodeOf(err);
    } else if (plan.ifExists == 0) {
        *rc = OS2_OPEN_FAILED;
    } else {
        return false;
    }
    return true;
}

}  // namespace

uint16_t DosOpen(const char* fileName, uint16_t* handle, uint16_t* action, uint32_t /*fileSize*/,
                 uint16_t attribute, uint16_t openFlags, uint16_t openMode, uint32_t reserved) {
    KeepErrno keep;
    if (!fileName || !handle || !action || reserved != 0) return OS2_INVALID_PARAMETER;
    if (!ValidOpenRequest(openFlags, openMode)) return OS2_INVALID_PARAMETER;
    char path[1024];
    int err = 0;
    if (HostTranslatePath(fileName, path, sizeof path, &err) < 0) return OS2_FILENAME_EXCED_RANGE;
    OpenPlan plan = PlanOf(attribute, openFlags, openMode);
    // Open and create are separate steps so the action taken is known; a
    // file that appears or goes in between only costs another round.
    uint16_t rc = OS2_OPEN_FAILED;
    for (int round = 0; round < 4; ++round) {
        if (plan.ifExists != 0 && OpenExisting(path, plan, handle, action, &rc)) return rc;
        if (CreateNew(path, plan, handle, action, &rc)) return rc;
    }
    return OS2_OPEN_FAILED;
}

uint16_t DosDelete(const char* fileName, uint32_t reserved) {
    KeepErrno keep;
    if (!fileName || reserved != 0) return OS2_INVALID_PARAMETER;
    char path[1024];
    int err = 0;
    if (HostTranslatePath(fileName, path, sizeof path, &err) < 0) return OS2_FILENAME_EXCED_RANGE;
    if (HostRemove(path, &err) == 0) return OS2_NO_ERROR;
    return err == ENOENT ? MissingCode(path, OS2_FILE_NOT_FOUND) : CodeOf(err);
}

uint16_t DosClose(uint16_t handle) {
    int err = 0;
    return HostClose(handle, &err) < 0 ? CodeOf(err) : uint16_t{OS2_NO_ERROR};
}

uint16_t DosRead(uint16_t handle, void* buffer, uint16_t size, uint16_t* bytesRead) {
    int err = 0;
    int n = HostRead(handle, buffer, size, &err);
    if (n < 0) return CodeOf(err);
    *bytesRead = static_cast<uint16_t>(n);
    return OS2_NO_ERROR;
}

uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t size, uint16_t* bytesWritten) {
    int err = 0;
    int n = HostWrite(handle, buffer, size, &err);
    if (n < 0) return CodeOf(err);
    *bytesWritten = static_cast<uint16_t>(n);
    return OS2_NO_ERROR;
}

uint16_t DosChgFilePtr(uint16_t handle, int32_t distance, uint16_t method, uint32_t* newPointer) {
    if (method > 2) return OS2_INVALID_FUNCTION;
    int64_t pos = 0;
    int err = 0;
    if (HostSeek(handle, distance, method, &pos, &err) < 0)
        return err == EINVAL ? uint16_t{OS2_NEGATIVE_SEEK} : CodeOf(err);
    if (newPointer) *newPointer = static_cast<uint32_t>(pos);
    return OS2_NO_ERROR;
}

uint16_t DosFileLocks(uint16_t handle, const Os2FileLock* unlock, const Os2FileLock* lock) {
    int err = 0;
    if (unlock) {
        if (unlock->lOffset < 0 || unlock->lRange < 0) return OS2_INVALID_PARAMETER;
        if (HostUnlock(handle, static_cast<uint64_t>(unlock->lOffset), static_cast<uint64_t>(unlock->lRange),
                       &err) < 0)
            return CodeOf(err);
    }
    if (lock) {
        if (lock->lOffset < 0 || lock->lRange < 0) return OS2_INVALID_PARAMETER;
        if (HostLock(handle, static_cast<uint64_t>(lock->lOffset), static_cast<uint64_t>(lock->lRange),
                     &err) < 0)
            return CodeOf(err);
    }
    return OS2_NO_ERROR;
}

uint16_t DosBufReset(uint16_t handle) {
    int err = 0;
    int result = handle == 0xFFFF ? HostFlushAll(&err) : HostFlush(handle, &err);
    return result < 0 ? CodeOf(err) : uint16_t{OS2_NO_ERROR};
}

uint16_t DosSleep(uint32_t milliseconds) {
    HostSleepMs(milliseconds);
    return OS2_NO_ERROR;
}

uint16_t DosGetDateTime(Os2DateTime* dt) {
    int32_t t = HostTimeOfDay();
    dt->hours = static_cast<uint8_t>(t / 360000);
    dt->minutes = static_cast<uint8_t>(t / 6000 % 60);
    dt->seconds = static_cast<uint8_t>(t / 100 % 60);
    dt->hundredths = static_cast<uint8_t>(t % 100);
    HostDate date;
    HostLocalDate(&date);
    dt->day = static_cast<uint8_t>(date.day);
    dt->month = static_cast<uint8_t>(date.month);
    dt->year = static_cast<uint16_t>(date.year);
    dt->timezone = static_cast<int16_t>(date.minutesWest);
    dt->weekday = static_cast<uint8_t>(date.weekday);
    return OS2_NO_ERROR;
}

namespace {
void FillKey(Os2KeyInfo* key, int code, bool present) {
    key->chChar = static_cast<uint8_t>(code & 0xFF);
    key->chScan = static_cast<uint8_t>(code >> 8);
    key->fbStatus = present ? OS2_KBD_FINAL_CHAR : 0;
    key->bNlsShift = 0;
    key->fsState = 0;
    // Only a key has a time stamp. A program that peeks between its lock
    // cycles asks when nothing waits, and reading the local time of day then
    // (a clock read and a time-zone conversion) would cost each cycle.
    key->time = present ? static_cast<uint32_t>(HostTimeOfDay()) * 10u : 0;
}
}  // namespace

uint16_t KbdPeek(Os2KeyInfo* key, uint16_t /*kbdHandle*/) {
    int code = 0;
    int state = HostKeyCheck(&code);
    // The end of input or a stop request shows as a character, so that a
    // program that only peeks stops waiting.
    FillKey(key, code, state != HOST_KEY_NONE);
    return OS2_NO_ERROR;
}

uint16_t KbdCharIn(Os2KeyInfo* key, uint16_t wait, uint16_t /*kbdHandle*/) {
    if (wait == OS2_IO_NOWAIT && HostKeyCheck(nullptr) != HOST_KEY_WAITING) {
        FillKey(key, 0, false);
        return OS2_NO_ERROR;
    }
    int code = HostKeyRead();
    if ((code & 0xFF) == 3) HostBreak();  // Ctrl-C in keyboard input ends the program
    FillKey(key, code, true);
    return OS2_NO_ERROR;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t /*vioHandle*/) {
    HostSetCursor(row, column);
    return OS2_NO_ERROR;
}

uint16_t VioSetCurType(const Os2CursorInfo* cursor, uint16_t /*vioHandle*/) {
    if (!cursor) return OS2_INVALID_PARAMETER;
    HostShowCursor(cursor->attr != 0xFFFF);
    return OS2_NO_ERROR;
}

uint16_t VioWrtTTY(const char* text, uint16_t length, uint16_t /*vioHandle*/) {
    if (!text && length) return OS2_INVALID_PARAMETER;
    HostWriteScreen(text, length);
    return OS2_NO_ERROR;
}

// The C library's mapping from return codes to errno.
namespace {
struct Os2ToErrno {
    uint16_t returnCode;
    int libraryErrno;
};
const Os2ToErrno os2ToErrno[] = {
    {OS2_INVALID_FUNCTION, EINVAL},
    {OS2_FILE_NOT_FOUND, ENOENT},
    {OS2_PATH_NOT_FOUND, ENOENT},
    {OS2_OPEN_FAILED, ENOENT},
    {OS2_TOO_MANY_OPEN_FILES, EMFILE},
    {OS2_ACCESS_DENIED, EACCES},
    {OS2_INVALID_HANDLE, EBADF},
    {OS2_NOT_ENOUGH_MEMORY, ENOMEM},
    {OS2_SHARING_VIOLATION, EACCES},
    {OS2_LOCK_VIOLATION, EACCES},
    {OS2_SHARING_BUFFER_EXCEEDED, EACCES},
    {OS2_FILE_EXISTS, EEXIST},
    {OS2_DISK_FULL, ENOSPC},
    {OS2_INVALID_PARAMETER, EINVAL},
    {OS2_NEGATIVE_SEEK, EINVAL},
    {OS2_FILENAME_EXCED_RANGE, ENOENT},
};
}  // namespace

int Os2MapErrno(unsigned returnCode) {
    int mapped = EINVAL;
    for (const Os2ToErrno& row : os2ToErrno)
        if (row.returnCode == returnCode) mapped = row.libraryErrno;
    errno = mapped;
    return mapped;
}

time_t Os2Time(void) { return HostCalendarTime(); }

FILE* Os2Fopen(const char* path, const char* mode) {
    char hostPath[1024];
    int err = 0;
    if (HostTranslatePath(path, hostPath, sizeof hostPath, &err) < 0) {
        Os2MapErrno(OS2_FILENAME_EXCED_RANGE);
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
