// ONVIF authentication of the services: WS-Security UsernameToken (text or
// digest, the digest entered in the replay table) and HTTP Digest (RFC 7616,
// the web pages' nonces and counts: webdigest), both against the USERS
// accounts (useracct) and their levels.
#ifndef SOAPGATE_SOAPAUTH_H
#define SOAPGATE_SOAPAUTH_H

#include <time.h>

struct soap;

// Created of a UsernameToken counts within this many seconds of the device's UTC.
#define SOAPAUTH_CREATED_WINDOW_S 300
// The realm of HTTP Digest, the web pages' own.
#define SOAPAUTH_DIGEST_REALM "device"

// Installs the header hook on the context: the request's Security header is
// kept for SoapAuth and taken out of the context, so no answer echoes it.
// Also forgets the HTTP side of the request before.
void SoapAuthAttach(struct soap *soap);

// The request's method, URI and Authorization header (each may be null).
void SoapAuthHttp(const char *pszMethod, const char *pszUri, const char *pszAuthorization);

// 0 when the request's UsernameToken, or its HTTP Digest answer, names an
// account of pszCfg's USERS section whose level is at most nLevel (0 most
// privileged); else the Sender fault "ter:NotAuthorized" is filled and its
// status returned: 401 with a Digest challenge (soap->http_extra_header)
// when no account passed, SOAP_FAULT when the account's level is not
// enough. The credentials are checked (a digest entered in the replay table,
// a nonce count taken) once per request: later calls for the same request
// compare the level they proved. Before they are checked, credentials wait
// for the login turn of the client's address (logindamp: REMOTE_ADDR, else
// the peer); without a turn nothing is checked and the NotAuthorized fault
// says to try again later (no challenge). nFlags is unused (0). The password
// is never logged.
int SoapAuth(struct soap *soap, const char *pszCfg, int nLevel, int nFlags);

// ---- pure parts, for tests ----

// Base64(SHA-1(nonce + created + password)) compared with pszDigest in constant
// time; nonce given decoded. 1 equal, 0 not.
int SoapAuthDigestMatches(const unsigned char *pNonce, int nNonce, const char *pszCreated,
                          const char *pszPassword, const char *pszDigest);
// An xsd:dateTime in UTC ("Z") or with an offset, fraction allowed: 1 with the
// instant in *pt, 0 for anything else.
int SoapAuthParseCreated(const char *pszCreated, time_t *pt);

#endif
