// fuzz-libs: rivo_core
// Received RTCP reports go through RtcpDumpText: no read may pass the buffer.
#include "rtp/rtcp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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
    if (nSize < 2 || nSize > 65536)
        return 0;
    // First byte picks the clock rate; the rest is the packet in a block of its own size.
    static const int kRates[] = {0, 1, 500, 1000, 8000, 90000};
    int nRate = kRates[pData[0] % 6];
    std::vector<uint8_t> pkt(pData + 1, pData + nSize);
    char szOut[4096];
    RtcpDumpText(pkt.data(), (int)pkt.size(), nRate, szOut, sizeof szOut);
    return 0;
}
