// fuzz-libs: pusher_core
// pusher's media model and upload text over any configuration text: GetConfigs
// keeps every link inside the 4-slot tables, every device and channel inside
// its range and every URL inside its field; the upload cut never grows the text
// and leaves nothing to cut a second time.
#include "config/cfgmodel.h"
#include "config/uploadtext.h"
#include "ini/inifile.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // GetConfigs logs every step on standard output; libFuzzer reports on stderr.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 65536)
        return 0;
    std::string strText(reinterpret_cast<const char *>(pData), nSize);
    IniTextCut(strText);

    ProfileHandle h;
    memset(&h, 0, sizeof h);
    snprintf(h.szFileName, sizeof h.szFileName, "fuzz.cfg");
    std::string strCopy = strText;
    h.pszText = &strCopy[0];
    h.nLength = (int32_t)strCopy.size();

    int nProgs = GetConfigs(&h);
    if (nProgs < 0 || nProgs > CFG_MAX_PROG_CHNS)
        abort();
    for (int n = 0; n < CFG_MAX_VI_CHN_CFGS; n++) {
        const ViChnRecord *p = &g_ViChnCfgs[n];
        if (p->bValid && (p->nViDev < 0 || p->nViDev >= CFG_VI_DEVS || p->nViChn < 0 ||
                          p->nViChn >= CFG_VI_CHNS || p->nNumCoverRgns > CFG_MAX_COVER_RGNS))
            abort();
    }
    for (int n = 0; n < CFG_MAX_PROG_CHNS; n++) {
        const ProgRecord *p = g_pProgChns[n];
        if ((n < nProgs) != (p != NULL))
            abort();
        if (!p)
            continue;
        if (p->pViChn && (p->pViChn < g_ViChnCfgs || p->pViChn >= g_ViChnCfgs + g_nNumViChnCfgs ||
                          !p->pViChn->bValid))
            abort();
        if (p->pVe && (p->pVe < g_VeCfgs || p->pVe >= g_VeCfgs + g_nNumVeCfgs))
            abort();
        if (p->pAiChn && (p->pAiChn < g_AiChnCfgs || p->pAiChn >= g_AiChnCfgs + g_nNumAiChnCfgs ||
                          p->pAiChn->nAiDev < 0 || p->pAiChn->nAiDev >= CFG_AI_DEVS ||
                          p->pAiChn->nAiChn < 0 || p->pAiChn->nAiChn >= CFG_AI_CHNS))
            abort();
        if (p->pAe && (p->pAe < g_AeCfgs || p->pAe >= g_AeCfgs + g_nNumAeCfgs))
            abort();
        if (memchr(p->szTargetURL, 0, sizeof p->szTargetURL) == NULL)
            abort();
        if (p->bAoEnable && (p->nAoDev < 0 || p->nAoDev >= CFG_AO_DEVS || p->nAoChn < 0 ||
                             p->nAoChn >= CFG_AO_CHNS))
            abort();
        if (p->nNumRecSchedules < 0 || p->nNumRecSchedules > CFG_MAX_REC_SCHEDULES)
            abort();
    }

    CfgUploadCounts counts;
    CfgUploadModelCounts(&counts);
    std::string strCut = strText;
    CfgUploadStrip(strCut, &counts);
    if (strCut.size() > strText.size())
        abort();
    if (CfgUploadStrip(strCut, &counts) != 0)
        abort();
    return 0;
}
