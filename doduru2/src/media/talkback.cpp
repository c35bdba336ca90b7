// Talk-back audio output (see talkback.h).
#include "media/talkback.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "containers/easyqueue.h"
#include "hi_mpp.h"
#include "link/respond.h"
#include "sys/process.h"
#include "sys/thread.h"

namespace {

// Indexed by the frame type in bits 3 to 6 of a frame's header byte: header 0x3C gives (0x3C >> 3)
// & 0x0F = 7, a frame of 32 bytes.
const int kAmrFrameBytes[9] = {13, 14, 16, 18, 20, 21, 27, 32, 6}; // header byte included
const int kAmrNoData = 15;

// One program's output. doVoicePlay copies voice data into malloc'ed blocks and queues them; the
// player thread pops each block, decodes and plays its frames and frees it. The atomics carry the
// talker and the reset request between the two without a lock on the normal path.
struct TalkBack {
    // Set up by Create, taken down by Destroy; read by the producer and the
    // player in between.
    bool bChnOn = false;
    int nAoDev = -1, nAoChn = -1;
    // -1 means no decoder channel is held; DestroyAoChnDec tests this before it gives one back.
    int nAdChn = -1;
    EasyQueue *hQ = nullptr;
    ThreadRecord thr;
    bool bThread = false;

    // 0 means that the slot is free.
    std::atomic<uint32_t> nTalker{0};
    std::atomic<int64_t> nLastDataMs{0}; // last block queued or played
    // Set by doVoicePlay and cleared by the player, both under mtxReset; atomic so that the player
    // can poll it between frames without the lock.
    std::atomic<bool> bResetReq{false};
    std::mutex mtxReset;
    std::condition_variable cvReset;
};

TalkBack g_aTalk[CFG_MAX_PROG_CHNS];

// Output bookkeeping shared by the programs.
std::mutex g_mtxOut;
// Number of enabled channels per output device: the device is set up when the first one is claimed
// and disabled when the count is back at 0.
int g_anDevUse[AIO_MAX_DEV_NUM];
bool g_abChnUse[AIO_MAX_DEV_NUM][AIO_MAX_CHN_NUM];
bool g_abAdecUse[ADEC_MAX_CHN_NUM];

unsigned int Tid() { return (unsigned int)gettid(); }

// Taken from the steady clock, so setting the system time neither cuts a talker off nor keeps the
// slot busy.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Null for a null program or an index outside g_aTalk, so callers must test the result.
TalkBack *TalkOf(const ProgRecord *pProg)
{
    if (!pProg || pProg->nIndex < 0 || pProg->nIndex >= CFG_MAX_PROG_CHNS)
        return nullptr;
    return &g_aTalk[pProg->nIndex];
}

// Queue cleaner for blocks that are never played; p1 is the malloc'ed block that doVoicePlay
// pushed as its first value.
int BlockCleaner(uintptr_t, uintptr_t p1, uintptr_t, uintptr_t)
{
    free((void *)p1);
    return 0;
}

// One frame through the decoder to the output. false on the first failure.
bool PlayFrame(TalkBack &t, const unsigned char *pFrame, int nSize, uint32_t nSeq)
{
    AUDIO_STREAM_S st;
    memset(&st, 0, sizeof st);
    st.pStream = (HI_U8 *)pFrame;
    st.u32Len = (HI_U32)nSize;
    st.u32Seq = nSeq;
    HI_S32 nErr = HI_MPI_ADEC_SendStream(t.nAdChn, &st, HI_TRUE);
    if (nErr != HI_SUCCESS) {
        trace_print("send stream to adec fail,err:%x\n", (unsigned int)nErr);
        return false;
    }
    AUDIO_FRAME_S fr;
    memset(&fr, 0, sizeof fr);
    nErr = HI_MPI_ADEC_GetData(t.nAdChn, &fr);
    if (nErr != HI_SUCCESS) {
        trace_print("adec get data err\n");
        return false;
    }
    nErr = HI_MPI_AO_SendFrame(t.nAoDev, t.nAoChn, &fr, HI_TRUE);
    // Given back before the send result is looked at, so a failed output does not keep the
    // decoder's frame.
    HI_MPI_ADEC_ReleaseData(t.nAdChn, &fr);
    if (nErr != HI_SUCCESS) {
        trace_print("ao send frame err:0x%x\n", (unsigned int)nErr);
        return false;
    }
    return true;
}

// The player asked to drop what is queued: it is the only one that may.
void ServeReset(TalkBack &t)
{
    // Emptied before the flag is cleared, so the waiting producer finds room as soon as it goes
    // on.
    EasyQueueReset(t.hQ);
    {
        // Changing the flag under the mutex keeps the notify from falling between the producer's
        // test of the flag and its wait.
        std::lock_guard<std::mutex> lk(t.mtxReset);
        t.bResetReq = false;
    }
    t.cvReset.notify_all();
}

// Player loop: a reset comes first, then one queued block, and only with an empty queue the idle
// check and a pause. Blocks popped here belong to this thread, which frees them.
void AmrDecPlayProc(ThreadRecord *pThread)
{
    TalkBack &t = *(TalkBack *)pThread->uArg;
    trace_print("Enter AmrDecPlayProc(tid=%u)...\n", Tid());
    uint32_t nSeq = 0;
    while (!ThreadIsExiting(pThread)) {
        if (t.bResetReq) {
            ServeReset(t);
            continue;
        }
        uintptr_t p1 = 0;
        if (EasyQueuePop(t.hQ, &p1, nullptr, nullptr)) {
            const unsigned char *pBlock = (const unsigned char *)p1;
            uint32_t nLen;
            memcpy(&nLen, pBlock, sizeof nLen);
            const unsigned char *pData = pBlock + sizeof nLen;
            int nPos = 0, nOff = 0, nSize = 0;
            while (AmrNextFrame(pData, (int)nLen, &nPos, &nOff, &nSize)) {
                // A reset, an exit or a failed frame gives up the rest of this block only; the
                // next block is tried afresh.
                if (t.bResetReq || ThreadIsExiting(pThread) || !PlayFrame(t, pData + nOff, nSize, nSeq++))
                    break;
            }
            free((void *)p1);
            // Renewed after playing, so the idle time counts from the end of the sound and a long
            // block does not cost the talker the slot.
            t.nLastDataMs = NowMs();
            continue;
        }
        const uint32_t nTalker = t.nTalker.load();
        if (nTalker != 0 && NowMs() - t.nLastDataMs.load() > TALK_IDLE_MS) {
            uint32_t nExpected = nTalker;
            // Frees the slot only if it still holds the talker judged idle; a slot that changed
            // hands meanwhile is left alone.
            if (t.nTalker.compare_exchange_strong(nExpected, 0))
                trace_print("End receiving voice data from client(SsId=%u).\r\n", nTalker);
        }
        ThreadPause(pThread, TALK_IDLE_POLL_MS);
    }
    trace_print("Exit AmrDecPlayProc(tid=%u)\n", Tid());
}

} // namespace

