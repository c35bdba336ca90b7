// Media platform set-up, program encoders and snapshots. See encoders.h.
#include "media/encoders.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/pushstate.h"
#include "hw/frontend.h"
#include "hw/memmap.h"
#include "media/talkback.h"
#include "sys/process.h"

namespace {

// Lowest-free number tables: numbers come out 0, 1, 2, ... in creation order,
// and one freed out of order is used again instead of clashing with a live one.
struct NumberTable {
    // Bit n set means number n is in use.
    unsigned int uUsed;
    int nLimit;
    // Only looks: with 0, 1 and 3 in use (mask 1011) it answers 2, but the number is not reserved.
    // The caller calls Take in the same hold of s_mtx once the platform objects exist, so a failed
    // creation leaves the table as it was. -1 means all nLimit numbers are in use.
    int Peek() const
    {
        for (int n = 0; n < nLimit; n++)
            if (!(uUsed & (1u << n)))
                return n;
        return -1;
    }
    // A number out of range counts as not used, so a caller must test the range itself, as
    // CreateSnapChnLocked does.
    bool IsUsed(int n) const { return n >= 0 && n < nLimit && (uUsed & (1u << n)); }
    void Take(int n)
    {
        if (n >= 0 && n < nLimit)
            uUsed |= 1u << n;
    }
    void Give(int n)
    {
        if (n >= 0 && n < nLimit)
            uUsed &= ~(1u << n);
    }
};

static_assert(VENC_MAX_CHN_NUM <= 32 && VENC_MAX_GRP_NUM <= 32 && AENC_MAX_CHN_NUM <= 32,
              "number tables are 32-bit masks");

// Sizes of the share-count tables below. ViInRange and AiInRange test a record's numbers against
// them before any table is indexed.
#define AVENC_VI_DEVS 4
#define AVENC_VI_CHNS 2
#define AVENC_AI_DEVS 2
#define AVENC_AI_CHNS 4

// All the bookkeeping of the module in one value, so that doInitMpp and UninitMpp can reset it by
// assigning a new one. The device tables count channels that are on, the channel tables count
// programs; a channel shared by two programs adds one to its device and two to its own entry.
struct AvencState {
    // An encoder's group and channel share one number, so the smaller of the two platform limits
    // applies.
    NumberTable VeNumbers = {0, VENC_MAX_CHN_NUM < VENC_MAX_GRP_NUM ? VENC_MAX_CHN_NUM
                                                                       : VENC_MAX_GRP_NUM};
    NumberTable AeNumbers = {0, AENC_MAX_CHN_NUM};
    int anViDevChns[AVENC_VI_DEVS] = {};             // channels on, per device
    int anViChnUsers[AVENC_VI_DEVS][AVENC_VI_CHNS] = {}; // programs holding a channel
    ViChnRecord *apViOwner[AVENC_VI_DEVS][AVENC_VI_CHNS] = {}; // whose regions are shown
    int anAiDevChns[AVENC_AI_DEVS] = {};
    int anAiChnUsers[AVENC_AI_DEVS][AVENC_AI_CHNS] = {};
    ProgEnc aProg[CFG_MAX_PROG_CHNS];
    int anSnapBusy[VENC_MAX_CHN_NUM] = {}; // a snapshot is being taken on the channel
    AvencState()
    {
        for (ProgEnc &e : aProg)
            ClearProg(&e);
    }
    // Absent is -1, not 0, because 0 is the first number the tables and the platform hand out.
    static void ClearProg(ProgEnc *e)
    {
        e->nAvGroup = -1;
        e->nGroupKind = AVENC_GROUP_AV;
        e->nVeChn = e->nAeChn = e->nSnapChn = -1;
        e->bViOn = e->bAiOn = e->bAoOn = 0;
    }
};

// The functions named ...Locked expect it held by their caller. It is not recursive, so none of
// them may call a public step such as EnableViChn, which takes it again.
std::mutex s_mtx; // guards s_st
std::condition_variable s_cvSnap;
AvencState s_st;

const auto kSnapBusyWait = std::chrono::milliseconds(AVENC_SNAP_WAIT_MS + 1000);

// The entry's address stays the same even when s_st is assigned anew, so callers may look it up
// before they take s_mtx; reading or changing its fields needs the lock.
ProgEnc *ProgOf(const ProgRecord *pProg)
{
    if (!pProg || pProg->nIndex < 0 || pProg->nIndex >= CFG_MAX_PROG_CHNS)
        return nullptr;
    return &s_st.aProg[pProg->nIndex];
}

unsigned int U(HI_S32 n) { return (unsigned int)n; }

// Configured values are signed and the platform's fields are not: without this a -1 would become
// 4294967295.
HI_U32 NonNeg(int n) { return (HI_U32)(n < 0 ? 0 : n); }

// True when a platform call failed, after logging pszFmt (which takes the error code).
__attribute__((format(printf, 2, 0))) bool Failed(HI_S32 nErr, const char *pszFmt)
{
    if (nErr == HI_SUCCESS)
        return false;
    trace_print(pszFmt, U(nErr));
    return true;
}

// Share counts of the input channels: the platform channel goes on with its first
// program and off with its last. Both return 1 when the caller switches the platform
// channel, 0 when only the counts changed (or the program already was there).
int ShareInputOn(int *pnUsers, int *pbOn)
{
    // pbOn makes each program count once however often it asks. For two programs on one channel,
    // the first finds 0 users and gets 1, and InputOn then sets the count to 1; the second raises
    // it to 2 and gets 0. Before an answer of 1 nothing is changed, so a failed platform call
    // needs no count undone.
    if (*pbOn)
        return 0;
    if (*pnUsers > 0) {
        // Another program captures this channel already: share it.
        (*pnUsers)++;
        *pbOn = 1;
        return 0;
    }
    return 1;
}

int ShareInputOff(int *pnUsers, int *pbOn)
{
    // The reverse: from 2 users the first to leave lowers the count to 1 and gets 0, the last sets
    // it to 0 and gets 1. Here the counts change before the platform call, so a failed switch-off
    // still leaves the program without the channel.
    if (!*pbOn)
        return 0;
    *pbOn = 0;
    if (*pnUsers > 1) {
        (*pnUsers)--;
        return 0;
    }
    *pnUsers = 0;
    return 1;
}

// The platform channel went on for the program.
void InputOn(int *pnUsers, int *pnDevChns, int *pbOn)
{
    *pnUsers = 1;
    (*pnDevChns)++;
    *pbOn = 1;
}

// One channel less on the device; true when it was the last one.
bool LastOnDevice(int *pnDevChns) { return *pnDevChns > 0 && --*pnDevChns == 0; }

// ---------------------------------------------------------------- frame rates

int InputFrameRate(const ViChnRecord *pVi)
{
    // The CCD decoders deliver the rate of the television norm, 25 for norm 0 (PAL) and 30
    // otherwise. The norm plays no part for the other sensors.
    switch (pVi->nSensorType) {
    case FRONTEND_CCD_5150:
    case FRONTEND_CCD_2815:
        return pVi->nInputNorm == 0 ? 25 : 30;
    case FRONTEND_CMOS_9D131:
        return 30;
    default:
        return 25;
    }
}

// The configured rate, doubled for large MT9D131 pictures, never above the
// input's rate (nor below 1, which the encoder would refuse).
int TargetFrameRate(const ViChnRecord *pVi, int nFps, int nViRate)
{
    int n = nFps;
    // For 1600x1200, exactly 1920000 pixels, a configured 12 becomes 24 and a configured 20
    // becomes 40 and is cut to 30. The product is taken in long long so that large sides cannot
    // overflow int.
    if (pVi->nSensorType == FRONTEND_CMOS_9D131 &&
        (long long)pVi->nWidth * pVi->nHeight >= 1920000LL) {
        n *= 2;
        if (n > 30)
            n = 30;
    }
    if (n > nViRate)
        n = nViRate;
    return n < 1 ? 1 : n;
}

unsigned int MjpegBitrate(int nBitrate)
{
    // A rate below the minimum, zero and negative ones included, is raised and logged instead of
    // refused, so the encoder is still made.
    if (nBitrate < AVENC_MJPEG_MIN_BITRATE) {
        trace_print("Too small bitrate(%u) for Mjpeg encoder!\n", (unsigned int)nBitrate);
        return AVENC_MJPEG_MIN_BITRATE;
    }
    return (unsigned int)nBitrate;
}

void PrintCreateChnErr(HI_S32 nErr)
{
    trace_print("HI_MPI_VENC_CreateChn err 0x%x\n", U(nErr));
    switch (nErr) {
    case HI_ERR_VENC_ILLEGAL_PARAM:
        trace_print("HI_ERR_VENC_ILLEGAL_PARAM\n");
        break;
    case HI_ERR_VENC_NOBUF:
        trace_print("HI_ERR_VENC_NOBUF\n");
        break;
    case HI_ERR_VENC_NOT_SURPPORT:
        trace_print("HI_ERR_VENC_NOT_SURPPORT\n");
        break;
    case HI_ERR_VENC_INVALID_CHNID:
        trace_print("HI_ERR_VENC_INVALID_CHNID\n");
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- video input

bool ViInRange(const ViChnRecord *pVi)
{
    // Accepts a null record and answers false for it, so callers may pass a program's pViChn as it
    // is.
    return pVi && pVi->nViDev >= 0 && pVi->nViDev < AVENC_VI_DEVS && pVi->nViChn >= 0 &&
           pVi->nViChn < AVENC_VI_CHNS;
}

// A region that fails does not stop the rest: the others are still shown and the result is -1. The
// handle kept in the record is the only trace of a region, and 0 there means it has not been made.
int CreateCoverRegionsOf(ViChnRecord *pVi)
{
    int nResult = 0, nCount = 0;
    int nNum = pVi->nNumCoverRgns;
    // The count comes from the configuration and the array is fixed, so the count is cut to the
    // array's size.
    if (nNum > CFG_MAX_COVER_RGNS)
        nNum = CFG_MAX_COVER_RGNS;
    for (int i = 0; i < nNum; i++) {
        CoverRgnCfg *pRgn = &pVi->aCoverRgns[i];
        // A region already made is left alone, so a second call makes only those that are missing.
        if (pRgn->hRegion != 0)
            continue;
        REGION_ATTR_S stAttr;
        memset(&stAttr, 0, sizeof stAttr);
        stAttr.enType = COVER_REGION;
        COVER_ATTR_S *pCover = &stAttr.unAttr.stCover;
        pCover->ViDevId = pVi->nViDev;
        pCover->ViChn = pVi->nViChn;
        pCover->stRect.s32X = pRgn->nX;
        pCover->stRect.s32Y = pRgn->nY;
        pCover->stRect.u32Width = NonNeg(pRgn->nWidth);
        pCover->stRect.u32Height = NonNeg(pRgn->nHeight);
        pCover->u32Color = pRgn->nColor;
        pCover->u32Layer = NonNeg(pRgn->anParam[0]);
        pCover->bSolid = pRgn->anParam[1] ? HI_TRUE : HI_FALSE;
        REGION_HANDLE hRegion = 0;
        if (Failed(HI_MPI_VPP_CreateRegion(&stAttr, &hRegion),
                   "HI_MPI_VPP_CreateRegion err 0x%x\n")) {
            nResult = -1;
            continue;
        }
        if (Failed(HI_MPI_VPP_ControlRegion(hRegion, REGION_SHOW, NULL),
                   "HI_MPI_VPP_ControlRegion() failed err=0x%x!!!\n")) {
            // A region that cannot be shown is destroyed again; its handle was not stored yet, so
            // nothing else could destroy it later. The entry keeps 0 and a later call tries it
            // anew.
            HI_MPI_VPP_DestroyRegion(hRegion);
            nResult = -1;
            continue;
        }
        pRgn->hRegion = hRegion;
        nCount++;
    }
    trace_print("CreateCoverRegions(%d) OK.\n", nCount);
    return nResult;
}

int DestroyCoverRegionsOf(ViChnRecord *pVi)
{
    int nResult = 0;
    // Goes over the whole array, not just nNumCoverRgns entries, so a region made under a larger
    // count is removed as well.
    for (int i = 0; i < CFG_MAX_COVER_RGNS; i++) {
        CoverRgnCfg *pRgn = &pVi->aCoverRgns[i];
        if (pRgn->hRegion == 0)
            continue;
        HI_MPI_VPP_ControlRegion(pRgn->hRegion, REGION_HIDE, NULL);
        if (Failed(HI_MPI_VPP_DestroyRegion(pRgn->hRegion), "HI_MPI_VPP_DestroyRegion err 0x%x\n"))
            nResult = -1;
        // Cleared even when the platform refused to destroy the region, so the next
        // CreateCoverRegionsOf makes it anew instead of skipping it.
        pRgn->hRegion = 0;
    }
    return nResult;
}

// Switches the program's video input on, or joins it when another program has it on already. The
// platform wants the device set up and enabled before its channel, and the counts are raised only
// after both work.
int EnableViChnLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    ViChnRecord *pVi = pProg->pViChn;
    if (!pVi)
        return -1;
    trace_print("EnableViChn(ViDev=%d, ViChn=%d)\n", pVi->nViDev, pVi->nViChn);
    if (!ViInRange(pVi))
        return -1;
    const int d = pVi->nViDev, c = pVi->nViChn;
    if (!ShareInputOn(&s_st.anViChnUsers[d][c], &pEnc->bViOn))
        return 0;

    HI_S32 nErr;
    bool bDevEnabledHere = false;
    // The device is set up by the first channel switched on. A second channel on the same device
    // runs with the input mode and norm chosen here, whatever its own record says.
    if (s_st.anViDevChns[d] == 0) {
        VI_PUB_ATTR_S stPub;
        memset(&stPub, 0, sizeof stPub);
        stPub.enInputMode = pVi->nSensorType == FRONTEND_CMOS_9D131 ? VI_MODE_DIGITAL_CAMERA
                                                                      : VI_MODE_BT656;
        stPub.enWorkMode = VI_WORK_MODE_1D1;
        stPub.bSingleSource = g_nProductType == FRONTEND_CCD_2815 ? HI_FALSE : HI_TRUE;
        stPub.enViNorm = pVi->nInputNorm == 0 ? VIDEO_ENCODING_MODE_PAL : VIDEO_ENCODING_MODE_NTSC;
        trace_print("enInputMode=%d, enWorkMode=%d, enViNorm=%d\n", (int)stPub.enInputMode,
                    (int)stPub.enWorkMode, (int)stPub.enViNorm);
        nErr = HI_MPI_VI_SetPubAttr(d, &stPub);
        if (nErr != HI_SUCCESS) {
            trace_print("set VI(ChID=%d) PubAttr failed !\n", d);
            return -1;
        }
        nErr = HI_MPI_VI_Enable(d);
        if (nErr != HI_SUCCESS) {
            trace_print("set VI  enable failed !\n");
            return -1;
        }
        bDevEnabledHere = true;
    }

    VI_CHN_ATTR_S stChn;
    memset(&stChn, 0, sizeof stChn);
    int nW = pVi->nWidth, nH = pVi->nHeight;
    if (pVi->bBounds) {
        stChn.stCapRect.s32X = pVi->nBoundsX;
        stChn.stCapRect.s32Y = pVi->nBoundsY;
        // A bounds size counts only when it is positive and no larger than the picture: with a
        // width of 720, bounds of 352 capture 352, while bounds of 800 or 0 leave 720. The offsets
        // above are taken as they stand.
        if (pVi->nBoundsWidth > 0 && pVi->nBoundsWidth <= pVi->nWidth)
            nW = pVi->nBoundsWidth;
        if (pVi->nBoundsHeight > 0 && pVi->nBoundsHeight <= pVi->nHeight)
            nH = pVi->nBoundsHeight;
    }
    stChn.stCapRect.u32Width = NonNeg(nW);
    stChn.stCapRect.u32Height = NonNeg(nH);
    stChn.enCapSel = (VI_CAPSEL_E)pVi->nCapSel;
    stChn.bDownScale = pVi->bDownScale ? HI_TRUE : HI_FALSE;
    stChn.enViPixFormat = (PIXEL_FORMAT_E)pVi->nYuvFormat;
    trace_print("SetViChn(%d, %d): enCapSel=%d, u32Width=%d, u32Height=%d, bDownScale=%d, "
                "enViPixFormat=%d\n",
                d, c, (int)stChn.enCapSel, nW, nH, (int)stChn.bDownScale,
                (int)stChn.enViPixFormat);
    nErr = HI_MPI_VI_SetChnAttr(d, c, &stChn);
    if (nErr != HI_SUCCESS) {
        trace_print("set VI Chn attribute failed !\n");
        goto fail;
    }
    nErr = HI_MPI_VI_EnableChn(d, c);
    if (nErr != HI_SUCCESS) {
        trace_print("set VI Chn enable failed !\n");
        goto fail;
    }
    // Reached only when the channel runs. A failure before this point has changed no count, so the
    // fail path has just the device to undo.
    InputOn(&s_st.anViChnUsers[d][c], &s_st.anViDevChns[d], &pEnc->bViOn);
    // The region handles live in this record. A program sharing the channel may have another
    // record and be the last to leave, so the owner is kept for DisableViChnLocked.
    s_st.apViOwner[d][c] = pVi;
    {
        FrontendImage stImg = {pVi->nBrightness, pVi->nContrast, pVi->nHue, pVi->nSaturation};
        FrontendApplyImage(g_nProductType, c, &stImg);
    }
    // A region that fails is logged but does not fail the channel, and nor does the image setting
    // above.
    CreateCoverRegionsOf(pVi);
    return 0;

fail:
    // Only a device enabled in this call is switched off; one that was already on carries another
    // program's channel.
    if (bDevEnabledHere)
        HI_MPI_VI_Disable(d);
    return -1;
}

int DisableViChnLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    ViChnRecord *pVi = pProg->pViChn;
    if (!pVi)
        return -1;
    trace_print("DisableViChn(ViDev=%d, ViChn=%d)\n", pVi->nViDev, pVi->nViChn);
    if (!ViInRange(pVi))
        return -1;
    const int d = pVi->nViDev, c = pVi->nViChn;
    // While another program still uses the channel only the counts change, and the regions stay on
    // its picture.
    if (!ShareInputOff(&s_st.anViChnUsers[d][c], &pEnc->bViOn))
        return 0;
    int nResult = 0;
    // The regions are those of the record that switched the channel on.
    DestroyCoverRegionsOf(s_st.apViOwner[d][c] ? s_st.apViOwner[d][c] : pVi);
    s_st.apViOwner[d][c] = nullptr;
    // A failed step is noted and the rest still done, so that the device count goes down and the
    // device can go off with its last channel.
    if (HI_MPI_VI_DisableChn(d, c) != HI_SUCCESS) {
        trace_print("set VI Chn disable failed !\n");
        nResult = -1;
    }
    if (LastOnDevice(&s_st.anViDevChns[d])) {
        if (HI_MPI_VI_Disable(d) != HI_SUCCESS) {
            trace_print("set VI  disable failed !\n");
            nResult = -1;
        }
    }
    return nResult;
}

// ---------------------------------------------------------------- audio input

bool AiInRange(const AiChnRecord *pAi)
{
    return pAi && pAi->nAiDev >= 0 && pAi->nAiDev < AVENC_AI_DEVS && pAi->nAiChn >= 0 &&
           pAi->nAiChn < AVENC_AI_CHNS;
}

// Same scheme as the video input, but a failed platform call comes back as its error code, not -1.
// StartAencLocked passes that code on, so callers should test for nonzero.
int EnableAiChnLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    AiChnRecord *pAi = pProg->pAiChn;
    if (!pAi)
        return -1;
    trace_print("EnableAiChn(AiDev=%d, AiChn=%d)\n", pAi->nAiDev, pAi->nAiChn);
    if (!AiInRange(pAi))
        return -1;
    const int d = pAi->nAiDev, c = pAi->nAiChn;
    if (!ShareInputOn(&s_st.anAiChnUsers[d][c], &pEnc->bAiOn))
        return 0;
    HI_S32 nErr;
    bool bDevEnabledHere = false;
    // The first program on the device fixes its frame length for those that join later. At 8000
    // samples a second, 160 points are 20 ms and 320 points are 40 ms.
    if (s_st.anAiDevChns[d] == 0) {
        AIO_ATTR_S stAttr;
        memset(&stAttr, 0, sizeof stAttr);
        stAttr.enSamplerate = AUDIO_SAMPLE_RATE_8000;
        stAttr.enBitwidth = AUDIO_BIT_WIDTH_16;
        stAttr.enWorkmode = AIO_MODE_I2S_SLAVE;
        stAttr.enSoundmode = AUDIO_SOUND_MODE_MONO;
        stAttr.u32FrmNum = 5;
        // One AMR frame is 160 samples; G.711 takes two 160-byte frames at once.
        stAttr.u32PtNumPerFrm = pProg->nAudioCodec == CFG_ACODEC_G711 ? 320 : 160;
        nErr = HI_MPI_AI_SetPubAttr(d, &stAttr);
        if (nErr != HI_SUCCESS) {
            trace_print("set ai %d attr err:0x%x\n", d, U(nErr));
            return nErr;
        }
        nErr = HI_MPI_AI_Enable(d);
        if (nErr != HI_SUCCESS) {
            trace_print("enable ai dev %d err:0x%x\n", d, U(nErr));
            return nErr;
        }
        bDevEnabledHere = true;
    }
    nErr = HI_MPI_AI_EnableChn(d, c);
    if (nErr != HI_SUCCESS) {
        trace_print("enable ai chn %d err:0x%x\n", c, U(nErr));
        // Without this the device would stay enabled with a channel count of 0, and the next call
        // would set its attributes while it runs.
        if (bDevEnabledHere)
            HI_MPI_AI_Disable(d);
        return nErr;
    }
    InputOn(&s_st.anAiChnUsers[d][c], &s_st.anAiDevChns[d], &pEnc->bAiOn);
    return 0;
}

int DisableAiChnLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    AiChnRecord *pAi = pProg->pAiChn;
    if (!pAi)
        return -1;
    trace_print("DisableAiChn(AiDev=%d, AiChn=%d)\n", pAi->nAiDev, pAi->nAiChn);
    if (!AiInRange(pAi))
        return -1;
    const int d = pAi->nAiDev, c = pAi->nAiChn;
    if (!ShareInputOff(&s_st.anAiChnUsers[d][c], &pEnc->bAiOn))
        return 0;
    HI_S32 nResult = 0;
    // Both the channel and the device step run even when the first fails; when both fail, the
    // device's error is the one returned.
    HI_S32 nErr = HI_MPI_AI_DisableChn(d, c);
    if (nErr != HI_SUCCESS) {
        trace_print("Disable ai chn %d err:0x%x\n", c, U(nErr));
        nResult = nErr;
    }
    if (LastOnDevice(&s_st.anAiDevChns[d])) {
        nErr = HI_MPI_AI_Disable(d);
        if (nErr != HI_SUCCESS) {
            trace_print("Disable ai dev %d err:0x%x\n", d, U(nErr));
            nResult = nErr;
        }
    }
    return nResult;
}

int StartAencLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    // A second start is a success that changes nothing. The codec is tested next, before the input
    // is switched on, so an unsupported one leaves nothing to undo.
    if (pEnc->nAeChn >= 0)
        return 0;
    if (pProg->nAudioCodec != CFG_ACODEC_AMR && pProg->nAudioCodec != CFG_ACODEC_G711) {
        trace_print("StartAenc(): no audio codec for PROG_CHN%d!\n", pProg->nIndex);
        return -1;
    }
    int nErr = EnableAiChnLocked(pProg, pEnc);
    if (nErr != 0)
        return nErr;
    // From here on a failure must give back the audio input taken above; DisableAiChnLocked drops
    // only this program's share of it.
    int n = s_st.AeNumbers.Peek();
    if (n < 0) {
        trace_print("create aenc chn err:0x%x\n", U(HI_ERR_AENC_NOBUF));
        DisableAiChnLocked(pProg, pEnc);
        return HI_ERR_AENC_NOBUF;
    }
    AENC_CHN_ATTR_S stAttr;
    memset(&stAttr, 0, sizeof stAttr);
    stAttr.u32BufSize = AVENC_AENC_FRAMES;
    if (pProg->nAudioCodec == CFG_ACODEC_AMR) {
        stAttr.enType = PT_AMR;
        stAttr.stAmr.enFormat = AMR_FORMAT_MMS;
        stAttr.stAmr.enMode = AMR_MODE_MR122;
        stAttr.stAmr.s32Dtx = 0;
    } else {
        stAttr.enType = PT_G711U;
    }
    nErr = HI_MPI_AENC_CreateChn(n, &stAttr);
    if (nErr != HI_SUCCESS) {
        trace_print("create aenc chn err:0x%x\n", U(nErr));
        DisableAiChnLocked(pProg, pEnc);
        return nErr;
    }
    trace_print("Create aenc chn=%d OK.\n", n);
    // Taken only now that the channel exists; a failed create leaves the number free for the next
    // Peek.
    s_st.AeNumbers.Take(n);
    pEnc->nAeChn = n;
    return 0;
}

