// searchd: answers the device tool's search records on UDP port 24678 and
// hands its settings commands to pusher (see responder.h).
//
//   searchd [-c radazed.cfg]
//
// It answers only on the interface where rivo.exe listens (SERVER ListenIp;
// 0.0.0.0 on every one) and sends a boot notice there when it starts. Its
// own settings are /opt/app/cfg/searchd.cfg [SEARCHD]: SoftwareType (the
// type command 9 sets), AllowSettings and SettingsWindow (responder.h).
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
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ini/inifile.h"
#include "net/cgiqueue.h"
#include "responder.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

volatile sig_atomic_t g_bRun = 1;

void OnSignal(int) { g_bRun = 0; }

// The IPv4 interfaces that are up (their first address), or the one with
// index nIndex (the one carrying pszPrefer when it has several).
std::vector<ResponderIf> Interfaces(int nIndex, const char *pszPrefer)
{
    std::vector<ResponderIf> v;
    struct ifaddrs *pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return v;
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask || !(p->ifa_flags & IFF_UP))
            continue;
        int nIf = (int)if_nametoindex(p->ifa_name);
        if (nIndex > 0 && nIf != nIndex)
            continue;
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

// One record to pszIp:24679; with nIfIndex > 0 through that interface from
// pszSrc (a limited broadcast leaves where it is meant to).
int Send(int s, const SearchRecord &rec, const char *pszIp, int nIfIndex = 0, const char *pszSrc = nullptr)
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
    if (sendmsg(s, &msg, 0) != (ssize_t)sizeof(aBuf)) {
        trace_print("searchd: sendto(%s) failed: %s\n", pszIp, strerror(errno));
        return 0;
    }
    return 1;
}

// A boot notice on every interface where the device listens, each carrying
// that interface's address as the answers do; loopback only when the device
// has nothing else.
void BootNotice(Responder *pR, int s)
{
    char szListen[32];
    read_profile_string("SERVER", "ListenIp", szListen, sizeof(szListen), "0.0.0.0", pR->strCfg.c_str());
    std::vector<ResponderIf> all = Interfaces(0, szListen), out;
    for (const ResponderIf &itf : all)
        if (ResponderListensOn(pR, itf) && !itf.bLoopback)
            out.push_back(itf);
    if (out.empty())
        for (const ResponderIf &itf : all)
            if (ResponderListensOn(pR, itf))
                out.push_back(itf);
    if (out.empty()) {
        trace_print("searchd: no interface carries %s: no boot notice\n", szListen);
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
        if (Send(s, rec, pszTo, itf.nIndex, itf.strIp.c_str()))
            trace_print("searchd: boot notice sent on %s (%s)\n", itf.strName.c_str(), itf.strIp.c_str());
    }
}

void HandleSettings(Responder *pR, int s, const ResponderIf &itf, const SearchRecord &req, const char *pszFrom)
{
    std::string strWhy, strPath;
    // SECURITY: nothing of a record that names this device happens unlogged.
    if (!ResponderSettingsAllowed(pR, itf, req, getTickCount(), &strWhy)) {
        trace_print("searchd: command %d from %s refused: %s\n", req.nCommand, pszFrom, strWhy.c_str());
        return;
    }
    if (req.nCommand == SEARCH_CMD_SET_SOFTWARE_TYPE) {
        pR->nSoftwareType = req.nSoftwareType;
        if (!write_profile_int("SEARCHD", "SoftwareType", pR->nSoftwareType, pR->strState.c_str()))
            trace_print("searchd: cannot keep SoftwareType in %s\n", pR->strState.c_str());
        trace_print("searchd: command 9 from %s: SoftwareType=%d\n", pszFrom, pR->nSoftwareType);
    } else {
        std::string strText = ResponderChanges(req);
        std::string strLog = strText;
        for (char &c : strLog)
            if (c == '\n')
                c = ' ';
        trace_print("searchd: command %d from %s: %s\n", req.nCommand, pszFrom, strLog.c_str());
        if (!ResponderWriteChanges(strText, &strPath)) {
            trace_print("searchd: cannot write the changes file\n");
            return;
        }
        if (CgiQueueOpen() < 0) {
            trace_print("searchd: pusher's queue is not there: %s not merged, no answer\n", strPath.c_str());
            return;
        }
        int r = SendCfgFileAndWait(strPath.c_str(), pR->nMergeWaitMs);
        if (r != 0) {
            trace_print("searchd: pusher %s cfgfile %s: no answer\n",
                        r == -2 ? "did not merge (Result: FAILED)" : "gave no reply to", strPath.c_str());
            CgiQueueClose();
            return;
        }
        trace_print("searchd: pusher merged %s\n", strPath.c_str());
    }
    SearchRecord ans;
    if (ResponderAnswer(pR, itf, req.nCommand, SEARCH_STATUS_ANSWER, &ans))
        Send(s, ans, pszFrom);
    if (ResponderNeedsReboot(req.nCommand)) {
        trace_print("searchd: asking for the reboot that applies command %d\n", req.nCommand);
        if (SendReboot() != 0)
            trace_print("searchd: the reboot request was not sent\n");
    }
    CgiQueueClose();
}

