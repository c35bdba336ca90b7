// What every operation handler of Soapgate shares: the configuration path,
// NeedAuth, changes files, the service host and the checks of outside values.
#ifndef SOAPGATE_SVCENTRY_H
#define SOAPGATE_SVCENTRY_H

#include <stddef.h>

#include <string>

struct soap;

#define SOAPGATE_CFG "/opt/app/cfg/radazed.cfg"
#define SOAPGATE_HOST_MAX 64 // host text with its port suffix, NUL included

extern int NeedAuth; // ONVIF NeedAuth, read once at start (default 1)

// Largest request taken: ONVIF requests are a few KB.
#define SOAPGATE_MAX_REQUEST (32 * 1024)
// Deepest element nesting and longest array of a request.
#define SOAPGATE_MAX_LEVEL 32
#define SOAPGATE_MAX_OCCURS 256
// soap_init with the binding's namespace table, the request limits and the
// pre-scan of the request bytes (reqscan.h).
void SoapgateInit(struct soap *soap);
// The serve loop: each request's Body goes to the dispatcher only after the
// access policy (access.h) let it through; a request over the limits gets
// the Sender fault ter:InvalidArgs without being parsed further. Returns
// what soap_serve returns.
int SoapgateServe(struct soap *soap);

// 1 when the file (a device path) exists, else 0.
int FileExists(const char *pszPath);
// Makes a new, empty changes file (mode 0600, never an existing one) and
// puts its device path into pszBuf (>= 128 bytes): the temporary directory
// /mnt/ramdisk0, else /tmp, "tmp<tick count>XXXXXX" and the suffix. 1 made,
// 0 not (nothing left behind).
int MakeTempCfgPath(char *pszBuf, const char *pszSuffix);
// NETWORK AutoFetchIp (default 0).
int GetAutoFetchIp(void);
// The host that service URLs carry: the request's endpoint when it passes
// SoapEndpointOk, else the Wi-Fi or eth0 address, else NETWORK IpAddr
// ("192.168.1.128"). pszHost holds SOAPGATE_HOST_MAX bytes; the port (0 for
// none) goes to *pnPort when given. 1 when a host was found.
int GetDeviceIpAddr(struct soap *soap, char *pszHost, int *pnPort);
// CGI mode: the request's HTTP_HOST (null for none), the endpoint of
// GetDeviceIpAddr when the runtime recorded none. The request's method, URI
// and Authorization then come from the web server's environment.
void SoapSetCgiHost(const char *pszHost);
// scheme "://" host [":" port] ["/" path]: host (>= SOAPGATE_HOST_MAX bytes),
// port (0 when none) and path (>= 256 bytes) to the outputs given. 1 split;
// 0 without "://", for a port of 0 or above 65535, or parts that do not fit.
int ParseUrlHostPort(const char *pszUrl, char *pszHost, int *pnPort, char *pszPath);
// The service URL "http://host[:port]/onvif/device_service" (or another path).
std::string ServiceUrl(struct soap *soap, const char *pszPath);

// ---- checks of outside values ----
// A request endpoint "host[:port]": a host name or dotted address, a port
// 1..65535, at most 63 characters. 1 passes.
int SoapEndpointOk(const char *pszHostPort);
// RFC 1123 host name (labels of letters, digits and '-', no leading or
// trailing '-'), 1..63 characters. 1 passes.
int HostNameOk(const char *psz);
// Dotted IPv4 text (inet_pton). bUnicast also refuses 0/8, 127/8 and 224/3.
int Ipv4Ok(const char *psz, int bUnicast);
// Printable ASCII without CR, LF or NUL, 1..nMax characters; bName also
// refuses blanks and ':'.
int AccountTextOk(const char *psz, size_t nMax, int bName);

// A changes file being filled: keys go in one by one; Commit hands it over.
class ChangesFile {
public:
    ChangesFile() = default;
    ~ChangesFile();
    ChangesFile(const ChangesFile &) = delete;
    ChangesFile &operator=(const ChangesFile &) = delete;
    int Set(const char *pszSection, const char *pszKey, const char *pszValue);
    int SetInt(const char *pszSection, const char *pszKey, int nValue);
    int Keys() const { return m_nKeys; }
    // 0 handed over (or nothing to hand over); else the fault status after
    // the Receiver fault ter:Action. The file is removed unless pusher took it.
    int Commit(struct soap *soap);

private:
    int Open();
    char m_szPath[128] = "";
    int m_nKeys = 0;
    bool m_bFailed = false;
};

// The fault of refused input: Sender, ter:InvalidArgVal with the nested subcode.
int ArgFault(struct soap *soap, const char *pszSubcode2, const char *pszReason, const char *pszDetail);

#endif
