// Keyboard, screen, signals and clock on a Linux terminal.
//
// The keyboard is standard input, read through a small byte buffer and a
// look-ahead queue of decoded keys: a key check decodes what has arrived
// and leaves it queued, so the check never takes a key. Signal handlers only
// store a number or put the terminal back; everything else happens in the
// calls.
#include "os/host/host.h"
#include "os/host/shared.h"
#include "os/host/syscalls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long the rest of an escape sequence may take before a lone ESC is
// taken as the Escape key. Terminals send a whole sequence in one write, so
// this only has to cover a slow line.
constexpr int kEscapeWaitMs = 50;

bool started;
bool keyboardIsTerminal;
volatile sig_atomic_t rawMode;
volatile sig_atomic_t cursorHidden;
volatile sig_atomic_t stopSignal;
struct termios savedTerminal;
bool inputEnded;

unsigned char bytes[256];
int bytesHead, bytesTail;

HostKeyQueue keyQueue;

int32_t (*timeSource)(void);
void (*sleepSource)(uint32_t);

void WriteAll(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = SysWrite(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Safe in a signal handler: only tcsetattr and write.
void RestoreTerminal() {
    if (cursorHidden) {
        static const char show[] = "\x1b[?25h";
        (void)!write(STDOUT_FILENO, show, sizeof show - 1);
        cursorHidden = 0;
    }
    if (rawMode) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);  // in a handler or at exit: no one to tell
        rawMode = 0;
    }
}

void RestoreAtExit() { RestoreTerminal(); }

void OnStop(int sig) { stopSignal = sig; }

// Installed with SA_RESETHAND: the signal raised again here is delivered with
// its default action as soon as the handler returns.
void OnFatal(int sig) {
    RestoreTerminal();
    (void)raise(sig);  // the handler was reset: the signal ends the process
}

void Install(int sig, void (*handler)(int), int flags) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;  // nohup and friends
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;  // no SA_RESTART: a waiting read must see a stop
    (void)sigaction(sig, &sa,
                    nullptr);  // fails only for a signal that cannot be caught, which none of ours is
}

[[noreturn]] void DieOf(int sig) {
    // On the way out: what cannot be written or set now has no one to tell.
    (void)std::fflush(stdout);
    RestoreTerminal();
    (void)signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
    // Should the signal still not end the process, the status says which it was.
    // cppcheck-suppress unreachableCode
    _exit(128 + sig);
}

