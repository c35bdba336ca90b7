// pusher's start-up, main loop and shutdown, and the program-wide state the
// other modules read: the run flag, the started-program count, the product
// type, the main thread's command queue and the device's address.
//
// The process stops only through the run flag: a signal, a push thread that
// gives up or a restart path calls PusherStop, the main loop ends, waits for
// the push threads (at most PUSHER_THREAD_WAIT_MS) and tears everything down
// in order, then PusherMain returns the exit status. Nothing but the signal
// handler's crash path ends the process from another place.
#ifndef PUSHER_PUSHER_H
#define PUSHER_PUSHER_H

#include <stdint.h>

#include "cfgmodel.h"
#include "easyqueue.h"

#define PUSHER_NAME "doduru2"
#define PUSHER_VERSION "2.3.1.2"
#define PUSHER_DEFAULT_CFG "radazed.cfg"

#define PUSHER_CMDQ_SLOTS 16
#define PUSHER_LOOP_MS 50             // one main-loop cycle
#define PUSHER_UPNP_REFRESH_S 180     // router mappings are refreshed this often
#define PUSHER_IR_POLL_CYCLES 20      // the IR input is polled after more cycles than this
#define PUSHER_THREAD_GAP_MS 1500     // between the starts of two push threads
#define PUSHER_THREAD_WAIT_MS 5000    // shutdown waits this long for the push threads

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

// The program: 0 after an orderly stop (or the status given to PusherStop),
// PUSHER_EXIT_SIGINT after SIGINT or SIGTERM, PUSHER_EXIT_FAILURE after a start-up
// failure. "-v" alone prints the banner and gives 0.
int PusherMain(int argc, char *argv[]);

// 1 while pusher runs; every loop of the program reads it once per cycle.
int PusherIsRunning(void);
// Clears the run flag and sets the exit status (the first stop wins). Safe
// from any thread; returns at once.
void PusherStop(int nExitStatus);

// Queues a request for the main thread: 1 queued (the item is the main
// thread's now), 0 when the queue is full or missing (the item stays the
// caller's). The free-slot test and the push are made under one lock shared
// by all producers.
int CmdQueuePush(REQ_ITEM *pItem);
// Frees a request and its text; NULL does nothing.
void FreeReqItem(REQ_ITEM *pItem);

// Programs whose encoders were created at start-up and whose push thread has
// not ended yet.
int PusherStartedPrograms(void);
// A push thread has ended: lowers the started-program count.
void PusherProgramEnded(void);
// 1 when the push thread of program slot nIndex was created.
int PusherProgramThreadCreated(int nIndex);

#endif
