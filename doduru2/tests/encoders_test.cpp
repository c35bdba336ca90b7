// Program encoders on the simulated media platform: what the journal shows of
// the set-up and teardown, real streams read back (checked with ffprobe),
// key frames on request, snapshots, and failed starts taken back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/pushstate.h"
#include "devio.h"
#include "media/encoders.h"
#include "sim_fixture.h"

namespace {

// Runs program encoders against a simulated media platform and judges them by the journal the
// simulator writes, the numbers reported in ProgEnc, and the bytes that come out. A typical test
// starts the platform, fills a Model, calls InitProgramEncoders, and searches the lines logged
// since the last Mark(). The journal and the faults file sit in this one environment's directory
// and outlive a single test, so the fixture remembers an offset into the journal and clears the
// faults before and after each test. Platform start must come before encoder creation, and
// programs are destroyed before the platform is shut down.
SimEnv *const g_pEnv = SimEnvAdd("avenc");

// Gives an empty string when the file cannot be opened, so a journal that does not exist yet
// counts as size 0. Binary mode keeps the byte count exact, which matters because the fixture uses
// the size as an offset.
std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline does not produce an extra empty entry. That matters to the tests that demand
// success of each journal line, since CallOk() rejects an empty line.
std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Index of the first line at or after nFrom holding every part, or -1.
int Find(const std::vector<std::string> &v, std::initializer_list<const char *> parts,
         size_t nFrom = 0)
{
    for (size_t i = nFrom; i < v.size(); i++) {
        // The parts are plain substrings and may stand in any order within the line; one missing
        // part rules the line out. Two parts let a test skip over values in the middle that it
        // does not want to fix, such as a region handle.
        bool bAll = true;
        for (const char *p : parts)
            bAll = bAll && v[i].find(p) != std::string::npos;
        if (bAll)
            return (int)i;
    }
    return -1;
}

// A journal line of a call that succeeded: "NAME ... -> 0x0" (platform) or
// "NAME ... -> 0" (libraries, simulator hooks).
bool CallOk(const std::string &strLine)
{
    // The last arrow is taken, and everything behind it must equal the result. "X a=1 -> 0x0"
    // passes, while a line with a further note after the code, or with no arrow at all, counts as
    // failed.
    const size_t n = strLine.rfind(" -> ");
    if (n == std::string::npos)
        return false;
    const std::string strResult = strLine.substr(n + 4);
    return strResult == "0x0" || strResult == "0";
}

// A video input, a video encoder and audio records for one program.
struct Model {
    ViChnRecord vi;
    VeRecord ve;
    AiChnRecord ai;
    AeRecord ae;
    ProgRecord prog;
};

// The program record points at the vi and ve members of the same Model. The Model therefore has to
// stay where it is while its program is in use: a copy would still point into the old one.
void MakeModel(Model *m, int nIndex, int nSensor, int nCapW, int nCapH, int nPt, int nW, int nH)
{
    // Zeroing first leaves the snapshot flag, the VBR flag, the cover region count and the audio
    // pointers off, so a test sets just the features it is about.
    memset(m, 0, sizeof *m);
    m->vi.nSensorType = nSensor;
    m->vi.nViDev = 0;
    m->vi.nViChn = 0;
    m->vi.nWidth = nCapW;
    m->vi.nHeight = nCapH;
    m->vi.nYuvFormat = 19;
    m->vi.nBrightness = m->vi.nContrast = m->vi.nSaturation = 128;
    m->vi.bValid = 1;
    // The text follows the payload type in two ways only: CFG_PT_H264 gives "H264", and anything
    // else, including the CFG_PT_JPEG the tests pass, gives "MJPEG".
    snprintf(m->ve.szVideoEncFormat, sizeof m->ve.szVideoEncFormat, "%s",
             nPt == CFG_PT_H264 ? "H264" : "MJPEG");
    m->ve.nWidth = nW;
    m->ve.nHeight = nH;
    m->ve.nBitrate = 512;
    m->ve.nFps = 25;
    m->ve.nGop = 250;
    m->ve.nMaxDelay = 5;
    m->ai.nAiDev = 0;
    m->ai.nAiChn = 0;
    m->ai.bValid = 1;
    snprintf(m->ae.szAudioEncFormat, sizeof m->ae.szAudioEncFormat, "AMR");
    m->ae.nSampleRate = 8000;
    ProgRecord *p = &m->prog;
    p->nIndex = nIndex;
    p->bProgEnable = 1;
    snprintf(p->szTargetURL, sizeof p->szTargetURL, "rtsp://127.0.0.1:8554/ch1-s%d", nIndex + 1);
    p->nViChnCfg = 0;
    p->pViChn = &m->vi;
    p->nVeCfg = 0;
    p->pVe = &m->ve;
    p->nVideoPayloadType = nPt;
    // -1 marks a program without audio. AddAudio() replaces both indexes with 0 and sets the
    // matching pointers, so it has to be called after MakeModel(), which would wipe its work.
    p->nAiChnCfg = p->nAeCfg = -1;
    p->nDataPayloadType = CFG_PT_DATA;
}

// Switches audio on by linking the ai and ae records already filled by MakeModel(). nCodec goes to
// the program record alone; the ae record keeps its 8000 Hz rate and format text.
void AddAudio(Model *m, int nCodec)
{
    m->prog.bAiEnable = 1;
    m->prog.nAiChnCfg = 0;
    m->prog.pAiChn = &m->ai;
    m->prog.nAeCfg = 0;
    m->prog.pAe = &m->ae;
    m->prog.nAudioCodec = nCodec;
}

class AvencTest : public ::testing::Test {
protected:
    // Byte offset into the journal, not a line number. It is taken between calls, so that
    // Journal() starts at the beginning of a line.
    size_t m_nJournalStart = 0;

