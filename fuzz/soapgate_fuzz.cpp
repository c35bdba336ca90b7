// fuzz-libs: soapgate_core
// Soapgate's request path from memory: HTTP head and SOAP envelope through
// soap_serve (dispatch, header hook, every handler the body reaches), plus
// the time-zone parser and the endpoint check on the same bytes. The device
// tree is an empty temporary directory, so nothing of the host is touched.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "devtz.h"
#include "soapH.h"
#include "svcentry.h"

namespace {

const uint8_t *g_pData;
size_t g_nLeft;

size_t FromMemory(struct soap *, char *pBuf, size_t nLen)
{
    size_t n = nLen < g_nLeft ? nLen : g_nLeft;
    memcpy(pBuf, g_pData, n);
    g_pData += n;
    g_nLeft -= n;
    return n;
}

int Discard(struct soap *, const char *, size_t) { return SOAP_OK; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char szRoot[] = "/tmp/soapgate-fuzz-XXXXXX";
    if (!mkdtemp(szRoot))
        abort();
    setenv("DEVICE_ROOT", szRoot, 1);
    // Soapgate logs each refused login and failed handover on standard
    // output (the web server's log); that is its job, not noise of the harness.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    std::string s((const char *)pData, nSize);
    int nEast = 0;
    DevTzParse(s.c_str(), &nEast);
    char szTz[32];
    DevTzFormat(nEast, szTz, sizeof szTz);
    // A zone that reads has its offsets in range, also by its own rule.
    DevTz tz;
    if (DevTzRead(s.c_str(), &tz)) {
        int bDst = 0;
        if (tz.nStdEast < DEVTZ_EAST_MIN || tz.nStdEast > DEVTZ_EAST_MAX ||
            !DevTzOffsetAt(s.c_str(), (time_t)nSize * 86400 * 7, &nEast, &bDst) ||
            (nEast != tz.nStdEast && !(tz.bDst && nEast == tz.nDstEast)))
            abort();
    }
    SoapEndpointOk(s.c_str());
    char szHost[SOAPGATE_HOST_MAX], szPath[256];
    int nPort = 0;
    ParseUrlHostPort(s.c_str(), szHost, &nPort, szPath);

    struct soap soap;
    SoapgateInit(&soap);
    soap.frecv = FromMemory;
    soap.fsend = Discard;
    soap.recv_maxlength = SOAPGATE_MAX_REQUEST;
    g_pData = pData;
    g_nLeft = nSize;
    soap_serve(&soap);
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    return 0;
}
