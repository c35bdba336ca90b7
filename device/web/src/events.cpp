// events: the events page of the device web server (a CGI program, level 2):
// the alarms the capture program keeps ("getalarmlist": the last alarms of
// the past seconds, oldest first) with their number, kind, time and what
// raised them, and the alarm inputs and outputs with the levels their lines
// read now. An operator switches an output ("setiostate").
//
// SECURITY: reading is level 2; switching an output is level 1 and a POST
// with the page's token.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "hw/gpio.h"
#include "pagehtml.h"
#include "pagekit.h"

namespace {

// Applies to each request: a POST that switches an output makes two, the switch and then the alarm
// list.
const int kWaitMs = 5000;

// A key that is present but empty gets the default too, just like a missing one.
std::string Get(const std::string &strCfg, const char *s, const std::string &k, const char *def = "")
{
    std::string v;
    return PageCfgGet(strCfg, s, k, &v) && !v.empty() ? v : def;
}

// "%d,%d,%d" -> three numbers; false otherwise.
bool Three(const std::string &s, int *a, int *b, int *c)
{
    // Catches anything after the third number: "1,2,3" converts three items and passes, "1,2,3x"
    // converts four and is refused.
    char x;
    return sscanf(s.c_str(), "%d,%d,%d%c", a, b, c, &x) == 3;
}

// Text that is empty or holds anything but digits is returned unchanged. Otherwise the zone offset
// is added to the seconds and the sum is formatted as if it were UTC, so the process's own time
// zone plays no part: 0 with the default 480 adds 28800 seconds and gives 1970-01-01 08:00:00.
std::string When(const std::string &strCfg, const std::string &strTime)
{
    if (strTime.empty() || strTime.find_first_not_of("0123456789") != std::string::npos)
        return strTime;
    // The device's local time: UTC and MAIN Timezone (minutes east).
    const time_t t = (time_t)strtoll(strTime.c_str(), nullptr, 10) + atoi(Get(strCfg, "MAIN", "Timezone", "480").c_str()) * 60;
    struct tm tm;
    char sz[32];
    gmtime_r(&t, &tm);
    strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S", &tm);
    return sz;
}

// Asks for the list, cuts the reply into lines and gathers them into rows of four fields. Without
// a good answer the section says so, and the rest of the page still appears.
std::string Alarms(const std::string &strCfg)
{
    std::string strResult, strReply;
    std::string s = "<section><h2>Last alarms</h2>";
    if (!PageAskReply(true, "getalarmlist", nullptr, kWaitMs, &strResult, &strReply) || strResult != "Result: OK")
        return s + "<p class=\"bad\">The capture program does not answer.</p></section>";
    const std::string strList = PageReplyText(strReply);
    std::vector<std::vector<std::string>> rows;
    // Number, kind, time and cause, in the order of kNames; a field the reply leaves out stays
    // empty.
    std::vector<std::string> cur(4);
    bool bAny = false;
    size_t p = 0;
    // p becomes size() + 1 after a last line without a line feed, which ends the loop; an empty
    // line at the very end matches no name and does no harm.
    while (p <= strList.size()) {
        size_t e = strList.find('\n', p);
        std::string line = strList.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? strList.size() + 1 : e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        static const char *const kNames[] = {"ALARM: ", "Type: ", "Time: ", "Describe: "};
        for (int i = 0; i < 4; i++)
            if (line.compare(0, strlen(kNames[i]), kNames[i]) == 0) {
                // An "ALARM: " line starts a new record, so the one gathered so far is stored
                // first. bAny keeps the first such line from storing an empty row.
                if (i == 0 && bAny) {
                    rows.push_back(cur);
                    cur.assign(4, "");
                }
                cur[i] = line.substr(strlen(kNames[i]));
                bAny = true;
            }
    }
    // No further "ALARM: " line follows the last record, so it is stored here.
    if (bAny)
        rows.push_back(cur);
    if (rows.empty())
        return s + "<p id=\"no-alarms\">No alarm in the last seconds.</p></section>";
    s += "<table class=\"info\" id=\"alarms\"><tr><th>Number</th><th>Kind</th><th>Time</th><th>Raised by</th></tr>";
    // The list comes oldest first; walking it backwards puts the newest alarm on top.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::vector<std::string> &r = *it;
        const std::string strKind = r[1] == "md" ? "motion" : r[1] == "gpio" ? "input" : r[1];
        s += "<tr class=\"alarm\"><td>" + PageEsc(r[0]) + "</td><td>" + PageEsc(strKind) + "</td><td>" +
             PageEsc(When(strCfg, r[2])) + "</td><td>" + PageEsc(r[3]) + "</td></tr>";
    }
    return s + "</table><small>The device keeps an alarm for a few seconds after the next one.</small></section>";
}

