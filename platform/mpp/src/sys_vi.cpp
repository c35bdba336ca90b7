// Simulated system, video buffers, video input and pre-processing regions.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hi_mpp.h"
#include "mpp_sim.h"
#include "sim_journal.h"
#include "sim_state.h"

namespace mppsim {

// Holds the simulator's shared locks and tables and carries out the system, buffer, input and
// region calls as changes to them. Apart from GetCurPts and the MppSim hooks, a call first lets an
// injected fault end it, then validates, then works under g_mtxApi, adding g_mtxScene for what the
// video workers read. VB_SetConf and VB_Init, as well as SYS_SetConf, must precede SYS_Init; an
// input then needs SetPubAttr before Enable, and both Enable and SetChnAttr before EnableChn.
// Changes that show in a picture raise g_nSceneGen, and SYS_Exit takes everything down again.
std::mutex g_mtxApi;
std::mutex g_mtxScene;
std::mutex g_mtxStream;
std::condition_variable g_cvStream;
std::atomic<uint32_t> g_nSceneGen{1};
SysState g_sys;
ViDevState g_aVi[VIU_MAX_DEV_NUM];
RegionState g_aRegion[VPP_MAX_REGION_NUM];

namespace {
// Next handle to give out, used under both locks. It is never 0, which the region calls treat as
// matching nothing.
REGION_HANDLE g_hNextRegion = 1;
}

// Non-blocking matters to SetFdReady: its draining read would otherwise hang on a counter that is
// already 0.
int NewEventFd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// *pbSignalled mirrors the descriptor, and only a change of state touches it. The counter
// therefore stays at 0 or 1 however often a ready state is reported, and one read clears it.
// Callers must serialise calls on the same descriptor, or flag and counter drift apart.
void SetFdReady(int fd, bool* pbSignalled, bool bReady) {
  if (fd < 0 || bReady == *pbSignalled) return;
  if (bReady) {
    uint64_t v = 1;
    // The flag follows only a complete write; after a failed one it stays false, so the next
    // report of readiness tries again.
    if (write(fd, &v, sizeof v) == (ssize_t)sizeof v) *pbSignalled = true;
  } else {
    uint64_t v;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
    *pbSignalled = false;
  }
}

// Locks g_mtxScene itself, so the caller must not hold it. The handle counter is not reset, which
// keeps a handle from before the teardown from matching a region created soon after it.
void RegionDestroyAll() {
  std::lock_guard<std::mutex> lk(g_mtxScene);
  for (RegionState& r : g_aRegion) r = RegionState();
  g_nSceneGen++;
}

}  // namespace mppsim

using namespace mppsim;

namespace {

// bSysInit is written with both g_mtxApi and g_mtxScene held, so holding either one is enough to
// call this.
bool SysReady() { return g_sys.bSysInit; }

// Largest block of the configured pools that has blocks at all.
HI_U32 LargestVbBlock() {
  // Stays 0 when no pool has blocks, and then no channel can be enabled. A pool with a block size
  // but a count of 0 is ignored.
  HI_U32 n = 0;
  for (const auto& p : g_sys.stVb.astCommPool)
    if (p.u32BlkCnt > 0 && p.u32BlkSize > n) n = p.u32BlkSize;
  return n;
}

// The Get of a configuration (g_sys.*pmConf), once *pmSet says it was set.
template <typename T>
HI_S32 ConfGet(const char* pszName, T* pOut, bool SysState::*pmSet, T SysState::*pmConf,
               HI_S32 nNullPtr, HI_S32 nNotConfig) {
  SimCall c(pszName);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pOut) return c.Ret(nNullPtr);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Neither Exit call clears these flags, so a configuration can still be read after a shutdown.
  if (!(g_sys.*pmSet)) return c.Ret(nNotConfig);
  *pOut = g_sys.*pmConf;
  return c.Ret(HI_SUCCESS);
}

