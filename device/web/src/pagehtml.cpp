// The HTML frame of the device's pages (see pagehtml.h).
#include "pagehtml.h"

#include <string.h>

namespace {

struct NavItem {
    const char *pszId, *pszHref, *pszLabel;
};

const NavItem kNav[] = {
    {"status", "/cgi-bin/status", "Status"},
    {"network", "/cgi-bin/settings?group=network", "Network"},
    {"video", "/cgi-bin/settings?group=video", "Video"},
    {"audio", "/cgi-bin/settings?group=audio", "Audio"},
    {"time", "/cgi-bin/settings?group=time", "Date and time"},
    {"users", "/cgi-bin/settings?group=users", "Users"},
    {"record", "/cgi-bin/settings?group=record", "Recording"},
    {"alarm", "/cgi-bin/settings?group=alarm", "Alarms"},
    {"accounts", "/cgi-bin/settings?group=accounts", "Mail and FTP"},
    {"maint", "/cgi-bin/maint", "Maintenance"},
};

const char *RestartText(const std::string &s)
{
    if (s == "reboot")
        return "The device reboots now to apply the change.";
    if (s == "apps")
        return "The device's programs restart now to apply the change (streams stop for a few seconds).";
    if (s == "rivo")
        return "The streaming server restarts now to apply the change (viewers reconnect).";
    if (s == "pusher")
        return "The capture program restarts now to apply the change (streams stop for a few seconds).";
    if (s == "programs")
        return "The streams of the changed video encoder restart now to apply the change (their viewers reconnect).";
    return nullptr;
}

} // namespace

std::string PageEsc(const std::string &s)
{
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += c; break;
        }
    }
    return o;
}

std::string PageHtmlHead(const std::string &strTitle, const std::string &strCurrent)
{
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                    "<title>" +
                    PageEsc(strTitle) +
                    "</title><link rel=\"stylesheet\" href=\"/style.css\">"
                    "<script src=\"/app.js\" defer></script></head>\n<body><header><nav>";
    for (const NavItem &n : kNav)
        s += std::string("<a href=\"") + n.pszHref + "\"" + (strCurrent == n.pszId ? " class=\"here\"" : "") + ">" +
             n.pszLabel + "</a>";
    s += "</nav></header>\n<main><h1>" + PageEsc(strTitle) + "</h1>\n";
    return s;
}

std::string PageHtmlFoot(void)
{
    return "</main><footer>Signed in as " + PageEsc(PageUser()) + " (level " + std::to_string(PageLevel()) +
           ")</footer></body></html>\n";
}

void PageHtmlReply(int nStatus, const char *pszStatus, const std::string &strTitle, const std::string &strCurrent,
                   const std::string &strBody)
{
    PageReplyAs(nStatus, pszStatus, "text/html; charset=utf-8", PageSessionHeader(),
                PageHtmlHead(strTitle, strCurrent) + strBody + PageHtmlFoot());
}

std::string PageTokenField(void)
{
    return "<input type=\"hidden\" name=\"token\" value=\"" + PageEsc(PageSessionToken()) + "\">";
}

std::string PageReportHtml(const PageMergeReport &r,
                           const std::string &(*pfnLabel)(const std::string &, const std::string &))
{
    auto Name = [pfnLabel](const PageMergeKey &k) {
        const std::string &l = pfnLabel ? pfnLabel(k.strSection, k.strKey) : std::string();
        return PageEsc(l.empty() ? "[" + k.strSection + "] " + k.strKey : l);
    };
    std::string s = "<section id=\"result\" class=\"report\">";
    if (r.bNoPusher)
        return s + "<p class=\"bad\">The capture program is not running: nothing was saved.</p></section>";
    if (r.bNoRoom)
        return s + "<p class=\"bad\">The device has no room for the changes: its temporary directory (" +
               PageEsc(PageTempDir()) + ") is full. Nothing was saved.</p></section>";
    if (r.nSaveErrno)
        return s + "<p class=\"bad\">The changes could not be written down: nothing was saved.</p></section>";
    if (!r.bAnswered) {
        s += "<p class=\"bad\">The capture program did not answer.</p>";
        if (!r.held.empty()) {
            s += "<p>It merged these before it ended; the configuration holds them now:</p><ul class=\"merged\">";
            for (const PageMergeKey &k : r.held)
                s += "<li>" + Name(k) + "</li>";
            s += "</ul>";
        }
        if (!r.notHeld.empty()) {
            s += "<p>The configuration does not hold these:</p><ul class=\"refused\">";
            for (const PageMergeKey &k : r.notHeld)
                s += "<li>" + Name(k) + "</li>";
            s += "</ul>";
        }
        return s + "</section>";
    }
    if (!r.bMerged)
        s += "<p class=\"bad\">The change was not merged.</p>";
    if (!r.merged.empty()) {
        s += "<p class=\"good\">Saved:</p><ul class=\"merged\">";
        for (const PageMergeKey &k : r.merged)
            s += "<li>" + Name(k) + "</li>";
        s += "</ul>";
    } else if (r.bMerged) {
        s += "<p class=\"bad\">Nothing was saved.</p>";
    }
    if (!r.refused.empty() || !r.ignored.empty()) {
        s += "<p class=\"bad\">Refused (nothing was changed for these):</p><ul class=\"refused\">";
        for (const PageMergeKey &k : r.refused)
            s += "<li>" + Name(k) + ": " + PageEsc(k.strWhy) + "</li>";
        for (const PageMergeKey &k : r.ignored)
            s += "<li>" + Name(k) + ": not a value the device takes</li>";
        s += "</ul>";
    }
    if (r.bCut)
        s += "<p>The answer had no room for every value: reload the page to see what the device holds.</p>";
    if (const char *p = RestartText(r.strRestart))
        s += std::string("<p class=\"restart\">") + p + "</p>";
    else if (!r.merged.empty())
        s += "<p class=\"restart\">No restart is needed.</p>";
    return s + "</section>";
}
