// fuzz-libs: pagekit
// The web pages' parsers of outside bytes: the fields of a Digest
// Authorization header, the file part of an upload body, a form text and a
// firmware image. Byte 0 picks how much of the rest is the Content-Type
// (with its boundary).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "auth/webdigest.h"
#include "fwcheck.h"
#include "pagekit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    const std::string strAll((const char *)pData + 1, nSize - 1);
    const std::string strHeader(strAll.c_str()); // up to the first NUL, as an environment value
    char sz[300];
    for (const char *pszName : {"username", "nonce", "uri", "response", "nc"})
        WebDigestField(strHeader.c_str(), pszName, sz, sizeof sz);
    const size_t nType = pData[0] % 80 < strAll.size() ? pData[0] % 80 : strAll.size();
    std::string strFile;
    PageFields fields;
    if (PageFilePart(strAll.substr(0, nType), strAll.substr(nType), &strFile, &fields) && strFile.size() > strAll.size())
        __builtin_trap(); // a part is never larger than the body it came from
    PageFilePart("multipart/form-data; boundary=" + strAll.substr(0, nType), strAll.substr(nType), &strFile, &fields);
    PageParseForm(strAll, &fields);
    PageMergeReport rep;
    PageParseReport(strAll, &rep);
    FwImageInfo info;
    std::string strWhy;
    FwImageCheck(strAll.data(), strAll.size(), &info, &strWhy);
    return 0;
}
