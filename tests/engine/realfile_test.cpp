// The engine on a real file in a temporary directory, through plain POSIX
// services: the bytes a new test file gets in each flavour, a repair that
// leaves a longer file's tail alone, and one plain cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "log/log.h"
#include "platform/services.h"
#include "tests/support/harness.h"

namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class RealFile : public ::testing::Test {
  protected:
    std::string path;
    void Use(const ProgramDescriptor* descriptor, const char* name) {
        ResetEngineState(descriptor);
        path = TestTempDir() + "/" + name;
        remove(path.c_str());
    }
};

TEST_F(RealFile, ConsoleMadeFileIs2086Bytes) {
    Use(&consoleProgram, "console.dat");
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(path.c_str(), &fh), 0);
    ASSERT_GE(fh, 0);
    CloseFile(fh);
    std::string bytes = Bytes(path);
    ASSERT_EQ(bytes.size(), 2086u);
    EXPECT_EQ((unsigned char)bytes[0], 0x20);
    EXPECT_EQ((unsigned char)bytes[79], 0x6F);
    EXPECT_EQ((unsigned char)bytes[80], 0x21);
    EXPECT_EQ((unsigned char)bytes[2079], 0x88);
    EXPECT_EQ(bytes.substr(2080), "v1.10 ");
    EXPECT_EQ(bytes, ReferenceFile(false));
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(RealFile, WindowedMadeFileIs2085Bytes) {
    Use(&windowedProgram, "windowed.dat");
    int16_t fh = MakeNewFile(path.c_str());
    ASSERT_GE(fh, 0);
    CloseFile(fh);
    std::string bytes = Bytes(path);
    ASSERT_EQ(bytes.size(), 2085u);
    EXPECT_EQ(bytes.substr(2080), "v1.10");
    EXPECT_EQ(bytes, ReferenceFile(true));
}

// A repair rewrites the records and the program's own version text and
// leaves every byte behind them as it was.
TEST_F(RealFile, RepairLeavesTheTailOfALongerFile) {
    for (const ProgramDescriptor* descriptor : {&consoleProgram, &windowedProgram}) {
        bool windowed = descriptor == &windowedProgram;
        Use(descriptor, "long.dat");
        std::string tail;
        for (int i = 0; i < 1000; i++) tail.push_back((char)(0xA0 + i % 7));
        Put(path, std::string(2086, '\0') + tail);
        int16_t fh = -1;
        ASSERT_EQ(OpenFileShared(path.c_str(), &fh), 0);
        EXPECT_EQ(RepairFile(fh), 0);
        CloseFile(fh);
        std::string want = ReferenceFile(windowed);
        if (windowed) want.push_back('\0');  // byte 2085 is not the windowed program's
        EXPECT_EQ(Bytes(path), want + tail) << descriptor->programToken;
    }
}

TEST_F(RealFile, OneCycleLeavesTheReferenceContents) {
    Use(&consoleProgram, "cycle.dat");
    int16_t fh = -1;
    ASSERT_EQ(MakeNewFile(path.c_str(), &fh), 0);
    ::TestBody(fh);
    ::TestBody(fh);
    CloseFile(fh);
    EXPECT_EQ(loopCount, 2);
    EXPECT_EQ(lockContention + unlockError + unexpectedSignature + misplacedSignature, 0);
    EXPECT_EQ(Bytes(path), ReferenceFile(false));
    EXPECT_EQ(ReadLog(), "");
}

}  // namespace
