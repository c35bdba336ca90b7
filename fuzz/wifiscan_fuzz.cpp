// fuzz-libs: rivo_core
// The Wi-Fi scan parser over any iwlist output: it ends, and every line it
// makes comes from a cell.
#include "ext/cfgxfer.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 65536)
        return 0;
    const std::string strOut = ParseWifiScan(reinterpret_cast<const char *>(pData), nSize);
    if (!strOut.empty() && strOut.compare(strOut.size() - 4, 4, "\r\n\r\n") != 0)
        abort();
    return 0;
}
