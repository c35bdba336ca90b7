// pusher's program-wide state (see pushstate.h).
#include "base/pushstate.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

// Holds the run flag, exit status, program count and command queue that pusher's threads share.
// The first three are atomics; the queue is made, filled and released under one mutex. A request
// stays its producer's until CmdQueuePush succeeds; after that the consumer, or the cleaner at
// release, frees it.
const char *const g_apszProductNames[PUSHER_PRODUCT_TYPES] = {"CCD-5150", "CMOS-QOND",
                                                              "CMOS-9D131", "CCD-2815"};
int g_nProductType;
char g_szLocalIp[16];
EasyQueue *g_hCmdQ;

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes these");

std::atomic<int> s_bRun{1};
std::atomic<int> s_nExitStatus{-1}; // -1 until the first stop sets it
std::atomic<int> s_nStartedProgs{0};

std::mutex s_mtxCmdQ; // every producer of g_hCmdQ

// The pointer that CmdQueuePush stores after the command id arrives here as p2.
int CmdQCleaner(uintptr_t, uintptr_t, uintptr_t p2, uintptr_t)
{
    FreeReqItem((REQ_ITEM *)p2);
    return 0;
}

} // namespace

int PusherIsRunning(void) { return s_bRun.load(); }

void PusherStop(int nExitStatus)
{
    int nNone = -1;
    // The swap succeeds only while the status is still -1. A negative status has to be mapped, or
    // the slot would still look unset and a later stop could replace it. Storing it before the
    // flag is cleared means that a thread which sees the stop also finds its status.
    s_nExitStatus.compare_exchange_strong(nNone, nExitStatus < 0 ? PUSHER_EXIT_FAILURE
                                                                 : nExitStatus);
    s_bRun.store(0);
}

int PusherExitStatus(void)
{
    const int n = s_nExitStatus.load();
    return n < 0 ? PUSHER_EXIT_OK : n;
}

int CmdQueueCreate(void)
{
    std::lock_guard<std::mutex> lk(s_mtxCmdQ);
    g_hCmdQ = EasyQueueCreate(PUSHER_CMDQ_SLOTS);
    if (g_hCmdQ)
        EasyQueueSetCleaner(g_hCmdQ, CmdQCleaner, 0);
    return g_hCmdQ ? 1 : 0;
}

void CmdQueueRelease(void)
{
    std::lock_guard<std::mutex> lk(s_mtxCmdQ);
    EasyQueueRelease(g_hCmdQ); // the cleaner frees the requests left
    g_hCmdQ = NULL;
}

int CmdQueuePush(REQ_ITEM *pItem)
{
    if (!pItem)
        return 0;
    std::lock_guard<std::mutex> lk(s_mtxCmdQ);
    if (!g_hCmdQ || EasyQueueGetFree(g_hCmdQ) <= 0)
        return 0;
    return EasyQueuePush(g_hCmdQ, pItem->nCmdId, (uintptr_t)pItem, 0);
}

void FreeReqItem(REQ_ITEM *pItem)
{
    if (!pItem)
        return;
    free(pItem->pszText);
    free(pItem);
}

void PusherSetStartedPrograms(int nPrograms) { s_nStartedProgs.store(nPrograms); }

int PusherStartedPrograms(void) { return s_nStartedProgs.load(); }

void PusherProgramEnded(void) { s_nStartedProgs.fetch_sub(1); }
