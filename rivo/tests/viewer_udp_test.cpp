// A UDP viewer's out queue leaves as datagrams that are exactly the RTP
// packets behind the shared frames' interleave prefix, one each, in order,
// whatever runs of equal sizes (sent segmented) the queue holds; a socket that
// refuses segmented sends gets its datagrams one each, and only that one;
// sender reports go out at the first flush after their period, and the
// viewer's receiver reports, read then, count from when they arrived.
#include "media/playback.h"
#include "rtp/rtcp.h"
#include "server/server.h"
#include "server/sessioninput.h"
#include "sys/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace {

int BoundUdp(struct sockaddr_in *pAddr)
{
    int nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(pAddr, 0, sizeof *pAddr);
    pAddr->sin_family = AF_INET;
    pAddr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof *pAddr;
    if (nSocket < 0 || bind(nSocket, reinterpret_cast<struct sockaddr *>(pAddr), sizeof *pAddr) != 0 ||
        getsockname(nSocket, reinterpret_cast<struct sockaddr *>(pAddr), &nLen) != 0)
        return -1;
    int nBuf = 4 << 20;
    setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof nBuf);
    struct timeval tv = {2, 0}; // a lost datagram fails the test, it does not hang it
    setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return nSocket;
}

// An interleaved frame of nRtp RTP bytes: payload type 96 (video) or 0
// (audio), sequence number uSeq, filled with a pattern of uSeq.
DataBlock *Frame(int nPt, uint16_t uSeq, size_t nRtp)
{
    std::vector<unsigned char> a(4 + nRtp);
    a[0] = '$';
    a[1] = (unsigned char)(nPt == 96 ? 0 : 2);
    a[2] = (unsigned char)(nRtp >> 8);
    a[3] = (unsigned char)nRtp;
    a[4] = 0x80;
    a[5] = (unsigned char)nPt;
    a[6] = (unsigned char)(uSeq >> 8);
    a[7] = (unsigned char)uSeq;
    for (size_t i = 16; i < a.size(); i++)
        a[i] = (unsigned char)(uSeq + i);
    return MakeDataBlock(a.data(), a.size(), 1, nPt == 96, 0);
}

TEST(ViewerUdp, DatagramsAreThePacketsBehindThePrefix)
{
    struct Case {
        const char *pszName;
        std::vector<std::pair<int, size_t>> packets; // payload type, RTP bytes
    };
    std::vector<std::pair<int, size_t>> aLong;
    for (int i = 0; i < 150; i++) // more than one batch and one segmented send
        aLong.push_back({96, i % 50 == 49 ? 300 : 1400});
    const Case aCases[] = {
        {"one", {{96, 1400}}},
        {"frame with a short tail", {{96, 1400}, {96, 1400}, {96, 1400}, {96, 612}}},
        {"audio between fragments", {{96, 1400}, {96, 1400}, {0, 160}, {96, 1400}, {96, 90}, {0, 160}}},
        {"growing sizes", {{96, 100}, {96, 200}, {96, 300}, {96, 300}}},
        {"long", aLong},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        struct sockaddr_in peerVideo, peerAudio, local;
        int nVideo = BoundUdp(&peerVideo), nAudio = BoundUdp(&peerAudio), nSend = BoundUdp(&local);
        ASSERT_GE(nVideo, 0);
        ASSERT_GE(nAudio, 0);
        ASSERT_GE(nSend, 0);
        RtspPort portV = {}, portA = {};
        portV.nSocket = portA.nSocket = nSend;
        portV.nKind = portA.nKind = PORT_UDP;
        portV.remote = peerVideo;
        portA.remote = peerAudio;
        Program program = {};
        program.bLive = 1;
        RtspSession session = {};
        session.nState = STATE_PLAYING;
        session.nTracks = 2;
        session.aTracks[0] = {};
        session.aTracks[0].bSetup = 1;
        session.aTracks[0].nPayloadType = 96;
        session.aTracks[0].pRtpPort = &portV;
        session.aTracks[1].bSetup = 1;
        session.aTracks[1].nPayloadType = 0;
        session.aTracks[1].pRtpPort = &portA;
        ProgramViewer viewer = {};
        viewer.pSession = &session;
        viewer.pProgram = &program;
        std::vector<DataBlock *> blocks;
        for (size_t i = 0; i < c.packets.size(); i++) {
            blocks.push_back(Frame(c.packets[i].first, (uint16_t)i, c.packets[i].second));
            DataBlockAddRef(blocks.back());
            ASSERT_TRUE(OutQueuePush(&session.outq, blocks.back()));
        }
        ASSERT_EQ(1, ViewerFlush(&viewer, 1));
        EXPECT_EQ(0u, session.outq.nItems);
        EXPECT_EQ(c.packets.size(), (size_t)(session.aTracks[0].nPacketsSent + session.aTracks[1].nPacketsSent));
        for (int nPt : {96, 0}) {
            for (size_t i = 0; i < blocks.size(); i++) {
                if (c.packets[i].first != nPt)
                    continue;
                unsigned char aBuf[2048];
                ssize_t n = recv(nPt == 96 ? nVideo : nAudio, aBuf, sizeof aBuf, 0);
                ASSERT_EQ((ssize_t)c.packets[i].second, n) << "packet " << i;
                EXPECT_EQ(0, memcmp(DataBlockBytes(blocks[i]) + 4, aBuf, (size_t)n)) << "packet " << i;
            }
        }
        for (DataBlock *p : blocks)
            DataBlockRelease(p);
        OutQueueFree(&session.outq);
        close(nVideo);
        close(nAudio);
        close(nSend);
    }
}

