// RTSP request heads (and the two HTTP/1.1 requests of the RTSP-over-HTTP
// tunnel): the parsed-message object, the head parser, header lookup, body
// accumulation, URI unescaping, the Date text and the reply texts the server
// sends. It knows nothing of sessions: they queue the replies it forms.
//
// Framing (where a head ends, how much body follows) belongs to the session
// module; the parser is given one whole head and parses it in place.
#ifndef RIVO_RTSPMSG_H
#define RIVO_RTSPMSG_H

#include "base/avl.h"
#include "base/faststring.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "moru_version.h"

#define RTSP_SERVER_LINE "Server: RIVO/" MORU_VERSION "\r\n"

// Longest request URI after unescaping (the buffer holds one byte more).
#define RTSP_URI_MAX 255
// Room for any Date text ("Wed, 30 Sep 2026 23:59:59 GMT" and its NUL).
#define RTSP_DATE_SIZE 40
// Longest method name accepted.
#define RTSP_METHOD_MAX 32

// The status lines the server sends (texts of the reply catalogue).
#define RTSP_200 "RTSP/1.0 200 OK"
#define RTSP_400 "RTSP/1.0 400 Bad Request"
#define RTSP_400_NO_CSEQ "RTSP/1.0 400 Bad Request(no CSeq)"
#define RTSP_400_NO_SDP "RTSP/1.0 400 Bad Request(no SDP)"
#define RTSP_400_TRACKID "RTSP/1.0 400 Bad Request(invalid trackID in SETUP)"
#define RTSP_400_NO_GUID "RTSP/1.0 400 Bad Request(no Guid field)"
#define RTSP_400_NO_CAMCONTROL "RTSP/1.0 400 Bad Request(no CAMCONTROL yet)"
#define RTSP_400_NO_PUTVOICE "RTSP/1.0 400 Bad Request(no PUTVOICE yet)"
#define RTSP_400_NO_PUTCAMCFG "RTSP/1.0 400 Bad Request(no PUTCAMCFG yet)"
#define RTSP_400_NO_INFOTYPE "RTSP/1.0 400 Bad Request(GetInfoType field not found)"
#define RTSP_400_NO_GETCAMCFG "RTSP/1.0 400 Bad Request(no GETCAMCFG yet)"
#define RTSP_400_NO_RESPOND "RTSP/1.0 400 Bad Request(no RESPOND yet)"
#define RTSP_401 "RTSP/1.0 401 Unauthorized"
#define RTSP_403 "RTSP/1.0 403 Forbidden"
#define RTSP_404 "RTSP/1.0 404 Not Found"
#define RTSP_414 "RTSP/1.0 414 Request-URI Too Large"
#define RTSP_454 "RTSP/1.0 454 Session Not Found"
#define RTSP_455 "RTSP/1.0 455 Method Not Valid in This State"
#define RTSP_500 "RTSP/1.0 500 Internal error"
#define RTSP_501_NOT_IMPLEMENTED "RTSP/1.0 501 Not Implemented"
#define RTSP_501 "RTSP/1.0 501 Internal error"
#define RTSP_502 "RTSP/1.0 502 Duplicate"
#define RTSP_551 "RTSP/1.0 551 Option not supported"
#define HTTP_200 "HTTP/1.1 200 OK"
#define HTTP_400_MISMATCH "HTTP/1.1 400 Bad Request(Content Types Mismatched)"
#define HTTP_400_NO_COOKIE "HTTP/1.1 400 Bad Request(no x-sessioncookie)"
#define HTTP_501 "HTTP/1.1 501 Internal error"

// One parsed request head with its body. Embedded in every RtspPort; owns its
// strings, headers and body until RtspMessageReset.
struct RtspMessage {
    uint8_t bComplete;    // 1 once a head was parsed
    uint8_t nKind;        // always 0 (request)
    uint16_t nHeadLen;    // bytes of the head including its blank line
    FastString strMethod;
    FastString strUri;    // unescaped
    FastString strProtocol;
    FastString strVersion;
    FastString strReason; // unused for requests
    AvlTree headers;      // name (case-insensitive) -> RtspHeader; a repeated name replaces
    int nStatus;          // unused for requests
    uint32_t nBodyLen;
    char *pBody;          // owned, NUL after nBodyLen bytes; null while empty
    uint32_t nExpectBody; // Content-Length being waited for; 0 when none
    uint8_t bInit;        // RtspMessageInit ran
    // A refused head (ParseRtspMessage -1): the status to answer (400, or 414
    // for a URI longer than RTSP_URI_MAX) and its CSeq when one could be read.
    uint16_t nError;
    uint8_t bErrorCSeq;
    uint32_t uErrorCSeq;
};

// Clears the message and sets up its header map.
void RtspMessageInit(RtspMessage *pMsg);
// Frees strings, headers and body and leaves the message initialised and empty.
void RtspMessageReset(RtspMessage *pMsg);

// Parses one request head of nLen bytes at pszText, in place (NUL bytes are
// written at separators). Results: 1 complete (nHeadLen set), 0 incomplete
// (the last line has no "\r\n" yet), -1 malformed or out of memory (nError,
// bErrorCSeq and uErrorCSeq set for the answer). A status line, a request line
// without "PROTO/VERSION", a header line without ':' or with an empty value, a
// URI that does not unescape (%00, %0D, %0A) are malformed (400); a URI longer
// than RTSP_URI_MAX characters after unescaping is refused with 414. A header
// line starting with a blank continues the value of the previous one (joined
// with one blank).
int ParseRtspMessage(RtspMessage *pMsg, char *pszText, size_t nLen);

