// Base64 of RFC 4648 (standard alphabet, "=" padding): Basic authentication,
// the RTSP-over-HTTP tunnel, the tunnel cookie, H.264 parameter sets in SDP and
// the password digest of SOAP requests. Portable (no system headers), so the
// device library and the PC player library build the same code.
#ifndef MORU_BASE64_H
#define MORU_BASE64_H

#include <stddef.h>

#include <string>

// Value of an alphabet character, -1 for anything else.
int Base64CharValue(char c);

// Output size (NUL included) of encoding n bytes: ((n + 2) / 3) * 4 + 1.
size_t Base64EncodedLength(size_t n);
// Output size (NUL included) that decoding the leading alphabet characters of
// pszText needs at most: ((count + 2) / 4) * 3 + 1.
size_t Base64DecodedLength(const char *pszText);
// Leading alphabet characters plus the "=" after them: the extent of one
// encoded block in a stream.
size_t Base64ValidLength(const char *pszText);

// Encodes nLen bytes with padding into pszOut (Base64EncodedLength(nLen)
// bytes); returns the output length including the NUL.
size_t Base64EncodeBinary(char *pszOut, const unsigned char *pData, size_t nLen);
// The same text as a string, for callers that build texts.
std::string Base64EncodeString(const void *pData, size_t nLen);

// Decodes up to nChars characters of pszText (0: up to its NUL) into pOut of
// nOutSize bytes. Blanks, tabs, CR and LF are skipped; decoding ends at any
// other character outside the alphabet and at a data character after padding;
// the complete bytes of an unfinished last group are kept. The output is
// NUL-terminated; returns the address of the NUL, or null when the output and
// its NUL would not fit in nOutSize (pOut then holds "" when nOutSize > 0).
char *Base64Decode(const char *pszText, char *pOut, size_t nOutSize, size_t nChars);
// Decodes the leading alphabet characters of pszText (nothing skipped) into pOut
// of nOutSize bytes and NUL-terminates it. pOut may be the text itself (in-place
// decoding). The number of bytes, or -1 when they and the NUL would not fit.
long Base64DecodeBinary(unsigned char *pOut, size_t nOutSize, const char *pszText);

#endif