// A playing UDP viewer of one video track (payload type 96) whose datagrams
// leave from nSend to pTo.
struct OneTrackViewer {
    RtspPort port = {};
    Program program = {};
    RtspSession session = {};
    ProgramViewer viewer = {};

    OneTrackViewer(int nSend, const struct sockaddr_in &to)
    {
        port.nSocket = nSend;
        port.nKind = PORT_UDP;
        port.remote = to;
        program.bLive = 1;
        session.nState = STATE_PLAYING;
        session.nTracks = 1;
        session.aTracks[0].bSetup = 1;
        session.aTracks[0].nPayloadType = 96;
        session.aTracks[0].pRtpPort = &port;
        viewer.pSession = &session;
        viewer.pProgram = &program;
    }
    ~OneTrackViewer() { OutQueueFree(&session.outq); }
};

// One read; its UDP_GRO segment size (0: a plain datagram) and length.
ssize_t ReadCoalesced(int nSocket, unsigned char *pBuf, size_t nSize, int *pnSegment)
{
    union {
        char aBuf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    struct iovec iov = {pBuf, nSize};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.aBuf;
    msg.msg_controllen = sizeof ctl.aBuf;
    ssize_t n = recvmsg(nSocket, &msg, 0);
    *pnSegment = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            uint16_t u = 0;
            memcpy(&u, CMSG_DATA(c), sizeof u);
            *pnSegment = u;
        }
    }
    return n;
}

TEST(ViewerUdp, ASocketThatRefusesSegmentsSendsOneDatagramEachAndOnlyItself)
{
    // A sender without UDP checksums cannot segment (the kernel refuses
    // UDP_SEGMENT); the receivers take segment trains whole (UDP_GRO), so a
    // segmented send shows as one read.
    struct sockaddr_in peerA, peerB, localA, localB;
    int nPeerA = BoundUdp(&peerA), nPeerB = BoundUdp(&peerB);
    int nSendA = BoundUdp(&localA), nSendB = BoundUdp(&localB);
    ASSERT_GE(nPeerA, 0);
    ASSERT_GE(nPeerB, 0);
    ASSERT_GE(nSendA, 0);
    ASSERT_GE(nSendB, 0);
    int nOne = 1;
    ASSERT_EQ(0, setsockopt(nSendA, SOL_SOCKET, SO_NO_CHECK, &nOne, sizeof nOne));
    ASSERT_EQ(0, setsockopt(nPeerA, SOL_UDP, UDP_GRO, &nOne, sizeof nOne));
    ASSERT_EQ(0, setsockopt(nPeerB, SOL_UDP, UDP_GRO, &nOne, sizeof nOne));
    OneTrackViewer a(nSendA, peerA), b(nSendB, peerB);

    // Two frames: fragments of 1400 bytes with a shorter tail.
    const size_t aSizes[] = {1400, 1400, 1400, 700, 1400, 1400, 333};
    std::vector<DataBlock *> blocks;
    for (size_t i = 0; i < sizeof aSizes / sizeof aSizes[0]; i++)
        blocks.push_back(Frame(96, (uint16_t)(100 + i), aSizes[i]));
    for (int nRound = 0; nRound < 2; nRound++) { // the refusal is remembered
        SCOPED_TRACE(nRound);
        for (OneTrackViewer *v : {&a, &b}) {
            for (DataBlock *p : blocks) {
                DataBlockAddRef(p);
                ASSERT_TRUE(OutQueuePush(&v->session.outq, p));
            }
            ASSERT_EQ(1, ViewerFlush(&v->viewer, 1));
            EXPECT_EQ(0u, v->session.outq.nItems);
        }
        EXPECT_TRUE(a.port.uFlags & PORT_NO_SEGMENT);
        EXPECT_FALSE(b.port.uFlags & PORT_NO_SEGMENT);

        // A: every packet a datagram of its own, whole and in order.
        for (size_t i = 0; i < blocks.size(); i++) {
            unsigned char aBuf[65536];
            int nSeg = -1;
            ssize_t n = ReadCoalesced(nPeerA, aBuf, sizeof aBuf, &nSeg);
            ASSERT_EQ((ssize_t)aSizes[i], n) << "packet " << i;
            EXPECT_EQ(0, nSeg) << "packet " << i;
            EXPECT_EQ(0, memcmp(DataBlockBytes(blocks[i]) + 4, aBuf, (size_t)n)) << "packet " << i;
        }
        // B: one segmented send per frame, the packets back to back.
        size_t nPacket = 0;
        for (size_t nFrameEnd : {4u, 7u}) {
            unsigned char aBuf[65536];
            int nSeg = -1;
            ssize_t n = ReadCoalesced(nPeerB, aBuf, sizeof aBuf, &nSeg);
            EXPECT_EQ(1400, nSeg);
            size_t nAt = 0;
            for (; nPacket < nFrameEnd; nPacket++) {
                ASSERT_LE(nAt + aSizes[nPacket], (size_t)n) << "packet " << nPacket;
                EXPECT_EQ(0, memcmp(DataBlockBytes(blocks[nPacket]) + 4, aBuf + nAt, aSizes[nPacket]))
                    << "packet " << nPacket;
                nAt += aSizes[nPacket];
            }
            EXPECT_EQ((size_t)n, nAt);
        }
    }
    for (DataBlock *p : blocks)
        DataBlockRelease(p);
    for (int nSocket : {nPeerA, nPeerB, nSendA, nSendB})
        close(nSocket);
}

