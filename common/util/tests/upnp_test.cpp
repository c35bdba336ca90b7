/*
 * Exercises a UPnP port-mapping client from the inside out: first the text readers for device
 * descriptions, SSDP answers and HTTP answers, each driven by a table, then whole requests against
 * a small TCP server on loopback. The client keeps its state in g_szUpnp... and g_nUpnp...
 * globals, so the tests write these directly where a network search would otherwise fill them,
 * call one step and compare the globals or the recorded requests. That state carries over from
 * test to test. The loopback tests therefore depend on their order: the one that needs an
 * uninitialised client has to come before those that set g_bUpnpInitSuccess.
 */
#include "upnp/upnp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- description reader

std::string Desc(const std::string &strUrlBase, const std::string &strDevices, const std::string &strService,
                 const std::string &strControl)
{
    // strDevices lands in the middle of a deviceType element, so a caller can close and reopen the
    // tag inside it to list several devices. A Layer3Forwarding service with its own control URL
    // always comes first; a reader that took the first controlURL it met would return /l3f and
    // fail the table.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><root>" + strUrlBase +
           "<device><deviceType>urn:schemas-upnp-org:device:" + strDevices +
           "</deviceType><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
           "</serviceType><controlURL>/l3f</controlURL></service><service><serviceType>" +
           strService + "</serviceType><controlURL>" + strControl + "</controlURL></service></serviceList>"
                                                                    "</device></root>";
}

// Completes the URN prefix that Desc writes and leaves the last element open for Desc to close.
// One argument so yields the three device types a gateway needs: gateway, WAN device, WAN
// connection device.
const char kIgd1[] = "InternetGatewayDevice:1</deviceType><deviceType>urn:schemas-upnp-org:device:WANDevice:1"
                     "</deviceType><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1";
const char kIgd2[] = "InternetGatewayDevice:2</deviceType><deviceType>urn:schemas-upnp-org:device:WANDevice:2"
                     "</deviceType><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2";
const char kIp1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kIp2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char kPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

int Parse(const char *pszLocation, const std::string &strAnswer)
{
    // parser_description takes no arguments: it reads the location and the raw answer, HTTP head
    // included, from these two globals. Both have to be loaded before the call.
    snprintf(g_szUpnpDescribeUrl, sizeof g_szUpnpDescribeUrl, "%s", pszLocation);
    snprintf(g_szUpnpDescribeFileCont, sizeof g_szUpnpDescribeFileCont, "%s", strAnswer.c_str());
    return parser_description();
}

