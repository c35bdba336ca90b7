// Talk-back frames (see talkvoice.h).
#include "talkvoice.h"

#include <math.h>

#ifdef VISTREL_HAVE_AMRNB
#include <opencore-amrnb/interf_enc.h>
#endif

struct TalkVoice {
    void *pEncoder = nullptr;
    double dPhase = 0;
};

TalkVoice *TalkVoiceCreate(void)
{
    TalkVoice *p = new TalkVoice;
#ifdef VISTREL_HAVE_AMRNB
    p->pEncoder = Encoder_Interface_init(0);
#endif
    return p;
}

void TalkVoiceFrames(TalkVoice *p, int nFrames, std::string *pOut)
{
#ifndef VISTREL_HAVE_AMRNB
    (void)p; // no encoder state without an encoder
#endif
    for (int f = 0; f < nFrames; f++) {
#ifdef VISTREL_HAVE_AMRNB
        if (p->pEncoder) {
            short asPcm[160];
            for (int i = 0; i < 160; i++) {
                asPcm[i] = (short)(6000 * sin(p->dPhase));
                p->dPhase += 2 * M_PI * 440.0 / 8000.0;
            }
            unsigned char aOut[64];
            int n = Encoder_Interface_Encode(p->pEncoder, MR122, asPcm, aOut, 0);
            if (n > 0) {
                pOut->append((const char *)aOut, (size_t)n);
                continue;
            }
        }
#endif
        pOut->push_back((char)0x7C); // NO_DATA: frame type 15, quality bit set
    }
}

void TalkVoiceRelease(TalkVoice *p)
{
    if (!p)
        return;
#ifdef VISTREL_HAVE_AMRNB
    if (p->pEncoder)
        Encoder_Interface_exit(p->pEncoder);
#endif
    delete p;
}
