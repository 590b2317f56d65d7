// The floor for TarvelD.exe's cycle rate: a bare loop of the Win32 calls
// that the host layer makes for one console lock cycle, in the same order,
// and nothing else (bench/wine_cycle.py --relay holds the two to that).
//
//   floor.exe FILE
//
// FILE must be a test file already made by one of the programs. Like the
// program it writes "Number of loops = N" whenever the calendar second has
// changed, and ends at the first key, so that both are timed the same way
// from outside, between those reports as they arrive; a clock read of its
// own inside the loop would be a call the program does not make. Its last
// line is the cycles it made.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

static BOOL Lock(HANDLE h) {
    OVERLAPPED ov = {};
    ov.Offset = 1;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
}

static void Seek(HANDLE h, LONGLONG to) {
    LARGE_INTEGER d, pos;
    d.QuadPart = to;
    SetFilePointerEx(h, d, &pos, FILE_BEGIN);
}

static DWORD Read(HANDLE h, void* b, DWORD n) {
    DWORD got = 0;
    ReadFile(h, b, n, &got, nullptr);
    return got;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor FILE\n");
        return 2;
    }
    HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "%s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    // The keyboard raw, as the program has it, so that one key ends the loop.
    HANDLE keyboard = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(keyboard, &mode))
        SetConsoleMode(keyboard, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                            ENABLE_PROCESSED_INPUT | ENABLE_MOUSE_INPUT |
                                                            ENABLE_WINDOW_INPUT));
    const char sig[] = "DOSFLOOR";
    char record[80], buf[255];
    for (int j = 0; j < 80; j++) record[j] = static_cast<char>(j + 32);
    long cycles = 0;
    DWORD put;
    time_t lastSecond = time(nullptr);
    std::printf("Press any key to terminate.\n");
    std::fflush(stdout);
    for (;;) {
        // Lock and the second lock, each after a flush; the second's
        // refusal is looked up, as the program looks up its error code.
        FlushFileBuffers(h);
        if (!Lock(h)) continue;
        FlushFileBuffers(h);
        if (!Lock(h)) GetLastError();
        // Validation: the version text, then the 26 records.
        Seek(h, 2080);
        if (Read(h, buf, 6) != 6) std::abort();
        Seek(h, 0);
        for (int k = 0; k < 26; k++)
            if (Read(h, buf, 80) != 80) std::abort();
        // Signature and read-back, then record A back and read-back.
        Seek(h, 0);
        WriteFile(h, sig, sizeof sig - 1, &put, nullptr);
        Seek(h, 0);
        Read(h, buf, sizeof sig - 1);
        Seek(h, 0);
        WriteFile(h, record, 80, &put, nullptr);
        Seek(h, 0);
        Read(h, buf, 80);
        // Unlock, then the calendar second of the screen report and the
        // look at the keyboard.
        FlushFileBuffers(h);
        OVERLAPPED ov = {};
        ov.Offset = 1;
        UnlockFileEx(h, 0, 1, 0, &ov);
        cycles++;
        time_t now = time(nullptr);
        if (difftime(now, lastSecond) != 0) {
            lastSecond = now;
            std::printf("Number of loops = %ld \n", cycles);
            std::fflush(stdout);
        }
        if (WaitForSingleObject(keyboard, 0) == WAIT_OBJECT_0) break;
    }
    SetConsoleMode(keyboard, mode);
    std::printf("%ld cycles\n", cycles);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