TEST(UpnpDescription, Table)
{
    const std::string strLong(300, 'c');
    // The fields after nResult have defaults, so a row for a failing description stops at its
    // result code. The loop must not compare those null columns.
    struct Case {
        const char *pszName, *pszLocation;
        std::string strAnswer;
        int nResult;
        const char *pszBase = nullptr, *pszService = nullptr, *pszIp = nullptr;
        int nPort = 0;
        const char *pszPath = nullptr;
    };
    const Case cases[] = {
        {"empty URLBase: the location without its last element", "http://192.168.1.1:5431/dyndev/uuid:0000e068",
         Desc("<URLBase></URLBase>", kIgd1, kIp1, "/uuid:0000e068/WANIPConn:1"), 0,
         "http://192.168.1.1:5431/dyndev", kIp1, "192.168.1.1", 5431, "/uuid:0000e068/WANIPConn:1"},
        {"no URLBase is taken as an empty one", "http://192.168.1.1:5000/rootDesc.xml",
         Desc("", kIgd2, kIp2, "/ctl/IPConn"), 0, "http://192.168.1.1:5000", kIp2, "192.168.1.1", 5000,
         "/ctl/IPConn"},
        {"URLBase given", "http://192.168.1.1:5000/rootDesc.xml",
         Desc("<URLBase>http://10.0.0.1:49152/</URLBase>", kIgd1, kIp1, "/ctl"), 0, "http://10.0.0.1:49152/", kIp1,
         "10.0.0.1", 49152, "/ctl"},
        {"PPP only", "http://10.1.1.1:80/d.xml", Desc("", kIgd1, kPpp1, "/ppp"), 0, "http://10.1.1.1:80", kPpp1,
         "10.1.1.1", 80, "/ppp"},
        {"absolute control URL as it is", "http://10.1.1.1:80/d.xml",
         Desc("", kIgd1, kIp1, "http://10.1.1.9:2000/upnp/ctl?x=1&amp;y=2"), 0, "http://10.1.1.1:80", kIp1,
         "10.1.1.9", 2000, "/upnp/ctl?x=1&y=2"},
        {"relative control URL after the base's path", "http://10.1.1.1:8000/igd/desc.xml",
         Desc("", kIgd1, kIp1, "ctl/IPConn"), 0, "http://10.1.1.1:8000/igd", kIp1, "10.1.1.1", 8000,
         "/igd/ctl/IPConn"},
        {"location without a port", "http://10.1.1.1/desc.xml", Desc("", kIgd1, kIp1, "/c"), 0, "http://10.1.1.1",
         kIp1, "10.1.1.1", 80, "/c"},
        {"no gateway device", "http://10.1.1.1/d", Desc("", "Printer:1", kIp1, "/c"), -2},
        {"no WAN device", "http://10.1.1.1/d",
         Desc("", "InternetGatewayDevice:1</deviceType><deviceType>urn:schemas-upnp-org:device:"
                  "WANConnectionDevice:1", kIp1, "/c"), -3},
        {"no WAN connection device", "http://10.1.1.1/d",
         Desc("", "InternetGatewayDevice:1</deviceType><deviceType>urn:schemas-upnp-org:device:WANDevice:1", kIp1,
              "/c"), -4},
        {"no connection service", "http://10.1.1.1/d",
         Desc("", kIgd1, "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c"), -5},
        {"empty control URL", "http://10.1.1.1/d", Desc("", kIgd1, kIp1, ""), -6},
        {"too long a control URL", "http://10.1.1.1/d", Desc("", kIgd1, kIp1, "/" + strLong), -6},
        {"control URL with a bad port", "http://10.1.1.1/d", Desc("", kIgd1, kIp1, "http://10.1.1.1:99999/c"), -9},
        {"control URL of another scheme", "http://10.1.1.1/d", Desc("", kIgd1, kIp1, "https://10.1.1.1/c"), -7},
    };
    for (const Case &c : cases) {
        // What the last success found stays when a description fails.
        ASSERT_EQ(Parse("http://1.2.3.4:1234/x.xml", Desc("", kIgd1, kIp1, "/keep")), 0);
        EXPECT_EQ(Parse(c.pszLocation, c.strAnswer), c.nResult) << c.pszName;
        // The seed parsed just above uses an address, port and path that no row expects. A failing
        // row must still show them, and a passing row cannot pass on leftovers from the seed.
        if (c.nResult != 0) {
            EXPECT_STREQ(g_szUpnpControlIp, "1.2.3.4") << c.pszName;
            EXPECT_STREQ(g_szUpnpControlPath, "/keep") << c.pszName;
            continue;
        }
        EXPECT_STREQ(g_szUpnpBaseUrl, c.pszBase) << c.pszName;
        EXPECT_STREQ(g_szUpnpServiceType, c.pszService) << c.pszName;
        EXPECT_STREQ(g_szUpnpControlIp, c.pszIp) << c.pszName;
        EXPECT_EQ(g_nUpnpControlPort, c.nPort) << c.pszName;
        EXPECT_STREQ(g_szUpnpControlPath, c.pszPath) << c.pszName;
    }
}

// ---------------------------------------------------------------- SSDP answers

