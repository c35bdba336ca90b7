// Viewer authorization (see viewerauth.h).
#ifdef _WIN32
#define _CRT_RAND_S // rand_s: the system's random numbers
#endif
#include "viewerauth.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <errno.h>
#include <sys/random.h>
#endif

#include "auth/base64.h"
#include "auth/md5.h"

namespace {

// Answers a server's login challenge with an Authorization line, Basic or Digest with MD5, and can
// check the server's own proof afterwards. ViewerAuthChallenge reads the challenge into a
// ViewerAuth, which the later calls take as input. When the server offers qop "auth", the caller
// must put a cnonce, which ViewerAuthCnonce makes, and a request count into it before
// ViewerAuthLine. ViewerAuthProven needs the same values again, so they must stay unchanged until
// the answer has been checked.
int strncasecmp_(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int ca = tolower((unsigned char)a[i]), cb = tolower((unsigned char)b[i]);
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

std::string Md5Hex(const std::string &s)
{
    char sz[moru::MD5_HEX_BYTES];
    MD5Gen(s.data(), s.size(), sz);
    return sz;
}

// Value of name="..." (or name=token) in a challenge.
std::string Param(const std::string &s, const char *pszName)
{
    size_t n = strlen(pszName);
    for (size_t i = 0; i + n < s.size(); i++) {
        // The name has to start the text or follow a blank or comma, and '=' has to come right
        // after it. That way a search for "nonce" does not stop inside "cnonce=".
        if ((i == 0 || s[i - 1] == ' ' || s[i - 1] == ',') && strncasecmp_(s.c_str() + i, pszName, n) == 0 &&
            s[i + n] == '=') {
            size_t b = i + n + 1;
            if (b < s.size() && s[b] == '"') {
                size_t e = s.find('"', b + 1);
                // A value whose closing quote is missing counts as absent. Backslash escapes are
                // not interpreted.
                return e == std::string::npos ? "" : s.substr(b + 1, e - b - 1);
            }
            size_t e = s.find_first_of(", ", b);
            return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
    }
    return "";
}

// Whether a qop list ("auth,auth-int") holds the option.
bool QopOffers(const std::string &strList, const char *pszOption)
{
    // Whole items are compared, since a search for "auth" in the text would also find "auth-int".
    // For "auth-int, auth" the first item differs, and the second matches once its blank is
    // trimmed.
    size_t nStart = 0;
    while (nStart <= strList.size()) {
        size_t nEnd = strList.find(',', nStart);
        std::string strItem = strList.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        size_t b = strItem.find_first_not_of(" \t"), e = strItem.find_last_not_of(" \t");
        if (b != std::string::npos && strItem.substr(b, e - b + 1) == pszOption)
            return true;
        if (nEnd == std::string::npos)
            break;
        nStart = nEnd + 1;
    }
    return false;
}

// SECURITY: challenge values go into a header line.
bool Clean(const std::string &s) { return s.find_first_of("\r\n\"") == std::string::npos && s.size() < 256; }

} // namespace

int ViewerAuthChallenge(ViewerAuth *pAuth, const std::string &strValue)
{
    if (strncasecmp_(strValue.c_str(), "Digest", 6) == 0) {
        // Filled in as a local and copied only after the checks, so a refused challenge leaves
        // *pAuth as it was. An accepted one replaces all of it, and a cnonce and count set earlier
        // have to be set again.
        ViewerAuth a;
        a.nScheme = 2;
        a.strRealm = Param(strValue, "realm");
        a.strNonce = Param(strValue, "nonce");
        a.strOpaque = Param(strValue, "opaque");
        if (a.strNonce.empty() || !Clean(a.strRealm) || !Clean(a.strNonce) || !Clean(a.strOpaque))
            return 0;
        std::string strAlgorithm = Param(strValue, "algorithm");
        // Comparing four characters takes in the terminator: "md5" passes, while "MD5-sess"
        // differs at the fourth and is refused.
        if (!strAlgorithm.empty() && strncasecmp_(strAlgorithm.c_str(), "MD5", 4) != 0)
            return 0; // a hash this player does not make
        a.bQopAuth = QopOffers(Param(strValue, "qop"), "auth");
        *pAuth = a;
        return 1;
    }
    if (strncasecmp_(strValue.c_str(), "Basic", 5) == 0) {
        // Basic sets just these two fields; the realm is kept, but ViewerAuthLine does not use it
        // for this scheme.
        pAuth->nScheme = 1;
        pAuth->strRealm = Param(strValue, "realm");
        return 1;
    }
    return 0;
}

// Gives a whole header line with its line end, or an empty string when none can be made: no known
// scheme, a line break in the login, a quote in the user name, or qop values that are not ready.
std::string ViewerAuthLine(const ViewerAuth &auth, const std::string &strUser, const std::string &strPassword,
                           const char *pszMethod, const std::string &strUri)
{
    // SECURITY: the login goes into a header line.
    if (strUser.find_first_of("\r\n\"") != std::string::npos || strPassword.find_first_of("\r\n") != std::string::npos)
        return "";
    if (auth.nScheme == 1) {
        std::string strPair = strUser + ":" + strPassword;
        return "Authorization: Basic " + Base64EncodeString(strPair.data(), strPair.size()) + "\r\n";
    }
    if (auth.nScheme != 2)
        return "";
    std::string ha1 = Md5Hex(strUser + ":" + auth.strRealm + ":" + strPassword);
    // The method and URI are part of the hash, so they must be those of the request the line is
    // sent with, and the line has to be made anew for another method.
    std::string ha2 = Md5Hex(std::string(pszMethod) + ":" + strUri);
    // The count is sent as eight hexadecimal digits, "00000001" for the first request with a
    // nonce. Only its length is checked here.
    if (auth.bQopAuth && (auth.strCnonce.empty() || !Clean(auth.strCnonce) || auth.strNc.size() != 8))
        return "";
    std::string response = auth.bQopAuth
                               ? Md5Hex(ha1 + ":" + auth.strNonce + ":" + auth.strNc + ":" + auth.strCnonce + ":auth:" + ha2)
                               : Md5Hex(ha1 + ":" + auth.strNonce + ":" + ha2);
    std::string s = "Authorization: Digest username=\"" + strUser + "\", realm=\"" + auth.strRealm + "\", nonce=\"" +
                    auth.strNonce + "\", uri=\"" + strUri + "\", response=\"" + response + "\"";
    // qop and nc go without quotes and cnonce with them, as Digest defines the fields. The values
    // must be the ones hashed above, or the server computes another response.
    if (auth.bQopAuth)
        s += ", qop=auth, nc=" + auth.strNc + ", cnonce=\"" + auth.strCnonce + "\", algorithm=MD5";
    if (!auth.strOpaque.empty())
        s += ", opaque=\"" + auth.strOpaque + "\"";
    return s + "\r\n";
}

// Sixteen random bytes become 32 hexadecimal digits. When the system gives no random numbers the
// result is 0 and *pstrCnonce is left untouched, so the caller must not go on with an old value.
int ViewerAuthCnonce(std::string *pstrCnonce)
{
    unsigned char aRand[16];
#ifdef _WIN32
    for (size_t i = 0; i < sizeof(aRand); i += 4) {
        unsigned int u = 0;
        if (rand_s(&u) != 0)
            return 0;
        memcpy(aRand + i, &u, 4);
    }
#else
    size_t nGot = 0;
    while (nGot < sizeof(aRand)) {
        // The call may return fewer bytes than asked for or be interrupted by a signal, so it is
        // repeated until the array is full.
        ssize_t n = getrandom(aRand + nGot, sizeof(aRand) - nGot, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        nGot += (size_t)n;
    }
#endif
    static const char s_aHex[] = "0123456789abcdef";
    pstrCnonce->clear();
    for (unsigned char c : aRand) {
        *pstrCnonce += s_aHex[c >> 4];
        *pstrCnonce += s_aHex[c & 15];
    }
    return 1;
}

// Returns 1 when strInfo carries a proof that the server knows the password too. Without qop there
// is no such proof to compute, and the result is 0.
int ViewerAuthProven(const ViewerAuth &auth, const std::string &strUser, const std::string &strPassword,
                     const std::string &strUri, const std::string &strInfo)
{
    if (auth.nScheme != 2 || !auth.bQopAuth || auth.strCnonce.empty())
        return 0;
    std::string strRsp = Param(strInfo, "rspauth");
    // The proof answers this request: its nc and cnonce, when the server names them.
    std::string strNc = Param(strInfo, "nc"), strCnonce = Param(strInfo, "cnonce");
    if (strRsp.size() != 32 || (!strNc.empty() && strNc != auth.strNc) ||
        (!strCnonce.empty() && strCnonce != auth.strCnonce))
        return 0;
    std::string ha1 = Md5Hex(strUser + ":" + auth.strRealm + ":" + strPassword);
    // The server's proof is hashed with an empty method name, so sending our own response back
    // does not pass as one.
    std::string ha2 = Md5Hex(":" + strUri);
    std::string strExpect = Md5Hex(ha1 + ":" + auth.strNonce + ":" + auth.strNc + ":" + auth.strCnonce + ":auth:" + ha2);
    // The digits may come in upper case, and the comparison below is exact.
    for (char &c : strRsp)
        c = (char)tolower((unsigned char)c);
    // Not a secret of ours: a plain comparison is fine.
    return strRsp == strExpect ? 1 : 0;
}