    void SetUp() override
    {
        SetFaults("");
        g_nProductType = 0;
        m_nJournalStart = ReadFile(JournalPath()).size();
    }
    void TearDown() override
    {
        // Faults go first so that a leftover one cannot hit the shutdown itself. This also runs
        // after a failed ASSERT has left a test early, and after tests that have already called
        // UninitMpp(), so a second shutdown in a row has to be harmless.
        SetFaults("");
        UninitMpp();
    }

    static std::string JournalPath() { return g_pEnv->m_strMpp + "/journal.log"; }
    // Journal lines written since the test began (or since Mark()).
    std::vector<std::string> Journal() const
    {
        // Reads the whole file again on each call, so a loop can poll it for new lines. The
        // journal may only grow during a test: substr() throws if the remembered offset lies
        // beyond the end.
        return Lines(ReadFile(JournalPath()).substr(m_nJournalStart));
    }
    void Mark() { m_nJournalStart = ReadFile(JournalPath()).size(); }

    // Replaced whole (new inode) so that the simulator sees every change.
    static void SetFaults(const std::string &strText)
    {
        const std::string strDir = g_pEnv->m_strMpp;
        {
            // The inner scope closes the stream, and so flushes it, before the rename. The
            // simulator then finds either the old file or the complete new one, not a half-written
            // text. An empty text leaves an empty faults file.
            std::ofstream out(strDir + "/faults.tmp");
            out << strText;
        }
        rename((strDir + "/faults.tmp").c_str(), (strDir + "/faults").c_str());
    }

    static void StartPlatform(int nProductType, int nW, int nH)
    {
        g_nProductType = nProductType;
        // A fatal assertion returns from the function it stands in, so a failure here is recorded
        // but ends only this helper, and the calling test goes on.
        ASSERT_EQ(doInitMpp(0, 40, nW, nH), 0);
    }
};

// Joins a pack that may be delivered in two pieces; the second is used only when its length is not
// zero. The result is a copy, so the bytes stay usable after ReleaseProgStream() has given the
// buffers back.
std::string PackBytes(const VENC_PACK_S &p)
{
    std::string s((const char *)p.pu8Addr[0], p.u32Len[0]);
    if (p.u32Len[1])
        s.append((const char *)p.pu8Addr[1], p.u32Len[1]);
    return s;
}

// Expects a four-byte start code, so the NAL header is byte 4 and its low five bits are the type:
// 0x67 & 0x1F is 7, an SPS, and 0x65 gives 5, an IDR slice. Anything without a header byte gives
// -1.
int NalType(const std::string &strNal) { return strNal.size() > 4 ? strNal[4] & 0x1F : -1; }

// ffprobe's "key=value" lines for the first video stream of a file (the test
// runs the host's ffprobe directly: the device root holds no such tool).
std::string Probe(const std::string &strPath, const char *pszEntries)
{
    // Counting frames makes ffprobe read the stream to its end, which is what fills
    // nb_read_frames. Error output is merged into the result so that a failed expectation prints
    // the reason. The path stands in single quotes and must not contain one itself.
    const std::string strCmd = std::string("/usr/bin/ffprobe -v error -count_frames "
                                           "-select_streams v:0 -show_entries stream=") +
                               pszEntries + " -of default=nw=1 '" + strPath + "' 2>&1";
    FILE *p = popen(strCmd.c_str(), "r");
    if (!p)
        return std::string();
    std::string strOut;
    char szBuf[512];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof szBuf, p)) > 0)
        strOut.append(szBuf, n);
    pclose(p);
    return strOut;
}

// ---------------------------------------------------------------- platform set-up

