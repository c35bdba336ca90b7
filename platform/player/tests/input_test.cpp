// The player's readers of device input: answers and frames, descriptions,
// depacketisers and the login.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "auth/md5.h"
#include "rtpdepack.h"
#include "rtsp/jpegstd.h"
#include "rtspinput.h"
#include "sdpinfo.h"
#include "viewerauth.h"

namespace {

// Feeds hand-made device data to the player's parsers and compares the results with values worked
// out by hand. RTSP text goes in through RtspInputAppend and comes out unit by unit from
// RtspInputTake; RTP packets are built by Rtp and run through one Depacketizer by Push, which
// collects the finished units. Packet order, sequence numbers and markers matter in those tests,
// because the depacketiser keeps its state between packets. The descriptions and the authorization
// lines are checked by direct calls.
std::vector<uint8_t> Rtp(int nPt, uint16_t uSeq, uint32_t uTs, bool bMarker, const std::vector<uint8_t> &payload)
{
    // Version 2 without padding, extension or extra sources, then the marker bit over the payload
    // type (96 with marker gives 0xE0), sequence number and timestamp high byte first, and source
    // 1.
    const uint8_t aHead[12] = {0x80, (uint8_t)((bMarker ? 0x80 : 0) | nPt), (uint8_t)(uSeq >> 8), (uint8_t)uSeq,
                               (uint8_t)(uTs >> 24), (uint8_t)(uTs >> 16), (uint8_t)(uTs >> 8), (uint8_t)uTs,
                               0, 0, 0, 1};
    // Sized once and copied: GCC 12 warns falsely on insert after a short initializer list.
    std::vector<uint8_t> v(sizeof(aHead) + payload.size());
    memcpy(v.data(), aHead, sizeof(aHead));
    if (!payload.empty())
        memcpy(v.data() + sizeof(aHead), payload.data(), payload.size());
    return v;
}

// Returns the units completed by these packets alone; a second call with the same d goes on from
// its state. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<DepackUnit> Push(Depacketizer *d, const std::vector<std::vector<uint8_t>> &packets)
{
    std::vector<DepackUnit> out;
    for (const auto &p : packets) {
        RtpPacket pkt;
        EXPECT_EQ(1, RtpParse(p.data(), p.size(), &pkt));
        DepackPush(d, pkt, &out);
    }
    return out;
}

TEST(RtspInput, AnswersAndFramesInPieces)
{
    // The frame length holds a NUL: the text is taken with its size.
    static const char aText[] = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhello$\x01\x00\x03xyzRTSP/1.0 401 "
                                "Unauthorized\r\nCSeq: 4\r\n\r\n";
    // The size leaves out the final NUL of the literal but keeps the one inside the frame length.
    std::string s(aText, sizeof(aText) - 1);
    RtspInput in;
    std::vector<int> kinds;
    // One byte at a time puts a break at every possible place, so an unfinished head, body or
    // frame has to give RTSP_UNIT_NONE and not an error.
    for (char c : s) {
        ASSERT_EQ(1, RtspInputAppend(&in, &c, 1));
        // Takes until nothing is left, as a caller must when one append completes a unit.
        for (;;) {
            RtspAnswer a;
            int ch = -1;
            const uint8_t *p = nullptr;
            size_t n = 0;
            int r = RtspInputTake(&in, &a, &ch, &p, &n, nullptr);
            if (r == RTSP_UNIT_NONE)
                break;
            ASSERT_NE(RTSP_UNIT_ERROR, r);
            kinds.push_back(r);
            if (r == RTSP_UNIT_ANSWER && a.nStatus == 200) {
                EXPECT_EQ(3, a.CSeq());
                EXPECT_EQ("hello", a.strBody);
            } else if (r == RTSP_UNIT_FRAME) {
                EXPECT_EQ(1, ch);
                EXPECT_EQ("xyz", std::string((const char *)p, n));
            } else {
                EXPECT_EQ(401, a.nStatus);
                EXPECT_EQ("Unauthorized", a.strReason);
            }
        }
    }
    EXPECT_EQ((std::vector<int>{RTSP_UNIT_ANSWER, RTSP_UNIT_FRAME, RTSP_UNIT_ANSWER}), kinds);
}

TEST(RtspInput, RefusesWhatIsNoAnswerOrTooLarge)
{
    // In turn: another protocol, a status of two digits, a body that is too long, a negative
    // length, and a request line. The last has no blank line after it, so it must be refused
    // before the head is complete.
    const char *apszBad[] = {"HTTP/1.0 200 OK\r\n\r\n", "RTSP/1.0 20 OK\r\n\r\n",
                             "RTSP/1.0 200 OK\r\nContent-Length: 999999\r\n\r\n",
                             "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", "GET / HTTP/1.1\r\n"};
    for (const char *psz : apszBad) {
        RtspInput in;
        RtspInputAppend(&in, psz, strlen(psz));
        RtspAnswer a;
        int ch;
        const uint8_t *p;
        size_t n;
        const char *pszWhy = nullptr;
        EXPECT_EQ(RTSP_UNIT_ERROR, RtspInputTake(&in, &a, &ch, &p, &n, &pszWhy)) << psz;
        EXPECT_NE(nullptr, pszWhy);
    }
    RtspInput in;
    // No blank line ever ends this head; past RTSP_HEAD_MAX the reader has to give up instead of
    // waiting for more.
    std::string head = "RTSP/1.0 200 OK\r\nX: " + std::string(RTSP_HEAD_MAX, 'a');
    RtspInputAppend(&in, head.data(), head.size());
    RtspAnswer a;
    int ch;
    const uint8_t *p;
    size_t n;
    EXPECT_EQ(RTSP_UNIT_ERROR, RtspInputTake(&in, &a, &ch, &p, &n, nullptr)) << "a head without end is bounded";
}

TEST(Sdp, SizeFromFramesizeOrCliprect)
{
    SdpInfo info;
    // The first track has both sizes and must report the 704x576 of framesize. The third has just
    // a cliprect, read as top, left, bottom, right: 288 high and 352 wide. It also has no rtpmap,
    // so its encoding must come from the static payload type 26.
    ASSERT_EQ(1, SdpParse("v=0\r\na=CfgSection:PROG_CHN0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHg==,aM4=\r\n"
                          "a=framesize:96 704-576\r\na=cliprect:0,0,288,352\r\na=control:trackID=1\r\n"
                          "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=control:trackID=2\r\n"
                          "m=video 0 RTP/AVP 26\r\na=cliprect:0,0,288,352\r\n",
                          &info));
    ASSERT_EQ(3u, info.tracks.size());
    EXPECT_EQ("H264", info.tracks[0].strEncoding);
    EXPECT_EQ(704, info.tracks[0].nWidth);
    EXPECT_EQ(576, info.tracks[0].nHeight);
    EXPECT_EQ("Z0IAHg==,aM4=", info.tracks[0].strSpropSets);
    EXPECT_EQ("AMR", info.tracks[1].strEncoding);
    EXPECT_EQ("JPEG", info.tracks[2].strEncoding);
    EXPECT_EQ(352, info.tracks[2].nWidth);
    EXPECT_EQ(288, info.tracks[2].nHeight);
    // A relative control name is added to the base after a slash; an absolute URL replaces the
    // base.
    EXPECT_EQ("rtsp://h:1/ch1-s1/trackID=1", SdpTrackUrl("rtsp://h:1/ch1-s1", "trackID=1"));
    EXPECT_EQ("rtsp://x/y", SdpTrackUrl("rtsp://h:1/ch1-s1", "rtsp://x/y"));
    // A description without any media is refused.
    EXPECT_EQ(0, SdpParse("v=0\r\n", &info));
}

TEST(Depack, H264SingleStapAndFuA)
{
    Depacketizer d;
    DepackInit(&d, DEPACK_H264, nullptr);
    // The first three packets share timestamp 100 and the marker comes on the third, so they form
    // one unit. The step from 65535 to 0 must not count as a gap.
    std::vector<DepackUnit> out = Push(&d, {
        Rtp(96, 65534, 100, false, {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}), // STAP-A: SPS, PPS
        Rtp(96, 65535, 100, false, {0x7C, 0x85, 1, 2}),                         // FU-A start of an IDR
        Rtp(96, 0, 100, true, {0x7C, 0x45, 3}),                                 // end, across the wrap
        Rtp(96, 1, 200, true, {0x41, 9, 9}),                                    // single NAL unit
    });
    ASSERT_EQ(2u, out.size());
    // The IDR's first byte is rebuilt from both FU-A bytes: the upper bits of 0x7C (0x60) with
    // type 5 of 0x85 give 0x65. Each NAL unit gets a start code in front.
    std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(want, out[0].data);
    EXPECT_TRUE(out[0].bKey);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x41, 9, 9}), out[1].data);
    // 0x41 is type 1, a slice that is not an IDR, so the unit is no key picture.
    EXPECT_FALSE(out[1].bKey);
}

