// Identity and message texts of the responder.
#include "wsd_msg.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "net/xmltext.h"
#include "wsd_probe.h"

namespace {

const char kHex[] = "0123456789abcdef";

// The namespaces every message declares on its envelope.
#define WSD_ENV_NS(env, wsa)                                                                             \
    " xmlns:" env "=\"" WSD_NS_SOAP12 "\" xmlns:" wsa "=\"" WSD_NS_WSA "\" xmlns:d=\"" WSD_NS_WSD         \
    "\" xmlns:dn=\"" WSD_NS_DN "\""

// The five children of d:Hello and d:ProbeMatch; the device is both an ONVIF
// transmitter and an ONVIF device service (newer clients probe for the latter).
#define WSD_MATCH_BODY                                                                                   \
    "<wsa:EndpointReference><wsa:Address>urn:uuid:%s</wsa:Address></wsa:EndpointReference>"              \
    "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"                                           \
    "<d:Scopes>%s</d:Scopes>"                                                                             \
    "<d:XAddrs>%s</d:XAddrs>"                                                                             \
    "<d:MetadataVersion>%u</d:MetadataVersion>"

// The placeholders are filled by position in WsdBuildHello: message uuid, instance id, message
// number, then the body's device uuid, scopes, addresses and version. The tds prefix is declared
// although no element uses it, because the text of d:Types names tds:Device and a reader resolves
// that prefix from the envelope.
const char kHello[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope" WSD_ENV_NS("SOAP-ENV", "wsa") " xmlns:tds=\"" WSD_NS_TDS "\">"
    "<SOAP-ENV:Header>"
    "<wsa:MessageID>uuid:%s</wsa:MessageID>"
    "<wsa:To SOAP-ENV:mustUnderstand=\"true\">" WSD_TO_DISCOVERY "</wsa:To>"
    "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">" WSD_ACTION_HELLO "</wsa:Action>"
    "<d:AppSequence SOAP-ENV:mustUnderstand=\"true\" InstanceId=\"%u\" MessageNumber=\"%u\"></d:AppSequence>"
    "</SOAP-ENV:Header>"
    "<SOAP-ENV:Body><d:Hello>" WSD_MATCH_BODY "</d:Hello></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

// Takes the same values as kHello, with the probe's MessageID inserted second, for RelatesTo. That
// field lets the prober match the answer to its question.
const char kProbeMatches[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope" WSD_ENV_NS("SOAP-ENV", "wsa") " xmlns:tds=\"" WSD_NS_TDS "\">"
    "<SOAP-ENV:Header>"
    "<wsa:MessageID>uuid:%s</wsa:MessageID>"
    "<wsa:RelatesTo>%s</wsa:RelatesTo>"
    "<wsa:To SOAP-ENV:mustUnderstand=\"true\">" WSD_ROLE_ANONYMOUS "</wsa:To>"
    "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">" WSD_ACTION_PROBEMATCHES "</wsa:Action>"
    "<d:AppSequence SOAP-ENV:mustUnderstand=\"true\" InstanceId=\"%u\" MessageNumber=\"%u\"></d:AppSequence>"
    "</SOAP-ENV:Header>"
    "<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>" WSD_MATCH_BODY "</d:ProbeMatch></d:ProbeMatches>"
    "</SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

// Binds the addressing namespace to the prefix a, so WSD_MATCH_BODY, which spells out wsa:, can't
// be used here. A Bye names just the endpoint, and with no types in it the tds declaration is not
// needed.
const char kBye[] =
    "<?xml version='1.0' encoding='utf-8'?>"
    "<s:Envelope" WSD_ENV_NS("s", "a") ">"
    "<s:Header>"
    "<a:Action>" WSD_ACTION_BYE "</a:Action>"
    "<a:MessageID>uuid:%s</a:MessageID>"
    "<a:To>" WSD_TO_DISCOVERY "</a:To>"
    "<d:AppSequence InstanceId=\"%u\" MessageNumber=\"%u\"></d:AppSequence>"
    "</s:Header>"
    "<s:Body><d:Bye><a:EndpointReference><a:Address>urn:uuid:%s</a:Address></a:EndpointReference></d:Bye>"
    "</s:Body>"
    "</s:Envelope>";

// snprintf returns the length the whole text needs, without its NUL, even when it cut the text. So
// n equal to nSize is already too long: 10 characters need a buffer of 11.
int Fits(int n, size_t nSize) { return n >= 0 && (size_t)n < nSize; }

// Versions count from 1.
uint32_t MetadataVersion(const WsdIdentity *pId) { return pId->nMetadataVersion ? pId->nMetadataVersion : 1; }

// First four hex digits of a value, zero-padded on the left when shorter.
void Group4(uint32_t v, char *pszOut)
{
    char sz[16];
    // %04x pads to four digits but prints up to eight, and the copy keeps the leading ones: 0x5
    // gives "0005", 0x1234abcd gives "1234". pszOut needs 5 bytes.
    snprintf(sz, sizeof sz, "%04x", v);
    memcpy(pszOut, sz, 4);
    pszOut[4] = '\0';
}

// Works byte by byte, so a UTF-8 character becomes one %XX per byte; "A b" becomes "A%20b". On 0
// the output may be partly written and has no terminator, so callers must not use it.
int PercentEncode(const char *pszIn, char *pszOut, size_t nSize)
{
    size_t k = 0;
    // Read as unsigned: a negative char from 0x80 up would index before the digit string below.
    for (const unsigned char *p = (const unsigned char *)pszIn; *p; p++) {
        const unsigned char c = *p;
        const int bPlain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (bPlain) {
            // Both size checks leave one byte for the NUL written after the loop.
            if (k + 1 >= nSize)
                return 0;
            pszOut[k++] = (char)c;
        } else {
            if (k + 3 >= nSize)
                return 0;
            pszOut[k++] = '%';
            pszOut[k++] = "0123456789ABCDEF"[c >> 4];
            pszOut[k++] = "0123456789ABCDEF"[c & 15];
        }
    }
    if (k >= nSize)
        return 0;
    pszOut[k] = '\0';
    return 1;
}

} // namespace

// A table-driven, reflected CRC-32 that returns the register without the usual final inversion, so
// its values differ from those of common CRC-32 tools. Empty input returns 0xFFFFFFFF. The device
// uuid is built from these values, so any change here gives the device a new identity.
uint32_t DiscoveryCrc32(const char *pData, size_t nLen)
{
    static uint32_t s_aTable[256];
    static int s_bReady = 0;
    if (!s_bReady) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            s_aTable[n] = c;
        }
        s_bReady = 1;
    }
    uint32_t v = 0xFFFFFFFFu;
    for (size_t i = 0; i < nLen; i++)
        v = s_aTable[(v ^ (unsigned char)pData[i]) & 0xFF] ^ (v >> 8);
    return v;
}

