// Shared state of the media platform simulator.
//
// Locks, always taken in this order:
//   g_mtxApi    serialises the control calls (create, bind, start, ...);
//               never held by worker threads, so a control call may join a
//               worker while holding it.
//   g_mtxScene  what the video workers read to draw a picture (input,
//               attributes, regions, OSD, grey); held only for short copies.
//   g_mtxStream the stream queues and their descriptors; g_cvStream wakes
//               readers waiting for output.
#ifndef MPP_SIM_STATE_H
#define MPP_SIM_STATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hi_mpp.h"
#include "picture.h"

namespace mppsim {

extern std::mutex g_mtxApi;
extern std::mutex g_mtxScene;
extern std::mutex g_mtxStream;
extern std::condition_variable g_cvStream;
// Raised (under g_mtxScene) on every change a video worker must see.
extern std::atomic<uint32_t> g_nSceneGen;

struct SysState {
  bool bVbConf = false;
  VB_CONF_S stVb{};
  bool bVbInit = false;
  bool bSysConf = false;
  MPP_SYS_CONF_S stSys{};
  bool bSysInit = false;
};
extern SysState g_sys;  // under g_mtxApi (bSysInit also read under g_mtxScene)

// A worker thread with its own wake-up, so that a stop ends its sleep at
// once. Started and stopped under g_mtxApi.
struct SimWorker {
  std::unique_ptr<std::thread> pThread;
  std::atomic<bool> bStop{false};
  std::mutex mtxWake;
  std::condition_variable cvWake;