TEST(ViewerUdp, ASenderReportGoesOutAtTheFirstFlushAfterTheReportPeriod)
{
    struct sockaddr_in peerRtp, peerRtcp, localRtp, localRtcp;
    int nPeerRtp = BoundUdp(&peerRtp), nPeerRtcp = BoundUdp(&peerRtcp);
    int nSendRtp = BoundUdp(&localRtp), nSendRtcp = BoundUdp(&localRtcp);
    ASSERT_GE(nPeerRtp, 0);
    ASSERT_GE(nPeerRtcp, 0);
    ASSERT_GE(nSendRtp, 0);
    ASSERT_GE(nSendRtcp, 0);
    OneTrackViewer v(nSendRtp, peerRtp);
    RtspPort rtcp = {};
    rtcp.nSocket = nSendRtcp;
    rtcp.nKind = PORT_UDP;
    rtcp.remote = peerRtcp;
    v.session.aTracks[0].pRtcpPort = &rtcp;
    v.session.aTracks[0].uClockRate = 90000;
    v.session.uFlags |= SESSION_RTCP;
    snprintf(v.program.szAlias, sizeof v.program.szAlias, "RIVOtest");
    v.viewer.aTrack[0].bFirstSent = 1;
    unsigned char aBuf[512];

    // A report a second ago: none now, however often the viewer is flushed.
    v.viewer.nLastRtcp = getElapsedTime() - 1;
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(1, ViewerFlush(&v.viewer, 1));
    EXPECT_EQ(-1, recv(nPeerRtcp, aBuf, sizeof aBuf, MSG_DONTWAIT));

    // The period passed: the next flush sends one (SR then SDES), and only one.
    int nOld = getElapsedTime() - RTCP_REPORT_SEC - 1;
    v.viewer.nLastRtcp = nOld;
    ASSERT_EQ(1, ViewerFlush(&v.viewer, 1));
    ssize_t n = recv(nPeerRtcp, aBuf, sizeof aBuf, 0);
    ASSERT_GE(n, RTCP_SR_LENGTH);
    EXPECT_EQ(200, aBuf[1]);
    EXPECT_GT(v.viewer.nLastRtcp, nOld);
    ASSERT_EQ(1, ViewerFlush(&v.viewer, 1));
    EXPECT_EQ(-1, recv(nPeerRtcp, aBuf, sizeof aBuf, MSG_DONTWAIT));
    for (int nSocket : {nPeerRtp, nPeerRtcp, nSendRtp, nSendRtcp})
        close(nSocket);
}

