// Motion detection and on-screen display. See mdosd.h.
#include "media/mdosd.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "link/pushlink.h"
#include "media/encoders.h"
#include "sys/process.h"

namespace {

// One record per program slot. Code that replaces the array, its count or the running flag holds
// every slot lock, so a thread holding just its own slot's lock can rely on all three. The
// contents of a single record change under that slot's lock alone, which lets MDChnUpdate rework
// one program while the others go on detecting.
MD_CTX_S g_mdCtx;                              // chn_info, chn_num, running: under every slot lock
std::mutex g_amtxChn[CFG_MAX_PROG_CHNS];       // one per channel record
// Atomic because HookMdFrame tests it before it takes a lock.
std::atomic<int> g_bAlarmEnable{0};
std::atomic<int> g_bMdInited{0};

// Holds the overlay items of all programs together, told apart by their venc_chn, so one lock
// covers the whole context.
OSD_CTX_S g_osdCtx;
std::mutex g_mtxOsd;

// Every slot lock, in slot order (the only order anyone takes more than one).
struct AllChnLocks {
    AllChnLocks() { MdLockAreas(); }
    ~AllChnLocks() { MdUnlockAreas(); }
    AllChnLocks(const AllChnLocks &) = delete;
    AllChnLocks &operator=(const AllChnLocks &) = delete;
};

// Null for a number outside the table, and also for a slot that holds no record, so callers need
// just the one check.
ProgRecord *Prog(int n)
{
    return n >= 0 && n < g_nNumProgChns && n < CFG_MAX_PROG_CHNS ? g_pProgChns[n] : nullptr;
}

// The program's video encoder and snapshot channels (-1 when none).
void Channels(const ProgRecord *pProg, int *pnVe, int *pnSnap)
{
    // A program without a video record counts as having no encoder even if the platform holds one,
    // because the callers go on to copy the picture size from that record.
    ProgEnc e;
    if (pProg && GetProgEnc(pProg, &e) && pProg->pVe) {
        *pnVe = e.nVeChn;
        *pnSnap = e.nSnapChn;
    } else {
        *pnVe = *pnSnap = -1;
    }
}

void SectionName(int n, char *psz, size_t nSize)
{
    snprintf(psz, nSize, CFG_SEC_PROG_CHN_FMT, n);
}

// A decimal int at *pp (spaces around it skipped); 1 and *pp past it.
bool ReadInt(const char **pp, int *pn)
{
    const char *p = *pp;
    while (*p == ' ' || *p == '\t')
        p++;
    // strtol would also skip line breaks and report "no digits" only through its end pointer, so
    // the first character is checked here. On failure *pp stays where it was.
    if (!((*p >= '0' && *p <= '9') || ((*p == '-' || *p == '+') && p[1] >= '0' && p[1] <= '9')))
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char *pEnd = nullptr;
    long v = strtol(p, &pEnd, 10);
    // Where long is as wide as int, ERANGE alone catches an overflow; where it is wider, the
    // comparison with the int limits does.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    p = pEnd;
    while (*p == ' ' || *p == '\t')
        p++;
    *pn = (int)v;
    *pp = p;
    return true;
}

// Reads one slot's keys into its record (caller holds the slot's lock) and
// adds the areas. The number of areas added.
int ReadChnAreas(const ProfileHandle *h, int n, MD_CHN_INFO_S *pChn, bool bUpdate, bool bPrintCount)
{
    // Adds to the record without removing anything, so the callers first run md_uninit or
    // md_chn_uninit, or start from a zeroed record. The encoder channel, picture size and frame
    // count are filled in even when detection is disabled for the program; the return value tells
    // whether there is something to detect.
    char szSec[32];
    SectionName(n, szSec, sizeof szSec);
    ProgRecord *pProg = Prog(n);
    int nVe, nSnap;
    Channels(pProg, &nVe, &nSnap);
    pChn->venc_chn = nVe;
    // Without an encoder there is no picture size to fit areas into, so the keys are not read.
    if (nVe < 0)
        return 0;
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    pChn->width = stVe.nWidth;
    pChn->height = stVe.nHeight;
    int nTest = ProfileGetInt(szSec, CFG_KEY_MDTESTFRAME, MD_DEF_TESTFRAME, h);
    pChn->test_frames = nTest < 1 ? 1 : nTest;
    const int bEnable = ProfileGetInt(szSec, CFG_KEY_MDENABLE, 0, h);
    int nCount = ProfileGetInt(szSec, CFG_KEY_MDCOUNT, 0, h);
    const int nThreshold = MdThreshold(ProfileGetInt(szSec, CFG_KEY_MDSENSITIVITY, MD_DEF_SENSITIVITY, h));
    if (!bEnable || nCount <= 0)
        return 0;
    if (nCount > CFG_MAX_MD_AREAS)
        nCount = CFG_MAX_MD_AREAS;
    int nAdded = 0;
    for (int i = 0; i < nCount; i++) {
        char szKey[32], szText[MD_AREA_TEXT_SIZE] = "";
        snprintf(szKey, sizeof szKey, CFG_KEY_MDAREA_FMT, i);
        ProfileGetStr(szSec, szKey, szText, sizeof szText, "", h);
        MD_RECT_S rc;
        if (!MdParseArea(szText, &rc)) {
            trace_print("WARN, invalid md area %s=%s, %s:%d\n", szKey, szText, __FILE__, __LINE__);
            continue;
        }
        // Kept because MdClipArea changes rc in place and the warnings must show the configured
        // values.
        const MD_RECT_S rcRead = rc;
        const int nClip = MdClipArea(&rc, pChn->width, pChn->height);
        if (nClip & MD_CLIP_X)
            trace_print("WARN, invalid md area{x=%d, width=%d}, cut it to fit encode width, %s:%d\n", rcRead.x,
                        rcRead.width, __FILE__, __LINE__);
        if (nClip & MD_CLIP_Y)
            trace_print("WARN, invalid md area{y=%d, height=%d}, cut it to fit encode height, %s:%d\n", rcRead.y,
                        rcRead.height, __FILE__, __LINE__);
        if (nClip & MD_CLIP_EMPTY) {
            trace_print("WARN, empty md area %s=%s, %s:%d\n", szKey, szText, __FILE__, __LINE__);
            continue;
        }
        MD_AREA_S a;
        memset(&a, 0, sizeof a);
        // The id is the key's index, not a running count: if area 1 of 0, 1 and 2 is malformed,
        // the ids in use are 0 and 2. A report can thus be traced back to its configuration key.
        a.area_id = i;
        a.threshold = nThreshold;
        a.x = rc.x;
        a.y = rc.y;
        a.width = rc.width;
        a.height = rc.height;
        trace_print("%sadd md area={%d, %d, %d, %d}, areaid=%d, threshold=%d, frame=%d\n", bUpdate ? "TRACE, " : "",
                    a.x, a.y, a.width, a.height, a.area_id, a.threshold, pChn->test_frames);
        if (md_add_area_to_chn(pChn, &a) == 0)
            nAdded++;
        else
            trace_print("WARN, md_add_area_to_chn(%s) failed, %s:%d\n", szKey, __FILE__, __LINE__);
        if (bPrintCount)
            trace_print("pMdChnInfo->md_area_num_in_chn=%d\n", pChn->md_area_num_in_chn);
    }
    return nAdded;
}

// Where the reports go (MdSetReportSink); read on the detector's thread.
std::atomic<MdReportProc> g_pfnReportSink{nullptr};

// The detector's callback (its own thread): one line per report, so that a
// report can be told from the alarm it raises.
void OnMdReport(int nVencChn, MD_AREA_S *pArea)
{
    trace_print("MD report: venc_chn=%d, area_id=%d\n", nVencChn, pArea ? pArea->area_id : -1);
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // MdSetReportSink swaps it in between.
    const MdReportProc pfnSink = g_pfnReportSink.load();
    if (pfnSink)
        pfnSink(nVencChn, pArea);
}

void ReadAlarmEnable(const ProfileHandle *h)
{
    g_bAlarmEnable.store(ProfileGetInt(CFG_SEC_ALARM, CFG_KEY_ALARMENABLE, 0, h) ? 1 : 0);
}

// --- hooks of the push sessions ----------------------------------------------

MD_CHN_INFO_S *ChnOf(const ProgRecord *pProg)
{
    // Caller holds the slot's lock.
    if (!pProg || pProg->nIndex < 0 || pProg->nIndex >= g_mdCtx.chn_num || !g_mdCtx.chn_info)
        return nullptr;
    return &g_mdCtx.chn_info[pProg->nIndex];
}

std::mutex *LockOf(const ProgRecord *pProg)
{
    // Checks against the size of the lock array and not chn_num, since chn_num may be read only
    // once a slot lock is held. ChnOf does the second check under that lock.
    return pProg && pProg->nIndex >= 0 && pProg->nIndex < CFG_MAX_PROG_CHNS ? &g_amtxChn[pProg->nIndex] : nullptr;
}

int HookHasMdAreas(ProgRecord *pProg)
{
    std::mutex *pMtx = LockOf(pProg);
    if (!pMtx)
        return 0;
    std::lock_guard<std::mutex> lk(*pMtx);
    MD_CHN_INFO_S *pChn = ChnOf(pProg);
    return pChn && pChn->md_area_num_in_chn > 0;
}

void HookEnableMd(ProgRecord *pProg)
{
    std::mutex *pMtx = LockOf(pProg);
    if (!pMtx)
        return;
    std::lock_guard<std::mutex> lk(*pMtx);
    MD_CHN_INFO_S *pChn = ChnOf(pProg);
    // A record without an encoder channel holds -1, which must not reach the detector.
    if (pChn && pChn->venc_chn >= 0)
        md_chn_enable(pChn);
}

// Push thread, once per video frame: hands the frame to the detector, or
// skips it while the areas change.
void HookMdFrame(ProgRecord *pProg)
{
    // Cheapest test first, as this runs for each frame. Relaxed order is enough: the flag guards
    // no other data, and a late view of a change costs at most a few frames.
    if (!g_bAlarmEnable.load(std::memory_order_relaxed))
        return;
    std::mutex *pMtx = LockOf(pProg);
    if (!pMtx)
        return;
    // Trying instead of waiting keeps the push thread sending while an update holds the lock to
    // re-read areas; the frame merely goes undetected. The running flag is read only after the
    // lock is owned, because updates write it under the same lock.
    std::unique_lock<std::mutex> lk(*pMtx, std::try_to_lock);
    if (!lk.owns_lock() || g_mdCtx.running <= 0)
        return;
    MD_CHN_INFO_S *pChn = ChnOf(pProg);
    if (pChn && pChn->md_area_num_in_chn > 0)
        md_chn_detecting(pChn);
}

// --- overlay -----------------------------------------------------------------

// Adds program n's shown items (caller holds g_mtxOsd). bUpdate: the update's
// texts and apply flag.
void ReadChnItems(const ProfileHandle *h, int n, int nVe, int nSnap, bool bUpdate)
{
    // Each shown item goes in twice when the program has a snapshot encoder, once per channel, so
    // that snapshots carry the same overlay as the stream. Bad items are logged and skipped
    // without ending the loop. A zero or negative count adds nothing.
    char szSec[32];
    SectionName(n, szSec, sizeof szSec);
    VeRecord stVe; // the picture size the items are placed in
    CfgModelCopyVe(Prog(n), &stVe);
    int nCount = ProfileGetInt(szSec, CFG_KEY_OSDCOUNT, 0, h);
    if (nCount > CFG_MAX_OSD_ITEMS)
        nCount = CFG_MAX_OSD_ITEMS;
    for (int i = 0; i < nCount; i++) {
        char szKey[32], szText[OSD_ITEM_TEXT_SIZE] = "";
        snprintf(szKey, sizeof szKey, CFG_KEY_OSDITEM_FMT, i);
        ProfileGetStr(szSec, szKey, szText, sizeof szText, "", h);
        OSD_ITEM_S it;
        switch (OsdParseItem(szText, &it)) {
        case OSD_ITEM_OK:
            break;
        case OSD_ITEM_TYPE:
            trace_print("Invalid OSD Type=%d!\n", it.type);
            continue;
        case OSD_ITEM_POS:
            trace_print("Invalid OSD PosId=%d!\n", it.pos_id);
            continue;
        case OSD_ITEM_NOCONTENT:
            if (bUpdate)
                trace_print("Invalid OSD item!\n");
            else
                trace_print("Invalid OSD Item=%s!\n", szText);
            continue;
        default:
            trace_print("Invalid OSD Item=%s!\n", szText);
            continue;
        }
        // An update logs every well-formed item, hidden ones included; at start-up only items that
        // were really added are logged, further down.
        if (bUpdate)
            trace_print("Read osdItem, Type=%s, Show=%d, Pos=%d, Alpha=%d, FontType=%d, Content=%s\n",
                        OsdTypeName(it.type), it.show, it.pos_id, it.alpha, it.font_type, it.content);
        if (!it.show)
            continue;
        it.venc_chn = nVe;
        it.pic_width = stVe.nWidth;
        it.pic_height = stVe.nHeight;
        // At start-up the apply flag is 0 because InitOsd calls osd_init once after all items are
        // collected; an update works on a context already set up and passes 1.
        if (osd_add_item(&g_osdCtx, &it, bUpdate ? 1 : 0) != 0) {
            if (bUpdate)
                trace_print("osd_add_item() failed!\r\n");
            else
                trace_print("osd_add_item(%s) failed!\n", szKey);
            continue;
        }
        if (!bUpdate)
            trace_print("Read osdItem, Type=%s, Show=%d, Pos=%d, Alpha=%d, FontType=%d, Content=%s\n",
                        OsdTypeName(it.type), it.show, it.pos_id, it.alpha, it.font_type, it.content);
        // Reached only if the stream's copy was accepted. The same record is reused with just the
        // channel changed, so position and picture size stay those of the stream.
        if (nSnap >= 0) {
            it.venc_chn = nSnap;
            if (osd_add_item(&g_osdCtx, &it, 0) != 0)
                trace_print("osd_add_item(%s, snapshot) failed!\n", szKey);
        }
    }
}

} // namespace

