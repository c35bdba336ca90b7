// RTP packetisers and key-frame tests: packets checked byte by byte.
#include "rtp/rtphelp.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

struct Packet {
    std::vector<unsigned char> bytes;
    int bKey;
    uint32_t uTime;
};

struct Capture {
    std::vector<Packet> packets;
    int nLimit = -1; // packets taken before the sink starts refusing
};

// pUser must point to a Capture. The result is 1 for a packet taken and 0 for one refused, and the
// bytes are copied so that they can be examined after the packer has returned.
int CaptureSink(void *pUser, const unsigned char *pPacket, size_t nLen, int bKey, uint32_t uTime)
{
    Capture *pCap = static_cast<Capture *>(pUser);
    if (pCap->nLimit >= 0 && (int)pCap->packets.size() >= pCap->nLimit)
        return 0;
    pCap->packets.push_back({std::vector<unsigned char>(pPacket, pPacket + nLen), bKey, uTime});
    return 1;
}

// The packer points into its own fixture, at scratch and cap, so a copied fixture would still
// write to the original. Track 0 runs at 1000 Hz, which makes its RTP time equal to the
// milliseconds passed in; track 1 starts at sequence 65535 so that its first packet wraps the
// counter.
struct PackerFixture {
    unsigned char scratch[RTP_PACK_SCRATCH];
    Capture cap;
    RtpPacker packer;
    explicit PackerFixture(int bInterleaved = 0)
    {
        memset(&packer, 0, sizeof(packer));
        packer.bInterleaved = bInterleaved;
        packer.pScratch = scratch;
        packer.pfnSink = CaptureSink;
        packer.pUser = &cap;
        packer.aTracks[0] = {96, 0x11223344u, 100, 1000, TRACK_H264, 0, 0, 0};
        packer.aTracks[1] = {0, 0x55667788u, 65535, 8000, TRACK_G711, 2, 0, 0};
        packer.aTracks[2] = {98, 0x0A0B0C0Du, 0, 1000, TRACK_DATA, 4, 0, 0};
    }
};

uint32_t Be32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
unsigned int Be16(const unsigned char *p)
{
    return ((unsigned int)p[0] << 8) | p[1];
}

// A stored H.264 unit: 16-bit length counting itself, then the NAL.
void AddUnit(std::vector<unsigned char> &frame, unsigned char cHeader, size_t nSize)
{
    // nSize counts the header byte, and the stored length adds its own two: 5000 becomes 5002,
    // stored as 13 8a. Sizes above 65533 would not fit in the field.
    size_t nLen = nSize + 2;
    frame.push_back((unsigned char)(nLen >> 8));
    frame.push_back((unsigned char)nLen);
    frame.push_back(cHeader);
    for (size_t i = 1; i < nSize; i++)
        frame.push_back((unsigned char)(i * 7));
}

// The marker is the top bit of the second RTP octet; nAt skips the 4-byte prefix of an interleaved
// packet.
bool Marker(const Packet &pkt, size_t nAt = 0)
{
    return (pkt.bytes[nAt + 1] & 0x80) != 0;
}

TEST(SetRtpHeader, ConvertsTimeAndWrapsSequence)
{
    // Milliseconds are scaled by rate / 1000 modulo 2^32: 40 ms at 90000 Hz give 40 * 90 = 3600,
    // and the largest time gives 2^32 - 90.
    struct Case {
        uint32_t uRate;
        uint32_t uTimeMs;
        uint32_t uExpectTs;
    } cases[] = {
        {1000, 123456, 123456},
        {8000, 1000, 8000},
        {90000, 40, 3600},
        {90000, 0xFFFFFFFFu, 0xFFFFFFFFu * 90u}, // wraps like the RTP clock
    };
    for (const Case &c : cases) {
        PackerFixture f;
        f.packer.aTracks[1].uClockRate = c.uRate;
        unsigned char h[12];
        ASSERT_EQ(1, SetRtpHeader(&f.packer, h, 1, c.uTimeMs));
        EXPECT_EQ(0x80, h[0]);
        EXPECT_EQ(0x00, h[1]); // payload type 0, marker clear
        EXPECT_EQ(65535u, Be16(h + 2));
        EXPECT_EQ(c.uExpectTs, Be32(h + 4)) << c.uRate;
        EXPECT_EQ(0x55667788u, Be32(h + 8));
        EXPECT_EQ(0, f.packer.aTracks[1].uSeq) << "sequence wraps from 65535 to 0";
    }
    PackerFixture f;
    // 44100 has no whole number of ticks per millisecond. The refusal must leave the sequence
    // alone, or receivers would take the gap for a lost packet.
    f.packer.aTracks[1].uClockRate = 44100;
    unsigned char h[12];
    EXPECT_EQ(0, SetRtpHeader(&f.packer, h, 1, 10));
    EXPECT_EQ(65535, f.packer.aTracks[1].uSeq) << "a refused clock leaves the sequence";
}

