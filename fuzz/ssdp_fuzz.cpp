// fuzz-libs: moru
// SSDP answers as a router (or anyone on the network) may send them: the
// answer check with and without a filter, and the URL split of what it takes.
#include "upnp/upnp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *pszFilter = (data[0] & 1) ? "rootDesc" : nullptr;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const int n = (int)(size - 1);
    char szUrl[UPNP_URL_SIZE];
    memset(szUrl, 0x55, sizeof szUrl);
    if (upnp_check_ssdp_answer(p, n, "192.168.77.1", pszFilter, szUrl) == 0) {
        const size_t k = strnlen(szUrl, sizeof szUrl);
        if (k >= sizeof szUrl || strncasecmp(szUrl, "http://", 7) != 0)
            abort();
        char szHost[UPNP_URL_SIZE], szPath[UPNP_URL_SIZE];
        unsigned short nPort = 0;
        if (upnp_split_url(szUrl, szHost, &nPort, szPath) != 0 || strcmp(szHost, "192.168.77.1") != 0 ||
            nPort == 0 || szPath[0] != '/')
            abort();
    }
    // The splitter alone, on any text.
    const std::string s(p, (size_t)n);
    char szHost[UPNP_URL_SIZE], szPath[UPNP_URL_SIZE];
    unsigned short nPort = 0;
    if (upnp_split_url(s.c_str(), szHost, &nPort, szPath) == 0 &&
        (strnlen(szHost, sizeof szHost) >= sizeof szHost || strnlen(szPath, sizeof szPath) >= sizeof szPath))
        abort();
    return 0;
}
