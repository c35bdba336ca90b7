// The UsernameToken replay table: a token passes once, any other token (one
// byte of it differs: a reused nonce with a new millisecond Created) passes,
// the table stays bounded (the oldest Created goes first), and the file that CGI
// runs share lives in the device tree's temporary directory, 0600, never
// through a link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tokencache.h"

namespace {

// The device root must be set before the first device path is mapped.
std::string MakeRoot()
{
    char sz[] = "/tmp/tokencache-XXXXXX";
    if (!mkdtemp(sz))
        abort();
    std::string s = sz;
    mkdir((s + "/mnt").c_str(), 0700);
    mkdir((s + "/mnt/ramdisk0").c_str(), 0700);
    setenv("DEVICE_ROOT", s.c_str(), 1);
    return s;
}
const std::string g_strRoot = MakeRoot();

const unsigned char kNonceA[] = "0123456789abcdef";
const unsigned char kNonceB[] = "fedcba9876543210";
const int kWin = 300;

// A token whose Created text is the instant, as clients without fractions send it.
int Use(const char *pszUser, const unsigned char *pNonce, time_t tCreated, time_t tNow,
        const char *pszDigest = "digest")
{
    const std::string strCreated = std::to_string((long long)tCreated);
    return TokenCacheFirstUse(pszUser, pNonce, 16, strCreated.c_str(), pszDigest, tCreated, tNow, kWin);
}

int UseText(const char *pszCreated, const char *pszDigest, time_t t)
{
    return TokenCacheFirstUse("root", kNonceA, 16, pszCreated, pszDigest, t, t, kWin);
}

void Table(void)
{
    const time_t t = 2000000000;
    EXPECT_EQ(Use("root", kNonceA, t, t), 1);
    EXPECT_EQ(Use("root", kNonceA, t, t + 10), 0); // the replay
    EXPECT_EQ(Use("op", kNonceA, t, t), 1);         // another user
    EXPECT_EQ(Use("root", kNonceB, t, t), 1);       // another nonce
    EXPECT_EQ(Use("root", kNonceA, t + 1, t), 1);   // another Created
    EXPECT_EQ(Use("root", kNonceA, t, t, "other"), 1); // another digest
    EXPECT_EQ(Use("root", kNonceA, t, t + kWin), 0); // still inside the window
    // One nonce, one second, fresh milliseconds: each its own token.
    EXPECT_EQ(UseText("2033-05-18T03:33:20.101Z", "d1", t), 1);
    EXPECT_EQ(UseText("2033-05-18T03:33:20.102Z", "d2", t), 1);
    EXPECT_EQ(UseText("2033-05-18T03:33:20.101Z", "d1", t), 0);
    // The parts cannot be shifted into one another.
    EXPECT_EQ(UseText("2033-05-18T03:33:20Z", "ab", t), 1);
    EXPECT_EQ(UseText("2033-05-18T03:33:20Za", "b", t), 1);
    EXPECT_EQ(TokenCacheFirstUse("root", kNonceA, 0, "c", "d", t, t, kWin), 0);
    EXPECT_EQ(TokenCacheFirstUse(nullptr, kNonceA, 16, "c", "d", t, t, kWin), 0);
    EXPECT_EQ(TokenCacheFirstUse("root", kNonceA, 16, nullptr, "d", t, t, kWin), 0);
}

void Bounded(void)
{
    const time_t t = 2100000000;
    unsigned char aNonce[16] = {};
    for (int i = 0; i < TOKENCACHE_MAX; i++) {
        memcpy(aNonce, &i, sizeof i);
        ASSERT_EQ(Use("bulk", aNonce, t + i % 60, t + 60), 1) << i;
    }
    // Full: a new token takes the place of the oldest (i == 0, Created t).
    EXPECT_EQ(Use("bulk", kNonceB, t + 59, t + 60), 1);
    int i = 1;
    memcpy(aNonce, &i, sizeof i);
    EXPECT_EQ(Use("bulk", aNonce, t + 1, t + 60), 0);
    i = 0;
    memcpy(aNonce, &i, sizeof i);
    EXPECT_EQ(Use("bulk", aNonce, t, t + 60), 1);
}

} // namespace

TEST(TokenCache, InMemory)
{
    TokenCacheUseMemory(1);
    Table();
    Bounded();
    TokenCacheUseMemory(1); // a new process forgets
    EXPECT_EQ(Use("root", kNonceA, 2000000000, 2000000000), 1);
}

TEST(TokenCache, SharedFile)
{
    TokenCacheUseMemory(0);
    const std::string strFile = g_strRoot + "/mnt/ramdisk0/" + TOKENCACHE_FILE;
    unlink(strFile.c_str());
    Table();
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bounded();
    // Expired entries leave the file: only what the window still accepts stays.
    EXPECT_EQ(Use("late", kNonceA, 2200000000, 2200000000), 1);
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 100);
    // SECURITY: a link in its place is not followed; the token does not pass.
    unlink(strFile.c_str());
    ASSERT_EQ(symlink((g_strRoot + "/elsewhere").c_str(), strFile.c_str()), 0);
    EXPECT_EQ(Use("root", kNonceB, 2200000000, 2200000000), 0);
    struct stat stOther;
    EXPECT_NE(stat((g_strRoot + "/elsewhere").c_str(), &stOther), 0);
    unlink(strFile.c_str());
    rmdir((g_strRoot + "/mnt/ramdisk0").c_str());
    rmdir((g_strRoot + "/mnt").c_str());
    rmdir(g_strRoot.c_str());
}
