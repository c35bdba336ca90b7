// The responder's identity (endpoint uuid, scopes) and the texts it sends:
// Hello, Bye and ProbeMatches, written from fixed templates.
#ifndef DISCOVERY_WSD_MSG_H
#define DISCOVERY_WSD_MSG_H

#include <stddef.h>
#include <stdint.h>

#define WSD_UUID_LEN 36
#define WSD_MSG_SIZE 4096    // room for any message text
#define WSD_SCOPES_SIZE 1024 // room for the scope text
#define WSD_XADDR_SIZE 96

#define WSD_TO_DISCOVERY "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
#define WSD_ROLE_ANONYMOUS "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
#define WSD_SCOPE_BASE "onvif://www.onvif.org/"

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32 with the reflected table of 0xEDB88320, starting at 0xFFFFFFFF, with
// no final XOR (so it is zlib's crc32 with every bit inverted).
uint32_t DiscoveryCrc32(const char *pData, size_t nLen);

// A random (version 4) uuid in the 8-4-4-4-12 grouping: 36 lower-case
// characters and a NUL into pszOut (>= 37 bytes); the third group begins
// with 4, the fourth with 8.
void MakeRandomUuid(char *pszOut);

// The endpoint uuid from the configuration values (pszOut >= 37 bytes):
// "%08x" of the CRC of pszBoardType, then the first four hex digits of the CRC
// of pszVendor, of pszModel and of nTime (a value of fewer digits is padded
// with zeros on the left), then the twelve digits of pszMac. pszMac is used
// when it holds six hex pairs separated by ':' or '-'; else pszIfMac (twelve
// hex digits, may be null); else 000102030405. Digits are lower case.
void BuildDeviceUuid(const char *pszBoardType, const char *pszVendor, const char *pszModel, uint32_t nTime,
                     const char *pszMac, const char *pszIfMac, char *pszOut);

// 1 when the text is six hex pairs separated by ':' (or '-'); the twelve
// digits in lower case go to pszDigits (>= 13 bytes) when it is given.
int WsdMacDigits(const char *pszMac, char *pszDigits);

// The scope text, as GetScopes reports the scopes: type/video_encoder; two
// blanks and type/audio_encoder when bAudio; one blank and hardware/<Model>
// when pszModel is not null nor empty; then name/<HostName> and location,
// each after one blank. Model and HostName are percent-encoded (everything
// but A-Z a-z 0-9 - . _ ~). 1, or 0 when it does not fit nSize.
int BuildScopes(int bAudio, const char *pszModel, const char *pszHostName, char *pszOut, size_t nSize);

// "http://<address>/onvif/device_service", with ":<port>" behind the address
// when the port is not 80. 1, or 0 when it does not fit.
int WsdBuildXAddrs(const char *pszAddr, int nHttpPort, char *pszOut, size_t nSize);

// What every sent message carries.
typedef struct WsdIdentity {
    const char *pszDeviceUuid; // 36 characters
    const char *pszScopes;
    uint32_t nInstanceId;
    uint32_t nMetadataVersion; // grows when the scopes change; 0 counts as 1
} WsdIdentity;

// The message texts into pszOut (nSize bytes, >= WSD_MSG_SIZE suffices). Each
// returns the length (the text is sent without its NUL), or -1 when it does not
// fit. pszMessageUuid: a fresh uuid for the MessageID.
int WsdBuildHello(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber,
                  const char *pszXAddrs, char *pszOut, size_t nSize);
int WsdBuildBye(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber, char *pszOut,
                size_t nSize);
// pszRelatesTo: the probe's MessageID as received (escaped here).
int WsdBuildProbeMatches(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber,
                         const char *pszRelatesTo, const char *pszXAddrs, char *pszOut, size_t nSize);

#ifdef __cplusplus
}
#endif

#endif