TEST(UpnpSsdp, AnswerTable)
{
    // 21 characters of prefix and 250 of path make 271, for the row that expects an overlong
    // location to be refused, not cut to fit.
    const std::string strLong = "http://10.0.0.1:5000/" + std::string(250, 'a');
    struct Case {
        const char *pszName;
        std::string strAnswer;
        const char *pszSender, *pszFilter;
        int nResult;
        const char *pszUrl;
    };
    const Case cases[] = {
        {"valid", "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n", "10.0.0.1",
         nullptr, 0, "http://10.0.0.1:5000/rootDesc.xml"},
        {"header in lower case, blanks around", "HTTP/1.1 200 OK\r\nlocation:   http://10.0.0.1/d.xml  \r\n\r\n",
         "10.0.0.1", nullptr, 0, "http://10.0.0.1/d.xml"},
        {"the LOCATION header, not the first http://",
         "HTTP/1.1 200 OK\r\nOPT: \"http://schemas.upnp.org/upnp/1/0/\"\r\nLOCATION: http://10.0.0.1:5000/d\r\n\r\n",
         "10.0.0.1", nullptr, 0, "http://10.0.0.1:5000/d"},
        {"location of another host", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.9:5000/d\r\n\r\n", "10.0.0.1",
         nullptr, -1, nullptr},
        {"a host name", "HTTP/1.1 200 OK\r\nLOCATION: http://router.lan:5000/d\r\n\r\n", "10.0.0.1", nullptr, -1,
         nullptr},
        {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "10.0.0.1", nullptr, -1, nullptr},
        {"a notification", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d\r\n\r\n", "10.0.0.1", nullptr, -1,
         nullptr},
        {"not 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d\r\n\r\n", "10.0.0.1", nullptr, -1,
         nullptr},
        {"not http", "HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.1/d\r\n\r\n", "10.0.0.1", nullptr, -1, nullptr},
        {"too long", "HTTP/1.1 200 OK\r\nLOCATION: " + strLong + "\r\n\r\n", "10.0.0.1", nullptr, -1, nullptr},
        {"location after the head", "HTTP/1.1 200 OK\r\n\r\nLOCATION: http://10.0.0.1/d\r\n", "10.0.0.1", nullptr,
         -1, nullptr},
        {"filter matches", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/igd.xml\r\n\r\n", "10.0.0.1", "igd",
         0, "http://10.0.0.1:5000/igd.xml"},
        {"filter does not match", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/igd.xml\r\n\r\n", "10.0.0.1",
         "5431", -1, nullptr},
        {"bad port", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:0/d\r\n\r\n", "10.0.0.1", nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
        char szUrl[UPNP_URL_SIZE] = "";
        // The answer goes in with an explicit length, as a datagram would. szUrl is compared only
        // after result 0, since the table promises nothing about it otherwise.
        EXPECT_EQ(upnp_check_ssdp_answer(c.strAnswer.data(), (int)c.strAnswer.size(), c.pszSender, c.pszFilter, szUrl),
                  c.nResult)
            << c.pszName;
        if (c.nResult == 0) {
            EXPECT_STREQ(szUrl, c.pszUrl) << c.pszName;
        }
    }
}

// ---------------------------------------------------------------- HTTP answers

TEST(UpnpHttp, AnswerTable)
{
    const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string strChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *pszName;
        std::string strIn;
        bool bClosed;
        int nResult;
        int nStatus;
        std::string strBody;
    };
    // Three results are possible: 1 for a complete answer, 0 for "read on", -1 for one that can no
    // longer become valid. bClosed tells them apart when the bytes are the same: "hel" of 5 gives
    // 0 while the connection is open and -1 once it is closed. With neither a length nor chunks,
    // the close itself marks the end, so "abc" turns from 0 into 1. In the chunked row 3 bytes and
    // 2 bytes join to "hello", and the ";x=y" after the second size is ignored.
    const Case cases[] = {
        {"length reached", strHead + "hello", false, 1, 200, "hello"},
        {"length not yet", strHead + "hel", false, 0, 0, ""},
        {"closed before the length", strHead + "hel", true, -1, 0, ""},
        {"head not yet", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, 0, ""},
        {"chunked", strChunked + "3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n", false, 1, 200, "hello"},
        {"chunked, trailer", strChunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", false, 1, 200, "hello"},
        {"chunked not yet", strChunked + "5\r\nhel", false, 0, 0, ""},
        {"chunked closed early", strChunked + "5\r\nhello\r\n", true, -1, 0, ""},
        {"chunk size not hex", strChunked + "zz\r\nhello\r\n0\r\n\r\n", false, -1, 0, ""},
        {"no length: to the close", "HTTP/1.0 200 OK\r\n\r\nabc", false, 0, 0, ""},
        {"no length, closed", "HTTP/1.0 200 OK\r\n\r\nabc", true, 1, 200, "abc"},
        {"an error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno", false, 1, 500, "no"},
        {"not HTTP", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, -1, 0, ""},
        {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, -1, 0, ""},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n", false, -1, 0, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, -1, 0, ""},
    };
    for (const Case &c : cases) {
        char szOut[512];
        int nOut = 0, nStatus = 0;
        EXPECT_EQ(upnp_http_answer(c.strIn.data(), (int)c.strIn.size(), c.bClosed, szOut, sizeof szOut, &nOut,
                                   &nStatus),
                  c.nResult)
            << c.pszName;
        // Status and output are checked only for a complete answer; the 0 and -1 rows carry
        // placeholders in those columns.
        if (c.nResult != 1)
            continue;
        EXPECT_EQ(nStatus, c.nStatus) << c.pszName;
        // The output holds the head, a blank line and the body with any chunk framing removed, so
        // the body starts 4 characters after the first "\r\n\r\n". The nOut check below also
        // requires a terminating NUL that is not counted in the length.
        const char *pBody = strstr(szOut, "\r\n\r\n");
        ASSERT_NE(pBody, nullptr);
        EXPECT_EQ(std::string(pBody + 4), c.strBody) << c.pszName;
        EXPECT_EQ(nOut, (int)strlen(szOut)) << c.pszName;
    }
    // An answer longer than the limit fails, however it is framed.
    const std::string strBig = "HTTP/1.0 200 OK\r\n\r\n" + std::string(UPNP_MSG_MAX, 'x');
    // Twice the limit leaves ample room, so the -1 has to come from the limit on the message and
    // not from a full output buffer. The answer is also marked as closed, which would otherwise
    // make it complete.
    std::vector<char> vOut(UPNP_MSG_MAX * 2);
    int nOut, nStatus;
    EXPECT_EQ(upnp_http_answer(strBig.data(), (int)strBig.size(), 1, vOut.data(), (int)vOut.size(), &nOut, &nStatus),
              -1);
}

// ---------------------------------------------------------------- over loopback

// A TCP server on 127.0.0.1 that takes one request per connection (head and
// Content-Length body), records it and answers what the test's function
// gives, as pieces written one after another with a pause between.
class FakeServer {
public:
    using Reply = std::function<std::vector<std::string>(const std::string &)>;
    // Port 0 lets the system choose a free port, and getsockname reads back which one. The socket
    // already listens when the constructor returns, so a client may connect at once even if the
    // thread has not reached accept. The thread is started in the body, not in the initialiser
    // list, because m_mtx and m_vRequests are declared after m_th and would not exist yet.
    explicit FakeServer(Reply f) : m_fReply(std::move(f))
    {
        m_nFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, (struct sockaddr *)&sa, sizeof sa);
        listen(m_nFd, 16);
        socklen_t n = sizeof sa;
        getsockname(m_nFd, (struct sockaddr *)&sa, &n);
        m_nPort = ntohs(sa.sin_port);
        m_th = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        // The order matters: the flag is set first, then shutdown makes a blocked accept fail so
        // that Serve returns, and only after the join is the descriptor closed. Closing it earlier
        // would let its number be reused while Serve could still pass it to accept. The join also
        // waits for a connection that is still being served.
        m_bStop = true;
        shutdown(m_nFd, SHUT_RDWR);
        m_th.join();
        close(m_nFd);
    }
    unsigned short Port() const { return m_nPort; }
    std::vector<std::string> Requests()
    {
        // Returns a copy made under the lock, so a test can index it while the server thread
        // records more.
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_vRequests;
    }
    // Pause before each piece but the first. It is a plain int read by the server thread, so set
    // it before sending the first request.
    int m_nPauseMs = 0;

private:
    void Serve()
    {
        // Connections are served strictly one after another, so the recorded order is the order in
        // which they were accepted.
        while (!m_bStop) {
            const int nFd = accept(m_nFd, nullptr, nullptr);
            if (nFd < 0)
                return;
            std::string s;
            char buf[4096];
            for (;;) {
                const size_t nHead = s.find("\r\n\r\n");
                if (nHead != std::string::npos) {
                    size_t nLen = 0;
                    const size_t k = s.find("Content-Length:");
                    // Only a Content-Length inside the head counts, not the same text in a body.
                    // 15 is the length of "Content-Length:", and strtoul skips the blank after it.
                    // A GET has no such header, so nLen stays 0 and the blank line ends the
                    // request.
                    if (k != std::string::npos && k < nHead)
                        nLen = strtoul(s.c_str() + k + 15, nullptr, 10);
                    // The 4 is the blank line's "\r\n\r\n". With the head ending at 200 and a
                    // length of 400, reading goes on until 604 bytes are there, however TCP has
                    // split them.
                    if (s.size() >= nHead + 4 + nLen)
                        break;
                }
                const ssize_t n = recv(nFd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                s.append(buf, (size_t)n);
            }
            {
                // Recorded before any answer is sent: once a client call has read its answer, the
                // test is sure to find the request in Requests().
                std::lock_guard<std::mutex> lk(m_mtx);
                m_vRequests.push_back(s);
            }
            bool bFirst = true;
            for (const std::string &strPiece : m_fReply(s)) {
                if (!bFirst && m_nPauseMs > 0) {
                    struct timespec ts = {m_nPauseMs / 1000, (long)(m_nPauseMs % 1000) * 1000000L};
                    nanosleep(&ts, nullptr); // the answer arrives in slow pieces
                }
                bFirst = false;
                // A client may give up before the whole answer is sent, for instance on one that
                // is too long. Without MSG_NOSIGNAL the resulting SIGPIPE would end the test
                // process.
                send(nFd, strPiece.data(), strPiece.size(), MSG_NOSIGNAL);
            }
            // For answers without a Content-Length this close is what marks the end of the body.
            close(nFd);
        }
    }
    Reply m_fReply;
    int m_nFd = -1;
    unsigned short m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_th;
    std::mutex m_mtx;
    std::vector<std::string> m_vRequests;
};

std::string Ok(const std::string &strBody)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(strBody.size()) +
           "\r\n\r\n" + strBody;
}

