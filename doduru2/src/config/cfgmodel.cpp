// The media model and the program naming rules. See cfgmodel.h.
#include "config/cfgmodel.h"

#include "sys/process.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

// Fills the global media model from a profile and derives encoder sizes, push URLs and frame rate
// caps. GetConfigs clears the model, then reads inputs and encoders before the programs, which
// check their indexes against those arrays and keep pointers into them. Refused entries are
// marked, not removed, so an array index stays equal to its section number. Programs may share an
// input or encoder record, so a size or rate changed through one program shows in the others. The
// caps are a separate pass over the filled model.
int g_nNumViChnCfgs;
int g_nNumVeCfgs;
int g_nNumAiChnCfgs;
int g_nNumAeCfgs;
int g_nNumProgChns;
int g_nNumEnabledProgChns;

ViChnRecord g_ViChnCfgs[CFG_MAX_VI_CHN_CFGS];
VeRecord g_VeCfgs[CFG_MAX_VE_CFGS];
AiChnRecord g_AiChnCfgs[CFG_MAX_AI_CHN_CFGS];
AeRecord g_AeCfgs[CFG_MAX_AE_CFGS];
ProgRecord *g_pProgChns[CFG_MAX_PROG_CHNS];

int g_nMaxThreshold;
int g_nMinThreshold;

