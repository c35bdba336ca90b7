// RTP input of the RVF writer: SDP examination, the depacketisers, media time
// from RTP timestamps, and runs of hostile packets that must only ever drop.
#include "recording/rvfrtp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtsp/jpegstd.h"
#include "rvf_test_kit.h"

using namespace rvftest;

namespace {

typedef std::vector<unsigned char> Bytes;

struct Pkt {
    char c;          // channel letter
    Bytes rtp;
};

Bytes Rtp(uint16_t nSeq, uint32_t uTs, bool bMarker, const Bytes &payload, int nPt = 96)
{
    Bytes v = {0x80, (unsigned char)((bMarker ? 0x80 : 0) | nPt), (unsigned char)(nSeq >> 8), (unsigned char)nSeq,
               (unsigned char)(uTs >> 24), (unsigned char)(uTs >> 16), (unsigned char)(uTs >> 8), (unsigned char)uTs,
               0x12, 0x34, 0x56, 0x78};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

Bytes Nal(unsigned char bHeader, size_t n, unsigned char bFill = 0xAA)
{
    Bytes v(n, bFill);
    v[0] = bHeader;
    return v;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

Bytes Len16(size_t n)
{
    return {(unsigned char)(n >> 8), (unsigned char)n};
}

// FU-A pieces of one NAL unit (header byte first), nPieces pieces.
std::vector<Bytes> FuA(const Bytes &nal, int nPieces)
{
    std::vector<Bytes> out;
    size_t nBody = nal.size() - 1, nStep = (nBody + nPieces - 1) / nPieces;
    for (int i = 0; i < nPieces; i++) {
        size_t a = 1 + i * nStep, b = std::min(nal.size(), a + nStep);
        unsigned char bFu = (unsigned char)((i == 0 ? 0x80 : 0) | (i == nPieces - 1 ? 0x40 : 0) | (nal[0] & 0x1F));
        Bytes p = {(unsigned char)((nal[0] & 0xE0) | 28), bFu};
        p.insert(p.end(), nal.begin() + a, nal.begin() + b);
        out.push_back(p);
    }
    return out;
}

// A sender of one H.264 track: sequence numbers and 90 kHz timestamps.
struct Sender {
    uint16_t nSeq = 1000;   // video; other channels count their own
    uint16_t nOtherSeq = 5000;
    uint32_t uTs = 90000;
    std::vector<Pkt> pkts;

    void Send(const Bytes &payload, bool bMarker, char c = 'v', int nPt = 96)
    {
        pkts.push_back({c, Rtp(c == 'v' ? nSeq++ : nOtherSeq++, uTs, bMarker, payload, nPt)});
    }
    // A key frame (SPS, PPS, IDR) as single NAL units.
    void Key(size_t nIdr = 200)
    {
        Send(Nal(0x67, 8), false);
        Send(Nal(0x68, 4), false);
        Send(Nal(0x65, nIdr), true);
        uTs += 3600;
    }
    void Slice(size_t n = 100)
    {
        Send(Nal(0x41, n), true);
        uTs += 3600;
    }
    void Raw(const Bytes &rtp, char c = 'v') { pkts.push_back({c, rtp}); }
};

const char kH264Sdp[] = "v=0\r\ns=x\r\nt=0 0\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
                        "m=data 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/90000\r\n";

class RvfRtp : public ::testing::Test {
protected:
    void SetUp() override { StorageSetSeams(nullptr); }

    // Feeds the packets into a new writer (all arriving at once: times come
    // from their RTP timestamps); every result must be nWant. The file's
    // records come back.
    FileView Run(const std::vector<Pkt> &pkts, const char *pszSdp = kH264Sdp, int nWant = 1)
    {
        std::string strPath = "/rtp/" + std::to_string(m_nFile++) + ".rvf";
        RVFWriter *pW = RVFWriterCreate(strPath.c_str(), RVF_EVENT_MANUAL, nullptr);
        EXPECT_NE(nullptr, pW);
        if (!pW)
            return FileView();
        EXPECT_EQ(1, RVFWriterSetSdp(pW, pszSdp));
        EXPECT_EQ(1, RVFWriterStart(pW));
        for (size_t i = 0; i < pkts.size(); i++)
            EXPECT_EQ(nWant, RVFWriterWriteRtpArrival(pW, pkts[i].rtp.data(), pkts[i].rtp.size(), pkts[i].c, 0))
                << "packet " << i;
        RVFWriterClose(pW);
        FileView v = ReadRvf(strPath);
        EXPECT_TRUE(v.bClean) << v.strWhy;
        return v;
    }
    static inline int m_nFile = 0;  // files of every test of the process
};

TEST(RvfSdp, CodecsAndClocksPerMediaBlock)
{
    struct {
        const char *pszSdp;
        int nMedia;
        const char *pszVideo, *pszAudio;
        uint32_t uVideoClock, uAudioClock;
    } const kCases[] = {
        {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 G.711 a/8000\r\n", 1, "", "PCMA", 0, 8000},
        {"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 g.711 mu/8000\r\n", 1, "", "PCMU", 0, 8000},
        {"m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n", 1, "JPEG", "", 90000, 0},
        {"m=audio 0 RTP/AVP 0\r\n", 1, "", "PCMU", 0, 8000},
        {"m=audio 0 RTP/AVP 8\n", 1, "", "PCMA", 0, 8000},
        // Each block has its own rtpmap; another block's does not count.
        {"m=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 AMR/8000\r\n", 1,
         "", "AMR-NB", 0, 8000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:97 H264/90000\r\na=rtpmap:96 JPEG/90000\r\n", 1, "JPEG", "", 90000, 0},
        {"m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 AVC/90000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 SAMR/8000\r\n", 2,
         "H264", "AMR-NB", 90000, 8000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/1000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 SAWB/16000\r\n", 2,
         "H264", "AMR-WB", 1000, 16000},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR-WB/16000/1\r\n", 1, "", "AMR-WB", 0, 16000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", 1, "MP4V-ES", "", 90000, 0},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", 0, "", "", 0, 0},       // no "/"
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96H264/90000\r\n", 0, "", "", 0, 0},  // no blank
        {"m=video 0 RTP/AVP 96\r\n", 0, "", "", 0, 0},                          // dynamic, no rtpmap
        {"m=video 0\r\na=rtpmap:96 H264/90000\r\n", 0, "", "", 0, 0},           // a word missing
        {"m=message 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, "", "", 0, 0},
        {"m=application 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/1000\r\n", 1, "", "", 0, 0},  // the data track
        {"m=x 0 RTP/AVP 1\r\nm=x 0 RTP/AVP 1\r\nm=x 0 RTP/AVP 1\r\nm=x 0 RTP/AVP 1\r\nm=audio 0 RTP/AVP 0\r\n", 0, "",
         "", 0, 0},  // four media lines at most
        {"v=0\r\na=x:m=video 0 RTP/AVP 26\r\n", 0, "", "", 0, 0},  // "m=" inside a line is no media line
    };
    for (const auto &c : kCases) {
        RvfSdpInfo info;
        EXPECT_EQ(c.nMedia, RvfExamineSdp(c.pszSdp, &info)) << c.pszSdp;
        EXPECT_STREQ(c.pszVideo, info.szVideoCodec) << c.pszSdp;
        EXPECT_STREQ(c.pszAudio, info.szAudioCodec) << c.pszSdp;
        EXPECT_EQ(c.uVideoClock, info.uVideoClock) << c.pszSdp;
        EXPECT_EQ(c.uAudioClock, info.uAudioClock) << c.pszSdp;
    }
    EXPECT_EQ(0, ParseRvfSdp(nullptr, nullptr));
}

TEST_F(RvfRtp, SingleNalStapAndFragmentsBecomeLengthPrefixedUnits)
{
    Sender s;
    s.Key();
    s.Send(Cat({{24}, Len16(5), Nal(0x41, 5), Len16(3), Nal(0x06, 3)}), true);  // STAP-A
    s.uTs += 3600;
    Bytes big = Nal(0x41, 3000, 0x5A);
    for (const Bytes &p : FuA(big, 3))
        s.Send(p, p[1] & 0x40);
    FileView v = Run(s.pkts);
    ASSERT_EQ(3u, v.recs.size());
    EXPECT_TRUE(v.recs[0].bKey);
    EXPECT_EQ(Cat({Len16(10), Nal(0x67, 8), Len16(6), Nal(0x68, 4), Len16(202), Nal(0x65, 200)}), v.recs[0].data);
    EXPECT_FALSE(v.recs[1].bKey);
    EXPECT_EQ(Cat({Len16(7), Nal(0x41, 5), Len16(5), Nal(0x06, 3)}), v.recs[1].data);
    EXPECT_EQ(Cat({Len16(3002), big}), v.recs[2].data);
    EXPECT_EQ(0u, v.recs[0].uTime);
    EXPECT_EQ(40u, v.recs[1].uTime);
    EXPECT_EQ(80u, v.recs[2].uTime);
}

// SEI or a delimiter in front of the parameter sets (ffmpeg sends its first
// frame so): the record still begins with its SPS and is a key frame.
TEST_F(RvfRtp, ParameterSetsLeadAKeyRecord)
{
    Sender s;
    s.Send(Cat({{24}, Len16(20), Nal(0x06, 20), Len16(8), Nal(0x67, 8), Len16(4), Nal(0x68, 4)}), false);
    s.Send(Nal(0x06, 30), false);
    s.Send(Nal(0x65, 200), true);
    s.uTs += 3600;
    s.Send(Nal(0x09, 2), false);
    s.Send(Nal(0x41, 50), true);
    s.uTs += 3600;
    s.Send(Nal(0x41, 50), false);  // a slice before the SPS: left as it is
    s.Send(Nal(0x67, 8), true);
    FileView v = Run(s.pkts);
    ASSERT_EQ(3u, v.recs.size());
    EXPECT_TRUE(v.recs[0].bKey);
    EXPECT_EQ(Cat({Len16(10), Nal(0x67, 8), Len16(6), Nal(0x68, 4), Len16(22), Nal(0x06, 20), Len16(32),
                   Nal(0x06, 30), Len16(202), Nal(0x65, 200)}),
              v.recs[0].data);
    EXPECT_EQ(Cat({Len16(4), Nal(0x09, 2), Len16(52), Nal(0x41, 50)}), v.recs[1].data);
    EXPECT_FALSE(v.recs[2].bKey);
    EXPECT_EQ(Cat({Len16(52), Nal(0x41, 50), Len16(10), Nal(0x67, 8)}), v.recs[2].data);
}

TEST_F(RvfRtp, FrameWithALostFragmentIsDroppedWhole)
{
    Sender s;
    s.Key();
    std::vector<Bytes> pieces = FuA(Nal(0x41, 3000), 3);
    s.Send(pieces[0], false);
    s.nSeq++;  // the middle piece is lost
    s.Send(pieces[2], true);
    s.uTs += 3600;
    s.Slice();
    testing::internal::CaptureStdout();
    FileView v = Run(s.pkts);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, strOut.find("CurSeq=1003, thisSeq=1005, lost=1!")) << strOut;
    ASSERT_EQ(2u, v.recs.size());
    EXPECT_EQ(80u, v.recs[1].uTime);
}

TEST_F(RvfRtp, AudioDataTrackAndG711)
{
    Sender s;
    s.Key();
    Bytes amr = {0xF0, 0xBC, 0xBC, 0x3C};  // three 12.2 frames (type 7, 32 bytes)
    for (int i = 0; i < 3; i++) {
        Bytes f(31, (unsigned char)(0x10 + i));
        amr.insert(amr.end(), f.begin(), f.end());
    }
    s.Send(amr, true, 'a', 97);
    s.Send({0xF0, 0x7C}, true, 'a', 97);                     // NO_DATA only: nothing stored
    s.Send(Cat({{0xF0, 0xFC, 0x3C}, Bytes(31, 0x21)}), true, 'a', 97);  // NO_DATA, then a frame
    s.Send({0xF0, 0x3C, 1, 2, 3}, true, 'a', 97);            // frame runs past the packet
    s.Send({0xF0, 0x64, 1, 2, 3}, true, 'a', 97);            // type 12: unknown
    s.Send({0x70, 0x3C}, true, 'a', 97);                     // self-headed frame cut short
    s.Send(Cat({{0x70, 0x44}, Bytes(5, 0x22), {0x3C}, Bytes(31, 0x23)}), true, 'a', 97);  // SID, 12.2
    s.Send({0x10, 0x3C}, true, 'a', 97);                     // other first bytes pass over
    Bytes alarm = {'A', 'L', 'A', 'R', 'M', ':', ' ', 'm', 'd'};
    s.Send(alarm, true, 'u', 98);
    s.Send({'N', 'O', 'T', 'I', 'F', 'Y'}, true, 'u', 98);
    s.Slice();
    FileView v = Run(s.pkts);
    // The alarm is written as it comes, the gathered audio before the next frame.
    ASSERT_EQ(4u, v.recs.size());
    EXPECT_EQ('u', v.recs[1].c);
    EXPECT_EQ(alarm, v.recs[1].data);
    EXPECT_EQ('a', v.recs[2].c);
    const Bytes &a = v.recs[2].data;
    ASSERT_EQ(3u * 32 + 32 + 6 + 32, a.size());
    EXPECT_EQ(0x3C, a[0]);
    EXPECT_EQ(0x10, a[1]);
    EXPECT_EQ(0x3C, a[32]);
    EXPECT_EQ(0x11, a[33]);
    EXPECT_EQ(0x3C, a[96]);
    EXPECT_EQ(0x21, a[97]);
    EXPECT_EQ(0x44, a[128]);
    EXPECT_EQ(0x3C, a[134]);
    EXPECT_EQ(0x23, a[135]);
    EXPECT_EQ(1u, v.h.uUserCount);

    const char kG711Sdp[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 8\r\n";
    Sender g;
    g.Key();
    g.Send(Bytes(160, 0xD5), false, 'a', 8);
    g.Send(Bytes(160, 0x55), false, 'a', 8);
    g.Slice();
    FileView w = Run(g.pkts, kG711Sdp);
    ASSERT_EQ(3u, w.recs.size());
    EXPECT_EQ(320u, w.recs[1].data.size());
}

TEST_F(RvfRtp, AmrWbHasItsOwnSizes)
{
    const char kWbSdp[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR-WB/16000/1\r\n";
    Sender s;
    s.Key();
    s.Send(Cat({{0xF0, 0xC4, 0x4C}, Bytes(60, 0x61), Bytes(5, 0x62)}), true, 'a', 97);  // 23.85 (61), SID (6)
    s.Send({0xF0, 0x5C, 1, 2}, true, 'a', 97);  // type 11: unknown for WB
    s.Slice();
    FileView v = Run(s.pkts, kWbSdp);
    ASSERT_EQ(3u, v.recs.size());
    ASSERT_EQ(67u, v.recs[1].data.size());
    EXPECT_EQ(0x44, v.recs[1].data[0]);
    EXPECT_EQ(0x4C, v.recs[1].data[61]);
}

// Hostile runs: a good key frame, the run, a good slice. Every result is 1;
// the frame of the run is dropped, never the recording.
TEST_F(RvfRtp, HostilePacketRunsOnlyDropTheirFrame)
{
    struct Case {
        const char *pszName;
        void (*pfnRun)(Sender &);
        size_t nRecords;
    };
    const Case kCases[] = {
        {"short packet", [](Sender &s) { s.Send(Nal(0x41, 10), false); s.Raw({0x80, 0x60, 0, 1}); s.Send(Nal(0x41, 5), true); }, 2},
        {"version 1", [](Sender &s) { Bytes p = Rtp(s.nSeq++, s.uTs, true, Nal(0x41, 9)); p[0] = 0x40; s.Raw(p); }, 2},
        {"CSRC list past the end", [](Sender &s) { Bytes p = Rtp(s.nSeq++, s.uTs, true, {0x41, 1, 2}); p[0] = 0x8F; s.Raw(p); }, 2},
        {"extension past the end", [](Sender &s) { Bytes p = Rtp(s.nSeq++, s.uTs, true, {0xBE, 0xDE, 0x00, 0x09, 0x41}); p[0] = 0x90; s.Raw(p); }, 2},
        {"padding past the end", [](Sender &s) { Bytes p = Rtp(s.nSeq++, s.uTs, true, {0x41, 1, 200}); p[0] = 0xA0; s.Raw(p); }, 2},
        {"empty payload", [](Sender &s) { s.Send({}, true); }, 2},
        {"STAP-A size past the packet", [](Sender &s) { s.Send(Cat({{24}, Len16(50), Nal(0x41, 5)}), true); }, 2},
        {"STAP-A size cut", [](Sender &s) { s.Send(Cat({{24}, Len16(2), {0x41, 1}, {0}}), true); }, 2},
        {"FU-A middle without start", [](Sender &s) { auto p = FuA(Nal(0x41, 300), 3); s.Send(p[1], false); s.Send(p[2], true); }, 2},
        {"FU-A end without start", [](Sender &s) { auto p = FuA(Nal(0x41, 300), 3); s.Send(p[2], true); }, 2},
        {"FU-A start while a unit is open", [](Sender &s) { auto p = FuA(Nal(0x41, 300), 3); s.Send(p[0], false); s.Send(p[0], false); s.Send(p[1], false); s.Send(p[2], true); }, 2},
        {"marker on a middle piece", [](Sender &s) { auto p = FuA(Nal(0x41, 300), 3); s.Send(p[0], false); s.Send(p[1], true); s.Send(p[2], true); }, 2},
        {"FU-A pieces of another unit", [](Sender &s) { auto a = FuA(Nal(0x41, 300), 3); auto b = FuA(Nal(0x45, 300), 3); s.Send(a[0], false); s.Send(b[1], false); s.Send(a[2], true); }, 2},
        {"start and end in one piece", [](Sender &s) { s.Send({0x7C, 0xC1, 1, 2}, true); }, 2},
        {"unit above 65533 bytes", [](Sender &s) { for (const Bytes &p : FuA(Nal(0x41, 65534), 50)) s.Send(p, p[1] & 0x40); }, 2},
        {"unit of 65533 bytes", [](Sender &s) { for (const Bytes &p : FuA(Nal(0x41, 65533), 50)) s.Send(p, p[1] & 0x40); }, 3},
        {"single NAL above 65533", [](Sender &s) { s.Send(Nal(0x41, 65534), true); }, 2},
        {"frame of 2^20 bytes", [](Sender &s) { for (int u = 0; u < 17; u++) for (const Bytes &p : FuA(Nal(0x41, 62000), 45)) s.Send(p, u == 16 && (p[1] & 0x40)); }, 2},
        {"frame of 300 KB", [](Sender &s) { for (int u = 0; u < 5; u++) for (const Bytes &p : FuA(Nal(0x41, 60000), 45)) s.Send(p, u == 4 && (p[1] & 0x40)); }, 3},
        {"sequence gap inside a frame", [](Sender &s) { s.Send(Nal(0x41, 10), false); s.nSeq += 3; s.Send(Nal(0x41, 10), false); s.Send(Nal(0x41, 10), true); }, 2},
        {"gap before a frame", [](Sender &s) { s.nSeq += 100; s.Send(Nal(0x41, 10), true); }, 3},
        {"lost marker merges frames", [](Sender &s) { s.Send(Nal(0x41, 10), false); s.uTs += 3600; s.Send(Nal(0x41, 10), true); }, 3},
        {"NAL types 0, 25, 29, 31", [](Sender &s) { for (unsigned char t : {0, 25, 29, 31}) { s.Send({t, 1, 2, 3}, true); s.uTs += 3600; } }, 2},
        {"audio and data garbage", [](Sender &s) { s.Raw({1, 2, 3}, 'a'); s.Raw({0x80}, 'u'); s.Raw(Rtp(1, 1, true, {}), 'a'); s.Raw(Rtp(1, 1, true, {0xF0}), 'a'); s.Raw(Rtp(1, 2, true, {}), 'x'); }, 2},
    };
    for (const Case &c : kCases) {
        Sender s;
        s.Key();
        c.pfnRun(s);
        s.uTs += 3600;
        s.Slice(77);
        FileView v = Run(s.pkts);
        ASSERT_EQ(c.nRecords, v.recs.size()) << c.pszName;
        EXPECT_EQ(Cat({Len16(79), Nal(0x41, 77)}), v.recs.back().data) << c.pszName;
        EXPECT_TRUE(v.recs[0].bKey) << c.pszName;
    }
}

// --- one time line ------------------------------------------------------------

// What a sender of H.264 (90 kHz), AMR-NB (8 kHz) and a data track (90 kHz)
// puts on the wire in 3 s: each track's RTP time from an origin of its own,
// the video's wrapping after 1 s. Every unit has its media time m (ms), the
// time the receiver takes it (m + the track's network delay) and a caller
// time on one line for every track (m + 5000).
struct Unit {
    char c;
    bool bRtcp;
    Bytes bytes;
    uint32_t uMedia, uArrival;
};

const uint32_t kOrigin[3] = {0xFFFFFFFFu - 90000, 0x40000000u, 0x1234567u};  // v, a, u
const uint32_t kClock[3] = {90000, 8000, 90000};
const uint32_t kNtpBase = 3900000000u;  // sender's wall clock at m = 0 (s)

uint32_t RtpAt(int nTrack, uint32_t uMs)
{
    return kOrigin[nTrack] + (uint32_t)((uint64_t)uMs * kClock[nTrack] / 1000);
}

Bytes SenderReport(int nTrack, uint32_t uMs)
{
    uint32_t uSec = kNtpBase + uMs / 1000, uFrac = (uint32_t)(((uint64_t)(uMs % 1000) << 32) / 1000);
    uint32_t uRtp = RtpAt(nTrack, uMs);
    Bytes v = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78};
    for (uint32_t u : {uSec, uFrac, uRtp, 100u, 10000u})
        v.insert(v.end(), {(unsigned char)(u >> 24), (unsigned char)(u >> 16), (unsigned char)(u >> 8), (unsigned char)u});
    // An SDES behind it, as senders compound them.
    Bytes sdes = {0x81, 202, 0, 2, 0x12, 0x34, 0x56, 0x78, 1, 0, 0, 0};
    v.insert(v.end(), sdes.begin(), sdes.end());
    return v;
}

// The sender's units in order of arrival; with bReports a sender report of
// the video and the audio before their first packets and every second.
std::vector<Unit> SendThreeSeconds(const uint32_t auDelay[3], bool bReports)
{
    std::vector<Unit> out;
    uint16_t anSeq[3] = {100, 200, 300};
    auto add = [&](int nTrack, uint32_t uMs, bool bRtcp, const Bytes &b) {
        out.push_back({"vau"[nTrack], bRtcp, b, uMs, 1000 + uMs + auDelay[nTrack]});
    };
    auto rtp = [&](int nTrack, uint32_t uMs, bool bMarker, const Bytes &payload) {
        add(nTrack, uMs, false, Rtp(anSeq[nTrack]++, RtpAt(nTrack, uMs), bMarker, payload, 96 + nTrack));
    };
    for (uint32_t m = 0; m < 3000; m += 20) {
        if (bReports && m % 1000 == 0)
            for (int t = 0; t < 2; t++)
                add(t, m, true, SenderReport(t, m));
        if (m % 40 == 0) {
            if (m % 1000 == 0) {
                rtp(0, m, false, Nal(0x67, 8));
                rtp(0, m, false, Nal(0x68, 4));
                rtp(0, m, true, Nal(0x65, 200));
            } else {
                rtp(0, m, true, Nal(0x41, 100));
            }
        }
        // The frame names its media time.
        Bytes frame(31, 0x55);
        frame[0] = (unsigned char)(m >> 8);
        frame[1] = (unsigned char)m;
        rtp(1, m, true, Cat({{0xF0, 0x3C}, frame}));
        if (m == 1500)
            rtp(2, m, true, {'A', 'L', 'A', 'R', 'M', ':', '1'});
    }
    std::stable_sort(out.begin(), out.end(), [](const Unit &a, const Unit &b) { return a.uArrival < b.uArrival; });
    return out;
}

// Media time of the first AMR frame of an audio record of SendThreeSeconds.
uint32_t FirstFrameMs(const Rec &r)
{
    return r.data.size() >= 3 ? (uint32_t)(r.data[1] << 8 | r.data[2]) : 0xFFFFFFFFu;
}

FileView RecordUnits(const std::string &strPath, const std::vector<Unit> &units, bool bCallerTime,
                     const std::function<void(RVFWriter *, const Unit &)> &fnBefore = nullptr)
{
    RVFWriter *pW = RVFWriterCreate(strPath.c_str(), RVF_EVENT_MANUAL, nullptr);
    EXPECT_NE(nullptr, pW);
    if (!pW)
        return FileView();
    EXPECT_EQ(1, RVFWriterSetSdp(pW, kH264Sdp));
    EXPECT_EQ(1, RVFWriterStart(pW));
    for (const Unit &u : units) {
        if (fnBefore)
            fnBefore(pW, u);
        int r = u.bRtcp       ? RVFWriterWriteRtcp(pW, u.bytes.data(), u.bytes.size(), u.c, u.uArrival)
                : bCallerTime ? RVFWriterWriteRtpSample(pW, u.bytes.data(), u.bytes.size(), u.c, 5000 + u.uMedia)
                              : RVFWriterWriteRtpArrival(pW, u.bytes.data(), u.bytes.size(), u.c, u.uArrival);
        EXPECT_EQ(1, r);
    }
    RVFWriterClose(pW);
    FileView v = ReadRvf(strPath);
    EXPECT_TRUE(v.bClean) << v.strWhy;
    return v;
}

// Tracks of random origins, one of them wrapping, land on one time line:
// by the caller's time where it has one, else by each track's RTP time
// through its sender reports, before those from its first packet's arrival.
// Every record is where its media was sent, whatever the network did; the
// header's duration is the recording's.
TEST_F(RvfRtp, TracksOfRandomOriginsShareOneTimeLine)
{
    const struct {
        const char *pszName;
        bool bCallerTime;
        uint32_t auDelay[3];
        bool bReports;
    } kCases[] = {
        {"the caller's time", true, {0, 0, 0}, false},
        {"arrival without reports", false, {0, 0, 0}, false},
        // One path slower than the other: only the reports tell.
        {"reports, the audio's late", false, {0, 300, 0}, true},
        {"reports, the video's late", false, {250, 0, 0}, true},
    };
    for (const auto &c : kCases) {
        std::vector<Unit> units = SendThreeSeconds(c.auDelay, c.bReports);
        FileView v = RecordUnits("/rtp/line" + std::to_string(m_nFile++) + ".rvf", units, c.bCallerTime);
        int nVideo = 0, nFrames = 0, nUser = 0;
        for (const Rec &r : v.recs) {
            if (r.c == 'v') {
                EXPECT_EQ(40u * nVideo, r.uTime) << c.pszName << ": video " << nVideo;
                nVideo++;
            } else if (r.c == 'a') {
                EXPECT_EQ(FirstFrameMs(r), r.uTime) << c.pszName;
                nFrames += (int)(r.data.size() / 32);
            } else {
                EXPECT_EQ(1500u, r.uTime) << c.pszName;
                nUser++;
            }
        }
        EXPECT_EQ(75, nVideo) << c.pszName;
        EXPECT_GE(nFrames, 135) << c.pszName;
        EXPECT_EQ(1, nUser) << c.pszName;
        EXPECT_EQ(2980u, v.h.uDuration) << c.pszName;
    }
}

// A report of another source than the channel's packets does not move them.
TEST_F(RvfRtp, ReportsOfAnotherSourceAreNotTaken)
{
    const uint32_t auDelay[3] = {0, 300, 0};
    std::vector<Unit> units = SendThreeSeconds(auDelay, false);
    int nAudioUnits = 0;
    FileView v = RecordUnits("/rtp/ssrc.rvf", units, false, [&](RVFWriter *pW, const Unit &u) {
        // Once the audio's first packet came.
        if (u.c != 'a' || ++nAudioUnits != 2)
            return;
        // The video's report fixes the sender's clock; the audio's would
        // put the audio 300 ms earlier, but it is another source's.
        Bytes sr = SenderReport(0, 0);
        EXPECT_EQ(1, RVFWriterWriteRtcp(pW, sr.data(), sr.size(), 'v', u.uArrival));
        sr = SenderReport(1, 0);
        sr[4] = 0x99;
        EXPECT_EQ(1, RVFWriterWriteRtcp(pW, sr.data(), sr.size(), 'a', u.uArrival));
        EXPECT_EQ(-1, RVFWriterWriteRtcp(nullptr, sr.data(), sr.size(), 'a', u.uArrival));
    });
    int nAudio = 0;
    for (const Rec &r : v.recs) {
        if (r.c == 'a' && nAudio++ == 0) {
            EXPECT_EQ(FirstFrameMs(r) + 300, r.uTime);  // by its arrival
        }
    }
    EXPECT_GT(nAudio, 0);
}

TEST_F(RvfRtp, UnsupportedCodecChannelIsPassedOver)
{
    const char kSdp2[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\nm=audio 0 RTP/AVP 97\r\n"
                         "a=rtpmap:97 opus/48000\r\n";
    Sender s;
    s.Key();
    s.Send({1, 2, 3}, true, 'a', 97);
    testing::internal::CaptureStdout();
    FileView v = Run(s.pkts, kSdp2);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(v.recs.empty());
    EXPECT_NE(std::string::npos, strOut.find("Unsupport Video Codec \"MP4V-ES\"!")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("Unsupport Audio Codec \"opus\"!")) << strOut;
    EXPECT_EQ(-1, RVFWriterWriteRtpSample(nullptr, s.pkts[0].rtp.data(), s.pkts[0].rtp.size(), 'v', 0));
}

// --- JPEG -------------------------------------------------------------------

// RFC 2435 packets of one frame: type, Q, 640x480, the scan in pieces.
std::vector<Bytes> JpegPackets(int nType, int nQ, const Bytes &scan, size_t nPiece, const Bytes &tables = {},
                               unsigned nDri = 0)
{
    std::vector<Bytes> out;
    for (size_t at = 0; at < scan.size(); at += nPiece) {
        Bytes p = {0, (unsigned char)(at >> 16), (unsigned char)(at >> 8), (unsigned char)at, (unsigned char)nType,
                   (unsigned char)nQ, 80, 60};
        if (nType >= 64)
            p.insert(p.end(), {(unsigned char)(nDri >> 8), (unsigned char)nDri, 0xFF, 0xFF});
        if (at == 0 && nQ >= 128) {
            p.insert(p.end(), {0, 0, (unsigned char)(tables.size() >> 8), (unsigned char)tables.size()});
            p.insert(p.end(), tables.begin(), tables.end());
        }
        p.insert(p.end(), scan.begin() + at, scan.begin() + std::min(scan.size(), at + nPiece));
        out.push_back(p);
    }
    return out;
}

// Segment markers of a JPEG image up to SOS, with each segment's first bytes.
std::string Segments(const Bytes &j)
{
    std::string s;
    size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        int m = j[at + 1];
        size_t n = (size_t)(j[at + 2] << 8 | j[at + 3]);
        char sz[32];
        snprintf(sz, sizeof sz, "%02X:%zu ", m, n);
        s += sz;
        if (m == 0xDA)
            break;
        at += 2 + n;
    }
    return s;
}

const char kJpegSdp[] = "m=video 0 RTP/AVP 26\r\n";

TEST_F(RvfRtp, JpegFramesBecomeWholeImages)
{
    Bytes scan(5000);
    for (size_t i = 0; i < scan.size(); i++)
        scan[i] = (unsigned char)(i * 7 % 251);
    Bytes tables(128);
    for (size_t i = 0; i < 128; i++)
        tables[i] = (unsigned char)(i + 1);
    Sender s;
    uint32_t uTs = 90000;
    auto frame = [&](const std::vector<Bytes> &pieces) {
        for (size_t i = 0; i < pieces.size(); i++)
            s.pkts.push_back({'v', Rtp(s.nSeq++, uTs, i + 1 == pieces.size(), pieces[i], 26)});
        uTs += 3600;
    };
    frame(JpegPackets(1, 50, scan, 1400));
    frame(JpegPackets(0, 255, scan, 1400, tables));
    frame(JpegPackets(0, 255, scan, 1400, {}));  // length 0: the last tables of Q 255
    frame(JpegPackets(65, 80, scan, 1400, {}, 40));
    frame(JpegPackets(1, 254, scan, 1400, Bytes(tables.begin(), tables.begin() + 64)));  // one shared table
    FileView v = Run(s.pkts, kJpegSdp);
    ASSERT_EQ(5u, v.recs.size());
    for (const Rec &r : v.recs) {
        EXPECT_TRUE(r.bKey);
        ASSERT_GT(r.data.size(), scan.size() + 500);
        EXPECT_EQ(0xFF, r.data[0]);
        EXPECT_EQ(0xD8, r.data[1]);
        EXPECT_EQ(0xFF, r.data[r.data.size() - 2]);
        EXPECT_EQ(0xD9, r.data[r.data.size() - 1]);
        EXPECT_EQ(0, memcmp(r.data.data() + r.data.size() - 2 - scan.size(), scan.data(), scan.size()));
    }
    EXPECT_EQ("DB:132 C0:17 C4:418 DA:12 ", Segments(v.recs[0].data));
    EXPECT_EQ("DB:132 C0:17 C4:418 DD:4 DA:12 ", Segments(v.recs[3].data));
    unsigned char abL[64], abC[64];
    JpegMakeTables(50, abL, abC);
    EXPECT_EQ(0, memcmp(v.recs[0].data.data() + 7, abL, 64));
    EXPECT_EQ(0, memcmp(v.recs[0].data.data() + 72, abC, 64));
    // SOF0: 480 lines of 640, luma 2x2 for type 1 and 2x1 for type 0.
    const Bytes &a = v.recs[0].data, &b = v.recs[1].data;
    EXPECT_EQ(Bytes({0xFF, 0xC0, 0, 17, 8, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x22, 0}),
              Bytes(a.begin() + 136, a.begin() + 149));
    EXPECT_EQ(0x21, b[147]);
    EXPECT_EQ(0, memcmp(b.data() + 7, tables.data(), 64));
    EXPECT_EQ(0, memcmp(b.data() + 72, tables.data() + 64, 64));
    EXPECT_EQ(b, v.recs[2].data);
    EXPECT_EQ(0, memcmp(v.recs[4].data.data() + 7, tables.data(), 64));
    EXPECT_EQ(0, memcmp(v.recs[4].data.data() + 72, tables.data(), 64));
}

TEST_F(RvfRtp, JpegFramesThatCannotBeRebuiltAreDropped)
{
    Bytes scan(3000, 0x11);
    Bytes tables(128, 3);
    struct {
        const char *pszName;
        std::vector<Bytes> pieces;
        int nSkipPiece;  // a lost packet
    } const kCases[] = {
        {"type 2", JpegPackets(2, 50, scan, 1000), -1},
        {"type 66", JpegPackets(66, 50, scan, 1000, {}, 8), -1},
        {"Q 0", JpegPackets(1, 0, scan, 1000), -1},
        {"Q 100", JpegPackets(1, 100, scan, 1000), -1},
        {"16-bit tables", [&] { auto v = JpegPackets(1, 200, scan, 1000, Bytes(256, 1)); v[0][9] = 1; return v; }(), -1},
        {"three tables", JpegPackets(1, 200, scan, 1000, Bytes(192, 1)), -1},
        {"no tables yet", JpegPackets(1, 201, scan, 1000, {}), -1},
        {"first piece lost", JpegPackets(1, 50, scan, 1000), 0},
        {"middle piece lost", JpegPackets(1, 50, scan, 1000), 1},
        {"offset out of step", [&] { auto v = JpegPackets(1, 50, scan, 1000); v[1][3] ^= 4; return v; }(), -1},
        {"size changes", [&] { auto v = JpegPackets(1, 50, scan, 1000); v[2][6] = 40; return v; }(), -1},
        {"no size", [&] { auto v = JpegPackets(1, 50, scan, 1000); for (auto &p : v) p[7] = 0; return v; }(), -1},
        {"cut restart header", {{0, 0, 0, 0, 65, 50, 80, 60, 0}}, -1},
    };
    for (const auto &c : kCases) {
        Sender s;
        uint32_t uTs = 1000;
        auto frame = [&](const std::vector<Bytes> &pieces, int nSkip) {
            for (size_t i = 0; i < pieces.size(); i++)
                if ((int)i != nSkip)
                    s.pkts.push_back({'v', Rtp(s.nSeq++, uTs, i + 1 == pieces.size(), pieces[i], 26)});
                else
                    s.nSeq++;
            uTs += 3600;
        };
        frame(JpegPackets(1, 50, scan, 1000), -1);
        frame(c.pieces, c.nSkipPiece);
        frame(JpegPackets(0, 255, scan, 1000, tables), -1);
        FileView v = Run(s.pkts, kJpegSdp);
        ASSERT_EQ(2u, v.recs.size()) << c.pszName;
        EXPECT_EQ(80u, v.recs[1].uTime) << c.pszName;
    }
}

} // namespace
