// searchd: answers the device tool's search records on UDP port 24678 and
// hands its settings commands to pusher (see searchresponder.h).
//
//   searchd [-c radazed.cfg]
//
// It answers only on the interface where rivo.exe listens (SERVER ListenIp;
// 0.0.0.0 on every one) and sends a boot notice there once pusher answers
// its queue, when records can be taken. Its own settings are
// /opt/app/cfg/searchd.cfg [SEARCHD]: AllowSettings and SettingsWindow
// (searchresponder.h). A LAN host that floods the port is answered a few times a
// second; everything else is read in batches and costs no file or
// interface look-up per datagram, so the owner's searches are answered
// through a flood.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ini/inifile.h"
#include "net/cgiqueue.h"
#include "searchresponder.h"
#include "searchdlog.h"
#include "srclimit.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

volatile sig_atomic_t g_bRun = 1;

void OnSignal(int) { g_bRun = 0; }

const int BATCH = 32;
const int BATCHES_PER_TURN = 64;   // then the clocks and caches get a look
const uint32_t CACHE_CHECK_MS = 1000;
const int RECV_BUFFER = 4 << 20;   // a burst of datagrams waits here, not on the floor
// Search answers: each sender 4 a second (8 at once), all of them 200.
const int SENDER_ANSWERS = 8;
const uint32_t SENDER_PERIOD_MS = 2000;
const int ALL_ANSWERS = 200;

struct State {
    Responder r;
    int s = -1;
    SearchdLog *pLog = nullptr;
    SrcLimit *pSender = nullptr;
    SrcLimit *pAll = nullptr;
    // radazed.cfg as last read
    struct stat stCfg;
    bool bCfgSeen = false;
    uint32_t uCfgCheckMs = 0;
    // the interfaces as last listed
    std::vector<ResponderIf> ifs;
    uint32_t uIfsMs = 0;
    bool bIfsRead = false;
    std::atomic<bool> bReady{false};
};

// The IPv4 interfaces that are up (their first address; the one carrying
// pszPrefer when one has several).
std::vector<ResponderIf> Interfaces(const char *pszPrefer)
{
    std::vector<ResponderIf> v;
    struct ifaddrs *pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return v;
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask || !(p->ifa_flags & IFF_UP))
            continue;
        int nIf = (int)if_nametoindex(p->ifa_name);
        char szIp[16], szMask[16], szBcast[16];
        struct in_addr a = ((struct sockaddr_in *)p->ifa_addr)->sin_addr;
        struct in_addr m = ((struct sockaddr_in *)p->ifa_netmask)->sin_addr;
        struct in_addr b;
        b.s_addr = a.s_addr | ~m.s_addr;
        inet_ntop(AF_INET, &a, szIp, sizeof(szIp));
        inet_ntop(AF_INET, &m, szMask, sizeof(szMask));
        inet_ntop(AF_INET, &b, szBcast, sizeof(szBcast));
        ResponderIf itf;
        itf.strName = p->ifa_name;
        itf.nIndex = nIf;
        itf.bLoopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        itf.strIp = szIp;
        itf.strMask = szMask;
        itf.strBroadcast = szBcast;
        bool bDone = false;
        for (ResponderIf &o : v) {
            if (o.nIndex != nIf)
                continue;
            if (pszPrefer && itf.strIp == pszPrefer)
                o = itf; // the address rivo.exe listens on wins
            bDone = true;
        }
        if (!bDone)
            v.push_back(itf);
    }
    freeifaddrs(pList);
    return v;
}

// Reads radazed.cfg again when it changed (looked at once a second).
void CheckCfg(State *pS, uint32_t uNowMs, bool bForce)
{
    if (!bForce && pS->bCfgSeen && (uint32_t)(uNowMs - pS->uCfgCheckMs) < CACHE_CHECK_MS)
        return;
    pS->uCfgCheckMs = uNowMs;
    struct stat st;
    memset(&st, 0, sizeof(st));
    DevStat(pS->r.strCfg.c_str(), &st);
    if (!bForce && pS->bCfgSeen && st.st_ino == pS->stCfg.st_ino && st.st_size == pS->stCfg.st_size &&
        st.st_mtim.tv_sec == pS->stCfg.st_mtim.tv_sec && st.st_mtim.tv_nsec == pS->stCfg.st_mtim.tv_nsec)
        return;
    pS->stCfg = st;
    pS->bCfgSeen = true;
    ResponderLoadCfg(&pS->r);
}

