// gnuplot for the report (tools/verdict/report.cpp makes its files). It
// runs in a folder of its own inside the report's, made new (mkdtemp), so
// that nothing already there is written through.
#include "tools/tarvelrun/plots.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/tarvelrun/driver.h"

namespace {

// False with errno set when the file could not be written in full (its
// last flush included).
bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f && errno == 0) errno = EIO;
    return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs gnuplot on `script` in `dir`, for at most 30 seconds.
bool RunGnuplot(const std::string& dir, const std::string& script, std::string* why) {
    std::string errPath = dir + "/gnuplot.err";
    ChildOptions o;
    o.io = CHILD_PIPE_QUIET;
    o.dir = dir;
    o.errorFile = errPath;
    o.deathSignal = SIGKILL;
    Job job;
    std::string failed;
    if (!StartChild(job, {"gnuplot", script}, o, &failed)) {
        *why = failed == "cannot run gnuplot: " + std::string(strerror(ENOENT))
                   ? "gnuplot is not installed (Debian: gnuplot-nox)"
                   : "cannot start gnuplot: " + failed;
        return false;
    }
    int status = 0;
    for (int i = 0; i < 300; i++) {
        char sink[4096];
        while (read(job.fd, sink, sizeof sink) > 0) {}
        if (waitpid(job.pid, &status, WNOHANG) == job.pid) break;
        if (i == 299) {
            // One stuck in the report's file system is left to init.
            (void)EndJob(job, SIGKILL, 1);
            (void)close(job.fd);  // only drained: its close loses nothing
            *why = "gnuplot did not finish within 30 seconds";
            return false;
        }
        (void)usleep(100000);  // interrupted, it is only a shorter pause
    }
    (void)close(job.fd);  // only drained: its close loses nothing
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        *why = "gnuplot is not installed (Debian: gnuplot-nox)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string err = ReadFile(errPath);
        while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
        size_t nl = err.rfind('\n');
        *why = "gnuplot failed: " + (nl == std::string::npos ? err : err.substr(nl + 1));
        return false;
    }
    return true;
}

// The plots' own folder in `dir`, "" with `note` set when it cannot be made.
std::string MakeWorkFolder(const std::string& dir, std::string& note) {
    std::string work = dir + "/.plots-XXXXXX";
    std::vector<char> tmpl(work.begin(), work.end());
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data())) {
        note = "cannot make a folder for the plots in " + dir + ": " + strerror(errno);
        return "";
    }
    return tmpl.data();
}

// gnuplot's files and what it writes, removed with their folder.
void RemoveWork(const std::string& work, const PlotFiles& files) {
    for (const auto& f : files) (void)unlink((work + "/" + f.first).c_str());
    for (const char* f : {"rates.svg", "signs.svg", "gnuplot.err"}) (void)unlink((work + "/" + f).c_str());
    (void)rmdir(work.c_str());
}

}  // namespace

bool DrawWithGnuplot(const std::string& dir, const PlotFiles& files, std::string& rates, std::string& signs,
                     std::string& why) {
    std::string work = MakeWorkFolder(dir, why);
    if (work.empty()) return false;
    bool drawn = true;
    for (const auto& f : files) {
        errno = 0;
        if (WriteFile(work + "/" + f.first, f.second)) continue;
        why = "cannot write the plots' file " + work + "/" + f.first + ": " + strerror(errno);
        drawn = false;
        break;
    }
    drawn = drawn && RunGnuplot(work, "plots.gp", &why);
    if (drawn) {
        rates = ReadFile(work + "/rates.svg");
        signs = ReadFile(work + "/signs.svg");
    }
    RemoveWork(work, files);
    return drawn;
}

Teller RunTeller() {
    Teller t;
    t.program = "tarvelrun";
    t.draw = DrawWithGnuplot;
    return t;
}
