// RESPOND and NOTIFY texts on the push connections (see respond.h).
#include "link/respond.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "link/camreq.h"
#include "link/datatrack.h"
#include "link/pushlink.h"
#include "rtsp/librtsp.h"
#include "sys/process.h"

namespace {

// Indexed by the NOTIFY type itself; entry 0 fills the place below the first type. A new type
// needs its text here and a wider range test in both functions below.
const char *const kNotifyNames[] = {"unknown", "system reboot", "app restart", "config changed"};
std::atomic<unsigned int> g_nNotifySeq{0};

} // namespace

int SendRespond(ProgRecord *pProg, uint32_t ClientSsId, int nCode, const char *pszText)
{
    if (!pProg || ClientSsId == 0)
        return 0;
    std::string strText;
    if (!CamRespondText(pszText, &strText)) {
        trace_print("SendRespond(%u): text refused\n", ClientSsId);
        return 0;
    }
    char szExtra[256];
    int n = snprintf(szExtra, sizeof szExtra, "ClientSsId: %u\r\nForward: %d %s\r\n", ClientSsId, nCode,
                     strText.c_str());
    // A text that does not fit is refused, not cut: a cut header would lose its closing line end.
    if (n <= 0 || n >= (int)sizeof szExtra)
        return 0;
    // With bNeedReady 0 the answer can go out before PLAY is answered.
    RtspClient *pClient = PushSessionAcquire(pProg, 0);
    if (!pClient)
        return 0;
    int r = RtspSendExtCmd(pClient, "RESPOND", szExtra, nullptr, 0);
    // Given back whether or not the request was queued; a borrower left counted would hold up the
    // push thread when it ends the connection.
    PushSessionRelease(pProg, pClient);
    if (!r)
        trace_print("SendRespond(%u, %d): not sent\n", ClientSsId, nCode);
    return r;
}

int FormatNotifyMsg(unsigned int nSeq, int nType, char *pszOut, int nSize)
{
    if (nType < NOTIFY_SYSTEM_REBOOT || nType > NOTIFY_CONFIG_CHANGED || !pszOut || nSize <= 0)
        return 0;
    int n = snprintf(pszOut, (size_t)nSize, "NOTIFY: %u\r\nType: %s\r\n\r\n", nSeq, kNotifyNames[nType]);
    return n > 0 && n < nSize ? n : 0;
}

unsigned int PostNotifyMsg(int nType)
{
    if (nType < NOTIFY_SYSTEM_REBOOT || nType > NOTIFY_CONFIG_CHANGED)
        return 0;
    // Incremented first and atomically: the first notice gets 1, and two threads get different
    // numbers.
    unsigned int nSeq = ++g_nNotifySeq;
    char szText[128];
    int nLen = FormatNotifyMsg(nSeq, nType, szText, sizeof szText);
    trace_print("One Notify Send:%s\r\n", szText);
    fflush(stdout);
    // The length sent includes the terminating zero.
    SendDataToProgs(NULL, szText, nLen + 1);
    if (nType == NOTIFY_SYSTEM_REBOOT)
        usleep(NOTIFY_REBOOT_WAIT_MS * 1000);
    else if (nType == NOTIFY_APP_RESTART)
        usleep(NOTIFY_RESTART_WAIT_MS * 1000);
    return nSeq;
}
