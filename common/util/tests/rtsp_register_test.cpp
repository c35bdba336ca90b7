// REGISTER exchange against the scripted peer, and the UserAuth token against
// md5sum.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "net/knet.h"
#include "rtsp/librtsp.h"
#include "rtsp_test_kit.h"
#include "sys/spawner.h"

using namespace rtsptest;

namespace {

// Checks registration against the scripted peer and the login token against an independent md5sum
// run. This helper writes the user and password pair to a file, runs md5sum on it and keeps the
// second digit of each pair, so output starting a1b2c3 gives 123. A failed run gives an empty
// string, which cannot equal a 16-character token. The register tests then compare the call's
// result, the name it fills in and the request the peer recorded, which is read after the peer has
// ended.
std::string TokenByMd5sum(const std::string &strPair)
{
    std::string strFile = TempDir() + "/pair";
    // No newline goes behind the pair, as it would change the digest. The temporary stream closes
    // here, before md5sum opens the file.
    std::ofstream(strFile) << strPair;
    const char *argv[] = {"/usr/bin/md5sum", strFile.c_str(), nullptr};
    char szOut[256] = "";
    int nExit = -1;
    if (!SpawnCapture(argv, 5000, szOut, sizeof(szOut), nullptr, &nExit) || nExit != 0)
        return "";
    std::string strToken;
    // The digest fills positions 0 to 31 of the output; the odd ones, 1 to 31, give 16 characters.
    for (int i = 1; i < 32; i += 2)
        strToken += szOut[i];
    return strToken;
}

TEST(UserAuth, TokenIsEverySecondDigitOfMd5sum)
{
    // An empty and a null user both count as anonymous, while an empty password still leaves the
    // colon in the pair.
    struct Case {
        const char *pszUser, *pszPassword, *pszPair;
    } cases[] = {{"admin", "secret", "admin:secret"}, {"", "pw", "anonymous:pw"}, {nullptr, "x", "anonymous:x"},
                 {"user", "", "user:"}};
    for (const Case &c : cases) {
        // Sixteen digits and the terminator fill the buffer exactly; the old text shows that it
        // gets overwritten.
        char szToken[17] = "garbage";
        EXPECT_EQ(1, GenSimpleAuthStr(c.pszUser, c.pszPassword, szToken));
        EXPECT_EQ(16u, strlen(szToken));
        EXPECT_EQ(TokenByMd5sum(c.pszPair), szToken) << c.pszPair;
    }
    EXPECT_EQ(0, GenSimpleAuthStr("a", "b", nullptr));
}

struct RegisterCase {
    const char *pszReply;    // the peer's --register-reply
    int nResult;
    const char *pszName;     // expected name ("" when none)
};

class Register : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Register, ReplyGivesResult)
{
    const RegisterCase &c = GetParam();
    Peer peer;
    ASSERT_TRUE(peer.Start({"--scenario", "register", "--register-reply", c.pszReply, "--max-seconds", "10"}));
    // Room for 31 characters and the terminator. The old text must be gone even when no name is
    // accepted, since those cases expect an empty string.
    char szName[32] = "stale";
    auto t0 = std::chrono::steady_clock::now();
    int nResult = RegisterServerGetName(peer.Url("getname").c_str(), "admin", "secret", "guid-1234", szName);
    long nMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(c.nResult, nResult) << c.pszReply;
    EXPECT_STREQ(c.pszName, szName);
    std::vector<std::string> r = peer.Finish();
    char szToken[17];
    GenSimpleAuthStr("admin", "secret", szToken);
    ASSERT_EQ(1u, Grep(r, "register 0 REGISTER ").size()) << ::testing::PrintToString(r);
    // The peer records the request line with the host register.invalid, not the loopback address
    // the client connected to.
    EXPECT_EQ(std::string("register 0 REGISTER rtsp://register.invalid/getname RTSP/1.0 userauth=") + szToken +
                  " guid=guid-1234",
              Grep(r, "register 0 ")[0]);
    EXPECT_TRUE(Has(r, "header 0 CSeq: 1"));
    EXPECT_TRUE(Has(r, "header 0 Accept: text/plain"));
    EXPECT_TRUE(Has(r, "header 0 User-Agent: OrvexPusher/1.0 (os=Linux 2.6.1.4)"));
    if (strcmp(c.pszReply, "silent") != 0) {
        // A complete answer ends the exchange at once; the waits are for silence.
        EXPECT_LT(nMs, 1500) << c.pszReply;
        EXPECT_EQ(1u, Grep(r, "client_closed_after_ms 0").size());
    }
}

// A usable name gives 1. A name with a slash, a percent sign or two dots in a row gives 200 and
// stays empty, though single dots, as in cam_01.x-Y, pass. The last two cases sit on the length
// limit: 31 characters fit the buffer, 32 are refused. Status 401 is returned as it is, while 001
// and silence give 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, Register,
    ::testing::Values(RegisterCase{"name:cam1001", 1, "cam1001"}, RegisterCase{"name:cam_01.x-Y", 1, "cam_01.x-Y"},
                      RegisterCase{"401", 401, ""}, RegisterCase{"001", 0, ""}, RegisterCase{"silent", 0, ""},
                      RegisterCase{"name:../x", 200, ""}, RegisterCase{"name:a..b", 200, ""},
                      RegisterCase{"name:a/b", 200, ""}, RegisterCase{"name:x%2f", 200, ""},
                      RegisterCase{"name:0123456789012345678901234567890", 1, "0123456789012345678901234567890"},
                      RegisterCase{"name:01234567890123456789012345678901", 200, ""}));

TEST(RegisterMac, NullGuidSendsEth0Address)
{
    // The interface as this network namespace has it (sysfs may show another).
    char szMac[13] = "";
    // Twelve hex digits and the terminator fill szMac; a failed lookup leaves strHex empty, which
    // selects the branch for no address.
    std::string strHex = KNet_GetMacAddr("eth0", szMac) == 0 ? szMac : "";
    Peer peer;
    ASSERT_TRUE(peer.Start({"--scenario", "register", "--max-seconds", "2"}));
    char szName[32];
    int nResult = RegisterServerGetName(peer.Url("getname").c_str(), "", "pw", nullptr, szName);
    std::vector<std::string> r = peer.Finish(8000);
    // What is right depends on the machine: a missing or all-zero address must stop the call
    // before it sends a request.
    if (strHex.size() != 12 || strHex == "000000000000") {
        // No address to identify the device by: nothing is sent.
        EXPECT_EQ(0, nResult);
        EXPECT_TRUE(Grep(r, "register 0 REGISTER").empty());
        return;
    }
    EXPECT_EQ(1, nResult);
    ASSERT_EQ(1u, Grep(r, "register 0 REGISTER").size());
    EXPECT_NE(std::string::npos, Grep(r, "register 0 REGISTER")[0].find(" guid=" + strHex));
}

TEST(RegisterMac, BadUrlAndNoServer)
{
    char szName[32];
    // A URL that cannot be used, with port 0 or null, gives -1; a well-formed one whose exchange
    // fails gives 0.
    EXPECT_EQ(-1, RegisterServerGetName("rtsp://127.0.0.1:0/getname", "a", "b", "g", szName));
    EXPECT_EQ(-1, RegisterServerGetName(nullptr, "a", "b", "g", szName));
    EXPECT_EQ(0, RegisterServerGetName("rtsp://127.0.0.1:1/getname", "a", "b", "g", szName));
    EXPECT_EQ(0, RegisterServerGetName("rtsp://127.0.0.1:1/getname", "a", "b", "g\r\nX: y", szName));
}

}  // namespace
