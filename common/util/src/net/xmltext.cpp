// XML text escaping (see xmltext.h).
#include "net/xmltext.h"

#include <string.h>

std::string XmlTextEscape(const char *psz)
{
    std::string s;
    // A null pointer gives an empty string. Existing entities are not recognised, so "&lt;"
    // becomes "&amp;lt;".
    for (; psz && *psz; psz++) {
        switch (*psz) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&apos;"; break;
        default: s += *psz;
        }
    }
    return s;
}

int XmlTextEscapeTo(const char *psz, char *pszOut, size_t nSize)
{
    const std::string s = XmlTextEscape(psz);
    // Strictly less, to leave room for the terminating zero: 5 characters need nSize 6. Otherwise
    // pszOut stays untouched.
    if (!pszOut || s.size() >= nSize)
        return 0;
    memcpy(pszOut, s.c_str(), s.size() + 1);
    return 1;
}
