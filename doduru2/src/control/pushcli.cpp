// The "push" console commands and the router mappings of the device's
// service ports. See pushcli.h.
//
// Mapping runs are serialised by one mutex: the start-up run on the main
// thread, a refresh on a thread of its own (one at a time, joined before the
// next and at shutdown), the removal at shutdown. Console commands call the
// UPnP client directly; its own lock orders them with the runs.
#include "control/pushcli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgschema.h"
#include "console/console.h"
#include "hi_md.h"
#include "media/mdosd.h"
#include "net/knet.h"
#include "sys/process.h"
#include "upnp/upnp.h"

namespace {

const char kSet[] = "push";
const char kDefLocalIp[] = "127.0.0.1";
const int kDefCliPort = 2323;
const int kDefListenPort = 554, kDefHttpPort = 80, kDefFtpPort = 21;
// Added to the local port to get the first WAN port RunMapping tries: with the defaults 554 starts
// at 1554, 80 at 1080 and 21 at 1021. With kWanSearchSteps at 100, the RTSP search covers 1554 to
// 1653.
const int kDefWanOffset = 1000;
const int kWanSearchSteps = 100; // WAN ports tried per service port
const int kUnmapMs = 5000;       // the removal at shutdown

const char kUsageGetMd[] = "GetMdArea [ChnID] [AreaID]\n";
const char kUsageSetMd[] =
    "SetMdArea {add | del | modify} ChnID AreaID [X Y Width Height Threshold FrameCountNum]\n";
const char kUsageAddMap[] = "AddUpnpMapPort {TCP|UDP} WanPort LocalIp LocalPort\n";
const char kUsageDelMap[] = "DelUpnpMapPort {TCP|UDP} WanPort\n";

// ---------------------------------------------------------------- helpers

// A decimal number nMin..nMax, the whole word. true with *pn.
bool ParseNum(const char *psz, long nMin, long nMax, int *pn)
{
    // strtol stops at the first character that is no digit, so "80x" leaves *pEnd set and is
    // refused. It also skips leading blanks, hence the separate test of psz[0]. A number too large
    // for long comes back as LONG_MAX or LONG_MIN, which the range test rejects for the limits
    // used here. *pn is left alone on failure.
    if (!psz || !*psz)
        return false;
    char *pEnd = nullptr;
    const long n = strtol(psz, &pEnd, 10);
    if (*pEnd || n < nMin || n > nMax || psz[0] == ' ' || psz[0] == '\t')
        return false;
    *pn = (int)n;
    return true;
}

bool IsDottedIpv4(const char *psz)
{
    // inet_pton takes the full four-part form only, so host names and short forms such as "10.1"
    // fail.
    struct in_addr ia;
    return psz && inet_pton(AF_INET, psz, &ia) == 1;
}

// "TCP" or "UDP" for either case; NULL for anything else.
const char *Protocol(const char *psz)
{
    if (psz && strcasecmp(psz, "TCP") == 0)
        return "TCP";
    if (psz && strcasecmp(psz, "UDP") == 0)
        return "UDP";
    return nullptr;
}

// Appends to the handler's buffer, cut at its end.
void Add(char *pszOut, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
void Add(char *pszOut, const char *pszFmt, ...)
{
    // The append position is found by looking for the terminator, so the buffer must hold a
    // terminated string on entry and be CLI_BUF_SIZE bytes long. n is at most CLI_BUF_SIZE - 1,
    // which leaves vsnprintf at least the byte for its terminator; once the buffer is full,
    // further text is dropped.
    const size_t n = strnlen(pszOut, CLI_BUF_SIZE - 1);
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(pszOut + n, CLI_BUF_SIZE - n, pszFmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- motion-detection areas

MD_CHN_INFO_S *FindChn(MD_CTX_S *pCtx, int nChn)
{
    // The result points into the detector's own table, so use it only while an MdPause is held.
    // NULL when the table is not there or has no such channel.
    for (int i = 0; pCtx->chn_info && i < pCtx->chn_num; i++)
        if (pCtx->chn_info[i].venc_chn == nChn)
            return &pCtx->chn_info[i];
    return nullptr;
}

MD_AREA_S *FindArea(MD_CHN_INFO_S *pChn, int nArea)
{
    // The stored count is capped at the array size before it is used as a bound; a negative count
    // simply runs no step. The result points into md_area, and a deletion or addition may change
    // what it points at.
    const int n = pChn->md_area_num_in_chn < MD_MAX_AREA_NUM ? pChn->md_area_num_in_chn : MD_MAX_AREA_NUM;
    for (int i = 0; i < n; i++)
        if (pChn->md_area[i].area_id == nArea)
            return &pChn->md_area[i];
    return nullptr;
}

int AreaCount(const MD_CHN_INFO_S &chn)
{
    const int n = chn.md_area_num_in_chn;
    return n < 0 ? 0 : n > MD_MAX_AREA_NUM ? MD_MAX_AREA_NUM : n;
}

// Keeps the packers out of the detector while its areas change: they skip
// their frames while the slot locks are held.
struct MdPause {
    // Declare it before the first look at the channel table: the locks then cover the whole
    // handler and are released on every return. It cannot be copied, since a second destructor
    // would unlock twice.
    explicit MdPause(MD_CTX_S *) { MdLockAreas(); }
    ~MdPause() { MdUnlockAreas(); }
    MdPause(const MdPause &) = delete;
    MdPause &operator=(const MdPause &) = delete;
};

// ---------------------------------------------------------------- mapping runs

struct MapCfg {
    // A private copy of the settings, so that the refresh thread needs nothing from the caller's
    // profile handle. Index 0 is RTSP, 1 HTTP and 2 FTP in both arrays and in kMappedKeys;
    // RunMapping relies on 0 being the port that needs UDP too.
    int bUpnp = 0, bTunlo = 0;
    int nOffset = kDefWanOffset;
    int anPorts[3] = {kDefListenPort, kDefHttpPort, kDefFtpPort};
    int anMapped[3] = {0, 0, 0};
    char szDev[32] = "eth0";
    std::string strCfgPath;
};

const char *const kMappedKeys[3] = {CFG_KEY_MAPPEDLISTENPORT, CFG_KEY_MAPPEDHTTPPORT,
                                    CFG_KEY_MAPPEDFTPPORT};

MapCfg ReadMapCfg(const ProfileHandle *h, const char *pszCfgPath)
{
    MapCfg c;
    c.bUpnp = ProfileGetInt(CFG_SEC_UPNP, CFG_KEY_UPNPENABLE, 0, h);
    c.bTunlo = ProfileGetInt(CFG_SEC_TUNLO, CFG_KEY_TUNLOENABLE, 0, h);
    c.nOffset = ProfileGetInt(CFG_SEC_UPNP, CFG_KEY_WANPORTBASEOFFSET, kDefWanOffset, h);
    c.anPorts[0] = ProfileGetInt(CFG_SEC_SERVER, CFG_KEY_LISTENPORT, kDefListenPort, h);
    c.anPorts[1] = ProfileGetInt(CFG_SEC_MAIN, CFG_KEY_HTTPPORT, kDefHttpPort, h);
    c.anPorts[2] = ProfileGetInt(CFG_SEC_MAIN, CFG_KEY_FTPPORT, kDefFtpPort, h);
    for (int i = 0; i < 3; i++)
        c.anMapped[i] = ProfileGetInt(CFG_SEC_UPNP, kMappedKeys[i], 0, h);
    // The configured device name counts only when the wireless LAN is in use; an empty name, or
    // the wired case, keeps "eth0".
    char szDev[32] = "";
    if (ProfileGetInt(CFG_SEC_WIFI, CFG_KEY_USEWIRELESSLAN, 0, h) != 0)
        ProfileGetStr(CFG_SEC_WIFI, CFG_KEY_DEVNAME, szDev, sizeof szDev, "", h);
    if (szDev[0])
        snprintf(c.szDev, sizeof c.szDev, "%s", szDev);
    c.strCfgPath = pszCfgPath ? pszCfgPath : "";
    return c;
}

// The device's address: its network device's, else the one it reaches the
// router from (no packet is sent).
bool DeviceAddr(const char *pszDev, char *pszAddr)
{
    if (KNet_GetIpAddr(pszDev, pszAddr) == 0)
        return true;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_nUpnpControlPort ? g_nUpnpControlPort : 80);
    if (inet_pton(AF_INET, g_szUpnpControlIp, &sa.sin_addr) != 1)
        return false;
    // Connecting a datagram socket makes the kernel choose a route and with it a local address,
    // which getsockname then writes over the router's address in sa. The router's address must be
    // known by then, so both callers run upnp_init first. pszAddr needs 16 bytes.
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return false;
    socklen_t nLen = sizeof sa;
    bool bOk = connect(nFd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
               getsockname(nFd, (struct sockaddr *)&sa, &nLen) == 0 &&
               inet_ntop(AF_INET, &sa.sin_addr, pszAddr, 16) != nullptr;
    close(nFd);
    return bOk;
}

// Lock order: s_mtxWorker may be held while this one is taken, never the other way round.
// StopWorker joins the refresh thread with s_mtxWorker held, and that thread needs s_mtxRun to
// finish.
std::mutex s_mtxRun;                // one mapping run at a time
// Once set it is not cleared again, so no mapping run does any work afterwards.
std::atomic<bool> s_bStopping{false}; // shutdown: runs end early

std::vector<UpnpPortMap> ReadList(void)
{
    unsigned short *pProto = nullptr, *pLocal = nullptr, *pWan = nullptr;
    uint32_t *pAddr = nullptr;
    std::vector<UpnpPortMap> v;
    // The query fills four parallel arrays, one entry per mapping. A count of zero or less gives
    // an empty list, which the run treats as a router with no ports taken.
    const int n = upnp_query_portmap(&pProto, &pLocal, &pWan, &pAddr);
    for (int i = 0; i < n; i++)
        v.push_back({pProto[i], pWan[i], pLocal[i], pAddr[i]});
    return v;
}

// nProto is 1 for TCP and 0 for UDP. The address is not compared: a WAN port taken by another host
// is just as unavailable.
bool Held(const std::vector<UpnpPortMap> &v, unsigned short nProto, int nWan)
{
    for (const UpnpPortMap &m : v)
        if (m.nProtocol == nProto && m.nWanPort == nWan)
            return true;
    return false;
}

// The WAN port the router maps to nPort of this device (TCP), preferring the
// one recorded before; 0 when none.
int Kept(const std::vector<UpnpPortMap> &v, uint32_t nAddr, int nPort, int nRecorded)
{
    // The first match is only remembered while the search goes on for the recorded port. If the
    // router maps both 1554 and 1600 to 554, a recorded 1600 gives 1600 and a recorded 0 gives
    // 1554.
    int nFound = 0;
    for (const UpnpPortMap &m : v)
        if (m.nProtocol == 1 && m.nIpAddr == nAddr && m.nLocalPort == nPort) {
            if (m.nWanPort == nRecorded)
                return nRecorded;
            if (!nFound)
                nFound = m.nWanPort;
        }
    return nFound;
}

int RunMapping(const MapCfg &c, bool bStart)
{
    std::lock_guard<std::mutex> lk(s_mtxRun);
    // Tested with the mutex held: a run that waited here behind UnmapUpnpPorts must not put back
    // the mappings just removed.
    if (s_bStopping.load())
        return 0;
    if (upnp_init(NULL) != 0) {
        trace_print("WARN, NOT found UPnP Server, port map will NOT work.\n");
        return -1;
    }
    char szMac[16] = "", szAddr[16] = "";
    KNet_GetMacAddr(c.szDev, szMac);
    // Without an address the run still goes on, because mappings are requested by MAC. It then can
    // neither remove old mappings nor recognise kept ones.
    const bool bAddr = DeviceAddr(c.szDev, szAddr);
    struct in_addr ia = {};
    if (bAddr)
        inet_pton(AF_INET, szAddr, &ia);
    // Must come before ReadList. Otherwise the device's own old mappings would count as held, and
    // 554 would move from 1554 to 1555 at the next start.
    if (bStart && bAddr)
        upnp_del_ip(szAddr);
    // The router's list, read once for the whole run.
    std::vector<UpnpPortMap> vList = ReadList();
    for (int k = 0; k < 3 && !s_bStopping.load(); k++) {
        const int nPort = c.anPorts[k];
        // Stays 0 when the service port is out of range or no WAN port is obtained, and that 0
        // then replaces the recorded port in the configuration.
        int nWan = 0;
        if (nPort >= 1 && nPort <= 65535) {
            if (!bStart && bAddr)
                nWan = Kept(vList, ia.s_addr, nPort, c.anMapped[k]);
            // A kept RTSP mapping is known to exist for TCP only, so a missing UDP partner is
            // added on the same WAN port. Its failure does not give up the kept port.
            if (nWan && k == 0 && !Held(vList, 0, nWan))
                upnp_add_portmap("UDP", NULL, szMac, (unsigned short)nPort, (unsigned short)nWan);
            // Skipped when a mapping was kept. Otherwise it walks upwards past held ports: with
            // 1080 taken, HTTP port 80 gets 1081.
            for (int i = 0; !nWan && i < kWanSearchSteps; i++) {
                const long nTry = (long)nPort + c.nOffset + i;
                // Leaving the valid range ends the search: port 65000 with offset 1000 starts at
                // 66000 and gets no mapping.
                if (nTry < 1 || nTry > 65535)
                    break;
                // The RTSP port needs the WAN port free for UDP as well.
                if (Held(vList, 1, (int)nTry) || (k == 0 && Held(vList, 0, (int)nTry)))
                    continue;
                // A refused request ends the search for this service instead of trying the next
                // number, so an unwilling router costs one request, not a hundred. A later refresh
                // tries again.
                if (upnp_add_portmap("TCP", NULL, szMac, (unsigned short)nPort, (unsigned short)nTry) != 0)
                    break;
                nWan = (int)nTry;
                // Recorded at once so that the next service in this run sees the port as taken. If
                // port 80 ended on 1081, a service on port 81 starts at 1081, finds it held and
                // takes 1082.
                vList.push_back({1, (unsigned short)nWan, (unsigned short)nPort, ia.s_addr});
                // When only the UDP half fails, the TCP mapping and nWan stand, and the next
                // refresh finds the UDP entry missing and asks again.
                if (k == 0 && upnp_add_portmap("UDP", NULL, szMac, (unsigned short)nPort,
                                               (unsigned short)nWan) == 0)
                    vList.push_back({0, (unsigned short)nWan, (unsigned short)nPort, ia.s_addr});
            }
        }
        // Written only when it changed: the refresh finds the same ports.
        if (nWan != c.anMapped[k] && !c.strCfgPath.empty())
            write_profile_int(CFG_SEC_UPNP, kMappedKeys[k], nWan, c.strCfgPath.c_str());
    }
    return 0;
}

// The refresh thread.
std::mutex s_mtxWorker;
// Valid only while s_bWorker is true; both are guarded by s_mtxWorker.
pthread_t s_thWorker;
bool s_bWorker = false;
// Atomic because the refresh thread sets it without s_mtxWorker. It could not take that mutex:
// StopWorker holds it while waiting for the thread to end.
std::atomic<bool> s_bWorkerDone{false};

void *RefreshThread(void *pArg)
{
    // The thread owns this copy and frees it.
    MapCfg *pCfg = (MapCfg *)pArg;
    RunMapping(*pCfg, false);
    delete pCfg;
    s_bWorkerDone.store(true);
    return nullptr;
}

// Caller holds s_mtxWorker.
void JoinWorkerLocked(void)
{
    // s_bWorker is cleared after the join because joining the same thread twice is undefined.
    if (!s_bWorker)
        return;
    pthread_join(s_thWorker, nullptr);
    s_bWorker = false;
}

void StopWorker(void)
{
    // Holding the mutex through the join keeps MapUpnpPorts from starting another refresh
    // meanwhile. Callers set s_bStopping first, so a call waiting here gives up once it gets the
    // mutex.
    std::lock_guard<std::mutex> lk(s_mtxWorker);
    JoinWorkerLocked();
}

} // namespace

// ---------------------------------------------------------------- console

int StartCli(const char *pszCfgPath, const char *)
{
    if (read_profile_int(CFG_SEC_RMASSIST, CFG_KEY_RMASSISTENABLE, 0, pszCfgPath) == 0)
        return 0;
    const int nPort = read_profile_int(CFG_SEC_RMASSIST, CFG_KEY_CLI_LOCALPORT, kDefCliPort, pszCfgPath);
    char szIp[16];
    read_profile_string(CFG_SEC_RMASSIST, CFG_KEY_CLI_LOCALIP, szIp, sizeof szIp, kDefLocalIp, pszCfgPath);
    // A key left empty falls back to loopback as well.
    if (!szIp[0])
        snprintf(szIp, sizeof szIp, "%s", kDefLocalIp);
    char szHash[CFG_TEXT_FIELD];
    read_profile_string(CFG_SEC_RMASSIST, CFG_KEY_CLI_PWDHASH, szHash, sizeof szHash, "", pszCfgPath);
    if (!cli_pwd_hash_ok(szHash)) {
        // explicit_bzero, since a plain memset just before a return may be optimised away. The
        // hash is wiped on the later path too, whether the start succeeded or not.
        explicit_bzero(szHash, sizeof szHash);
        trace_print("WARN, cli support defined, but RMASSIST CLI_PwdHash holds no SHA-512 password "
                    "hash (openssl passwd -6), cli will NOT work, %s:%d\n",
                    __FILE__, __LINE__);
        return -1;
    }
    // The console never takes a port of the device's services.
    const int anService[] = {
        read_profile_int(CFG_SEC_SERVER, CFG_KEY_LISTENPORT, kDefListenPort, pszCfgPath),
        read_profile_int(CFG_SEC_MAIN, CFG_KEY_HTTPPORT, kDefHttpPort, pszCfgPath),
        read_profile_int(CFG_SEC_MAIN, CFG_KEY_FTPPORT, kDefFtpPort, pszCfgPath)};
    // Every check comes before cli_start, and the && chain skips the start once one fails: with
    // HttpPort 80, a console port of 80 is never bound. The WARN below therefore covers refused
    // settings as well as a failed bind.
    bool bOk = nPort >= 1 && nPort <= 65535 && IsDottedIpv4(szIp);
    for (int n : anService)
        bOk = bOk && n != nPort;
    bOk = bOk && cli_start(szIp, (unsigned short)nPort, szHash) == 0;
    explicit_bzero(szHash, sizeof szHash);
    if (!bOk) {
        trace_print("WARN, cli support defined, but bind to %s:%d failure, cli will NOT work, %s:%d\n",
                    szIp, nPort, __FILE__, __LINE__);
        return -1;
    }
    trace_print("INFO, cli started, IP = %s, PORT = %d\n", szIp, nPort);
    // Registered only after a successful start, so a failed one leaves no command set behind.
    add_cmd_set(kSet, "system configure & statistics info");
    add_cmd(kSet, "SetCliLogOn", "set cli log on", setCliLogOn);
    add_cmd(kSet, "SetCliLogOff", "set cli log off", setCliLogOff);
    add_cmd(kSet, "HoldCli", "\thold cli control to keep others from kicking me off", holdCli);
    add_cmd(kSet, "UnholdCli", "release cli control", unholdCli);
    add_cmd(kSet, "GetMdArea", "query md area info", CliGetMdArea);
    add_cmd(kSet, "SetMdArea", "add/del/modify md area info", CliSetMdArea);
    add_cmd(kSet, "AddUpnpMapPort", "add UPnP mapping port", CliAddUpnpMapPort);
    add_cmd(kSet, "DelUpnpMapPort", "del UPnP mapped port", CliDelUpnpMapPort);
    return 0;
}

void StopCli(void)
{
    // The order matters. The flag stops runs between two ports and the time limit cuts short the
    // request in progress; only then do the two joins, of the console and of the refresh, have
    // nothing long to wait for.
    s_bStopping.store(true);
    upnp_set_time_limit(-1); // requests under way (a command, a refresh) end now
    cli_stop();
    StopWorker();
    upnp_set_time_limit(0);
}

int CliGetMdArea(int argc, char **argv, char *pszOut)
{
    MD_CTX_S *pCtx = MdGetContext();
    MdPause pause(pCtx);
    int nChn = -1, nArea = -1;
    // argc includes the command name, so 3 means channel and area. The count is tested before each
    // argv access, and a filter not given is not applied below.
    if (argc > 3 || (argc >= 2 && !ParseNum(argv[1], 0, 65535, &nChn)) ||
        (argc == 3 && !ParseNum(argv[2], 0, 65535, &nArea))) {
        Add(pszOut, "%s", kUsageGetMd);
        return 0;
    }
    bool bFound = false;
    for (int i = 0; pCtx->chn_info && i < pCtx->chn_num; i++) {
        const MD_CHN_INFO_S &chn = pCtx->chn_info[i];
        if (argc >= 2 && chn.venc_chn != nChn)
            continue;
        for (int j = 0; j < AreaCount(chn); j++) {
            const MD_AREA_S &a = chn.md_area[j];
            if (argc == 3 && a.area_id != nArea)
                continue;
            bFound = true;
            if (argc == 1)
                Add(pszOut, "chn = %02d, area id = %02d, area = {%03d, %03d, %03d, %03d}, threshold = %03d\r\n",
                    chn.venc_chn, a.area_id, a.x, a.y, a.width, a.height, a.threshold);
            else
                Add(pszOut, "chn = %03d, area id = %03d, area = {%03d, %03d, %03d, %03d}, threshold = %03d\r\n",
                    chn.venc_chn, a.area_id, a.x, a.y, a.width, a.height, a.threshold);
        }
    }
    if (!bFound) {
        if (argc == 1)
            Add(pszOut, "NOT found md area for all channels\n");
        else if (argc == 2)
            Add(pszOut, "NOT found md area for channel = %d\n", nChn);
        else
            Add(pszOut, "NOT found md area for all channel = %d, area id = %d\n", nChn, nArea);
    }
    return 0;
}

int CliSetMdArea(int argc, char **argv, char *pszOut)
{
    // The usage text goes out first in every case, so the bare returns for bad arguments below
    // still leave the user an answer.
    Add(pszOut, "%s", kUsageSetMd);
    if (argc < 4)
        return 0;
    const char *pszVerb = argv[1];
    const bool bDel = strcasecmp(pszVerb, "del") == 0;
    const bool bAdd = strcasecmp(pszVerb, "add") == 0;
    const bool bModify = strcasecmp(pszVerb, "modify") == 0;
    int nChn, nArea;
    // "del" needs 4 words, "add" and "modify" 10. These tests also guarantee that every argv index
    // used further down exists.
    if ((!bDel && !bAdd && !bModify) || ((bAdd || bModify) && argc < 10) ||
        !ParseNum(argv[2], 0, 65535, &nChn) || !ParseNum(argv[3], 0, MD_MAX_AREA_NUM - 1, &nArea))
        return 0;
    MD_CTX_S *pCtx = MdGetContext();
    MdPause pause(pCtx);
    MD_CHN_INFO_S *pChn = FindChn(pCtx, nChn);
    if (bDel) {
        trace_print("del %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3]);
        MD_AREA_S *pArea = pChn ? FindArea(pChn, nArea) : nullptr;
        if (!pArea) {
            Add(pszOut, "NOT found md area for channel = %d, area id = %d\n", nChn, nArea);
            return 0;
        }
        trace_print("before del %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3]);
        // Copied before the call because pArea points into the array that the deletion works on;
        // the area is named to it by rectangle, not by id.
        const MD_RECT_S rc = {pArea->x, pArea->y, pArea->width, pArea->height};
        md_del_area_from_chn(pChn, &rc);
        Add(pszOut, "Removed an area for MD detecting\n");
        return 0;
    }
    // X Y Width Height inside the encoded picture (when its size is known),
    // Threshold 0..100, FrameCountNum a count (not used).
    const int nMaxW = pChn && pChn->width > 0 ? pChn->width : 65535;
    const int nMaxH = pChn && pChn->height > 0 ? pChn->height : 65535;
    int nX, nY, nW, nH, nThreshold, nFrames;
    // Position and size are checked singly, then together. In a picture 1920 wide, X 1900 with
    // width 20 ends at 1920 and passes, while width 21 is refused. The sums come last, when all
    // four numbers have been parsed.
    if (!ParseNum(argv[4], 0, nMaxW - 1, &nX) || !ParseNum(argv[5], 0, nMaxH - 1, &nY) ||
        !ParseNum(argv[6], 1, nMaxW, &nW) || !ParseNum(argv[7], 1, nMaxH, &nH) ||
        !ParseNum(argv[8], 0, 100, &nThreshold) || !ParseNum(argv[9], 0, 65535, &nFrames) ||
        nX + nW > nMaxW || nY + nH > nMaxH)
        return 0;
    MD_AREA_S area;
    // Fields the command does not set start at zero, for a modified area too: nothing else is
    // carried over from the old entry.
    memset(&area, 0, sizeof area);
    area.area_id = nArea;
    area.threshold = nThreshold;
    area.x = nX;
    area.y = nY;
    area.width = nW;
    area.height = nH;
    if (bModify) {
        MD_AREA_S *pArea = pChn ? FindArea(pChn, nArea) : nullptr;
        if (!pArea) {
            Add(pszOut, "NOT found md area for channel = %d, area id = %d\n", nChn, nArea);
            return 0;
        }
        const MD_RECT_S rc = {pArea->x, pArea->y, pArea->width, pArea->height};
        // Removed and added again under the same MdPause, so the packers cannot run the detector
        // between the two steps. The id stays the same because area.area_id was set from nArea.
        md_del_area_from_chn(pChn, &rc);
        md_add_area_to_chn(pChn, &area);
        Add(pszOut, "Modified an area for MD detecting, new area = {%03d, %03d, %03d, %03d}, threshold = %d\n",
            nX, nY, nW, nH, nThreshold);
        return 0;
    }
    if (!pChn) {
        Add(pszOut, "NOT found md area for channel = %d, area id = %d\n", nChn, nArea);
        return 0;
    }
    // FindArea returns the first entry with an id, so a second one with the same id could not be
    // reached by "del" or "modify".
    if (FindArea(pChn, nArea)) {
        Add(pszOut, "Duplicated area found, will NOT add this area\n");
        return 0;
    }
    md_add_area_to_chn(pChn, &area);
    Add(pszOut, "Added an area for MD detecting, area = {%03d, %03d, %03d, %03d}, threshold = %d\n", nX, nY,
        nW, nH, nThreshold);
    return 0;
}

int CliAddUpnpMapPort(int argc, char **argv, char *pszOut)
{
    // A wrong word count gives a null protocol, and the || chain below then stops before it reads
    // argv[2] to argv[4].
    const char *pszProto = argc == 5 ? Protocol(argv[1]) : nullptr;
    int nWan, nLocal;
    if (!pszProto || !ParseNum(argv[2], 1, 65535, &nWan) || !IsDottedIpv4(argv[3]) ||
        !ParseNum(argv[4], 1, 65535, &nLocal)) {
        Add(pszOut, "%s", kUsageAddMap);
        return 0;
    }
    if (!g_bUpnpInitSuccess)
        upnp_init(NULL); // no mapping run found the router yet
    // The target is given by address with no MAC, the reverse of RunMapping, so it may be another
    // host on the LAN. The port is not written to the configuration.
    const int r = upnp_add_portmap(pszProto, argv[3], NULL, (unsigned short)nLocal, (unsigned short)nWan);
    if (r == 0) {
        Add(pszOut, "UPnP add port OK, protocol = %s, wport = %d, ip = %s, lport = %d\n", pszProto, nWan,
            argv[3], nLocal);
        return 0;
    }
    Add(pszOut, "UPnP add port failure, err = %d, protocol = %s, wport = %d, ip = %s, lport = %d\n", r,
        pszProto, nWan, argv[3], nLocal);
    return -1;
}

int CliDelUpnpMapPort(int argc, char **argv, char *pszOut)
{
    const char *pszProto = argc == 3 ? Protocol(argv[1]) : nullptr;
    int nWan;
    if (!pszProto || !ParseNum(argv[2], 1, 65535, &nWan)) {
        Add(pszOut, "%s", kUsageDelMap);
        return 0;
    }
    if (!g_bUpnpInitSuccess)
        upnp_init(NULL);
    // Named by protocol and WAN port alone, so this is not limited to mappings of this device.
    const int r = upnp_del_portmap(pszProto, (unsigned short)nWan);
    if (r == 0) {
        Add(pszOut, "UPnP del port OK, protocol = %s, wport = %d\n", pszProto, nWan);
        return 0;
    }
    Add(pszOut, "UPnP del port failure, err = %d, protocol = %s, wport = %d\n", r, pszProto, nWan);
    return -1;
}

// ---------------------------------------------------------------- router mappings

int MapUpnpPorts(const ProfileHandle *pHandle, const char *pszCfgPath, int bStart)
{
    if (!pHandle)
        return 0;
    MapCfg c = ReadMapCfg(pHandle, pszCfgPath);
    if (!c.bUpnp && !c.bTunlo)
        return 0;
    // Runs on the caller's thread and without s_mtxWorker; only s_mtxRun orders it with the other
    // runs.
    if (bStart)
        return RunMapping(c, true);
    std::lock_guard<std::mutex> lk(s_mtxWorker);
    // Tested under s_mtxWorker, which StopWorker also takes after the flag is set: a refresh is
    // either seen and joined there or not started at all.
    if (s_bStopping.load())
        return 0;
    if (s_bWorker && !s_bWorkerDone.load())
        return 0; // the last refresh is still under way
    // The previous thread has finished its work by now, so this join only releases it and does not
    // hold up the caller.
    JoinWorkerLocked();
    MapCfg *pCfg = new MapCfg(c);
    // Cleared before the thread exists. Done afterwards, it could overwrite the true of a thread
    // that had already finished, and every later refresh would be turned away as still under way.
    s_bWorkerDone.store(false);
    if (pthread_create(&s_thWorker, nullptr, RefreshThread, pCfg) != 0) {
        delete pCfg;
        // s_bWorker is still false here, so nothing will try to join the thread that was never
        // made.
        return RunMapping(c, false); // no thread: run it here
    }
    s_bWorker = true;
    return 0;
}

int UnmapUpnpPorts(const ProfileHandle *pHandle)
{
    if (!pHandle || ProfileGetInt(CFG_SEC_UPNP, CFG_KEY_UPNPENABLE, 0, pHandle) == 0)
        return 0;
    // The same choice of device as in ReadMapCfg, so that the address cleared is the one that was
    // mapped.
    char szDev[32] = "";
    if (ProfileGetInt(CFG_SEC_WIFI, CFG_KEY_USEWIRELESSLAN, 0, pHandle) != 0)
        ProfileGetStr(CFG_SEC_WIFI, CFG_KEY_DEVNAME, szDev, sizeof szDev, "", pHandle);
    if (!szDev[0])
        snprintf(szDev, sizeof szDev, "eth0");
    // A running refresh is first cut short and joined under the limit of -1; only then is the
    // limit raised to kUnmapMs for the removal's own requests.
    s_bStopping.store(true);
    upnp_set_time_limit(-1);
    StopWorker();
    upnp_set_time_limit(kUnmapMs);
    int nResult;
    {
        // StopWorker covers the refresh thread only; this lock also waits for a run made on a
        // caller's thread.
        std::lock_guard<std::mutex> lk(s_mtxRun);
        char szAddr[16] = "";
        if (upnp_init(NULL) != 0) {
            trace_print("WARN, NOT found UPnP Server, port map will NOT work.\n");
            nResult = -1;
        } else {
            // An unknown device address counts as nothing to remove and gives 0.
            nResult = DeviceAddr(szDev, szAddr) ? upnp_del_ip(szAddr) : 0;
        }
    }
    upnp_set_time_limit(0);
    return nResult;
}
