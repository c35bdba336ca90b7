/*
 * Exercises the allocator that hands out RTP/RTCP port pairs, each named by its even RTP port with
 * the RTCP port one above. A table of short step scripts covers the bookkeeping alone, and further
 * tests read the free-pair bitmap, the retry of bad pairs and the messages on stdout. The last two
 * tests open real sockets, so they first ask the kernel for a port and build a small range around
 * it. An allocation result of 0 means no pair throughout, and each manager goes from init to
 * uninit within its test.
 */
#include "rtp/portmgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Steps: "A<n>" allocation must give n (A0: none free), "F<n>" frees n,
// "B<n>" marks n bad, "N<k>@<n>" k allocations giving n, n + 2, ...
struct AllocCase {
    const char *pszName;
    // nEnd is the last RTP port that may be given out, so its RTCP partner can lie one past it.
    unsigned short nStart, nEnd;
    const char *pszSteps;
};

// Pair counts are (end - start) / 2 + 1 for an even start: 1000 to 1062 gives 32 pairs, which fill
// one 32-bit word, and 1064 adds a 33rd in a second word. In the bad-pair row F2000 changes
// nothing, so the next allocation is 2004, while F2002 does bring 2002 back.
const AllocCase kCases[] = {
    {"defaults, reuse lowest first", 50000, 52000, "A50000 A50002 A50004 F50002 A50002 A50006"},
    {"odd and out-of-range frees ignored", 50000, 52000, "A50000 F50001 F52002 F49998 A50002 F50000 A50000"},
    {"odd start treated as even", 50001, 52000, "A50000 A50002"},
    {"top of the 16-bit range", 65530, 65535, "A65530 A65532 A65534 A0 F65532 A65532 A0"},
    {"one pair", 1000, 1001, "A1000 A0 F1000 A1000 A0"},
    {"exactly one word", 1000, 1062, "N32@1000 A0 F1030 A1030"},
    {"crossing a word", 1000, 1064, "N33@1000 A0 F1064 F1000 A1000 A1064"},
    {"bad pair skipped, free of it ignored", 2000, 2010, "A2000 B2000 A2002 F2000 A2004 F2002 A2002"},
};

void RunSteps(PortMgr *pMgr, const char *pszSteps)
{
    std::istringstream in(pszSteps);
    std::string strStep;
    while (in >> strStep) {
        SCOPED_TRACE(strStep);
        // atoi stops at the first non-digit, so "N32@1000" yields the count 32 here and the first
        // port is read after the '@'.
        int n = atoi(strStep.c_str() + 1);
        switch (strStep[0]) {
        case 'A':
            EXPECT_EQ(PortMgrAlloc(pMgr), n);
            break;
        case 'F':
            PortMgrFree(pMgr, n);
            break;
        case 'B':
            PortMgrMarkBad(pMgr, n);
            break;
        case 'N': {
            int nFirst = atoi(strchr(strStep.c_str(), '@') + 1);
            // A failed ASSERT returns from RunSteps only: the rest of this script is dropped, but
            // the table goes on with its next case.
            for (int i = 0; i < n; i++)
                ASSERT_EQ(PortMgrAlloc(pMgr), nFirst + 2 * i);
            break;
        }
        }
    }
}

TEST(PortMgr, AllocationTable)
{
    // GoogleTest allows one stdout capture at a time, so a single one spans the whole table and
    // RunSteps can't start its own.
    testing::internal::CaptureStdout();
    for (const AllocCase &c : kCases) {
        SCOPED_TRACE(c.pszName);
        PortMgr mgr = {};
        ASSERT_EQ(PortMgrInit(&mgr, c.nStart, c.nEnd), 1);
        RunSteps(&mgr, c.pszSteps);
        PortMgrUninit(&mgr);
    }
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("FULL! PortManager can not allocate new pair port!\r\n"), std::string::npos);
}

