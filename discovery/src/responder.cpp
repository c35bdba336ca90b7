// The responder's life: start, loop, end.
#include "responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cmdline.h"
#include "devpath.h"
#include "inifile.h"
#include "process.h"
#include "wsd_limit.h"
#include "wsd_msg.h"
#include "wsd_net.h"
#include "wsd_probe.h"

namespace {

// Timing of the loop.
const uint32_t kPassMs = 100;        // longest wait for a datagram
const uint32_t kRereadMs = 51 * 100; // Discoverable and the interfaces are read again
const uint32_t kRepeatMs = 200;      // between the sendings of one answer
const int kRepeats = 2;              // sendings after the first
const uint32_t kDropLogMs = 10000;   // at most one line of drop counts per period
const int kMaxPending = 32;          // answers waiting for their repeats
const int kMaxPerWake = 64;          // datagrams read before timers are looked at again

volatile sig_atomic_t g_bRun = 1;
volatile sig_atomic_t g_nStopSignal = 0;
volatile sig_atomic_t g_nSigPipe = 0;
volatile sig_atomic_t g_nSigChld = 0;

struct Pending {
    int bUsed;
    int nLeft;
    uint32_t nDue;
    struct sockaddr_in to;
    int nLen;
    char aText[WSD_MSG_SIZE];
};

struct Drops {
    unsigned nTooLong, nOwn, nUnicast, nNotXml, nNotProbe, nBadId, nNoMatch;
    unsigned nRepeated, nSource, nAll, nNoRoom;
};

struct Responder {
    char szCfg[256];
    char szUuid[6 * 64 + 1]; // escaped for the messages
    char szScopes[WSD_SCOPES_SIZE];
    WsdIdentity id;
    uint32_t nMessageNumber;
    int nSock;
    WsdIfaces ifs;
    char szFallback[16]; // the address when no interface has one
    int bDiscoverable;
    int nHttpPort;
    WsdLimit limit;
    Pending aPending[kMaxPending];
    Drops drops;
    uint32_t nDropLogAt;
    WsdXmlDoc doc;
    WsdDatagram dg;
    char aMsg[WSD_MSG_SIZE];
};

Responder g_r; // large tables: not on the stack

int Due(uint32_t nAt, uint32_t nNow) { return (int32_t)(nNow - nAt) >= 0; }

void SignalStop(int nSig)
{
    g_nStopSignal = nSig;
    g_bRun = 0;
}

void SignalNote(int nSig)
{
    if (nSig == SIGPIPE)
        g_nSigPipe = 1;
    else
        g_nSigChld = 1;
}

void SignalCrash(int nSig)
{
    static const char kLine[] = "Catch: SIGSEGV\r\n";
    ssize_t r = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    (void)r;
    signal(nSig, SIG_DFL);
    raise(nSig);
}

void InstallSignals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a stop signal ends the loop's wait at once.
    sa.sa_handler = SignalStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = SignalNote;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = SignalCrash;
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
}

void LogSignals(void)
{
    if (g_nSigPipe) {
        g_nSigPipe = 0;
        trace_print("Catch: SIGPIPE\r\n");
    }
    if (g_nSigChld) {
        g_nSigChld = 0;
        trace_print("Catch: SIGCHLD\r\n");
    }
}

int CfgExists(const char *pszCfg)
{
    struct stat st;
    return DevStat(pszCfg, &st) == 0;
}

