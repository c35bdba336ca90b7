// The push session of one program: its thread pushes the program to the
// streaming server over one RTSP client connection.
#ifndef PUSHER_PUSHSESSION_H
#define PUSHER_PUSHSESSION_H

// Thread body; the argument is the program record (ProgRecord *). The main
// thread creates it detached (it must not detach itself again) and counts it:
// shutdown waits for the body to return before the platform goes. Returns
// when the run flag drops or the session gives up (PusherStop), after the
// program's encoders are stopped and destroyed and the started-program count
// lowered.
void *ProgramThreadProc(void *pProg);

#endif
