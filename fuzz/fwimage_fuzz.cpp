// Firmware files before an upload: gzip members and tar headers of any shape
// are read to their end or refused, never read past.
// fuzz-libs: netscry_core
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fwimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    FwImageInfo info;
    std::string strWhy;
    if (FwImageCheckBytes(pData, nSize, &info, &strWhy) && (info.nEntries == 0 || info.strMd5.size() != 32))
        __builtin_trap(); // an image has entries and a digest
    return 0;
}
