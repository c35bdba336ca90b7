// Windows sound input of talk-back: the operator's voice from the default
// recording device (waveIn on WAVE_MAPPER), 16-bit PCM, 8 kHz mono, the
// format of the device's AMR-NB voice output. A worker thread owns the
// device: it takes the buffers the driver filled into a ring (2 s; the oldest
// samples go when it is full) and gives them back to the driver. The caller
// takes whole frames off the ring and never waits for the device. Elsewhere
// there is no sound input: WinCaptureOpen fails.
#ifndef VISTREL_WINCAPTURE_H
#define VISTREL_WINCAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct WinCapture;

// Whether there is a recording device at all (nothing is opened): 1, or 0
// with *pstrError.
int WinCaptureThere(std::string *pstrError);
// Opens and starts the input; null with *pstrError saying why.
WinCapture *WinCaptureOpen(std::string *pstrError);
// Samples captured and not yet taken.
size_t WinCaptureAvailable(WinCapture *pCapture);
// Takes nSamples when that many are there: 1 taken into pOut, 0 not yet.
int WinCaptureTake(WinCapture *pCapture, int16_t *pOut, size_t nSamples);
// Stops the input and frees everything (null does nothing).
void WinCaptureClose(WinCapture *pCapture);

#endif
