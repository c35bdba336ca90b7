// Windows presentation of the player: a child window of the window given to
// PlayerCreate, painted with the last decoded picture through GDI
// StretchDIBits. Pictures arrive on the network thread; painting happens on
// the thread that made the window. Elsewhere these calls do nothing.
#ifndef VISTREL_WINVIDEO_H
#define VISTREL_WINVIDEO_H

#include <stdint.h>

#include "decoder.h"

struct WinVideo;

// The child window over the whole client area of hParent (0: none, null result).
WinVideo *WinVideoCreate(uintptr_t hParent);
// A new picture: kept and painted soon.
void WinVideoShow(WinVideo *pVideo, const VideoPicture &pic);
// 0 fills the window; any other mode keeps the picture's aspect ratio.
void WinVideoSetZoom(WinVideo *pVideo, int nMode);
// Size of the child (0, 0: the parent's client area) and its position.
void WinVideoPlace(WinVideo *pVideo, int nLeft, int nTop, int nWidth, int nHeight);
// Back to black (the stream ended).
void WinVideoClear(WinVideo *pVideo);

#endif
