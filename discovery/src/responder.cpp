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

#include "ini/inifile.h"
#include "moru_version.h"
#include "net/xmltext.h"
#include "sys/cmdline.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "wsd_limit.h"
#include "wsd_msg.h"
#include "wsd_net.h"
#include "wsd_probe.h"

namespace {

// Timing of the loop.
const uint32_t kPassMs = 100;        // longest wait for a datagram
const uint32_t kRereadMs = 51 * 100; // the interfaces (and a failed join) are looked at again
const uint32_t kCfgCheckMs = 500;    // the configuration is looked at for changes
const uint32_t kListenMs = 1000;     // where the service listens is looked up again
const uint32_t kListenRetryMs = 100; // ... sooner for a probe it seemed unreachable from
const uint32_t kDropLogMs = 10000;   // at most one line of drop counts per period
const int kMaxPerWake = 64;          // datagrams read before timers are looked at again

volatile sig_atomic_t g_bRun = 1;
volatile sig_atomic_t g_nStopSignal = 0;
volatile sig_atomic_t g_nSigPipe = 0;
volatile sig_atomic_t g_nSigChld = 0;

struct Drops {
    unsigned nTooLong, nOwn, nUnicast, nNotXml, nNotProbe, nBadId, nNoMatch;
    unsigned nRepeated, nSource, nAll, nUnreachable;
};

// What tells one configuration file from the next.
struct CfgStamp {
    int bExists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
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
    int bJoined;     // the group is joined on some interface
    int bHelloDue;   // discoverable at start: Hello once the service can be reached
    int bAnnounced;  // a Hello went out: new scopes are announced too
    WsdListen listen;
    uint32_t nListenAt;
    int bListenKnown;
    uint32_t nListenScanned; // when it was looked up last
    CfgStamp cfg;
    WsdLimit limit;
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
    if (!XmlTextEscapeTo(sz, r.szUuid, sizeof r.szUuid))
        r.szUuid[0] = '\0';
}

// The scope text from the configuration; 1 when it changed.
int LoadScopes(Responder &r)
{
    const int bAudio = IniReadInt(&g_IniDiscovery, "MAIN", "NumAiChnCfgs", 0, r.szCfg) != 0;
    char szModel[64] = "", szHost[64];
    const int bModel = IniReadString(&g_IniDiscovery, "MAIN", "Model", szModel, sizeof szModel, "", r.szCfg);
    IniReadString(&g_IniDiscovery, "NETWORK", "HostName", szHost, sizeof szHost, "zelcam", r.szCfg);
    char sz[WSD_SCOPES_SIZE];
    if (!BuildScopes(bAudio, bModel ? szModel : nullptr, szHost, sz, sizeof sz))
        BuildScopes(bAudio, nullptr, "", sz, sizeof sz);
    if (strcmp(sz, r.szScopes) == 0)
        return 0;
    memcpy(r.szScopes, sz, sizeof sz);
    trace_print("BuildScopes()=%s\r\n", r.szScopes);
    return 1;
}

CfgStamp StampOf(const char *pszCfg)
{
    CfgStamp c;
    memset(&c, 0, sizeof c);
    struct stat st;
    if (DevStat(pszCfg, &st) == 0) {
        c.bExists = 1;
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        c.size = st.st_size;
        c.mtime = st.st_mtim;
    }
    return c;
}

int SameStamp(const CfgStamp &a, const CfgStamp &b)
{
    return a.bExists == b.bExists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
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

// Where the service listens, looked up at most once per kListenMs.
const WsdListen &Listen(Responder &r, uint32_t nNow)
{
    if (!r.bListenKnown || Due(r.nListenAt, nNow)) {
        if (!WsdListenScan(r.nHttpPort, &r.listen))
            r.listen.bAny = 1; // the tables cannot be read: the device's rule, every address
        r.bListenKnown = 1;
        r.nListenAt = nNow + kListenMs;
        r.nListenScanned = nNow;
    }
    return r.listen;
}

// The same, looked up again when the last look is older than kListenRetryMs:
// the web server may have started since (the first probes after a boot).
const WsdListen &ListenAgain(Responder &r, uint32_t nNow)
{
    if ((int32_t)(nNow - r.nListenScanned) >= (int32_t)kListenRetryMs)
        r.bListenKnown = 0;
    return Listen(r, nNow);
}

// Hello on every interface whose address the service listens on (others on
// that network can reach it there). 1 when one went out.
int SendHello(Responder &r, uint32_t nNow)
{
    const WsdListen &l = Listen(r, nNow);
    int nSent = 0;
    for (int k = 0; k < r.ifs.n; k++) {
        const WsdIface &f = r.ifs.a[k];
        char szHost[16], szX[WSD_XADDR_SIZE], szMsgId[WSD_UUID_LEN + 1];
        if (!f.bJoined || !WsdServiceHost(&l, &r.ifs, f.addr, f.addr, szHost) || strcmp(szHost, f.szAddr) != 0 ||
            !WsdBuildXAddrs(szHost, r.nHttpPort, szX, sizeof szX))
            continue;
        MakeRandomUuid(szMsgId);
        const int n = WsdBuildHello(&r.id, szMsgId, r.nMessageNumber, szX, r.aMsg, sizeof r.aMsg);
        if (n > 0) {
            send_multicast(r.nSock, r.aMsg, n, &f);
            trace_print("SendHello() %s MessageNumber=%u\r\n", szX, (unsigned)r.nMessageNumber);
            r.nMessageNumber++;
            nSent++;
        }
    }
    return nSent > 0;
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
    d.nAll += r.limit.nDropped;
    r.limit.nDropped = 0;
    if (d.nRepeated + d.nSource + d.nAll + d.nUnicast + d.nTooLong + d.nNotXml + d.nBadId + d.nUnreachable) {
        trace_print("HandleDatagram() dropped: %u repeated MessageID, %u over the source rate, %u over the total rate, "
                    "%u unicast, %u too long, %u not XML, %u bad MessageID, %u not a probe, "
                    "%u not for this device, %u own, %u from where the service cannot be reached\r\n",
                    d.nRepeated, d.nSource, d.nAll, d.nUnicast, d.nTooLong, d.nNotXml, d.nBadId, d.nNotProbe,
                    d.nNoMatch, d.nOwn, d.nUnreachable);
    }
    memset(&d, 0, sizeof d);
    r.nDropLogAt = nNow + kDropLogMs;
}

// One ProbeMatches to the prober, sent once (the SOAP-over-UDP unicast repeat
// is one).
void Answer(Responder &r, const WsdLimitProbe &p, uint32_t nNow)
{
    struct in_addr from, ifAddr;
    from.s_addr = p.nAddr;
    char szHost[16], szX[WSD_XADDR_SIZE], szMsgId[WSD_UUID_LEN + 1];
    inet_pton(AF_INET, AddrFor(r, p.nIfIndex), &ifAddr);
    if (!WsdServiceHost(&Listen(r, nNow), &r.ifs, ifAddr, from, szHost) ||
        !WsdBuildXAddrs(szHost, r.nHttpPort, szX, sizeof szX))
        return;
    MakeRandomUuid(szMsgId);
    const int n =
        WsdBuildProbeMatches(&r.id, szMsgId, r.nMessageNumber, p.szId, szX, r.aMsg, sizeof r.aMsg);
    if (n <= 0)
        return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr = from;
    to.sin_port = p.nPort;
    char szFrom[16];
    inet_ntop(AF_INET, &from, szFrom, sizeof szFrom);
    trace_print("Answer() ProbeMatches to %s:%u RelatesTo %s MessageNumber=%u XAddrs %s\r\n", szFrom,
                (unsigned)ntohs(p.nPort), p.szId, (unsigned)r.nMessageNumber, szX);
    r.nMessageNumber++;
    WsdSendTo(r.nSock, r.aMsg, n, &to);
}

int FromOwnAddress(const Responder &r, const WsdDatagram &dg)
{
    for (int k = 0; k < r.ifs.n; k++)
        if (r.ifs.a[k].addr.s_addr == dg.from.sin_addr.s_addr)
            return 1;
    return 0;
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
    const int nRead = WsdProbeRead(&r.doc, dg.aData, dg.nLen, r.szScopes, &probe);
    // What comes back from our own address and is not a probe is our own (or
    // another responder's) message; a probe from this host is a client here.
    if (nRead != WSD_PROBE_OK && FromOwnAddress(r, dg)) {
        // Once a period: a flood of them must not flood the log.
        if (r.drops.nOwn++ == 0)
            trace_print("Local Broadcast: Ignore\r\n");
        return;
    }
    switch (nRead) {
    case WSD_PROBE_OK: break;
    case WSD_PROBE_NOT_XML: r.drops.nNotXml++; return;
    case WSD_PROBE_NOT_PROBE: r.drops.nNotProbe++; return;
    case WSD_PROBE_BAD_ID: r.drops.nBadId++; return;
    default: r.drops.nNoMatch++; return;
    }
    // A prober that could not reach the service gets no answer (nor a share).
    struct in_addr ifAddr;
    char szHost[16];
    inet_pton(AF_INET, AddrFor(r, dg.nIfIndex), &ifAddr);
    if (!WsdServiceHost(&Listen(r, nNow), &r.ifs, ifAddr, dg.from.sin_addr, szHost) &&
        !WsdServiceHost(&ListenAgain(r, nNow), &r.ifs, ifAddr, dg.from.sin_addr, szHost)) {
        r.drops.nUnreachable++;
        return;
    }
    WsdLimitProbe p;
    memset(&p, 0, sizeof p);
    snprintf(p.szId, sizeof p.szId, "%s", probe.szMessageId);
    p.nAddr = dg.from.sin_addr.s_addr;
    p.nPort = dg.from.sin_port;
    p.nIfIndex = dg.nIfIndex;
    p.nTick = nNow;
    switch (WsdLimitOffer(&r.limit, &p, nNow)) {
    case WSD_LIMIT_PASS: Answer(r, p, nNow); break;
    case WSD_LIMIT_WAIT: break;
    case WSD_LIMIT_REPEATED: r.drops.nRepeated++; break;
    case WSD_LIMIT_SOURCE: r.drops.nSource++; break;
    default: r.drops.nAll++; break;
    }
}

// The probes whose turn has come.
void AnswerWaiting(Responder &r, uint32_t nNow)
{
    WsdLimitProbe p;
    while (WsdLimitNext(&r.limit, nNow, &p))
        Answer(r, p, nNow);
}

// Milliseconds until the next timer of the loop, at most one pass.
int NextWait(const Responder &r, uint32_t nNow, uint32_t nRereadAt, uint32_t nCfgAt)
{
    int32_t nWait = (int32_t)kPassMs;
    const int32_t aAt[] = {(int32_t)(nRereadAt - nNow), (int32_t)(nCfgAt - nNow)};
    for (int32_t d : aAt)
        if (d < nWait)
            nWait = d;
    const int nLine = WsdLimitWaitMs(&r.limit, nNow);
    if (nLine >= 0 && nLine < nWait)
        nWait = nLine;
    return nWait < 0 ? 0 : (int)nWait;
}

// Joins the group where it is not joined yet. A network without a multicast
// route says so once; the join is tried again at every reread.
void Join(Responder &r, const WsdIfaces *pOld)
{
    int nErr = 0;
    const int bWas = r.bJoined;
    r.bJoined = WsdJoin(r.nSock, &r.ifs, pOld, &nErr) >= 0;
    if (!r.bJoined && (bWas || !pOld))
        trace_print("WsdJoin() cannot join %s on any interface (err=%d, %s): no multicast route? "
                    "Trying again every %u s\r\n",
                    WSD_GROUP, nErr, strerror(nErr), (unsigned)(kRereadMs / 1000));
    else if (r.bJoined && !bWas && pOld)
        trace_print("WsdJoin() %s joined\r\n", WSD_GROUP);
}

// The configuration changed: Discoverable and the scopes follow it. New
// scopes are new metadata: a device that announced itself says so again.
void CfgChanged(Responder &r, uint32_t nNow)
{
    const int bWas = r.bDiscoverable;
    r.bDiscoverable = ReadDiscoverable(r);
    if (bWas != r.bDiscoverable)
        trace_print("Discoverable=%d\r\n", r.bDiscoverable);
    if (LoadScopes(r)) {
        r.id.nMetadataVersion++;
        if (r.bAnnounced && r.bDiscoverable && r.bJoined)
            SendHello(r, nNow);
    }
}

void Reread(Responder &r, uint32_t nNow)
{
    // Interfaces come and go, addresses change (DHCP): follow them.
    WsdIfaces now;
    if (WsdScanIfaces(&now) >= 0) {
        int bChanged = now.n != r.ifs.n;
        for (int k = 0; !bChanged && k < now.n; k++)
            bChanged = now.a[k].nIndex != r.ifs.a[k].nIndex || now.a[k].addr.s_addr != r.ifs.a[k].addr.s_addr;
        if (bChanged && now.n == 0) {
            trace_print("Reread() no interface has an IPv4 address; keeping the last ones\r\n");
        } else if (bChanged) {
            const WsdIfaces old = r.ifs;
            r.ifs = now;
            Join(r, &old);
            for (int k = 0; k < r.ifs.n; k++)
                trace_print("LocalIpAddress=%s (%s)\r\n", r.ifs.a[k].szAddr, r.ifs.a[k].szName);
        } else if (!r.bJoined) {
            Join(r, &r.ifs);
        }
    }
    // Discoverable and the scopes also when a write kept the file's stamp.
    CfgChanged(r, nNow);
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
    trace_print("%s\nversion %s built on %s\n\n", DISCOVERY_NAME, MORU_DISCOVERY_VERSION, __DATE__ " " __TIME__);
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
    r.id.nMetadataVersion = 1;
    r.cfg = StampOf(r.szCfg);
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
    Join(r, nullptr);

    r.bDiscoverable = ReadDiscoverable(r);
    trace_print("=======discovery Enter while(1)...======\r\n");
    if (!r.bDiscoverable)
        trace_print("Discoverable=0\r\n");
    r.bHelloDue = r.bDiscoverable;

    uint32_t nNow = getTickCount();
    uint32_t nRereadAt = nNow + kRereadMs, nCfgAt = nNow + kCfgCheckMs;
    r.nDropLogAt = nNow + kDropLogMs;
    int bHelloLogged = 0;
    while (g_bRun) {
        // Hello once the service can be reached (the web server may start later).
        if (r.bHelloDue && r.bJoined && r.bDiscoverable) {
            if (SendHello(r, nNow)) {
                r.bHelloDue = 0;
                r.bAnnounced = 1;
            } else if (!bHelloLogged) {
                trace_print("SendHello() waits: nothing listens on port %d where others can reach it\r\n",
                            r.nHttpPort);
                bHelloLogged = 1;
            }
        }
        struct pollfd pfd = {r.nSock, POLLIN, 0};
        const int nReady = poll(&pfd, 1, NextWait(r, nNow, nRereadAt, nCfgAt));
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
        AnswerWaiting(r, nNow);
        if (Due(nCfgAt, nNow)) {
            const CfgStamp c = StampOf(r.szCfg);
            if (!SameStamp(c, r.cfg)) {
                r.cfg = c;
                CfgChanged(r, nNow);
            }
            nCfgAt = nNow + kCfgCheckMs;
        }
        if (Due(nRereadAt, nNow)) {
            Reread(r, nNow);
            nRereadAt = nNow + kRereadMs;
        }
        LogDrops(r, nNow, 0);
    }
    LogStop();
    LogDrops(r, nNow, 1);
    trace_print("=======discovery Exit()======\r\n");
    if (r.bDiscoverable && r.bJoined)
        SendBye(r);
    close(r.nSock);
    return 0;
}
