// ONVIF authentication: WS-Security UsernameToken and HTTP Digest against
// the USERS accounts (useracct), with the replay table (tokencache) and the
// login damping of every face (logindamp). See soapauth.h.
#include "soapauth.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "auth/base64.h"
#include "auth/logindamp.h"
#include "auth/useracct.h"
#include "auth/webdigest.h"
#include "soapH.h"
#include "soapfault.h"
#include "soaprt.h"
#include "sys/process.h"
#include "tokencache.h"

namespace {

const char kTextType[] = "#PasswordText";

bool EndsWith(const char *psz, const char *pszTail)
{
    size_t n = strlen(psz), m = strlen(pszTail);
    return n >= m && strcmp(psz + n - m, pszTail) == 0;
}

int ConstEq(const char *a, const char *b)
{
    size_t n = strlen(a);
    if (n != strlen(b))
        return 0;
    return CRYPTO_memcmp(a, b, n) == 0;
}

// A Password without a Type is the plain text (the token profile's default).
bool IsTextPassword(const _wsse__UsernameToken *pTok)
{
    const char *pszType = pTok->Password->Type;
    return !pszType || !*pszType || EndsWith(pszType, kTextType);
}

// Does the token pass for this account's password?
int TokenMatches(struct soap *soap, const _wsse__UsernameToken *pTok, const char *pszPassword, time_t tNow)
{
    const char *pszGiven = pTok->Password->__item ? pTok->Password->__item : "";
    if (pTok->wsu__Created) {
        time_t t;
        if (!SoapAuthParseCreated(pTok->wsu__Created, &t))
            return 0;
        long long d = (long long)t - (long long)tNow;
        if (d > SOAPAUTH_CREATED_WINDOW_S || d < -SOAPAUTH_CREATED_WINDOW_S)
            return 0;
    }
    if (IsTextPassword(pTok))
        return ConstEq(pszGiven, pszPassword);
    // A digest needs its nonce and its time.
    if (!pTok->Nonce || !pTok->Nonce->__item || !pTok->wsu__Created)
        return 0;
    char aNonce[256];
    int nNonce = 0;
    if (!soap_base642s(soap, pTok->Nonce->__item, aNonce, sizeof aNonce, &nNonce) || nNonce <= 0)
        return 0;
    return SoapAuthDigestMatches((const unsigned char *)aNonce, nNonce, pTok->wsu__Created, pszPassword,
                                 pszGiven);
}

// The request's header, taken out of the context as soon as it is read.
struct SOAP_ENV__Header *g_pHeader = nullptr;

// What the request's credentials proved, found once per request: a handler
// that asks again gets the same answer (a digest passes the replay table once,
// an HTTP Digest count is taken once).
struct RequestAuth {
    int bKnown;
    int nLevel;  // -1: no account
    int bStale;  // a right HTTP Digest answer on an old nonce
    int bDamped; // no login turn for the address: nothing was checked
} g_Auth = {0, -1, 0, 0};

// The request's HTTP side, for HTTP Digest.
std::string g_strMethod, g_strUri, g_strAuthorization;

int KeepHeader(struct soap *soap)
{
    g_Auth = {0, -1, 0, 0};
    g_pHeader = soap->header;
    soap->header = nullptr;
    return SOAP_OK;
}

// A caller without an account that passed is challenged for HTTP Digest
// too (401); one whose account is not enough gets the fault alone.
int Refuse(struct soap *soap)
{
    if (g_Auth.bDamped)
        return FillSoapFaultMsg(soap, 0, "ter:NotAuthorized", nullptr, "Sender not Authorized",
                                "Too many failed logins from this address; try again later");
    FillSoapFaultMsg(soap, 0, "ter:NotAuthorized", nullptr, "Sender not Authorized",
                     "The action requested requires authorization and the sender is not authorized");
    char szChallenge[256];
    if (g_Auth.nLevel >= 0 || !WebDigestChallenge(SOAPAUTH_DIGEST_REALM, g_Auth.bStale, szChallenge, sizeof szChallenge))
        return SOAP_FAULT;
    soap->http_extra_header = soap_strdup(soap, (std::string("WWW-Authenticate: ") + szChallenge).c_str());
    return soap->error = 401;
}

bool HasDigest() { return g_strAuthorization.compare(0, 7, "Digest ") == 0; }

// The level of the request's HTTP Digest answer, -1 for none; *pbWrong when
// it was a wrong answer (an old nonce or a count taken before is not).
int DigestLevel(const char *pszCfg, bool *pbWrong)
{
    if (!HasDigest())
        return -1;
    char szUser[WEBDIGEST_NAME_MAX] = "";
    int nLevel = -1;
    const int r = WebDigestCheck(SOAPAUTH_DIGEST_REALM, g_strMethod.c_str(), g_strUri.c_str(),
                                 g_strAuthorization.c_str(), WebDigestUsersLookup, (void *)pszCfg, szUser, &nLevel);
    *pbWrong = r == WEBDIGEST_NONE;
    g_Auth.bStale = r == WEBDIGEST_STALE;
    if (r == WEBDIGEST_REPLAY)
        trace_print("SoapAuth(): HTTP Digest of user %s refused: a nonce count taken before\n", szUser);
    return r == WEBDIGEST_PASS ? nLevel : -1;
}

// After every request (a kept-alive connection serves several): the next one
// never sees this one's credentials.
int ForgetHeader(struct soap *)
{
    g_pHeader = nullptr;
    g_Auth = {0, -1, 0, 0};
    return SOAP_OK;
}

} // namespace

