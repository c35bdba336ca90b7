// status: the landing page of the device web server (a CGI program, level
// 2): the device's name, model and firmware (as the search answer and ONVIF
// GetDeviceInformation give them), MAC and addresses, its clock (pusher's
// answer to getcamtime) and uptime, each program with its codec, size, rate
// and RTSP URL, recording and free storage, and a live picture that the
// page's script reloads about every second (/cgi-bin/snapshot).
#include <ctype.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <string>

#include "pagegroups.h"
#include "pagehtml.h"
#include "pagekit.h"
#include "sys/devpath.h"

namespace {

// The default counts only when PageCfgGet finds no value: a key it finds empty comes back as "",
// not as def. GetInt differs, taking def for an empty value too.
std::string Get(const std::string &strCfg, const std::string &s, const char *k, const char *def = "")
{
    std::string v;
    return PageCfgGet(strCfg, s, k, &v) ? v : def;
}

// Text that is present but does not start with a number gives 0 through atoi, not def.
int GetInt(const std::string &strCfg, const std::string &s, const char *k, int def)
{
    std::string v;
    return PageCfgGet(strCfg, s, k, &v) && !v.empty() ? atoi(v.c_str()) : def;
}

// Only the value is escaped here. The name and the id go into the markup as they are, so a caller
// must pass literals or escape them first, as the storage row does.
std::string Row(const std::string &strName, const std::string &strValue, const char *pszId = nullptr)
{
    return std::string("<tr><th>") + strName + "</th><td" + (pszId ? std::string(" id=\"") + pszId + "\"" : "") + ">" +
           PageEsc(strValue) + "</td></tr>";
}

std::string Uptime()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return "unknown";
    // Each unit is the whole count reduced by the next larger one: 93784 s gives 1 day, 26 % 24 =
    // 2 hours and 1563 % 60 = 3 minutes, shown as "1 d 2 h 3 min". The day part is left out while
    // it is 0.
    const long d = si.uptime / 86400, h = si.uptime / 3600 % 24, m = si.uptime / 60 % 60;
    return (d ? std::to_string(d) + " d " : "") + std::to_string(h) + " h " + std::to_string(m) + " min";
}

// The host the browser used, without a port: the RTSP URLs are for it.
std::string BrowserHost()
{
    // A bracketed IPv6 host has colons of its own, so it is cut after the ']' and not at the first
    // ':': "[::1]:8080" gives "[::1]".
    std::string h = PageEnv("HTTP_HOST");
    if (!h.empty() && h[0] == '[')
        return h.substr(0, h.find(']') + 1);
    h = h.substr(0, h.find(':'));
    // The Host header is whatever the client sent. One character outside letters, digits, '.' and
    // '-' drops the whole name for the server's own address.
    for (char c : h)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-')
            return PageEnv("SERVER_ADDR");
    return h.empty() ? PageEnv("SERVER_ADDR") : h;
}

std::string Free(const std::string &strPath)
{
    struct statvfs st;
    if (DevStatvfs(strPath.c_str(), &st) != 0)
        return "not reachable";
    // The cast makes the product 64 bits wide where unsigned long has 32; without it 4 GB or more
    // free would wrap. 262144 blocks of 4096 bytes give 1024 MB, and a part of a MB is dropped.
    const unsigned long long n = (unsigned long long)st.f_bavail * st.f_frsize / (1024 * 1024);
    return std::to_string(n) + " MB free";
}

} // namespace

