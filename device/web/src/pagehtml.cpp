// The HTML frame of the device's pages (see pagehtml.h).
#include "pagehtml.h"

#include <string.h>

#include <vector>

#include "pagegroups.h"

namespace {

// One link of the menu. PageHtmlHead compares strId with the strCurrent a page passes, so a page
// is marked only when it uses the same word; a settings page passes its group's pszId.
struct NavItem {
    std::string strId, strHref, strLabel;
    int nLevel; // the accounts of this level and better see it
};

// Status and what a viewer sees, the settings groups, the super user's pages.
const std::vector<NavItem> &Nav()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. The order of the pushes is the order of the links on the page.
    static const std::vector<NavItem> v = [] {
        std::vector<NavItem> o = {{"status", "/cgi-bin/status", "Status", 2},
                                  {"recordings", "/cgi-bin/recordings", "Recordings", 2},
                                  {"events", "/cgi-bin/events", "Events", 2},
                                  {"ptz", "/cgi-bin/ptz", "Pan and tilt", 1}};
        // nOpenLevel and not nLevel decides here: an account that may open a group but not change
        // all of it still needs the link.
        for (const PageGroup &g : PageGroups())
            o.push_back({g.pszId, std::string("/cgi-bin/settings?group=") + g.pszId, g.pszTitle, g.nOpenLevel});
        o.push_back({"logs", "/cgi-bin/logs", "Logs", 0});
        o.push_back({"maint", "/cgi-bin/maint", "Maintenance", 0});
        return o;
    }();
    return v;
}

// Numbers other than 0 and 1, negative ones included, read as a viewer, which agrees with the menu
// PageHtmlHead draws for a negative level.
const char *LevelWords(int n)
{
    switch (n) {
    case 0: return "the super user (level 0)";
    case 1: return "an operator (level 1)";
    default: return "a viewer (level 2)";
    }
}

// Null for a word not in this list, the empty one included; PageReportHtml relies on that to
// choose its closing line.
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

// Works in one pass into a new string, so the ampersands it writes are not escaped again. Calling
// it twice on the same text would show the references to the reader. Both kinds of quote are
// replaced, so the result also fits inside a quoted attribute.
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

// Leaves the body and main elements open; PageHtmlFoot closes them, so the two belong together
// around the page's content. strTitle comes in raw and is escaped here for both places it appears.
std::string PageHtmlHead(const std::string &strTitle, const std::string &strCurrent)
{
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                    "<title>" +
                    PageEsc(strTitle) +
                    "</title><link rel=\"stylesheet\" href=\"/style.css\">"
                    "<script src=\"/app.js\" defer></script></head>\n<body><header><nav>";
    // An account sees what it may open.
    const int nLevel = PageLevel() < 0 ? 2 : PageLevel();
    for (const NavItem &n : Nav())
        if (nLevel <= n.nLevel)
            s += "<a href=\"" + n.strHref + "\"" + (strCurrent == n.strId ? " class=\"here\"" : "") + ">" +
                 PageEsc(n.strLabel) + "</a>";
    s += "</nav></header>\n<main><h1>" + PageEsc(strTitle) + "</h1>\n";
    return s;
}

std::string PageHtmlFoot(void)
{
    return "</main><footer>Signed in as " + PageEsc(PageUser()) + " (level " + std::to_string(PageLevel()) +
           ")</footer></body></html>\n";
}

// strBody is inserted as it is, since it holds markup: the caller must have passed each outside
// text in it through PageEsc.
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

