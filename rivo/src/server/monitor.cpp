/*
 * Turns epoll events into calls of one callback, and drops reports meant for a descriptor that has
 * since been removed or reused. Register gives the descriptor a new generation, kept in pGen and
 * packed into the epoll data word; Deliver compares the two before each call, and MonitorRemove
 * sets the entry to 0. Events are collected by the monitor's own thread or, with
 * MONITOR_NO_THREAD, by the caller in MonitorWait, which MonitorWake can interrupt.
 */
#include "server/monitor.h"

#include "base/rivolog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// epoll data word: descriptor in the low 32 bits, a listener bit, and the
// generation above it.
const uint64_t LISTEN_BIT = 1ull << 32;
// Descriptor 5 with generation 3 packs to 0x600000005, and as a listener to 0x700000005. The 31
// bits of GEN_MASK exactly fill the word above bit 32.
const int GEN_SHIFT = 33;
const unsigned int GEN_MASK = 0x7fffffffu;

[[noreturn]] void MonitorBroken(const char *pszCheck, const char *pszFunc)
{
    fprintf(stderr, "%s: broken invariant: %s\n", pszFunc, pszCheck);
    fflush(stderr);
    abort();
}

#define MONITOR_CHECK(cond, text)          \
    do {                                   \
        if (!(cond))                       \
            MonitorBroken(text, __func__); \
    } while (0)

// Gives 0 for a descriptor outside the table, the same as for an unregistered one; no registration
// has generation 0.
unsigned int LoadGen(const Monitor *pMonitor, int fd)
{
    if (fd < 0 || fd >= pMonitor->nMaxFd)
        return 0;
    return __atomic_load_n(&pMonitor->pGen[fd], __ATOMIC_ACQUIRE);
}

// A new generation for fd, stored before the registration is made so that
// its first event already finds it current. Gives the previous one back.
unsigned int NewGen(Monitor *pMonitor, int fd, unsigned int *puOld)
{
    unsigned int uGen;
    // 0 marks an unregistered descriptor, so the value is skipped when the masked counter wraps
    // round to it.
    do {
        uGen = __atomic_add_fetch(&pMonitor->uNextGen, 1u, __ATOMIC_RELAXED) & GEN_MASK;
    } while (uGen == 0);
    *puOld = __atomic_exchange_n(&pMonitor->pGen[fd], uGen, __ATOMIC_ACQ_REL);
    return uGen;
}