// The program name a request URI names, into pszOut (nSize bytes): the path
// from the first '/' after "://" (the '/' kept; the whole URI without "://"),
// without a query ("?..." up to the next '/') and without trailing '/'
// characters. With bControl the last path element is dropped when it holds
// a '=' (SETUP's ".../trackID=1"). "" when the URI has no path. 1 done, 0 it
// does not fit (pszOut "").
int RequestProgramName(const char *pszUri, int bControl, char *pszOut, size_t nSize);

// The header's value (owned by the message), or null when absent.
const char *GetHeaderValue(const RtspMessage *pMsg, const char *pszName);
// Parses a decimal header value: digits only, trailing blanks allowed, at most
// nMax. 1 with *pnValue set; 0 when absent or not such a number.
int GetHeaderNumber(const RtspMessage *pMsg, const char *pszName, uint32_t nMax, uint32_t *pnValue);

// Appends nCount bytes to the body, which stays NUL-terminated. 1 (also for
// no bytes), 0 out of memory (the body unchanged).
int AppendBody(RtspMessage *pMsg, const void *pData, size_t nCount);
void FreeBody(RtspMessage *pMsg);

// %XY (two hex digits, either case) becomes one byte; any other '%' stays.
// 1 done; 0 when the result does not fit nSize bytes with its NUL, or when it
// would hold a NUL, CR or LF byte (pszOut then "").
int UrlUnescape(const char *pszText, char *pszOut, size_t nSize);

// Stores the request line; the URI is unescaped first (at most RTSP_URI_MAX
// characters). 1 done, 0 out of memory or a URI that does not unescape.
int SetRequestLine(RtspMessage *pMsg, const char *pszMethod, const char *pszUri,
                   const char *pszProtocol, const char *pszVersion);

// "Mon, 14 Dec 2026 06:28:17 GMT" (RFC 1123) for now / for tTime, in UTC, into pszOut
// (nSize >= RTSP_DATE_SIZE holds any). Returns pszOut.
char *MakeDateText(char *pszOut, size_t nSize);
char *MakeDateTextAt(time_t tTime, char *pszOut, size_t nSize);

// Lines of a reply formed by RtspFormatReply.
enum {
    REPLY_NO_SERVER = 0x1, // leave out "Server: RIVO/2.3.1.2"
    REPLY_NO_CSEQ = 0x2,   // leave out "CSeq: %d" (HTTP replies, the no-CSeq refusal)
    REPLY_LONG = 0x4,      // "Pragma: no-cache" and "Cache-Control: no-cache"
    REPLY_SESSION = 0x8,   // "Session: %p" with the session identifier
    REPLY_DATE = 0x10      // "Date: %s"
};

// The session timeout (seconds) that Session lines of replies tell:
// "Session: %#x;timeout=%d". 0 tells none (the default of 60 s applies).
// Set at start-up, before any reply.
void RtspSetSessionTimeout(int nSeconds);

// Forms a reply head into pszOut (nSize bytes): the status line, the Server
// line, "CSeq: %u", pszBefore (whole lines, may be null), the long-form lines,
// Session, Date, pszAfter (whole lines, may be null) and the blank line, each
// part as uFlags selects. The length written, or 0 when it does not fit.
size_t RtspFormatReply(char *pszOut, size_t nSize, const char *pszStatus, unsigned int uFlags,
                       unsigned int uCSeq, const char *pszBefore, uint32_t uSessionId,
                       const char *pszDate, const char *pszAfter);

// --- Framing of an input stream ------------------------------------------
// Longest request head: RTSP_HEAD_MAX bytes or more are refused.
#define RTSP_HEAD_MAX 4096

// Where the search for the end of the head at the start of the unread input
// stopped; kept by the stream's owner between reads so that nothing is
// searched twice. Zero it for a new stream.
struct RtspFrameState {
    uint32_t nScanned;
};
enum {
    RTSP_UNIT_ERROR = -1, // cannot be framed (*ppszWhy says why)
    RTSP_UNIT_MORE = 0,   // wait for more input
    RTSP_UNIT_FRAME = 1,  // an interleaved frame: '$', channel, 16-bit length, data
    RTSP_UNIT_HEAD = 2    // a request head up to and including its blank line
};
// Classifies the unit at the start of p[0..nAvail): *pnLen gets its length
// for a frame or a head. nBufMax is the most the input buffer can hold: a
// frame longer than that, or a head of RTSP_HEAD_MAX bytes or more, is an
// error rather than a wait that never ends.
int RtspNextUnit(RtspFrameState *pState, const char *p, uint32_t nAvail, uint32_t nBufMax,
                 uint32_t *pnLen, const char **ppszWhy);
// The body length a parsed head announces: 1 with *pnLen (0 without
// Content-Length, and for the POST that opens a tunnel, whose body is the
// stream that follows); 0 for a Content-Length that is not all digits or
// exceeds nBufMax.
int RtspBodyLength(const RtspMessage *pMsg, uint32_t nBufMax, uint32_t *pnLen);

// Parser helpers: separators are space, CR, LF, tab and vertical tab.
const char *SkipSpace(const char *p, const char *pEnd);
const char *SkipToken(const char *p, const char *pEnd);

#endif