TEST_F(AvencTest, PlatformSetUpOrderAndPoolSizes)
{
    struct Case {
        int nType, nW, nH;
        // Expected block size of the first pool. With P = 1280 x 720 = 921600, 3P/2 is 1382400 and
        // 2P is 1843200. A 0 still expects the entry in the log, with a size of 0 and its count of
        // 16.
        unsigned int nPool0;
    } const aCases[] = {
        {2, 1280, 720, 1382400}, // MT9D131: 3P/2
        {1, 1280, 720, 1843200}, // CMOS-QOND: 2P
        {0, 704, 576, 884736},   // D1 TVP5150: small picture
        {3, 704, 576, 884736},
        {0, 1280, 720, 0},       // decoders deliver at most 720x576: no large pool
        {2, 320, 240, 884736},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(testing::Message() << "type " << c.nType << " " << c.nW << "x" << c.nH);
        Mark();
        StartPlatform(c.nType, c.nW, c.nH);
        std::vector<std::string> v = Journal();
        // Each search begins one line after the previous hit, so the steps must appear in exactly
        // this order. The index is checked before it is used again: -1 converted to size_t plus 1
        // wraps to 0 and would restart the search at the top.
        int n = Find(v, {"HI_MPI_SYS_GetVersion -> 0x0"});
        for (const char *psz : {"HI_MPI_SYS_Exit -> 0x0", "HI_MPI_VB_Exit -> 0x0",
                                "HI_MPI_VB_SetConf u32MaxPoolCnt=128 ", "HI_MPI_VB_Init -> 0x0",
                                "HI_MPI_SYS_SetConf u32AlignWidth=64 -> 0x0",
                                "HI_MPI_SYS_Init -> 0x0"}) {
            ASSERT_GE(n, 0) << psz;
            n = Find(v, {psz}, (size_t)n + 1);
        }
        ASSERT_GE(n, 0);
        const std::string strPools = "astCommPool[0]=" + std::to_string(c.nPool0) +
                                     "x16 astCommPool[1]=152064x32 astCommPool[2]=41472x32 -> 0x0";
        EXPECT_GE(Find(v, {"HI_MPI_VB_SetConf", strPools.c_str()}), 0);
        UninitMpp();
    }
}

TEST_F(AvencTest, FailedPlatformStepGivesItsCodeAndShutsDown)
{
    for (const char *psz : {"HI_MPI_VB_SetConf", "HI_MPI_VB_Init", "HI_MPI_SYS_SetConf",
                            "HI_MPI_SYS_Init"}) {
        SCOPED_TRACE(psz);
        SetFaults(std::string(psz) + " 0xA001800D\n");
        Mark();
        // Compared as unsigned because the code has its top bit set and is negative as an int. The
        // exact value shows that the platform's own code is passed up rather than a general -1.
        EXPECT_EQ((unsigned int)doInitMpp(0, 40, 704, 576), 0xA001800Du);
        SetFaults("");
        // Nothing is left initialised: a clean start works at once.
        EXPECT_EQ(doInitMpp(0, 40, 704, 576), 0);
        UninitMpp();
    }
}

// ---------------------------------------------------------------- encoders

TEST_F(AvencTest, EncoderAttributesFollowTheConfiguration)
{
    struct Case {
        // The last numbers are what the configuration asks for, and pszCreate is what the platform
        // should receive. A request for 30 frames on a 25 frame input is cut to 25, the 1600x1200
        // row goes from 10 to 20, and the JPEG row keeps its 10 frames but has its bitrate raised
        // from 512 to 1024.
        int nSensor, nCapW, nCapH, nPt, nW, nH, nFps, nBitrate;
        const char *pszCreate; // expected in the CreateChn line
        // True for the 640x480 and 1600x1200 H.264 rows, false for 352x288 and for JPEG. Where it
        // is false the call must be absent, not merely different.
        bool bNaluLimit;
    } const aCases[] = {
        {0, 704, 576, CFG_PT_H264, 640, 480, 25, 512,
         "enType=96 u32PicWidth=640 u32PicHeight=480 u32ViFramerate=25 u32TargetFramerate=25 "
         "bCBR=1 u32Bitrate=512 u32Gop=250",
         true},
        {0, 704, 576, CFG_PT_H264, 352, 288, 30, 256,
         "u32ViFramerate=25 u32TargetFramerate=25 bCBR=1 u32Bitrate=256", false},
        {2, 1600, 1200, CFG_PT_H264, 1600, 1200, 10, 2048,
         "u32ViFramerate=30 u32TargetFramerate=20", true},
        {1, 1280, 720, CFG_PT_JPEG, 320, 240, 10, 512,
         "enType=1002 u32PicWidth=320 u32PicHeight=240 u32ViFramerate=25 u32TargetFramerate=10 "
         "u32TargetBitrate=1024 u32BufSize=153600 u32MCUPerECS=300",
         false},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszCreate);
        StartPlatform(c.nSensor, c.nCapW, c.nCapH);
        Model m;
        MakeModel(&m, 0, c.nSensor, c.nCapW, c.nCapH, c.nPt, c.nW, c.nH);
        m.ve.nFps = c.nFps;
        m.ve.nBitrate = c.nBitrate;
        Mark();
        ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
        std::vector<std::string> v = Journal();
        EXPECT_GE(Find(v, {"HI_MPI_VENC_CreateChn VeChn=0 ", c.pszCreate, "-> 0x0"}), 0);
        // Comparing "was found" with the expected flag covers both directions in one check: a
        // missing limit fails the large pictures, and an unwanted one fails the others.
        EXPECT_EQ(Find(v, {"HI_MPI_VENC_SetH264eNaluPara VeChn=0 bNaluSplitEnable=1 "
                           "u32NaluSize=64512 -> 0x0"}) >= 0,
                  c.bNaluLimit);
        ProgEnc e;
        ASSERT_TRUE(GetProgEnc(&m.prog, &e));
        EXPECT_EQ(e.nGroupKind, AVENC_GROUP_VIDEO);
        unsigned int nReg = 0;
        // Read while the encoders still exist, because the bit belongs to the running input. It
        // must also be clear for the other sensors.
        ASSERT_TRUE(DevIoSimMemRead32(AVENC_SOC_REG_QOND, &nReg));
        // The CMOS-QOND input needs its SoC register bit.
        EXPECT_EQ((nReg & AVENC_SOC_BIT_QOND) != 0, c.nSensor == 1);
        DestroyProgramEncoders(&m.prog);
        UninitMpp();
        // Resets the simulated device memory after the shutdown, so the register value read in one
        // row does not come from the row before.
        DevIoSimReset();
    }
}