// ---------------------------------------------------------------- video encoders

void SetQondRegister()
{
    // The mapping is volatile so that the register is really read and written. The bit is set by
    // read, or and write, which keeps the register's other bits. A failed mapping is logged and
    // the encoder set-up goes on.
    volatile uint32_t *pReg = (volatile uint32_t *)memmap(AVENC_SOC_REG_QOND, 4);
    if (!pReg) {
        trace_print("StartVenc(): register 0x%lx cannot be mapped!\n", AVENC_SOC_REG_QOND);
        return;
    }
    *pReg = *pReg | AVENC_SOC_BIT_QOND;
    memunmap((void *)pReg);
}

// The encoder attributes of a program's VE_CFG (pVe: its copy); 0, or -1 for
// a payload type this platform has no stream encoder for.
int FillVencAttr(const ProgRecord *pProg, const VeRecord *pVe, VENC_CHN_ATTR_S *pAttr)
{
    // Read without a test: StartVencWith has refused a program without a video input before it
    // calls this.
    const ViChnRecord *pVi = pProg->pViChn;
    memset(pAttr, 0, sizeof *pAttr);
    const HI_U32 w = NonNeg(pVe->nWidth);
    const HI_U32 h = NonNeg(pVe->nHeight);
    const int nViRate = InputFrameRate(pVi);
    // The platform gets both rates, the input's and the wanted one. The wanted one is already
    // limited to the input's, so a configured 30 on a 25 Hz input asks for 25.
    const int nTarget = TargetFrameRate(pVi, pVe->nFps, nViRate);
    if (pProg->nVideoPayloadType == CFG_PT_H264) {
        VENC_ATTR_H264_S *a = &pAttr->stAttrH264e;
        pAttr->enType = PT_H264;
        a->u32PicWidth = w;
        a->u32PicHeight = h;
        a->u32ViFramerate = (HI_U32)nViRate;
        a->u32TargetFramerate = (HI_U32)nTarget;
        // The record says variable and the platform asks for constant, so the flag is turned
        // round.
        a->bCBR = pVe->bVbr == 0 ? HI_TRUE : HI_FALSE;
        a->u32Bitrate = NonNeg(pVe->nBitrate);
        a->u32Gop = NonNeg(pVe->nGop);
        a->u32MaxDelay = NonNeg(pVe->nMaxDelay);
        a->u32PicLevel = NonNeg(pVe->nPicLevel);
        // Two and a half bytes per pixel: 1036800 for a 720x576 picture.
        a->u32BufSize = w * h * 5 / 2;
        trace_print("HI_MPI_VENC_CreateChn(H264, ViFramerate=%u, TargetFramerate=%u, GOP=%u, "
                    "Bitrate=%u)\n",
                    a->u32ViFramerate, a->u32TargetFramerate, a->u32Gop, a->u32Bitrate);
        return 0;
    }
    if (pProg->nVideoPayloadType == CFG_PT_JPEG) {
        VENC_ATTR_MJPEG_S *a = &pAttr->stAttrMjpeg;
        pAttr->enType = PT_MJPEG;
        a->u32PicWidth = w;
        a->u32PicHeight = h;
        a->u32ViFramerate = (HI_U32)nViRate;
        a->u32TargetFramerate = (HI_U32)nTarget;
        a->u32TargetBitrate = MjpegBitrate(pVe->nBitrate);
        a->u32BufSize = w * h * 2;
        // The number of 16x16 blocks in the picture: 720x576 gives 414720 / 256 = 1620, so one
        // segment spans the whole picture.
        a->u32MCUPerECS = w * h / 256;
        trace_print("HI_MPI_VENC_CreateChn(MJPEG, ViFramerate=%u, TargetFramerate=%u, "
                    "Bitrate=%u)\n",
                    a->u32ViFramerate, a->u32TargetFramerate, a->u32TargetBitrate);
        return 0;
    }
    trace_print("StartVenc() err: Unsupported video payload type %d!\n", pProg->nVideoPayloadType);
    return -1;
}

