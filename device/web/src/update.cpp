// update: the firmware update page (a CGI program, level 0). POST
// /cgi-bin/update with the image (the raw body or the first file of a
// multipart form) puts it into a new file of the temporary directory and
// asks pusher to stage it (doupdate); pusher then reboots into the update.
// When pusher refuses it, the file is deleted.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "devpath.h"
#include "pagekit.h"

namespace {

const size_t kMaxImage = 16 * 1024 * 1024; // the web server's limit for this page
const int kStageWaitMs = 10000;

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
    if (!PageAuthorize(0))
        return 0;
    const char *pszMethod = getenv("REQUEST_METHOD");
    if (!pszMethod || std::string(pszMethod) != "POST") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nPOST the firmware image.\r\n");
        return 0;
    }
    std::string strPath, strWhy;
    if (!PageUpload(kMaxImage, "upfw", ".bin", &strPath, &strWhy)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\n" + strWhy + "\r\n");
        return 0;
    }
    const std::string strResult = PageAsk(false, "doupdate", strPath.c_str(), kStageWaitMs);
    if (strResult != "Result: OK") {
        DevUnlink(strPath.c_str());
        PageReply(503, "Service Unavailable", "Result: FAILED\r\nThe image was not staged.\r\n");
        return 0;
    }
    PageReply(200, "OK", strResult + "\r\n");
    return 0;
}
