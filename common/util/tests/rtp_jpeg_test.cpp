// RTP/JPEG packer: packet layout of a known frame, refused frames, block
// refusal, and real frames from ffmpeg and cjpeg pushed to the scripted peer and
// decoded by GStreamer (rtpjpegdepay) into the same pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"
#include "rtsp_test_kit.h"
#include "sys/spawner.h"

using namespace rtsptest;

namespace {

// 26 is the static RTP payload number for JPEG, so no rtpmap line is needed.
const char kJpegTrack[] = "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n";

// The defaults describe a frame the packer accepts: baseline, 4:2:0, 8-bit tables and no restart
// interval. Tests change single fields to get one reason for refusal at a time.
struct SynthOpts {
    // nScan counts the bytes behind the SOS segment, including the two of the end marker.
    int nWidth = 640, nHeight = 480, nScan = 3000;
    bool bDqt = true, bTwoSegments = false, bSos = true, bDri = false;
    std::vector<unsigned char> dht;  // a DHT segment body, when not empty
    // Goes into the upper half of the first table's id byte, where 1 announces 16-bit values.
    int nPq = 0;
    // The upper half is the horizontal factor and the lower half the vertical one. Luma 0x22 with
    // chroma 0x11 is 4:2:0, and luma 0x21 would be 4:2:2.
    unsigned char nYSampling = 0x22;
    unsigned char nCSampling = 0x11;
    unsigned char nSof = 0xC0;
};

// The length field counts its own two bytes but not the marker: a 65-byte body is announced as 67,
// written 00 43.
void Seg(std::vector<unsigned char> &v, unsigned char m, const std::vector<unsigned char> &body)
{
    v.push_back(0xFF);
    v.push_back(m);
    v.push_back((unsigned char)((body.size() + 2) >> 8));
    v.push_back((unsigned char)(body.size() + 2));
    v.insert(v.end(), body.begin(), body.end());
}

// Table 0 holds 1 to 64 and table 1 holds 65 to 128, so swapped or shifted tables cannot pass a
// comparison. The id byte in front makes 65 bytes.
std::vector<unsigned char> Table(int nId)
{
    std::vector<unsigned char> t;
    t.push_back((unsigned char)nId);
    for (int i = 0; i < 64; i++)
        t.push_back((unsigned char)(nId * 64 + i + 1));
    return t;
}

// Builds a frame with a valid head but filler as scan data, enough for a packer that does not
// decode. Without SOS it ends after the frame header.
std::vector<unsigned char> Synth(const SynthOpts &o)
{
    std::vector<unsigned char> v = {0xFF, 0xD8};
    std::vector<unsigned char> t0 = Table(0), t1 = Table(1);
    t0[0] |= (unsigned char)(o.nPq << 4);
    if (o.bDqt) {
        if (o.bTwoSegments) {
            Seg(v, 0xDB, t0);
            Seg(v, 0xDB, t1);
        } else {
            // Two tables in one segment form a body of 130 bytes; encoders use either layout.
            std::vector<unsigned char> both = t0;
            both.insert(both.end(), t1.begin(), t1.end());
            Seg(v, 0xDB, both);
        }
    }
    if (o.bDri)
        Seg(v, 0xDD, {0, 4});
    if (!o.dht.empty())
        Seg(v, 0xC4, o.dht);
    // The body is precision, height, width and three components of id, sampling and table number.
    // Luma uses table 0, both chroma components table 1.
    Seg(v, o.nSof,
        {8, (unsigned char)(o.nHeight >> 8), (unsigned char)o.nHeight, (unsigned char)(o.nWidth >> 8),
         (unsigned char)o.nWidth, 3, 1, o.nYSampling, 0, 2, o.nCSampling, 1, 3, o.nCSampling, 1});
    if (o.bSos) {
        Seg(v, 0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
        // The values stay below 200, so no 0xFF in the filler can be taken for a marker before the
        // end marker.
        for (int i = 0; i < o.nScan - 2; i++)
            v.push_back((unsigned char)(i % 200));
        v.push_back(0xFF);
        v.push_back(0xD9);
    }
    return v;
}

// Reads the peer's capture: RTP packets behind 4-byte lengths.
std::vector<std::string> Packets(const std::string &strFile)
{
    std::string s = ReadFile(strFile);
    std::vector<std::string> out;
    size_t i = 0;
    // Stops when no full length field is left; a last packet that was cut short is returned with
    // the bytes it has.
    while (i + 4 <= s.size()) {
        // The length is big-endian. The casts keep bytes from 0x80 up from being sign-extended
        // into the higher bits.
        size_t n = (size_t)(unsigned char)s[i] << 24 | (size_t)(unsigned char)s[i + 1] << 16 |
                   (size_t)(unsigned char)s[i + 2] << 8 | (unsigned char)s[i + 3];
        out.push_back(s.substr(i + 4, n));
        i += 4 + n;
    }
    return out;
}

// Plain char may be signed, and 0x80 would then compare as -128.
int Byte(const std::string &s, size_t i)
{
    return (unsigned char)s[i];
}

// The 12-byte RTP header is followed by one type-specific byte, then the 24-bit position of the
// fragment in the scan data.
int Offset(const std::string &p)
{
    return Byte(p, 13) << 16 | Byte(p, 14) << 8 | Byte(p, 15);
}

// Packets are 1460 bytes at most. The first carries 12 + 8 header bytes and 4 + 128 for the
// tables, leaving 1308 for scan data. The second has 1460 - 20 = 1440 and so ends at 2748, and the
// third takes the last 252.
TEST(RtpJpeg, PacketLayoutOfA3000ByteScan)
{
    std::string strDir = TempDir();
    std::string strCapture = strDir + "/capture.bin";
    Events ev;
    Peer peer;
    ASSERT_TRUE(peer.Start({"--capture", strCapture}));
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_TRUE(RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING));
    // Tables in one segment or in two must lead to the same packets. The frames differ in their
    // timestamps, 0 and 3000.
    for (bool bTwo : {false, true}) {
        SynthOpts o;
        o.bTwoSegments = bTwo;
        std::vector<unsigned char> f = Synth(o);
        std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
        // The result counts queued bytes with 4 bytes of framing per packet: 1460 + 4 twice, then
        // 272 + 4.
        EXPECT_EQ(1464 + 1464 + 276, RtspSendJpegFrame(pC, f.data(), (int)f.size(), bTwo ? 3000 : 0, 0, work.data()));
    }
    // Queued packets need time to go out before the client is released.
    Sleep(300);
    RtspRelease(pC);
    peer.Finish();
    std::vector<std::string> p = Packets(strCapture);
    ASSERT_EQ(6u, p.size());
    for (int k = 0; k < 6; k++) {
        const std::string &s = p[k];
        // Position within the frame; k below 3 is the first frame, the rest the second.
        int nPos = k % 3;
        // Version 2 without padding, extension or contributing sources.
        EXPECT_EQ(0x80, Byte(s, 0));
        // The marker bit is set on the last packet of a frame alone: 0x80 | 26.
        EXPECT_EQ((nPos == 2 ? 0x80 : 0) | 26, Byte(s, 1)) << k;
        // Numbers rise by one, also from one frame to the next. The first may be anything, so it
        // is compared with itself.
        EXPECT_EQ(k ? (Byte(p[k - 1], 2) << 8 | Byte(p[k - 1], 3)) + 1 : (Byte(s, 2) << 8 | Byte(s, 3)),
                  Byte(s, 2) << 8 | Byte(s, 3));
        EXPECT_EQ(k < 3 ? 0 : 3000, Byte(s, 6) << 8 | Byte(s, 7));
        EXPECT_EQ(std::vector<int>({0, 1308, 2748})[nPos], Offset(s));
        EXPECT_EQ(1, Byte(s, 16));    // type 1 (4:2:0)
        EXPECT_EQ(255, Byte(s, 17));  // Q: tables in band
        // Width and height are sent in units of 8 pixels: 640 / 8 = 80 and 480 / 8 = 60.
        EXPECT_EQ(80, Byte(s, 18));
        EXPECT_EQ(60, Byte(s, 19));
        EXPECT_EQ(std::vector<size_t>({1460, 1460, 12 + 8 + 252})[nPos], s.size());
        // The tables travel in the first packet of a frame only, behind a zero byte, a precision
        // byte and a 16-bit length. They are sent without their id bytes, 64 bytes each at 24 and
        // 88.
        if (nPos == 0) {
            EXPECT_EQ(0, Byte(s, 20));
            EXPECT_EQ(0, Byte(s, 21));
            EXPECT_EQ(128, Byte(s, 22) << 8 | Byte(s, 23));
            std::vector<unsigned char> t0 = Table(0), t1 = Table(1);
            EXPECT_EQ(std::string(t0.begin() + 1, t0.end()), s.substr(24, 64));
            EXPECT_EQ(std::string(t1.begin() + 1, t1.end()), s.substr(88, 64));
        }
    }
    // The end marker is sent along as the last two bytes of the scan data.
    EXPECT_EQ(std::string("\xFF\xD9", 2), p[2].substr(p[2].size() - 2));
}

TEST(RtpJpeg, RefusedFrames)
{
    // The client is never connected. Accepted frames are still queued and give a positive count,
    // so no peer is needed.
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
    struct Case {
        const char *pszName;
        SynthOpts o;
    };
    std::vector<Case> cases;
    // Starts each case from the accepted defaults and lets fn change them, so a refusal points to
    // that one change.
    auto add = [&](const char *pszName, auto fn) {
        SynthOpts o;
        fn(o);
        cases.push_back({pszName, o});
    };
    add("no DQT", [](SynthOpts &o) { o.bDqt = false; });
    add("16-bit tables", [](SynthOpts &o) { o.nPq = 1; });
    // Types 0 and 1 have no field for a restart interval, so a receiver could not learn of it.
    add("restart interval", [](SynthOpts &o) { o.bDri = true; });
    add("no SOS", [](SynthOpts &o) { o.bSos = false; });
    // 2048 / 8 = 256 does not fit the one-byte width field; 2040 is the widest that does.
    add("width 2048", [](SynthOpts &o) { o.nWidth = 2048; });
    // 100 is not a multiple of 8 and cannot be expressed in the header.
    add("width 100", [](SynthOpts &o) { o.nWidth = 100; });
    add("height 0", [](SynthOpts &o) { o.nHeight = 0; });
    // Type 0 stands for 4:2:2 and type 1 for 4:2:0; neither fits equal sampling.
    add("4:4:4", [](SynthOpts &o) { o.nYSampling = 0x11; });
    // ffmpeg's 4:2:2 (Y 2x2, chroma 1x2) has another block order than type 0.
    add("4:2:2 as 2x2/1x2", [](SynthOpts &o) { o.nCSampling = 0x12; });
    add("progressive", [](SynthOpts &o) { o.nSof = 0xC2; });
    // The standard DC luminance table, and the same counts with other symbols.
    std::vector<unsigned char> dcStd = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                        0,    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<unsigned char> dcOther = dcStd;
    // Index 17 is the first symbol, behind the id byte and 16 counts. The counts and the length
    // stay the same, so only comparing the symbols tells this table from the standard one.
    dcOther[17] = 5;
    dcOther[21] = 0;
    add("optimised Huffman table", [&](SynthOpts &o) { o.dht = dcOther; });
    // The counts add up to 12 symbols, but 11 follow.
    add("truncated Huffman table", [&](SynthOpts &o) { o.dht.assign(dcStd.begin(), dcStd.end() - 1); });
    for (const Case &c : cases) {
        std::vector<unsigned char> f = Synth(c.o);
        EXPECT_EQ(0, RtspSendJpegFrame(pC, f.data(), (int)f.size(), 0, 0, work.data())) << c.pszName;
        // The caller can tell such a frame from a refused block beforehand.
        const char *pszWhy = nullptr;
        EXPECT_EQ(0, RtspJpegFrameUsable(f.data(), (int)f.size(), &pszWhy)) << c.pszName;
        EXPECT_TRUE(pszWhy && *pszWhy) << c.pszName;
    }
    // A frame that brings the standard table is fine, because receivers fill in that same table
    // themselves. The reason pointer may be null.
    SynthOpts oStd;
    oStd.dht = dcStd;
    std::vector<unsigned char> fStd = Synth(oStd);
    EXPECT_EQ(1, RtspJpegFrameUsable(fStd.data(), (int)fStd.size(), nullptr));
    EXPECT_GT(RtspSendJpegFrame(pC, fStd.data(), (int)fStd.size(), 0, 0, work.data()), 0);
    // A frame cut anywhere in its head is refused; once scan data follow it is
    // packed as it stands. Nothing is read past the end (ASan).
    std::vector<unsigned char> f = Synth(SynthOpts());
    // Start marker, tables, frame header and scan header, each segment with 4 bytes of marker and
    // length: 2 + 134 + 19 + 14 = 169. A cut at 169 leaves no scan byte and is refused, while 170
    // leaves one and is packed.
    const size_t nHead = 2 + (4 + 130) + (4 + 15) + (4 + 10);
    for (size_t n = 0; n < nHead + 30; n++) {
        std::vector<unsigned char> cut(f.begin(), f.begin() + (long)n);
        int nQueued = RtspSendJpegFrame(pC, cut.data(), (int)cut.size(), 0, 0, work.data());
        if (n <= nHead)
            EXPECT_EQ(0, nQueued) << n;
        else
            EXPECT_GT(nQueued, 0) << n;
    }
    unsigned char junk[64];
    // 0xFF bytes may precede a marker as fill, so a search for the marker code would run through
    // the whole buffer and has to stop at its end.
    memset(junk, 0xFF, sizeof(junk));
    EXPECT_EQ(0, RtspSendJpegFrame(pC, junk, sizeof(junk), 0, 0, work.data()));
    // 4:2:2 is carried as type 0.
    SynthOpts o422;
    o422.nYSampling = 0x21;
    std::vector<unsigned char> f422 = Synth(o422);
    EXPECT_GT(RtspSendJpegFrame(pC, f422.data(), (int)f422.size(), 0, 0, work.data()), 0);
    RtspRelease(pC);
}

TEST(RtpJpeg, LargeFrameStopsAtTheFirstRefusedBlock)
{
    // 14 packets are needed because 1308 + 13 x 1440 covers 20000 bytes and one packet less does
    // not. With 10 places left the first block is refused and nothing is queued; with 11 the whole
    // frame goes in.
    for (int nFree : {10, 11}) {
        RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
        ASSERT_NE(nullptr, pC);
        RtspAddTrack(pC, kJpegTrack, 26, 90000);
        // Without a connection nothing drains the queue, so these small blocks, 246 or 245 of
        // them, stay in it.
        for (int i = 0; i < 256 - nFree; i++) {
            std::vector<unsigned char> b = MediaBlock(pC, 0, 0, 10);
            ASSERT_EQ(1, SendRtpMediaData(pC, 0, b.data(), (int)b.size()));
        }
        SynthOpts o;
        o.nScan = 20000;  // 14 packets: a block of 12, then one of 2
        std::vector<unsigned char> f = Synth(o);
        std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
        int n = RtspSendJpegFrame(pC, f.data(), (int)f.size(), 0, 0, work.data());
        if (nFree == 10)
            EXPECT_EQ(0, n);
        else
            EXPECT_EQ(14 * (4 + 12 + 8) + 4 + 128 + 20000, n);
        RtspRelease(pC);
    }
}

// pszName selects the encoder in MakeFrames and also becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct Source {
    const char *pszName;
    int nWidth, nHeight;
};

