// Tests of the media platform stand-in through its public calls: journal
// and fault injection, error codes, real H.264 / JPEG / AMR / G.711 output
// (decoded again with openh264, libjpeg and the platform's own decoder),
// picture controls, motion detection and OSD.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "hi_md.h"
#include "hi_mpp.h"
#include "hi_osd.h"
#include "mpp_sim.h"

namespace {

// SimEnv::SetUp fills this before the first test runs. It holds no trailing slash, so each user
// puts "/" and the file name behind it.
std::string g_strDir;

// MPP_SIM_DIR is read once per process: set it before the first call.
class SimEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array
    // and not a pointer to a literal.
    char szTmpl[] = "/tmp/mpp_api_test.XXXXXX";
    ASSERT_NE(mkdtemp(szTmpl), nullptr);
    g_strDir = szTmpl;
    setenv("MPP_SIM_DIR", g_strDir.c_str(), 1);
  }
  void TearDown() override {
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    // rmdir below succeeds only on an empty directory, so a test that leaves a new file there
    // needs its name in this list. Names that were never created make unlink fail, which is
    // ignored.
    for (const char* psz : {"journal.log", "faults", "control", "ao0-0.wav", "ao1-2.wav"})
      unlink((g_strDir + "/" + psz).c_str());
    rmdir(g_strDir.c_str());
  }
};
::testing::Environment* const g_pEnv = ::testing::AddGlobalTestEnvironment(new SimEnv);

// A file that is missing or cannot be opened gives an empty string and no error, so JournalHas
// simply answers false while there is no journal yet.
std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rewrites a sim file so its stamp surely changes (size or nanoseconds).
void WriteSimFile(const char* pszName, const std::string& strText) {
  // The text goes to a dot file first and is then renamed over the target. rename replaces the
  // name in one step, so a reader finds either the whole old text or the whole new one, never a
  // half-written file.
  std::string strTmp = g_strDir + "/." + pszName;
  {
    // The inner block ends the stream's life, which flushes and closes it before the rename below.
    std::ofstream out(strTmp, std::ios::trunc);
    out << strText;
  }
  ASSERT_EQ(rename(strTmp.c_str(), (g_strDir + "/" + pszName).c_str()), 0);
}

// Plain substring search over the whole journal: a hit may be part of a line or stem from an
// earlier call. A "\n" at the end of the argument ties the match to the end of a line.
bool JournalHas(const std::string& strLine) {
  return ReadFile(g_strDir + "/journal.log").find(strLine) != std::string::npos;
}

// System and video buffers as pusher sets them; pool 0 block size given.
void BringUp(HI_U32 nPool0 = 884736) {
  // Leaving first lets every test start here, whatever the previous one left running. The results
  // are ignored because nothing may be up. Buffers then come before the system: HI_MPI_SYS_Init
  // without them answers HI_ERR_SYS_SYS_NOTREADY, as MppErrors checks.
  HI_MPI_SYS_Exit();
  HI_MPI_VB_Exit();
  VB_CONF_S vb;
  memset(&vb, 0, sizeof vb);
  vb.u32MaxPoolCnt = 128;
  vb.astCommPool[0] = {nPool0, 16};
  vb.astCommPool[1] = {152064, 32};
  vb.astCommPool[2] = {41472, 32};
  ASSERT_EQ(HI_MPI_VB_SetConf(&vb), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
  MPP_SYS_CONF_S sys = {64};
  ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
}

// Hands back the first failing code instead of asserting, so a test can also expect a refusal such
// as HI_ERR_VI_NOBUF. A device that is already enabled is accepted, which allows a further channel
// on it.
HI_S32 EnableVi(VI_DEV d, VI_CHN c, HI_U32 w, HI_U32 h) {
  VI_PUB_ATTR_S pub;
  memset(&pub, 0, sizeof pub);
  pub.bSingleSource = HI_TRUE;
  HI_S32 n = HI_MPI_VI_SetPubAttr(d, &pub);
  if (n == HI_ERR_VI_NOT_PERM) n = HI_SUCCESS;  // already enabled by an earlier call
  if (n) return n;
  if ((n = HI_MPI_VI_Enable(d))) return n;
  VI_CHN_ATTR_S a;
  memset(&a, 0, sizeof a);
  a.stCapRect.u32Width = w;
  a.stCapRect.u32Height = h;
  a.enViPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  if ((n = HI_MPI_VI_SetChnAttr(d, c, &a))) return n;
  return HI_MPI_VI_EnableChn(d, c);
}

// The values are positional and must follow the order of the struct's fields. nBuf is the ring
// size in bytes, journalled as u32BufSize: 352 * 288 * 5 / 2 gives 253440.
VENC_CHN_ATTR_S H264Attr(HI_U32 w, HI_U32 h, HI_U32 nBuf) {
  VENC_CHN_ATTR_S a;
  memset(&a, 0, sizeof a);
  a.enType = PT_H264;
  a.stAttrH264e = {w, h, 25, 25, HI_TRUE, 512, 100, 10, 0, nBuf};
  return a;
}

VENC_CHN_ATTR_S JpegAttr(HI_U32 w, HI_U32 h) {
  VENC_CHN_ATTR_S a;
  memset(&a, 0, sizeof a);
  a.enType = PT_JPEG;
  a.stAttrJpeg = {w, h, w * h * 2, w * h / 256, 2, HI_TRUE, HI_TRUE};
  return a;
}

// Group and channel get the same number, so a test can address the group by its channel number, as
// MppJpeg does with HI_MPI_VPP_SetConf(4, ...). The binding has to be complete before
// HI_MPI_VENC_StartRecvPic, which otherwise answers HI_ERR_VENC_NOT_PERM. A failed ASSERT leaves
// just this helper, not the calling test.
void MakeEncoder(VENC_CHN c, const VENC_CHN_ATTR_S& a, VI_DEV d, VI_CHN vc) {
  ASSERT_EQ(HI_MPI_VENC_CreateGroup(c), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VENC_CreateChn(c, &a), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VENC_RegisterChn(c, c), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VENC_BindInput(c, d, vc), HI_SUCCESS);
}

// A pack that runs over the end of the ring comes in two pieces; the second length is 0 when it
// lies in one. The bytes are copied out so that they can still be examined after the stream has
// been released.
std::vector<uint8_t> PackBytes(const VENC_PACK_S& p) {
  std::vector<uint8_t> v(p.pu8Addr[0], p.pu8Addr[0] + p.u32Len[0]);
  if (p.u32Len[1]) v.insert(v.end(), p.pu8Addr[1], p.pu8Addr[1] + p.u32Len[1]);
  return v;
}

// Waits for the channel's descriptor like pusher's snapshot code.
bool WaitReadable(int fd, int nMs) {
  // A timeout (0) and an error (-1) both come out as false. poll also returns 1 for an error or
  // hang-up on the descriptor, so true does not by itself prove that a picture is waiting.
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, nMs) == 1;
}