TEST_F(AvencTest, H264FramesStartWithParameterSetsAndIdrComesOnRequest)
{
    StartPlatform(0, 704, 576);
    Model m;
    MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 704, 576);
    AddAudio(&m, CFG_ACODEC_AMR);
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&m.prog, &e));
    EXPECT_EQ(e.nGroupKind, AVENC_GROUP_AV);
    EXPECT_EQ(e.nVeChn, 0);
    EXPECT_EQ(e.nAeChn, 0);
    ASSERT_EQ(StartProgramEnc(&m.prog), 1);

    std::string strEs;             // the elementary stream, for ffprobe
    std::vector<int> vFirstNals;   // first NAL type of every picture
    int nAudioFrames = 0, nIdrAt = -1;
    bool bAsked = false;
    // Two limits end the loop: 60 pictures, or 200 reads that wait up to 1000 ms each, so a silent
    // encoder makes the test fail instead of hang. An empty buffer uses up a try but is no error.
    for (int nTries = 0; nTries < 200 && vFirstNals.size() < 60; nTries++) {
        AVENC_STREAM_S s;
        memset(&s, 0, sizeof s);
        const int nErr = GetProgStream(&m.prog, &s, 1000);
        if (nErr == HI_ERR_AVENC_BUF_EMPTY)
            continue;
        ASSERT_EQ(nErr, HI_SUCCESS);
        for (HI_U32 f = 0; f < s.u32VideoFrames; f++) {
            const VENC_STREAM_S &pic = s.astVideo[f];
            std::vector<std::string> vNals;
            for (HI_U32 k = 0; k < pic.u32PackCount; k++)
                vNals.push_back(PackBytes(pic.pstPack[k]));
            ASSERT_FALSE(vNals.empty());
            for (const std::string &n : vNals) {
                ASSERT_GE(n.size(), 5u);
                // The length is given explicitly because the start code begins with zero bytes;
                // built from the bare literal, the string would be empty.
                EXPECT_EQ(n.compare(0, 4, std::string("\0\0\0\1", 4)), 0);
                strEs += n;
            }
            if (vFirstNals.empty()) {
                // The first picture after a start is a key frame: SPS, PPS, IDR.
                ASSERT_GE(vNals.size(), 3u);
                EXPECT_EQ(NalType(vNals[0]), 7);
                EXPECT_EQ(NalType(vNals[1]), 8);
                EXPECT_EQ(NalType(vNals[2]), 5);
            }
            vFirstNals.push_back(NalType(vNals[0]));
            // Records the first picture after the request that opens with an SPS, as an index from
            // 0. It stays -1 if none arrives, which the lower bound below then rejects.
            if (bAsked && nIdrAt < 0 && NalType(vNals[0]) == 7)
                nIdrAt = (int)vFirstNals.size() - 1;
        }
        for (HI_U32 a = 0; a < s.u32AudioFrames; a++) {
            // An AMR 12.2 frame holds 244 bits, which round up to 31 bytes; the header makes 32.
            EXPECT_EQ(s.astAudio[a].u32Len, 32u); // AMR 12.2 with its header byte
            nAudioFrames++;
        }
        // Each stream that was fetched is released before the next fetch. By now the pictures have
        // been copied into strEs, so nothing refers to the packs any more.
        ASSERT_EQ(ReleaseProgStream(&m.prog, &s), HI_SUCCESS);
        if (!bAsked && vFirstNals.size() >= 30) {
            // Far from the GOP's own key frame: the next SPS comes from the request.
            ASSERT_EQ(RequestProgIdr(&m.prog), 1);
            bAsked = true;
        }
    }
    // Guards the indexing below and leaves room for the requested key frame. The request is made
    // once 30 pictures are in, so 1 to 29 must be ordinary slices (type 1), and the new SPS must
    // show up between 30 and 35, far short of the GOP of 250.
    ASSERT_GE(vFirstNals.size(), 40u);
    for (int i = 1; i < 30; i++)
        EXPECT_EQ(vFirstNals[i], 1) << "picture " << i;
    EXPECT_GE(nIdrAt, 30);
    EXPECT_LE(nIdrAt, 35);
    EXPECT_GT(nAudioFrames, 20);
    EXPECT_EQ(StopProgramEnc(&m.prog), 1);
    DestroyProgramEncoders(&m.prog);

    const std::string strFile = g_pEnv->m_strMpp + "/out.h264";
    {
        std::ofstream out(strFile, std::ios::binary);
        out << strEs;
    }
    const std::string strProbe = Probe(strFile, "codec_name,width,height,nb_read_frames");
    EXPECT_NE(strProbe.find("codec_name=h264"), std::string::npos) << strProbe;
    EXPECT_NE(strProbe.find("width=704"), std::string::npos) << strProbe;
    EXPECT_NE(strProbe.find("height=576"), std::string::npos) << strProbe;
    // The decoder's frame count must equal the number of pictures fetched, which catches pictures
    // that were lost, split or unreadable even when size and codec look right.
    EXPECT_NE(strProbe.find("nb_read_frames=" + std::to_string(vFirstNals.size())),
              std::string::npos)
        << strProbe;
}