namespace {

// Program records are never freed: push threads keep pointers to them.
ProgRecord s_aProgRecords[CFG_MAX_PROG_CHNS];

// ---------------------------------------------------------------- reading through the schema

// The default of a key: the table's, or the section number for CFG_F_DEFINDEX rows.
int GetInt(const ProfileHandle *pHandle, const char *pszSec, const char *pszKey)
{
    int nSecIndex = -1;
    const CfgKeyDef *pDef = CfgSchemaFindEx(pszSec, pszKey, &nSecIndex, NULL);
    int nDefault = 0;
    // An unknown key is traced but still read, with 0 as its default.
    if (!pDef)
        trace_print("GetConfigs(): [%s] %s is no key of the schema!\n", pszSec, pszKey);
    else
        nDefault = (pDef->nFlags & CFG_F_DEFINDEX) ? nSecIndex : pDef->nDefault;
    return ProfileGetInt(pszSec, pszKey, nDefault, pHandle);
}

// Reads a text into a field of nSize bytes, keeping at most the row's width - 1
// characters. 1 when the key was found, 0 when the default was taken.
int GetStr(const ProfileHandle *pHandle, const char *pszSec, const char *pszKey, char *pszOut,
           int nSize)
{
    const CfgKeyDef *pDef = CfgSchemaFind(pszSec, pszKey);
    if (!pDef)
        trace_print("GetConfigs(): [%s] %s is no key of the schema!\n", pszSec, pszKey);
    // The smaller limit wins: a row width of 32 in a field of 64 bytes keeps 31 characters. A
    // width of 0 or an unknown key leaves the field's own size.
    int nWidth = (pDef && pDef->nWidth > 0 && pDef->nWidth < nSize) ? pDef->nWidth : nSize;
    const char *pszDefault = (pDef && pDef->pszDefault) ? pDef->pszDefault : "";
    // Clears the whole field, so no bytes of an earlier text stay behind a shorter one.
    memset(pszOut, 0, (size_t)nSize);
    return ProfileGetStr(pszSec, pszKey, pszOut, nWidth, pszDefault, pHandle);
}

// Saturates: 40000 becomes 32767, where a plain cast would give -25536.
int16_t ToInt16(int n)
{
    if (n > INT16_MAX)
        return INT16_MAX;
    if (n < INT16_MIN)
        return INT16_MIN;
    return (int16_t)n;
}

// Parses up to nMax comma-separated decimal numbers (blanks allowed around
// them). The count of numbers read before the first one that is not a number
// or leaves [nLow, nHigh].
int ParseNumbers(const char *psz, long long *pnOut, int nMax, long long nLow, long long nHigh)
{
    int nCount = 0;
    const char *p = psz;
    // Text after the last wanted number is not looked at, so "1,2,3,4,5" read with nMax 4 still
    // counts 4.
    while (nCount < nMax) {
        while (*p == ' ' || *p == '\t')
            p++;
        char *pEnd = NULL;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        long long v = strtoll(p, &pEnd, 10);
        // The value is tested as a long long, before a caller narrows it. An empty item leaves
        // pEnd at p, so "1,,3" counts 1.
        if (pEnd == p || errno == ERANGE || v < nLow || v > nHigh)
            break;
        pnOut[nCount++] = v;
        p = pEnd;
        while (*p == ' ' || *p == '\t')
            p++;
        // The number before a stray character still counts, but nothing behind it is read:
        // "1,2x,3" gives 2.
        if (*p != ',')
            break;
        p++;
    }
    return nCount;
}

int IsCustom(const char *pszResolution) { return strcasecmp(pszResolution, "CUSTOM") == 0; }

int CustomSizeOk(const VeRecord *pVe)
{
    return pVe->nWidth > 0 && pVe->nHeight > 0 && pVe->nWidth <= CFG_MAX_PICTURE_SIDE &&
           pVe->nHeight <= CFG_MAX_PICTURE_SIDE;
}

// Clamps to 0..nMax; each caller passes the size of its array, which keeps the loops in GetConfigs
// inside it.
int ReadCount(const ProfileHandle *pHandle, const char *pszKey, int nMax)
{
    int n = GetInt(pHandle, CFG_SEC_MAIN, pszKey);
    if (n > nMax)
        n = nMax;
    if (n < 0)
        n = 0;
    return n;
}

// ---------------------------------------------------------------- sections

void ReadViChn(const ProfileHandle *h, int n, ViChnRecord *p)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VI_CHN_CFG_FMT, n);
    memset(p, 0, sizeof *p);
    GetStr(h, szSec, CFG_KEY_NAME, p->szName, sizeof p->szName);
    p->nSensorType = GetInt(h, szSec, CFG_KEY_SENSORTYPE);
    p->nInputNorm = GetInt(h, szSec, CFG_KEY_INPUTNORM);
    p->nInputMode = p->nSensorType == 2 ? 2 : 0;
    p->nWorkMode = 0;
    p->nViDev = GetInt(h, szSec, CFG_KEY_VIDEV);
    p->nViChn = GetInt(h, szSec, CFG_KEY_VICHN);
    p->nWidth = GetInt(h, szSec, CFG_KEY_WIDTH);
    p->nHeight = GetInt(h, szSec, CFG_KEY_HEIGHT);
    p->bDownScale = GetInt(h, szSec, CFG_KEY_DOWNSCALE);
    p->nCapSel = GetInt(h, szSec, CFG_KEY_CAPSEL);
    p->nYuvFormat = GetInt(h, szSec, CFG_KEY_YUVFORMAT);

    char szText[CFG_URL_SIZE];
    if (GetStr(h, szSec, CFG_KEY_BOUNDS, szText, sizeof szText) && szText[0]) {
        long long an[4];
        // All four numbers or none: a short list or a negative number gives a smaller count, and
        // bBounds stays 0 from the memset.
        if (ParseNumbers(szText, an, 4, 0, INT_MAX) == 4) {
            p->bBounds = 1;
            p->nBoundsX = (int)an[0];
            p->nBoundsY = (int)an[1];
            p->nBoundsWidth = (int)an[2];
            p->nBoundsHeight = (int)an[3];
        } else {
            trace_print("Invalid %s Bounds, the capture size is used!\r\n", szSec);
        }
    }

    p->nBrightness = ToInt16(GetInt(h, szSec, CFG_KEY_BRIGHTNESS));
    p->nContrast = ToInt16(GetInt(h, szSec, CFG_KEY_CONTRAST));
    p->nHue = ToInt16(GetInt(h, szSec, CFG_KEY_HUE));
    p->nSaturation = ToInt16(GetInt(h, szSec, CFG_KEY_SATURATION));
    p->nVfr = GetInt(h, szSec, CFG_KEY_VFR);

    int nRgns = GetInt(h, szSec, CFG_KEY_NUMCOVERRGNS);
    int bValid = 1;
    // A count out of range refuses the whole input, while one bad region further down is merely
    // left out. Setting it to 0 skips the region loop.
    if (nRgns < 0 || nRgns > CFG_MAX_COVER_RGNS) {
        trace_print("Invalid %s config, NumCoverRgns=%d!\r\n", szSec, nRgns);
        bValid = 0;
        nRgns = 0;
    }
    for (int i = 0; i < nRgns; i++) {
        char szKey[32];
        snprintf(szKey, sizeof szKey, CFG_KEY_COVERRGN_FMT, i);
        long long an[7];
        // The parser's limits are wide enough for a colour that uses all 32 bits. The other six
        // numbers are therefore held to INT_MAX here, so that their casts to int keep the value.
        if (!GetStr(h, szSec, szKey, szText, sizeof szText) ||
            ParseNumbers(szText, an, 7, INT_MIN, UINT_MAX) != 7 || an[0] > INT_MAX ||
            an[1] > INT_MAX || an[2] > INT_MAX || an[3] > INT_MAX || an[4] < 0 ||
            an[5] > INT_MAX || an[6] > INT_MAX) {
            trace_print("Invalid %s %s, the region is left out!\r\n", szSec, szKey);
            continue;
        }
        // Accepted regions are stored without gaps: when region 1 of 0 to 2 is refused, region 2
        // lands in slot 1.
        CoverRgnCfg *pRgn = &p->aCoverRgns[p->nNumCoverRgns++];
        pRgn->nX = (int)an[0];
        pRgn->nY = (int)an[1];
        pRgn->nWidth = (int)an[2];
        pRgn->nHeight = (int)an[3];
        pRgn->nColor = (unsigned int)an[4];
        pRgn->anParam[0] = (int)an[5];
        pRgn->anParam[1] = (int)an[6];
    }

    // Defaults apply only when both sides are 0; one given side is kept and the other stays 0.
    // Sensor type 0 gets 704x288 with norm 0 and 704x240 with another norm, and a type without a
    // case stays at 0x0.
    if (p->nWidth == 0 && p->nHeight == 0) {
        switch (p->nSensorType) {
        case 0:
        case 3:
            p->nWidth = 704;
            p->nHeight = p->nInputNorm == 0 ? 288 : 240;
            break;
        case 1:
            p->nWidth = 1280;
            p->nHeight = 720;
            break;
        case 2:
            p->nWidth = 640;
            p->nHeight = 480;
            break;
        default:
            break;
        }
    }

    if (p->nViDev < 0 || p->nViDev >= CFG_VI_DEVS || p->nViChn < 0 || p->nViChn >= CFG_VI_CHNS) {
        trace_print("Invalid %s config, ViDev=%d, ViChn=%d!\r\n", szSec, p->nViDev, p->nViChn);
        bValid = 0;
    }
    if (!bValid) {
        // Nothing of a refused input may reach the platform.
        p->nViDev = -1;
        p->nViChn = -1;
        p->nNumCoverRgns = 0;
    }
    // ReadProg links an input only when this is set, and CfgModelLargestInput skips the others, so
    // a refused input neither feeds a program nor affects the rate caps.
    p->bValid = bValid;
}

