// HTTP Digest with server nonces and counts taken once (see webdigest.h).
#include "auth/webdigest.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth/linetable.h"
#include "auth/md5.h"
#include "auth/useracct.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

const size_t kFieldMax = 256; // longest Digest field value taken
// The uri repeats the request target: a query of 20 camctl items is longer.
const size_t kUriMax = 4096;
// The key is 16 random bytes written as 32 hex digits, and that text itself, not the bytes, is
// used as the HMAC key.
const size_t kKeyHex = 32;

// One nonce's counts. With uHighest 5 and uSeen binary 1011, counts 5, 4 and 2 are taken and 3 is
// still open.
struct NonceState {
    long long tIssued;
    unsigned int uRandom;
    unsigned int uHighest;      // highest count taken
    unsigned long long uSeen;   // bit i: count uHighest - i taken
};

// Seconds of the monotonic clock, so setting the wall clock neither expires nor revives a nonce.
// Processes share this clock, so one may check what another issued.
long long Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec;
}

std::string Hex(const unsigned char *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

bool RandomBytes(unsigned char *p, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t nDone = 0;
    // A read may return fewer bytes than asked; the loop goes on until n are there, and an error
    // or end of file makes the result false.
    while (nDone < n) {
        ssize_t r = read(fd, p + nDone, n - nDone);
        if (r <= 0)
            break;
        nDone += (size_t)r;
    }
    close(fd);
    return nDone == n;
}

// SECURITY: the key file is ours (no link followed), 0600, made once with
// O_EXCL so that two first requests agree on one key.
bool Key(std::string *pKey)
{
    const std::string strPath = LineTablePath(WEBDIGEST_KEY_FILE);
    // Normally the first pass creates the file and the second reads it back, so the creator takes
    // the key the same way as everyone else. A request that loses the O_EXCL race goes round and
    // reads the winner's key.
    for (int i = 0; i < 3; i++) {
        int fd = DevOpen(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // One byte more than a key, so that a file that is too long is also seen as not whole.
            char buf[kKeyHex + 1];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            if (n == (ssize_t)kKeyHex) {
                pKey->assign(buf, kKeyHex);
                return true;
            }
            // A file cut short by a writer that died: make it again.
            struct timespec ts = {0, 20 * 1000000L};
            // A short file may just be in the middle of being written, so its writer gets 20 ms;
            // only a second bad read removes it.
            nanosleep(&ts, nullptr);
            if (i == 1)
                DevUnlink(strPath.c_str());
            continue;
        }
        fd = DevOpen(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            continue; // another request made it first
        unsigned char a[16];
        bool bOk = RandomBytes(a, sizeof a);
        const std::string s = Hex(a, sizeof a);
        bOk = bOk && write(fd, s.data(), s.size()) == (ssize_t)s.size();
        if (close(fd) != 0)
            bOk = false;
        // A partly written key is removed at once, or later requests would find a file they cannot
        // use.
        if (!bOk) {
            DevUnlink(strPath.c_str());
            break;
        }
    }
    trace_print("WebDigest: no key in %s\n", strPath.c_str());
    return false;
}

std::string Md5Hex(const std::string &s)
{
    moru::MD5Context ctx;
    moru::MD5_Init(&ctx);
    moru::MD5_Update(&ctx, s.data(), s.size());
    unsigned char d[moru::MD5_DIGEST_BYTES];
    moru::MD5_Final(d, &ctx);
    return Hex(d, sizeof d);
}

// Goes through the whole text even after a difference, so the time taken does not tell how many
// leading characters were right. Only the lengths are compared early.
bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

// Ties the issue time and random part to the key file, so a nonce can be recognised as issued here
// without having been stored. The first 16 of the 32 hex digits are kept, the length SplitNonce
// demands.
std::string NonceMac(const std::string &strKey, long long tIssued, unsigned int uRandom)
{
    char sz[64];
    snprintf(sz, sizeof sz, "nonce:%llx.%08x", tIssued, uRandom);
    char szMac[moru::MD5_HEX_BYTES];
    WebDigestHmac(strKey.data(), strKey.size(), sz, strlen(sz), szMac);
    return std::string(szMac, 16);
}

// "<issued hex>.<random 8 hex>.<MAC 16 hex>": 1 with its parts.
bool SplitNonce(const std::string &s, long long *pt, unsigned int *pu, std::string *pMac)
{
    // The time may have at most 15 hex digits, that is 60 bits, so strtoll cannot overflow; the
    // other two parts have fixed lengths. With b at npos the length test is never reached.
    size_t a = s.find('.');
    size_t b = a == std::string::npos ? a : s.find('.', a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0 || a > 15 || b - a - 1 != 8 ||
        s.size() - b - 1 != 16)
        return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i != a && i != b && !strchr("0123456789abcdef", s[i]))
            return false;
    *pt = strtoll(s.substr(0, a).c_str(), nullptr, 16);
    *pu = (unsigned int)strtoul(s.substr(a + 1, 8).c_str(), nullptr, 16);
    *pMac = s.substr(b + 1);
    return true;
}

// Parses "Digest k=v, k="v", ..." into name/value pairs (names lower-case).
bool ParseFields(const char *psz, std::vector<std::pair<std::string, std::string>> *pOut)
{
    pOut->clear();
    if (!psz || strncasecmp(psz, "Digest", 6) != 0 || (psz[6] != ' ' && psz[6] != '\t'))
        return false;
    const char *p = psz + 7;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (!*p)
            return !pOut->empty();
        const char *k = p;
        // The name must be followed directly by '='; a blank before it makes the whole header
        // invalid.
        while (*p && *p != '=' && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        if (*p != '=' || p == k)
            return false;
        std::string strKey(k, (size_t)(p - k));
        for (char &c : strKey)
            c = (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        p++;
        const size_t nMax = strKey == "uri" ? kUriMax : kFieldMax;
        std::string v;
        if (*p == '"') {
            p++;
            while (*p && *p != '"') {
                // A backslash is dropped and the character after it taken as it is, so a quote
                // inside a value does not end it: "a\"b" gives a"b.
                if (*p == '\\' && p[1])
                    p++;
                v += *p++;
                if (v.size() > nMax)
                    return false;
            }
            if (*p != '"')
                return false;
            p++;
        } else {
            while (*p && *p != ',' && *p != ' ' && *p != '\t') {
                v += *p++;
                if (v.size() > nMax)
                    return false;
            }
        }
        // Tested after unescaping, so a control character behind a backslash is refused too.
        for (unsigned char c : v)
            if (c < 0x20 || c == 0x7f)
                return false;
        pOut->emplace_back(strKey, v);
    }
}

// The first field of a name wins when it is repeated. pb tells a missing field from an empty one,
// which both return "".
std::string Field(const std::vector<std::pair<std::string, std::string>> &f, const char *pszName, bool *pb = nullptr)
{
    for (const auto &kv : f)
        if (kv.first == pszName) {
            if (pb)
                *pb = true;
            return kv.second;
        }
    if (pb)
        *pb = false;
    return "";
}

bool IsHex(const std::string &s, size_t n)
{
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!strchr("0123456789abcdefABCDEF", c))
            return false;
    return true;
}

// The state file: "F <floor>" then one "N <issued> <random> <highest> <seen>"
// per nonce. A nonce issued at or before the floor that has no line was
// dropped to make room: its counts are forgotten, so it counts as stale.
int TakeCount(long long tIssued, unsigned int uRandom, unsigned int uNc, long long tNow)
{
    // Reading, deciding and writing back happen under one lock, so two requests with the same
    // count cannot both find it free.
    LineTable table;
    std::vector<std::string> lines;
    if (!LineTableOpen(WEBDIGEST_STATE_FILE, &table, &lines))
        return WEBDIGEST_ERROR;
    long long tFloor = -1;
    std::vector<NonceState> nonces;
    for (const std::string &l : lines) {
        NonceState s;
        long long t;
        if (sscanf(l.c_str(), "F %lld", &t) == 1)
            tFloor = t > tFloor ? t : tFloor;
        else if (sscanf(l.c_str(), "N %lld %x %u %llx", &s.tIssued, &s.uRandom, &s.uHighest, &s.uSeen) == 4)
            nonces.push_back(s);
    }
    // The window refuses expired nonces anyway.
    std::vector<NonceState> keep;
    // The same limit as in WebDigestCheck: a nonce of exactly WEBDIGEST_NONCE_LIFE is still
    // accepted there, so its counts must still be kept here.
    for (const NonceState &s : nonces)
        if (s.tIssued + WEBDIGEST_NONCE_LIFE >= tNow)
            keep.push_back(s);
    nonces.swap(keep);
    NonceState *pState = nullptr;
    for (NonceState &s : nonces)
        if (s.tIssued == tIssued && s.uRandom == uRandom)
            pState = &s;
    int nResult = WEBDIGEST_PASS;
    // Without a line it cannot be told whether counts of this nonce were already taken, so the
    // client is sent for a new one. Nonces that still have a line work even when they are older
    // than the floor.
    if (!pState && tIssued <= tFloor) {
        nResult = WEBDIGEST_STALE;
    } else if (!pState) {
        // The oldest nonce gives way and the floor rises to its issue time. If one issued at 500
        // is dropped, an unlisted nonce issued at 500 or earlier is stale from then on, while one
        // issued at 501 can still start.
        if (nonces.size() >= WEBDIGEST_MAX_NONCES) {
            size_t iOld = 0;
            for (size_t i = 1; i < nonces.size(); i++)
                if (nonces[i].tIssued < nonces[iOld].tIssued)
                    iOld = i;
            tFloor = nonces[iOld].tIssued > tFloor ? nonces[iOld].tIssued : tFloor;
            nonces.erase(nonces.begin() + (long)iOld);
        }
        // The first count need not be 1: whatever it is becomes the highest, with bit 0 marking it
        // taken.
        nonces.push_back({tIssued, uRandom, uNc, 1});
    } else if (uNc > pState->uHighest) {
        // The bits move up by the distance: with highest 5 and uSeen 1011, count 7 gives 101100,
        // then 101101, so 7, 5, 4 and 2 are taken. A jump of the window or more clears the bits,
        // which also avoids shifting by the full width of uSeen.
        const unsigned int d = uNc - pState->uHighest;
        pState->uSeen = d >= WEBDIGEST_NC_WINDOW ? 0 : pState->uSeen << d;
        pState->uSeen |= 1;
        pState->uHighest = uNc;
    } else {
        // A lower count may arrive late from a parallel request. With highest 5 and uSeen 1011,
        // count 3 tests bit 2, which is clear, so it passes once and sets that bit.
        const unsigned int d = pState->uHighest - uNc;
        if (d >= WEBDIGEST_NC_WINDOW || (pState->uSeen >> d) & 1)
            nResult = WEBDIGEST_REPLAY; // too old to tell apart counts as taken
        else
            pState->uSeen |= 1ULL << d;
    }
    // Stale and replayed counts change nothing worth keeping, so the file is rewritten only after
    // a pass.
    if (nResult == WEBDIGEST_PASS) {
        std::string strOut = "F " + std::to_string(tFloor) + "\n";
        for (const NonceState &s : nonces) {
            char sz[96];
            snprintf(sz, sizeof sz, "N %lld %08x %u %llx\n", s.tIssued, s.uRandom, s.uHighest, s.uSeen);
            strOut += sz;
        }
        // Padded to the file's fixed size and written in place: a full RAM
        // disk (no room for one more byte) still takes the counts.
        if (strOut.size() < WEBDIGEST_STATE_SIZE)
            strOut.append(WEBDIGEST_STATE_SIZE - strOut.size(), '\n');
        if (!LineTableStore(&table, strOut))
            nResult = WEBDIGEST_ERROR; // a count that cannot be kept is not taken
    }
    LineTableClose(&table); // releases the lock
    return nResult;
}

} // namespace