// Writes 36 characters and a NUL in the 8-4-4-4-12 form of a version 4 uuid.
void MakeRandomUuid(char *pszOut)
{
    // The kernel's generator: two uuids made in one millisecond (a Hello per
    // interface, answers to a burst of probes) must still differ.
    unsigned char b[16];
    size_t nGot = 0;
    // getrandom may deliver fewer bytes than asked, so the loop collects the rest; an error leaves
    // the remaining bytes to the fallback below.
    while (nGot < sizeof b) {
        const ssize_t r = getrandom(b + nGot, sizeof b - nGot, 0);
        if (r <= 0)
            break;
        nGot += (size_t)r;
    }
    if (nGot < sizeof b) {
        // The seed is static so that later calls continue the sequence; seeding anew from the
        // clock each time could repeat a uuid.
        static unsigned s_nSeed = 0;
        if (!s_nSeed) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            s_nSeed = (unsigned)ts.tv_nsec ^ (unsigned)ts.tv_sec ^ ((unsigned)getpid() << 16);
        }
        for (size_t i = nGot; i < sizeof b; i++)
            b[i] = (unsigned char)(rand_r(&s_nSeed) >> 7);
    }
    int k = 0;
    for (int i = 0; i < 32; i++) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            pszOut[k++] = '-';
        // An even i takes the high half of a byte, an odd i the low half. Digit 12 is then fixed
        // to 4 (the version) and digit 16 to 8 (the variant), which leaves 120 random bits.
        int v = (b[i / 2] >> ((i & 1) ? 0 : 4)) & 15;
        if (i == 12)
            v = 4;
        else if (i == 16)
            v = 8;
        pszOut[k++] = kHex[v];
    }
    pszOut[k] = '\0';
}