// pVe: the copy of the program's encoder record that the whole set-up uses.
int StartVencWith(ProgRecord *pProg, ProgEnc *pEnc, const VeRecord *pVe)
{
    // An encoder that runs is left as it is, even when pVe differs from what it was made with;
    // RetuneVenc changes a live one.
    if (pEnc->nVeChn >= 0)
        return 0;
    if (!pProg->pViChn || !pProg->pVe)
        return -1;
    // The input comes first because the group is bound to it further down. It is this program's
    // share only, so the failure path may drop it without stopping another program.
    if (EnableViChnLocked(pProg, pEnc) != 0)
        return -1;
    const ViChnRecord *pVi = pProg->pViChn;
    if (pVi->nSensorType == FRONTEND_CMOS_QOND)
        SetQondRegister();

    VENC_CHN_ATTR_S stAttr;
    HI_S32 nErr;
    // One number serves the group and its channel; DestroyVencLocked relies on that.
    const int n = s_st.VeNumbers.Peek();
    if (n < 0) {
        trace_print("HI_MPI_VENC_CreateGroup err 0x%x \n", U(HI_ERR_VENC_NOBUF));
        goto fail_vi;
    }
    if (Failed(HI_MPI_VENC_CreateGroup(n), "HI_MPI_VENC_CreateGroup err 0x%x \n"))
        goto fail_vi;
    if (FillVencAttr(pProg, pVe, &stAttr) != 0)
        goto fail_group;
    nErr = HI_MPI_VENC_CreateChn(n, &stAttr);
    if (nErr != HI_SUCCESS) {
        PrintCreateChnErr(nErr);
        goto fail_group;
    }
    // NAL units are split only for H.264 pictures of at least AVENC_NALU_MIN_PICTURE pixels. A
    // refusal is logged and the encoder runs on without the split.
    if (stAttr.enType == PT_H264 &&
        (long long)pVe->nWidth * pVe->nHeight >= AVENC_NALU_MIN_PICTURE) {
        VENC_ATTR_H264_NALU_S stNalu;
        stNalu.bNaluSplitEnable = HI_TRUE;
        stNalu.u32NaluSize = AVENC_NALU_SIZE;
        nErr = HI_MPI_VENC_SetH264eNaluPara(n, &stNalu);
        if (nErr == HI_SUCCESS)
            trace_print("HI_MPI_VENC_SetH264eNaluPara() OK\n");
        else
            trace_print("HI_MPI_VENC_SetH264eNaluPara() err 0x%x\n", U(nErr));
    }
    if (Failed(HI_MPI_VENC_RegisterChn(n, n), "HI_MPI_VENC_RegisterChn err 0x%x \n"))
        goto fail_chn;
    if (Failed(HI_MPI_VENC_BindInput(n, pVi->nViDev, pVi->nViChn),
               "HI_MPI_VENC_BindInput err 0x%x \n"))
        goto fail_register;
    // The last step, so every failure above leaves the table and the program's entry as they were.
    s_st.VeNumbers.Take(n);
    pEnc->nVeChn = n;
    return 0;

// The labels fall through and undo in reverse order. A failed BindInput enters here and runs all
// four steps; a failed CreateGroup enters at fail_vi and only gives the input back. A new step
// needs its own label at the matching place.
fail_register:
    HI_MPI_VENC_UnRegisterChn(n);
fail_chn:
    HI_MPI_VENC_DestroyChn(n);
fail_group:
    HI_MPI_VENC_DestroyGroup(n);
fail_vi:
    DisableViChnLocked(pProg, pEnc);
    return -1;
}

int StartVencLocked(ProgRecord *pProg, ProgEnc *pEnc)
{
    // Worked from a copy, so a configuration change cannot alter the record halfway through the
    // set-up. StartVencWith refuses a program without pVe before it reads the copy.
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    return StartVencWith(pProg, pEnc, &stVe);
}

// Unregisters encoder channel nChn, unbinds group nGroup and destroys both, in
// that order, going on past failures. 0, or -1 when any step failed; *pbChnGone
// and *pbGrpGone say whether the platform let the channel and the group go.
int TearDownVencLocked(int nGroup, int nChn, bool *pbChnGone, bool *pbGrpGone)
{
    int nResult = 0;
    // A failed unregister or unbind makes the result -1 but does not decide about the numbers;
    // only the two destroys do, through the flags.
    if (Failed(HI_MPI_VENC_UnRegisterChn(nChn), "HI_MPI_VENC_UnRegisterChn err 0x%x\n"))
        nResult = -1;
    if (Failed(HI_MPI_VENC_UnbindInput(nGroup), "HI_MPI_VENC_UnbindInput err 0x%x\n"))
        nResult = -1;
    *pbChnGone = !Failed(HI_MPI_VENC_DestroyChn(nChn), "HI_MPI_VENC_DestroyChn err 0x%x\n");
    *pbGrpGone = !Failed(HI_MPI_VENC_DestroyGroup(nGroup), "HI_MPI_VENC_DestroyGroup err 0x%x\n");
    if (!*pbChnGone || !*pbGrpGone)
        nResult = -1;
    return nResult;
}

