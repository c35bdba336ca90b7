// fuzz-libs: soapgate_core
// The stream URI of a profile over any TargetURL text (and stream numbers):
// the URI is always built, never longer than its parts allow.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "media_model.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nothing the harness reaches may touch the host.
    static char szRoot[] = "/tmp/profileurl-fuzz-XXXXXX";
    if (!mkdtemp(szRoot))
        abort();
    setenv("DEVICE_ROOT", szRoot, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2)
        return 0;
    // First byte: ViChnCfg and ChnStreamIndex; the rest is the TargetURL (one line).
    std::string strUrl;
    for (size_t i = 2; i < nSize; i++)
        if (pData[i] != '\r' && pData[i] != '\n' && pData[i] != 0 && pData[i] != 0xFF)
            strUrl += (char)pData[i];
    std::string strText = "[SERVER]\nListenPort=" + std::to_string(pData[1] * 300) +
                          "\n[VI_CHN_CFG0]\nViChn=2147483647\n[PROG_CHN3]\nViChnCfg=" +
                          std::to_string((int)(pData[0] & 0x0F) - 1) +
                          "\nChnStreamIndex=" + std::to_string((int)(pData[0] >> 4) - 8) + "\nTargetURL=" + strUrl + "\n";
    ProfileHandle h;
    memset(&h, 0, sizeof h);
    strcpy(h.szFileName, "fuzz.cfg");
    h.pszText = &strText[0];
    h.nLength = (int32_t)strText.size();
    std::string strUri;
    if (!GetProfileUrl(&h, "PROG_CHN3", (pData[1] & 1) ? "10.0.0.1" : "cam.local", &strUri))
        abort();
    if (strUri.size() > strUrl.size() + 128)
        abort();
    return 0;
}