  bool Running() const { return pThread != nullptr; }
  // 1 started; 0 no thread could be made.
  template <typename F>
  int Start(F fnRun) {
    bStop = false;
    try {
      pThread.reset(new std::thread(fnRun));
    } catch (...) {
      return 0;
    }
    return 1;
  }
  // For the worker: sleeps until u64DueUs (NowUs clock) or a stop; true
  // when asked to stop.
  bool SleepUntil(uint64_t u64DueUs) {
    std::unique_lock<std::mutex> lk(mtxWake);
    auto tp = std::chrono::steady_clock::time_point(std::chrono::microseconds(u64DueUs));
    cvWake.wait_until(lk, tp, [&] { return bStop.load(); });
    return bStop.load();
  }
  // Wakes the worker and joins it; nothing when none runs.
  void Stop() {
    if (!pThread) return;
    {
      std::lock_guard<std::mutex> lk(mtxWake);
      bStop = true;
    }
    cvWake.notify_all();
    pThread->join();
    pThread.reset();
  }
};

// The wait of the stream get calls on g_cvStream (lk holds g_mtxStream):
// up to s32MilliSec when positive, until fnReady when negative, not at all
// when 0.
template <typename F>
void StreamWait(std::unique_lock<std::mutex>& lk, HI_S32 s32MilliSec, F fnReady) {
  if (s32MilliSec > 0)
    g_cvStream.wait_for(lk, std::chrono::milliseconds(s32MilliSec), fnReady);
  else if (s32MilliSec < 0)
    g_cvStream.wait(lk, fnReady);
}

// ---- video input ----
struct ViChnState {
  bool bAttr = false;
  VI_CHN_ATTR_S stAttr{};
  bool bEnabled = false;
};
struct ViDevState {
  bool bPubAttr = false;
  VI_PUB_ATTR_S stPub{};
  bool bEnabled = false;
  ColorAdj adj;
  bool bColor = true;  // front-end colour mode
  ViChnState aChn[VIU_MAX_CHN_NUM_PER_DEV];
};
extern ViDevState g_aVi[VIU_MAX_DEV_NUM];  // under g_mtxScene

struct RegionState {
  bool bUsed = false;
  REGION_HANDLE hHandle = 0;
  COVER_ATTR_S stCover{};
  bool bShown = false;
};
extern RegionState g_aRegion[VPP_MAX_REGION_NUM];  // under g_mtxScene

// ---- video encoder groups and channels ----
struct VencGrpState {
  bool bCreated = false;
  bool bBound = false;
  VI_DEV nViDev = -1;
  VI_CHN nViChn = -1;
  VENC_CHN nChn = -1;  // registered channel
  VIDEO_PREPROC_CONF_S stVpp{};
};
extern VencGrpState g_aGrp[VENC_MAX_GRP_NUM];  // under g_mtxScene

struct FrameSlot {
  uint32_t nSeq = 0;
  uint64_t u64Pts = 0;
  size_t nOff = 0, nBytes = 0;
  bool bHanded = false, bReleased = false;
  std::vector<VENC_PACK_S> vPacks;
};

// The encoded output of one channel: a byte ring and a queue of pictures
// in it. Pictures handed out form the front of the queue.
struct VencStream {
  std::vector<uint8_t> vRing;
  size_t nWrite = 0, nUsed = 0;
  static const int kSlots = 64;
  FrameSlot aSlot[kSlots];
  int nFirst = 0, nCount = 0, nHanded = 0;
  uint32_t nNextSeq = 0;
  uint32_t nDropped = 0;
  int fd = -1;  // eventfd, readable while a picture is ready
  bool bSignalled = false;
  int nAvGrp = -1;
};

struct VencChnState {
  bool bCreated = false;
  VENC_CHN_ATTR_S stAttr{};
  VENC_ATTR_H264_NALU_S stNalu{};
  VENC_GRP nGrp = -1;            // under g_mtxScene
  bool bRecv = false;            // under g_mtxApi
  SimWorker worker;
  std::atomic<bool> bIdrReq{false};
  VencStream st;                 // under g_mtxStream
  std::vector<OsdDraw> vOsd;     // under g_mtxScene, set by the OSD library
};
extern VencChnState g_aVenc[VENC_MAX_CHN_NUM];

// ---- audio ----
struct AudioDevState {
  bool bPubAttr = false;
  AIO_ATTR_S stAttr{};
  bool bEnabled = false;
  bool abChn[AIO_MAX_CHN_NUM] = {};
};
extern AudioDevState g_aAi[AIO_MAX_DEV_NUM];  // under g_mtxApi
extern AudioDevState g_aAo[AIO_MAX_DEV_NUM];  // under g_mtxApi

// ---- helpers shared by the modules (callers hold g_mtxApi) ----
void VencStopWorker(VENC_CHN c);             // joins; keeps queued pictures
HI_S32 VencStartRecv(VENC_CHN c);            // as HI_MPI_VENC_StartRecvPic
void VencDestroyAll();
void AudioDestroyAll();
void AvencDestroyAll();
void RegionDestroyAll();
// Recomputes the readiness of channel c's descriptor and of its AVENC
// group (caller holds g_mtxStream).
void StreamUpdateReady(VENC_CHN c);
void AvencUpdateReady(int nGrp);  // caller holds g_mtxStream
bool AencHasReady(int nAeChn);    // caller holds g_mtxStream

void SetFdReady(int fd, bool* pbSignalled, bool bReady);
int NewEventFd();

}  // namespace mppsim

#endif

namespace mppsim {
// Video stream access for the AVENC group (caller holds g_mtxStream).
int VencTakeReady(VENC_CHN c, VENC_STREAM_S* pOut, int nMax);
int VencReleaseSeq(VENC_CHN c, uint32_t nSeq);
bool VencHasReady(VENC_CHN c);
void VencSetAvGroup(VENC_CHN c, int nGrp);  // caller holds g_mtxStream
// Audio stream access for the AVENC group.
bool AencExists(int nAeChn);                        // caller holds g_mtxApi
HI_S32 AencStart(int nAeChn, int nAiDev, int nAiChn);  // caller holds g_mtxApi
void AencStop(int nAeChn);                          // caller holds g_mtxApi
void AencSetAvGroup(int nAeChn, int nGrp);          // caller holds g_mtxStream
int AencTakeReady(int nAeChn, AUDIO_STREAM_S* pOut, int nMax);  // g_mtxStream
int AencReleaseSeq(int nAeChn, uint32_t nSeq);                  // g_mtxStream
bool AiChnOn(int nAiDev, int nAiChn);               // caller holds g_mtxApi
}  // namespace mppsim
