// The floor for the cycle benchmark: a bare loop that makes the system calls
// of one console lock cycle, in the same order, and nothing else. What a
// program loses against it is what the program spends beyond its calls.
//
//   floor FILE SECONDS [--no-flush] [--no-second-lock]
//
// FILE must be a test file already made by one of the programs. Prints the
// cycles and the cycles per second.
#include <fcntl.h>
#include <poll.h>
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

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: floor FILE SECONDS [--no-flush] [--no-second-lock]\n");
        return 2;
    }
    bool flush = true, secondLock = true;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--no-flush") == 0) flush = false;
        if (strcmp(argv[i], "--no-second-lock") == 0) secondLock = false;
    }
    int fd = open(argv[1], O_RDWR);
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int probe = open(link, O_RDONLY);
    if (fd < 0 || probe < 0) {
        perror(argv[1]);
        return 1;
    }
    const char sig[] = "DOSFLOOR";
    char record[80], buf[255];
    for (int j = 0; j < 80; j++) record[j] = (char)(j + 32);
    double seconds = atof(argv[2]);
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    long cycles = 0;
    struct pollfd key = {0, POLLIN, 0};
    time_t lastSecond = time(nullptr);
    while (std::chrono::steady_clock::now() < until) {
        // Lock: flush, ask through the second description, take it.
        if (flush) fdatasync(fd);
        if (LockCall(probe, F_OFD_GETLK, F_WRLCK) != F_UNLCK) continue;
        if (LockCall(fd, F_OFD_SETLK, F_WRLCK) < 0) continue;
        if (secondLock) {
            if (flush) fdatasync(fd);
            LockCall(probe, F_OFD_GETLK, F_WRLCK);
        }
        // Validation: the version text, then the 26 records.
        lseek(fd, 2080, SEEK_SET);
        if (read(fd, buf, 6) != 6) abort();
        lseek(fd, 0, SEEK_SET);
        for (int k = 0; k < 26; k++)
            if (read(fd, buf, 80) != 80) abort();
        // Signature and read-back, then record A back and read-back.
        lseek(fd, 0, SEEK_SET);
        if (write(fd, sig, sizeof sig - 1) < 0) abort();
        lseek(fd, 0, SEEK_SET);
        if (read(fd, buf, sizeof sig - 1) < 0) abort();
        lseek(fd, 0, SEEK_SET);
        if (write(fd, record, 80) < 0) abort();
        lseek(fd, 0, SEEK_SET);
        if (read(fd, buf, 80) < 0) abort();
        // Unlock, then the look at the keyboard.
        if (flush) fdatasync(fd);
        LockCall(fd, F_OFD_SETLK, F_UNLCK);
        poll(&key, 1, 0);
        if (time(nullptr) != lastSecond) lastSecond = time(nullptr);
        cycles++;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%ld cycles %.1f per second\n", cycles, cycles / took);
    return 0;
}
