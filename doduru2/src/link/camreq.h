// Reading camera-control requests: the texts the streaming server relays on
// a push connection (CAMCONTROL, GETCAMINFO, PUTVOICE, SLEEP, WAKE) and the
// request texts of the message queue (CAMCONTROL, GETCAMINFO), plus the
// parameter rules of single actions. Pure functions: nothing here runs a
// command.
//
// SECURITY: header lines are found only at the start of a line and only
// inside the head (before the first empty line), so a value that holds
// "ClientSsId: 7" or a body line never counts as a header; a body is never
// longer than the bytes that were received.
#ifndef PUSHER_CAMREQ_H
#define PUSHER_CAMREQ_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

// Request kinds.
enum {
    CAMREQ_NONE = 0, // not a request of the camera-control set
    CAMREQ_CAMCONTROL,
    CAMREQ_GETCAMINFO,
    CAMREQ_PUTVOICE,
    CAMREQ_SLEEP,
    CAMREQ_WAKE
};

struct CamRequest {
    int nKind = CAMREQ_NONE;
    std::string strUri;       // request-line text after the method (queue form names a program)
    bool bSsId = false;       // a ClientSsId header with a valid number
    uint32_t nClientSsId = 0;
    bool bName = false;       // CamAction (CAMCONTROL) or GetInfoType (GETCAMINFO) present
    std::string strName;
    bool bParam = false;      // ActionParam present (its text may be "none")
    std::string strParam;
    const char *pBody = nullptr; // content after the head, inside the message
    int nBodyLen = 0;
};

// Finds header pszName (compared without regard to case) in the head
// pHead[0 .. nHeadLen): a line after the first that starts with the name and
// ':'. The value skips leading blanks and ends at CR, LF or the head's end.
// 1 and the value (pointer into the head, length), or 0.
int CamFindHeader(const char *pHead, int nHeadLen, const char *pszName, const char **ppValue,
                  int *pnLen);

// A request relayed on a push connection: nLen bytes at pMsg (head, empty
// line, content), nContentLen the content length the connection read. The
// body is what follows the head, at most nContentLen bytes and never past
// nLen. CAMREQ_NONE for other texts (answers, other methods). Methods are
// compared without regard to case, followed by a blank.
int CamParseRtsp(const char *pMsg, int nLen, int nContentLen, CamRequest *pOut);

// One request text of a queue message (nLen bytes, no empty line needed at
// its end): CAMCONTROL or GETCAMINFO, else CAMREQ_NONE. No body.
int CamParseQueue(const char *pText, int nLen, CamRequest *pOut);

// Splits a queue message text into its request texts: each runs to its
// empty line ("\r\n\r\n"), which it keeps; the next starts after it; at most
// nMax texts; splitting stops at a text without empty line or when nothing
// follows one. (offset, length) pairs.
std::vector<std::pair<int, int>> CamSplitQueueText(const char *pText, int nLen, int nMax);

// The program a queue request names by its URI: "PROG_CHN<n>", or the stream
// name of a program ("ch1-s2", also as "/ch1-s2" or a whole rtsp:// URL).
// apszNames[i] is program i's stream name (NULL for a slot without program),
// for i below nProgs. The index, or -1 when the URI names none (empty,
// "orvex_cif.sdp", "0.sdp", ...).
int CamProgramOfUri(const std::string &strUri, const char *const *apszNames, int nProgs);

// "synctime" parameter "YYYYMMDD-hhmmss": 1 with the calendar fields in
// *pOut (tm_year from 1900, tm_mon 0-11, tm_isdst -1), 0 unless every field
// is in range (year 1970-2099, a real day of its month, 00:00:00-23:59:59)
// and nothing else is in the text.
int CamParseSyncTime(const char *pszParam, struct tm *pOut);
// The new device clock for a "synctime" calendar time: that time read as
// local time (the process's zone), plus 1 s, plus nTimezoneMin minutes.
// (time_t)-1 when it cannot be converted.
time_t CamSyncTimeValue(const struct tm *pLocal, int nTimezoneMin);

// Queue replies, cut to nSize bytes with their zero byte. The length.
// "CAMCONTROL\r\nCamAction: %s\r\nActionParam: %s\r\nResult: %s\r\n\r\n",
// pszParam NULL giving "(null)".
int CamFormatControlReply(char *pszOut, int nSize, const char *pszAction, const char *pszParam,
                          int bOk);
// "GETCAMINFO\r\nGetInfoType: %s\r\nResult: %s\r\n%s".
int CamFormatInfoReply(char *pszOut, int nSize, const char *pszType, int bOk, const char *pszAnswer);

// RESPOND's status text: the text without its line end(s). 1, or 0 when it
// would still hold CR, LF or be empty.
int CamRespondText(const char *pszText, std::string *pOut);

#endif
