#include "auth/logindamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

long long g_nNow;
long long FakeNow() { return g_nNow; }

class LoginDampTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/logindamp-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        m_strFile = m_strDir + "/table";
        g_nNow = 5000000;
        LoginDampTestHooks(m_strFile.c_str(), FakeNow);
    }
    void TearDown() override
    {
        LoginDampTestHooks(nullptr, nullptr);
        unlink(m_strFile.c_str());
        rmdir(m_strDir.c_str());
    }
    // One whole attempt that gets its turn now: GO expected.
    static void FailNow(const char *pszAddr)
    {
        LoginDampTurn t;
        LoginDampBegin(&t, pszAddr);
        ASSERT_EQ(LoginDampAsk(&t, nullptr), LOGINDAMP_GO) << pszAddr;
        LoginDampDone(&t, 0, nullptr);
    }
    // Asks until the turn comes, moving the clock as the answers say: the
    // ms it waited.
    static long long WaitTurn(LoginDampTurn *pTurn)
    {
        const long long t0 = g_nNow;
        for (int i = 0; i < 1000; i++) {
            int r = LoginDampAsk(pTurn, nullptr);
            if (r == LOGINDAMP_GO)
                return g_nNow - t0;
            if (r == LOGINDAMP_REFUSE)
                return -1;
            g_nNow += r;
        }
        return -2;
    }
    std::string m_strDir, m_strFile;
};

TEST_F(LoginDampTest, SpacingGrowsFromTheFreeFailuresToItsCap)
{
    const struct {
        int nCounted, nDelay;
    } aCases[] = {{0, 0},
                  {LOGINDAMP_FREE - 1, 0},
                  {LOGINDAMP_FREE, LOGINDAMP_DELAY_FIRST_MS},
                  {LOGINDAMP_FREE + 1, 2 * LOGINDAMP_DELAY_FIRST_MS},
                  {LOGINDAMP_FREE + 2, 4 * LOGINDAMP_DELAY_FIRST_MS},
                  {LOGINDAMP_FREE + 40, LOGINDAMP_DELAY_MAX_MS},
                  {1000000, LOGINDAMP_DELAY_MAX_MS}};
    for (const auto &c : aCases)
        EXPECT_EQ(LoginDampDelayMs(c.nCounted), c.nDelay) << c.nCounted;
}

TEST_F(LoginDampTest, AGuesserWaitsLongerEachTimeAndAnotherAddressNever)
{
    for (int i = 0; i < LOGINDAMP_FREE; i++)
        FailNow("192.0.2.66");
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), LOGINDAMP_FREE);
    for (int k = LOGINDAMP_FREE; k < LOGINDAMP_FREE + 6; k++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        EXPECT_EQ(WaitTurn(&t), LoginDampDelayMs(k)) << k;
        // Meanwhile another address is checked at once, and so is a right
        // password there.
        LoginDampTurn o;
        LoginDampBegin(&o, "192.0.2.100");
        EXPECT_EQ(LoginDampAsk(&o, nullptr), LOGINDAMP_GO);
        LoginDampDone(&o, 1, nullptr);
        LoginDampDone(&t, 0, nullptr);
    }
    EXPECT_EQ(LoginDampFailures("192.0.2.100"), 0);
}

