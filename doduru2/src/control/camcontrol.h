// The camera-control command set, the top of pusher's modules below
// pusher.cpp: the dispatcher of the requests the streaming server relays on a
// program's push connection (CAMCONTROL, GETCAMINFO, PUTVOICE, SLEEP, WAKE)
// and of the message queue's requests (msgqueue.h), their actions (GPIO,
// snapshots, recording, talk-back, configuration changes, restarts, update,
// time) and their answers. Nothing below includes this header.
//
// Answers: a request that came on a push connection (a program with a live
// client and a nonzero ClientSsId) is answered with one RESPOND (respond.h,
// "ClientSsId: %u\r\nForward: %d %s\r\n"): 600 done, 601 failed or refused,
// 602/603 talk-back, 652 the camera's time. Every such request is answered,
// also actions that have nothing to do yet (601) and requests that lack a
// parameter. Queue requests (ClientSsId 0) get no RESPOND: the queue reply
// carries the result instead.
//
// Threads: requests run on the RTSP client worker of their program (several
// programs at once) and on the main thread (queue requests, ProcessCgiMsg);
// "toserial" runs on a slow-command thread of its own (at most
// CAMCTL_MAX_SLOW_THREADS), and "doconfig" on the main thread through
// g_hCmdQ.
#ifndef PUSHER_CAMCONTROL_H
#define PUSHER_CAMCONTROL_H

#include <stdint.h>

#include "base/pushstate.h"
#include "config/cfgmodel.h"

#define CAMCTL_MAX_SLOW_THREADS 11
#define CAMCTL_SLOW_WAIT_MS 12000 // shutdown waits this long for slow commands
#define CAMCTL_DEFAULT_TIMEZONE 480

// The configuration file (device path) read for MAIN Timezone and FtpRoot.
// Call once before the push threads start.
void CamControlInit(const char *pszCfgPath);
// Waits at most nMs for the slow-command threads to end. 1 when none runs.
int CamControlWaitIdle(int nMs);

// The push sessions' extended-command handler (PushHooks.pfnExtCmd); nUser
// is the program record. 1 handled (every request of the set, answered as
// above), 0 not a request of the set.
int RtspExtCmdHandlerProc(uintptr_t nUser, const char *pszMsg, int nContentLen);

// Main thread: serves at most one waiting message of the message queue,
// each of its requests (at most CGI_QUEUE_MAX_REQUESTS) answered with a queue
// reply (with a merge's report lines after a configuration change). 1 served
// (or taken with nothing to serve), 0 nothing waited, -1 no queue.
int ProcessCgiMsg(void);

// Runs CamAction pszAction with pszParam (NULL: none) and the request body
// (pBody, nBodyLen; NULL for none) for viewer ClientSsId of pProg (NULL for
// queue requests). 1 done or started, 0 failed.
int doCamControl(ProgRecord *pProg, const char *pszAction, const char *pszParam, const char *pBody,
                 int nBodyLen, uint32_t ClientSsId);
// Answers GetInfoType pszType: into pszAnswer (nSize bytes, queue requests),
// or by RESPOND to ClientSsId (pszAnswer NULL). 1 or 0.
int doGetCamInfo(ProgRecord *pProg, const char *pszType, uint32_t ClientSsId, char *pszAnswer,
                 int nSize);

// A slow command (REQ_CMD_SERIAL) on a thread of its own; the item is the
// thread's then. 1 started; 0 when CAMCTL_MAX_SLOW_THREADS run or the thread
// cannot be made (the item stays the caller's).
int HandleCmdWithNewThread(REQ_ITEM *pItem);
// Slow-command threads running now.
int CamControlSlowThreads(void);

// One snapshot of pProg (it must play), or of the first playing program
// with a snapshot channel, to pszPath (NULL: a name of its own). 1 written.
int SnapFileCmd(ProgRecord *pProg, const char *pszPath);

#endif
