// Talk-back audio output of a program: its audio output channel, AMR decoder,
// queue of received voice blocks and player thread.
#ifndef PUSHER_TALKBACK_H
#define PUSHER_TALKBACK_H

#include "cfgmodel.h"

// Sets up the program's output, decoder, queue and player. 0, or -1 when
// something could not be made (the rest stays for DestroyAoChnDec).
int CreateAoChnDec(ProgRecord *pProg);
// Tears down whatever CreateAoChnDec made; nothing for a program without.
void DestroyAoChnDec(ProgRecord *pProg);

#endif
