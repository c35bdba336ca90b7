// Login damping per source address, shared by every process (see logindamp.h).
#include "auth/logindamp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sys/devpath.h"
#include "sys/process.h"

namespace {

const char kMagic[8] = {'L', 'D', 'A', 'M', 'P', '0', '0', '1'};

struct DampWaiter {
    uint32_t uTicket; // 0: free
    int32_t nPid;     // the process that waits (0: unknown)
    int64_t tSeen;    // its last ask
};

struct DampEntry {
    char szAddr[LOGINDAMP_ADDR_MAX]; // "": free slot
    int32_t nFailures;               // since the last quiet LOGINDAMP_FORGET_MS
    int32_t nPending;                // turns given whose check is not done
    int64_t tLastFail;
    int64_t tLastGo;   // the last turn given
    int64_t tNextTurn; // the earliest next turn, once damped
    int64_t tLastLog;  // 0: never
    int32_t nUnlogged; // refusals since that line
    uint32_t uNextTicket;
    DampWaiter aWaiters[LOGINDAMP_WAITERS]; // in the order they came
};

struct DampHeader {
    char szMagic[8];
    uint32_t uSlots;
    uint32_t uEntrySize;
};

struct DampTable {
    DampHeader head;
    DampEntry aEntries[LOGINDAMP_SLOTS];
};

const char *g_pszTestFile = nullptr;
long long (*g_pfnNow)(void) = nullptr;

long long NowMs()
{
    if (g_pfnNow)
        return g_pfnNow();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void Nap(long long nMs)
{
    struct timespec ts = {(time_t)(nMs / 1000), (long)(nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string TablePath()
{
    if (g_pszTestFile)
        return g_pszTestFile;
    struct stat st;
    const char *pszDir = DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
    return DevPath((std::string(pszDir) + "/" + LOGINDAMP_FILE).c_str());
}

// The table, read and written under its lock for the life of the object.
class Locked {
public:
    Locked() : m_pT(new (std::nothrow) DampTable)
    {
        if (!m_pT) {
            Complain("has no memory");
            return;
        }
        DampTable &t = *m_pT;
        const std::string strPath = TablePath();
        // SECURITY: our own regular file (no link followed), readable by us only.
        m_fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st;
        if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || !Lock()) {
            Complain("cannot be used");
            Close();
            return;
        }
        ssize_t n = pread(m_fd, &t, sizeof t, 0);
        if (n != (ssize_t)sizeof t || memcmp(t.head.szMagic, kMagic, sizeof kMagic) != 0 ||
            t.head.uSlots != LOGINDAMP_SLOTS || t.head.uEntrySize != sizeof(DampEntry)) {
            // New, or of another build, or cut short: start again.
            memset(&t, 0, sizeof t);
            memcpy(t.head.szMagic, kMagic, sizeof kMagic);
            t.head.uSlots = LOGINDAMP_SLOTS;
            t.head.uEntrySize = sizeof(DampEntry);
            if (pwrite(m_fd, &t, sizeof t, 0) != (ssize_t)sizeof t) {
                Complain("cannot be written");
                Close();
                return;
            }
        }
        for (DampEntry &e : t.aEntries)
            Sane(e);
    }
    ~Locked() { Close(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

    bool Ok() const { return m_fd >= 0; }
    DampTable &Table() { return *m_pT; }
    // Writes one entry back. false when it could not be written.
    bool Save(const DampEntry &e)
    {
        const off_t nOff = (off_t)((const char *)&e - (const char *)m_pT.get());
        if (pwrite(m_fd, &e, sizeof e, nOff) == (ssize_t)sizeof e)
            return true;
        Complain("cannot be written");
        return false;
    }

private:
    bool Lock()
    {
        const long long nEnd = NowMs() + LOGINDAMP_LOCK_WAIT_MS;
        for (;;) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (NowMs() >= nEnd)
                return false;
            Nap(1);
        }
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd); // releases the lock
        m_fd = -1;
    }
    // A writer that ended inside a write may leave a torn entry: it goes.
    static void Sane(DampEntry &e)
    {
        const bool bText = memchr(e.szAddr, 0, sizeof e.szAddr) != nullptr;
        if (!bText || e.nFailures < 0 || e.nFailures > 1000000 || e.nPending < 0 || e.nPending > 1000000 ||
            e.nUnlogged < 0)
            memset(&e, 0, sizeof e);
    }
    // A line a second at most, from one process.
    static void Complain(const char *pszWhat)
    {
        static long long s_tLast = -1000000;
        const long long t = NowMs();
        if (t - s_tLast < 1000)
            return;
        s_tLast = t;
        trace_print("LoginDamp: the table %s (%s); logins are checked undamped\n", pszWhat, strerror(errno));
    }

    std::unique_ptr<DampTable> m_pT; // 57 KB: not on a thread's stack
    int m_fd = -1;
};

void NormaliseAddr(const char *pszAddr, char *pszOut)
{
    if (!pszAddr || !*pszAddr)
        pszAddr = "?";
    if (strncmp(pszAddr, "::ffff:", 7) == 0 && strchr(pszAddr + 7, '.'))
        pszAddr += 7;
    snprintf(pszOut, LOGINDAMP_ADDR_MAX, "%s", pszAddr);
}

DampEntry *Find(DampTable &t, const char *pszAddr)
{
    for (DampEntry &e : t.aEntries)
        if (e.szAddr[0] && strcmp(e.szAddr, pszAddr) == 0)
            return &e;
    return nullptr;
}

bool HasWaiters(const DampEntry &e)
{
    for (const DampWaiter &w : e.aWaiters)
        if (w.uTicket)
            return true;
    return false;
}

// Whether the process of a waiter has ended (killed, say, while it waited).
bool WaiterGone(const DampWaiter &w)
{
    return w.nPid > 0 && w.nPid != (int32_t)getpid() && kill((pid_t)w.nPid, 0) < 0 && errno == ESRCH;
}

// Forgets what has run out: failures after a quiet spell, checks that never
// ended, waiters that stopped asking or whose process ended.
void Decay(DampEntry &e, long long tNow)
{
    if (e.nFailures && tNow - e.tLastFail >= LOGINDAMP_FORGET_MS)
        e.nFailures = 0;
    if (e.nPending && tNow - e.tLastGo >= LOGINDAMP_PENDING_MS)
        e.nPending = 0;
    int j = 0;
    for (int i = 0; i < LOGINDAMP_WAITERS; i++)
        if (e.aWaiters[i].uTicket && tNow - e.aWaiters[i].tSeen < LOGINDAMP_WAITER_STALE_MS &&
            !WaiterGone(e.aWaiters[i]))
            e.aWaiters[j++] = e.aWaiters[i];
    for (; j < LOGINDAMP_WAITERS; j++)
        e.aWaiters[j] = DampWaiter();
}

bool Idle(DampEntry &e, long long tNow)
{
    Decay(e, tNow);
    return !e.nFailures && !e.nPending && !HasWaiters(e);
}

// The entry of an address, made when missing: a free or idle slot, else the
// one that failed least recently.
DampEntry *FindOrAdd(DampTable &t, const char *pszAddr, long long tNow)
{
    DampEntry *pFound = Find(t, pszAddr);
    if (pFound)
        return pFound;
    DampEntry *pVictim = nullptr;
    for (DampEntry &e : t.aEntries) {
        if (!e.szAddr[0] || Idle(e, tNow)) {
            pVictim = &e;
            break;
        }
        if (!pVictim || e.tLastFail < pVictim->tLastFail)
            pVictim = &e;
    }
    memset(pVictim, 0, sizeof *pVictim);
    snprintf(pVictim->szAddr, sizeof pVictim->szAddr, "%s", pszAddr);
    return pVictim;
}

int WaiterIndex(const DampEntry &e, unsigned int uTicket)
{
    if (!uTicket)
        return -1;
    for (int i = 0; i < LOGINDAMP_WAITERS; i++)
        if (e.aWaiters[i].uTicket == uTicket)
            return i;
    return -1;
}

void DropWaiter(DampEntry &e, unsigned int uTicket)
{
    int i = WaiterIndex(e, uTicket);
    if (i < 0)
        return;
    for (; i + 1 < LOGINDAMP_WAITERS; i++)
        e.aWaiters[i] = e.aWaiters[i + 1];
    e.aWaiters[LOGINDAMP_WAITERS - 1] = DampWaiter();
}

// The turn is given: counted as a failure until its check is done.
void Give(DampEntry &e, LoginDampTurn *pTurn, long long tNow)
{
    DropWaiter(e, pTurn->uTicket);
    pTurn->uTicket = 0;
    e.nPending++;
    e.tLastGo = tNow;
    const int nDelay = LoginDampDelayMs(e.nFailures + e.nPending);
    if (nDelay && e.tNextTurn < tNow + nDelay)
        e.tNextTurn = tNow + nDelay;
    pTurn->bCounted = 1;
}

// Counts a refusal for the log; the line falls to a face that logs (pNote).
void Refused(DampEntry &e, long long tNow, LoginDampNote *pNote)
{
    e.nUnlogged++;
    LoginDampNote n = {0, 0, e.nFailures, LoginDampDelayMs(e.nFailures + e.nPending)};
    if (pNote && (!e.tLastLog || tNow - e.tLastLog >= LOGINDAMP_LOG_PERIOD_MS)) {
        n.bLog = 1;
        n.nRefused = e.nUnlogged;
        e.nUnlogged = 0;
        e.tLastLog = tNow ? tNow : 1;
    }
    if (pNote)
        *pNote = n;
}

void Failed(DampEntry &e, long long tNow, LoginDampNote *pNote)
{
    e.nFailures++;
    e.tLastFail = tNow;
    const int nDelay = LoginDampDelayMs(e.nFailures + e.nPending);
    if (nDelay && e.tNextTurn < tNow + nDelay)
        e.tNextTurn = tNow + nDelay;
    Refused(e, tNow, pNote);
}

} // namespace

int LoginDampDelayMs(int nCounted)
{
    if (nCounted < LOGINDAMP_FREE)
        return 0;
    long long n = LOGINDAMP_DELAY_FIRST_MS;
    for (int i = LOGINDAMP_FREE; i < nCounted && n < LOGINDAMP_DELAY_MAX_MS; i++)
        n *= 2;
    return (int)(n < LOGINDAMP_DELAY_MAX_MS ? n : LOGINDAMP_DELAY_MAX_MS);
}

void LoginDampBegin(LoginDampTurn *pTurn, const char *pszAddr)
{
    memset(pTurn, 0, sizeof *pTurn);
    NormaliseAddr(pszAddr, pTurn->szAddr);
}

int LoginDampAsk(LoginDampTurn *pTurn, LoginDampNote *pNote)
{
    if (pNote)
        memset(pNote, 0, sizeof *pNote);
    const long long tNow = NowMs();
    if (!pTurn->nFirstMs)
        pTurn->nFirstMs = tNow ? tNow : 1;
    Locked lk;
    if (!lk.Ok())
        return LOGINDAMP_GO; // uncounted: the damping never locks anyone out
    DampEntry *e = FindOrAdd(lk.Table(), pTurn->szAddr, tNow);
    Decay(*e, tNow);
    if (e->nFailures + e->nPending < LOGINDAMP_FREE) {
        Give(*e, pTurn, tNow);
        if (!lk.Save(*e))
            pTurn->bCounted = 0;
        return LOGINDAMP_GO;
    }
    if (tNow - pTurn->nFirstMs >= LOGINDAMP_HOLD_MAX_MS) {
        DropWaiter(*e, pTurn->uTicket);
        pTurn->uTicket = 0;
        Refused(*e, tNow, pNote);
        lk.Save(*e);
        return LOGINDAMP_REFUSE;
    }
    int i = WaiterIndex(*e, pTurn->uTicket);
    if (i < 0) {
        pTurn->uTicket = 0;
        for (int k = 0; k < LOGINDAMP_WAITERS && i < 0; k++) {
            if (e->aWaiters[k].uTicket)
                continue;
            if (++e->uNextTicket == 0)
                ++e->uNextTicket;
            e->aWaiters[k].uTicket = e->uNextTicket;
            e->aWaiters[k].nPid = (int32_t)getpid();
            pTurn->uTicket = e->uNextTicket;
            i = k;
        }
    }
    if (i < 0) {
        // SECURITY: no place in the queue: each waiting attempt holds a
        // connection (and a process, for a CGI request) that the address
        // must not multiply.
        Refused(*e, tNow, pNote);
        lk.Save(*e);
        return LOGINDAMP_REFUSE;
    }
    e->aWaiters[i].tSeen = tNow;
    if (i == 0 && tNow >= e->tNextTurn) {
        Give(*e, pTurn, tNow);
        if (!lk.Save(*e))
            pTurn->bCounted = 0;
        return LOGINDAMP_GO;
    }
    lk.Save(*e);
    // The first waiter sleeps until the turn; the others ask again now and
    // then, to keep their places. None sleeps past the hold.
    long long nWait = i == 0 ? e->tNextTurn - tNow : LOGINDAMP_POLL_MS;
    if (nWait > LOGINDAMP_POLL_MS)
        nWait = LOGINDAMP_POLL_MS;
    const long long nHoldLeft = pTurn->nFirstMs + LOGINDAMP_HOLD_MAX_MS - tNow;
    if (nWait > nHoldLeft)
        nWait = nHoldLeft;
    return nWait < 1 ? 1 : (int)nWait;
}

int LoginDampWait(LoginDampTurn *pTurn, LoginDampNote *pNote)
{
    for (;;) {
        const int r = LoginDampAsk(pTurn, pNote);
        if (r == LOGINDAMP_GO)
            return 1;
        if (r == LOGINDAMP_REFUSE)
            return 0;
        Nap(r);
    }
}

void LoginDampDone(LoginDampTurn *pTurn, int bPassed, LoginDampNote *pNote)
{
    if (pNote)
        memset(pNote, 0, sizeof *pNote);
    if (!pTurn->bCounted)
        return;
    pTurn->bCounted = 0;
    const long long tNow = NowMs();
    Locked lk;
    if (!lk.Ok())
        return;
    DampEntry *e = bPassed ? Find(lk.Table(), pTurn->szAddr) : FindOrAdd(lk.Table(), pTurn->szAddr, tNow);
    if (!e)
        return;
    Decay(*e, tNow);
    if (e->nPending > 0)
        e->nPending--;
    if (!bPassed)
        Failed(*e, tNow, pNote);
    lk.Save(*e);
}

void LoginDampFailed(const char *pszAddr, LoginDampNote *pNote)
{
    if (pNote)
        memset(pNote, 0, sizeof *pNote);
    char szAddr[LOGINDAMP_ADDR_MAX];
    NormaliseAddr(pszAddr, szAddr);
    const long long tNow = NowMs();
    Locked lk;
    if (!lk.Ok())
        return;
    DampEntry *e = FindOrAdd(lk.Table(), szAddr, tNow);
    Decay(*e, tNow);
    Failed(*e, tNow, pNote);
    lk.Save(*e);
}

void LoginDampCancel(LoginDampTurn *pTurn)
{
    if (!pTurn->uTicket && !pTurn->bCounted)
        return;
    Locked lk;
    DampEntry *e = lk.Ok() ? Find(lk.Table(), pTurn->szAddr) : nullptr;
    if (e) {
        DropWaiter(*e, pTurn->uTicket);
        if (pTurn->bCounted && e->nPending > 0)
            e->nPending--;
        lk.Save(*e);
    }
    pTurn->uTicket = 0;
    pTurn->bCounted = 0;
}

int LoginDampFailures(const char *pszAddr)
{
    char szAddr[LOGINDAMP_ADDR_MAX];
    NormaliseAddr(pszAddr, szAddr);
    Locked lk;
    if (!lk.Ok())
        return -1;
    DampEntry *e = Find(lk.Table(), szAddr);
    if (!e)
        return 0;
    Decay(*e, NowMs());
    return e->nFailures;
}

void LoginDampTestHooks(const char *pszHostFile, long long (*pfnNowMs)(void))
{
    g_pszTestFile = pszHostFile;
    g_pfnNow = pfnNowMs;
}
