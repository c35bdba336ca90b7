// fuzz-libs: rivo_core
// Frames of file programs come from stored files: pack them with every packer
// and run the key-frame tests on every packet that comes out.
#include "rtp/rtphelp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {
int Sink(void *, const unsigned char *pPacket, size_t nLen, int, uint32_t)
{
    IsH264KeyFrameStart(pPacket, nLen);
    IsJpegFrameStart(pPacket, nLen);
    return 1;
}
} // namespace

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
    std::vector<unsigned char> frame(pData + 1, pData + nSize);
    unsigned char scratch[RTP_PACK_SCRATCH];
    RtpPacker packer;
    memset(&packer, 0, sizeof(packer));
    packer.bInterleaved = pData[0] & 1;
    packer.pScratch = scratch;
    packer.pfnSink = Sink;
    packer.aTracks[0] = {96, 1, 0, 1000, TRACK_H264, 0, 0, 0};
    packer.aTracks[1] = {97, 2, 0, 8000, (pData[0] & 2) ? (uint32_t)TRACK_AMR_WB : (uint32_t)TRACK_AMR_NB, 2, 0, 0};
    packer.aTracks[2] = {26, 3, 0, 90000, TRACK_JPEG, 4, 0, 0};
    switch ((pData[0] >> 2) % 5) {
    case 0: Pack2Rtp264Block(&packer, frame.data(), frame.size(), 0, 0); break;
    case 1: Pack2RtpAmrBlock(&packer, frame.data(), frame.size(), 0, 1); break;
    case 2: Pack2RtpJpegBlock(&packer, frame.data(), frame.size(), 0, 2); break;
    case 3: Pack2RtpG711Block(&packer, frame.data(), frame.size(), 0, 1); break;
    default: Pack2RtpUserBlock(&packer, frame.data(), frame.size(), 0, 0); break;
    }
    IsH264KeyFrameStart(frame.data(), frame.size());
    IsJpegFrameStart(frame.data(), frame.size());
    return 0;
}
