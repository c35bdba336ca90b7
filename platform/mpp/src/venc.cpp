// Simulated video encoder groups and channels: one worker thread per
// receiving channel draws the test pattern, encodes it and queues the
// packs in the channel's ring.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec_video.h"
#include "hi_mpp.h"
#include "sim_journal.h"
#include "sim_state.h"

namespace mppsim {

// Groups are read and written here under g_mtxScene, because a worker's TakeView reads them while
// control calls change them.
VencGrpState g_aGrp[VENC_MAX_GRP_NUM];
// Two locks split a channel: its queue st is worked on under g_mtxStream, while the settings a
// worker copies are written under g_mtxScene. This code does not hold those two together.
VencChnState g_aVenc[VENC_MAX_CHN_NUM];

namespace {

// Set before the worker starts and taken back if the start fails. GetStream reads it so that a
// wait without limit can end once no worker is left to fill the queue.
std::atomic<bool> g_abActive[VENC_MAX_CHN_NUM];  // a worker runs
// Kept apart from bCreated so that the stream calls need only g_mtxStream. A reader blocked in
// GetStream therefore does not hold up the control calls, which queue on g_mtxApi.
bool g_abStreamOpen[VENC_MAX_CHN_NUM];           // under g_mtxStream

// A borrowed piece of one encoded picture. The bytes belong to the encoder or to vJpeg and are
// replaced by the next picture, so StreamPush has to copy them before the worker goes round again.
struct PackSrc {
  const uint8_t* p;
  size_t n;
  int nType;
};

// What a channel's worker draws and encodes with, kept for the channel's
// life (freed by VencFree): a channel stopped and started again, as every
// reconnect of a push does, allocates nothing anew, and its few megabytes do
// not move to the heap of each new worker thread (glibc keeps a freed
// thread's memory in that thread's arena; the next worker may get another).
// Only the channel's one worker touches it.
struct VencWork {
  Yuv bg, pic;
  H264Encoder enc;
  std::vector<Nal> vNals;
  std::vector<uint8_t> vJpeg;
  std::vector<PackSrc> vPacks;
  // Swapping with empty vectors gives the memory back, which clear() would not do. The worker must
  // have been stopped before, since it draws into and encodes from these buffers.
  void Release() {
    enc.Close();
    bg = Yuv();
    pic = Yuv();
    std::vector<Nal>().swap(vNals);
    std::vector<uint8_t>().swap(vJpeg);
    std::vector<PackSrc>().swap(vPacks);
  }
};
VencWork g_aWork[VENC_MAX_CHN_NUM];

// From nFirst on, the slots hold nHanded pictures already given to a reader, then those still
// waiting, nCount in all. nHanded never exceeds nCount, and the two being equal means nothing is
// waiting.
bool StreamReady(const VencStream& s) { return s.nHanded < s.nCount; }

size_t TotalBytes(const std::vector<PackSrc>& v) {
  size_t n = 0;
  for (const PackSrc& k : v) n += k.n;
  return n;
}

// A picture that decodes on its own: an IDR, or any JPEG picture.
bool IsKeyPicture(PAYLOAD_TYPE_E enType, const std::vector<PackSrc>& v) {
  if (enType != PT_H264) return true;
  for (const PackSrc& k : v)
    if (k.nType == H264E_NALU_ISLICE) return true;
  return false;
}

// Queues one picture; false (and a drop count) when the ring or the queue
// is full.
bool StreamPush(VencStream& s, const PackSrc* a, int n, uint64_t u64Pts) {
  // The total is known before a byte is written, so a picture goes in whole or leaves the ring as
  // it was.
  size_t nTotal = 0;
  for (int i = 0; i < n; i++) nTotal += a[i].n;
  const size_t nRing = s.vRing.size();
  // An empty pack list is refused and counted like a full ring. Filling the ring to its last byte
  // is allowed. Bytes of handed-out pictures still count in nUsed until released, so a slow reader
  // causes drops rather than having its data overwritten.
  if (n <= 0 || n > VENC_MAX_PACKS_PER_FRAME || s.nCount == VencStream::kSlots ||
      s.nUsed + nTotal > nRing) {
    s.nDropped++;
    return false;
  }
  // The first free slot comes after all queued ones and wraps: if kSlots were 8, nFirst 6 and
  // nCount 3 would give slot 1.
  FrameSlot& f = s.aSlot[(s.nFirst + s.nCount) % VencStream::kSlots];
  // A refused picture uses up no number, so a drop is not seen as a gap in u32Seq.
  f.nSeq = s.nNextSeq++;
  f.u64Pts = u64Pts;
  // Remembered so that StreamDropUnhanded can move the write position back to where this picture
  // began.
  f.nOff = s.nWrite;
  f.nBytes = nTotal;
  f.bHanded = f.bReleased = false;
  f.vPacks.clear();
  for (int i = 0; i < n; i++) {
    VENC_PACK_S pk;
    memset(&pk, 0, sizeof pk);
    // In a ring of 1000 bytes with nWrite at 900, a pack of 250 puts 100 bytes at the end and 150
    // at the start, and nWrite becomes 150.
    size_t n0 = std::min(a[i].n, nRing - s.nWrite);
    memcpy(s.vRing.data() + s.nWrite, a[i].p, n0);
    // Readers get addresses inside the ring, not copies. They hold good until the picture is
    // released, because its bytes stay counted in nUsed.
    pk.pu8Addr[0] = s.vRing.data() + s.nWrite;
    pk.u32Len[0] = (HI_U32)n0;
    pk.pu8Addr[1] = s.vRing.data();  // never null: callers copy it with length 0
    if (n0 < a[i].n) {
      // Wraps around the ring: the rest goes to its start.
      memcpy(s.vRing.data(), a[i].p + n0, a[i].n - n0);
      pk.pu8Addr[1] = s.vRing.data();
      pk.u32Len[1] = (HI_U32)(a[i].n - n0);
    }
    s.nWrite = (s.nWrite + a[i].n) % nRing;
    pk.u64PTS = u64Pts;
    pk.bFieldEnd = HI_TRUE;
    pk.bFrameEnd = i == n - 1 ? HI_TRUE : HI_FALSE;
    // The type number is stored through the H.264 member for JPEG packs as well.
    pk.DataType.enH264EType = (H264E_NALU_TYPE_E)a[i].nType;
    f.vPacks.push_back(pk);
  }
  s.nUsed += nTotal;
  s.nCount++;
  return true;
}

// Forgets pictures not yet handed out (a restart wants fresh ones).
void StreamDropUnhanded(VencStream& s) {
  // Pictures are taken off from the newest end, so nWrite ends at the start of the oldest one
  // removed. With nCount 5 and nHanded 2 the three newest go; the two handed out stay, as a reader
  // may still use their bytes. Their sequence numbers are not used again.
  while (s.nCount > s.nHanded) {
    FrameSlot& f = s.aSlot[(s.nFirst + s.nCount - 1) % VencStream::kSlots];
    s.nWrite = f.nOff;
    s.nUsed -= f.nBytes;
    s.nCount--;
  }
}

// Space is freed only from the oldest end, since the used part of the ring must stay in one piece.
// If pictures 7 and 8 are out and 8 is released first, it just stays marked; releasing 7 then
// frees both.
void StreamRelease(VencStream& s) {
  while (s.nCount > 0) {
    FrameSlot& f = s.aSlot[s.nFirst];
    if (!f.bReleased) break;
    s.nUsed -= f.nBytes;
    f.bHanded = f.bReleased = false;
    s.nFirst = (s.nFirst + 1) % VencStream::kSlots;
    s.nCount--;
    s.nHanded--;
  }
}

// The oldest picture not handed out yet (the caller checked StreamReady).
FrameSlot& StreamNext(VencStream& s) {
  return s.aSlot[(s.nFirst + s.nHanded) % VencStream::kSlots];
}

// Marks the picture as handed out without moving it: only nHanded grows, so the next StreamNext
// gives the following picture. The slot is not reused until it is released.
FrameSlot& StreamTake(VencStream& s) {
  FrameSlot& f = StreamNext(s);
  f.bHanded = true;
  s.nHanded++;
  return f;
}

// Releases the handed-out picture nSeq; 1 found, 0 not handed out.
int StreamReleaseSeq(VencStream& s, uint32_t nSeq) {
  for (int i = 0; i < s.nHanded; i++) {
    FrameSlot& f = s.aSlot[(s.nFirst + i) % VencStream::kSlots];
    // A second release of the same picture finds nothing, even while the picture still waits
    // behind an older one.
    if (f.nSeq != nSeq || f.bReleased) continue;
    f.bReleased = true;
    StreamRelease(s);
    return 1;
  }
  return 0;
}

// The input's frame rate, which is the upper limit for what a worker produces. Any norm but NTSC
// counts as 25.
int ViFps(const VI_PUB_ATTR_S& pub) { return pub.enViNorm == VIDEO_ENCODING_MODE_NTSC ? 30 : 25; }

// A type other than the two named is read as JPEG, so a caller must check the type before it
// relies on the size, or compare it afterwards as SetChnAttr does.
void AttrSize(const VENC_CHN_ATTR_S& a, int* pw, int* ph) {
  switch (a.enType) {
    case PT_H264: *pw = (int)a.stAttrH264e.u32PicWidth; *ph = (int)a.stAttrH264e.u32PicHeight; break;
    case PT_MJPEG: *pw = (int)a.stAttrMjpeg.u32PicWidth; *ph = (int)a.stAttrMjpeg.u32PicHeight; break;
    default: *pw = (int)a.stAttrJpeg.u32PicWidth; *ph = (int)a.stAttrJpeg.u32PicHeight; break;
  }
}

// The size in bytes of the channel's ring, read by type in the same way as AttrSize.
HI_U32 AttrBufSize(const VENC_CHN_ATTR_S& a) {
  switch (a.enType) {
    case PT_H264: return a.stAttrH264e.u32BufSize;
    case PT_MJPEG: return a.stAttrMjpeg.u32BufSize;
    default: return a.stAttrJpeg.u32BufSize;
  }
}

// Gives HI_SUCCESS or the code that refuses the attributes. The type is checked first because the
// size, the buffer and the rate fields are then picked by it.
HI_S32 CheckAttr(const VENC_CHN_ATTR_S& a) {
  if (a.enType != PT_H264 && a.enType != PT_MJPEG && a.enType != PT_JPEG)
    return HI_ERR_VENC_NOT_SUPPORT;
  int w, h;
  AttrSize(a, &w, &h);
  // With both sides at most 2048, w * h is at most 4194304, so the product in the buffer check
  // below cannot overflow.
  if (w < 16 || h < 16 || w > 2048 || h > 2048 || (w & 1) || (h & 1))
    return HI_ERR_VENC_ILLEGAL_PARAM;
  // JPEG rows are read in whole 8x8 chroma blocks.
  if (a.enType != PT_H264 && (w % 16) != 0) return HI_ERR_VENC_ILLEGAL_PARAM;
  HI_U32 nBuf = AttrBufSize(a);
  // The ring needs at least one byte per pixel, 405504 for 704x576, and may have at most 64 MiB.
  if (nBuf < (HI_U32)(w * h) || nBuf > (64u << 20)) return HI_ERR_VENC_NOBUF;
  if (a.enType == PT_H264) {
    const VENC_ATTR_H264_S& p = a.stAttrH264e;
    // The target rate may not exceed the stated input rate. The unsigned cast of bCBR refuses
    // negative values together with those above 1.
    if (p.u32ViFramerate < 1 || p.u32ViFramerate > 30 || p.u32TargetFramerate < 1 ||
        p.u32TargetFramerate > p.u32ViFramerate || p.u32Bitrate < 16 || p.u32Bitrate > 20000 ||
        p.u32Gop < 1 || p.u32Gop > 1000 || (unsigned)p.bCBR > 1)
      return HI_ERR_VENC_ILLEGAL_PARAM;
  } else if (a.enType == PT_MJPEG) {
    const VENC_ATTR_MJPEG_S& p = a.stAttrMjpeg;
    if (p.u32ViFramerate < 1 || p.u32ViFramerate > 30 || p.u32TargetFramerate < 1 ||
        p.u32TargetFramerate > p.u32ViFramerate || p.u32TargetBitrate < 16 ||
        p.u32TargetBitrate > 60000)
      return HI_ERR_VENC_ILLEGAL_PARAM;
  } else {
    // The quality is later an index into the six entries of kJpegQuality.
    if (a.stAttrJpeg.u32ImageQuality > 5) return HI_ERR_VENC_ILLEGAL_PARAM;
  }
  return HI_SUCCESS;
}

// Writes the attributes to the journal before they are checked, so refused values can be read
// there too. An unknown type gets only its enType, as its other fields have no known meaning.
void ArgAttr(SimCall& c, const VENC_CHN_ATTR_S& a) {
  c.Arg("enType=%d", a.enType);
  if (a.enType == PT_H264) {
    const VENC_ATTR_H264_S& p = a.stAttrH264e;
    c.Arg("u32PicWidth=%u u32PicHeight=%u u32ViFramerate=%u u32TargetFramerate=%u bCBR=%d "
          "u32Bitrate=%u u32Gop=%u u32MaxDelay=%u u32PicLevel=%u u32BufSize=%u",
          p.u32PicWidth, p.u32PicHeight, p.u32ViFramerate, p.u32TargetFramerate, p.bCBR,
          p.u32Bitrate, p.u32Gop, p.u32MaxDelay, p.u32PicLevel, p.u32BufSize);
  } else if (a.enType == PT_MJPEG) {
    const VENC_ATTR_MJPEG_S& p = a.stAttrMjpeg;
    c.Arg("u32PicWidth=%u u32PicHeight=%u u32ViFramerate=%u u32TargetFramerate=%u "
          "u32TargetBitrate=%u u32BufSize=%u u32MCUPerECS=%u",
          p.u32PicWidth, p.u32PicHeight, p.u32ViFramerate, p.u32TargetFramerate,
          p.u32TargetBitrate, p.u32BufSize, p.u32MCUPerECS);
  } else if (a.enType == PT_JPEG) {
    const VENC_ATTR_JPEG_S& p = a.stAttrJpeg;
    c.Arg("u32PicWidth=%u u32PicHeight=%u u32BufSize=%u u32MCUPerECS=%u u32ImageQuality=%u "
          "bVIField=%d bByFrame=%d",
          p.u32PicWidth, p.u32PicHeight, p.u32BufSize, p.u32MCUPerECS, p.u32ImageQuality,
          p.bVIField, p.bByFrame);
  }
}

void ArgAttr(SimCall& c, const VENC_ATTR_H264_NALU_S& n) {
  c.Arg("bNaluSplitEnable=%d u32NaluSize=%u", n.bNaluSplitEnable, n.u32NaluSize);
}

// What one worker copies out of the shared state when it changed.
struct WorkerView {
  bool bInput = false;  // bound and the input channel enabled
  int nViFps = 25;
  // Size of the captured picture, which cover positions refer to; it may differ from the encoder's
  // size.
  int nCapW = 0, nCapH = 0;
  VENC_CHN_ATTR_S stAttr{};
  VENC_ATTR_H264_NALU_S stNalu{};
  SceneDraw scene;
};

// Copies under g_mtxScene all that a picture depends on, so that drawing and encoding can run
// without the lock and never see a setting half changed.
void TakeView(VENC_CHN c, WorkerView* v, const std::vector<MotionRect>& vMotion) {
  std::lock_guard<std::mutex> lk(g_mtxScene);
  VencChnState& ch = g_aVenc[c];
  v->stAttr = ch.stAttr;
  v->stNalu = ch.stNalu;
  v->bInput = false;
  v->scene.vCovers.clear();
  v->scene.vOsd = ch.vOsd;
  v->scene.vMotion.clear();
  int w, h;
  AttrSize(v->stAttr, &w, &h);
  for (const MotionRect& m : vMotion)
    if (m.nChn == c) v->scene.vMotion.push_back({m.nX, m.nY, m.nW, m.nH});
  // With no bound group the view keeps bInput false, and the worker makes no pictures. The rate
  // and capture size keep their earlier values.
  if (ch.nGrp < 0 || !g_aGrp[ch.nGrp].bBound) return;
  const VencGrpState& g = g_aGrp[ch.nGrp];
  const ViDevState& d = g_aVi[g.nViDev];
  const ViChnState& vc = d.aChn[g.nViChn];
  // System, input device and input channel must all be on. Binding does not require that, so a
  // worker may run for a while without input.
  v->bInput = g_sys.bSysInit && d.bEnabled && vc.bEnabled;
  v->nViFps = ViFps(d.stPub);
  // Down-scaling halves only the width: a 704 wide capture becomes 352.
  v->nCapW = (int)(vc.stAttr.stCapRect.u32Width >> (vc.stAttr.bDownScale ? 1 : 0));
  v->nCapH = (int)vc.stAttr.stCapRect.u32Height;
  v->scene.nViDev = g.nViDev;
  v->scene.nViChn = g.nViChn;
  v->scene.adj = d.adj;
  v->scene.bGrey = g.stVpp.bColorToGrey || !d.bColor;
  // Covers are placed on the captured picture; scale them to the encoder's.
  int cw = std::max(1, v->nCapW), chh = std::max(1, v->nCapH);
  for (const RegionState& r : g_aRegion) {
    if (!r.bUsed || !r.bShown || r.stCover.ViDevId != g.nViDev || r.stCover.ViChn != g.nViChn)
      continue;
    const RECT_S& rc = r.stCover.stRect;
    CoverDraw cd;
    // The product is taken in 64 bits before dividing, and the position is rounded down to an even
    // number. A cover at x 102 on a 704 wide capture gives 51 for a 352 wide encoder, which
    // becomes 50. The sizes below are kept at 2 or more, so a small cover does not vanish.
    cd.nX = (int)((int64_t)rc.s32X * w / cw) & ~1;
    cd.nY = (int)((int64_t)rc.s32Y * h / chh) & ~1;
    cd.nW = std::max(2, (int)((int64_t)rc.u32Width * w / cw));
    cd.nH = std::max(2, (int)((int64_t)rc.u32Height * h / chh));
    cd.nRgb = r.stCover.u32Color;
    cd.nLayer = (int)r.stCover.u32Layer;
    cd.bSolid = r.stCover.bSolid != HI_FALSE;
    v->scene.vCovers.push_back(cd);
  }
  // Lowest layer first; covers on the same layer keep their order in g_aRegion.
  std::stable_sort(v->scene.vCovers.begin(), v->scene.vCovers.end(),
                   [](const CoverDraw& a, const CoverDraw& b) { return a.nLayer < b.nLayer; });
}

// Indexed by u32ImageQuality: 0 is the best picture, and each step up lowers the JPEG quality by
// 10.
const int kJpegQuality[6] = {95, 85, 75, 65, 55, 45};

// One pass of the loop waits for the due time, refreshes the view if something changed, draws,
// encodes and queues. Locks are held only for copying the view and for queueing, so a long encode
// does not block readers or control calls.
void VideoWorker(VENC_CHN c) {
  VencChnState& ch = g_aVenc[c];
  WorkerView view;
  std::vector<MotionRect> vMotion;
  // All ones in nCtlGen makes the first pass take a view even when g_nSceneGen still reads 0.
  uint32_t nSceneGen = 0, nCtlGen = ~0u;
  VencWork& work = g_aWork[c];
  Yuv& bg = work.bg;
  Yuv& pic = work.pic;
  ColorAdj bgAdj;
  // No input has the number -1, so the first picture of a worker draws its background anew even if
  // bg was kept from an earlier worker.
  int nBgDev = -1, nBgChn = -1;
  H264Encoder& enc = work.enc;
  std::vector<Nal>& vNals = work.vNals;
  std::vector<uint8_t>& vJpeg = work.vJpeg;
  vJpeg.reserve(256 * 1024);
  std::vector<PackSrc>& vPacks = work.vPacks;
  // A starting quality for MJPEG, adjusted after each picture. It is local, so a restarted worker
  // begins at 75 again.
  int nMjpegQ = 75;
  // The encoder may still be open from an earlier worker, and its next picture would refer to ones
  // the reader never got. The first picture is therefore forced to be an IDR.
  bool bNeedIdr = true;
  uint32_t nPictures = 0;
  uint32_t nDropsLogged = 0;
  bool bEncFailLogged = false;
  NameThread("mpp-venc", c);
  JournalEvent("VENC chn=%d worker started", c);

  uint64_t u64Next = NowUs();
  uint64_t u64LastPts = 0;
  while (!ch.worker.bStop.load()) {
    if (ch.worker.SleepUntil(u64Next)) break;
    uint64_t u64Now = NowUs();
    // A picture is stamped with the time it was due, as a capture clock would
    // stamp it: a late wake-up on a busy machine must not make the frame
    // intervals wobble. Far behind (resync below), it is stamped when taken.
    uint64_t u64Pts = u64Next;
    // Due at 5000000 and woken at 5003000, a picture is stamped 5000000; woken at 6200000 it is
    // stamped 6200000. The second test replaces a stamp that would not be later than the last one.
    // The differences are cast to signed because the times are unsigned.
    if ((int64_t)(u64Now - u64Pts) > 1000000 || (int64_t)(u64Pts - u64LastPts) <= 0) u64Pts = u64Now;
    uint32_t nCtl = ControlGeneration();  // one stat; the table is copied on change
    if (nCtl != nCtlGen) ControlMotion(&vMotion, &nCtl);
    // Read before the view is taken. A setting changed in between raises the number again, so the
    // next pass takes another view instead of missing it.
    uint32_t nGen = g_nSceneGen.load();
    if (nGen != nSceneGen || nCtl != nCtlGen) {
      TakeView(c, &view, vMotion);
      nSceneGen = nGen;
      nCtlGen = nCtl;
    }
    int nFps = view.nViFps;
    if (view.stAttr.enType == PT_H264) nFps = (int)view.stAttr.stAttrH264e.u32TargetFramerate;
    if (view.stAttr.enType == PT_MJPEG) nFps = (int)view.stAttr.stAttrMjpeg.u32TargetFramerate;
    // A target of 30 on a 25 fps input gives 25, a period of 40000 microseconds. The lower limit
    // of 1 keeps the division below from failing.
    nFps = std::max(1, std::min(nFps, view.nViFps));
    const uint64_t u64Period = 1000000u / (unsigned)nFps;
    u64Next += u64Period;
    // With a period of 40000 and a picture due at 1000000, waking at 1070000 leaves the next due
    // at 1040000, so it follows at once to catch up. Waking at 1100000 is more than a period
    // behind that, so the next is due at 1140000 and the missed ones are skipped.
    if ((int64_t)(u64Now - u64Next) > (int64_t)u64Period) u64Next = u64Now + u64Period;  // behind: resync
    // The due time has already moved on, so this waits a period instead of spinning. The same
    // holds for each continue below.
    if (!view.bInput) continue;  // no signal: no pictures

    int w, h;
    AttrSize(view.stAttr, &w, &h);
    // Resizing loses the drawn background, so nBgDev is reset to have it drawn again.
    if (pic.nW != w || pic.nH != h) {
      pic.Resize(w, h);
      bg.Resize(w, h);
      nBgDev = -1;
    }
    // The background depends only on the input and its colour settings, so it is kept between
    // pictures and redrawn when one of these changes.
    if (nBgDev != view.scene.nViDev || nBgChn != view.scene.nViChn || bgAdj != view.scene.adj) {
      RenderBackground(&bg, view.scene.nViDev, view.scene.nViChn, view.scene.adj);
      nBgDev = view.scene.nViDev;
      nBgChn = view.scene.nViChn;
      bgAdj = view.scene.adj;
    }
    u64LastPts = u64Pts;
    // Drawn at its stamp: what a picture shows (the sweeping bar) tells its
    // capture time, late wake-up or not.
    RenderPicture(&pic, bg, u64Pts, nPictures++, view.scene);

    vPacks.clear();
    if (view.stAttr.enType == PT_H264) {
      const VENC_ATTR_H264_S& a = view.stAttr.stAttrH264e;
      H264Params par;
      par.nWidth = w;
      par.nHeight = h;
      par.nFps = nFps;
      par.nBitrateKbps = (int)a.u32Bitrate;
      par.bCbr = a.bCBR != HI_FALSE;
      par.nGop = (int)a.u32Gop;
      par.nMaxNalBytes = view.stNalu.bNaluSplitEnable ? (int)view.stNalu.u32NaluSize : 0;
      // A new size or NAL limit needs the encoder opened again, and the stream then starts over
      // with an IDR. Rate, bit rate, mode and GOP are changed in the running encoder without one.
      const H264Params& cur = enc.Params();
      if (!enc.IsOpen() || cur.nWidth != w || cur.nHeight != h ||
          cur.nMaxNalBytes != par.nMaxNalBytes) {
        if (!enc.Open(par)) {
          if (!bEncFailLogged) JournalEvent("VENC chn=%d openh264 init failed", c);
          bEncFailLogged = true;
          continue;
        }
        bNeedIdr = true;
      } else if (cur.nFps != par.nFps || cur.nBitrateKbps != par.nBitrateKbps ||
                 cur.bCbr != par.bCbr || cur.nGop != par.nGop) {
        enc.Retune(par);
      }
      bool bIdr = bNeedIdr;
      // Reading and clearing happen in one step, so a request that arrives after this counts for
      // the next picture instead of being lost.
      if (ch.bIdrReq.exchange(false)) bIdr = true;
      // The encoder is given the time in milliseconds.
      if (!enc.Encode(pic, u64Pts / 1000, bIdr, &vNals)) {
        if (!bEncFailLogged) JournalEvent("VENC chn=%d encode failed", c);
        bEncFailLogged = true;
        continue;
      }
      // The encoder can return nothing for a picture. Nothing is queued then, and bNeedIdr stays
      // set if it was.
      if (vNals.empty()) continue;
      bNeedIdr = false;
      for (const Nal& n : vNals) vPacks.push_back({n.p, n.n, n.nType});
    } else {
      ch.bIdrReq.store(false);  // every JPEG picture stands alone
      // MJPEG uses the quality steered below; a snapshot uses the fixed one its attributes chose.
      int q = view.stAttr.enType == PT_MJPEG
                  ? nMjpegQ
                  : kJpegQuality[std::min<HI_U32>(5, view.stAttr.stAttrJpeg.u32ImageQuality)];
      size_t nHdr = 0;
      if (!JpegEncode(pic, q, &vJpeg, &nHdr)) {
        if (!bEncFailLogged) JournalEvent("VENC chn=%d jpeg encode failed", c);
        bEncFailLogged = true;
        continue;
      }
      if (view.stAttr.enType == PT_MJPEG) {
        // Picture quality follows the target rate.
        double fTarget = view.stAttr.stAttrMjpeg.u32TargetBitrate * 1000.0 / 8.0 / nFps;
        // 4000 kbit/s at 25 fps allows 20000 bytes a picture. One of 50000 bytes has ratio 2.5 and
        // lowers the quality by 8 for the next picture; one of 15000 has ratio 0.75 and raises it
        // by 2. Between 0.8 and 1.1 it stays, so it does not swing back and forth.
        double fRatio = (double)vJpeg.size() / std::max(1.0, fTarget);
        if (fRatio > 2.0) nMjpegQ -= 8;
        else if (fRatio > 1.1) nMjpegQ -= 2;
        else if (fRatio < 0.8) nMjpegQ += 2;
        nMjpegQ = std::max(20, std::min(95, nMjpegQ));
        vPacks.push_back({vJpeg.data(), nHdr, JPEGE_PACK_HEADER});
        vPacks.push_back({vJpeg.data() + nHdr, vJpeg.size() - nHdr, JPEGE_PACK_ECS});
      } else {
        // Snapshot packs leave SOI and EOI to the caller.
        vPacks.push_back({vJpeg.data() + 2, nHdr - 2, JPEGE_PACK_HEADER});
        // Each marker is two bytes. For a picture of 30000 bytes with nHdr 600 the packs have 598
        // and 29398 bytes.
        vPacks.push_back({vJpeg.data() + nHdr, vJpeg.size() - nHdr - 2, JPEGE_PACK_ECS});
      }
    }

    bool bQueued;
    uint32_t nDropped;
    // Taken before the lock, so waiting for a reader to let go of g_mtxStream does not count as
    // encoding time.
    const uint64_t u64Encoded = NowUs();
    {
      std::lock_guard<std::mutex> lk(g_mtxStream);
      bQueued = StreamPush(ch.st, vPacks.data(), (int)vPacks.size(), u64Pts);
      nDropped = ch.st.nDropped;
      // Done under the same lock as the push, so the descriptor and the queue agree whenever
      // another thread looks.
      if (bQueued) StreamUpdateReady(c);
    }
    if (bQueued) {
      // Notified after the lock is dropped, so a woken reader can take it at once.
      g_cvStream.notify_all();
      FrameLog(c, u64Pts, u64Encoded, TotalBytes(vPacks), IsKeyPicture(view.stAttr.enType, vPacks));
    } else {
      // The reader lost a picture the next ones refer to: restart at an IDR.
      bNeedIdr = true;
      // The first drop a worker meets is logged, then one in a hundred: after a line at dropped=1
      // the next comes at 101. The count itself runs on over restarts of the worker.
      if (nDropsLogged == 0 || nDropped - nDropsLogged >= 100) {
        JournalEvent("VENC chn=%d picture dropped (ring full), dropped=%u", c, nDropped);
        nDropsLogged = nDropped;
      }
    }
  }
  JournalEvent("VENC chn=%d worker stopped after %u pictures", c, nPictures);
}

HI_S32 ChnCheck(VENC_CHN c) {
  if (c < 0 || c >= VENC_MAX_CHN_NUM) return HI_ERR_VENC_INVALID_CHNID;
  return HI_SUCCESS;
}

// A call on an existing channel: journal line, fault injection, number
// check, then fnBody(ch) under g_mtxApi gives the result.
template <typename F>
HI_S32 ChnCall(const char* pszName, VENC_CHN VeChn, F fnBody) {
  SimCall c(pszName);
  c.Arg("VeChn=%d", VeChn);
  int nCode;
  // An injected result comes before all checks and leaves the channel untouched.
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  // Held through fnBody, so control calls that change channels and groups run one at a time.
  std::lock_guard<std::mutex> lk(g_mtxApi);
  VencChnState& ch = g_aVenc[VeChn];
  if (!ch.bCreated) return c.Ret(HI_ERR_VENC_UNEXIST);
  return c.Ret(fnBody(ch));
}

// A call on a setting of an existing channel (its arguments already in c):
// fault injection, number and pointer checks, then fnBody(ch) under
// g_mtxApi and g_mtxScene gives the result.
template <typename T, typename F>
HI_S32 ChnSettingCall(SimCall& c, VENC_CHN VeChn, T* p, F fnBody) {
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  if (!p) return c.Ret(HI_ERR_VENC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Where both are needed, g_mtxApi is taken before g_mtxScene. Keep that order in new calls, or
  // two threads can block each other.
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  VencChnState& ch = g_aVenc[VeChn];
  if (!ch.bCreated) return c.Ret(HI_ERR_VENC_UNEXIST);
  return c.Ret(fnBody(ch));
}

// The Get of the channel setting ch.*pmSetting.
template <typename T>
HI_S32 ChnGet(const char* pszName, VENC_CHN VeChn, T* pOut, T VencChnState::*pmSetting,
              bool bH264Only) {
  SimCall c(pszName);
  c.Arg("VeChn=%d", VeChn);
  return ChnSettingCall(c, VeChn, pOut, [&](VencChnState& ch) -> HI_S32 {
    if (bH264Only && ch.stAttr.enType != PT_H264) return HI_ERR_VENC_NOT_SUPPORT;
    *pOut = ch.*pmSetting;
    return HI_SUCCESS;
  });
}

// The Set of the channel setting ch.*pmSetting: fnCheck(ch, new) gives the
// code that refuses it, or 0; the workers see the new one through
// g_nSceneGen.
template <typename T, typename F>
HI_S32 ChnSet(const char* pszName, VENC_CHN VeChn, const T* pIn, T VencChnState::*pmSetting,
              F fnCheck) {
  SimCall c(pszName);
  c.Arg("VeChn=%d", VeChn);
  if (pIn) ArgAttr(c, *pIn);
  return ChnSettingCall(c, VeChn, pIn, [&](VencChnState& ch) -> HI_S32 {
    // The check runs before anything is written, so a refused setting leaves the old one in force.
    HI_S32 nErr = fnCheck(ch, *pIn);
    if (nErr) return nErr;
    ch.*pmSetting = *pIn;
    // Raised while g_mtxScene is still held and after the write, so a worker that sees the new
    // number also copies the new setting.
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

// A call on an encoder group: journal line, fault injection, number check,
// then fnBody(g) under g_mtxApi gives the result.
template <typename F>
HI_S32 GrpCall(const char* pszName, VENC_GRP VeGroup, F fnBody) {
  SimCall c(pszName);
  c.Arg("VeGroup=%d", VeGroup);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return c.Ret(HI_ERR_VENC_INVALID_CHNID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Whether the group exists is left to fnBody, because CreateGroup comes through here too and
  // needs a slot that is still free.
  return c.Ret(fnBody(g_aGrp[VeGroup]));
}

}  // namespace

// Call it with g_mtxStream held after a change in which pictures wait: it sets the channel's
// descriptor to match and passes the news to the AVENC group, if the channel is in one. A release
// needs no call, as it frees only pictures already handed out.
void StreamUpdateReady(VENC_CHN c) {
  VencStream& s = g_aVenc[c].st;
  SetFdReady(s.fd, &s.bSignalled, StreamReady(s));
  if (s.nAvGrp >= 0) AvencUpdateReady(s.nAvGrp);
}

// Does nothing if no worker runs. Pictures already queued stay readable after the stop; the next
// start drops them.
void VencStopWorker(VENC_CHN c) {
  VencChnState& ch = g_aVenc[c];
  if (!ch.worker.Running()) return;
  ch.worker.Stop();
  // Cleared before the notify below, because the waiting condition in GetStream reads it.
  g_abActive[c] = false;
  ch.bRecv = false;
  g_cvStream.notify_all();
}

// Starting a channel that already runs is a success and keeps its queue. The caller checks that
// the channel exists and has a bound input.
HI_S32 VencStartRecv(VENC_CHN c) {
  VencChnState& ch = g_aVenc[c];
  if (ch.worker.Running()) return HI_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(g_mtxStream);
    // Done while no worker runs, so no fresh picture can be dropped by mistake.
    StreamDropUnhanded(ch.st);
    StreamUpdateReady(c);
  }
  // An old request is not needed any more, since an H.264 worker begins with an IDR anyway.
  ch.bIdrReq = false;
  g_abActive[c] = true;
  if (!ch.worker.Start([c] { VideoWorker(c); })) {
    g_abActive[c] = false;
    return HI_ERR_VENC_NOMEM;
  }
  ch.bRecv = true;
  return HI_SUCCESS;
}

// The order matters: the worker stops first, then its buffers, the queue and the descriptor go,
// and last the channel leaves its group. g_mtxStream is let go before g_mtxScene is taken.
static void VencFree(VENC_CHN c) {
  VencChnState& ch = g_aVenc[c];
  VencStopWorker(c);
  g_aWork[c].Release();
  {
    std::lock_guard<std::mutex> lk(g_mtxStream);
    if (ch.st.fd >= 0) close(ch.st.fd);
    ch.st.fd = -1;
    ch.st.bSignalled = false;
    // Pack addresses handed out earlier stop being valid here.
    std::vector<uint8_t>().swap(ch.st.vRing);
    ch.st.nWrite = ch.st.nUsed = 0;
    ch.st.nFirst = ch.st.nCount = ch.st.nHanded = 0;
    ch.st.nNextSeq = ch.st.nDropped = 0;
    ch.st.nAvGrp = -1;
    g_abStreamOpen[c] = false;
  }
  // Wakes readers in GetStream, which then find the stream closed and return HI_ERR_VENC_UNEXIST.
  g_cvStream.notify_all();
  std::lock_guard<std::mutex> lk(g_mtxScene);
  if (ch.nGrp >= 0 && ch.nGrp < VENC_MAX_GRP_NUM && g_aGrp[ch.nGrp].nChn == c)
    g_aGrp[ch.nGrp].nChn = -1;
  ch.nGrp = -1;
  ch.bCreated = false;
  ch.vOsd.clear();
  g_nSceneGen++;
}

// Channels go first because VencFree still looks at their groups. The lock is taken only after the
// loop, since VencFree locks g_mtxScene itself and a std::mutex cannot be locked twice by one
// thread.
void VencDestroyAll() {
  for (int c = 0; c < VENC_MAX_CHN_NUM; c++)
    if (g_aVenc[c].bCreated) VencFree(c);
  std::lock_guard<std::mutex> lk(g_mtxScene);
  for (VencGrpState& g : g_aGrp) g = VencGrpState();
  g_nSceneGen++;
}

}  // namespace mppsim

using namespace mppsim;

extern "C" {

HI_S32 HI_MPI_VENC_CreateGroup(VENC_GRP VeGroup) {
  return GrpCall("HI_MPI_VENC_CreateGroup", VeGroup, [](VencGrpState& g) -> HI_S32 {
    if (!g_sys.bSysInit) return HI_ERR_VENC_SYS_NOTREADY;
    std::lock_guard<std::mutex> lk(g_mtxScene);
    if (g.bCreated) return HI_ERR_VENC_EXIST;
    // Starts from a fresh state, so no binding of an earlier group is left over.
    g = VencGrpState();
    g.bCreated = true;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_DestroyGroup(VENC_GRP VeGroup) {
  return GrpCall("HI_MPI_VENC_DestroyGroup", VeGroup, [](VencGrpState& g) -> HI_S32 {
    std::lock_guard<std::mutex> lk(g_mtxScene);
    if (!g.bCreated) return HI_ERR_VENC_UNEXIST;
    // A registered channel blocks the destruction, a bound input does not: the reset below drops
    // the binding.
    if (g.nChn >= 0) return HI_ERR_VENC_NOT_PERM;
    g = VencGrpState();
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_BindInput(VENC_GRP VeGroup, VI_DEV ViDev, VI_CHN ViChn) {
  SimCall c("HI_MPI_VENC_BindInput");
  c.Arg("VeGroup=%d ViDev=%d ViChn=%d", VeGroup, ViDev, ViChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return c.Ret(HI_ERR_VENC_INVALID_CHNID);
  if (ViDev < 0 || ViDev >= VIU_MAX_DEV_NUM) return c.Ret(HI_ERR_VENC_INVALID_DEVID);
  if (ViChn < 0 || ViChn >= VIU_MAX_CHN_NUM_PER_DEV) return c.Ret(HI_ERR_VENC_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  VencGrpState& g = g_aGrp[VeGroup];
  if (!g.bCreated) return c.Ret(HI_ERR_VENC_UNEXIST);
  // A bound group must be unbound before it can take another input, even the same one.
  if (g.bBound) return c.Ret(HI_ERR_VENC_EXIST);
  g.bBound = true;
  g.nViDev = ViDev;
  g.nViChn = ViChn;
  g_nSceneGen++;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_UnbindInput(VENC_GRP VeGroup) {
  return GrpCall("HI_MPI_VENC_UnbindInput", VeGroup, [](VencGrpState& g) -> HI_S32 {
    std::lock_guard<std::mutex> lk(g_mtxScene);
    if (!g.bCreated || !g.bBound) return HI_ERR_VENC_UNEXIST;
    // A running worker is not stopped. It takes a new view without input and makes no pictures
    // until the group is bound again.
    g.bBound = false;
    g.nViDev = g.nViChn = -1;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr) {
  SimCall c("HI_MPI_VENC_CreateChn");
  c.Arg("VeChn=%d", VeChn);
  if (pstAttr) ArgAttr(c, *pstAttr);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  if (!pstAttr) return c.Ret(HI_ERR_VENC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_sys.bSysInit) return c.Ret(HI_ERR_VENC_SYS_NOTREADY);
  VencChnState& ch = g_aVenc[VeChn];
  if (ch.bCreated) return c.Ret(HI_ERR_VENC_EXIST);
  HI_S32 nErr = CheckAttr(*pstAttr);
  if (nErr) return c.Ret(nErr);
  // Got before the channel is changed, so a failure leaves nothing to undo. If the ring cannot be
  // allocated, the descriptor is closed again.
  int fd = NewEventFd();
  if (fd < 0) return c.Ret(HI_ERR_VENC_NOMEM);
  {
    std::lock_guard<std::mutex> lk2(g_mtxStream);
    // The exception is caught here because callers of this C interface expect an error code.
    try {
      ch.st.vRing.assign(AttrBufSize(*pstAttr), 0);
    } catch (...) {
      close(fd);
      return c.Ret(HI_ERR_VENC_NOMEM);
    }
    ch.st.fd = fd;
    ch.st.bSignalled = false;
    ch.st.nWrite = ch.st.nUsed = 0;
    ch.st.nFirst = ch.st.nCount = ch.st.nHanded = 0;
    ch.st.nNextSeq = ch.st.nDropped = 0;
    ch.st.nAvGrp = -1;
    // From here on the stream calls accept the channel; its queue is already complete and empty.
    g_abStreamOpen[VeChn] = true;
  }
  std::lock_guard<std::mutex> lk3(g_mtxScene);
  ch.stAttr = *pstAttr;
  // NAL splitting starts switched off.
  memset(&ch.stNalu, 0, sizeof ch.stNalu);
  ch.nGrp = -1;
  ch.vOsd.clear();
  ch.bCreated = true;
  g_nSceneGen++;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn) {
  return ChnCall("HI_MPI_VENC_DestroyChn", VeChn, [VeChn](VencChnState& ch) -> HI_S32 {
    // Leaving the group in turn requires that receiving has stopped, so the calls go in the order
    // stop, unregister, destroy.
    if (ch.nGrp >= 0) return HI_ERR_VENC_NOT_PERM;  // unregister first
    {
      std::lock_guard<std::mutex> lk(g_mtxStream);
      if (ch.st.nAvGrp >= 0) return HI_ERR_VENC_BUSY;  // still in an AVENC group
    }
    VencFree(VeChn);
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_RegisterChn(VENC_GRP VeGroup, VENC_CHN VeChn) {
  SimCall c("HI_MPI_VENC_RegisterChn");
  c.Arg("VeGroup=%d VeChn=%d", VeGroup, VeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return c.Ret(HI_ERR_VENC_INVALID_CHNID);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  VencGrpState& g = g_aGrp[VeGroup];
  VencChnState& ch = g_aVenc[VeChn];
  if (!g.bCreated || !ch.bCreated) return c.Ret(HI_ERR_VENC_UNEXIST);
  // The link is one to one: a group holds one channel and a channel belongs to one group. Both
  // sides are set and cleared together.
  if (g.nChn >= 0 || ch.nGrp >= 0) return c.Ret(HI_ERR_VENC_EXIST);
  g.nChn = VeChn;
  ch.nGrp = VeGroup;
  g_nSceneGen++;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_UnRegisterChn(VENC_CHN VeChn) {
  return ChnCall("HI_MPI_VENC_UnRegisterChn", VeChn, [](VencChnState& ch) -> HI_S32 {
    if (ch.bRecv) return HI_ERR_VENC_NOT_PERM;  // stop receiving first
    std::lock_guard<std::mutex> lk(g_mtxScene);
    if (ch.nGrp < 0) return HI_ERR_VENC_UNEXIST;
    g_aGrp[ch.nGrp].nChn = -1;
    ch.nGrp = -1;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_StartRecvPic(VENC_CHN VeChn) {
  return ChnCall("HI_MPI_VENC_StartRecvPic", VeChn, [VeChn](VencChnState& ch) -> HI_S32 {
    {
      // Held only for the check and released before VencStartRecv, which takes g_mtxStream.
      std::lock_guard<std::mutex> lk(g_mtxScene);
      if (ch.nGrp < 0 || !g_aGrp[ch.nGrp].bBound) return HI_ERR_VENC_NOT_PERM;
    }
    return VencStartRecv(VeChn);
  });
}

HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN VeChn) {
  return ChnCall("HI_MPI_VENC_StopRecvPic", VeChn, [VeChn](VencChnState&) -> HI_S32 {
    // Stopping a channel that is not receiving is also a success.
    VencStopWorker(VeChn);
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_SetChnAttr(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr) {
  return ChnSet("HI_MPI_VENC_SetChnAttr", VeChn, pstAttr, &VencChnState::stAttr,
                [](const VencChnState& ch, const VENC_CHN_ATTR_S& a) -> HI_S32 {
                  // Type, size and ring stay what the channel was made with.
                  int w0, h0, w1, h1;
                  AttrSize(ch.stAttr, &w0, &h0);
                  AttrSize(a, &w1, &h1);
                  // The ring is not allocated anew here, since readers may hold addresses in it.
                  // What may change is the rest, such as bit rate, frame rate or GOP, and a
                  // running worker picks it up at its next picture.
                  if (a.enType != ch.stAttr.enType || w0 != w1 || h0 != h1 ||
                      AttrBufSize(a) != AttrBufSize(ch.stAttr))
                    return HI_ERR_VENC_NOT_PERM;
                  return CheckAttr(a);
                });
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S* pstAttr) {
  return ChnGet("HI_MPI_VENC_GetChnAttr", VeChn, pstAttr, &VencChnState::stAttr, false);
}

HI_S32 HI_MPI_VENC_SetH264eNaluPara(VENC_CHN VeChn, const VENC_ATTR_H264_NALU_S* pstNalu) {
  return ChnSet("HI_MPI_VENC_SetH264eNaluPara", VeChn, pstNalu, &VencChnState::stNalu,
                [](const VencChnState& ch, const VENC_ATTR_H264_NALU_S& n) -> HI_S32 {
                  if (ch.stAttr.enType != PT_H264) return HI_ERR_VENC_NOT_SUPPORT;
                  // The size from 600 to 65535 matters only with splitting on; with it off, any
                  // size is stored and ignored.
                  if ((unsigned)n.bNaluSplitEnable > 1 ||
                      (n.bNaluSplitEnable && (n.u32NaluSize < 600 || n.u32NaluSize > 65535)))
                    return HI_ERR_VENC_ILLEGAL_PARAM;
                  return HI_SUCCESS;
                });
}

HI_S32 HI_MPI_VENC_GetH264eNaluPara(VENC_CHN VeChn, VENC_ATTR_H264_NALU_S* pstNalu) {
  return ChnGet("HI_MPI_VENC_GetH264eNaluPara", VeChn, pstNalu, &VencChnState::stNalu, true);
}

HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN VeChn) {
  return ChnCall("HI_MPI_VENC_RequestIDR", VeChn, [](VencChnState& ch) -> HI_S32 {
    // Only a flag, so several requests before the next picture give one IDR. On a JPEG channel it
    // has no effect, and a start of the worker clears it.
    ch.bIdrReq = true;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn) {
  SimCall c("HI_MPI_VENC_GetFd", true);
  c.Arg("VeChn=%d", VeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  std::lock_guard<std::mutex> lk(g_mtxStream);
  if (!g_abStreamOpen[VeChn]) return c.Ret(HI_ERR_VENC_UNEXIST);
  // The descriptor remains the channel's own and VencFree closes it.
  return c.RetFd(g_aVenc[VeChn].st.fd);
}

HI_S32 HI_MPI_VENC_Query(VENC_CHN VeChn, VENC_CHN_STAT_S* pstStat) {
  SimCall c("HI_MPI_VENC_Query", true);
  c.Arg("VeChn=%d", VeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  if (!pstStat) return c.Ret(HI_ERR_VENC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxStream);
  if (!g_abStreamOpen[VeChn]) return c.Ret(HI_ERR_VENC_UNEXIST);
  const VencStream& s = g_aVenc[VeChn].st;
  memset(pstStat, 0, sizeof *pstStat);
  // Counts only pictures not handed out: with nCount 5 and nHanded 2, u32LeftPics is 3.
  // u32CurPacks belongs to the oldest of them, the one GetStream gives next, so a caller can size
  // its pack array by it.
  for (int i = s.nHanded; i < s.nCount; i++) {
    const FrameSlot& f = s.aSlot[(s.nFirst + i) % VencStream::kSlots];
    pstStat->u32LeftPics++;
    pstStat->u32LeftStreamBytes += (HI_U32)f.nBytes;
    if (i == s.nHanded) pstStat->u32CurPacks = (HI_U32)f.vPacks.size();
  }
  pstStat->u32DroppedPics = s.nDropped;
  c.Arg("u32LeftPics=%u u32CurPacks=%u", pstStat->u32LeftPics, pstStat->u32CurPacks);
  return c.Ret(HI_SUCCESS);
}

// Hands out the oldest waiting picture, which keeps its place in the ring until ReleaseStream gets
// its u32Seq. Only g_mtxStream is used.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream, HI_S32 s32MilliSec) {
  SimCall c("HI_MPI_VENC_GetStream", true);
  c.Arg("VeChn=%d s32MilliSec=%d", VeChn, s32MilliSec);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  if (!pstStream) return c.Ret(HI_ERR_VENC_NULL_PTR);
  std::unique_lock<std::mutex> lk(g_mtxStream);
  if (!g_abStreamOpen[VeChn]) return c.Ret(HI_ERR_VENC_UNEXIST);
  VencStream& s = g_aVenc[VeChn].st;
  // The wait ends when the channel is destroyed or a picture is ready. A wait without limit also
  // ends when no worker runs, as no picture could come; one with a time limit waits on, since a
  // worker may be started meanwhile.
  auto pred = [&] {
    return !g_abStreamOpen[VeChn] || StreamReady(s) || (s32MilliSec < 0 && !g_abActive[VeChn]);
  };
  StreamWait(lk, s32MilliSec, pred);
  // Checked again because the channel may have been destroyed during the wait.
  if (!g_abStreamOpen[VeChn]) return c.Ret(HI_ERR_VENC_UNEXIST);
  if (!StreamReady(s)) return c.Ret(HI_ERR_VENC_BUF_EMPTY, HI_ERR_VENC_BUF_EMPTY);
  FrameSlot& f = StreamNext(s);
  if (pstStream->pstPack) {
    // Refused before StreamTake, so the picture stays first in line and can be fetched again with
    // a larger array.
    if (pstStream->u32PackCount < f.vPacks.size()) return c.Ret(HI_ERR_VENC_NOBUF);
    memcpy(pstStream->pstPack, f.vPacks.data(), f.vPacks.size() * sizeof(VENC_PACK_S));
  } else {
    // Without an array the caller gets the slot's own list, valid until the picture is released.
    // The pointer must be set back to null before the next call, or it is taken for the caller's
    // array.
    pstStream->pstPack = f.vPacks.data();
  }
  pstStream->u32PackCount = (HI_U32)f.vPacks.size();
  pstStream->u32Seq = f.nSeq;
  StreamTake(s);
  StreamUpdateReady(VeChn);
  c.Arg("u32Seq=%u u32PackCount=%u", f.nSeq, pstStream->u32PackCount);
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, const VENC_STREAM_S* pstStream) {
  SimCall c("HI_MPI_VENC_ReleaseStream", true);
  c.Arg("VeChn=%d", VeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ChnCheck(VeChn)) return c.Ret(ChnCheck(VeChn));
  if (!pstStream) return c.Ret(HI_ERR_VENC_NULL_PTR);
  c.Arg("u32Seq=%u", pstStream->u32Seq);
  std::lock_guard<std::mutex> lk(g_mtxStream);
  if (!g_abStreamOpen[VeChn]) return c.Ret(HI_ERR_VENC_UNEXIST);
  // Only the number identifies the picture; the packs in pstStream are not looked at. Pictures may
  // be released in any order.
  if (!StreamReleaseSeq(g_aVenc[VeChn].st, pstStream->u32Seq))
    return c.Ret(HI_ERR_VENC_ILLEGAL_PARAM);
  return c.Ret(HI_SUCCESS);
}

}  // extern "C"

namespace mppsim {

// For the AVENC group (caller holds g_mtxStream): hand out up to nMax
// ready pictures of channel c.
int VencTakeReady(VENC_CHN c, VENC_STREAM_S* pOut, int nMax) {
  // A closed or wrong channel counts as having nothing ready, not as an error.
  if (c < 0 || c >= VENC_MAX_CHN_NUM || !g_abStreamOpen[c]) return 0;
  VencStream& s = g_aVenc[c].st;
  int n = 0;
  while (n < nMax && StreamReady(s)) {
    FrameSlot& f = StreamTake(s);
    // The packs are not copied: pOut points into the slots, which hold until VencReleaseSeq is
    // called with the same number.
    pOut[n].pstPack = f.vPacks.data();
    pOut[n].u32PackCount = (HI_U32)f.vPacks.size();
    pOut[n].u32Seq = f.nSeq;
    n++;
  }
  // One update after the loop is enough, since the caller keeps the lock throughout.
  if (n) StreamUpdateReady(c);
  return n;
}

// Releases one picture by number (caller holds g_mtxStream); 1 found.
int VencReleaseSeq(VENC_CHN c, uint32_t nSeq) {
  if (c < 0 || c >= VENC_MAX_CHN_NUM || !g_abStreamOpen[c]) return 0;
  return StreamReleaseSeq(g_aVenc[c].st, nSeq);
}

// Takes no lock itself, so g_mtxStream must be held by the caller for the answer to stay true.
bool VencHasReady(VENC_CHN c) {
  return c >= 0 && c < VENC_MAX_CHN_NUM && g_abStreamOpen[c] && StreamReady(g_aVenc[c].st);
}


}  // namespace mppsim

namespace mppsim {
// Stores only the number, to which StreamUpdateReady then passes changes; below 0 means no group.
// While it is set, DestroyChn refuses the channel as busy.
void VencSetAvGroup(VENC_CHN c, int nGrp) {
  if (c >= 0 && c < VENC_MAX_CHN_NUM) g_aVenc[c].st.nAvGrp = nGrp;
}
}  // namespace mppsim
