// mpp-selftest: sets the media platform up the way pusher does (one
// 1280x720 H.264 channel with AMR audio, one 704x576 MJPEG channel with
// G.711 audio, a JPEG snapshot channel, OSD, a cover region, motion
// detection and a talk-back output fed with the AMR stream), runs for a
// while and writes what the encoders produce:
//   out.h264 (Annex B), out.mjpeg (JPEG pictures back to back), snap.jpg,
//   out.amr ("#!AMR\n" storage file), out.ul (raw mu-law), stats.txt.
// Usage: mpp-selftest [-o DIR] [-t SECONDS] [--nalu BYTES] [--frames N]
// --frames: run past SECONDS until N H.264 pictures came (at most 120 s more):
// a busy machine encodes fewer pictures per second.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "hi_md.h"
#include "hi_mpp.h"
#include "hi_osd.h"
#include "mpp_sim.h"

namespace {

// Both pump threads and the main thread add to this count, hence the atomic. Any value above zero
// makes main return 1.
std::atomic<int> g_nFailures{0};

// Reports a failed call and counts it, but leaves the decision to the caller: CHECK gives up,
// Teardown carries on. Helpers with other result conventions are passed in as -1, which prints as
// 0xffffffff.
bool Ok(const char* pszWhat, HI_S32 nCode) {
  if (nCode == HI_SUCCESS) return true;
  fprintf(stderr, "mpp-selftest: %s failed: 0x%x\n", pszWhat, (unsigned)nCode);
  g_nFailures++;
  return false;
}

// Works only inside functions returning bool, and leaves at the first failure without undoing the
// steps before it. The text of the whole call becomes the name in the error message.
#define CHECK(call)                 \
  do {                              \
    if (!Ok(#call, (call))) return false; \
  } while (0)

FILE* OpenOut(const std::string& strDir, const char* pszName) {
  std::string strPath = strDir + "/" + pszName;
  FILE* fp = fopen(strPath.c_str(), "wb");
  if (!fp) fprintf(stderr, "mpp-selftest: cannot write %s: %s\n", strPath.c_str(), strerror(errno));
  return fp;
}

// One record per pump thread. Only nVideo is atomic because main polls it while the pump runs; the
// plain fields may be read only after the thread is joined.
struct Stats {
  std::atomic<int> nVideo{0};
  int nIdr = 0;
  // Packs whose bytes came in two pieces.
  int nWrapped = 0;
  int nMaxNals = 0;
  unsigned nMaxNalBytes = 0;
  // Index of the picture, counted from 0, or -1 while no IDR has followed the request.
  int nFirstIdrAfterRequest = -1;
  int nBadStartCodes = 0;
  int nPtsBackwards = 0;
  int nAudio = 0;
  int nBadAudio = 0;
  int nAoFrames = 0;
};

// Cleared by main to end both pumps. Each looks at it once per round, so a pump waiting in poll
// may take about 200 ms to notice.
std::atomic<bool> g_bRun{true};
// Picture index from which an IDR counts as the answer to the request; -1 until main has made the
// request.
std::atomic<int> g_nIdrRequestAt{-1};
std::atomic<int> g_nMotionReports{0};

OSD_CTX_S g_osd;
// g_md.chn_info points at this record, and the H.264 pump passes it to the detector, so it must
// outlive both.
MD_CHN_INFO_S g_mdChn;
MD_CTX_S g_md;

void OnMotion(int nChn, MD_AREA_S* pArea) {
  (void)nChn;
  (void)pArea;
  g_nMotionReports++;
}

// Reads one AVENC group the way pusher's pump does: non-blocking get, and
// poll on the group's descriptor while nothing is ready.
void Pump(AVENC_GRP nGrp, bool bH264, FILE* fpVideo, FILE* fpAudio, Stats* st) {
  int fd = HI_MPI_AVENC_GetFd(nGrp);
  HI_U64 u64LastPts = 0;
  while (g_bRun.load()) {
    AVENC_STREAM_S s;
    HI_S32 n = HI_MPI_AVENC_GetStream(nGrp, &s, 0);
    if (n == HI_ERR_AVENC_BUF_EMPTY) {
      struct pollfd p = {fd, POLLIN, 0};
      // The result is ignored on purpose: after data, a time-out or a signal the loop simply tries
      // the get again. The 200 ms limit keeps an idle group from holding up the check of g_bRun.
      poll(&p, 1, 200);
      continue;
    }
    // Any error other than an empty buffer ends this pump for good, while the other one keeps
    // running.
    if (!Ok("HI_MPI_AVENC_GetStream", n)) break;
    for (HI_U32 v = 0; v < s.u32VideoFrames; v++) {
      const VENC_STREAM_S& f = s.astVideo[v];
      bool bIdr = false;
      for (HI_U32 k = 0; k < f.u32PackCount; k++) {
        const VENC_PACK_S& pk = f.pstPack[k];
        // A pack's bytes lie in one or two pieces, and the second continues the first. Its length
        // is 0 when the pack is in one piece.
        fwrite(pk.pu8Addr[0], 1, pk.u32Len[0], fpVideo);
        if (pk.u32Len[1]) {
          fwrite(pk.pu8Addr[1], 1, pk.u32Len[1], fpVideo);
          st->nWrapped++;
        }
        unsigned nLen = pk.u32Len[0] + pk.u32Len[1];
        if (bH264) {
          // The first bytes may themselves be split over the two pieces.
          unsigned char a[5];
          // With a first piece of 3 bytes, a[0] to a[2] come from it, and a[3] and a[4] are bytes
          // 0 and 1 of the second piece.
          for (unsigned i = 0; i < 5 && i < nLen; i++)
            a[i] = i < pk.u32Len[0] ? pk.pu8Addr[0][i] : pk.pu8Addr[1][i - pk.u32Len[0]];
          // The length test must come first, since a short pack leaves part of the array unset.
          // Each pack has to begin with the four-byte start code 00 00 00 01; the three-byte form
          // counts as bad. The low five bits of the next byte are the NAL type: 0x65 gives 5, an
          // IDR slice, while 0x67 gives 7, a parameter set.
          if (nLen < 5 || a[0] || a[1] || a[2] || a[3] != 1) st->nBadStartCodes++;
          else if ((a[4] & 0x1F) == 5) bIdr = true;
          if (nLen > st->nMaxNalBytes) st->nMaxNalBytes = nLen;
        }
        // Equal time stamps are accepted, so packs of one picture may share theirs. Starting from
        // 0, the first pack can never count as a step back.
        if (pk.u64PTS < u64LastPts) st->nPtsBackwards++;
        u64LastPts = pk.u64PTS;
      }
      if (bH264) {
        // Detection runs on this thread, once per H.264 picture. That is why main joins the pumps
        // before it calls md_uninit.
        if (g_md.running > 0) md_chn_detecting(&g_mdChn);  // as the packer feeds it
        if ((int)f.u32PackCount > st->nMaxNals) st->nMaxNals = (int)f.u32PackCount;
        if (bIdr) {
          st->nIdr++;
          int nReq = g_nIdrRequestAt.load();
          // nVideo is raised only after this block, so here it is the current picture's own index.
          // With a request index of 42, an IDR at 40 is passed over and one at 43 is recorded;
          // later ones don't replace it.
          if (nReq >= 0 && st->nFirstIdrAfterRequest < 0 && st->nVideo.load() >= nReq)
            st->nFirstIdrAfterRequest = st->nVideo.load();
        }
      }
      // Raised after the picture has been written and checked, so main's waits count only pictures
      // that are fully handled.
      st->nVideo++;
    }
    for (HI_U32 a = 0; a < s.u32AudioFrames; a++) {
      const AUDIO_STREAM_S& f = s.astAudio[a];
      if (bH264) {
        // A 12.2 kbit/s AMR frame in storage format is 32 bytes: one header byte and 31 bytes of
        // speech. The header 0x3C is frame type 7 shifted left by 3, plus the quality bit 4. The
        // frame is written with its header, as the storage file needs it.
        if (f.u32Len != 32 || f.pStream[0] != 0x3C) st->nBadAudio++;
        fwrite(f.pStream, 1, f.u32Len, fpAudio);
        // Talk-back loop: decode the AMR frame and play it out.
        AUDIO_STREAM_S in = f;
        AUDIO_FRAME_S out;
        if (HI_MPI_ADEC_SendStream(0, &in, HI_TRUE) == HI_SUCCESS &&
            HI_MPI_ADEC_GetData(0, &out) == HI_SUCCESS) {
          // A decoded frame is released whether or not the output took it. Failures in this loop
          // don't raise g_nFailures; they show as ao_frames falling behind amr_frames.
          if (HI_MPI_AO_SendFrame(0, 0, &out, HI_TRUE) == HI_SUCCESS) st->nAoFrames++;
          HI_MPI_ADEC_ReleaseData(0, &out);
        }
      } else {
        // A good frame is 4 header bytes and 160 bytes of mu-law. The header is checked here and
        // left out of the file, which keeps out.ul raw.
        if (f.u32Len != 164 || f.pStream[0] != 0 || f.pStream[1] != 1) st->nBadAudio++;
        if (f.u32Len > 4) fwrite(f.pStream + 4, 1, f.u32Len - 4, fpAudio);
      }
      st->nAudio++;
    }
    // The pack and audio pointers belong to the stream just fetched, so the release has to wait
    // until everything has been written and played out.
    Ok("HI_MPI_AVENC_ReleaseStream", HI_MPI_AVENC_ReleaseStream(nGrp, &s));
  }
}

// Sets up a device and its channel 0, attributes before enabling in both cases. The memset leaves
// the capture offset at 0,0, so the rectangle starts at the top left corner.
bool SetupVi(VI_DEV nDev, VI_INPUT_MODE_E enMode, HI_U32 w, HI_U32 h) {
  VI_PUB_ATTR_S pub;
  memset(&pub, 0, sizeof pub);
  pub.enInputMode = enMode;
  pub.enWorkMode = VI_WORK_MODE_1D1;
  pub.bSingleSource = HI_TRUE;
  pub.enViNorm = VIDEO_ENCODING_MODE_PAL;
  CHECK(HI_MPI_VI_SetPubAttr(nDev, &pub));
  CHECK(HI_MPI_VI_Enable(nDev));
  VI_CHN_ATTR_S ch;
  memset(&ch, 0, sizeof ch);
  ch.stCapRect.u32Width = w;
  ch.stCapRect.u32Height = h;
  ch.enCapSel = VI_CAPSEL_BOTH;
  ch.bDownScale = HI_FALSE;
  ch.enViPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  CHECK(HI_MPI_VI_SetChnAttr(nDev, 0, &ch));
  CHECK(HI_MPI_VI_EnableChn(nDev, 0));
  return true;
}

// Uses the same number g for the group and its channel; Teardown relies on this when it undoes
// both with one index. The input is channel 0 of nDev.
bool SetupVenc(VENC_GRP g, const VENC_CHN_ATTR_S& attr, VI_DEV nDev) {
  CHECK(HI_MPI_VENC_CreateGroup(g));
  CHECK(HI_MPI_VENC_CreateChn(g, &attr));
  CHECK(HI_MPI_VENC_RegisterChn(g, g));
  CHECK(HI_MPI_VENC_BindInput(g, nDev, 0));
  return true;
}

// nPt is the number of samples per frame at 8 kHz: 160 make 20 ms and 320 make 40 ms.
bool SetupAudioIn(AUDIO_DEV d, AI_CHN c, HI_U32 nPt, AENC_CHN ae, PAYLOAD_TYPE_E enType) {
  AIO_ATTR_S a;
  memset(&a, 0, sizeof a);
  a.enSamplerate = AUDIO_SAMPLE_RATE_8000;
  a.enBitwidth = AUDIO_BIT_WIDTH_16;
  a.u32PtNumPerFrm = nPt;
  a.u32FrmNum = 5;
  CHECK(HI_MPI_AI_SetPubAttr(d, &a));
  CHECK(HI_MPI_AI_Enable(d));
  CHECK(HI_MPI_AI_EnableChn(d, c));
  AENC_CHN_ATTR_S e;
  memset(&e, 0, sizeof e);
  e.enType = enType;
  e.u32BufSize = 30;
  e.stAmr.enMode = AMR_MODE_MR122;
  CHECK(HI_MPI_AENC_CreateChn(ae, &e));
  return true;
}

// The JPEG channel receives pictures only between the start and stop calls here. This runs on the
// main thread while both pumps keep working.
bool Snapshot(VENC_CHN c, const std::string& strDir) {
  CHECK(HI_MPI_VENC_StartRecvPic(c));
  int fd = HI_MPI_VENC_GetFd(c);
  struct pollfd p = {fd, POLLIN, 0};
  // The descriptor is tested first because poll ignores a negative one and would just sit out the
  // 2 seconds.
  if (fd < 0 || poll(&p, 1, 2000) != 1) {
    fprintf(stderr, "mpp-selftest: snapshot time out\n");
    g_nFailures++;
    HI_MPI_VENC_StopRecvPic(c);
    return false;
  }
  VENC_CHN_STAT_S stat;
  CHECK(HI_MPI_VENC_Query(c, &stat));
  VENC_PACK_S aPacks[8];
  VENC_STREAM_S s;
  s.pstPack = aPacks;
  // The caller supplies the pack array, so the count is capped at the 8 entries it has.
  s.u32PackCount = stat.u32CurPacks <= 8 ? stat.u32CurPacks : 8;
  CHECK(HI_MPI_VENC_GetStream(c, &s, 2000));
  FILE* fp = OpenOut(strDir, "snap.jpg");
  if (fp) {
    // The JPEG start and end markers are written here, around the packs.
    static const unsigned char kSoi[2] = {0xFF, 0xD8}, kEoi[2] = {0xFF, 0xD9};
    fwrite(kSoi, 1, 2, fp);
    for (HI_U32 k = 0; k < s.u32PackCount; k++) {
      fwrite(aPacks[k].pu8Addr[0], 1, aPacks[k].u32Len[0], fp);
      if (aPacks[k].u32Len[1]) fwrite(aPacks[k].pu8Addr[1], 1, aPacks[k].u32Len[1], fp);
    }
    fwrite(kEoi, 1, 2, fp);
    fclose(fp);
  }
  CHECK(HI_MPI_VENC_ReleaseStream(c, &s));
  CHECK(HI_MPI_VENC_StopRecvPic(c));
  return fp != nullptr;
}

bool Setup(unsigned nNalu) {
  // Results are ignored, since there may be nothing to shut down. Both exits come before the
  // buffer pools are configured again.
  HI_MPI_SYS_Exit();
  HI_MPI_VB_Exit();
  MPP_VERSION_S ver;
  CHECK(HI_MPI_SYS_GetVersion(&ver));
  printf("***%s***\n", ver.aVersion);
  VB_CONF_S vb;
  memset(&vb, 0, sizeof vb);
  vb.u32MaxPoolCnt = 128;
  // One 4:2:0 picture takes 1.5 bytes per pixel: 1280 x 720 x 3 / 2 = 1382400 bytes.
  vb.astCommPool[0].u32BlkSize = 1280 * 720 * 3 / 2;
  vb.astCommPool[0].u32BlkCnt = 16;
  vb.astCommPool[1].u32BlkSize = 152064;
  vb.astCommPool[1].u32BlkCnt = 32;
  vb.astCommPool[2].u32BlkSize = 41472;
  vb.astCommPool[2].u32BlkCnt = 32;
  CHECK(HI_MPI_VB_SetConf(&vb));
  CHECK(HI_MPI_VB_Init());
  MPP_SYS_CONF_S sys = {64};
  CHECK(HI_MPI_SYS_SetConf(&sys));
  CHECK(HI_MPI_SYS_Init());

  if (!SetupVi(0, VI_MODE_DIGITAL_CAMERA, 1280, 720)) return false;
  if (!SetupVi(1, VI_MODE_BT656, 704, 576)) return false;
  REGION_ATTR_S rgn;
  memset(&rgn, 0, sizeof rgn);
  rgn.enType = COVER_REGION;
  rgn.unAttr.stCover.ViDevId = 0;
  rgn.unAttr.stCover.ViChn = 0;
  rgn.unAttr.stCover.stRect = {1040, 40, 200, 120};
  rgn.unAttr.stCover.u32Color = 0x0000FF;
  rgn.unAttr.stCover.bSolid = HI_TRUE;
  REGION_HANDLE h;
  CHECK(HI_MPI_VPP_CreateRegion(&rgn, &h));
  CHECK(HI_MPI_VPP_ControlRegion(h, REGION_SHOW, nullptr));

  VENC_CHN_ATTR_S a;
  // The same record serves all three channels, so it is cleared before each use to keep one
  // codec's settings out of the next.
  memset(&a, 0, sizeof a);
  a.enType = PT_H264;
  a.stAttrH264e = {1280, 720, 25, 25, HI_TRUE, 2048, 250, 10, 0, 1280 * 720 * 5 / 2};
  if (!SetupVenc(0, a, 0)) return false;
  // The limit comes from --nalu; h264_max_nal_bytes in the statistics shows the largest unit that
  // resulted. It is set on the channel, which therefore has to exist already.
  VENC_ATTR_H264_NALU_S nalu = {HI_TRUE, nNalu};
  CHECK(HI_MPI_VENC_SetH264eNaluPara(0, &nalu));
  memset(&a, 0, sizeof a);
  a.enType = PT_MJPEG;
  a.stAttrMjpeg = {704, 576, 25, 10, 4096, 704 * 576 * 2, 704 * 576 / 256};
  if (!SetupVenc(1, a, 1)) return false;
  memset(&a, 0, sizeof a);
  a.enType = PT_JPEG;
  a.stAttrJpeg = {1280, 720, 1280 * 720 * 2, 1280 * 720 / 256, 2, HI_TRUE, HI_TRUE};
  // Bound to device 0 like the H.264 channel, so the snapshot shows the same camera.
  if (!SetupVenc(2, a, 0)) return false;

  if (!SetupAudioIn(0, 0, 160, 0, PT_AMR)) return false;
  // Device 1 is used with its channel 1, not 0. Teardown and the second AVENC_CreateGroup call
  // must use the same numbers.
  if (!SetupAudioIn(1, 1, 320, 1, PT_G711U)) return false;

  AIO_ATTR_S ao;
  memset(&ao, 0, sizeof ao);
  ao.enSamplerate = AUDIO_SAMPLE_RATE_8000;
  ao.enBitwidth = AUDIO_BIT_WIDTH_16;
  // The same 160 samples as the AMR input, because the talk-back loop plays those frames back one
  // for one.
  ao.u32PtNumPerFrm = 160;
  ao.u32FrmNum = 5;
  CHECK(HI_MPI_AO_SetPubAttr(0, &ao));
  CHECK(HI_MPI_AO_Enable(0));
  CHECK(HI_MPI_AO_EnableChn(0, 0));
  ADEC_CHN_ATTR_S ad;
  memset(&ad, 0, sizeof ad);
  ad.enType = PT_AMR;
  ad.u32BufSize = 20;
  CHECK(HI_MPI_ADEC_CreateChn(0, &ad));
  return true;
}

// Runs after Setup, since the items and the motion channel name encoder channels made there. The
// OSD items are added before osd_init, whereas the motion area is added after md_init.
bool SetupMdOsd() {
  memset(&g_osd, 0, sizeof g_osd);
  if (VIDEO_FontInit(4) != 0) return Ok("VIDEO_FontInit", -1);
  OSD_ITEM_S it;
  memset(&it, 0, sizeof it);
  it.venc_chn = 0;
  it.pic_width = 1280;
  it.pic_height = 720;
  it.show = 1;
  it.type = 0;
  it.pos_id = 0;
  if (osd_add_item(&g_osd, &it, 0) != 0) return Ok("osd_add_item(time)", -1);
  // The record is reused, so the text item keeps the channel, picture size and show flag set for
  // the time item.
  it.type = 1;
  it.pos_id = 3;
  it.alpha = 160;
  snprintf(it.content, sizeof it.content, "MPP SELFTEST");
  if (osd_add_item(&g_osd, &it, 0) != 0) return Ok("osd_add_item(text)", -1);
  it.venc_chn = 2;  // the snapshot shows the same text
  if (osd_add_item(&g_osd, &it, 0) != 0) return Ok("osd_add_item(snap)", -1);
  if (osd_init(&g_osd) != 0) return Ok("osd_init", -1);

  memset(&g_mdChn, 0, sizeof g_mdChn);
  g_mdChn.venc_chn = 0;
  g_mdChn.width = 1280;
  g_mdChn.height = 720;
  g_mdChn.test_frames = 5;
  g_md.chn_num = 1;
  g_md.chn_info = &g_mdChn;
  if (md_init(&g_md, OnMotion) != 0) return Ok("md_init", -1);
  MD_AREA_S area;
  memset(&area, 0, sizeof area);
  area.area_id = 0;
  area.threshold = 65;
  area.x = 100;
  area.y = 100;
  area.width = 300;
  area.height = 200;
  if (md_add_area_to_chn(&g_mdChn, &area) != 0) return Ok("md_add_area_to_chn", -1);
  if (md_chn_enable(&g_mdChn) != 0) return Ok("md_chn_enable", -1);
  // Set last, once the area is in place and the channel enabled; Pump skips detection while this
  // is 0.
  g_md.running = 1;
  return true;
}

// Call only after both pumps are joined. Each step goes through Ok and not CHECK, so one failure
// is counted and the rest is still taken down. The combined groups go first because they sit on
// the encoder channels, and the system and its buffer pools go last.
void Teardown(AVENC_GRP g0, AVENC_GRP g1) {
  Ok("HI_MPI_AVENC_DestroyGroup", HI_MPI_AVENC_DestroyGroup(g0));
  Ok("HI_MPI_AVENC_DestroyGroup", HI_MPI_AVENC_DestroyGroup(g1));
  for (VENC_CHN c = 0; c < 3; c++) {
    Ok("HI_MPI_VENC_StopRecvPic", HI_MPI_VENC_StopRecvPic(c));
    Ok("HI_MPI_VENC_UnRegisterChn", HI_MPI_VENC_UnRegisterChn(c));
    Ok("HI_MPI_VENC_UnbindInput", HI_MPI_VENC_UnbindInput(c));
    Ok("HI_MPI_VENC_DestroyChn", HI_MPI_VENC_DestroyChn(c));
    Ok("HI_MPI_VENC_DestroyGroup", HI_MPI_VENC_DestroyGroup(c));
  }
  Ok("HI_MPI_AENC_DestroyChn", HI_MPI_AENC_DestroyChn(0));
  Ok("HI_MPI_AENC_DestroyChn", HI_MPI_AENC_DestroyChn(1));
  Ok("HI_MPI_ADEC_DestroyChn", HI_MPI_ADEC_DestroyChn(0));
  Ok("HI_MPI_AO_DisableChn", HI_MPI_AO_DisableChn(0, 0));
  Ok("HI_MPI_AO_Disable", HI_MPI_AO_Disable(0));
  Ok("HI_MPI_AI_DisableChn", HI_MPI_AI_DisableChn(0, 0));
  Ok("HI_MPI_AI_DisableChn", HI_MPI_AI_DisableChn(1, 1));
  for (VI_DEV d = 0; d < 2; d++) {
    Ok("HI_MPI_VI_DisableChn", HI_MPI_VI_DisableChn(d, 0));
    Ok("HI_MPI_VI_Disable", HI_MPI_VI_Disable(d));
  }
  Ok("HI_MPI_SYS_Exit", HI_MPI_SYS_Exit());
  Ok("HI_MPI_VB_Exit", HI_MPI_VB_Exit());
}

const int kPicturesBeforeIdrRequest = 3;

void SleepMs(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

}  // namespace

int main(int argc, char** argv) {
  std::string strDir = ".";
  double fSeconds = 6;
  unsigned nNalu = 64512;
  int nMinFrames = 0;
  for (int i = 1; i < argc; i++) {
    // An option without its value falls through to the usage text and exit code 2, which is
    // distinct from 1 for a failed run.
    if (!strcmp(argv[i], "-o") && i + 1 < argc) strDir = argv[++i];
    else if (!strcmp(argv[i], "-t") && i + 1 < argc) fSeconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "--nalu") && i + 1 < argc) nNalu = (unsigned)atoi(argv[++i]);
    else if (!strcmp(argv[i], "--frames") && i + 1 < argc) nMinFrames = atoi(argv[++i]);
    else {
      fprintf(stderr, "Usage: %s [-o DIR] [-t SECONDS] [--nalu BYTES] [--frames N]\n", argv[0]);
      return 2;
    }
  }
  // A value out of range is replaced, not clamped: -t 1 runs for 6 seconds, as does text that atof
  // reads as 0.
  if (fSeconds < 2 || fSeconds > 600) fSeconds = 6;
  if (!Setup(nNalu) || !SetupMdOsd()) return 1;

  FILE* fpH264 = OpenOut(strDir, "out.h264");
  FILE* fpMjpeg = OpenOut(strDir, "out.mjpeg");
  FILE* fpAmr = OpenOut(strDir, "out.amr");
  FILE* fpUl = OpenOut(strDir, "out.ul");
  if (!fpH264 || !fpMjpeg || !fpAmr || !fpUl) return 1;
  fputs("#!AMR\n", fpAmr);

  AVENC_GRP g0 = -1, g1 = -1;
  if (!Ok("HI_MPI_AVENC_CreateGroup", HI_MPI_AVENC_CreateGroup(0, 0, 0, 0, &g0)) ||
      !Ok("HI_MPI_AVENC_CreateGroup", HI_MPI_AVENC_CreateGroup(1, 1, 1, 1, &g1)) ||
      !Ok("HI_MPI_AVENC_Start", HI_MPI_AVENC_Start(g0, AVENC_KIND_AV)) ||
      !Ok("HI_MPI_AVENC_Start", HI_MPI_AVENC_Start(g1, AVENC_KIND_AV)))
    return 1;
  // The pumps hold pointers to these, so both threads must be joined before main returns.
  Stats st0, st1;
  const auto tStart = std::chrono::steady_clock::now();
  std::thread t0(Pump, g0, true, fpH264, fpAmr, &st0);
  std::thread t1(Pump, g1, false, fpMjpeg, fpUl, &st1);

  const int nTotalMs = (int)(fSeconds * 1000);
  // The run is split into a quarter, a quarter and a half: by default 1500, 1500 and 3000 ms, plus
  // the time the snapshot and the waits take.
  SleepMs(nTotalMs / 4);
  // Re-tune while running, as pusher does when the link backs up.
  VENC_CHN_ATTR_S a;
  // The current attributes are read first so that only the bit rate changes, from 2048 to 1536.
  if (Ok("HI_MPI_VENC_GetChnAttr", HI_MPI_VENC_GetChnAttr(0, &a))) {
    a.stAttrH264e.u32Bitrate = 1536;
    Ok("HI_MPI_VENC_SetChnAttr", HI_MPI_VENC_SetChnAttr(0, &a));
  }
  Snapshot(2, strDir);
  SleepMs(nTotalMs / 4);
  // The request must land in mid-stream, after the first IDR: a starved
  // encoder may not have finished its first picture by now.
  for (int nWaited = 0; st0.nVideo.load() < kPicturesBeforeIdrRequest && nWaited < 120000;
       nWaited += 50)
    SleepMs(50);
  int nSeen = st0.nVideo.load();
  Ok("HI_MPI_VENC_RequestIDR", HI_MPI_VENC_RequestIDR(0));
  // Pictures already encoded come before the IDR.
  VENC_CHN_STAT_S q;
  // Cleared so that a failed query adds no pictures to the index below.
  memset(&q, 0, sizeof q);
  HI_MPI_VENC_Query(0, &q);
  // With 40 pictures seen and 2 still queued the index is 42: pictures 40 and 41 were encoded
  // before the request, so an IDR among them is no answer to it.
  g_nIdrRequestAt = nSeen + (int)q.u32LeftPics;
  SleepMs(nTotalMs / 2);
  // Gives up after 2400 steps of 50 ms. Without --frames the minimum is 0 and the loop ends at
  // once.
  for (int nWaited = 0; st0.nVideo.load() < nMinFrames && nWaited < 120000; nWaited += 50) SleepMs(50);

  g_bRun = false;
  t0.join();
  t1.join();
  // How long it really ran: a busy machine oversleeps every step.
  const long nRunMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - tStart).count();
  // Detection and the plain Stats fields were in use on the pump threads until the joins above, so
  // this shutdown and the report must stay below them.
  g_md.running = 0;
  md_uninit(&g_md);
  osd_uninit(&g_osd);
  Teardown(g0, g1);
  fclose(fpH264);
  fclose(fpMjpeg);
  fclose(fpAmr);
  fclose(fpUl);