// ONVIF DeviceUuid, built and stored when empty.
void LoadDeviceUuid(Responder &r)
{
    char sz[64] = "";
    IniReadString(&g_IniDiscovery, "ONVIF", "DeviceUuid", sz, sizeof sz, "", r.szCfg);
    if (!sz[0]) {
        char szBoard[64], szVendor[64], szModel[64], szMac[64];
        IniReadString(&g_IniDiscovery, "MAIN", "BoardType", szBoard, sizeof szBoard, "hi3512", r.szCfg);
        IniReadString(&g_IniDiscovery, "MAIN", "Vendor", szVendor, sizeof szVendor, "zelvox", r.szCfg);
        IniReadString(&g_IniDiscovery, "MAIN", "Model", szModel, sizeof szModel, "ipcam", r.szCfg);
        IniReadString(&g_IniDiscovery, "NETWORK", "MacAddr", szMac, sizeof szMac, "00:01:02:03:04:05", r.szCfg);
        const char *pszIfMac = nullptr;
        for (int k = 0; k < r.ifs.n && !pszIfMac; k++)
            if (r.ifs.a[k].szMac[0])
                pszIfMac = r.ifs.a[k].szMac;
        if (!WsdMacDigits(szMac, nullptr))
            trace_print("BuildDeviceUuid() NETWORK MacAddr \"%.20s\" is not a MAC address; using %s\r\n", szMac,
                        pszIfMac ? pszIfMac : "000102030405");
        BuildDeviceUuid(szBoard, szVendor, szModel, (uint32_t)time(nullptr), szMac, pszIfMac, sz);
        // Built once per configuration: stored where a configuration exists.
        if (!CfgExists(r.szCfg))
            trace_print("BuildDeviceUuid() %s is missing; DeviceUuid %s is not stored\r\n", r.szCfg, sz);
        else if (!IniWriteString(&g_IniDiscovery, "ONVIF", "DeviceUuid", sz, r.szCfg))
            trace_print("BuildDeviceUuid() cannot store ONVIF DeviceUuid in %s\r\n", r.szCfg);
        trace_print("BuildDeviceUuid()=%s\r\n", sz);
    }
    if (!WsdXmlEscape(sz, r.szUuid, sizeof r.szUuid))
        r.szUuid[0] = '\0';
}

void LoadScopes(Responder &r)
{
    const int bAudio = IniReadInt(&g_IniDiscovery, "MAIN", "NumAiChnCfgs", 0, r.szCfg) != 0;
    char szModel[64] = "", szHost[64];
    const int bModel = IniReadString(&g_IniDiscovery, "MAIN", "Model", szModel, sizeof szModel, "", r.szCfg);
    IniReadString(&g_IniDiscovery, "NETWORK", "HostName", szHost, sizeof szHost, "zelcam", r.szCfg);
    if (!BuildScopes(bAudio, bModel ? szModel : nullptr, szHost, r.szScopes, sizeof r.szScopes))
        BuildScopes(bAudio, nullptr, "", r.szScopes, sizeof r.szScopes);
    trace_print("BuildScopes()=%s\r\n", r.szScopes);
}

int ReadDiscoverable(const Responder &r)
{
    return IniReadInt(&g_IniDiscovery, "ONVIF", "Discoverable", 1, r.szCfg) != 0;
}

// The address of the interface a datagram came in on.
const char *AddrFor(const Responder &r, int nIfIndex)
{
    for (int k = 0; k < r.ifs.n; k++)
        if (r.ifs.a[k].nIndex == nIfIndex)
            return r.ifs.a[k].szAddr;
    return r.ifs.n ? r.ifs.a[0].szAddr : r.szFallback;
}

void SendHello(Responder &r)
{
    const int nOut = r.ifs.n ? r.ifs.n : 1;
    for (int k = 0; k < nOut; k++) {
        const WsdIface *pIf = r.ifs.n ? &r.ifs.a[k] : nullptr;
        char szX[WSD_XADDR_SIZE], szMsgId[WSD_UUID_LEN + 1];
        if (!WsdBuildXAddrs(pIf ? pIf->szAddr : r.szFallback, r.nHttpPort, szX, sizeof szX))
            continue;
        MakeRandomUuid(szMsgId);
        const int n = WsdBuildHello(&r.id, szMsgId, r.nMessageNumber, szX, r.aMsg, sizeof r.aMsg);
        if (n > 0) {
            send_multicast(r.nSock, r.aMsg, n, pIf);
            trace_print("SendHello() %s MessageNumber=%u\r\n", szX, (unsigned)r.nMessageNumber);
            r.nMessageNumber++;
        }
    }
}

