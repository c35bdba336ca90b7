// A pre-scan of the request bytes before the SOAP parser sees them: the
// parser's cost grows with the square of an element's attributes and with
// every element and namespace it keeps, so a request over the counts that
// no ONVIF request comes near is cut where it crosses them.
#ifndef SOAPGATE_REQSCAN_H
#define SOAPGATE_REQSCAN_H

#include <stddef.h>

// Limits of one request: an ONVIF request holds some dozens of elements;
// clients made with a SOAP toolkit declare their whole namespace table (some
// 60 namespaces) on the envelope.
#define REQSCAN_MAX_ELEMENTS 1024
#define REQSCAN_MAX_ATTRS_PER_ELEMENT 128
#define REQSCAN_MAX_ATTRS 1024

typedef struct ReqScan {
    int nState;
    char cQuote;       // the quote of the attribute value being read
    int nElements;     // start tags seen
    int nAttrs;        // attributes seen (namespace declarations too)
    int nElementAttrs; // attributes of the current start tag
    int bOver;         // a limit was crossed
} ReqScan;

void ReqScanInit(ReqScan *pScan);

// Scans the next nLen bytes of the request. Returns how many of them may
// reach the parser: nLen, or fewer when a limit is crossed inside them
// (bOver is then set, and every later call returns 0).
size_t ReqScanFeed(ReqScan *pScan, const char *pData, size_t nLen);

#endif