TEST(Pack2Rtp264Block, KeyFrameIsStapThenFragments)
{
    PackerFixture f;
    std::vector<unsigned char> frame;
    AddUnit(frame, 0x67, 10);   // SPS
    AddUnit(frame, 0x68, 4);    // PPS
    AddUnit(frame, 0x65, 5000); // IDR
    // SPS and PPS fit together in one STAP-A, while the IDR is split. Its NAL header travels in
    // the two FU octets, which leaves 4999 = 3 * 1460 + 619 bytes, so 1 + 4 packets.
    ASSERT_EQ(5, Pack2Rtp264Block(&f.packer, frame.data(), frame.size(), 4000, 0));
    const auto &p = f.cap.packets;
    // STAP-A: 24, 00 0a SPS, 00 04 PPS
    ASSERT_EQ(12u + 1 + 2 + 10 + 2 + 4, p[0].bytes.size());
    EXPECT_EQ(24, p[0].bytes[12]);
    EXPECT_EQ(10u, Be16(&p[0].bytes[13]));
    EXPECT_EQ(0x67, p[0].bytes[15]);
    // The second size sits at 13 + 2 + 10 = 25. Sizes inside the STAP-A don't count themselves,
    // unlike the stored ones: 10 here, 12 in the frame.
    EXPECT_EQ(4u, Be16(&p[0].bytes[25]));
    EXPECT_EQ(0x68, p[0].bytes[27]);
    EXPECT_FALSE(Marker(p[0]));
    EXPECT_EQ(1, p[0].bKey);
    size_t aChunk[] = {1460, 1460, 1460, 619};
    for (int i = 0; i < 4; i++) {
        const Packet &fu = p[1 + i];
        ASSERT_EQ(12u + 2 + aChunk[i], fu.bytes.size()) << i;
        // The indicator keeps the top three bits of the NAL header and puts 28 in the type: 0x60 |
        // 28 = 0x7c. The next octet has the real type 5 plus start and end bits: 0x85, 0x05, 0x05,
        // 0x45.
        EXPECT_EQ((0x65 & 0xE0) | 28, fu.bytes[12]);
        EXPECT_EQ(0x05 | (i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0), fu.bytes[13]) << i;
        EXPECT_EQ(i == 3, Marker(fu)) << i;
        EXPECT_EQ(0, fu.bKey);
        EXPECT_EQ(4000u, Be32(&fu.bytes[4]));
        EXPECT_EQ(4000u, fu.uTime);
    }
    // The fragments carry the unit after its header, in order.
    EXPECT_EQ(frame[6 + 4 + 2 + 2 + 1], p[1].bytes[14]);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(100 + i, (int)Be16(&p[i].bytes[2]));
}

