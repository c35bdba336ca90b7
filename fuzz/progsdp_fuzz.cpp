// fuzz-libs: rivo_core
// A pushed SDP comes from the network: parse it as a live and as a file
// program, build the copy viewers get, and read its session attributes, from
// a block of its own size.
#include "rtp/progsdp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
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
    if (nSize > 8192)
        return 0;
    std::vector<char> sdp(pData, pData + nSize);
    ProgramSdpInfo info;
    SdpParseTracks(sdp.data(), sdp.size(), 1, 0, &info);
    SdpParseTracks(sdp.data(), sdp.size(), 0, 0, &info);
    std::string text(sdp.begin(), sdp.end());
    char sz[64];
    SdpGetSessionAttr(text.c_str(), "GroupName", sz, sizeof(sz));
    SdpServedLength(text.c_str());
    if (SdpParseTracks(text.c_str(), text.size(), 1, 0, &info)) {
        std::vector<char> view(SdpServedLength(text.c_str()) + 64);
        SdpBuildViewerSdp(text.c_str(), &info, view.data(), view.size());
    }
    IsValidProgramName(GetProgramName(text.c_str()));
    return 0;
}