// Steps *pnPos through a block and gives the offset and size of one frame per call. With bytes
// 0x7C, 0x3C and 31 more (nLen 33), the first has type 15 and is skipped, then offset 1 and size
// 32 come back and *pnPos becomes 33.
int AmrNextFrame(const unsigned char *pData, int nLen, int *pnPos, int *pnOff, int *pnSize)
{
    while (pData && *pnPos < nLen) {
        const int nType = (pData[*pnPos] >> 3) & 0x0F;
        if (nType == kAmrNoData) {
            (*pnPos)++;
            continue;
        }
        // Types 9 to 14 have no table entry, so the type is tested before it is used as an index.
        // Here *pnPos stays on the bad or cut frame, which is how AmrWalkBlock tells a cut block
        // from a finished one.
        if (nType > 8 || *pnPos + kAmrFrameBytes[nType] > nLen)
            return 0;
        *pnOff = *pnPos;
        *pnSize = kAmrFrameBytes[nType];
        *pnPos += *pnSize;
        return 1;
    }
    return 0;
}

// Lists the (offset, size) pairs that the player would step through. 40 bytes holding a 32-byte
// frame and the first 8 bytes of another give one pair (0, 32) and *pbCut true; null data gives an
// empty list and false.
std::vector<std::pair<int, int>> AmrWalkBlock(const unsigned char *pData, int nLen, bool *pbCut)
{
    std::vector<std::pair<int, int>> v;
    int nPos = 0, nOff = 0, nSize = 0;
    while (AmrNextFrame(pData, nLen, &nPos, &nOff, &nSize))
        v.emplace_back(nOff, nSize);
    if (pbCut)
        *pbCut = pData && nPos < nLen;
    return v;
}