// ---------------------------------------------------------------- motion detection

int InitMd(const ProfileHandle *pHandle)
{
    // Builds the detector context, reads each slot's areas and only then installs the push hooks.
    // Channels are not enabled here; that happens when HookEnableMd is called. Calling it again
    // first ends the earlier detector and frees its records.
    const int nSlots = g_nNumProgChns < CFG_MAX_PROG_CHNS ? g_nNumProgChns : CFG_MAX_PROG_CHNS;
    if (nSlots <= 0 || !pHandle) {
        trace_print("ERR, public cfg NOT read, %s:%d\n", __FILE__, __LINE__);
        return -1;
    }
    ReadAlarmEnable(pHandle);
    {
        AllChnLocks lk;
        if (g_mdCtx.chn_info) {
            md_uninit(&g_mdCtx);
            free(g_mdCtx.chn_info);
        }
        memset(&g_mdCtx, 0, sizeof g_mdCtx);
        g_mdCtx.chn_info = (MD_CHN_INFO_S *)calloc((size_t)nSlots, sizeof(MD_CHN_INFO_S));
        if (!g_mdCtx.chn_info) {
            trace_print("ERR, MEM alloc failure, %s:%d\n", __FILE__, __LINE__);
            return -1;
        }
        g_mdCtx.chn_num = nSlots;
        // calloc leaves 0, which is a valid encoder channel; -1 is the mark for "none".
        for (int n = 0; n < nSlots; n++)
            g_mdCtx.chn_info[n].venc_chn = -1;
        if (md_init(&g_mdCtx, OnMdReport) != 0) {
            trace_print("ERR, MD init failure, %s:%d\n", __FILE__, __LINE__);
            free(g_mdCtx.chn_info);
            memset(&g_mdCtx, 0, sizeof g_mdCtx);
            return -1;
        }
        for (int n = 0; n < nSlots; n++) {
            char szSec[32];
            SectionName(n, szSec, sizeof szSec);
            trace_print("Init MD for %s\n", szSec);
            ReadChnAreas(pHandle, n, &g_mdCtx.chn_info[n], false, false);
        }
        // Set last, so HookMdFrame never passes a frame to a half-filled context.
        g_mdCtx.running = 1;
    }
    g_bMdInited.store(1);
    // Starts from a copy of the current hooks, so those set for other purposes survive when the
    // three motion hooks are replaced.
    PushHooks hooks = *PushHooksGet();
    hooks.pfnHasMdAreas = HookHasMdAreas;
    hooks.pfnEnableMd = HookEnableMd;
    hooks.pfnMdFrame = HookMdFrame;
    PushSessionSetHooks(&hooks);
    return 0;
}