  char szStats[1024];
  // Built after Teardown so that failures while shutting down are in the count.
  // idr_after_request_frame stays -1 if no IDR followed the request.
  snprintf(szStats, sizeof szStats,
           "h264_frames=%d\nh264_idr=%d\nh264_max_nals=%d\nh264_max_nal_bytes=%u\n"
           "h264_bad_start_codes=%d\nidr_request_frame=%d\nidr_after_request_frame=%d\n"
           "wrapped_packs=%d\npts_backwards=%d\nmjpeg_frames=%d\namr_frames=%d\n"
           "g711_frames=%d\nbad_audio=%d\nao_frames=%d\nmotion_reports=%d\nfailures=%d\nrun_ms=%ld\n",
           st0.nVideo.load(), st0.nIdr, st0.nMaxNals, st0.nMaxNalBytes, st0.nBadStartCodes,
           g_nIdrRequestAt.load(), st0.nFirstIdrAfterRequest, st0.nWrapped + st1.nWrapped,
           st0.nPtsBackwards + st1.nPtsBackwards, st1.nVideo.load(), st0.nAudio, st1.nAudio,
           st0.nBadAudio + st1.nBadAudio, st0.nAoFrames, g_nMotionReports.load(),
           g_nFailures.load(), nRunMs);
  fputs(szStats, stdout);
  FILE* fp = OpenOut(strDir, "stats.txt");
  if (fp) {
    fputs(szStats, fp);
    fclose(fp);
  }
  return g_nFailures.load() ? 1 : 0;
}