int main()
{
    if (!PageInit())
        return 1;
    if (!PageAuthorizeAs(2, false, ""))
        return 0;
    const std::string c = PageCfgText();
    std::string strTime, strReply;
    // strTime first receives the result line and is then replaced either by the reply's text or by
    // the message below, so the raw result line never reaches the page.
    if (PageAskReply(true, "getcamtime", nullptr, 3000, &strTime, &strReply) && strTime == "Result: OK")
        strTime = PageReplyText(strReply);
    else
        strTime = "the capture program does not answer";
    const std::string strName = Get(c, "NETWORK", "HostName");
    std::string s = "<section class=\"live\"><img id=\"live\" src=\"/cgi-bin/snapshot\" alt=\"live picture\" "
                    "width=\"352\" height=\"288\"></section><section><table class=\"info\">";
    s += Row("Name", strName, "device-name");
    s += Row("Manufacturer", Get(c, "MAIN", "Vendor"));
    s += Row("Model", Get(c, "MAIN", "Model"));
    s += Row("Firmware", Get(c, "MAIN", "Version"));
    s += Row("Hardware", Get(c, "MAIN", "HardwareId"));
    s += Row("MAC address", Get(c, "NETWORK", "MacAddr"));
    // Under DHCP the stored address need not be the one in use, so it is not shown; the next row
    // gives the address this request came in on.
    s += Row("Address", GetInt(c, "NETWORK", "AutoFetchIp", 0) ? "by DHCP"
                                                               : Get(c, "NETWORK", "IpAddr") + " / " +
                                                                     Get(c, "NETWORK", "Netmask") + ", gateway " +
                                                                     Get(c, "NETWORK", "Gateway"));
    s += Row("Reached at", PageEnv("SERVER_ADDR"));
    s += Row("Device time", strTime, "device-time");
    s += Row("Up", Uptime());
    s += "</table></section><section><h2>Programs</h2><table class=\"progs\"><tr><th>Program</th><th>Video</th>"
         "<th>Sound</th><th>RTSP URL</th></tr>";
    const int nProgs = GetInt(c, "MAIN", "NumProgChns", 0);
    const std::string strHost = BrowserHost(), strPort = Get(c, "SERVER", "ListenPort", "554");
    // At most four programs are listed, whatever NumProgChns says; without that key there are
    // none.
    for (int n = 0; n < nProgs && n < 4; n++) {
        const std::string p = "PROG_CHN" + std::to_string(n);
        // A program names its encoders and input by number: VeCfg=1 leads to section VE_CFG1, and
        // a missing key to number 0.
        const std::string ve = "VE_CFG" + Get(c, p, "VeCfg", "0"), ae = "AE_CFG" + Get(c, p, "AeCfg", "0");
        const std::string vi = "VI_CHN_CFG" + Get(c, p, "ViChnCfg", "0");
        int w = 0, h = 0;
        std::string strSize = Get(c, ve, "Resolution");
        // When no size can be worked out, strSize keeps the configured text.
        if (PageResolutionSize(GetInt(c, vi, "SensorType", 0), GetInt(c, vi, "InputNorm", 0), strSize, &w, &h))
            strSize = std::to_string(w) + "x" + std::to_string(h);
        const std::string strVideo = Get(c, ve, "VideoEncFormat") + " " + strSize + ", " + Get(c, ve, "FPS") +
                                     " pictures/s, " + Get(c, ve, "Bitrate") + " kbit/s";
        const std::string strSound = GetInt(c, p, "AiEnable", 0) ? Get(c, ae, "AudioEncFormat") : "off";
        // A TargetURL means the program sends its stream there; only without one is a URL for
        // fetching it built from the browser's host.
        std::string strUrl = Get(c, p, "TargetURL");
        if (strUrl.empty())
            strUrl = "rtsp://" + strHost + ":" + strPort + "/" + PageStreamName(c, n);
        else
            strUrl = "pushed to " + strUrl;
        s += "<tr><td>" + PageEsc(Get(c, p, "NickName")) + (GetInt(c, p, "ProgEnable", 0) ? "" : " (off)") +
             "</td><td>" + PageEsc(strVideo) + "</td><td>" + PageEsc(strSound) + "</td><td><code class=\"url\">" +
             PageEsc(strUrl) + "</code></td></tr>";
    }
    s += "</table></section><section><h2>Recording</h2><table class=\"info\">";
    // Schedules of programs that are switched off are counted too.
    int nSched = 0;
    for (int n = 0; n < nProgs && n < 4; n++)
        nSched += GetInt(c, "PROG_CHN" + std::to_string(n), "RecScheduleCount", 0);
    s += Row("Recording", GetInt(c, "STORAGE", "RecordEnable", 0)
                              ? "on, " + std::to_string(nSched) + " schedule" + (nSched == 1 ? "" : "s")
                              : "off");
    const std::string strRec = Get(c, "STORAGE", "RecordPath", "/record");
    // The path is escaped for the heading because Row does not do that, while Free needs the raw
    // path to find the folder.
    s += Row("Storage " + PageEsc(strRec), Free(strRec));
    s += "</table></section>";
    PageHtmlReply(200, "OK", strName.empty() ? "Device" : strName, "status", s);
    return 0;
}