// Reads what standard input has within `timeoutMs` (-1: wait). 1 when bytes
// came, 0 when none (timeout or a signal), -1 at the end of input.
int FillBytes(int timeoutMs) {
    if (inputEnded) return -1;
    if (bytesHead > 0) {
        std::memmove(bytes, bytes + bytesHead, static_cast<size_t>(bytesTail - bytesHead));
        bytesTail -= bytesHead;
        bytesHead = 0;
    }
    if (bytesTail == static_cast<int>(sizeof bytes)) return 1;
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    int r = SysPoll(&pfd, 1, timeoutMs);
    if (r <= 0) {
        if (r < 0 && errno != EINTR && errno != EAGAIN) inputEnded = true;
        return inputEnded ? -1 : 0;
    }
    ssize_t n = SysRead(STDIN_FILENO, bytes + bytesTail, sizeof bytes - static_cast<size_t>(bytesTail));
    if (n > 0) {
        bytesTail += static_cast<int>(n);
        return 1;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // 0 is the end of a pipe or file; EIO is a terminal that hung up.
    inputEnded = true;
    return -1;
}

int NextByte(int waitMs) {
    if (bytesHead == bytesTail && FillBytes(waitMs) <= 0) return -1;
    if (bytesHead == bytesTail) return -1;
    return bytes[bytesHead++];
}

void PushKey(int key) { keyQueue.Push(key); }

int Extended(int lead, int scan) { return (scan << 8) | lead; }

// The cursor block and the function keys, by the number of "ESC [ n ~".
int TildeKey(int n) {
    switch (n) {
        case 1:
        case 7: return Extended(0xE0, 0x47);  // Home
        case 2: return Extended(0xE0, 0x52);  // Ins
        case 3: return Extended(0xE0, 0x53);  // Del
        case 4:
        case 8: return Extended(0xE0, 0x4F);  // End
        case 5: return Extended(0xE0, 0x49);  // PgUp
        case 6: return Extended(0xE0, 0x51);  // PgDn
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return Extended(0, 0x3B + n - 11);  // F1..F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return Extended(0, 0x40 + n - 17);  // F6..F10
        default: return -1;
    }
}

// The final letter of "ESC [ ... x" or "ESC O x".
int LetterKey(int c) {
    switch (c) {
        case 'A': return Extended(0xE0, 0x48);  // Up
        case 'B': return Extended(0xE0, 0x50);  // Down
        case 'C': return Extended(0xE0, 0x4D);  // Right
        case 'D': return Extended(0xE0, 0x4B);  // Left
        case 'H': return Extended(0xE0, 0x47);  // Home
        case 'F': return Extended(0xE0, 0x4F);  // End
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return Extended(0, 0x3B + c - 'P');  // F1..F4
        default: return -1;
    }
}

int PlainKey(int c) {
    if (c == 127) return 8;                           // Backspace sends DEL
    if (c == '\n' && !keyboardIsTerminal) return 13;  // a line of a file ends in Enter
    return c;
}

// The rest of a control sequence after ESC [, its first byte `f` read:
// parameters and intermediates up to the final byte; only the first number
// matters (modifiers after ';' are ignored).
void DecodeControlSequence(int f) {
    if (f == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
        int l = NextByte(kEscapeWaitMs);
        if (l >= 'A' && l <= 'E') PushKey(Extended(0, 0x3B + l - 'A'));
        return;
    }
    int number = 0;
    bool inFirst = true;
    for (int guard = 0; f >= 0 && guard < 16; ++guard) {
        if (f >= 0x40 && f <= 0x7E) {
            int k = f == '~' ? TildeKey(number) : LetterKey(f);
            if (k >= 0) PushKey(k);
            return;
        }
        // Any number past the keys' own (up to 34) names no key; it stops
        // growing there, so a long one cannot overflow.
        if (f >= '0' && f <= '9' && inFirst)
            number = number < 1000 ? number * 10 + (f - '0') : number;
        else
            inFirst = false;
        f = NextByte(kEscapeWaitMs);
    }
    // cut off or overlong: dropped
}

// Decodes the key that starts at the next byte; false when there is none.
bool DecodeOne() {
    int c = NextByte(0);
    if (c < 0) return false;
    if (c != 0x1B) {
        PushKey(PlainKey(c));
        return true;
    }
    int b = NextByte(kEscapeWaitMs);
    if (b < 0) {
        PushKey(0x1B);
        return true;
    }
    if (b == 'O') {
        int k = LetterKey(NextByte(kEscapeWaitMs));
        if (k >= 0) PushKey(k);
        return true;
    }
    if (b != '[') {
        // ESC and then a key of its own (Alt held): both count.
        PushKey(0x1B);
        --bytesHead;
        return true;
    }
    DecodeControlSequence(NextByte(kEscapeWaitMs));
    return true;
}

void Pump(int timeoutMs) {
    if (bytesHead == bytesTail) {
        if (!keyQueue.Empty() || FillBytes(timeoutMs) <= 0) return;
    }
    while (!keyQueue.Full() && bytesHead < bytesTail) {
        if (!DecodeOne()) break;
    }
}

int32_t HostClock() {
    // A clock that cannot be read gives midnight rather than whatever was
    // on the stack: a pause timed by it ends early, none lasts for ever.
    struct timespec ts = {};
    if (SysClockGettime(CLOCK_REALTIME, &ts) != 0) ts = {};
    struct tm tm = {};
    if (SysLocaltime(&ts.tv_sec, &tm) == nullptr) tm = {};
    return ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 100 +
           static_cast<int32_t>(ts.tv_nsec / 10000000);
}

}  // namespace

void HostCatchStopSignals(void) {
    static bool caught;
    if (caught) return;
    caught = true;
    Install(SIGTERM, OnStop, 0);
    Install(SIGHUP, OnStop, 0);
    Install(SIGINT, OnStop, 0);
}

