/*
 * Feeds hand-made NAL units, AMR frames, mu-law bytes and text to the packers and checks the
 * packets byte by byte, without a network or decoder. A Sink supplies the working buffer and both
 * callbacks: the packer asks one for the RTP header and hands finished blocks to the other.
 * Packets() then takes the stored blocks apart again, so a test compares sizes, markers, sequence
 * numbers and timestamps with worked values. The later tests cover the helpers for stream
 * splitting, frame size limits, parameter sets and rate adaptation, and the SDP builder, whose
 * tracks an SdpCollector receives.
 */
#include "link/avpack.h"

#include "auth/base64.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>

#include <string>
#include <vector>

namespace {

// One interleaved packet as the packers wrote it.
struct Packet {
    // The tests expect twice the track number here, so track 3 arrives on channel 6. The odd
    // numbers between do not occur.
    int nChannel;
    // Counts the 12-byte RTP header as well as the payload: a 160-byte G.711 frame gives 172.
    int nLen; // after the 4-byte prefix
    int nPt;
    bool bMarker;
    uint16_t nSeq;
    uint32_t nTs;
    std::vector<unsigned char> payload;
};

// Collects blocks like an RTSP client would, numbering each track's packets.
struct Sink {
    AvPacker packer{};
    std::vector<unsigned char> buf;
    // One entry for each accepted block. A block may hold several packets back to back, so its
    // count says nothing about the number of packets.
    std::vector<std::vector<unsigned char>> blocks;
    // Each track starts at a different number, so a header filled in for the wrong track shows up
    // as a wrong sequence number.
    uint16_t anSeq[4] = {100, 200, 300, 400};
    int anPt[4] = {AVPACK_PT_H264, AVPACK_PT_AMR, AVPACK_PT_DATA, AVPACK_PT_PCMU};
    int nRefuseBlock = -1; // index of the block to refuse
    // Counts refused blocks too, which lets a test prove that the packer stopped offering after a
    // refusal.
    int nOffered = 0;

    // A smaller size lets a test find the least buffer the packers accept. The packer gets the
    // same number as nBufSize below, so the two must stay equal.
    explicit Sink(int nBufSize = AVPACK_BUF_SIZE) : buf((size_t)nBufSize)
    {
        // Captures nothing, so it converts to a plain function pointer; the Sink comes back
        // through pUser. It must write all 12 header bytes, since Packets() takes everything after
        // them as payload.
        packer.pfnHeader = [](void *pUser, unsigned char *h, int nTrack, uint32_t nTs, int bMarker) {
            Sink *s = (Sink *)pUser;
            uint16_t nSeq = s->anSeq[nTrack]++;
            h[0] = 0x80;
            // The marker shares this byte with the payload type: bit 7 is the marker, the low
            // seven bits the type. Type 96 with the marker set gives 0xE0.
            h[1] = (unsigned char)(((bMarker & 1) << 7) | (s->anPt[nTrack] & 0x7F));
            h[2] = (unsigned char)(nSeq >> 8);
            h[3] = (unsigned char)nSeq;
            for (int i = 0; i < 4; i++) h[4 + i] = (unsigned char)(nTs >> (24 - 8 * i));
            memcpy(h + 8, "\x12\x34\x56\x78", 4);
        };
        // Copies the bytes out, because the packer builds its next block in the same buffer.
        // Returning 0 refuses the block, 1 accepts it.
        packer.pfnBlock = [](void *pUser, int, const unsigned char *p, int n) {
            Sink *s = (Sink *)pUser;
            // The count goes up even when the block is refused, so nRefuseBlock is a zero-based
            // index over everything offered. With the default of -1 it matches no block.
            if (s->nOffered++ == s->nRefuseBlock) return 0;
            s->blocks.emplace_back(p, p + n);
            return 1;
        };
        // The packer keeps the address of this object and of its buffer, so a Sink must stay where
        // it was built; a copy would still report to the first one.
        packer.pUser = this;
        packer.pBuf = buf.data();
        packer.nBufSize = nBufSize;
    }

