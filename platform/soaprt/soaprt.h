// The device helpers of the SOAP runtime that Soapgate links: the channel to
// pusher (its message queue), the device's UTC and the interface address.
// Our own stand-in, written from what Soapgate expects of these helpers.
#ifndef SOAPRT_H
#define SOAPRT_H

#include <time.h>

struct soap;

// How long a handover waits for pusher's reply.
#define SOAPRT_REPLY_WAIT_MS 5000
// How long it waits for pusher's queue (pusher starting again after a change).
#define SOAPRT_QUEUE_WAIT_MS 10000

// Opens pusher's queue (it may not run yet: later calls open it again). 1 open, 0 not.
int InitPushPipe(void);
void UninitPushPipe(void);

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
// The device's UTC: the device clock (local time) less MAIN Timezone minutes.
time_t SoapDeviceUtc(const char *pszCfg);

#endif