int UpdateMd(const char *pszCfgPath)
{
    if (!g_bMdInited.load())
        return -1;
    // Opened before anything is touched: an unreadable file leaves the current areas, the alarm
    // flag and the running detector as they were.
    ProfileHandle *h = pszCfgPath && *pszCfgPath ? ProfileInit(pszCfgPath) : nullptr;
    if (!h) {
        trace_print("UpdateMd(): %s not read\n", pszCfgPath ? pszCfgPath : "(null)");
        return -1;
    }
    ReadAlarmEnable(h);
    int nResult = 0;
    {
        // The packers skip their frames while the locks are held.
        AllChnLocks lk;
        // Stays 0 if the restart below fails, so frames are skipped until a later update succeeds.
        g_mdCtx.running = 0;
        md_uninit(&g_mdCtx);
        // md_uninit ends the detector: it is started again before areas go in.
        if (md_init(&g_mdCtx, OnMdReport) != 0) {
            trace_print("ERR, MD init failure, %s:%d\n", __FILE__, __LINE__);
            nResult = -1;
        } else {
            for (int n = 0; n < g_mdCtx.chn_num; n++) {
                MD_CHN_INFO_S *pChn = &g_mdCtx.chn_info[n];
                int nVe, nSnap;
                Channels(Prog(n), &nVe, &nSnap);
                if (nVe < 0)
                    continue;
                char szSec[32];
                SectionName(n, szSec, sizeof szSec);
                trace_print("Update MD for %s\n", szSec);
                // A channel left without areas is not enabled again.
                if (ReadChnAreas(h, n, pChn, true, false) > 0)
                    md_chn_enable(pChn);
            }
            g_mdCtx.running = 1;
        }
    }
    ProfileUninit(h);
    return nResult;
}

