// fuzz-libs: pagekit
// The web pages' request parsers on outside bytes: the Digest fields of an
// Authorization header and the file part of an upload body. Byte 0 picks how
// much of the rest is the Content-Type (with its boundary).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pagekit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    const std::string strAll((const char *)pData + 1, nSize - 1);
    const std::string strHeader(strAll.c_str()); // up to the first NUL, as an environment value
    PageDigestFields(strHeader.c_str());
    const size_t nType = pData[0] % 80 < strAll.size() ? pData[0] % 80 : strAll.size();
    std::string strFile;
    if (PageFilePart(strAll.substr(0, nType), strAll.substr(nType), &strFile) && strFile.size() > strAll.size())
        __builtin_trap(); // a part is never larger than the body it came from
    PageFilePart("multipart/form-data; boundary=" + strAll.substr(0, nType), strAll.substr(nType), &strFile);
    return 0;
}