// ---- journal and faults ---------------------------------------------------

TEST(MppJournal, CallsWithArgumentsAndInjectedFaults) {
  BringUp();
  EXPECT_TRUE(JournalHas("HI_MPI_VB_SetConf u32MaxPoolCnt=128 astCommPool[0]=884736x16 "
                         "astCommPool[1]=152064x32 astCommPool[2]=41472x32 -> 0x0\n"));
  EXPECT_TRUE(JournalHas("HI_MPI_SYS_SetConf u32AlignWidth=64 -> 0x0\n"));

  // Once: the first call fails with the code, the second goes through.
  WriteSimFile("faults", "# comment\nHI_MPI_VENC_CreateChn 0xA006800D 1\n");
  VENC_CHN_ATTR_S a = H264Attr(352, 288, 352 * 288 * 5 / 2);
  // The code has its top bit set and is negative as a signed result, hence the comparison as
  // unsigned.
  EXPECT_EQ((unsigned)HI_MPI_VENC_CreateChn(3, &a), 0xA006800Du);
  // Start and end of the journal line are looked up separately, which leaves the fields between
  // them unchecked.
  EXPECT_TRUE(JournalHas("HI_MPI_VENC_CreateChn VeChn=3 enType=96 u32PicWidth=352"));
  EXPECT_TRUE(JournalHas("u32BufSize=253440 -> 0xa006800d (injected)\n"));
  // Success here also shows that the injected failure created nothing: a channel 3 that already
  // existed would be answered with HI_ERR_VENC_EXIST.
  EXPECT_EQ(HI_MPI_VENC_CreateChn(3, &a), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VENC_DestroyChn(3), HI_SUCCESS);

  // Without a count: every call; the libraries give the code as their result.
  WriteSimFile("faults", "HI_MPI_VI_Enable 0xA0088010\nmd_init -1\n");
  EXPECT_EQ((unsigned)HI_MPI_VI_Enable(0), 0xA0088010u);
  EXPECT_EQ((unsigned)HI_MPI_VI_Enable(0), 0xA0088010u);
  MD_CTX_S md;
  memset(&md, 0, sizeof md);
  EXPECT_EQ(md_init(&md, nullptr), -1);
  EXPECT_TRUE(JournalHas("md_init chn_num=0 -> -1 (injected)\n"));
  // Rules without a count stay in force as long as they are in the file, so it is emptied here;
  // otherwise md_init and HI_MPI_VI_Enable would go on failing in the tests that follow.
  WriteSimFile("faults", "");
  EXPECT_EQ(md_init(&md, nullptr), 0);
  md_uninit(&md);
}

// ---- error codes ----------------------------------------------------------

TEST(MppErrors, CodesOfTheDeviceProgramsAndRefusals) {
  // The values pusher prints names for.
  EXPECT_EQ((unsigned)HI_ERR_VENC_ILLEGAL_PARAM, 0xA0068003u);
  EXPECT_EQ((unsigned)HI_ERR_VENC_NOBUF, 0xA006800Du);
  EXPECT_EQ((unsigned)HI_ERR_VENC_NOT_SURPPORT, 0xA0068008u);
  EXPECT_EQ((unsigned)HI_ERR_VENC_INVALID_CHNID, 0xA0068002u);
  EXPECT_EQ((unsigned)HI_ERR_VENC_NOT_PERM, 0xA0068009u);

  HI_MPI_SYS_Exit();
  HI_MPI_VB_Exit();
  EXPECT_EQ(HI_MPI_SYS_Init(), HI_ERR_SYS_SYS_NOTREADY);  // buffers first
  BringUp(884736);
  // A 1280x720 capture does not fit blocks of 884,736 bytes.
  EXPECT_EQ(EnableVi(0, 0, 1280, 720), HI_ERR_VI_NOBUF);
  // With 4:2:0 pictures, 720x576 needs 720 * 576 * 3 / 2 = 622,080 bytes, or 663,552 with the
  // width rounded up to 64. Both fit a block of 884,736, while 1280x720 needs 1,382,400.
  EXPECT_EQ(EnableVi(1, 0, 720, 576), HI_SUCCESS);

  struct Case {
    const char* pszName;
    VENC_CHN nChn;
    VENC_CHN_ATTR_S attr;
    HI_S32 nWant;
  };
  VENC_CHN_ATTR_S mj;
  memset(&mj, 0, sizeof mj);
  mj.enType = PT_MJPEG;
  // 700 is an even number but not a multiple of 16 (43 * 16 + 12), whereas 576 is (36 * 16). The
  // case name means this alignment.
  mj.stAttrMjpeg = {700, 576, 25, 25, 1024, 700 * 576 * 2, 0};
  VENC_CHN_ATTR_S bad = H264Attr(352, 288, 352 * 288 * 5 / 2);
  bad.enType = PT_AMR;
  VENC_CHN_ATTR_S fast = H264Attr(352, 288, 352 * 288 * 5 / 2);
  fast.stAttrH264e.u32TargetFramerate = 30;  // above the input rate
  const Case aCases[] = {
      {"channel 16", 16, H264Attr(352, 288, 352 * 288 * 5 / 2), HI_ERR_VENC_INVALID_CHNID},
      {"odd MJPEG width", 0, mj, HI_ERR_VENC_ILLEGAL_PARAM},
      {"audio type", 0, bad, HI_ERR_VENC_NOT_SURPPORT},
      {"target above input", 0, fast, HI_ERR_VENC_ILLEGAL_PARAM},
      {"ring too small", 0, H264Attr(352, 288, 1000), HI_ERR_VENC_NOBUF},
  };
  for (const Case& c : aCases) EXPECT_EQ(HI_MPI_VENC_CreateChn(c.nChn, &c.attr), c.nWant) << c.pszName;

  VENC_CHN_ATTR_S a = H264Attr(352, 288, 352 * 288 * 5 / 2);
  // The refused cases above tried channel 0 as well, so this success also shows that they left
  // nothing behind.
  ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_ERR_VENC_EXIST);
  EXPECT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_ERR_VENC_NOT_PERM);  // not in a bound group
  // Each variant starts as a copy of the accepted attributes and differs in one field, so the
  // answer can be put down to that field.
  VENC_CHN_ATTR_S b = a;
  b.stAttrH264e.u32PicWidth = 320;
  EXPECT_EQ(HI_MPI_VENC_SetChnAttr(0, &b), HI_ERR_VENC_NOT_PERM);  // size is fixed
  b = a;
  b.stAttrH264e.u32Bitrate = 256;
  EXPECT_EQ(HI_MPI_VENC_SetChnAttr(0, &b), HI_SUCCESS);
  VENC_ATTR_H264_NALU_S nalu = {HI_TRUE, 64512};
  EXPECT_EQ(HI_MPI_VENC_SetH264eNaluPara(0, &nalu), HI_SUCCESS);
  VENC_STREAM_S s;
  memset(&s, 0, sizeof s);
  EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), HI_ERR_VENC_BUF_EMPTY);
  EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, 20), HI_ERR_VENC_BUF_EMPTY);
  AVENC_GRP g;
  // The arguments are audio input device and channel, video encoder channel and audio encoder
  // channel; -1 leaves a part out. This group has video only, which is why starting it with audio
  // is refused below.
  EXPECT_EQ(HI_MPI_AVENC_CreateGroup(-1, -1, 0, -1, &g), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), HI_ERR_VENC_BUSY);  // still in the group
  EXPECT_EQ(HI_MPI_AVENC_Start(g, AVENC_KIND_AV), HI_ERR_AVENC_ILLEGAL_PARAM);  // no audio
  // The group has to go before the channel: while it exists, HI_MPI_VENC_DestroyChn answers
  // HI_ERR_VENC_BUSY.
  EXPECT_EQ(HI_MPI_AVENC_DestroyGroup(g), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VI_Disable(1), HI_ERR_VI_NOT_PERM);  // a channel is still on
}

