// The push session of one program: its thread (ProgramThreadProc) registers
// for a stream name when the target ends in "/getname", connects an RTSP
// client to the streaming server, starts the program's encoders, announces
// the program's session description, uploads the configuration text once the
// announcement is answered, sets every track up, plays and then pumps the
// encoders' output (pushpump.h) until the connection breaks, the server puts
// the program to sleep, or pusher stops. A broken connection, or a PLAY left
// unanswered for 20 s, rebuilds the client after the encoders were stopped.
//
// The session records, the hooks and what other threads do with a session
// (borrowing the live client, sleep requests, the push URL) are the shared
// side below the encoders, pushlink.h; this header includes it. The push
// thread owns the session fields; only the client's broken mark (a lost
// connection) or a PLAY left unanswered ends a connection: an error answer
// to an extended request (PUTCAMCFG, RESPOND, RECORDEX) is logged by the
// client and the stream goes on.
#ifndef PUSHER_PUSHSESSION_H
#define PUSHER_PUSHSESSION_H

#include <stdint.h>

#include "config/cfgmodel.h"
#include "link/pushlink.h"
#include "rtsp/librtsp.h"

#define PUSH_PLAY_WAIT_MS 20000   // PLAY must be answered within this
#define PUSH_RETRY_MS 3000        // after a failed connect or a broken connection
#define PUSH_REGISTER_RETRY_MS 500
#define PUSH_MAX_CONNECT_FAILS 50 // one more in a row stops pusher (status 0)
#define PUSH_KEEPALIVE_S 20       // OPTIONS while sleeping

// The configuration file (device path) whose upload text follows each
// announcement; "/opt/app/cfg/radazed.cfg" until set. Call before the push
// threads start.
void PushSessionSetCfgPath(const char *pszPath);

// Thread body; the argument is the program record (ProgRecord *). The main
// thread creates it detached (it does not detach itself) and counts it:
// shutdown waits for the body to return before the platform goes. Returns
// when the run flag drops or the session gives up, after its client is
// released, the program's encoders are stopped and destroyed, its recorders
// closed and the started-program count lowered. The record stays; the
// session is marked ended.
void *ProgramThreadProc(void *pProg);

// The client's event callback (worker thread; user word = the ProgRecord *).
int OnRtspState(uintptr_t nUser, const RtspEvent *pEvent, RtspClient *pClient);

#endif