TEST_F(LoginDampTest, ParallelAttemptsGetOnlyTheFreeTurnsThenQueueInOrder)
{
    // Checks in progress count: a burst of parallel attempts of a new
    // address gets the free turns and no more.
    std::vector<LoginDampTurn> turns(20);
    int nGo = 0, nRefused = 0;
    std::vector<int> waiting;
    for (size_t i = 0; i < turns.size(); i++) {
        LoginDampBegin(&turns[i], "198.51.100.7");
        const int r = LoginDampAsk(&turns[i], nullptr);
        if (r == LOGINDAMP_GO)
            nGo++;
        else if (r == LOGINDAMP_REFUSE)
            nRefused++;
        else
            waiting.push_back((int)i);
    }
    EXPECT_EQ(nGo, LOGINDAMP_FREE);
    // The queue has LOGINDAMP_WAITERS places; who finds none is refused at once.
    EXPECT_EQ(waiting.size(), (size_t)LOGINDAMP_WAITERS);
    EXPECT_EQ(nRefused, 20 - LOGINDAMP_FREE - LOGINDAMP_WAITERS);
    for (int i = 0; i < LOGINDAMP_FREE; i++)
        LoginDampDone(&turns[(size_t)i], 0, nullptr);
    // The queued ones come one per turn, in the order they came, each spaced
    // after the failure before it.
    std::vector<int> order;
    long long tLast = g_nNow;
    // (Five: the sixth would come after the hold of the first waiter.)
    for (int nTurn = 0; nTurn < 5; nTurn++) {
        bool bGiven = false;
        for (int k = 0; k < 100 && !bGiven; k++) {
            int nMin = LOGINDAMP_POLL_MS;
            for (int i : waiting) {
                int r = LoginDampAsk(&turns[(size_t)i], nullptr);
                ASSERT_NE(r, LOGINDAMP_REFUSE);
                if (r == LOGINDAMP_GO) {
                    EXPECT_FALSE(bGiven) << "two turns at once";
                    bGiven = true;
                    order.push_back(i);
                    EXPECT_GE(g_nNow - tLast, LoginDampDelayMs(LOGINDAMP_FREE + nTurn));
                } else if (r < nMin) {
                    nMin = r;
                }
            }
            if (!bGiven)
                g_nNow += nMin;
        }
        ASSERT_TRUE(bGiven);
        LoginDampDone(&turns[(size_t)order.back()], 0, nullptr);
        tLast = g_nNow;
        waiting.erase(std::find(waiting.begin(), waiting.end(), order.back()));
        // Later ones may not overtake: they never asked while waiting.
        if (nTurn == 1) {
            LoginDampTurn late;
            LoginDampBegin(&late, "198.51.100.7");
            EXPECT_GT(LoginDampAsk(&late, nullptr), 0);
            LoginDampCancel(&late);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{LOGINDAMP_FREE, LOGINDAMP_FREE + 1, LOGINDAMP_FREE + 2, LOGINDAMP_FREE + 3,
                                       LOGINDAMP_FREE + 4}));
}

TEST_F(LoginDampTest, AWaiterThatGoesCostsTheOthersNothing)
{
    for (int i = 0; i < LOGINDAMP_FREE + 2; i++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        ASSERT_GE(WaitTurn(&t), 0);
        LoginDampDone(&t, 0, nullptr);
    }
    // Connections take every place and vanish (the client closed them): a
    // newcomer finds no place until they are known gone.
    for (int i = 0; i < LOGINDAMP_WAITERS; i++) {
        LoginDampTurn gone;
        LoginDampBegin(&gone, "192.0.2.66");
        EXPECT_GT(LoginDampAsk(&gone, nullptr), 0);
    }
    LoginDampTurn late;
    LoginDampBegin(&late, "192.0.2.66");
    EXPECT_EQ(LoginDampAsk(&late, nullptr), LOGINDAMP_REFUSE);
    g_nNow += LOGINDAMP_WAITER_STALE_MS;
    LoginDampBegin(&late, "192.0.2.66");
    EXPECT_EQ(LoginDampAsk(&late, nullptr), LOGINDAMP_GO); // its turn is long due
    LoginDampDone(&late, 0, nullptr);
    // Fewer vanish than there are places: the owner at the same address gets
    // his turn one spacing after the last failure, plus the time the
    // vanished ones take to be known gone.
    const int nSpacing2 = LoginDampDelayMs(LOGINDAMP_FREE + 3);
    for (int i = 0; i < LOGINDAMP_WAITERS - 1; i++) {
        LoginDampTurn gone;
        LoginDampBegin(&gone, "192.0.2.66");
        EXPECT_GT(LoginDampAsk(&gone, nullptr), 0);
    }
    LoginDampTurn owner;
    LoginDampBegin(&owner, "192.0.2.66");
    const long long nWaited = WaitTurn(&owner);
    EXPECT_GE(nWaited, LOGINDAMP_WAITER_STALE_MS);
    EXPECT_LE(nWaited, nSpacing2 + LOGINDAMP_WAITER_STALE_MS + LOGINDAMP_POLL_MS);
    // A right password: checked in its turn; the failures stay.
    LoginDampDone(&owner, 1, nullptr);
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), LOGINDAMP_FREE + 3);
}