class RtpJpegReal : public ::testing::TestWithParam<Source> {};

// Makes frames with ffmpeg (one DQT segment, one table for all components) or
// cjpeg (one segment per table; 4:2:0 or 4:2:2).
bool MakeFrames(const Source &src, const std::string &strDir, int nCount, std::vector<std::string> *pFiles)
{
    // Appends the paths in frame order and gives up at the first tool that fails, so after false
    // the list may be incomplete.
    std::string strSize = std::to_string(src.nWidth) + "x" + std::to_string(src.nHeight);
    std::string strLavfi = "testsrc=size=" + strSize + ":rate=10";
    std::string strName = src.pszName;
    // The prefix matches both cjpeg sources; the full name later decides the chroma sampling.
    if (strName.compare(0, 5, "cjpeg") == 0) {
        std::string strPpm = strDir + "/p%02d.ppm";
        const char *argv[] = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", strLavfi.c_str(),
                              "-frames:v", std::to_string(nCount).c_str(), strPpm.c_str(), nullptr};
        std::string strFrames = std::to_string(nCount);
        // Slot 9 is the frame count. The string it was initialised from was a temporary and is
        // gone by now, so it must point to one that lives until the spawn.
        argv[9] = strFrames.c_str();
        int nExit = -1;
        // Two checks: the tool ran within its time limit, and it exited with success.
        if (!SpawnRun(argv, 30000, &nExit) || nExit != 0)
            return false;
        // ffmpeg numbers its output pictures from 1.
        for (int i = 1; i <= nCount; i++) {
            char szIn[512], szOut[512];
            snprintf(szIn, sizeof(szIn), "%s/p%02d.ppm", strDir.c_str(), i);
            snprintf(szOut, sizeof(szOut), "%s/c%02d.jpg", strDir.c_str(), i);
            const char *cj[] = {"/usr/bin/cjpeg", "-quality", "85", "-sample", strName == "cjpeg422" ? "2x1" : "2x2",
                                "-outfile", szOut, szIn, nullptr};
            if (!SpawnRun(cj, 30000, &nExit) || nExit != 0)
                return false;
            pFiles->push_back(szOut);
        }
        return true;
    }
    const char *pszPix = "yuvj420p";
    std::string strOut = strDir + "/f%02d.jpg";
    std::string strFrames = std::to_string(nCount);
    // "-huffman default" keeps ffmpeg to the standard Huffman tables. Without it the encoder
    // optimises them and the packer refuses the frames.
    const char *argv[] = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", strLavfi.c_str(),
                          "-frames:v", strFrames.c_str(), "-pix_fmt", pszPix, "-huffman", "default", "-q:v", "4",
                          strOut.c_str(), nullptr};
    int nExit = -1;
    if (!SpawnRun(argv, 30000, &nExit) || nExit != 0)
        return false;
    for (int i = 1; i <= nCount; i++) {
        char sz[512];
        snprintf(sz, sizeof(sz), "%s/f%02d.jpg", strDir.c_str(), i);
        pFiles->push_back(sz);
    }
    return true;
}