// ---- H.264 ------------------------------------------------------------------

struct H264Frame {
  // One element per pack, each a NAL unit that still has its four-byte start code, with the two
  // pieces of a wrapped pack already joined.
  std::vector<std::vector<uint8_t>> vNals;
  HI_U64 u64Pts = 0;
  bool bWrapped = false;
  // The type is the low five bits of the byte after the start code: 0x67 & 0x1F is 7 (SPS), 0x68
  // gives 8 (PPS) and 0x65 gives 5 (IDR slice). Units without that byte are passed over.
  bool Has(int nType) const {
    for (const auto& n : vNals)
      if (n.size() > 4 && (n[4] & 0x1F) == nType) return true;
    return false;
  }
};

TEST(MppH264, PacksSlicesWrapsAndIdrOnRequest) {
  BringUp();
  ASSERT_EQ(EnableVi(0, 0, 352, 288), HI_SUCCESS);
  // A ring of width x height bytes wraps every few pictures.
  VENC_CHN_ATTR_S attr = H264Attr(352, 288, 352 * 288);
  // Taken as kbit/s, 4000 at 25 pictures a second averages 20,000 bytes a picture, so the ring of
  // 101,376 bytes is full after about five. The high rate also forces several slices per picture
  // under the 1000-byte limit set below.
  attr.stAttrH264e.u32Bitrate = 4000;
  MakeEncoder(0, attr, 0, 0);
  VENC_ATTR_H264_NALU_S nalu = {HI_TRUE, 1000};
  ASSERT_EQ(HI_MPI_VENC_SetH264eNaluPara(0, &nalu), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_SUCCESS);
  int fd = HI_MPI_VENC_GetFd(0);
  ASSERT_GE(fd, 0);

  std::vector<H264Frame> vFrames;
  int nRequestAt = -1, nQueuedAtRequest = 0;
  VENC_PACK_S aPacks[VENC_MAX_PACKS_PER_FRAME];
  while (vFrames.size() < 45) {
    ASSERT_TRUE(WaitReadable(fd, 2000)) << "no picture for 2 s";
    VENC_CHN_STAT_S st;
    ASSERT_EQ(HI_MPI_VENC_Query(0, &st), HI_SUCCESS);
    ASSERT_GT(st.u32CurPacks, 0u);
    VENC_STREAM_S s;
    // Alternate the caller's array and the platform's.
    bool bOwn = vFrames.size() % 2 == 0;
    // With a caller's array u32PackCount goes in as its capacity. With a null pointer the platform
    // supplies the array, and pstPack is read back after the call. In both cases the count that
    // comes out is the number of packs in this picture.
    s.pstPack = bOwn ? aPacks : nullptr;
    s.u32PackCount = bOwn ? VENC_MAX_PACKS_PER_FRAME : 0;
    ASSERT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), HI_SUCCESS);
    EXPECT_EQ(s.u32PackCount, st.u32CurPacks);
    H264Frame f;
    f.u64Pts = s.pstPack[0].u64PTS;
    for (HI_U32 i = 0; i < s.u32PackCount; i++) {
      // Copied before HI_MPI_VENC_ReleaseStream, because the pack addresses point into memory that
      // the release gives back for new pictures.
      f.vNals.push_back(PackBytes(s.pstPack[i]));
      f.bWrapped |= s.pstPack[i].u32Len[1] > 0;
      EXPECT_EQ(s.pstPack[i].bFrameEnd, i + 1 == s.u32PackCount ? HI_TRUE : HI_FALSE);
    }
    ASSERT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), HI_ERR_VENC_ILLEGAL_PARAM);  // twice
    vFrames.push_back(f);
    if (vFrames.size() == 20) {
      // Pictures encoded before the request (queued, or being encoded) come
      // first; the one after them is the IDR.
      ASSERT_EQ(HI_MPI_VENC_RequestIDR(0), HI_SUCCESS);
      VENC_CHN_STAT_S q;
      // Asked after the request, not before: a picture that was finished between the two calls
      // would otherwise be missing from the count, and the upper limit checked at the end would be
      // too tight.
      ASSERT_EQ(HI_MPI_VENC_Query(0, &q), HI_SUCCESS);
      // Twenty pictures, 0 to 19, have been read by now, so index 20 is the first one that can be
      // the requested IDR.
      nRequestAt = 20;
      nQueuedAtRequest = (int)q.u32LeftPics;
    }
  }
  ASSERT_EQ(HI_MPI_VENC_StopRecvPic(0), HI_SUCCESS);

  ISVCDecoder* pDec = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&pDec), 0);
  SDecodingParam par;
  memset(&par, 0, sizeof par);
  par.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(pDec->Initialize(&par), 0);
  int nDecoded = 0, nWrappedFrames = 0, nMultiSlice = 0, nIdrAfterRequest = -1, nOnTime = 0;
  for (size_t i = 0; i < vFrames.size(); i++) {
    const H264Frame& f = vFrames[i];
    if (i > 0) {
      EXPECT_GT(f.u64Pts, vFrames[i - 1].u64Pts);
      // Stamped when due (25 fps), not when the worker happened to wake.
      nOnTime += f.u64Pts - vFrames[i - 1].u64Pts == 40000;
    }
    nWrappedFrames += f.bWrapped;
    int nSlices = 0;
    // The NAL units of one picture are joined again, start codes included, because the decoder is
    // handed one whole picture per call.
    std::vector<uint8_t> vAu;
    for (const auto& n : f.vNals) {
      ASSERT_GE(n.size(), 5u);
      EXPECT_TRUE(n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 1) << "frame " << i;
      EXPECT_LE(n.size(), 1000u);
      int t = n[4] & 0x1F;
      nSlices += t == 1 || t == 5;
      vAu.insert(vAu.end(), n.begin(), n.end());
    }
    nMultiSlice += nSlices > 1;
    if (f.Has(5)) {
      // SPS and PPS lead every IDR picture.
      ASSERT_GE(f.vNals.size(), 3u);
      EXPECT_EQ(f.vNals[0][4] & 0x1F, 7);
      EXPECT_EQ(f.vNals[1][4] & 0x1F, 8);
      if ((int)i >= nRequestAt && nIdrAfterRequest < 0) nIdrAfterRequest = (int)i;
    }
    unsigned char* aDst[3] = {};
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    // The no-delay call gives the picture out in the same call. nDecoded must therefore equal the
    // number of pictures, and a single damaged or missing slice would show up there.
    EXPECT_EQ(pDec->DecodeFrameNoDelay(vAu.data(), (int)vAu.size(), aDst, &info), 0) << i;
    if (info.iBufferStatus == 1) {
      nDecoded++;
      EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, 352);
      EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, 288);
    }
  }
  pDec->Uninitialize();
  WelsDestroyDecoder(pDec);
  EXPECT_TRUE(vFrames[0].Has(7) && vFrames[0].Has(5)) << "a start begins with an IDR";
  EXPECT_EQ(nDecoded, (int)vFrames.size());
  size_t nTotal = 0;
  for (const auto& f : vFrames)
    for (const auto& n : f.vNals) nTotal += n.size();
  EXPECT_GT(nWrappedFrames, 0) << nTotal << " bytes";
  EXPECT_GT(nMultiSlice, 0);
  // 45 / 2 = 22 of the 44 intervals must be exactly 40,000 microseconds. The rest may be longer,
  // so a busy machine that misses some pictures does not fail the test.
  EXPECT_GE(nOnTime, (int)vFrames.size() / 2) << "picture intervals follow the frame rate";
  EXPECT_GE(nIdrAfterRequest, nRequestAt);
  // Example: with 2 pictures queued, indexes 20 and 21 are those, 22 may be the one that was being
  // encoded, and 23 = 20 + 2 + 1 is the last place where the IDR may appear.
  EXPECT_LE(nIdrAfterRequest, nRequestAt + nQueuedAtRequest + 1)
      << "the requested IDR comes at once";
}