// The interface of index nIndex, from a list read again once a second (an
// address that changed is taken within a second, a flood costs no look-up
// per datagram).
const ResponderIf *FindIf(State *pS, int nIndex, uint32_t uNowMs)
{
    if (!pS->bIfsRead || (uint32_t)(uNowMs - pS->uIfsMs) >= CACHE_CHECK_MS) {
        pS->ifs = Interfaces(pS->r.cfg.strListenIp.c_str());
        pS->uIfsMs = uNowMs;
        pS->bIfsRead = true;
    }
    for (const ResponderIf &itf : pS->ifs)
        if (itf.nIndex == nIndex)
            return &itf;
    return nullptr;
}

// One record to pszIp:24679 through interface nIfIndex from address pszSrc
// (answers leave from the address that was asked; a limited broadcast leaves
// where it is meant to).
int Send(State *pS, const SearchRecord &rec, const char *pszIp, int nIfIndex, const char *pszSrc)
{
    uint8_t aBuf[SEARCH_RECORD_SIZE];
    const char *pszWhy = "";
    if (!SearchRecordEncode(&rec, aBuf, &pszWhy)) {
        trace_print("searchd: record not sent: %s\n", pszWhy);
        return 0;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SEARCH_TOOL_PORT);
    if (inet_pton(AF_INET, pszIp, &sa.sin_addr) != 1)
        return 0;
    struct iovec iov = {aBuf, sizeof(aBuf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        char a[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } ctl;
    if (nIfIndex > 0) {
        memset(&ctl, 0, sizeof(ctl));
        msg.msg_control = ctl.a;
        msg.msg_controllen = sizeof(ctl.a);
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo pi;
        memset(&pi, 0, sizeof(pi));
        pi.ipi_ifindex = nIfIndex;
        if (pszSrc)
            inet_pton(AF_INET, pszSrc, &pi.ipi_spec_dst);
        memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    }
    if (sendmsg(pS->s, &msg, MSG_DONTWAIT) != (ssize_t)sizeof(aBuf)) {
        trace_print("searchd: sendto(%s) failed: %s\n", pszIp, strerror(errno));
        return 0;
    }
    return 1;
}

// An answer to a sender on itf: by unicast, or by broadcast where a unicast
// would not reach it (another subnet).
int Answer(State *pS, const SearchRecord &rec, const ResponderIf &itf, const char *pszFrom, bool bBroadcastIn)
{
    const char *pszTo = ResponderAnswerByBroadcast(itf, pszFrom, bBroadcastIn) ? "255.255.255.255" : pszFrom;
    return Send(pS, rec, pszTo, itf.nIndex, itf.strIp.c_str());
}

// A boot notice on every interface where the device listens, each carrying
// that interface's address as the answers do; loopback only when the device
// has nothing else.
void BootNotice(State *pS)
{
    Responder *pR = &pS->r;
    std::vector<ResponderIf> all = Interfaces(pR->cfg.strListenIp.c_str()), out;
    for (const ResponderIf &itf : all)
        if (ResponderListensOn(pR, itf) && !itf.bLoopback)
            out.push_back(itf);
    if (out.empty())
        for (const ResponderIf &itf : all)
            if (ResponderListensOn(pR, itf))
                out.push_back(itf);
    if (out.empty()) {
        trace_print("searchd: no interface carries %s: no boot notice\n", pR->cfg.strListenIp.c_str());
        return;
    }
    for (const ResponderIf &itf : out) {
        SearchRecord rec;
        if (!ResponderAnswer(pR, itf, SEARCH_CMD_SEARCH, SEARCH_STATUS_BOOT, &rec)) {
            trace_print("searchd: NETWORK MacAddr is not a MAC address: no boot notice\n");
            return;
        }
        // Loopback knows no limited broadcast: its own broadcast address.
        const char *pszTo = itf.bLoopback ? itf.strBroadcast.c_str() : "255.255.255.255";
        if (Send(pS, rec, pszTo, itf.nIndex, itf.strIp.c_str()))
            trace_print("searchd: boot notice sent on %s (%s)\n", itf.strName.c_str(), itf.strIp.c_str());
    }
}

// What a settings command asks for, for the log.
std::string Asked(const SearchRecord &req)
{
    char sz[200];
    switch (req.nCommand) {
    case SEARCH_CMD_SET_SOFTWARE_TYPE:
        snprintf(sz, sizeof(sz), "software type %d", req.nSoftwareType);
        break;
    case SEARCH_CMD_SET_MAC:
        snprintf(sz, sizeof(sz), "MAC %s", req.szMac);
        break;
    case SEARCH_CMD_SET_IP:
        snprintf(sz, sizeof(sz), "IP %s mask %s gateway %s", req.szNewIp, req.szNewNetMask, req.szNewGateWay);
        break;
    case SEARCH_CMD_SET_AUDIO:
        snprintf(sz, sizeof(sz), "audio input %s volume %d", req.nAudioInType ? "line" : "mic", req.nAudioInVol);
        break;
    default:
        snprintf(sz, sizeof(sz), "camera settings");
        break;
    }
    return sz;
}

void Settle(State *pS, const ResponderIf &itf, const SearchRecord &req, const char *pszFrom, uint32_t uFrom,
            bool bBroadcastIn, int nRefusal, const std::string &strReason)
{
    uint32_t uNow = getTickCount();
    if (nRefusal)
        SearchdLogRecord(pS->pLog, uFrom, uNow, "command %d (%s) from %s refused: %s", req.nCommand,
                         Asked(req).c_str(), pszFrom, strReason.c_str());
    else
        SearchdLogRecord(pS->pLog, uFrom, uNow, "command %d (%s) from %s taken%s%s", req.nCommand, Asked(req).c_str(),
                         pszFrom, strReason.empty() ? "" : ": ", strReason.c_str());
    SearchRecord ans;
    if (ResponderResult(&pS->r, itf, req, nRefusal, strReason.c_str(), &ans))
        Answer(pS, ans, itf, pszFrom, bBroadcastIn);
}

void HandleSettings(State *pS, const ResponderIf &itf, const SearchRecord &req, const char *pszFrom, uint32_t uFrom,
                    bool bBroadcastIn)
{
    Responder *pR = &pS->r;
    std::string strWhy, strPath;
    int nRefusal = SEARCH_REFUSED_NONE;
    pR->bReady = pS->bReady.load();
    // SECURITY: nothing of a record that names this device happens unlogged
    // or unanswered.
    if (!ResponderSettingsAllowed(pR, itf, req, getTickCount(), &strWhy, &nRefusal)) {
        Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, nRefusal, strWhy);
        return;
    }
    if (ResponderUnchanged(pR, req)) {
        Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, SEARCH_REFUSED_NONE, "nothing to change");
        return;
    }
    std::string strText = ResponderChanges(req);
    if (strText.empty() || !ResponderWriteChanges(strText, &strPath)) {
        Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, SEARCH_REFUSED_FAILED, "the changes file could not be written");
        return;
    }
    int r = CgiQueueOpen() < 0 ? -1 : SendCfgFileAndWait(strPath.c_str(), pR->nMergeWaitMs);
    if (r != 0) {
        // Not left for a later merge that nobody asked for any more.
        DevUnlink(strPath.c_str());
        CgiQueueClose();
        if (r == -2)
            Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, SEARCH_REFUSED_VALUE,
                   "the device's settings do not take these values");
        else
            Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, SEARCH_REFUSED_FAILED, "pusher did not answer");
        return;
    }
    CheckCfg(pS, getTickCount(), true); // the answer carries the new values
    bool bReboot = ResponderNeedsReboot(req.nCommand) != 0;
    Settle(pS, itf, req, pszFrom, uFrom, bBroadcastIn, SEARCH_REFUSED_NONE,
           bReboot ? "the device restarts to apply it" : "");
    if (bReboot) {
        // The boot this record asks for opens no settings window.
        char szWhat[120];
        snprintf(szWhat, sizeof(szWhat), "command %d from %s", req.nCommand, pszFrom);
        if (!ResponderMarkRecordBoot(pR, szWhat))
            SearchdLogLine(pS->pLog, "cannot keep RecordBoot in %s", pR->strState.c_str());
        if (SendReboot() != 0)
            SearchdLogLine(pS->pLog, "the reboot request was not sent");
    }
    CgiQueueClose();
}