void HostConsoleInit(void) {
    if (started) return;
    started = true;
    keyboardIsTerminal = SysIsatty(STDIN_FILENO) == 1;
    HostCatchStopSignals();
    static const int fatal[] = {SIGQUIT, SIGILL,  SIGABRT, SIGFPE,  SIGSEGV, SIGBUS,  SIGSYS,
                                SIGTRAP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};
    for (int sig : fatal) Install(sig, OnFatal, SA_RESETHAND);
    // Refused only past 32 registrations; the signal handlers restore too.
    (void)std::atexit(RestoreAtExit);
    if (keyboardIsTerminal && SysTcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        struct termios raw = savedTerminal;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | PARMRK);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSANOW, not TCSAFLUSH: keys typed ahead are kept.
        if (SysTcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) rawMode = 1;
    }
}

HostKeyQueue& HostConsoleKeys(void) { return keyQueue; }
void HostConsolePoll(void) { Pump(0); }
bool HostConsoleEnded(void) { return inputEnded || stopSignal; }

int HostKeyRead(void) {
    HostConsoleInit();
    for (;;) {
        if (!keyQueue.Empty()) return keyQueue.Take();
        if (stopSignal) DieOf(stopSignal);
        if (inputEnded) {
            (void)std::fflush(stdout);  // on the way out, as in DieOf
            (void)std::fprintf(stderr, "%s: standard input ended while waiting for a key\n",
                               program_invocation_short_name);
            std::exit(1);
        }
        Pump(-1);
    }
}

void HostBreak(void) { DieOf(SIGINT); }

int HostStopSignal(void) {
    if (stopSignal != 0 || !started) return stopSignal;
    // With the terminal raw, Ctrl-C comes as a key, and the programs look at
    // keys only between cycles. Typed while a cycle waits (for a lock held
    // elsewhere, in its pauses) it asks for the end as the SIGINT it would
    // be elsewhere. What is read here stays queued as keys; the read goes
    // past keys already queued, which Pump alone would not.
    if (bytesHead == bytesTail) FillBytes(0);
    Pump(0);
    return keyQueue.Holds(3) ? SIGINT : 0;
}

void HostWriteScreen(const char* p, size_t count) {
    HostConsoleInit();
    // Only the order with printf matters here; the screen's own failure
    // has no one to tell.
    (void)std::fflush(stdout);
    WriteAll(p, count);
}

void HostWriteChar(int c) {
    char b = static_cast<char>(c);
    HostWriteScreen(&b, 1);
}

void HostSetCursor(int row, int col) {
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, col + 1);
    HostWriteScreen(seq, static_cast<size_t>(n));
}

void HostShowCursor(int visible) {
    cursorHidden = visible ? 0 : 1;
    HostWriteScreen(visible ? "\x1b[?25h" : "\x1b[?25l", 6);
}

void HostBlankWindow(int top, int left, int bottom, int right) {
    if (top <= 0 && left <= 0 && bottom >= 24 && right >= 79) {
        HostWriteScreen("\x1b[2J", 4);
        return;
    }
    if (top < 0) top = 0;
    if (left < 0) left = 0;
    if (right > 79) right = 79;
    if (bottom > 24) bottom = 24;
    if (top > bottom || left > right) return;
    HostWriteScreen(
        "\x1b"
        "7",
        2);  // save the cursor
    static const char blanks[80 + 1] =
        "                                                                                ";
    for (int row = top; row <= bottom; ++row) {
        HostSetCursor(row, left);
        HostWriteScreen(blanks, static_cast<size_t>(right - left) + 1);
    }
    HostWriteScreen(
        "\x1b"
        "8",
        2);  // and put it back
}

int32_t HostTimeOfDay(void) { return timeSource ? timeSource() : HostClock(); }

void HostSleepMs(uint32_t ms) {
    if (sleepSource) {
        sleepSource(ms);
        return;
    }
    // A stop that came before the sleep must not wait out a whole pause.
    if (stopSignal) return;
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (SysNanosleep(&left, &left) < 0 && errno == EINTR) {
        if (stopSignal) return;
    }
}

void HostSetTimeOfDaySource(int32_t (*source)(void)) { timeSource = source; }
void HostSetSleepSource(void (*sleeper)(uint32_t ms)) { sleepSource = sleeper; }