// Stops, unregisters, unbinds and destroys encoder channel n and its group n.
// The number is freed only when the platform let both go.
int DestroyVencLocked(int n)
{
    // A failure here is only logged and does not count in the result.
    Failed(HI_MPI_VENC_StopRecvPic(n), "HI_MPI_VENC_StopRecvPic err 0x%x\n");
    bool bChnGone, bGrpGone;
    int nResult = TearDownVencLocked(n, n, &bChnGone, &bGrpGone);
    // If the channel or the group is still there, its number stays marked as used; handing it out
    // again would make the next create clash with what is left.
    if (bChnGone && bGrpGone)
        s_st.VeNumbers.Give(n);
    return nResult;
}

// ---------------------------------------------------------------- snapshots

int CreateSnapChnLocked(int nGroup, int nChn, int nViDev, int nViChn, int nWidth, int nHeight)
{
    trace_print("CreateSnapChn(Group=%d, SnapChn=%d, ImgWidth=%d, ImgHeight=%d) \n", nGroup, nChn,
                nWidth, nHeight);
    // Everything is tested before the first platform call. IsUsed refuses a number that a stream
    // encoder or another snapshot channel holds, since they share one table. Group and channel may
    // be the same number, as InitProgramEncoders passes them.
    if (nViDev < 0 || nViDev >= AVENC_VI_DEVS || nViChn < 0 || nViChn >= AVENC_VI_CHNS ||
        nWidth <= 0 || nHeight <= 0 || nGroup < 0 || nGroup >= s_st.VeNumbers.nLimit ||
        nChn < 0 || nChn >= s_st.VeNumbers.nLimit || s_st.VeNumbers.IsUsed(nGroup) ||
        s_st.VeNumbers.IsUsed(nChn))
        return -1;
    VENC_CHN_ATTR_S stAttr;
    memset(&stAttr, 0, sizeof stAttr);
    // PT_JPEG makes single pictures, unlike the PT_MJPEG of the stream encoder. No picture is
    // taken until StartSnap has the channel receive one.
    stAttr.enType = PT_JPEG;
    VENC_ATTR_JPEG_S *a = &stAttr.stAttrJpeg;
    a->u32PicWidth = (HI_U32)nWidth;
    a->u32PicHeight = (HI_U32)nHeight;
    a->u32BufSize = (HI_U32)nWidth * (HI_U32)nHeight * 2;
    a->u32MCUPerECS = (HI_U32)nWidth * (HI_U32)nHeight / 256;
    a->u32ImageQuality = 2;
    a->bVIField = HI_TRUE;
    a->bByFrame = HI_TRUE;

    if (Failed(HI_MPI_VENC_CreateGroup(nGroup), "HI_MPI_VENC_CreateGroup err 0x%x\n"))
        return -1;
    HI_S32 nErr = HI_MPI_VENC_CreateChn(nChn, &stAttr);
    if (nErr != HI_SUCCESS) {
        PrintCreateChnErr(nErr);
        goto fail_group;
    }
    if (Failed(HI_MPI_VENC_BindInput(nGroup, nViDev, nViChn), "HI_MPI_VENC_BindInput err 0x%x\n"))
        goto fail_chn;
    if (Failed(HI_MPI_VENC_RegisterChn(nGroup, nChn), "HI_MPI_VENC_RegisterChn err 0x%x\n"))
        goto fail_bind;
    // With equal numbers the same bit is set twice, which does no harm.
    s_st.VeNumbers.Take(nGroup);
    s_st.VeNumbers.Take(nChn);
    return 0;

// Undone in reverse order by falling through, as in StartVencWith. No input is given back, because
// this function did not switch one on: the channel it binds to must already run.
fail_bind:
    HI_MPI_VENC_UnbindInput(nGroup);
fail_chn:
    HI_MPI_VENC_DestroyChn(nChn);
fail_group:
    HI_MPI_VENC_DestroyGroup(nGroup);
    return -1;
}

// Takes the lock object itself because waiting for a snapshot lets s_mtx go for a while. Other
// threads may change the state in that time, so a caller must not rely on what it read before the
// call.
int DestroySnapChnLocked(std::unique_lock<std::mutex> &lk, int nGroup, int nChn)
{
    if (nChn < 0 || nChn >= VENC_MAX_CHN_NUM || nGroup < 0 || nGroup >= VENC_MAX_GRP_NUM)
        return -1;
    // A snapshot in progress finishes first (it ends within its own time limit).
    if (!s_cvSnap.wait_for(lk, kSnapBusyWait, [&] { return s_st.anSnapBusy[nChn] == 0; }))
        trace_print("DestroySnapChn(%d): snapshot still running!\n", nChn);
    bool bChnGone, bGrpGone;
    int nResult = TearDownVencLocked(nGroup, nChn, &bChnGone, &bGrpGone);
    if (bChnGone)
        s_st.VeNumbers.Give(nChn);
    if (bGrpGone)
        s_st.VeNumbers.Give(nGroup);
    return nResult;
}

// Everything of a program but its audio/video group and talk-back output.
void TakeBackLocked(std::unique_lock<std::mutex> &lk, ProgRecord *pProg, ProgEnc *pEnc)
{
    // Encoders go before inputs because they are bound to them. Each part is tested on its own, so
    // this also clears a program that was set up only in part, as after a failed group.
    if (pEnc->nVeChn >= 0) {
        DestroyVencLocked(pEnc->nVeChn);
        pEnc->nVeChn = -1;
    }
    if (pEnc->nAeChn >= 0) {
        HI_S32 nErr = HI_MPI_AENC_DestroyChn(pEnc->nAeChn);
        // A channel the platform did not let go keeps its number marked, so the next Peek passes
        // it by. The program forgets the channel either way.
        if (nErr == HI_SUCCESS)
            s_st.AeNumbers.Give(pEnc->nAeChn);
        else
            trace_print("HI_MPI_AENC_DestroyChn err 0x%x\n", U(nErr));
        pEnc->nAeChn = -1;
    }
    if (pEnc->nSnapChn >= 0) {
        DestroySnapChnLocked(lk, pEnc->nSnapChn, pEnc->nSnapChn);
        pEnc->nSnapChn = -1;
    }
    // Covers an input the program holds for its encoder or through EnableViChn alone. The share
    // counts keep the channel on while another program uses it.
    if (pEnc->bViOn)
        DisableViChnLocked(pProg, pEnc);
    if (pEnc->bAiOn)
        DisableAiChnLocked(pProg, pEnc);
}

// Marks the channel busy in place of holding s_mtx for the whole snapshot, so other programs can
// be set up and re-tuned meanwhile. nChn is not tested here; StartSnap does that.
bool SnapAcquire(int nChn)
{
    std::unique_lock<std::mutex> lk(s_mtx);
    if (!s_cvSnap.wait_for(lk, kSnapBusyWait, [&] { return s_st.anSnapBusy[nChn] == 0; }))
        return false;
    s_st.anSnapBusy[nChn] = 1;
    return true;
}

void SnapRelease(int nChn)
{
    {
        std::lock_guard<std::mutex> lk(s_mtx);
        s_st.anSnapBusy[nChn] = 0;
    }
    // All waiters are woken because one condition variable serves all channels: waking a single
    // one could pick a thread that waits for another channel. Each tests its own channel again.
    s_cvSnap.notify_all();
}

