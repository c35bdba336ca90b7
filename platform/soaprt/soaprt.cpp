// SOAP runtime helpers over libmoru: pusher's queue (cgiqueue), the device
// clock (devclock), the interface address. See soaprt.h.
#include "soaprt.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/devclock.h"
#include "ini/inifile.h"
#include "net/cgimsg.h"
#include "net/cgiqueue.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// One line of a reply text (lines end in "\r\n").
std::string Line(const char *pszText, int nIndex)
{
    const char *p = pszText;
    for (int i = 0; i < nIndex && p; i++) {
        p = strstr(p, "\r\n");
        if (p)
            p += 2;
    }
    if (!p)
        return "";
    const char *e = strstr(p, "\r\n");
    return e ? std::string(p, (size_t)(e - p)) : std::string(p);
}

const int kAskGone = -1;

// Sends one CAMCONTROL action and waits for pusher's reply to it: 1 "Result:
// OK", 0 FAILED or no reply, kAskGone when the queue went away before the
// reply came (pusher ending for a restart).
int AskOnce(const char *pszAction, const char *pszParam, const char *pszUri)
{
    // pusher may be starting again after a change that restarted it: its
    // queue comes back within a few seconds.
    const unsigned int uOpen = getTickCount();
    for (;;) {
        if (CgiQueueOpen() >= 0) {
            char szDrop[CGI_QUEUE_TEXT_SIZE];
            while (WaitReplyMsg(0, szDrop, sizeof szDrop) > 0) {
                // replies left over from an earlier request of this process
            }
            if (SendCamControlMsg(pszAction, pszParam, pszUri) == 0)
                break;
        }
        if ((int)(getTickCount() - uOpen) >= SOAPRT_QUEUE_WAIT_MS) {
            trace_print("AskPusher(%s): pusher's queue is not there\n", pszAction);
            return 0;
        }
        struct timespec ts = {0, 100 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    const std::string strWant = std::string("CamAction: ") + pszAction;
    const unsigned int uStart = getTickCount();
    for (;;) {
        const int nLeft = SOAPRT_REPLY_WAIT_MS - (int)(getTickCount() - uStart);
        if (nLeft <= 0)
            break;
        char szReply[CGI_QUEUE_TEXT_SIZE];
        if (WaitReplyMsg(nLeft, szReply, sizeof szReply) <= 0) {
            if (errno == EIDRM || errno == EINVAL)
                return kAskGone;
            break;
        }
        if (Line(szReply, 0) != "CAMCONTROL" || Line(szReply, 1) != strWant)
            continue;
        for (int i = 2; i < 6; i++) {
            std::string l = Line(szReply, i);
            if (l.compare(0, 7, "Result:") == 0)
                return l == "Result: OK";
        }
        return 0;
    }
    trace_print("AskPusher(%s): no reply from pusher\n", pszAction);
    return 0;
}

// AskOnce, asked again of the next pusher when the queue went away with the
// request unanswered (bAgain says whether it still is to be done).
int AskPusher(const char *pszAction, const char *pszParam, const char *pszUri,
              const std::function<bool()> &bAgain = nullptr)
{
    for (int nTry = 0;; nTry++) {
        const int r = AskOnce(pszAction, pszParam, pszUri);
        if (r != kAskGone)
            return r;
        // Taken before pusher ended (the caller checks its effect), or lost
        // with the old queue and asked again.
        if (bAgain && !bAgain())
            return 1;
        if (nTry > 0 || !bAgain)
            return 0;
        trace_print("AskPusher(%s): pusher ended before its reply; asking again\n", pszAction);
    }
}

} // namespace

int InitPushPipe(void) { return CgiQueueOpen() >= 0; }

void UninitPushPipe(void) { CgiQueueClose(); }
time_t SoapDeviceUtc(const char *pszCfg)
{
    const int nTz = read_profile_int("MAIN", "Timezone", 480, pszCfg);
    return DevClockTime() - (time_t)nTz * 60;
}
namespace {

struct ChangedKey {
    std::string strSection, strKey, strValue;
};

// The keys of a changes file as Soapgate writes them ("[SECTION]", "key=value").
std::vector<ChangedKey> ReadChanges(const char *pszPath)
{
    std::vector<ChangedKey> keys;
    FILE *f = DevFopen(pszPath, "r");
    if (!f)
        return keys;
    char szLine[512];
    std::string strSection;
    while (fgets(szLine, sizeof szLine, f)) {
        std::string s = szLine;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
            strSection = s.substr(1, s.size() - 2);
        } else if (!strSection.empty() && s.find('=') != std::string::npos) {
            const size_t n = s.find('=');
            keys.push_back({strSection, s.substr(0, n), s.substr(n + 1)});
        }
    }
    fclose(f);
    return keys;
}

// Did the merge take the key as it was sent? An account marked deleted (level
// 3) or given an empty name is gone instead.
bool Taken(const ChangedKey &k)
{
    char sz[256];
    const char *pszCfg = "/opt/app/cfg/radazed.cfg";
    int nSlot = -1;
    if (k.strSection == "USERS" && ((sscanf(k.strKey.c_str(), "UserLevel%d", &nSlot) == 1 && k.strValue == "3") ||
                                    (sscanf(k.strKey.c_str(), "UserName%d", &nSlot) == 1 && k.strValue.empty()))) {
        snprintf(sz, sizeof sz, "UserName%d", nSlot);
        return !check_profile_key("USERS", sz, pszCfg);
    }
    return read_profile_string(k.strSection.c_str(), k.strKey.c_str(), sz, sizeof sz, nullptr, pszCfg) &&
           k.strValue == sz;
}

} // namespace

int doConfigAuto(const char *pszPath)
{
    if (!pszPath)
        return 0;
    // Read before pusher merges and deletes it.
    const std::vector<ChangedKey> keys = ReadChanges(pszPath);
    // pusher deletes a changes file once it has merged it.
    if (!AskPusher("cfgauto", pszPath, nullptr, [pszPath] { return DevAccess(pszPath, F_OK) == 0; }))
        return 0;
    for (const ChangedKey &k : keys) {
        if (!Taken(k)) {
            trace_print("doConfigAuto(): [%s] %s was not taken by the merge\n", k.strSection.c_str(), k.strKey.c_str());
            return 0;
        }
    }
    return 1;
}

int doSysReboot(void) { return AskPusher("reboot", nullptr, nullptr); }

int doCfgRestore(struct soap *, int bHard, void *) { return AskPusher(bHard ? "reset" : "restore", nullptr, nullptr); }

int SendCmd2PushPipe(const char *pszCmd, const char *pszToken, int)
{
    return pszCmd ? AskPusher(pszCmd, nullptr, pszToken) : 0;
}

int GetLocalIpAddr(const char *pszIfName, char *pszBuf) { return GetIpAddr(pszIfName, pszBuf); }
