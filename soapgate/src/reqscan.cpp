// Request pre-scan (see reqscan.h). A small state machine over the bytes;
// it counts start tags and the '=' of their attributes. Markup it does not
// model (comments, CDATA, declarations) is skipped up to its '>': counting
// too much there only makes the scan stricter.
#include "reqscan.h"

#include <string.h>

namespace {

enum {
    S_TEXT = 0,  // character data
    S_OPEN,      // behind '<'
    S_SKIP,      // an end tag, comment, declaration or processing instruction, up to '>'
    S_TAG,       // inside a start tag, outside values
    S_VALUE,     // inside a quoted attribute value
};

} // namespace

void ReqScanInit(ReqScan *pScan) { memset(pScan, 0, sizeof *pScan); }

size_t ReqScanFeed(ReqScan *pScan, const char *pData, size_t nLen)
{
    if (pScan->bOver)
        return 0;
    for (size_t i = 0; i < nLen; i++) {
        const char c = pData[i];
        switch (pScan->nState) {
        case S_TEXT:
            if (c == '<')
                pScan->nState = S_OPEN;
            break;
        case S_OPEN:
            if (c == '/' || c == '!' || c == '?') {
                pScan->nState = S_SKIP;
                break;
            }
            if (++pScan->nElements > REQSCAN_MAX_ELEMENTS) {
                pScan->bOver = 1;
                return i;
            }
            pScan->nElementAttrs = 0;
            pScan->nState = c == '>' ? S_TEXT : S_TAG;
            break;
        case S_SKIP:
            if (c == '>')
                pScan->nState = S_TEXT;
            break;
        case S_TAG:
            if (c == '>') {
                pScan->nState = S_TEXT;
            } else if (c == '"' || c == '\'') {
                pScan->cQuote = c;
                pScan->nState = S_VALUE;
            } else if (c == '=') {
                if (++pScan->nElementAttrs > REQSCAN_MAX_ATTRS_PER_ELEMENT || ++pScan->nAttrs > REQSCAN_MAX_ATTRS) {
                    pScan->bOver = 1;
                    return i;
                }
            }
            break;
        default: // S_VALUE
            if (c == pScan->cQuote)
                pScan->nState = S_TAG;
            break;
        }
    }
    return nLen;
}