TEST(Pack2Rtp264Block, GroupingTable)
{
    // The cases sit on both sides of each limit. 700 + 761 = 1461 still shares one packet, while
    // 762 makes both units go out alone. A single unit of 1461 is sent whole; 1462 leaves 1461
    // bytes after the header, so the second fragment holds 1 byte. Units keep their order, so the
    // 10-byte ones can't be joined across the 3000-byte unit, whose 2999 bytes need three packets.
    struct Case {
        const char *pszName;
        std::vector<size_t> units;
        std::vector<int> expectTypes; // NAL type of each packet's first payload byte
    } cases[] = {
        {"small units: one STAP-A", {20, 30, 400}, {24}},
        {"units summing to 1461: one STAP-A", {700, 761}, {24}},
        {"units summing to 1462: single then single", {700, 762}, {1, 1}},
        {"one unit of 1461: single NAL", {1461}, {1}},
        {"one unit of 1462: two fragments", {1462}, {28, 28}},
        {"fragmented unit between small ones", {10, 3000, 10}, {1, 28, 28, 28, 1}},
    };
    for (const Case &c : cases) {
        PackerFixture f;
        std::vector<unsigned char> frame;
        for (size_t n : c.units)
            AddUnit(frame, 0x41, n);
        int nCount = Pack2Rtp264Block(&f.packer, frame.data(), frame.size(), 0, 0);
        ASSERT_EQ((int)c.expectTypes.size(), nCount) << c.pszName;
        for (size_t i = 0; i < c.expectTypes.size(); i++) {
            EXPECT_EQ(c.expectTypes[i], f.cap.packets[i].bytes[12] & 0x1F) << c.pszName << " " << i;
            EXPECT_EQ(i + 1 == c.expectTypes.size(), Marker(f.cap.packets[i])) << c.pszName << " " << i;
            EXPECT_LE(f.cap.packets[i].bytes.size(), 12u + RTP_STAP_MAX_PAYLOAD) << c.pszName;
        }
    }
}

TEST(Pack2Rtp264Block, BrokenFramesAndSinkFailure)
{
    // One bad length spoils the whole frame: in the last case the first unit is complete, but the
    // stray byte after it still means that no packet is sent. A length of 2 covers only itself and
    // leaves no NAL.
    struct Case {
        const char *pszName;
        std::vector<unsigned char> frame;
    } cases[] = {
        {"empty", {}},
        {"length past the end", {0x00, 0x10, 0x41, 0x00}},
        {"length 2 (no NAL)", {0x00, 0x02, 0x00, 0x03, 0x41}},
        {"trailing byte", {0x00, 0x03, 0x41, 0x00}},
    };
    for (const Case &c : cases) {
        PackerFixture f;
        EXPECT_EQ(0, Pack2Rtp264Block(&f.packer, c.frame.data(), c.frame.size(), 0, 0)) << c.pszName;
        EXPECT_TRUE(f.cap.packets.empty()) << c.pszName;
    }
    PackerFixture f;
    // The unit needs four packets; when the sink refuses the third, the result is the number
    // already taken, 2, and not 0.
    f.cap.nLimit = 2;
    std::vector<unsigned char> frame;
    AddUnit(frame, 0x65, 5000);
    EXPECT_EQ(2, Pack2Rtp264Block(&f.packer, frame.data(), frame.size(), 0, 0));
    f.packer.aTracks[0].uClockRate = 90001;
    EXPECT_EQ(0, Pack2Rtp264Block(&f.packer, frame.data(), frame.size(), 0, 0));
}

TEST(Pack2RtpG711Block, PacketsTimesAndFraming)
{
    PackerFixture f;
    std::vector<unsigned char> samples(320, 0xD5);
    // 160 samples last 20 ms at 8000 Hz, so 320 give two packets of 12 + 160 bytes. 1000 ms is
    // 8000 ticks, and the second packet follows at 8160 ticks and 1020 ms.
    ASSERT_EQ(2, Pack2RtpG711Block(&f.packer, samples.data(), samples.size(), 1000, 1));
    EXPECT_EQ(172u, f.cap.packets[0].bytes.size());
    EXPECT_EQ(8000u, Be32(&f.cap.packets[0].bytes[4]));
    EXPECT_EQ(8160u, Be32(&f.cap.packets[1].bytes[4]));
    EXPECT_EQ(1020u, f.cap.packets[1].uTime);
    EXPECT_TRUE(Marker(f.cap.packets[0]));
    EXPECT_TRUE(Marker(f.cap.packets[1]));
    // 170 bytes are not a whole number of 160-byte packets, and the result is 0, not 1.
    EXPECT_EQ(0, Pack2RtpG711Block(&f.packer, samples.data(), 170, 0, 1));

    PackerFixture t(1);
    ASSERT_EQ(1, Pack2RtpG711Block(&t.packer, samples.data(), 160, 0, 1));
    const auto &b = t.cap.packets[0].bytes;
    ASSERT_EQ(176u, b.size());
    EXPECT_EQ('$', b[0]);
    EXPECT_EQ(2, b[1]);
    // The length field leaves out the 4-byte prefix itself: 172 of 176.
    EXPECT_EQ(172u, Be16(&b[2]));
    EXPECT_TRUE(Marker(t.cap.packets[0], 4));
}

