// Client side of pusher's message queue: the device's CGI pages and rivo.exe
// send CAMCONTROL and GETCAMINFO texts to pusher and wait for the reply that
// pusher addresses to their process id. The layout is cgimsg.h's; the queue
// is pusher's (it exists only while pusher runs) and is never created here
// except through OpenCgiQueue(1).
//
// The queue id is one process-wide word (set by CgiQueueOpen). Replies are
// addressed by process id: two processes may wait at once, two threads of one
// process must not.
#ifndef MORU_CGIQUEUE_H
#define MORU_CGIQUEUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Default program URIs of the request texts (none that pusher maps to a
// program, so program-bound actions such as insertidr need a URI of their own).
#define CGI_QUEUE_DEFAULT_CAMCONTROL_URI "orvex_cif.sdp"
#define CGI_QUEUE_DEFAULT_GETCAMINFO_URI "0.sdp"
// How long the waiting wrappers wait for pusher's reply.
#define CGI_QUEUE_REPLY_WAIT_MS 500

// The queue's id, or -1: the key is DevFtok("/opt/app/bin/pusher", 'a'),
// created (CGI_QUEUE_MODE, pusher's user alone) when bCreate is set; a queue
// of another user opens only when its mode lets this one in. Prints "MsgQueueId(key=%d) = %d\r\n";
// on failure "Creat Key for MsgQueue Error:%s\n" or
// "Creat MessageQ(key=%d) errno=%d(%s)!\r\n".
int OpenCgiQueue(int bCreate);
// Opens pusher's queue without creating it and keeps its id: the id or -1.
int CgiQueueOpen(void);
// Forgets the kept id (the queue stays: it is pusher's).
void CgiQueueClose(void);

// "CAMCONTROL %s\r\nCamAction: %s\r\nActionParam: %s\r\n\r\n" with the URI
// (null: CGI_QUEUE_DEFAULT_CAMCONTROL_URI), the action and the parameter
// (null: "none"), sent without waiting for room (a full queue fails). 0 sent;
// -1 without a kept queue, for a text longer than CGI_QUEUE_TEXT_MAX
// characters, for a value holding CR or LF, or when the send fails. Prints
// "msgsnd(%s) = %d\r\n".
int SendCamControlMsg(const char *pszAction, const char *pszParam, const char *pszUri);
// "GETCAMINFO %s\r\nGetInfoType: %s\r\n\r\n" with the URI (null:
// CGI_QUEUE_DEFAULT_GETCAMINFO_URI) and the type; otherwise as above.
int SendGetCamInfoMsg(const char *pszInfoType, const char *pszUri);

// Waits up to nTimeoutMs (a monotonic clock: setting the wall clock neither
// ends nor prolongs the wait) for a message addressed to this process, polling
// every 50 ms. With one: its text (NUL-terminated, cut to nSize - 1
// characters) in pszOut, "RecvReplyMsg=%s" printed, and the bytes received
// (> 0) returned. Without: the last receive result (<= 0).
int WaitReplyMsg(int nTimeoutMs, char *pszOut, size_t nSize);

// One-call commands on the kept queue: 0 sent (or, for the waiting ones, a
// reply came that reports "Result: OK"), -1 otherwise. The waiting ones drop
// replies left over from earlier requests first and take only a reply to
// their own kind of request.
int SendReboot(void);
int SendReset(void);
int SendCheckUpdate(void);
int SendToSerial(const char *pszCommand);
int SendCfgAuto(const char *pszPath);   // waits; the reply is discarded
int SendCfgFile(const char *pszPath);
// cfgfile, waiting up to nWaitMs for pusher's reply: 0 merged ("Result: OK"),
// -2 pusher answered that it did not merge, -1 not sent or no reply.
int SendCfgFileAndWait(const char *pszPath, int nWaitMs);
int GetCamTime(char *pszOut, size_t nSize);     // waits; the reply text into pszOut
int QueryAlarmList(char *pszOut, size_t nSize); // waits; the reply text into pszOut
int SendSnapFile(const char *pszParam); // waits; the reply is discarded

// For CGI programs that must outlive their request: fork; the parent exits
// with status 0; the child starts a new session, changes to "/" and clears
// its file-creation mask. Returns in the child only (-1 when fork fails, in
// the caller).
int CgiDaemonize(void);

#ifdef __cplusplus
}
#endif

#endif