void ReadVe(const ProfileHandle *h, int n, VeRecord *p)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VE_CFG_FMT, n);
    memset(p, 0, sizeof *p);
    GetStr(h, szSec, CFG_KEY_VIDEOENCFORMAT, p->szVideoEncFormat, sizeof p->szVideoEncFormat);
    GetStr(h, szSec, CFG_KEY_RESOLUTION, p->szResolution, sizeof p->szResolution);
    int bCustom = IsCustom(p->szResolution);
    // Only CUSTOM brings its own size. A named size depends on the sensor of the input, which is
    // not known until a program joins the two, so ReadProg looks it up in step 9.
    if (bCustom) {
        p->nWidth = GetInt(h, szSec, CFG_KEY_WIDTH);
        p->nHeight = GetInt(h, szSec, CFG_KEY_HEIGHT);
    }
    p->nBitrate = GetInt(h, szSec, CFG_KEY_BITRATE);
    p->nFps = GetInt(h, szSec, CFG_KEY_FPS);
    p->nGop = GetInt(h, szSec, CFG_KEY_GOP);
    // A negative FPS would turn the cap into a negative GOP: only a real rate caps.
    if (p->nFps > 0 && p->nGop > 5 * p->nFps) {
        trace_print("GOP is too big, change from %d to %d!\r\n", p->nGop, 5 * p->nFps);
        // At 25 frames per second a GOP of 300 becomes 125. With a rate of 0 the GOP stays as
        // configured.
        p->nGop = 5 * p->nFps;
    }
    p->bVbr = GetInt(h, szSec, CFG_KEY_VBR);
    p->nPicLevel = p->bVbr ? GetInt(h, szSec, CFG_KEY_PICLEVEL) : 0;
    p->nMaxDelay = GetInt(h, szSec, CFG_KEY_MAXDELAY);
    p->nChangeCount = 0;
    // Just reported here; step 9 of ReadProg tests the size again and turns off the program that
    // uses it.
    if (bCustom && !CustomSizeOk(p))
        trace_print("Invalid VE_CFG%d config!\r\n", n);
}

void ReadAiChn(const ProfileHandle *h, int n, AiChnRecord *p)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_AI_CHN_CFG_FMT, n);
    memset(p, 0, sizeof *p);
    GetStr(h, szSec, CFG_KEY_NAME, p->szName, sizeof p->szName);
    p->nAiDev = GetInt(h, szSec, CFG_KEY_AIDEV);
    p->nAiChn = GetInt(h, szSec, CFG_KEY_AICHN);
    // The audio platform has devices 0..1 with channels 0..3.
    p->bValid = p->nAiDev >= 0 && p->nAiDev < CFG_AI_DEVS && p->nAiChn >= 0 && p->nAiChn < CFG_AI_CHNS;
    if (!p->bValid) {
        trace_print("Invalid %s config, AiDev=%d, AiChn=%d!\r\n", szSec, p->nAiDev, p->nAiChn);
        // The refused numbers are overwritten, as for video inputs; ReadProg tests bValid before
        // it links the record.
        p->nAiDev = -1;
        p->nAiChn = -1;
    }
}

void ReadAe(const ProfileHandle *h, int n, AeRecord *p)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_AE_CFG_FMT, n);
    memset(p, 0, sizeof *p);
    GetStr(h, szSec, CFG_KEY_AUDIOENCFORMAT, p->szAudioEncFormat, sizeof p->szAudioEncFormat);
    p->nBitrate = GetInt(h, szSec, CFG_KEY_BITRATE);
    p->nSampleRate = GetInt(h, szSec, CFG_KEY_SAMPLERATE);
    p->nChangeCount = 0;
}

