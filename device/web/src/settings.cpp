// settings: the settings pages of the device web server (a CGI program).
// GET /cgi-bin/settings?group=ID shows the group's form filled with the
// values radazed.cfg holds now (passwords never); POST with the form sends
// only the keys whose values changed, as one changes file, through pusher's
// merge (cfgauto), and shows what the merge took, what it refused and why,
// and whether a restart or reboot follows. The date and time group also
// sets the device clock from the browser's (synctime).
//
// SECURITY: the group's account level for reading and changing; a change
// follows the pages' rule for changes (pagekit); every device text is
// escaped.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pagegroups.h"
#include "pagehtml.h"
#include "pagekit.h"
#include "pagertsp.h"

namespace {

const int kClockWaitMs = 5000;

std::string Name(const PageField &f) { return f.strSection + "." + f.strKey; }

// The last value posted for a name (a check box sends a hidden 0, then 1 when ticked).
bool Posted(const PageFields &form, const std::string &strName, std::string *pValue)
{
    bool b = false;
    for (const auto &kv : form)
        if (kv.first == strName) {
            *pValue = kv.second;
            b = true;
        }
    return b;
}

// Every value posted for a name, in order.
std::vector<std::string> PostedAll(const PageFields &form, const std::string &strName)
{
    std::vector<std::string> v;
    for (const auto &kv : form)
        if (kv.first == strName)
            v.push_back(kv.second);
    return v;
}

const std::vector<std::pair<std::string, std::string>> kOsdPositions = {
    {"0", "top left"}, {"4", "top centre"}, {"1", "top right"},
    {"2", "bottom left"}, {"5", "bottom centre"}, {"3", "bottom right"}};

std::string Options(const std::vector<std::pair<std::string, std::string>> &opts, const std::string &v)
{
    std::string s;
    for (const auto &o : opts)
        s += "<option value=\"" + PageEsc(o.first) + "\"" + (o.first == v ? " selected" : "") + ">" +
             PageEsc(o.second) + "</option>";
    return s;
}

std::string Current(const std::string &strCfg, const PageField &f)
{
    std::string v;
    PageCfgGet(strCfg, f.strSection, f.strKey, &v);
    return v;
}

// A field the merge did not take: what was typed, and why.
struct Typed {
    std::string strValue, strWhy;
};
typedef std::map<std::string, Typed> TypedFields; // by field name

std::string FormHtml(const PageGroup &g, const std::vector<PageField> &fields, const std::string &strCfg,
                     const TypedFields &typed, bool bEditable)
{
    std::string s = "<form method=\"post\" action=\"/cgi-bin/settings?group=" + std::string(g.pszId) +
                    "\" class=\"settings\">" + PageTokenField() + "<fieldset>";
    if (!bEditable)
        s += "<p class=\"readonly\">Only " + std::string(g.nLevel == 0 ? "the super user" : "an operator") +
             " changes these settings.</p>";
    const std::string strOff = bEditable ? "" : " disabled";
    for (const PageField &f : fields) {
        const std::string n = PageEsc(Name(f));
        auto it = typed.find(Name(f));
        // A refused value stays in its field, to be put right.
        const bool bTyped = it != typed.end();
        const std::string v = bTyped && f.nKind != PAGE_F_PASSWORD ? it->second.strValue : Current(strCfg, f);
        const std::string strId = "f-" + n;
        const std::string strBad = bTyped ? " class=\"refused\" aria-invalid=\"true\"" : "";
        const std::string strWhy = bTyped ? "<small class=\"why\" id=\"why-" + n + "\">" + PageEsc(it->second.strWhy) +
                                                "</small>"
                                          : "";
        switch (f.nKind) {
        case PAGE_F_HEADING:
            s += "</fieldset><fieldset><legend>" + PageEsc(f.strLabel) + "</legend>";
            continue;
        case PAGE_F_CHECK:
            s += "<label class=\"check\"><input type=\"hidden\" name=\"" + n + "\" value=\"0\"" + strOff +
                 "><input type=\"checkbox\" id=\"" + strId + "\" name=\"" + n + "\" value=\"1\"" +
                 (v == "1" ? " checked" : "") + strBad + strOff + "> " + PageEsc(f.strLabel) + "</label>" + strWhy;
            continue;
        case PAGE_F_MASK: {
            // The empty value says the form carried the boxes (none ticked is 0).
            const unsigned long long nBits = bTyped ? 0 : strtoull(v.c_str(), nullptr, 10);
            s += "<div class=\"mask\" id=\"" + strId + "\" role=\"group\" aria-label=\"" + PageEsc(f.strLabel) +
                 "\"><input type=\"hidden\" name=\"" + n + "\" value=\"\"" + strOff + "><span>" +
                 PageEsc(f.strLabel) + ":</span>";
            for (const auto &o : f.options) {
                const unsigned long long b = strtoull(o.first.c_str(), nullptr, 10);
                s += "<label class=\"check\"><input type=\"checkbox\" id=\"" + strId + "-" + PageEsc(o.first) +
                     "\" name=\"" + n + "\" value=\"" + PageEsc(o.first) + "\"" + ((nBits & b) ? " checked" : "") +
                     strBad + strOff + "> " + PageEsc(o.second) + "</label>";
            }
            s += "</div>" + strWhy;
            continue;
        }
        case PAGE_F_OSD: {
            std::string k, pos, text;
            PageOsdParts(Current(strCfg, f), &k, &pos, &text);
            if (bTyped) {
                k = it->second.strValue.substr(0, it->second.strValue.find('\n'));
                const std::string r = it->second.strValue.substr(k.size() + (k.size() < it->second.strValue.size()));
                pos = r.substr(0, r.find('\n'));
                text = r.find('\n') == std::string::npos ? "" : r.substr(r.find('\n') + 1);
            }
            s += "<div class=\"osd\" id=\"" + strId + "\"><span>" + PageEsc(f.strLabel) + "</span>"
                 "<select name=\"" + n + ".kind\" aria-label=\"" + PageEsc(f.strLabel) + ": shows\"" + strBad + strOff +
                 ">" + Options({{"off", "nothing"}, {"time", "the time"}, {"text", "this text:"}}, k) +
                 "</select><input type=\"text\" name=\"" + n + ".text\" value=\"" + PageEsc(text) +
                 "\" maxlength=\"63\" aria-label=\"" + PageEsc(f.strLabel) + ": text\"" + strBad + strOff +
                 "><select name=\"" + n + ".pos\" aria-label=\"" + PageEsc(f.strLabel) + ": where\"" + strBad +
                 strOff + ">" + Options(kOsdPositions, pos) + "</select></div>" + strWhy;
            continue;
        }
        default: break;
        }
        s += "<label for=\"" + strId + "\">" + PageEsc(f.strLabel) + "</label>";
        if (f.nKind == PAGE_F_SELECT) {
            s += "<select id=\"" + strId + "\" name=\"" + n + "\"" + strBad + strOff + ">";
            bool bFound = false;
            for (const auto &o : f.options)
                bFound = bFound || o.first == v;
            if (!bFound) // what the file holds stays choosable
                s += "<option value=\"" + PageEsc(v) + "\" selected>" + PageEsc(v.empty() ? "(none)" : v) + "</option>";
            for (const auto &o : f.options)
                s += "<option value=\"" + PageEsc(o.first) + "\"" + (o.first == v ? " selected" : "") + ">" +
                     PageEsc(o.second) + "</option>";
            s += "</select>";
        } else if (f.nKind == PAGE_F_PASSWORD) {
            // SECURITY: the stored password never goes to the browser, nor a typed one back.
            s += "<input type=\"password\" id=\"" + strId + "\" name=\"" + n +
                 "\" value=\"\" autocomplete=\"new-password\" placeholder=\"unchanged\"" + strBad + strOff + ">";
        } else if (f.nKind == PAGE_F_NUMBER) {
            s += "<input type=\"number\" id=\"" + strId + "\" name=\"" + n + "\" value=\"" + PageEsc(v) + "\" min=\"" +
                 std::to_string(f.nMin) + "\" max=\"" + std::to_string(f.nMax) + "\"" + strBad + strOff + ">";
        } else {
            // An area of a program's picture: the page's script draws it on the live picture.
            const std::string strArea = f.nAreaWidth > 0 ? " class=\"area\" data-width=\"" + std::to_string(f.nAreaWidth) +
                                                               "\" data-height=\"" + std::to_string(f.nAreaHeight) +
                                                               "\" data-section=\"" + PageEsc(f.strSection) + "\""
                                                         : "";
            s += "<input type=\"text\" id=\"" + strId + "\" name=\"" + n + "\" value=\"" + PageEsc(v) + "\"" + strArea +
                 strBad + strOff + ">";
        }
        s += strWhy;
        if (!f.strHint.empty())
            s += "<small>" + PageEsc(f.strHint) + "</small>";
    }
    s += "</fieldset>";
    if (bEditable)
        s += "<p><button type=\"submit\">Save</button></p>";
    return s + "</form>";
}

// The fields whose posted values the merge did not take.
TypedFields NotTaken(const PageMergeReport &rep, const PageFields &form)
{
    TypedFields t;
    auto Add = [&](const PageMergeKey &k, const std::string &strWhy) {
        std::string v, pos, text;
        const std::string n = k.strSection + "." + k.strKey;
        if (Posted(form, n + ".kind", &v)) {
            Posted(form, n + ".pos", &pos);
            Posted(form, n + ".text", &text);
            t[n] = {v + "\n" + pos + "\n" + text, strWhy};
        } else if (Posted(form, n, &v)) {
            t[n] = {v, strWhy};
        }
    };
    for (const PageMergeKey &k : rep.refused)
        Add(k, k.strWhy);
    for (const PageMergeKey &k : rep.ignored)
        Add(k, "not a setting the device takes");
    for (const PageMergeKey &k : rep.notHeld)
        Add(k, "not saved: the capture program did not answer");
    return t;
}

std::string ClockHtml()
{
    return "<form method=\"post\" action=\"/cgi-bin/settings?group=time\" class=\"clock\">" + PageTokenField() +
           "<input type=\"hidden\" name=\"clock\" id=\"browser-clock\" value=\"\">"
           "<p><button type=\"submit\" name=\"synctime\" value=\"1\">Set the device clock from this computer's "
           "clock</button></p></form>";
}

// The changes text: only keys whose posted values differ from the file's.
// A form sends the fields of its page alone: a setting of another page
// (one this account may not change, say) is refused whole, never dropped
// unsaid. Replies and returns 0 for such a form.
bool ForeignFieldsOk(const PageGroup &g, const PageFields &form, const std::string &strCfg)
{
    std::set<std::string> own;
    for (const PageField &f : PageGroupFields(g.pszId, strCfg))
        own.insert(f.strSection + "." + f.strKey);
    for (const auto &kv : form) {
        if (kv.first.find('.') == std::string::npos || own.count(kv.first))
            continue;
        const size_t nDot = kv.first.rfind('.');
        const std::string strPart = kv.first.substr(nDot + 1);
        if ((strPart == "kind" || strPart == "pos" || strPart == "text") && own.count(kv.first.substr(0, nDot)))
            continue;
        for (const PageGroup &o : PageGroups())
            for (const PageField &f : PageGroupFields(o.pszId, strCfg))
                if (f.strSection + "." + f.strKey == kv.first && PageLevel() > o.nLevel) {
                    PageRefuseLevel(o.nLevel, g.pszTitle, g.pszId);
                    return false;
                }
        PageReply(400, "Bad Request",
                  "Result: FAILED\r\n" + kv.first + " is no field of the page " + g.pszTitle + ": nothing was saved.\r\n");
        return false;
    }
    return true;
}

std::string Changes(const std::vector<PageField> &fields, const PageFields &form, const std::string &strCfg)
{
    std::vector<std::pair<std::string, std::string>> keys; // "[S]" -> lines, in order
    auto Add = [&keys](const std::string &s, const std::string &k, const std::string &v) {
        for (auto &e : keys)
            if (e.first == s) {
                e.second += k + "=" + v + "\r\n";
                return;
            }
        keys.push_back({s, k + "=" + v + "\r\n"});
    };
    int nUsers = 0;
    std::string strNum, strNewName;
    if (PageCfgGet(strCfg, "USERS", "NumUsers", &strNum))
        nUsers = atoi(strNum.c_str());
    const std::string strNew = std::to_string(nUsers);
    Posted(form, "USERS.UserName" + strNew, &strNewName);
    // The account slot of a USERS key ("UserPwd3" -> "3"), or "".
    auto Slot = [](const PageField &f) -> std::string {
        if (f.strSection != "USERS")
            return "";
        for (const char *p : {"UserName", "UserPwd", "UserLevel"})
            if (f.strKey.compare(0, strlen(p), p) == 0)
                return f.strKey.substr(strlen(p));
        return "";
    };
    std::map<std::string, int> osdCount; // program section -> the items the form shows
    for (const PageField &f : fields) {
        std::string v, strLevel;
        if (f.nKind == PAGE_F_MASK) {
            std::vector<std::string> ticked = PostedAll(form, Name(f));
            if (ticked.empty())
                continue; // the form did not carry the boxes
            ticked.erase(std::remove(ticked.begin(), ticked.end(), std::string()), ticked.end());
            if (!PageMaskValue(f, ticked, Current(strCfg, f), &v))
                v = ticked.empty() ? "0" : ticked.back(); // no option's value: the merge says why
            if (v != Current(strCfg, f))
                Add(f.strSection, f.strKey, v);
            continue;
        }
        if (f.nKind == PAGE_F_OSD) {
            std::string k, pos, text;
            if (!Posted(form, Name(f) + ".kind", &k))
                continue;
            Posted(form, Name(f) + ".pos", &pos);
            Posted(form, Name(f) + ".text", &text);
            v = PageOsdValue(k, pos, text, Current(strCfg, f));
            const int nItem = atoi(f.strKey.c_str() + 7);
            int &nCount = osdCount.emplace(f.strSection, 0).first->second;
            if (k != "off")
                nCount = nItem + 1;
            if (v != Current(strCfg, f))
                Add(f.strSection, f.strKey, v);
            continue;
        }
        if (f.nKind == PAGE_F_HEADING || !Posted(form, Name(f), &v))
            continue;
        if (f.nKind == PAGE_F_PASSWORD && v.empty())
            continue;
        const std::string strSlot = Slot(f);
        const bool bNewSlot = !strSlot.empty() && strSlot == strNew && nUsers < 10;
        if (bNewSlot && strNewName.empty())
            continue; // the empty new account
        // A deleted account sends its level (3) alone.
        if (!strSlot.empty() && f.strKey.compare(0, 9, "UserLevel") != 0 &&
            Posted(form, "USERS.UserLevel" + strSlot, &strLevel) && strLevel == "3")
            continue;
        if (!bNewSlot && f.nKind != PAGE_F_PASSWORD && v == Current(strCfg, f))
            continue;
        Add(f.strSection, f.strKey, v);
    }
    if (!strNewName.empty() && nUsers < 10)
        Add("USERS", "NumUsers", std::to_string(nUsers + 1));
    // The items shown are the first ones: the count ends after the last one
    // shown, and an item switched off past it need not be sent.
    for (const auto &c : osdCount) {
        std::string strStored;
        PageCfgGet(strCfg, c.first, "OSDCount", &strStored);
        for (auto &e : keys)
            if (e.first == c.first) {
                std::string strKept;
                size_t p = 0;
                while (p < e.second.size()) {
                    const size_t q = e.second.find("\r\n", p) + 2;
                    const std::string line = e.second.substr(p, q - p);
                    if (line.compare(0, 7, "OSDItem") != 0 || atoi(line.c_str() + 7) < c.second)
                        strKept += line;
                    p = q;
                }
                e.second = strKept;
            }
        if (std::to_string(c.second) != (strStored.empty() ? "0" : strStored))
            Add(c.first, "OSDCount", std::to_string(c.second));
    }
    std::string s;
    for (const auto &e : keys)
        s += "[" + e.first + "]\r\n" + e.second;
    return s;
}

const std::string &Label(const std::string &s, const std::string &k) { return PageKeyLabel(s, k); }

// The wireless networks in reach (a scan when asked for), each a button
// that puts its name into the form.
std::string WifiHtml(const std::string &strCfg, bool bScan)
{
    std::string s = "<section id=\"wifi-scan\"><h2>Networks in reach</h2>";
    if (!bScan)
        return s + "<p><a href=\"/cgi-bin/settings?group=wireless&amp;scan=1\" id=\"wifi-scan-link\">Scan for "
                   "networks</a></p></section>";
    std::string strList, strWhy;
    if (!PageRtspWifiScan(strCfg, &strList, &strWhy))
        return s + "<p class=\"bad\" id=\"wifi-none\">No scan: " + PageEsc(strWhy) + ".</p></section>";
    if (strList.empty())
        return s + "<p id=\"wifi-none\">No network answered the scan.</p></section>";
    s += "<table class=\"info\" id=\"wifi-list\"><tr><th>Network</th><th>Signal and security</th><th></th></tr>";
    size_t p = 0;
    while (p < strList.size()) {
        size_t e = strList.find('\n', p);
        if (e == std::string::npos)
            e = strList.size();
        std::string line = strList.substr(p, e - p);
        p = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // "name [address] quality security"
        const size_t b = line.rfind(" [");
        if (line.empty() || b == std::string::npos)
            continue;
        // The scan keeps the ESSID's opening quote.
        std::string strName = line.substr(0, b);
        if (!strName.empty() && strName[0] == '"')
            strName.erase(0, 1);
        const std::string strRest = line.substr(line.find(']', b) + 1);
        s += "<tr><td>" + PageEsc(strName) + "</td><td>" + PageEsc(strRest) +
             "</td><td><button type=\"button\" class=\"wifi-pick\" data-ssid=\"" + PageEsc(strName) +
             "\">Join</button></td></tr>";
    }
    return s + "</table><small>Join puts the name into the form below; give its key and save.</small></section>";
}

} // namespace

