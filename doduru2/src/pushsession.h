// The push session of one program: its thread pushes the program to the
// streaming server over one RTSP client connection.
#ifndef PUSHER_PUSHSESSION_H
#define PUSHER_PUSHSESSION_H

// Thread body; the argument is the program record (ProgRecord *). Returns
// when the run flag drops or the session gives up, after the program's
// encoders are stopped and destroyed and the started-program count lowered.
void *ProgramThreadProc(void *pProg);

#endif
