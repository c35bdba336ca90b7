// Bounded XML reader: one forward pass over the input, fixed tables, no
// allocation. See wsd_xml.h for what is accepted.
#include "wsd_xml.h"

#include <string.h>

#include "net/hexdigit.h"

namespace {

// The namespace that the prefix xml has without any declaration. Resolve hands out a pointer to
// this array, so a resolved name may point here instead of into the input or the text area.
const char kXmlNs[] = "http://www.w3.org/XML/1998/namespace";

// One attribute as written, with its value already decoded. StartTag collects these first because
// a prefix may be declared further right in the same tag, as in <b:c b:x='1' xmlns:b='v'/>, so no
// name can be resolved until the whole tag has been read.
struct RawAttr {
    WsdStr prefix, local, value;
};

// State of one pass. i is the next unread byte and stays at or below n; aStack[0 .. nDepth-1]
// holds the aElems indexes of the open elements, innermost last. bRootDone is set when the root
// closes: StartTag then refuses another root, and WsdXmlParse refuses a document that ends without
// it.
struct Parser {
    const char *p;
    size_t n;
    size_t i;
    WsdXmlDoc *d;
    int aStack[WSD_XML_MAX_DEPTH];
    int nDepth;
    int bRootDone;
};

int IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up pass as name characters, so UTF-8 in names is accepted without being decoded.
// The parameter is unsigned because such a byte may be negative as a plain char and would fail the
// comparison. A colon is left out on purpose: ReadQName treats it apart.
int IsNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

int IsNameChar(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

void SkipSpace(Parser &ps)
{
    while (ps.i < ps.n && IsSpace(ps.p[ps.i]))
        ps.i++;
}

int StartsWith(const Parser &ps, const char *psz)
{
    const size_t k = strlen(psz);
    return ps.n - ps.i >= k && memcmp(ps.p + ps.i, psz, k) == 0;
}

// Moves past the next occurrence of psz; 0 when there is none.
int SkipPast(Parser &ps, const char *psz)
{
    const size_t k = strlen(psz);
    // The bound j + k <= n keeps memcmp inside the input. Without a match ps.i stays where it was,
    // and the caller gives up the document.
    for (size_t j = ps.i; j + k <= ps.n; j++) {
        if (memcmp(ps.p + j, psz, k) == 0) {
            ps.i = j + k;
            return 1;
        }
    }
    return 0;
}

// A name with at most one colon, neither side empty: prefix (maybe empty) and local.
int ReadQName(Parser &ps, WsdStr *pPrefix, WsdStr *pLocal)
{
    const size_t nStart = ps.i;
    if (ps.i >= ps.n || !IsNameStart((unsigned char)ps.p[ps.i]))
        return 0;
    // 0 means that no colon has been seen. That is unambiguous because a name is read only after a
    // '<', so its colon can never stand at offset 0.
    size_t nColon = 0;
    while (ps.i < ps.n) {
        const unsigned char c = (unsigned char)ps.p[ps.i];
        if (c == ':') {
            if (nColon)
                return 0;
            nColon = ps.i;
            ps.i++;
            // The character after the colon must start a name, which refuses "a:" and "a::b". The
            // loop then takes it as the first character of the local part.
            if (ps.i >= ps.n || !IsNameStart((unsigned char)ps.p[ps.i]))
                return 0;
            continue;
        }
        if (!IsNameChar(c))
            break;
        ps.i++;
    }
    if (nColon) {
        *pPrefix = {ps.p + nStart, nColon - nStart};
        *pLocal = {ps.p + nColon + 1, ps.i - nColon - 1};
    } else {
        *pPrefix = {ps.p + nStart, 0};
        *pLocal = {ps.p + nStart, ps.i - nStart};
    }
    return 1;
}

// Appends one code point as UTF-8, whole or not at all. The caller has checked the range. For
// 0x20AC the third branch gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 0x02 and the
// last six are 0x2C.
int PutUtf8(WsdXmlDoc *d, unsigned long cp)
{
    char b[4];
    size_t k;
    if (cp < 0x80) {
        b[0] = (char)cp;
        k = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        k = 2;
    } else if (cp < 0x10000) {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        k = 3;
    } else {
        b[0] = (char)(0xF0 | (cp >> 18));
        b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[3] = (char)(0x80 | (cp & 0x3F));
        k = 4;
    }
    if (sizeof d->aText - d->nText < k)
        return 0;
    memcpy(d->aText + d->nText, b, k);
    d->nText += k;
    return 1;
}

int PutByte(WsdXmlDoc *d, char c)
{
    if (d->nText >= sizeof d->aText)
        return 0;
    d->aText[d->nText++] = c;
    return 1;
}

// Decodes src (entities and character references) onto the end of the text
// area; bAttr turns white space into blanks as attribute values want.
int PutDecoded(WsdXmlDoc *d, const char *src, size_t n, int bAttr)
{
    for (size_t j = 0; j < n; j++) {
        const char c = src[j];
        if (c != '&') {
            // Only characters written literally pass here, so a line feed in an attribute becomes
            // a blank while one written as &#10; is kept.
            if (!PutByte(d, bAttr && IsSpace(c) ? ' ' : c))
                return 0;
            continue;
        }
        size_t e = j + 1;
        // The search for ';' ends at most 13 bytes after the '&', which leaves room for 12
        // characters between them and keeps a stray '&' from scanning the rest of the text.
        while (e < n && e - j <= 12 && src[e] != ';')
            e++;
        if (e >= n || src[e] != ';')
            return 0;
        const char *q = src + j + 1;
        const size_t k = e - j - 1;
        char r = 0;
        if (k == 2 && memcmp(q, "lt", 2) == 0)
            r = '<';
        else if (k == 2 && memcmp(q, "gt", 2) == 0)
            r = '>';
        else if (k == 3 && memcmp(q, "amp", 3) == 0)
            r = '&';
        else if (k == 4 && memcmp(q, "quot", 4) == 0)
            r = '"';
        else if (k == 4 && memcmp(q, "apos", 4) == 0)
            r = '\'';
        // r is still 0 when none of the five predefined names matched. What remains must be a
        // character reference, so an unknown name such as &e; fails at the test for '#'.
        if (r) {
            if (!PutByte(d, r))
                return 0;
        } else {
            if (k < 2 || q[0] != '#')
                return 0;
            unsigned long cp = 0;
            const int bHex = q[1] == 'x';
            size_t m = bHex ? 2 : 1;
            if (m >= k)
                return 0;
            for (; m < k; m++) {
                const char h = q[m];
                const int v = bHex ? HexDigitValue(h) : h >= '0' && h <= '9' ? h - '0' : -1;
                if (v < 0)
                    return 0;
                cp = cp * (bHex ? 16 : 10) + (unsigned long)v;
                // Tested after every digit, so cp is at most 0x10FFFF before the next
                // multiplication and cannot overflow 32 bits, however many leading zeros or digits
                // follow.
                if (cp > 0x10FFFF)
                    return 0;
            }
            // Only the characters XML 1.0 allows.
            if ((cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                cp == 0xFFFE || cp == 0xFFFF)
                return 0;
            if (!PutUtf8(d, cp))
                return 0;
        }
        j = e;
    }
    return 1;
}

int StrEq(WsdStr a, WsdStr b) { return a.n == b.n && (a.n == 0 || memcmp(a.p, b.p, a.n) == 0); }

// Character data for the open element (kept only while it has no child;
// after a child it is still checked, then dropped).
int Text(Parser &ps, const char *src, size_t n, int bRaw)
{
    if (ps.nDepth == 0) {
        for (size_t j = 0; j < n; j++)
            if (!IsSpace(src[j]))
                return 0; // text outside the root
        return 1;
    }
    WsdXmlDoc *d = ps.d;
    WsdXmlElem &e = d->aElems[ps.aStack[ps.nDepth - 1]];
    const size_t nBefore = d->nText;
    // Text may come in several runs, parted by comments, processing instructions or CDATA. Nothing
    // else writes to aText between the runs of a childless element, so they join up:
    // t<![CDATA[<x>]]> adds lengths 1 and 3 and reads as "t<x>".
    if (e.nChildren == 0 && e.text.n == 0)
        e.text.p = d->aText + d->nText;
    int ok;
    if (bRaw) {
        ok = sizeof d->aText - d->nText >= n;
        if (ok) {
            memcpy(d->aText + d->nText, src, n);
            d->nText += n;
        }
    } else {
        ok = PutDecoded(d, src, n, 0);
    }
    // Once there is a child, the run was decoded only to check its references. Setting nText back
    // frees the space for what follows.
    if (e.nChildren)
        d->nText = nBefore;
    else
        e.text.n += d->nText - nBefore;
    return ok;
}

// Looks up a prefix from nElem outwards to the root, so the nearest declaration wins. An empty
// default declaration also ends the search, which is how <f xmlns=''/> leaves its parent's
// namespace. A default that is declared nowhere means no namespace and succeeds; any other
// undeclared prefix fails.
int Resolve(const WsdXmlDoc *d, int nElem, WsdStr prefix, WsdStr *pUri)
{
    if (prefix.n == 3 && memcmp(prefix.p, "xml", 3) == 0) {
        *pUri = {kXmlNs, sizeof kXmlNs - 1};
        return 1;
    }
    for (int e = nElem; e >= 0; e = d->aElems[e].nParent) {
        for (int k = d->nDecls - 1; k >= 0; k--) {
            if (d->aDecls[k].nOwner == e && StrEq(d->aDecls[k].prefix, prefix)) {
                *pUri = d->aDecls[k].uri;
                return prefix.n == 0 || pUri->n != 0;
            }
        }
    }
    if (prefix.n == 0) {
        *pUri = {"", 0};
        return 1;
    }
    return 0;
}

// Works in three steps: collect the raw attributes, enter the element and its declarations, then
// resolve the element's name and its attributes. The order matters because resolving reads the
// declarations of this same tag.
int StartTag(Parser &ps)
{
    WsdXmlDoc *d = ps.d;
    ps.i++; // '<'
    WsdStr prefix, local;
    if (!ReadQName(ps, &prefix, &local))
        return 0;
    RawAttr aRaw[WSD_XML_MAX_TAG_ATTRS];
    int nRaw = 0;
    int bEmpty = 0;
    for (;;) {
        // Comparing ps.i before and after SkipSpace shows whether white space came before the
        // attribute. '>' and '/' are handled first because they need none.
        const size_t nWas = ps.i;
        SkipSpace(ps);
        if (ps.i >= ps.n)
            return 0;
        if (ps.p[ps.i] == '>') {
            ps.i++;
            break;
        }
        if (ps.p[ps.i] == '/') {
            if (ps.i + 1 >= ps.n || ps.p[ps.i + 1] != '>')
                return 0;
            ps.i += 2;
            bEmpty = 1;
            break;
        }
        if (ps.i == nWas || nRaw >= WSD_XML_MAX_TAG_ATTRS)
            return 0; // attributes are separated by white space
        RawAttr &a = aRaw[nRaw];
        if (!ReadQName(ps, &a.prefix, &a.local))
            return 0;
        SkipSpace(ps);
        if (ps.i >= ps.n || ps.p[ps.i] != '=')
            return 0;
        ps.i++;
        SkipSpace(ps);
        if (ps.i >= ps.n || (ps.p[ps.i] != '"' && ps.p[ps.i] != '\''))
            return 0;
        const char q = ps.p[ps.i++];
        const size_t nVal = ps.i;
        while (ps.i < ps.n && ps.p[ps.i] != q) {
            if (ps.p[ps.i] == '<')
                return 0;
            ps.i++;
        }
        if (ps.i >= ps.n)
            return 0;
        // Values are decoded before the element's text.p is taken below, so they lie in front of
        // its character data and never become part of it.
        const char *pVal = d->aText + d->nText;
        if (!PutDecoded(d, ps.p + nVal, ps.i - nVal, 1))
            return 0;
        a.value = {pVal, (size_t)(d->aText + d->nText - pVal)};
        ps.i++; // closing quote
        for (int k = 0; k < nRaw; k++)
            if (StrEq(aRaw[k].prefix, a.prefix) && StrEq(aRaw[k].local, a.local))
                return 0; // the same attribute twice
        nRaw++;
    }

    if (ps.nDepth == 0 && ps.bRootDone)
        return 0; // a second root
    // An empty-element tag is held to the depth limit as well, although it is never put on the
    // stack.
    if (ps.nDepth >= WSD_XML_MAX_DEPTH || d->nElems >= WSD_XML_MAX_ELEMS)
        return 0;
    const int nSelf = d->nElems++;
    WsdXmlElem &e = d->aElems[nSelf];
    memset(&e, 0, sizeof e);
    // A parent always has a smaller index than its children. Resolve relies on this to end at -1,
    // and WsdXmlChild to search only after the parent.
    e.nParent = ps.nDepth ? ps.aStack[ps.nDepth - 1] : -1;
    if (e.nParent >= 0) {
        WsdXmlElem &par = d->aElems[e.nParent];
        if (par.nChildren++ == 0)
            par.text.n = 0; // mixed content is not kept
    }
    e.prefix = prefix;
    e.local = local;
    e.text = {d->aText + d->nText, 0};

    // Declarations first: they apply to the tag that carries them.
    for (int k = 0; k < nRaw; k++) {
        const RawAttr &a = aRaw[k];
        WsdStr declPrefix;
        if (a.prefix.n == 0 && WsdStrIs(a.local, "xmlns"))
            declPrefix = {a.local.p, 0};
        else if (WsdStrIs(a.prefix, "xmlns"))
            declPrefix = a.local;
        else
            continue;
        if (WsdStrIs(declPrefix, "xmlns"))
            return 0;
        if (WsdStrIs(declPrefix, "xml") && !WsdStrIs(a.value, kXmlNs))
            return 0;
        if (declPrefix.n && a.value.n == 0)
            return 0; // a prefix cannot be undeclared in XML 1.0
        if (d->nDecls >= WSD_XML_MAX_DECLS)
            return 0;
        d->aDecls[d->nDecls++] = {declPrefix, a.value, nSelf};
    }
    if (!Resolve(d, nSelf, prefix, &e.ns))
        return 0;
    e.nFirstAttr = d->nAttrs;
    for (int k = 0; k < nRaw; k++) {
        const RawAttr &a = aRaw[k];
        if ((a.prefix.n == 0 && WsdStrIs(a.local, "xmlns")) || WsdStrIs(a.prefix, "xmlns"))
            continue;
        if (d->nAttrs >= WSD_XML_MAX_ATTRS)
            return 0;
        WsdXmlAttr &out = d->aAttrs[d->nAttrs];
        out.local = a.local;
        out.value = a.value;
        // The default namespace does not apply to attributes: in <r xmlns='u0' x='1'/> the element
        // is in u0 and x is in no namespace.
        out.ns = {"", 0};
        if (a.prefix.n && !Resolve(d, nSelf, a.prefix, &out.ns))
            return 0;
        for (int m = e.nFirstAttr; m < d->nAttrs; m++)
            if (StrEq(d->aAttrs[m].ns, out.ns) && StrEq(d->aAttrs[m].local, out.local))
                return 0; // two prefixes of one namespace name one attribute twice
        d->nAttrs++;
        e.nAttrs++;
    }
    if (bEmpty) {
        if (ps.nDepth == 0)
            ps.bRootDone = 1;
    } else {
        ps.aStack[ps.nDepth++] = nSelf;
    }
    return 1;
}

int EndTag(Parser &ps)
{
    ps.i += 2; // "</"
    WsdStr prefix, local;
    if (!ReadQName(ps, &prefix, &local))
        return 0;
    SkipSpace(ps);
    if (ps.i >= ps.n || ps.p[ps.i] != '>')
        return 0;
    ps.i++;
    if (ps.nDepth == 0)
        return 0;
    // The names are compared as written, not by namespace, so <p:a></q:a> is refused even when p
    // and q stand for the same URI.
    const WsdXmlElem &e = ps.d->aElems[ps.aStack[ps.nDepth - 1]];
    if (!StrEq(e.prefix, prefix) || !StrEq(e.local, local))
        return 0;
    if (--ps.nDepth == 0)
        ps.bRootDone = 1;
    return 1;
}

} // namespace

int WsdXmlParse(WsdXmlDoc *pDoc, const char *pData, size_t nLen)
{
    // Resetting the counts is enough to reuse a document: table entries at or beyond them are not
    // read.
    pDoc->nElems = pDoc->nAttrs = pDoc->nDecls = 0;
    pDoc->nText = 0;
    if (!pData || nLen == 0 || nLen > WSD_XML_MAX_INPUT)
        return 0;
    // No control characters but white space, and no NUL, anywhere.
    for (size_t j = 0; j < nLen; j++) {
        const unsigned char c = (unsigned char)pData[j];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return 0;
    }
    Parser ps;
    ps.p = pData;
    ps.n = nLen;
    ps.i = 0;
    ps.d = pDoc;
    ps.nDepth = 0;
    ps.bRootDone = 0;
    // A byte-order mark may lead.
    if (StartsWith(ps, "\xEF\xBB\xBF"))
        ps.i = 3;
    // Each round consumes either the text up to the next '<' or one construct that begins with it.
    // The order of the tests matters: comments and CDATA must be recognised before the general
    // "<!", which is refused, and "</" before a start tag.
    while (ps.i < ps.n) {
        if (ps.p[ps.i] != '<') {
            const size_t nStart = ps.i;
            while (ps.i < ps.n && ps.p[ps.i] != '<')
                ps.i++;
            if (!Text(ps, ps.p + nStart, ps.i - nStart, 0))
                return 0;
            continue;
        }
        int ok;
        if (StartsWith(ps, "<?")) {
            ps.i += 2;
            ok = SkipPast(ps, "?>");
        } else if (StartsWith(ps, "<!--")) {
            ps.i += 4;
            ok = SkipPast(ps, "-->");
        } else if (StartsWith(ps, "<![CDATA[")) {
            ps.i += 9;
            const size_t nStart = ps.i;
            // SkipPast has moved ps.i behind "]]>", so 3 is taken off again. For <![CDATA[<x>]]>
            // at offset 0, nStart is 9 and ps.i becomes 15, which leaves 3 bytes of content.
            ok = ps.nDepth > 0 && SkipPast(ps, "]]>") && Text(ps, ps.p + nStart, ps.i - 3 - nStart, 1);
        } else if (StartsWith(ps, "<!")) {
            ok = 0; // no document type declarations, no entity definitions
        } else if (StartsWith(ps, "</")) {
            ok = EndTag(ps);
        } else {
            ok = StartTag(ps);
        }
        if (!ok)
            return 0;
    }
    if (!ps.bRootDone || ps.nDepth != 0) {
        pDoc->nElems = 0;
        return 0;
    }
    return 1;
}

int WsdXmlResolve(const WsdXmlDoc *pDoc, int nElem, WsdStr prefix, WsdStr *pUri)
{
    if (nElem < 0 || nElem >= pDoc->nElems)
        return 0;
    return Resolve(pDoc, nElem, prefix, pUri);
}

int WsdXmlChild(const WsdXmlDoc *pDoc, int nParent, const char *pszNs, const char *pszLocal, int *pnCount)
{
    // Grandchildren lie in the searched range too, hence the comparison of nParent. A parent of -1
    // finds nothing and gives -1, so lookups can be chained, and the count lets a caller notice a
    // repeated element.
    int nFirst = -1, nCount = 0;
    if (nParent >= 0) {
        // Children follow their parent in document order.
        for (int e = nParent + 1; e < pDoc->nElems; e++) {
            const WsdXmlElem &c = pDoc->aElems[e];
            if (c.nParent == nParent && WsdStrIs(c.ns, pszNs) && WsdStrIs(c.local, pszLocal)) {
                if (nFirst < 0)
                    nFirst = e;
                nCount++;
            }
        }
    }
    if (pnCount)
        *pnCount = nCount;
    return nFirst;
}

const WsdXmlAttr *WsdXmlAttrGet(const WsdXmlDoc *pDoc, int nElem, const char *pszLocal)
{
    if (nElem < 0 || nElem >= pDoc->nElems)
        return nullptr;
    const WsdXmlElem &e = pDoc->aElems[nElem];
    for (int k = e.nFirstAttr; k < e.nFirstAttr + e.nAttrs; k++) {
        const WsdXmlAttr &a = pDoc->aAttrs[k];
        if (a.ns.n == 0 && WsdStrIs(a.local, pszLocal))
            return &a;
    }
    return nullptr;
}

int WsdStrIs(WsdStr s, const char *psz)
{
    const size_t k = strlen(psz);
    return s.n == k && (k == 0 || memcmp(s.p, psz, k) == 0);
}

// Only the view shrinks; the bytes stay as they are. A string of nothing but white space ends with
// length 0.
WsdStr WsdStrTrim(WsdStr s)
{
    while (s.n && IsSpace(s.p[0])) {
        s.p++;
        s.n--;
    }
    while (s.n && IsSpace(s.p[s.n - 1]))
        s.n--;
    return s;
}
