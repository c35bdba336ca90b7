// pusher's program-wide state, below every other module of pusher: the run
// flag and the exit status, the product type and the device's address read
// at start-up, the main thread's command queue and the count of started
// programs. pusher.cpp (PusherMain, pusher.h) sets it up and runs the main
// loop on it; every other module only reads it or calls what is here.
//
// The process stops only through the run flag: a signal, a push thread that
// gives up or a restart path calls PusherStop, the main loop ends and
// PusherMain returns PusherExitStatus(). Everything here is safe from any
// thread; PusherIsRunning and PusherStop also from a signal handler (they
// touch only lock-free atomics).
#ifndef PUSHER_PUSHSTATE_H
#define PUSHER_PUSHSTATE_H

#include <stdint.h>

#include "config/cfgmodel.h"
#include "containers/easyqueue.h"

#define PUSHER_CMDQ_SLOTS 16

// Exit statuses the start script sees.
#define PUSHER_EXIT_OK 0
#define PUSHER_EXIT_SIGINT 12
#define PUSHER_EXIT_FAILURE 255 // a start-up failure, a crash

// Command ids of REQ_ITEM.
#define REQ_CMD_SERIAL 100 // serial pass-through (runs on a thread of its own)
#define REQ_CMD_CONFIG 101 // configuration text, merged on the main thread

// A request handed to the main thread through g_hCmdQ (item words: the
// command id, the REQ_ITEM pointer). Made with malloc by the producer; the
// consumer frees the text and the item with FreeReqItem.
typedef struct REQ_ITEM {
    uint32_t nCmdId;
    ProgRecord *pProg;  // the program the request came on, or NULL
    char *pszText;      // malloc'ed copy of the text, owned by the item
    uint32_t nLength;   // text bytes
    uint32_t ClientSsId; // viewer session to answer, or 0
    uint32_t nReserved;
} REQ_ITEM;

// Product type names by SensorType of VI_CHN_CFG0.
#define PUSHER_PRODUCT_TYPES 4
extern const char *const g_apszProductNames[PUSHER_PRODUCT_TYPES];

// Written once during start-up, before any other thread of pusher starts.
extern int g_nProductType;       // SensorType of VI_CHN_CFG0
extern char g_szLocalIp[16];     // the device's IPv4 text
extern EasyQueue *g_hCmdQ;       // PUSHER_CMDQ_SLOTS items; only the main thread takes

// ---------------------------------------------------------------- run flag

// 1 while pusher runs; every loop of the program reads it once per cycle.
int PusherIsRunning(void);
// Clears the run flag and sets the exit status (the first stop wins; a
// negative status counts as PUSHER_EXIT_FAILURE). Returns at once.
void PusherStop(int nExitStatus);
// The status of the first PusherStop, or PUSHER_EXIT_OK when none came.
int PusherExitStatus(void);

// ---------------------------------------------------------------- command queue

// Makes g_hCmdQ (PUSHER_CMDQ_SLOTS items; requests still in it when it is
// released are freed with it). 1, or 0 when it cannot be made.
int CmdQueueCreate(void);
// Releases g_hCmdQ and the requests left in it; producers find no queue
// afterwards. Nothing without a queue.
void CmdQueueRelease(void);
// Queues a request for the main thread: 1 queued (the item is the main
// thread's now), 0 when the queue is full or missing (the item stays the
// caller's). The free-slot test and the push are made under one lock shared
// by all producers, creation and release.
int CmdQueuePush(REQ_ITEM *pItem);
// Frees a request and its text; NULL does nothing.
void FreeReqItem(REQ_ITEM *pItem);

// ---------------------------------------------------------------- programs

// Programs whose encoders were created at start-up and whose push thread has
// not ended yet: set once by start-up, lowered by each push thread that ends.
void PusherSetStartedPrograms(int nPrograms);
int PusherStartedPrograms(void);
// A push thread has ended: lowers the started-program count.
void PusherProgramEnded(void);

#endif
