// searchd: answers the device tool's search records on UDP port 24678 and
// hands its settings commands to pusher (see responder.h).
//
//   searchd [-c radazed.cfg]
//
// It answers only on the interface where rivo.exe listens (SERVER ListenIp;
// 0.0.0.0 on every one) and sends a boot notice there when it starts.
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
#include <time.h>
#include <unistd.h>

#include <string>

#include "cgiqueue.h"
#include "inifile.h"
#include "process.h"
#include "responder.h"

namespace {

volatile sig_atomic_t g_bRun = 1;

void OnSignal(int) { g_bRun = 0; }

// The interface with index nIndex (its first IPv4 address, or the one
// carrying pszPrefer), or false.
bool FindInterface(int nIndex, const char *pszPrefer, ResponderIf *pIf)
{
    char szName[IF_NAMESIZE + 1] = "";
    if (nIndex > 0 && !if_indextoname((unsigned)nIndex, szName))
        return false;
    struct ifaddrs *pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return false;
    bool bFound = false;
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask)
            continue;
        if (nIndex > 0 && strcmp(p->ifa_name, szName) != 0)
            continue;
        char szIp[16], szMask[16];
        struct in_addr a = ((struct sockaddr_in *)p->ifa_addr)->sin_addr;
        struct in_addr m = ((struct sockaddr_in *)p->ifa_netmask)->sin_addr;
        inet_ntop(AF_INET, &a, szIp, sizeof(szIp));
        inet_ntop(AF_INET, &m, szMask, sizeof(szMask));
        if (nIndex <= 0 && pszPrefer && strcmp(szIp, pszPrefer) != 0)
            continue;
        if (bFound && !(pszPrefer && strcmp(szIp, pszPrefer) == 0))
            continue;
        struct in_addr b;
        b.s_addr = a.s_addr | ~m.s_addr;
        char szBcast[16];
        inet_ntop(AF_INET, &b, szBcast, sizeof(szBcast));
        pIf->strName = p->ifa_name;
        pIf->strIp = szIp;
        pIf->strMask = szMask;
        pIf->strBroadcast = szBcast;
        bFound = true;
    }
    freeifaddrs(pList);
    return bFound;
}

int Send(int s, const SearchRecord &rec, const char *pszIp)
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
    if (sendto(s, aBuf, sizeof(aBuf), 0, (struct sockaddr *)&sa, sizeof(sa)) != (ssize_t)sizeof(aBuf)) {
        trace_print("searchd: sendto(%s) failed: %s\n", pszIp, strerror(errno));
        return 0;
    }
    return 1;
}

void BootNotice(Responder *pR, int s)
{
    char szListen[32];
    read_profile_string("SERVER", "ListenIp", szListen, sizeof(szListen), "0.0.0.0", pR->strCfg.c_str());
    bool bAny = !szListen[0] || strcmp(szListen, "0.0.0.0") == 0;
    ResponderIf itf;
    if (!FindInterface(0, bAny ? nullptr : szListen, &itf)) {
        trace_print("searchd: no interface carries %s: no boot notice\n", szListen);
        return;
    }
    SearchRecord rec;
    if (!ResponderAnswer(pR, itf, SEARCH_CMD_SEARCH, SEARCH_STATUS_BOOT, &rec)) {
        trace_print("searchd: NETWORK MacAddr is not a MAC address: no boot notice\n");
        return;
    }
    const char *pszTo = bAny ? "255.255.255.255" : itf.strBroadcast.c_str();
    if (Send(s, rec, pszTo))
        trace_print("searchd: boot notice sent to %s (%s %s)\n", pszTo, itf.strName.c_str(), itf.strIp.c_str());
}

void HandleSettings(Responder *pR, int s, const ResponderIf &itf, const SearchRecord &req, const char *pszFrom)
{
    std::string strText, strWhy, strPath;
    if (!ResponderChanges(req, &strText, &strWhy)) {
        trace_print("searchd: command %d from %s refused: %s\n", req.nCommand, pszFrom, strWhy.c_str());
        return;
    }
    if (req.nCommand == SEARCH_CMD_SET_SOFTWARE_TYPE) {
        pR->nSoftwareType = req.nSoftwareType;
        if (!write_profile_int("SEARCHD", "SoftwareType", pR->nSoftwareType, pR->strState.c_str()))
            trace_print("searchd: cannot keep SoftwareType in %s\n", pR->strState.c_str());
        trace_print("searchd: command 9 from %s: SoftwareType=%d\n", pszFrom, pR->nSoftwareType);
    } else {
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
    ResponderIf itf;
    if (nIndex <= 0 || !FindInterface(nIndex, szListen, &itf) || !ResponderListensOn(pR, itf))
        return; // not where the device listens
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
    if (!ResponderIsTarget(pR, itf, req))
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
    r.strState = "/opt/app/cfg/searchd.cfg";
    r.nSoftwareType = read_profile_int("SEARCHD", "SoftwareType", 1, r.strState.c_str()) == 2 ? 2 : 1;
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
    BootNotice(&r, s);
    while (g_bRun) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 500) > 0)
            Serve(&r, s);
    }
    close(s);
    trace_print("searchd: stopped\n");
    return 0;
}
