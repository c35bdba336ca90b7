// RVF byte layout: header fields at their offsets, 20-bit record lengths, SDP
// blocks and the range line, index thinning, and the decoder on damaged heads.
#include "recording/rvformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rvf_test_kit.h"

using namespace rvftest;

namespace {

// Folds nWidth bytes into one number, most significant first: the bytes 01 02 with width 2 go from
// 0 to 1 to 0x0102. Works for widths up to 4; a wider read would shift the leading bytes out of
// the 32-bit result.
uint32_t At(const unsigned char *p, int nWidth)
{
    uint32_t v = 0;
    for (int i = 0; i < nWidth; i++)
        v = v << 8 | p[i];
    return v;
}

TEST(RvfFormat, HeaderFieldsSitAtTheirOffsetsBigEndian)
{
    RVFileHeader h;
    RVFHeaderInit(&h);
    h.nSdpSize = 0x0102;
    h.nAppDataSize = 0x0304;
    // Fifteen characters plus the literal's NUL fill bytes 20 to 35, right up to the event type at
    // 36.
    memcpy(h.szStartTime, "20240307-143005", 16);
    h.nEventType = 2;
    h.uDuration = 0x11223344;
    h.uVideoCount = 0x01020304;
    h.uTextCount = 0x05060708;
    h.uUserCount = 0x090A0B0C;
    // Exactly 32 characters go in, without the literal's NUL.
    memcpy(h.szDeviceId, "0123456789abcdef0123456789abcdef", 32);
    h.uKeyFrames = 0xA1B2C3D4;
    h.nIdxInterval = 0x0204;
    h.nFileSeq = 0x0305;
    unsigned char ab[RVF_HEADER_SIZE];
    RVFHeaderPack(&h, ab);
    // The values set above have distinct bytes, so a swapped, shifted or little-endian field shows
    // up as a wrong number. The rows 168, 100 and 1600 come from RVFHeaderInit, not from this
    // test.
    struct {
        int nOffset, nWidth;
        uint32_t uValue;
    } const kFields[] = {
        {4, 2, 168},   {6, 2, 100},         {8, 2, 1600},       {10, 2, 0x0102},     {12, 2, 0x0304},
        {14, 2, 0},    {16, 4, 0},          {36, 2, 2},         {38, 2, 0},          {40, 4, 0x11223344},
        {44, 4, 0x01020304}, {48, 4, 0},    {52, 4, 0x05060708}, {56, 4, 0x090A0B0C}, {128, 4, 0xA1B2C3D4},
        {132, 2, 0x0204}, {134, 2, 0x0305},
    };
    for (const auto &f : kFields)
        EXPECT_EQ(f.uValue, At(ab + f.nOffset, f.nWidth)) << "offset " << f.nOffset;
    EXPECT_EQ(0, memcmp(ab, "rvf@", 4));
    EXPECT_EQ(0, memcmp(ab + 20, "20240307-143005", 16));
    EXPECT_EQ(0, memcmp(ab + 60, "0123456789abcdef0123456789abcdef", 32));
    // First and last byte of the two gaps between fields: 92 to 127 after the device id, and 136
    // to 167 up to the end of the header.
    for (int i : {92, 127, 136, 167})
        EXPECT_EQ(0, ab[i]) << "reserved byte " << i;
    RVFileHeader back;
    ASSERT_EQ(1, RVFHeaderUnpack(ab, sizeof ab, &back));
    // A raw comparison of the structs, so padding bytes, if there are any, have to match as well
    // as the fields.
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

TEST(RvfFormat, RecordLengthAbove16BitsGoesIntoTheFlags)
{
    unsigned char ab[8];
    // 70008 is 65536 + 4472: the low 16 bits go into the first two bytes, and the 1 that is left
    // shares the flags byte with the key flag.
    RVFSampleHeaderPack(70008, 'v', RVF_FLAG_KEY, 1234, ab);
    EXPECT_EQ(4472u, At(ab, 2));
    EXPECT_EQ('v', ab[2]);
    EXPECT_EQ(0x41, ab[3]);  // key flag and length bit 16
    EXPECT_EQ(1234u, At(ab + 4, 4));
    RVFSampleHeader s;
    RVFSampleHeaderUnpack(ab, &s);
    EXPECT_EQ(70008u, s.nLength);
    // Unpacking has to take the length bits out of the flags byte again, or 0x41 would come back
    // instead of the plain key flag.
    EXPECT_EQ(RVF_FLAG_KEY, s.bFlags);

    // The same through the writer: a 70000-byte key frame.
    RVFWriter *pW = RVFWriterCreate("/big/one.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    // The kit's Frame adds 14 bytes to the size asked for, which the next assertion pins down.
    std::vector<unsigned char> f = Frame(true, 70000 - 14);
    ASSERT_EQ(70000u, f.size());
    ASSERT_EQ(1, RVFWriterWriteSample(pW, f.data(), 70000, 0, RVF_TYPE_VIDEO_KEY));
    RVFWriterClose(pW);
    std::string strFile = ReadText("/big/one.rvf");
    // The only record starts after header, index and SDP block, and takes 8 header bytes plus the
    // 70000 of the frame.
    size_t nBegin = RVF_HEADER_SIZE + RVF_INDEX_SIZE + RVFSdpBlockSize(strlen(kSdp), 0);
    ASSERT_EQ(nBegin + 70008, strFile.size());
    EXPECT_EQ(4472u, At((const unsigned char *)strFile.data() + nBegin, 2));
    EXPECT_EQ(0x41, (unsigned char)strFile[nBegin + 3]);
}

TEST(RvfFormat, SdpBlockSizeTable)
{
    // The rows fit text + 40 without a range line, or text + 24 with one, rounded down to a
    // multiple of 8: 63 gives 103 and so 96, while 64 gives 104. 65496 + 40 is 65536, too big for
    // the 16-bit size field, hence 0.
    struct {
        size_t nText;
        int bRange;
        size_t nBlock;
    } const kCases[] = {
        {64, 0, 104}, {63, 0, 96}, {65, 0, 104}, {0, 0, 40}, {64, 1, 88}, {7, 1, 24}, {65490, 0, 65528}, {65496, 0, 0},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(c.nBlock, RVFSdpBlockSize(c.nText, c.bRange)) << c.nText << " range " << c.bRange;
}

TEST(RvfFormat, RangeLineGoesInFrontOfTheFirstMediaLine)
{
    RVFWriter *pW = RVFWriterCreate("/range/a.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 1000));
    // The first frame is at 1000, not 0, so the duration has to be the difference of the times,
    // 12345, rather than the last time, 13345.
    ASSERT_EQ(1, PutFrame(pW, false, 1000 + 12345));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/range/a.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    EXPECT_EQ(12345u, v.h.uDuration);
    size_t nRange = v.strSdp.find("a=range:npt=0-12.345\r\n");
    ASSERT_NE(std::string::npos, nRange) << v.strSdp;
    // The range line is 22 bytes with its CR LF, so the media line follows it directly.
    EXPECT_EQ(nRange + 22, v.strSdp.find("m=video"));
    EXPECT_GT(v.strSdp.find("m="), nRange);
    // The block size is that of the SDP without the range line: the inserted line uses up spare
    // bytes and moves no record.
    EXPECT_EQ(RVFSdpBlockSize(strlen(kSdp), 0), v.h.nSdpSize);
}

TEST(RvfFormat, RangeLineGoesInOnlyWhenTheSpareBytesHoldItAndANul)
{
    // A given range line is left out and its bytes stay spare: the block keeps
    // its size whatever the duration.
    std::string strSdp = "v=0\r\na=range:\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    // A length of 7 modulo 8 loses most to the rounding and leaves the fewest spare bytes. Here 60
    // characters grow to 63, the block is 80, and 54 remain once the 9-byte range line is out: 26
    // spare.
    while (strSdp.size() % 8 != 7)
        strSdp.insert(4, "x");
    size_t nBlock = RVFSdpBlockSize(strSdp.size(), 1);
    std::vector<char> block(nBlock, '\0');
    int bRemoved = 0;
    size_t nText = RVFSdpStripRange(strSdp.c_str(), block.data(), block.size(), &bRemoved);
    EXPECT_TRUE(bRemoved);
    ASSERT_EQ(26u, nBlock - nText);  // spare bytes: the line of 2147483.647 s and a NUL need 28
    std::vector<char> copy = block;
    EXPECT_EQ(0, RVFSdpInsertRange(copy.data(), copy.size(), 2147483647u));
    // A refused insertion must leave the block untouched, not half written.
    EXPECT_EQ(0, memcmp(copy.data(), block.data(), block.size()));
    EXPECT_EQ(1, RVFSdpInsertRange(copy.data(), copy.size(), 12345));  // 22 bytes and a NUL fit
    EXPECT_NE(nullptr, strstr(copy.data(), "a=range:npt=0-12.345\r\nm=video"));

    // The writer on that SDP with the longest duration it can reach.
    RVFWriter *pW = RVFWriterCreate("/range/long.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, strSdp.c_str()));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    ASSERT_EQ(1, PutFrame(pW, false, 2147483647u));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/range/long.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    EXPECT_EQ(2147483647u, v.h.uDuration);
    EXPECT_EQ(nBlock, v.h.nSdpSize);
    // The line did not fit, so the duration is found in the header alone, and the file still reads
    // as clean.
    EXPECT_EQ(std::string::npos, v.strSdp.find("a=range")) << v.strSdp;
}

TEST(RvfFormat, IndexThinsWhenTheTwoHundredFirstKeyFrameIsDue)
{
    RVFWriter *pW = RVFWriterCreate("/idx/a.rvf", RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    // 200 key frames fill the index exactly, so each keeps its entry and the interval stays 1.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(1, PutFrame(pW, true, (uint32_t)i * 40));
    RVFWriterClose(pW);
    FileView v200 = ReadRvf("/idx/a.rvf");
    ASSERT_TRUE(v200.bClean) << v200.strWhy;
    EXPECT_EQ(200u, v200.idx.size());
    EXPECT_EQ(1, v200.h.nIdxInterval);

    pW = RVFWriterCreate("/idx/b.rvf", RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    for (int i = 0; i < 201; i++)
        ASSERT_EQ(1, PutFrame(pW, true, (uint32_t)i * 40));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/idx/b.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    EXPECT_EQ(201u, v.h.uKeyFrames);
    EXPECT_EQ(2, v.h.nIdxInterval);
    // Thinning keeps every second entry, 100 of the 200, and key frame number 200, being even, is
    // then added as the 101st.
    ASSERT_EQ(101u, v.idx.size());
    for (int i = 0; i < 100; i++) {
        // Both files begin with the same 200 frames, so entry i here must equal entry 2i of the
        // unthinned index.
        EXPECT_EQ(v200.idx[2 * i].uOffset, v.idx[i].uOffset) << i;
        EXPECT_EQ((uint32_t)(2 * i * 40), v.idx[i].uTime) << i;
    }
    EXPECT_EQ(200u * 40, v.idx[100].uTime);
    // Offsets count from the first record, so entry 1 of the full index is the size of one record.
    EXPECT_EQ(200u * v200.idx[1].uOffset, v.idx[100].uOffset);  // records of one size
}

TEST(RvfFormat, DecoderRefusesDamagedHeads)
{
    RVFileHeader h;
    RVFHeaderInit(&h);
    h.nSdpSize = 8;
    // The zeroed buffer gives the index its required first word of 0 and ends the 5-byte SDP text
    // with NULs inside its 8-byte block.
    std::vector<unsigned char> good(RVF_HEADER_SIZE + RVF_INDEX_SIZE + 8, 0);
    RVFHeaderPack(&h, good.data());
    memcpy(&good[RVF_HEADER_SIZE + RVF_INDEX_SIZE], "m=x\r\n", 5);
    char szErr[200];
    RVFDecoder *pD = RVFDecoderOpenMemory(good.data(), good.size(), szErr, sizeof szErr);
    ASSERT_NE(nullptr, pD) << szErr;
    EXPECT_STREQ("m=x\r\n", RVFDecoderGetSdp(pD));
    RVFRecord r;
    // No records follow the head: 0 means a regular end, as opposed to -1 for damage.
    EXPECT_EQ(0, RVFDecoderNext(pD, &r, 1));
    RVFDecoderClose(pD);

    // Each case spoils a fresh copy in one place and names a part of the message expected. Index
    // size 1600 is 0x0640, so a low byte of 0x41 makes it 1601. The lambdas must stay without
    // captures to convert to a plain function pointer.
    struct Case {
        const char *pszName;
        void (*pfnSpoil)(std::vector<unsigned char> &);
        const char *pszWhy;
    } const kCases[] = {
        {"short", [](std::vector<unsigned char> &v) { v.resize(100); }, "shorter than a header"},
        {"magic", [](std::vector<unsigned char> &v) { v[3] = '!'; }, "magic"},
        {"header size", [](std::vector<unsigned char> &v) { v[5] = 100; }, "header size"},
        {"index size", [](std::vector<unsigned char> &v) { v[9] = 0x41; }, "multiple of 8"},
        {"index word", [](std::vector<unsigned char> &v) { v[RVF_HEADER_SIZE + 3] = 1; }, "first index entry"},
        {"cut head", [](std::vector<unsigned char> &v) { v.resize(v.size() - 1); }, "ends inside its head"},
    };
    for (const Case &c : kCases) {
        std::vector<unsigned char> v = good;
        c.pfnSpoil(v);
        // Emptied so that the message of the previous case cannot satisfy this one.
        szErr[0] = '\0';
        pD = RVFDecoderOpenMemory(v.data(), v.size(), szErr, sizeof szErr);
        EXPECT_EQ(nullptr, pD) << c.pszName;
        EXPECT_NE(nullptr, strstr(szErr, c.pszWhy)) << c.pszName << ": " << szErr;
        RVFDecoderClose(pD);
    }
}

TEST(RvfFormat, DecoderStopsAtDamagedRecords)
{
    RVFileHeader h;
    RVFHeaderInit(&h);
    std::vector<unsigned char> head(RVF_HEADER_SIZE + RVF_INDEX_SIZE, 0);
    RVFHeaderPack(&h, head.data());
    auto rec = [](uint32_t nLen, char c, unsigned char f) {
        std::vector<unsigned char> v(8, 0);
        RVFSampleHeaderPack(nLen, c, f, 5, v.data());
        // At least the 8 header bytes are present even for a claimed length of 4, so that case
        // fails on its length and not as a cut record.
        v.resize(nLen >= 8 ? nLen : 8, 0xAB);
        return v;
    };
    struct {
        const char *pszName;
        std::vector<unsigned char> tail;
        const char *pszWhy;
    } const kCases[] = {
        {"length below 8", rec(4, 'v', 0x40), "below 8"},
        {"channel", rec(20, 'x', 0), "unknown channel"},
        {"flags", rec(20, 'a', 0x40), "bad flags"},
        {"cut payload", [&] { std::vector<unsigned char> v = rec(40, 'v', 0x40); v.resize(30); return v; }(), "cut off"},
        {"cut head", {0, 20, 'v'}, "cut off"},
    };
    for (const auto &c : kCases) {
        std::vector<unsigned char> v = head;
        // A whole record comes first, to show that reading succeeds up to the damage and fails
        // only there.
        std::vector<unsigned char> ok = rec(16, 'v', 0x40);
        v.insert(v.end(), ok.begin(), ok.end());
        v.insert(v.end(), c.tail.begin(), c.tail.end());
        RVFDecoder *pD = RVFDecoderOpenMemory(v.data(), v.size(), nullptr, 0);
        ASSERT_NE(nullptr, pD) << c.pszName;
        RVFRecord r;
        EXPECT_EQ(1, RVFDecoderNext(pD, &r, 1)) << c.pszName;
        EXPECT_EQ(-1, RVFDecoderNext(pD, &r, 1)) << c.pszName;
        EXPECT_NE(nullptr, strstr(RVFDecoderGetError(pD), c.pszWhy)) << c.pszName << ": " << RVFDecoderGetError(pD);
        RVFScan scan;
        EXPECT_EQ(0, RVFDecoderScan(pD, &scan));
        // The valid end is counted from the start of the file and lies behind the last whole
        // record, whatever the damage after it.
        EXPECT_EQ(head.size() + 16, scan.nValidEnd) << c.pszName;
        RVFDecoderClose(pD);
    }
}

} // namespace
