// snapshot: the live picture of the status page (a CGI program, level 2).
// Asks pusher for a snapshot (snapfile) into a file of its own below STORAGE
// SnapPath (the folder pusher writes snapshots into; the subfolder keeps the
// alarm snapshots out of its count of old pictures), answers the JPEG and
// deletes the file.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pagekit.h"
#include "sys/devpath.h"

namespace {

const int kSnapWaitMs = 5000;
const size_t kMaxJpeg = 4 * 1024 * 1024;

} // namespace

int main()
{
    if (!PageInit())
        return 1;
    if (!PageAuthorizeAs(2, false, ""))
        return 0;
    std::string strDir;
    if (!PageCfgGet(PageCfgText(), "STORAGE", "SnapPath", &strDir) || strDir.empty())
        strDir = "/snapshot";
    while (strDir.size() > 1 && strDir.back() == '/')
        strDir.pop_back();
    // pusher writes only into a folder that exists.
    DevMkdir(strDir.c_str(), 0755);
    DevMkdir((strDir + "/live").c_str(), 0700);
    const std::string strPath = strDir + "/live/web-" + std::to_string(getpid()) + ".jpg";
    std::string strResult, strReply;
    PageAskReply(false, "snapfile", strPath.c_str(), kSnapWaitMs, &strResult, &strReply);
    std::string strJpeg;
    if (FILE *f = DevFopen(strPath.c_str(), "rb")) {
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && strJpeg.size() <= kMaxJpeg)
            strJpeg.append(buf, n);
        fclose(f);
    }
    DevUnlink(strPath.c_str());
    if (strResult != "Result: OK" || strJpeg.size() < 4 || strJpeg.size() > kMaxJpeg ||
        (unsigned char)strJpeg[0] != 0xFF || (unsigned char)strJpeg[1] != 0xD8) {
        PageReply(503, "Service Unavailable", "Result: FAILED\r\nNo picture.\r\n");
        return 0;
    }
    PageReplyAs(200, "OK", "image/jpeg", "", strJpeg);
    return 0;
}