// Reads the attributes of the program's stream encoder, sets the frame rate and
// bit rate asked for (and the GOP of its VE_CFG, pVe being its copy; with bAll
// also rate control, delay and level) and writes them back. pszStep names the
// step in the log. 0 or -1.
int RetuneVenc(ProgRecord *pProg, const VeRecord *pVe, const char *pszStep, int nFps, int nBitrate,
               bool bAll)
{
    // Held from the read to the write of the attributes, so two re-tunings cannot overwrite each
    // other and the encoder cannot be destroyed in between.
    std::lock_guard<std::mutex> lk(s_mtx);
    ProgEnc *pEnc = ProgOf(pProg);
    if (!pEnc || pEnc->nVeChn < 0 || !pProg->pVe || !pProg->pViChn)
        return -1;
    VENC_CHN_ATTR_S stAttr;
    // Starting from the live attributes keeps what is not set below, such as picture and buffer
    // size.
    if (Failed(HI_MPI_VENC_GetChnAttr(pEnc->nVeChn, &stAttr), "HI_MPI_VENC_GetChnAttr err 0x%x\n"))
        return -1;
    // The program's payload type and the type of the encoder that runs must agree. If they differ,
    // the wrong member of the attributes would be filled, so the call is refused.
    if (pProg->nVideoPayloadType == CFG_PT_H264 && stAttr.enType == PT_H264) {
        VENC_ATTR_H264_S *a = &stAttr.stAttrH264e;
        // The limit is the input rate the encoder was made with, read back from its attributes,
        // not one worked out again from the sensor.
        a->u32TargetFramerate =
            (HI_U32)TargetFrameRate(pProg->pViChn, nFps, (int)a->u32ViFramerate);
        a->u32Bitrate = NonNeg(nBitrate);
        a->u32Gop = NonNeg(pVe->nGop);
        if (bAll) {
            a->bCBR = pVe->bVbr == 0 ? HI_TRUE : HI_FALSE;
            a->u32MaxDelay = NonNeg(pVe->nMaxDelay);
            a->u32PicLevel = NonNeg(pVe->nPicLevel);
        }
    } else if (pProg->nVideoPayloadType == CFG_PT_JPEG && stAttr.enType == PT_MJPEG) {
        VENC_ATTR_MJPEG_S *a = &stAttr.stAttrMjpeg;
        a->u32TargetFramerate =
            (HI_U32)TargetFrameRate(pProg->pViChn, nFps, (int)a->u32ViFramerate);
        a->u32TargetBitrate = MjpegBitrate(nBitrate);
    } else {
        trace_print("%s() err: Unsupported video payload type %d!\n", pszStep,
                    pProg->nVideoPayloadType);
        return -1;
    }
    HI_S32 nErr = HI_MPI_VENC_SetChnAttr(pEnc->nVeChn, &stAttr);
    if (Failed(nErr, "HI_MPI_VENC_SetChnAttr() err 0x%x\n")) {
        if (nErr == HI_ERR_VENC_NOT_PERM)
            trace_print("HI_MPI_VENC_SetChnAttr() not permitted.\n");
        return -1;
    }
    trace_print("%s() OK\n", pszStep);
    return 0;
}

// One step of a program's set-up, taken under the lock; -1 for a program out of range.
int ProgStep(ProgRecord *pProg, int (*pfnStep)(ProgRecord *, ProgEnc *))
{
    // One hold of the lock spans the whole step, so the step's tests and its changes to the share
    // counts belong together.
    std::lock_guard<std::mutex> lk(s_mtx);
    ProgEnc *pEnc = ProgOf(pProg);
    return pEnc ? pfnStep(pProg, pEnc) : -1;
}

int RegionStep(ProgRecord *pProg, int (*pfnStep)(ViChnRecord *))
{
    // Works on the video input's record alone, so the program needs no slot in the table. The lock
    // guards the region handles, which switching a channel on or off changes too.
    std::lock_guard<std::mutex> lk(s_mtx);
    if (!pProg || !ViInRange(pProg->pViChn))
        return -1;
    return pfnStep(pProg->pViChn);
}

} // namespace

// ---------------------------------------------------------------- platform

unsigned int AvencPool0Block(int nProductType, unsigned long long nPixels)
{
    if (nPixels < AVENC_VB_SMALL_PICTURE)
        return AVENC_VB_POOL0_SMALL;
    unsigned long long n = 0;
    // One and a half bytes per pixel for the first sensor type and two for the second: 1600x1200
    // needs 2880000 or 3840000 bytes. Other types keep 0, a first pool without a block size.
    if (nProductType == FRONTEND_CMOS_9D131)
        n = nPixels * 3 / 2;
    else if (nProductType == FRONTEND_CMOS_QOND)
        n = nPixels * 2;
    // The decoders of the other boards deliver at most 720x576: no large pool.
    return n > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (unsigned int)n;
}

int doInitMpp(int nAudioInType, int nAudioInVol, int nMaxWidth, int nMaxHeight)
{
    MPP_VERSION_S stVersion;
    memset(&stVersion, 0, sizeof stVersion);
    if (HI_MPI_SYS_GetVersion(&stVersion) == HI_SUCCESS) {
        // Terminated here, so that printing it does not depend on the platform having done so.
        stVersion.aVersion[sizeof stVersion.aVersion - 1] = 0;
        trace_print("***%s***\r\n", stVersion.aVersion);
    }

    // Multiplied in 64 bits, with negative sides counted as 0, so that no size given can overflow.
    const unsigned long long nPixels = (unsigned long long)(nMaxWidth < 0 ? 0 : nMaxWidth) *
                                       (unsigned long long)(nMaxHeight < 0 ? 0 : nMaxHeight);
    VB_CONF_S stVb;
    memset(&stVb, 0, sizeof stVb);
    stVb.u32MaxPoolCnt = AVENC_VB_MAX_POOLS;
    stVb.astCommPool[0].u32BlkSize = AvencPool0Block(g_nProductType, nPixels);
    stVb.astCommPool[0].u32BlkCnt = 16;
    stVb.astCommPool[1].u32BlkSize = AVENC_VB_POOL1_BLOCK;
    stVb.astCommPool[1].u32BlkCnt = 32;
    stVb.astCommPool[2].u32BlkSize = AVENC_VB_POOL2_BLOCK;
    stVb.astCommPool[2].u32BlkCnt = 32;

    // A platform left up by an earlier run starts clean.
    HI_MPI_SYS_Exit();
    // System first, then buffers, the same order as in UninitMpp. The results are ignored, because
    // on a fresh start there is nothing to end.
    HI_MPI_VB_Exit();
    {
        std::lock_guard<std::mutex> lk(s_mtx);
        // The platform has just dropped every channel and group, so the numbers and counts must
        // start from nothing too; old entries would make programs look as if they were still set
        // up.
        s_st = AvencState();
    }

    // The order is fixed: the pools are configured and then started, and the system part is
    // configured and started on top of them. From here on a failed step ends the call with the
    // platform's error code.
    HI_S32 nErr = HI_MPI_VB_SetConf(&stVb);
    if (nErr != HI_SUCCESS) {
        trace_print("HI_MPI_VB_SetConf ERR 0x%x\n", U(nErr));
        return nErr;
    }
    nErr = HI_MPI_VB_Init();
    if (nErr != HI_SUCCESS) {
        trace_print("HI_MPI_VB_Init ERR 0x%x\n", U(nErr));
        return nErr;
    }
    MPP_SYS_CONF_S stSys;
    memset(&stSys, 0, sizeof stSys);
    stSys.u32AlignWidth = AVENC_SYS_ALIGN;
    nErr = HI_MPI_SYS_SetConf(&stSys);
    if (nErr != HI_SUCCESS) {
        trace_print("Set mpi sys config failed!\n");
        // The pools already run at this point, so a failure of the system part takes them down
        // again.
        HI_MPI_VB_Exit();
        return nErr;
    }
    nErr = HI_MPI_SYS_Init();
    if (nErr != HI_SUCCESS) {
        trace_print("Mpi init failed!\n");
        HI_MPI_VB_Exit();
        return nErr;
    }

    FrontendCfg stFe;
    memset(&stFe, 0, sizeof stFe);
    stFe.nProductType = g_nProductType;
    stFe.nVfr = g_ViChnCfgs[0].nVfr;
    stFe.nAudioInType = nAudioInType;
    stFe.nAudioInVol = nAudioInVol;
    stFe.nMaxWidth = nMaxWidth;
    stFe.nMaxHeight = nMaxHeight;
    // A front end that cannot be set up is logged but does not fail the call, and 0 is still
    // returned.
    if (InitFrontend(&stFe) != 0)
        trace_print("doInitMpp(): front end of product type %d not set up!\n", g_nProductType);
    return 0;
}

void UninitMpp(void)
{
    // The programs must have been taken down with DestroyProgramEncoders before: this destroys no
    // encoder, region or talk-back decoder, and the reset at the end forgets what they were.
    UninitFrontend(g_nProductType);
    Failed(HI_MPI_SYS_Exit(), "HI_MPI_SYS_Exit err 0x%x\n");
    Failed(HI_MPI_VB_Exit(), "HI_MPI_VB_Exit err 0x%x\n");
    std::lock_guard<std::mutex> lk(s_mtx);
    s_st = AvencState();
}

// ---------------------------------------------------------------- programs

