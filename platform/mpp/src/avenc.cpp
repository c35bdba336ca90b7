// Simulated audio/video encoder group: one video and one audio encoder
// channel handed out together.
#include <unistd.h>

#include <cstring>

#include "hi_mpp.h"
#include "sim_journal.h"
#include "sim_state.h"

namespace mppsim {

namespace {

// One slot of the group table; its index is the group number handed to callers. Everything except
// the two commented flags is written under g_mtxStream. bStarted is also changed only with
// g_mtxApi held, so holding either mutex is enough to read it. A member channel of -1 means the
// group lacks that half. The aHeld arrays keep the sequence numbers of frames lent out by
// GetStream, and only the first nHeldVideo or nHeldAudio entries are meaningful.
struct AvGrpState {
  bool bCreated = false;  // under g_mtxApi and g_mtxStream
  AUDIO_DEV nAiDev = -1;
  AI_CHN nAiChn = -1;
  VENC_CHN nVeChn = -1;
  AENC_CHN nAeChn = -1;
  bool bStarted = false;  // under g_mtxStream
  AVENC_KIND_E enKind = AVENC_KIND_AV;
  int fd = -1;
  bool bSignalled = false;
  bool bHeld = false;
  uint32_t nHeldVideo = 0, nHeldAudio = 0;
  uint32_t aHeldVideo[AVENC_MAX_VIDEO_FRAMES];
  uint32_t aHeldAudio[AVENC_MAX_AUDIO_FRAMES];
};
AvGrpState g_aAv[AVENC_MAX_GRP_NUM];

// A half counts only if the group owns the channel and the current kind includes it. A group with
// nVeChn 2 started as AVENC_KIND_AUDIO has no video here, so frames on channel 2 neither signal
// the group nor get taken.
bool HasVideo(const AvGrpState& g) { return g.enKind != AVENC_KIND_AUDIO && g.nVeChn >= 0; }
bool HasAudio(const AvGrpState& g) { return g.enKind != AVENC_KIND_VIDEO && g.nAeChn >= 0; }

// One ready half is enough, so a stream may carry video without audio or the reverse. Call with
// g_mtxStream held.
bool GroupReady(const AvGrpState& g) {
  if (!g.bCreated || !g.bStarted) return false;
  return (HasVideo(g) && VencHasReady(g.nVeChn)) || (HasAudio(g) && AencHasReady(g.nAeChn));
}

// Caller holds g_mtxApi.
void GroupStop(int n) {
  // The encoders are stopped before g_mtxStream is taken. Frames lent to the caller stay held, so
  // ReleaseStream still works after a stop.
  AvGrpState& g = g_aAv[n];
  if (g.nVeChn >= 0) VencStopWorker(g.nVeChn);
  if (g.nAeChn >= 0) AencStop(g.nAeChn);
  std::lock_guard<std::mutex> lk(g_mtxStream);
  g.bStarted = false;
  AvencUpdateReady(n);
}

// Needs g_mtxStream, and must run while nVeChn and nAeChn are still set, since the frames are
// returned by channel and sequence number. An absent half has a count of 0, so its loop never
// touches channel -1.
void GroupReleaseHeld(AvGrpState& g) {
  for (uint32_t i = 0; i < g.nHeldVideo; i++) VencReleaseSeq(g.nVeChn, g.aHeldVideo[i]);
  for (uint32_t i = 0; i < g.nHeldAudio; i++) AencReleaseSeq(g.nAeChn, g.aHeldAudio[i]);
  g.nHeldVideo = g.nHeldAudio = 0;
  g.bHeld = false;
}

// Caller holds g_mtxApi.
void GroupDestroy(int n) {
  // This comes first because GroupStop takes g_mtxStream itself, and it refreshes the descriptor,
  // which must still be open.
  GroupStop(n);
  AvGrpState& g = g_aAv[n];
  {
    std::lock_guard<std::mutex> lk(g_mtxStream);
    if (g.bHeld) GroupReleaseHeld(g);
    if (g.nVeChn >= 0) VencSetAvGroup(g.nVeChn, -1);
    if (g.nAeChn >= 0) AencSetAvGroup(g.nAeChn, -1);
    if (g.fd >= 0) close(g.fd);
    // The reset wipes the channel numbers and the fd, so the release, detach and close steps above
    // have to precede it.
    g = AvGrpState();
  }
  // Wakes threads blocked in GetStream; they see bCreated false and return HI_ERR_AVENC_UNEXIST.
  g_cvStream.notify_all();
}

HI_S32 GrpCheck(AVENC_GRP n) {
  return n < 0 || n >= AVENC_MAX_GRP_NUM ? HI_ERR_AVENC_INVALID_CHNID : HI_SUCCESS;
}

// A call that does fnAction(AvGroup) to an existing group under g_mtxApi,
// journalled, after fault injection and the number check.
HI_S32 GrpCall(const char* pszName, AVENC_GRP AvGroup, void (*fnAction)(int nGrp)) {
  SimCall c(pszName);
  c.Arg("AvGroup=%d", AvGroup);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (GrpCheck(AvGroup)) return c.Ret(GrpCheck(AvGroup));
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_aAv[AvGroup].bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  // Runs with g_mtxApi held but not g_mtxStream, which the actions lock themselves; std::mutex is
  // not recursive.
  fnAction(AvGroup);
  return c.Ret(HI_SUCCESS);
}

}  // namespace

// Recomputes readiness from scratch, so call it with g_mtxStream held after any change to the
// started flag, the kind or the available frames. Numbers outside the table, such as the -1 given
// to a channel leaving its group, are ignored.
void AvencUpdateReady(int n) {
  if (n < 0 || n >= AVENC_MAX_GRP_NUM) return;
  AvGrpState& g = g_aAv[n];
  SetFdReady(g.fd, &g.bSignalled, GroupReady(g));
}

// Takes no lock; the caller must hold g_mtxApi, as GroupDestroy requires.
void AvencDestroyAll() {
  for (int n = 0; n < AVENC_MAX_GRP_NUM; n++)
    if (g_aAv[n].bCreated) GroupDestroy(n);
}

}  // namespace mppsim

