// The message queue that the web pages and the streaming server use to send
// camera-control requests to pusher: the queue itself, below the requests'
// actions. Layout and key: cgimsg.h (shared with the clients). pusher makes
// the queue anew (whatever an earlier pusher or another user left under the
// key is removed), hands each request message to the main loop
// (MsgQueueTakeRequest), answers each request with a reply typed with the
// requester's process id (MsgQueueSendReply) and removes the queue when it
// ends. The requests are served by the camera-control command set
// (ProcessCgiMsg, camcontrol.h); a restart waits here for its replies to be
// taken (MsgQueueWaitReplies).
//
// SECURITY: the queue is pusher's user's alone (0600); when the web server
// runs as another user the start script names that user's group in
// MORU_WEB_GROUP and the group may use it too (0660). A request whose tag,
// or whose last sender (msg_lspid), is a running process of another user
// outside that group is not served.
//
// Replies never fill the queue: those to a requester that is gone are
// dropped at once, those nobody read within 10 s after, and replies leave
// room for a few requests, so that live requesters can always send.
//
// Threads: the main thread only (the signal path of pusher stops through the
// main loop as well).
#ifndef PUSHER_MSGQUEUE_H
#define PUSHER_MSGQUEUE_H

#include <stdint.h>

#include "net/cgimsg.h"

// A full queue (its byte limit holds about 15 whole messages) is given this
// long per request message to make room, so that a client reading its
// replies gets all 20; a client that does not read loses the rest.
#define MSGQ_REPLY_ROOM_WAIT_MS 2000

// The queue's id, created first when bCreate is set; -1 when the key cannot
// be made (the installed pusher executable is missing) or the queue cannot
// be opened (logged with its error).
int CreateMsgQueue(int bCreate);
// Creates the queue and drops what an earlier pusher left in it. 0, or -1
// when it cannot be created (pusher runs on without the channel).
int InitMsgQueue(void);
// Takes at most one waiting request message into *pMsg (its text cut to
// CGI_QUEUE_TEXT_MAX bytes and zero-terminated) and logs it: 1 with its text
// length in *pnText, which is 0 when there is nothing to serve (an empty
// text, or a message of another user's process, refused); 0 when nothing
// waited (a queue found removed is made again); -1 without a queue.
int MsgQueueTakeRequest(CgiQueueMsg *pMsg, int *pnText);
// Replies nLen bytes of pszText (at most CGI_QUEUE_TEXT_SIZE) to requester
// nTag (the request's tag, its process id). When the queue is full, replies
// to requesters that are gone or did not read make room first; then it
// waits, taking the time from *pnWaitLeftMs (shared by the replies of one
// message). A reply that finds no room is lost with a log line; a tag of 0
// or 1 (the requests' type) and a requester that is gone get none.
void MsgQueueSendReply(uint32_t nTag, const char *pszText, int nLen, int *pnWaitLeftMs);
// Reads and drops every waiting request (type 1) of queue nId without waiting.
void DrainMsgQueue(int nId);
// Removes queue nId.
void RemoveMsgQueue(int nId);
// Drains and removes the queue; nothing when none is open.
void UninitMsgQueue(void);
// Waits at most nMs until the queue holds no message (the replies sent were
// taken by their requesters). Nothing without a queue.
void MsgQueueWaitReplies(int nMs);
// The open queue's id, or -1.
int MsgQueueId(void);

#endif
