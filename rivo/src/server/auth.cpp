// Viewer authentication: Basic and Digest (no qop) challenges and checks, and the
// account lookup over the USERS / USERCTRL sections.
#include "server/auth.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include <string>

#include "auth/base64.h"
#include "auth/md5.h"
#include "auth/useracct.h"
#include "ini/inifile.h"
#include "net/hexdigit.h"
#include "sys/process.h"

// Decides whether a viewer's request may pass and at what user level, from its Authorization value
// and the account settings. AuthCheckRequest drives the normal path: without a value of the
// configured scheme it writes a challenge, otherwise BasicValidate or DigestValidate parses the
// value, fetches the stored password through the object's account callback and compares. The
// Digest nonce lives in the AuthState between challenge and answer, so both steps must be given
// the same state. The mutual pair, DigestMutualChallenge and DigestValidateMutual, takes its nonce
// from the caller instead and also produces the server's own proof. A failed check leaves its
// reason in a per-thread variable that AuthLastRefusal returns.
struct Auth {
    // Also the index into s_aSchemes. AuthCreate turns any kind it has no validator for into
    // Basic, so later code meets just None, Basic or Digest.
    int nKind;
    // AUTH_OPT_* bits. They steer the account lookup, not the parsing of credentials.
    int nOptions;
    // Never null after AuthCreate, which puts GetUserAccount here when the caller gives no lookup
    // of its own. It returns 0 for an unknown user, otherwise it fills the password and the level.
    AuthGetAccountFn pfnGetAccount;
    // Goes unescaped into the quoted realm of a challenge, which is why AuthCreate refuses one
    // with a quote, a backslash or a line break.
    char szRealm[AUTH_REALM_MAX + 1];
    char szCfgPath[128];
};