// One frame a packet, 20 ms apart, as the live stream sends them.
TEST(Pack2RtpAmrBlock, OneFramePerPacketTable)
{
    struct Case {
        const char *pszName;
        uint32_t uType;
        unsigned int nFrameType;
        size_t nSize; // with header byte
        int nFrames;
    } cases[] = {
        {"two NB 12.2 frames (a recorded 40 ms)", TRACK_AMR_NB, 7, 32, 2},
        {"twenty NB frames", TRACK_AMR_NB, 7, 32, 20},
        {"WB 23.85", TRACK_AMR_WB, 8, 61, 3},
        {"NB SID frames", TRACK_AMR_NB, 8, 6, 2},
    };
    for (const Case &c : cases) {
        PackerFixture f;
        f.packer.aTracks[1].uType = c.uType;
        std::vector<unsigned char> data;
        for (int i = 0; i < c.nFrames; i++) {
            // The frame type goes in bits 3 to 6 and bit 2 is set: type 7 gives 0x3c. The bytes
            // after it start at i + 1, so a repeated or misplaced frame is noticed.
            data.push_back((unsigned char)((c.nFrameType << 3) | 0x04));
            for (size_t k = 1; k < c.nSize; k++)
                data.push_back((unsigned char)(i + k));
        }
        ASSERT_EQ(c.nFrames, Pack2RtpAmrBlock(&f.packer, data.data(), data.size(), 100, 1)) << c.pszName;
        for (int i = 0; i < c.nFrames; i++) {
            const Packet &p = f.cap.packets[i];
            // The frame's header byte stays in front of its data, behind an added 0xF0, so a
            // 32-byte frame makes 12 + 1 + 32 = 45 bytes.
            ASSERT_EQ(12u + 1 + 1 + (c.nSize - 1), p.bytes.size()) << c.pszName;
            EXPECT_EQ(0xF0, p.bytes[12]);
            EXPECT_EQ((c.nFrameType << 3) | 0x04, p.bytes[13]) << c.pszName;
            EXPECT_EQ((unsigned char)(i + 1), p.bytes[14]) << c.pszName;
            EXPECT_TRUE(Marker(p));
            EXPECT_EQ(1, p.bKey);
            // Only uType was changed, so the WB case also counts at the track's 8000 Hz: each 20
            // ms step adds 160 ticks.
            EXPECT_EQ((100u + 20 * i) * 8, Be32(&p.bytes[4])) << c.pszName;
            EXPECT_EQ(100u + 20 * i, p.uTime) << c.pszName;
        }
    }
}

TEST(Pack2RtpAmrBlock, RefusalsTable)
{
    // 0x3c announces type 7, which takes 32 bytes in NB, so 20 are too few. 0x7c is type 15 and
    // 0x4c type 9, neither of which carries speech. The last case holds a complete frame and fails
    // on the track type alone.
    struct Case {
        const char *pszName;
        uint32_t uType;
        std::vector<unsigned char> data;
        int nExpect;
    } cases[] = {
        {"truncated frame", TRACK_AMR_NB, std::vector<unsigned char>(20, 0x3C), 0},
        {"NO_DATA frame (size 1)", TRACK_AMR_NB, {0x7C}, 0},
        {"reserved type (size 0)", TRACK_AMR_NB, {0x4C, 0, 0}, 0},
        {"not AMR", TRACK_G711, std::vector<unsigned char>(32, 0x3C), 0},
    };
    for (const Case &c : cases) {
        PackerFixture f;
        f.packer.aTracks[1].uType = c.uType;
        EXPECT_EQ(c.nExpect, Pack2RtpAmrBlock(&f.packer, c.data.data(), c.data.size(), 0, 1))
            << c.pszName;
    }
}