int InitProgramEncoders(ProgRecord *pProg)
{
    ProgEnc *pEnc = ProgOf(pProg);
    // 0 also stands for a program that is switched off or has no target URL, so it does not by
    // itself mean an error.
    if (!pEnc || !pProg->bProgEnable || !pProg->szTargetURL[0])
        return 0;
    // One whole copy of the encoder record for the encoder and the snapshots.
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    {
        std::unique_lock<std::mutex> lk(s_mtx);
        // A program that has its group is complete, and a second call makes nothing new.
        if (pEnc->nAvGroup >= 0)
            return 1;
        ViChnRecord *pVi = pProg->pViChn;
        // Video that fails ends the set-up, while audio that fails is logged and the program goes
        // on without it. A program without a video channel skips this part and can still get an
        // audio group.
        if (pVi && pVi->nViChn >= 0) {
            if (StartVencWith(pProg, pEnc, &stVe) != 0)
                return 0;
        }
        AiChnRecord *pAi = pProg->pAiChn;
        if (pProg->bAiEnable && pAi && pAi->nAiDev >= 0 && pAi->nAiChn >= 0) {
            if (StartAencLocked(pProg, pEnc) != 0)
                trace_print("StartAenc() failed! NO AUDIO FUNCTION.\n");
        }
        const bool bAudio = pEnc->nAeChn >= 0;
        AVENC_GRP nGroup = -1;
        // Parts that are missing are passed as -1. bAudio is true only inside the tested branch
        // above, so pAi is not null where it is read.
        HI_S32 nErr = HI_MPI_AVENC_CreateGroup(bAudio ? pAi->nAiDev : -1, bAudio ? pAi->nAiChn : -1,
                                               pEnc->nVeChn, pEnc->nAeChn, &nGroup);
        if (nErr != HI_SUCCESS) {
            trace_print("HI_MPI_AVENC_CreateGroup err 0x%x\n", U(nErr));
            // Returns the video and audio parts made so far, so that a later call can start over.
            TakeBackLocked(lk, pProg, pEnc);
            pEnc->nAvGroup = -1;
            return 0;
        }
        pEnc->nAvGroup = nGroup;
        // StartProgramEnc passes this kind on when it starts the group. With a video and an audio
        // channel it is AVENC_GROUP_AV, and with video alone AVENC_GROUP_VIDEO.
        pEnc->nGroupKind = pEnc->nVeChn < 0 ? AVENC_GROUP_AUDIO
                           : bAudio         ? AVENC_GROUP_AV
                                            : AVENC_GROUP_VIDEO;

        // A snapshot channel is an extra: without a free number, or when it fails, nSnapChn stays
        // -1 and the program runs. It takes the stream's picture size from the same copy of the
        // record.
        if (pProg->bEnableJpegSnap && pEnc->nVeChn >= 0) {
            const int n = s_st.VeNumbers.Peek();
            if (n >= 0 && CreateSnapChnLocked(n, n, pVi->nViDev, pVi->nViChn, stVe.nWidth,
                                              stVe.nHeight) == 0)
                pEnc->nSnapChn = n;
        }
    }
    // The talk-back module keeps its own lock and numbers: set it up unlocked.
    // Only a decoder that exists is announced (the SDP's voiceout).
    if (pProg->bAoEnable && pProg->nAoDev >= 0 && pProg->nAoChn >= 0) {
        // Whatever a failed attempt has left is destroyed at once, since DestroyProgramEncoders
        // calls DestroyAoChnDec only when bAoOn is set.
        const bool bMade = CreateAoChnDec(pProg) == 0;
        if (!bMade) {
            trace_print("CreateAoChnDec() failed! NO TALK-BACK.\n");
            DestroyAoChnDec(pProg);
        }
        std::lock_guard<std::mutex> lk(s_mtx);
        pEnc->bAoOn = bMade ? 1 : 0;
    }
    return 1;
}

void DestroyProgramEncoders(ProgRecord *pProg)
{
    ProgEnc *pEnc = ProgOf(pProg);
    if (!pEnc)
        return;
    bool bAo = false;
    {
        std::unique_lock<std::mutex> lk(s_mtx);
        // The audio/video group goes first, because it was made over the encoder channels that
        // TakeBackLocked destroys next.
        if (pEnc->nAvGroup >= 0) {
            Failed(HI_MPI_AVENC_DestroyGroup(pEnc->nAvGroup),
                   "HI_MPI_AVENC_DestroyGroup err 0x%x\n");
            pEnc->nAvGroup = -1;
        }
        TakeBackLocked(lk, pProg, pEnc);
        // Read and cleared in one hold of the lock, so of two calls at once only one destroys the
        // decoder. The destroying itself waits until s_mtx is free, as in the set-up.
        bAo = pEnc->bAoOn != 0;
        pEnc->bAoOn = 0;
    }
    if (bAo)
        DestroyAoChnDec(pProg);
}

int StartProgramEnc(ProgRecord *pProg)
{
    // Works on a copy, so s_mtx is not held during the platform call. It needs InitProgramEncoders
    // first: without a group the answer is 0. Here 1 is success, unlike the steps that return 0
    // for it.
    ProgEnc stEnc;
    if (!GetProgEnc(pProg, &stEnc) || stEnc.nAvGroup < 0)
        return 0;
    if (Failed(HI_MPI_AVENC_Start(stEnc.nAvGroup, (AVENC_KIND_E)stEnc.nGroupKind),
               "HI_MPI_AVENC_Start err 0x%x\n"))
        return 0;
    trace_print("StartProgramEnc() OK.\n");
    return 1;
}

int StopProgramEnc(ProgRecord *pProg)
{
    ProgEnc stEnc;
    if (!GetProgEnc(pProg, &stEnc) || stEnc.nAvGroup < 0)
        return 0;
    if (Failed(HI_MPI_AVENC_Stop(stEnc.nAvGroup), "HI_MPI_AVENC_Stop err 0x%x\n"))
        return 0;
    return 1;
}

int GetProgEnc(const ProgRecord *pProg, ProgEnc *pOut)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    const ProgEnc *pEnc = ProgOf(pProg);
    // Outside the table the output is still filled, with every part absent, so a caller that
    // ignores the result does not read old values. pOut may be null when only the answer matters.
    if (!pEnc) {
        if (pOut)
            AvencState::ClearProg(pOut);
        return 0;
    }
    if (pOut)
        *pOut = *pEnc;
    return 1;
}

int ProgEncGroup(const ProgRecord *pProg)
{
    ProgEnc stEnc;
    return GetProgEnc(pProg, &stEnc) ? stEnc.nAvGroup : -1;
}

// ---------------------------------------------------------------- re-tuning

int SetProgVEncAttributes(ProgRecord *pProg)
{
    trace_print("SetProgVEncAttributes()...\n");
    VeRecord stVe;
    if (!CfgModelCopyVe(pProg, &stVe))
        return -1;
    // The record's own rates are used, and true takes over rate control, delay and level as well.
    return RetuneVenc(pProg, &stVe, "SetProgVEncAttributes", stVe.nFps, stVe.nBitrate, true);
}

int AdjustProgBitrate(ProgRecord *pProg, int nFps, int nBitrate)
{
    trace_print("AdjustProgBitrate(FPS=%d, Bitrate=%d)...\n", nFps, nBitrate);
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    // The rates come from the caller and only the GOP from the copy; false leaves rate control,
    // delay and level as the encoder has them. The configuration record is not changed, so
    // SetProgVEncAttributes brings its values back.
    return RetuneVenc(pProg, &stVe, "AdjustProgBitrate", nFps, nBitrate, false);
}

int SetVppGray(int nVeGroup, int bGray)
{
    VIDEO_PREPROC_CONF_S stConf;
    // Read, changed and written back, so the group's other settings stay. The group number is used
    // as given and s_mtx is not taken, so two calls at once for one group are the callers' affair.
    if (Failed(HI_MPI_VPP_GetConf(nVeGroup, &stConf), "HI_MPI_VPP_GetConf err 0x%x\n"))
        return -1;
    stConf.bColorToGrey = bGray ? HI_TRUE : HI_FALSE;
    if (Failed(HI_MPI_VPP_SetConf(nVeGroup, &stConf), "HI_MPI_VPP_SetConf err 0x%x\n"))
        return -1;
    trace_print("SetVppGray(VeGroup=%d) OK.\n", nVeGroup);
    return 0;
}