TEST(Depack, H264ParameterSetsOfTheDescription)
{
    // Each set is Base64 up to a '=' or its end; anything else drops that set.
    const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E}, kPps = {0, 0, 0, 1, 0x68, 0xCE};
    std::vector<uint8_t> both = kSps;
    both.insert(both.end(), kPps.begin(), kPps.end());
    struct Case {
        std::string strSprop;
        std::vector<uint8_t> prefix;
    };
    std::vector<Case> cases = {
        {"Z0IAHg==,aM4=", both},
        {"Z0IAHg,aM4", both},
        {"Z0IAHg==*x,aM4=", both},       // nothing is read after a '='
        {"Z0IAHg==,aM4=\r\n", both},
        {"Z0I*AHg==,aM4=", kPps},
        {"Z0IAHg==, aM4=", kSps},        // a blank is no Base64
        {"Z0IAHg==,aM4\r\n", kSps},
        {"aM4=,,Y,=", kPps},             // empty sets add nothing
        {"", {}},
    };
    // 4,091 zero bytes fill the prefix but for one byte: a set after it is left out.
    Case full = {std::string(5455, 'A') + ",AA", std::vector<uint8_t>(4095)};
    // 5,455 characters of 6 bits make 4,091 whole bytes, and the start code brings that to 4,095;
    // its last byte is the 1 set here.
    full.prefix[3] = 1;
    cases.push_back(full);
    // 4,088 bytes leave room for one more.
    Case room = {std::string(5451, 'A') + ",AA", std::vector<uint8_t>(4092)};
    // 5,451 characters make 4,088 bytes, 4,092 with the start code. The one-byte set "AA" is still
    // taken and adds its own start code and a zero.
    room.prefix[3] = 1;
    room.prefix.insert(room.prefix.end(), {0, 0, 0, 1, 0});
    cases.push_back(room);
    for (const auto &c : cases) {
        Depacketizer d;
        // Each case gets a fresh depacketiser, so no prefix carries over from the one before.
        DepackInit(&d, DEPACK_H264, c.strSprop.c_str());
        EXPECT_EQ(c.prefix, d.prefix) << c.strSprop.substr(0, 40);
    }
    Depacketizer d;
    DepackInit(&d, DEPACK_H264, nullptr);
    EXPECT_TRUE(d.prefix.empty());
}