void Handle(State *pS, const uint8_t *pData, size_t nLen, const struct sockaddr_in &from, int nIndex,
            uint32_t uDst, uint32_t uNowMs)
{
    Responder *pR = &pS->r;
    const ResponderIf *pIf = nIndex > 0 ? FindIf(pS, nIndex, uNowMs) : nullptr;
    if (!pIf || !ResponderListensOn(pR, *pIf))
        return; // not where the device listens
    const ResponderIf itf = *pIf; // the list may be read again below
    char szFrom[16];
    inet_ntop(AF_INET, &from.sin_addr, szFrom, sizeof(szFrom));
    uint32_t uFrom = from.sin_addr.s_addr;
    struct in_addr b;
    bool bBroadcastIn = uDst == INADDR_BROADCAST ||
                        (inet_pton(AF_INET, itf.strBroadcast.c_str(), &b) == 1 && uDst == b.s_addr);
    SearchRecord req;
    const char *pszWhy = "";
    if (!SearchRecordDecodeRequest(pData, nLen, &req, &pszWhy)) {
        SearchdLogRecord(pS->pLog, uFrom, uNowMs, "malformed record from %s (%zu bytes): %s", szFrom, nLen, pszWhy);
        return;
    }
    if (req.nCommand == SEARCH_CMD_SEARCH) {
        if (!SrcLimitTake(pS->pSender, uFrom, uNowMs) || !SrcLimitTake(pS->pAll, 0, uNowMs))
            return; // answered already, a moment ago
        SearchRecord ans;
        if (ResponderAnswer(pR, itf, SEARCH_CMD_SEARCH, SEARCH_STATUS_ANSWER, &ans))
            Answer(pS, ans, itf, szFrom, bBroadcastIn);
        else
            trace_print("searchd: NETWORK MacAddr is not a MAC address: search not answered\n");
        return;
    }
    if (!ResponderNamesUs(pR, req))
        return; // for another device
    HandleSettings(pS, itf, req, szFrom, uFrom, bBroadcastIn);
}

