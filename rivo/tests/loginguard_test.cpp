// Failed logins per address: when an address starts to wait, how long, in
// turns, and when it is forgiven.
#include "server/loginguard.h"

#include <gtest/gtest.h>

namespace {

const uint32_t A = 0x0500007f, B = 0x0600007f; // 127.0.0.5, 127.0.0.6

class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override { LoginGuardReset(); }
    void Fail(uint32_t uAddr, int n, unsigned int uAt)
    {
        for (int i = 0; i < n; ++i)
            LoginGuardFailed(uAddr, "127.0.0.x:1", "DESCRIBE", "wrong password", uAt);
    }
};

TEST_F(LoginGuardTest, FiveFreeThenGrowingBoundedDelays)
{
    const unsigned int t0 = 0xfffff000u; // the tick wraps on the way
    Fail(A, LOGIN_FREE_FAILURES - 1, t0);
    EXPECT_EQ(LoginGuardReserve(A, t0), 0);
    Fail(A, 1, t0);
    // Each attempt waits its own turn after the last failure's count.
    const int aExpect[] = {1000, 2000, 4000, 8000, 16000, 16000, 16000};
    unsigned int uNow = t0;
    for (int nWant : aExpect) {
        SCOPED_TRACE(nWant);
        int nWait = LoginGuardReserve(A, uNow);
        EXPECT_EQ(nWait, nWant);
        uNow += (unsigned int)nWait; // answered when its turn came ...
        Fail(A, 1, uNow);            // ... and refused again
    }
    // Another address is not touched.
    EXPECT_EQ(LoginGuardReserve(B, uNow), 0);
}

TEST_F(LoginGuardTest, ParallelAttemptsTakeTurnsUpToTheHoldLimit)
{
    Fail(A, LOGIN_FREE_FAILURES, 1000);
    // Thirty connections at once: 1 s apart, none waiting beyond the limit.
    int nLast = 0, nRefused = 0;
    for (int i = 0; i < 40; ++i) {
        int nWait = LoginGuardReserve(A, 1000);
        if (nWait < 0) {
            ++nRefused;
            continue;
        }
        EXPECT_EQ(nWait, nLast + LOGIN_DELAY_FIRST_MS);
        nLast = nWait;
    }
    EXPECT_EQ(nLast, LOGIN_HOLD_MAX_MS);
    EXPECT_EQ(nRefused, 40 - LOGIN_HOLD_MAX_MS / LOGIN_DELAY_FIRST_MS);
    // Once the turns have passed, the next one starts from now again.
    EXPECT_EQ(LoginGuardReserve(A, 1000 + LOGIN_HOLD_MAX_MS + 5), LOGIN_DELAY_FIRST_MS);
}

TEST_F(LoginGuardTest, AQuietMinuteForgives)
{
    Fail(A, LOGIN_FREE_FAILURES + 3, 5000);
    EXPECT_EQ(LoginGuardFailures(A, 5000), LOGIN_FREE_FAILURES + 3);
    EXPECT_GT(LoginGuardReserve(A, 5000 + LOGIN_FORGET_MS - 1), 0);
    EXPECT_EQ(LoginGuardFailures(A, 5000 + LOGIN_FORGET_MS), 0);
    EXPECT_EQ(LoginGuardReserve(A, 5000 + LOGIN_FORGET_MS), 0);
    // Failures spread out but never a minute apart keep counting.
    for (int i = 0; i < LOGIN_FREE_FAILURES; ++i)
        Fail(B, 1, 100000 + (unsigned int)i * 50000);
    EXPECT_EQ(LoginGuardFailures(B, 100000 + 4 * 50000), LOGIN_FREE_FAILURES);
}

TEST_F(LoginGuardTest, TableKeepsTheAddressesThatFailedLast)
{
    // A address with failures survives a crowd that failed earlier.
    for (uint32_t i = 0; i < LOGIN_GUARD_SLOTS - 1; ++i)
        Fail(0x0a000000u + i, 1, 1000);
    Fail(A, LOGIN_FREE_FAILURES, 2000);
    for (uint32_t i = 0; i < 10; ++i)
        Fail(0x0b000000u + i, 1, 3000); // pushes out the oldest of the crowd
    EXPECT_EQ(LoginGuardFailures(A, 3000), LOGIN_FREE_FAILURES);
    EXPECT_EQ(LoginGuardFailures(0x0a000000u, 3000), 0);
    EXPECT_EQ(LoginGuardFailures(0x0b000009u, 3000), 1);
}

} // namespace