TEST(Depack, AGapDropsTheUnitItBroke)
{
    Depacketizer d;
    DepackInit(&d, DEPACK_H264, nullptr);
    // With 11 missing, the end fragment in 12 cannot complete the unit begun in 10, so nothing
    // comes out for timestamp 100. The unit in 13 is whole and must still arrive.
    std::vector<DepackUnit> out = Push(&d, {
        Rtp(96, 10, 100, false, {0x7C, 0x85, 1}),
        Rtp(96, 12, 100, true, {0x7C, 0x45, 3}), // 11 lost
        Rtp(96, 13, 200, true, {0x41, 7}),
        Rtp(96, 13, 200, true, {0x41, 7}),       // repeated: ignored
    });
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x41, 7}), out[0].data);
    // One number was skipped; the repeated 13 must not raise the count.
    EXPECT_EQ(1u, d.uLost);
}

TEST(Depack, JpegGetsItsHeadersBack)
{
    Depacketizer d;
    DepackInit(&d, DEPACK_JPEG, nullptr);
    // The RTP header of a JPEG fragment: a zero byte, three bytes of offset, type 1, quality 50,
    // then width and height in units of 8 (44 * 8 = 352, 36 * 8 = 288). The second offset is 3,
    // the number of scan bytes in the first packet.
    std::vector<uint8_t> h0 = {0, 0, 0, 0, 1, 50, 44, 36}, h1 = {0, 0, 0, 3, 1, 50, 44, 36};
    std::vector<uint8_t> p0 = h0, p1 = h1;
    p0.insert(p0.end(), {0x11, 0x22, 0x33});
    p1.insert(p1.end(), {0x44});
    std::vector<DepackUnit> out = Push(&d, {Rtp(26, 1, 9, false, p0), Rtp(26, 2, 9, true, p1)});
    ASSERT_EQ(1u, out.size());
    const std::vector<uint8_t> &j = out[0].data;
    uint8_t luma[64], chroma[64], head[JPEG_HEADERS_MAX];
    // Packets of quality 50 carry no tables, so the receiver has to derive them; the expected
    // headers are built here from the same quality.
    JpegMakeTables(50, luma, chroma);
    size_t n = JpegBuildHeaders(head, sizeof(head), 1, 352, 288, luma, chroma, 0);
    // The headers, four scan bytes and the two bytes of the end marker FF D9.
    ASSERT_EQ(n + 4 + 2, j.size());
    EXPECT_EQ(0, memcmp(head, j.data(), n));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0xFF, 0xD9}), std::vector<uint8_t>(j.begin() + n, j.end()));
    // A fragment at the wrong offset breaks the picture.
    std::vector<uint8_t> bad = {0, 0, 0, 9, 1, 50, 44, 36, 0x55};
    // Three bytes have arrived, but the next fragment claims offset 9; no picture may come out,
    // although the marker ends it.
    out = Push(&d, {Rtp(26, 3, 10, false, p0), Rtp(26, 4, 10, true, bad)});
    EXPECT_TRUE(out.empty());
}