namespace {

// The order must follow the AUTH_KIND_* values, because nKind indexes the table. The Basic and
// Digest entries are also the words AuthCheckRequest looks for at the start of the Authorization
// value.
const char *const s_aSchemes[] = {"None", "Basic", "Digest", "Custom"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A character that may appear in a program name.
bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// Text safe to place inside a quoted header value.
bool IsQuotable(const char *psz)
{
    for (; *psz; ++psz)
        if (*psz == '"' || *psz == '\\' || *psz == '\r' || *psz == '\n')
            return false;
    return true;
}

// SECURITY: equal texts of at most AUTH_USER_MAX characters, in time that does not
// depend on where they differ.
bool SecretEquals(const char *pszA, const char *pszB)
{
    // The scan stops one character past the limit, so an over-long text yields AUTH_USER_MAX + 1
    // and not its true length. Callers keep both texts within the limit, since characters beyond
    // that point are not compared.
    size_t nA = strnlen(pszA, AUTH_USER_MAX + 1), nB = strnlen(pszB, AUTH_USER_MAX + 1);
    unsigned char d = (unsigned char)(nA != nB);
    // The loop makes AUTH_USER_MAX + 1 rounds whatever the lengths are, with 0 standing in past
    // the end of a text. Leaving at the first difference would let the time taken show how many
    // leading characters were right.
    for (size_t i = 0; i <= AUTH_USER_MAX; ++i) {
        unsigned char a = i < nA ? (unsigned char)pszA[i] : 0;
        unsigned char b = i < nB ? (unsigned char)pszB[i] : 0;
        d |= (unsigned char)(a ^ b);
    }
    return d == 0;
}

// SECURITY: constant-time comparison of a token with a text of nLen characters.
bool TokenSecretEquals(const AuthToken &tok, const char *pszText, int nLen)
{
    // The early return gives away just the length, which is fixed and public for the nonces and
    // MD5 digests compared here. The caller must make sure that pszText really holds nLen
    // characters.
    if (tok.nLen != nLen)
        return false;
    unsigned char d = 0;
    for (int i = 0; i < nLen; ++i)
        d |= (unsigned char)(tok.pszText[i] ^ pszText[i]);
    return d == 0;
}

// explicit_bzero is used because a plain memset on a buffer that is about to go out of scope may
// be dropped by the compiler.
void Wipe(void *p, size_t n) { explicit_bzero(p, n); }

// Must run before the string is destroyed or reassigned, because freeing its storage does not
// clear the characters.
void WipeString(std::string &str)
{
    if (!str.empty())
        explicit_bzero(&str[0], str.size());
    str.clear();
}

// %XX decoding as the request parser does it (other '%' kept); false when the
// result would exceed AUTH_URI_MAX characters.
bool Unescape(const char *p, size_t n, std::string &strOut)
{
    strOut.clear();
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        // Both hex digits must lie inside the n characters, so a '%' among the last two is copied
        // as it stands. With "a%2Fb" the '%' is at 1 and 3 < 5 holds; the digits 2 and 15 give
        // 0x2F, so the result is "a/b".
        if (c == '%' && i + 2 < n) {
            int h = HexDigitValue(p[i + 1]), l = HexDigitValue(p[i + 2]);
            if (h >= 0 && l >= 0) {
                c = (char)(h << 4 | l);
                i += 2;
            }
        }
        if (strOut.size() >= AUTH_URI_MAX)
            return false;
        strOut.push_back(c);
    }
    return true;
}

// The uri parameter names the request's own resource: equal as sent, or after
// %-decoding both (the parser keeps the request URI decoded).
bool UriMatches(const AuthToken &tok, const char *pszUri)
{
    // The usual case needs no decoding. A client that sends "/a%20b" while the request is kept as
    // "/a b" fails here and matches below, where both sides decode to "/a b".
    if (TokenEqualsText(&tok, pszUri, 0))
        return true;
    std::string a, b;
    return Unescape(tok.pszText, (size_t)tok.nLen, a) && Unescape(pszUri, strlen(pszUri), b) &&
           a == b;
}

// The reason of the last refusal on this thread. Refusals are not printed
// here: the caller logs them once per address and minute (a guesser would
// fill the log otherwise).
thread_local const char *t_pszLastRefusal = "wrong credentials";

// Callers return -1 or jump to their clean-up right after this. pszWhy is kept as a pointer, so it
// must be a string literal or otherwise outlive the call.
void LogRefusal(const char *pszFunc, const char *pszWhy)
{
    // SECURITY: never the Authorization value, the name or the password.
    (void)pszFunc;
    t_pszLastRefusal = pszWhy;
}

// ---- Digest parameters ----

enum { DP_USERNAME, DP_REALM, DP_NONCE, DP_URI, DP_RESPONSE, DP_ALGORITHM, DP_QOP, DP_NC, DP_CNONCE, DP_COUNT };
// Indexed by the DP_* values, so a new parameter needs its entry at the same position in both
// lists.
const char *const s_aDigestParams[DP_COUNT] = {"username", "realm", "nonce", "uri", "response",
                                               "algorithm", "qop", "nc", "cnonce"};

// Splits the auth-param list after "Digest ". A quoted value runs to the next
// '"' (escapes are not accepted); a plain one to the next ',', blank or end.
// Unknown parameters are skipped; a repeated known one refuses the whole list.
bool ParseDigestParams(const char *p, AuthToken aOut[DP_COUNT], bool aSeen[DP_COUNT])
{
    // Absent parameters end up as empty tokens rather than wild pointers, so the validators can
    // test nLen without looking at aSeen first. aSeen is what tells an absent parameter from one
    // sent empty, such as username="".
    for (int i = 0; i < DP_COUNT; ++i) {
        aOut[i].nLen = 0;
        aOut[i].pszText = "";
        aSeen[i] = false;
    }
    for (;;) {
        // Runs of blanks and commas are skipped together, so empty list elements and a trailing
        // comma do no harm. An empty list succeeds with nothing seen, and the validators then
        // refuse it for missing parameters.
        while (IsBlank(*p) || *p == ',')
            ++p;
        if (!*p)
            return true;
        const char *pName = p;
        while (IsNameChar(*p))
            ++p;
        size_t nName = (size_t)(p - pName);
        if (nName == 0)
            return false;
        while (IsBlank(*p))
            ++p;
        if (*p != '=')
            return false;
        ++p;
        while (IsBlank(*p))
            ++p;
        AuthToken v;
        if (*p == '"') {
            const char *pEnd = p + 1;
            // A backslash ends the scan just as a line break does, and the test below then refuses
            // the list, because neither is the closing quote.
            while (*pEnd && *pEnd != '"' && *pEnd != '\\' && *pEnd != '\r' && *pEnd != '\n')
                ++pEnd;
            if (*pEnd != '"')
                return false;
            // The token is a slice of the caller's header text without the quotes, not a copy. It
            // is valid as long as that text is, and it has no terminator of its own, hence the
            // CopyToken calls later on. For uri="/x" it points at the slash with length 2.
            v.pszText = p + 1;
            v.nLen = (int)(pEnd - p - 1);
            p = pEnd + 1;
        } else {
            const char *pEnd = p;
            while (*pEnd && *pEnd != ',' && !IsBlank(*pEnd) && *pEnd != '\r' && *pEnd != '\n')
                ++pEnd;
            v.pszText = p;
            v.nLen = (int)(pEnd - p);
            p = pEnd;
        }
        while (IsBlank(*p))
            ++p;
        // After a value just a comma or the end may follow. Thus "nc=1 qop=auth" is refused at the
        // 'q', and so is a list that still carries its CR LF.
        if (*p && *p != ',')
            return false;
        for (int i = 0; i < DP_COUNT; ++i) {
            // The length is compared first because strncasecmp over nName characters alone would
            // let a shorter name such as "n" pass for "nonce" or "nc".
            if (strlen(s_aDigestParams[i]) == nName &&
                strncasecmp(s_aDigestParams[i], pName, nName) == 0) {
                if (aSeen[i])
                    return false;
                aSeen[i] = true;
                aOut[i] = v;
            }
        }
    }
}

// "Basic" / "Digest" followed by a blank at the start of the value; the position
// after the blanks, or null.
const char *AfterScheme(const char *pszValue, const char *pszScheme)
{
    size_t n = strlen(pszScheme);
    // The blank after the scheme is required, so "Basically x" is not taken for Basic. The scheme
    // is compared without regard to case.
    if (!pszValue || strncasecmp(pszValue, pszScheme, n) != 0 || !IsBlank(pszValue[n]))
        return nullptr;
    const char *p = pszValue + n;
    while (IsBlank(*p))
        ++p;
    return p;
}

// Accepts a run of Base64 characters followed by at most two '='. Checking the shape here means
// that a stray character refuses the credentials instead of depending on how the decoder treats
// it.
bool IsBase64Token(const AuthToken &tok)
{
    int i = 0;
    for (; i < tok.nLen; ++i) {
        char c = tok.pszText[i];
        if (Base64CharValue(c) < 0)
            break;
    }
    int nData = i, nPad = 0;
    for (; i < tok.nLen && tok.pszText[i] == '='; ++i)
        ++nPad;
    // One character left over after groups of four carries 6 bits, too few for a byte, so that
    // length cannot come from an encoder. i != tok.nLen means something follows the padding or a
    // foreign character stopped the first loop.
    if (i != tok.nLen || nPad > 2 || nData % 4 == 1)
        return false;
    // Missing padding is tolerated, but padding that is present must complete a group: 6
    // characters pass alone or with "==", not with a single '='.
    return nPad == 0 || (nData + nPad) % 4 == 0;
}

// ---- account texts ----

bool ReadKey(const std::string &strText, const char *pszSection, const char *pszKey, int nIndex,
             std::string *pValue)
{
    char szKey[32];
    // A numbered key joins name and index, so "UserDevList" with index 3 reads UserDevList3. A
    // negative index reads the key without a number.
    if (nIndex >= 0)
        snprintf(szKey, sizeof szKey, "%s%d", pszKey, nIndex);
    else
        snprintf(szKey, sizeof szKey, "%s", pszKey);
    return IniTextGet(strText, pszSection, szKey, pValue) == 1;
}

// Gets the settings text that accounts are looked up in. The result holds passwords, so the caller
// has to wipe it with WipeString.
bool LoadAccountText(const Auth *pAuth, const char *pszUsersText, std::string &strText)
{
    // The caller's text wins just when it is not empty and ControlUsers is off. With ControlUsers
    // on, the configuration file is read in every case, because FindAccount then needs the
    // USERCTRL lists as well.
    if (!(pAuth->nOptions & AUTH_OPT_CONTROL_USERS) && pszUsersText && *pszUsersText) {
        strText.assign(pszUsersText);
        IniTextCut(strText);
        return true;
    }
    ProfileHandle *pHandle = IniProfileInit(&g_IniRivo, pAuth->szCfgPath);
    if (!pHandle)
        return false;
    strText.assign(pHandle->pszText, (size_t)pHandle->nLength);
    // The profile buffer holds the same passwords as the copy, so it is cleared before
    // ProfileUninit gives it up.
    Wipe(pHandle->pszText, (size_t)pHandle->nLength);
    ProfileUninit(pHandle);
    IniTextCut(strText);
    return true;
}

// Looks for a usable account with this name, starting at the super slot. The password and level
// are written just for the account that is accepted.
bool FindAccount(const Auth *pAuth, const std::string &strText, const char *pszProgram,
                 const char *pszUser, char *pszPwd, size_t nPwdSize, int *pnLevel)
{
    UserAccount a;
    std::string strList;
    bool bFound = false;
    // The search goes on behind the slot just found, so a name entered in several slots gets
    // another chance when one entry is barred from the program or its password does not fit. Both
    // continue statements rely on this step to move forward.
    for (int n = USERACCT_SUPER; !bFound && UserAcctFind(strText, pszUser, n, &a); n = a.nSlot + 1) {
        // With ControlUsers an ordinary account serves only its own programs.
        if (a.nSlot != USERACCT_SUPER && (pAuth->nOptions & AUTH_OPT_CONTROL_USERS) &&
            (!pszProgram || !ReadKey(strText, "USERCTRL", "UserDevList", a.nSlot, &strList) ||
             !ProgramListHas(strList.c_str(), pszProgram)))
            continue;
        // The + 1 counts the terminator. An entry that does not fit is passed over rather than
        // cut, since a shortened password would compare against the wrong text.
        if (strlen(a.szPwd) + 1 > nPwdSize)
            continue;
        memcpy(pszPwd, a.szPwd, strlen(a.szPwd) + 1);
        *pnLevel = a.nLevel;
        bFound = true;
    }
    UserAcctWipe(&a);
    return bFound;
}

} // namespace