// HMAC-MD5 (RFC 2104) as 32 hex digits; pszOut needs 33 bytes. A key longer than MD5's 64-byte
// block is replaced by its digest, and a shorter one is filled up with zeros.
void WebDigestHmac(const char *pKey, size_t nKey, const char *pData, size_t nData, char *pszOut)
{
    unsigned char k[64] = {0};
    if (nKey > sizeof k) {
        moru::MD5Context c;
        moru::MD5_Init(&c);
        moru::MD5_Update(&c, pKey, nKey);
        moru::MD5_Final(k, &c);
    } else {
        memcpy(k, pKey, nKey);
    }
    unsigned char ipad[64], opad[64], inner[moru::MD5_DIGEST_BYTES], outer[moru::MD5_DIGEST_BYTES];
    for (int i = 0; i < 64; i++) {
        ipad[i] = (unsigned char)(k[i] ^ 0x36);
        opad[i] = (unsigned char)(k[i] ^ 0x5c);
    }
    moru::MD5Context c;
    moru::MD5_Init(&c);
    moru::MD5_Update(&c, ipad, sizeof ipad);
    moru::MD5_Update(&c, pData, nData);
    moru::MD5_Final(inner, &c);
    // MD5_Final has cleared the context, so the outer hash needs a fresh MD5_Init.
    moru::MD5_Init(&c);
    moru::MD5_Update(&c, opad, sizeof opad);
    moru::MD5_Update(&c, inner, sizeof inner);
    moru::MD5_Final(outer, &c);
    snprintf(pszOut, moru::MD5_HEX_BYTES, "%s", Hex(outer, sizeof outer).c_str());
}

