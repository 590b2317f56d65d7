// A fresh folder for one test (or one test program), removed with all in it
// when the object goes. It is made under $TMPDIR, else /tmp, named from a
// prefix that says whose it is ("tarvel-host.Ab12Cd"). With
// TARVEL_KEEP_TEST_DIRS=1 it is kept, and its path printed on standard
// error, for a look at what a failed test left behind.
#ifndef TARVEL_TESTS_SUPPORT_TEMP_DIR_H
#define TARVEL_TESTS_SUPPORT_TEMP_DIR_H

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
  public:
    // `first`, when given, is tried before the usual place: a tmpfs
    // (/dev/shm) for tests whose timing a slow disk would spoil.
    explicit TempDir(const char* prefix = "tarvel-test", const char* first = nullptr)
        : path(Make(prefix, first)), owner(getpid()) {}

    ~TempDir() {
        // A forked child that exits runs this too: the folder is its parent's.
        if (getpid() != owner) return;
        if (kept || KeepTestDirs()) {
            fprintf(stderr, "kept test folder: %s\n", path.c_str());
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            fprintf(stderr, "could not remove test folder %s: %s\n", path.c_str(), error.message().c_str());
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return path + "/" + name; }
    // Left in place at the end (a failed run's logs, to be read).
    void Keep() { kept = true; }

    const std::string path;

    static bool KeepTestDirs() {
        const char* keep = getenv("TARVEL_KEEP_TEST_DIRS");
        return keep != nullptr && *keep != 0 && strcmp(keep, "0") != 0;
    }

  private:
    static std::string Under(const std::string& base, const char* prefix) {
        std::string pattern = base + "/" + prefix + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
    }

    static std::string Make(const char* prefix, const char* first) {
        if (first != nullptr) {
            std::string made = Under(first, prefix);
            if (!made.empty()) return made;
        }
        const char* tmp = getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        std::string made = Under(base, prefix);
        // A test without its folder cannot run: the test fails, saying why.
        if (made.empty())
            throw std::runtime_error("cannot make a test folder in " + base + ": " + strerror(errno));
        return made;
    }

    pid_t owner;
    bool kept = false;
};

#endif