int MDChnUpdate(const char *pszCfgPath, int nProg)
{
    // The range check must come before nProg is used as an index into the lock array. Only this
    // one slot is locked later, so the other programs keep detecting during the update.
    if (!g_bMdInited.load() || nProg < 0 || nProg >= CFG_MAX_PROG_CHNS)
        return -1;
    int nVe, nSnap;
    Channels(Prog(nProg), &nVe, &nSnap);
    if (nVe < 0)
        return -1;
    ProfileHandle *h = pszCfgPath && *pszCfgPath ? ProfileInit(pszCfgPath) : nullptr;
    if (!h) {
        trace_print("MDChnUpdate(): %s not read\n", pszCfgPath ? pszCfgPath : "(null)");
        return -1;
    }
    ReadAlarmEnable(h);
    int nResult = -1;
    {
        std::lock_guard<std::mutex> lk(g_amtxChn[nProg]);
        // Checked again under the lock, because UninitMdOsd may have freed the records since the
        // test at the top; the result then stays -1.
        if (g_mdCtx.chn_info && nProg < g_mdCtx.chn_num) {
            MD_CHN_INFO_S *pChn = &g_mdCtx.chn_info[nProg];
            md_chn_uninit(pChn);
            char szSec[32];
            SectionName(nProg, szSec, sizeof szSec);
            trace_print("Update MD Chn for %s\n", szSec);
            ReadChnAreas(h, nProg, pChn, true, true);
            // Enabled whatever number of areas was read, unlike in UpdateMd; HookMdFrame still
            // looks at the count before it hands over a frame.
            md_chn_enable(pChn);
            nResult = 0;
        }
    }
    ProfileUninit(h);
    return nResult;
}

