// Viewer authorization (see viewerauth.h).
#include "viewerauth.h"

#include <ctype.h>
#include <string.h>

#include "auth/base64.h"
#include "auth/md5.h"

namespace {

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
        if ((i == 0 || s[i - 1] == ' ' || s[i - 1] == ',') && strncasecmp_(s.c_str() + i, pszName, n) == 0 &&
            s[i + n] == '=') {
            size_t b = i + n + 1;
            if (b < s.size() && s[b] == '"') {
                size_t e = s.find('"', b + 1);
                return e == std::string::npos ? "" : s.substr(b + 1, e - b - 1);
            }
            size_t e = s.find_first_of(", ", b);
            return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
    }
    return "";
}

// SECURITY: challenge values go into a header line.
bool Clean(const std::string &s) { return s.find_first_of("\r\n\"") == std::string::npos && s.size() < 256; }

} // namespace

int ViewerAuthChallenge(ViewerAuth *pAuth, const std::string &strValue)
{
    if (strncasecmp_(strValue.c_str(), "Digest", 6) == 0) {
        ViewerAuth a;
        a.nScheme = 2;
        a.strRealm = Param(strValue, "realm");
        a.strNonce = Param(strValue, "nonce");
        a.strOpaque = Param(strValue, "opaque");
        if (a.strNonce.empty() || !Clean(a.strRealm) || !Clean(a.strNonce) || !Clean(a.strOpaque))
            return 0;
        *pAuth = a;
        return 1;
    }
    if (strncasecmp_(strValue.c_str(), "Basic", 5) == 0) {
        pAuth->nScheme = 1;
        pAuth->strRealm = Param(strValue, "realm");
        return 1;
    }
    return 0;
}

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
    std::string ha2 = Md5Hex(std::string(pszMethod) + ":" + strUri);
    std::string response = Md5Hex(ha1 + ":" + auth.strNonce + ":" + ha2);
    std::string s = "Authorization: Digest username=\"" + strUser + "\", realm=\"" + auth.strRealm + "\", nonce=\"" +
                    auth.strNonce + "\", uri=\"" + strUri + "\", response=\"" + response + "\"";
    if (!auth.strOpaque.empty())
        s += ", opaque=\"" + auth.strOpaque + "\"";
    return s + "\r\n";
}
