// rivo.exe's login attempts against the shared damping table: what a handler
// refuses counts once, what it lets pass counts nothing.
#include "server/loginguard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

long long g_nNow;
long long FakeNow() { return g_nNow; }

struct sockaddr_in Addr(const char *psz)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, psz, &a.sin_addr);
    return a;
}

class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/loginguard-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        g_nNow = 1000000;
        m_strFile = m_strDir + "/table";
        LoginDampTestHooks(m_strFile.c_str(), FakeNow);
    }
    void TearDown() override
    {
        LoginDampTestHooks(nullptr, nullptr);
        unlink(m_strFile.c_str());
        rmdir(m_strDir.c_str());
    }
    // One request with credentials whose handler refuses it nFails times
    // (a handler may refuse twice: DESCRIBE and then its delayed close).
    static int Attempt(const struct sockaddr_in &a, int nFails)
    {
        LoginDampTurn t;
        LoginGuardBegin(&t, &a);
        const int r = LoginGuardAsk(&t, "DESCRIBE");
        if (r != LOGINDAMP_GO)
            return r;
        LoginGuardEnter(&t);
        for (int i = 0; i < nFails; i++)
            LoginGuardFailed(&a, "DESCRIBE", "wrong password");
        LoginGuardLeave();
        return r;
    }
    std::string m_strDir, m_strFile;
};

TEST_F(LoginGuardTest, RefusalsInsideAnAttemptCountOnceAndPassesNothing)
{
    const struct sockaddr_in a = Addr("192.0.2.66"), b = Addr("192.0.2.100");
    const struct {
        int nFails, nCounted;
    } aCases[] = {{0, 0}, {1, 1}, {2, 2}, {0, 2}, {3, 3}};
    for (const auto &c : aCases) {
        EXPECT_EQ(Attempt(a, c.nFails), LOGINDAMP_GO);
        EXPECT_EQ(LoginDampFailures("192.0.2.66"), c.nCounted) << c.nFails;
    }
    // A refusal of another address met inside the attempt is that address's.
    LoginDampTurn t;
    LoginGuardBegin(&t, &a);
    ASSERT_EQ(LoginGuardAsk(&t, "DESCRIBE"), LOGINDAMP_GO);
    LoginGuardEnter(&t);
    LoginGuardFailed(&b, "GETCFGDIRECT", "wrong UserAuth token");
    LoginGuardLeave();
    EXPECT_EQ(LoginDampFailures("192.0.2.66"), 3);
    EXPECT_EQ(LoginDampFailures("192.0.2.100"), 1);
    // Loopback is an address like any other.
    const struct sockaddr_in lo = Addr("127.0.0.1");
    for (int i = 0; i < LOGINDAMP_FREE; i++)
        EXPECT_EQ(Attempt(lo, 1), LOGINDAMP_GO);
    EXPECT_GT(Attempt(lo, 0), 0);
}

} // namespace
