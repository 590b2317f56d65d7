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

}  // namespace
