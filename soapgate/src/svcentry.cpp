#include "svcentry.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access.h"
#include "ini/inifile.h"
#include "reqscan.h"
#include "soapH.h"
#include "soapauth.h"
#include "soapfault.h"
#include "soaprt.h"
#include "sys/devpath.h"
#include "sys/process.h"

int NeedAuth = 1;

namespace {
std::string g_strCgiEndpoint;
bool g_bCgi = false;           // the web server runs us for one request
std::string g_strAuthorization; // the request's Authorization header (port mode)
bool g_bNoBody = false;         // the request's Content-Length is 0

int (*g_pfnParseHeader)(struct soap *, const char *, const char *) = nullptr;
int (*g_pfnShutdown)(struct soap *, SOAP_SOCKET, int) = nullptr;
int (*g_pfnSend)(struct soap *, const char *, size_t) = nullptr;
int (*g_pfnParse)(struct soap *) = nullptr;
int (*g_pfnPostHeader)(struct soap *, const char *, const char *) = nullptr;
size_t g_nSent = 0; // bytes of the answer to the request being served

// The request being read was refused before its end.
bool g_bRefused = false;

// SECURITY: gSOAP reads Content-Length as a signed number and sizes a buffer
// from it; only plain digits up to the body limit get that far.
int ParseHeader(struct soap *soap, const char *pszKey, const char *pszVal)
{
    // (the same key match as gSOAP's own: "-" there stands for any character)
    if (pszKey && !soap_tag_cmp(pszKey, "Authorization"))
        g_strAuthorization = pszVal ? pszVal : "";
    if (pszKey && !soap_tag_cmp(pszKey, "Content-Length") && pszVal && !strcmp(pszVal, "0"))
        g_bNoBody = true;
    if (pszKey && !soap_tag_cmp(pszKey, "Content-Length")) {
        size_t nLen = 0, nDigits = 0;
        for (const char *p = pszVal ? pszVal : ""; *p; ++p, ++nDigits) {
            if (*p < '0' || *p > '9' || nDigits >= 7)
                return soap->error = SOAP_LENGTH;
            nLen = nLen * 10 + (size_t)(*p - '0');
        }
        if (!nDigits || nLen > SOAPGATE_MAX_REQUEST) {
            g_bRefused = true;
            return soap->error = SOAP_LENGTH;
        }
    }
    return g_pfnParseHeader(soap, pszKey, pszVal);
}

// One request at a time per process: the scan of the request being read.
ReqScan g_Scan;

int OverLimitsFault(struct soap *soap)
{
    if (soap->version != 2)
        soap->version = 2; // the envelope may not be read yet: the fault is SOAP 1.2's
    return FillSoapFaultMsg(soap, 0, "ter:InvalidArgs", nullptr, "Request too large",
                            "The request holds more elements or attributes than the device takes.");
}

int RefuseOverLimits(struct soap *soap)
{
    g_bRefused = true;
    trace_print("soapgate: request refused: over %d elements or %d attributes (%d on one element)\n",
                REQSCAN_MAX_ELEMENTS, REQSCAN_MAX_ATTRS, REQSCAN_MAX_ATTRS_PER_ELEMENT);
    return OverLimitsFault(soap);
}

// SECURITY: the bytes reach the parser only while the request stays within
// the counts of the pre-scan; the chunk that crosses them is refused whole.
int ScanReceived(struct soap *soap, const char *pData, size_t nLen)
{
    const bool bWasOver = g_Scan.bOver;
    if (ReqScanFeed(&g_Scan, pData, nLen) == nLen)
        return SOAP_OK;
    if (bWasOver && g_bRefused)
        return SOAP_FAULT; // refused already
    return RefuseOverLimits(soap);
}

// HTTP Digest clients first send their request without a body or an
// answer, for the challenge: while NeedAuth is on they get it (401) unless
// an account passed. 0 go on.
int ChallengeEmptyRequest(struct soap *soap)
{
    return NeedAuth ? SoapAuth(soap, SOAPGATE_CFG, 2, 0) : 0;
}

int ParseHttp(struct soap *soap)
{
    const int e = g_pfnParse(soap);
    if (e != SOAP_OK || !g_bNoBody || soap->status != SOAP_POST)
        return e;
    SoapAuthHttp("POST", soap->path, g_strAuthorization.c_str());
    const int r = ChallengeEmptyRequest(soap);
    return r ? (soap->error = r) : e;
}

// The runtime offers Basic with every 401: only Digest is offered.
int PostHeader(struct soap *soap, const char *pszKey, const char *pszVal)
{
    if (pszKey && pszVal && !soap_tag_cmp(pszKey, "WWW-Authenticate") && !soap_tag_cmp(pszVal, "Basic *"))
        return SOAP_OK;
    return g_pfnPostHeader(soap, pszKey, pszVal);
}

int CountSent(struct soap *soap, const char *p, size_t n)
{
    g_nSent += n;
    return g_pfnSend(soap, p, n);
}

// The refusal as it goes on the wire: for a request cut inside the read that
// finished its HTTP head, the runtime closes without an answer.
#define OVER_LIMITS_BODY                                                                                   \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                        \
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "                       \
    "xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code>"        \
    "<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:InvalidArgs"      \
    "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">"  \
    "Request too large</SOAP-ENV:Text></SOAP-ENV:Reason><SOAP-ENV:Detail>The request holds more elements or " \
    "attributes than the device takes.</SOAP-ENV:Detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"
static_assert(sizeof OVER_LIMITS_BODY - 1 == 608, "the Content-Length below");
const char kOverLimitsAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/soap+xml; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 608\r\n\r\n" OVER_LIMITS_BODY;
// A refused request may still be arriving: closing on unread bytes would
// reset the connection and take the answer with it, so the answer is
// finished and what comes is read away first (up to the size cap, for a
// moment at most).
int ShutdownAfterRefusal(struct soap *soap, SOAP_SOCKET s, int nHow)
{
    if (g_bRefused && soap_valid_socket(s)) {
        g_bRefused = false;
        if (g_Scan.bOver && g_nSent == 0 && send(s, kOverLimitsAnswer, sizeof kOverLimitsAnswer - 1, MSG_NOSIGNAL) < 0)
            trace_print("soapgate: the refusal was not sent\n");
        const int r = shutdown(s, SHUT_WR);
        const unsigned int uStart = getTickCount();
        size_t nRead = 0;
        char buf[4096];
        while (nRead < 2 * SOAPGATE_MAX_REQUEST && getTickCount() - uStart < 1000) {
            struct pollfd pfd = {s, POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0)
                break;
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            nRead += (size_t)n;
        }
        return r;
    }
    return g_pfnShutdown(soap, s, nHow);
}

} // namespace