// Null stops the forwarding; reports are still logged.
void MdSetReportSink(MdReportProc pfnSink) { g_pfnReportSink.store(pfnSink); }

void MdSetAlarmEnable(int bEnable)
{
    g_bAlarmEnable.store(bEnable ? 1 : 0);
}

int MdAlarmEnabled(void)
{
    return g_bAlarmEnable.load();
}

// Hands out the live context without locking. Callers on other threads need MdLockAreas before
// they look into it and MdUnlockAreas afterwards, as an update may rebuild the areas at any
// moment.
MD_CTX_S *MdGetContext(void)
{
    return &g_mdCtx;
}

// Ascending order means two threads that both want all locks cannot block each other. The mutexes
// are not recursive, so a thread that already holds a slot lock must not call this.
void MdLockAreas(void)
{
    for (std::mutex &m : g_amtxChn)
        m.lock();
}

void MdUnlockAreas(void)
{
    for (int i = CFG_MAX_PROG_CHNS - 1; i >= 0; i--)
        g_amtxChn[i].unlock();
}

// ---------------------------------------------------------------- overlay

int InitOsd(const ProfileHandle *pHandle)
{
    // Fonts first, then the items of each program that has an encoder, then one osd_init for the
    // whole collection. If that last step fails the context is torn down again.
    const int nSlots = g_nNumProgChns < CFG_MAX_PROG_CHNS ? g_nNumProgChns : CFG_MAX_PROG_CHNS;
    if (nSlots <= 0 || !pHandle)
        return -1;
    std::lock_guard<std::mutex> lk(g_mtxOsd);
    memset(&g_osdCtx, 0, sizeof g_osdCtx);
    if (VIDEO_FontInit(4) != 0) {
        trace_print("ERR, Init font failure, %s:%d\n", __FILE__, __LINE__);
        return -1;
    }
    for (int n = 0; n < nSlots; n++) {
        int nVe, nSnap;
        Channels(Prog(n), &nVe, &nSnap);
        if (nVe < 0)
            continue;
        char szSec[32];
        SectionName(n, szSec, sizeof szSec);
        trace_print("Init OSD for %s\n", szSec);
        ReadChnItems(pHandle, n, nVe, nSnap, false);
    }
    if (osd_init(&g_osdCtx) != 0) {
        osd_uninit(&g_osdCtx);
        trace_print("Init OSD failure, %s:%d\n", __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

int OSDChnUpdate(const char *pszCfgPath, int nProg)
{
    char szSec[32];
    SectionName(nProg, szSec, sizeof szSec);
    trace_print("Update OSD Chn for %s\n", szSec);
    int nVe, nSnap;
    Channels(Prog(nProg), &nVe, &nSnap);
    // This also turns away an nProg out of range, since Prog gives null for it and Channels then
    // reports -1.
    if (nVe < 0)
        return -1;
    ProfileHandle *h = pszCfgPath && *pszCfgPath ? ProfileInit(pszCfgPath) : nullptr;
    if (!h) {
        trace_print("OSDChnUpdate(): %s not read\n", pszCfgPath ? pszCfgPath : "(null)");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_mtxOsd);
        // Items were added under both channel numbers, so both sets must go, or the re-read would
        // leave old snapshot items beside the new ones. The lock is held from removal to
        // re-adding, so no other overlay call sees the program half done.
        osd_remove_chn_items(&g_osdCtx, nVe);
        if (nSnap >= 0)
            osd_remove_chn_items(&g_osdCtx, nSnap);
        ReadChnItems(h, nProg, nVe, nSnap, true);
    }
    ProfileUninit(h);
    return 0;
}

int UninitMdOsd(void)
{
    // Cleared first, so that updates starting from now on are refused.
    g_bMdInited.store(0);
    {
        AllChnLocks lk;
        g_mdCtx.running = 0;
        if (g_mdCtx.chn_info) {
            md_uninit(&g_mdCtx);
            free(g_mdCtx.chn_info);
        }
        // The push hooks stay installed; a zero chn_num and null chn_info make them find no
        // record. The slot locks are released before the overlay lock is taken, so the two kinds
        // are never held together.
        memset(&g_mdCtx, 0, sizeof g_mdCtx);
    }
    std::lock_guard<std::mutex> lk(g_mtxOsd);
    osd_uninit(&g_osdCtx);
    return 0;
}

// ---------------------------------------------------------------- pure parts

int MdParseArea(const char *pszText, MD_RECT_S *pRect)
{
    // Accepts exactly four integers, x, y, width and height, with blanks allowed around each: "10,
    // 20,100,80" passes, while "10,20,100" and "10,20,100,80,5" are refused. *pRect is written
    // only on success.
    if (!pszText || !pRect)
        return 0;
    int an[4];
    const char *p = pszText;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != ',')
                return 0;
            p++;
        }
        if (!ReadInt(&p, &an[i]))
            return 0;
    }
    if (*p != '\0')
        return 0;
    *pRect = {an[0], an[1], an[2], an[3]};
    return 1;
}