void SendBye(Responder &r)
{
    char szMsgId[WSD_UUID_LEN + 1];
    MakeRandomUuid(szMsgId);
    const int n = WsdBuildBye(&r.id, szMsgId, r.nMessageNumber, r.aMsg, sizeof r.aMsg);
    if (n <= 0)
        return;
    // One message, on every interface.
    if (!r.ifs.n)
        send_multicast(r.nSock, r.aMsg, n, nullptr);
    for (int k = 0; k < r.ifs.n; k++)
        send_multicast(r.nSock, r.aMsg, n, &r.ifs.a[k]);
    r.nMessageNumber++;
}

void LogDrops(Responder &r, uint32_t nNow, int bForce)
{
    if (!bForce && !Due(r.nDropLogAt, nNow))
        return;
    Drops &d = r.drops;
    // Other devices' messages are normal traffic; the line is for what the
    // limits and checks turned away.
    if (d.nRepeated + d.nSource + d.nAll + d.nNoRoom + d.nUnicast + d.nTooLong + d.nNotXml + d.nBadId) {
        trace_print("HandleDatagram() dropped: %u repeated MessageID, %u over the source rate, %u over the total rate, "
                    "%u repeats without room, %u unicast, %u too long, %u not XML, %u bad MessageID, %u not a probe, "
                    "%u not for this device, %u own\r\n",
                    d.nRepeated, d.nSource, d.nAll, d.nNoRoom, d.nUnicast, d.nTooLong, d.nNotXml, d.nBadId,
                    d.nNotProbe, d.nNoMatch, d.nOwn);
    }
    memset(&d, 0, sizeof d);
    r.nDropLogAt = nNow + kDropLogMs;
}

void Answer(Responder &r, const WsdProbe &probe, uint32_t nNow)
{
    char szX[WSD_XADDR_SIZE], szMsgId[WSD_UUID_LEN + 1];
    if (!WsdBuildXAddrs(AddrFor(r, r.dg.nIfIndex), r.nHttpPort, szX, sizeof szX))
        return;
    MakeRandomUuid(szMsgId);
    const int n = WsdBuildProbeMatches(&r.id, szMsgId, r.nMessageNumber, probe.szMessageId, szX, r.aMsg,
                                       sizeof r.aMsg);
    if (n <= 0)
        return;
    char szFrom[16];
    inet_ntop(AF_INET, &r.dg.from.sin_addr, szFrom, sizeof szFrom);
    trace_print("Answer() ProbeMatches to %s:%u RelatesTo %s MessageNumber=%u\r\n", szFrom,
                (unsigned)ntohs(r.dg.from.sin_port), probe.szMessageId, (unsigned)r.nMessageNumber);
    r.nMessageNumber++;
    WsdSendTo(r.nSock, r.aMsg, n, &r.dg.from);
    // The repeats leave from the loop's timer: the loop never sleeps.
    for (int k = 0; k < kMaxPending; k++) {
        Pending &p = r.aPending[k];
        if (p.bUsed)
            continue;
        p.bUsed = 1;
        p.nLeft = kRepeats;
        p.nDue = nNow + kRepeatMs;
        p.to = r.dg.from;
        p.nLen = n;
        memcpy(p.aText, r.aMsg, (size_t)n);
        return;
    }
    r.drops.nNoRoom++;
}

