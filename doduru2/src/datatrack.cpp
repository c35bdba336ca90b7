// Data track and notifications (see datatrack.h).
#include "datatrack.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "avpack.h"
#include "process.h"
#include "pushlink.h"

namespace {

const char *const kNotifyNames[] = {"unknown", "system reboot", "app restart", "config changed"};
std::atomic<unsigned int> g_nNotifySeq{0};

} // namespace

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

int FormatNotifyMsg(unsigned int nSeq, int nType, char *pszOut, int nSize) {
    if (nType < NOTIFY_SYSTEM_REBOOT || nType > NOTIFY_CONFIG_CHANGED || !pszOut || nSize <= 0) return 0;
    int n = snprintf(pszOut, (size_t)nSize, "NOTIFY: %u\r\nType: %s\r\n\r\n", nSeq, kNotifyNames[nType]);
    return n > 0 && n < nSize ? n : 0;
}

unsigned int PostNotifyMsg(int nType) {
    if (nType < NOTIFY_SYSTEM_REBOOT || nType > NOTIFY_CONFIG_CHANGED) return 0;
    unsigned int nSeq = ++g_nNotifySeq;
    char szText[128];
    int nLen = FormatNotifyMsg(nSeq, nType, szText, sizeof szText);
    trace_print("One Notify Send:%s\r\n", szText);
    fflush(stdout);
    SendDataToProgs(NULL, szText, nLen + 1);
    if (nType == NOTIFY_SYSTEM_REBOOT) usleep(NOTIFY_REBOOT_WAIT_MS * 1000);
    else if (nType == NOTIFY_APP_RESTART) usleep(NOTIFY_RESTART_WAIT_MS * 1000);
    return nSeq;
}