// Meaningful right after a refusal on the same thread. A successful check does not reset it, so
// the text may stem from an earlier request.
const char *AuthLastRefusal(void) { return t_pszLastRefusal; }

int AuthSecretEquals(const char *pszA, const char *pszB)
{
    // Longer texts are refused here because SecretEquals looks at no more than AUTH_USER_MAX + 1
    // characters: two long texts that differ after that point would count as equal.
    if (!pszA || !pszB || strnlen(pszA, AUTH_USER_MAX + 1) > AUTH_USER_MAX ||
        strnlen(pszB, AUTH_USER_MAX + 1) > AUTH_USER_MAX)
        return 0;
    return SecretEquals(pszA, pszB) ? 1 : 0;
}

// ---- object ----

Auth *AuthCreate(int nKind, const char *pszRealm, const char *pszCfgPath, int nOptions,
                 AuthGetAccountFn pfnGetAccount)
{
    Auth *pAuth = nullptr;
    // The realm is measured and checked before anything is allocated, so the snprintf into szRealm
    // below cannot cut it. A cut realm would matter, since it is part of the Digest hash.
    if (!pszRealm || !*pszRealm || strlen(pszRealm) > AUTH_REALM_MAX || !IsQuotable(pszRealm)) {
        trace_print("AuthCreate() failed: unusable realm!\r\n");
        goto fail;
    }
    // sizeof does not evaluate its operand, so using pAuth here while it is still null is fine.
    // The longest accepted path is 127 characters plus the terminator.
    if (!pszCfgPath || !*pszCfgPath || strlen(pszCfgPath) >= sizeof pAuth->szCfgPath) {
        trace_print("AuthCreate() failed: unusable configuration path!\r\n");
        goto fail;
    }
    pAuth = static_cast<Auth *>(calloc(1, sizeof(Auth)));
    if (!pAuth) {
        trace_print("AuthCreate() failed: no memory!\r\n");
        goto fail;
    }
    // An unsupported kind falls back to Basic and not to None, so a wrong setting still asks for
    // credentials.
    if (nKind != AUTH_KIND_NONE && nKind != AUTH_KIND_BASIC && nKind != AUTH_KIND_DIGEST) {
        trace_print("AuthCreate(): AuthType %d (%s) has no authenticator, using Basic.\r\n", nKind,
                    nKind == AUTH_KIND_CUSTOM ? s_aSchemes[AUTH_KIND_CUSTOM] : "unknown");
        nKind = AUTH_KIND_BASIC;
    }
    pAuth->nKind = nKind;
    pAuth->nOptions = nOptions;
    pAuth->pfnGetAccount = pfnGetAccount ? pfnGetAccount : GetUserAccount;
    snprintf(pAuth->szRealm, sizeof pAuth->szRealm, "%s", pszRealm);
    snprintf(pAuth->szCfgPath, sizeof pAuth->szCfgPath, "%s", pszCfgPath);
    trace_print("AuthCreate(): %s authentication, realm \"%s\".\r\n", s_aSchemes[nKind],
                pAuth->szRealm);
    return pAuth;
fail:
    // pAuth is null on the jumps taken before the allocation, and free accepts null.
    free(pAuth);
    return nullptr;
}

// The object owns no further memory, as realm and path are arrays inside it. Null is allowed.
void AuthRelease(Auth *pAuth) { free(pAuth); }

// A null object reads as Basic, so a caller that goes by the kind does not take a missing object
// for open access.
int AuthGetKind(const Auth *pAuth) { return pAuth ? pAuth->nKind : AUTH_KIND_BASIC; }
const char *AuthGetRealm(const Auth *pAuth) { return pAuth ? pAuth->szRealm : ""; }
const char *AuthGetCfgPath(const Auth *pAuth) { return pAuth ? pAuth->szCfgPath : ""; }
int AuthGetOptions(const Auth *pAuth) { return pAuth ? pAuth->nOptions : 0; }

// ---- state ----

void AuthStateInit(AuthState *pState)
{
    // This also empties szNonce, which makes the first DigestNonce call draw a new one. Calling it
    // in the middle of a session therefore invalidates a challenge already sent.
    memset(pState, 0, sizeof *pState);
    pState->nUserLevel = USER_LEVEL_NONE;
}

