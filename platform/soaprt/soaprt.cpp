// SOAP runtime helpers over libmoru: pusher's queue (cgiqueue), the USERS
// accounts (inifile), the device clock (devclock). See soaprt.h.
#include "soaprt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/logindamp.h"
#include "auth/webdigest.h"
#include "camera/devclock.h"
#include "ini/inifile.h"
#include "net/cgimsg.h"
#include "net/cgiqueue.h"
#include "soapH.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "tokencache.h"

namespace {

const char kTextType[] = "#PasswordText";
const int kMaxAccounts = 10;
const int kLevelDeleted = 3;

// One line of a reply text (lines end in "\r\n").
std::string Line(const char *pszText, int nIndex)
{
    const char *p = pszText;
    for (int i = 0; i < nIndex && p; i++) {
        p = strstr(p, "\r\n");
        if (p)
            p += 2;
    }
    if (!p)
        return "";
    const char *e = strstr(p, "\r\n");
    return e ? std::string(p, (size_t)(e - p)) : std::string(p);
}

const int kAskGone = -1;

// Sends one CAMCONTROL action and waits for pusher's reply to it: 1 "Result:
// OK", 0 FAILED or no reply, kAskGone when the queue went away before the
// reply came (pusher ending for a restart).
int AskOnce(const char *pszAction, const char *pszParam, const char *pszUri)
{
    // pusher may be starting again after a change that restarted it: its
    // queue comes back within a few seconds.
    const unsigned int uOpen = getTickCount();
    for (;;) {
        if (CgiQueueOpen() >= 0) {
            char szDrop[CGI_QUEUE_TEXT_SIZE];
            while (WaitReplyMsg(0, szDrop, sizeof szDrop) > 0) {
                // replies left over from an earlier request of this process
            }
            if (SendCamControlMsg(pszAction, pszParam, pszUri) == 0)
                break;
        }
        if ((int)(getTickCount() - uOpen) >= SOAPRT_QUEUE_WAIT_MS) {
            trace_print("AskPusher(%s): pusher's queue is not there\n", pszAction);
            return 0;
        }
        struct timespec ts = {0, 100 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    const std::string strWant = std::string("CamAction: ") + pszAction;
    const unsigned int uStart = getTickCount();
    for (;;) {
        const int nLeft = SOAPRT_REPLY_WAIT_MS - (int)(getTickCount() - uStart);
        if (nLeft <= 0)
            break;
        char szReply[CGI_QUEUE_TEXT_SIZE];
        if (WaitReplyMsg(nLeft, szReply, sizeof szReply) <= 0) {
            if (errno == EIDRM || errno == EINVAL)
                return kAskGone;
            break;
        }
        if (Line(szReply, 0) != "CAMCONTROL" || Line(szReply, 1) != strWant)
            continue;
        for (int i = 2; i < 6; i++) {
            std::string l = Line(szReply, i);
            if (l.compare(0, 7, "Result:") == 0)
                return l == "Result: OK";
        }
        return 0;
    }
    trace_print("AskPusher(%s): no reply from pusher\n", pszAction);
    return 0;
}

// AskOnce, asked again of the next pusher when the queue went away with the
// request unanswered (bAgain says whether it still is to be done).
int AskPusher(const char *pszAction, const char *pszParam, const char *pszUri,
              const std::function<bool()> &bAgain = nullptr)
{
    for (int nTry = 0;; nTry++) {
        const int r = AskOnce(pszAction, pszParam, pszUri);
        if (r != kAskGone)
            return r;
        // Taken before pusher ended (the caller checks its effect), or lost
        // with the old queue and asked again.
        if (bAgain && !bAgain())
            return 1;
        if (nTry > 0 || !bAgain)
            return 0;
        trace_print("AskPusher(%s): pusher ended before its reply; asking again\n", pszAction);
    }
}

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

std::string Escape(const char *psz)
{
    std::string s;
    for (; *psz; psz++) {
        switch (*psz) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        default: s += *psz;
        }
    }
    return s;
}

char *QName(struct soap *soap, const char *psz)
{
    std::string s;
    for (; psz && *psz; psz++)
        if (*psz != ' ' && *psz != '\t')
            s += *psz;
    if (s.find(':') == std::string::npos)
        s = "ter:" + s; // every subcode of ours lies in the error namespace
    return soap_strdup(soap, s.c_str());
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
        if (d > SOAPRT_CREATED_WINDOW_S || d < -SOAPRT_CREATED_WINDOW_S)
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
    if (g_Auth.nLevel >= 0 || !WebDigestChallenge(SOAPRT_DIGEST_REALM, g_Auth.bStale, szChallenge, sizeof szChallenge))
        return SOAP_FAULT;
    soap->http_extra_header = soap_strdup(soap, (std::string("WWW-Authenticate: ") + szChallenge).c_str());
    return soap->error = 401;
}

// USERS for HTTP Digest: the super user (level 0), else the first slot of
// that name that is not deleted.
int DigestLookup(void *pCtx, const char *pszUser, char *pszPwd, size_t nPwd, int *pnLevel)
{
    const char *pszCfg = (const char *)pCtx;
    char szName[WEBDIGEST_NAME_MAX], szPwd[WEBDIGEST_NAME_MAX];
    int bFound = 0;
    read_profile_string("USERS", "SuperUser", szName, sizeof szName, "", pszCfg);
    read_profile_string("USERS", "SuperPwd", szPwd, sizeof szPwd, "", pszCfg);
    if (szName[0] && szPwd[0] && strcmp(szName, pszUser) == 0) {
        snprintf(pszPwd, nPwd, "%s", szPwd);
        *pnLevel = 0;
        bFound = 1;
    }
    for (int i = 0; i < kMaxAccounts && !bFound; i++) {
        char szKey[32];
        snprintf(szKey, sizeof szKey, "UserName%d", i);
        read_profile_string("USERS", szKey, szName, sizeof szName, "", pszCfg);
        if (!szName[0] || strcmp(szName, pszUser) != 0)
            continue;
        snprintf(szKey, sizeof szKey, "UserLevel%d", i);
        const int nLevel = read_profile_int("USERS", szKey, 2, pszCfg);
        snprintf(szKey, sizeof szKey, "UserPwd%d", i);
        read_profile_string("USERS", szKey, szPwd, sizeof szPwd, "", pszCfg);
        if (nLevel >= 0 && nLevel < kLevelDeleted && szPwd[0]) {
            snprintf(pszPwd, nPwd, "%s", szPwd);
            *pnLevel = nLevel;
            bFound = 1;
        }
    }
    OPENSSL_cleanse(szPwd, sizeof szPwd);
    return bFound;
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
    const int r = WebDigestCheck(SOAPRT_DIGEST_REALM, g_strMethod.c_str(), g_strUri.c_str(),
                                 g_strAuthorization.c_str(), DigestLookup, (void *)pszCfg, szUser, &nLevel);
    *pbWrong = r == WEBDIGEST_NONE;
    g_Auth.bStale = r == WEBDIGEST_STALE;
    if (r == WEBDIGEST_REPLAY)
        trace_print("SoapAuth(): HTTP Digest of user %s refused: a nonce count taken before\n", szUser);
    return r == WEBDIGEST_PASS ? nLevel : -1;
}

} // namespace

// After every request (a kept-alive connection serves several): the next one
// never sees this one's credentials.
int ForgetHeader(struct soap *)
{
    g_pHeader = nullptr;
    g_Auth = {0, -1, 0, 0};
    return SOAP_OK;
}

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

int InitPushPipe(void) { return CgiQueueOpen() >= 0; }

void UninitPushPipe(void) { CgiQueueClose(); }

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

time_t SoapDeviceUtc(const char *pszCfg)
{
    const int nTz = read_profile_int("MAIN", "Timezone", 480, pszCfg);
    return DevClockTime() - (time_t)nTz * 60;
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
    char szName[64], szPwd[64];
    int nLevel = -1;
    // The super user is level 0; an empty one never passes.
    read_profile_string("USERS", "SuperUser", szName, sizeof szName, "", pszCfg);
    read_profile_string("USERS", "SuperPwd", szPwd, sizeof szPwd, "", pszCfg);
    if (szName[0] && szPwd[0] && strcmp(szName, pTok->Username) == 0 && TokenMatches(soap, pTok, szPwd, now()))
        nLevel = 0;
    for (int i = 0; nLevel != 0 && i < kMaxAccounts; i++) {
        char szKey[32];
        snprintf(szKey, sizeof szKey, "UserName%d", i);
        read_profile_string("USERS", szKey, szName, sizeof szName, "", pszCfg);
        if (!szName[0] || strcmp(szName, pTok->Username) != 0)
            continue;
        snprintf(szKey, sizeof szKey, "UserLevel%d", i);
        const int nUserLevel = read_profile_int("USERS", szKey, 2, pszCfg);
        if (nUserLevel < 0 || nUserLevel >= kLevelDeleted || (nLevel >= 0 && nUserLevel >= nLevel))
            continue;
        snprintf(szKey, sizeof szKey, "UserPwd%d", i);
        read_profile_string("USERS", szKey, szPwd, sizeof szPwd, "", pszCfg);
        if (szPwd[0] && TokenMatches(soap, pTok, szPwd, now()))
            nLevel = nUserLevel;
    }
    OPENSSL_cleanse(szPwd, sizeof szPwd);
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
                                pTok->Password->__item, tCreated, now(), SOAPRT_CREATED_WINDOW_S)) {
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

int FillSoapFaultMsg(struct soap *soap, int bReceiver, const char *pszSubcode, const char *pszSubcode2,
                     const char *pszReason, const char *pszDetail)
{
    std::string strDetail = pszDetail ? Escape(pszDetail) : "";
    const char *pszD = pszDetail ? soap_strdup(soap, strDetail.c_str()) : nullptr;
    if (bReceiver)
        soap_receiver_fault_subcode(soap, QName(soap, pszSubcode), pszReason, pszD);
    else
        soap_sender_fault_subcode(soap, QName(soap, pszSubcode), pszReason, pszD);
    if (pszSubcode2 && soap->fault && soap->fault->SOAP_ENV__Code &&
        soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode) {
        SOAP_ENV__Code *pNested = soap_new_SOAP_ENV__Code(soap);
        if (pNested) {
            pNested->SOAP_ENV__Value = QName(soap, pszSubcode2);
            soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = pNested;
        }
    }
    return SOAP_FAULT;
}

namespace {

struct ChangedKey {
    std::string strSection, strKey, strValue;
};

// The keys of a changes file as Soapgate writes them ("[SECTION]", "key=value").
std::vector<ChangedKey> ReadChanges(const char *pszPath)
{
    std::vector<ChangedKey> keys;
    FILE *f = DevFopen(pszPath, "r");
    if (!f)
        return keys;
    char szLine[512];
    std::string strSection;
    while (fgets(szLine, sizeof szLine, f)) {
        std::string s = szLine;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
            strSection = s.substr(1, s.size() - 2);
        } else if (!strSection.empty() && s.find('=') != std::string::npos) {
            const size_t n = s.find('=');
            keys.push_back({strSection, s.substr(0, n), s.substr(n + 1)});
        }
    }
    fclose(f);
    return keys;
}

// Did the merge take the key as it was sent? An account marked deleted (level
// 3) or given an empty name is gone instead.
bool Taken(const ChangedKey &k)
{
    char sz[256];
    const char *pszCfg = "/opt/app/cfg/radazed.cfg";
    int nSlot = -1;
    if (k.strSection == "USERS" && ((sscanf(k.strKey.c_str(), "UserLevel%d", &nSlot) == 1 && k.strValue == "3") ||
                                    (sscanf(k.strKey.c_str(), "UserName%d", &nSlot) == 1 && k.strValue.empty()))) {
        snprintf(sz, sizeof sz, "UserName%d", nSlot);
        return !check_profile_key("USERS", sz, pszCfg);
    }
    return read_profile_string(k.strSection.c_str(), k.strKey.c_str(), sz, sizeof sz, nullptr, pszCfg) &&
           k.strValue == sz;
}

} // namespace

