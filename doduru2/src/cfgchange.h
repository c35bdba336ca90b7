// Changes files: merging a configuration change and the restarts it needs.
#ifndef PUSHER_CFGCHANGE_H
#define PUSHER_CFGCHANGE_H

#include "cfgmodel.h"

// Merges a changes text (nLength > 0) or the changes file named by pszText
// (nLength 0) into the configuration; bAutoRestart restarts what the change
// needs. pProg and ClientSsId say whom to answer (pProg may be NULL). 1 when
// merged, 0 when not.
int doConfig(ProgRecord *pProg, const char *pszText, int nLength, int bAutoRestart,
             unsigned int ClientSsId);

#endif
