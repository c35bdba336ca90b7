// camctl: the camera-control page of the device web server (a CGI program).
// info=TYPE and action=NAME[&param=VALUE] items, up to 20 of them in the
// query and (POST) an application/x-www-form-urlencoded body, go one by one
// as a GETCAMINFO or CAMCONTROL text through pusher's queue; the answer shows
// each reply's "Result:" line and the text that follows it.
//
// SECURITY: HTTP Digest with the level each action needs (pagekit; the
// levels and the name rule are libmoru's action table, camaction.h). Every
// action is a change: a GET answers info items only, and an action must
// pass pagekit's change rule (a POST with the page's token, or a script's
// header). A parameter holding CR or LF is refused before anything is sent.
// Actions that name a file (cfgfile, cfgauto, doupdate) are refused here: the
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
    PageFields query, form;
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    struct Item {
        std::string strKind, strName, strParam;
    };
    // A POST may carry its items as a form (small: the web server buffered it).
    if (PageEnv("REQUEST_METHOD") == "POST" && !PageEnv("CONTENT_LENGTH").empty() && PageEnv("CONTENT_LENGTH") != "0" &&
        PageEnv("CONTENT_TYPE").compare(0, 33, "application/x-www-form-urlencoded") == 0) {
        std::string strBody, strWhy;
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\nThe form is too large or holds a line break.\r\n");
            return 0;
        }
        query.insert(query.end(), form.begin(), form.end());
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
        // A client's first try may come without its form (curl's Digest
        // sends a POST's body only once challenged): the login comes first.
        if (items.empty() && !PageAuthorizeAs(2, false, ""))
            return 0;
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
    std::string strToken = PageEnv("HTTP_X_PAGE_TOKEN");
    if (strToken.empty())
        strToken = PageValue(query, "token");
    if (!PageAuthorizeAs(nNeed, nNeed < 2, strToken))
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