TEST_F(LoginDampTest, NoTurnWithinTheHoldIsRefusedUncheckedAndLoggedOncePerPeriod)
{
    for (int i = 0; i < LOGINDAMP_FREE; i++)
        FailNow("192.0.2.66");
    // Live waiters ahead, whose head takes each turn, fails, and queues
    // again at the end: the last place's turn lies beyond the hold.
    std::vector<LoginDampTurn> queue(LOGINDAMP_WAITERS - 1);
    for (LoginDampTurn &t : queue) {
        LoginDampBegin(&t, "192.0.2.66");
        ASSERT_GT(LoginDampAsk(&t, nullptr), 0);
    }
    // (One refused at the end of its hold comes again at once.)
    auto tick = [&queue]() {
        for (LoginDampTurn &t : queue) {
            const int r = LoginDampAsk(&t, nullptr);
            if (r > 0)
                continue;
            if (r == LOGINDAMP_GO)
                LoginDampDone(&t, 0, nullptr);
            LoginDampBegin(&t, "192.0.2.66");
            LoginDampAsk(&t, nullptr);
        }
    };
    LoginDampTurn late;
    LoginDampBegin(&late, "192.0.2.66");
    int r = 0;
    const long long t0 = g_nNow;
    while ((r = LoginDampAsk(&late, nullptr)) > 0) {
        g_nNow += r;
        tick();
    }
    EXPECT_EQ(r, LOGINDAMP_REFUSE);
    EXPECT_GE(g_nNow - t0, LOGINDAMP_HOLD_MAX_MS);
    // With every place taken, a newcomer is refused at once.
    LoginDampTurn last;
    LoginDampBegin(&last, "192.0.2.66");
    ASSERT_GT(LoginDampAsk(&last, nullptr), 0);
    LoginDampTurn over;
    LoginDampBegin(&over, "192.0.2.66");
    EXPECT_EQ(LoginDampAsk(&over, nullptr), LOGINDAMP_REFUSE);
    LoginDampCancel(&last);
    // Refusals of one address, checked or not: one line per period with the
    // count since the last one.
    int nLogged = 0, nRefusedInLines = 0;
    for (int i = 0; i < 60; i++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        t.nFirstMs = g_nNow - LOGINDAMP_HOLD_MAX_MS;
        LoginDampNote n;
        ASSERT_EQ(LoginDampAsk(&t, &n), LOGINDAMP_REFUSE);
        if (n.bLog) {
            nLogged++;
            nRefusedInLines += n.nRefused;
            EXPECT_EQ(n.nWaitMs, LOGINDAMP_DELAY_MAX_MS);
        }
        g_nNow += LOGINDAMP_LOG_PERIOD_MS / 30;
        tick();
    }
    EXPECT_GE(nLogged, 2);
    EXPECT_LE(nLogged, 3);
    EXPECT_GE(nRefusedInLines, 40); // the ones up to the last line, the queue's among them
}

TEST_F(LoginDampTest, FailuresAreForgottenAMinuteAfterTheLast)
{
    for (int i = 0; i < LOGINDAMP_FREE + 3; i++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        ASSERT_GE(WaitTurn(&t), 0);
        LoginDampDone(&t, 0, nullptr);
    }
    g_nNow += LOGINDAMP_FORGET_MS - 1;
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), LOGINDAMP_FREE + 3);
    g_nNow += 1;
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), 0);
    for (int i = 0; i < LOGINDAMP_FREE; i++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        EXPECT_EQ(LoginDampAsk(&t, nullptr), LOGINDAMP_GO);
        LoginDampDone(&t, 1, nullptr);
    }
}

