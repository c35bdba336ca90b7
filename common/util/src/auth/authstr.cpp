/*
 * Joins user and password with a colon, hashes the pair with MD5 and keeps the hex digits at
 * indexes 1, 3 and so on to 31.
 */
#include "auth/authstr.h"

#include <string>

#include "auth/md5.h"

int GenSimpleAuthStr(const char *pszUser, const char *pszPassword, char *pszOut)
{
    if (!pszOut)
        return 0;
    pszOut[0] = 0;
    std::string strPair = (pszUser && *pszUser) ? pszUser : "anonymous";
    strPair += ":";
    strPair += pszPassword ? pszPassword : "";
    char szHex[moru::MD5_HEX_BYTES];
    MD5Gen(strPair.data(), strPair.size(), szHex);
    for (int i = 0; i < 16; i++)
        pszOut[i] = szHex[2 * i + 1];
    pszOut[16] = 0;
    return 1;
}
