// Tables of the pure helpers: URL split, endpoint and name checks, time-zone
// texts both ways, the UsernameToken digest and its Created time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "devtz.h"
#include "soapauth.h"
#include "svcentry.h"

TEST(ParseUrlHostPort, Table)
{
    struct Case {
        const char *pszUrl;
        int nOk;
        const char *pszHost;
        int nPort;
        const char *pszPath;
    } aCase[] = {
        {"http://10.0.0.5:8080/onvif/device_service", 1, "10.0.0.5", 8080, "onvif/device_service"},
        {"http://10.0.0.5/x", 1, "10.0.0.5", 0, "x"},
        {"http://cam.local", 1, "cam.local", 0, ""},
        {"http://10.0.0.5:0/x", 0, "", 0, ""},
        {"http://10.0.0.5:70000/", 0, "", 0, ""},
        {"http://10.0.0.5:8a/", 0, "", 0, ""},
        {"10.0.0.5:80/x", 0, "", 0, ""},
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", 0, "", 0, ""},
    };
    for (const Case &c : aCase) {
        char szHost[SOAPGATE_HOST_MAX] = "", szPath[256] = "?";
        int nPort = -1;
        ASSERT_EQ(ParseUrlHostPort(c.pszUrl, szHost, &nPort, szPath), c.nOk) << c.pszUrl;
        if (!c.nOk)
            continue;
        EXPECT_STREQ(szHost, c.pszHost) << c.pszUrl;
        EXPECT_EQ(nPort, c.nPort) << c.pszUrl;
        EXPECT_STREQ(szPath, c.pszPath) << c.pszUrl;
    }
}

TEST(Checks, EndpointAndNames)
{
    for (const char *psz : {"127.0.0.1:8080", "cam", "cam.example.com:80", "10.0.0.5", "a-b.c:65535"})
        EXPECT_TRUE(SoapEndpointOk(psz)) << psz;
    for (const char *psz : {"", "cam:0", "cam:65536", "cam:", "-cam", "cam-", "a..b", "ev\"il", "a b",
                            "x/y", "[::1]:80", "cam:80:80",
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
        EXPECT_FALSE(SoapEndpointOk(psz)) << psz;
    for (const char *psz : {"-x", "a\rb", "a\nb", "", "host_name", "x.", ".x"})
        EXPECT_FALSE(HostNameOk(psz)) << psz;
    EXPECT_TRUE(HostNameOk("pool.ntp.org"));
    EXPECT_TRUE(Ipv4Ok("192.168.1.1", 1));
    for (const char *psz : {"300.1.1.1", "1.2.3", "0.1.2.3", "127.0.0.1", "224.0.0.1", "255.255.255.255", "::1"})
        EXPECT_FALSE(Ipv4Ok(psz, 1)) << psz;
    EXPECT_TRUE(AccountTextOk("user1", 31, 1));
    EXPECT_TRUE(AccountTextOk("p w:d", 31, 0));
    for (const char *psz : {"", "a b", "a:b", "a\rb", "a\nb", "\x7f", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
        EXPECT_FALSE(AccountTextOk(psz, 31, 1)) << psz;
}

TEST(DevTz, BothWays)
{
    struct Out {
        int nEast;
        const char *pszText;
    } aOut[] = {{480, "UTC-8"}, {-300, "UTC+5"}, {90, "UTC-1:30"}, {0, "UTC0"}, {-570, "UTC+9:30"}};
    for (const Out &o : aOut) {
        char sz[32];
        DevTzFormat(o.nEast, sz, sizeof sz);
        EXPECT_STREQ(sz, o.pszText);
        int n = 12345;
        ASSERT_TRUE(DevTzParse(sz, &n)) << sz;
        EXPECT_EQ(n, o.nEast) << sz;
    }
    struct In {
        const char *pszText;
        int nOk;
        int nEast;
    } aIn[] = {
        {"UTC+5", 1, -300},          {"GTM-5", 1, -300},       {"GTM+8", 1, 480},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1, 60}, {"EST5EDT", 1, -300}, {"<+0545>-5:45", 1, 345},
        {"UTC-14", 1, 840},          {"UTC+12", 1, -720},      {"UTC-15", 0, 0},
        {"UTC+13", 0, 0},            {"GTM+13", 1, 780},       {"GTM+15", 0, 0},
        {"GTM-13", 0, 0},            {"UTC", 0, 0},            {"U+5", 0, 0},
        {"UTC+5:60", 0, 0},          {"", 0, 0},               {"GTM+8x", 0, 0},
    };
    for (const In &c : aIn) {
        int n = 0;
        EXPECT_EQ(DevTzParse(c.pszText, &n), c.nOk) << c.pszText;
        if (c.nOk) {
            EXPECT_EQ(n, c.nEast) << c.pszText;
        }
    }
}

TEST(SoapAuth, DigestAndCreated)
{
    const unsigned char aNonce[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    const char *pszCreated = "2026-12-15T18:00:00Z";
    // Base64(SHA-1("abcdefghijklmnop" + created + "secret")), computed by openssl.
    std::string strCmd = "printf '%s' 'abcdefghijklmnop2026-12-15T18:00:00Zsecret' | openssl sha1 -binary | base64";
    FILE *p = popen(strCmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char szWant[64] = "";
    ASSERT_NE(fgets(szWant, sizeof szWant, p), nullptr);
    pclose(p);
    szWant[strcspn(szWant, "\n")] = '\0';
    EXPECT_TRUE(SoapAuthDigestMatches(aNonce, sizeof aNonce, pszCreated, "secret", szWant));
    EXPECT_FALSE(SoapAuthDigestMatches(aNonce, sizeof aNonce, pszCreated, "secreT", szWant));
    EXPECT_FALSE(SoapAuthDigestMatches(aNonce, sizeof aNonce, "2026-12-15T18:00:01Z", "secret", szWant));
    EXPECT_FALSE(SoapAuthDigestMatches(aNonce, sizeof aNonce, pszCreated, "secret", ""));

    time_t t = 0;
    ASSERT_TRUE(SoapAuthParseCreated("2026-12-15T18:00:00Z", &t));
    time_t t2 = 0;
    ASSERT_TRUE(SoapAuthParseCreated("2026-12-15T19:00:00.123+01:00", &t2));
    EXPECT_EQ(t, t2);
    for (const char *psz : {"2026-12-15T18:00:00", "2026-12-15 18:00:00Z", "2026-13-15T18:00:00Z", "x",
                            "2026-12-15T18:00:00Zjunk", "2026-12-15T18:00:00.Z"})
        EXPECT_FALSE(SoapAuthParseCreated(psz, &t)) << psz;
}