// Reads what waits, BATCH datagrams per call.
void Drain(State *pS)
{
    static uint8_t aBuf[BATCH][SEARCH_RECORD_SIZE + 8];
    static struct sockaddr_in aFrom[BATCH];
    static union {
        char a[256];
        struct cmsghdr align;
    } aCtl[BATCH];
    struct iovec aIov[BATCH];
    struct mmsghdr aMsg[BATCH];
    for (int nTurn = 0; nTurn < BATCHES_PER_TURN && g_bRun; nTurn++) {
        memset(aMsg, 0, sizeof(aMsg));
        for (int i = 0; i < BATCH; i++) {
            aIov[i].iov_base = aBuf[i];
            aIov[i].iov_len = sizeof(aBuf[i]);
            aMsg[i].msg_hdr.msg_name = &aFrom[i];
            aMsg[i].msg_hdr.msg_namelen = sizeof(aFrom[i]);
            aMsg[i].msg_hdr.msg_iov = &aIov[i];
            aMsg[i].msg_hdr.msg_iovlen = 1;
            aMsg[i].msg_hdr.msg_control = aCtl[i].a;
            aMsg[i].msg_hdr.msg_controllen = sizeof(aCtl[i].a);
        }
        int n = recvmmsg(pS->s, aMsg, BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        uint32_t uNow = getTickCount();
        CheckCfg(pS, uNow, false);
        for (int i = 0; i < n; i++) {
            int nIndex = -1;
            uint32_t uDst = 0;
            struct msghdr *m = &aMsg[i].msg_hdr;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    struct in_pktinfo pi;
                    memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                    nIndex = pi.ipi_ifindex;
                    uDst = pi.ipi_addr.s_addr;
                }
            }
            if (m->msg_namelen < sizeof(struct sockaddr_in) || aFrom[i].sin_family != AF_INET)
                continue;
            Handle(pS, aBuf[i], aMsg[i].msg_len, aFrom[i], nIndex, uDst, uNow);
        }
        if (n < BATCH)
            return;
    }
}

