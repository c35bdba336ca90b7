// fuzz-libs: moru
// What the RTSP client reads from outside: the framing of received bytes into
// interleaved frames and messages, header lookups, 401 challenges and the
// Authorization lines built from them, REGISTER answers, JPEG frames the
// packer walks, and the session descriptions of pull mode.
//
// Input: byte 0 picks the target (mod 5), the rest is its input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"
#include "rtsp/rtsp_priv.h"

namespace {

RtspClient *Client()
{
    static RtspClient *pC = [] {
        RtspClient *p = RtspCreate(nullptr, 0, nullptr, 1);
        RtspSetUserAndPassword(p, "admin", "secret");
        RtspAddTrack(p, "m=video 0 RTP/AVP 26\r\n", 26, 90000);
        return p;
    }();
    return pC;
}

void Framing(const char *p, int n)
{
    int nOff = 0;
    while (nOff < n) {
        if (p[nOff] == '$') {
            if (n - nOff < 4)
                return;
            nOff += 4 + ((unsigned char)p[nOff + 2] << 8 | (unsigned char)p[nOff + 3]);
            continue;
        }
        int nBody = 0, nHead = 0;
        int nUnit = RtspFrameUnit(p + nOff, n - nOff, &nBody, &nHead);
        if (nUnit <= 0)
            return;
        if (nUnit > n - nOff || nBody < 0 || nHead > nUnit)
            abort();
        const char *pVal;
        int nValLen;
        for (const char *pszName : {"Session", "Range", "WWW-Authenticate", "Content-Length"})
            if (RtspFindHeader(p + nOff, nHead, pszName, &pVal, &nValLen) &&
                (pVal < p + nOff || pVal + nValLen > p + nOff + nHead))
                abort();
        nOff += nUnit;
    }
}

}  // namespace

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
    if (nSize < 1 || nSize > 65536)
        return 0;
    std::string s((const char *)pData + 1, nSize - 1);  // NUL-terminated copy
    switch (pData[0] % 5) {
    case 0:
        Framing(s.data(), (int)s.size());
        break;
    case 1: {
        RtspClient *pC = Client();
        if (GenerateAuthString(pC, s.c_str(), 4)) {
            std::string strLine;
            std::lock_guard<std::mutex> lock(pC->mtxWrite);
            RtspAppendAuth(pC, "SETUP", "rtsp://127.0.0.1/x/trackID=1", &strLine);
            // SECURITY: a challenge must never break the header line.
            if (strLine.find('\n') != strLine.size() - 1 || strLine.find('\r') != strLine.size() - 2)
                abort();
            pC->nAuthScheme = 0;
        }
        break;
    }
    case 2: {
        RegisterRecord rec;
        memset(&rec, 0, sizeof(rec));
        char szName[32] = "";
        rec.pszName = szName;
        rec.nNameSize = 32;
        int nResult = 0;
        if (RegisterParseReply(s.data(), (int)s.size(), &rec, &nResult) && nResult == 1) {
            if (strlen(szName) == 0 || strlen(szName) > 31 || strstr(szName, "..") || strpbrk(szName, "/\\"))
                abort();
        }
        break;
    }
    case 4: {
        static RtspClient *pPull = RtspCreate(nullptr, 0, nullptr, 1);
        int bOk = ParseRtspSdp(pPull, s.data(), (int)s.size());
        int nTracks = pPull->nTrackCount.load();
        if (nTracks < 0 || nTracks > 4 || (bOk && nTracks == 0) || pPull->nRangeEndMs.load() < 0)
            abort();
        for (int i = 0; i < nTracks; i++) {
            const RtspTrack &t = pPull->tracks[i];
            if (t.nTimescale < 1 || t.nTimescale > 10000000 || strlen(t.fmt.szCodec) > 15 || t.nPayloadType > 127)
                abort();
            if (t.fmt.cMedia == 'a' && (t.fmt.nWidth < 1 || t.fmt.nWidth > 8))
                abort();
            if (t.fmt.cMedia == 'v' && (t.fmt.nWidth < 0 || t.fmt.nWidth > 8192 || t.fmt.nHeight < 0 ||
                                        t.fmt.nHeight > 8192))
                abort();
        }
        break;
    }
    default: {
        static std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
        RtspClient *pC = Client();
        RtspSendJpegFrame(pC, (const unsigned char *)s.data(), (int)s.size(), 0, 0, work.data());
        RtspBufferReset(pC);
        break;
    }
    }
    return 0;
}
