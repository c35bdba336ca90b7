// Authorization of a viewer's requests: Basic, or Digest (RFC 2617 without
// qop, as RTSP servers challenge) from the challenge of a 401 answer; and the
// mutual Digest (RFC 7616, qop=auth) of the super user's requests, whose
// answer proves that the server knows the password (rspauth).
#ifndef VISTREL_VIEWERAUTH_H
#define VISTREL_VIEWERAUTH_H

#include <string>

struct ViewerAuth {
    int nScheme = 0; // 0 none yet, 1 Basic, 2 Digest
    std::string strRealm, strNonce, strOpaque;
    bool bQopAuth = false;  // the Digest challenge offered qop "auth"
    std::string strCnonce;  // the client's nonce of a qop=auth answer (ViewerAuthCnonce)
    std::string strNc = "00000001";
};

// Takes the WWW-Authenticate value of a 401 answer. 1 a usable scheme.
int ViewerAuthChallenge(ViewerAuth *pAuth, const std::string &strValue);
// The "Authorization: ...\r\n" line for a request, or "" without a scheme.
// A Digest challenge that offered qop "auth" is answered with qop=auth and
// the auth's cnonce (which must be set, else "").
std::string ViewerAuthLine(const ViewerAuth &auth, const std::string &strUser, const std::string &strPassword,
                           const char *pszMethod, const std::string &strUri);
// 32 hex digits of fresh random bits for strCnonce. 1, or 0 when the system
// gave no randomness.
int ViewerAuthCnonce(std::string *pstrCnonce);
// Whether the Authentication-Info value of an answer to a qop=auth request
// proves the server knows the password: rspauth over A2 = ":" uri, with the
// request's nc and cnonce. 1 proven, 0 not (missing, other nc or cnonce, wrong).
int ViewerAuthProven(const ViewerAuth &auth, const std::string &strUser, const std::string &strPassword,
                     const std::string &strUri, const std::string &strInfo);

#endif
