// Packs what the media platform's encoders make (H.264, AMR, G.711) into an
// interleaved RTSP dump and has GStreamer depayload and decode it: the
// decoded pictures must equal those of the encoder's own stream, the audio
// payloads must come back byte for byte.
#include "link/avpack.h"

#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *kGst = "/usr/bin/gst-launch-1.0";

std::string BinaryDir()
{
    const char *p = getenv("MORU_BINARY_DIR");
    return p ? p : "";
}

std::string ReadFile(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    std::string strPath;
    TempDir()
    {
        char tmpl[] = "/tmp/avpack-decode-XXXXXX";
        strPath = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        nftw(strPath.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }
};

// Runs a command; its standard output, or "" with a test failure.
std::string RunTool(const std::vector<std::string> &args, int nTimeoutMs = 60000)
{
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<char> out(1 << 20);
    size_t nLen = 0;
    int nExit = -1;
    int r = SpawnCapture(argv.data(), nTimeoutMs, out.data(), out.size(), &nLen, &nExit);
    EXPECT_EQ(r, 1) << args[0];
    EXPECT_EQ(nExit, 0) << args[0] << " " << (args.size() > 3 ? args[3] : "");
    return r == 1 ? std::string(out.data(), nLen) : std::string();
}

std::vector<std::string> Gst(const std::string &strPipeline)
{
    std::vector<std::string> v{kGst, "-q"};
    std::istringstream ss(strPipeline);
    std::string w;
    while (ss >> w) v.push_back(w);
    return v;
}

// The hash column of checksumsink's lines.
std::vector<std::string> Hashes(const std::string &strOut)
{
    std::vector<std::string> v;
    std::istringstream ss(strOut);
    std::string strTime, strHash;
    while (ss >> strTime >> strHash) v.push_back(strHash);
    return v;
}

// Writes every block the packers hand over to a dump file, numbering each
// track's packets as an RTSP client does.
struct Dump {
    std::vector<unsigned char> buf = std::vector<unsigned char>(AVPACK_BUF_SIZE);
    std::string strOut;
    uint16_t anSeq[4] = {0, 0, 0, 0};
    int anPt[4] = {AVPACK_PT_H264, AVPACK_PT_AMR, AVPACK_PT_DATA, AVPACK_PT_PCMU};
    AvPacker packer{};
    Dump()
    {
        packer.pfnHeader = [](void *pUser, unsigned char *h, int nTrack, uint32_t nTs, int bMarker) {
            Dump *d = (Dump *)pUser;
            uint16_t nSeq = d->anSeq[nTrack]++;
            h[0] = 0x80;
            h[1] = (unsigned char)(((bMarker & 1) << 7) | d->anPt[nTrack]);
            h[2] = (unsigned char)(nSeq >> 8);
            h[3] = (unsigned char)nSeq;
            for (int i = 0; i < 4; i++) h[4 + i] = (unsigned char)(nTs >> (24 - 8 * i));
            h[8] = 0x11, h[9] = 0x22, h[10] = 0x33, h[11] = (unsigned char)nTrack;
        };
        packer.pfnBlock = [](void *pUser, int, const unsigned char *p, int n) {
            ((Dump *)pUser)->strOut.append((const char *)p, (size_t)n);
            return 1;
        };
        packer.pUser = this;
        packer.pBuf = buf.data();
        packer.nBufSize = (int)buf.size();
    }
};

// Access units of an Annex B stream: a unit starts at a parameter set or at a
// slice whose first macroblock is 0, once the current unit has a slice.
std::vector<std::vector<AvNal>> AccessUnits(const std::string &strStream)
{
    const unsigned char *p = (const unsigned char *)strStream.data();
    int n = AvSplitAnnexB(p, (uint32_t)strStream.size(), nullptr, 0);
    std::vector<AvNal> nals((size_t)n);
    AvSplitAnnexB(p, (uint32_t)strStream.size(), nals.data(), n);
    std::vector<std::vector<AvNal>> aus;
    bool bHasSlice = false;
    for (const AvNal &nal : nals) {
        int nType = nal.pData[0] & 0x1F;
        bool bSlice = nType == 1 || nType == 5;
        bool bStarts = bSlice ? (nal.nLen > 1 && (nal.pData[1] & 0x80)) : (nType >= 6 && nType <= 9);
        if (aus.empty() || (bHasSlice && bStarts)) {
            aus.emplace_back();
            bHasSlice = false;
        }
        aus.back().push_back(nal);
        bHasSlice = bHasSlice || bSlice;
    }
    return aus;
}

class AvPackDecode : public ::testing::TestWithParam<int> {};

TEST_P(AvPackDecode, GStreamerDecodesWhatWasPacked)
{
    std::string strSelftest = BinaryDir() + "/platform/mpp/mpp-selftest";
    if (access(kGst, X_OK) != 0 || access(strSelftest.c_str(), X_OK) != 0)
        FAIL() << "cannot run: needs gst-launch-1.0 and the built mpp-selftest";
    TempDir dir;
    setenv("MPP_SIM_DIR", dir.strPath.c_str(), 1);
    // Enough pictures however busy the machine is: the run goes on until they came.
    std::vector<std::string> args{strSelftest, "-o", dir.strPath, "-t", "2", "--frames", "40"};
    if (GetParam() > 0) {
        args.push_back("--nalu");
        args.push_back(std::to_string(GetParam()));
    }
    RunTool(args, 150000);
    std::string strH264 = ReadFile(dir.strPath + "/out.h264");
    std::string strAmr = ReadFile(dir.strPath + "/out.amr");
    std::string strUlaw = ReadFile(dir.strPath + "/out.ul");
    ASSERT_GT(strH264.size(), 10000u);
    ASSERT_EQ(strAmr.compare(0, 6, "#!AMR\n"), 0);
    strAmr.erase(0, 6);

    Dump d;
    auto aus = AccessUnits(strH264);
    ASSERT_GT(aus.size(), 30u);
    for (size_t i = 0; i < aus.size(); i++)
        ASSERT_GT(AvPackH264(&d.packer, 0, (uint32_t)(i * 40), aus[i].data(), (int)aus[i].size()), 0);
    // Audio gathered by ten frames, as the pump gathers it.
    const unsigned char *pAmr = (const unsigned char *)strAmr.data();
    for (size_t nAt = 0, nTs = 0; nAt < strAmr.size(); nAt += 320, nTs += 1600)
        ASSERT_GT(AvPackAmr(&d.packer, 1, (uint32_t)nTs, pAmr + nAt,
                            (int)std::min<size_t>(320, strAmr.size() - nAt)), 0);
    const unsigned char *pUlaw = (const unsigned char *)strUlaw.data();
    for (size_t nAt = 0; nAt < strUlaw.size(); nAt += 1600)
        ASSERT_GT(AvPackG711(&d.packer, 3, (uint32_t)nAt, pUlaw + nAt,
                             (int)std::min<size_t>(1600, strUlaw.size() - nAt)), 0);
    std::string strDump = dir.strPath + "/push.dump";
    std::ofstream(strDump, std::ios::binary) << d.strOut;

    // Pictures: the same decoded frames as the encoder's own stream.
    auto ref = Hashes(RunTool(Gst("filesrc location=" + dir.strPath + "/out.h264 ! h264parse ! avdec_h264 ! "
                              "checksumsink")));
    auto got = Hashes(RunTool(Gst("filesrc location=" + strDump + " ! irtspparse channel-id=0 ! "
                              "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                              "payload=96 ! rtph264depay ! h264parse ! avdec_h264 ! checksumsink")));
    EXPECT_EQ(ref.size(), aus.size());
    EXPECT_EQ(got, ref);

    // AMR: the storage frames come back byte for byte, and they decode.
    std::string strAmrOut = dir.strPath + "/amr.out";
    RunTool(Gst("filesrc location=" + strDump + " ! irtspparse channel-id=2 ! application/x-rtp,media=audio,"
            "clock-rate=8000,encoding-name=AMR,encoding-params=(string)1,octet-align=(string)1,payload=97 ! "
            "rtpamrdepay ! filesink location=" + strAmrOut));
    EXPECT_TRUE(ReadFile(strAmrOut) == strAmr);
    // ... and what came back decodes to 160 samples a frame.
    std::string strAmrFile = dir.strPath + "/back.amr", strPcm = dir.strPath + "/amr.pcm";
    std::ofstream(strAmrFile, std::ios::binary) << "#!AMR\n" << ReadFile(strAmrOut);
    RunTool(Gst("filesrc location=" + strAmrFile + " ! amrparse ! avdec_amrnb ! audioconvert ! "
                "audio/x-raw,format=S16LE ! filesink location=" + strPcm));
    EXPECT_EQ(ReadFile(strPcm).size(), strAmr.size() / 32 * 320);

    // G.711: the mu-law bytes come back (whole 160-byte frames).
    std::string strUlawOut = dir.strPath + "/ulaw.out";
    RunTool(Gst("filesrc location=" + strDump + " ! irtspparse channel-id=6 ! application/x-rtp,media=audio,"
            "clock-rate=8000,encoding-name=PCMU,payload=0 ! rtppcmudepay ! filesink location=" + strUlawOut));
    EXPECT_TRUE(ReadFile(strUlawOut) == strUlaw.substr(0, strUlaw.size() / 160 * 160));
}

// Whole pictures (large FU-A units, IDR over one block) and small slices
// (aggregated into STAP-A packets).
INSTANTIATE_TEST_SUITE_P(SliceSizes, AvPackDecode, ::testing::Values(0, 700));

} // namespace
