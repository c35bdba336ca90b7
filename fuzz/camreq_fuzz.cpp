// fuzz-libs: pusher_core
// pusher's request-text parser over any bytes, in the RTSP form (with any
// content length) and the queue form: nothing is read outside the message,
// a body lies inside what was received, header values come from the head
// and never hold a line end, and the queue split stays inside the text.
#include "link/camreq.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

void CheckValues(const CamRequest &r)
{
    for (const std::string *p : {&r.strName, &r.strParam, &r.strUri})
        if (p->find_first_of("\r\n") != std::string::npos)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2 || nSize > 65536)
        return 0;
    // The first two bytes choose the content length the connection claims.
    const int nContent = (int)((pData[0] << 8 | pData[1]) - 1024);
    // An exact-size copy: any read past the message is a fault ASan sees.
    const size_t nLen = nSize - 2;
    char *pMsg = (char *)malloc(nLen ? nLen : 1);
    memcpy(pMsg, pData + 2, nLen);

    CamRequest r;
    CamParseRtsp(pMsg, (int)nLen, nContent, &r);
    CheckValues(r);
    if (r.nBodyLen < 0 || r.nBodyLen > (nContent > 0 ? nContent : 0))
        abort();
    if (r.nBodyLen > 0 && (r.pBody < pMsg || r.pBody + r.nBodyLen > pMsg + nLen))
        abort();

    for (const auto &t : CamSplitQueueText(pMsg, (int)nLen, 20)) {
        if (t.first < 0 || t.second <= 0 || (size_t)(t.first + t.second) > nLen)
            abort();
        CamParseQueue(pMsg + t.first, t.second, &r);
        CheckValues(r);
        const char *apszNames[2] = {"ch1-s1", "ch1-s2"};
        int n = CamProgramOfUri(r.strUri, apszNames, 2);
        if (n < -1 || n > 1)
            abort();
    }
    struct tm tm;
    std::string strParam(pMsg, nLen);
    if (CamParseSyncTime(strParam.c_str(), &tm) &&
        (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31))
        abort();
    free(pMsg);
    return 0;
}
