// The platform operations of TarvelW, on the Win16 stand-in: KERNEL's file
// functions, the C runtime's _locking at the file position, no flush, and a
// pause that keeps the window alive by dispatching messages.
//
// May assume: one task, one thread; the engine puts the file position on the
// lock region before every lock or unlock sequence, and nothing moves it
// between the attempts of a sequence.
#include <cstdio>
#include <cstdlib>

#include "os/win16/win16.h"
#include "platform/services.h"

enum { OPEN_SHARED = OF_READWRITE | OF_SHARE_DENY_NONE, OPEN_CREATE = OF_CREATE | OF_WRITE };

int OpenFileShared(const char* filename, int16_t* fh) {
    *fh = static_cast<int16_t>(_lopen(filename, OPEN_SHARED));
    return *fh == -1 ? 101 : 0;
}

int CreateFileExclusive(const char* filename, int16_t* fh) {
    OFSTRUCT of;
    *fh = static_cast<int16_t>(OpenFile(filename, &of, OPEN_CREATE));
    return *fh == -1 ? 101 : 0;
}

void CloseFile(int16_t fh) { _lclose(fh); }

void DiscardFile(int16_t fh, const char* filename) {
    OFSTRUCT of;
    bool deleted = OpenFile(filename, &of, OF_DELETE) != HFILE_ERROR;
    _lclose(fh);
    if (!deleted) OpenFile(filename, &of, OF_DELETE);
}

int32_t RawSeek(int16_t fh, int32_t location) { return _llseek(fh, location, 0); }

int16_t RawRead(int16_t fh, void* buffer, uint16_t size) {
    return static_cast<int16_t>(_lread(fh, buffer, size));
}

int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size) {
    return static_cast<int16_t>(_lwrite(fh, buffer, size));
}

// The region starts at the file position; the offset only documents it.
int LockRegion(int16_t fh, uint32_t, uint32_t length) {
    return _locking(fh, LK_NBLCK, static_cast<long>(length)) == 0 ? 0 : -1;
}

int UnlockRegion(int16_t fh, uint32_t, uint32_t length) {
    return _locking(fh, LK_UNLCK, static_cast<long>(length)) == 0 ? 0 : -1;
}

// Windows writes out on its own; the lock itself is what is tested.
int flushbuffers(void) { return 0; }

// Until the calendar second changes, or a stop is asked for. A quit is put
// back for WinMain's loop, which must see it to close the test file and
// write the final block.
int waitfretry(void) {
    MSG msg;
    time_t start = TaskTime();
    for (;;) {
        if (!GetMessage(&msg, 0, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return 0;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
        if (difftime(TaskTime(), start) > 0.1 || StopRequested()) return 0;
    }
}

// The system asking the task to end; WinMain's loop answers it as File >
// Exit, and the pause and the retries give up on it so that it is seen at
// once. Caught from the first call on.
int StopRequested(void) { return TaskStopRequested(); }
void ReleaseTimeSlice(void) {}

// The console operations have no place in a windowed program.
int32_t GetHundredths(void) { return 0; }
int32_t ElapsedHundredths(int32_t start, int32_t now) { return now - start; }
int KeyPressed(void) { return 0; }
void ClearScreen(void) {}
int ReadKey(void) { return 0; }
void EchoChar(int) {}

time_t CalendarTime(void) { return TaskTime(); }
// The forced errors are drawn from the C library's rand: one in a thousand
// is counted on its range of 0 to 32767, in every copy alike.
// NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp)
int RandomNumber(void) { return rand(); }
void SeedRandom(unsigned int seed) { srand(seed); }

FILE* OpenTextAppend(const char* path) { return TaskFopen(path, "a"); }
