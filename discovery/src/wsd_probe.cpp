// Probe recognition and WS-Discovery matching.
#include "wsd_probe.h"

#include <string.h>
#include <strings.h>

namespace {

// Decides whether a received text is a probe that this device should answer, and extracts the
// MessageID the answer refers to. WsdProbeRead drives the rest: it parses the XML, checks envelope
// and action, then the id, and lastly compares the requested types and scopes with the device's
// own. The helpers work on WsdStr slices, a pointer and a length into existing text, so nothing is
// copied until the id is stored at the end. Missing or empty type and scope lists put no
// restriction on the match.
int IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Next white-space separated word of [*pp, pEnd); 0 when none is left.
int NextWord(const char **pp, const char *pEnd, WsdStr *pWord)
{
    const char *p = *pp;
    while (p < pEnd && IsSpace(*p))
        p++;
    if (p >= pEnd)
        return 0;
    const char *q = p;
    // The word is a slice without a NUL behind it, so users must go by its length. *pp moves only
    // when a word was found.
    while (q < pEnd && !IsSpace(*q))
        q++;
    *pWord = {p, (size_t)(q - p)};
    *pp = q;
    return 1;
}

// One element child of nParent by name: its index, -1 when missing, -2 when
// it is there more than once.
int OneChild(const WsdXmlDoc *pDoc, int nParent, const char *pszNs, const char *pszLocal)
{
    int nCount = 0;
    const int e = WsdXmlChild(pDoc, nParent, pszNs, pszLocal, &nCount);
    // Both failures are negative: callers that require the element test for < 0, while optional
    // elements treat -1 as no restriction and -2 as no match.
    return nCount > 1 ? -2 : e;
}

// Slices of the URI given to SplitUri, valid only as long as that text; nothing is decoded.
struct UriParts {
    WsdStr scheme, authority, path;
};

// scheme ":" ["//" authority] path; query and fragment are cut off.
int SplitUri(const char *p, size_t n, UriParts *pOut)
{
    size_t i = 0;
    while (i < n && p[i] != ':' && p[i] != '/' && p[i] != '?' && p[i] != '#')
        i++;
    // Text without a scheme is refused: "/a" stops at index 0, and "abc" runs to its end without a
    // colon.
    if (i == 0 || i >= n || p[i] != ':')
        return 0;
    pOut->scheme = {p, i};
    i++;
    size_t a = i, ae = i;
    if (n - i >= 2 && p[i] == '/' && p[i + 1] == '/') {
        a = i + 2;
        ae = a;
        while (ae < n && p[ae] != '/' && p[ae] != '?' && p[ae] != '#')
            ae++;
        i = ae;
    }
    pOut->authority = {p + a, ae - a};
    size_t pe = i;
    while (pe < n && p[pe] != '?' && p[pe] != '#')
        pe++;
    pOut->path = {p + i, pe - i};
    return 1;
}

// Equal lengths are checked first, so one length serves both texts; empty slices are equal without
// their pointers being used.
int CaseEq(WsdStr a, WsdStr b) { return a.n == b.n && (a.n == 0 || strncasecmp(a.p, b.p, a.n) == 0); }

} // namespace