int WebDigestMac(const char *pszText, char *pszOut)
{
    std::string strKey;
    if (!pszText || !pszOut || !Key(&strKey))
        return 0;
    // The prefix keeps these MACs apart from those of nonces, which use the same key with
    // "nonce:": a text passed in here cannot yield the MAC of a nonce.
    const std::string s = std::string("mac:") + pszText;
    WebDigestHmac(strKey.data(), strKey.size(), s.data(), s.size(), pszOut);
    return 1;
}

// Makes the key and brings the state file to its full size while there is room, so that later
// counts can overwrite bytes that already exist.
int WebDigestPrepare(void)
{
    std::string strKey;
    if (!Key(&strKey))
        return 0;
    const std::string strPath = LineTablePath(WEBDIGEST_STATE_FILE);
    int fd = DevOpen(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // The size is read again once the lock is held, because another process may have filled the
    // file during the wait.
    bool bOk = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX) == 0 &&
               fstat(fd, &st) == 0;
    if (bOk && st.st_size < (off_t)WEBDIGEST_STATE_SIZE) {
        // Counts already taken stay: only the padding is added.
        const std::string strPad(WEBDIGEST_STATE_SIZE - (size_t)st.st_size, '\n');
        bOk = pwrite(fd, strPad.data(), strPad.size(), st.st_size) == (ssize_t)strPad.size();
    }
    // Closing the descriptor also releases the flock, on failure as well.
    if (fd >= 0)
        close(fd);
    if (!bOk)
        trace_print("WebDigest: %s cannot be made whole\n", strPath.c_str());
    return bOk ? 1 : 0;
}

