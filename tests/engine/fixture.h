// Shared pieces of the engine tests: the fixture that resets everything,
// console capture, and an independent rendering of the hex dump to compare
// whole dumps against.
#ifndef TARVEL_TESTS_ENGINE_FIXTURE_H
#define TARVEL_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "log/log.h"
#include "tests/support/test_services.h"

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetAll(&consoleProgram); }
    // Reset for `descriptor` with a good file of its own kind, handle open.
    int16_t UseGoodFile(const ProgramDescriptor* descriptor) {
        ResetAll(descriptor);
        services.data = ReferenceFileBytes(descriptor->flavour == FLAVOUR_WINDOWED);
        return OpenTestHandle();
    }
};

// The event line for `msg` at the start clock.
inline std::string Stamped(const std::string& msg) { return std::string(START_STAMP) + " " + msg; }

struct Console {
    std::string out;
    std::string err;
};

template <typename F>
Console CaptureConsole(F body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    fflush(stdout);
    Console console;
    console.out = testing::internal::GetCapturedStdout();
    console.err = testing::internal::GetCapturedStderr();
    return console;
}

// Rows of a dump of `bytes`, written from the layout table (columns 1-70)
// rather than from the engine's loop, followed by the empty line.
inline std::vector<std::string> DumpLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (size_t r = 0; r < bytes.size(); r += 16) {
        std::string hex, chars;
        for (size_t k = 0; k < 16; k++) {
            if (r + k < bytes.size()) {
                unsigned char c = (unsigned char)bytes[r + k];
                char two[4];
                snprintf(two, sizeof two, "%02X ", c);
                hex += two;
                chars += (c < 0x20 || c == 0xFF) ? '.' : (char)c;
            } else {
                hex += "   ";
                chars += ' ';
            }
            if (k == 7) hex += "- ";
        }
        lines.push_back(hex + "  \"" + chars + "\"");
    }
    lines.push_back("");
    return lines;
}

// The guard area of a checked read of n bytes: the pattern (i + 32) mod 256
// with `read` laid in at n + 1.
inline std::string GuardArea(size_t n, const std::string& read) {
    std::string guard;
    for (size_t i = 0; i < 3 * n + 2; i++) guard.push_back((char)((i + 32) & 0xFF));
    guard.replace(n + 1, read.size(), read);
    return guard;
}

inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline std::string FileText(void) { return std::string(services.data.begin(), services.data.end()); }

#endif