TEST_F(AvencTest, SnapshotIsAJpegThatFfprobeReads)
{
    StartPlatform(2, 640, 480);
    Model m;
    // The program has index 1 but is the first to start, so its video gets channel 0 and its
    // snapshot channel 1: channel numbers do not follow the program index.
    MakeModel(&m, 1, 2, 640, 480, CFG_PT_H264, 640, 480);
    m.prog.bEnableJpegSnap = 1;
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&m.prog, &e));
    EXPECT_EQ(e.nVeChn, 0);
    ASSERT_EQ(e.nSnapChn, 1);

    // The second round shows that the snapshot channel can be used again after a picture. The file
    // is closed before it is read back, since the data may still sit in the stdio buffer.
    for (int i = 0; i < 2; i++) {
        const std::string strFile = g_pEnv->m_strMpp + "/snap" + std::to_string(i) + ".jpg";
        FILE *pFile = fopen(strFile.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(StartSnap(e.nSnapChn, pFile), 0);
        fclose(pFile);
        const std::string strJpeg = ReadFile(strFile);
        // More than four bytes are required so that the start marker FF D8 and the end marker FF
        // D9 cannot overlap, and so that size() - 2 cannot wrap.
        ASSERT_GT(strJpeg.size(), 4u);
        EXPECT_EQ(strJpeg.compare(0, 2, "\xFF\xD8"), 0);
        EXPECT_EQ(strJpeg.compare(strJpeg.size() - 2, 2, "\xFF\xD9"), 0);
        const std::string strProbe = Probe(strFile, "codec_name,width,height");
        EXPECT_NE(strProbe.find("codec_name=mjpeg"), std::string::npos) << strProbe;
        EXPECT_NE(strProbe.find("width=640"), std::string::npos) << strProbe;
        EXPECT_NE(strProbe.find("height=480"), std::string::npos) << strProbe;
    }
    DestroyProgramEncoders(&m.prog);
    // The snapshot channel went with the program.
    FILE *pFile = tmpfile();
    ASSERT_NE(pFile, nullptr);
    // e was filled before the teardown and still holds the old channel number, so this asks for a
    // snapshot on a channel that no longer exists.
    EXPECT_EQ(StartSnap(e.nSnapChn, pFile), -1);
    fclose(pFile);
}

TEST_F(AvencTest, SnapshotAndTeardownOnTwoThreadsDoNotCollide)
{
    StartPlatform(0, 704, 576);
    Model m;
    MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
    m.prog.bEnableJpegSnap = 1;
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&m.prog, &e));
    const std::string strFile = g_pEnv->m_strMpp + "/race.jpg";
    FILE *pFile = fopen(strFile.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    // Marked before the thread starts, so the StartRecvPic line polled for below must come from
    // this snapshot. The poll sleeps 5 ms up to 4000 times and gives up after some 20 seconds.
    Mark();
    // Starts at 1, which is neither the success value 0 nor the failure value -1 seen above. It is
    // read only after join(), so the two threads do not touch it at the same time.
    int nSnap = 1;
    std::thread t([&] { nSnap = StartSnap(e.nSnapChn, pFile); });
    // Once the snapshot is under way, the teardown has to wait for it.
    for (int i = 0; i < 4000 && Find(Journal(), {"HI_MPI_VENC_StartRecvPic VeChn=1"}) < 0; i++)
        usleep(5000);
    DestroyProgramEncoders(&m.prog);
    t.join();
    fclose(pFile);
    EXPECT_EQ(nSnap, 0);
    EXPECT_NE(Probe(strFile, "codec_name").find("codec_name=mjpeg"), std::string::npos);
    std::vector<std::string> v = Journal();
    EXPECT_LT(Find(v, {"HI_MPI_VENC_StopRecvPic VeChn=1 -> 0x0"}),
              Find(v, {"HI_MPI_VENC_DestroyChn VeChn=1 -> 0x0"}));
}