// Steps 11 to 13 of a program: audio, talk-back, data track, snapshots, schedules.
void ReadProgTail(const ProfileHandle *h, const char *szSec, ProgRecord *p)
{
    int nAe = GetInt(h, szSec, CFG_KEY_AECFG);
    // An index out of range does not turn the program off: pAe stays null and nAeCfg keeps the -1
    // that ReadProg set.
    if (nAe >= 0 && nAe < g_nNumAeCfgs) {
        p->nAeCfg = nAe;
        p->pAe = &g_AeCfgs[nAe];
        if (strcasecmp(p->pAe->szAudioEncFormat, "AMR") == 0)
            p->nAudioCodec = CFG_ACODEC_AMR;
        else if (strcasecmp(p->pAe->szAudioEncFormat, "G711") == 0)
            p->nAudioCodec = CFG_ACODEC_G711;
    }

    p->bAiEnable = GetInt(h, szSec, CFG_KEY_AIENABLE) != 0;
    // Audio capture needs both the input from step 3 and the encoder found above, whatever the key
    // says. Step 3 must therefore come before this function.
    if (!p->pAiChn || !p->pAe)
        p->bAiEnable = 0;
    p->bAoEnable = GetInt(h, szSec, CFG_KEY_AOENABLE) != 0;
    p->nAoDev = GetInt(h, szSec, CFG_KEY_AODEV);
    p->nAoChn = GetInt(h, szSec, CFG_KEY_AOCHN);
    // The numbers are checked only while talk-back is wanted, and a refusal leaves them in the
    // record, so bAoEnable has to be tested before nAoDev and nAoChn are used.
    if (p->bAoEnable &&
        (p->nAoDev < 0 || p->nAoDev >= CFG_AO_DEVS || p->nAoChn < 0 || p->nAoChn >= CFG_AO_CHNS)) {
        trace_print("Invalid %s config, AoDev=%d, AoChn=%d: no talk-back!\r\n", szSec, p->nAoDev,
                    p->nAoChn);
        p->bAoEnable = 0;
    }
    p->bEnableDataTrack = GetInt(h, szSec, CFG_KEY_ENABLEDATATRACK) != 0;
    p->bEnableJpegSnap = GetInt(h, szSec, CFG_KEY_ENABLEJPEGSNAP) != 0;
    GetStr(h, CFG_SEC_STORAGE, CFG_KEY_SNAPPATH, p->szSnapPath, sizeof p->szSnapPath);

    int nCount = GetInt(h, szSec, CFG_KEY_RECSCHEDULECOUNT);
    if (nCount > CFG_MAX_REC_SCHEDULES)
        nCount = CFG_MAX_REC_SCHEDULES;
    if (nCount < 0)
        nCount = 0;
    // Missing entries count too, so slot i belongs to key i and an absent one is a zero, disabled
    // schedule between the others.
    p->nNumRecSchedules = nCount;
    trace_print("NumRecSchedules=%d\n", nCount);
    for (int i = 0; i < nCount; i++) {
        char szKey[32];
        char szText[CFG_URL_SIZE];
        snprintf(szKey, sizeof szKey, CFG_KEY_RECSCHEDULE_FMT, i);
        if (!GetStr(h, szSec, szKey, szText, sizeof szText))
            continue; // a missing entry stays zero
        long long an[4] = {0, 0, 0, 0};
        ParseNumbers(szText, an, 4, INT_MIN, INT_MAX); // missing numbers stay 0
        p->aRecSchedules[i].nWeekdays = (int)an[0];
        p->aRecSchedules[i].nStart = (int)an[1];
        p->aRecSchedules[i].nEnd = (int)an[2];
        p->aRecSchedules[i].bEnabled = (int)an[3];
    }
}

