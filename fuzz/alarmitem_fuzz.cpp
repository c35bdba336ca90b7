// fuzz-libs: pusher_core
// The alarm line items of a changes file ("GPIn%d", "GPOut%d" texts) and the ALARM text built around any description and paths: parsed
// items have non-negative lines and an output's idle level is 0 or 1; the
// texts stay within their sizes and end their lines; area rescaling and
// remote names never write past their buffers.
#include "alarms/alarm.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 4096)
        return 0;
    const std::string s(reinterpret_cast<const char *>(pData), nSize);
    const std::string text = s.substr(0, s.find('\0'));
    for (int bOut = 0; bOut < 2; bOut++) {
        AlarmIoItem it;
        if (ParseAlarmIoItem(text.c_str(), bOut, &it)) {
            if (it.nGroup < 0 || it.nBit < 0)
                abort();
            if (bOut && it.nOther != 0 && it.nOther != 1)
                abort();
        }
    }
    AlarmItem item;
    memset(&item, 0, sizeof item);
    item.nKind = nSize ? pData[0] % 5 : 0;
    snprintf(item.szDesc, sizeof item.szDesc, "%s", text.c_str());
    char szText[ALARM_TEXT_MAX];
    const size_t nHalf = text.size() / 2;
    const std::string rec = text.substr(0, nHalf), snap = text.substr(nHalf);
    int n = FormatAlarmMsg(&item, rec.c_str(), snap.c_str(), szText, sizeof szText);
    if (n < 0 || n > ALARM_TEXT_MAX - 1 || strlen(szText) != (size_t)n)
        abort();
    char szCopy[ALARM_TEXT_MAX + 64];
    const unsigned int w = nSize > 1 ? pData[1] : 0, h = nSize > 2 ? pData[2] : 0;
    RescaleAlarmArea(text.c_str(), w, h, w * 2 + 1, h * 2 + 1, szCopy, sizeof szCopy);
    if (strlen(szCopy) >= sizeof szCopy)
        abort();
    char szRemote[128];
    if (FtpRemoteName(rec.c_str(), snap.c_str(), szRemote, sizeof szRemote) && strlen(szRemote) >= sizeof szRemote)
        abort();
    char szName[64];
    AlarmSafeName(text.c_str(), "ch1-s1", szName, sizeof szName);
    if (strpbrk(szName, "/\\") || szName[0] == '.' || !szName[0])
        abort();
    return 0;
}