int AuthStateAllows(const AuthState *pState, int nMaxLevel)
{
    // Lower numbers mean more rights, so a viewer passes when the level is at or below nMaxLevel.
    // bAuthed is tested separately, because the level alone does not show that a check has
    // succeeded.
    return pState && pState->bAuthed && pState->nUserLevel <= nMaxLevel ? 1 : 0;
}

// ---- challenges ----

int AuthMakeNonce(char *pszOut)
{
    // 16 random bytes become 32 hex digits, so pszOut needs room for AUTH_NONCE_LEN + 1
    // characters.
    unsigned char aRand[16];
    size_t nGot = 0;
    while (nGot < sizeof aRand) {
        ssize_t n = getrandom(aRand + nGot, sizeof aRand - nGot, 0);
        // getrandom may be interrupted or deliver fewer bytes than asked for. The loop repeats the
        // call after a signal and otherwise continues at nGot until the array is full.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            trace_print("AuthMakeNonce(): getrandom failed (errno %d)!\r\n", errno);
            pszOut[0] = '\0';
            return 0;
        }
        nGot += (size_t)n;
    }
    static const char s_aHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof aRand; ++i) {
        // The high half of the byte comes first: 0xA7 gives 'a' (10) and then '7'.
        pszOut[2 * i] = s_aHex[aRand[i] >> 4];
        pszOut[2 * i + 1] = s_aHex[aRand[i] & 15];
    }
    pszOut[AUTH_NONCE_LEN] = '\0';
    Wipe(aRand, sizeof aRand);
    return 1;
}

// Writes one complete header line with its CR LF and returns the position of the terminator, so a
// caller can append from there. If the line does not fit, the buffer is left empty and null is
// returned, so no half header can be sent.
char *BasicNonce(const Auth *pAuth, AuthState *pState, char *pszOut, size_t nOutSize)
{
    (void)pState;
    if (!pAuth || !pszOut || nOutSize == 0)
        return nullptr;
    int n = snprintf(pszOut, nOutSize, "WWW-Authenticate: Basic realm=\"%s\"\r\n", pAuth->szRealm);
    if (n < 0 || (size_t)n >= nOutSize) {
        pszOut[0] = '\0';
        return nullptr;
    }
    return pszOut + n;
}

// Same result rules as BasicNonce, but the challenge has state: the nonce it announces stays in
// pState for DigestValidate to compare with.
char *DigestNonce(const Auth *pAuth, AuthState *pState, char *pszOut, size_t nOutSize)
{
    if (!pAuth || !pState || !pszOut || nOutSize == 0)
        return nullptr;
    pszOut[0] = '\0';
    // A nonce already in the state is used again, so an answer still matches after the challenge
    // has been repeated. A new one is made when the state holds none of full length, and without
    // random bytes there is no challenge.
    if (strlen(pState->szNonce) != AUTH_NONCE_LEN && !AuthMakeNonce(pState->szNonce))
        return nullptr;
    int n = snprintf(pszOut, nOutSize, "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n",
                     pAuth->szRealm, pState->szNonce);
    if (n < 0 || (size_t)n >= nOutSize) {
        pszOut[0] = '\0';
        return nullptr;
    }
    return pszOut + n;
}

// ---- validation ----

int BasicValidate(const Auth *pAuth, const AuthRequest *pReq, char *pszUserOut)
{
    static const char s_szFunc[] = "BasicValidate";
    int nResult = -1;
    // Every 4 Base64 characters decode to 3 bytes; the extra 4 leave room for an incomplete last
    // group and a terminator.
    unsigned char aDecoded[AUTH_BASIC_TOKEN_MAX / 4 * 3 + 4];
    char szToken[AUTH_BASIC_TOKEN_MAX + 1];
    char szPwd[AUTH_USER_MAX + 1] = "";
    char szStored[AUTH_USER_MAX + 1] = "";
    char szUser[AUTH_USER_MAX + 1] = "";
    AuthToken tok;
    const char *p = pReq ? AfterScheme(pReq->pszAuthorization, "Basic") : nullptr;
    const char *pColon;
    long nBytes;
    size_t nUser, nPwd;
    int nLevel = USER_LEVEL_NONE;
    if (!pAuth || !p) {
        LogRefusal(s_szFunc, "no Basic credentials");
        return -1;
    }
    // GetToken returns -1 for an unclosed quote and 0 for an empty token, and < 1 covers both.
    if (GetToken(&tok, p, nullptr) < 1 || tok.nLen > AUTH_BASIC_TOKEN_MAX) {
        LogRefusal(s_szFunc, "credentials missing or too long");
        goto done;
    }
    // Just blanks may follow the token. This also refuses credentials in quotes: GetToken leaves
    // the closing quote behind the token, and it is the first character tested here.
    for (const char *q = tok.pszText + tok.nLen; *q; ++q) {
        if (!IsBlank(*q)) {
            LogRefusal(s_szFunc, "text after the credentials");
            goto done;
        }
    }
    if (!IsBase64Token(tok)) {
        LogRefusal(s_szFunc, "credentials are not Base64");
        goto done;
    }
    CopyToken(&tok, szToken, sizeof szToken);
    nBytes = Base64DecodeBinary(aDecoded, sizeof aDecoded, szToken);
    // A zero byte inside the data would end the C strings below early, so the name or password
    // compared would be shorter than the one sent. The negative result is tested first because
    // nBytes then serves as a length.
    if (nBytes < 0 || memchr(aDecoded, '\0', (size_t)nBytes)) {
        LogRefusal(s_szFunc, "credentials do not decode");
        goto done;
    }
    // The first colon separates the two parts, so a password may contain colons but a name may
    // not: "a:b:c" is user "a" with password "b:c".
    pColon = strchr(reinterpret_cast<const char *>(aDecoded), ':');
    if (!pColon) {
        LogRefusal(s_szFunc, "no ':' in the credentials");
        goto done;
    }
    nUser = (size_t)(pColon - reinterpret_cast<const char *>(aDecoded));
    // What is left after the name and the colon. "YTpi" decodes to the 3 bytes "a:b", so nUser is
    // 1 and nPwd is 3 - 1 - 1 = 1.
    nPwd = (size_t)nBytes - nUser - 1;
    if (nUser > AUTH_USER_MAX || nPwd > AUTH_USER_MAX) {
        LogRefusal(s_szFunc, "user name or password too long");
        goto done;
    }
    memcpy(szUser, aDecoded, nUser);
    szUser[nUser] = '\0';
    memcpy(szPwd, pColon + 1, nPwd);
    szPwd[nPwd] = '\0';
    // The callback gets the full size of szStored, so a stored password of up to AUTH_USER_MAX
    // characters fits together with its terminator.
    if (!pAuth->pfnGetAccount(pAuth, pReq->pszProgram, pReq->pszUsersText, szUser, szStored,
                              sizeof szStored, &nLevel)) {
        LogRefusal(s_szFunc, "unknown user");
        goto done;
    }
    if (!SecretEquals(szPwd, szStored)) {
        LogRefusal(s_szFunc, "wrong password");
        goto done;
    }
    // The name is handed out just after the password has matched; on a refusal pszUserOut is left
    // untouched. The buffer must hold AUTH_USER_MAX + 1 bytes.
    if (pszUserOut)
        memcpy(pszUserOut, szUser, nUser + 1);
    // Success returns the level itself and failure -1, so account levels must not be negative:
    // AuthCheckRequest treats any value below 0 as a refusal.
    nResult = nLevel;
done:
    // Refusals from the token check onwards also come through here, because the decoded text and
    // both passwords may already be on the stack.
    Wipe(aDecoded, sizeof aDecoded);
    Wipe(szToken, sizeof szToken);
    Wipe(szPwd, sizeof szPwd);
    Wipe(szStored, sizeof szStored);
    return nResult;
}