TEST(UpnpLoopback, NotInitialisedFirst)
{
    // Later loopback tests set this flag to 1 and leave it so. This test has to stay defined ahead
    // of them, and running the tests shuffled would break it.
    ASSERT_EQ(g_bUpnpInitSuccess, 0); // this test runs first in its binary
    EXPECT_EQ(upnp_add_portmap("TCP", "10.0.0.2", "x", 554, 1554), -1);
    EXPECT_EQ(upnp_del_portmap("TCP", 1554), -1);
    EXPECT_EQ(upnp_query_portmap(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(upnp_find_portmap("TCP", 1554), -1);
    // Returns the number of mappings deleted, so an uninitialised client gives 0 here and not the
    // -1 of the calls above.
    EXPECT_EQ(upnp_del_ip("10.0.0.2"), 0);
}

TEST(UpnpLoopback, DescriptionInSlowPiecesReadWhole)
{
    const std::string strAnswer = Ok(Desc("", kIgd2, kIp2, "/ctl/IPConn"));
    FakeServer srv([&](const std::string &) {
        std::vector<std::string> v;
        // Rounding the piece size up keeps the answer to four pieces: 1001 bytes go out as 251,
        // 251, 251 and 248, where 250 would leave a fifth piece of one byte. With three pauses of
        // 300 ms the answer takes about 0.9 s, so a reader that took one recv for the whole answer
        // would fail.
        for (size_t i = 0; i < strAnswer.size(); i += strAnswer.size() / 4 + 1)
            v.push_back(strAnswer.substr(i, strAnswer.size() / 4 + 1));
        return v;
    });
    srv.m_nPauseMs = 300;
    snprintf(g_szUpnpDescribeIp, sizeof g_szUpnpDescribeIp, "127.0.0.1");
    g_nUpnpDescribePort = srv.Port();
    snprintf(g_szUpnpDescribeFile, sizeof g_szUpnpDescribeFile, "/rootDesc.xml");
    // Needed for the parse at the end of the test: this description has no URLBase, so the base
    // comes from this location.
    snprintf(g_szUpnpDescribeUrl, sizeof g_szUpnpDescribeUrl, "http://127.0.0.1:%u/rootDesc.xml", (unsigned int)srv.Port());
    ASSERT_EQ(get_description(), 0);
    // The HTTP head is kept along with the XML, which is the form parser_description gets in the
    // table test too.
    EXPECT_EQ(std::string(g_szUpnpDescribeFileCont), strAnswer);
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0], "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) +
                                     "\r\n\r\n");
    EXPECT_EQ(parser_description(), 0);
    EXPECT_STREQ(g_szUpnpControlPath, "/ctl/IPConn");
}