// Limits the size to the picture first, then moves the rectangle back inside instead of shrinking
// it. In a picture 640 wide, x=600 with width=100 becomes x=540 and sets MD_CLIP_X; x=0 with
// width=800 becomes width 640 without that flag, as it then fits. A negative x or y becomes 0,
// also without a flag.
int MdClipArea(MD_RECT_S *pRect, int nWidth, int nHeight)
{
    int nFlags = 0;
    if (pRect->width > nWidth)
        pRect->width = nWidth;
    if (pRect->height > nHeight)
        pRect->height = nHeight;
    // Summed in 64 bits, since a configured x near the int limit plus the width would overflow.
    if ((long long)pRect->x + pRect->width > nWidth) {
        pRect->x = nWidth - pRect->width;
        nFlags |= MD_CLIP_X;
    }
    if ((long long)pRect->y + pRect->height > nHeight) {
        pRect->y = nHeight - pRect->height;
        nFlags |= MD_CLIP_Y;
    }
    if (pRect->x < 0)
        pRect->x = 0;
    if (pRect->y < 0)
        pRect->y = 0;
    // Catches zero or negative sizes from the text, and also a picture size of 0, which has cut
    // the area down to nothing above.
    if (pRect->width <= 0 || pRect->height <= 0)
        nFlags |= MD_CLIP_EMPTY;
    return nFlags;
}

