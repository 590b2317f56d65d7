// The services on plain POSIX calls, just enough for the engine to make,
// repair and check a real test file: handles are file descriptors, locks are
// open-file-description locks. No sharing modes, no retrying seek, no
// keyboard; the test that links this only looks at the bytes on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/services.h"

int OpenFileShared(const char* filename, int16_t* fh) {
    int fd = open(filename, O_RDWR);
    *fh = (int16_t)fd;
    return fd < 0 ? 101 : 0;
}

int CreateFileExclusive(const char* filename, int16_t* fh) {
    int fd = open(filename, O_WRONLY);
    if (fd < 0) fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    *fh = (int16_t)fd;
    return fd < 0 ? 101 : 0;
}

// The services' close has no result; the test looks at the bytes on disk after.
void CloseFile(int16_t fh) { (void)close(fh); }

void DiscardFile(int16_t fh, const char* filename) {
    (void)unlink(filename);  // a file left behind is in the test's own folder, which goes with it
    (void)close(fh);
}

int32_t RawSeek(int16_t fh, int32_t location) {
    off_t at = lseek(fh, location, SEEK_SET);
    return at < 0 ? -1 : (int32_t)at;
}

int16_t RawRead(int16_t fh, void* buffer, uint16_t size) { return (int16_t)read(fh, buffer, size); }

int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size) { return (int16_t)write(fh, buffer, size); }

static int SetLock(int16_t fh, short type, uint32_t offset, uint32_t length) {
    struct flock region = {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    return fcntl(fh, F_OFD_SETLK, &region) == 0 ? 0 : 1;
}

int LockRegion(int16_t fh, uint32_t offset, uint32_t length) { return SetLock(fh, F_WRLCK, offset, length); }

int UnlockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    return SetLock(fh, F_UNLCK, offset, length);
}

int flushbuffers(void) { return 0; }
int waitfretry(void) { return 0; }
int StopRequested(void) { return 0; }
void ReleaseTimeSlice(void) {}

int32_t GetHundredths(void) { return 0; }

int32_t ElapsedHundredths(int32_t start, int32_t now) {
    int32_t elapsed = now - start;
    return elapsed < 0 ? elapsed + 8640000 : elapsed;
}

int KeyPressed(void) { return 0; }
void ClearScreen(void) {}
int ReadKey(void) { return 0; }
void EchoChar(int) {}

time_t CalendarTime(void) { return time(NULL); }
int RandomNumber(void) { return rand(); }
void SeedRandom(unsigned int seed) { srand(seed); }
FILE* OpenTextAppend(const char* path) { return fopen(path, "a"); }
