// logs: the logs page of the device web server (a CGI program, level 0):
// the end of each log the device keeps in /opt/app/log (start.log, rivo.log,
// the programs' and the web server's logs), as text. ?file=NAME answers one
// log's end as text/plain.
//
// SECURITY: the super user's; a name from the request must be one of the
// folder's logs (no path); every text is escaped. The logs hold no
// passwords (no program writes them there).
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pagehtml.h"
#include "pagekit.h"
#include "sys/devpath.h"

namespace {

const char kLogDir[] = "/opt/app/log";
const long kTailBytes = 16 * 1024; // of each log on the page
const long kFileTail = 256 * 1024; // of one log asked for alone

bool LogName(const std::string &s)
{
    if (s.empty() || s[0] == '.' || s.size() > 64)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    const size_t d = s.rfind('.');
    return d != std::string::npos && (s.compare(d, 4, ".log") == 0 || s.compare(d, 4, ".cur") == 0 ||
                                      s.compare(d, 4, ".out") == 0);
}

std::vector<std::string> Logs()
{
    std::vector<std::string> v;
    if (DIR *d = DevOpendir(kLogDir)) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            if (LogName(e->d_name) && DevStat((std::string(kLogDir) + "/" + e->d_name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode))
                v.push_back(e->d_name);
        }
        closedir(d);
    }
    // The start script's and the streaming server's first, as an owner looks for them.
    std::sort(v.begin(), v.end(), [](const std::string &a, const std::string &b) {
        auto Rank = [](const std::string &s) { return s == "start.log" ? 0 : s == "rivo.log" ? 1 : 2; };
        return Rank(a) != Rank(b) ? Rank(a) < Rank(b) : a < b;
    });
    return v;
}

// The last nBytes of a log, from a line start; *pbCut when more came before.
std::string Tail(const std::string &strName, long nBytes, bool *pbCut)
{
    std::string s;
    *pbCut = false;
    FILE *f = DevFopen((std::string(kLogDir) + "/" + strName).c_str(), "rb");
    if (!f)
        return s;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long n = ftell(f);
        if (n > nBytes) {
            fseek(f, n - nBytes, SEEK_SET);
            *pbCut = true;
        } else {
            fseek(f, 0, SEEK_SET);
        }
    }
    char buf[8192];
    size_t r;
    while ((r = fread(buf, 1, sizeof buf, f)) > 0 && (long)s.size() < nBytes + (long)sizeof buf)
        s.append(buf, r);
    fclose(f);
    if (*pbCut && s.find('\n') != std::string::npos)
        s.erase(0, s.find('\n') + 1);
    // Control bytes other than line ends and tabs show as '?'.
    for (char &c : s)
        if ((unsigned char)c < 0x20 && c != '\n' && c != '\t')
            c = c == '\r' ? c : '?';
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

} // namespace

int main()
{
    PageFields query;
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    if (!PageAuthorizeLevel(0, "Logs", "logs"))
        return 0;
    const std::vector<std::string> logs = Logs();
    const std::string strFile = PageValue(query, "file");
    bool bCut;
    if (!strFile.empty()) {
        if (std::find(logs.begin(), logs.end(), strFile) == logs.end()) {
            PageReply(404, "Not Found", "Result: FAILED\r\nNo such log.\r\n");
            return 0;
        }
        PageReplyAs(200, "OK", "text/plain; charset=utf-8", "", Tail(strFile, kFileTail, &bCut));
        return 0;
    }
    std::string s = "<section><p>Logs: ";
    for (const std::string &l : logs)
        s += "<a href=\"#log-" + PageEsc(l) + "\">" + PageEsc(l) + "</a> ";
    s += "</p></section>";
    for (const std::string &l : logs) {
        const std::string t = Tail(l, kTailBytes, &bCut);
        s += "<section id=\"log-" + PageEsc(l) + "\"><h2>" + PageEsc(l) + "</h2>" +
             (bCut ? "<small>The end of the log; <a href=\"/cgi-bin/logs?file=" + PageEsc(l) +
                         "\">more as text</a>.</small>"
                   : "") +
             "<pre class=\"log\">" + PageEsc(t) + "</pre></section>";
    }
    if (logs.empty())
        s += "<p>No logs.</p>";
    PageHtmlReply(200, "OK", "Logs", "logs", s);
    return 0;
}
