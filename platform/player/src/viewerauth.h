// Authorization of a viewer's requests: Basic, or Digest (RFC 2617 without
// qop, as RTSP servers challenge) from the challenge of a 401 answer.
#ifndef VISTREL_VIEWERAUTH_H
#define VISTREL_VIEWERAUTH_H

#include <string>

struct ViewerAuth {
    int nScheme = 0; // 0 none yet, 1 Basic, 2 Digest
    std::string strRealm, strNonce, strOpaque;
};

// Takes the WWW-Authenticate value of a 401 answer. 1 a usable scheme.
int ViewerAuthChallenge(ViewerAuth *pAuth, const std::string &strValue);
// The "Authorization: ...\r\n" line for a request, or "" without a scheme.
std::string ViewerAuthLine(const ViewerAuth &auth, const std::string &strUser, const std::string &strPassword,
                           const char *pszMethod, const std::string &strUri);

#endif
