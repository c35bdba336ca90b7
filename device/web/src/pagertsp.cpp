// The pages' requests to the device's streaming server (see pagertsp.h).
#include "pagertsp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "auth/authstr.h"
#include "auth/base64.h"
#include "auth/md5.h"
#include "ini/inifile.h"

namespace {

// Each Ask and the scan set a fresh deadline of this length, so a recording request with its six
// possible exchanges can wait up to 90 s for answers.
const int kWaitMs = 15000;           // one answer (a scan takes a few seconds)
// ReadUntil tests this after looking for a whole unit and before the next recv, so the buffer can
// exceed it by one read of 8192 bytes.
const size_t kAnswerMax = 64 * 1024; // heads, an SDP, a scan list

// The default stands in when IniTextGet reports no value; a value it reports as found is passed on
// even if empty, so Open tests for empty itself.
std::string Get(const std::string &strCfg, const char *pszSec, const char *pszKey, const char *pszDef = "")
{
    std::string v;
    return IniTextGet(strCfg, pszSec, pszKey, &v) ? v : pszDef;
}

// The monotonic clock keeps a change of the wall clock from stretching or cutting a deadline. The
// cast comes before the multiplication, since seconds times 1000 would overflow a 32-bit time_t.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The state of one connection, handed on by pointer or reference: a copy would close the same
// descriptor twice. The destructor closes it on every return path, and -1 means nothing was
// opened. strBuf keeps bytes received but not yet consumed, from one request to the next.
struct Conn {
    int fd = -1;
    std::string strHost, strBuf;
    int nPort = 554, nCSeq = 0;
    // Kept with their closing CRLF, because Ask pastes them straight into the request; an empty
    // string then adds nothing.
    std::string strAuth, strSession; // header lines, "" when none
    ~Conn()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Fills host, port and descriptor. On a failure after socket() the descriptor stays in c for the
// destructor to close.
int Open(const std::string &strCfg, Conn *c, std::string *pWhy)
{
    // rivo.exe listens on SERVER ListenIp (all interfaces: reach it on loopback).
    std::string strIp = Get(strCfg, "SERVER", "ListenIp", "0.0.0.0");
    if (strIp.empty() || strIp == "0.0.0.0")
        strIp = "127.0.0.1";
    // Text that is not a number becomes 0, which the range check below refuses. That check also
    // matters for 70000, which the 16-bit cast would turn into port 4464.
    c->nPort = atoi(Get(strCfg, "SERVER", "ListenPort", "554").c_str());
    c->strHost = strIp;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)c->nPort);
    // inet_pton takes a dotted IPv4 address and no host name, so a name in ListenIp ends here
    // before a socket exists.
    if (c->nPort <= 0 || c->nPort > 65535 || inet_pton(AF_INET, strIp.c_str(), &sa.sin_addr) != 1) {
        *pWhy = "the streaming server's address is not usable";
        return 0;
    }
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because on Linux the send time-out bounds the connect too. Reads get
    // their bound from poll in ReadUntil.
    struct timeval tv = {5, 0};
    if (c->fd < 0 || setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        connect(c->fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        *pWhy = "the streaming server does not answer";
        return 0;
    }
    return 1;
}

std::string Url(const Conn &c, const std::string &strPath)
{
    return "rtsp://" + c.strHost + ":" + std::to_string(c.nPort) + "/" + strPath;
}

// A header's value in an answer head (case-insensitive name), "" when absent.
std::string Header(const std::string &strHead, const char *pszName)
{
    // The search starts at the first CRLF, so the status line is never taken for a header.
    const size_t n = strlen(pszName);
    size_t p = 0;
    while ((p = strHead.find("\r\n", p)) != std::string::npos) {
        p += 2;
        // The colon test keeps "Session" from matching a longer name that begins the same way. It
        // runs second: once n characters have matched, p + n lies within the string and compare
        // cannot throw.
        if (strncasecmp(strHead.c_str() + p, pszName, n) == 0 && strHead.compare(p + n, 1, ":") == 0) {
            size_t v = p + n + 1;
            while (v < strHead.size() && strHead[v] == ' ')
                v++;
            // Without a closing CRLF find gives npos, and substr cuts the huge count down to the
            // rest of the text.
            return strHead.substr(v, strHead.find("\r\n", v) - v);
        }
    }
    return "";
}

// Reads until pfnDone finds a whole unit in the buffer; media frames ('$')
// of a playing session are dropped on the way. 1, or 0 on a time-out or close.
template <typename F> int ReadUntil(Conn *c, F pfnDone, long long nDeadline)
{
    // Frames are dropped, the buffer is tested, and only then does the loop wait. A unit that
    // arrived together with the previous one is therefore found without another read.
    for (;;) {
        while (!c->strBuf.empty() && c->strBuf[0] == '$') {
            if (c->strBuf.size() < 4)
                break;
            // An interleaved frame is '$', a channel byte and a 16-bit length, high byte first: 05
            // DC is 1500, so 1504 bytes go. The casts stop bytes above 7F from turning negative.
            const size_t n = 4 + ((unsigned char)c->strBuf[2] << 8 | (unsigned char)c->strBuf[3]);
            if (c->strBuf.size() < n)
                break;
            c->strBuf.erase(0, n);
        }
        // A frame still incomplete at the front blocks the test, since its payload could hold an
        // empty line that pfnDone would take for the end of a head.
        if ((c->strBuf.empty() || c->strBuf[0] != '$') && pfnDone())
            return 1;
        // The deadline is a fixed moment, not a wait per read, so a steady flow of media cannot
        // prolong it.
        const long long nLeft = nDeadline - NowMs();
        if (nLeft <= 0 || c->strBuf.size() > kAnswerMax)
            return 0;
        struct pollfd pfd = {c->fd, POLLIN, 0};
        if (poll(&pfd, 1, (int)nLeft) <= 0)
            return 0;
        char buf[8192];
        const ssize_t r = recv(c->fd, buf, sizeof buf, 0);
        if (r <= 0)
            return 0;
        c->strBuf.append(buf, (size_t)r);
    }
}

// One request and its answer: 1 with the status code, head and body.
int Ask(Conn *c, const std::string &strMethod, const std::string &strUrl, const std::string &strExtra, int *pnCode,
        std::string *pHead, std::string *pBody)
{
    // CSeq is raised first, so the first request carries 1. strExtra must bring a CRLF for its
    // header line, as the last CRLF here is the empty line that ends the head.
    std::string s = strMethod + " " + strUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(++c->nCSeq) +
                    "\r\nUser-Agent: device pages\r\n" + c->strAuth + c->strSession + strExtra + "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the program. A partial send counts as failure.
    if (send(c->fd, s.data(), s.size(), MSG_NOSIGNAL) != (ssize_t)s.size())
        return 0;
    size_t nHead = 0, nBody = 0;
    // Runs again from the start of the buffer as data comes in and leaves the sizes of the last
    // try in nHead and nBody. With no Content-Length, Header gives "", atol gives 0, and the
    // answer is complete at the empty line.
    auto Done = [&]() {
        const size_t e = c->strBuf.find("\r\n\r\n");
        if (e == std::string::npos)
            return false;
        nHead = e + 4;
        nBody = (size_t)atol(Header(c->strBuf.substr(0, nHead), "Content-Length").c_str());
        return c->strBuf.size() >= nHead + nBody;
    };
    if (!ReadUntil(c, Done, NowMs() + kWaitMs))
        return 0;
    *pHead = c->strBuf.substr(0, nHead);
    *pBody = c->strBuf.substr(nHead, nBody);
    // Removes just this answer; media bytes behind it stay for the next call.
    c->strBuf.erase(0, nHead + nBody);
    // The prefix is nine characters long, so atoi starts at the code: "RTSP/1.0 401 ..." gives
    // 401. A return of 1 means an answer came, whatever its code, and callers test the code.
    if (pHead->compare(0, 9, "RTSP/1.0 ") != 0)
        return 0;
    *pnCode = atoi(pHead->c_str() + 9);
    return 1;
}

// A parameter of a challenge ("realm", "nonce"), "" when absent.
std::string Param(const std::string &strChallenge, const char *pszName)
{
    // The quote is part of the search key, so a value written without quotes reads as absent.
    const std::string k = std::string(pszName) + "=\"";
    const size_t p = strChallenge.find(k);
    if (p == std::string::npos)
        return "";
    const size_t e = strChallenge.find('"', p + k.size());
    return e == std::string::npos ? "" : strChallenge.substr(p + k.size(), e - p - k.size());
}

std::string Md5(const std::string &s)
{
    // The text is read back as a C string, so MD5Gen has to end it within these 40 characters.
    char sz[40];
    moru::MD5Gen(s.data(), s.size(), sz);
    return sz;
}

// The Authorization line answering rivo.exe's challenge (Basic, or Digest
// without qop as it asks).
std::string Answer(const std::string &strChallenge, const std::string &strUser, const std::string &strPwd,
                   const std::string &strMethod, const std::string &strUrl)
{
    // Anything that does not begin with "Digest", an empty challenge included, gets the Basic
    // form.
    if (strncasecmp(strChallenge.c_str(), "Digest", 6) == 0) {
        const std::string r = Param(strChallenge, "realm"), n = Param(strChallenge, "nonce");
        // The hash of user:realm:password and the hash of method:url are joined around the nonce
        // and hashed again, so the password itself is not in the line.
        const std::string strResp = Md5(Md5(strUser + ":" + r + ":" + strPwd) + ":" + n + ":" + Md5(strMethod + ":" + strUrl));
        return "Authorization: Digest username=\"" + strUser + "\", realm=\"" + r + "\", nonce=\"" + n + "\", uri=\"" +
               strUrl + "\", response=\"" + strResp + "\"\r\n";
    }
    const std::string strPlain = strUser + ":" + strPwd;
    return "Authorization: Basic " + Base64EncodeString(strPlain.data(), strPlain.size()) + "\r\n";
}

} // namespace

