// Cycles a second of one or more copies of a console program on one test
// file, over the window in which all of them ran: from a second after the
// last copy was started and had its answers until the first was asked to
// end.
//
//   copies PROGRAM COUNT FILE SECONDS [LOGDIR]
//
// Each copy gets its answers through a pipe (second locks on, no forced
// errors, a log of its own in LOGDIR, FILE, an ID) and its screen through
// another. The screen report it writes about once a second carries its
// counters; each report is stamped as it arrives, and a copy's counters at
// the window's two ends are interpolated between the reports around them
// (its start counts as a report of zeros). At the end of the window every
// copy gets its key; one that has not ended 30 seconds later is asked to
// stop (SIGTERM) and then killed.
//
// Prints one line per copy: cycles a second, share of the total, and the
// spin locks and lock contentions in the window; then the total.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/defaults.h"

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Sample {
    double at;
    double loops, contentions, spins;
};

struct Copy {
    pid_t pid = -1;
    int keys = -1;    // its keyboard
    int screen = -1;  // its screen
    std::string pending;
    Sample building{};
    std::vector<Sample> samples;
    bool exited = false;
};

std::vector<Copy> copies;

// "Number of loops                   = 123 " and the like.
bool Counter(const std::string& line, const char* label, double* value) {
    size_t n = strlen(label);
    if (line.compare(0, n, label) != 0) return false;
    size_t eq = line.find("= ", n);
    if (eq == std::string::npos) return false;
    *value = strtod(line.c_str() + eq + 2, nullptr);
    return true;
}

void Take(Copy& c, const char* bytes, size_t n) {
    c.pending.append(bytes, n);
    size_t end;
    while ((end = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, end);
        c.pending.erase(0, end + 1);
        size_t start = line.find("Number of ");
        if (start == std::string::npos) continue;
        line.erase(0, start);
        double v;
        if (Counter(line, "Number of loops", &v)) {
            c.building = Sample{Now(), v, 0, 0};
        } else if (Counter(line, "Number of lock contentions", &v)) {
            c.building.contentions = v;
        } else if (Counter(line, "Number of spin locks", &v)) {
            c.building.spins = v;
            if (c.building.at > 0) c.samples.push_back(c.building);
            c.building = Sample{};
        }
    }
}

// Reads what the copies' screens have, waiting at most `ms` for it.
void ReadScreens(int ms) {
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    for (size_t i = 0; i < copies.size(); i++)
        if (copies[i].screen >= 0) {
            fds.push_back({copies[i].screen, POLLIN, 0});
            owner.push_back(i);
        }
    if (fds.empty()) {
        (void)usleep((useconds_t)ms * 1000);  // interrupted, it is only a shorter pump
        return;
    }
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t k = 0; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Copy& c = copies[owner[k]];
        char buf[8192];
        ssize_t n = read(c.screen, buf, sizeof buf);
        if (n > 0) {
            Take(c, buf, (size_t)n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The screen ended; Linux frees the descriptor even when close fails.
            (void)close(c.screen);
            c.screen = -1;
        }
    }
}

void Pump(int ms) {
    double until = Now() + ms / 1000.0;
    for (;;) {
        int left = (int)std::ceil((until - Now()) * 1000);
        ReadScreens(std::min(std::max(left, 0), 20));
        for (Copy& c : copies) {
            int status;
            if (!c.exited && waitpid(c.pid, &status, WNOHANG) == c.pid) c.exited = true;
        }
        if (Now() >= until) return;
    }
}

void Type(Copy& c, const std::string& keys) {
    if (c.keys < 0) return;
    if (write(c.keys, keys.data(), keys.size()) != (ssize_t)keys.size()) {
        // The copy no longer reads its keys; nothing more goes to it.
        (void)close(c.keys);
        c.keys = -1;
    }
}

// The copy's counters at `t`, between the reports around it.
Sample At(const Copy& c, double t) {
    const std::vector<Sample>& s = c.samples;
    if (s.empty()) return Sample{t, 0, 0, 0};
    if (t <= s.front().at) return s.front();
    if (t >= s.back().at) return s.back();
    size_t i = 1;
    while (s[i].at < t) i++;
    double f = (t - s[i - 1].at) / (s[i].at - s[i - 1].at);
    auto mix = [f](double a, double b) { return a + f * (b - a); };
    return Sample{t, mix(s[i - 1].loops, s[i].loops), mix(s[i - 1].contentions, s[i].contentions),
                  mix(s[i - 1].spins, s[i].spins)};
}

