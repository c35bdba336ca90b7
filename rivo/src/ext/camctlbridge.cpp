// Camera-control bridge: relays, their answers and the uploaded configuration.
#include "ext/camctlbridge.h"

#include "camera/camaction.h"

#include "base/rivolog.h"
#include "media/program.h"
#include "server/rtspmethods.h"
#include "server/rtspmsg.h"
#include "server/server.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <unordered_map>
#include <vector>

namespace {

#define RTSP_503 "RTSP/1.0 503 Service Unavailable"
#define RTSP_504 "RTSP/1.0 504 Gateway Time-out"
#define RTSP_413 "RTSP/1.0 413 Request Entity Too Large"
#define STATUS_CFG_OK "RTSP/1.0 650 Get camera config OK"
#define STATUS_CFG_FAILED "RTSP/1.0 651 Get camera config failed"
// One reply block holds at most 65535 bytes, the head included.
const size_t CAMCTL_CFG_ANSWER_MAX = 65535 - 512;

// One relayed request of a viewer, waiting or in flight.
struct Relay {
    uint64_t uSerial = 0;        // 0 while waiting; the answer timer's key once sent
    RtspSession *pPusher = nullptr; // the announcing session it goes to
    uint32_t uCSeq = 0;          // of the viewer's request: its answer carries it
    const char *pszMethod = "";
    std::string strRest;         // the lines after CSeq, blank line and body included
};

// The relays of one viewer: the first is in flight once its serial is set.
// RESPOND names only the viewer, so after a time-out nothing more is sent
// until the late answer came (and is dropped) or a second time-out passed:
// that answer must not be taken for the next request's.
struct ViewerRelays {
    std::deque<Relay> q;
    RtspSession *pOwing = nullptr; // the pusher whose late answer is awaited
    uint64_t uOwedSerial = 0;      // key of the timer that gives up on it
};

std::unordered_map<RtspSession *, ViewerRelays> g_relays;
uint64_t g_uNextSerial = 1;

// --- answers to viewers ------------------------------------------------------

RtspPort *CommandPort(RtspSession *pSession)
{
    return pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
}

// A deferred answer with the request's own CSeq. 1 queued or sent.
int AnswerViewer(RtspSession *pViewer, uint32_t uCSeq, const char *pszStatus)
{
    char szReply[512];
    size_t n = RtspFormatReply(szReply, sizeof szReply, pszStatus, 0, uCSeq, nullptr, 0, nullptr, nullptr);
    RtspPort *pPort = CommandPort(pViewer);
    if (!n || !pPort)
        return 0;
    return SendReply(pViewer, pPort, szReply, n);
}

// --- relays to pushers --------------------------------------------------------

int OnEndPusherTask(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = FindPort(nSocket);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return -1;
    RtspSession *pSession = FindSession(nSocket);
    if (pSession && (pSession->uFlags & SESSION_ANNOUNCE)) {
        LogPrintf("CamControl: the push connection(fd=0x%x) failed, the session is ended.\r\n", nSocket);
        DestroySession(pSession);
    }
    return -1;
}

// A relay could not be written: the pusher's session ends, on its own task
// (the caller may be a handler of that session or of one of its viewers).
void EndPusherLater(RtspSession *pPusher)
{
    RtspPort *pPort = CommandPort(pPusher);
    if (pPort)
        TaskSchedule(&g_Server.scheduler, OnEndPusherTask, 0, (uintptr_t)pPort->nSocket, (uintptr_t)pPort->uSerial);
}

int OnAnswerTimeout(Task *pTask, int, unsigned int, unsigned int);
int OnOwedTimeout(Task *pTask, int, unsigned int, unsigned int);

// Writes the relay to its pusher with the pusher's next CSeq and starts its
// answer clock.
void SendRelay(Relay &relay)
{
    RtspSession *pPusher = relay.pPusher;
    char szHead[96];
    int n = snprintf(szHead, sizeof szHead, "%s RTSP/1.0\r\n" RTSP_SERVER_LINE "CSeq: %u\r\n", relay.pszMethod,
                     pPusher->uReplySeq++);
    std::string strText(szHead, (size_t)n);
    strText += relay.strRest;
    relay.uSerial = g_uNextSerial++;
    TaskSchedule(&g_Server.scheduler, OnAnswerTimeout, CAMCTL_ANSWER_MS, (uintptr_t)relay.uSerial, 0);
    RtspPort *pPort = CommandPort(pPusher);
    if (!pPort || !SendReply(pPusher, pPort, strText.data(), strText.size()))
        EndPusherLater(pPusher); // its end answers this relay
}

// Sends the first relay of the viewer's queue when nothing is in flight or
// owed; forgets a viewer with nothing left.
void StartNext(RtspSession *pViewer)
{
    auto it = g_relays.find(pViewer);
    if (it == g_relays.end() || it->second.pOwing)
        return;
    if (it->second.q.empty()) {
        g_relays.erase(it);
        return;
    }
    if (it->second.q.front().uSerial == 0)
        SendRelay(it->second.q.front());
}

// Answers the request in flight and sends the next one (after a time-out,
// once the late answer is settled). 1 when the answer was queued; 0 when it
// could not be (the caller ends the viewer when it may).
int FinishFront(RtspSession *pViewer, const char *pszStatus, int bTimedOut)
{
    auto it = g_relays.find(pViewer);
    if (it == g_relays.end() || it->second.q.empty())
        return 1;
    Relay &front = it->second.q.front();
    uint32_t uCSeq = front.uCSeq;
    if (bTimedOut) {
        it->second.pOwing = front.pPusher;
        it->second.uOwedSerial = g_uNextSerial++;
        TaskSchedule(&g_Server.scheduler, OnOwedTimeout, CAMCTL_ANSWER_MS, (uintptr_t)it->second.uOwedSerial, 0);
    }
    it->second.q.pop_front();
    int bOk = AnswerViewer(pViewer, uCSeq, pszStatus);
    StartNext(pViewer);
    return bOk;
}

int OnAnswerTimeout(Task *pTask, int, unsigned int, unsigned int)
{
    RtspSession *pViewer = nullptr;
    for (auto &e : g_relays)
        if (!e.second.q.empty() && e.second.q.front().uSerial == (uint64_t)pTask->uData)
            pViewer = e.first;
    if (!pViewer)
        return -1; // answered meanwhile
    LogPrintf("CamControl(ClientSsId=%u): no RESPOND within %d ms.\r\n", pViewer->uId, CAMCTL_ANSWER_MS);
    if (!FinishFront(pViewer, RTSP_504, 1))
        DestroySession(pViewer);
    return -1;
}

int OnOwedTimeout(Task *pTask, int, unsigned int, unsigned int)
{
    for (auto &e : g_relays) {
        if (e.second.pOwing && e.second.uOwedSerial == (uint64_t)pTask->uData) {
            RtspSession *pViewer = e.first;
            e.second.pOwing = nullptr;
            StartNext(pViewer);
            break;
        }
    }
    return -1;
}

// Every relay that goes (or went) to pPusher is answered 503 and dropped.
void DropRelaysOf(RtspSession *pPusher)
{
    std::vector<RtspSession *> restart;
    for (auto it = g_relays.begin(); it != g_relays.end(); ++it) {
        RtspSession *pViewer = it->first;
        ViewerRelays &v = it->second;
        int bRestart = v.pOwing == pPusher || (!v.q.empty() && v.q.front().pPusher == pPusher);
        if (v.pOwing == pPusher)
            v.pOwing = nullptr;
        int bAnswered = 0;
        for (auto r = v.q.begin(); r != v.q.end();) {
            if (r->pPusher != pPusher) {
                ++r;
                continue;
            }
            AnswerViewer(pViewer, r->uCSeq, RTSP_503); // a failure ends it through its socket
            bAnswered = 1;
            r = v.q.erase(r);
        }
        // Viewers of the pusher's own program end right after this: their
        // answers go out before the close.
        if (bAnswered && pViewer->pProgram && pViewer->pProgram == pPusher->pProgram)
            pViewer->bCloseGently = 1;
        if (bRestart || v.q.empty())
            restart.push_back(pViewer);
    }
    for (RtspSession *pViewer : restart)
        StartNext(pViewer); // also forgets the viewers left with nothing
}

void OnPusherLeaving(RtspSession *pPusher) { DropRelaysOf(pPusher); }

void OnSessionFreed(RtspSession *pSession)
{
    g_relays.erase(pSession);
    if (g_Server.bScheduler) {
        DropRelaysOf(pSession);
        return;
    }
    // Shutdown: nothing is sent any more.
    for (auto it = g_relays.begin(); it != g_relays.end();) {
        ViewerRelays &v = it->second;
        if (v.pOwing == pSession)
            v.pOwing = nullptr;
        for (auto r = v.q.begin(); r != v.q.end();)
            r = r->pPusher == pSession ? v.q.erase(r) : r + 1;
        it = v.q.empty() && !v.pOwing ? g_relays.erase(it) : std::next(it);
    }
}

// Queues a relay for the viewer (its request is answered later) or answers 503
// at once when CAMCTL_MAX_WAITING already wait. The handler's result.
int EnqueueRelay(RtspSession *pViewer, RtspPort *pPort, const char *pszMethod, std::string &&strRest)
{
    if (strlen(pszMethod) + strRest.size() + 64 > CAMCTL_RELAY_MAX) {
        LogPrintf("%s(ClientSsId=%u): %u bytes are more than the push connection takes.\r\n", pszMethod,
                  pViewer->uId, (unsigned int)strRest.size());
        return SessionReply(pViewer, pPort, RTSP_413, 0, nullptr, nullptr);
    }
    ViewerRelays &v = g_relays[pViewer];
    // The one in flight (or owed) and CAMCTL_MAX_WAITING behind it.
    size_t nBusy = v.q.size() + (v.pOwing ? 1 : 0);
    if (nBusy > CAMCTL_MAX_WAITING) {
        LogPrintf("%s(ClientSsId=%u): %d requests wait already.\r\n", pszMethod, pViewer->uId, CAMCTL_MAX_WAITING);
        return SessionReply(pViewer, pPort, RTSP_503, 0, nullptr, nullptr);
    }
    Relay relay;
    relay.pPusher = pViewer->pProgram->pPusher;
    relay.uCSeq = pViewer->uReplySeq;
    relay.pszMethod = pszMethod;
    relay.strRest = std::move(strRest);
    v.q.push_back(std::move(relay));
    StartNext(pViewer);
    return 1;
}

// The live program the viewer may relay to: its own, with a pusher.
Program *RelayProgram(const RtspSession *pSession)
{
    Program *pProgram = pSession->pProgram;
    if (!pProgram || !pProgram->bLive || !pProgram->pPusher || pProgram->pPusher == pSession)
        return nullptr;
    return pProgram;
}

int Refuse(RtspSession *pSession, RtspPort *pPort, const char *pszStatus)
{
    SessionReply(pSession, pPort, pszStatus, 0, nullptr, nullptr);
    return 1;
}

std::string HeaderLine(const char *pszName, const char *pszValue)
{
    std::string s(pszName);
    s += ": ";
    s += pszValue;
    s += "\r\n";
    return s;
}

std::string ClientSsIdLine(const RtspSession *pViewer)
{
    char sz[40];
    snprintf(sz, sizeof sz, "ClientSsId: %u\r\n", pViewer->uId);
    return sz;
}

std::string BodyLines(const char *pszType, uint32_t nLen)
{
    char sz[96];
    snprintf(sz, sizeof sz, "Content-Type: %s\r\nContent-length: %u\r\n", pszType, nLen);
    return sz;
}

// --- text helpers ------------------------------------------------------------

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// The section name of a header line [p, pEnd) ("[NAME]..."), or false. As
// for the INI reader, every line that starts with '[' ends the section before
// it; one without ']' starts a section of no name we know.
bool HeaderName(const char *p, const char *pEnd, std::string &strName)
{
    if (p >= pEnd || *p != '[')
        return false;
    const char *q = static_cast<const char *>(memchr(p, ']', (size_t)(pEnd - p)));
    strName.assign(p + 1, (size_t)((q ? q : pEnd) - p - 1));
    if (!q)
        strName.insert(0, "[");
    return true;
}

// The key of a key line (text before '=' without trailing blanks), or false.
bool KeyName(const char *p, const char *pEnd, std::string &strKey)
{
    const char *q = static_cast<const char *>(memchr(p, '=', (size_t)(pEnd - p)));
    if (!q)
        return false;
    while (p < q && IsBlankChar(*p))
        ++p;
    if (q == p)
        return false;
    const char *e = q;
    while (e > p && IsBlankChar(e[-1]))
        --e;
    strKey.assign(p, (size_t)(e - p));
    return true;
}

bool EqualNoCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// "UserName12" -> ("UserName", "12") for the three account keys.
bool AccountKey(const std::string &strKey, std::string &strDigits)
{
    static const char *const s_apszPrefix[] = {"UserName", "UserPwd", "UserLevel"};
    for (const char *pszPrefix : s_apszPrefix) {
        size_t n = strlen(pszPrefix);
        if (strKey.size() > n && strncasecmp(strKey.c_str(), pszPrefix, n) == 0) {
            strDigits = strKey.substr(n);
            for (char c : strDigits)
                if (c < '0' || c > '9')
                    return false;
            return true;
        }
    }
    return false;
}

struct Line {
    const char *p;
    const char *pEnd;  // before the line end
    const char *pNext; // after the line end (CR LF, CR or LF)
};

// Splits the text the way the INI reader sees it (up to the first 0xFF).
std::vector<Line> SplitLines(const char *pszText)
{
    std::vector<Line> lines;
    const char *p = pszText;
    const char *pStop = p + strlen(p);
    const char *pFF = static_cast<const char *>(memchr(p, 0xFF, (size_t)(pStop - p)));
    if (pFF)
        pStop = pFF;
    while (p < pStop) {
        const char *e = p;
        while (e < pStop && *e != '\r' && *e != '\n')
            ++e;
        const char *n = e;
        if (n < pStop && *n == '\r')
            ++n;
        if (n < pStop && *n == '\n' && (n == e || n[-1] == '\r'))
            ++n;
        lines.push_back({p, e, n});
        p = n;
    }
    return lines;
}

} // namespace

