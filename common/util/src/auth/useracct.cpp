// The USERS accounts (see useracct.h).
#include "auth/useracct.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ini/inifile.h"
#include "sys/devpath.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Key(const std::string &strText, const char *pszKey, int nSlot, std::string *pValue)
{
    char szKey[32];
    if (nSlot == USERACCT_SUPER)
        snprintf(szKey, sizeof szKey, "%s", pszKey);
    else
        snprintf(szKey, sizeof szKey, "%s%d", pszKey, nSlot);
    return IniTextGet(strText, "USERS", szKey, pValue) == 1;
}

// A level as stored: blanks, an optional sign and decimal digits only. A
// number the reader would take from junk ("x" as 0) is no level.
bool ParseLevel(const std::string &str, int *pnLevel)
{
    const char *p = str.c_str();
    while (IsBlank(*p))
        ++p;
    char *pEnd = nullptr;
    errno = 0;
    const long n = strtol(p, &pEnd, 10);
    if (pEnd == p || errno != 0)
        return false;
    while (IsBlank(*pEnd) || *pEnd == '\r')
        ++pEnd;
    if (*pEnd || n < INT32_MIN || n > INT32_MAX)
        return false;
    *pnLevel = (int)n;
    return true;
}

// A text kept whole, or nothing: a cut password would pass for its prefix.
bool Copy(const std::string &str, char *pszOut)
{
    if (str.empty() || str.size() > USERACCT_TEXT_MAX || str.find('\0') != std::string::npos)
        return false;
    memcpy(pszOut, str.c_str(), str.size() + 1);
    return true;
}

void Wipe(std::string *p)
{
    if (!p->empty())
        explicit_bzero(&(*p)[0], p->size());
    p->clear();
}

} // namespace

int UserAcctRead(const std::string &strText, int nSlot, UserAccount *pOut)
{
    if (!pOut)
        return 0;
    UserAcctWipe(pOut);
    if (nSlot < USERACCT_SUPER || nSlot >= USERACCT_SLOTS)
        return 0;
    const bool bSuper = nSlot == USERACCT_SUPER;
    std::string strName, strPwd, strLevel;
    int nLevel = bSuper ? USERACCT_LEVEL_SUPER : USERACCT_LEVEL_DEFAULT;
    bool bOk = Key(strText, bSuper ? "SuperUser" : "UserName", nSlot, &strName) && Copy(strName, pOut->szName);
    if (bOk && !bSuper && Key(strText, "UserLevel", nSlot, &strLevel))
        bOk = ParseLevel(strLevel, &nLevel);
    // SECURITY: an empty name or password is an unset account, not one that
    // ":" opens; 3 and every other level outside 0..2 is no account.
    bOk = bOk && nLevel >= USERACCT_LEVEL_SUPER && nLevel < USERACCT_LEVEL_DELETED &&
          Key(strText, bSuper ? "SuperPwd" : "UserPwd", nSlot, &strPwd) && Copy(strPwd, pOut->szPwd);
    Wipe(&strPwd);
    if (!bOk) {
        UserAcctWipe(pOut);
        return 0;
    }
    pOut->nSlot = nSlot;
    pOut->nLevel = nLevel;
    return 1;
}

int UserAcctFind(const std::string &strText, const char *pszUser, int nFrom, UserAccount *pOut)
{
    if (!pOut)
        return 0;
    UserAcctWipe(pOut);
    if (!pszUser || !*pszUser)
        return 0;
    // Every slot, whatever NumUsers says: a stale count must not hide an
    // account from the check while other tools still see it.
    for (int i = nFrom < USERACCT_SUPER ? USERACCT_SUPER : nFrom; i < USERACCT_SLOTS; i++)
        if (UserAcctRead(strText, i, pOut) && strcmp(pOut->szName, pszUser) == 0)
            return 1;
    UserAcctWipe(pOut);
    return 0;
}

int UserAcctLoad(const char *pszCfg, std::string *pText)
{
    if (!pText)
        return 0;
    Wipe(pText);
    if (!pszCfg || DevAccess(pszCfg, R_OK) != 0)
        return 0; // no file: nobody
    ProfileHandle *pHandle = ProfileInit(pszCfg);
    if (!pHandle)
        return 0;
    pText->assign(pHandle->pszText, (size_t)pHandle->nLength);
    explicit_bzero(pHandle->pszText, (size_t)pHandle->nLength);
    ProfileUninit(pHandle);
    IniTextCut(*pText);
    return 1;
}

void UserAcctWipe(UserAccount *pAccount)
{
    if (!pAccount)
        return;
    explicit_bzero(pAccount, sizeof *pAccount);
    pAccount->nSlot = USERACCT_SUPER;
    pAccount->nLevel = USERACCT_LEVEL_DELETED;
}

void UserAcctWipeText(std::string *pText)
{
    if (pText)
        Wipe(pText);
}