void SoapAuthAttach(struct soap *soap)
{
    g_pHeader = nullptr;
    g_Auth = {0, -1, 0, 0};
    g_strMethod.clear();
    g_strUri.clear();
    g_strAuthorization.clear();
    soap->http_extra_header = nullptr;
    soap->fheader = KeepHeader;
    soap->fserveloop = ForgetHeader;
}
int SoapAuthDigestMatches(const unsigned char *pNonce, int nNonce, const char *pszCreated,
                          const char *pszPassword, const char *pszDigest)
{
    std::string strIn((const char *)pNonce, (size_t)nNonce);
    strIn += pszCreated;
    strIn += pszPassword;
    unsigned char aSha[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)strIn.data(), strIn.size(), aSha);
    OPENSSL_cleanse(&strIn[0], strIn.size());
    std::string strB64 = Base64EncodeString(aSha, sizeof aSha);
    return ConstEq(strB64.c_str(), pszDigest ? pszDigest : "");
}

int SoapAuthParseCreated(const char *pszCreated, time_t *pt)
{
    if (!pszCreated)
        return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int n = 0;
    if (sscanf(pszCreated, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &n) != 6 || n != 19)
        return 0;
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_year < 1970)
        return 0;
    const char *p = pszCreated + n;
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9')
            return 0;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    long nOffset = 0;
    if (*p == 'Z') {
        p++;
    } else if (*p == '+' || *p == '-') {
        int h = 0, m = 0, k = 0;
        if (sscanf(p + 1, "%2d:%2d%n", &h, &m, &k) != 2 || k != 5 || h > 14 || m > 59)
            return 0;
        nOffset = (h * 60 + m) * 60L * (*p == '+' ? 1 : -1);
        p += 6;
    } else {
        return 0;
    }
    if (*p)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm);
    if (t == (time_t)-1)
        return 0;
    *pt = t - nOffset;
    return 1;
}
namespace {

// The request's UsernameToken when it names a user and a password.
const _wsse__UsernameToken *RequestToken(struct soap *soap)
{
    // The header of this request: soap_serve clears the kept one first.
    const SOAP_ENV__Header *pHeader = soap->header ? soap->header : g_pHeader;
    if (!pHeader || !pHeader->wsse__Security || !pHeader->wsse__Security->UsernameToken)
        return nullptr;
    const _wsse__UsernameToken *pTok = pHeader->wsse__Security->UsernameToken;
    if (!pTok->Username || !*pTok->Username || !pTok->Password)
        return nullptr;
    return pTok;
}

// The best (lowest) level of the accounts the request's token passes for, -1
// for none; *pbWrong when no account's password matched (a token used
// before holds the right password). A digest is also entered in the replay
// table here, once.
int TokenLevel(struct soap *soap, const char *pszCfg, bool *pbWrong)
{
    const _wsse__UsernameToken *pTok = RequestToken(soap);
    if (!pTok)
        return -1;
    // The device clock is read only for an account that exists: without a
    // configuration nothing passes, and nothing sets the clock up either.
    time_t tNow = 0;
    bool bNow = false;
    auto now = [&]() {
        if (!bNow)
            tNow = SoapDeviceUtc(pszCfg);
        bNow = true;
        return tNow;
    };
    // Every account of the name may carry the token; the best level counts.
    std::string strText;
    UserAccount a;
    int nLevel = -1;
    if (UserAcctLoad(pszCfg, &strText)) {
        for (int n = USERACCT_SUPER; nLevel != 0 && UserAcctFind(strText, pTok->Username, n, &a); n = a.nSlot + 1)
            if ((nLevel < 0 || a.nLevel < nLevel) && TokenMatches(soap, pTok, a.szPwd, now()))
                nLevel = a.nLevel;
    }
    UserAcctWipe(&a);
    UserAcctWipeText(&strText);
    if (nLevel < 0) {
        *pbWrong = true; // logged with the address, once a minute (SoapAuth)
        return -1;
    }
    // SECURITY: a digest that passed once is refused when the same token comes
    // again inside its window (a captured request replayed). Only the exact
    // token is a replay: clients may reuse a nonce with a new Created.
    if (!IsTextPassword(pTok)) {
        char aNonce[256];
        int nNonce = 0;
        time_t tCreated = 0;
        if (!soap_base642s(soap, pTok->Nonce->__item, aNonce, sizeof aNonce, &nNonce) ||
            !SoapAuthParseCreated(pTok->wsu__Created, &tCreated) ||
            !TokenCacheFirstUse(pTok->Username, (const unsigned char *)aNonce, nNonce, pTok->wsu__Created,
                                pTok->Password->__item, tCreated, now(), SOAPAUTH_CREATED_WINDOW_S)) {
            trace_print("SoapAuth(): user %s refused: token used before\n", pTok->Username);
            return -1;
        }
    }
    return nLevel;
}

// The client's address: the web server's REMOTE_ADDR for a CGI request,
// else the connection's peer (port mode).
std::string RequestAddr(struct soap *soap)
{
    const char *pszRemote = getenv("REMOTE_ADDR");
    if (pszRemote && *pszRemote)
        return pszRemote;
    if (!soap->ip)
        return "";
    struct in_addr a;
    a.s_addr = htonl((uint32_t)soap->ip);
    char sz[INET_ADDRSTRLEN] = "";
    return inet_ntop(AF_INET, &a, sz, sizeof sz) ? sz : "";
}

} // namespace