// The checks run from the failures that saved nothing to the detailed lists, and each early return
// closes the section itself. pfnLabel may be null; PageKeyLabel has the fitting signature.
std::string PageReportHtml(const PageMergeReport &r,
                           const std::string &(*pfnLabel)(const std::string &, const std::string &))
{
    // Gives the label, or section and key as "[S] K" when there is none, already escaped, so the
    // lists below add it directly. The conditional makes a temporary string, which the reference l
    // keeps alive to the end of the lambda.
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
    // Without an answer the merge lists say nothing, so the report uses held and notHeld, what the
    // configuration does and does not contain, and leaves before any statement about restarts.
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
    // Both kinds share one list: a refused key brings its own reason in strWhy, an ignored one
    // gets a fixed text.
    if (!r.refused.empty() || !r.ignored.empty()) {
        s += "<p class=\"bad\">Refused (nothing was changed for these):</p><ul class=\"refused\">";
        for (const PageMergeKey &k : r.refused)
            s += "<li>" + Name(k) + ": " + PageEsc(k.strWhy) + "</li>";
        for (const PageMergeKey &k : r.ignored)
            s += "<li>" + Name(k) + ": not a setting the device takes</li>";
        s += "</ul>";
    }
    if (!r.merged.empty()) {
        s += "<p class=\"good\">Saved:</p><ul class=\"merged\">";
        // For a saved key strWhy is an optional remark, shown in brackets, not a refusal.
        for (const PageMergeKey &k : r.merged)
            s += "<li>" + Name(k) + (k.strWhy.empty() ? "" : " (" + PageEsc(k.strWhy) + ")") + "</li>";
        // Said only when the merge went through and no list of kept or unchanged values explains
        // the empty result; a failed merge was already reported above.
        s += "</ul>";
    } else if (r.bMerged && r.kept.empty() && r.unchanged.empty()) {
        s += "<p class=\"bad\">Nothing was saved.</p>";
    }
    if (!r.kept.empty()) {
        s += "<p>Kept as they are (left empty, so the device keeps its own):</p><ul class=\"kept\">";
        for (const PageMergeKey &k : r.kept)
            s += "<li>" + Name(k) + "</li>";
        s += "</ul>";
    }
    // Only the count is given, not the names: "1 value was", "3 values were".
    if (!r.unchanged.empty())
        s += "<p class=\"unchanged\">" + std::to_string(r.unchanged.size()) +
             (r.unchanged.size() == 1 ? " value was" : " values were") +
             " as stored already (nothing to change for them).</p>";
    if (r.bCut)
        s += "<p>The answer had no room for every value: reload the page to see what the device holds.</p>";
    // A known restart word is reported even when bMerged is not set; the line that no restart is
    // needed requires a merge.
    if (const char *p = RestartText(r.strRestart))
        s += std::string("<p class=\"restart\">") + p + "</p>";
    else if (r.bMerged)
        s += "<p class=\"restart\">No restart is needed.</p>";
    return s + "</section>";
}

void PageRefuseLevel(int nNeed, const std::string &strTitle, const std::string &strCurrent)
{
    // Kept unescaped because it serves both replies: the plain text one sends it as it is, the
    // HTML one escapes it once.
    const std::string strWhy = "This account may not open this page: it is for " +
                               std::string(nNeed <= 0 ? "the super user (level 0) alone"
                                                      : "an operator (level 1) or the super user") +
                               ", and " + PageUser() + " is " + LevelWords(PageLevel()) + ".";
    if (!PageWantsHtml()) {
        PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
        return;
    }
    PageHtmlReply(403, "Forbidden", strTitle, strCurrent,
                  "<p class=\"bad\" id=\"result\">" + PageEsc(strWhy) +
                      "</p><p>The menu above shows what this account may do.</p>");
}

int PageAuthorizeLevel(int nNeed, const std::string &strTitle, const std::string &strCurrent)
{
    // Asks for level 2 first, so that any account passes here and one with too few rights gets the
    // explaining 403 page instead of a new challenge.
    if (!PageAuthorizeAs(2, false, ""))
        return 0;
    // With nNeed 1 a viewer (2) is refused, while an operator (1) and the super user (0) pass.
    // After a 0 the caller must write nothing more, as the refusal has already been sent.
    if (PageLevel() > nNeed) {
        PageRefuseLevel(nNeed, strTitle, strCurrent);
        return 0;
    }
    return 1;
}