std::string Lines(const std::string &strCfg)
{
    const int nIns = atoi(Get(strCfg, "ALARM", "NumGPIns", "0").c_str());
    const int nOuts = atoi(Get(strCfg, "ALARM", "NumGPOuts", "0").c_str());
    std::string s = "<section><h2>Inputs and outputs</h2>";
    if (nIns <= 0 && nOuts <= 0)
        return s + "<p>The device has no alarm inputs or outputs set up.</p></section>";
    // Opened once for both loops and closed only if that worked. If it fails, the rows still show
    // the configured lines, with "not readable" as their level.
    const bool bOpen = GpioOpen() == 0;
    auto Level = [bOpen](int g, int b) -> std::string {
        int v = 0;
        if (!bOpen || GpioGetBit(g, b, &v) != 0)
            return "not readable";
        return v ? "high (1)" : "low (0)";
    };
    s += "<table class=\"info\" id=\"lines\"><tr><th>Line</th><th>Level now</th><th>Alarm or on level</th><th></th></tr>";
    // At most four lines are shown, whatever the configured count. The element ids count from 0 as
    // the keys do, the visible names from 1.
    for (int i = 0; i < nIns && i < 4; i++) {
        int g, b, l;
        // An entry that is not three numbers is skipped, and the others keep their numbers.
        if (!Three(Get(strCfg, "ALARM", "GPIn" + std::to_string(i)), &g, &b, &l))
            continue;
        s += "<tr id=\"in-" + std::to_string(i) + "\"><td>Input " + std::to_string(i + 1) + " (" + std::to_string(g) +
             "," + std::to_string(b) + ")</td><td class=\"level\">" + Level(g, b) + "</td><td>" + std::to_string(l) +
             "</td><td></td></tr>";
    }
    for (int i = 0; i < nOuts && i < 4; i++) {
        int g, b, l;
        if (!Three(Get(strCfg, "ALARM", "GPOut" + std::to_string(i)), &g, &b, &l))
            continue;
        const std::string n = std::to_string(i);
        s += "<tr id=\"out-" + n + "\"><td>Output " + std::to_string(i + 1) + " (" + std::to_string(g) + "," +
             std::to_string(b) + ")</td><td class=\"level\">" + Level(g, b) + "</td><td>" + std::to_string(l) + "</td><td>";
        // Viewers without the right to switch get no buttons; main checks the level again when a
        // form arrives.
        if (PageLevel() <= 1) {
            // The third number of the entry is the level that means on, so off is its opposite:
            // with 0 the On button sends 0 and Off sends 1.
            const int nOff = l == 0 ? 1 : 0;
            s += "<form method=\"post\" action=\"/cgi-bin/events\" class=\"inline\">" + PageTokenField() +
                 "<input type=\"hidden\" name=\"out\" value=\"" + n + "\"><button type=\"submit\" name=\"level\" value=\"" +
                 std::to_string(l) + "\" id=\"out-on-" + n + "\">On</button> <button type=\"submit\" name=\"level\" "
                 "value=\"" + std::to_string(nOff) + "\" id=\"out-off-" + n + "\">Off</button></form>";
        }
        s += "</td></tr>";
    }
    if (bOpen)
        GpioClose();
    return s + "</table></section>";
}

} // namespace

// Both methods need a level 2 login first. A POST then passes the stricter checks and switches its
// output before the page is built, so the page that answers it is the same one a GET shows, with a
// result line on top.
int main()
{
    if (!PageInit())
        return 1;
    const bool bPost = PageEnv("REQUEST_METHOD") == "POST";
    if (!PageAuthorizeLevel(2, "Events", "events"))
        return 0;
    const std::string strCfg = PageCfgText();
    std::string strResult;
    int nStatus = 200;
    if (bPost) {
        std::string strBody, strWhy;
        PageFields form;
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\nNo command.\r\n");
            return 0;
        }
        // The login above only asked for level 2; switching needs level 1 or lower. The token is
        // checked after that, and it comes from the form, which is why the body is read first.
        if (PageLevel() > 1) {
            PageRefuseLevel(1, "Events", "events");
            return 0;
        }
        if (!PageChangeAllowed(PageValue(form, "token"), &strWhy)) {
            PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
            return 0;
        }
        const std::string o = PageValue(form, "out"), l = PageValue(form, "level");
        int g, b, a;
        // The order matters: out must be one of four exact strings before it is turned into a
        // number or joined to the key name, and it must lie below the configured count. The
        // entry's own on level is parsed into a but not used further.
        if ((o != "0" && o != "1" && o != "2" && o != "3") || (l != "0" && l != "1") ||
            atoi(o.c_str()) >= atoi(Get(strCfg, "ALARM", "NumGPOuts", "0").c_str()) ||
            !Three(Get(strCfg, "ALARM", "GPOut" + o), &g, &b, &a)) {
            nStatus = 400;
            strResult = "No such output.";
        } else {
            // The group and bit come from the configuration and only the level from the form:
            // GPOut1=2,5,1 with out=1 and level=0 sends "2,5,0".
            const std::string p = std::to_string(g) + "," + std::to_string(b) + "," + l;
            const bool bOk = PageAsk(false, "setiostate", p.c_str(), kWaitMs) == "Result: OK";
            nStatus = bOk ? 200 : 503;
            strResult = bOk ? "Output " + std::to_string(atoi(o.c_str()) + 1) + " set to " + l + "."
                            : "The capture program did not set the output.";
        }
        strResult = std::string("<p id=\"result\" class=\"") + (nStatus == 200 ? "good" : "bad") + "\">" +
                    PageEsc(strResult) + "</p>";
    }
    // strResult is empty for a GET. The line levels are read here, after a switch, so the table
    // shows what the lines read afterwards, also when the switch failed.
    PageHtmlReply(nStatus, nStatus == 200 ? "OK" : "Not done", "Events", "events",
                  strResult + Alarms(strCfg) + Lines(strCfg));
    return 0;
}
