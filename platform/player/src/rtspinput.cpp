// RTSP input of a viewer (see rtspinput.h).
#include "rtspinput.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Takes apart the byte stream a device sends on an RTSP connection. RtspInputAppend adds received
// bytes to the buffer, and RtspInputTake removes one unit at a time from its front: a binary frame
// when the first byte is '$', otherwise an answer through RtspParseAnswer. That one checks the
// prefix, finds the end of the head with HeadEnd, has ParseHead read it and then waits for the
// body. Both buffer functions share nStart, which moves forward just when a unit is complete, so
// after each append the caller takes units until none is left.
bool SameNoCase(const std::string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// Works on a range that needs no terminator. A carriage return is cut at the end only, where a
// CRLF line leaves it; a range of nothing but blanks gives an empty string.
std::string Trim(const char *p, const char *e)
{
    while (p < e && (*p == ' ' || *p == '\t'))
        p++;
    while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r'))
        e--;
    return std::string(p, (size_t)(e - p));
}

// The end of the head (after the empty line) within [p, p + n), or 0.
size_t HeadEnd(const uint8_t *p, size_t n)
{
    // Both "\n\n" and "\r\n\r\n" end a head. For "A\r\n\r\n" the match is at i = 1 and the result
    // 5, the offset of the first body byte.
    for (size_t i = 0; i + 1 < n; i++) {
        if (p[i] == '\n' && p[i + 1] == '\n')
            return i + 2;
        if (i + 3 < n && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

// Returns the error code itself, so that a caller can report the reason and leave in one
// statement; a null ppszWhy is allowed.
int Fail(const char **ppszWhy, const char *pszWhy)
{
    if (ppszWhy)
        *ppszWhy = pszWhy;
    return RTSP_UNIT_ERROR;
}

// Parses the head [p, p + nHead) into *pAnswer; the body length into *pnBody.
int ParseHead(const uint8_t *p, size_t nHead, RtspAnswer *pAnswer, size_t *pnBody, const char **ppszWhy)
{
    const char *s = (const char *)p, *e = s + nHead;
    const char *pEol = (const char *)memchr(s, '\n', nHead);
    // 12 is the nine bytes of the prefix plus a three-digit status, so a shorter first line is
    // refused before its digits are read.
    if (!pEol || pEol - s < 12 || memcmp(s, "RTSP/1.0 ", 9) != 0)
        return Fail(ppszWhy, "not an RTSP answer");
    const char *q = s + 9;
    int nStatus = 0, nDigits = 0;
    // Up to four digits are read so that a code that is too long shows: "2000" ends with nDigits 4
    // and is refused, not taken as 200.
    while (q < pEol && isdigit((unsigned char)*q) && nDigits < 4) {
        nStatus = nStatus * 10 + (*q - '0');
        q++;
        nDigits++;
    }
    if (nDigits != 3)
        return Fail(ppszWhy, "bad status code");
    *pAnswer = RtspAnswer();
    pAnswer->nStatus = nStatus;
    pAnswer->strReason = Trim(q, pEol);
    *pnBody = 0;
    // A line without a colon is passed over, which also covers the empty line that closes the
    // head.
    for (const char *l = pEol + 1; l < e;) {
        const char *le = (const char *)memchr(l, '\n', (size_t)(e - l));
        if (!le)
            le = e;
        const char *c = (const char *)memchr(l, ':', (size_t)(le - l));
        if (c) {
            std::string strName = Trim(l, c), strValue = Trim(c + 1, le);
            if (pAnswer->headers.size() >= 64)
                return Fail(ppszWhy, "too many header lines");
            if (SameNoCase(strName, "Content-Length")) {
                // The limit of six digits keeps atol in range and still admits RTSP_BODY_MAX,
                // which has five.
                if (strValue.empty() || strValue.size() > 6 || strValue.find_first_not_of("0123456789") != std::string::npos)
                    return Fail(ppszWhy, "bad Content-Length");
                *pnBody = (size_t)atol(strValue.c_str());
                if (*pnBody > RTSP_BODY_MAX)
                    return Fail(ppszWhy, "body too long");
            }
            pAnswer->headers.emplace_back(strName, strValue);
        }
        l = le + 1;
    }
    return RTSP_UNIT_ANSWER;
}

} // namespace

// The first match wins when a header is repeated. The pointer refers into headers and lasts only
// as long as that vector is unchanged.
const std::string *RtspAnswer::Header(const char *pszName) const
{
    for (const auto &h : headers)
        if (SameNoCase(h.first, pszName))
            return &h.second;
    return nullptr;
}

long RtspAnswer::CSeq() const
{
    const std::string *p = Header("CSeq");
    // Nine digits at most, so the value fits a 32-bit long.
    if (!p || p->empty() || p->size() > 9 || p->find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atol(p->c_str());
}

int RtspInputAppend(RtspInput *pIn, const void *pData, size_t nLen)
{
    // Bytes already taken are dropped here and not in RtspInputTake, since a payload pointer
    // handed out there refers into buf. A partly read buffer is shifted only after more than 65536
    // taken bytes have piled up, which keeps the copying rare.
    if (pIn->nStart > 0 && pIn->nStart == pIn->buf.size()) {
        pIn->buf.clear();
        pIn->nStart = 0;
    } else if (pIn->nStart > 65536) {
        pIn->buf.erase(pIn->buf.begin(), pIn->buf.begin() + (ptrdiff_t)pIn->nStart);
        pIn->nStart = 0;
    }
    if (pIn->buf.size() - pIn->nStart + nLen > RTSP_INPUT_MAX + 65536)
        return 0;
    const uint8_t *p = (const uint8_t *)pData;
    pIn->buf.insert(pIn->buf.end(), p, p + nLen);
    return 1;
}

int RtspInputTake(RtspInput *pIn, RtspAnswer *pAnswer, int *pnChannel, const uint8_t **ppPayload, size_t *pnLen,
                  const char **ppszWhy)
{
    // Line ends some servers send between frames.
    while (pIn->nStart < pIn->buf.size() && (pIn->buf[pIn->nStart] == '\r' || pIn->buf[pIn->nStart] == '\n'))
        pIn->nStart++;
    const uint8_t *p = pIn->buf.data() + pIn->nStart;
    size_t n = pIn->buf.size() - pIn->nStart;
    if (n == 0)
        return RTSP_UNIT_NONE;
    if (p[0] == '$') {
        // Nothing is consumed until the whole frame is there, so the next call starts at the same
        // '$' again.
        if (n < 4)
            return RTSP_UNIT_NONE;
        // The length is big-endian: bytes 0x05 0xDC give 5 * 256 + 220 = 1500.
        size_t nFrame = ((size_t)p[2] << 8) | p[3];
        if (n < 4 + nFrame)
            return RTSP_UNIT_NONE;
        *pnChannel = p[1];
        *ppPayload = p + 4;
        *pnLen = nFrame;
        pIn->nStart += 4 + nFrame;
        return RTSP_UNIT_FRAME;
    }
    size_t nUsed = 0;
    int r = RtspParseAnswer(p, n, pAnswer, &nUsed, ppszWhy);
    if (r == RTSP_UNIT_ANSWER)
        pIn->nStart += nUsed;
    return r;
}

int RtspParseAnswer(const uint8_t *p, size_t n, RtspAnswer *pAnswer, size_t *pnUsed, const char **ppszWhy)
{
    if (n >= 9 && memcmp(p, "RTSP/1.0 ", 9) != 0)
        return Fail(ppszWhy, "not an RTSP answer");
    // With fewer than nine bytes, what has come must still be a beginning of the prefix: "RT"
    // waits for more, "HT" is an error at once.
    if (n < 9 && memcmp(p, "RTSP/1.0 ", n) != 0)
        return Fail(ppszWhy, "not an RTSP answer");
    size_t nHead = HeadEnd(p, n < RTSP_HEAD_MAX ? n : RTSP_HEAD_MAX);
    if (!nHead)
        return n >= RTSP_HEAD_MAX ? Fail(ppszWhy, "answer head too long") : RTSP_UNIT_NONE;
    size_t nBody = 0;
    int r = ParseHead(p, nHead, pAnswer, &nBody, ppszWhy);
    if (r != RTSP_UNIT_ANSWER)
        return r;
    // The head is parsed again once more bytes have come. Until then *pAnswer holds a head without
    // its body and *pnUsed is not set, so both count only with RTSP_UNIT_ANSWER.
    if (n < nHead + nBody)
        return RTSP_UNIT_NONE;
    pAnswer->strBody.assign((const char *)p + nHead, nBody);
    *pnUsed = nHead + nBody;
    return RTSP_UNIT_ANSWER;
}
