// Camera-control action names and levels (see camaction.h).
#include "camera/camaction.h"

#include <string.h>

namespace {

// SECURITY: every action that changes the configuration, installs firmware,
// resets, reboots or restarts is the super user's.
const CamActionDef kActions[] = {
    {"doconfig", CAMACTION_LEVEL_SUPER, 0},
    {"cfgauto", CAMACTION_LEVEL_SUPER, 1},
    {"cfgfile", CAMACTION_LEVEL_SUPER, 1},
    {"checkupdate", CAMACTION_LEVEL_SUPER, 0},
    {"doupdate", CAMACTION_LEVEL_SUPER, 1},
    {"reset", CAMACTION_LEVEL_SUPER, 0},
    {"restore", CAMACTION_LEVEL_SUPER, 0},
    {"reboot", CAMACTION_LEVEL_SUPER, 0},
    {"restart", CAMACTION_LEVEL_SUPER, 0},
    {"toserial", CAMACTION_LEVEL_OPERATOR, 0},
    {"setiostate", CAMACTION_LEVEL_OPERATOR, 0},
    {"insertidr", CAMACTION_LEVEL_OPERATOR, 0},
    {"synctime", CAMACTION_LEVEL_OPERATOR, 0},
    {"snapfile", CAMACTION_LEVEL_OPERATOR, 0},
    {"beginrecord", CAMACTION_LEVEL_OPERATOR, 0},
    {"endrecord", CAMACTION_LEVEL_OPERATOR, 0},
};
const int kCount = (int)(sizeof kActions / sizeof kActions[0]);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Both trims move only the local pointer and length, so the caller's text is never written. With "
// reboot\t" and nLen 8, the front trim leaves 7 bytes and the back trim 6, which match the reboot
// row.
const CamActionDef *CamActionFindN(const char *pszName, size_t nLen)
{
    if (!pszName)
        return nullptr;
    // The length is tested before the byte is read, since the text may end without a NUL.
    while (nLen > 0 && IsBlank(*pszName)) {
        pszName++;
        nLen--;
    }
    while (nLen > 0 && IsBlank(pszName[nLen - 1]))
        nLen--;
    // Equal lengths are required before memcmp, so "re" or "rebooted" cannot match reboot. A name
    // of blanks only is down to length 0 here and matches no row.
    for (const CamActionDef &d : kActions)
        if (strlen(d.pszName) == nLen && memcmp(d.pszName, pszName, nLen) == 0)
            return &d;
    return nullptr;
}

const CamActionDef *CamActionFind(const char *pszName)
{
    return pszName ? CamActionFindN(pszName, strlen(pszName)) : nullptr;
}

// A lower number is a stronger account, so callers compare with "at most".
int CamActionLevel(const char *pszName)
{
    const CamActionDef *pDef = CamActionFind(pszName);
    return pDef ? pDef->nLevel : CAMACTION_LEVEL_OPERATOR;
}

const CamActionDef *CamActionTable(int *pnCount)
{
    if (pnCount)
        *pnCount = kCount;
    return kActions;
}