// The super user is looked up first and wins over a numbered account of the same name; among
// UserName0 to UserName9 the lowest number wins. An unknown account and one with an empty password
// both give "".
std::string PageAccountPassword(const std::string &strCfg, const std::string &strUser)
{
    // Needed because an unset name key reads as "" and would match an empty user.
    if (strUser.empty())
        return "";
    if (Get(strCfg, "USERS", "SuperUser") == strUser)
        return Get(strCfg, "USERS", "SuperPwd");
    for (int i = 0; i < 10; i++) {
        const std::string n = std::to_string(i);
        if (Get(strCfg, "USERS", ("UserName" + n).c_str()) == strUser)
            return Get(strCfg, "USERS", ("UserPwd" + n).c_str());
    }
    return "";
}

// Becomes a viewer of the program (DESCRIBE, SETUP, PLAY) and then sends RECORDEX on the same
// connection. It returns 1 once RECORDEX is answered, even with a refusal, so the caller must
// compare *pStatus. An earlier failure returns 0 and simply closes the connection.
int PageRtspRecord(const std::string &strCfg, const std::string &strUser, const std::string &strStream, bool bStart,
                   std::string *pStatus, std::string *pWhy)
{
    Conn c;
    if (!Open(strCfg, &c, pWhy))
        return 0;
    const std::string strUrl = Url(c, strStream);
    int nCode = 0;
    std::string strHead, strBody;
    if (!Ask(&c, "DESCRIBE", strUrl, "Accept: application/sdp\r\n", &nCode, &strHead, &strBody))
        return *pWhy = "the streaming server did not answer", 0;
    // The first DESCRIBE goes out without credentials to fetch the challenge. The line built here
    // stays in c, so later requests carry it; a second 401 falls through to the test for 200.
    if (nCode == 401) {
        c.strAuth = Answer(Header(strHead, "WWW-Authenticate"), strUser, PageAccountPassword(strCfg, strUser),
                           "DESCRIBE", strUrl);
        if (!Ask(&c, "DESCRIBE", strUrl, "Accept: application/sdp\r\n", &nCode, &strHead, &strBody))
            return *pWhy = "the streaming server did not answer", 0;
    }
    if (nCode != 200)
        return *pWhy = "the streaming server refused to show " + strStream + " to " + strUser + " (" +
                       strHead.substr(0, strHead.find("\r\n")) + ")", 0;
    // A viewer of the program: its first track, played over this connection.
    if (!Ask(&c, "SETUP", strUrl + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", &nCode,
             &strHead, &strBody) || nCode != 200)
        return *pWhy = "the streaming server did not set up " + strStream, 0;
    // A value such as "1234;timeout=60" is cut to "1234"; without a semicolon the whole value is
    // kept.
    const std::string strSession = Header(strHead, "Session");
    c.strSession = "Session: " + strSession.substr(0, strSession.find(';')) + "\r\n";
    // From here media frames share the socket with the answers, which is why ReadUntil drops them.
    if (!Ask(&c, "PLAY", strUrl, "", &nCode, &strHead, &strBody) || nCode != 200)
        return *pWhy = "the streaming server did not play " + strStream, 0;
    if (!Ask(&c, "RECORDEX", strUrl, bStart ? "ActionParam: EventType=3\r\n" : "ActionParam: Cmd=stop\r\n", &nCode,
             &strHead, &strBody))
        return *pWhy = "the streaming server did not answer the recording request", 0;
    *pStatus = strHead.substr(0, strHead.find("\r\n"));
    // The status was copied above because this call overwrites strHead. Its own result is ignored:
    // the recording request has already been answered.
    Ask(&c, "TEARDOWN", strUrl, "", &nCode, &strHead, &strBody);
    return 1;
}