int WebDigestMakeNonce(long long tIssued, unsigned int uRandom, char *pszOut, size_t nSize)
{
    std::string strKey;
    if (!pszOut || !Key(&strKey))
        return 0;
    // A nonce cut short would fail its own check, so truncation is reported as failure.
    int n = snprintf(pszOut, nSize, "%llx.%08x.%s", tIssued, uRandom, NonceMac(strKey, tIssued, uRandom).c_str());
    return n > 0 && (size_t)n < nSize;
}

int WebDigestChallenge(const char *pszRealm, int bStale, char *pszOut, size_t nSize)
{
    unsigned char a[4];
    char szNonce[64];
    if (!pszRealm || !pszOut || !RandomBytes(a, sizeof a))
        return 0;
    const unsigned int u = (unsigned)a[0] << 24 | (unsigned)a[1] << 16 | (unsigned)a[2] << 8 | a[3];
    // Nothing is stored when a nonce is issued; TakeCount adds its line with the first count that
    // passes. Unanswered challenges therefore take no place in the table.
    if (!WebDigestMakeNonce(Now(), u, szNonce, sizeof szNonce))
        return 0;
    int n = snprintf(pszOut, nSize, "Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", algorithm=MD5%s", pszRealm,
                     szNonce, bStale ? ", stale=true" : "");
    return n > 0 && (size_t)n < nSize;
}

int WebDigestField(const char *pszAuthorization, const char *pszName, char *pszOut, size_t nSize)
{
    std::vector<std::pair<std::string, std::string>> f;
    bool b = false;
    if (!pszName || !pszOut || nSize == 0 || !ParseFields(pszAuthorization, &f))
        return 0;
    const std::string v = Field(f, pszName, &b);
    // A value that does not fit with its NUL is refused rather than cut; pszOut is then left
    // unwritten. Names are stored in lower case, so pszName must be lower-case too.
    if (!b || v.size() >= nSize)
        return 0;
    memcpy(pszOut, v.c_str(), v.size() + 1);
    return 1;
}