// Needs the input and encoder arrays already read. An early return leaves the links not yet made
// at null and -1, so a user of the record must test bProgEnable and pVe together, as ProgIsEnabled
// does.
void ReadProg(const ProfileHandle *h, int n, const PushUrlRules *pRules, ProgRecord *p)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_PROG_CHN_FMT, n);

    // 1. the record, its links and ProgEnable
    memset(p, 0, sizeof *p);
    p->nIndex = n;
    // 0 is a valid index, so the zeros from the memset would name the first record of each kind.
    p->nViChnCfg = p->nVeCfg = p->nAiChnCfg = p->nAeCfg = -1;
    p->bProgEnable = GetInt(h, szSec, CFG_KEY_PROGENABLE) != 0;
    if (!p->bProgEnable)
        return;

    // 2. the video input
    g_nNumEnabledProgChns++;
    p->nChnStreamIndex = GetInt(h, szSec, CFG_KEY_CHNSTREAMINDEX);
    int nVi = GetInt(h, szSec, CFG_KEY_VICHNCFG);
    // bProgEnable stays 1 here while pVe stays null, which is the case that makes the second test
    // in ProgIsEnabled necessary.
    if (nVi < 0)
        return; // enabled, but nothing to push
    if (nVi >= g_nNumViChnCfgs || !g_ViChnCfgs[nVi].bValid) {
        trace_print("Invalid PROG_CHN%d config, because ViChnCfg=%d names no usable video input!\r\n",
                    n, nVi);
        // The program was already counted above, so g_nNumEnabledProgChns tells how many have
        // ProgEnable on, not how many can push.
        p->bProgEnable = 0;
        return;
    }
    p->nViChnCfg = nVi;
    p->pViChn = &g_ViChnCfgs[nVi];

    // 3. the audio input
    int nAi = GetInt(h, szSec, CFG_KEY_AICHNCFG);
    // A missing or refused audio input is no reason to refuse the program; it goes on with pAiChn
    // null, and ReadProgTail then turns audio capture off.
    if (nAi >= 0 && nAi < g_nNumAiChnCfgs && g_AiChnCfgs[nAi].bValid) {
        p->nAiChnCfg = nAi;
        p->pAiChn = &g_AiChnCfgs[nAi];
    }

    // 4. data track and push URL
    p->nDataPayloadType = CFG_PT_DATA;
    {
        // Read wider than the field so that a long URL is refused, not cut.
        char szRaw[1024];
        memset(szRaw, 0, sizeof szRaw);
        int bFound = ProfileGetStr(szSec, CFG_KEY_TARGETURL, szRaw, sizeof szRaw, "", h);
        // A text that fills the buffer to its last character may have been cut, so it is refused
        // as too long. Shorter ones are measured again by CompleteTargetUrl, after port and name
        // have been added.
        if (strlen(szRaw) >= sizeof szRaw - 1) {
            trace_print("Invalid PROG_CHN%d config, because its push URL is longer than %d characters!\r\n",
                        n, CFG_URL_SIZE - 1);
            p->bProgEnable = 0;
            return;
        }
        // A missing key goes in as NULL and selects the default URL. The call uses the channel and
        // stream numbers, so step 2 has to be done by now.
        if (!CompleteTargetUrl(bFound ? szRaw : NULL, pRules, p->pViChn->nViChn, p->nChnStreamIndex,
                               n, p->szTargetURL, sizeof p->szTargetURL, &p->bLocalServer)) {
            p->szTargetURL[0] = '\0';
            p->bProgEnable = 0;
            return;
        }
    }

    // 5. names and the push account
    GetStr(h, szSec, CFG_KEY_GROUPNAME, p->szGroupName, sizeof p->szGroupName);
    GetStr(h, szSec, CFG_KEY_NICKNAME, p->szNickName, sizeof p->szNickName);
    GetStr(h, CFG_SEC_MAIN, CFG_KEY_ANNOUNCEUSER, p->szAnnounceUser, sizeof p->szAnnounceUser);
    GetStr(h, CFG_SEC_MAIN, CFG_KEY_ANNOUNCEPWD, p->szAnnouncePwd, sizeof p->szAnnouncePwd);

    // 6. the video encoder
    int nVe = GetInt(h, szSec, CFG_KEY_VECFG);
    if (nVe < 0 || nVe >= g_nNumVeCfgs) {
        trace_print("Invalid PROG_CHN%d config, because VeCfg=%d names no video encoder!\r\n", n, nVe);
        p->bProgEnable = 0;
        // The program is off, yet its audio, snapshot and schedule settings are still read; the
        // refusals in the later steps return without them.
        ReadProgTail(h, szSec, p);
        return;
    }
    p->nVeCfg = nVe;
    VeRecord *pVe = p->pVe = &g_VeCfgs[nVe];

    // 7. resolutions the program accepts
    {
        char szList[CFG_URL_SIZE];
        // Only a list that is present and not empty restricts the program.
        if (GetStr(h, szSec, CFG_KEY_SUPPORTRES, szList, sizeof szList) && szList[0] &&
            !CfgNameInList(szList, pVe->szResolution)) {
            trace_print("Invalid PROG_CHN%d config, because it use unsupported resolution[%s]!\r\n", n,
                        pVe->szResolution);
            p->bProgEnable = 0;
            return;
        }
    }

    // 8. video format
    if (strcasecmp(pVe->szVideoEncFormat, "H264") == 0)
        p->nVideoPayloadType = CFG_PT_H264;
    else if (strcasecmp(pVe->szVideoEncFormat, "JPEG") == 0 ||
             strcasecmp(pVe->szVideoEncFormat, "MJPEG") == 0)
        p->nVideoPayloadType = CFG_PT_JPEG;
    else
        trace_print("Unsupported video encode format %s!\n", pVe->szVideoEncFormat);

    // 9. encoder size
    ViChnRecord *pVi = p->pViChn;
    int bSized = 0;
    if (IsCustom(pVe->szResolution)) {
        bSized = CustomSizeOk(pVe);
    } else {
        int nWidth = 0, nHeight = 0;
        // The same name gives different sizes: CIF is 352x288 for sensor type 0 with norm 0 but
        // 320x240 for type 1.
        if (LookupResolution(pVi->nSensorType, pVi->nInputNorm, pVe->szResolution, &nWidth, &nHeight)) {
            // Stored in the encoder record, not in the program, so whoever uses this encoder reads
            // the size found here. CfgModelCapFpsFor relies on it for its pixel count.
            pVe->nWidth = nWidth;
            pVe->nHeight = nHeight;
            trace_print("Resolution(%s) width=%d, height=%d\n", pVe->szResolution, nWidth, nHeight);
            bSized = 1;
        }
    }
    if (!bSized) {
        trace_print("Invalid PROG_CHN%d config!\r\n", n);
        p->bProgEnable = 0;
        return;
    }

    // 10. the MT9D131 captures at least the encoder's size
    if (pVi->nSensorType == 2) {
        // Each side is only ever raised, so an input shared by several programs ends at the
        // largest width and height among them: 640x480 grows to 1280x720 for such an encoder, and
        // a later 640x480 program leaves it there.
        if (pVi->nWidth < pVe->nWidth)
            pVi->nWidth = pVe->nWidth;
        if (pVi->nHeight < pVe->nHeight)
            pVi->nHeight = pVe->nHeight;
    }

    // 11.-13.
    ReadProgTail(h, szSec, p);
}

