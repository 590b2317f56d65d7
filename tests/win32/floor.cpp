// The floor for TarvelD.exe's cycle rate: a bare loop of the Win32 calls
// that the host layer makes for one console lock cycle, in the same order,
// and nothing else.
//
//   floor.exe FILE SECONDS
//
// FILE must be a test file already made by one of the programs. Prints the
// cycles and the cycles per second.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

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
    if (argc < 3) {
        std::fprintf(stderr, "usage: floor FILE SECONDS\n");
        return 2;
    }
    HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "%s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    HANDLE keyboard = GetStdHandle(STD_INPUT_HANDLE);
    const char sig[] = "DOSFLOOR";
    char record[80], buf[255];
    for (int j = 0; j < 80; j++) record[j] = static_cast<char>(j + 32);
    LARGE_INTEGER freq, start, now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    LONGLONG until = start.QuadPart + static_cast<LONGLONG>(std::atof(argv[2]) * freq.QuadPart);
    long cycles = 0;
    DWORD put;
    SYSTEMTIME t;
    for (;;) {
        QueryPerformanceCounter(&now);
        if (now.QuadPart >= until) break;
        // Lock and the second lock, each after a flush.
        FlushFileBuffers(h);
        if (!Lock(h)) continue;
        FlushFileBuffers(h);
        Lock(h);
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
        // Unlock, then the look at the keyboard and the clock.
        FlushFileBuffers(h);
        OVERLAPPED ov = {};
        ov.Offset = 1;
        UnlockFileEx(h, 0, 1, 0, &ov);
        WaitForSingleObject(keyboard, 0);
        GetLocalTime(&t);
        cycles++;
    }
    double took = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(freq.QuadPart);
    std::printf("%ld cycles %.1f per second\n", cycles, cycles / took);
    return 0;
}