TEST(PortMgr, DefaultRangeHolds1001PairsAndRefusesBadRanges)
{
    PortMgr mgr = {};
    ASSERT_EQ(PortMgrInit(&mgr, 50000, 52000), 1);
    // 1001 pairs need 31 full words (992 pairs) and a 32nd holding the last 9.
    EXPECT_EQ(mgr.m_nWords, 32);
    int nLast = 0;
    for (int i = 0; i < 1001; i++) {
        int nPort = PortMgrAlloc(&mgr);
        ASSERT_EQ(nPort, 50000 + 2 * i);
        nLast = nPort;
    }
    EXPECT_EQ(nLast, 52000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PortMgrAlloc(&mgr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FULL! PortManager can not allocate new pair port!\r\n");
    PortMgrUninit(&mgr);
    PortMgrUninit(&mgr);  // twice is harmless
    EXPECT_EQ(PortMgrAlloc(&mgr), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(PortMgrInit(nullptr, 50000, 52000), 0);
    EXPECT_EQ(PortMgrInit(&mgr, 52002, 52000), 0);
    EXPECT_EQ(PortMgrInit(&mgr, 1, 100), 0);  // port 0 would read as "none"
    testing::internal::GetCapturedStdout();
}

TEST(PortMgr, DumpAndTrace)
{
    PortMgr mgr = {};
    ASSERT_EQ(PortMgrInit(&mgr, 1000, 1000 + 2 * 100), 1);  // 101 pairs: 4 words
    testing::internal::CaptureStdout();
    PortMgrDump(&mgr);
    // A set bit is a free pair. 101 pairs are three full words and 5 bits more, hence 1f in the
    // last; taking the lowest pair clears bit 0 and turns the first word into fffffffe below.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00000=[ffffffff]\t00001=[ffffffff]\t00002=[ffffffff]\t00003=[1f]\t\r\n");
    EXPECT_EQ(mgr.m_bTrace, 0);
    mgr.m_bTrace = 1;
    testing::internal::CaptureStdout();
    PortMgrAlloc(&mgr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00000=[fffffffe]\t00001=[ffffffff]\t00002=[ffffffff]\t00003=[1f]\t\r\n");
    PortMgrUninit(&mgr);
}

TEST(PortMgr, BadPairReturnsAfterItsTime)
{
    PortMgr mgr = {};
    ASSERT_EQ(PortMgrInit(&mgr, 3000, 3004), 1);
    EXPECT_EQ(mgr.m_nBadRetryMs, PORTMGR_BAD_RETRY_MS);
    EXPECT_EQ(PortMgrAlloc(&mgr), 3000);
    PortMgrMarkBad(&mgr, 3000);
    EXPECT_EQ(PortMgrAlloc(&mgr), 3002);
    // The delay is shortened after the pair was marked and must still apply to it, which spares
    // the test the default wait.
    mgr.m_nBadRetryMs = 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(PortMgrAlloc(&mgr), 3000);  // tried again, lowest first
    EXPECT_EQ(PortMgrAlloc(&mgr), 3004);
    PortMgrUninit(&mgr);
}

int LocalPort(int fd)
{
    struct sockaddr_in sa;
    socklen_t n = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &n) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

// A socket bound by the kernel to a free port of the wanted parity.
int HoldPort(int nParity, int *pnPort)
{
    // Sockets of the wrong parity stay open until the search ends, or the kernel could offer the
    // same port again.
    std::vector<int> spare;
    int fd = -1;
    for (int i = 0; i < 64 && fd < 0; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        // The zeroed address asks for any free port on all interfaces.
        if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
            if (s >= 0)
                close(s);
            continue;
        }
        if ((LocalPort(s) & 1) == nParity) {
            fd = s;
            *pnPort = LocalPort(s);
        } else {
            spare.push_back(s);
        }
    }
    for (int s : spare)
        close(s);
    return fd;
}

TEST(PortMgr, AllocBoundSkipsAPortHeldElsewhere)
{
    for (int nParity : {0, 1}) {  // the RTP port held, then the RTCP port
        SCOPED_TRACE(nParity ? "RTCP port held" : "RTP port held");
        int nHeld = 0;
        int fdHolder = HoldPort(nParity, &nHeld);
        ASSERT_GE(fdHolder, 0);
        // Clearing the low bit gives the pair's RTP port: 40001 held as RTCP belongs to pair
        // 40000.
        int nBase = nHeld & ~1;
        // The range's last RTCP port is nBase + 13, which must not pass 65535. A port too near the
        // top skips this parity.
        if (nBase + 12 > 65534) {
            close(fdHolder);
            continue;
        }
        PortMgr mgr = {};
        // The held pair is the lowest of seven, so the allocator has to meet it first.
        ASSERT_EQ(PortMgrInit(&mgr, (unsigned short)nBase, (unsigned short)(nBase + 12)), 1);
        int fdRtp = -1, fdRtcp = -1;
        testing::internal::CaptureStdout();
        int nPort = PortMgrAllocBound(&mgr, htonl(INADDR_ANY), &fdRtp, &fdRtcp);
        std::string strOut = testing::internal::GetCapturedStdout();
        // Not pinned to nBase + 2, because other programs may hold ports in this range too.
        ASSERT_GT(nPort, nBase) << strOut;
        EXPECT_NE(strOut.find("is in use, skipped"), std::string::npos);
        EXPECT_EQ(nPort % 2, 0);
        EXPECT_EQ(LocalPort(fdRtp), nPort);
        EXPECT_EQ(LocalPort(fdRtcp), nPort + 1);
        for (int fd : {fdRtp, fdRtcp}) {
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        }
        int nBuf = 0;
        socklen_t nOpt = sizeof nBuf;
        getsockopt(fdRtp, SOL_SOCKET, SO_SNDBUF, &nBuf, &nOpt);
        // Linux reports twice the size that was requested, so a request of 81920 reads back as
        // 163840.
        EXPECT_GE(nBuf, 163840);

        // The socket really receives on its port.
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons((uint16_t)(nPort + 1));
        ASSERT_EQ(sendto(fdHolder, "rtcp", 4, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 4);
        char buf[8];
        ssize_t n = -1;
        // The socket is non-blocking, so the datagram is polled for, up to about a second.
        for (int i = 0; i < 200 && n < 0; i++) {
            n = recv(fdRtcp, buf, sizeof buf, 0);
            if (n < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(n, 4);

        // The held pair stays out of use; the bound pair is ours until freed.
        int nNext = PortMgrAlloc(&mgr);
        EXPECT_NE(nNext, nBase);
        EXPECT_NE(nNext, nPort);
        PortMgrFree(&mgr, nPort);
        PortMgrFree(&mgr, nBase);  // ignored: bad
        // nBase is lower and would come out first if freeing it had worked.
        EXPECT_EQ(PortMgrAlloc(&mgr), nPort);
        // PortMgrFree got only a port number; the descriptors are the caller's to close.
        close(fdRtp);
        close(fdRtcp);
        PortMgrUninit(&mgr);

        // A range of nothing but the held pair: no pair at all.
        ASSERT_EQ(PortMgrInit(&mgr, (unsigned short)nBase, (unsigned short)nBase), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(PortMgrAllocBound(&mgr, htonl(INADDR_ANY), &fdRtp, &fdRtcp), 0);
        testing::internal::GetCapturedStdout();
        // Both variables still held the numbers closed above, so -1 shows that the failing call
        // resets them.
        EXPECT_EQ(fdRtp, -1);
        EXPECT_EQ(fdRtcp, -1);
        PortMgrUninit(&mgr);
        // The holder stays open until here because both ranges rely on its port being taken.
        close(fdHolder);
    }
}

TEST(PortMgr, AllocBoundGivesThePairBackOnOtherErrors)
{
    int nHeld = 0;
    int fdHolder = HoldPort(0, &nHeld);  // only to find a free region
    ASSERT_GE(fdHolder, 0);
    close(fdHolder);
    PortMgr mgr = {};
    ASSERT_EQ(PortMgrInit(&mgr, (unsigned short)nHeld, (unsigned short)(nHeld + 4)), 1);
    // Starting from 0 rather than -1 proves that the call writes both descriptors.
    int fdRtp = 0, fdRtcp = 0;
    testing::internal::CaptureStdout();
    // 192.0.2.1 is no address of this host: the bind fails for every pair alike.
    EXPECT_EQ(PortMgrAllocBound(&mgr, inet_addr("192.0.2.1"), &fdRtp, &fdRtcp), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("can not bind"), std::string::npos) << strOut;
    EXPECT_EQ(fdRtp, -1);
    EXPECT_EQ(fdRtcp, -1);
    // The lowest pair comes out again at once, which a pair marked bad would not.
    EXPECT_EQ(PortMgrAlloc(&mgr), nHeld);  // not marked bad
    PortMgrUninit(&mgr);
}

}  // namespace
