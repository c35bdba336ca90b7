// The message queue that the web pages and the streaming server use to send
// camera-control requests to pusher; served by the main loop. Layout and
// key: cgimsg.h (shared with the clients). pusher makes the queue anew
// (whatever an earlier pusher or another user left under the key is
// removed), answers each request with a reply typed with the requester's
// process id and removes the queue when it ends.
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

// The queue's id, created first when bCreate is set; -1 when the key cannot
// be made (the installed pusher executable is missing) or the queue cannot
// be opened (logged with its error).
int CreateMsgQueue(int bCreate);
// Creates the queue and drops what an earlier pusher left in it. 0, or -1
// when it cannot be created (pusher runs on without the channel).
int InitMsgQueue(void);
// Serves at most one waiting message: 1 served, 0 nothing waited, -1 no queue.
int ProcessCgiMsg(void);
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
