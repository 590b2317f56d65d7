// The log's text file at the host boundary: it appends and creates, and
// nothing it can be pointed at makes it wait, neither the open nor a write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "os/host/host.h"
#include "tests/host/child.h"
#include "tests/support/temp_dir.h"

namespace {

class TextFile : public ::testing::Test {
  protected:
    TempDir tmp{"tarvel-text"};
    std::string dir = tmp.path;
};

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(TextFile, AppendsAndCreates) {
    std::string path = dir + "/TARVEL.LOG";
    for (const char* line : {"one\n", "two\n"}) {
        int err = 0;
        FILE* f = HostOpenTextAppend(path.c_str(), &err);
        ASSERT_NE(f, nullptr) << err;
        std::fputs(line, f);
        EXPECT_EQ(std::fclose(f), 0);
    }
    EXPECT_EQ(Bytes(path), "one\r\ntwo\r\n");  // text mode: CR LF
}

// What the open refuses, at once, with the reason.
TEST_F(TextFile, RefusesWhatItCannotWriteWithoutWaiting) {
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    const struct {
        const char* name;
        std::string path;
        int err;
    } cases[] = {
        {"FifoWithoutReader", dir + "/fifo", ENXIO},
        {"Directory", dir + "/sub", EISDIR},
        {"MissingDirectory", dir + "/none/TARVEL.LOG", ENOENT},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        int err = 0;
        FILE* f = HostOpenTextAppend(c.path.c_str(), &err);
        EXPECT_EQ(f, nullptr) << c.name;
        if (f) std::fclose(f);
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
    }
}

// A FIFO whose reader reads nothing: the open is refused once the pipe is
// full, and a write that would wait fails instead. In a child, so that a
// wait would end in its time limit rather than hang the tests.
TEST_F(TextFile, FifoWhoseReaderStopsNeverBlocks) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildResult r = RunChild(
        [fifo] {
            int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (reader < 0) return 10;
            int err = 0;
            FILE* f = HostOpenTextAppend(fifo.c_str(), &err);
            if (f == nullptr) return 11;
            std::string big(1 << 20, 'x');
            errno = 0;
            size_t written = std::fwrite(big.data(), 1, big.size(), f);
            bool failed = written < big.size() || std::fflush(f) == EOF;
            int writeErr = errno;
            std::fclose(f);
            if (!failed || writeErr != EAGAIN) return 12;
            // The pipe is full now: nothing would be taken at once.
            f = HostOpenTextAppend(fifo.c_str(), &err);
            if (f != nullptr || err != EAGAIN) return 13;
            return 0;
        },
        INPUT_INHERIT, "", {}, 5000);
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST_F(TextFile, DeviceThatIsFullFailsAtTheFlush) {
    int err = 0;
    FILE* f = HostOpenTextAppend("/dev/full", &err);
    ASSERT_NE(f, nullptr) << err;
    std::fputs("line\n", f);
    errno = 0;
    EXPECT_EQ(std::fflush(f), EOF);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(f);
}

}  // namespace