// Resolution table: columns are sensor types 0/3 with norm 0, types 0/3 with
// another norm, type 1, type 2; a zero size is not listed.
struct ResolutionRow {
    const char *pszName;
    // By column, then width and height. LookupResolution picks the column and tests the width
    // alone for zero.
    int anSize[4][2];
};

// A new row needs all four columns, since a column left out is zero and counts as not listed.
const ResolutionRow s_aResolutions[] = {
    {"QCIF", {{176, 144}, {176, 144}, {160, 112}, {160, 112}}},
    {"CIF", {{352, 288}, {352, 240}, {320, 240}, {320, 240}}},
    {"2CIF", {{704, 288}, {704, 240}, {0, 0}, {0, 0}}},
    {"4CIF", {{704, 576}, {704, 480}, {640, 480}, {640, 480}}},
    {"1.0MEGA", {{0, 0}, {0, 0}, {1280, 720}, {1280, 720}}},
    {"2.0MEGA", {{0, 0}, {0, 0}, {0, 0}, {1600, 1200}}},
};

} // namespace

// The local static is built on the first call, which C++ makes safe between threads, so the mutex
// is ready however early it is asked for.
std::mutex &CfgModelMutex(void)
{
    static std::mutex s_mtxModel;
    return s_mtxModel;
}

// Gives the caller a copy to work on without holding the lock. The copy is consistent only against
// writers that hold the same mutex, and GetConfigs and the cap functions do not take it
// themselves. Without an encoder pOut is zeroed, so it must not be null.
int CfgModelCopyVe(const ProgRecord *pProg, VeRecord *pOut)
{
    std::lock_guard<std::mutex> lk(CfgModelMutex());
    if (!pProg || !pProg->pVe) {
        memset(pOut, 0, sizeof *pOut);
        return 0;
    }
    *pOut = *pProg->pVe;
    return 1;
}

void CfgModelReset(void)
{
    g_nNumViChnCfgs = g_nNumVeCfgs = g_nNumAiChnCfgs = g_nNumAeCfgs = g_nNumProgChns = 0;
    g_nNumEnabledProgChns = 0;
    memset(g_ViChnCfgs, 0, sizeof g_ViChnCfgs);
    memset(g_VeCfgs, 0, sizeof g_VeCfgs);
    memset(g_AiChnCfgs, 0, sizeof g_AiChnCfgs);
    memset(g_AeCfgs, 0, sizeof g_AeCfgs);
    // Cleared in place: a pointer kept from an earlier read still points at valid memory, but the
    // record reads as disabled with null links until ReadProg fills it again.
    memset(s_aProgRecords, 0, sizeof s_aProgRecords);
    for (int i = 0; i < CFG_MAX_PROG_CHNS; i++)
        g_pProgChns[i] = NULL;
    g_nMaxThreshold = g_nMinThreshold = 0;
}

int GetConfigs(const ProfileHandle *pHandle)
{
    // Tested before the reset, so a call without a profile leaves the present model as it was.
    if (!pHandle)
        return -1;
    CfgModelReset();
    const ProfileHandle *h = pHandle;

    trace_print("handle video channel...\n");
    g_nNumViChnCfgs = ReadCount(h, CFG_KEY_NUMVICHNCFGS, CFG_MAX_VI_CHN_CFGS);
    for (int n = 0; n < g_nNumViChnCfgs; n++)
        ReadViChn(h, n, &g_ViChnCfgs[n]);

    trace_print("handle video encoder...\n");
    g_nNumVeCfgs = ReadCount(h, CFG_KEY_NUMVECFGS, CFG_MAX_VE_CFGS);
    for (int n = 0; n < g_nNumVeCfgs; n++)
        ReadVe(h, n, &g_VeCfgs[n]);

    trace_print("handle audio channel...\n");
    g_nNumAiChnCfgs = ReadCount(h, CFG_KEY_NUMAICHNCFGS, CFG_MAX_AI_CHN_CFGS);
    for (int n = 0; n < g_nNumAiChnCfgs; n++)
        ReadAiChn(h, n, &g_AiChnCfgs[n]);

    trace_print("handle audio encoder...\n");
    g_nNumAeCfgs = ReadCount(h, CFG_KEY_NUMAECFGS, CFG_MAX_AE_CFGS);
    for (int n = 0; n < g_nNumAeCfgs; n++)
        ReadAe(h, n, &g_AeCfgs[n]);

    trace_print("handle media profile...\n");
    PushUrlRules rules;
    rules.bEnableRtsp = GetInt(h, CFG_SEC_SERVER, CFG_KEY_ENABLERTSP);
    // Both ports are read, since CompleteTargetUrl picks the listen port with RTSP enabled and the
    // HTTP port without it.
    rules.nListenPort = GetInt(h, CFG_SEC_SERVER, CFG_KEY_LISTENPORT);
    rules.nHttpPort = GetInt(h, CFG_SEC_MAIN, CFG_KEY_HTTPPORT);
    // Without the RTSP port the programs push through the HTTP port, which
    // only the streaming server's proxy takes for RTSP.
    if (!rules.bEnableRtsp && !ProfileGetInt(CFG_SEC_SERVER, CFG_KEY_ENABLEHTTPPROXY, 0, h))
        trace_print("GetConfigs(): SERVER EnableRtsp=0 with EnableHttpProxy=0: the programs push to the HTTP port "
                    "%d, where no streaming server takes them!\r\n",
                    rules.nHttpPort);
    g_nNumProgChns = ReadCount(h, CFG_KEY_NUMPROGCHNS, CFG_MAX_PROG_CHNS);
    for (int n = 0; n < g_nNumProgChns; n++) {
        ReadProg(h, n, &rules, &s_aProgRecords[n]);
        // Refused and disabled programs get their pointer too, so entry n is always section n.
        // Entries past the count stay NULL from the reset.
        g_pProgChns[n] = &s_aProgRecords[n];
    }

    g_nMaxThreshold = GetInt(h, CFG_SEC_TRANSFER, CFG_KEY_MAXTHRESHOLD);
    g_nMinThreshold = GetInt(h, CFG_SEC_TRANSFER, CFG_KEY_MINTHRESHOLD);
    trace_print("GetConfigs() OK.\n");
    // Counts the program sections read, including those that are disabled or were refused.
    return g_nNumProgChns;
}

