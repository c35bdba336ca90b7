// cfgupload: the configuration upload page (a CGI program, level 0).
// POST /cgi-bin/cfgupload[?restart=0] with a changes file (the raw body or
// the first file of a multipart form) hands it to pusher: cfgauto merges it
// and makes the restarts its keys ask for, cfgfile (restart=0) only merges.
// The answer says what happened, key by key: "Result: OK" when every key was
// taken, "PARTIAL" when some were refused (each with its reason) or are not
// keys the merge takes, "FAILED" when none was taken or pusher did not
// answer (then: which keys the configuration holds now; 503), or there was
// no room for the changes file (507), and the restart
// that follows ("Restart: ...") or that the merged keys need ("Needs: ...").
// Every key is counted ("Counts: ..."); secrets left empty keep the stored
// ones ("Kept"), so a downloaded configuration uploads again whole. A
// browser (the Maintenance page's form) gets the answer as a page.
#include <string>

#include "pagegroups.h"
#include "pagehtml.h"
#include "pagekit.h"

namespace {

const std::string &Label(const std::string &s, const std::string &k) { return PageKeyLabel(s, k); }

// The answer as text, or as a page with the menu for a browser (the
// Maintenance page's upload form).
void Answer(int nStatus, const char *pszStatus, const std::string &strText, const PageMergeReport *pReport)
{
    if (!PageWantsHtml()) {
        PageReply(nStatus, pszStatus, strText);
        return;
    }
    std::string strBody;
    if (pReport)
        strBody = PageReportHtml(*pReport, Label);
    else
        strBody = "<p class=\"bad\" id=\"result\">" + PageEsc(strText.substr(strText.find('\n') + 1)) + "</p>";
    PageHtmlReply(nStatus, pszStatus, "Configuration upload", "maint",
                  strBody + "<p><a href=\"/cgi-bin/maint\">Back to Maintenance</a></p>");
}

} // namespace

int main()
{
    PageFields query;
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    bool bAuto = true;
    for (const auto &kv : query)
        if (kv.first == "restart")
            bAuto = kv.second != "0";
    if (PageEnv("REQUEST_METHOD") != "POST") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nPOST the changes file.\r\n");
        return 0;
    }
    if (!PageAuthorizeLevel(0, "Configuration upload", "maint"))
        return 0;
    std::string strToken = PageEnv("HTTP_X_PAGE_TOKEN"), strWhy;
    if (strToken.empty())
        strToken = PageValue(query, "token");
    if (!PageChangeAllowed(strToken, &strWhy)) {
        Answer(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n", nullptr);
        return 0;
    }
    std::string strBody, strFile;
    if (!PageReadBody(PAGE_FORM_MAX + 4096, &strBody, &strWhy) ||
        !PageFilePart(PageEnv("CONTENT_TYPE"), strBody, &strFile) || strFile.empty()) {
        Answer(400, "Bad Request",
               "Result: FAILED\r\n" +
                   std::string(strWhy == "The request is too large." ? "The file is too large." : "No file was sent.") +
                   "\r\n",
               nullptr);
        return 0;
    }
    if (strFile.size() > PAGE_FORM_MAX) {
        Answer(400, "Bad Request", "Result: FAILED\r\nThe file is too large.\r\n", nullptr);
        return 0;
    }
    PageMergeReport rep;
    PageMerge(strFile, bAuto, &rep);
    const std::string strText = PageReportText(rep);
    // As the text's Result: something taken, or nothing to take.
    const bool bTaken = !rep.merged.empty() ||
                        (rep.refused.empty() && rep.ignored.empty() && (!rep.kept.empty() || !rep.unchanged.empty()));
    const int nStatus = rep.bNoRoom         ? 507
                        : rep.nSaveErrno    ? 500
                        : !rep.bAnswered || !rep.bMerged ? 503
                        : (bTaken ? 200 : 422);
    Answer(nStatus,
           nStatus == 200   ? "OK"
           : nStatus == 422 ? "Unprocessable Entity"
           : nStatus == 507 ? "Insufficient Storage"
           : nStatus == 500 ? "Internal Server Error"
                            : "Service Unavailable",
           strText, &rep);
    return 0;
}
