// The tests' temporary folder: made where it is asked for, gone with all in
// it at the end, never removed by a forked child, and kept when asked.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets an environment variable for one scope.
struct Env {
    std::string name;
    std::string old;
    bool had;
    // A null `value` unsets the variable. The old value is copied into `old` before the change,
    // since the pointer from getenv may not outlive a setenv.
    Env(const char* n, const char* value) : name(n), had(getenv(n) != nullptr) {
        if (had) old = getenv(n);
        EXPECT_EQ(value ? setenv(n, value, 1) : unsetenv(n), 0) << n;
    }
    // `had` tells a variable that was unset from one set to "": the first is unset again, the
    // second gets its empty value back.
    ~Env() { EXPECT_EQ(had ? setenv(name.c_str(), old.c_str(), 1) : unsetenv(name.c_str()), 0) << name; }
};

TEST(TempDir, IsMadeUnderTmpdirWithItsPrefixAndGoesWithAllInIt) {
    TempDir base("tarvel-tempdir-base");
    // `base` is made before TMPDIR changes, so it lies in the usual place. Destruction runs in
    // reverse, so TMPDIR is restored before `base` is removed.
    Env tmpdir("TMPDIR", base.path.c_str());
    Env keep("TARVEL_KEEP_TEST_DIRS", nullptr);
    std::string path;
    {
        TempDir dir("tarvel-probe");
        path = dir.path;
        // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
        // else gives npos.
        EXPECT_EQ(path.rfind(base.path + "/tarvel-probe.", 0), 0u) << path;
        ASSERT_TRUE(IsDir(path));
        ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // `dir` goes.
        std::ofstream(dir.File("sub/f")) << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, TriesTheFirstPlaceAndElseTheUsualOne) {
    TempDir base("tarvel-tempdir-base");
    Env tmpdir("TMPDIR", base.path.c_str());
    TempDir there("tarvel-first", base.path.c_str());
    EXPECT_EQ(there.path.rfind(base.path + "/", 0), 0u);
    // mkdtemp does not make missing parents, so Under returns an empty string and Make falls back
    // to TMPDIR.
    TempDir elsewhere("tarvel-first", "/nonexistent-folder");
    EXPECT_EQ(elsewhere.path.rfind(base.path + "/tarvel-first.", 0), 0u) << elsewhere.path;
    EXPECT_TRUE(IsDir(elsewhere.path));
}

TEST(TempDir, AFolderThatCannotBeMadeFailsTheTestWithTheReason) {
    Env tmpdir("TMPDIR", "/nonexistent-folder");
    try {
        // Make throws while `path` is being initialised, so no object exists and no destructor
        // runs.
        TempDir dir("tarvel-none");
        ADD_FAILURE() << "made " << dir.path;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot make a test folder in /nonexistent-folder: No such file or directory");
    }
}

TEST(TempDir, AForkedChildThatExitsLeavesItsParentsFolder) {
    TempDir dir("tarvel-fork");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // What a child that calls exit() runs: the destructors of statics,
        // here the parent's folder's as if it were one.
        dir.~TempDir();
        // _exit skips the end of the scope, which would destroy `dir` a second time, and keeps the
        // child from running on into the rest of the test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(IsDir(dir.path));
}

TEST(TempDir, IsKeptWhenAskedAndSaysWhere) {
    struct Case {
        const char* env;
        bool keepCalled;
        bool kept;
    } cases[] = {
        {"1", false, true},
        {"0", false, false},
        {"", false, false},
        {nullptr, true, true},  // a test that keeps its folder to be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        Env keep("TARVEL_KEEP_TEST_DIRS", c.env);
        std::string path;
        // The "kept" message comes from the destructor, so the capture must span the whole inner
        // scope.
        testing::internal::CaptureStderr();
        {
            TempDir dir("tarvel-keep");
            path = dir.path;
            if (c.keepCalled) dir.Keep();
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::filesystem::exists(path), c.kept);
        EXPECT_EQ(said, c.kept ? "kept test folder: " + path + "\n" : "");
        // Clears away the folders that were kept; for one already gone it does nothing.
        std::filesystem::remove_all(path);
    }
}

}  // namespace
