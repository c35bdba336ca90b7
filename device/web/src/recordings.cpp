// recordings: the recordings page of the device web server (a CGI program).
// Lists the recording root (STORAGE RecordPath, laid out as
// <stream>/YYYYMMDD/<kind>HHMMSS.rvf) by program and day: each file with its
// start, length, size, kind (S schedule, A alarm, M manual), the RTSP URL of
// its file program and a download; the super user deletes files. An
// operator starts and stops a program's manual recording, which rivo.exe
// makes on a viewer's RECORDEX.
//
// GET ?stream=S&day=D        the list (level 2)
// GET ?get=S/D/F             the file itself (level 2)
// POST do=delete&file=S/D/F  (level 0); do=start|stop&stream=S (level 1)
//
// SECURITY: names from the request are checked against what they may be
// (stream [A-Za-z0-9._-], day eight digits, file a name ending in .rvf), and
// the file's real path must lie inside the recording root.
#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pagegroups.h"
#include "pagehtml.h"
#include "pagekit.h"
#include "pagertsp.h"
#include "recording/rvfreader.h"
#include "sys/devpath.h"

namespace {

// An empty value counts as missing and takes the default too.
std::string Get(const std::string &strCfg, const char *s, const char *k, const char *def = "")
{
    std::string v;
    return PageCfgGet(strCfg, s, k, &v) && !v.empty() ? v : def;
}

// "/record//" becomes "/record", so that joining with "/" gives clean paths; a lone "/" is kept.
std::string Root(const std::string &strCfg)
{
    std::string r = Get(strCfg, "STORAGE", "RecordPath", "/record");
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

// Accepts one path component: a slash is not in the allowed set, and ".." is refused anywhere,
// even in "a..b". The cast is needed because isalnum is undefined for negative values.
bool NameOk(const std::string &s)
{
    if (s.empty() || s.size() > 64 || s == "." || s == ".." || s.find("..") != std::string::npos)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Tests the form and not the calendar, so "20241399" passes.
bool DayOk(const std::string &s)
{
    return s.size() == 8 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The length test refuses a bare ".rvf", so a name has at least one character before the ending.
bool FileOk(const std::string &s)
{
    return NameOk(s) && s.size() > 4 && s.compare(s.size() - 4, 4, ".rvf") == 0;
}

// "S/D/F" split and checked; the file's device path inside the root.
bool Split(const std::string &strCfg, const std::string &strRel, std::string *pStream, std::string *pDay,
           std::string *pFile, std::string *pPath)
{
    // In "ch1-s1/20240131/S101500.rvf" a and b are the two slashes. Without a first slash b is
    // npos as well. A third slash would land in the file part, where NameOk refuses it.
    const size_t a = strRel.find('/'), b = a == std::string::npos ? a : strRel.find('/', a + 1);
    if (b == std::string::npos)
        return false;
    *pStream = strRel.substr(0, a);
    *pDay = strRel.substr(a + 1, b - a - 1);
    *pFile = strRel.substr(b + 1);
    // The parts are written before they are checked, so callers may use them only after a true
    // return.
    if (!NameOk(*pStream) || !DayOk(*pDay) || !FileOk(*pFile))
        return false;
    const std::string strRoot = Root(strCfg);
    *pPath = strRoot + "/" + strRel;
    // SECURITY: no link leads out of the root.
    char szReal[PATH_MAX], szRoot[PATH_MAX];
    // The root is resolved as well, since it may itself be reached through a link. Resolving needs
    // an existing path, so a recording that is gone fails here.
    if (!DevRealpath(pPath->c_str(), szReal) || !DevRealpath(strRoot.c_str(), szRoot))
        return false;
    const std::string r = szRoot;
    // The slash belongs to the comparison: with root "/record" the real path must begin with
    // "/record/", so "/record2/x" does not pass.
    return std::string(szReal).compare(0, r.size() + 1, r + "/") == 0;
}

// The filter also drops "." and "..". A directory that cannot be opened gives an empty list, which
// the page shows as no recordings.
std::vector<std::string> List(const std::string &strDir, bool (*pfnOk)(const std::string &))
{
    std::vector<std::string> v;
    if (DIR *d = DevOpendir(strDir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (pfnOk(e->d_name))
                v.push_back(e->d_name);
        closedir(d);
    }
    // readdir has no set order. Sorted day names run from oldest to newest; file names sort by
    // their kind letter first and by time within it.
    std::sort(v.begin(), v.end());
    return v;
}

// An unknown letter is shown as it is, so the caller must still escape the result.
std::string Kind(char c)
{
    switch (c) {
    case 'S': return "S (schedule)";
    case 'A': return "A (alarm)";
    case 'M': return "M (manual)";
    default: return std::string(1, c);
    }
}

// Megabytes get one decimal, cut and not rounded: 1572864 bytes leave a rest of 524288, times 10
// over 1048576 is 5, so "1.5 MB". Kilobytes round up, so a single byte shows as 1 KB.
std::string Size(long long n)
{
    if (n >= 1024 * 1024)
        return std::to_string(n / (1024 * 1024)) + "." + std::to_string(n % (1024 * 1024) * 10 / (1024 * 1024)) + " MB";
    return std::to_string((n + 1023) / 1024) + " KB";
}

// Rounds to the nearest second: 90499 ms is 90 s, "1:30". Minutes are not turned into hours, so
// one hour reads "60:00".
std::string Length(uint32_t uMs)
{
    const uint32_t s = (uMs + 500) / 1000;
    return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
}

// The host the browser used, without a port: the RTSP URLs are for it.
std::string BrowserHost()
{
    std::string h = PageEnv("HTTP_HOST");
    // An IPv6 address keeps its brackets, as a URL needs them, and loses the port: "[::1]:8080"
    // gives "[::1]". It has to be handled before the cut at the first colon.
    if (!h.empty() && h[0] == '[')
        return h.substr(0, h.find(']') + 1);
    h = h.substr(0, h.find(':'));
    // The header comes from the client, so a host with other characters is replaced by the
    // server's own address.
    for (char c : h)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-')
            return PageEnv("SERVER_ADDR");
    return h.empty() ? PageEnv("SERVER_ADDR") : h;
}

// The text goes into an href attribute, hence "&amp;". The fragment is the id that Program gives
// its section, so the browser lands on the right program.
std::string Link(const std::string &strStream, const std::string &strDay)
{
    return "/cgi-bin/recordings?stream=" + strStream + "&amp;day=" + strDay + "#prog-" + strStream;
}

// Builds the section of program n: the recording buttons, the days and the files of one day. The
// wanted stream and day come from the query and serve only for comparison with what is on the
// disk.
std::string Program(const std::string &strCfg, int n, const std::string &strWantStream, const std::string &strWantDay)
{
    const std::string strStream = PageStreamName(strCfg, n), strRoot = Root(strCfg);
    const std::string t = PageTokenField();
    std::string s = "<section id=\"prog-" + PageEsc(strStream) + "\"><h2>" +
                    PageEsc(Get(strCfg, ("PROG_CHN" + std::to_string(n)).c_str(), "NickName")) + " (" +
                    PageEsc(strStream) + ")</h2>";
    // A lower level number means more rights. This just hides the buttons; main tests the level
    // again when the form arrives.
    if (PageLevel() <= 1)
        s += "<form method=\"post\" action=\"/cgi-bin/recordings\" class=\"inline\">" + t +
             "<input type=\"hidden\" name=\"stream\" value=\"" + PageEsc(strStream) +
             "\"><button type=\"submit\" name=\"do\" value=\"start\" id=\"rec-start-" + PageEsc(strStream) +
             "\">Start recording</button> <button type=\"submit\" name=\"do\" value=\"stop\" id=\"rec-stop-" +
             PageEsc(strStream) + "\">Stop recording</button></form>";
    const std::vector<std::string> days = List(strRoot + "/" + strStream, DayOk);
    if (days.empty())
        return s + "<p>No recordings.</p></section>";
    // The wanted day counts only for the stream it was asked for and only if its folder is listed;
    // otherwise the newest day is shown. days is not empty here, so back() is valid.
    const std::string strDay = strWantStream == strStream && std::count(days.begin(), days.end(), strWantDay)
                                   ? strWantDay
                                   : days.back();
    s += "<p class=\"days\">Days: ";
    // Walks the sorted list backwards to put the newest day first.
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        const std::string d = it->substr(0, 4) + "-" + it->substr(4, 2) + "-" + it->substr(6, 2);
        s += *it == strDay ? "<strong>" + d + "</strong> " : "<a href=\"" + Link(strStream, *it) + "\">" + d + "</a> ";
    }
    s += "</p><table class=\"recs\"><tr><th>File</th><th>Start</th><th>Length</th><th>Size</th><th>Kind</th>"
         "<th>RTSP URL</th><th></th></tr>";
    const std::string strPort = Get(strCfg, "SERVER", "ListenPort", "554"), strHost = BrowserHost();
    const std::vector<std::string> files = List(strRoot + "/" + strStream + "/" + strDay, FileOk);
    // Backwards over names sorted by letter and then time: S files come before M and A files, with
    // the newest first within each kind.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const std::string &f = *it;
        const std::string strRel = strStream + "/" + strDay + "/" + f, strPath = strRoot + "/" + strRel;
        struct stat st;
        // Skips a file that vanished after the listing, and a directory whose name ends in .rvf.
        if (DevStat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // This text stays when the reader cannot open the file or reports no duration.
        std::string strLen = "being written";
        if (RVFReader *r = RVFReaderCreate(strPath.c_str(), 0)) {
            if (RVFReaderGetDuration(r) > 0)
                strLen = Length(RVFReaderGetDuration(r));
            RVFReaderClose(r);
        }
        std::string strStart = strDay.substr(0, 4) + "-" + strDay.substr(4, 2) + "-" + strDay.substr(6, 2);
        // "S101500.rvf" is 11 characters: the letter, six digits and the ending. The first
        // non-digit after the letter is at index 7, so the digits are complete and read 10:15:00.
        // For other names only the day is shown.
        if (f.size() >= 11 && f.find_first_not_of("0123456789", 1) >= 7)
            strStart += " " + f.substr(1, 2) + ":" + f.substr(3, 2) + ":" + f.substr(5, 2);
        const std::string strUrl = "rtsp://" + strHost + ":" + strPort + "/" + strRel;
        // The download name joins stream, day and file, because a file name alone can occur on
        // several days.
        s += "<tr class=\"rec\"><td>" + PageEsc(f) + "</td><td>" + PageEsc(strStart) + "</td><td>" + PageEsc(strLen) +
             "</td><td>" + Size((long long)st.st_size) + "</td><td>" + PageEsc(Kind(f[0])) +
             "</td><td><code class=\"url\">" + PageEsc(strUrl) + "</code></td><td><a href=\"/cgi-bin/recordings?get=" +
             PageEsc(strRel) + "\" download=\"" + PageEsc(strStream + "-" + strDay + "-" + f) + "\">Download</a>";
        // As with the recording buttons, main checks level 0 again before it deletes.
        if (PageLevel() == 0)
            s += " <form method=\"post\" action=\"/cgi-bin/recordings\" class=\"inline confirm\" data-confirm=\"Delete " +
                 PageEsc(f) + " of " + PageEsc(strDay) + "?\">" + t +
                 "<input type=\"hidden\" name=\"file\" value=\"" + PageEsc(strRel) +
                 "\"><button type=\"submit\" name=\"do\" value=\"delete\">Delete</button></form>";
        s += "</td></tr>";
    }
    s += "</table>";
    // The list and the downloads do not depend on this setting, so it only adds a note.
    if (Get(strCfg, "SERVER", "EnableFilePrg", "0") != "1")
        s += "<small>The streaming server plays recordings only with its file programs on (an administrator's "
             "setting).</small>";
    return s + "</section>";
}

} // namespace

// Answers in one of three ways: a file for "get", a short error text for an unusable or forbidden
// POST, or the page, with the result of a command above the programs.
int main()
{
    PageFields query;
    // A result of 0 or more is the exit code and ends the program; a negative one means go on.
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    const bool bPost = PageEnv("REQUEST_METHOD") == "POST";
    if (!PageAuthorizeLevel(2, "Recordings", "recordings"))
        return 0;
    std::string strCfg = PageCfgText();
    std::string strResult;
    int nStatus = 200;
    const std::string strGet = PageValue(query, "get");
    // Ends here, since the body is the file and no page may follow. A bad name and a file that
    // cannot be sent give the same 404. The parts in the header passed NameOk and DayOk, so they
    // hold no quote or line break.
    if (!bPost && !strGet.empty()) {
        std::string st, d, f, strPath;
        if (!Split(strCfg, strGet, &st, &d, &f, &strPath) ||
            !PageReplyFile(200, "OK", "application/octet-stream",
                           "Content-Disposition: attachment; filename=\"" + st + "-" + d + "-" + f + "\"\r\n", strPath))
            PageReply(404, "Not Found", "Result: FAILED\r\nNo such recording.\r\n");
        return 0;
    }
    if (bPost) {
        std::string strBody, strWhy;
        PageFields form;
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\nNo command.\r\n");
            return 0;
        }
        if (!PageChangeAllowed(PageValue(form, "token"), &strWhy)) {
            PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
            return 0;
        }
        const std::string strDo = PageValue(form, "do");
        if (strDo == "delete") {
            // The page is open to level 2, so each command tests its own level: 0 to delete, 1 to
            // record.
            if (PageLevel() > 0) {
                PageRefuseLevel(0, "Recordings", "recordings");
                return 0;
            }
            std::string st, d, f, strPath;
            // The same check as for a download, so a delete reaches no path that a download could
            // not.
            if (!Split(strCfg, PageValue(form, "file"), &st, &d, &f, &strPath))
                nStatus = 404, strResult = "No such recording.";
            else if (DevUnlink(strPath.c_str()) != 0)
                nStatus = 500, strResult = "The recording was not deleted.";
            else
                strResult = f + " of " + d + " was deleted.";
        } else if (strDo == "start" || strDo == "stop") {
            if (PageLevel() > 1) {
                PageRefuseLevel(1, "Recordings", "recordings");
                return 0;
            }
            const std::string strStream = PageValue(form, "stream");
            bool bKnown = false;
            // The stream must be the name of one of the four programs; NameOk then also refuses an
            // empty or malformed name that happened to match.
            for (int n = 0; n < 4; n++)
                bKnown = bKnown || PageStreamName(strCfg, n) == strStream;
            std::string strStatus;
            if (!bKnown || !NameOk(strStream)) {
                // The tests that need only the configuration come first, so a wrong name or
                // recording switched off never costs a connection to the streaming server.
                nStatus = 404, strResult = "No such program.";
            } else if (Get(strCfg, "STORAGE", "RecordEnable", "0") != "1") {
                nStatus = 409, strResult = "Recording is off (Recording page).";
            } else if (!PageRtspRecord(strCfg, PageUser(), strStream, strDo == "start", &strStatus, &strWhy)) {
                // No answer to RECORDEX was reached, and strWhy names the step that failed.
                nStatus = 503, strResult = "Not done: " + strWhy + ".";
            } else if (strStatus == "RTSP/1.0 200 OK") {
                strResult = strDo == "start" ? "Recording " + strStream + " now." : "The manual recording of " + strStream + " stopped.";
            } else {
                // The server answered but did not agree: cutting at the first space turns
                // "RTSP/1.0 403 Forbidden" into "403 Forbidden".
                nStatus = 503;
                strResult = "The streaming server answered: " + strStatus.substr(strStatus.find(' ') + 1) + ".";
            }
        } else {
            nStatus = 400, strResult = "No such command.";
        }
        // Escaped as a whole, because it can hold names from the request and text from the
        // streaming server.
        strResult = std::string("<p id=\"result\" class=\"") + (nStatus == 200 ? "good" : "bad") + "\">" +
                    PageEsc(strResult) + "</p>";
    }
    std::string s = strResult;
    std::string v;
    // Without NumProgChns the page has no program sections.
    const int nProgs = PageCfgGet(strCfg, "MAIN", "NumProgChns", &v) ? atoi(v.c_str()) : 0;
    // The limit of four matches the stream check for start and stop. The forms post to an address
    // without a query, so after a command each program shows its newest day.
    for (int n = 0; n < nProgs && n < 4; n++)
        s += Program(strCfg, n, PageValue(query, "stream"), PageValue(query, "day"));
    PageHtmlReply(nStatus, nStatus == 200 ? "OK" : "Not done", "Recordings", "recordings", s);
    return 0;
}