int DigestValidate(const Auth *pAuth, const AuthRequest *pReq, const char *pszNonce,
                   char *pszUserOut)
{
    static const char s_szFunc[] = "DigestValidate";
    AuthToken aParam[DP_COUNT];
    bool aSeen[DP_COUNT];
    char szUser[AUTH_USER_MAX + 1], szUri[AUTH_URI_MAX + 1];
    char szStored[AUTH_USER_MAX + 1] = "";
    char szText[AUTH_USER_MAX + AUTH_REALM_MAX + AUTH_USER_MAX + AUTH_URI_MAX + 8];
    char szHa1[moru::MD5_HEX_BYTES], szHa2[moru::MD5_HEX_BYTES], szExpect[moru::MD5_HEX_BYTES];
    char szGiven[AUTH_NONCE_LEN];
    int nLevel = USER_LEVEL_NONE, nResult = -1;
    const char *p = pReq ? AfterScheme(pReq->pszAuthorization, "Digest") : nullptr;
    // The refusals down to the account lookup return directly, as no password or hash has been
    // produced yet. From the lookup on, the way out must go through done.
    if (!pAuth || !p || !pReq->pszMethod || !pReq->pszUri) {
        LogRefusal(s_szFunc, "no Digest credentials");
        return -1;
    }
    if (!ParseDigestParams(p, aParam, aSeen)) {
        LogRefusal(s_szFunc, "malformed parameters");
        return -1;
    }
    // The user name need only be present, while the others must also have content. An empty name
    // is left to the account lookup, which may accept it for anonymous viewers.
    if (!aSeen[DP_USERNAME] || aParam[DP_REALM].nLen == 0 || aParam[DP_NONCE].nLen == 0 ||
        aParam[DP_URI].nLen == 0 || aParam[DP_RESPONSE].nLen == 0) {
        LogRefusal(s_szFunc, "missing parameters");
        return -1;
    }
    // These limits are what make the CopyToken calls below succeed and the first two texts fit
    // into szText. The response is measured with AUTH_NONCE_LEN because an MD5 digest in hex has
    // the same 32 digits as the nonce.
    if (aParam[DP_USERNAME].nLen > AUTH_USER_MAX || aParam[DP_REALM].nLen > AUTH_REALM_MAX ||
        aParam[DP_URI].nLen > AUTH_URI_MAX || aParam[DP_NONCE].nLen != AUTH_NONCE_LEN ||
        aParam[DP_RESPONSE].nLen != AUTH_NONCE_LEN || strlen(pReq->pszMethod) > AUTH_METHOD_MAX) {
        LogRefusal(s_szFunc, "parameter too long");
        return -1;
    }
    // The challenge from DigestNonce offers no qop, and with qop the response would be hashed over
    // more fields than are used below. An absent algorithm means MD5.
    if (aSeen[DP_QOP] ||
        (aSeen[DP_ALGORITHM] && !TokenEqualsText(&aParam[DP_ALGORITHM], "MD5", 1))) {
        LogRefusal(s_szFunc, "qop or algorithm not offered");
        return -1;
    }
    if (!TokenEqualsText(&aParam[DP_REALM], pAuth->szRealm, 0)) {
        LogRefusal(s_szFunc, "foreign realm");
        return -1;
    }
    // The nonce is the one this session was challenged with, nothing older or other.
    if (!pszNonce || strlen(pszNonce) != AUTH_NONCE_LEN ||
        !TokenSecretEquals(aParam[DP_NONCE], pszNonce, AUTH_NONCE_LEN)) {
        LogRefusal(s_szFunc, "stale or foreign nonce");
        return -1;
    }
    // SECURITY: the answer must be for this request's resource, or an account
    // allowed on one program would open another.
    if (!UriMatches(aParam[DP_URI], pReq->pszUri)) {
        LogRefusal(s_szFunc, "uri differs from the request");
        return -1;
    }
    CopyToken(&aParam[DP_USERNAME], szUser, sizeof szUser);
    // The uri is hashed exactly as the client wrote it, not in the decoded form used for matching.
    // Hashing pReq->pszUri instead would refuse clients that send %XX sequences.
    CopyToken(&aParam[DP_URI], szUri, sizeof szUri);
    if (!pAuth->pfnGetAccount(pAuth, pReq->pszProgram, pReq->pszUsersText, szUser, szStored,
                              sizeof szStored, &nLevel)) {
        LogRefusal(s_szFunc, "unknown user");
        goto done;
    }
    // The three hashes are MD5(user:realm:password), MD5(method:uri) and MD5(first:nonce:second).
    // The client computes the same ones, so the password itself does not travel.
    snprintf(szText, sizeof szText, "%s:%s:%s", szUser, pAuth->szRealm, szStored);
    MD5Gen(szText, strlen(szText), szHa1);
    snprintf(szText, sizeof szText, "%s:%s", pReq->pszMethod, szUri);
    MD5Gen(szText, strlen(szText), szHa2);
    snprintf(szText, sizeof szText, "%s:%s:%s", szHa1, pszNonce, szHa2);
    MD5Gen(szText, strlen(szText), szExpect);
    // Clients may write the hex digits in upper case.
    for (int i = 0; i < AUTH_NONCE_LEN; ++i) {
        char c = aParam[DP_RESPONSE].pszText[i];
        szGiven[i] = (c >= 'A' && c <= 'F') ? (char)(c - 'A' + 'a') : c;
    }
    {
        // The inner braces end the scope of resp before the done label. Without them the jumps
        // above would enter the scope of an initialised variable, which C++ does not allow.
        AuthToken resp = {AUTH_NONCE_LEN, szGiven};
        if (!TokenSecretEquals(resp, szExpect, AUTH_NONCE_LEN)) {
            LogRefusal(s_szFunc, "wrong response");
            goto done;
        }
    }
    if (pszUserOut)
        memcpy(pszUserOut, szUser, strlen(szUser) + 1);
    nResult = nLevel;
done:
    Wipe(szStored, sizeof szStored);
    // szText last held just hashes, but its tail may still contain the password from the first
    // text. szHa1 is cleared because it can stand in for the password in this realm.
    Wipe(szText, sizeof szText);
    Wipe(szHa1, sizeof szHa1);
    return nResult;
}

