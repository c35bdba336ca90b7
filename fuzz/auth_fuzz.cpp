// fuzz-libs: rivo_core
// Authorization values from viewers: Basic and Digest parsing, decoding and the
// account lookup over an in-memory [USERS] text, plus the token functions.
//
// Input: byte 0 flags (bit 0 Digest, bit 1 anonymous viewers), then the value.
#include "server/auth.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char kUsers[] = "[USERS]\nSuperUser=admin\nSuperPwd=s3cret\n"
                      "UserName0=op\nUserPwd0=oppw\nUserLevel0=1\n"
                      "UserName1=\nUserPwd1=\nUserName2=gone\nUserLevel2=3\n";
const char kNonce[] = "0123456789abcdef0123456789abcdef";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refusals are logged; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    int nFlags = pData[0];
    std::string strValue(reinterpret_cast<const char *>(pData + 1), nSize - 1);
    strValue.resize(strlen(strValue.c_str()));

    static Auth *s_aAuth[2][2];
    int nKind = (nFlags & 1) ? AUTH_KIND_DIGEST : AUTH_KIND_BASIC;
    int nAnon = (nFlags >> 1) & 1;
    Auth *&pAuth = s_aAuth[nKind - 1][nAnon];
    if (!pAuth)
        pAuth = AuthCreate(nKind, "RIVO", "/nonexistent/rivo.cfg",
                           nAnon ? AUTH_OPT_ANONYMOUS : 0, nullptr);
    if (!pAuth)
        abort();

    AuthState st;
    AuthStateInit(&st);
    memcpy(st.szNonce, kNonce, sizeof kNonce);
    AuthRequest req = {};
    req.pszMethod = "DESCRIBE";
    req.pszUri = "rtsp://127.0.0.1/ch1-s1";
    req.pszAuthorization = strValue.c_str();
    req.pszProgram = "ch1-s1";
    req.pszUsersText = kUsers;
    char szLine[AUTH_CHALLENGE_SIZE];
    int r = AuthCheckRequest(pAuth, &req, &st, szLine, sizeof szLine);
    if (r == AUTH_PASS) {
        if (!st.bAuthed || st.nUserLevel < 0 || st.nUserLevel > USER_LEVEL_NONE ||
            strlen(st.szUserName) > AUTH_USER_MAX)
            abort();
        // Nothing but a real account, or an anonymous viewer, gets in.
        if (st.nUserLevel < USER_LEVEL_NONE && strcmp(st.szUserName, "admin") != 0 &&
            strcmp(st.szUserName, "op") != 0)
            abort();
        if (st.nUserLevel == USER_LEVEL_NONE && !nAnon)
            abort();
    } else if (r == AUTH_CHALLENGE) {
        if (strncmp(szLine, "WWW-Authenticate: ", 18) != 0)
            abort();
    } else if (r != AUTH_REFUSED) {
        abort();
    }

    AuthToken tok;
    char szCopy[64];
    int n = GetToken(&tok, strValue.c_str(), nFlags & 4 ? "=" : nullptr);
    if (n >= 0) {
        char *pEnd = CopyToken(&tok, szCopy, sizeof szCopy);
        if (pEnd && (pEnd - szCopy != n || !TokenEqualsText(&tok, szCopy, 0)))
            abort();
    }
    return 0;
}