    // Walks each block by the lengths in its 4-byte prefixes. A block must begin with a prefix and
    // end exactly at the end of a packet, so a packet split over two blocks fails here.
    std::vector<Packet> Packets() const
    {
        std::vector<Packet> out;
        for (const auto &b : blocks) {
            size_t i = 0;
            while (i < b.size()) {
                EXPECT_EQ(b[i], '$');
                Packet p;
                p.nChannel = b[i + 1];
                // Big-endian length. The bytes 05 C0 give 1472, the largest RTP packet the packers
                // may write.
                p.nLen = b[i + 2] << 8 | b[i + 3];
                const unsigned char *h = &b[i + 4];
                EXPECT_EQ(h[0], 0x80);
                p.bMarker = (h[1] & 0x80) != 0;
                p.nPt = h[1] & 0x7F;
                p.nSeq = (uint16_t)(h[2] << 8 | h[3]);
                p.nTs = (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
                p.payload.assign(h + 12, h + p.nLen);
                out.push_back(p);
                i += 4 + (size_t)p.nLen;
            }
            // A wrong length field makes the walk overshoot, which this check catches once the
            // loop has ended.
            EXPECT_EQ(i, b.size());
        }
        return out;
    }
};

// A NAL unit of nSize bytes counted with a 4-byte start code, header byte bHeader.
std::vector<unsigned char> Nal(uint32_t nSizeWithStartCode, unsigned char bHeader)
{
    // The start code is counted but not stored, so the size must be at least 5 to leave room for
    // the header byte. Nal(20, ...) holds 16 bytes.
    std::vector<unsigned char> v(nSizeWithStartCode - 4);
    // A pattern that changes from byte to byte, so a fragment copied from the wrong offset does
    // not compare equal.
    for (size_t i = 0; i < v.size(); i++) v[i] = (unsigned char)(i * 7 + 3);
    v[0] = bHeader;
    return v;
}

// The views only point into the units, so the vectors passed in must outlive the result and must
// not be resized while it is in use.
std::vector<AvNal> View(const std::vector<std::vector<unsigned char>> &units)
{
    std::vector<AvNal> out;
    for (const auto &u : units) out.push_back(AvNal{u.data(), (uint32_t)u.size()});
    return out;
}

// The two small units share one packet and the slice is cut in four, which makes five packets in a
// single block. All carry the picture's timestamp, and only the last carries the marker.
TEST(AvPackH264, KeyFrameAggregatesParameterSetsAndFragmentsTheSlice)
{
    Sink s;
    auto units = std::vector<std::vector<unsigned char>>{Nal(20, 0x67), Nal(8, 0x68), Nal(5000, 0x65)};
    auto nals = View(units);
    int n = AvPackH264(&s.packer, 0, 12345, nals.data(), 3);
    auto pk = s.Packets();
    ASSERT_EQ(pk.size(), 5u);
    ASSERT_EQ(n, (int)s.blocks[0].size());
    EXPECT_EQ(s.blocks.size(), 1u);

    // STAP-A: header (NRI of the SPS), 00 10, 16 bytes, 00 04, 4 bytes.
    const auto &st = pk[0].payload;
    ASSERT_EQ(st.size(), 1u + 2 + 16 + 2 + 4);
    // 0x60, the NRI bits of 0x67, together with type 24 gives 0x78.
    EXPECT_EQ(st[0], 0x78);
    EXPECT_EQ(st[0] & 0x1F, 24);
    EXPECT_EQ(st[1], 0x00);
    EXPECT_EQ(st[2], 0x10);
    EXPECT_TRUE(std::equal(units[0].begin(), units[0].end(), st.begin() + 3));
    EXPECT_EQ(st[19], 0x00);
    EXPECT_EQ(st[20], 0x04);
    EXPECT_TRUE(std::equal(units[1].begin(), units[1].end(), st.begin() + 21));
    EXPECT_FALSE(pk[0].bMarker);

    // FU-A of the 4,995 bytes after the slice header, every packet within
    // one 1,472-byte datagram.
    const int aSizes[4] = {1458, 1458, 1458, 621};
    // Starts at 1 because the slice's header byte is not sent as data: the receiver rebuilds it
    // from the two FU bytes, NRI from the first and type 5 from the second.
    size_t nAt = 1;
    for (int i = 0; i < 4; i++) {
        const auto &p = pk[1 + i];
        // 1,472 less 12 bytes of RTP header and 2 FU bytes leaves 1,458 for data. Three full
        // fragments carry 4,374 of the 4,995 bytes, the last one 621.
        ASSERT_EQ(p.payload.size(), 2u + aSizes[i]) << i;
        EXPECT_EQ(p.payload[0], (0x65 & 0xE0) | 28);
        // Bit 7 marks the first fragment and bit 6 the last; the low five bits repeat the slice's
        // NAL type.
        EXPECT_EQ(p.payload[1], 0x05 | (i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0));
        EXPECT_TRUE(std::equal(p.payload.begin() + 2, p.payload.end(), units[2].begin() + nAt));
        nAt += aSizes[i];
        EXPECT_EQ(p.bMarker, i == 3);
    }
    for (size_t i = 0; i < pk.size(); i++) {
        EXPECT_EQ(pk[i].nTs, 12345u);
        EXPECT_EQ(pk[i].nSeq, 100 + i);
        EXPECT_EQ(pk[i].nChannel, 0);
        EXPECT_EQ(pk[i].nPt, AVPACK_PT_H264);
    }
}

// The limit is 1,460 payload bytes, 1,472 less the RTP header. A STAP-A spends one byte on its
// header and two on each unit's length: 1 + 2 + 996 + 2 + 459 = 1,460. In the last case 2,995
// bytes follow the header of the big unit, so two fragments take 1,458 each and the third 79, plus
// 2 FU bytes.
TEST(AvPackH264, SizesAroundTheLimit)
{
    struct Case {
        std::vector<uint32_t> sizes; // with start codes
        std::vector<int> packetPayloads;
        std::vector<int> kinds; // NAL type of each packet's first byte
    } cases[] = {
        {{1464}, {1460}, {1}},                       // one unit at the limit: single NAL
        {{1465}, {2 + 1458, 2 + 2}, {28, 28}},       // one byte over: two fragments
        {{5}, {1}, {1}},                             // header only
        {{1000, 463}, {1 + 2 + 996 + 2 + 459}, {24}}, // exactly fills a STAP-A
        {{1000, 464}, {996, 460}, {1, 1}},           // one byte too many: two singles
        {{700, 700, 700}, {1 + 2 * 696 + 4, 696}, {24, 1}},
        {{30, 3000, 40}, {26, 1460, 1460, 81, 36}, {1, 28, 28, 28, 1}},
    };
    for (const auto &c : cases) {
        Sink s;
        std::vector<std::vector<unsigned char>> units;
        for (uint32_t n : c.sizes) units.push_back(Nal(n, 0x41));
        auto nals = View(units);
        ASSERT_GT(AvPackH264(&s.packer, 1, 7, nals.data(), (int)nals.size()), 0);
        auto pk = s.Packets();
        ASSERT_EQ(pk.size(), c.packetPayloads.size()) << c.sizes[0];
        for (size_t i = 0; i < pk.size(); i++) {
            EXPECT_EQ((int)pk[i].payload.size(), c.packetPayloads[i]) << c.sizes[0] << " #" << i;
            EXPECT_EQ(pk[i].payload[0] & 0x1F, c.kinds[i]) << c.sizes[0] << " #" << i;
            // The marker ends the picture, so it belongs to the last packet even when that packet
            // is a single unit following a fragmented one.
            EXPECT_EQ(pk[i].bMarker, i + 1 == pk.size());
            EXPECT_EQ(pk[i].nChannel, 2);
        }
    }
}

TEST(AvPackH264, EveryPacketFitsOneDatagram)
{
    // Whatever the units, no RTP packet exceeds 1,472 bytes: a viewer's UDP
    // datagram of it stays within a 1,500-byte Ethernet MTU.
    std::mt19937 rng(7);
    // The seed is fixed, so a failure comes back on the next run. Units hold 1 to 4,000 bytes,
    // which mixes single, aggregated and fragmented packets.
    for (int k = 0; k < 400; k++) {
        std::vector<std::vector<unsigned char>> units;
        int nUnits = 1 + (int)(rng() % 6);
        for (int i = 0; i < nUnits; i++) units.push_back(Nal(5 + rng() % 4000, i == 0 ? 0x67 : 0x65));
        auto nals = View(units);
        Sink s;
        ASSERT_GT(AvPackH264(&s.packer, 0, 1, nals.data(), (int)nals.size()), 0);
        for (const auto &p : s.Packets()) ASSERT_LE(12 + p.payload.size(), (size_t)AVPACK_MAX_RTP);
    }
    EXPECT_EQ(AVPACK_MAX_RTP, 1472);
}

// A frame without data is not an error: the call returns 0 and offers no block. The marker must go
// to the last unit that has bytes, or the receiver would not see the end of the picture.
TEST(AvPackH264, EmptyUnitsAndEmptyFramesSendNothing)
{
    Sink s;
    EXPECT_EQ(AvPackH264(&s.packer, 0, 0, nullptr, 0), 0);
    AvNal empty[2] = {{nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(AvPackH264(&s.packer, 0, 0, empty, 2), 0);
    // An empty last unit does not steal the marker.
    auto u = Nal(100, 0x41);
    AvNal two[2] = {{u.data(), (uint32_t)u.size()}, {nullptr, 0}};
    EXPECT_GT(AvPackH264(&s.packer, 0, 0, two, 2), 0);
    auto pk = s.Packets();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_TRUE(pk[0].bMarker);
    EXPECT_EQ(s.nOffered, 1);
    // Only tracks 0 to 3 exist, as the four-entry arrays of the Sink assume. The number is
    // rejected before anything is offered.
    EXPECT_EQ(AvPackH264(&s.packer, 4, 0, two, 1), AVPACK_INVALID);
}

// A frame larger than the buffer leaves in several blocks, and the return value is the sum of
// their sizes, prefixes and headers included.
TEST(AvPackH264, LargeFramesLeaveInBlocksAndStopAtARefusal)
{
    auto big = Nal(100000, 0x65);
    AvNal nal{big.data(), (uint32_t)big.size()};
    Sink s;
    int n = AvPackH264(&s.packer, 0, 1, &nal, 1);
    ASSERT_GT(s.blocks.size(), 5u);
    size_t nTotal = 0;
    for (size_t i = 0; i < s.blocks.size(); i++) {
        EXPECT_LE(s.blocks[i].size(), (size_t)AVPACK_BUF_SIZE);
        if (i + 1 < s.blocks.size()) {
            // A block other than the last leaves only once it has grown past AVPACK_BLOCK_BYTES,
            // so the stream is not cut into many small writes.
            EXPECT_GT(s.blocks[i].size(), (size_t)AVPACK_BLOCK_BYTES);
        }
        nTotal += s.blocks[i].size();
    }
    EXPECT_EQ(n, (int)nTotal);
    // Goes up once for the unit, however many blocks it needed.
    EXPECT_EQ(s.packer.nBigNals, 1u);
    std::vector<unsigned char> joined;
    // Skips the two FU bytes of each packet. Joined, the fragments must give back the slice
    // without its header byte, hence the comparison from big.begin() + 1.
    for (const auto &p : s.Packets()) joined.insert(joined.end(), p.payload.begin() + 2, p.payload.end());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + 1));
    EXPECT_EQ(joined.size(), big.size() - 1);

    Sink r;
    // The first block is accepted and the second refused. What was accepted stays sent, so after
    // AVPACK_REFUSED the receiver holds only part of the picture.
    r.nRefuseBlock = 1;
    EXPECT_EQ(AvPackH264(&r.packer, 0, 1, &nal, 1), AVPACK_REFUSED);
    EXPECT_EQ(r.nOffered, 2); // nothing is offered after the refusal
    EXPECT_EQ(r.blocks.size(), 1u);

    // A small caller buffer still works: one packet per block at worst.
    Sink m(AVPACK_MAX_PACKET);
    EXPECT_GT(AvPackH264(&m.packer, 0, 1, &nal, 1), 0);
    // The fragments are the same whatever the buffer size; only their grouping into blocks
    // changes. One byte less than a full packet is rejected as invalid.
    EXPECT_EQ(m.Packets().size(), s.Packets().size());
    Sink tiny(AVPACK_MAX_PACKET - 1);
    EXPECT_EQ(AvPackH264(&tiny.packer, 0, 1, &nal, 1), AVPACK_INVALID);
}

// AMR-NB 12.2 frames in storage format: header 0x3C, 31 speech bytes.
std::vector<unsigned char> AmrFrames122(int nFrames, unsigned char bHeader = 0x3C)
{
    // In 0x3C the frame type is 7 (bits 3 to 6) and the quality bit, 0x04, is set. With its header
    // a frame takes 32 bytes, so frame f starts at f * 32.
    std::vector<unsigned char> v;
    for (int f = 0; f < nFrames; f++) {
        v.push_back(bHeader);
        for (int i = 0; i < 31; i++) v.push_back((unsigned char)(f * 31 + i));
    }
    return v;
}

TEST(AvPackAmr, OctetAlignedPacketsOfOneFrame)
{
    // Ten frames gathered after a stall: ten packets, 160 ticks apart
    // (players decode one frame a packet).
    Sink s;
    auto data = AmrFrames122(10);
    int n = AvPackAmr(&s.packer, 1, 800, data.data(), (int)data.size());
    auto pk = s.Packets();
    ASSERT_EQ(pk.size(), 10u);
    // Each packet has a 4-byte prefix, 12 bytes of RTP header, the mode request byte, one table
    // entry and 31 speech bytes: 49 bytes, 490 for ten frames.
    EXPECT_EQ(n, 10 * (4 + 12 + 2 + 31));
    for (int f = 0; f < 10; f++) {
        const auto &p = pk[f].payload;
        ASSERT_EQ(p.size(), 2u + 31) << f;
        // The upper four bits are the codec mode request; 15 asks for no particular mode.
        EXPECT_EQ(p[0], 0xF0);
        EXPECT_EQ(p[1], 0x3C) << "F clear, Q set";
        for (int i = 0; i < 31; i++) ASSERT_EQ(p[2 + i], (unsigned char)(f * 31 + i));
        EXPECT_TRUE(pk[f].bMarker);
        EXPECT_EQ(pk[f].nTs, 800u + 160u * f);
        EXPECT_EQ(pk[f].nChannel, 2);
    }

    // More than 16 frames (one parse): the timestamps go on and wrap.
    Sink t;
    data = AmrFrames122(20);
    ASSERT_GT(AvPackAmr(&t.packer, 1, 0xFFFFFF00u, data.data(), (int)data.size()), 0);
    pk = t.Packets();
    ASSERT_EQ(pk.size(), 20u);
    // The sixteenth step adds 2,560 ticks to 0xFFFFFF00 and gives 0x900 in 32 bits. RTP timestamps
    // are meant to wrap like this.
    EXPECT_EQ(pk[16].nTs, 0xFFFFFF00u + 16 * 160); // wraps
    EXPECT_EQ(pk[19].payload[1], 0x3C);
    EXPECT_EQ(t.blocks.size(), 1u);
}

// The parser returns the number of frames and counts speech bytes without their headers. The type
// in bits 3 to 6 decides the length, so a refused type leaves no way to find the next frame.
TEST(AvPackAmr, FrameTypesAndInvalidData)
{
    struct Case {
        std::vector<unsigned char> data;
        int nFrames;
        int nSpeech;
    } cases[] = {
        {{0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, 12},   // 4.75: 13 bytes
        {{0x44, 1, 2, 3, 4, 5}, 1, 5},                           // SID: 6 bytes
        {{0x7C}, 0, 0},                                         // NO_DATA (type 15) refused
        {{0x4C, 0, 0}, 0, 0},                                   // type 9 refused
        {{0x3C, 1, 2, 3}, 0, 0},                                // runs past the data
    };
    for (const auto &c : cases) {
        AmrFrames f;
        EXPECT_EQ(ParseAmrFrames(0, c.data.data(), (int)c.data.size(), &f), c.nFrames);
        EXPECT_EQ(f.nSpeech, c.nSpeech);
        if (c.nFrames) {
            EXPECT_EQ(f.aToc[0], 0x04 | (c.data[0] & 0x78)); // last: F clear, Q set
        }
    }
    AmrFrames f;
    auto good = AmrFrames122(2);
    EXPECT_EQ(ParseAmrFrames(1, good.data(), (int)good.size(), &f), 0); // wideband: not ours

    // Invalid data after 16 good frames: their packets still leave.
    auto data = AmrFrames122(17);
    // Overwrites the header of the seventeenth frame with type 9. The first sixteen fill one parse
    // and are packed; the next parse finds nothing valid and raises nBadAudio once, while the call
    // still returns the bytes sent.
    data[16 * 32] = 0x4C;
    Sink s;
    ASSERT_GT(AvPackAmr(&s.packer, 1, 0, data.data(), (int)data.size()), 0);
    EXPECT_EQ(s.Packets().size(), 16u);
    EXPECT_EQ(s.packer.nBadAudio, 1u);
    Sink r;
    r.nRefuseBlock = 0;
    EXPECT_EQ(AvPackAmr(&r.packer, 1, 0, good.data(), (int)good.size()), AVPACK_REFUSED);
}

TEST(AvPackG711, FramesOf160Bytes)
{
    // 480 bytes make three packets. 500 also make three, and the last 20 bytes are not sent; 159
    // make none, and the call returns 0.
    for (int nLen : {480, 500, 159}) {
        std::vector<unsigned char> data((size_t)nLen);
        for (int i = 0; i < nLen; i++) data[(size_t)i] = (unsigned char)i;
        Sink s;
        int n = AvPackG711(&s.packer, 3, 8000, data.data(), nLen);
        auto pk = s.Packets();
        ASSERT_EQ(pk.size(), (size_t)(nLen / 160));
        EXPECT_EQ(n, (int)pk.size() * (4 + 172));
        for (size_t i = 0; i < pk.size(); i++) {
            EXPECT_EQ(pk[i].nLen, 172);
            // At 8,000 samples a second and one byte a sample, a 160-byte frame moves the
            // timestamp by 160.
            EXPECT_EQ(pk[i].nTs, 8000 + 160 * i);
            EXPECT_TRUE(pk[i].bMarker);
            EXPECT_EQ(pk[i].nChannel, 6);
            EXPECT_EQ(pk[i].nPt, AVPACK_PT_PCMU);
            EXPECT_TRUE(std::equal(pk[i].payload.begin(), pk[i].payload.end(), data.begin() + 160 * i));
        }
    }
}

TEST(AvPackData, TextUpToTheLimit)
{
    std::string text(1459, 'x');
    Sink s;
    // The length includes the terminating zero: 1,459 characters and the zero fill the 1,460
    // payload bytes, and 16 bytes of prefix and header make 1,476.
    EXPECT_EQ(AvPackData(&s.packer, 2, 42, text.c_str(), 1460), 1476);
    auto pk = s.Packets();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].nLen, 12 + 1460);
    EXPECT_EQ(pk[0].payload.back(), 0);
    EXPECT_TRUE(pk[0].bMarker);
    EXPECT_EQ(pk[0].nPt, AVPACK_PT_DATA);
    EXPECT_EQ(pk[0].nChannel, 4);
    std::string longer(1460, 'y');
    EXPECT_EQ(AvPackData(&s.packer, 2, 42, longer.c_str(), 1461), AVPACK_INVALID);
    // Still 1 from the first call: text that is too long is rejected whole, neither cut nor split.
    EXPECT_EQ(s.nOffered, 1);
}

// Bytes before the first start code are skipped, and a start code at the very end with nothing
// behind it makes no unit. So 0xAA and the last three bytes add nothing to the three units.
TEST(AvHelpers, SplitAnnexB)
{
    const unsigned char data[] = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1,
                                  0x65, 4, 5, 0, 0, 1};
    AvNal nals[4];
    ASSERT_EQ(AvSplitAnnexB(data, sizeof data, nals, 4), 3);
    EXPECT_EQ(nals[0].nLen, 3u);
    EXPECT_EQ(nals[0].pData[0], 0x67);
    EXPECT_EQ(nals[1].nLen, 2u); // trailing zeros of the 4-byte code belong to no unit
    EXPECT_EQ(nals[2].nLen, 3u);
    // The return value is the full count even when the array is smaller, so a caller can ask for
    // the count first and then allocate.
    EXPECT_EQ(AvSplitAnnexB(data, sizeof data, nals, 1), 3); // counted beyond the array
}

