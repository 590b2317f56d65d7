// The floor for the cycle benchmark: a bare loop that makes the system calls
// of one console lock cycle, in the same order, and nothing else. What a
// program loses against it is what the program spends beyond its calls.
//
//   floor FILE SECONDS [--no-flush] [--no-second-lock] [--pause-when-refused]
//
// FILE must be a test file already made by one of the programs. Prints the
// cycles and the cycles per second. Alone on the file the floor is never
// refused; beside other copies it is, and then, with --pause-when-refused,
// it waits as TarvelO does (100 ms, looks at the keyboard, a flush) and
// asks again, up to 200 times, and also prints its spin locks (a lock had
// after a refusal) and contentions (200 refusals). Without it a refused
// floor asks again at once, which no program does.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static int LockCall(int fd, int cmd, short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl) < 0 ? -1 : fl.l_type;
}

struct Floor {
    int fd = -1;     // the test file
    int probe = -1;  // a second description of it, for the lock tests
    bool flush = true, secondLock = true, pause = false;
    long spins = 0, contentions = 0;
    char record[80];
    char buf[255];
    struct pollfd key = {0, POLLIN, 0};
    time_t lastSecond = 0;
};

// The programs' attempts at a lock before they count a contention.
constexpr int kAttempts = 200;

// Flush, then ask through the second description and take it; a refusal
// pauses as the programs' retry does when the floor is to.
static bool Lock(Floor& f) {
    if (f.flush && fdatasync(f.fd) != 0) abort();
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (LockCall(f.probe, F_OFD_GETLK, F_WRLCK) == F_UNLCK && LockCall(f.fd, F_OFD_SETLK, F_WRLCK) >= 0) {
            if (attempt > 0) f.spins++;
            return true;
        }
        if (!f.pause) return false;
        struct timespec wait = {0, 100 * 1000000L};
        while (nanosleep(&wait, &wait) < 0) {}
        // TarvelO's pause looks at the keyboard twice on each side of its flush.
        poll(&f.key, 1, 0);
        poll(&f.key, 1, 0);
        if (f.flush && fdatasync(f.fd) != 0) abort();
        poll(&f.key, 1, 0);
        poll(&f.key, 1, 0);
    }
    f.contentions++;
    return false;
}

// One cycle's calls; false when the lock was not had, and the cycle does not count.
static bool Cycle(Floor& f) {
    static const char sig[] = "DOSFLOOR";
    if (!Lock(f)) return false;
    if (f.secondLock) {
        if (f.flush && fdatasync(f.fd) != 0) abort();
        LockCall(f.probe, F_OFD_GETLK, F_WRLCK);
    }
    // Validation: the version text, then the 26 records.
    if (lseek(f.fd, 2080, SEEK_SET) != 2080) abort();
    if (read(f.fd, f.buf, 6) != 6) abort();
    if (lseek(f.fd, 0, SEEK_SET) != 0) abort();
    for (int k = 0; k < 26; k++)
        if (read(f.fd, f.buf, 80) != 80) abort();
    // Signature and read-back, then record A back and read-back.
    if (lseek(f.fd, 0, SEEK_SET) != 0) abort();
    if (write(f.fd, sig, sizeof sig - 1) < 0) abort();
    if (lseek(f.fd, 0, SEEK_SET) != 0) abort();
    if (read(f.fd, f.buf, sizeof sig - 1) < 0) abort();
    if (lseek(f.fd, 0, SEEK_SET) != 0) abort();
    if (write(f.fd, f.record, 80) < 0) abort();
    if (lseek(f.fd, 0, SEEK_SET) != 0) abort();
    if (read(f.fd, f.buf, 80) < 0) abort();
    // Unlock, then the look at the keyboard.
    if (f.flush && fdatasync(f.fd) != 0) abort();
    LockCall(f.fd, F_OFD_SETLK, F_UNLCK);
    poll(&f.key, 1, 0);
    if (time(nullptr) != f.lastSecond) f.lastSecond = time(nullptr);
    return true;
}

int main(int argc, char** argv) {
    char* end = nullptr;
    double seconds = argc < 3 ? 0 : strtod(argv[2], &end);
    if (argc < 3 || end == argv[2] || *end != 0 || seconds <= 0) {
        // The status tells even when standard error is gone.
        (void)fprintf(stderr,
                      "usage: floor FILE SECONDS [--no-flush] [--no-second-lock] [--pause-when-refused]\n");
        return 2;
    }
    Floor f;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--no-flush") == 0) f.flush = false;
        if (strcmp(argv[i], "--no-second-lock") == 0) f.secondLock = false;
        if (strcmp(argv[i], "--pause-when-refused") == 0) f.pause = true;
    }
    f.fd = open(argv[1], O_RDWR);
    char link[32];
    // "/proc/self/fd/" and an int always fit in 32 bytes.
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", f.fd);
    f.probe = open(link, O_RDONLY);
    if (f.fd < 0 || f.probe < 0) {
        perror(argv[1]);
        return 1;
    }
    for (int j = 0; j < 80; j++) f.record[j] = (char)(j + 32);
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    long cycles = 0;
    f.lastSecond = time(nullptr);
    while (std::chrono::steady_clock::now() < until)
        if (Cycle(f)) cycles++;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (f.pause)
        printf("%ld cycles %.1f per second, %ld spin locks, %ld contentions\n", cycles, (double)cycles / took,
               f.spins, f.contentions);
    else
        printf("%ld cycles %.1f per second\n", cycles, (double)cycles / took);
    return fflush(stdout) == 0 ? 0 : 1;
}
