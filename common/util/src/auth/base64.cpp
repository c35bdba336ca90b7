/*
 * Converts between bytes and Base64 text with shifts over groups of three bytes and four
 * characters. The size functions tell callers how large a buffer to bring, and both encoders share
 * one routine. Of the two decoders, Base64Decode skips blanks and checks space byte by byte, while
 * Base64DecodeBinary measures the leading run of alphabet characters first and refuses before
 * writing anything.
 */
#include "auth/base64.h"

namespace {

const char s_aAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t LeadingAlphabet(const char *p)
{
    size_t n = 0;
    while (p[n] && Base64CharValue((char)p[n]) >= 0)
        ++n;
    return n;
}

} // namespace

int Base64CharValue(char ch)
{
    unsigned char c = (unsigned char)ch;
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

size_t Base64EncodedLength(size_t n) { return ((n + 2) / 3) * 4 + 1; }

// Rounds a partial group up to three bytes: 6 characters give (8 / 4) * 3 + 1 = 7, though 4 bytes
// and the NUL suffice. A single leftover character adds nothing, as it holds only six bits.
size_t Base64DecodedLength(const char *pszText) { return ((LeadingAlphabet(pszText) + 2) / 4) * 3 + 1; }

size_t Base64ValidLength(const char *pszText)
{
    size_t n = LeadingAlphabet(pszText);
    while (pszText[n] == '=')
        ++n;
    return n;
}

size_t Base64EncodeBinary(char *pszOut, const unsigned char *pData, size_t nLen)
{
    char *w = pszOut;
    size_t i = 0;
    for (; i + 3 <= nLen; i += 3) {
        unsigned v = (unsigned)pData[i] << 16 | (unsigned)pData[i + 1] << 8 | pData[i + 2];
        *w++ = s_aAlphabet[v >> 18];
        *w++ = s_aAlphabet[(v >> 12) & 63];
        *w++ = s_aAlphabet[(v >> 6) & 63];
        *w++ = s_aAlphabet[v & 63];
    }
    // One or two bytes remain, with the missing ones taken as zero bits: "M" (77) gives indexes 19
    // and 16, so "TQ==".
    if (i < nLen) {
        unsigned v = (unsigned)pData[i] << 16;
        if (i + 1 < nLen)
            v |= (unsigned)pData[i + 1] << 8;
        *w++ = s_aAlphabet[v >> 18];
        *w++ = s_aAlphabet[(v >> 12) & 63];
        *w++ = i + 1 < nLen ? s_aAlphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
    *w = '\0';
    return (size_t)(w - pszOut) + 1;
}

std::string Base64EncodeString(const void *pData, size_t nLen)
{
    std::string s(Base64EncodedLength(nLen), '\0');
    // The encoder counts its NUL, which the string must not keep as a character; empty input thus
    // gives an empty string.
    s.resize(Base64EncodeBinary(&s[0], static_cast<const unsigned char *>(pData), nLen) - 1);
    return s;
}

char *Base64Decode(const char *pszText, char *pOut, size_t nOutSize, size_t nChars)
{
    if (nOutSize == 0)
        return nullptr;
    size_t w = 0;
    int nPos = 0;       // place within the current group of four
    bool bPad = false;  // padding seen: no data may follow
    unsigned nAcc = 0;  // bits of the byte being built
    for (size_t i = 0; (nChars == 0 || i < nChars) && pszText[i]; ++i) {
        unsigned char c = (unsigned char)pszText[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            bPad = true;
            nPos = (nPos + 1) & 3;
            continue;
        }
        int v = Base64CharValue((char)c);
        if (v < 0 || bPad)
            break;
        // The first character of a group completes no byte; its six bits wait in nAcc. In "TWFu",
        // T (19) and W (22) then give 19 << 2 | 22 >> 4 = 77, "M".
        if (nPos > 0) {
            // SECURITY: room for this byte and the NUL, or the text is refused.
            if (w + 2 > nOutSize) {
                pOut[0] = '\0';
                return nullptr;
            }
            if (nPos == 1)
                pOut[w++] = (char)(nAcc << 2 | (unsigned)v >> 4);
            else if (nPos == 2)
                pOut[w++] = (char)(nAcc << 4 | (unsigned)v >> 2);
            else
                pOut[w++] = (char)(nAcc << 6 | (unsigned)v);
        }
        // Keeps just the bits not yet written: four after the second character, two after the
        // third.
        nAcc = (unsigned)v & (nPos == 1 ? 0xfu : nPos == 2 ? 0x3u : 0x3fu);
        nPos = (nPos + 1) & 3;
    }
    pOut[w] = '\0';
    return pOut + w;
}

long Base64DecodeBinary(unsigned char *pOut, size_t nOutSize, const char *pszText)
{
    size_t n = LeadingAlphabet(pszText);
    // Two leftover characters make one byte, three make two, and a single one makes none.
    size_t nBytes = n / 4 * 3 + (n % 4 == 3 ? 2 : n % 4 == 2 ? 1 : 0);
    if (nBytes + 1 > nOutSize)
        return -1;
    // Bytes are written behind the characters still to be read, so in-place
    // decoding is safe.
    size_t w = 0;
    unsigned nAcc = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = (unsigned)Base64CharValue((char)pszText[i]);
        switch (i & 3) {
        case 0: nAcc = v; break;
        case 1: pOut[w++] = (unsigned char)(nAcc << 2 | v >> 4); nAcc = v & 0xf; break;
        case 2: pOut[w++] = (unsigned char)(nAcc << 4 | v >> 2); nAcc = v & 0x3; break;
        default: pOut[w++] = (unsigned char)(nAcc << 6 | v); break;
        }
    }
    pOut[w] = '\0';
    return (long)w;
}