int Register(Monitor *pMonitor, int fd, uint32_t uEvents, bool bListen)
{
    if (fd < 0 || fd >= pMonitor->nMaxFd || pMonitor->nEpoll < 0)
        return 0;
    unsigned int uOld;
    unsigned int uGen = NewGen(pMonitor, fd, &uOld);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = uEvents;
    ev.data.u64 = (uint64_t)(uint32_t)fd | (bListen ? LISTEN_BIT : 0) | ((uint64_t)uGen << GEN_SHIFT);
    if (epoll_ctl(pMonitor->nEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Leave an existing registration of fd as it was.
        __atomic_store_n(&pMonitor->pGen[fd], uOld, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

void Deliver(Monitor *pMonitor, int fd, unsigned int uGen, int nEvent)
{
    // Re-checked before every call: another thread may have removed the
    // socket while an earlier report of this batch was delivered.
    if (LoadGen(pMonitor, fd) != uGen)
        return;
    // The generation goes along so that the receiver can ask MonitorCheck later whether the report
    // still holds.
    pMonitor->pfnProc(pMonitor->uUser, fd, nEvent, uGen);
}

// The reports of one event, in the documented order.
void Dispatch(Monitor *pMonitor, const struct epoll_event &ev)
{
    uint64_t uData = ev.data.u64;
    int fd = (int)(uint32_t)uData;
    unsigned int uGen = (unsigned int)(uData >> GEN_SHIFT) & GEN_MASK;
    uint32_t uEv = ev.events;
    if (uData & LISTEN_BIT) {
        Deliver(pMonitor, fd, uGen, MONITOR_ACCEPT);
        return;
    }
    // Read comes before close, so input that arrived together with a hang-up is offered first.
    if (uEv & EPOLLIN)
        Deliver(pMonitor, fd, uGen, MONITOR_READ);
    if (uEv & EPOLLOUT)
        Deliver(pMonitor, fd, uGen, MONITOR_WRITE);
    // The callbacks above may have removed the socket; checking here as well keeps the log line
    // from appearing for it.
    if ((uEv & (EPOLLERR | EPOLLHUP)) && LoadGen(pMonitor, fd) == uGen) {
        LogPrintf("Monitor: socket(0x%x) EPOLLERR|EPOLLHUP!\r\n", fd);
        Deliver(pMonitor, fd, uGen, MONITOR_CLOSE);
    }
}

void MonitorEntry(ThreadRecord *pThread)
{
    Monitor *pMonitor = reinterpret_cast<Monitor *>(pThread->uArg);
    LogPrintf("MonitorEntry(tid=0x%x) begin...\r\n", (unsigned)gettid());
    struct epoll_event aEvents[MONITOR_MAX_EVENTS];
    while (!ThreadIsExiting(pThread)) {
        // The timeout bounds how long an exit request goes unnoticed while no socket reports. A
        // failed wait gives -1, which skips the loop below and tries again.
        int n = epoll_wait(pMonitor->nEpoll, aEvents, MONITOR_MAX_EVENTS, MONITOR_WAIT_MS);
        for (int i = 0; i < n; ++i)
            Dispatch(pMonitor, aEvents[i]);
    }
}

// Sizes the generation table from the soft descriptor limit, kept within 1024 to 1048576: a limit
// of 256 gives 1024. An unlimited or unreadable limit also gives 1024. Register refuses
// descriptors at or above this size, and raising the limit later does not enlarge the table.
int FdLimit()
{
    struct rlimit rl;
    rlim_t n = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        n = rl.rlim_cur;
    if (n < 1024)
        n = 1024;
    if (n > (1u << 20))
        n = 1u << 20;
    return (int)n;
}

} // namespace

int MonitorCreate(Monitor *pMonitor, MonitorEventProc pfnProc, uintptr_t uUser)
{
    return MonitorCreateEx(pMonitor, pfnProc, uUser, 0);
}

int MonitorCreateEx(Monitor *pMonitor, MonitorEventProc pfnProc, uintptr_t uUser, int nFlags)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    MONITOR_CHECK(pfnProc, "pfnProc");
    memset(pMonitor, 0, sizeof *pMonitor);
    // Set before anything can fail, because MonitorDestroy returns early without it and the fail
    // path would then release nothing. The -1 values below keep that cleanup from closing
    // descriptor 0.
    pMonitor->nReady = 1;
    pMonitor->nEpoll = -1;
    pMonitor->nWakeFd = -1;
    for (int &fd : pMonitor->aListen)
        fd = -1;
    pMonitor->pfnProc = pfnProc;
    pMonitor->uUser = uUser;
    pMonitor->nMaxFd = FdLimit();
    pMonitor->pGen = static_cast<unsigned int *>(calloc((size_t)pMonitor->nMaxFd, sizeof(unsigned int)));
    if (!pMonitor->pGen)
        goto fail;
    pMonitor->nEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (pMonitor->nEpoll < 0)
        goto fail;
    if (nFlags & MONITOR_NO_THREAD) {
        pMonitor->nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pMonitor->nWakeFd < 0)
            goto fail;
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN; // level-triggered: MonitorWait reads it empty
        ev.data.u64 = (uint64_t)(uint32_t)pMonitor->nWakeFd; // generation 0: no socket's
        if (epoll_ctl(pMonitor->nEpoll, EPOLL_CTL_ADD, pMonitor->nWakeFd, &ev) != 0)
            goto fail;
        return 1;
    }
    if (!ThreadCreate(&pMonitor->thread, MonitorEntry, reinterpret_cast<uintptr_t>(pMonitor)))
        goto fail;
    // Set only once the thread exists, so that MonitorStop never cancels one that was not started.
    pMonitor->bThread = 1;
    return 1;

fail:
    MonitorDestroy(pMonitor);
    return 0;
}

// Without a thread this only sets the flag MonitorWait looks at; it does not interrupt a wait in
// progress, which takes MonitorWake.
int MonitorStop(Monitor *pMonitor)
{
    if (!pMonitor || !pMonitor->nReady)
        return 1;
    __atomic_store_n(&pMonitor->bStopped, 1, __ATOMIC_RELEASE);
    if (!pMonitor->bThread)
        return 1;
    return ThreadCancel(&pMonitor->thread);
}

// Returns the number of socket events dispatched, not of callbacks: one event that is both
// readable and writable counts once, and a stale one counts too. A negative nMs polls instead of
// waiting forever as epoll_wait would.
int MonitorWait(Monitor *pMonitor, int nMs)
{
    MONITOR_CHECK(pMonitor && pMonitor->nWakeFd >= 0, "pMonitor && MONITOR_NO_THREAD");
    struct epoll_event aEvents[MONITOR_MAX_EVENTS];
    int n = epoll_wait(pMonitor->nEpoll, aEvents, MONITOR_MAX_EVENTS, nMs < 0 ? 0 : nMs);
    int nReports = 0;
    for (int i = 0; i < n; ++i) {
        if (aEvents[i].data.u64 == (uint64_t)(uint32_t)pMonitor->nWakeFd) {
            uint64_t uCount;
            // Reads until the non-blocking descriptor has nothing left; otherwise the
            // level-triggered event would end every later wait at once.
            while (read(pMonitor->nWakeFd, &uCount, sizeof uCount) == (ssize_t)sizeof uCount) {
            }
            continue;
        }
        // Skips the event rather than leaving the loop, so a wake-up later in the batch is still
        // read empty.
        if (__atomic_load_n(&pMonitor->bStopped, __ATOMIC_ACQUIRE))
            continue;
        Dispatch(pMonitor, aEvents[i]);
        nReports++;
    }
    return nReports;
}

// Several wakes before the next MonitorWait add up in the counter and end just one wait.
void MonitorWake(Monitor *pMonitor)
{
    MONITOR_CHECK(pMonitor && pMonitor->nWakeFd >= 0, "pMonitor && MONITOR_NO_THREAD");
    uint64_t uOne = 1;
    // A full counter (never in practice) still wakes: it stays readable.
    if (write(pMonitor->nWakeFd, &uOne, sizeof uOne) < 0 && errno != EAGAIN)
        LogPrintf("MonitorWake(): write failed (errcode=%d)\r\n", errno);
}

int MonitorDestroy(Monitor *pMonitor)
{
    if (!pMonitor || !pMonitor->nReady)
        return 1;
    // If the thread cannot be stopped nothing is released, since it may still be using the epoll
    // descriptor and the generation table.
    if (!MonitorStop(pMonitor))
        return 0;
    // Closes the listeners still listed; sockets given to MonitorAdd remain their owner's to
    // close.
    for (int &fd : pMonitor->aListen) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (pMonitor->nWakeFd >= 0)
        close(pMonitor->nWakeFd);
    pMonitor->nWakeFd = -1;
    if (pMonitor->nEpoll >= 0)
        close(pMonitor->nEpoll);
    pMonitor->nEpoll = -1;
    free(pMonitor->pGen);
    pMonitor->pGen = nullptr;
    pMonitor->nMaxFd = 0;
    pMonitor->nReady = 0;
    return 1;
}

// A refused listener is not counted and stays open, so unlike after MonitorAdd the caller must not
// call MonitorRemove for it. Slots are handed out in order and not reused after a removal.
int MonitorAddListen(Monitor *pMonitor, int nSocket)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    if (pMonitor->nListen >= MONITOR_MAX_LISTEN)
        return 0;
    // Listed before it can report: the first connection may be accepted and
    // removed on the scheduler's thread before Register returns.
    int &nSlot = pMonitor->aListen[pMonitor->nListen];
    __atomic_store_n(&nSlot, nSocket, __ATOMIC_RELEASE);
    if (!Register(pMonitor, nSocket, EPOLLET | EPOLLIN, true)) {
        __atomic_store_n(&nSlot, -1, __ATOMIC_RELEASE);
        return 0;
    }
    pMonitor->nListen++;
    __atomic_add_fetch(&pMonitor->nCount, 1, __ATOMIC_RELAXED);
    return 1;
}

