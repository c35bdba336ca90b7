// update: the firmware update page (a CGI program, level 0). POST
// /cgi-bin/update with the image (the raw body, or the file of a multipart
// form with an optional "md5" field; "?md5=" for a raw body) checks it (a
// readable tar archive, gzip-compressed or not, as the start script
// installs, and its MD5 digest when one is given), puts it into a new file
// of the FTP root (MAIN FtpRoot: flash, where the tool's uploads go too; the
// RAM disk does not live through the reboot that installs it) with the digest
// beside it ("<image>.md5", which the start script checks again at boot) and
// asks pusher to stage it
// (doupdate); pusher then reboots into the update. The answer says what was
// checked and what happened; a refused image is deleted.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "auth/md5.h"
#include "fwcheck.h"
#include "pagehtml.h"
#include "pagekit.h"
#include "sys/devpath.h"

namespace {

const size_t kMaxImage = 16 * 1024 * 1024; // the web server's limit for this page
const int kStageWaitMs = 10000;

void Answer(int nStatus, const char *pszStatus, bool bOk, const std::string &strText)
{
    if (!PageWantsHtml()) {
        PageReply(nStatus, pszStatus, std::string(bOk ? "Result: OK\r\n" : "Result: FAILED\r\n") + strText + "\r\n");
        return;
    }
    PageHtmlReply(nStatus, pszStatus, "Firmware update", "maint",
                  std::string("<p id=\"result\" class=\"") + (bOk ? "good" : "bad") + "\">" + PageEsc(strText) +
                      "</p><p><a href=\"/cgi-bin/maint\">Back</a></p>");
}

// MAIN FtpRoot without its trailing '/'; "" when it is no absolute path
// that stays where it names.
std::string FtpRootDir()
{
    std::string strRoot;
    if (!PageCfgGet(PageCfgText(), "MAIN", "FtpRoot", &strRoot) || strRoot.empty())
        strRoot = "/ftproot/";
    while (strRoot.size() > 1 && strRoot.back() == '/')
        strRoot.pop_back();
    if (strRoot[0] != '/' || strRoot == "/" || strRoot.find("/..") != std::string::npos ||
        strRoot.find_first_of("\r\n") != std::string::npos)
        return "";
    return strRoot;
}

bool Md5Ok(std::string *pMd5)
{
    std::string &s = *pMd5;
    for (char &c : s)
        c = (char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (s.empty())
        return true;
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!strchr("0123456789abcdef", c))
            return false;
    return true;
}

} // namespace

int main()
{
    PageFields query;
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    if (PageEnv("REQUEST_METHOD") != "POST") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nPOST the firmware image.\r\n");
        return 0;
    }
    // The account and the change rule before a byte of the body is read.
    if (!PageAuthorize(0))
        return 0;
    std::string strBody, strWhy, strImage;
    if (!PageReadBody(kMaxImage + 4096, &strBody, &strWhy)) {
        Answer(400, "Bad Request", false, strWhy == "Nothing was sent." ? "No image was sent." : strWhy);
        return 0;
    }
    PageFields parts;
    if (!PageFilePart(PageEnv("CONTENT_TYPE"), strBody, &strImage, &parts) || strImage.empty()) {
        Answer(400, "Bad Request", false, "No image was sent.");
        return 0;
    }
    strBody.clear();
    std::string strMd5 = PageValue(parts, "md5").empty() ? PageValue(query, "md5") : PageValue(parts, "md5");
    while (!strMd5.empty() && (strMd5.back() == ' ' || strMd5.back() == '\r' || strMd5.back() == '\n'))
        strMd5.pop_back();
    if (!Md5Ok(&strMd5)) {
        Answer(400, "Bad Request", false, "The MD5 digest given is not 32 hexadecimal digits; nothing was staged.");
        return 0;
    }
    char szMd5[moru::MD5_HEX_BYTES];
    MD5Gen(strImage.data(), strImage.size(), szMd5);
    if (!strMd5.empty() && strMd5 != szMd5) {
        Answer(400, "Bad Request", false,
               std::string("The image's MD5 digest is ") + szMd5 + ", not the one given; nothing was staged.");
        return 0;
    }
    FwImageInfo info;
    if (strImage.size() > kMaxImage) {
        Answer(400, "Bad Request", false, "The image is too large; nothing was staged.");
        return 0;
    }
    if (!FwImageCheck(strImage.data(), strImage.size(), &info, &strWhy)) {
        Answer(400, "Bad Request", false, "The image was refused: " + strWhy + "; nothing was staged.");
        return 0;
    }
    std::string strPath, strMd5Path;
    const std::string strDir = FtpRootDir();
    if (strDir.empty()) {
        Answer(500, "Internal Server Error", false, "MAIN FtpRoot is no absolute folder; nothing was staged.");
        return 0;
    }
    if (!PageSaveIn(strDir.c_str(), strImage, "upfw", info.bGzip ? ".tar.gz" : ".tar", &strPath)) {
        if (errno == ENOSPC)
            Answer(507, "Insufficient Storage", false, "No room for the image in " + strDir + "; nothing was staged.");
        else
            Answer(500, "Internal Server Error", false,
                   "The image cannot be written into " + strDir + " (" + strerror(errno) + "); nothing was staged.");
        return 0;
    }
    strImage.clear();
    // The digest beside the image: the start script checks it again at boot.
    strMd5Path = strPath + ".md5";
    if (FILE *f = DevFopen(strMd5Path.c_str(), "wx")) {
        const bool bOk = fprintf(f, "%s\n", szMd5) > 0;
        if (fclose(f) != 0 || !bOk)
            DevUnlink(strMd5Path.c_str());
    }
    const std::string strResult = PageAsk(false, "doupdate", strPath.c_str(), kStageWaitMs);
    if (strResult != "Result: OK") {
        DevUnlink(strPath.c_str());
        DevUnlink(strMd5Path.c_str());
        Answer(503, "Service Unavailable", false,
               "The image passed its check, but the capture program did not stage it; it was deleted.");
        return 0;
    }
    Answer(200, "OK", true,
           "The image (" + std::to_string(info.nFiles) + " files, MD5 " + szMd5 + ") was checked and staged as " +
               strPath + "; the device reboots now to install it.");
    return 0;
}