TEST_F(AvencTest, FailedStartIsTakenBackCompletely)
{
    // Each step of a program's start made to fail once: nothing may stay on
    // the platform and no number may move, so the next start gets the same
    // numbers and every platform call succeeds.
    const char *const apszSteps[] = {
        "HI_MPI_VI_SetPubAttr",   "HI_MPI_VI_EnableChn",    "HI_MPI_VENC_CreateGroup",
        "HI_MPI_VENC_CreateChn",  "HI_MPI_VENC_RegisterChn", "HI_MPI_VENC_BindInput",
        "HI_MPI_AVENC_CreateGroup",
    };
    StartPlatform(0, 704, 576);
    for (const char *pszStep : apszSteps) {
        SCOPED_TRACE(pszStep);
        Model m;
        // Video, audio and snapshot are all switched on so that a failing step has as much as
        // possible to take back. The Model is built afresh for each step and carries nothing over.
        MakeModel(&m, 2, 0, 704, 576, CFG_PT_H264, 704, 576);
        AddAudio(&m, CFG_ACODEC_G711);
        m.prog.bEnableJpegSnap = 1;
        SetFaults(std::string(pszStep) + " 0xA0068003 1\n");
        Mark();
        EXPECT_EQ(InitProgramEncoders(&m.prog), 0);
        ProgEnc e;
        ASSERT_TRUE(GetProgEnc(&m.prog, &e));
        EXPECT_EQ(e.nAvGroup, -1);
        EXPECT_EQ(e.nVeChn, -1);
        EXPECT_EQ(e.nAeChn, -1);
        EXPECT_EQ(e.nSnapChn, -1);
        EXPECT_FALSE(e.bViOn);
        EXPECT_FALSE(e.bAiOn);
        std::vector<std::string> v = Journal();
        // Proves that the planned call was reached and refused, so the start did not fail for some
        // other reason.
        EXPECT_GE(Find(v, {pszStep, "(injected)"}), 0);

        SetFaults("");
        // Moves past the failed attempt, whose journal holds the injected error, before each line
        // is required to show success. Something left behind by the rollback would show up here as
        // a refused call or a shifted channel number.
        Mark();
        ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
        ASSERT_TRUE(GetProgEnc(&m.prog, &e));
        EXPECT_EQ(e.nVeChn, 0);
        EXPECT_EQ(e.nAeChn, 0);
        EXPECT_EQ(e.nSnapChn, 1);
        for (const std::string &l : Journal())
            EXPECT_TRUE(CallOk(l)) << l;
        DestroyProgramEncoders(&m.prog);
    }
}

TEST_F(AvencTest, AudioFailureOnlyRemovesTheAudio)
{
    StartPlatform(0, 704, 576);
    Model m;
    MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
    AddAudio(&m, CFG_ACODEC_AMR);
    // Unlike the steps of the previous test, a failing audio encoder must not stop the program:
    // the start still returns 1 and goes on as video alone.
    SetFaults("HI_MPI_AENC_CreateChn 0xA017800D 1\n");
    Mark();
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&m.prog, &e));
    EXPECT_EQ(e.nAeChn, -1);
    EXPECT_FALSE(e.bAiOn);
    EXPECT_EQ(e.nGroupKind, AVENC_GROUP_VIDEO);
    std::vector<std::string> v = Journal();
    // The audio input that was switched on for the encoder is off again.
    EXPECT_GE(Find(v, {"HI_MPI_AI_DisableChn AiDev=0 AiChn=0 -> 0x0"}), 0);
    EXPECT_GE(Find(v, {"HI_MPI_AI_Disable AiDev=0 -> 0x0"}), 0);
    // The group is created with -1 in each audio place, so it does not refer to the input that was
    // just switched off.
    EXPECT_GE(Find(v, {"HI_MPI_AVENC_CreateGroup AiDev=-1 AiChn=-1 VeChn=0 AeChn=-1"}), 0);
    DestroyProgramEncoders(&m.prog);
}

