// fuzz-libs: rivo_core
// Request input as a session sees it: the bytes arrive in pieces (the first
// input byte picks the piece size) and go through the framing, the head
// parser and the body rules, in a buffer of the session's smallest size. No
// read or write may leave the buffer; heads are parsed in place.
#include "server/rtspmsg.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // What the code under test logs goes nowhere: libFuzzer reports on stderr,
    // and a log line per input fills the disk within minutes.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1 || nSize > 262144)
        return 0;
    const uint32_t nBufSize = 4096;
    size_t nPiece = 1 + pData[0] % 64;
    ++pData;
    --nSize;
    std::vector<char> buf(nBufSize);
    uint32_t nLen = 0;
    RtspFrameState state = {0};
    RtspMessage msg;
    RtspMessageInit(&msg);
    size_t nFed = 0;
    while (nFed < nSize) {
        size_t n = nSize - nFed;
        if (n > nPiece)
            n = nPiece;
        if (n > nBufSize - 1 - nLen)
            n = nBufSize - 1 - nLen;
        memcpy(buf.data() + nLen, pData + nFed, n);
        nFed += n;
        nLen += (uint32_t)n;
        buf[nLen] = '\0';
        uint32_t nPos = 0;
        bool bEnd = false;
        while (nPos < nLen && !bEnd) {
            char *p = buf.data() + nPos;
            uint32_t nAvail = nLen - nPos;
            if (msg.bComplete) {
                if (nAvail < msg.nExpectBody)
                    break;
                AppendBody(&msg, p, msg.nExpectBody);
                nPos += msg.nExpectBody;
                RtspMessageReset(&msg);
                continue;
            }
            uint32_t nUnit = 0;
            const char *pszWhy = "";
            int nKind = RtspNextUnit(&state, p, nAvail, nBufSize - 1, &nUnit, &pszWhy);
            if (nKind == RTSP_UNIT_MORE)
                break;
            if (nKind == RTSP_UNIT_ERROR) {
                bEnd = true;
                break;
            }
            if (nKind == RTSP_UNIT_HEAD) {
                RtspMessageReset(&msg);
                if (ParseRtspMessage(&msg, p, nUnit) != 1) {
                    bEnd = true;
                    break;
                }
                uint32_t nBody = 0, nCSeq = 0;
                GetHeaderNumber(&msg, "CSeq", UINT32_MAX, &nCSeq);
                GetHeaderValue(&msg, "Session");
                char szName[RTSP_URI_MAX + 1];
                RequestProgramName(StrText(&msg.strUri), (int)(nCSeq & 1), szName, sizeof szName);
                if (!RtspBodyLength(&msg, nBufSize - 1, &nBody)) {
                    bEnd = true;
                    break;
                }
                msg.nExpectBody = nBody;
                if (!nBody)
                    RtspMessageReset(&msg);
            }
            nPos += nUnit;
        }
        if (bEnd) {
            // The session would end; start a fresh one on the rest.
            nLen = 0;
            state.nScanned = 0;
            RtspMessageReset(&msg);
            continue;
        }
        memmove(buf.data(), buf.data() + nPos, nLen - nPos);
        nLen -= nPos;
        if (nLen >= nBufSize - 1) {
            nLen = 0;
            state.nScanned = 0;
            RtspMessageReset(&msg);
        }
    }
    RtspMessageReset(&msg);
    return 0;
}