// The kernel turns arrival stamps on a moment after the first socket asks for
// them (deferred work); until then a datagram is stamped when it is read.
// Probes from nFrom to nTo (which asked for stamps) until one read 30 ms after
// it was sent carries a stamp that old.
bool WaitForArrivalStamps(int nFrom, int nTo, const struct sockaddr_in &to)
{
    for (int i = 0; i < 300; i++) {
        const char cProbe = 0;
        if (sendto(nFrom, &cProbe, 1, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) != 1)
            return false;
        usleep(30000);
        char cBuf;
        union {
            char aBuf[CMSG_SPACE(sizeof(struct timeval))];
            struct cmsghdr align;
        } ctl;
        struct iovec iov = {&cBuf, 1};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.aBuf;
        msg.msg_controllen = sizeof ctl.aBuf;
        if (recvmsg(nTo, &msg, MSG_DONTWAIT) != 1)
            continue;
        struct cmsghdr *pCm = CMSG_FIRSTHDR(&msg);
        if (!pCm || pCm->cmsg_level != SOL_SOCKET || pCm->cmsg_type != SCM_TIMESTAMP)
            continue;
        struct timeval at, now;
        memcpy(&at, CMSG_DATA(pCm), sizeof at);
        gettimeofday(&now, nullptr);
        if ((now.tv_sec - at.tv_sec) * 1000 + (now.tv_usec - at.tv_usec) / 1000 >= 20)
            return true;
    }
    return false;
}

TEST(ViewerUdp, ReceiverReportsReadWithTheSenderReportCountFromTheirArrival)
{
    struct sockaddr_in peerRtp, peerRtcp, localRtp, localRtcp;
    int nPeerRtp = BoundUdp(&peerRtp), nPeerRtcp = BoundUdp(&peerRtcp);
    int nSendRtp = BoundUdp(&localRtp), nSendRtcp = BoundUdp(&localRtcp);
    ASSERT_GE(nPeerRtp, 0);
    ASSERT_GE(nPeerRtcp, 0);
    ASSERT_GE(nSendRtp, 0);
    ASSERT_GE(nSendRtcp, 0);
    OneTrackViewer v(nSendRtp, peerRtp);
    RtspPort rtcp = {};
    rtcp.nSocket = nSendRtcp;
    rtcp.nKind = PORT_UDP;
    rtcp.remote = peerRtcp;
    v.session.aTracks[0].pRtcpPort = &rtcp;
    v.session.aTracks[0].uClockRate = 90000;
    v.session.uFlags |= SESSION_RTCP;
    snprintf(v.program.szAlias, sizeof v.program.szAlias, "RIVOtest");
    v.viewer.aTrack[0].bFirstSent = 1;
    SessionWatchRtcp(&v.session, &rtcp);
    ASSERT_TRUE(WaitForArrivalStamps(nPeerRtcp, nSendRtcp, localRtcp));

    // A receiver report waits unread while the clock moves on; then comes a
    // datagram that is no RTCP.
    const unsigned char aRr[8] = {0x80, 201, 0, 1, 0, 0, 0, 7};
    const unsigned char aJunk[8] = {0x12, 0x34, 0, 1, 0, 0, 0, 7};
    ASSERT_EQ(8, sendto(nPeerRtcp, aRr, sizeof aRr, 0, reinterpret_cast<struct sockaddr *>(&localRtcp),
                        sizeof localRtcp));
    unsigned int uSent = getTickCount();
    // One tick more: the kernel's arrival stamp, in whole ms, may fall in
    // the tick after the one read here.
    while ((int)(getTickCount() - uSent) < 401)
        usleep(20000);
    ASSERT_EQ(8, sendto(nPeerRtcp, aJunk, sizeof aJunk, 0, reinterpret_cast<struct sockaddr *>(&localRtcp),
                        sizeof localRtcp));
    v.viewer.nLastRtcp = getElapsedTime() - 1; // no report due: nothing is read
    ASSERT_EQ(1, ViewerFlush(&v.viewer, 1));
    EXPECT_EQ(0u, v.session.uLastReport);

    v.viewer.nLastRtcp = getElapsedTime() - RTCP_REPORT_SEC - 1;
    ASSERT_EQ(1, ViewerFlush(&v.viewer, 1));
    unsigned int uRead = getTickCount();
    ASSERT_NE(0u, v.session.uLastReport);
    EXPECT_GE((int)(uRead - v.session.uLastReport), 400) << "dated by the read, not by the arrival";
    EXPECT_LE((int)(uSent - v.session.uLastReport), 50);
    unsigned char aBuf[64];
    EXPECT_EQ(-1, recv(nSendRtcp, aBuf, sizeof aBuf, MSG_DONTWAIT)) << "all of them were taken";
    for (int nSocket : {nPeerRtp, nPeerRtcp, nSendRtp, nSendRtcp})
        close(nSocket);
}

} // namespace