TEST(Pack2RtpUserBlock, LimitAndMarker)
{
    PackerFixture f;
    std::vector<unsigned char> text(1460, 'a');
    EXPECT_EQ(1, Pack2RtpUserBlock(&f.packer, text.data(), text.size(), 77, 2));
    EXPECT_EQ(12u + 1460, f.cap.packets[0].bytes.size());
    EXPECT_TRUE(Marker(f.cap.packets[0]));
    EXPECT_EQ(98, f.cap.packets[0].bytes[1] & 0x7F);
    // A user block goes out as one packet, so the 1461st byte gets it refused instead of split.
    text.push_back('b');
    EXPECT_EQ(0, Pack2RtpUserBlock(&f.packer, text.data(), text.size(), 77, 2));
    f.cap.nLimit = 1;
    EXPECT_EQ(0, Pack2RtpUserBlock(&f.packer, text.data(), 10, 77, 2));
}

// A baseline JPEG: SOI, DQT (both tables in one segment or one each), SOF0,
// SOS of 3 components, scan data, EOI.
std::vector<unsigned char> MakeJpeg(bool bSplitTables, size_t nScan, unsigned int nW, unsigned int nH,
                                    unsigned char cLuma = 0x22, unsigned char nComponents = 3)
{
    std::vector<unsigned char> j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    // Table 0 holds 1 to 64 and table 1 holds 101 to 164, so the first entry tells which one was
    // copied.
    auto table = [&](unsigned char id) {
        j.push_back(id);
        for (int i = 0; i < 64; i++)
            j.push_back((unsigned char)(id * 100 + i + 1));
    };
    if (bSplitTables) {
        // Segment lengths count their own two bytes: 2 + 1 + 64 = 67 = 0x43 for one table, 2 + 2 *
        // 65 = 132 = 0x84 for both.
        for (unsigned char id = 0; id < 2; id++) {
            j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43});
            table(id);
        }
    } else {
        j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x84});
        table(0);
        table(1);
    }
    j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, (unsigned char)(nH >> 8), (unsigned char)nH,
                       (unsigned char)(nW >> 8), (unsigned char)nW, nComponents, 1, cLuma, 0, 2, 0x11, 1, 3,
                       0x11, 1});
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x03, 0x00});
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
    // The values stop at 250, so the scan never contains 0xFF and can't be taken for a marker.
    // Each value is also its offset modulo 251, which lets a test check where a fragment starts.
    for (size_t i = 0; i < nScan; i++)
        j.push_back((unsigned char)(i % 251));
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