TEST(UpnpLoopback, DescriptionAnswersThatFail)
{
    const std::vector<std::vector<std::string>> answers = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},                 // closed early
        {"HTTP/1.0 200 OK\r\n\r\n" + std::string(UPNP_MSG_MAX + 10, 'x')},        // too long: not cut
        {"garbage\r\n\r\n"},
    };
    for (const auto &a : answers) {
        // A new server for each row, on its own port. The lambda holds a reference to the row,
        // which outlives the server because srv is destroyed at the end of each pass.
        FakeServer srv([&](const std::string &) { return a; });
        snprintf(g_szUpnpDescribeIp, sizeof g_szUpnpDescribeIp, "127.0.0.1");
        g_nUpnpDescribePort = srv.Port();
        EXPECT_EQ(get_description(), -3) << a[0].substr(0, 40);
    }
    // A failed connection gives -1, distinct from the -3 for a router that answered with something
    // unusable.
    g_nUpnpDescribePort = 1; // nothing listens there
    EXPECT_EQ(get_description(), -1);
}

// The router side of add, delete, walk and find, on a control URL of ours.
TEST(UpnpLoopback, SoapRequestsAndTheWalk)
{
    struct Entry {
        const char *pszProto;
        int nWan, nLocal;
        const char *pszClient;
    };
    const Entry entries[] = {{"TCP", 1554, 554, "10.0.0.2"}, {"UDP", 1554, 554, "10.0.0.2"},
                             {"UDP", 2000, 20, "10.0.0.3"}};
    // Plays the router. A request with a mapping index is a step of the walk and gets that entry;
    // add and delete carry no index and get a bare success. The answers come from a fixed table,
    // so a deletion does not change what a later walk finds.
    FakeServer srv([&](const std::string &strReq) -> std::vector<std::string> {
        const size_t k = strReq.find("<NewPortMappingIndex>");
        if (k == std::string::npos)
            return {Ok("<s:Envelope><s:Body><u:Response/></s:Body></s:Envelope>")};
        // 21 is the length of "<NewPortMappingIndex>", so atoi starts right at the number.
        const int n = atoi(strReq.c_str() + k + 21);
        // An error status for the first index past the table is how the walk learns that it has
        // reached the end.
        if (n >= 3)
            return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
        char sz[512];
        snprintf(sz, sizeof sz,
                 "<s:Envelope><s:Body><u:GetGenericPortMappingEntryResponse><NewRemoteHost></NewRemoteHost>"
                 "<NewExternalPort>%d</NewExternalPort><NewProtocol>%s</NewProtocol><NewInternalPort>%d"
                 "</NewInternalPort><NewInternalClient>%s</NewInternalClient></u:GetGenericPortMappingEntryResponse>"
                 "</s:Body></s:Envelope>",
                 entries[n].nWan, entries[n].pszProto, entries[n].nLocal, entries[n].pszClient);
        // Chunked, in two chunks, as some routers send it.
        const std::string strBody = sz;
        // Chunk sizes are in hex: "10" announces the first 16 bytes and szLen the rest, so a body
        // of 300 leaves 284, written as 11c. The cut after 16 bytes falls inside the "<s:Body>"
        // tag, so the entry can be read only after the chunks are joined.
        char szLen[16];
        snprintf(szLen, sizeof szLen, "%zx", strBody.size() - 16);
        return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "10\r\n" + strBody.substr(0, 16) + "\r\n",
                std::string(szLen) + "\r\n" + strBody.substr(16) + "\r\n0\r\n\r\n"};
    });
    // Stands in for a finished search, with the control address pointing at the fake router. The
    // PPP service type is used so that the checks below show the requests carry the configured
    // type and not a fixed WANIPConnection.
    g_bUpnpInitSuccess = 1;
    snprintf(g_szUpnpControlIp, sizeof g_szUpnpControlIp, "127.0.0.1");
    g_nUpnpControlPort = srv.Port();
    snprintf(g_szUpnpControlPath, sizeof g_szUpnpControlPath, "/ctl/IPConn");
    snprintf(g_szUpnpServiceType, sizeof g_szUpnpServiceType, "%s", kPpp1);

    // The local port comes before the external one in the arguments. A null client address has to
    // be filled in by the call, and the tag holds all three kinds of character that the checks
    // expect to see escaped in the XML.
    ASSERT_EQ(upnp_add_portmap("TCP", nullptr, "<cam&1>", 554, 1554), 0);
    const std::string strAdd = srv.Requests().back();
    EXPECT_EQ(strAdd.compare(0, 28, "POST /ctl/IPConn HTTP/1.1\r\nH"), 0);
    EXPECT_NE(strAdd.find("SOAPACTION:\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping\"\r\n"),
              std::string::npos);
    EXPECT_NE(strAdd.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"),
              std::string::npos);
    EXPECT_NE(strAdd.find("<NewInternalClient>127.0.0.1</NewInternalClient>"), std::string::npos);
    EXPECT_NE(strAdd.find("<NewPortMappingDescription>IPCam(&lt;cam&amp;1&gt;)</NewPortMappingDescription>"),
              std::string::npos);
    EXPECT_NE(strAdd.find("<NewExternalPort>1554</NewExternalPort>\r\n<NewProtocol>TCP</NewProtocol>\r\n"
                          "<NewInternalPort>554</NewInternalPort>"),
              std::string::npos);
    // The announced length must equal the bytes after the blank line. The expected text includes
    // the blank that the client writes between the number and the line end.
    const size_t nBody = strAdd.find("\r\n\r\n") + 4;
    EXPECT_NE(strAdd.find("Content-Length: " + std::to_string(strAdd.size() - nBody) + " \r\n"), std::string::npos);

    // A tag longer than 31 characters is cut.
    ASSERT_EQ(upnp_add_portmap("UDP", "10.0.0.7", std::string(40, 't').c_str(), 1, 2), 0);
    EXPECT_NE(srv.Requests().back().find("IPCam(" + std::string(31, 't') + ")"), std::string::npos);

    ASSERT_EQ(upnp_del_portmap("UDP", 2000), 0);
    EXPECT_NE(srv.Requests().back().find("#DeletePortMapping\""), std::string::npos);

    unsigned short *pProto, *pLocal, *pWan;
    uint32_t *pAddr;
    const size_t nBefore = srv.Requests().size();
    // Returns the number of entries and hands back parallel arrays, where index i of each
    // describes the same mapping. In pProto 1 is TCP and 0 is UDP; pAddr is in network byte order,
    // as inet_addr gives it.
    ASSERT_EQ(upnp_query_portmap(&pProto, &pLocal, &pWan, &pAddr), 3);
    EXPECT_EQ(srv.Requests().size() - nBefore, 4u); // indexes 0 to 3
    EXPECT_EQ(pProto[0], 1);
    EXPECT_EQ(pProto[2], 0);
    EXPECT_EQ(pWan[2], 2000);
    EXPECT_EQ(pLocal[0], 554);
    EXPECT_EQ(pAddr[2], inet_addr("10.0.0.3"));

    // Protocol and external port must both match: port 2000 exists only for UDP, so asking for it
    // under TCP gives -2.
    EXPECT_EQ(upnp_find_portmap("TCP", 1554), 0);
    EXPECT_EQ(upnp_find_portmap("TCP", 2000), -2);
    EXPECT_EQ(upnp_find_portmap("UDP", 2000), 0);
    EXPECT_EQ(upnp_find_portmap("tcp", 2000), 0); // anything but "TCP" means UDP

    const size_t nWalk = srv.Requests().size();
    // Two of the three entries belong to 10.0.0.2. The walk takes four requests, the last being
    // the refused index 3, and the two deletions make six. They come after the whole walk and in
    // table order, TCP before UDP.
    EXPECT_EQ(upnp_del_ip("10.0.0.2"), 2);
    const auto v = srv.Requests();
    ASSERT_EQ(v.size() - nWalk, 6u); // the walk, then two deletions
    EXPECT_NE(v[v.size() - 2].find("<NewExternalPort>1554</NewExternalPort>\r\n<NewProtocol>TCP"), std::string::npos);
    EXPECT_NE(v[v.size() - 1].find("<NewExternalPort>1554</NewExternalPort>\r\n<NewProtocol>UDP"), std::string::npos);

    // The time limit ends requests at once.
    upnp_set_time_limit(-1);
    EXPECT_EQ(upnp_del_portmap("TCP", 1), -2);
    // 0 lifts the limit again. The limit outlives the call that set it, so leaving it at -1 would
    // also fail the requests of later tests.
    upnp_set_time_limit(0);
    EXPECT_EQ(upnp_del_portmap("TCP", 1), 0);
}