// Claims the output channel, then a decoder, the queue and last the thread. A failure up to
// enabling the channel is undone here; after that, -1 leaves what was made recorded in the
// TalkBack, and DestroyAoChnDec releases it.
int CreateAoChnDec(ProgRecord *pProg)
{
    TalkBack *pT = TalkOf(pProg);
    trace_print("CreateAoChnDec(nAoDev=%d, nAoChn=%d)\n", pProg ? pProg->nAoDev : -1,
                pProg ? pProg->nAoChn : -1);
    if (!pT || pProg->nAoDev < 0 || pProg->nAoDev >= AIO_MAX_DEV_NUM || pProg->nAoChn < 0 ||
        pProg->nAoChn >= AIO_MAX_CHN_NUM)
        return -1;
    TalkBack &t = *pT;
    const int d = pProg->nAoDev, c = pProg->nAoChn;
    {
        // Held across the platform calls, so two programs cannot both take themselves for the
        // first user of a device or pick the same decoder number.
        std::lock_guard<std::mutex> lk(g_mtxOut);
        if (g_abChnUse[d][c]) {
            trace_print("CreateAoChnDec(): ao %d-%d is another program's\n", d, c);
            return -1;
        }
        HI_S32 nErr;
        // Device attributes are set by its first user only. 160 samples at 8000 Hz make 20 ms, the
        // length of one AMR frame.
        if (g_anDevUse[d] == 0) {
            AIO_ATTR_S stAttr;
            memset(&stAttr, 0, sizeof stAttr);
            stAttr.enSamplerate = AUDIO_SAMPLE_RATE_8000;
            stAttr.enBitwidth = AUDIO_BIT_WIDTH_16;
            stAttr.enWorkmode = AIO_MODE_I2S_SLAVE;
            stAttr.enSoundmode = AUDIO_SOUND_MODE_MONO;
            stAttr.u32FrmNum = 5;
            stAttr.u32PtNumPerFrm = 160;
            if ((nErr = HI_MPI_AO_SetPubAttr(d, &stAttr)) != HI_SUCCESS) {
                trace_print("set ao %d attr err:0x%x\n", d, (unsigned int)nErr);
                return -1;
            }
            if ((nErr = HI_MPI_AO_Enable(d)) != HI_SUCCESS) {
                trace_print("enable ao dev %d err:0x%x\n", d, (unsigned int)nErr);
                return -1;
            }
        }
        if ((nErr = HI_MPI_AO_EnableChn(d, c)) != HI_SUCCESS) {
            trace_print("enable ao chn %d err:0x%x\n", c, (unsigned int)nErr);
            // The count is still 0 only when this call enabled the device; with other channels
            // running it must stay on.
            if (g_anDevUse[d] == 0)
                HI_MPI_AO_Disable(d);
            return -1;
        }
        g_abChnUse[d][c] = true;
        g_anDevUse[d]++;
        t.bChnOn = true;
        t.nAoDev = d;
        t.nAoChn = c;

        // The lowest free decoder number: numbers freed out of order are used again.
        int nAd = 0;
        // With 0 and 2 in use this stops at 1; with all in use it ends at ADEC_MAX_CHN_NUM, which
        // the creation below turns into an error without calling the platform.
        while (nAd < ADEC_MAX_CHN_NUM && g_abAdecUse[nAd])
            nAd++;
        ADEC_CHN_ATTR_S stAdec;
        memset(&stAdec, 0, sizeof stAdec);
        stAdec.enType = PT_AMR;
        stAdec.u32BufSize = 30;
        stAdec.enMode = ADEC_MODE_PACK;
        stAdec.stAmr.enFormat = AMR_FORMAT_MMS;
        nErr = nAd < ADEC_MAX_CHN_NUM ? HI_MPI_ADEC_CreateChn(nAd, &stAdec) : HI_ERR_ADEC_NOBUF;
        if (nErr != HI_SUCCESS) {
            trace_print("create adec chn %d err:0x%x\n", nAd, (unsigned int)nErr);
            return -1;
        }
        g_abAdecUse[nAd] = true;
        t.nAdChn = nAd;
    }
    t.hQ = EasyQueueCreate(TALK_QUEUE_ITEMS);
    if (!t.hQ) {
        trace_print("pProg->hAudioOutQ=EasyQueueCreate() failed.\n");
        return -1;
    }
    // Set before anything can be pushed, so blocks dropped by a reset or release are freed.
    EasyQueueSetCleaner(t.hQ, BlockCleaner, 0);
    t.nTalker = 0;
    t.bResetReq = false;
    t.nLastDataMs = NowMs();
    // Started last, because the player uses the queue, the decoder and the output from its first
    // round.
    if (!ThreadCreate(&t.thr, AmrDecPlayProc, (uintptr_t)&t)) {
        trace_print("CreateAoChnDec(): player thread not started\n");
        return -1;
    }
    t.bThread = true;
    return 0;
}

// Takes down in the reverse direction: the player has to be gone before the decoder, channel and
// queue it uses. The flags and -1 values let it also clear up after a CreateAoChnDec that stopped
// halfway.
void DestroyAoChnDec(ProgRecord *pProg)
{
    TalkBack *pT = TalkOf(pProg);
    if (!pT)
        return;
    TalkBack &t = *pT;
    if (t.bThread) {
        if (!ThreadCancel(&t.thr)) {
            // Still playing into the platform: leave everything it uses in place.
            trace_print("DestroyAoChnDec(): player thread does not end\n");
            // bThread stays true, so a later call tries the cancel again.
            return;
        }
        t.bThread = false;
    }
    std::lock_guard<std::mutex> lk(g_mtxOut);
    if (t.nAdChn >= 0) {
        HI_MPI_ADEC_DestroyChn(t.nAdChn);
        g_abAdecUse[t.nAdChn] = false;
        t.nAdChn = -1;
    }
    if (t.bChnOn) {
        HI_MPI_AO_DisableChn(t.nAoDev, t.nAoChn);
        g_abChnUse[t.nAoDev][t.nAoChn] = false;
        // Only the last channel of the device switches it off.
        if (--g_anDevUse[t.nAoDev] == 0)
            HI_MPI_AO_Disable(t.nAoDev);
        t.bChnOn = false;
    }
    EasyQueueRelease(t.hQ); // its cleaner frees the blocks left
    t.hQ = nullptr;
    t.nTalker = 0;
}