TEST_F(AvencTest, DestroyReleasesGroupsAndInputsInOrder)
{
    StartPlatform(0, 704, 576);
    Model m;
    MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 704, 576);
    AddAudio(&m, CFG_ACODEC_AMR);
    m.vi.nNumCoverRgns = 1;
    // The journal text expected below shows where these values go: position 16,16, size 96x48, the
    // colour, layer 2 and solid 1.
    m.vi.aCoverRgns[0] = {16, 16, 96, 48, 0x00FF00, {2, 1}, 0};
    Mark();
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    std::vector<std::string> v = Journal();
    const int nRegion = Find(v, {"HI_MPI_VPP_CreateRegion enType=0 ViDevId=0 ViChn=0 "
                                 "stRect=16,16,96x48 u32Color=0x00ff00 u32Layer=2 bSolid=1",
                                 "-> 0x0"});
    ASSERT_GE(nRegion, 0);
    // Searched from the creation line onwards, because a region can be controlled only once it
    // exists. The handle is written back into the Model's own record, and teardown must set it to
    // 0 again.
    EXPECT_GE(Find(v, {"HI_MPI_VPP_ControlRegion", "enCtrl=0 -> 0x0"}, (size_t)nRegion), 0);
    EXPECT_NE(m.vi.aCoverRgns[0].hRegion, 0u);
    // Started first so that the teardown is checked on a running encoder, which has to be stopped
    // before it can be taken apart.
    ASSERT_EQ(StartProgramEnc(&m.prog), 1);
    Mark();
    DestroyProgramEncoders(&m.prog);
    v = Journal();
    EXPECT_EQ(m.vi.aCoverRgns[0].hRegion, 0u);
    // The expected order runs from user to source: the group goes first, then the encoder is
    // stopped, unregistered, unbound and destroyed, and the inputs are switched off last, channel
    // before device. Each search resumes at the previous hit, so a step that comes too early is
    // not found.
    int n = 0;
    for (const char *psz :
         {"HI_MPI_AVENC_DestroyGroup AvGroup=0 -> 0x0", "HI_MPI_VENC_StopRecvPic VeChn=0 -> 0x0",
          "HI_MPI_VENC_UnRegisterChn VeChn=0 -> 0x0", "HI_MPI_VENC_UnbindInput VeGroup=0 -> 0x0",
          "HI_MPI_VENC_DestroyChn VeChn=0 -> 0x0", "HI_MPI_VENC_DestroyGroup VeGroup=0 -> 0x0",
          "HI_MPI_AENC_DestroyChn AeChn=0 -> 0x0", "HI_MPI_VPP_DestroyRegion",
          "HI_MPI_VI_DisableChn ViDev=0 ViChn=0 -> 0x0",
          "HI_MPI_VI_Disable ViDev=0 -> 0x0", "HI_MPI_AI_DisableChn AiDev=0 AiChn=0 -> 0x0",
          "HI_MPI_AI_Disable AiDev=0 -> 0x0"}) {
        n = Find(v, {psz}, (size_t)n);
        ASSERT_GE(n, 0) << psz;
    }
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&m.prog, &e));
    EXPECT_EQ(e.nAvGroup, -1);
    EXPECT_EQ(StartProgramEnc(&m.prog), 0);
    AVENC_STREAM_S s;
    EXPECT_EQ(GetProgStream(&m.prog, &s, 0), HI_ERR_AVENC_UNEXIST);
    // Everything can be made again on the same numbers.
    Mark();
    ASSERT_EQ(InitProgramEncoders(&m.prog), 1);
    for (const std::string &l : Journal())
        EXPECT_TRUE(CallOk(l)) << l;
    DestroyProgramEncoders(&m.prog);
}

