// What a received datagram asks of the responder: only a WS-Discovery Probe is
// ever answered, and only when its Types and Scopes match this device.
#ifndef DISCOVERY_WSD_PROBE_H
#define DISCOVERY_WSD_PROBE_H

#include <stddef.h>

#include "wsd_xml.h"

#define WSD_NS_SOAP12 "http://www.w3.org/2003/05/soap-envelope"
#define WSD_NS_WSA "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define WSD_NS_WSD "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define WSD_NS_DN "http://www.onvif.org/ver10/network/wsdl"
#define WSD_NS_TDS "http://www.onvif.org/ver10/device/wsdl"

#define WSD_ACTION_PROBE WSD_NS_WSD "/Probe"
#define WSD_ACTION_PROBEMATCHES WSD_NS_WSD "/ProbeMatches"
#define WSD_ACTION_HELLO WSD_NS_WSD "/Hello"
#define WSD_ACTION_BYE WSD_NS_WSD "/Bye"
#define WSD_MATCH_RFC3986 WSD_NS_WSD "/rfc3986"
#define WSD_MATCH_STRCMP0 WSD_NS_WSD "/strcmp0"

// The RelatesTo field holds at most this many characters.
#define WSD_MESSAGEID_MAX 63

// What WsdProbeRead found.
enum WsdProbeResult {
    WSD_PROBE_OK = 0,      // a probe for this device: answer it
    WSD_PROBE_NOT_XML,     // not a well-formed document within the reader's limits
    WSD_PROBE_NOT_PROBE,   // another message (no SOAP 1.2 envelope, another action, no d:Probe)
    WSD_PROBE_BAD_ID,      // a probe whose MessageID is missing, repeated or unusable
    WSD_PROBE_NO_MATCH,    // a well-formed probe for other types or scopes
};

typedef struct WsdProbe {
    char szMessageId[WSD_MESSAGEID_MAX + 1]; // set with WSD_PROBE_OK
} WsdProbe;

#ifdef __cplusplus
extern "C" {
#endif

// Reads a datagram (pData, nLen; not NUL-terminated) into *pDoc and decides
// whether it is a probe this device answers. pszScopes: the device's scope
// text (URIs separated by blanks). With WSD_PROBE_OK, pProbe->szMessageId
// holds the probe's MessageID (a URI of at most 63 characters without '<',
// '&', quotes, blanks or control characters).
int WsdProbeRead(WsdXmlDoc *pDoc, const char *pData, size_t nLen, const char *pszScopes, WsdProbe *pProbe);

// 1 when every QName in the Types element nTypes of the document names a type
// of this device (dn:NetworkVideoTransmitter or tds:Device, by namespace and
// local name); an empty list matches. 0 also for an unbound prefix.
int WsdTypesMatch(const WsdXmlDoc *pDoc, int nTypes);

// 1 when every URI of the probe's list (pList, nList; white-space separated)
// matches one of the device's scopes by the rule pszMatchBy (null or empty:
// RFC 3986, else the URI of the rule: rfc3986 or strcmp0; any other rule
// matches nothing). An empty list matches.
int WsdScopesMatch(const char *pList, size_t nList, const char *pszMatchBy, const char *pszScopes);

// The RFC 3986 rule for one probe scope against one device scope: scheme and
// authority without regard to case, then the probe's path segments as a
// prefix of the device's (segment by segment, exact).
int WsdScopeMatchRfc3986(const char *pProbe, size_t nProbe, const char *pDev, size_t nDev);

// 1 when the text may be used as a MessageID (see WsdProbeRead).
int WsdMessageIdUsable(const char *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