int TalkBackAvailable(const ProgRecord *pProg)
{
    const TalkBack *pT = TalkOf(pProg);
    return pT && pT->hQ && pT->bThread ? 1 : 0;
}

uint32_t TalkBackTalker(const ProgRecord *pProg)
{
    const TalkBack *pT = TalkOf(pProg);
    return pT ? pT->nTalker.load() : 0;
}

// Runs on the caller's thread: settles who may talk, makes room in the queue, then queues a copy
// of the data, so pData may be reused on return. Each outcome is answered with SendRespond; 1 is
// returned only when the block was queued.
int doVoicePlay(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t ClientSsId)
{
    TalkBack *pT = TalkOf(pProg);
    if (!pT || !TalkBackAvailable(pProg)) {
        SendRespond(pProg, ClientSsId, 601, "No voice output");
        return 0;
    }
    TalkBack &t = *pT;
    // The talker slot: taken when free, kept by its owner, refused to others.
    // Only the player frees it (idle): the time is renewed before the slot is
    // taken or kept, so the player never sees a talker with an old time.
    for (;;) {
        uint32_t nTalker = t.nTalker.load();
        if (nTalker != 0 && nTalker != ClientSsId) {
            SendRespond(pProg, ClientSsId, 603, "Already use another client voice");
            trace_print("Skip voice data from another client(SsId=%u)!\r\n", ClientSsId);
            return 0;
        }
        t.nLastDataMs = NowMs();
        if (nTalker == ClientSsId) {
            // Read again after renewing the time: the player may have freed the slot between the
            // first load and the renewal.
            if (t.nTalker.load() == ClientSsId)
                break;
            continue; // let go just now: take it again
        }
        // Fails when another client took the slot first; the next round then sees that client and
        // refuses with 603.
        if (t.nTalker.compare_exchange_strong(nTalker, ClientSsId)) {
            trace_print("Begin receive voice data from client(SsId=%u)...\r\n", ClientSsId);
            break;
        }
    }
    if (!pData || nLen <= 0 || nLen > TALK_BLOCK_MAX) {
        SendRespond(pProg, ClientSsId, 601, "Invalid voice data");
        return 0;
    }
    if (EasyQueueGetFree(t.hQ) <= 0) {
        // Full: the player drops what waits (only it may) and this block starts anew.
        std::unique_lock<std::mutex> lk(t.mtxReset);
        t.bResetReq = true;
        ThreadWakeup(&t.thr);
        // The wait releases mtxReset, which ServeReset needs to clear the flag. On a timeout the
        // request stays set, and the player still empties the queue when it gets there.
        if (!t.cvReset.wait_for(lk, std::chrono::milliseconds(TALK_RESET_WAIT_MS),
                                [&t] { return !t.bResetReq.load(); })) {
            lk.unlock();
            trace_print("doVoicePlay(): the player does not take blocks, one dropped\r\n");
            SendRespond(pProg, ClientSsId, 602, "Start voice OK");
            return 0;
        }
    }
    // Block layout: the length in 4 bytes, then the data, so 64 bytes of voice take 68.
    // AmrDecPlayProc reads it back the same way.
    unsigned char *pBlock = (unsigned char *)malloc(sizeof(uint32_t) + (size_t)nLen);
    if (!pBlock) {
        trace_print("malloc() in doVoicePlay failed!\r\n");
        SendRespond(pProg, ClientSsId, 601, "Voice data dropped");
        return 0;
    }
    const uint32_t nLen32 = (uint32_t)nLen;
    memcpy(pBlock, &nLen32, sizeof nLen32);
    memcpy(pBlock + sizeof nLen32, pData, (size_t)nLen);
    // A successful push hands the block to the queue; after a refused one it is still owned here
    // and must be freed.
    if (!EasyQueuePush(t.hQ, (uintptr_t)pBlock, 0, 0)) {
        free(pBlock);
        SendRespond(pProg, ClientSsId, 601, "Voice data dropped");
        return 0;
    }
    ThreadWakeup(&t.thr);
    SendRespond(pProg, ClientSsId, 602, "Start voice OK");
    return 1;
}
