// Talk-back audio of the player: AMR-NB 12.2 frames (each with its header
// byte, as PUTVOICE carries them). Where an AMR encoder is built in, a tone;
// elsewhere NO_DATA frames, which a device plays as silence.
#ifndef VISTREL_TALKVOICE_H
#define VISTREL_TALKVOICE_H

#include <stdint.h>

#include <string>

struct TalkVoice;

TalkVoice *TalkVoiceCreate(void);
// nFrames 20 ms frames appended to *pOut.
void TalkVoiceFrames(TalkVoice *pVoice, int nFrames, std::string *pOut);
void TalkVoiceRelease(TalkVoice *pVoice);

#endif