void HandleDatagram(Responder &r, uint32_t nNow)
{
    WsdDatagram &dg = r.dg;
    if (dg.bTruncated) {
        r.drops.nTooLong++;
        return;
    }
    if (!r.bDiscoverable)
        return;
    for (int k = 0; k < r.ifs.n; k++) {
        if (r.ifs.a[k].addr.s_addr == dg.from.sin_addr.s_addr) {
            // Once a period: a flood of them must not flood the log.
            if (r.drops.nOwn++ == 0)
                trace_print("Local Broadcast: Ignore\r\n");
            return;
        }
    }
    // SECURITY: only probes sent to the group are answered; one sent to the
    // device alone (with any source it claims) gets nothing, so the device
    // never reflects traffic at a third party.
    char szGroup[16];
    inet_ntop(AF_INET, &dg.to, szGroup, sizeof szGroup);
    if (strcmp(szGroup, WSD_GROUP) != 0) {
        r.drops.nUnicast++;
        return;
    }
    WsdProbe probe;
    switch (WsdProbeRead(&r.doc, dg.aData, dg.nLen, r.szScopes, &probe)) {
    case WSD_PROBE_OK: break;
    case WSD_PROBE_NOT_XML: r.drops.nNotXml++; return;
    case WSD_PROBE_NOT_PROBE: r.drops.nNotProbe++; return;
    case WSD_PROBE_BAD_ID: r.drops.nBadId++; return;
    default: r.drops.nNoMatch++; return;
    }
    switch (WsdLimitCheck(&r.limit, probe.szMessageId, dg.from.sin_addr.s_addr, nNow)) {
    case WSD_LIMIT_PASS: Answer(r, probe, nNow); break;
    case WSD_LIMIT_REPEATED: r.drops.nRepeated++; break;
    case WSD_LIMIT_SOURCE: r.drops.nSource++; break;
    default: r.drops.nAll++; break;
    }
}

void SendRepeats(Responder &r, uint32_t nNow)
{
    for (int k = 0; k < kMaxPending; k++) {
        Pending &p = r.aPending[k];
        if (!p.bUsed || !Due(p.nDue, nNow))
            continue;
        WsdSendTo(r.nSock, p.aText, p.nLen, &p.to);
        if (--p.nLeft <= 0)
            p.bUsed = 0;
        else
            p.nDue += kRepeatMs;
    }
}

// Milliseconds until the next timer of the loop, at most one pass.
int NextWait(const Responder &r, uint32_t nNow, uint32_t nRereadAt)
{
    int32_t nWait = (int32_t)kPassMs;
    const int32_t nReread = (int32_t)(nRereadAt - nNow);
    if (nReread < nWait)
        nWait = nReread;
    for (int k = 0; k < kMaxPending; k++) {
        if (r.aPending[k].bUsed) {
            const int32_t d = (int32_t)(r.aPending[k].nDue - nNow);
            if (d < nWait)
                nWait = d;
        }
    }
    return nWait < 0 ? 0 : (int)nWait;
}

void Reread(Responder &r)
{
    const int bWas = r.bDiscoverable;
    r.bDiscoverable = ReadDiscoverable(r);
    if (bWas != r.bDiscoverable)
        trace_print("Discoverable=%d\r\n", r.bDiscoverable);
    // Interfaces come and go, addresses change (DHCP): follow them.
    WsdIfaces now;
    if (WsdScanIfaces(&now) < 0)
        return;
    int bChanged = now.n != r.ifs.n;
    for (int k = 0; !bChanged && k < now.n; k++)
        bChanged = now.a[k].nIndex != r.ifs.a[k].nIndex || now.a[k].addr.s_addr != r.ifs.a[k].addr.s_addr;
    if (!bChanged)
        return;
    if (now.n == 0) {
        trace_print("Reread() no interface has an IPv4 address; keeping the last ones\r\n");
        return;
    }
    WsdJoin(r.nSock, &now, &r.ifs);
    r.ifs = now;
    for (int k = 0; k < r.ifs.n; k++)
        trace_print("LocalIpAddress=%s (%s)\r\n", r.ifs.a[k].szAddr, r.ifs.a[k].szName);
}

