// camctl: the camera-control page of the device web server (a CGI program).
// GET /cgi-bin/camctl?action=NAME[&param=VALUE] or ?info=TYPE, repeatable up
// to 20 times, sends each as a CAMCONTROL or GETCAMINFO text through pusher's
// queue and shows each reply's "Result:" line and the text that follows it.
//
// SECURITY: HTTP Digest with the level each action needs (pagekit; the
// levels and the name rule are libmoru's action table, camaction.h). A
// parameter holding CR or LF is refused before anything is sent. Actions
// that name a file (cfgfile, cfgauto, doupdate) are refused here: the
// upload pages make that file themselves, so no path comes from the client.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/camaction.h"
#include "net/cgimsg.h"
#include "net/cgiqueue.h"
#include "pagekit.h"

namespace {

const int kMaxTexts = CGI_QUEUE_MAX_REQUESTS;
const int kReplyWaitMs = 5000;

int LevelOf(const std::string &strKind, const std::string &strName)
{
    return strKind == "info" ? 2 : CamActionLevel(strName.c_str());
}

bool NamesAFile(const std::string &strName)
{
    const CamActionDef *pDef = CamActionFind(strName.c_str());
    return pDef && pDef->bNamesFile;
}

} // namespace

int main()
{
    if (!PageInit())
        return 1;
    struct Item {
        std::string strKind, strName, strParam;
    };
    std::vector<std::pair<std::string, std::string>> query;
    if (!PageQuery(&query)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nA parameter holds a line break.\r\n");
        return 0;
    }
    std::vector<Item> items;
    for (const auto &kv : query) {
        // pusher gets the action table's spelling of the name checked here.
        const CamActionDef *pDef = kv.first == "action" ? CamActionFind(kv.second.c_str()) : nullptr;
        if (kv.first == "action" || kv.first == "info")
            items.push_back({kv.first, pDef ? pDef->pszName : kv.second, ""});
        else if (kv.first == "param" && !items.empty())
            items.back().strParam = kv.second;
    }
    if (items.empty() || (int)items.size() > kMaxTexts) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nGive 1 to 20 action= or info= items.\r\n");
        return 0;
    }
    int nNeed = 2;
    for (const Item &it : items) {
        if (it.strKind == "action" && NamesAFile(it.strName)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\n" + it.strName +
                                              " takes no path here: use /cgi-bin/cfgupload or /cgi-bin/update.\r\n");
            return 0;
        }
        nNeed = std::min(nNeed, LevelOf(it.strKind, it.strName));
    }
    if (!PageAuthorize(nNeed))
        return 0;
    if (CgiQueueOpen() < 0) {
        PageReply(503, "Service Unavailable", "Result: FAILED\r\npusher is not running.\r\n");
        return 0;
    }
    std::string body;
    for (const Item &it : items) {
        std::string strResult, strReply;
        PageAskReply(it.strKind == "info", it.strName.c_str(), it.strParam.empty() ? nullptr : it.strParam.c_str(),
                     kReplyWaitMs, &strResult, &strReply);
        // What pusher's command answered (the camera's time, the alarm list) follows its Result.
        const std::string strText = PageReplyText(strReply);
        body += it.strName + ": " + strResult + "\r\n" + (strText.empty() ? "" : strText + "\r\n");
    }
    CgiQueueClose();
    PageReply(200, "OK", body);
    return 0;
}