// Returns 1 when the platform took the request and 0 when there is no video encoder or the request
// failed. Held under the lock so that the channel cannot be destroyed during the call.
int RequestProgIdr(ProgRecord *pProg)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    ProgEnc *pEnc = ProgOf(pProg);
    if (!pEnc || pEnc->nVeChn < 0)
        return 0;
    if (Failed(HI_MPI_VENC_RequestIDR(pEnc->nVeChn), "HI_MPI_VENC_RequestIDR err 0x%x\n"))
        return 0;
    return 1;
}

// ---------------------------------------------------------------- stream access

int GetProgStream(ProgRecord *pProg, AVENC_STREAM_S *pStream, int nWaitMs)
{
    const int nGroup = ProgEncGroup(pProg);
    if (nGroup < 0)
        return HI_ERR_AVENC_UNEXIST;
    // Tries without waiting first, so data already there is returned without a poll. Only an empty
    // buffer together with a positive nWaitMs goes on to wait. A stream that was got goes back
    // through ReleaseProgStream.
    HI_S32 nErr = HI_MPI_AVENC_GetStream(nGroup, pStream, 0);
    if (nErr != HI_ERR_AVENC_BUF_EMPTY || nWaitMs <= 0)
        return nErr;
    const int fd = HI_MPI_AVENC_GetFd(nGroup);
    if (fd < 0)
        return fd;
    struct pollfd stPoll = {fd, POLLIN, 0};
    if (poll(&stPoll, 1, nWaitMs) <= 0)
        return HI_ERR_AVENC_BUF_EMPTY; // time-out, or a signal: the caller comes again
    // Does not wait again: if the buffer is empty after all, that code goes to the caller like a
    // time-out.
    return HI_MPI_AVENC_GetStream(nGroup, pStream, 0);
}

int ReleaseProgStream(ProgRecord *pProg, const AVENC_STREAM_S *pStream)
{
    // The group is looked up again: if it was destroyed since GetProgStream, nothing is given back
    // and the caller gets HI_ERR_AVENC_UNEXIST.
    const int nGroup = ProgEncGroup(pProg);
    if (nGroup < 0)
        return HI_ERR_AVENC_UNEXIST;
    return HI_MPI_AVENC_ReleaseStream(nGroup, pStream);
}

// ---------------------------------------------------------------- the steps

int EnableViChn(ProgRecord *pProg) { return ProgStep(pProg, EnableViChnLocked); }

int DisableViChn(ProgRecord *pProg) { return ProgStep(pProg, DisableViChnLocked); }

int CreateCoverRegions(ProgRecord *pProg) { return RegionStep(pProg, CreateCoverRegionsOf); }

int DestroyCoverRegions(ProgRecord *pProg) { return RegionStep(pProg, DestroyCoverRegionsOf); }

int StartVenc(ProgRecord *pProg) { return ProgStep(pProg, StartVencLocked); }

int EnableAiChn(ProgRecord *pProg) { return ProgStep(pProg, EnableAiChnLocked); }

int DisableAiChn(ProgRecord *pProg) { return ProgStep(pProg, DisableAiChnLocked); }

int StartAenc(ProgRecord *pProg) { return ProgStep(pProg, StartAencLocked); }

int CreateSnapChn(int nGroup, int nChn, int nViDev, int nViChn, int nWidth, int nHeight)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    return CreateSnapChnLocked(nGroup, nChn, nViDev, nViChn, nWidth, nHeight);
}

int DestroySnapChn(int nGroup, int nChn)
{
    // A unique_lock, not a lock_guard, because the wait for a running snapshot must be able to let
    // the mutex go.
    std::unique_lock<std::mutex> lk(s_mtx);
    return DestroySnapChnLocked(lk, nGroup, nChn);
}

int WriteJpegPacks(FILE *pFile, const VENC_STREAM_S *pStream)
{
    // FF D8 and FF D9 are JPEG's start-of-image and end-of-image markers; they are written around
    // the packs.
    static const unsigned char kSoi[2] = {0xFF, 0xD8}, kEoi[2] = {0xFF, 0xD9};
    if (!pFile || !pStream || (pStream->u32PackCount > 0 && !pStream->pstPack))
        return -1;
    if (fwrite(kSoi, 1, 2, pFile) != 2)
        return -1;
    for (HI_U32 i = 0; i < pStream->u32PackCount; i++) {
        const VENC_PACK_S *pPack = &pStream->pstPack[i];
        // A pack's data can lie in two pieces, written one after the other; a piece of length 0 is
        // skipped, and one with a length but no address fails the call.
        for (int k = 0; k < 2; k++) {
            if (pPack->u32Len[k] == 0)
                continue;
            if (!pPack->pu8Addr[k] ||
                fwrite(pPack->pu8Addr[k], 1, pPack->u32Len[k], pFile) != pPack->u32Len[k])
                return -1;
        }
    }
    if (fwrite(kEoi, 1, 2, pFile) != 2)
        return -1;
    // Flushed here so that a write error still in the stdio buffer, such as a full disk, shows in
    // the result. The file stays open for its owner.
    return fflush(pFile) == 0 ? 0 : -1;
}

// The channel must already be receiving, which StartSnap sees to; otherwise no picture comes and
// the poll runs out.
int SaveSnapPic(int nSnapChn, FILE *pFile)
{
    trace_print("SaveSnapPic(SnapChn=%d)\n", nSnapChn);
    const int fd = HI_MPI_VENC_GetFd(nSnapChn);
    if (fd < 0) {
        trace_print("HI_MPI_VENC_GetFd err \n");
        return fd;
    }
    struct pollfd stPoll = {fd, POLLIN, 0};
    int nReady;
    // A signal starts the wait again with its full time, so signals can stretch it beyond
    // AVENC_SNAP_WAIT_MS.
    do {
        nReady = poll(&stPoll, 1, AVENC_SNAP_WAIT_MS);
    } while (nReady < 0 && errno == EINTR);
    if (nReady < 0) {
        trace_print("select err\n");
        return -1;
    }
    if (nReady == 0) {
        trace_print("time out\n");
        return -1;
    }
    VENC_CHN_STAT_S stStat;
    HI_S32 nErr = HI_MPI_VENC_Query(nSnapChn, &stStat);
    if (nErr != HI_SUCCESS) {
        trace_print("HI_MPI_VENC_Query:0x%x\n", U(nErr));
        return nErr;
    }
    VENC_STREAM_S stStream;
    memset(&stStream, 0, sizeof stStream); // no caller array: the platform's packs
    nErr = HI_MPI_VENC_GetStream(nSnapChn, &stStream, AVENC_SNAP_WAIT_MS);
    if (nErr != HI_SUCCESS) {
        trace_print("HI_MPI_VENC_GetStream:0x%x\n", U(nErr));
        return nErr;
    }
    int nResult = WriteJpegPacks(pFile, &stStream);
    // The picture goes back to the platform even when writing it failed. A failed release is only
    // logged, and the result stays that of the write.
    Failed(HI_MPI_VENC_ReleaseStream(nSnapChn, &stStream), "HI_MPI_VENC_ReleaseStream:0x%x\n");
    return nResult;
}

int StartSnap(int nSnapChn, FILE *pFile)
{
    trace_print("StartSnap(SnapChn=%d)\n", nSnapChn);
    if (!pFile || nSnapChn < 0 || nSnapChn >= VENC_MAX_CHN_NUM)
        return -1;
    // One snapshot at a time per channel: a second caller waits for the first.
    if (!SnapAcquire(nSnapChn)) {
        trace_print("StartSnap(SnapChn=%d): channel busy!\n", nSnapChn);
        return -1;
    }
    int nResult = -1;
    // s_mtx is free during the snapshot; the busy mark alone keeps DestroySnapChn waiting and a
    // second snapshot out.
    HI_S32 nErr = HI_MPI_VENC_StartRecvPic(nSnapChn);
    if (nErr != HI_SUCCESS) {
        trace_print("HI_MPI_VENC_StartRecvPic err 0x%x\n", U(nErr));
    } else {
        nErr = SaveSnapPic(nSnapChn, pFile);
        if (nErr != 0)
            trace_print("SaveSnapPic err 0x%x\n", U(nErr));
        else
            nResult = 0;
        // Receiving is stopped after a failed picture too, so the next snapshot starts with a
        // fresh StartRecvPic.
        Failed(HI_MPI_VENC_StopRecvPic(nSnapChn), "HI_MPI_VENC_StopRecvPic err 0x%x\n");
    }
    // Every way past SnapAcquire leads here. A return added above it would leave the channel busy,
    // and later snapshots would wait out their time and fail.
    SnapRelease(nSnapChn);
    return nResult;
}
