/*
 * Pairs an atomic count with a flag that only goes from 0 to 1, so two threads share it without a
 * lock.
 */
#include "server/sessionlogin.h"

#include <atomic>
#include <new>

struct SessionLogin {
    std::atomic<int> nRefs{1};
    std::atomic<int> bDone{0};
};

SessionLogin *SessionLoginCreate(void) { return new (std::nothrow) SessionLogin; }

// Relaxed is enough: the caller's own reference keeps the object alive.
void SessionLoginRetain(SessionLogin *pLogin) { pLogin->nRefs.fetch_add(1, std::memory_order_relaxed); }

void SessionLoginSetDone(SessionLogin *pLogin) { pLogin->bDone.store(1, std::memory_order_release); }

int SessionLoginDone(const SessionLogin *pLogin)
{
    return pLogin && pLogin->bDone.load(std::memory_order_acquire) ? 1 : 0;
}

void SessionLoginRelease(SessionLogin *pLogin)
{
    // fetch_sub returns the old count, so 1 means none remain.
    if (pLogin && pLogin->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete pLogin;
}
