// pagekit: the shared part of the device's CGI pages (see pagekit.h).
#include "pagekit.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "cgimsg.h"
#include "cgiqueue.h"
#include "devpath.h"
#include "inifile.h"
#include "md5.h"

namespace {

const char kCfg[] = "/opt/app/cfg/radazed.cfg";
const char kRealm[] = "device";
const char kKeyName[] = ".camctl.key";
const int kNonceLife = 300;

FILE *g_pOut = nullptr;

std::string Md5(const std::string &s)
{
    char sz[33];
    moru::MD5Gen(s.c_str(), s.size(), sz); // size 0 counts the empty text
    return sz;
}

std::string Key()
{
    char szHost[4096];
    const std::string strDev = std::string(PageTempDir()) + "/" + kKeyName;
    if (!DevPathMap(strDev.c_str(), szHost, sizeof szHost))
        return "";
    for (int i = 0; i < 2; i++) {
        int fd = open(szHost, O_RDONLY | O_NOFOLLOW);
        if (fd >= 0) {
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            if (n == 32)
                return std::string(buf, 32);
        }
        fd = open(szHost, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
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

} // namespace

std::map<std::string, std::string> PageDigestFields(const char *psz)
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

bool PageFilePart(const std::string &strType, const std::string &strBody, std::string *pOut)
{
    if (strType.compare(0, 19, "multipart/form-data") != 0) {
        *pOut = strBody;
        return true;
    }
    size_t b = strType.find("boundary=");
    if (b == std::string::npos)
        return false;
    std::string strB = strType.substr(b + 9);
    strB = strB.substr(0, strB.find(';'));
    if (strB.size() >= 2 && strB.front() == '"' && strB.back() == '"')
        strB = strB.substr(1, strB.size() - 2);
    if (strB.empty())
        return false;
    const std::string strDelim = "--" + strB;
    size_t p = strBody.find(strDelim);
    while (p != std::string::npos) {
        size_t h = p + strDelim.size();
        if (strBody.compare(h, 2, "--") == 0)
            return false; // the closing delimiter: no file part
        size_t e = strBody.find("\r\n\r\n", h);
        if (e == std::string::npos)
            return false;
        const std::string strHead = strBody.substr(h, e - h);
        size_t n = strBody.find("\r\n" + strDelim, e + 4);
        if (n == std::string::npos)
            return false;
        if (strHead.find("filename=") != std::string::npos) {
            *pOut = strBody.substr(e + 4, n - (e + 4));
            return true;
        }
        p = n + 2;
    }
    return false;
}

int PageInit(void)
{
    int fdOut = dup(STDOUT_FILENO);
    if (fdOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 0;
    g_pOut = fdopen(fdOut, "w");
    return g_pOut != nullptr;
}

void PageReply(int nStatus, const char *pszStatus, const std::string &strBody, bool bChallenge)
{
    fprintf(g_pOut, "Status: %d %s\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n", nStatus, pszStatus);
    if (bChallenge)
        fprintf(g_pOut, "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", algorithm=MD5\r\n", kRealm,
                MakeNonce(time(nullptr)).c_str());
    fprintf(g_pOut, "\r\n%s", strBody.c_str());
    fflush(g_pOut);
}

int PageQuery(std::vector<std::pair<std::string, std::string>> *pOut)
{
    pOut->clear();
    const std::string q = getenv("QUERY_STRING") ? getenv("QUERY_STRING") : "";
    size_t p = 0;
    while (!q.empty() && p <= q.size()) {
        size_t e = q.find('&', p);
        const std::string kv = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t eq = kv.find('=');
        std::string k = Unescape(kv.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : Unescape(kv.substr(eq + 1));
        if ((k + v).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return 0;
        if (!kv.empty())
            pOut->emplace_back(k, v);
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return 1;
}

int PageAuthLevel(void)
{
    auto f = PageDigestFields(getenv("HTTP_AUTHORIZATION"));
    const char *pszMethod = getenv("REQUEST_METHOD") ? getenv("REQUEST_METHOD") : "GET";
    const char *pszUri = getenv("REQUEST_URI");
    if (f["realm"] != kRealm || !NonceFresh(f["nonce"]) || f["username"].empty() || !pszUri || f["uri"] != pszUri)
        return -1;
    char szName[64], szPwd[64];
    int nLevel = -1;
    auto Try = [&](const char *n, const char *pw, int lv) {
        if (nLevel >= 0 || !n[0] || !pw[0] || f["username"] != n)
            return;
        const std::string ha1 = Md5(std::string(n) + ":" + kRealm + ":" + pw);
        const std::string ha2 = Md5(std::string(pszMethod) + ":" + f["uri"]);
        const std::string want = f["qop"].empty() ? Md5(ha1 + ":" + f["nonce"] + ":" + ha2)
                                                  : Md5(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] +
                                                        ":" + f["qop"] + ":" + ha2);
        if (want == f["response"])
            nLevel = lv;
    };
    read_profile_string("USERS", "SuperUser", szName, sizeof szName, "", kCfg);
    read_profile_string("USERS", "SuperPwd", szPwd, sizeof szPwd, "", kCfg);
    Try(szName, szPwd, 0);
    for (int i = 0; i < 10; i++) {
        char k[32];
        snprintf(k, sizeof k, "UserName%d", i);
        read_profile_string("USERS", k, szName, sizeof szName, "", kCfg);
        snprintf(k, sizeof k, "UserPwd%d", i);
        read_profile_string("USERS", k, szPwd, sizeof szPwd, "", kCfg);
        snprintf(k, sizeof k, "UserLevel%d", i);
        const int lv = read_profile_int("USERS", k, 2, kCfg);
        if (lv >= 0 && lv <= 2) // 3 marks a deleted account
            Try(szName, szPwd, lv);
    }
    memset(szPwd, 0, sizeof szPwd);
    return nLevel;
}

int PageAuthorize(int nNeed)
{
    const int nLevel = PageAuthLevel();
    if (nLevel < 0) {
        PageReply(401, "Unauthorized", "Result: FAILED\r\nAuthentication required.\r\n", true);
        return 0;
    }
    if (nLevel > nNeed) {
        PageReply(403, "Forbidden", "Result: FAILED\r\nThis account may not do that.\r\n");
        return 0;
    }
    return 1;
}

const char *PageTempDir(void)
{
    struct stat st;
    return DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
}

int PageUpload(size_t nMax, const char *pszPrefix, const char *pszSuffix, std::string *pPath, std::string *pWhy)
{
    const char *pszLen = getenv("CONTENT_LENGTH");
    char *pEnd = nullptr;
    const unsigned long long nLen = pszLen && *pszLen >= '0' && *pszLen <= '9' ? strtoull(pszLen, &pEnd, 10) : 0;
    if (!pszLen || !pEnd || *pEnd || nLen == 0) {
        *pWhy = "No file was sent.";
        return 0;
    }
    // A multipart body carries its part heads and delimiters besides the file.
    if (nLen > nMax + 4096) {
        *pWhy = "The file is too large.";
        return 0;
    }
    std::string strBody((size_t)nLen, '\0');
    size_t nGot = 0;
    while (nGot < strBody.size()) {
        ssize_t n = read(STDIN_FILENO, &strBody[nGot], strBody.size() - nGot);
        if (n <= 0) {
            *pWhy = "The upload ended early.";
            return 0;
        }
        nGot += (size_t)n;
    }
    std::string strFile;
    const char *pszType = getenv("CONTENT_TYPE");
    if (!PageFilePart(pszType ? pszType : "", strBody, &strFile) || strFile.empty()) {
        *pWhy = "No file was sent.";
        return 0;
    }
    if (strFile.size() > nMax) {
        *pWhy = "The file is too large.";
        return 0;
    }
    const std::string strTail = pszSuffix ? pszSuffix : "";
    const std::string strDev = std::string(PageTempDir()) + "/" + pszPrefix + "XXXXXX" + strTail;
    char szHost[4096];
    if (!DevPathMap(strDev.c_str(), szHost, sizeof szHost)) {
        *pWhy = "No room for the file.";
        return 0;
    }
    int fd = mkstemps(szHost, (int)strTail.size());
    if (fd < 0) {
        *pWhy = "No room for the file.";
        return 0;
    }
    size_t nDone = 0;
    bool bOk = true;
    while (bOk && nDone < strFile.size()) {
        ssize_t n = write(fd, strFile.data() + nDone, strFile.size() - nDone);
        bOk = n > 0;
        if (bOk)
            nDone += (size_t)n;
    }
    if (close(fd) != 0)
        bOk = false;
    // The device path ends with the letters mkstemps chose.
    std::string strPath = strDev;
    const size_t nName = strlen(pszPrefix) + 6 + strTail.size();
    strPath.replace(strPath.size() - nName, nName, szHost + strlen(szHost) - nName);
    if (!bOk) {
        DevUnlink(strPath.c_str());
        *pWhy = "No room for the file.";
        return 0;
    }
    *pPath = strPath;
    return 1;
}

std::string PageAsk(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs)
{
    if (CgiQueueOpen() < 0)
        return "Result: FAILED";
    const int r = bInfo ? SendGetCamInfoMsg(pszName, nullptr) : SendCamControlMsg(pszName, pszParam, nullptr);
    char szReply[CGI_QUEUE_TEXT_SIZE] = "";
    std::string strResult = "Result: FAILED";
    if (r == 0 && WaitReplyMsg(nWaitMs, szReply, sizeof szReply) > 0) {
        const char *p = strstr(szReply, "Result: ");
        if (p)
            strResult.assign(p, strcspn(p, "\r\n"));
    }
    return strResult;
}