// Accepts six pairs of hex digits with one separator throughout, and gives 12 lower-case digits:
// "00:1A:2B:3C:4D:5E" becomes "001a2b3c4d5e". pszDigits may be null to check the form only, and
// stays untouched on failure.
int WsdMacDigits(const char *pszMac, char *pszDigits)
{
    if (!pszMac || strlen(pszMac) != 17)
        return 0;
    const char sep = pszMac[2];
    if (sep != ':' && sep != '-')
        return 0;
    char sz[13];
    int k = 0;
    for (int i = 0; i < 17; i++) {
        const char c = pszMac[i];
        // Positions 2, 5, 8, 11 and 14 hold separators.
        if (i % 3 == 2) {
            if (c != sep)
                return 0;
            continue;
        }
        if (c >= '0' && c <= '9')
            sz[k++] = c;
        else if (c >= 'a' && c <= 'f')
            sz[k++] = c;
        else if (c >= 'A' && c <= 'F')
            sz[k++] = (char)(c - 'A' + 'a');
        else
            return 0;
    }
    sz[k] = '\0';
    if (pszDigits)
        memcpy(pszDigits, sz, sizeof sz);
    return 1;
}

// Derives the uuid from its arguments alone, so the same inputs give the same identity after a
// restart. The last group comes from pszMac if well formed, else from pszIfMac, else from fixed
// digits. The strings other than the two MACs must not be null.
void BuildDeviceUuid(const char *pszBoardType, const char *pszVendor, const char *pszModel, uint32_t nTime,
                     const char *pszMac, const char *pszIfMac, char *pszOut)
{
    char szVendor[5], szModel[5], szTime[5], szMac[13];
    Group4(DiscoveryCrc32(pszVendor, strlen(pszVendor)), szVendor);
    Group4(DiscoveryCrc32(pszModel, strlen(pszModel)), szModel);
    Group4(nTime, szTime);
    int bIfMac = pszIfMac && strlen(pszIfMac) == 12;
    // Setting bit 0x20 lowers A to F and leaves the digits alone, since 0x30 to 0x39 already have
    // it.
    for (int i = 0; bIfMac && i < 12; i++)
        bIfMac = strchr(kHex, pszIfMac[i] | 0x20) != nullptr && pszIfMac[i] != '\0';
    if (!WsdMacDigits(pszMac, szMac)) {
        if (bIfMac) {
            for (int i = 0; i < 12; i++)
                szMac[i] = (char)(pszIfMac[i] | 0x20);
            szMac[12] = '\0';
        } else {
            memcpy(szMac, "000102030405", 13);
        }
    }
    snprintf(pszOut, WSD_UUID_LEN + 1, "%08x-%s-%s-%s-%s", DiscoveryCrc32(pszBoardType, strlen(pszBoardType)),
             szVendor, szModel, szTime, szMac);
}

