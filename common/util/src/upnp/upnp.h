// UPnP port-mapping client for Internet gateway devices (IGD versions 1 and 2):
// finds the router by an SSDP search, reads its device description for the
// control URL of its WAN connection service, then adds, deletes and lists port
// mappings with SOAP requests to it.
//
// Results are 0 for success and negative numbers naming the failed step, as
// listed per function. State lives in the exported globals below, written by
// the calls; one module mutex serialises every exported call, so several
// threads may call in (the tables a walk fills stay valid until the next call
// that walks).
//
// Time limits: the search waits at most UPNP_SEARCH_MS for an answer; every
// HTTP exchange (connect, request, whole answer) takes at most UPNP_HTTP_MS.
// upnp_set_time_limit bounds everything further.
#ifndef MORU_UPNP_H
#define MORU_UPNP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPNP_MAX_MAPS 10240
#define UPNP_MSG_MAX 102400 // longest request and answer; a longer answer fails
#define UPNP_URL_SIZE 256
#define UPNP_SEARCH_MS 3000
#define UPNP_NOTIFY_MS 2000
#define UPNP_HTTP_MS 4000
#define UPNP_TAG_MAX 31     // description tag characters kept

typedef struct UpnpPortMap {
    unsigned short nProtocol; // 1 TCP, 0 UDP (or anything else)
    unsigned short nWanPort;
    unsigned short nLocalPort;
    uint32_t nIpAddr;         // internal client, network byte order
} UpnpPortMap;

extern int g_bUpnpInitSuccess;                       // 1 after the first successful upnp_init
extern char g_szUpnpDescribeUrl[UPNP_URL_SIZE];      // LOCATION of the chosen answer
extern char g_szUpnpDescribeIp[UPNP_URL_SIZE];       // its host (dotted address)
extern unsigned short g_nUpnpDescribePort;           // its port (80 when it names none)
extern char g_szUpnpDescribeFile[UPNP_URL_SIZE];     // its path from the first "/"
extern char g_szUpnpDescribeFileCont[UPNP_MSG_MAX + 1]; // the description's HTTP answer
extern char g_szUpnpBaseUrl[UPNP_URL_SIZE];          // URLBase, or the location cut at its last "/"
extern char g_szUpnpServiceType[UPNP_URL_SIZE];      // service type of the SOAP requests
extern char g_szUpnpControlUrl[UPNP_URL_SIZE];       // control URL as resolved
extern char g_szUpnpControlPath[UPNP_URL_SIZE];      // request target of every SOAP POST
extern char g_szUpnpControlIp[UPNP_URL_SIZE];
extern unsigned short g_nUpnpControlPort;

// Finds the router (pszFilter: text the location must contain, or NULL) and
// reads its description. 0; -1 no answer to the search; -2 the description
// could not be fetched; -3 it names no usable WAN connection service.
// A failure leaves the state of an earlier success in place.
int upnp_init(const char *pszFilter);
// The steps of upnp_init. Discovery: 0 or -1. Description: 0; -1 no
// connection; -2 the request could not be sent; -3 no complete 200 answer.
// Reading it: 0, or -1..-9 (-5 no WAN connection service, -6 no or a too long
// control URL, -7..-9 a control URL without http://, host or port).
int upnp_discovery(const char *pszFilter);
int get_description(void);
int parser_description(void);

// Maps WAN port nWanPort (pszProto "TCP" or "UDP") to nLocalPort of pszClient
// (NULL: this host's address towards the router), described as "IPCam(tag)"
// (pszTag NULL: the MAC of eth0; cut to UPNP_TAG_MAX characters). 0; -1 not
// initialised; -2 no connection; -3 the request could not be sent; -4 the
// router refused (no 200 answer).
int upnp_add_portmap(const char *pszProto, const char *pszClient, const char *pszTag,
                     unsigned short nLocalPort, unsigned short nWanPort);
// Removes the mapping of a WAN port. The same results.
int upnp_del_portmap(const char *pszProto, unsigned short nWanPort);
// Reads the router's whole list into the tables (out-pointers may be NULL).
// The number of entries, or -1 when not initialised.
int upnp_query_portmap(unsigned short **ppProto, unsigned short **ppLocalPort,
                       unsigned short **ppWanPort, uint32_t **ppIpAddr);
// 0 when the router maps that WAN port for the protocol ("TCP", anything else
// meaning UDP); -2 not; -1 not initialised.
int upnp_find_portmap(const char *pszProto, unsigned short nWanPort);
// Removes every mapping whose internal client is pszAddr. The number of
// removals sent (0 when not initialised).
int upnp_del_ip(const char *pszAddr);
// Sends the search and prints the last answer of UPNP_NOTIFY_MS. 0.
int upnp_notify_device(void);

// The text between the first pszOpen and the first pszClose after it, in
// out_buf; NULL when a tag is missing or nothing lies between.
char *get_in_string(const char *pszText, const char *pszOpen, const char *pszClose);
// A connected TCP socket, trying try_times times; -1.
int tcp_connect(const char *pszAddr, unsigned short nPort);
// Dotted local address of a connected socket (a static text; "" on failure).
const char *get_local_ip(int nSock);

// Every call that starts from now on gives up once nMs have passed from this
// call (0: no limit; a negative value: at once). Calls under way shorten their
// remaining waits to it. For a program that stops: its last requests end in time.
void upnp_set_time_limit(int nMs);

// ---- readers of outside input (also for tests and fuzzers) ----

// An SSDP answer from pszSender (dotted): 0 when it is a 200 answer whose
// LOCATION is an http:// URL of at most 255 characters naming that sender as
// its host (and containing pszFilter when given), copied to pszUrl (256
// bytes); -1 otherwise.
int upnp_check_ssdp_answer(const char *pAnswer, int nLen, const char *pszSender,
                           const char *pszFilter, char *pszUrl);
// Splits an http:// URL into host (256 bytes), port (80 when none) and path
// ("/" when none; 256 bytes). 0 or -1.
int upnp_split_url(const char *pszUrl, char *pszHost, unsigned short *pnPort, char *pszPath);
// An HTTP answer received so far (bClosed: the peer closed). 1 complete: its
// head and decoded body go to pOut (nCap bytes, NUL-terminated; *pnOut
// bytes), the status code to *pnStatus; 0 more is needed; -1 malformed, longer
// than UPNP_MSG_MAX or not fitting pOut.
int upnp_http_answer(const char *pIn, int nLen, int bClosed, char *pOut, int nCap, int *pnOut,
                     int *pnStatus);

#ifdef __cplusplus
}
#endif

#endif