TEST_F(LoginDampTest, AFullTableKeepsTheAddressesThatFailedLast)
{
    for (int i = 0; i < LOGINDAMP_SLOTS; i++) {
        const std::string strAddr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        for (int k = 0; k < 2; k++)
            FailNow(strAddr.c_str());
        g_nNow += 10;
    }
    for (int k = 0; k < LOGINDAMP_FREE; k++)
        FailNow("192.0.2.66");
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), LOGINDAMP_FREE);
    EXPECT_EQ(LoginDampFailures("10.0.0.0"), 0); // the oldest gave way
    EXPECT_EQ(LoginDampFailures("10.0.0.1"), 2);
    // A right password of yet another address gets in at once.
    LoginDampTurn t;
    LoginDampBegin(&t, "192.0.2.100");
    EXPECT_EQ(LoginDampAsk(&t, nullptr), LOGINDAMP_GO);
    LoginDampDone(&t, 1, nullptr);
}

TEST_F(LoginDampTest, AWaiterWhoseProcessEndedLosesItsPlaceAtOnce)
{
    for (int i = 0; i < LOGINDAMP_FREE + 2; i++) {
        LoginDampTurn t;
        LoginDampBegin(&t, "192.0.2.66");
        ASSERT_GE(WaitTurn(&t), 0);
        LoginDampDone(&t, 0, nullptr);
    }
    // Processes (an FTP connection, a CGI request) take every place and are
    // killed while they wait: their places are free before they go stale.
    for (int i = 0; i < LOGINDAMP_WAITERS; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LoginDampTurn t;
            LoginDampBegin(&t, "192.0.2.66");
            _exit(LoginDampAsk(&t, nullptr) > 0 ? 0 : 1);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "child " << i << " got no place";
    }
    LoginDampTurn owner;
    LoginDampBegin(&owner, "192.0.2.66");
    const long long nWaited = WaitTurn(&owner);
    EXPECT_GE(nWaited, 0);
    EXPECT_LE(nWaited, LoginDampDelayMs(LOGINDAMP_FREE + 2));
    LoginDampDone(&owner, 1, nullptr);
}

TEST_F(LoginDampTest, ProcessesShareOneTable)
{
    // Each CGI request and FTP connection is a process: their failures add up.
    const int nChildren = 12;
    for (int i = 0; i < nChildren; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LoginDampTurn t;
            LoginDampBegin(&t, i % 2 ? "::ffff:192.0.2.66" : "192.0.2.66");
            int r = LoginDampAsk(&t, nullptr);
            if (r == LOGINDAMP_GO)
                LoginDampDone(&t, 0, nullptr);
            _exit(r == LOGINDAMP_GO ? 0 : 1);
        }
    }
    int nGo = 0;
    for (int i = 0; i < nChildren; i++) {
        int nStatus = 0;
        ASSERT_GT(wait(&nStatus), 0);
        nGo += WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    }
    EXPECT_EQ(nGo, LOGINDAMP_FREE);
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), LOGINDAMP_FREE);
}

TEST_F(LoginDampTest, ATableThatCannotBeUsedDampsNothingAndABrokenOneStartsAgain)
{
    for (int i = 0; i < LOGINDAMP_FREE; i++)
        FailNow("192.0.2.66");
    // Cut short, as by a writer that ended: a fresh table.
    ASSERT_EQ(truncate(m_strFile.c_str(), 100), 0);
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), 0);
    // No table at all (its folder is gone): every attempt is checked at once.
    const std::string strMissing = m_strDir + "/gone/table";
    LoginDampTestHooks(strMissing.c_str(), FakeNow);
    for (int i = 0; i < 3 * LOGINDAMP_FREE; i++)
        FailNow("192.0.2.66");
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), -1);
    LoginDampTestHooks(m_strFile.c_str(), FakeNow);
}

} // namespace