// ---- JPEG and the picture ---------------------------------------------------

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> vYcc;  // interleaved Y Cb Cr per pixel
  // Rows follow each other without padding: in a 352-pixel picture the pixel (48, 48) starts at
  // (48 * 352 + 48) * 3 = 50832. Nothing checks the range, so x must stay below w and y below h.
  const uint8_t* At(int x, int y) const { return &vYcc[((size_t)y * w + x) * 3]; }
  // Extremes of component k along a row segment: the moving bar (10 pixels
  // wide) can hide a pixel, not a 30-pixel segment.
  int Min(int k, int x0, int x1, int y) const {
    int v = 255;
    for (int x = x0; x < x1; x++) v = std::min(v, (int)At(x, y)[k]);
    return v;
  }
  // The distance is taken from 128, the value of a chroma component without colour, so it is meant
  // for k = 1 (Cb) and k = 2 (Cr).
  int MaxDev(int k, int x0, int x1, int y) const {
    int v = 0;
    for (int x = x0; x < x1; x++) v = std::max(v, std::abs(At(x, y)[k] - 128));
    return v;
  }
};

struct JErr {
  // Must stay the first member: the error handler gets a pointer to mgr and casts it to the whole
  // JErr to reach the jump buffer.
  jpeg_error_mgr mgr;
  jmp_buf jb;
};

