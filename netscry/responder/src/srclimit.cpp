// Sender budgets (see srclimit.h).
#include "srclimit.h"

#include <stddef.h>

#include <vector>

namespace {

// Budgets are kept in whole numbers: one token is uPeriodMs units. With 4 tokens per 2000 ms, a
// full slot holds 8000 units and each millisecond adds 4, so no fraction is lost between calls.
struct Slot {
    uint32_t uAddr = 0;
    bool bUsed = false;
    uint32_t uLastMs = 0;   // last refill
    uint32_t uHeardMs = 0;  // last take
    uint64_t uTokensX = 0;  // tokens scaled by uPeriodMs
};

} // namespace

struct SrcLimit {
    std::vector<Slot> slots;
    uint64_t uMaxX = 0;
    uint32_t uPeriodMs = 1;
    uint32_t uDropped = 0;
};

SrcLimit *SrcLimitCreate(int nSlots, int nPerPeriod, uint32_t uPeriodMs)
{
    // At least one slot is needed, since SrcLimitTake relies on finding one to reuse.
    if (nSlots <= 0 || nPerPeriod <= 0 || uPeriodMs == 0)
        return nullptr;
    SrcLimit *pL = new SrcLimit;
    pL->slots.resize((size_t)nSlots);
    pL->uPeriodMs = uPeriodMs;
    pL->uMaxX = (uint64_t)nPerPeriod * uPeriodMs;
    return pL;
}

void SrcLimitRelease(SrcLimit *pL) { delete pL; }

int SrcLimitTake(SrcLimit *pL, uint32_t uAddr, uint32_t uNowMs)
{
    Slot *pSlot = nullptr, *pFree = nullptr;
    for (Slot &s : pL->slots) {
        if (s.bUsed && s.uAddr == uAddr) {
            pSlot = &s;
            break;
        }
        // An unused slot, else the sender heard from longest ago.
        if (!pFree || (pFree->bUsed && (!s.bUsed || (uint32_t)(uNowMs - s.uHeardMs) > (uint32_t)(uNowMs - pFree->uHeardMs))))
            pFree = &s;
    }
    // A new sender starts with a full budget, and whatever the slot's former sender had left is
    // lost.
    if (!pSlot) {
        pSlot = pFree;
        pSlot->bUsed = true;
        pSlot->uAddr = uAddr;
        pSlot->uLastMs = uNowMs;
        pSlot->uTokensX = pL->uMaxX;
    }
    // Each elapsed ms brings nPerPeriod / uPeriodMs tokens: nPerPeriod scaled units.
    uint64_t uElapsed = (uint32_t)(uNowMs - pSlot->uLastMs);
    pSlot->uLastMs = uNowMs;
    // With 4 per 2000 ms, 400 ms bring 1600 units, too few for a token; 100 ms later there are
    // 2000, exactly one.
    uint64_t uGain = uElapsed * (pL->uMaxX / pL->uPeriodMs);
    pSlot->uTokensX = pSlot->uTokensX + uGain > pL->uMaxX ? pL->uMaxX : pSlot->uTokensX + uGain;
    pSlot->uHeardMs = uNowMs;
    if (pSlot->uTokensX < pL->uPeriodMs) {
        pL->uDropped++;
        return 0;
    }
    pSlot->uTokensX -= pL->uPeriodMs;
    return 1;
}

// Reading the count resets it, so two callers would each see only part of the total.
uint32_t SrcLimitDropped(SrcLimit *pL)
{
    uint32_t u = pL->uDropped;
    pL->uDropped = 0;
    return u;
}