void SoapSetCgiHost(const char *pszHost)
{
    g_bCgi = true;
    g_strCgiEndpoint = pszHost && *pszHost ? std::string("http://") + pszHost : std::string();
}

void SoapgateInit(struct soap *soap)
{
    soap_init(soap);
    if (!g_pfnParseHeader)
        g_pfnParseHeader = soap->fparsehdr;
    soap->fparsehdr = ParseHeader;
    if (!g_pfnShutdown)
        g_pfnShutdown = soap->fshutdownsocket;
    soap->fshutdownsocket = ShutdownAfterRefusal;
    soap->fpreparerecv = ScanReceived;
    if (!g_pfnSend)
        g_pfnSend = soap->fsend;
    soap->fsend = CountSent;
    if (!g_pfnParse)
        g_pfnParse = soap->fparse;
    soap->fparse = ParseHttp;
    if (!g_pfnPostHeader)
        g_pfnPostHeader = soap->fposthdr;
    soap->fposthdr = PostHeader;
    soap->recv_maxlength = SOAPGATE_MAX_REQUEST;
    soap->maxlevel = SOAPGATE_MAX_LEVEL;
    soap->maxoccurs = SOAPGATE_MAX_OCCURS;
    soap_set_namespaces(soap, namespaces);
    SoapAuthAttach(soap);
    ReqScanInit(&g_Scan);
}

int SoapgateServe(struct soap *soap)
{
    // soap_serve's loop, with the access check between the request's header
    // and its dispatch.
    soap->keep_alive = soap->max_keep_alive + 1;
    do {
        if (soap->keep_alive > 0 && soap->max_keep_alive > 0)
            soap->keep_alive--;
        ReqScanInit(&g_Scan);
        g_bRefused = false;
        g_nSent = 0;
        SoapAuthAttach(soap); // no request sees the credentials of the one before
        g_strAuthorization.clear();
        g_bNoBody = false;
        if (g_bCgi) {
            SoapAuthHttp(getenv("REQUEST_METHOD"), getenv("REQUEST_URI"), getenv("HTTP_AUTHORIZATION"));
            const char *pszLen = getenv("CONTENT_LENGTH");
            if (pszLen && !strcmp(pszLen, "0") && (soap->error = ChallengeEmptyRequest(soap)) != 0)
                return soap_send_fault(soap);
        }
        if (soap_begin_serve(soap)) {
            if (soap->error >= SOAP_STOP)
                continue;
            return soap->error;
        }
        if (!g_bCgi)
            SoapAuthHttp("POST", soap->path, g_strAuthorization.c_str());
        int e = SoapAccessCheck(soap);
        if (e && !soap_match_tag(soap, soap->tag, "tptz:StopRequest")) {
            // This request is never answered, refused or not.
            soap->keep_alive = 0;
            soap_closesock(soap);
            return SOAP_STOP;
        }
        if (!e)
            e = SoapAccessListed(soap) ? soap_serve_request(soap) : SoapNotOffered(soap);
        if ((e || (soap->fserveloop && soap->fserveloop(soap))) && soap->error && soap->error < SOAP_STOP)
            return soap_send_fault(soap);
    } while (soap->keep_alive);
    return SOAP_OK;
}

