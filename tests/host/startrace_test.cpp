// Copies of TarvelD and TarvelO started at the same moment on a test file
// that does not exist yet, on pseudo-terminals as users start them, with
// the last answer (the ID) given to all at once. Without share modes a late
// creator emptied the file another copy had just filled, and that copy
// stopped with a short version record. With them a copy that comes too late
// to create the file is refused with a sharing violation and waits for the
// copy that makes it, then uses its file: every copy runs its test, none
// stops with the version warning or sees a failed read, and the file ends
// as the reference file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/console/expect.h"
#include "tests/console/pty_harness.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kCopies = 8;
constexpr int kRounds = 12;
constexpr int kWait = 30000;

const char kRunning[] = "Press any key to terminate. \n";
const char kVersionWarning[] = "not the correct version";
const char kAborted[] = "*** Test Aborted.  Error #";
const char kGoodbye[] = "\nHave a nice day!!!!! \n";

bool Has(const PtyProgram& p, const std::string& text) { return p.output.find(text) != std::string::npos; }

// Pumps every terminal until `done` holds for copy i, for all of them.
template <typename Done>
bool WaitAll(std::vector<std::unique_ptr<PtyProgram>>& copies, Done done) {
    std::vector<PtyProgram*> all;
    for (auto& c : copies) all.push_back(c.get());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    for (;;) {
        bool every = true;
        for (size_t i = 0; i < copies.size(); ++i) every = every && done(*copies[i]);
        if (every) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pump(all, 20);
    }
}

TEST(StartTogether, CopiesOnAMissingFileNeverEmptyEachOthersFile) {
    TempDir tmp("tarvel-startrace", "/dev/shm");
    std::string dir = tmp.path;
    int ran = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string file = "R" + std::to_string(round) + ".LCK";
        std::vector<std::unique_ptr<PtyProgram>> copies;
        for (int i = 0; i < kCopies; ++i) {
            copies.push_back(std::make_unique<PtyProgram>());
            const ConsoleFlavour& f = i % 2 ? tarvelO : tarvelD;
            ASSERT_TRUE(Spawn(*copies.back(), f.exe, dir));
        }
        // Every question but the last: second locks on, no forced errors, a
        // log of its own, the round's test file; then the ID typed.
        for (int i = 0; i < kCopies; ++i) {
            PtyProgram& p = *copies[i];
            std::string log = "C" + std::to_string(round) + "_" + std::to_string(i) + ".LOG";
            ASSERT_TRUE(WaitForOutput(p, secondLockPrompt, kWait));
            SendKeys(p, "\r");
            ASSERT_TRUE(WaitForOutput(p, randomErrorPrompt, kWait));
            SendKeys(p, "n");
            ASSERT_TRUE(WaitForOutput(p, logPrompt, kWait));
            SendKeys(p, std::string(13, '\b') + log + "\r");
            ASSERT_TRUE(WaitForOutput(p, testPrompt, kWait));
            SendKeys(p, std::string(11, '\b') + file + "\r");
            ASSERT_TRUE(WaitForOutput(p, idPrompt, kWait));
            SendKeys(p, "W" + std::to_string(i));
        }
        ASSERT_TRUE(
            WaitAll(copies, [](PtyProgram& p) { return p.output.find(idPrompt) != std::string::npos; }));
        Pump({}, 50);
        for (auto& c : copies) SendKeys(*c, "\r");  // the same instant

        // Each copy starts its test or is refused at its start. A copy that
        // waits for the lock may make no cycle before the others end (the
        // retry pause allows that), but once they have gone it gets the lock
        // and validates the file before it sees the key.
        {
            std::vector<PtyProgram*> all;
            for (auto& c : copies) all.push_back(c.get());
            Pump(all, 1000);
        }
        for (auto& c : copies) SendKeys(*c, "q");
        for (int i = 0; i < kCopies; ++i) {
            PtyProgram& p = *copies[i];
            SCOPED_TRACE("copy " + std::to_string(i));
            ASSERT_TRUE(WaitForExit(p, kWait)) << p.output;
            EXPECT_FALSE(Has(p, kVersionWarning)) << p.output;
            EXPECT_FALSE(Has(p, "Read failed")) << p.output;
            ASSERT_TRUE(WIFEXITED(p.status)) << p.output;
            // A copy that came too late to make the file waited for the
            // one that made it and then used it: every copy runs its test.
            EXPECT_FALSE(Has(p, kAborted)) << p.output;
            EXPECT_TRUE(Has(p, kGoodbye)) << p.output;
            EXPECT_EQ(WEXITSTATUS(p.status), 0);
            std::string log =
                LogText(ReadFile(dir + "/C" + std::to_string(round) + "_" + std::to_string(i) + ".LOG"));
            EXPECT_EQ(log.find("Read failed"), std::string::npos) << log;
            // Beside the cycles, only waiting for the lock is allowed.
            for (const auto& kv : LastLogCounters(log)) {
                if (kv.first.find("loops") == std::string::npos &&
                    kv.first.find("contentions") == std::string::npos &&
                    kv.first.find("spin locks") == std::string::npos) {
                    EXPECT_EQ(kv.second, 0) << kv.first << "\n" << log;
                }
            }
            ++ran;
        }
        EXPECT_EQ(ReadFile(dir + "/" + file), ReferenceFile(false));
    }
    RecordProperty("copies_ran", ran);
}

}  // namespace