int main()
{
    PageFields query;
    if (const int nExit = PageBegin(&query); nExit >= 0)
        return nExit;
    const PageGroup *pGroup = PageGroupOf(PageValue(query, "group"));
    if (!pGroup) {
        PageReply(404, "Not Found", "Result: FAILED\r\nNo such settings page.\r\n");
        return 0;
    }
    const bool bPost = PageEnv("REQUEST_METHOD") == "POST";
    if (!bPost && PageEnv("REQUEST_METHOD") != "GET" && PageEnv("REQUEST_METHOD") != "HEAD") {
        PageReply(405, "Method Not Allowed", "Result: FAILED\r\nGET or POST.\r\n");
        return 0;
    }
    // The account first: nobody else's body is read.
    if (!PageAuthorizeLevel(pGroup->nOpenLevel, pGroup->pszTitle, pGroup->pszId))
        return 0;
    const bool bEditable = PageLevel() <= pGroup->nLevel;
    std::string strCfg = PageCfgText();
    std::string strResult;
    TypedFields typed;
    int nStatus = 200;
    if (bPost) {
        std::string strBody, strWhy;
        PageFields form;
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\n" + (strWhy.empty() ? "A value holds a line break." : strWhy) + "\r\n");
            return 0;
        }
        if (!PageChangeAllowed(PageValue(form, "token"), &strWhy)) {
            PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
            return 0;
        }
        if (!PageValue(form, "synctime").empty()) {
            // The browser's clock as UTC "YYYYMMDD-HHMMSS"; the device adds its zone.
            const std::string c = PageValue(form, "clock");
            bool bOk = c.size() == 15 && c[8] == '-';
            for (size_t i = 0; bOk && i < c.size(); i++)
                bOk = i == 8 || (c[i] >= '0' && c[i] <= '9');
            const std::string r = bOk ? PageAsk(false, "synctime", c.c_str(), kClockWaitMs) : "Result: FAILED";
            strResult = r == "Result: OK" ? "<p class=\"good\" id=\"result\">The device clock was set.</p>"
                                          : "<p class=\"bad\" id=\"result\">The device clock was not set.</p>";
            nStatus = r == "Result: OK" ? 200 : 503;
        } else if (!bEditable) {
            PageRefuseLevel(pGroup->nLevel, pGroup->pszTitle, pGroup->pszId);
            return 0;
        } else if (!ForeignFieldsOk(*pGroup, form, strCfg)) {
            return 0;
        } else {
            const std::string strChanges = Changes(PageGroupFields(pGroup->pszId, strCfg), form, strCfg);
            if (strChanges.empty()) {
                strResult = "<p id=\"result\">Nothing was changed.</p>";
            } else {
                PageMergeReport rep;
                PageMerge(strChanges, true, &rep);
                strResult = PageReportHtml(rep, Label);
                typed = NotTaken(rep, form);
                if (!rep.bAnswered || !rep.bMerged)
                    nStatus = 503;
                else if (rep.merged.empty())
                    nStatus = 422;
                strCfg = PageCfgText(); // the form shows what the file holds now
            }
        }
    }
    std::string strBody = strResult;
    if (pGroup->bLive)
        // The picture the fields act on; the script draws the areas on it.
        strBody += "<section class=\"live\"><div class=\"picture\"><img id=\"live\" src=\"/cgi-bin/snapshot\" "
                   "alt=\"live picture\" width=\"352\" height=\"288\"></div>" +
                   std::string(std::string(pGroup->pszId) == "motion" && bEditable
                                   ? "<p class=\"hint\">Pick an area field, then drag a rectangle on the picture.</p>"
                                   : "") +
                   "</section>";
    if (std::string(pGroup->pszId) == "wireless")
        strBody += WifiHtml(strCfg, PageValue(query, "scan") == "1");
    strBody += FormHtml(*pGroup, PageGroupFields(pGroup->pszId, strCfg), strCfg, typed, bEditable);
    if (std::string(pGroup->pszId) == "time")
        strBody += ClockHtml();
    PageHtmlReply(nStatus, nStatus == 200 ? "OK" : (nStatus == 422 ? "Unprocessable Entity" : "Service Unavailable"),
                  pGroup->pszTitle, pGroup->pszId, strBody);
    return 0;
}