TEST(UpnpLoopback, RouterThatRefusesOrIsGone)
{
    FakeServer srv([](const std::string &) -> std::vector<std::string> {
        return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
    });
    g_bUpnpInitSuccess = 1;
    snprintf(g_szUpnpControlIp, sizeof g_szUpnpControlIp, "127.0.0.1");
    g_nUpnpControlPort = srv.Port();
    // -4 means the router answered but refused; -2 further down means that no connection could be
    // made.
    EXPECT_EQ(upnp_add_portmap("TCP", "10.0.0.2", "x", 554, 1554), -4);
    // A refusal of index 0 looks the same as the end of the list, so the result is 0 entries and
    // not an error. Null is accepted for outputs the caller does not want.
    EXPECT_EQ(upnp_query_portmap(nullptr, nullptr, nullptr, nullptr), 0);
    g_nUpnpControlPort = 1;
    EXPECT_EQ(upnp_add_portmap("TCP", "10.0.0.2", "x", 554, 1554), -2);
}

TEST(UpnpHelpers, GetInString)
{
    EXPECT_STREQ(get_in_string("a<x>1</x>b", "<x>", "</x>"), "1");
    // Empty content gives null just as a missing tag does, so callers cannot tell the two apart.
    // The end tag is looked for only after the start tag, which is why the next row finds nothing.
    EXPECT_EQ(get_in_string("a<x></x>b", "<x>", "</x>"), nullptr);
    EXPECT_EQ(get_in_string("</x>a<x>1", "<x>", "</x>"), nullptr);
    EXPECT_EQ(get_in_string("a<x>1", "<x>", "</x>"), nullptr);
    char szHost[UPNP_URL_SIZE], szPath[UPNP_URL_SIZE];
    unsigned short nPort = 0;
    EXPECT_EQ(upnp_split_url("http://10.0.0.1/a/b", szHost, &nPort, szPath), 0);
    EXPECT_EQ(nPort, 80);
    EXPECT_STREQ(szPath, "/a/b");
    // A URL without a path yields "/", so the result can go straight into a request line. A
    // missing port becomes 80, while 65536, one more than an unsigned short can hold, is refused
    // and not wrapped to 0.
    EXPECT_EQ(upnp_split_url("http://10.0.0.1:5000", szHost, &nPort, szPath), 0);
    EXPECT_STREQ(szPath, "/");
    EXPECT_EQ(upnp_split_url("http://10.0.0.1:65536/", szHost, &nPort, szPath), -1);
    EXPECT_EQ(upnp_split_url("ftp://10.0.0.1/", szHost, &nPort, szPath), -1);
}

} // namespace