TEST(Depack, AmrFramesWithTheirHeaderByte)
{
    Depacketizer d;
    DepackInit(&d, DEPACK_AMR, nullptr);
    // 0xBC is 0x3C with the top bit set, which says that another entry follows; 0x3C is the last.
    std::vector<uint8_t> payload = {0xF0, 0xBC, 0x3C}; // CMR, two 12.2 entries
    // A 12.2 frame has 244 bits, so 31 bytes; two of them make 62.
    payload.insert(payload.end(), 62, 0xAA);
    std::vector<DepackUnit> out = Push(&d, {Rtp(97, 1, 0, true, payload)});
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(32u, out[0].data.size());
    // The first frame's entry was 0xBC; its follow-on bit must be cleared, since each frame now
    // stands alone.
    EXPECT_EQ(0x3C, out[0].data[0]);
    // The second frame starts 20 ms later, 160 samples at 8 kHz.
    EXPECT_EQ(160u, out[1].uTimestamp);
}

TEST(ViewerAuth, BasicAndDigest)
{
    ViewerAuth a;
    ASSERT_EQ(1, ViewerAuthChallenge(&a, "Basic realm=\"RIVO\""));
    EXPECT_EQ("Authorization: Basic YWRtaW46YWRtaW4=\r\n", ViewerAuthLine(a, "admin", "admin", "DESCRIBE", "rtsp://h/x"));
    // The same object takes a second challenge, which must replace Basic with Digest.
    ASSERT_EQ(1, ViewerAuthChallenge(&a, "Digest realm=\"RIVO\", nonce=\"abc\""));
    char ha1[33], ha2[33], resp[33];
    MD5Gen("admin:RIVO:admin", 0, ha1);
    MD5Gen("DESCRIBE:rtsp://h/x", 0, ha2);
    // Without qop the response is the MD5 of the first hash, the nonce and the second hash, joined
    // by colons.
    MD5Gen((std::string(ha1) + ":abc:" + ha2).c_str(), 0, resp);
    std::string line = ViewerAuthLine(a, "admin", "admin", "DESCRIBE", "rtsp://h/x");
    EXPECT_NE(std::string::npos, line.find(std::string("response=\"") + resp + "\"")) << line;
    // A line break in the user name would split the header line, so no line is produced; a realm
    // containing one is refused as a challenge for the same reason.
    EXPECT_EQ("", ViewerAuthLine(a, "ad\r\nmin", "x", "DESCRIBE", "rtsp://h/x"));
    EXPECT_EQ(0, ViewerAuthChallenge(&a, "Digest realm=\"R\r\nX\", nonce=\"n\""));
}

} // namespace