TEST(Pack2RtpJpegBlock, FragmentsWithTablesFirst)
{
    for (bool bSplit : {false, true}) {
        PackerFixture f;
        f.packer.aTracks[0] = {26, 1, 0, 90000, TRACK_JPEG, 0, 0, 0};
        std::vector<unsigned char> jpeg = MakeJpeg(bSplit, 3000, 640, 480);
        // 1460 - 12 - 8 - 132 = 1308 in the first packet, 1440 in the others.
        ASSERT_EQ(3, Pack2RtpJpegBlock(&f.packer, jpeg.data(), jpeg.size(), 40, 0));
        const auto &p = f.cap.packets;
        size_t aScan[] = {1308, 1440, 252};
        size_t nOffset = 0;
        for (int i = 0; i < 3; i++) {
            // The JPEG header follows the 12 RTP bytes: a 24-bit scan offset, then type, Q and the
            // size in units of 8 pixels, so 640 x 480 gives 80 and 60. Q 255 says that the tables
            // travel in the packet.
            const unsigned char *h = &p[i].bytes[12];
            EXPECT_EQ(nOffset, (size_t)((h[1] << 16) | (h[2] << 8) | h[3])) << i;
            EXPECT_EQ(1, h[4]);
            EXPECT_EQ(255, h[5]);
            EXPECT_EQ(80, h[6]);
            EXPECT_EQ(60, h[7]);
            size_t nHead = 12 + 8 + (i == 0 ? 132 : 0);
            ASSERT_EQ(nHead + aScan[i], p[i].bytes.size()) << i;
            EXPECT_LE(p[i].bytes.size(), 1460u);
            EXPECT_EQ(i == 2, Marker(p[i]));
            EXPECT_EQ(i == 0, p[i].bKey);
            EXPECT_EQ((unsigned char)(nOffset % 251), p[i].bytes[nHead]) << i;
            EXPECT_EQ(3600u, Be32(&p[i].bytes[4]));
            // Offsets count scan bytes only; the 132 bytes of table header in the first packet are
            // left out.
            nOffset += aScan[i];
        }
        const unsigned char *q = &p[0].bytes[20];
        EXPECT_EQ(0, q[0]);
        EXPECT_EQ(0, q[1]);
        EXPECT_EQ(128u, Be16(q + 2));
        EXPECT_EQ(1, q[4]);         // luminance table
        EXPECT_EQ(101, q[4 + 64]);  // chrominance table
        EXPECT_EQ(1, IsJpegFrameStart(p[0].bytes.data(), p[0].bytes.size()));
        EXPECT_EQ(0, IsJpegFrameStart(p[1].bytes.data(), p[1].bytes.size()));
    }
}

TEST(Pack2RtpJpegBlock, RefusalsTable)
{
    std::vector<unsigned char> good = MakeJpeg(false, 100, 320, 240);
    // Gives the index of the 0xFF before a marker. The first match is the real one, as neither the
    // tables nor the scan contain 0xFF.
    auto find = [&](unsigned char cMarker) {
        for (size_t i = 0; i + 1 < good.size(); i++)
            if (good[i] == 0xFF && good[i + 1] == cMarker)
                return i;
        return good.size();
    };
    std::vector<unsigned char> noTables = good;
    noTables[find(0xDB) + 1] = 0xFE; // DQT becomes a comment
    std::vector<unsigned char> progressive = good;
    progressive[find(0xC0) + 1] = 0xC2;
    std::vector<unsigned char> noScan(good.begin(), good.begin() + find(0xDA));
    std::vector<unsigned char> restart(good.begin(), good.begin() + find(0xDA));
    restart.insert(restart.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10});
    restart.insert(restart.end(), good.begin() + find(0xDA), good.end());
    // The width is sent in units of 8 in one octet, so 2040 is the largest; 4096 / 8 = 512 doesn't
    // fit. Cutting at 30 bytes ends the data inside the DQT segment, which starts at 8.
    struct Case {
        const char *pszName;
        std::vector<unsigned char> data;
        int nExpect;
    } cases[] = {
        {"good", good, 1},
        {"no quantisation tables", noTables, 0},
        {"progressive", progressive, 0},
        {"no scan", noScan, 0},
        {"restart interval", restart, 0},
        {"too wide", MakeJpeg(false, 100, 4096, 240), 0},
        {"4:2:2", MakeJpeg(false, 100, 320, 240, 0x21), 1},
        {"4:4:4", MakeJpeg(false, 100, 320, 240, 0x11), 0},
        {"4:1:1", MakeJpeg(false, 100, 320, 240, 0x41), 0},
        {"grey", MakeJpeg(false, 100, 320, 240, 0x22, 1), 0},
        {"truncated segment", std::vector<unsigned char>(good.begin(), good.begin() + 30), 0},
        {"not a JPEG", std::vector<unsigned char>(200, 0x11), 0},
    };
    for (const Case &c : cases) {
        PackerFixture f;
        f.packer.aTracks[0] = {26, 1, 0, 90000, TRACK_JPEG, 0, 0, 0};
        EXPECT_EQ(c.nExpect, Pack2RtpJpegBlock(&f.packer, c.data.data(), c.data.size(), 0, 0))
            << c.pszName;
        // The RFC 2435 type follows the luma sampling.
        if (c.nExpect) {
            EXPECT_EQ(strcmp(c.pszName, "4:2:2") == 0 ? 0 : 1, f.cap.packets[0].bytes[12 + 4]) << c.pszName;
        }
    }
}