int FileExists(const char *pszPath) { return pszPath && DevAccess(pszPath, F_OK) == 0; }

int MakeTempCfgPath(char *pszBuf, const char *pszSuffix)
{
    const char *pszDir = "/mnt/ramdisk0";
    DIR *pDir = DevOpendir(pszDir);
    if (pDir)
        closedir(pDir);
    else
        pszDir = "/tmp";
    const char *pszTail = pszSuffix ? pszSuffix : "";
    // SECURITY: mkstemps makes a file of its own (O_EXCL, 0600); a name that
    // someone else made in the shared directory is never written.
    char szDev[128];
    int n = snprintf(szDev, sizeof szDev, "%s/tmp%uXXXXXX%s", pszDir, getTickCount(), pszTail);
    if (n < 0 || (size_t)n >= sizeof szDev)
        return 0;
    char szHost[4096];
    if (!DevPathMap(szDev, szHost, sizeof szHost))
        return 0;
    int fd = mkstemps(szHost, (int)strlen(pszTail));
    if (fd < 0) {
        trace_print("MakeTempCfgPath(): no changes file in %s\n", pszDir);
        return 0;
    }
    close(fd);
    // The host name ends with the same letters as the device name.
    size_t nTail = strlen(szDev) - (strlen(pszDir) + 1);
    memcpy(szDev + strlen(pszDir) + 1, szHost + strlen(szHost) - nTail, nTail);
    snprintf(pszBuf, 128, "%s", szDev);
    return 1;
}

int GetAutoFetchIp(void) { return read_profile_int("NETWORK", "AutoFetchIp", 0, SOAPGATE_CFG); }

int ParseUrlHostPort(const char *pszUrl, char *pszHost, int *pnPort, char *pszPath)
{
    if (pszPath)
        pszPath[0] = '\0';
    const char *p = pszUrl ? strstr(pszUrl, "://") : nullptr;
    if (!p)
        return 0;
    p += 3;
    const char *pSlash = strchr(p, '/');
    std::string strHost = pSlash ? std::string(p, (size_t)(pSlash - p)) : std::string(p);
    int nPort = 0;
    size_t nColon = strHost.find(':');
    if (nColon != std::string::npos) {
        const char *q = strHost.c_str() + nColon + 1;
        char *pEnd = nullptr;
        long v = strtol(q, &pEnd, 10);
        if (*q < '0' || *q > '9' || *pEnd || v <= 0 || v > 65535)
            return 0;
        nPort = (int)v;
        strHost.resize(nColon);
    }
    if (strHost.size() >= SOAPGATE_HOST_MAX || (pSlash && strlen(pSlash + 1) >= 256))
        return 0;
    if (pszHost)
        memcpy(pszHost, strHost.c_str(), strHost.size() + 1);
    if (pnPort)
        *pnPort = nPort;
    if (pszPath && pSlash)
        strcpy(pszPath, pSlash + 1);
    return 1;
}

int HostNameOk(const char *psz)
{
    size_t n = psz ? strlen(psz) : 0;
    if (n < 1 || n > 63)
        return 0;
    size_t nLabel = 0;
    for (size_t i = 0; i < n; i++) {
        char c = psz[i];
        if (c == '.') {
            if (nLabel == 0 || psz[i - 1] == '-')
                return 0;
            nLabel = 0;
            continue;
        }
        bool bAlnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!bAlnum && !(c == '-' && nLabel > 0))
            return 0;
        nLabel++;
    }
    return nLabel > 0 && psz[n - 1] != '-';
}

int Ipv4Ok(const char *psz, int bUnicast)
{
    struct in_addr a;
    if (!psz || inet_pton(AF_INET, psz, &a) != 1)
        return 0;
    if (!bUnicast)
        return 1;
    unsigned int uFirst = ntohl(a.s_addr) >> 24;
    return uFirst != 0 && uFirst != 127 && uFirst < 224;
}

