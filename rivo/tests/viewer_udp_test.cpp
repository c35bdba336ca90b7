// A UDP viewer's out queue leaves as datagrams that are exactly the RTP
// packets behind the shared frames' interleave prefix, one each, in order,
// whatever runs of equal sizes (sent segmented) the queue holds.
#include "playback.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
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

} // namespace
