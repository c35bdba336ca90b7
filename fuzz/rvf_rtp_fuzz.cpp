// fuzz-libs: moru
// Any announcing peer feeds the RTP input: an SDP and a run of packets (RTP,
// timed by the caller or by their arrival, and RTCP) go into a writer, which
// never fails on them and always leaves a file whose header, index and
// records agree.
#include "recording/rvfdecode.h"
#include "recording/rvfile.h"
#include "recording/rvfrtp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The SDPs a run may pick; selector 7 takes its SDP from the input.
const char *const kSdps[] = {
    ("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
     "m=data 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/1000\r\n"),
    "m=video 0 RTP/AVP 26\r\nm=audio 0 RTP/AVP 0\r\n",
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/1000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR-WB/16000/1\r\n",
    "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\nm=audio 0 RTP/AVP 8\r\n",
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n",
    "v=0\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n",
};

std::string g_strPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    static char s_sz[] = "/tmp/rvf-rtp-fuzz-XXXXXX";
    if (mkdtemp(s_sz)) {
        g_strPath = std::string(s_sz) + "/f.rvf";
        atexit([] { rmdir(s_sz); });  // empty: every run removes its file
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1 || nSize > (1u << 20) || g_strPath.empty())
        return 0;
    size_t nAt = 1;
    std::string strSdp;
    unsigned nPick = pData[0] & 7;
    if (nPick == 7) {
        if (nSize < 3)
            return 0;
        size_t nLen = (size_t)(pData[1] << 8 | pData[2]);
        nAt = 3 + nLen;
        if (nAt > nSize)
            return 0;
        strSdp.assign((const char *)pData + 3, nLen);
        strSdp = strSdp.c_str();  // up to a NUL
        if (strSdp.empty())
            return 0;
    } else {
        strSdp = kSdps[nPick];
    }
    RVFWriter *pW = RVFWriterCreate(g_strPath.c_str(), RVF_EVENT_MANUAL, nullptr);
    if (!pW)
        return 0;
    if (!RVFWriterSetSdp(pW, strSdp.c_str()) || !RVFWriterStart(pW))
        abort();
    // Packets: selector (channel; 0x08 timed by arrival; 0x10 RTCP), 16-bit
    // length, bytes.
    static const char s_acChannel[] = {'v', 'v', 'v', 'a', 'a', 'u', 't', 'x'};
    while (nAt + 3 <= nSize) {
        unsigned nSel = pData[nAt];
        char c = s_acChannel[nSel & 7];
        size_t nLen = (size_t)(pData[nAt + 1] << 8 | pData[nAt + 2]);
        nAt += 3;
        if (nLen > nSize - nAt)
            nLen = nSize - nAt;
        int r = (nSel & 0x10)   ? RVFWriterWriteRtcp(pW, pData + nAt, nLen, c, (uint32_t)nAt)
                : (nSel & 0x08) ? RVFWriterWriteRtpArrival(pW, pData + nAt, nLen, c, (uint32_t)nAt)
                                : RVFWriterWriteRtpSample(pW, pData + nAt, nLen, c, (uint32_t)nAt);
        if (r != 1)
            abort();  // no limits are set: nothing ends the recording
        nAt += nLen;
    }
    RVFWriterClose(pW);
    RVFDecoder *pD = RVFDecoderOpen(g_strPath.c_str(), nullptr, 0);
    if (!pD)
        abort();
    RVFScan scan;
    char szWhy[200];
    if (!RVFDecoderScan(pD, &scan) || !RVFDecoderCheck(pD, &scan, szWhy, sizeof szWhy)) {
        fprintf(stderr, "inconsistent file: %s\n", szWhy);
        abort();
    }
    RVFDecoderClose(pD);
    unlink(g_strPath.c_str());
    return 0;
}