// ---- mutual Digest ----

char *DigestMutualChallenge(const Auth *pAuth, const char *pszNonce, char *pszOut, size_t nOutSize)
{
    // The nonce comes from the caller, who must keep it and pass the same text to
    // DigestValidateMutual.
    if (!pAuth || !pszNonce || strlen(pszNonce) != AUTH_NONCE_LEN || !pszOut || nOutSize == 0)
        return nullptr;
    int n = snprintf(pszOut, nOutSize,
                     "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", qop=\"auth\", algorithm=MD5\r\n",
                     pAuth->szRealm, pszNonce);
    if (n < 0 || (size_t)n >= nOutSize) {
        pszOut[0] = '\0';
        return nullptr;
    }
    return pszOut + n;
}

namespace {

// A cnonce travels back quoted in Authentication-Info: printable, no quote or
// backslash.
bool IsCnonce(const AuthToken &tok)
{
    if (tok.nLen < 1 || tok.nLen > AUTH_CNONCE_MAX)
        return false;
    for (int i = 0; i < tok.nLen; ++i) {
        unsigned char c = (unsigned char)tok.pszText[i];
        // Refuses control characters, the blank, DEL and bytes above it. Line breaks fall under c
        // <= 0x20, so a cnonce cannot start a new line in the answer's header.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// A request count is exactly 8 hex digits, such as 00000001. That fixed width lets it fit szNc and
// go unquoted into the answer.
bool IsHexCount(const AuthToken &tok)
{
    if (tok.nLen != 8)
        return false;
    for (int i = 0; i < 8; ++i)
        if (HexDigitValue(tok.pszText[i]) < 0)
            return false;
    return true;
}

} // namespace

// Does the checks of DigestValidate for an answer with qop, and on success also fills pszInfoOut
// with a header line proving that the server knows the password too. pszInfoOut is empty after a
// refusal.
int DigestValidateMutual(const Auth *pAuth, const AuthRequest *pReq, const char *pszNonce,
                         char *pszUserOut, char *pszInfoOut, size_t nInfoSize)
{
    static const char s_szFunc[] = "DigestValidateMutual";
    AuthToken aParam[DP_COUNT];
    bool aSeen[DP_COUNT];
    char szUser[AUTH_USER_MAX + 1], szUri[AUTH_URI_MAX + 1];
    char szNc[9], szCnonce[AUTH_CNONCE_MAX + 1];
    char szStored[AUTH_USER_MAX + 1] = "";
    char szText[AUTH_USER_MAX + AUTH_REALM_MAX + AUTH_USER_MAX + AUTH_URI_MAX + AUTH_CNONCE_MAX + 128];
    char szHa1[moru::MD5_HEX_BYTES], szHa2[moru::MD5_HEX_BYTES], szExpect[moru::MD5_HEX_BYTES];
    char szRsp[moru::MD5_HEX_BYTES];
    char szGiven[AUTH_NONCE_LEN];
    int nLevel = USER_LEVEL_NONE, nResult = -1;
    const char *p = pReq ? AfterScheme(pReq->pszAuthorization, "Digest") : nullptr;
    if (pszInfoOut && nInfoSize)
        pszInfoOut[0] = '\0';
    if (!pAuth || !p || !pReq->pszMethod || !pReq->pszUri || !pszInfoOut || nInfoSize < AUTH_INFO_SIZE) {
        LogRefusal(s_szFunc, "no Digest credentials");
        return -1;
    }
    if (!ParseDigestParams(p, aParam, aSeen)) {
        LogRefusal(s_szFunc, "malformed parameters");
        return -1;
    }
    // qop, nc and cnonce are mandatory here, the reverse of DigestValidate, which refuses any
    // answer that carries qop. The two kinds of answer are therefore not interchangeable.
    if (!aSeen[DP_USERNAME] || aParam[DP_REALM].nLen == 0 || aParam[DP_NONCE].nLen == 0 ||
        aParam[DP_URI].nLen == 0 || aParam[DP_RESPONSE].nLen == 0 || !aSeen[DP_QOP] || !aSeen[DP_NC] ||
        !aSeen[DP_CNONCE]) {
        LogRefusal(s_szFunc, "missing parameters");
        return -1;
    }
    if (aParam[DP_USERNAME].nLen > AUTH_USER_MAX || aParam[DP_REALM].nLen > AUTH_REALM_MAX ||
        aParam[DP_URI].nLen > AUTH_URI_MAX || aParam[DP_NONCE].nLen != AUTH_NONCE_LEN ||
        aParam[DP_RESPONSE].nLen != AUTH_NONCE_LEN || strlen(pReq->pszMethod) > AUTH_METHOD_MAX) {
        LogRefusal(s_szFunc, "parameter too long");
        return -1;
    }
    if (!TokenEqualsText(&aParam[DP_QOP], "auth", 1) || !IsHexCount(aParam[DP_NC]) ||
        !IsCnonce(aParam[DP_CNONCE]) ||
        (aSeen[DP_ALGORITHM] && !TokenEqualsText(&aParam[DP_ALGORITHM], "MD5", 1))) {
        LogRefusal(s_szFunc, "qop, nc, cnonce or algorithm not as offered");
        return -1;
    }
    if (!TokenEqualsText(&aParam[DP_REALM], pAuth->szRealm, 0)) {
        LogRefusal(s_szFunc, "foreign realm");
        return -1;
    }
    if (!pszNonce || strlen(pszNonce) != AUTH_NONCE_LEN ||
        !TokenSecretEquals(aParam[DP_NONCE], pszNonce, AUTH_NONCE_LEN)) {
        LogRefusal(s_szFunc, "stale or foreign nonce");
        return -1;
    }
    if (!UriMatches(aParam[DP_URI], pReq->pszUri)) {
        LogRefusal(s_szFunc, "uri differs from the request");
        return -1;
    }
    CopyToken(&aParam[DP_USERNAME], szUser, sizeof szUser);
    CopyToken(&aParam[DP_URI], szUri, sizeof szUri);
    // nc and cnonce are kept as sent, including the case of hex digits, because both go into the
    // hash and back to the client.
    CopyToken(&aParam[DP_NC], szNc, sizeof szNc);
    CopyToken(&aParam[DP_CNONCE], szCnonce, sizeof szCnonce);
    if (!pAuth->pfnGetAccount(pAuth, pReq->pszProgram, pReq->pszUsersText, szUser, szStored,
                              sizeof szStored, &nLevel)) {
        LogRefusal(s_szFunc, "unknown user");
        goto done;
    }
    snprintf(szText, sizeof szText, "%s:%s:%s", szUser, pAuth->szRealm, szStored);
    MD5Gen(szText, strlen(szText), szHa1);
    snprintf(szText, sizeof szText, "%s:%s", pReq->pszMethod, szUri);
    MD5Gen(szText, strlen(szText), szHa2);
    // With qop the final text has six parts: first hash, nonce, nc, cnonce, the word auth and
    // second hash. The literal "auth" is hashed even if the client wrote the qop value in another
    // case.
    snprintf(szText, sizeof szText, "%s:%s:%s:%s:auth:%s", szHa1, pszNonce, szNc, szCnonce, szHa2);
    MD5Gen(szText, strlen(szText), szExpect);
    for (int i = 0; i < AUTH_NONCE_LEN; ++i) {
        char c = aParam[DP_RESPONSE].pszText[i];
        szGiven[i] = (c >= 'A' && c <= 'F') ? (char)(c - 'A' + 'a') : c;
    }
    {
        AuthToken resp = {AUTH_NONCE_LEN, szGiven};
        if (!TokenSecretEquals(resp, szExpect, AUTH_NONCE_LEN)) {
            LogRefusal(s_szFunc, "wrong response");
            goto done;
        }
    }
    // The server's proof: the same digest over A2 = ":" uri (RFC 7616 3.5).
    snprintf(szText, sizeof szText, ":%s", szUri);
    // szHa2 is overwritten, so this must come after the client's response has been checked. szHa1
    // stays as it was and ties the proof to the password.
    MD5Gen(szText, strlen(szText), szHa2);
    snprintf(szText, sizeof szText, "%s:%s:%s:%s:auth:%s", szHa1, pszNonce, szNc, szCnonce, szHa2);
    MD5Gen(szText, strlen(szText), szRsp);
    {
        int n = snprintf(pszInfoOut, nInfoSize,
                         "Authentication-Info: rspauth=\"%s\", qop=auth, nc=%s, cnonce=\"%s\"\r\n", szRsp,
                         szNc, szCnonce);
        // A proof that does not fit refuses the request although the password was right, since the
        // client would have nothing to check the server by. The user name is therefore written
        // after this point.
        if (n < 0 || (size_t)n >= nInfoSize) {
            pszInfoOut[0] = '\0';
            LogRefusal(s_szFunc, "no room for the answer's proof");
            goto done;
        }
    }
    if (pszUserOut)
        memcpy(pszUserOut, szUser, strlen(szUser) + 1);
    nResult = nLevel;
done:
    Wipe(szStored, sizeof szStored);
    Wipe(szText, sizeof szText);
    Wipe(szHa1, sizeof szHa1);
    return nResult;
}

// Returns AUTH_CHALLENGE with a header line in pszOut, AUTH_REFUSED or AUTH_PASS with pszOut
// empty, or AUTH_ERROR when arguments are missing or no challenge could be made.
int AuthCheckRequest(const Auth *pAuth, const AuthRequest *pReq, AuthState *pState,
                     char *pszOut, size_t nOutSize)
{
    if (!pAuth || !pReq || !pState || !pszOut || nOutSize == 0)
        return AUTH_ERROR;
    pszOut[0] = '\0';
    // The previous result is cleared before anything is checked, so a challenged or refused
    // request leaves the state unauthenticated even if an earlier one had passed. The nonce is
    // left alone because DigestValidate needs it below.
    pState->bAuthed = 0;
    pState->nUserLevel = USER_LEVEL_NONE;
    pState->szUserName[0] = '\0';
    if (pAuth->nKind == AUTH_KIND_NONE) {
        // Without authentication each request passes with the super level and an empty user name.
        pState->bAuthed = 1;
        pState->nUserLevel = USER_LEVEL_SUPER;
        return AUTH_PASS;
    }
    const char *pszScheme = s_aSchemes[pAuth->nKind];
    // A missing value and one of another scheme are treated alike: the viewer gets the challenge
    // for the configured scheme, not a refusal.
    if (!AfterScheme(pReq->pszAuthorization, pszScheme)) {
        char *pEnd = pAuth->nKind == AUTH_KIND_DIGEST ? DigestNonce(pAuth, pState, pszOut, nOutSize)
                                                      : BasicNonce(pAuth, pState, pszOut, nOutSize);
        return pEnd ? AUTH_CHALLENGE : AUTH_ERROR;
    }
    char szUser[AUTH_USER_MAX + 1] = "";
    int nLevel = pAuth->nKind == AUTH_KIND_DIGEST
                     ? DigestValidate(pAuth, pReq, pState->szNonce, szUser)
                     : BasicValidate(pAuth, pReq, szUser);
    if (nLevel < 0)
        return AUTH_REFUSED;
    pState->bAuthed = 1;
    pState->nUserLevel = nLevel;
    // The whole array is copied, not just the name. The initialiser of szUser has zeroed it, so no
    // undefined bytes reach the state.
    memcpy(pState->szUserName, szUser, sizeof szUser);
    return AUTH_PASS;
}

// ---- accounts ----

int ProgramListHas(const char *pszList, const char *pszProgram)
{
    if (!pszList || !pszProgram || !*pszProgram)
        return 0;
    size_t n = strlen(pszProgram);
    // The search resumes one character after a hit that was only part of a longer name. Looking
    // for "cam1" in "cam10,cam1", the hit at 0 is followed by '0' and dropped, and the one at 6
    // stands between ',' and the end and counts.
    for (const char *p = strstr(pszList, pszProgram); p; p = strstr(p + 1, pszProgram)) {
        // The test at the list start must come first, as p[-1] would otherwise read before the
        // text. At the other end p[n] is at worst the terminator, which is not a name character.
        bool bStart = p == pszList || !IsNameChar(p[-1]);
        bool bEnd = !IsNameChar(p[n]);
        if (bStart && bEnd)
            return 1;
    }
    return 0;
}

// The default account lookup. It returns 1 with password and level, or 0 with an empty password.
int GetUserAccount(const Auth *pAuth, const char *pszProgram, const char *pszUsersText,
                   const char *pszUser, char *pszPwd, size_t nPwdSize, int *pnLevel)
{
    if (!pszPwd || nPwdSize == 0)
        return 0;
    pszPwd[0] = '\0';
    if (!pAuth || !pszUser || strlen(pszUser) > AUTH_USER_MAX)
        return 0;
    int nLevel = USER_LEVEL_NONE;
    std::string strText;
    bool bFound = LoadAccountText(pAuth, pszUsersText, strText) &&
                  FindAccount(pAuth, strText, pszProgram, pszUser, pszPwd, nPwdSize, &nLevel);
    // Done before the result is looked at, so the text with the passwords is cleared on both
    // outcomes.
    WipeString(strText);
    if (!bFound) {
        pszPwd[0] = '\0';
        // With the anonymous option, an account that was not found still returns 1, with the empty
        // password cleared just above. The validators go on to compare, so the viewer must have
        // sent an empty password. A known name with a wrong password does not come here, because
        // that account was found.
        if (!(pAuth->nOptions & AUTH_OPT_ANONYMOUS))
            return 0;
        nLevel = USER_LEVEL_NONE; // anonymous viewer: any name, empty password
    }
    if (pnLevel)
        *pnLevel = nLevel;
    return 1;
}

// ---- parameter tokens ----

int GetToken(AuthToken *pToken, const char *pszText, const char *pszPrefix)
{
    // The token is made empty first, so it can be read even after a result of -1. The result is
    // the length, where 0 is a token that is present but empty.
    pToken->nLen = 0;
    pToken->pszText = "";
    if (!pszText)
        return -1;
    const char *p = pszText;
    if (pszPrefix) {
        p = strstr(pszText, pszPrefix);
        if (!p)
            return -1;
        p += strlen(pszPrefix);
    }
    // A blank counts as an opening delimiter like the two quotes, and the same character must
    // close the token. " abc " gives "abc", while " abc" returns -1. Callers that want a plain
    // token have to skip leading blanks first.
    if (*p == ' ' || *p == '"' || *p == '\'') {
        const char *pEnd = strchr(p + 1, *p);
        if (!pEnd)
            return -1;
        pToken->pszText = p + 1;
        pToken->nLen = (int)(pEnd - p - 1);
        return pToken->nLen;
    }
    const char *pEnd = p;
    while (*pEnd && *pEnd != ' ' && *pEnd != '\r' && *pEnd != '\n')
        ++pEnd;
    pToken->pszText = p;
    pToken->nLen = (int)(pEnd - p);
    return pToken->nLen;
}

// Returns the position of the terminator, or null with an empty string when the token does not
// fit. Nothing is ever cut, and a token of nOutSize - 1 characters just fits.
char *CopyToken(const AuthToken *pToken, char *pszOut, size_t nOutSize)
{
    if (!pszOut || nOutSize == 0)
        return nullptr;
    if (!pToken || pToken->nLen < 0 || (size_t)pToken->nLen >= nOutSize) {
        pszOut[0] = '\0';
        return nullptr;
    }
    memcpy(pszOut, pToken->pszText, (size_t)pToken->nLen);
    pszOut[pToken->nLen] = '\0';
    return pszOut + pToken->nLen;
}

// The lengths must be equal before the characters are compared, so "MD5" does not match a token
// "MD5-sess". The comparison stops at the first difference; secrets go through TokenSecretEquals.
int TokenEqualsText(const AuthToken *pToken, const char *pszText, int bIgnoreCase)
{
    if (!pToken || !pszText || strlen(pszText) != (size_t)pToken->nLen)
        return 0;
    size_t n = (size_t)pToken->nLen;
    return (bIgnoreCase ? strncasecmp(pToken->pszText, pszText, n)
                        : strncmp(pToken->pszText, pszText, n)) == 0
               ? 1
               : 0;
}

// Neither token needs a terminator, as the common length bounds the comparison. Two empty tokens
// are equal.
int TokenEquals(const AuthToken *pA, const AuthToken *pB, int bIgnoreCase)
{
    if (!pA || !pB || pA->nLen != pB->nLen || pA->nLen < 0)
        return 0;
    size_t n = (size_t)pA->nLen;
    return (bIgnoreCase ? strncasecmp(pA->pszText, pB->pszText, n)
                        : memcmp(pA->pszText, pB->pszText, n)) == 0
               ? 1
               : 0;
}