int SoapEndpointOk(const char *pszHostPort)
{
    if (!pszHostPort || strlen(pszHostPort) > 63)
        return 0;
    std::string s(pszHostPort);
    size_t nColon = s.find(':');
    if (nColon != std::string::npos) {
        const char *q = s.c_str() + nColon + 1;
        char *pEnd = nullptr;
        long v = strtol(q, &pEnd, 10);
        if (*q < '0' || *q > '9' || *pEnd || v < 1 || v > 65535)
            return 0;
        s.resize(nColon);
    }
    return HostNameOk(s.c_str()) || Ipv4Ok(s.c_str(), 0);
}

int AccountTextOk(const char *psz, size_t nMax, int bName)
{
    size_t n = psz ? strlen(psz) : 0;
    if (n < 1 || n > nMax)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)psz[i];
        if (c < 0x20 || c > 0x7e)
            return 0;
        if (bName && (c == ' ' || c == ':'))
            return 0;
    }
    return 1;
}

int GetDeviceIpAddr(struct soap *soap, char *pszHost, int *pnPort)
{
    if (pnPort)
        *pnPort = 0;
    pszHost[0] = '\0';
    const char *pszEndpoint = soap && soap->endpoint[0] ? soap->endpoint : g_strCgiEndpoint.c_str();
    if (soap && pszEndpoint[0]) {
        const char *p = strstr(pszEndpoint, "://");
        if (p && SoapEndpointOk(p + 3) && ParseUrlHostPort(pszEndpoint, pszHost, pnPort, nullptr))
            return pszHost[0] != '\0';
        if (pnPort)
            *pnPort = 0;
    }
    char szDev[32], szIp[16];
    read_profile_string("WIFI", "DevName", szDev, sizeof szDev, "", SOAPGATE_CFG);
    if (szDev[0] && read_profile_int("WIFI", "UseWirelessLan", 0, SOAPGATE_CFG) &&
        GetLocalIpAddr(szDev, szIp) && strcmp(szIp, "0.0.0.0") != 0) {
        snprintf(pszHost, SOAPGATE_HOST_MAX, "%s", szIp);
        return 1;
    }
    if (GetLocalIpAddr("eth0", szIp) && strcmp(szIp, "0.0.0.0") != 0) {
        snprintf(pszHost, SOAPGATE_HOST_MAX, "%s", szIp);
        return 1;
    }
    read_profile_string("NETWORK", "IpAddr", pszHost, SOAPGATE_HOST_MAX, "192.168.1.128", SOAPGATE_CFG);
    return pszHost[0] != '\0';
}

std::string ServiceUrl(struct soap *soap, const char *pszPath)
{
    char szHost[SOAPGATE_HOST_MAX];
    int nPort = 0;
    GetDeviceIpAddr(soap, szHost, &nPort);
    std::string s = "http://";
    s += szHost;
    if (nPort)
        s += ":" + std::to_string(nPort);
    s += pszPath;
    return s;
}

// ---- ChangesFile ----

namespace {
// The writers' lock file that filling the changes file left beside it.
void DropLockFile(const char *pszPath)
{
    if (pszPath[0])
        DevUnlink((std::string(pszPath) + ".lock").c_str());
}
} // namespace

ChangesFile::~ChangesFile()
{
    DropLockFile(m_szPath);
    if (m_szPath[0])
        DevUnlink(m_szPath);
}

int ChangesFile::Open()
{
    if (m_szPath[0])
        return 1;
    if (m_bFailed || !MakeTempCfgPath(m_szPath, ".cfg")) {
        m_szPath[0] = '\0';
        m_bFailed = true;
        return 0;
    }
    return 1;
}

int ChangesFile::Set(const char *pszSection, const char *pszKey, const char *pszValue)
{
    if (!Open())
        return 0;
    if (!write_profile_string(pszSection, pszKey, pszValue, m_szPath)) {
        m_bFailed = true;
        return 0;
    }
    m_nKeys++;
    return 1;
}

int ChangesFile::SetInt(const char *pszSection, const char *pszKey, int nValue)
{
    return Set(pszSection, pszKey, std::to_string(nValue).c_str());
}

int ChangesFile::Commit(struct soap *soap)
{
    DropLockFile(m_szPath);
    if (!m_bFailed && m_nKeys == 0) {
        if (m_szPath[0])
            DevUnlink(m_szPath);
        m_szPath[0] = '\0';
        return 0;
    }
    if (!m_bFailed && doConfigAuto(m_szPath)) {
        m_szPath[0] = '\0'; // pusher's now
        return 0;
    }
    if (m_szPath[0])
        DevUnlink(m_szPath);
    m_szPath[0] = '\0';
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not applied",
                            "The device could not apply the configuration change.");
}

int ArgFault(struct soap *soap, const char *pszSubcode2, const char *pszReason, const char *pszDetail)
{
    return FillSoapFaultMsg(soap, 0, "ter:InvalidArgVal", pszSubcode2, pszReason, pszDetail);
}
