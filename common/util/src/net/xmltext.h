// xmltext: text placed in XML (element text or an attribute value, either
// quote) with the five predefined entities.
#ifndef MORU_XMLTEXT_H
#define MORU_XMLTEXT_H

#include <stddef.h>

#include <string>

// The text with <, >, &, " and ' escaped.
std::string XmlTextEscape(const char *psz);
// The same into pszOut (nSize bytes): 1, or 0 when it does not fit.
int XmlTextEscapeTo(const char *psz, char *pszOut, size_t nSize);

#endif