std::vector<unsigned char> Rtp(std::vector<unsigned char> payload, bool bPrefix = false)
{
    std::vector<unsigned char> p = {0x80, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
    p.insert(p.end(), payload.begin(), payload.end());
    if (bPrefix) {
        std::vector<unsigned char> q = {'$', 0, (unsigned char)(p.size() >> 8), (unsigned char)p.size()};
        q.insert(q.end(), p.begin(), p.end());
        return q;
    }
    return p;
}

TEST(KeyFrameTests, Table)
{
    // An SPS opens a key frame in three forms: as a plain NAL, as the first unit of a STAP-A
    // (0x18, 16-bit size, then the unit) or in the first FU-A fragment, where 0x87 is the start
    // bit plus type 7 and 0x07 a later piece. An IDR alone isn't accepted. 0x051c is offset 1308,
    // so not the first JPEG packet. 0x8f announces 15 CSRCs, which puts the payload at 12 + 60 =
    // 72 in a 13-byte packet.
    struct Case {
        const char *pszName;
        std::vector<unsigned char> packet;
        int nH264;
        int nJpeg;
    } cases[] = {
        {"SPS", Rtp({0x67, 0x42, 0x00}), 1, 0},
        {"SPS with prefix", Rtp({0x67, 0x42}, true), 1, 0},
        {"PPS", Rtp({0x68, 0xCE}), 0, 0},
        {"IDR slice", Rtp({0x65, 0x88}), 0, 0},
        {"STAP-A starting with SPS", Rtp({0x18, 0x00, 0x0A, 0x67}), 1, 0},
        {"STAP-A starting with PPS", Rtp({0x18, 0x00, 0x04, 0x68}), 0, 0},
        {"STAP-A cut before the unit", Rtp({0x18, 0x00, 0x0A}), 0, 0},
        {"FU-A start of SPS", Rtp({0x7C, 0x87}), 1, 0},
        {"FU-A middle of SPS", Rtp({0x7C, 0x07}), 0, 0},
        {"FU-A start of IDR", Rtp({0x7C, 0x85}), 0, 0},
        {"FU-A cut after indicator", Rtp({0x7C}), 0, 0},
        {"JPEG offset 0", Rtp({0, 0, 0, 0, 1, 255, 80, 60}), 0, 1},
        {"JPEG offset 1308", Rtp({0, 0, 0x05, 0x1C, 1, 255, 80, 60}), 0, 0},
        {"header only", Rtp({}), 0, 0},
        {"eleven bytes", std::vector<unsigned char>(11, 0x80), 0, 0},
        {"prefix only", {'$', 0, 0, 12}, 0, 0},
        {"CSRC count past the end", {0x8F, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0x67}, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.nH264, IsH264KeyFrameStart(c.packet.data(), c.packet.size())) << c.pszName;
        EXPECT_EQ(c.nJpeg, IsJpegFrameStart(c.packet.data(), c.packet.size())) << c.pszName;
        // Accepts each packet of the table, even those too short for a header.
        EXPECT_EQ(1, IsAnyFrameStart(c.packet.data(), c.packet.size()));
    }
    EXPECT_EQ(0, IsH264KeyFrameStart(nullptr, 0));
    EXPECT_EQ(IsH264KeyFrameStart, KeyFrameTestFor(TRACK_H264));
    EXPECT_EQ(IsJpegFrameStart, KeyFrameTestFor(TRACK_JPEG));
    EXPECT_EQ(IsAnyFrameStart, KeyFrameTestFor(TRACK_VIDEO));
}

} // namespace