int LookupResolution(int nSensorType, int nNorm, const char *pszName, int *pnWidth, int *pnHeight)
{
    if (!pszName || nSensorType < 0 || nSensorType >= CFG_SENSOR_TYPES)
        return 0;
    int nCol;
    // Types 1 and 2 have a column each and ignore the norm; the other types share the first two.
    // Type 3 with norm 1 and "4CIF" takes column 1, which gives 704x480.
    if (nSensorType == 1)
        nCol = 2;
    else if (nSensorType == 2)
        nCol = 3;
    else
        nCol = nNorm == 0 ? 0 : 1;
    for (const ResolutionRow &r : s_aResolutions) {
        if (strcasecmp(r.pszName, pszName) != 0)
            continue;
        // The name is known but this sensor has no such size, as with 2CIF on type 1. The outputs
        // stay untouched.
        if (r.anSize[nCol][0] == 0)
            return 0;
        if (pnWidth)
            *pnWidth = r.anSize[nCol][0];
        if (pnHeight)
            *pnHeight = r.anSize[nCol][1];
        return 1;
    }
    return 0;
}

int CfgNameInList(const char *pszList, const char *pszName)
{
    // An empty name is refused here; otherwise it would match an empty element such as the one in
    // "CIF,,4CIF".
    if (!pszList || !pszName || !*pszName)
        return 0;
    size_t nName = strlen(pszName);
    const char *p = pszList;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char *pEnd = strchr(p, ',');
        if (!pEnd)
            pEnd = p + strlen(p);
        const char *q = pEnd;
        // Drops blanks before the comma, so "CIF , 4CIF" yields "CIF". The test against p keeps q
        // from running back into the previous element.
        while (q > p && (q[-1] == ' ' || q[-1] == '\t'))
            q--;
        // Whole elements are compared: equal lengths keep "CIF" from matching inside "QCIF" or as
        // the start of a longer name.
        if ((size_t)(q - p) == nName && strncasecmp(p, pszName, nName) == 0)
            return 1;
        if (!*pEnd)
            return 0;
        p = pEnd + 1;
    }
}

// Builds the default URL, or keeps the given one and adds just the port and stream name it lacks.
// Once the arguments are accepted pszOut is emptied, so each later refusal leaves an empty text,
// and *pbLocal is written on success alone.
int CompleteTargetUrl(const char *pszRaw, const PushUrlRules *pRules, int nViChn, int nStreamIndex,
                      int nProgIndex, char *pszOut, int nSize, int *pbLocal)
{
    if (!pRules || !pszOut || nSize <= 0)
        return 0;
    pszOut[0] = '\0';
    const int nPort = pRules->bEnableRtsp ? pRules->nListenPort : pRules->nHttpPort;
    // Tested here but refused only where the port is needed, so a URL that names its own port
    // passes even with a port setting out of range.
    const bool bPortOk = nPort >= 1 && nPort <= 65535;
    char szName[48];
    std::string strUrl;
    int bLocal = 0;

    // A text without "://" after its scheme cannot be completed: the default serves.
    const bool bGiven = pszRaw && (strncmp(pszRaw, "rtsp://", 7) == 0 || strncmp(pszRaw, "http://", 7) == 0);
    if (pszRaw && *pszRaw && !bGiven)
        trace_print("PROG_CHN%d TargetURL is no rtsp:// or http:// URL, the default is used.\r\n",
                    nProgIndex);
    if (!bGiven) {
        if (!bPortOk) {
            trace_print("Invalid PROG_CHN%d config, because the push port %d is out of range!\r\n",
                        nProgIndex, nPort);
            return 0;
        }
        char szUrl[96];
        snprintf(szUrl, sizeof szUrl, "%s://127.0.0.1:%d/ch%lld-s%lld",
                 pRules->bEnableRtsp ? "rtsp" : "http", nPort, (long long)nViChn + 1,
                 (long long)nStreamIndex + 1);
        strUrl = szUrl;
        bLocal = 1;
    } else {
        // Both accepted schemes are 7 characters long, so one offset serves for either.
        const char *pszHost = pszRaw + 7;
        const char *pszSlash = strchr(pszHost, '/');
        size_t nHost = pszSlash ? (size_t)(pszSlash - pszHost) : strlen(pszHost);
        if (nHost == 0 || nHost >= CFG_HOST_SIZE) {
            trace_print("Invalid PROG_CHN%d config, because its TargetURL host is empty or longer than %d characters!\r\n",
                        nProgIndex, CFG_HOST_SIZE - 1);
            return 0;
        }
        std::string strName;
        // A URL without a path is named after the program, one ending in "/default" after the
        // stream. For channel 0, program 2 and stream 0 the first gets ch1-s3 and the second
        // ch1-s1.
        if (!pszSlash) {
            snprintf(szName, sizeof szName, "ch%lld-s%lld", (long long)nViChn + 1,
                     (long long)nProgIndex + 1);
            strName = szName;
        } else if (strcmp(pszSlash, "/default") == 0) {
            snprintf(szName, sizeof szName, "ch%lld-s%lld", (long long)nViChn + 1,
                     (long long)nStreamIndex + 1);
            strName = szName;
        } else {
            strName = pszSlash + 1;
        }
        if (strName.empty() || strName.back() == '/') {
            trace_print("Invalid PROG_CHN%d config, because its TargetURL names no stream!\r\n",
                        nProgIndex);
            return 0;
        }
        strUrl.assign(pszRaw, (size_t)(pszHost + nHost - pszRaw)); // scheme and host
        if (!memchr(pszHost, ':', nHost)) {
            if (!bPortOk) {
                trace_print("Invalid PROG_CHN%d config, because the push port %d is out of range!\r\n",
                            nProgIndex, nPort);
                return 0;
            }
            strUrl += ":" + std::to_string(nPort);
        }
        strUrl += "/" + strName;
        bLocal = strUrl.find("127.0.0.1") != std::string::npos;
    }

    // nSize includes the terminating zero, so a text of nSize characters is already too long. It
    // is refused, because a cut URL would name another stream.
    if (strUrl.size() >= (size_t)nSize) {
        trace_print("Invalid PROG_CHN%d config, because its push URL is longer than %d characters!\r\n",
                    nProgIndex, nSize - 1);
        return 0;
    }
    memcpy(pszOut, strUrl.c_str(), strUrl.size() + 1);
    if (pbLocal)
        *pbLocal = bLocal;
    return 1;
}