int doConfigAuto(const char *pszPath)
{
    if (!pszPath)
        return 0;
    // Read before pusher merges and deletes it.
    const std::vector<ChangedKey> keys = ReadChanges(pszPath);
    // pusher deletes a changes file once it has merged it.
    if (!AskPusher("cfgauto", pszPath, nullptr, [pszPath] { return DevAccess(pszPath, F_OK) == 0; }))
        return 0;
    for (const ChangedKey &k : keys) {
        if (!Taken(k)) {
            trace_print("doConfigAuto(): [%s] %s was not taken by the merge\n", k.strSection.c_str(), k.strKey.c_str());
            return 0;
        }
    }
    return 1;
}

int doSysReboot(void) { return AskPusher("reboot", nullptr, nullptr); }

int doCfgRestore(struct soap *, int bHard, void *) { return AskPusher(bHard ? "reset" : "restore", nullptr, nullptr); }

int SendCmd2PushPipe(const char *pszCmd, const char *pszToken, int)
{
    return pszCmd ? AskPusher(pszCmd, nullptr, pszToken) : 0;
}

int GetLocalIpAddr(const char *pszIfName, char *pszBuf) { return GetIpAddr(pszIfName, pszBuf); }

void SoapAuthHttp(const char *pszMethod, const char *pszUri, const char *pszAuthorization)
{
    g_strMethod = pszMethod ? pszMethod : "";
    g_strUri = pszUri ? pszUri : "";
    g_strAuthorization = pszAuthorization ? pszAuthorization : "";
}