int WsdMessageIdUsable(const char *p, size_t n)
{
    if (n == 0 || n > WSD_MESSAGEID_MAX)
        return 0;
    // A URI: a scheme, a colon, then printable characters.
    size_t i = 0;
    if (!((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        return 0;
    while (i < n && p[i] != ':') {
        const char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.'))
            return 0;
        i++;
    }
    // n is at least 1 here, so n - 1 cannot wrap. For "urn:" i is 3 and n - 1 is 3, so the id is
    // refused; "urn:x" passes.
    if (i >= n - 1)
        return 0; // no colon, or nothing behind it
    for (i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)p[i];
        // Blanks, control characters, non-ASCII bytes and the XML markup characters are refused
        // anywhere in the id, including behind the colon.
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '&' || c == '"' || c == '\'')
            return 0;
    }
    return 1;
}

int WsdTypesMatch(const WsdXmlDoc *pDoc, int nTypes)
{
    const WsdStr text = pDoc->aElems[nTypes].text;
    const char *p = text.p, *pEnd = text.p + text.n;
    WsdStr w;
    while (NextWord(&p, pEnd, &w)) {
        const char *c = (const char *)memchr(w.p, ':', w.n);
        WsdStr prefix = {w.p, 0}, local = w;
        if (c) {
            prefix = {w.p, (size_t)(c - w.p)};
            local = {c + 1, (size_t)(w.p + w.n - c - 1)};
        }
        // Refuses "dn:" and ":Device"; a word without a colon goes on with an empty prefix.
        if (local.n == 0 || (c && prefix.n == 0))
            return 0;
        WsdStr ns;
        // The prefix is looked up from the Types element, so the namespace decides and the
        // prefix's spelling does not matter. An unknown prefix makes the whole list fail.
        if (!WsdXmlResolve(pDoc, nTypes, prefix, &ns))
            return 0;
        const int bOurs = (WsdStrIs(ns, WSD_NS_DN) && WsdStrIs(local, "NetworkVideoTransmitter")) ||
                          (WsdStrIs(ns, WSD_NS_TDS) && WsdStrIs(local, "Device"));
        // Every listed type must be one of the two; a single foreign type means no match.
        if (!bOurs)
            return 0;
    }
    return 1;
}

int WsdScopeMatchRfc3986(const char *pProbe, size_t nProbe, const char *pDev, size_t nDev)
{
    UriParts s, t;
    if (!SplitUri(pProbe, nProbe, &s) || !SplitUri(pDev, nDev, &t))
        return 0;
    // Scheme and authority ignore case, whereas the path below is compared byte for byte, without
    // percent-decoding.
    if (!CaseEq(s.scheme, t.scheme) || !CaseEq(s.authority, t.authority))
        return 0;
    // Segment-wise prefix: "/a/b" matches "/a/b" and "/a/b/c", never "/a/bc".
    WsdStr sp = s.path, tp = t.path;
    // Trailing slashes are cut so that "/type/" acts like "/type". A path that is empty after this
    // matches any device path.
    while (sp.n && sp.p[sp.n - 1] == '/')
        sp.n--;
    if (sp.n == 0)
        return 1;
    if (tp.n < sp.n || memcmp(tp.p, sp.p, sp.n) != 0)
        return 0;
    // The prefix must end at a segment border: for "/type" the device's byte at index 5 decides,
    // '/' in "/type/video_encoder" but 's' in "/types".
    return tp.n == sp.n || tp.p[sp.n] == '/';
}

int WsdScopesMatch(const char *pList, size_t nList, const char *pszMatchBy, const char *pszScopes)
{
    int bStrcmp = 0;
    // A null or empty rule means RFC 3986 matching. An unknown rule matches nothing, even with an
    // empty list.
    if (pszMatchBy && *pszMatchBy) {
        if (strcmp(pszMatchBy, WSD_MATCH_STRCMP0) == 0)
            bStrcmp = 1;
        else if (strcmp(pszMatchBy, WSD_MATCH_RFC3986) != 0)
            return 0;
    }
    const char *p = pList, *pEnd = pList + nList;
    const char *pDevEnd = pszScopes + strlen(pszScopes);
    WsdStr w;
    while (NextWord(&p, pEnd, &w)) {
        int bFound = 0;
        // The device's scopes are searched from the start for each requested scope, so order does
        // not matter and one device scope may satisfy several requests.
        const char *d = pszScopes;
        WsdStr dev;
        while (!bFound && NextWord(&d, pDevEnd, &dev)) {
            if (bStrcmp)
                bFound = w.n == dev.n && memcmp(w.p, dev.p, w.n) == 0;
            else
                bFound = WsdScopeMatchRfc3986(w.p, w.n, dev.p, dev.n);
        }
        if (!bFound)
            return 0;
    }
    return 1;
}

int WsdProbeRead(WsdXmlDoc *pDoc, const char *pData, size_t nLen, const char *pszScopes, WsdProbe *pProbe)
{
    // The id is emptied first and filled only on WSD_PROBE_OK, so no other result leaves an old id
    // behind.
    pProbe->szMessageId[0] = '\0';
    if (!WsdXmlParse(pDoc, pData, nLen))
        return WSD_PROBE_NOT_XML;
    const WsdXmlElem &root = pDoc->aElems[0];
    if (!WsdStrIs(root.ns, WSD_NS_SOAP12) || !WsdStrIs(root.local, "Envelope"))
        return WSD_PROBE_NOT_PROBE;
    const int nHeader = OneChild(pDoc, 0, WSD_NS_SOAP12, "Header");
    const int nBody = OneChild(pDoc, 0, WSD_NS_SOAP12, "Body");
    if (nHeader < 0 || nBody < 0)
        return WSD_PROBE_NOT_PROBE;
    // SECURITY: the action decides, exactly; a ProbeMatches (whose action
    // holds ".../Probe" as a prefix) must never be taken for a probe, or two
    // responders would answer each other for ever.
    const int nAction = OneChild(pDoc, nHeader, WSD_NS_WSA, "Action");
    if (nAction < 0 || !WsdStrIs(WsdStrTrim(pDoc->aElems[nAction].text), WSD_ACTION_PROBE))
        return WSD_PROBE_NOT_PROBE;
    const int nProbe = OneChild(pDoc, nBody, WSD_NS_WSD, "Probe");
    if (nProbe < 0)
        return WSD_PROBE_NOT_PROBE;

    const int nId = OneChild(pDoc, nHeader, WSD_NS_WSA, "MessageID");
    // The id is judged before types and scopes, so a probe with a bad id is reported as such even
    // if it would not have matched.
    if (nId < 0)
        return WSD_PROBE_BAD_ID;
    const WsdStr id = WsdStrTrim(pDoc->aElems[nId].text);
    if (pDoc->aElems[nId].nChildren || !WsdMessageIdUsable(id.p, id.n))
        return WSD_PROBE_BAD_ID;

    const int nTypes = OneChild(pDoc, nProbe, WSD_NS_WSD, "Types");
    if (nTypes == -2 || (nTypes >= 0 && !WsdTypesMatch(pDoc, nTypes)))
        return WSD_PROBE_NO_MATCH;
    const int nScopes = OneChild(pDoc, nProbe, WSD_NS_WSD, "Scopes");
    if (nScopes == -2)
        return WSD_PROBE_NO_MATCH;
    if (nScopes >= 0) {
        char szMatchBy[256] = "";
        const WsdXmlAttr *pBy = WsdXmlAttrGet(pDoc, nScopes, "MatchBy");
        if (pBy) {
            const WsdStr by = WsdStrTrim(pBy->value);
            // One byte is kept for the NUL, so at most 255 bytes fit; a longer rule counts as no
            // match.
            if (by.n >= sizeof szMatchBy)
                return WSD_PROBE_NO_MATCH;
            memcpy(szMatchBy, by.p, by.n);
            szMatchBy[by.n] = '\0';
        }
        const WsdStr list = pDoc->aElems[nScopes].text;
        if (!WsdScopesMatch(list.p, list.n, szMatchBy, pszScopes))
            return WSD_PROBE_NO_MATCH;
    }
    // WsdMessageIdUsable has already limited id.n to WSD_MESSAGEID_MAX; the copy relies on that
    // check.
    memcpy(pProbe->szMessageId, id.p, id.n);
    pProbe->szMessageId[id.n] = '\0';
    return WSD_PROBE_OK;
}