using namespace mppsim;

extern "C" {

HI_S32 HI_MPI_AVENC_CreateGroup(AUDIO_DEV AiDev, AI_CHN AiChn, VENC_CHN VeChn, AENC_CHN AeChn,
                                AVENC_GRP* pAvGroup) {
  SimCall c("HI_MPI_AVENC_CreateGroup");
  c.Arg("AiDev=%d AiChn=%d VeChn=%d AeChn=%d", AiDev, AiChn, VeChn, AeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pAvGroup) return c.Ret(HI_ERR_AVENC_NULL_PTR);
  const bool bAudio = AeChn >= 0;
  // -1 is allowed and means no such member. VeChn=0 with AeChn=-1 makes a video-only group whose
  // AiDev and AiChn are not checked and are stored as -1; -1 for both is refused next.
  if (VeChn < -1 || VeChn >= VENC_MAX_CHN_NUM || AeChn < -1 || AeChn >= AENC_MAX_CHN_NUM)
    return c.Ret(HI_ERR_AVENC_INVALID_CHNID);
  if (VeChn < 0 && !bAudio) return c.Ret(HI_ERR_AVENC_ILLEGAL_PARAM);
  if (bAudio && (AiDev < 0 || AiDev >= AIO_MAX_DEV_NUM || AiChn < 0 || AiChn >= AIO_MAX_CHN_NUM))
    return c.Ret(HI_ERR_AVENC_INVALID_DEVID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_sys.bSysInit) return c.Ret(HI_ERR_AVENC_SYS_NOTREADY);
  if (VeChn >= 0 && !g_aVenc[VeChn].bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  if (bAudio && !AencExists(AeChn)) return c.Ret(HI_ERR_AVENC_UNEXIST);
  std::lock_guard<std::mutex> lk2(g_mtxStream);
  // A channel may belong to one group at a time. Video membership is read from the channel's own
  // state, audio membership by scanning the table.
  if ((VeChn >= 0 && g_aVenc[VeChn].st.nAvGrp >= 0)) return c.Ret(HI_ERR_AVENC_BUSY);
  for (const AvGrpState& g : g_aAv)
    if (g.bCreated && bAudio && g.nAeChn == AeChn) return c.Ret(HI_ERR_AVENC_BUSY);
  for (int n = 0; n < AVENC_MAX_GRP_NUM; n++) {
    AvGrpState& g = g_aAv[n];
    if (g.bCreated) continue;
    // The descriptor is made before the slot is touched, so a failure leaves the slot free.
    int fd = NewEventFd();
    if (fd < 0) return c.Ret(HI_ERR_AVENC_NOMEM);
    g = AvGrpState();
    g.bCreated = true;
    g.nAiDev = bAudio ? AiDev : -1;
    g.nAiChn = bAudio ? AiChn : -1;
    g.nVeChn = VeChn;
    g.nAeChn = bAudio ? AeChn : -1;
    g.fd = fd;
    if (VeChn >= 0) VencSetAvGroup(VeChn, n);
    if (bAudio) AencSetAvGroup(AeChn, n);
    *pAvGroup = n;
    c.Arg("AvGroup=%d", n);
    return c.Ret(HI_SUCCESS);
  }
  return c.Ret(HI_ERR_AVENC_NOBUF);
}

HI_S32 HI_MPI_AVENC_DestroyGroup(AVENC_GRP AvGroup) {
  return GrpCall("HI_MPI_AVENC_DestroyGroup", AvGroup, GroupDestroy);
}

HI_S32 HI_MPI_AVENC_Start(AVENC_GRP AvGroup, AVENC_KIND_E enKind) {
  SimCall c("HI_MPI_AVENC_Start");
  c.Arg("AvGroup=%d enKind=%d", AvGroup, enKind);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (GrpCheck(AvGroup)) return c.Ret(GrpCheck(AvGroup));
  if ((unsigned)enKind > AVENC_KIND_VIDEO) return c.Ret(HI_ERR_AVENC_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AvGrpState& g = g_aAv[AvGroup];
  if (!g.bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  const bool bVideo = enKind != AVENC_KIND_AUDIO, bAudio = enKind != AVENC_KIND_VIDEO;
  if ((bVideo && g.nVeChn < 0) || (bAudio && g.nAeChn < 0))
    return c.Ret(HI_ERR_AVENC_ILLEGAL_PARAM);  // the kind names a member the group lacks
  {
    std::lock_guard<std::mutex> lk2(g_mtxStream);
    // Starting again with the same kind succeeds without disturbing the encoders.
    if (g.bStarted && g.enKind == enKind) return c.Ret(HI_SUCCESS);
  }
  // A change of kind is a full stop and restart: going from AV to video stops both encoders, then
  // starts only video. If a later check fails, the group stays stopped. The stream lock was
  // dropped above because GroupStop takes it.
  if (g.bStarted) GroupStop(AvGroup);
  if (bVideo) {
    std::lock_guard<std::mutex> lk2(g_mtxScene);
    VENC_GRP nGrp = g_aVenc[g.nVeChn].nGrp;
    if (nGrp < 0 || !g_aGrp[nGrp].bBound) return c.Ret(HI_ERR_AVENC_NOT_PERM);
  }
  if (bAudio && !AiChnOn(g.nAiDev, g.nAiChn)) return c.Ret(HI_ERR_AVENC_NOT_PERM);
  if (bVideo) {
    HI_S32 nErr = VencStartRecv(g.nVeChn);
    if (nErr) return c.Ret(nErr);
  }
  if (bAudio) {
    HI_S32 nErr = AencStart(g.nAeChn, g.nAiDev, g.nAiChn);
    if (nErr) {
      // Undoes the video start, so a failed call leaves neither half running.
      if (bVideo) VencStopWorker(g.nVeChn);
      return c.Ret(nErr);
    }
  }
  std::lock_guard<std::mutex> lk2(g_mtxStream);
  // The kind must be set before AvencUpdateReady, which uses it to choose the channels to look at.
  g.enKind = enKind;
  g.bStarted = true;
  AvencUpdateReady(AvGroup);
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_AVENC_Stop(AVENC_GRP AvGroup) {
  return GrpCall("HI_MPI_AVENC_Stop", AvGroup, [](int n) {
    GroupStop(n);
    // Ends waits in GetStream, which then return HI_ERR_AVENC_BUF_EMPTY.
    g_cvStream.notify_all();
  });
}

HI_S32 HI_MPI_AVENC_GetFd(AVENC_GRP AvGroup) {
  SimCall c("HI_MPI_AVENC_GetFd", true);
  c.Arg("AvGroup=%d", AvGroup);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (GrpCheck(AvGroup)) return c.Ret(GrpCheck(AvGroup));
  std::lock_guard<std::mutex> lk(g_mtxStream);
  if (!g_aAv[AvGroup].bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  // The group keeps ownership of the descriptor and closes it when destroyed.
  return c.RetFd(g_aAv[AvGroup].fd);
}

HI_S32 HI_MPI_AVENC_GetStream(AVENC_GRP AvGroup, AVENC_STREAM_S* pstStream, HI_S32 s32MilliSec) {
  SimCall c("HI_MPI_AVENC_GetStream", true);
  c.Arg("AvGroup=%d s32MilliSec=%d", AvGroup, s32MilliSec);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (GrpCheck(AvGroup)) return c.Ret(GrpCheck(AvGroup));
  if (!pstStream) return c.Ret(HI_ERR_AVENC_NULL_PTR);
  std::unique_lock<std::mutex> lk(g_mtxStream);
  AvGrpState& g = g_aAv[AvGroup];
  if (!g.bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  // Only one stream may be out per group; ReleaseStream must come before the next GetStream.
  if (g.bHeld) return c.Ret(HI_ERR_AVENC_BUSY);
  // Destroying or stopping the group ends the wait too, so the state is checked again afterwards.
  auto pred = [&] { return !g.bCreated || !g.bStarted || GroupReady(g); };
  StreamWait(lk, s32MilliSec, pred);
  if (!g.bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  if (g.bHeld) return c.Ret(HI_ERR_AVENC_BUSY);  // another thread got it meanwhile
  // Zeroing also sets the frame count of a half that is not taken to 0, which the held counts
  // below rely on.
  memset(pstStream, 0, sizeof *pstStream);
  if (!GroupReady(g)) return c.Ret(HI_ERR_AVENC_BUF_EMPTY, HI_ERR_AVENC_BUF_EMPTY);
  if (HasVideo(g))
    pstStream->u32VideoFrames =
        (HI_U32)VencTakeReady(g.nVeChn, pstStream->astVideo, AVENC_MAX_VIDEO_FRAMES);
  if (HasAudio(g))
    pstStream->u32AudioFrames =
        (HI_U32)AencTakeReady(g.nAeChn, pstStream->astAudio, AVENC_MAX_AUDIO_FRAMES);
  g.nHeldVideo = pstStream->u32VideoFrames;
  // The sequence numbers are copied so that release works from the group's own record, not from
  // the caller's structure.
  for (HI_U32 i = 0; i < g.nHeldVideo; i++) g.aHeldVideo[i] = pstStream->astVideo[i].u32Seq;
  g.nHeldAudio = pstStream->u32AudioFrames;
  for (HI_U32 i = 0; i < g.nHeldAudio; i++) g.aHeldAudio[i] = pstStream->astAudio[i].u32Seq;
  g.bHeld = true;
  AvencUpdateReady(AvGroup);
  c.Arg("u32VideoFrames=%u u32AudioFrames=%u", pstStream->u32VideoFrames,
        pstStream->u32AudioFrames);
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_AVENC_ReleaseStream(AVENC_GRP AvGroup, const AVENC_STREAM_S* pstStream) {
  SimCall c("HI_MPI_AVENC_ReleaseStream", true);
  c.Arg("AvGroup=%d", AvGroup);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (GrpCheck(AvGroup)) return c.Ret(GrpCheck(AvGroup));
  if (!pstStream) return c.Ret(HI_ERR_AVENC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxStream);
  AvGrpState& g = g_aAv[AvGroup];
  if (!g.bCreated) return c.Ret(HI_ERR_AVENC_UNEXIST);
  if (!g.bHeld) return c.Ret(HI_ERR_AVENC_NOT_PERM);
  // Gives back the whole recorded set at once; pstStream is only checked for null.
  GroupReleaseHeld(g);
  AvencUpdateReady(AvGroup);
  return c.Ret(HI_SUCCESS);
}

}  // extern "C"