// Sends its request by hand instead of through Ask, because a good answer has no status line or
// Content-Length for Ask to work with.
int PageRtspWifiScan(const std::string &strCfg, std::string *pList, std::string *pWhy)
{
    char szToken[64] = "";
    const std::string strUser = Get(strCfg, "USERS", "SuperUser"), strPwd = Get(strCfg, "USERS", "SuperPwd");
    if (strUser.empty() || strPwd.empty() || GenSimpleAuthStr(strUser.c_str(), strPwd.c_str(), szToken) <= 0)
        return *pWhy = "the device has no super user", 0;
    Conn c;
    if (!Open(strCfg, &c, pWhy))
        return 0;
    const std::string s = "GETWIFIROUTERS " + Url(c, "") + " RTSP/1.0\r\nCSeq: 1\r\nUserAuth: " + szToken + "\r\n\r\n";
    if (send(c.fd, s.data(), s.size(), MSG_NOSIGNAL) != (ssize_t)s.size())
        return *pWhy = "the streaming server does not answer", 0;
    // The answer is the list itself, ended by an empty line.
    if (!ReadUntil(&c, [&c]() { return c.strBuf.find("\r\n\r\n") != std::string::npos; }, NowMs() + kWaitMs))
        return *pWhy = "the scan did not end", 0;
    // The bare word "NULL" as the whole answer stands for no networks and is handed on as an empty
    // list.
    std::string strList = c.strBuf.substr(0, c.strBuf.find("\r\n\r\n"));
    // A refusal comes as an ordinary status line, which is told from a list by its first five
    // characters.
    if (strList.compare(0, 5, "RTSP/") == 0)
        return *pWhy = "the streaming server refused the scan (" + strList.substr(0, strList.find("\r\n")) + ")", 0;
    *pList = strList == "NULL" ? "" : strList;
    return 1;
}