int MonitorAdd(Monitor *pMonitor, int nSocket, int nInterest)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    // Counted even when refused: the caller removes every socket it added.
    __atomic_add_fetch(&pMonitor->nCount, 1, __ATOMIC_RELAXED);
    // Edge-triggered: readiness is reported when it changes, so the receiver has to read or write
    // until EAGAIN or it may hear nothing more.
    uint32_t uEvents = EPOLLET | EPOLLERR | EPOLLHUP;
    if (nInterest & (MONITOR_READ | MONITOR_ACCEPT))
        uEvents |= EPOLLIN;
    // A finished connect therefore arrives as MONITOR_WRITE, and MONITOR_ACCEPT interest given
    // here arrives as MONITOR_READ.
    if (nInterest & (MONITOR_WRITE | MONITOR_CONNECT))
        uEvents |= EPOLLOUT;
    return Register(pMonitor, nSocket, uEvents, false);
}

// Call it before closing the socket: once closed, the number may already belong to a new
// descriptor, whose registration would be removed instead.
void MonitorRemove(Monitor *pMonitor, int nSocket)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    __atomic_sub_fetch(&pMonitor->nCount, 1, __ATOMIC_RELAXED);
    if (nSocket < 0 || nSocket >= pMonitor->nMaxFd)
        return;
    // A listener removed here is closed by its owner, not by MonitorDestroy.
    for (int &fd : pMonitor->aListen) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
        int nExpected = nSocket;
        __atomic_compare_exchange_n(&fd, &nExpected, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    // Stale first: an event already taken from epoll is dropped from now on.
    __atomic_store_n(&pMonitor->pGen[nSocket], 0u, __ATOMIC_RELEASE);
    if (pMonitor->nEpoll >= 0)
        epoll_ctl(pMonitor->nEpoll, EPOLL_CTL_DEL, nSocket, nullptr);
}

int MonitorCheck(const Monitor *pMonitor, int nSocket, unsigned int uGen)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    // Generation 0 is refused outright, as it would otherwise match every removed or out-of-range
    // descriptor.
    return uGen != 0 && LoadGen(pMonitor, nSocket) == uGen;
}

int MonitorCount(const Monitor *pMonitor)
{
    MONITOR_CHECK(pMonitor, "pMonitor");
    return __atomic_load_n(&pMonitor->nCount, __ATOMIC_RELAXED);
}