// The scale is reversed: sensitivity 80 gives threshold 20. Values outside 0 to 100 are limited
// first, so 150 gives 0 and -5 gives 100.
int MdThreshold(int nSensitivity)
{
    return 100 - (nSensitivity < 0 ? 0 : nSensitivity > 100 ? 100 : nSensitivity);
}

// Reads five integers, then optional content: "1,1,0,50,2,Hello, world" is a text item whose
// content is "Hello, world". Content too long for its field is cut. The fields are stored before
// they are checked, so after a type or position error the caller can log the offending number.
int OsdParseItem(const char *pszText, OSD_ITEM_S *pItem)
{
    memset(pItem, 0, sizeof *pItem);
    if (!pszText)
        return OSD_ITEM_FEW;
    int an[5];
    const char *p = pszText;
    for (int i = 0; i < 5; i++) {
        if (i > 0) {
            if (*p != ',')
                return OSD_ITEM_FEW;
            p++;
        }
        if (!ReadInt(&p, &an[i]))
            return OSD_ITEM_FEW;
    }
    pItem->type = an[0];
    pItem->show = an[1];
    pItem->pos_id = an[2];
    pItem->alpha = an[3];
    pItem->font_type = an[4];
    // A text may hold commas of its own: all of the rest is the content.
    if (*p == ',')
        snprintf(pItem->content, sizeof pItem->content, "%s", p + 1);
    if (pItem->type < 0 || pItem->type > 2)
        return OSD_ITEM_TYPE;
    if (pItem->pos_id < 0 || pItem->pos_id > 5)
        return OSD_ITEM_POS;
    // Type 0, the time, needs no content; text and bmp items do.
    if (pItem->type != 0 && !pItem->content[0])
        return OSD_ITEM_NOCONTENT;
    return OSD_ITEM_OK;
}

// Returns string literals that the caller must not free. The known numbers are the same 0 to 2
// that OsdParseItem accepts.
const char *OsdTypeName(int nType)
{
    switch (nType) {
    case 0: return "time";
    case 1: return "text";
    case 2: return "bmp";
    default: return "?";
    }
}
