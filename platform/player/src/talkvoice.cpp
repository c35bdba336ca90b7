// Talk-back frames (see talkvoice.h).
#include "talkvoice.h"

#include <math.h>

#ifdef VISTREL_HAVE_AMRNB
#include <opencore-amrnb/interf_enc.h>
#endif

#include "wincapture.h"

namespace {
// Produces talk-back audio in 20 ms steps. TalkVoiceCreate opens the source and, where built in,
// the encoder; TalkVoiceFrames then turns samples into frames on each call, and TalkVoiceRelease
// frees both. The tone's phase is the state carried from call to call.
const double TWO_PI = 6.283185307179586;
}

struct TalkVoice {
    void *pEncoder = nullptr;
    WinCapture *pCapture = nullptr; // Windows: the sound input
    double dPhase = 0;              // elsewhere: the tone
};

int TalkVoiceThere(std::string *pstrError)
{
#ifdef _WIN32
    return WinCaptureThere(pstrError);
#else
    (void)pstrError;
    return 1; // the tone
#endif
}

TalkVoice *TalkVoiceCreate(std::string *pstrError)
{
    TalkVoice *p = new TalkVoice;
#ifdef _WIN32
    p->pCapture = WinCaptureOpen(pstrError);
    if (!p->pCapture) {
        delete p;
        return nullptr;
    }
#else
    (void)pstrError;
#endif
#ifdef VISTREL_HAVE_AMRNB
    // The argument 0 turns discontinuous transmission off, so pauses in speech are coded like the
    // rest.
    p->pEncoder = Encoder_Interface_init(0);
#endif
    return p;
}

void TalkVoiceSilence(int nFrames, std::string *pOut)
{
    for (int f = 0; f < nFrames; f++)
        pOut->push_back((char)0x7C); // NO_DATA: frame type 15, quality bit set
}

int TalkVoiceFrames(TalkVoice *p, int nMaxFrames, std::string *pOut)
{
    int nFrames = 0;
    for (; nFrames < nMaxFrames; nFrames++) {
        short asPcm[TALK_FRAME_SAMPLES];
        if (p->pCapture) {
            // Too few samples end the loop; frames already appended stay and are counted.
            if (!WinCaptureTake(p->pCapture, asPcm, TALK_FRAME_SAMPLES))
                break;
        } else {
            for (int i = 0; i < TALK_FRAME_SAMPLES; i++) {
                asPcm[i] = (short)(6000 * sin(p->dPhase));
                p->dPhase += TWO_PI * 440.0 / 8000.0;
            }
            // 160 samples hold 8.8 periods of 440 Hz, so the next frame must go on at 0.8 of a
            // period or the tone would click. The remainder keeps the phase small.
            p->dPhase = fmod(p->dPhase, TWO_PI);
        }
#ifdef VISTREL_HAVE_AMRNB
        if (p->pEncoder) {
            unsigned char aOut[64];
            int n = Encoder_Interface_Encode(p->pEncoder, MR122, asPcm, aOut, 0);
            if (n > 0) {
                pOut->append((const char *)aOut, (size_t)n);
                continue;
            }
        }
#endif
        // Reached without an encoder or when encoding gave nothing: the 20 ms still yield a frame,
        // so the count matches the time.
        TalkVoiceSilence(1, pOut);
    }
    return nFrames;
}

void TalkVoiceRelease(TalkVoice *p)
{
    if (!p)
        return;
    WinCaptureClose(p->pCapture);
#ifdef VISTREL_HAVE_AMRNB
    if (p->pEncoder)
        Encoder_Interface_exit(p->pEncoder);
#endif
    delete p;
}
