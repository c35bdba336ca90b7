// Layout of the SysV message queue between pusher (owner) and its clients
// (CGI pages, rivo.exe, searchd). One definition for both sides.
#ifndef MORU_CGIMSG_H
#define MORU_CGIMSG_H

#include <stdint.h>

// Key: DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID), so every program of one
// device tree meets the same queue and two trees never do.
#define CGI_QUEUE_KEY_PATH "/opt/app/bin/pusher"
#define CGI_QUEUE_PROJ_ID 'a'
#define CGI_QUEUE_MODE 0600          // pusher's user only (the pages run as it)
#define CGI_QUEUE_MODE_GROUP 0660    // and the web server's group, when it runs as another user
#define CGI_QUEUE_REQUEST_TYPE 1L    // requests; replies carry the requester's pid
#define CGI_QUEUE_TEXT_SIZE 1028
#define CGI_QUEUE_TEXT_MAX 1023      // characters a reader takes of a text
#define CGI_QUEUE_MAX_REQUESTS 20    // request texts served from one message

struct CgiQueueMsg {
    long mtype;                      // native long on both sides
    uint32_t tag;                    // sender's process id
    char text[CGI_QUEUE_TEXT_SIZE];  // zero-terminated
};

// msgsnd/msgrcv size: everything after mtype.
#define CGI_QUEUE_MSG_SIZE (sizeof(uint32_t) + CGI_QUEUE_TEXT_SIZE)
static_assert(CGI_QUEUE_MSG_SIZE == 1032, "queue message size");

#endif