TEST_P(RtpJpegReal, PushedFramesDecodeToTheSamePictures)
{
    const Source &src = GetParam();
    if (!HaveFile("/usr/bin/ffmpeg") || !HaveFile("/usr/bin/cjpeg") || !HaveFile("/usr/bin/gst-launch-1.0"))
        FAIL() << "cannot run: ffmpeg, cjpeg or GStreamer missing";
    std::string strDir = TempDir();
    const int nCount = 12;
    std::vector<std::string> files;
    ASSERT_TRUE(MakeFrames(src, strDir, nCount, &files));
    std::string strCapture = strDir + "/capture.bin";
    Events ev;
    Peer peer;
    ASSERT_TRUE(peer.Start({"--capture", strCapture}));
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_TRUE(RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING));
    std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
    for (int i = 0; i < nCount; i++) {
        std::string f = ReadFile(files[(size_t)i]);
        // Frames are 100 ms apart, which is 100 x 90 = 9000 ticks of the 90 kHz clock and agrees
        // with the source's rate of 10.
        EXPECT_GT(RtspSendJpegFrame(pC, (const unsigned char *)f.data(), (int)f.size(), 100u * 90u * (uint32_t)i, 0,
                                    work.data()),
                  0)
            << files[(size_t)i];
    }
    Sleep(300);
    RtspRelease(pC);
    peer.Finish();
    // The decoder script gets the capture first and then the original pictures in sending order.
    // The arguments borrow their text, so the strings behind them must live until the spawn
    // returns.
    std::vector<const char *> argv = {"/usr/bin/python3", nullptr, strCapture.c_str()};
    std::string strScript = SourceDir() + "/tests/kit/rtpjpeg_decode.py";
    argv[1] = strScript.c_str();
    for (const std::string &f : files)
        argv.push_back(f.c_str());
    argv.push_back(nullptr);
    std::string strOut(8192, '\0');
    size_t nLen = 0;
    int nExit = -1;
    ASSERT_TRUE(SpawnCapture(argv.data(), 60000, &strOut[0], strOut.size(), &nLen, &nExit));
    // Cuts off the unused zero bytes, so the searches and failure messages see just what the
    // script printed.
    strOut.resize(nLen);
    EXPECT_EQ(0, nExit) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("frames " + std::to_string(nCount) + "\n")) << strOut;
    std::string strSize = std::to_string(src.nWidth) + "x" + std::to_string(src.nHeight);
    for (int i = 0; i < nCount; i++) {
        // The line break closes each pattern, so a longer number starting with the same digits
        // cannot match.
        EXPECT_NE(std::string::npos, strOut.find("size " + std::to_string(i) + " " + strSize + "\n")) << strOut;
        EXPECT_NE(std::string::npos, strOut.find("same " + std::to_string(i) + " 1\n")) << strOut;
    }
}

