// The recordings reader on files built byte by byte: seeking to key frames
// (also past the last index entry and across a refill of a small buffer), the
// range line in front of the first media line, the last record's length,
// application data, key-frame steps, and a table of damaged files that are
// refused or end where the damage starts, never hang.
#include "recording/rvfreader.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "recording/rvformat.h"

namespace {

struct Record {
    char cChannel;
    unsigned char bFlags;
    uint32_t uTime;
    size_t nPayload;
};

struct Spec {
    RVFileHeader h;
    std::vector<RVFIndexEntry> idx;
    std::string strSdp = "v=0\r\ns=t\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    std::string strApp;
    std::vector<Record> recs;
    Spec() { RVFHeaderInit(&h); }
};

// A payload whose bytes tell which record it is.
unsigned char Fill(size_t nRecord, size_t i) { return (unsigned char)(nRecord * 7 + i); }

// Header, index (from spec.idx, or made from the key frames), SDP, app data
// and the records; the header counts its key frames and the duration.
std::vector<unsigned char> Build(Spec s, bool bAutoIndex = true)
{
    std::vector<unsigned char> body;
    std::vector<RVFIndexEntry> idx = s.idx;
    uint32_t nKeys = 0, uDuration = 0;
    for (size_t i = 0; i < s.recs.size(); i++) {
        const Record &r = s.recs[i];
        if (r.cChannel == 'v' && (r.bFlags & RVF_FLAG_KEY)) {
            if (bAutoIndex)
                idx.push_back({(uint32_t)body.size(), r.uTime});
            nKeys++;
        }
        uDuration = r.uTime > uDuration ? r.uTime : uDuration;
        unsigned char ab[8];
        RVFSampleHeaderPack((uint32_t)(r.nPayload + 8), r.cChannel, r.bFlags, r.uTime, ab);
        body.insert(body.end(), ab, ab + 8);
        for (size_t k = 0; k < r.nPayload; k++)
            body.push_back(Fill(i, k));
    }
    if (bAutoIndex) {
        s.h.uKeyFrames = nKeys;
        s.h.uDuration = uDuration;
    }
    s.h.nSdpSize = (uint16_t)((s.strSdp.size() + 8) & ~7u);
    s.h.nAppDataSize = (uint16_t)s.strApp.size();
    std::vector<unsigned char> v(RVF_HEADER_SIZE + RVF_INDEX_SIZE + s.h.nSdpSize, 0);
    RVFHeaderPack(&s.h, v.data());
    RVFIndexPack(idx.data(), (int)idx.size(), DEF_IDX_COUNT, v.data() + RVF_HEADER_SIZE);
    memcpy(&v[RVF_HEADER_SIZE + RVF_INDEX_SIZE], s.strSdp.data(), s.strSdp.size());
    v.insert(v.end(), s.strApp.begin(), s.strApp.end());
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// 25 frames a second for nMs, a key frame every nGopMs, one audio record a frame.
Spec Clip(uint32_t nMs, uint32_t nGopMs, size_t nVideo = 200)
{
    Spec s;
    for (uint32_t t = 0; t < nMs; t += 40) {
        s.recs.push_back({'v', (unsigned char)(t % nGopMs == 0 ? RVF_FLAG_KEY : 0), t, nVideo});
        s.recs.push_back({'a', 0, t, 32});
    }
    return s;
}

class File {
  public:
    explicit File(const std::vector<unsigned char> &v)
    {
        char sz[] = "/tmp/rvfreader-XXXXXX";
        int fd = mkstemp(sz);
        m_strPath = sz;
        if (fd >= 0) {
            if (!v.empty() && write(fd, v.data(), v.size()) != (ssize_t)v.size())
                m_strPath.clear();
            close(fd);
        }
    }
    ~File() { unlink(m_strPath.c_str()); }
    const char *Path() const { return m_strPath.c_str(); }

  private:
    std::string m_strPath;
};

struct Sample {
    char cChannel;
    bool bKey;
    uint32_t uTime;
    uint32_t nLen;
};

Sample Parse(const unsigned char *p)
{
    RVFSampleHeader s;
    RVFSampleHeaderUnpack(p, &s);
    return {s.cChannel, (s.bFlags & RVF_FLAG_KEY) != 0, s.uTime, s.nLength};
}

// Reads to the end; the number of records (bounded: a reader that loops fails).
int ReadAll(RVFReader *pR, std::vector<Sample> *pOut = nullptr)
{
    int n = 0, nLen;
    const unsigned char *p;
    while (n < 100000 && (p = RVFReaderReadSample(pR, &nLen)) != nullptr) {
        if (pOut)
            pOut->push_back(Parse(p));
        n++;
    }
    return n;
}

TEST(RvfReader, SeeksToTheKeyFrameAtOrBefore)
{
    File f(Build(Clip(6000, 2000)));
    RVFReader *pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
    ASSERT_NE(nullptr, pR);
    EXPECT_EQ(5960u, RVFReaderGetDuration(pR));
    struct {
        uint32_t uAsk;
        const char *pszWant; // null: no record
        uint32_t uKey;
    } const kCases[] = {
        {3500, "key", 2000}, {0, "key", 0}, {1999, "key", 0}, {2000, "key", 2000}, {4001, "key", 4000},
        {5959, "key", 4000}, {5960, nullptr, 0}, {900000, nullptr, 0},
    };
    for (const auto &c : kCases) {
        uint32_t uTime = 12345;
        const unsigned char *p = RVFReaderSeek(pR, c.uAsk, &uTime);
        if (!c.pszWant) {
            EXPECT_EQ(nullptr, p) << c.uAsk;
            EXPECT_EQ(0u, uTime) << c.uAsk;
            continue;
        }
        ASSERT_NE(nullptr, p) << c.uAsk;
        Sample s = Parse(p);
        EXPECT_TRUE(s.bKey && s.cChannel == 'v') << c.uAsk;
        EXPECT_EQ(c.uKey, s.uTime) << c.uAsk;
        EXPECT_EQ(c.uKey, uTime) << c.uAsk;
        EXPECT_EQ(c.uKey, RVFReaderGetPosition(pR)) << c.uAsk;
        // Playing goes on from the key frame itself.
        int nLen = 0;
        p = RVFReaderReadSample(pR, &nLen);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.uKey, Parse(p).uTime);
        EXPECT_TRUE(Parse(p).bKey);
    }
    RVFReaderClose(pR);
}

TEST(RvfReader, SeekPastTheLastIndexEntryAndAcrossARefill)
{
    // Large records and a small buffer: the key frame lies outside the buffer
    // once the search reached the asked time. The index lists only the first
    // key frame: later ones are found by reading on from it.
    Spec s = Clip(8000, 2000, 3000);
    s.idx.push_back({0, 0});
    std::vector<unsigned char> v = Build(s, false);
    RVFileHeader h = s.h;
    h.uDuration = 7960;
    h.uKeyFrames = 4;
    h.nSdpSize = (uint16_t)((s.strSdp.size() + 8) & ~7u);
    RVFHeaderPack(&h, v.data());
    File f(v);
    RVFReader *pR = RVFReaderCreate(f.Path(), 8192);
    ASSERT_NE(nullptr, pR);
    uint32_t uTime = 0;
    const unsigned char *p = RVFReaderSeek(pR, 7000, &uTime);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(6000u, uTime);
    Sample k = Parse(p);
    EXPECT_TRUE(k.bKey);
    EXPECT_EQ(3008u, k.nLen);
    // The bytes are those of the key frame record (number 300: 150 frames of
    // video and audio before it).
    for (size_t i = 0; i < 3000; i += 499)
        ASSERT_EQ(Fill(300, i), p[8 + i]) << i;
    RVFReaderClose(pR);
}

TEST(RvfReader, RangeLineAndMediaLineAtALineStart)
{
    Spec s = Clip(1000, 1000);
    // Base64 holding "m=" comes before the media line.
    s.strSdp = "v=0\r\na=fmtp:x sprop=Z0m=Aa\r\ns=t\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    std::vector<unsigned char> v = Build(s);
    RVFileHeader h;
    RVFHeaderUnpack(v.data(), v.size(), &h);
    h.uDuration = 12000;
    RVFHeaderPack(&h, v.data());
    File f(v);
    RVFReader *pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
    ASSERT_NE(nullptr, pR);
    EXPECT_STREQ("v=0\r\na=fmtp:x sprop=Z0m=Aa\r\ns=t\r\na=range:npt=0-12.000\r\nm=video 0 RTP/AVP 96\r\n"
                 "a=rtpmap:96 H264/90000\r\n",
                 RVFReaderGetSdp(pR));
    EXPECT_EQ(nullptr, RVFReaderSeek(pR, 12000, nullptr));
    RVFReaderClose(pR);

    // A range line of its own stays the only one.
    s.strSdp = "v=0\r\na=range:npt=0-1.000\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    File f2(Build(s));
    pR = RVFReaderCreate(f2.Path(), RVF_READER_BUFFER);
    ASSERT_NE(nullptr, pR);
    EXPECT_EQ(s.strSdp, RVFReaderGetSdp(pR));
    RVFReaderClose(pR);
}

TEST(RvfReader, LastRecordLengthAppDataAndStartTime)
{
    Spec s = Clip(400, 200);
    s.strApp = std::string("0123456789abcdef", 16);
    memcpy(s.h.szStartTime, "20240307-143005", 16);
    File f(Build(s));
    RVFReader *pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
    ASSERT_NE(nullptr, pR);
    int nLen = 0;
    ASSERT_NE(nullptr, RVFReaderReadSample(pR, &nLen));
    EXPECT_EQ(208, nLen);
    char ab[32];
    EXPECT_EQ(-1, RVFReaderGetAppData(pR, ab, 15));
    EXPECT_EQ(16, RVFReaderGetAppData(pR, ab, sizeof ab));
    EXPECT_EQ(0, memcmp(ab, "0123456789abcdef", 16));
    // The position did not move: the next record is the audio one.
    const unsigned char *p = RVFReaderReadSample(pR, &nLen);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ('a', Parse(p).cChannel);
    std::vector<Sample> rest;
    EXPECT_EQ(18, ReadAll(pR, &rest));
    RVFReaderRewind(pR);
    int nLast = -1;
    while (RVFReaderReadSample(pR, &nLen))
        nLast = nLen;
    EXPECT_EQ(0, nLast); // the record that ends the file
    EXPECT_EQ(nullptr, RVFReaderReadSample(pR, &nLen));
    EXPECT_EQ(-1, nLen);

    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ((time_t)1709821805, RVFReaderGetStartTime(pR));
    RVFReaderClose(pR);

    Spec e = Clip(400, 200);
    memcpy(e.h.szStartTime, "19700101-000000", 16);
    File f2(Build(e));
    pR = RVFReaderCreate(f2.Path(), RVF_READER_BUFFER);
    ASSERT_NE(nullptr, pR);
    EXPECT_EQ((time_t)86400, RVFReaderGetStartTime(pR));
    RVFReaderClose(pR);
}

TEST(RvfReader, KeyFrameSteps)
{
    for (bool bThinned : {false, true}) {
        Spec s = Clip(10000, 2000);
        std::vector<unsigned char> v = Build(s);
        if (bThinned) {
            // An interval of 2 makes the reader find the key frames itself.
            RVFileHeader h;
            RVFHeaderUnpack(v.data(), v.size(), &h);
            h.nIdxInterval = 2;
            RVFHeaderPack(&h, v.data());
        }
        File f(v);
        RVFReader *pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
        ASSERT_NE(nullptr, pR);
        uint32_t uTime = 0;
        EXPECT_EQ(nullptr, RVFReaderSeek2KeyFrame(pR, 1, &uTime)); // no table yet
        ASSERT_EQ(1, RVFReaderSetupKeyFrameMode(pR, 1));
        const uint32_t kSteps[][2] = {{1, 0}, {1, 2000}, {2, 6000}, {5, 8000}};
        for (const auto &st : kSteps) {
            const unsigned char *p = RVFReaderSeek2KeyFrame(pR, (int)st[0], &uTime);
            ASSERT_NE(nullptr, p) << bThinned << " " << st[1];
            EXPECT_EQ(st[1], uTime);
            EXPECT_TRUE(Parse(p).bKey);
        }
        EXPECT_EQ(nullptr, RVFReaderSeek2KeyFrame(pR, 1, &uTime)); // on from the last
        ASSERT_NE(nullptr, RVFReaderSeek2KeyFrame(pR, -3, &uTime));
        EXPECT_EQ(2000u, uTime);
        ASSERT_NE(nullptr, RVFReaderSeek2KeyFrame(pR, -9, &uTime));
        EXPECT_EQ(0u, uTime);
        EXPECT_EQ(nullptr, RVFReaderSeek2KeyFrame(pR, -1, &uTime)); // back from the first
        // Played from the stepped key frame on.
        int nLen;
        const unsigned char *p = RVFReaderReadSample(pR, &nLen);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ('a', Parse(p).cChannel);
        RVFReaderClose(pR);

        // Backwards before anything was read: from the last key frame; after a
        // seek: from the key frame found.
        pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
        ASSERT_EQ(1, RVFReaderSetupKeyFrameMode(pR, -1));
        ASSERT_NE(nullptr, RVFReaderSeek2KeyFrame(pR, -1, &uTime));
        EXPECT_EQ(8000u, uTime);
        ASSERT_NE(nullptr, RVFReaderSeek(pR, 5000, &uTime));
        ASSERT_EQ(1, RVFReaderSetupKeyFrameMode(pR, -1));
        ASSERT_NE(nullptr, RVFReaderSeek2KeyFrame(pR, -1, &uTime));
        EXPECT_EQ(2000u, uTime);
        RVFReaderClose(pR);
    }
}

// Every damaged file: refused, or played up to the damage, in bounded time.
TEST(RvfReader, DamagedFiles)
{
    const std::vector<unsigned char> good = Build(Clip(2000, 1000));
    const size_t nHead = RVF_HEADER_SIZE + RVF_INDEX_SIZE;
    auto put16 = [](std::vector<unsigned char> &v, size_t at, unsigned n) {
        v[at] = (unsigned char)(n >> 8);
        v[at + 1] = (unsigned char)n;
    };
    auto put32 = [](std::vector<unsigned char> &v, size_t at, uint32_t n) {
        for (int i = 0; i < 4; i++)
            v[at + (size_t)i] = (unsigned char)(n >> (24 - 8 * i));
    };
    RVFileHeader h;
    RVFHeaderUnpack(good.data(), good.size(), &h);
    const size_t nData = nHead + h.nSdpSize;
    // Offset of record i from the data begin: frames of a 208-byte video and a
    // 40-byte audio record.
    auto off = [&](size_t i) { return nData + i / 2 * 248 + (i % 2) * 208; };
    struct Case {
        const char *pszName;
        std::function<void(std::vector<unsigned char> &)> spoil;
        int nRecords; // -1 refused, else the records read
    };
    const Case kCases[] = {
        {"good", [](std::vector<unsigned char> &) {}, 100},
        {"empty", [](std::vector<unsigned char> &v) { v.clear(); }, -1},
        {"magic only", [](std::vector<unsigned char> &v) { v.resize(4); }, -1},
        {"wrong magic", [](std::vector<unsigned char> &v) { v[0] = 'R'; }, -1},
        {"header size 7", [&](std::vector<unsigned char> &v) { put16(v, 4, 7); }, -1},
        {"header size 0", [&](std::vector<unsigned char> &v) { put16(v, 4, 0); }, -1},
        {"header past the file", [&](std::vector<unsigned char> &v) { v.resize(100); }, -1},
        {"header size past the file", [&](std::vector<unsigned char> &v) { put16(v, 4, 65535); }, -1},
        {"index size 7", [&](std::vector<unsigned char> &v) { put16(v, 8, 7); }, -1},
        {"index past the file", [&](std::vector<unsigned char> &v) { v.resize(RVF_HEADER_SIZE + 800); }, -1},
        {"first index word", [&](std::vector<unsigned char> &v) { put32(v, RVF_HEADER_SIZE, 8); }, -1},
        {"entry outside the data",
         [&](std::vector<unsigned char> &v) { put32(v, RVF_HEADER_SIZE + 8, 0x7FFFFFF0); }, -1},
        {"SDP past the file", [&](std::vector<unsigned char> &v) { put16(v, 10, 65000); }, -1},
        {"no media line", [&](std::vector<unsigned char> &v) { v[nHead + 17] = 'x'; }, -1},
        {"app data past the file", [&](std::vector<unsigned char> &v) { put16(v, 12, 65000); }, -1},
        {"cut head", [&](std::vector<unsigned char> &v) { v.resize(nData - 1); }, -1},
        // A short header: the fields it lacks read 0 (no duration, no index).
        {"short header",
         [&](std::vector<unsigned char> &v) {
             std::vector<unsigned char> w(v.begin(), v.begin() + 16);
             put16(w, 4, 16);
             put16(w, 8, 0);
             w.insert(w.end(), v.begin() + (long)nHead, v.end());
             v = w;
         },
         100},
        {"record length 0", [&](std::vector<unsigned char> &v) { put16(v, off(3), 0); }, 3},
        {"record length 5", [&](std::vector<unsigned char> &v) { put16(v, off(3), 5); }, 3},
        {"record past the file", [&](std::vector<unsigned char> &v) { put16(v, off(3), 60000); }, 3},
        {"record past the buffer",
         [&](std::vector<unsigned char> &v) {
             v[off(3) + 3] |= 0x0F; // 20-bit length near 1 MB
             v.resize(v.size() + (1 << 20));
         },
         3},
        {"unknown channel", [&](std::vector<unsigned char> &v) { v[off(3) + 2] = 'q'; }, 3},
        {"cut inside a record", [&](std::vector<unsigned char> &v) { v.resize(off(95) + 20); }, 95},
        // Indexed key frames cut away: the index points outside the data.
        {"cut before a key frame", [&](std::vector<unsigned char> &v) { v.resize(off(5) + 20); }, -1},
        {"huge counts",
         [&](std::vector<unsigned char> &v) {
             put32(v, 128, 0xFFFFFFFF);
             put32(v, 44, 0xFFFFFFFF);
             put16(v, 132, 0);
         },
         100},
        {"huge duration", [&](std::vector<unsigned char> &v) { put32(v, 40, 0xFFFFFFFF); }, 100},
    };
    for (const Case &c : kCases) {
        std::vector<unsigned char> v = good;
        c.spoil(v);
        File f(v);
        RVFReader *pR = RVFReaderCreate(f.Path(), RVF_READER_BUFFER);
        if (c.nRecords < 0) {
            EXPECT_EQ(nullptr, pR) << c.pszName;
            RVFReaderClose(pR);
            continue;
        }
        ASSERT_NE(nullptr, pR) << c.pszName;
        EXPECT_EQ(c.nRecords, ReadAll(pR)) << c.pszName;
        // Seeks and steps end too.
        uint32_t uTime;
        for (uint32_t t : {0u, 700u, 1500u, 1960u, 5000000u})
            RVFReaderSeek(pR, t, &uTime);
        if (RVFReaderSetupKeyFrameMode(pR, 1))
            for (int i = 0; i < 10 && RVFReaderSeek2KeyFrame(pR, 1, &uTime); i++) {
            }
        char ab[16];
        RVFReaderGetAppData(pR, ab, sizeof ab);
        RVFReaderClose(pR);
    }
}

TEST(RvfReader, NullAndMissing)
{
    EXPECT_EQ(nullptr, RVFReaderCreate("/nonexistent/x.rvf", RVF_READER_BUFFER));
    EXPECT_EQ(nullptr, RVFReaderCreate(nullptr, RVF_READER_BUFFER));
    EXPECT_EQ(0, RVFReaderClose(nullptr));
    EXPECT_EQ(nullptr, RVFReaderGetSdp(nullptr));
    EXPECT_EQ(0u, RVFReaderGetDuration(nullptr));
    EXPECT_EQ(-1, RVFReaderGetAppData(nullptr, nullptr, 0));
    EXPECT_EQ(0, RVFReaderRewind(nullptr));
    int n = 5;
    EXPECT_EQ(nullptr, RVFReaderReadSample(nullptr, &n));
    EXPECT_EQ(-1, n);
    EXPECT_EQ(nullptr, RVFReaderSeek(nullptr, 0, nullptr));
    EXPECT_EQ(0, RVFReaderSetupKeyFrameMode(nullptr, 1));
}

} // namespace
