// The message queue that the web pages and the streaming server use to send
// camera-control requests to pusher; served by the main loop.
#ifndef PUSHER_MSGQUEUE_H
#define PUSHER_MSGQUEUE_H

// Creates the queue and drops what an earlier pusher left in it. 0, or -1
// when it cannot be created (pusher runs on without the channel).
int InitMsgQueue(void);
// Serves at most one waiting message: 1 served, 0 nothing waited, -1 no queue.
int ProcessCgiMsg(void);
// Drains and removes the queue; nothing when none is open.
void UninitMsgQueue(void);

#endif
