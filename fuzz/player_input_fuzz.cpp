// What a device sends to the player: RTSP answers and interleaved frames,
// the session description, and RTP payloads of every depacketiser. The first
// byte chooses the reader.
// fuzz-libs: vistrel_input
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rtpdepack.h"
#include "rtspinput.h"
#include "sdpinfo.h"
#include "viewerauth.h"

// Routes each input by its first byte modulo 4: 0 runs the RTSP stream reader, 1 the session
// description, and both 2 and 3 the RTP depacketiser. Parser state is local to one call, so no
// input affects the next. Results are mostly discarded, since the aim is to make the parsers touch
// their data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    // One byte is spent on the mode, and the stream and RTP branches then read another
    // unconditionally.
    if (nSize < 2)
        return 0;
    const uint8_t nMode = pData[0] % 4;
    pData++;
    nSize--;
    if (nMode == 0) {
        // Fed in uneven pieces, as TCP delivers it.
        RtspInput in;
        // Steps run from 1 to 37: a byte of 40 gives 4. That byte is not skipped, so it is also
        // the first stream byte.
        size_t nPos = 0, nStep = 1 + pData[0] % 37;
        while (nPos < nSize) {
            size_t n = nSize - nPos < nStep ? nSize - nPos : nStep;
            if (!RtspInputAppend(&in, pData + nPos, n))
                return 0;
            nPos += n;
            // One piece may complete several units, so drain them before appending more.
            for (;;) {
                RtspAnswer a;
                int nCh = 0;
                const uint8_t *p = nullptr;
                size_t nLen = 0;
                const char *pszWhy = nullptr;
                int r = RtspInputTake(&in, &a, &nCh, &p, &nLen, &pszWhy);
                if (r == RTSP_UNIT_ERROR)
                    return 0;
                if (r == RTSP_UNIT_NONE)
                    break;
                if (r == RTSP_UNIT_ANSWER) {
                    a.CSeq();
                    const std::string *pChallenge = a.Header("WWW-Authenticate");
                    ViewerAuth auth;
                    if (pChallenge && ViewerAuthChallenge(&auth, *pChallenge))
                        ViewerAuthLine(auth, "u", "p", "DESCRIBE", "rtsp://h/x");
                }
            }
        }
    } else if (nMode == 1) {
        SdpInfo info;
        SdpParse(std::string((const char *)pData, nSize), &info);
        for (const SdpTrack &t : info.tracks) {
            SdpTrackUrl("rtsp://h:1/ch1-s1", t.strControl);
            Depacketizer d;
            DepackInit(&d, DEPACK_H264, t.strSpropSets.c_str());
        }
    } else {
        // A run of RTP packets, each behind a one-byte length.
        static const int s_anKinds[] = {DEPACK_H264, DEPACK_JPEG, DEPACK_AMR};
        Depacketizer d;
        // Bits 2 and up pick the kind: 0x08 gives index 2, DEPACK_AMR. One depacketiser serves the
        // whole run, so its state carries across packets.
        DepackInit(&d, s_anKinds[(pData[0] >> 2) % 3], nullptr);
        std::vector<DepackUnit> units;
        size_t nPos = 1;
        while (nPos < nSize) {
            size_t n = pData[nPos++];
            // A length of 200 with 50 bytes left becomes 50.
            if (n > nSize - nPos)
                n = nSize - nPos;
            RtpPacket pkt;
            if (RtpParse(pData + nPos, n, &pkt))
                DepackPush(&d, pkt, &units);
            nPos += n;
            if (units.size() > 64)
                units.clear();
        }
    }
    return 0;
}
