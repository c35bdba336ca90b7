// Windows sound output of the player: the decoded sound (16-bit PCM, 8 kHz
// mono) through waveOut on WAVE_MAPPER. The network thread hands samples to
// WinAudioPlay, which only copies them into a ring and never waits for the
// sound device: a worker thread owns the device, opens it on the first
// samples after WinAudioEnable(1), feeds a small ring of waveOut buffers
// (prepared once per open) and closes it on WinAudioEnable(0) or
// WinAudioClose. A full ring drops the oldest samples. Elsewhere these calls
// do nothing (there is no sound output).
#ifndef VISTREL_WINAUDIO_H
#define VISTREL_WINAUDIO_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct WinAudio;

// Null where there is no sound output. Starts disabled.
WinAudio *WinAudioCreate(void);
// 1: samples are played from now on (a failed open is tried again); 0: the
// queued sound is dropped and the device closed before this returns (within
// a time limit).
void WinAudioEnable(WinAudio *pAudio, int bOn);
// Queues nSamples: 1 taken (or dropped while disabled), 0 dropped because the
// device could not be opened (WinAudioTakeError says why).
int WinAudioPlay(WinAudio *pAudio, const int16_t *pPcm, size_t nSamples);
// The stream ended: the device is closed, as by WinAudioEnable(0), but stays
// enabled; the next samples open it again.
void WinAudioClose(WinAudio *pAudio);
// 1 and the text of a failure of the device not taken before; 0 otherwise.
int WinAudioTakeError(WinAudio *pAudio, std::string *pstrError);

#endif