void Serve(Responder *pR, int s)
{
    uint8_t aBuf[2048];
    char aCtl[256];
    struct sockaddr_in from;
    struct iovec iov = {aBuf, sizeof(aBuf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = aCtl;
    msg.msg_controllen = sizeof(aCtl);
    ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT);
    if (n <= 0)
        return;
    int nIndex = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            nIndex = pi.ipi_ifindex;
        }
    }
    char szFrom[16];
    inet_ntop(AF_INET, &from.sin_addr, szFrom, sizeof(szFrom));
    char szListen[32];
    read_profile_string("SERVER", "ListenIp", szListen, sizeof(szListen), "0.0.0.0", pR->strCfg.c_str());
    std::vector<ResponderIf> ifs = nIndex > 0 ? Interfaces(nIndex, szListen) : std::vector<ResponderIf>();
    if (ifs.empty() || !ResponderListensOn(pR, ifs[0]))
        return; // not where the device listens
    const ResponderIf &itf = ifs[0];
    SearchRecord req;
    const char *pszWhy = "";
    if (!SearchRecordDecodeRequest(aBuf, (size_t)n, &req, &pszWhy)) {
        // Answers of other devices arrive here too when they broadcast.
        return;
    }
    if (req.nCommand == SEARCH_CMD_SEARCH) {
        SearchRecord ans;
        if (ResponderAnswer(pR, itf, SEARCH_CMD_SEARCH, SEARCH_STATUS_ANSWER, &ans))
            Send(s, ans, szFrom);
        else
            trace_print("searchd: NETWORK MacAddr is not a MAC address: search not answered\n");
        return;
    }
    if (!ResponderNamesUs(pR, req))
        return; // for another device
    HandleSettings(pR, s, itf, req, szFrom);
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
    Responder r;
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

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int nOn = 1;
    // Shared: two device trees on one PC each get the broadcasts.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &nOn, sizeof(nOn));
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
    if (!r.bAllowSettings)
        trace_print("searchd: settings records are refused (SEARCHD AllowSettings=0 in %s)\n", r.strState.c_str());
    else if (ResponderWindowOpen(&r, r.uStartMs))
        trace_print("searchd: settings records are taken until %d s after the device started\n", r.nWindowS);
    bool bWindow = r.bAllowSettings && ResponderWindowOpen(&r, r.uStartMs);
    if (r.bAllowSettings && !bWindow)
        trace_print("searchd: the settings window is closed (%d s after the device started)\n", r.nWindowS);
    BootNotice(&r, s);
    while (g_bRun) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 500) > 0)
            Serve(&r, s);
        if (bWindow && !ResponderWindowOpen(&r, getTickCount())) {
            bWindow = false;
            trace_print("searchd: the settings window is closed (%d s after the device started)\n", r.nWindowS);
        }
    }
    close(s);
    trace_print("searchd: stopped\n");
    return 0;
}
