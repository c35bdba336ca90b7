// A small, bounded, namespace-aware XML reader for received datagrams.
//
// It reads one document (elements, attributes, namespace declarations,
// character data, comments, processing instructions, CDATA) into fixed tables
// inside the caller's WsdXmlDoc: no allocation, nothing read past the length,
// every name resolved to (namespace URI, local name). A document type
// declaration, an unbound prefix, an unknown entity, a mismatched end tag, a
// second root, text outside the root or any table overflowing makes the whole
// document invalid: outside input is either read exactly or not at all.
#ifndef DISCOVERY_WSD_XML_H
#define DISCOVERY_WSD_XML_H

#include <stddef.h>
#include <stdint.h>

// Limits (a WS-Discovery probe uses some 15 elements and 10 declarations).
#define WSD_XML_MAX_INPUT 4096 // bytes of one document
#define WSD_XML_MAX_ELEMS 128
#define WSD_XML_MAX_ATTRS 128  // attributes of all elements, declarations aside
#define WSD_XML_MAX_DECLS 64   // namespace declarations of all elements
#define WSD_XML_MAX_DEPTH 24
#define WSD_XML_MAX_TAG_ATTRS 32 // attributes and declarations on one start tag

// (pointer, length); never NUL-terminated. Points into the input or into the
// document's decoded-text area.
typedef struct WsdStr {
    const char *p;
    size_t n;
} WsdStr;

typedef struct WsdXmlElem {
    WsdStr ns;     // namespace URI; empty for no namespace
    WsdStr prefix; // as written; empty for none
    WsdStr local;
    int nParent;   // -1 for the root
    int nFirstAttr, nAttrs;
    WsdStr text;   // decoded character data; empty once the element has a child
    int nChildren;
} WsdXmlElem;

typedef struct WsdXmlAttr {
    WsdStr ns; // empty for an unprefixed attribute
    WsdStr local;
    WsdStr value; // decoded
} WsdXmlAttr;

typedef struct WsdXmlDecl {
    WsdStr prefix; // empty: the default namespace
    WsdStr uri;    // empty: undeclares the default namespace
    int nOwner;    // element that carries it
} WsdXmlDecl;

typedef struct WsdXmlDoc {
    WsdXmlElem aElems[WSD_XML_MAX_ELEMS];
    int nElems; // aElems[0] is the root
    WsdXmlAttr aAttrs[WSD_XML_MAX_ATTRS];
    int nAttrs;
    WsdXmlDecl aDecls[WSD_XML_MAX_DECLS];
    int nDecls;
    char aText[WSD_XML_MAX_INPUT]; // decoded texts (never longer than their source)
    size_t nText;
} WsdXmlDoc;

#ifdef __cplusplus
extern "C" {
#endif

// Reads pData[0 .. nLen-1] into *pDoc. 1: a well-formed document within the
// limits; 0: anything else (the document is then unusable). pData must outlive
// the document: names and URIs point into it.
int WsdXmlParse(WsdXmlDoc *pDoc, const char *pData, size_t nLen);

// The namespace that prefix (empty: the default namespace) has at element
// nElem. 1 with *pUri set (empty for no namespace), 0 when unbound.
int WsdXmlResolve(const WsdXmlDoc *pDoc, int nElem, WsdStr prefix, WsdStr *pUri);

// The first child element of nParent named (pszNs, pszLocal), or -1. The
// number of such children goes to *pnCount when it is given.
int WsdXmlChild(const WsdXmlDoc *pDoc, int nParent, const char *pszNs, const char *pszLocal, int *pnCount);

// The attribute of nElem with no namespace and this local name, or null.
const WsdXmlAttr *WsdXmlAttrGet(const WsdXmlDoc *pDoc, int nElem, const char *pszLocal);

// 1 when s holds exactly the NUL-terminated text psz.
int WsdStrIs(WsdStr s, const char *psz);
// s without leading and trailing XML white space.
WsdStr WsdStrTrim(WsdStr s);

#ifdef __cplusplus
}
#endif

#endif