// A call on video input device ViDev (its arguments already in c): fault
// injection, number check, then fnBody(dev) under g_mtxApi and g_mtxScene
// gives the result.
template <typename F>
HI_S32 ViCall(SimCall& c, VI_DEV ViDev, F fnBody) {
  int nCode;
  // An injected fault comes before the number check, so it also applies to a call with a bad
  // device number.
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (ViDev < 0 || ViDev >= VIU_MAX_DEV_NUM) return c.Ret(HI_ERR_VI_INVALID_DEVID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  // The journal line is written while both locks are still held, so the lines appear in the order
  // in which the changes took effect.
  return c.Ret(fnBody(g_aVi[ViDev]));
}

// The same on channel ViChn of the device: fnBody(dev, chn).
template <typename F>
HI_S32 ViChnCall(SimCall& c, VI_DEV ViDev, VI_CHN ViChn, F fnBody) {
  // The body returns plain codes and leaves c.Ret to ViCall; calling it here as well would journal
  // the call twice. The device number is checked before the channel number.
  return ViCall(c, ViDev, [&](ViDevState& d) -> HI_S32 {
    if (ViChn < 0 || ViChn >= VIU_MAX_CHN_NUM_PER_DEV) return HI_ERR_VI_INVALID_CHNID;
    return fnBody(d, d.aChn[ViChn]);
  });
}

// A call on the pre-processing of encoder group VeGroup (its arguments
// already in c): fault injection, number check, then fnBody(group) under
// g_mtxApi and g_mtxScene gives the result.
template <typename F>
HI_S32 VppCall(SimCall& c, VENC_GRP VeGroup, F fnBody) {
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return c.Ret(HI_ERR_VPP_INVALID_CHNID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  // The number check only proves that the slot exists. Whether the group was created is left to
  // fnBody, which runs with the locks held.
  return c.Ret(fnBody(g_aGrp[VeGroup]));
}

}  // namespace

extern "C" {

// ---- SYS -------------------------------------------------------------------

HI_S32 HI_MPI_SYS_GetVersion(MPP_VERSION_S* pstVersion) {
  SimCall c("HI_MPI_SYS_GetVersion");
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pstVersion) return c.Ret(HI_ERR_SYS_NULL_PTR);
  snprintf(pstVersion->aVersion, sizeof pstVersion->aVersion,
           "HI_VERSION=MPP_SIM_PC 1.0.0 (openh264, libjpeg, opencore-amrnb)");
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pstSysConf) {
  SimCall c("HI_MPI_SYS_SetConf");
  // Arguments are recorded before any check, so refused and injected calls show them too. A null
  // pointer shows as a line without arguments.
  if (pstSysConf) c.Arg("u32AlignWidth=%u", pstSysConf->u32AlignWidth);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pstSysConf) return c.Ret(HI_ERR_SYS_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // The alignment is fixed while the system runs; it can be changed again after HI_MPI_SYS_Exit.
  if (g_sys.bSysInit) return c.Ret(HI_ERR_SYS_BUSY);
  HI_U32 a = pstSysConf->u32AlignWidth;
  if (a != 16 && a != 32 && a != 64) return c.Ret(HI_ERR_SYS_ILLEGAL_PARAM);
  g_sys.stSys = *pstSysConf;
  g_sys.bSysConf = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S* pstSysConf) {
  return ConfGet("HI_MPI_SYS_GetConf", pstSysConf, &SysState::bSysConf, &SysState::stSys,
                 HI_ERR_SYS_NULL_PTR, HI_ERR_SYS_NOT_CONFIG);
}

HI_S32 HI_MPI_SYS_Init(HI_VOID) {
  SimCall c("HI_MPI_SYS_Init");
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // A repeated init succeeds without checking anything again.
  if (g_sys.bSysInit) return c.Ret(HI_SUCCESS);
  if (!g_sys.bVbInit) return c.Ret(HI_ERR_SYS_SYS_NOTREADY);
  if (!g_sys.bSysConf) return c.Ret(HI_ERR_SYS_NOT_CONFIG);
  // The flag is also read under g_mtxScene alone, so g_mtxApi by itself would not protect this
  // write.
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  g_sys.bSysInit = true;
  return c.Ret(HI_SUCCESS);
}

// Does not ask whether the system was up, so a second call succeeds as well. The video buffers
// stay initialised and configured, so HI_MPI_SYS_Init can follow directly.
HI_S32 HI_MPI_SYS_Exit(HI_VOID) {
  SimCall c("HI_MPI_SYS_Exit");
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Tear down everything, like unloading the platform would.
  AvencDestroyAll();
  // The AVENC groups take from the video and audio streams, so they go before both. g_mtxScene
  // must stay free across these calls: RegionDestroyAll locks it itself, and a worker being joined
  // may be waiting for it.
  VencDestroyAll();
  AudioDestroyAll();
  RegionDestroyAll();
  {
    std::lock_guard<std::mutex> lk2(g_mtxScene);
    for (ViDevState& d : g_aVi) {
      ColorAdj adj = d.adj;
      bool bColor = d.bColor;
      // Resets the device with all its channels, so attributes must be set again after the next
      // init. Only the colour controls and colour mode are carried over.
      d = ViDevState();
      d.adj = adj;  // the front end keeps its settings
      d.bColor = bColor;
    }
    g_sys.bSysInit = false;
    g_nSceneGen++;
  }
  return c.Ret(HI_SUCCESS);
}

// Not journalled and not open to fault injection, and it works before the system is initialised.
HI_S32 HI_MPI_SYS_GetCurPts(HI_U64* pu64CurPts) {
  if (!pu64CurPts) return HI_ERR_SYS_NULL_PTR;
  *pu64CurPts = NowUs();
  return HI_SUCCESS;
}

// ---- VB --------------------------------------------------------------------

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstConf) {
  SimCall c("HI_MPI_VB_SetConf");
  if (pstConf) {
    c.Arg("u32MaxPoolCnt=%u", pstConf->u32MaxPoolCnt);
    // Only pools with a size or a count are listed, which keeps the line short and shows the index
    // each one sits at.
    for (int i = 0; i < VB_MAX_COMM_POOLS; i++)
      if (pstConf->astCommPool[i].u32BlkSize || pstConf->astCommPool[i].u32BlkCnt)
        c.Arg("astCommPool[%d]=%ux%u", i, pstConf->astCommPool[i].u32BlkSize,
              pstConf->astCommPool[i].u32BlkCnt);
  }
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pstConf) return c.Ret(HI_ERR_VB_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Pools cannot change between VB_Init and VB_Exit, since HI_MPI_VI_EnableChn relies on their
  // block sizes.
  if (g_sys.bVbInit) return c.Ret(HI_ERR_VB_BUSY);
  if (pstConf->u32MaxPoolCnt < 1 || pstConf->u32MaxPoolCnt > VB_MAX_POOL_CNT)
    return c.Ret(HI_ERR_VB_ILLEGAL_PARAM);
  uint64_t nTotal = 0;
  for (const auto& p : pstConf->astCommPool) {
    // These limits also bound the sum below: one pool can reach 64 MiB times 1024, or 2^36 bytes,
    // which is why the product is taken in 64 bits.
    if (p.u32BlkSize > (64u << 20) || p.u32BlkCnt > 1024) return c.Ret(HI_ERR_VB_ILLEGAL_PARAM);
    nTotal += (uint64_t)p.u32BlkSize * p.u32BlkCnt;
  }
  // 16 blocks of 64 MiB make exactly 1 GiB and pass; a 17th gives HI_ERR_VB_NOMEM.
  if (nTotal > (1ull << 30)) return c.Ret(HI_ERR_VB_NOMEM);  // more than the board has
  g_sys.stVb = *pstConf;
  g_sys.bVbConf = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_GetConf(VB_CONF_S* pstConf) {
  return ConfGet("HI_MPI_VB_GetConf", pstConf, &SysState::bVbConf, &SysState::stVb,
                 HI_ERR_VB_NULL_PTR, HI_ERR_VB_NOT_CONFIG);
}

HI_S32 HI_MPI_VB_Init(HI_VOID) {
  SimCall c("HI_MPI_VB_Init");
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_sys.bVbConf) return c.Ret(HI_ERR_VB_NOT_CONFIG);
  // Needs only a stored configuration and may be repeated. After HI_MPI_VB_Exit the old
  // configuration is still there, so init works again without another SetConf.
  g_sys.bVbInit = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_Exit(HI_VOID) {
  SimCall c("HI_MPI_VB_Exit");
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // Enforces the teardown order: HI_MPI_SYS_Exit first, then this call.
  if (g_sys.bSysInit) return c.Ret(HI_ERR_VB_BUSY);
  g_sys.bVbInit = false;
  return c.Ret(HI_SUCCESS);
}

// ---- VI --------------------------------------------------------------------

HI_S32 HI_MPI_VI_SetPubAttr(VI_DEV ViDev, const VI_PUB_ATTR_S* pstPubAttr) {
  SimCall c("HI_MPI_VI_SetPubAttr");
  c.Arg("ViDev=%d", ViDev);
  if (pstPubAttr)
    c.Arg("enInputMode=%d enWorkMode=%d bSingleSource=%d enViNorm=%d", pstPubAttr->enInputMode,
          pstPubAttr->enWorkMode, pstPubAttr->bSingleSource, pstPubAttr->enViNorm);
  // The null check sits inside the body, so a bad device number is reported ahead of a null
  // pointer.
  return ViCall(c, ViDev, [&](ViDevState& d) -> HI_S32 {
    if (!pstPubAttr) return HI_ERR_VI_NULL_PTR;
    if (!SysReady()) return HI_ERR_VI_SYS_NOTREADY;
    // The casts let one comparison cover both ends of the range: -1 becomes 4294967295 and is
    // refused like any value above 2.
    if ((unsigned)pstPubAttr->enInputMode > 2 || (unsigned)pstPubAttr->enWorkMode > 2 ||
        (unsigned)pstPubAttr->enViNorm > 2 || (unsigned)pstPubAttr->bSingleSource > 1)
      return HI_ERR_VI_ILLEGAL_PARAM;
    // Attributes are frozen while the device is on. That is also why g_nSceneGen is not raised
    // here: HI_MPI_VI_Enable does it when they come into use.
    if (d.bEnabled) return HI_ERR_VI_NOT_PERM;
    d.stPub = *pstPubAttr;
    d.bPubAttr = true;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_GetPubAttr(VI_DEV ViDev, VI_PUB_ATTR_S* pstPubAttr) {
  SimCall c("HI_MPI_VI_GetPubAttr");
  c.Arg("ViDev=%d", ViDev);
  return ViCall(c, ViDev, [&](ViDevState& d) -> HI_S32 {
    if (!pstPubAttr) return HI_ERR_VI_NULL_PTR;
    if (!d.bPubAttr) return HI_ERR_VI_NOT_CONFIG;
    *pstPubAttr = d.stPub;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_Enable(VI_DEV ViDev) {
  SimCall c("HI_MPI_VI_Enable");
  c.Arg("ViDev=%d", ViDev);
  return ViCall(c, ViDev, [](ViDevState& d) -> HI_S32 {
    if (!SysReady()) return HI_ERR_VI_SYS_NOTREADY;
    if (!d.bPubAttr) return HI_ERR_VI_NOT_CONFIG;
    d.bEnabled = true;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_Disable(VI_DEV ViDev) {
  SimCall c("HI_MPI_VI_Disable");
  c.Arg("ViDev=%d", ViDev);
  return ViCall(c, ViDev, [](ViDevState& d) -> HI_S32 {
    // Channels must be switched off first, so an enabled channel never sits on a disabled device.
    // The attributes are kept, and the device can be enabled again without setting them.
    for (const ViChnState& ch : d.aChn)
      if (ch.bEnabled) return HI_ERR_VI_NOT_PERM;
    d.bEnabled = false;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_DEV ViDev, VI_CHN ViChn, const VI_CHN_ATTR_S* pstAttr) {
  SimCall c("HI_MPI_VI_SetChnAttr");
  c.Arg("ViDev=%d ViChn=%d", ViDev, ViChn);
  if (pstAttr)
    c.Arg("stCapRect=%d,%d,%ux%u enCapSel=%d bDownScale=%d enViPixFormat=%d",
          pstAttr->stCapRect.s32X, pstAttr->stCapRect.s32Y, pstAttr->stCapRect.u32Width,
          pstAttr->stCapRect.u32Height, pstAttr->enCapSel, pstAttr->bDownScale,
          pstAttr->enViPixFormat);
  return ViChnCall(c, ViDev, ViChn, [&](ViDevState&, ViChnState& ch) -> HI_S32 {
    if (!pstAttr) return HI_ERR_VI_NULL_PTR;
    if (!SysReady()) return HI_ERR_VI_SYS_NOTREADY;
    const RECT_S& r = pstAttr->stCapRect;
    // Sides run from 16 to 2048 and must be even, because 4:2:0 chroma has half the width and
    // height: 704x576 passes, 705x576 does not.
    if (r.s32X < 0 || r.s32Y < 0 || r.u32Width < 16 || r.u32Height < 16 || r.u32Width > 2048 ||
        r.u32Height > 2048 || (r.u32Width & 1) || (r.u32Height & 1) ||
        (unsigned)pstAttr->enCapSel > 2 || (unsigned)pstAttr->bDownScale > 1 ||
        (pstAttr->enViPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 &&
         pstAttr->enViPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_422))
      return HI_ERR_VI_ILLEGAL_PARAM;
    // Freezing the attributes of a running channel keeps the block size check made in
    // HI_MPI_VI_EnableChn valid for as long as it runs.
    if (ch.bEnabled) return HI_ERR_VI_NOT_PERM;
    ch.stAttr = *pstAttr;
    ch.bAttr = true;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_DEV ViDev, VI_CHN ViChn, VI_CHN_ATTR_S* pstAttr) {
  SimCall c("HI_MPI_VI_GetChnAttr");
  c.Arg("ViDev=%d ViChn=%d", ViDev, ViChn);
  return ViChnCall(c, ViDev, ViChn, [&](ViDevState&, ViChnState& ch) -> HI_S32 {
    if (!pstAttr) return HI_ERR_VI_NULL_PTR;
    if (!ch.bAttr) return HI_ERR_VI_NOT_CONFIG;
    *pstAttr = ch.stAttr;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_EnableChn(VI_DEV ViDev, VI_CHN ViChn) {
  SimCall c("HI_MPI_VI_EnableChn");
  c.Arg("ViDev=%d ViChn=%d", ViDev, ViChn);
  return ViChnCall(c, ViDev, ViChn, [&](ViDevState& d, ViChnState& ch) -> HI_S32 {
    if (!SysReady()) return HI_ERR_VI_SYS_NOTREADY;
    if (!d.bEnabled) return HI_ERR_VI_NOT_PERM;
    if (!ch.bAttr) return HI_ERR_VI_NOT_CONFIG;
    // The capture writes whole pictures into video buffer blocks.
    uint64_t nPic = (uint64_t)(ch.stAttr.stCapRect.u32Width >> (ch.stAttr.bDownScale ? 1 : 0)) *
                    ch.stAttr.stCapRect.u32Height * 3 / 2;
    // Downscaling halves the width only. A 704x576 capture needs 704 * 576 * 3 / 2 = 608256 bytes,
    // and 304128 when downscaled. Only the block size is compared; blocks are not counted or
    // reserved.
    if (nPic > LargestVbBlock()) {
      // The plain error code does not say which size was missing. This event line precedes the
      // call's own line, which is written once the body has returned.
      JournalEvent("VI %d-%d needs blocks of %llu bytes, largest pool block is %u", ViDev, ViChn,
                   (unsigned long long)nPic, LargestVbBlock());
      return HI_ERR_VI_NOBUF;
    }
    ch.bEnabled = true;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VI_DisableChn(VI_DEV ViDev, VI_CHN ViChn) {
  SimCall c("HI_MPI_VI_DisableChn");
  c.Arg("ViDev=%d ViChn=%d", ViDev, ViChn);
  return ViChnCall(c, ViDev, ViChn, [](ViDevState&, ViChnState& ch) -> HI_S32 {
    // Succeeds on a channel that is already off and without an initialised system, so a shutdown
    // path can call it unconditionally.
    ch.bEnabled = false;
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

// ---- VPP -------------------------------------------------------------------

HI_S32 HI_MPI_VPP_CreateRegion(const REGION_ATTR_S* pstRegion, REGION_HANDLE* pHandle) {
  SimCall c("HI_MPI_VPP_CreateRegion");
  if (pstRegion) {
    const COVER_ATTR_S& a = pstRegion->unAttr.stCover;
    c.Arg("enType=%d ViDevId=%d ViChn=%d stRect=%d,%d,%ux%u u32Color=0x%06x u32Layer=%u bSolid=%d",
          pstRegion->enType, a.ViDevId, a.ViChn, a.stRect.s32X, a.stRect.s32Y, a.stRect.u32Width,
          a.stRect.u32Height, a.u32Color, a.u32Layer, a.bSolid);
  }
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (!pstRegion || !pHandle) return c.Ret(HI_ERR_VPP_NULL_PTR);
  // The checks from here to the ranges look only at the caller's arguments and so need no lock.
  if (pstRegion->enType != COVER_REGION) return c.Ret(HI_ERR_VPP_NOT_SUPPORT);
  const COVER_ATTR_S& a = pstRegion->unAttr.stCover;
  if (a.ViDevId < 0 || a.ViDevId >= VIU_MAX_DEV_NUM) return c.Ret(HI_ERR_VPP_INVALID_DEVID);
  if (a.ViChn < 0 || a.ViChn >= VIU_MAX_CHN_NUM_PER_DEV) return c.Ret(HI_ERR_VPP_INVALID_CHNID);
  if (a.stRect.s32X < 0 || a.stRect.s32Y < 0 || a.stRect.u32Width == 0 ||
      a.stRect.u32Height == 0 || a.stRect.u32Width > 4096 || a.stRect.u32Height > 4096 ||
      a.u32Layer > 7 || a.u32Color > 0xFFFFFF || (unsigned)a.bSolid > 1)
    return c.Ret(HI_ERR_VPP_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!SysReady()) return c.Ret(HI_ERR_VPP_SYS_NOTREADY);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  // Takes the first free slot; when none is left the call falls through to HI_ERR_VPP_NOBUF and
  // *pHandle is untouched.
  for (RegionState& r : g_aRegion) {
    if (r.bUsed) continue;
    r.bUsed = true;
    r.hHandle = g_hNextRegion++;
    // When the counter wraps it skips 0, the value that free slots carry.
    if (g_hNextRegion == 0) g_hNextRegion = 1;
    r.stCover = a;
    // A new region stays hidden until REGION_SHOW, so no picture changes yet and g_nSceneGen is
    // left alone.
    r.bShown = false;
    *pHandle = r.hHandle;
    // Adds the new handle to the journal line, so later calls on this region can be matched to its
    // creation.
    c.Arg("Handle=%u", r.hHandle);
    return c.Ret(HI_SUCCESS);
  }
  return c.Ret(HI_ERR_VPP_NOBUF);
}

HI_S32 HI_MPI_VPP_DestroyRegion(REGION_HANDLE Handle) {
  SimCall c("HI_MPI_VPP_DestroyRegion");
  c.Arg("Handle=%u", Handle);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  for (RegionState& r : g_aRegion) {
    if (!r.bUsed || r.hHandle != Handle || Handle == 0) continue;
    // Clearing the slot frees it for the next CreateRegion and makes the handle unknown, so
    // destroying it twice gives HI_ERR_VPP_UNEXIST.
    r = RegionState();
    g_nSceneGen++;
    return c.Ret(HI_SUCCESS);
  }
  return c.Ret(HI_ERR_VPP_UNEXIST);
}

HI_S32 HI_MPI_VPP_ControlRegion(REGION_HANDLE Handle, REGION_CRTL_CODE_E enCtrl,
                                const REGION_CTRL_PARAM_U* punParam) {
  SimCall c("HI_MPI_VPP_ControlRegion");
  c.Arg("Handle=%u enCtrl=%d", Handle, enCtrl);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  std::lock_guard<std::mutex> lk2(g_mtxScene);
  for (RegionState& r : g_aRegion) {
    if (!r.bUsed || r.hHandle != Handle || Handle == 0) continue;
    // Show and hide ignore punParam, which may then be null; the other codes need it. Each failing
    // case returns before g_nSceneGen is raised and before the region is modified.
    switch (enCtrl) {
      case REGION_SHOW: r.bShown = true; break;
      case REGION_HIDE: r.bShown = false; break;
      case REGION_SET_POSTION:
        if (!punParam) return c.Ret(HI_ERR_VPP_NULL_PTR);
        // Only negative positions are refused; there is no upper limit here, so a region may be
        // moved beyond the picture.
        if (punParam->stPoint.s32X < 0 || punParam->stPoint.s32Y < 0)
          return c.Ret(HI_ERR_VPP_ILLEGAL_PARAM);
        r.stCover.stRect.s32X = punParam->stPoint.s32X;
        r.stCover.stRect.s32Y = punParam->stPoint.s32Y;
        break;
      case REGION_SET_COLOR:
        if (!punParam) return c.Ret(HI_ERR_VPP_NULL_PTR);
        if (punParam->u32Color > 0xFFFFFF) return c.Ret(HI_ERR_VPP_ILLEGAL_PARAM);
        r.stCover.u32Color = punParam->u32Color;
        break;
      case REGION_SET_LAYER:
        if (!punParam) return c.Ret(HI_ERR_VPP_NULL_PTR);
        if (punParam->u32Layer > 7) return c.Ret(HI_ERR_VPP_ILLEGAL_PARAM);
        r.stCover.u32Layer = punParam->u32Layer;
        break;
      default: return c.Ret(HI_ERR_VPP_NOT_SUPPORT);
    }
    g_nSceneGen++;
    return c.Ret(HI_SUCCESS);
  }
  return c.Ret(HI_ERR_VPP_UNEXIST);
}

HI_S32 HI_MPI_VPP_GetConf(VENC_GRP VeGroup, VIDEO_PREPROC_CONF_S* pstConf) {
  SimCall c("HI_MPI_VPP_GetConf");
  c.Arg("VeGroup=%d", VeGroup);
  return VppCall(c, VeGroup, [&](VencGrpState& g) -> HI_S32 {
    if (!pstConf) return HI_ERR_VPP_NULL_PTR;
    if (!g.bCreated) return HI_ERR_VPP_UNEXIST;
    *pstConf = g.stVpp;
    return HI_SUCCESS;
  });
}

HI_S32 HI_MPI_VPP_SetConf(VENC_GRP VeGroup, const VIDEO_PREPROC_CONF_S* pstConf) {
  SimCall c("HI_MPI_VPP_SetConf");
  c.Arg("VeGroup=%d", VeGroup);
  if (pstConf)
    c.Arg("bColorToGrey=%d u32FilterLevel=%u", pstConf->bColorToGrey, pstConf->u32FilterLevel);
  return VppCall(c, VeGroup, [&](VencGrpState& g) -> HI_S32 {
    if (!pstConf) return HI_ERR_VPP_NULL_PTR;
    // The values are checked before the group, so a bad value on a group that was not created
    // gives HI_ERR_VPP_ILLEGAL_PARAM, not HI_ERR_VPP_UNEXIST.
    if ((unsigned)pstConf->bColorToGrey > 1 || pstConf->u32FilterLevel > 7)
      return HI_ERR_VPP_ILLEGAL_PARAM;
    if (!g.bCreated) return HI_ERR_VPP_UNEXIST;
    g.stVpp = *pstConf;
    // The grey setting is part of what a worker draws, so it has to be told to pick up the new
    // one.
    g_nSceneGen++;
    return HI_SUCCESS;
  });
}

// ---- simulator hooks ---------------------------------------------------------

int MppSimSetImageColor(int nViDev, int nType, int nValue) {
  SimCall c("MppSimSetImageColor");
  c.Arg("ViDev=%d type=%d value=%d", nViDev, nType, nValue);
  if (nViDev < 0 || nViDev >= VIU_MAX_DEV_NUM || nType < 1 || nType > 4 || nValue < 0 ||
      nValue > 255)
    return c.RetInt(-1);
  // Only g_mtxScene is taken, so this hook does not wait behind a control call that holds g_mtxApi
  // while joining a worker. It needs no initialised system, and the values outlive
  // HI_MPI_SYS_Exit.
  std::lock_guard<std::mutex> lk(g_mtxScene);
  ColorAdj& a = g_aVi[nViDev].adj;
  switch (nType) {
    case 1: a.nContrast = nValue; break;
    case 2: a.nBrightness = nValue; break;
    case 3: a.nHue = nValue; break;
    // Reached only with type 4, saturation, since the range check above has refused everything
    // outside 1 to 4.
    default: a.nSaturation = nValue; break;
  }
  g_nSceneGen++;
  return c.RetInt(0);
}

int MppSimSetColorMode(int nViDev, int bColor) {
  SimCall c("MppSimSetColorMode");
  c.Arg("ViDev=%d color=%d", nViDev, bColor);
  if (nViDev < 0 || nViDev >= VIU_MAX_DEV_NUM) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxScene);
  // Any nonzero value means colour. Like the image controls, the mode belongs to the front end and
  // survives HI_MPI_SYS_Exit.
  g_aVi[nViDev].bColor = bColor != 0;
  g_nSceneGen++;
  return c.RetInt(0);
}

}  // extern "C"