namespace {

// An enabled program without a video input has no encoder; testing pVe keeps the cap loop from
// following a null pointer.
bool ProgIsEnabled(const ProgRecord *p) { return p && p->bProgEnable && p->pVe; }

} // namespace

// Below 921600 pixels, which is 1280 times 720, the configured rates stay. From there on a program
// gets the lower cap only when at least two are enabled and its own encoder reaches the limit too.
void CfgModelCapFpsFor(long long nPixels)
{
    if (nPixels < 921600LL)
        return;
    const bool bHuge = nPixels >= 1920000LL;
    const long long nLimit = bHuge ? 1920000LL : 921600LL;
    const int nLow = bHuge ? 15 : 25, nHigh = bHuge ? 10 : 20;
    // Counted in a pass of its own, because the cap of the first program already depends on how
    // many there are.
    int nEnabled = 0;
    for (int i = 0; i < g_nNumProgChns; i++)
        if (ProgIsEnabled(g_pProgChns[i]))
            nEnabled++;
    for (int i = 0; i < g_nNumProgChns; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!ProgIsEnabled(p))
            continue;
        // Widened before the multiplication, so that two large sides cannot overflow an int.
        const long long nEnc = (long long)p->pVe->nWidth * p->pVe->nHeight;
        // With two programs and a 1600x1200 input, a 1600x1200 encoder is capped at 10 and a
        // 640x480 one at 15. A 1280x720 input gives 20 for an encoder of that size and 25 for the
        // smaller one.
        const int nCap = (nEnabled < 2 || nEnc < nLimit) ? nLow : nHigh;
        // Rates are lowered, never raised, so running the cap again for the same size changes
        // nothing.
        if (p->pVe->nFps > nCap)
            p->pVe->nFps = nCap;
    }
}

// Finds the largest width and the largest height independently: inputs of 1280x240 and 704x576
// give 1280x576, a size that neither has. Without a valid input both are 0, and CfgModelCapFps
// then caps nothing.
void CfgModelLargestInput(long long *pnWidth, long long *pnHeight)
{
    long long nMaxWidth = 0, nMaxHeight = 0;
    for (int i = 0; i < g_nNumViChnCfgs && i < CFG_MAX_VI_CHN_CFGS; i++) {
        if (!g_ViChnCfgs[i].bValid)
            continue;
        if (g_ViChnCfgs[i].nWidth > nMaxWidth)
            nMaxWidth = g_ViChnCfgs[i].nWidth;
        if (g_ViChnCfgs[i].nHeight > nMaxHeight)
            nMaxHeight = g_ViChnCfgs[i].nHeight;
    }
    *pnWidth = nMaxWidth;
    *pnHeight = nMaxHeight;
}

// Has to run after GetConfigs, since step 10 of ReadProg may still enlarge an input and the
// encoder sizes compared here are set in step 9.
void CfgModelCapFps(void)
{
    long long nMaxWidth, nMaxHeight;
    CfgModelLargestInput(&nMaxWidth, &nMaxHeight);
    CfgModelCapFpsFor(nMaxWidth * nMaxHeight);
}