int WebDigestCheck(const char *pszRealm, const char *pszMethod, const char *pszUri, const char *pszAuthorization,
                   WebDigestLookup pfnLookup, void *pCtx, char *pszUser, int *pnLevel)
{
    std::vector<std::pair<std::string, std::string>> f;
    if (!pszRealm || !pszMethod || !pszUri || !pfnLookup || !ParseFields(pszAuthorization, &f))
        return WEBDIGEST_NONE;
    // A missing algorithm means MD5, while one that is present must say MD5, even when it is
    // empty; hence the separate flag.
    bool bAlg = false;
    const std::string strUser = Field(f, "username"), strRealm = Field(f, "realm"), strNonce = Field(f, "nonce"),
                      strUri = Field(f, "uri"), strResponse = Field(f, "response"), strQop = Field(f, "qop"),
                      strNc = Field(f, "nc"), strCnonce = Field(f, "cnonce"), strAlg = Field(f, "algorithm", &bAlg);
    // SECURITY: without qop=auth there is no count to take, so no replay check.
    if (strUser.empty() || strUser.size() >= WEBDIGEST_NAME_MAX || strRealm != pszRealm || strNonce.empty() ||
        strUri != pszUri || !IsHex(strResponse, 32) || strQop != "auth" || !IsHex(strNc, 8) || strCnonce.empty() ||
        (bAlg && strcasecmp(strAlg.c_str(), "MD5") != 0))
        return WEBDIGEST_NONE;
    char szPwd[WEBDIGEST_NAME_MAX] = "";
    int nLevel = -1;
    if (!pfnLookup(pCtx, strUser.c_str(), szPwd, sizeof szPwd, &nLevel))
        return WEBDIGEST_NONE;
    // The RFC 2617 response for qop=auth: HA1 covers user, realm and password, HA2 the method and
    // uri, so an answer computed for one request does not fit another method or target.
    const std::string strHa1 = Md5Hex(strUser + ":" + strRealm + ":" + szPwd);
    memset(szPwd, 0, sizeof szPwd);
    const std::string strHa2 = Md5Hex(std::string(pszMethod) + ":" + strUri);
    std::string strWant = Md5Hex(strHa1 + ":" + strNonce + ":" + strNc + ":" + strCnonce + ":" + strQop + ":" + strHa2);
    // The computed digest is lower-case, while IsHex also lets upper-case digits through, so the
    // client's are lowered first.
    std::string strGot = strResponse;
    for (char &c : strGot)
        c = (char)((c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c);
    if (!SameText(strWant, strGot))
        return WEBDIGEST_NONE;
    // A right answer from here on: the nonce decides.
    long long tIssued = 0;
    unsigned int uRandom = 0;
    std::string strMac, strKey;
    // Looked at only after the response matched, so the stale and error results go only to a
    // client that knows the password.
    if (!Key(&strKey))
        return WEBDIGEST_ERROR;
    const long long tNow = Now();
    // A malformed or foreign nonce gets the same result as an expired one. An issue time ahead of
    // the clock is refused as well, as the monotonic clock starts over at a reboot.
    if (!SplitNonce(strNonce, &tIssued, &uRandom, &strMac) || !SameText(strMac, NonceMac(strKey, tIssued, uRandom)) ||
        tIssued > tNow || tNow - tIssued > WEBDIGEST_NONCE_LIFE)
        return WEBDIGEST_STALE;
    // IsHex has made sure of exactly 8 digits, so the count fits in 32 bits.
    const unsigned int uNc = (unsigned int)strtoul(strNc.c_str(), nullptr, 16);
    if (uNc == 0)
        return WEBDIGEST_NONE;
    const int r = TakeCount(tIssued, uRandom, uNc, tNow);
    // The user and level are written only on a pass; on other results the caller's variables stay
    // as they were.
    if (r == WEBDIGEST_PASS) {
        if (pszUser)
            snprintf(pszUser, WEBDIGEST_NAME_MAX, "%s", strUser.c_str());
        if (pnLevel)
            *pnLevel = nLevel;
    }
    return r;
}

// A WebDigestLookup whose pCtx is the path of the configuration file. It takes the first account
// of the name, the super account before the slots.
int WebDigestUsersLookup(void *pCtx, const char *pszUser, char *pszPwd, size_t nPwd, int *pnLevel)
{
    std::string strText;
    UserAccount a;
    int bFound = UserAcctLoad((const char *)pCtx, &strText) && UserAcctFind(strText, pszUser, USERACCT_SUPER, &a);
    // The text holds the passwords of all accounts, so it is wiped as soon as the one account has
    // been copied out.
    UserAcctWipeText(&strText);
    if (bFound) {
        // A password that does not fit counts as not found, because a cut one would be hashed as a
        // different password.
        bFound = pszPwd && (size_t)snprintf(pszPwd, nPwd, "%s", a.szPwd) < nPwd;
        if (pnLevel)
            *pnLevel = a.nLevel;
    }
    UserAcctWipe(&a);
    return bFound;
}
