// Budgets per sender: each address may spend nPerPeriod tokens within
// uPeriodMs (refilled evenly, at most nPerPeriod kept). The table holds a
// fixed number of senders; a new one takes the slot of the one heard from
// longest ago, so a flood from many addresses costs no memory.
#ifndef SEARCHD_SRCLIMIT_H
#define SEARCHD_SRCLIMIT_H

#include <stdint.h>

typedef struct SrcLimit SrcLimit;

SrcLimit *SrcLimitCreate(int nSlots, int nPerPeriod, uint32_t uPeriodMs);
void SrcLimitRelease(SrcLimit *pL);
// Spends one token of uAddr at uNowMs (getTickCount()): 1 spent, 0 none left
// (then counted as dropped for that sender).
int SrcLimitTake(SrcLimit *pL, uint32_t uAddr, uint32_t uNowMs);
// How many takes were refused since the last call (all senders).
uint32_t SrcLimitDropped(SrcLimit *pL);

#endif
