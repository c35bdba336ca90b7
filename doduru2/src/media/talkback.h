// Talk-back audio output of a program: its audio output channel, AMR
// decoder, queue of received voice blocks and player thread. A viewer talks
// through the device's loudspeaker by sending AMR-NB frames with PUTVOICE;
// one viewer talks at a time: the first block of a viewer while nobody talks
// makes it the talker, and the talker is let go after TALK_IDLE_MS without
// data, when another viewer may talk. Below the encoders: encoders.h creates and
// destroys a program's talk-back with its other channels; the answers go out
// as RESPOND (respond.h).
//
// Threads: the program's RTSP client worker is the only producer
// (doVoicePlay); the player thread is the only consumer. The talker slot is
// one atomic word. When the queue is full, the producer asks the player to
// drop what is queued and waits (at most TALK_RESET_WAIT_MS) until it did;
// only the player touches the queue's items. Create and Destroy run while no
// producer runs (before the push thread starts, after its client is gone).
#ifndef PUSHER_TALKBACK_H
#define PUSHER_TALKBACK_H

#include <stdint.h>

#include <utility>
#include <vector>

#include "config/cfgmodel.h"

#define TALK_QUEUE_ITEMS 300
#define TALK_IDLE_MS 3000       // without data this long, the talker is let go
#define TALK_RESET_WAIT_MS 500  // the producer's wait for the player to empty a full queue
#define TALK_IDLE_POLL_MS 50
#define TALK_BLOCK_MAX 65536    // bytes of one voice block, at most

// Sets up the program's output, decoder, queue and player. 0, or -1 when
// something could not be made (the rest stays for DestroyAoChnDec).
int CreateAoChnDec(ProgRecord *pProg);
// Tears down whatever CreateAoChnDec made (the player is stopped and joined
// first); nothing for a program without.
void DestroyAoChnDec(ProgRecord *pProg);

// A voice block (AMR-NB frames, each with its header byte) of viewer
// ClientSsId, answered with RESPOND: 602 "Start voice OK" while this viewer
// talks (its block is queued), 603 "Already use another client voice" while
// another talks (dropped), 601 without voice output. 1 queued, 0 not.
int doVoicePlay(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t ClientSsId);

// 1 while the program has a voice output.
int TalkBackAvailable(const ProgRecord *pProg);
// The viewer that talks on the program, 0 when nobody does.
uint32_t TalkBackTalker(const ProgRecord *pProg);

// Frame walk of one block by each frame's header byte (frame type in bits
// 3-6): speech and SID frames (types 0-8) as (offset, size) in order;
// NO_DATA frames (type 15, one byte) are skipped; a frame of another type or
// one cut by the block's end ends the walk. *pbCut (may be NULL) tells
// whether the walk ended before the block's end.
std::vector<std::pair<int, int>> AmrWalkBlock(const unsigned char *pData, int nLen, bool *pbCut);
// The same walk one frame at a time: from *pnPos (0 at the block's start),
// 1 with the next frame's offset and size (and *pnPos past it), 0 at the end.
int AmrNextFrame(const unsigned char *pData, int nLen, int *pnPos, int *pnOff, int *pnSize);

#endif
