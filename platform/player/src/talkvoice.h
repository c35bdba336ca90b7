// Talk-back audio of the player: AMR-NB 12.2 frames (each with its header
// byte, as PUTVOICE carries them) of the operator's voice. On Windows the
// voice is the default recording device's (wincapture.h); elsewhere, where
// there is no sound input, it is a 440 Hz test tone. Without an AMR encoder
// in the build the frames are NO_DATA, which a device plays as silence.
#ifndef VISTREL_TALKVOICE_H
#define VISTREL_TALKVOICE_H

#include <stdint.h>

#include <string>

#define TALK_FRAME_SAMPLES 160 // 20 ms at 8 kHz

struct TalkVoice;

// Whether a voice source is there (nothing is opened): 1, or 0 with *pstrError.
int TalkVoiceThere(std::string *pstrError);
// Opens the voice source; null with *pstrError when there is none.
TalkVoice *TalkVoiceCreate(std::string *pstrError);
// 20 ms frames of the voice captured so far, at most nMaxFrames, appended
// to *pOut; the number of frames (0: not one whole frame yet).
int TalkVoiceFrames(TalkVoice *pVoice, int nMaxFrames, std::string *pOut);
// Frames a device drops unplayed (NO_DATA): the request that asks whether
// talk-back may start carries no voice.
void TalkVoiceSilence(int nFrames, std::string *pOut);
void TalkVoiceRelease(TalkVoice *pVoice);

#endif
