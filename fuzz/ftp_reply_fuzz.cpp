// FTP replies from a server, as the tool's upload client reads them: a stream
// of replies split wherever the input says.
// fuzz-libs: netscry_core
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ftpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    const char *p = (const char *)pData;
    size_t nLeft = nSize;
    while (nLeft > 0) {
        int nCode = 0;
        std::string strText;
        size_t nUsed = 0;
        int r = FtpParseReply(p, nLeft, &nCode, &strText, &nUsed);
        if (r != 1)
            break;
        if (nUsed == 0 || nUsed > nLeft || nCode < 100 || nCode > 599 || strText.size() > FTP_REPLY_MAX)
            __builtin_trap();
        p += nUsed;
        nLeft -= nUsed;
    }
    return 0;
}