int BuildScopes(int bAudio, const char *pszModel, const char *pszHostName, char *pszOut, size_t nSize)
{
    // Room for 64 bytes that each grow to %XX, plus the NUL.
    char szModel[3 * 64 + 1] = "", szHost[3 * 64 + 1] = "";
    if (pszModel && *pszModel && !PercentEncode(pszModel, szModel, sizeof szModel))
        return 0;
    if (!PercentEncode(pszHostName ? pszHostName : "", szHost, sizeof szHost))
        return 0;
    // Scopes are separated by white space, which is why the names are percent-encoded first: a
    // space inside one would split it. The hardware scope is left out without a model, while the
    // name scope stays even when the host name is empty.
    const int n = snprintf(pszOut, nSize, "%stype/video_encoder%s%s%s %sname/%s %slocation", WSD_SCOPE_BASE,
                           bAudio ? "  " WSD_SCOPE_BASE "type/audio_encoder" : "",
                           szModel[0] ? " " WSD_SCOPE_BASE "hardware/" : "", szModel, WSD_SCOPE_BASE, szHost,
                           WSD_SCOPE_BASE);
    return Fits(n, nSize);
}

int WsdBuildXAddrs(const char *pszAddr, int nHttpPort, char *pszOut, size_t nSize)
{
    int n;
    if (nHttpPort == 80)
        n = snprintf(pszOut, nSize, "http://%s/onvif/device_service", pszAddr);
    else
        n = snprintf(pszOut, nSize, "http://%s:%d/onvif/device_service", pszAddr, nHttpPort);
    return Fits(n, nSize);
}

int WsdBuildHello(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber,
                  const char *pszXAddrs, char *pszOut, size_t nSize)
{
    // Escaping lengthens the text, hence the doubled sizes; text that still doesn't fit makes the
    // build fail with -1 instead of sending a cut message.
    char szScopes[WSD_SCOPES_SIZE * 2], szXAddrs[WSD_XADDR_SIZE * 2];
    if (!XmlTextEscapeTo(pId->pszScopes, szScopes, sizeof szScopes) ||
        !XmlTextEscapeTo(pszXAddrs, szXAddrs, sizeof szXAddrs))
        return -1;
    const int n = snprintf(pszOut, nSize, kHello, pszMessageUuid, (unsigned)pId->nInstanceId,
                           (unsigned)nMessageNumber, pId->pszDeviceUuid, szScopes, szXAddrs,
                           (unsigned)MetadataVersion(pId));
    return Fits(n, nSize) ? n : -1;
}

int WsdBuildBye(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber, char *pszOut,
                size_t nSize)
{
    const int n = snprintf(pszOut, nSize, kBye, pszMessageUuid, (unsigned)pId->nInstanceId,
                           (unsigned)nMessageNumber, pId->pszDeviceUuid);
    return Fits(n, nSize) ? n : -1;
}

// Returns the length without the NUL, or -1. pszRelatesTo is escaped like the rest because it
// repeats text chosen by the prober: a raw & or < in it would break the XML.
int WsdBuildProbeMatches(const WsdIdentity *pId, const char *pszMessageUuid, uint32_t nMessageNumber,
                         const char *pszRelatesTo, const char *pszXAddrs, char *pszOut, size_t nSize)
{
    char szScopes[WSD_SCOPES_SIZE * 2], szXAddrs[WSD_XADDR_SIZE * 2], szRelates[6 * 64 + 1];
    if (!XmlTextEscapeTo(pId->pszScopes, szScopes, sizeof szScopes) ||
        !XmlTextEscapeTo(pszXAddrs, szXAddrs, sizeof szXAddrs) ||
        !XmlTextEscapeTo(pszRelatesTo, szRelates, sizeof szRelates))
        return -1;
    const int n = snprintf(pszOut, nSize, kProbeMatches, pszMessageUuid, szRelates, (unsigned)pId->nInstanceId,
                           (unsigned)nMessageNumber, pId->pszDeviceUuid, szScopes, szXAddrs,
                           (unsigned)MetadataVersion(pId));
    return Fits(n, nSize) ? n : -1;
}
