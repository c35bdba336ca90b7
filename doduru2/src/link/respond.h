// The answers and notices pusher sends on the programs' push connections:
// RESPOND, the answer to a request a viewer relayed through the streaming
// server ("ClientSsId: %u\r\nForward: %d %s\r\n"), and NOTIFY, the notice of a
// reboot, a restart or a configuration change on every program's data track.
// Below every module that answers or notifies (talk-back, configuration
// changes, camera control), above the push sessions' shared side
// (pushlink.h) and the data track (datatrack.h) they go out on.
//
// Threads: any. The live client is borrowed from the push session for each
// text (PushSessionAcquire), and program records outlive every sender.
#ifndef PUSHER_RESPOND_H
#define PUSHER_RESPOND_H

#include <stdint.h>

#include "config/cfgmodel.h"

// RESPOND codes.
#define RESPOND_OK 600
#define RESPOND_FAILED 601
#define RESPOND_VOICE_START 602
#define RESPOND_VOICE_BUSY 603
#define RESPOND_CAMTIME 652

// NOTIFY types.
#define NOTIFY_SYSTEM_REBOOT 1
#define NOTIFY_APP_RESTART 2
#define NOTIFY_CONFIG_CHANGED 3

#define NOTIFY_REBOOT_WAIT_MS 400  // the text leaves before the reboot
#define NOTIFY_RESTART_WAIT_MS 200 // ... before the programs are killed

// Queues RESPOND with code and text (its line end, if any, dropped) on the
// program's live client. Nonzero when queued; 0 without program, client or
// ClientSsId, or for a text that cannot go in a header.
int SendRespond(ProgRecord *pProg, uint32_t ClientSsId, int nCode, const char *pszText);

// "NOTIFY: %u\r\nType: %s\r\n\r\n" for sequence nSeq and type 1..3 into
// pszOut (nSize bytes). The text length, or 0 for another type or no room.
int FormatNotifyMsg(unsigned int nSeq, int nType, char *pszOut, int nSize);

// Builds the next NOTIFY text (one sequence for the process, from 1), prints
// it, sends it to every program, then waits NOTIFY_REBOOT_WAIT_MS after type 1
// and NOTIFY_RESTART_WAIT_MS after type 2. The sequence number used, 0 for an
// unknown type.
unsigned int PostNotifyMsg(int nType);

#endif
