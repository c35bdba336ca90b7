// The data track of the programs: short texts (NOTIFY and ALARM) that pusher
// sends to everyone who watches or records a program, one RTP packet each
// (payload type 98, 1,000 Hz clock, marker set), with the text's terminating
// zero byte. The NOTIFY texts are made in respond.h, the ALARM texts in
// alarm.h. Safe from any thread: the live client is borrowed from the push
// session (pushlink.h) for each text, and program records outlive every
// sender.
#ifndef PUSHER_DATATRACK_H
#define PUSHER_DATATRACK_H

#include <stdint.h>

#include "config/cfgmodel.h"

#define DATA_TEXT_MAX 1460 // with the terminating zero

// Sends nLen bytes of pText (the caller counts the zero byte) on the
// program's data track, stamped nTimeMs, or with -1 the later of the last
// audio and video times. The program's recorders get the text first, even
// while the connection is backed up. 1 queued; 0 for a text over
// DATA_TEXT_MAX, a program that does not play or has no data track, a
// backed-up connection, or a refused packet (which backs the session up).
int doDataPush(ProgRecord *pProg, int64_t nTimeMs, const char *pText, int nLen);

// doDataPush on pProg, or with NULL on every program of the table that plays
// and has a data track. The last result (0 when none was sent to).
int SendDataToProgs(ProgRecord *pProg, const char *pText, int nLen);

#endif