// Starts copy `i` on its pipes and types its answers; false if it could not.
bool Start(size_t i, const char* program, const std::string& file, const std::string& logDir) {
    Copy& c = copies[i];
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        perror("pipe");
        return false;
    }
    c.pid = fork();
    if (c.pid == 0) {
        // A copy on the wrong keyboard or screen would measure nothing.
        int null = open("/dev/null", O_WRONLY);
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || null < 0 || dup2(null, 2) < 0) _exit(127);
        // Most of these are not open: only the child's own table is at stake.
        for (int fd = 3; fd < 1024; fd++) (void)close(fd);
        execl(program, program, (char*)nullptr);
        _exit(127);
    }
    // The child's ends; the copy's own stay open.
    (void)close(in[0]);
    (void)close(out[1]);
    c.keys = in[1];
    c.screen = out[0];
    (void)fcntl(c.screen, F_SETFL, O_NONBLOCK);  // cannot fail on a descriptor pipe() just made
    // The start counts as a report of zeros; the answers follow at once.
    c.samples.push_back(Sample{Now(), 0, 0, 0});
    std::string n = std::to_string(i + 1);
    std::string log = logDir + "/copy" + n + ".log";
    // Each prompt's default is erased, one backspace a character, before its path.
    std::string answers = "yn" + std::string(sizeof kDefaultLogFile - 1, '\b');
    answers += log + "\r" + std::string(sizeof kDefaultTestFile - 1, '\b');
    answers += file + "\r" + "C" + n + "\r";
    Type(c, answers);
    return true;
}

// Waits for every copy to end after its key; one that has not 30 seconds
// later is asked to stop, then killed. True when one had to be.
bool WaitForAll() {
    double giveUp = Now() + 30;
    bool stopped = false;
    for (;;) {
        bool all = true;
        for (const Copy& c : copies) all = all && c.exited && c.screen < 0;
        if (all) return stopped;
        if (Now() > giveUp) {
            for (const Copy& c : copies)
                // One that ended meanwhile is reaped by the next Pump.
                if (!c.exited) (void)kill(c.pid, stopped ? SIGKILL : SIGTERM);
            stopped = true;
            giveUp = Now() + 5;
        }
        Pump(50);
    }
}

void Report(double from, double to) {
    double total = 0;
    std::vector<double> rates;
    for (const Copy& c : copies) {
        Sample a = At(c, from), b = At(c, to);
        rates.push_back((b.loops - a.loops) / (to - from));
        total += rates.back();
    }
    printf("window %.2f s\n", to - from);
    for (size_t i = 0; i < copies.size(); i++) {
        Sample a = At(copies[i], from), b = At(copies[i], to);
        printf("copy %zu %.1f per second, %.1f %%, %.0f spin locks, %.0f lock contentions%s\n", i + 1,
               rates[i], total > 0 ? 100 * rates[i] / total : 0.0, b.spins - a.spins,
               b.contentions - a.contentions, copies[i].samples.size() < 2 ? " (no report)" : "");
    }
    printf("total %.1f per second\n", total);
}

// A number that is all of the text: a count, or seconds.
bool WholeNumber(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = strtol(text, &end, 10);
    return end != text && *end == 0 && errno == 0;
}

bool Number(const char* text, double& out) {
    char* end = nullptr;
    out = strtod(text, &end);
    return end != text && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        // Here and below: the status tells even when standard error is gone.
        (void)fprintf(stderr, "usage: copies PROGRAM COUNT FILE SECONDS [LOGDIR]\n");
        return 2;
    }
    const char* program = argv[1];
    long count = 0;
    std::string file = argv[3];
    double seconds = 0;
    std::string logDir = argc > 5 ? argv[5] : ".";
    if (!WholeNumber(argv[2], count) || !Number(argv[4], seconds) || count < 1 || seconds <= 0) {
        (void)fprintf(stderr, "copies: COUNT and SECONDS must be positive\n");
        return 2;
    }
    // A copy that ends early closes its keyboard: the write says so, not a signal.
    (void)signal(SIGPIPE, SIG_IGN);
    copies.resize((size_t)count);
    for (size_t i = 0; i < copies.size(); i++)
        if (!Start(i, program, file, logDir)) return 1;
    // A second to get going: the window starts with every copy in its test.
    Pump(1000);
    double from = Now();
    Pump((int)(seconds * 1000));
    double to = Now();
    for (Copy& c : copies) Type(c, "q");
    bool stopped = WaitForAll();
    Report(from, to);
    // What was printed is the result: one that did not reach its reader is a failure.
    if (fflush(stdout) != 0) return 1;
    return stopped ? 1 : 0;
}