TEST_F(AvencTest, SharedInputsStayOnUntilTheirLastUser)
{
    StartPlatform(0, 704, 576);
    Model a, b, c;
    MakeModel(&a, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
    MakeModel(&b, 1, 0, 704, 576, CFG_PT_JPEG, 352, 288);
    MakeModel(&c, 2, 0, 704, 576, CFG_PT_H264, 352, 288);
    // a and b now share one record, so b's own vi is unused and a has to outlive b. Program c
    // differs in the channel alone, which separates the users of a channel from the users of a
    // device.
    b.prog.pViChn = &a.vi; // the same input record as a
    c.vi.nViChn = 1;       // the same device, another channel
    ASSERT_EQ(InitProgramEncoders(&a.prog), 1);
    ASSERT_EQ(InitProgramEncoders(&b.prog), 1);
    ASSERT_EQ(InitProgramEncoders(&c.prog), 1);
    ProgEnc e;
    ASSERT_TRUE(GetProgEnc(&c.prog, &e));
    // Channels 0 and 1 are held by the first two programs, so the third gets 2.
    EXPECT_EQ(e.nVeChn, 2);

    // One row for each destroy, in order. Removing a switches nothing off because b still uses
    // channel 0; removing b frees that channel but c keeps the device; removing c ends both its
    // channel and the device.
    struct Step {
        Model *pModel;
        const char *pszChnOff; // expected, or null when none
        bool bDevOff;
    } const aSteps[] = {
        {&a, nullptr, false},
        {&b, "HI_MPI_VI_DisableChn ViDev=0 ViChn=0", false},
        {&c, "HI_MPI_VI_DisableChn ViDev=0 ViChn=1", true},
    };
    for (const Step &s : aSteps) {
        SCOPED_TRACE(s.pModel->prog.nIndex);
        Mark();
        DestroyProgramEncoders(&s.pModel->prog);
        std::vector<std::string> v = Journal();
        // Looks for a disable call on whichever channel, so a row that expects none also fails if
        // the wrong channel is switched off.
        EXPECT_EQ(Find(v, {"HI_MPI_VI_DisableChn"}) >= 0, s.pszChnOff != nullptr);
        if (s.pszChnOff) {
            EXPECT_GE(Find(v, {s.pszChnOff, "-> 0x0"}), 0);
        }
        EXPECT_EQ(Find(v, {"HI_MPI_VI_Disable ViDev=0 -> 0x0"}) >= 0, s.bDevOff);
    }
    // A number freed out of order is used again, not handed out twice.
    ASSERT_EQ(InitProgramEncoders(&b.prog), 1);
    ASSERT_EQ(InitProgramEncoders(&c.prog), 1);
    ProgEnc eb, ec;
    ASSERT_TRUE(GetProgEnc(&b.prog, &eb));
    ASSERT_TRUE(GetProgEnc(&c.prog, &ec));
    // Every number is free again, so b takes 0 and c takes 1, where c held 2 before.
    EXPECT_EQ(eb.nVeChn, 0);
    EXPECT_EQ(ec.nVeChn, 1);
    DestroyProgramEncoders(&b.prog);
    DestroyProgramEncoders(&c.prog);
}

TEST_F(AvencTest, RetuningReachesTheRunningEncoder)
{
    StartPlatform(0, 704, 576);
    Model h, j;
    MakeModel(&h, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
    MakeModel(&j, 1, 0, 704, 576, CFG_PT_JPEG, 352, 288);
    ASSERT_EQ(InitProgramEncoders(&h.prog), 1);
    ASSERT_EQ(InitProgramEncoders(&j.prog), 1);
    ASSERT_EQ(StartProgramEnc(&h.prog), 1);
    ProgEnc eh, ej;
    ASSERT_TRUE(GetProgEnc(&h.prog, &eh));
    ASSERT_TRUE(GetProgEnc(&j.prog, &ej));

    VENC_CHN_ATTR_S a;
    // Takes the new rate and bitrate as arguments, and the result is read back from the platform
    // rather than from the program's records.
    ASSERT_EQ(AdjustProgBitrate(&h.prog, 12, 300), 0);
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(eh.nVeChn, &a), HI_SUCCESS);
    EXPECT_EQ(a.stAttrH264e.u32TargetFramerate, 12u);
    EXPECT_EQ(a.stAttrH264e.u32Bitrate, 300u);

    // Here the values travel through the ve record that the program points to. The request for 60
    // frames is held to 25, and bVbr = 1 must arrive as bCBR false.
    h.ve.nFps = 60; // above the input's 25
    h.ve.nBitrate = 900;
    h.ve.bVbr = 1;
    h.ve.nGop = 50;
    ASSERT_EQ(SetProgVEncAttributes(&h.prog), 0);
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(eh.nVeChn, &a), HI_SUCCESS);
    EXPECT_EQ(a.stAttrH264e.u32TargetFramerate, 25u);
    EXPECT_EQ(a.stAttrH264e.u32Bitrate, 900u);
    EXPECT_EQ(a.stAttrH264e.bCBR, HI_FALSE);
    EXPECT_EQ(a.stAttrH264e.u32Gop, 50u);

    // This program was created but not started, so retuning works in that state too. The rate of 5
    // is taken as asked, while the bitrate of 500 is lifted to 1024.
    ASSERT_EQ(AdjustProgBitrate(&j.prog, 5, 500), 0); // MJPEG keeps at least 1024
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(ej.nVeChn, &a), HI_SUCCESS);
    EXPECT_EQ(a.stAttrMjpeg.u32TargetFramerate, 5u);
    EXPECT_EQ(a.stAttrMjpeg.u32TargetBitrate, 1024u);

    // The encoder channel number is also what the preprocessing calls take here. Grey is switched
    // off again after the check.
    ASSERT_EQ(SetVppGray(eh.nVeChn, 1), 0);
    VIDEO_PREPROC_CONF_S stConf;
    ASSERT_EQ(HI_MPI_VPP_GetConf(eh.nVeChn, &stConf), HI_SUCCESS);
    EXPECT_EQ(stConf.bColorToGrey, HI_TRUE);
    ASSERT_EQ(SetVppGray(eh.nVeChn, 0), 0);

    DestroyProgramEncoders(&h.prog);
    // After the teardown the two calls report failure differently: -1 here, where success is 0,
    // and 0 from RequestProgIdr(), where success is 1.
    EXPECT_EQ(AdjustProgBitrate(&h.prog, 10, 300), -1);
    EXPECT_EQ(RequestProgIdr(&h.prog), 0);
    DestroyProgramEncoders(&j.prog);
}

TEST_F(AvencTest, OutOfRangeNumbersNeverReachThePlatform)
{
    StartPlatform(0, 704, 576);
    struct Case {
        // One device number too high, one channel number too high, and one negative device. The
        // other half of each pair is valid, so each row tests a single limit.
        int nViDev, nViChn;
    } const aCases[] = {{4, 0}, {0, 2}, {-1, 0}};
    for (const Case &c : aCases) {
        Model m;
        MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
        m.vi.nViDev = c.nViDev;
        m.vi.nViChn = c.nViChn;
        Mark();
        EXPECT_EQ(EnableViChn(&m.prog), -1);
        EXPECT_EQ(InitProgramEncoders(&m.prog), 0);
        // The return value alone would not show who refused. With no video input call in the
        // journal, the number must have been stopped before it reached the platform.
        for (const std::string &l : Journal())
            EXPECT_EQ(l.find("HI_MPI_VI_"), std::string::npos) << l;
    }
    Model m;
    MakeModel(&m, 0, 0, 704, 576, CFG_PT_H264, 352, 288);
    AddAudio(&m, CFG_ACODEC_AMR);
    m.ai.nAiDev = 2;
    Mark();
    EXPECT_EQ(EnableAiChn(&m.prog), -1);
    for (const std::string &l : Journal())
        EXPECT_EQ(l.find("HI_MPI_AI_"), std::string::npos) << l;
    EXPECT_EQ(CreateSnapChn(0, 0, 4, 0, 352, 288), -1);
}

} // namespace
