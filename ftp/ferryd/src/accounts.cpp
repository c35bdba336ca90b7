// ferryd's account file. See accounts.h.
#include "accounts.h"

#include <string.h>

#include "ferryd.h"
#include "ini/inifile.h"

namespace {

ProfileHandle *s_hAccounts;

} // namespace

int FtpAccountsLoad(const char *pszPath)
{
    FtpAccountsRelease();
    s_hAccounts = ProfileInit(pszPath);
    return s_hAccounts != nullptr;
}

void FtpAccountsRelease(void)
{
    if (s_hAccounts)
        ProfileUninit(s_hAccounts);
    s_hAccounts = nullptr;
}

int FtpAccountCheck(const char *pszUser, const char *pszPwd)
{
    if (!s_hAccounts || !pszUser || !pszPwd || !*pszUser)
        return 0;
    const size_t nUser = strlen(pszUser);
    // SECURITY: a name that could not be a key ("a=b", "[x", " a") must not
    // match some other line of the file.
    if (nUser > FTP_USER_MAX || !IniEntryIsSafe(FERRYD_CFG_USERS, pszUser, ""))
        return 0;
    // Larger than any password: a longer stored value is refused, never cut.
    char szStored[FTP_PWD_MAX + 2];
    memset(szStored, 0, sizeof szStored);
    if (!ProfileGetStr(FERRYD_CFG_USERS, pszUser, szStored, sizeof szStored, "", s_hAccounts))
        return 0;
    const size_t nStored = strlen(szStored);
    const size_t nGiven = strnlen(pszPwd, FTP_PWD_MAX + 1);
    // SECURITY: every byte of both buffers is compared whatever differs, so the
    // time tells nothing about the password.
    char szGiven[FTP_PWD_MAX + 2];
    memset(szGiven, 0, sizeof szGiven);
    memcpy(szGiven, pszPwd, nGiven);
    volatile unsigned char uDiff = 0;
    for (size_t i = 0; i < sizeof szStored; ++i)
        uDiff |= (unsigned char)(szStored[i] ^ szGiven[i]);
    const int bOk = uDiff == 0 && nStored > 0 && nStored <= FTP_PWD_MAX && nGiven == nStored;
    memset(szStored, 0, sizeof szStored);
    memset(szGiven, 0, sizeof szGiven);
    return bOk;
}

int FtpAccountsSeconds(const char *pszKey, int nDefault)
{
    if (!s_hAccounts)
        return nDefault;
    int n = 0;
    if (!ProfileGetVal(FERRYD_CFG_LIMITS, pszKey, &n, nDefault, s_hAccounts))
        return nDefault;
    return n >= 1 && n <= FTP_SETTING_MAX_S ? n : nDefault;
}
