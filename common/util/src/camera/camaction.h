// Camera-control action names and the account level each one needs: one
// table for the device's web pages, rivo.exe and pusher, so that a name means
// the same action, at the same level, on every road to pusher.
//
// Name rule: blanks and tabs around a name are no part of it ("reboot " and
// " reboot" are reboot); anything else is compared exactly, case included
// ("Reboot" and "reboot\v" are no action of the set). Every side looks a name
// up here and passes on the table's spelling, never the text it was given.
//
// Levels are those of the accounts: 0 the super user, 1 operators, 2 viewers.
// An action may be asked for by an account whose level is at most the
// action's. Names outside the table need CAMACTION_LEVEL_OPERATOR (pusher
// answers them as unknown).
#ifndef MORU_CAMACTION_H
#define MORU_CAMACTION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAMACTION_LEVEL_SUPER 0
#define CAMACTION_LEVEL_OPERATOR 1

typedef struct CamActionDef {
    const char *pszName; // the action's name, as pusher dispatches it
    int nLevel;          // CAMACTION_LEVEL_*: the highest account level allowed
    int bNamesFile;      // its parameter names a changes file or a firmware image
} CamActionDef;

// The action pszName names (nLen bytes, no NUL needed), or NULL for a name
// outside the set (and for NULL).
const CamActionDef *CamActionFindN(const char *pszName, size_t nLen);
// The same for a NUL-terminated name.
const CamActionDef *CamActionFind(const char *pszName);
// The highest account level that may ask for pszName: its row's level, or
// CAMACTION_LEVEL_OPERATOR for a name outside the set.
int CamActionLevel(const char *pszName);
// Every row, in table order; *pnCount gets their number.
const CamActionDef *CamActionTable(int *pnCount);

#ifdef __cplusplus
}
#endif

#endif
