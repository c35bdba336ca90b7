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
#include <string>

#include "pagehtml.h"
#include "pagekit.h"

int main()
{
    if (!PageInit())
        return 1;
    PageFields query;
    if (!PageQuery(&query)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nA parameter holds a line break.\r\n");
        return 0;
    }
    bool bAuto = true;
    for (const auto &kv : query)
        if (kv.first == "restart")
            bAuto = kv.second != "0";
    if (PageEnv("REQUEST_METHOD") != "POST") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nPOST the changes file.\r\n");
        return 0;
    }
    if (!PageAuthorize(0))
        return 0;
    std::string strBody, strWhy, strFile;
    if (!PageReadBody(PAGE_FORM_MAX + 4096, &strBody, &strWhy) ||
        !PageFilePart(PageEnv("CONTENT_TYPE"), strBody, &strFile) || strFile.empty()) {
        PageReply(400, "Bad Request",
                  "Result: FAILED\r\n" +
                      std::string(strWhy == "The request is too large." ? "The file is too large." : "No file was sent.") +
                      "\r\n");
        return 0;
    }
    if (strFile.size() > PAGE_FORM_MAX) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nThe file is too large.\r\n");
        return 0;
    }
    PageMergeReport rep;
    PageMerge(strFile, bAuto, &rep);
    const std::string strText = PageReportText(rep);
    const bool bTaken = rep.bAnswered && rep.bMerged && !rep.merged.empty();
    const int nStatus = rep.bNoRoom ? 507 : rep.nSaveErrno ? 500 : !rep.bAnswered || !rep.bMerged ? 503 : (bTaken ? 200 : 422);
    PageReply(nStatus,
              nStatus == 200   ? "OK"
              : nStatus == 422 ? "Unprocessable Entity"
              : nStatus == 507 ? "Insufficient Storage"
              : nStatus == 500 ? "Internal Server Error"
                               : "Service Unavailable",
              strText);
    return 0;
}