int SoapAuth(struct soap *soap, const char *pszCfg, int nLevel, int)
{
    // SECURITY: the refusal comes before anything is read or changed.
    if (!g_Auth.bKnown) {
        g_Auth.bKnown = 1;
        // SECURITY: credentials wait for the login turn of their address
        // (logindamp, the rule of every face) before either is checked.
        const bool bAttempt = RequestToken(soap) || HasDigest();
        LoginDampTurn turn;
        LoginDampNote note;
        LoginDampBegin(&turn, RequestAddr(soap).c_str());
        if (bAttempt && !LoginDampWait(&turn, &note)) {
            g_Auth.bDamped = 1;
            if (note.bLog)
                trace_print("SoapAuth(): login from %s refused unchecked: no turn within %d s; %d refused since the "
                            "last line, %d failures counted\n",
                            turn.szAddr, LOGINDAMP_HOLD_MAX_MS / 1000, note.nRefused, note.nCounted);
            return Refuse(soap);
        }
        // Either scheme may carry the account; the better level counts.
        bool bWrongToken = false, bWrongDigest = false;
        const int nToken = TokenLevel(soap, pszCfg, &bWrongToken);
        const int nDigest = DigestLevel(pszCfg, &bWrongDigest);
        g_Auth.nLevel = nToken < 0 ? nDigest : nDigest < 0 ? nToken : std::min(nToken, nDigest);
        LoginDampDone(&turn, g_Auth.nLevel >= 0 || !(bWrongToken || bWrongDigest), &note);
        // SECURITY: the address and what was refused, never what was sent.
        if (note.bLog)
            trace_print("SoapAuth(): login from %s refused; %d refused since the last line, %d failures counted, "
                        "the next attempt from there waits %d ms\n",
                        turn.szAddr, note.nRefused, note.nCounted, note.nWaitMs);
    }
    if (g_Auth.nLevel < 0 || g_Auth.nLevel > nLevel) {
        if (g_Auth.nLevel >= 0)
            trace_print("SoapAuth(level %d): level %d is not enough\n", nLevel, g_Auth.nLevel);
        return Refuse(soap);
    }
    return 0;
}
void SoapAuthHttp(const char *pszMethod, const char *pszUri, const char *pszAuthorization)
{
    g_strMethod = pszMethod ? pszMethod : "";
    g_strUri = pszUri ? pszUri : "";
    g_strAuthorization = pszAuthorization ? pszAuthorization : "";
}
