// fuzz-libs: moru
// What a router answers over HTTP: the answer reader (lengths, chunks, the
// close) and the device-description reader on what it gives.
//
// Input: byte 0 flags (bit 0: the peer closed; bit 1: read the raw text as the
// description), then the answer.
#include "upnp/upnp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

void CheckUrls()
{
    for (const char *psz : {g_szUpnpBaseUrl, g_szUpnpServiceType, g_szUpnpControlUrl, g_szUpnpControlPath, g_szUpnpControlIp})
        if (strnlen(psz, UPNP_URL_SIZE) >= UPNP_URL_SIZE)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > UPNP_MSG_MAX + 1)
        return 0;
    const int bClosed = data[0] & 1;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const int n = (int)(size - 1);
    static std::vector<char> s_vOut(UPNP_MSG_MAX + 1);
    int nOut = -1, nStatus = -1;
    const int r = upnp_http_answer(p, n, bClosed, s_vOut.data(), (int)s_vOut.size(), &nOut, &nStatus);
    if (r == 1 && (nOut < 0 || nOut >= (int)s_vOut.size() || s_vOut[nOut] != 0 || nStatus < 0 || nStatus > 999))
        abort();
    if (r < -1 || r > 1)
        abort();
    strcpy(g_szUpnpDescribeUrl, "http://192.168.77.1:5000/dyndev/rootDesc.xml");
    if (data[0] & 2) {
        memcpy(g_szUpnpDescribeFileCont, p, (size_t)n);
        g_szUpnpDescribeFileCont[n] = 0;
    } else if (r == 1) {
        memcpy(g_szUpnpDescribeFileCont, s_vOut.data(), (size_t)nOut + 1);
    } else {
        return 0;
    }
    const int rc = parser_description();
    if (rc > 0 || rc < -9)
        abort();
    CheckUrls();
    return 0;
}