// The size is a share of the pixel count rounded to the nearest 4,096 bytes. For these H.264 sizes
// the share is 3/8 up to 704 x 576, 3/16 at 1280 x 720 and 1/8 at 1920 x 1080; for JPEG it is 3/4.
// A width of 0 gives 0, not one page.
TEST(AvHelpers, MaxFrameBytes)
{
    struct Case {
        int nPt, nW, nH;
        uint32_t nBytes;
    } cases[] = {
        {AVPACK_PT_H264, 640, 480, 114688},   // 115,200 -> 28 x 4096
        {AVPACK_PT_H264, 704, 576, 151552},  // 152,064 -> 37.1 (N <= 480,000)
        {AVPACK_PT_H264, 1280, 720, 172032},  // 172,800 / 4096 = 42.2
        {AVPACK_PT_H264, 1920, 1080, 258048}, // 259,200 -> 63.3
        {AVPACK_PT_JPEG, 352, 288, 77824},    // 76,032 -> 18.6 -> 19
        {AVPACK_PT_JPEG, 16, 16, 4096},       // never below one page
        {AVPACK_PT_H264, 0, 480, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(AvMaxFrameBytes(c.nPt, c.nW, c.nH), c.nBytes) << c.nW;
}

// The sets must come as SPS, then PPS, and only the call that completes the pair returns 1. The
// text is both in Base64 with a comma between, the form sprop-parameter-sets takes in the SDP.
TEST(AvHelpers, H264ParamsTextAndProfile)
{
    const unsigned char sps[] = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D};
    const unsigned char pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const unsigned char idr[] = {0x65, 0x88};
    char b64sps[16], b64pps[16];
    Base64EncodeBinary(b64sps, sps, sizeof sps);
    Base64EncodeBinary(b64pps, pps, sizeof pps);
    AvH264Params p;
    AvH264ParamsReset(&p);
    EXPECT_EQ(AvH264ParamsAdd(&p, pps, sizeof pps), 0); // PPS before any SPS: ignored
    EXPECT_EQ(AvH264ParamsAdd(&p, sps, sizeof sps), 0);
    EXPECT_EQ(AvH264ParamsAdd(&p, sps, sizeof sps), 0); // a second SPS starts over
    EXPECT_EQ(AvH264ParamsAdd(&p, pps, sizeof pps), 1);
    EXPECT_EQ(AvH264ParamsAdd(&p, pps, sizeof pps), 0); // only one PPS
    EXPECT_EQ(AvH264ParamsAdd(&p, idr, sizeof idr), 0);
    EXPECT_EQ(std::string(p.szText), std::string(b64sps) + "," + b64pps);
    EXPECT_EQ(p.nLen, (int)strlen(p.szText));
    // The three bytes after the SPS header: profile, constraint flags and level. They become the
    // profile-level-id in the SDP.
    EXPECT_EQ(p.abProfile[0], 0x42);
    EXPECT_EQ(p.abProfile[1], 0xC0);
    EXPECT_EQ(p.abProfile[2], 0x1F);
    std::vector<unsigned char> huge(600, 0x11);
    huge[0] = 0x67;
    // An SPS starts over even after a complete pair. 600 bytes would need 800 Base64 characters,
    // so the new set is dropped and the old one is gone too.
    EXPECT_EQ(AvH264ParamsAdd(&p, huge.data(), (uint32_t)huge.size()), 0);
    EXPECT_FALSE(p.bHaveSps); // too large for the text: nothing kept
}

// The last argument is a time in seconds. Cuts may follow each other at once, here 10 seconds
// apart, while each step back needs 180 quiet seconds since the last change in either direction.
TEST(AvHelpers, AdaptSteps)
{
    AvAdaptState s{};
    // Backed up twice: 1 fps and a sixteenth of 1024 each time.
    EXPECT_EQ(AvAdaptStep(&s, 1, 25, 1024, 1000), 1);
    EXPECT_EQ(s.nFpsCut, 1);
    EXPECT_EQ(s.nBitrateCut, 64);
    EXPECT_EQ(AvAdaptStep(&s, 1, 25, 1024, 1010), 1);
    EXPECT_EQ(s.nFpsCut, 2);
    EXPECT_EQ(s.nBitrateCut, 128);
    // Recovery waits three minutes after the last change.
    EXPECT_EQ(AvAdaptStep(&s, 0, 25, 1024, 1100), 0);
    // 1190 is exactly 180 seconds after the cut at 1010. The step back sets nLastChange, so the
    // next one is due at 1370 and not at 1369.
    EXPECT_EQ(AvAdaptStep(&s, 0, 25, 1024, 1190), 1);
    EXPECT_EQ(s.nFpsCut, 1);
    EXPECT_EQ(s.nBitrateCut, 64);
    EXPECT_EQ(s.nLastChange, 1190);
    EXPECT_EQ(AvAdaptStep(&s, 0, 25, 1024, 1369), 0);
    EXPECT_EQ(AvAdaptStep(&s, 0, 25, 1024, 1370), 1);
    EXPECT_EQ(s.nFpsCut, 0);
    EXPECT_EQ(s.nBitrateCut, 0);
    EXPECT_EQ(AvAdaptStep(&s, 0, 25, 1024, 9999), 0); // nothing left to restore

    // Limits: never down to 0 fps, never below 32 kbit/s.
    AvAdaptState t{};
    // Far more steps than needed, to reach both limits: 3 fps may lose 2, and 100 kbit/s may lose
    // 68, which leaves 32. Once both are reached, a further call changes nothing and returns 0.
    for (int i = 0; i < 40; i++) AvAdaptStep(&t, 1, 3, 100, i);
    EXPECT_EQ(t.nFpsCut, 2);
    EXPECT_EQ(t.nBitrateCut, 68);
    EXPECT_EQ(AvAdaptStep(&t, 1, 3, 100, 50), 0);
}

// ProgramSdp: collects what it offers; refuses the track numbered nRefuse.
struct SdpCollector {
    std::vector<std::string> media;
    std::vector<int> pts, clocks;
    int nRefuse = -1, nOffered = 0;
    // Static, so that it can serve as a plain callback; the collector comes in through pUser.
    // Returning 0 refuses the track, and nOffered counts that offer as well.
    static int Add(void *pUser, const char *psz, int nPt, int nClock)
    {
        SdpCollector *c = (SdpCollector *)pUser;
        if (c->nOffered++ == c->nRefuse) return 0;
        c->media.push_back(psz);
        c->pts.push_back(nPt);
        c->clocks.push_back(nClock);
        return 1;
    }
};

ProgramSdpInfo H264Info()
{
    // Fields not set here stay zero, among them bVoiceOut, which gives the line a=voiceout:0. The
    // tests take this as a base and change single fields.
    ProgramSdpInfo i{};
    i.nProgIndex = 0;
    i.pszGroupName = "OrvexShow";
    i.pszNickName = "main";
    i.nVideoPt = AVPACK_PT_H264;
    i.nWidth = 704;
    i.nHeight = 576;
    i.nBitrate = 768;
    i.nFps = 25;
    i.abProfile[0] = 0x42;
    i.abProfile[1] = 0xC0;
    i.abProfile[2] = 0x1E;
    i.pszParamSets = "Z0LAHpWgLASaQA==,aM48gA==";
    i.nAudioPt = AVPACK_PT_AMR;
    i.bDataTrack = 1;
    return i;
}

// Compares whole texts, so a change in the order or wording of the lines fails here. H.264 is
// announced with a 1,000 Hz clock, JPEG further down with 90,000. The cliprect line names the
// height before the width, the framesize line the width first.
TEST(ProgramSdp, MainProgramTexts)
{
    ProgramSdpInfo info = H264Info();
    char sz[PROGRAM_SDP_SESSION_MAX];
    SdpCollector c;
    ProgramSdpTracks t;
    ASSERT_EQ(ProgramSdp(&info, sz, sizeof sz, SdpCollector::Add, &c, &t), 1);
    EXPECT_STREQ(sz, "a=DevVer:doduru2\r\na=GroupName:OrvexShow\r\na=NickName:main\r\n"
                     "a=CfgSection:PROG_CHN0\r\na=voiceout:0\r\n");
    ASSERT_EQ(c.media.size(), 3u);
    EXPECT_EQ(c.media[0], "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
                          "a=fmtp:96 profile-level-id=42C01E; sprop-parameter-sets=Z0LAHpWgLASaQA==,"
                          "aM48gA==; packetization-mode=1\r\nb=AS:768\r\na=framesize:96 704-576\r\n"
                          "a=cliprect:0,0,576,704\r\na=framerate:25\r\n");
    EXPECT_EQ(c.media[1], "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 AMR/8000/1\r\n"
                          "a=fmtp:97 octet-align=1\r\nb=AS:12\r\n");
    EXPECT_EQ(c.media[2], "m=application 0 RTP/AVP 98\r\na=control:trackID=3\r\na=rtpmap:98 X-PLIM/1000\r\n"
                          "a=fmtp:98 octet-align=1\r\nb=AS:2\r\n");
    EXPECT_EQ(c.pts, (std::vector<int>{96, 97, 98}));
    EXPECT_EQ(c.clocks, (std::vector<int>{1000, 8000, 1000}));
    EXPECT_EQ(t.nCount, 3);
    // Indexes count from 0 in the order the tracks were accepted, while the trackID in the text
    // counts from 1.
    EXPECT_EQ(t.nVideo, 0);
    EXPECT_EQ(t.nAudio, 1);
    EXPECT_EQ(t.nData, 2);
}

// Numbers go only to accepted tracks, so a missing or refused one leaves no gap and the next takes
// its number. No audio is -1, because 0 is the payload type of PCMU; no video is 0. A track that
// is not there has the index -1.
TEST(ProgramSdp, TrackNumberingFollowsWhatWasAdded)
{
    struct Case {
        int nVideoPt, nAudioPt, bData, nRefuse;
        int nCount, nVideo, nAudio, nData;
        const char *pszLastId;
    } cases[] = {
        {AVPACK_PT_H264, AVPACK_PT_PCMU, 1, -1, 3, 0, 1, 2, "trackID=3"},
        {AVPACK_PT_H264, -1, 1, -1, 2, 0, -1, 1, "trackID=2"},  // no audio: data is track 2
        {AVPACK_PT_JPEG, AVPACK_PT_PCMU, 1, 1, 2, 0, -1, 1, "trackID=2"}, // refused audio
        {AVPACK_PT_JPEG, -1, 0, -1, 1, 0, -1, -1, "trackID=1"},
        {0, AVPACK_PT_AMR, 0, -1, 1, -1, 0, -1, "trackID=1"},  // no video
    };
    for (const auto &k : cases) {
        ProgramSdpInfo info = H264Info();
        info.nVideoPt = k.nVideoPt;
        info.nAudioPt = k.nAudioPt;
        info.bDataTrack = k.bData;
        char sz[PROGRAM_SDP_SESSION_MAX];
        SdpCollector c;
        // Counts offers, not kinds of track: 1 refuses the second offer, which is the audio when
        // there is video.
        c.nRefuse = k.nRefuse;
        ProgramSdpTracks t;
        ASSERT_EQ(ProgramSdp(&info, sz, sizeof sz, SdpCollector::Add, &c, &t), 1);
        EXPECT_EQ(t.nCount, k.nCount);
        EXPECT_EQ(t.nVideo, k.nVideo);
        EXPECT_EQ(t.nAudio, k.nAudio);
        EXPECT_EQ(t.nData, k.nData);
        ASSERT_FALSE(c.media.empty());
        EXPECT_NE(c.media.back().find(k.pszLastId), std::string::npos) << c.media.back();
    }
    ProgramSdpInfo j = H264Info();
    j.nVideoPt = AVPACK_PT_JPEG;
    j.nAudioPt = AVPACK_PT_PCMU;
    j.nBitrate = 512;
    j.nWidth = 352;
    j.nHeight = 288;
    j.nFps = 10;
    j.nProgIndex = 1;
    j.bVoiceOut = 1;
    char sz[PROGRAM_SDP_SESSION_MAX];
    SdpCollector c;
    ProgramSdpTracks t;
    ASSERT_EQ(ProgramSdp(&j, sz, sizeof sz, SdpCollector::Add, &c, &t), 1);
    EXPECT_NE(std::string(sz).find("a=CfgSection:PROG_CHN1\r\na=voiceout:1\r\n"), std::string::npos);
    EXPECT_EQ(c.media[0], "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\na=rtpmap:26 JPEG/90000\r\n"
                          "b=AS:512\r\na=framesize:26 352-288\r\na=cliprect:0,0,288,352\r\na=framerate:10\r\n");
    EXPECT_EQ(c.media[1], "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000/1\r\n"
                          "a=fmtp:0 octet-align=1\r\nb=AS:64\r\n");
    EXPECT_EQ(c.clocks[0], 90000);
}

// SDP is made of lines, so a line break inside a name would begin a line of its own. Such a text
// makes the whole call return 0.
TEST(ProgramSdp, RefusesBrokenTexts)
{
    const char *bad[][2] = {{"Orvex\r\nShow", "main"}, {"g", "ni\nck"}};
    for (auto &b : bad) {
        ProgramSdpInfo info = H264Info();
        info.pszGroupName = b[0];
        info.pszNickName = b[1];
        char sz[PROGRAM_SDP_SESSION_MAX];
        SdpCollector c;
        ProgramSdpTracks t;
        EXPECT_EQ(ProgramSdp(&info, sz, sizeof sz, SdpCollector::Add, &c, &t), 0);
    }
    ProgramSdpInfo info = H264Info();
    // Base64 and the comma contain neither a semicolon nor a space, and in an fmtp line the
    // semicolon ends the parameter. The empty media list shows that no track had been added when
    // the call failed.
    info.pszParamSets = "Z0LA; a=evil";
    char sz[PROGRAM_SDP_SESSION_MAX];
    SdpCollector c;
    ProgramSdpTracks t;
    EXPECT_EQ(ProgramSdp(&info, sz, sizeof sz, SdpCollector::Add, &c, &t), 0);
    EXPECT_TRUE(c.media.empty());
    info = H264Info();
    // The first two lines of the session text already take 41 bytes, so a size of 40 fails instead
    // of cutting the text short.
    EXPECT_EQ(ProgramSdp(&info, sz, 40, SdpCollector::Add, &c, &t), 0); // does not fit
}

} // namespace
