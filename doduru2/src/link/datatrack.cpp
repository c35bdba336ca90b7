// Data track (see datatrack.h).
#include "link/datatrack.h"

#include <mutex>

#include "link/avpack.h"
#include "link/pushlink.h"

int doDataPush(ProgRecord *pProg, int64_t nTimeMs, const char *pText, int nLen) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || !pText || nLen <= 0 || nLen > DATA_TEXT_MAX) return 0;
    uint32_t nTs = nTimeMs < 0 ? PushSessionStreamTime(pProg) : (uint32_t)nTimeMs;
    // Recordings keep the text even when the link is backed up.
    PushSessionRecord(pProg, (const unsigned char *)pText, nLen, nTs, PUMP_REC_DATA);
    if (PushSessionIsDelayed(pProg)) return 0;
    RtspClient *pClient = PushSessionAcquire(pProg, 1);
    if (!pClient) return 0;
    int nTrack = PushSessionDataTrack(pProg);
    int r = 0;
    if (nTrack >= 0) {
        unsigned char aBuf[AVPACK_MAX_PACKET];
        AvPacker packer;
        AvPackerForClient(&packer, pClient, aBuf, sizeof aBuf);
        // One text at a time per program, so the sequence follows the queue.
        std::lock_guard<std::mutex> lk(pS->mtxData);
        r = AvPackData(&packer, nTrack, nTs, pText, nLen);
    }
    PushSessionRelease(pProg, pClient);
    if (r == AVPACK_REFUSED) {
        PushSessionSetDelayed(pProg);
        return 0;
    }
    if (r <= 0) return 0;
    PushSessionCountBytes(pProg, r);
    return 1;
}

int SendDataToProgs(ProgRecord *pProg, const char *pText, int nLen) {
    int r = 0;
    if (pProg) {
        if (PushSessionIsReady(pProg) && PushSessionDataTrack(pProg) >= 0) r = doDataPush(pProg, -1, pText, nLen);
        return r;
    }
    // The records stay for the life of the process; a session that ends
    // meanwhile just refuses (its client is taken away under the session lock).
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (p && PushSessionIsReady(p) && PushSessionDataTrack(p) >= 0) r = doDataPush(p, -1, pText, nLen);
    }
    return r;
}
