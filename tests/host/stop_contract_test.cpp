// A stop request through the contract, on each console platform's own
// stand-in: SIGTERM, SIGHUP and SIGINT from outside are seen by
// StopRequested, cut the pause short and make the retrying seek give up
// after its first attempt. Built twice, once with each platform. Each case
// runs in a child: the stop, once there, stays for the process.
#include "platform/services.h"

#include "os/host/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/host/child.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int sleeps;
void CountSleep(uint32_t) { ++sleeps; }

// Exit codes of the child say which step went wrong.
TEST(StopContract, SignalsAreStopRequestsThatCutThePausesShort) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        ChildResult r = RunChild(
            [sig] {
                HostConsoleInit();  // the handlers, as the first console call installs them
                if (StopRequested() != 0) return 10;
                // Without a stop the pause lasts its 10 hundredths.
                auto start = Clock::now();
                waitfretry();
                if (MsSince(start) < 90) return 11;
                raise(sig);
                if (StopRequested() == 0) return 12;
                start = Clock::now();
                waitfretry();
                if (MsSince(start) > 20) return 13;
                // A seek the system refuses is tried once, not 200 times.
                HostSetSleepSource(CountSleep);
                sleeps = 0;
                errno = 0;
                start = Clock::now();
                if (RawSeek(999, 80) != -1 || errno != 9) return 14;
                if (MsSince(start) > 20 || sleeps > 1) return 15;
                return 0;
            },
            INPUT_INHERIT, "", {}, 5000);
        EXPECT_FALSE(r.timedOut);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
    }
}

// With the terminal raw, Ctrl-C arrives as a key, which the programs look at
// only between cycles; typed while a cycle waits, it is a stop request too.
// Other keys are not, and every key, Ctrl-C included, stays for the program
// in the order typed.
TEST(StopContract, CtrlCTypedIsAStopRequestAndTheKeysStay) {
    ChildResult r = RunChild(
        [] {
            KeyPressed();  // the terminal is raw from the first console call
            ChildSignalReady();
            auto start = Clock::now();
            while (HostKeyCheck(nullptr) != HOST_KEY_WAITING)
                if (MsSince(start) > 3000) return 10;
            usleep(100000);  // "ab" is all there
            if (StopRequested() != 0) return 11;
            ChildSignalReady();
            start = Clock::now();
            while (StopRequested() == 0)
                if (MsSince(start) > 3000) return 12;
            if (HostKeyRead() != 'a' || HostKeyRead() != 'b' || HostKeyRead() != 3) return 13;
            return 0;
        },
        INPUT_TERMINAL, "",
        [](int master, int ready, int) {
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master, "ab", 2), 2);
            ASSERT_TRUE(WaitReady(ready));
            ASSERT_EQ(write(master,
                            "\x03"
                            "c",
                            2),
                      2);
        });
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

}  // namespace
