// cfgdownload: the configuration as a file (a CGI program, level 0): the
// text of radazed.cfg without the values the merge's schema marks secret
// (passwords, keys, the console's password hash): their keys stay, empty,
// and a comment line first says so. Uploaded again (cfgupload), empty
// secrets keep the device's own.
#include <string>

#include "config/cfgschema.h"
#include "pagehtml.h"
#include "pagekit.h"

int main()
{
    if (!PageInit())
        return 1;
    if (!PageAuthorizeLevel(0, "Configuration", "maint"))
        return 0;
    const std::string strCfg = PageCfgText();
    if (strCfg.empty()) {
        PageReply(503, "Service Unavailable", "Result: FAILED\r\nThe configuration cannot be read.\r\n");
        return 0;
    }
    // Uploaded again, the file changes no secret: empty ones keep the device's.
    std::string strOut = "; Passwords and keys are left out (empty): uploading this file keeps the device's own.\r\n",
                strSec;
    size_t p = 0;
    while (p < strCfg.size()) {
        size_t e = strCfg.find('\n', p);
        std::string l = strCfg.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
        p = e == std::string::npos ? strCfg.size() : e + 1;
        if (!l.empty() && l[0] == '[') {
            const size_t b = l.find(']');
            strSec = b == std::string::npos ? "" : l.substr(1, b - 1);
        } else if (l.find('=') != std::string::npos) {
            const std::string k = l.substr(0, l.find('='));
            const CfgKeyDef *pDef = CfgSchemaFind(strSec.c_str(), k.c_str());
            // SECURITY: a secret leaves the device as an empty value.
            if (pDef && (pDef->nFlags & CFG_F_SECRET))
                l = k + "=" + (l.back() == '\n' ? (l.size() > 1 && l[l.size() - 2] == '\r' ? "\r\n" : "\n") : "");
        }
        strOut += l;
    }
    PageReplyAs(200, "OK", "text/plain; charset=utf-8",
                "Content-Disposition: attachment; filename=\"radazed.cfg\"\r\n", strOut);
    return 0;
}
