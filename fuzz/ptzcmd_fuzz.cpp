// fuzz-libs: moru
// The PTZ command text interpreter over any text: parsing never fails on a
// text with "baud=", writes at most 128 bytes per step, and keeps the pauses
// of one text within their budget.
#include "camera/ptzcmd.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > PTZ_TEXT_MAX + 16)
        return 0;
    std::string strText(reinterpret_cast<const char *>(pData), nSize);
    strText = strText.c_str(); // a text ends at its first zero byte
    PtzText t;
    int r = PtzParseText(strText.c_str(), &t);
    bool bBaud = strText.find("baud=") != std::string::npos;
    if (r != (bBaud && strText.size() <= PTZ_TEXT_MAX ? 1 : -1))
        abort();
    long nPauses = 0;
    for (const PtzStep &s : t.steps) {
        if (s.bytes.size() > PTZ_STEP_BYTES_MAX || s.nPauseMs < 0)
            abort();
        if (s.nKind != PtzStep::kCmd && !s.bytes.empty())
            abort();
        nPauses += s.nPauseMs;
    }
    if (nPauses > PTZ_PAUSE_TOTAL_MS)
        abort();
    unsigned char a[PTZ_STEP_BYTES_MAX];
    int n = PtzHexToBytes(strText.data(), (int)strText.size(), a, (int)sizeof a);
    if (n > (int)sizeof a)
        abort();
    return 0;
}
