// The send side of a session: its out queue goes to the sockets (replies on
// the command connection, media interleaved there or as UDP datagrams to
// the viewer's ports), and replies are queued ahead of waiting media.
#ifndef RIVO_SESSIONSEND_H
#define RIVO_SESSIONSEND_H

#include <stddef.h>

struct RtspSession;
struct RtspPort;
struct DataBlock;

// Sends as much of the out queue as the sockets take. 1 ok or would block,
// 0 failed.
int SendDataEx(RtspSession *pSession, RtspPort *pPort, int bFilling);
// Queues a copy of the reply on the session's out queue and sends what the
// socket takes now. 1 sent or queued, 0 on a send error or a full queue (the
// caller then ends the session).
int SendReply(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen);
// As SendReply, with the reply inserted right after pAfter in the out queue,
// or first when pAfter is null.
int SendReply2(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen,
               const DataBlock *pAfter);

// A reply that found its socket full: the queue is sent again 200 ms from now
// (OnSessionDelaySendTimer on pPort), unless the play timer runs or that send
// is already due.
void SessionSendLater(RtspSession *pSession, RtspPort *pPort);

// Queues a reply (appended, or after pAfter when bInsert) and sends. 1 / 0.
int SessionQueueReply(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen,
                      int bInsert, const DataBlock *pAfter);
// Forms a reply with the session's CSeq, identifier and a fresh Date
// (RtspFormatReply), sends it with SendReply and advances the reply sequence
// number. 1 / 0 as SendReply (0 also when the text does not fit).
int SessionReply(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, unsigned int uFlags,
                 const char *pszBefore, const char *pszAfter);

#endif
