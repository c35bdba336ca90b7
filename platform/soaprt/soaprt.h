// The device helpers of the SOAP runtime that Soapgate links: the channel to
// pusher (its message queue), WS-Security authentication against the USERS
// accounts, SOAP 1.2 faults, and the interface address. Our own stand-in,
// written from what Soapgate expects of these helpers.
#ifndef SOAPRT_H
#define SOAPRT_H

#include <time.h>

struct soap;

// How long a handover waits for pusher's reply.
#define SOAPRT_REPLY_WAIT_MS 5000
// How long it waits for pusher's queue (pusher starting again after a change).
#define SOAPRT_QUEUE_WAIT_MS 10000
// Created of a UsernameToken counts within this many seconds of the device's UTC.
#define SOAPRT_CREATED_WINDOW_S 300

// Opens pusher's queue (it may not run yet: later calls open it again). 1 open, 0 not.
int InitPushPipe(void);
void UninitPushPipe(void);

// Installs the header hook on the context: the request's Security header is
// kept for SoapAuth and taken out of the context, so no answer echoes it.
// Also forgets the HTTP side of the request before.
void SoapAuthAttach(struct soap *soap);

// HTTP Digest (RFC 7616, the web pages' realm, nonces and counts: webdigest)
// is taken beside WS-Security, with the same accounts and levels.
#define SOAPRT_DIGEST_REALM "device"
// The request's method, URI and Authorization header (each may be null).
void SoapAuthHttp(const char *pszMethod, const char *pszUri, const char *pszAuthorization);

// 0 when the request's UsernameToken, or its HTTP Digest answer, names an
// account of pszCfg's USERS section whose level is at most nLevel (0 most
// privileged; level 3 never passes); else the Sender fault
// "ter:NotAuthorized" is filled and its status returned: 401 with a Digest
// challenge (soap->http_extra_header) when no account passed, SOAP_FAULT
// when the account's level is not enough. The credentials are checked (a
// digest entered in the replay table, a nonce count taken) once per request:
// later calls for the same request compare the level they proved. Before
// they are checked, credentials wait for the login turn of the client's
// address (logindamp: REMOTE_ADDR, else the peer); without a turn nothing is
// checked and the NotAuthorized fault says to try again later (no
// challenge). nFlags is unused (0). The password is never logged.
int SoapAuth(struct soap *soap, const char *pszCfg, int nLevel, int nFlags);

// Fills the SOAP 1.2 fault: bReceiver 0 Sender, 1 Receiver; pszSubcode and
// pszSubcode2 (may be null) are QNames (blanks are dropped); the detail (may
// be null) is sent as escaped text. Returns SOAP_FAULT.
int FillSoapFaultMsg(struct soap *soap, int bReceiver, const char *pszSubcode, const char *pszSubcode2,
                     const char *pszReason, const char *pszDetail);

// Hands a changes file to pusher's cfgauto merge and waits for its reply:
// 1 when pusher reported "Result: OK" and radazed.cfg holds every key of the
// file as it was sent (the merge refuses values it cannot use and still
// answers OK); 0 (no queue, no reply, FAILED, a key not taken) otherwise.
int doConfigAuto(const char *pszPath);
// Asks pusher to reboot the device: 1 accepted, 0 not.
int doSysReboot(void);
// Asks pusher to restore the factory configuration: bHard 1 all of it ("reset"),
// 0 all but the network settings ("restore"). 1 accepted, 0 not.
int doCfgRestore(struct soap *soap, int bHard, void *pResponse);
// Sends a camera-control action for the program pszToken: 1 accepted, 0 not.
int SendCmd2PushPipe(const char *pszCmd, const char *pszToken, int nFlags);
// The interface's dotted IPv4 address into pszBuf (>= 16 bytes): nonzero on success.
int GetLocalIpAddr(const char *pszIfName, char *pszBuf);

// ---- pure parts, for tests ----

// Base64(SHA-1(nonce + created + password)) compared with pszDigest in constant
// time; nonce given decoded. 1 equal, 0 not.
int SoapAuthDigestMatches(const unsigned char *pNonce, int nNonce, const char *pszCreated,
                          const char *pszPassword, const char *pszDigest);
// An xsd:dateTime in UTC ("Z") or with an offset, fraction allowed: 1 with the
// instant in *pt, 0 for anything else.
int SoapAuthParseCreated(const char *pszCreated, time_t *pt);
// The device's UTC: the device clock (local time) less MAIN Timezone minutes.
time_t SoapDeviceUtc(const char *pszCfg);

#endif