void LogStop(void)
{
    if (g_nStopSignal == SIGINT)
        trace_print("Catch: SIGINT(m_bRun=%d)\r\n", (int)g_bRun);
    else if (g_nStopSignal == SIGTERM)
        trace_print("Catch: SIGTERM(m_bRun=%d)\r\n", (int)g_bRun);
}

} // namespace

void OnSignal(int nSig) { SignalStop(nSig); }

int DiscoveryMain(int argc, char *argv[])
{
    Responder &r = g_r;
    memset(&r, 0, sizeof r);
    r.nSock = -1;
    InstallSignals();
    trace_print("%s\nversion %s built on %s\n\n", DISCOVERY_NAME, DISCOVERY_VERSION, __DATE__ " " __TIME__);
    if (CmdLineHasUnknown(argc, argv, 0))
        trace_print("Usage:%s [-c cfgfile].\r\n", argv[0]);
    if (GetCfgPath(argc, argv, "radazed.cfg", r.szCfg, sizeof r.szCfg) < 0 || !r.szCfg[0]) {
        trace_print("DiscoveryMain() cannot name the configuration file\r\n");
        return -1;
    }

    // Wait for an address (DHCP may still be fetching one); a signal still ends it.
    char szAddr[16] = "";
    while (g_bRun && !GetDeviceIpAddress(nullptr, szAddr, r.szCfg))
        poll(nullptr, 0, 1000);
    if (!g_bRun) {
        LogStop();
        return -1;
    }
    trace_print("LocalIpAddress=%s\r\n", szAddr);
    snprintf(r.szFallback, sizeof r.szFallback, "%s", szAddr);
    WsdScanIfaces(&r.ifs);

    r.id.nInstanceId = (uint32_t)time(nullptr); // grows with every start
    LoadDeviceUuid(r);
    LoadScopes(r);
    r.id.pszDeviceUuid = r.szUuid;
    r.id.pszScopes = r.szScopes;
    r.nHttpPort = IniReadInt(&g_IniDiscovery, "MAIN", "HttpPort", 80, r.szCfg);
    if (r.nHttpPort < 1 || r.nHttpPort > 65535)
        r.nHttpPort = 80;
    WsdLimitInit(&r.limit);

    r.nSock = WsdSocketOpen();
    if (r.nSock < 0)
        return -1;
    if (WsdJoin(r.nSock, &r.ifs, nullptr) < 0) {
        close(r.nSock);
        return -1;
    }

    r.bDiscoverable = ReadDiscoverable(r);
    trace_print("=======discovery Enter while(1)...======\r\n");
    if (r.bDiscoverable)
        SendHello(r);
    else
        trace_print("Discoverable=0\r\n");

    uint32_t nNow = getTickCount();
    uint32_t nRereadAt = nNow + kRereadMs;
    r.nDropLogAt = nNow + kDropLogMs;
    while (g_bRun) {
        struct pollfd pfd = {r.nSock, POLLIN, 0};
        const int nReady = poll(&pfd, 1, NextWait(r, nNow, nRereadAt));
        LogSignals();
        if (!g_bRun)
            break;
        nNow = getTickCount();
        if (nReady > 0 && (pfd.revents & POLLIN)) {
            for (int k = 0; k < kMaxPerWake && g_bRun; k++) {
                const int got = WsdReceive(r.nSock, &r.dg);
                if (got <= 0)
                    break;
                HandleDatagram(r, nNow);
            }
            nNow = getTickCount();
        }
        SendRepeats(r, nNow);
        if (Due(nRereadAt, nNow)) {
            Reread(r);
            nRereadAt = nNow + kRereadMs;
        }
        LogDrops(r, nNow, 0);
    }
    LogStop();
    LogDrops(r, nNow, 1);
    trace_print("=======discovery Exit()======\r\n");
    if (r.bDiscoverable)
        SendBye(r);
    close(r.nSock);
    return 0;
}
