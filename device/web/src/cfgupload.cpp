// cfgupload: the configuration upload page (a CGI program, level 0).
// POST /cgi-bin/cfgupload[?restart=0] with a changes file (the raw body or
// the first file of a multipart form) puts it into a new file of the
// temporary directory and hands it to pusher: cfgauto merges it and makes
// the restarts its keys ask for, cfgfile (restart=0) only merges. pusher
// deletes the file; when the handover fails this page does.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "devpath.h"
#include "pagekit.h"

namespace {

const size_t kMaxCfg = 64 * 1024;
const int kMergeWaitMs = 10000; // the merge writes radazed.cfg and may restart programs

} // namespace

int main()
{
    if (!PageInit())
        return 1;
    std::vector<std::pair<std::string, std::string>> query;
    if (!PageQuery(&query)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nA parameter holds a line break.\r\n");
        return 0;
    }
    bool bAuto = true;
    for (const auto &kv : query)
        if (kv.first == "restart")
            bAuto = kv.second != "0";
    if (!PageAuthorize(0))
        return 0;
    const char *pszMethod = getenv("REQUEST_METHOD");
    if (!pszMethod || std::string(pszMethod) != "POST") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nPOST the changes file.\r\n");
        return 0;
    }
    std::string strPath, strWhy;
    if (!PageUpload(kMaxCfg, "upcfg", ".cfg", &strPath, &strWhy)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\n" + strWhy + "\r\n");
        return 0;
    }
    const std::string strResult = PageAsk(false, bAuto ? "cfgauto" : "cfgfile", strPath.c_str(), kMergeWaitMs);
    if (strResult != "Result: OK") {
        DevUnlink(strPath.c_str()); // pusher took nothing; gone already when it did
        PageReply(503, "Service Unavailable", "Result: FAILED\r\nThe configuration was not merged.\r\n");
        return 0;
    }
    PageReply(200, "OK", strResult + "\r\n");
    return 0;
}