// --- pure helpers ------------------------------------------------------------

int CamActionMaxLevel(const char *pszAction)
{
    return CamActionLevel(pszAction);
}

int CamValueIsClean(const char *pszValue)
{
    return pszValue && !strpbrk(pszValue, "\r\n");
}

int CamForwardIsValid(const char *pszForward)
{
    if (!pszForward)
        return 0;
    for (int i = 0; i < 3; i++)
        if (pszForward[i] < '0' || pszForward[i] > '9')
            return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pszForward + 3);
    if (*p == '\0')
        return 1;
    if (*p != ' ')
        return 0;
    for (; *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

int CamCfgUsersSection(const char *pszText, std::string &strUsers)
{
    if (!pszText)
        return 0;
    const char *pStart = nullptr;
    for (const Line &l : SplitLines(pszText)) {
        if (!pStart) {
            if ((size_t)(l.pEnd - l.p) >= 7 && memcmp(l.p, "[USERS]", 7) == 0)
                pStart = l.p;
            continue;
        }
        if (*l.p == '[') {
            if (l.p - pStart <= 7)
                return 0;
            strUsers.assign(pStart, (size_t)(l.p - pStart));
            return 1;
        }
    }
    if (!pStart)
        return 0;
    size_t n = strlen(pStart);
    const char *pFF = static_cast<const char *>(memchr(pStart, 0xFF, n));
    if (pFF)
        n = (size_t)(pFF - pStart);
    if (n <= 7)
        return 0;
    strUsers.assign(pStart, n);
    return 1;
}

int CamCfgForViewer(const char *pszText, int nLevel, const char *pszUser, std::string &strOut)
{
    if (!pszText)
        return 0;
    if (nLevel == 0) {
        strOut.assign(pszText);
        return 1;
    }
    std::vector<Line> lines = SplitLines(pszText);
    static const char *const s_apszSections[] = {"SMTP", "SEND2FTP", "PPPOE"};
    static const char *const s_apszKeys[] = {"SuperUser", "SuperPwd", "WpaKey",      "WepKey0", "WepKey1",
                                             "WepKey2",   "WepKey3",  "AnnouncePwd", "DdnsPwd"};
    // The viewer's own slots: those whose every UserName line names it (a slot
    // named twice, once for someone else, is nobody's own).
    std::vector<std::string> own, others;
    std::string strSection, strKey, strDigits;
    for (const Line &l : lines) {
        if (HeaderName(l.p, l.pEnd, strSection))
            continue;
        if (!EqualNoCase(strSection, "USERS") || !KeyName(l.p, l.pEnd, strKey) ||
            !AccountKey(strKey, strDigits) || strncasecmp(strKey.c_str(), "UserName", 8) != 0)
            continue;
        const char *pValue = static_cast<const char *>(memchr(l.p, '=', (size_t)(l.pEnd - l.p))) + 1;
        if (pszUser && *pszUser && std::string(pValue, (size_t)(l.pEnd - pValue)) == pszUser)
            own.push_back(strDigits);
        else
            others.push_back(strDigits);
    }
    for (const std::string &s : others)
        for (std::string &o : own)
            if (o == s)
                o.clear(); // no key has empty digits
    strOut.clear();
    strSection.clear();
    bool bDropSection = false;
    for (const Line &l : lines) {
        std::string strName;
        if (HeaderName(l.p, l.pEnd, strName)) {
            strSection = strName;
            bDropSection = false;
            for (const char *psz : s_apszSections)
                bDropSection = bDropSection || EqualNoCase(strName, psz);
        }
        if (bDropSection)
            continue;
        bool bDrop = false;
        if (*l.p != '[' && KeyName(l.p, l.pEnd, strKey)) {
            for (const char *psz : s_apszKeys)
                bDrop = bDrop || EqualNoCase(strKey, psz);
            if (!bDrop && EqualNoCase(strSection, "USERS") && AccountKey(strKey, strDigits)) {
                bDrop = true;
                for (const std::string &s : own)
                    bDrop = bDrop && s != strDigits;
            }
        }
        if (!bDrop)
            strOut.append(l.p, (size_t)(l.pNext - l.p));
    }
    return 1;
}

// --- handlers ----------------------------------------------------------------

int HandleCamControl(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszAction = GetHeaderValue(pMsg, "CamAction");
    const char *pszParam = GetHeaderValue(pMsg, "ActionParam");
    if (!pszAction)
        return Refuse(pSession, pPort, RTSP_400_NO_CAMCONTROL);
    // SECURITY: values go into header lines of the relay as they are.
    if (!CamValueIsClean(pszAction) || (pszParam && !CamValueIsClean(pszParam)))
        return Refuse(pSession, pPort, RTSP_400);
    Program *pProgram = RelayProgram(pSession);
    if (!pProgram || !SessionIsAuthenticated(pSession) || pSession->nUserLevel < 0 ||
        pSession->nUserLevel > CamActionMaxLevel(pszAction)) {
        LogPrintf("CamControl(%s) of session %u (level %d) refused.\r\n", pszAction, pSession->uId,
                  pSession->nUserLevel);
        return Refuse(pSession, pPort, RTSP_400_NO_CAMCONTROL);
    }
    // pusher gets the table's spelling of the name it was checked as.
    const CamActionDef *pDef = CamActionFind(pszAction);
    std::string strRest = HeaderLine("CamAction", pDef ? pDef->pszName : pszAction);
    strRest += HeaderLine("ActionParam", pszParam ? pszParam : "none");
    if (pMsg->nBodyLen && pMsg->pBody)
        strRest += BodyLines("text/plain", pMsg->nBodyLen);
    strRest += ClientSsIdLine(pSession);
    strRest += "\r\n";
    if (pMsg->nBodyLen && pMsg->pBody)
        strRest.append(pMsg->pBody, pMsg->nBodyLen);
    return EnqueueRelay(pSession, pPort, "CAMCONTROL", std::move(strRest));
}

int HandleGetCamInfo(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszType = GetHeaderValue(pMsg, "GetInfoType");
    if (!pszType)
        return Refuse(pSession, pPort, RTSP_400_NO_INFOTYPE);
    if (!CamValueIsClean(pszType))
        return Refuse(pSession, pPort, RTSP_400);
    Program *pProgram = pSession->pProgram;
    // The viewer must have authenticated: a level alone is no proof.
    if (!pProgram || !pSession->bAuthed || pProgram->pPusher == pSession)
        return Refuse(pSession, pPort, RTSP_400_NO_GETCAMCFG);
    if (strcmp(pszType, "getcamcfg") != 0) {
        if (!RelayProgram(pSession))
            return Refuse(pSession, pPort, RTSP_400_NO_GETCAMCFG);
        std::string strRest = HeaderLine("GetInfoType", pszType);
        strRest += ClientSsIdLine(pSession);
        strRest += "\r\n";
        return EnqueueRelay(pSession, pPort, "GETCAMINFO", std::move(strRest));
    }
    std::string strText;
    const char *pszStatus = STATUS_CFG_OK;
    if (!pProgram->pszConfig || !CamCfgForViewer(pProgram->pszConfig, pSession->nUserLevel, pSession->szUser, strText)) {
        pszStatus = STATUS_CFG_FAILED;
        strText.clear();
    } else if (strText.size() > CAMCTL_CFG_ANSWER_MAX) {
        LogPrintf("GetCamInfo(getcamcfg): %u bytes do not fit one answer.\r\n", (unsigned int)strText.size());
        pszStatus = STATUS_CFG_FAILED;
        strText.clear();
    }
    char szBefore[96], szHead[512];
    snprintf(szBefore, sizeof szBefore, "Content-Type: text/plain\r\nContent-Length: %u\r\n",
             (unsigned int)strText.size());
    MakeDateText(pSession->szDate, sizeof pSession->szDate);
    size_t n = RtspFormatReply(szHead, sizeof szHead, pszStatus, REPLY_LONG | REPLY_DATE, pSession->uReplySeq,
                               szBefore, 0, pSession->szDate, nullptr);
    std::string strAnswer(szHead, n);
    strAnswer += strText;
    int nResult = SendReply(pSession, pPort, strAnswer.data(), strAnswer.size());
    ++pSession->uReplySeq;
    return nResult;
}

int HandlePutVoice(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    if (!pszType || strcmp(pszType, "audio/amr") != 0 || !pMsg->nBodyLen || !pMsg->pBody)
        return Refuse(pSession, pPort, RTSP_400);
    if (!RelayProgram(pSession) || !SessionIsAuthenticated(pSession) || pSession->nUserLevel < 0 ||
        pSession->nUserLevel > 1)
        return Refuse(pSession, pPort, RTSP_400_NO_PUTVOICE);
    std::string strRest = BodyLines("audio/amr", pMsg->nBodyLen);
    strRest += ClientSsIdLine(pSession);
    strRest += "\r\n";
    strRest.append(pMsg->pBody, pMsg->nBodyLen);
    return EnqueueRelay(pSession, pPort, "PUTVOICE", std::move(strRest));
}

int HandlePutCamCfg(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    if (!pszType || strcmp(pszType, "text/plain") != 0 || !pMsg->nBodyLen || !pMsg->pBody)
        return Refuse(pSession, pPort, RTSP_400);
    Program *pProgram = pSession->pProgram;
    // SECURITY: only the program's own pusher sets its configuration (and so
    // its accounts), never a viewer of it.
    if (!pProgram || !(pSession->uFlags & SESSION_ANNOUNCE) || pProgram->pPusher != pSession)
        return Refuse(pSession, pPort, RTSP_400_NO_PUTCAMCFG);
    // The pusher sends the text with its terminating NUL.
    std::string strText(pMsg->pBody, strnlen(pMsg->pBody, pMsg->nBodyLen));
    std::string strUsers;
    int bUsers = CamCfgUsersSection(strText.c_str(), strUsers);
    if (!ProgramSetConfig(pProgram, strText.c_str(), bUsers ? strUsers.c_str() : pProgram->pszUsers))
        LogPrintf("PutCamCfg(%s): not enough memory, the old configuration stays.\r\n", pProgram->pszName);
    else
        LogPrintf("PutCamCfg(%s): %u bytes%s.\r\n", pProgram->pszName, (unsigned int)strText.size(),
                  bUsers ? ", with accounts" : "");
    ++pSession->uReplySeq; // as if answered
    return 1;
}

int HandleRespond(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    Program *pProgram = pSession->pProgram;
    if (!pProgram || !(pSession->uFlags & SESSION_ANNOUNCE) || pProgram->pPusher != pSession)
        return Refuse(pSession, pPort, RTSP_400_NO_RESPOND);
    uint32_t uId = 0;
    const char *pszForward = GetHeaderValue(pMsg, "Forward");
    if (!GetHeaderNumber(pMsg, "ClientSsId", UINT32_MAX, &uId) || !pszForward) {
        LogPrintf("Respond(%s): without ClientSsId or Forward, ignored.\r\n", pProgram->pszName);
        return 1;
    }
    if (!CamForwardIsValid(pszForward)) {
        LogPrintf("Respond(%s, ClientSsId=%u): malformed Forward, ignored.\r\n", pProgram->pszName, uId);
        return 1;
    }
    // SECURITY: only a request relayed to this very pusher is answered.
    RtspSession *pViewer = nullptr;
    for (auto &e : g_relays) {
        if (uId == 0 || e.first->uId != uId)
            continue;
        if (e.second.pOwing == pSession) {
            LogPrintf("Respond(%s, ClientSsId=%u): the late answer %s, dropped.\r\n", pProgram->pszName, uId,
                      pszForward);
            e.second.pOwing = nullptr;
            StartNext(e.first);
            return 1;
        }
        if (!e.second.q.empty() && e.second.q.front().uSerial != 0 && e.second.q.front().pPusher == pSession)
            pViewer = e.first;
        break;
    }
    if (!pViewer) {
        LogPrintf("Respond(%s, ClientSsId=%u): no request of this program waits for it.\r\n", pProgram->pszName,
                  uId);
        return 1;
    }
    std::string strStatus = std::string("RTSP/1.0 ") + pszForward + " ";
    if (!FinishFront(pViewer, strStatus.c_str(), 0) && pViewer != pSession)
        DestroySession(pViewer);
    return 1;
}

void CamControlInstall(void)
{
    RtspSetMethodHandler("CAMCONTROL", HandleCamControl);
    RtspSetMethodHandler("GETCAMINFO", HandleGetCamInfo);
    RtspSetMethodHandler("PUTVOICE", HandlePutVoice);
    RtspSetMethodHandler("PUTCAMCFG", HandlePutCamCfg);
    RtspSetMethodHandler("RESPOND", HandleRespond);
    static const SessionEndHooks s_hooks = {OnPusherLeaving, OnSessionFreed};
    SessionSetEndHooks(&s_hooks);
}