bool DecodeJpeg(const std::vector<uint8_t>& v, Decoded* pOut) {
  jpeg_decompress_struct d;
  JErr e;
  d.err = jpeg_std_error(&e.mgr);
  // libjpeg's own handler ends the process, and a replacement must not return to the library.
  // Jumping back to DecodeJpeg turns a broken picture into a plain false.
  e.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JErr*>(c->err)->jb, 1); };
  if (setjmp(e.jb)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, v.data(), (unsigned long)v.size());
  jpeg_read_header(&d, TRUE);
  // Keeps the decoder from converting to RGB, so the tests see luma and chroma as they were coded.
  // It has to stand between these two calls: jpeg_read_header sets the default colour space and
  // jpeg_start_decompress uses it.
  d.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&d);
  pOut->w = (int)d.output_width;
  pOut->h = (int)d.output_height;
  pOut->vYcc.resize((size_t)pOut->w * pOut->h * 3);
  while (d.output_scanline < d.output_height) {
    // Each line is decoded straight into its place in the vector. jpeg_read_scanlines advances
    // output_scanline, which moves the target row and ends the loop.
    JSAMPROW row = &pOut->vYcc[(size_t)d.output_scanline * pOut->w * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// One snapshot the way pusher takes it: start, wait, query, get, write
// FF D8 + packs + FF D9, release, stop.
std::vector<uint8_t> Snap(VENC_CHN c) {
  // Failures are reported with EXPECT because gtest's ASSERT needs a void function. Without a
  // stream the vector comes back empty, which DecodeJpeg then rejects.
  std::vector<uint8_t> v;
  EXPECT_EQ(HI_MPI_VENC_StartRecvPic(c), HI_SUCCESS);
  EXPECT_TRUE(WaitReadable(HI_MPI_VENC_GetFd(c), 2000));
  VENC_STREAM_S s;
  memset(&s, 0, sizeof s);
  if (HI_MPI_VENC_GetStream(c, &s, 2000) != HI_SUCCESS) return v;
  v = {0xFF, 0xD8};
  for (HI_U32 i = 0; i < s.u32PackCount; i++) {
    std::vector<uint8_t> p = PackBytes(s.pstPack[i]);
    v.insert(v.end(), p.begin(), p.end());
  }
  v.push_back(0xFF);
  v.push_back(0xD9);
  EXPECT_EQ(HI_MPI_VENC_ReleaseStream(c, &s), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VENC_StopRecvPic(c), HI_SUCCESS);
  return v;
}

TEST(MppJpeg, SnapshotLayoutAndPictureControls) {
  BringUp();
  ASSERT_EQ(EnableVi(0, 1, 352, 288), HI_SUCCESS);
  MakeEncoder(4, JpegAttr(352, 288), 0, 1);

  std::vector<uint8_t> v = Snap(4);
  ASSERT_GT(v.size(), 1000u);
  // Marker segments up to SOS: exactly one DQT with both tables, no DRI,
  // baseline SOF0 with 4:2:0 sampling, standard Huffman tables.
  int nDqt = 0, nDri = 0, nDht = 0, nSof0 = 0;
  // Starts behind FF D8. A segment is FF, the marker byte and a big-endian length that counts its
  // own two bytes but not the marker, so the next one lies 2 + nLen further on. The loop ends with
  // i at SOS.
  size_t i = 2;
  while (i + 4 <= v.size() && v[i] == 0xFF && v[i + 1] != 0xDA) {
    uint8_t m = v[i + 1];
    size_t nLen = (size_t)v[i + 2] << 8 | v[i + 3];
    if (m == 0xDB) {
      nDqt++;
      // 132 = 2 length bytes + 2 * (1 id byte + 64 values). The second table's id therefore lies
      // 65 bytes behind the first.
      EXPECT_EQ(nLen, 132u);
      EXPECT_EQ(v[i + 4], 0);
      EXPECT_EQ(v[i + 4 + 65], 1);
    }
    if (m == 0xDD) nDri++;
    if (m == 0xC4) nDht++;
    if (m == 0xC0) {
      nSof0++;
      EXPECT_EQ((v[i + 5] << 8 | v[i + 6]), 288);
      EXPECT_EQ((v[i + 7] << 8 | v[i + 8]), 352);
      EXPECT_EQ(v[i + 9], 3);
      // Behind the component count come three bytes per component: id, sampling, table number. The
      // sampling bytes are thus at 11, 14 and 17. 0x22 for luma against 0x11 for both chroma parts
      // is 4:2:0.
      EXPECT_EQ(v[i + 11], 0x22);
      EXPECT_EQ(v[i + 14], 0x11);
      EXPECT_EQ(v[i + 17], 0x11);
    }
    EXPECT_NE(m, 0xC2) << "progressive";
    i += 2 + nLen;
  }
  EXPECT_EQ(nDqt, 1);
  EXPECT_EQ(nDri, 0);
  EXPECT_EQ(nSof0, 1);
  EXPECT_GE(nDht, 1);
  // In coded data a byte FF is followed by a stuffed 00, so FF D0 to FF D7 can only be restart
  // markers here. The closing FF D9 is left out of the range.
  for (size_t k = i; k + 1 < v.size() - 2; k++)
    EXPECT_FALSE(v[k] == 0xFF && v[k + 1] >= 0xD0 && v[k + 1] <= 0xD7) << "restart marker";

  Decoded d;
  ASSERT_TRUE(DecodeJpeg(v, &d));
  ASSERT_EQ(d.w, 352);
  ASSERT_EQ(d.h, 288);
  // Second bar (yellow) is far from grey in chroma.
  EXPECT_GT(d.MaxDev(1, 48, 84, 20), 40);

  // A red cover region on the captured picture.
  REGION_ATTR_S r;
  memset(&r, 0, sizeof r);
  r.enType = COVER_REGION;
  r.unAttr.stCover.ViDevId = 0;
  r.unAttr.stCover.ViChn = 1;
  r.unAttr.stCover.stRect = {16, 16, 64, 64};
  r.unAttr.stCover.u32Color = 0xFF0000;
  r.unAttr.stCover.bSolid = HI_TRUE;
  REGION_HANDLE h = 0;
  ASSERT_EQ(HI_MPI_VPP_CreateRegion(&r, &h), HI_SUCCESS);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(HI_MPI_VPP_ControlRegion(h, REGION_SHOW, nullptr), HI_SUCCESS);
  // A text item with a solid plate in the top left corner of the picture.
  ASSERT_EQ(VIDEO_FontInit(4), 0);
  OSD_CTX_S osd;
  memset(&osd, 0, sizeof osd);
  OSD_ITEM_S it;
  memset(&it, 0, sizeof it);
  it.venc_chn = 4;
  it.type = 1;
  it.show = 1;
  it.pos_id = 1;  // top right
  it.alpha = 255;
  snprintf(it.content, sizeof it.content, "MMMM");
  ASSERT_EQ(osd_add_item(&osd, &it, 0), 0);
  ASSERT_EQ(osd_init(&osd), 0);
  ASSERT_TRUE(DecodeJpeg(Snap(4), &d));
  // The cover spans 16 to 79 in both directions, so this is its middle, well clear of the edges.
  // Pure red is about Y 76, Cb 85, Cr 255.
  const uint8_t* p = d.At(48, 48);
  EXPECT_GT(p[2], 200) << "cover is red (Cr high)";
  EXPECT_LT(p[1], 128);
  // The plate behind the text is dark, the glyphs bright.
  int nDark = 0, nBright = 0;
  for (int y = 2; y < 30; y++)
    for (int x = 300; x < 350; x++) {
      nDark += d.At(x, y)[0] < 40;
      nBright += d.At(x, y)[0] > 200;
    }
  EXPECT_GT(nDark, 100);
  EXPECT_GT(nBright, 50);
  ASSERT_EQ(osd_uninit(&osd), 0);

  // Grey through the group's pre-processing: no chroma anywhere.
  VIDEO_PREPROC_CONF_S vpp;
  // Read, change one field, write back: the group's other settings stay as they were.
  ASSERT_EQ(HI_MPI_VPP_GetConf(4, &vpp), HI_SUCCESS);
  vpp.bColorToGrey = HI_TRUE;
  ASSERT_EQ(HI_MPI_VPP_SetConf(4, &vpp), HI_SUCCESS);
  ASSERT_TRUE(DecodeJpeg(Snap(4), &d));
  int nColoured = 0;
  for (int y = 0; y < d.h; y += 4)
    for (int x = 0; x < d.w; x += 4)
      nColoured += std::abs(d.At(x, y)[1] - 128) > 6 || std::abs(d.At(x, y)[2] - 128) > 6;
  EXPECT_EQ(nColoured, 0);
  // Colour has to return before the saturation check below, which would otherwise pass on a
  // picture that is grey for another reason.
  vpp.bColorToGrey = HI_FALSE;
  ASSERT_EQ(HI_MPI_VPP_SetConf(4, &vpp), HI_SUCCESS);

  // Front-end controls: brightness up lifts the black bar; saturation 0 greys.
  const int nBlackBefore = d.Min(0, 312, 350, 150);
  ASSERT_EQ(MppSimSetImageColor(0, 2, 200), 0);
  ASSERT_EQ(MppSimSetImageColor(0, 4, 0), 0);
  EXPECT_EQ(MppSimSetImageColor(0, 2, 300), -1);
  ASSERT_TRUE(DecodeJpeg(Snap(4), &d));
  EXPECT_GT(d.Min(0, 312, 350, 150), nBlackBefore + 50);
  EXPECT_LT(d.MaxDev(1, 48, 84, 150), 8);
  // Back to the middle values, so that later pictures from this input device are not left grey and
  // bright.
  ASSERT_EQ(MppSimSetImageColor(0, 2, 128), 0);
  ASSERT_EQ(MppSimSetImageColor(0, 4, 128), 0);
  EXPECT_EQ(HI_MPI_VPP_DestroyRegion(h), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VPP_DestroyRegion(h), HI_ERR_VPP_UNEXIST);
}

// ---- audio ------------------------------------------------------------------

// Frequency from zero crossings of 16-bit samples at 8 kHz.
double ToneHz(const int16_t* p, size_t n) {
  // A full wave crosses zero twice. Example: 1400 crossings in 5600 samples (0.7 s at 8 kHz) give
  // 1400 * 8000 / 2 / 5600 = 1000 Hz. A sample of exactly 0 counts as positive, and n must not be
  // 0.
  int nCross = 0;
  for (size_t i = 1; i < n; i++) nCross += (p[i - 1] < 0) != (p[i] < 0);
  return nCross * 8000.0 / 2.0 / (double)n;
}

void SetupAi(AUDIO_DEV d, AI_CHN c, HI_U32 nPt) {
  AIO_ATTR_S a;
  memset(&a, 0, sizeof a);
  a.enSamplerate = AUDIO_SAMPLE_RATE_8000;
  a.enBitwidth = AUDIO_BIT_WIDTH_16;
  a.u32PtNumPerFrm = nPt;
  ASSERT_EQ(HI_MPI_AI_SetPubAttr(d, &a), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AI_Enable(d), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AI_EnableChn(d, c), HI_SUCCESS);
}

// Collects nWant audio frames of an audio-only group.
std::vector<std::vector<uint8_t>> TakeAudio(AVENC_GRP g, size_t nWant, std::vector<HI_U64>* pvTs) {
  // The result may be longer than nWant, since one stream can carry several frames, or shorter
  // when the ten seconds run out. Callers therefore check the size first.
  std::vector<std::vector<uint8_t>> v;
  int fd = HI_MPI_AVENC_GetFd(g);
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (v.size() < nWant && std::chrono::steady_clock::now() < tEnd) {
    AVENC_STREAM_S s;
    HI_S32 n = HI_MPI_AVENC_GetStream(g, &s, 0);
    if (n == HI_ERR_AVENC_BUF_EMPTY) {
      // Waits in short turns, so the overall time limit is looked at again at least about every
      // 200 ms.
      WaitReadable(fd, 200);
      continue;
    }
    EXPECT_EQ(n, HI_SUCCESS);
    if (n) break;
    EXPECT_EQ(s.u32VideoFrames, 0u);
    AVENC_STREAM_S again;
    // A group lends out one stream at a time; the next can be fetched only after the release
    // below.
    EXPECT_EQ(HI_MPI_AVENC_GetStream(g, &again, 0), HI_ERR_AVENC_BUSY);
    for (HI_U32 i = 0; i < s.u32AudioFrames; i++) {
      v.emplace_back(s.astAudio[i].pStream, s.astAudio[i].pStream + s.astAudio[i].u32Len);
      pvTs->push_back(s.astAudio[i].u64TimeStamp);
    }
    EXPECT_EQ(HI_MPI_AVENC_ReleaseStream(g, &s), HI_SUCCESS);
  }
  return v;
}

TEST(MppAudio, AmrAndG711FramesAndTalkBackToWav) {
  BringUp();
  SetupAi(0, 0, 160);
  // This input delivers 320 samples (40 ms) at a time, yet the frames checked below are 20 ms
  // each, so the encoder has to split every block in two.
  SetupAi(1, 2, 320);
  AENC_CHN_ATTR_S e;
  memset(&e, 0, sizeof e);
  e.enType = PT_AMR;
  e.u32BufSize = 30;
  e.stAmr.enMode = AMR_MODE_MR122;
  ASSERT_EQ(HI_MPI_AENC_CreateChn(0, &e), HI_SUCCESS);
  e.enType = PT_G711A;
  ASSERT_EQ(HI_MPI_AENC_CreateChn(1, &e), HI_SUCCESS);
  e.enType = PT_AMR;
  e.stAmr.enMode = AMR_MODE_MR475;
  EXPECT_EQ(HI_MPI_AENC_CreateChn(2, &e), HI_ERR_AENC_NOT_SUPPORT);
  AVENC_GRP gA, gG;
  ASSERT_EQ(HI_MPI_AVENC_CreateGroup(0, 0, -1, 0, &gA), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AVENC_CreateGroup(1, 2, -1, 1, &gG), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AVENC_Start(gA, AVENC_KIND_AUDIO), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AVENC_Start(gG, AVENC_KIND_AUDIO), HI_SUCCESS);

  std::vector<HI_U64> vTs;
  auto vAmr = TakeAudio(gA, 50, &vTs);
  ASSERT_GE(vAmr.size(), 50u);
  for (size_t i = 0; i < vAmr.size(); i++) {
    EXPECT_EQ(vAmr[i].size(), 32u);
    // The AMR frame header: type 7 (12.2 kbit/s) shifted left by three is 0x38, plus the quality
    // bit 0x04. The 244 speech bits then fill 31 bytes, which makes 32 in all.
    EXPECT_EQ(vAmr[i][0], 0x3C);
    if (i) {
      EXPECT_EQ(vTs[i] - vTs[i - 1], 20000u);
    }
  }
  // Ten frames clear of the silent mark at every whole second, with the three
  // before them clear too (the codec's memory), to check the tone with.
  size_t nClear = 0;
  // Starts at 3 so that three earlier frames exist, which also leaves 0 free to mean "not found".
  // A frame beginning at 980,000 microseconds within its second still fits; one at 0 or 20,000 is
  // inside the mark. Fifty frames span a second, so a clear run of 13 exists wherever the mark
  // falls.
  for (size_t s = 3; s + 10 <= vAmr.size() && !nClear; s++) {
    bool bClear = true;
    for (size_t j = s - 3; j < s + 10 && bClear; j++) {
      HI_U64 nInSecond = vTs[j] % 1000000u;
      bClear = nInSecond >= 40000u && nInSecond + 20000u <= 1000000u;
    }
    if (bClear) nClear = s;
  }
  ASSERT_GT(nClear, 0u);
  vTs.clear();
  // This group has been running unread while the 50 AMR frames were collected, about a second,
  // longer than its queue of 30 frames holds. The oldest frames are kept, so the first 20 still
  // follow each other without a gap.
  auto vG711 = TakeAudio(gG, 20, &vTs);
  ASSERT_GE(vG711.size(), 20u);
  for (size_t i = 0; i < vG711.size(); i++) {
    ASSERT_EQ(vG711[i].size(), 164u);
    EXPECT_EQ(vG711[i][0], 0x00);
    EXPECT_EQ(vG711[i][1], 0x01);
    EXPECT_EQ(vG711[i][2], 0x50);
    EXPECT_EQ(vG711[i][3], 0x00);
    if (i) {
      EXPECT_EQ(vTs[i] - vTs[i - 1], 20000u);
    }
  }
  ASSERT_EQ(HI_MPI_AVENC_DestroyGroup(gA), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AVENC_DestroyGroup(gG), HI_SUCCESS);

  // Talk-back: AMR in, samples out to the output channel's WAV file.
  AIO_ATTR_S ao;
  memset(&ao, 0, sizeof ao);
  ao.enSamplerate = AUDIO_SAMPLE_RATE_8000;
  ao.enBitwidth = AUDIO_BIT_WIDTH_16;
  ao.u32PtNumPerFrm = 160;
  ao.u32FrmNum = 5;
  ASSERT_EQ(HI_MPI_AO_SetPubAttr(0, &ao), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AO_Enable(0), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AO_EnableChn(0, 0), HI_SUCCESS);
  ADEC_CHN_ATTR_S ad;
  memset(&ad, 0, sizeof ad);
  ad.enType = PT_AMR;
  ASSERT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), HI_SUCCESS);
  // Ten frames in one send decode to 1600 samples.
  std::vector<uint8_t> vBlock;
  for (size_t i = nClear; i < nClear + 10; i++) vBlock.insert(vBlock.end(), vAmr[i].begin(), vAmr[i].end());
  std::vector<int16_t> vPcm;
  for (int nRound = 0; nRound < 4; nRound++) {
    AUDIO_STREAM_S in;
    memset(&in, 0, sizeof in);
    in.pStream = vBlock.data();
    in.u32Len = (HI_U32)vBlock.size();
    ASSERT_EQ(HI_MPI_ADEC_SendStream(0, &in, HI_TRUE), HI_SUCCESS);
    // The decoder holds one block at a time: a second send is refused until the first has been
    // fetched and given back below.
    EXPECT_EQ(HI_MPI_ADEC_SendStream(0, &in, HI_TRUE), HI_ERR_ADEC_BUF_FULL);
    AUDIO_FRAME_S out;
    ASSERT_EQ(HI_MPI_ADEC_GetData(0, &out), HI_SUCCESS);
    ASSERT_EQ(out.u32Len, 1600u * 2);
    const int16_t* ps = static_cast<const int16_t*>(out.pVirAddr);
    vPcm.insert(vPcm.end(), ps, ps + out.u32Len / 2);
    ASSERT_EQ(HI_MPI_AO_SendFrame(0, 0, &out, HI_TRUE), HI_SUCCESS);
    // Comes after the samples have been copied and sent to the output, because out.pVirAddr points
    // to the decoder's memory.
    ASSERT_EQ(HI_MPI_ADEC_ReleaseData(0, &out), HI_SUCCESS);
  }
  // A cut frame is refused.
  AUDIO_STREAM_S cut;
  memset(&cut, 0, sizeof cut);
  cut.pStream = vBlock.data();
  // One whole 32-byte frame plus a single byte of the next.
  cut.u32Len = 33;
  EXPECT_EQ(HI_MPI_ADEC_SendStream(0, &cut, HI_TRUE), HI_ERR_ADEC_ILLEGAL_PARAM);
  // The first 800 samples (100 ms) are skipped to let the decoder settle. The tolerance of 40 Hz
  // leaves room for the phase jumps where the repeated block meets itself.
  EXPECT_NEAR(ToneHz(vPcm.data() + 800, vPcm.size() - 800), 1000.0, 40.0);
  ASSERT_EQ(HI_MPI_AO_DisableChn(0, 0), HI_SUCCESS);

  std::string strWav = ReadFile(g_strDir + "/ao0-0.wav");
  // A 44-byte header and four rounds of 1600 two-byte samples: 44 + 12,800 = 12,844. The header's
  // data length at offset 40 must agree.
  ASSERT_EQ(strWav.size(), 44u + 4 * 3200);
  EXPECT_EQ(strWav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(strWav.compare(8, 8, "WAVEfmt "), 0);
  uint32_t nData;
  memcpy(&nData, strWav.data() + 40, 4);
  EXPECT_EQ(nData, 4u * 3200);
  EXPECT_EQ(MppSimToneHz(0, 0), 1000);
}

// A reader that falls behind by more than the encoder's queue (30 frames,
// 0.6 s) loses the newest frames: each loss is counted, and the journal says so.
TEST(MppAudio, FramesLostToAFullQueueAreCountedInTheJournal) {
  BringUp();
  SetupAi(0, 0, 160);
  AENC_CHN_ATTR_S e;
  memset(&e, 0, sizeof e);
  e.enType = PT_AMR;
  e.u32BufSize = 30;
  e.stAmr.enMode = AMR_MODE_MR122;
  ASSERT_EQ(HI_MPI_AENC_CreateChn(0, &e), HI_SUCCESS);
  AVENC_GRP g;
  ASSERT_EQ(HI_MPI_AVENC_CreateGroup(0, 0, -1, 0, &g), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AVENC_Start(g, AVENC_KIND_AUDIO), HI_SUCCESS);
  // The line end matters: without it the text would not differ from the start of a longer count
  // such as dropped=10.
  const char* pszLine = "AENC chn=0 frame dropped (queue full), dropped=1\n";
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Nothing is read from the group here, and that is what fills the queue.
  while (!JournalHas(pszLine) && std::chrono::steady_clock::now() < tEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(JournalHas(pszLine));
  // The queue kept the 30 oldest frames; the next one comes after the loss.
  std::vector<HI_U64> vTs;
  auto v = TakeAudio(g, 31, &vTs);
  ASSERT_GE(v.size(), 31u);
  for (size_t i = 1; i < 30; i++) EXPECT_EQ(vTs[i] - vTs[i - 1], 20000u);
  // Index 30 is the first frame queued after room was made. At least one 20 ms frame was lost
  // before it, so the step is larger than 20,000 microseconds.
  EXPECT_GT(vTs[30] - vTs[29], 20000u);
  ASSERT_EQ(HI_MPI_AVENC_DestroyGroup(g), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_AENC_DestroyChn(0), HI_SUCCESS);
}

// ---- motion detection -------------------------------------------------------

std::mutex g_mtxMd;
std::condition_variable g_cvMd;
// Guarded by g_mtxMd, since reports may arrive on another thread. It keeps growing within a test,
// so expected counts are totals since the last clear.
std::vector<std::pair<int, int>> g_vReports;  // channel, area id

// Keeps the area's id and not the pointer, so nothing refers to pArea after the return.
void OnMotion(int nChn, MD_AREA_S* pArea) {
  std::lock_guard<std::mutex> lk(g_mtxMd);
  g_vReports.emplace_back(nChn, pArea->area_id);
  g_cvMd.notify_all();
}

// Returns the total so far, even when the time runs out. Asking for one report more than expected
// thus serves to show that nothing further arrives within nMs.
size_t WaitReports(size_t nWant, int nMs) {
  std::unique_lock<std::mutex> lk(g_mtxMd);
  g_cvMd.wait_for(lk, std::chrono::milliseconds(nMs), [&] { return g_vReports.size() >= nWant; });
  return g_vReports.size();
}

TEST(MppMd, ControlFileDrivesReportsPerAreaAndThreshold) {
  MD_CHN_INFO_S chn;
  memset(&chn, 0, sizeof chn);
  chn.venc_chn = 5;
  chn.width = 704;
  chn.height = 576;
  chn.test_frames = 3;
  MD_CTX_S ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.chn_num = 1;
  ctx.chn_info = &chn;
  ASSERT_EQ(md_init(&ctx, OnMotion), 0);
  MD_AREA_S a;
  memset(&a, 0, sizeof a);
  // In order: id, threshold, x, y, width, height. Area 0 needs a strong motion (65), while area 1
  // further down is content with 20.
  a = {0, 65, 0, 0, 50, 50, 0, 0, 0};
  ASSERT_EQ(md_add_area_to_chn(&chn, &a), 0);
  EXPECT_EQ(md_add_area_to_chn(&chn, &a), -1);  // same id
  a = {1, 20, 500, 400, 50, 50, 0, 0, 0};
  ASSERT_EQ(md_add_area_to_chn(&chn, &a), 0);
  EXPECT_EQ(chn.md_area_num_in_chn, 2);
  ASSERT_EQ(md_chn_enable(&chn), 0);

  {
    std::lock_guard<std::mutex> lk(g_mtxMd);
    g_vReports.clear();
  }
  // Motion over area 0 only, on channel 5 (and other channels' motion).
  WriteSimFile("control", "motion 5 10 10 100 100 on\nmotion 6 500 400 50 50 on\n");
  // Channel 5's motion overlaps area 0 but is far from area 1. Channel 6's motion lies exactly on
  // area 1, so a mix-up of channels would show as a report for it.
  for (int i = 0; i < 2; i++) ASSERT_EQ(md_chn_detecting(&chn), 0);
  EXPECT_EQ(WaitReports(1, 200), 0u) << "fewer pictures than test_frames";
  ASSERT_EQ(md_chn_detecting(&chn), 0);
  ASSERT_EQ(WaitReports(1, 2000), 1u);
  EXPECT_EQ(g_vReports[0], std::make_pair(5, 0));

  // A weak motion reaches area 1 (threshold 20) but not area 0 (65).
  WriteSimFile("control", "motion 5 0 0 704 576 on 40\n");
  for (int i = 0; i < 3; i++) ASSERT_EQ(md_chn_detecting(&chn), 0);
  // The first report still counts, so the second one makes 2. The strength 40 lies between the
  // thresholds 20 and 65.
  ASSERT_EQ(WaitReports(2, 2000), 2u);
  EXPECT_EQ(g_vReports[1], std::make_pair(5, 1));

  // Off: nothing more, also after many pictures.
  WriteSimFile("control", "motion 5 0 0 704 576 on 40\nmotion 5 off\n");
  for (int i = 0; i < 40; i++) ASSERT_EQ(md_chn_detecting(&chn), 0);
  EXPECT_EQ(WaitReports(3, 200), 2u);

  MD_RECT_S rc = {500, 400, 50, 50};
  // Areas are removed by their rectangle, not by their id, so the values must repeat those of area
  // 1. The second attempt finds no match.
  EXPECT_EQ(md_del_area_from_chn(&chn, &rc), 0);
  EXPECT_EQ(md_del_area_from_chn(&chn, &rc), -1);
  EXPECT_EQ(chn.md_area_num_in_chn, 1);

  // After md_uninit the records can be filled and enabled again.
  ASSERT_EQ(md_uninit(&ctx), 0);
  EXPECT_EQ(chn.md_area_num_in_chn, 0);
  a = {3, 50, 0, 0, 100, 100, 0, 0, 0};
  ASSERT_EQ(md_add_area_to_chn(&chn, &a), 0);
  ASSERT_EQ(md_chn_enable(&chn), 0);
  WriteSimFile("control", "motion 5 0 0 20 20 on\n");
  for (int i = 0; i < 3; i++) ASSERT_EQ(md_chn_detecting(&chn), 0);
  ASSERT_EQ(WaitReports(3, 2000), 3u);
  EXPECT_EQ(g_vReports[2], std::make_pair(5, 3));
  ASSERT_EQ(md_uninit(&ctx), 0);
  // Leaves no motion switched on for whatever runs next.
  WriteSimFile("control", "");
}

// ---- OSD validation ---------------------------------------------------------

TEST(MppOsd, ItemChecks) {
  ASSERT_EQ(VIDEO_FontInit(4), 0);
  EXPECT_EQ(VIDEO_FontInit(0), -1);
  OSD_CTX_S ctx;
  memset(&ctx, 0, sizeof ctx);
  struct Case {
    const char* pszName;
    int nType, nPos;
    const char* pszContent;
    int nWant;
  };
  // Type 0 (time) makes its own text and may be empty, type 1 (text) may not, and type 2 needs a
  // bitmap file that exists when the item is added.
  const Case aCases[] = {
      {"time without content", 0, 0, "", 0},
      {"text", 1, 2, "Gate 1", 0},
      {"text without content", 1, 2, "", -1},
      {"type 3", 3, 0, "x", -1},
      {"position 6", 1, 6, "x", -1},
      {"missing bitmap", 2, 1, "/nonexistent/logo.bmp", -1},
  };
  for (const Case& c : aCases) {
    OSD_ITEM_S it;
    memset(&it, 0, sizeof it);
    it.venc_chn = 1;
    it.show = 1;
    it.type = c.nType;
    it.pos_id = c.nPos;
    snprintf(it.content, sizeof it.content, "%s", c.pszContent);
    EXPECT_EQ(osd_add_item(&ctx, &it, 0), c.nWant) << c.pszName;
  }
  // Only the two accepted items are counted; a refused one takes no place in the list.
  EXPECT_EQ(ctx.item_num, 2);
  EXPECT_EQ(osd_remove_chn_items(&ctx, 1), 0);
  EXPECT_EQ(ctx.item_num, 0);
  EXPECT_EQ(osd_uninit(&ctx), 0);
}

}  // namespace