// Frames whose Huffman tables are optimised would decode to garbage at every
// receiver (RTP/JPEG carries no Huffman tables): ffmpeg's default and cjpeg -optimize.
TEST(RtpJpegReal, OptimisedHuffmanTablesAreRefused)
{
    if (!HaveFile("/usr/bin/ffmpeg") || !HaveFile("/usr/bin/cjpeg"))
        FAIL() << "cannot run: ffmpeg or cjpeg missing";
    std::string strDir = TempDir();
    std::string strPpm = strDir + "/p.ppm", strOpt = strDir + "/opt.jpg", strFf = strDir + "/ff.jpg";
    // One uncompressed picture is the source for both encoders, so this command has to run before
    // the other two.
    const char *mk[] = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240",
                        "-frames:v", "1", strPpm.c_str(), nullptr};
    const char *cj[] = {"/usr/bin/cjpeg", "-optimize", "-outfile", strOpt.c_str(), strPpm.c_str(), nullptr};
    // The Huffman option is left out on purpose here, so ffmpeg optimises its tables.
    const char *ff[] = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", strPpm.c_str(), "-pix_fmt", "yuvj420p",
                        strFf.c_str(), nullptr};
    int nExit = -1;
    ASSERT_TRUE(SpawnRun(mk, 30000, &nExit) && nExit == 0);
    ASSERT_TRUE(SpawnRun(cj, 30000, &nExit) && nExit == 0);
    ASSERT_TRUE(SpawnRun(ff, 30000, &nExit) && nExit == 0);
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
    for (const std::string &strFile : {strOpt, strFf}) {
        std::string f = ReadFile(strFile);
        // An empty file would be refused as well and would prove nothing about the Huffman tables.
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(0, RtspSendJpegFrame(pC, (const unsigned char *)f.data(), (int)f.size(), 0, 0, work.data()))
            << strFile;
    }
    RtspRelease(pC);
}

// Covers 4:2:0 from both encoders and 4:2:2 from cjpeg. Widths and heights are multiples of 8, as
// the header needs; 360 / 8 = 45, for example.
INSTANTIATE_TEST_SUITE_P(Encoders, RtpJpegReal,
                         ::testing::Values(Source{"ffmpeg", 640, 360}, Source{"cjpeg", 352, 288},
                                           Source{"cjpeg422", 320, 240}),
                         [](const ::testing::TestParamInfo<Source> &i) { return std::string(i.param.pszName); });

}  // namespace