// Until pusher answers its queue the device takes no record; the boot
// notice waits for that too.
void WatchPusher(State *pS)
{
    while (g_bRun) {
        char sz[128];
        if (CgiQueueOpen() >= 0 && GetCamTime(sz, sizeof(sz)) == 0) {
            pS->bReady = true;
            return;
        }
        CgiQueueClose();
        struct timespec ts = {0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszCfg = "radazed.cfg";
    int opt;
    while ((opt = getopt(argc, argv, "c:")) != -1) {
        if (opt == 'c')
            pszCfg = optarg;
        else {
            fprintf(stderr, "usage: searchd [-c radazed.cfg]\n");
            return 2;
        }
    }
    trace_print("searchd\nversion 1.0.0 built on %s\n\n", __DATE__);
    static State st;
    Responder &r = st.r;
    r.strCfg = strchr(pszCfg, '/') ? pszCfg : std::string("/opt/app/cfg/") + pszCfg;
    r.strState = SEARCHD_STATE_FILE;
    ResponderLoadState(&r);
    // The settings window counts from the device's start: its boot on the
    // device (a searchd started again later does not open it anew); on a PC
    // start.sh starts searchd at each of its boots.
    r.uStartMs = getTickCount();
    struct sysinfo si;
    if (!DevRoot()[0] && sysinfo(&si) == 0)
        r.nStartedS = si.uptime;
    srand((unsigned)time(nullptr) ^ (unsigned)getpid());
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    st.pLog = SearchdLogCreate(SEARCHD_LOG_FILE);
    st.pSender = SrcLimitCreate(256, SENDER_ANSWERS, SENDER_PERIOD_MS);
    st.pAll = SrcLimitCreate(1, ALL_ANSWERS, 1000);
    CheckCfg(&st, getTickCount(), true);

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    st.s = s;
    int nOn = 1;
    // Shared: two device trees on one PC each get the broadcasts.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &nOn, sizeof(nOn));
    int nBuf = RECV_BUFFER;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &nBuf, sizeof(nBuf)) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof(nBuf)); // as far as rmem_max lets it
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SEARCH_DEVICE_PORT);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        trace_print("searchd: cannot listen on UDP port %d: %s\n", SEARCH_DEVICE_PORT, strerror(errno));
        return 1;
    }
    trace_print("searchd: listening on UDP port %d (%s)\n", SEARCH_DEVICE_PORT, r.strCfg.c_str());
    bool bWindow = r.bAllowSettings && ResponderWindowOpen(&r, r.uStartMs);
    if (!r.bAllowSettings)
        SearchdLogLine(st.pLog, "settings records are refused (SEARCHD AllowSettings=0 in %s)", r.strState.c_str());
    else if (r.bRecordBoot)
        SearchdLogLine(st.pLog, "no settings window: this boot was asked for by a settings record (%s)",
                       r.strRecordBoot.c_str());
    else if (bWindow)
        SearchdLogLine(st.pLog, "settings records are taken until %d s after the device started", r.nWindowS);
    else
        SearchdLogLine(st.pLog, "the settings window is closed (%d s after the device started)", r.nWindowS);
    std::thread watch(WatchPusher, &st);
    bool bNoticed = false;
    while (g_bRun) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 250) > 0)
            Drain(&st);
        uint32_t uNow = getTickCount();
        SearchdLogTick(st.pLog, uNow);
        if (!bNoticed && st.bReady) {
            bNoticed = true;
            CheckCfg(&st, uNow, true);
            BootNotice(&st);
        }
        if (bWindow && !ResponderWindowOpen(&r, uNow)) {
            bWindow = false;
            SearchdLogLine(st.pLog, "the settings window is closed (%d s after the device started)", r.nWindowS);
        }
    }
    watch.join();
    close(s);
    SrcLimitRelease(st.pSender);
    SrcLimitRelease(st.pAll);
    SearchdLogRelease(st.pLog);
    trace_print("searchd: stopped\n");
    return 0;
}
