// camctl: the camera-control page of the device web server (a CGI program).
// GET /cgi-bin/camctl?action=NAME[&param=VALUE] or ?info=TYPE, repeatable up
// to 20 times, sends each as a CAMCONTROL or GETCAMINFO text through pusher's
// queue and shows each reply's "Result:" line.
//
// SECURITY: HTTP Digest against the USERS accounts as they are now, with the
// level each action needs; the nonce is stateless (time and a keyed MD5 with
// a random key kept 0600 in the temporary directory). A parameter holding CR
// or LF is refused before anything is sent.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cgimsg.h"
#include "cgiqueue.h"
#include "devclock.h"
#include "devpath.h"
#include "inifile.h"
#include "md5.h"

namespace {

const char kCfg[] = "/opt/app/cfg/radazed.cfg";
const char kRealm[] = "device";
const char kKeyPath[] = "/mnt/ramdisk0/.camctl.key";
const int kNonceLife = 300;
const int kMaxTexts = CGI_QUEUE_MAX_REQUESTS;
const int kReplyWaitMs = 5000;

std::string Md5(const std::string &s)
{
    char sz[33];
    moru::MD5Gen(s.c_str(), s.size(), sz); // size 0 counts the empty text
    return sz;
}

int LevelOf(const std::string &strKind, const std::string &strName)
{
    if (strKind == "info")
        return 2;
    static const char *const aAdmin[] = {"reboot", "reset", "restore", "doupdate", "checkupdate", "cfgfile",
                                         "cfgauto", "doconfig"};
    for (const char *p : aAdmin)
        if (strName == p)
            return 0;
    return 1; // toserial, setiostate, synctime, snapfile and the rest
}

std::string Key()
{
    char szHost[4096];
    if (!DevPathMap(kKeyPath, szHost, sizeof szHost))
        return "";
    for (int i = 0; i < 2; i++) {
        int fd = open(szHost, O_RDONLY);
        if (fd >= 0) {
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            if (n == 32)
                return std::string(buf, 32);
        }
        fd = open(szHost, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            continue; // another request made it first
        unsigned char a[16];
        int r = open("/dev/urandom", O_RDONLY);
        bool bOk = r >= 0 && read(r, a, sizeof a) == (ssize_t)sizeof a;
        if (r >= 0)
            close(r);
        std::string s;
        char h[3];
        for (unsigned char c : a) {
            snprintf(h, sizeof h, "%02x", c);
            s += h;
        }
        bOk = bOk && write(fd, s.data(), s.size()) == (ssize_t)s.size();
        close(fd);
        if (!bOk)
            return "";
    }
    return "";
}

std::string MakeNonce(time_t t)
{
    char sz[32];
    snprintf(sz, sizeof sz, "%lx", (long)t);
    return std::string(sz) + "-" + Md5(Key() + ":" + sz);
}

bool NonceFresh(const std::string &strNonce)
{
    size_t n = strNonce.find('-');
    if (n == std::string::npos || Key().empty())
        return false;
    long t = strtol(strNonce.substr(0, n).c_str(), nullptr, 16);
    long now = (long)time(nullptr);
    return MakeNonce((time_t)t) == strNonce && now - t >= 0 && now - t <= kNonceLife;
}

std::map<std::string, std::string> DigestFields(const char *psz)
{
    std::map<std::string, std::string> m;
    if (!psz || strncmp(psz, "Digest ", 7) != 0)
        return m;
    const char *p = psz + 7;
    while (*p) {
        while (*p == ' ' || *p == ',')
            p++;
        const char *k = p;
        while (*p && *p != '=')
            p++;
        if (!*p)
            break;
        std::string strKey(k, (size_t)(p - k));
        p++;
        std::string v;
        if (*p == '"') {
            p++;
            while (*p && *p != '"')
                v += *p++;
            if (*p)
                p++;
        } else {
            while (*p && *p != ',')
                v += *p++;
        }
        m[strKey] = v;
    }
    return m;
}

// The account's level when the Digest answer is right, else -1.
int Authenticate(const char *pszMethod)
{
    auto f = DigestFields(getenv("HTTP_AUTHORIZATION"));
    if (f["realm"] != kRealm || !NonceFresh(f["nonce"]) || f["username"].empty())
        return -1;
    std::vector<std::pair<std::string, int>> accounts;
    char szName[64], szPwd[64];
    read_profile_string("USERS", "SuperUser", szName, sizeof szName, "", kCfg);
    read_profile_string("USERS", "SuperPwd", szPwd, sizeof szPwd, "", kCfg);
    int nLevel = -1;
    auto Try = [&](const char *n, const char *pw, int lv) {
        if (nLevel >= 0 || !n[0] || !pw[0] || f["username"] != n)
            return;
        std::string ha1 = Md5(std::string(n) + ":" + kRealm + ":" + pw);
        std::string ha2 = Md5(std::string(pszMethod) + ":" + f["uri"]);
        std::string want = f["qop"].empty() ? Md5(ha1 + ":" + f["nonce"] + ":" + ha2)
                                            : Md5(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":" +
                                                  f["qop"] + ":" + ha2);
        if (want == f["response"])
            nLevel = lv;
    };
    Try(szName, szPwd, 0);
    for (int i = 0; i < 10; i++) {
        char k[32];
        snprintf(k, sizeof k, "UserName%d", i);
        read_profile_string("USERS", k, szName, sizeof szName, "", kCfg);
        snprintf(k, sizeof k, "UserPwd%d", i);
        read_profile_string("USERS", k, szPwd, sizeof szPwd, "", kCfg);
        snprintf(k, sizeof k, "UserLevel%d", i);
        int lv = read_profile_int("USERS", k, 2, kCfg);
        if (lv >= 0 && lv <= 2)
            Try(szName, szPwd, lv);
    }
    memset(szPwd, 0, sizeof szPwd);
    return nLevel;
}

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            o += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            o += (char)(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

FILE *g_pOut = nullptr; // the reply (the CGI's standard output)

void Reply(int nStatus, const char *pszStatus, const std::string &strBody, bool bChallenge = false)
{
    fprintf(g_pOut, "Status: %d %s\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n", nStatus, pszStatus);
    if (bChallenge)
        fprintf(g_pOut, "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", algorithm=MD5\r\n", kRealm,
               MakeNonce(time(nullptr)).c_str());
    fprintf(g_pOut, "\r\n%s", strBody.c_str());
    fflush(g_pOut);
}

} // namespace

int main()
{
    // The reply owns standard output; the queue client's log lines go to the
    // web server's log.
    int fdOut = dup(STDOUT_FILENO);
    if (fdOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;
    g_pOut = fdopen(fdOut, "w");
    if (!g_pOut)
        return 1;

    const char *pszMethod = getenv("REQUEST_METHOD") ? getenv("REQUEST_METHOD") : "GET";
    // Each pair: kind ("action" or "info"), name, parameter.
    struct Item {
        std::string strKind, strName, strParam;
    };
    std::vector<Item> items;
    std::string q = getenv("QUERY_STRING") ? getenv("QUERY_STRING") : "";
    size_t p = 0;
    while (p <= q.size() && !q.empty()) {
        size_t e = q.find('&', p);
        std::string kv = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t eq = kv.find('=');
        std::string k = Unescape(kv.substr(0, eq)), v = eq == std::string::npos ? "" : Unescape(kv.substr(eq + 1));
        if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
            Reply(400, "Bad Request", "Result: FAILED\r\nA parameter holds a line break.\r\n");
            return 0;
        }
        if (k == "action" || k == "info")
            items.push_back({k, v, ""});
        else if (k == "param" && !items.empty())
            items.back().strParam = v;
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    if (items.empty() || (int)items.size() > kMaxTexts) {
        Reply(400, "Bad Request", "Result: FAILED\r\nGive 1 to 20 action= or info= items.\r\n");
        return 0;
    }
    int nNeed = 2;
    for (const Item &it : items)
        nNeed = std::min(nNeed, LevelOf(it.strKind, it.strName));
    const int nLevel = Authenticate(pszMethod);
    if (nLevel < 0) {
        Reply(401, "Unauthorized", "Result: FAILED\r\nAuthentication required.\r\n", true);
        return 0;
    }
    if (nLevel > nNeed) {
        Reply(403, "Forbidden", "Result: FAILED\r\nThis account may not do that.\r\n");
        return 0;
    }
    if (CgiQueueOpen() < 0) {
        Reply(503, "Service Unavailable", "Result: FAILED\r\npusher is not running.\r\n");
        return 0;
    }
    std::string body;
    for (const Item &it : items) {
        int r = it.strKind == "info" ? SendGetCamInfoMsg(it.strName.c_str(), nullptr)
                                     : SendCamControlMsg(it.strName.c_str(),
                                                         it.strParam.empty() ? nullptr : it.strParam.c_str(), nullptr);
        char szReply[CGI_QUEUE_TEXT_SIZE] = "";
        std::string strResult = "Result: FAILED";
        if (r == 0 && WaitReplyMsg(kReplyWaitMs, szReply, sizeof szReply) > 0) {
            const char *pr = strstr(szReply, "Result: ");
            if (pr)
                strResult.assign(pr, strcspn(pr, "\r\n"));
        }
        body += it.strName + ": " + strResult + "\r\n";
    }
    CgiQueueClose();
    Reply(200, "OK", body);
    return 0;
}
