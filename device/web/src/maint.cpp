// maint: the maintenance page of the device web server (a CGI program,
// level 0): reboot and restoring the factory settings (each with a
// confirmation; for the factory settings the
// MAC and IP address stay), the firmware upload form (/cgi-bin/update), the
// configuration download without its secrets (/cgi-bin/cfgdownload) and its
// upload (/cgi-bin/cfgupload).
// POST action=reboot&confirm=yes or action=restore&confirm=yes asks pusher.
#include <string>

#include "pagehtml.h"
#include "pagekit.h"

namespace {

// Serves one request and ends. The caller is authorised first; on a POST the form is read, its
// token checked and the confirmed action sent through PageAsk, and the outcome becomes a status
// and a result line above the forms. A GET shows the forms alone. A body or token that is turned
// down is answered early with a plain result instead of the page.
const int kWaitMs = 5000;

// Builds the four sections as one string. The reboot and restore forms post back to this program,
// the two uploads go to programs of their own.
std::string Forms()
{
    // The two plain forms carry this token field in their body, where main looks for "token". The
    // two multipart forms carry the session token in the address of their action instead, so a
    // change to the token has to cover both ways.
    const std::string t = PageTokenField();
    return "<section><h2>Reboot</h2><form method=\"post\" action=\"/cgi-bin/maint\" class=\"confirm\" "
           "data-confirm=\"Reboot the device? Streams and recordings stop until it is up again.\">" + t +
           "<input type=\"hidden\" name=\"action\" value=\"reboot\"><label class=\"check\"><input type=\"checkbox\" "
           "name=\"confirm\" value=\"yes\" required> I want the device to restart now</label><button type=\"submit\">"
           "Reboot the device</button>"
           "</form></section>"
           "<section><h2>Factory settings</h2><form method=\"post\" action=\"/cgi-bin/maint\" class=\"confirm\" "
           "data-confirm=\"Restore the factory settings? Every setting but the MAC and IP address is lost.\">" + t +
           "<input type=\"hidden\" name=\"action\" value=\"restore\"><label class=\"check\"><input type=\"checkbox\" "
           "name=\"confirm\" value=\"yes\" required> I want every setting back as it left the factory (the MAC and IP "
           "address stay)</label><button type=\"submit\">Restore factory settings</button></form></section>"
           "<section><h2>Firmware</h2><form method=\"post\" enctype=\"multipart/form-data\" action=\"/cgi-bin/update?token=" +
           PageEsc(PageSessionToken()) +
           "\"><label for=\"md5\">MD5 digest (optional)</label><input type=\"text\" id=\"md5\" name=\"md5\" "
           "pattern=\"[0-9A-Fa-f]{32}\"><label for=\"image\">Image (.tar.gz)</label><input type=\"file\" id=\"image\" "
           "name=\"image\" required><button type=\"submit\">Check and install</button></form></section>"
           "<section><h2>Configuration</h2><p><a href=\"/cgi-bin/cfgdownload\" download>Download the configuration</a> "
           "(passwords and keys left out)</p><form method=\"post\" enctype=\"multipart/form-data\" "
           "action=\"/cgi-bin/cfgupload?token=" +
           PageEsc(PageSessionToken()) +
           "\" class=\"upload\"><label for=\"cfgfile\">Upload a configuration (a downloaded one, or only the "
           "settings to change)</label><input type=\"file\" id=\"cfgfile\" name=\"cfgfile\" required><small>Passwords "
           "and keys left empty keep the device's own.</small><button type=\"submit\">Upload and apply</button></form>"
           "</section>";
}

} // namespace

int main()
{
    if (!PageInit())
        return 1;
    const bool bPost = PageEnv("REQUEST_METHOD") == "POST";
    // Comes before the body is read, so no action can start for a caller without the level. On
    // false, nothing more is written here.
    if (!PageAuthorizeLevel(0, "Maintenance", "maint"))
        return 0;
    std::string strResult;
    int nStatus = 200;
    if (bPost) {
        std::string strBody, strWhy;
        PageFields form;
        // A body that cannot be read within PAGE_FORM_MAX and one that cannot be parsed get the
        // same answer.
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\nNo action.\r\n");
            return 0;
        }
        // Has to pass before the action is even looked at; strWhy supplies the text of the 403
        // answer.
        if (!PageChangeAllowed(PageValue(form, "token"), &strWhy)) {
            PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
            return 0;
        }
        const std::string a = PageValue(form, "action");
        // The confirmation is tested here and not just by the form's required box. Only the two
        // fixed words get past this line, so the request's own text can serve as the command.
        if ((a == "reboot" || a == "restore") && PageValue(form, "confirm") == "yes") {
            const std::string r = PageAsk(false, a.c_str(), nullptr, kWaitMs);
            // Only this exact reply counts as done; a different or empty one gives 503.
            nStatus = r == "Result: OK" ? 200 : 503;
            strResult = nStatus == 200 ? (a == "reboot" ? "The device reboots now."
                                                        : "The factory settings were restored; the device reboots now.")
                                       : "The capture program did not do it.";
        } else {
            nStatus = 400;
            // Tells a missing confirmation from an unknown action; both answer with 400.
            strResult = a == "restore"  ? "Restoring the factory settings needs the confirmation."
                        : a == "reboot" ? "Rebooting needs the confirmation."
                                        : "No such action.";
        }
        strResult = std::string("<p id=\"result\" class=\"") + (nStatus == 200 ? "good" : "bad") + "\">" +
                    PageEsc(strResult) + "</p>";
    }
    // The status is 200, 400 or 503 at this point, so the last choice stands for 503. On a GET
    // strResult is still empty.
    PageHtmlReply(nStatus, nStatus == 200 ? "OK" : (nStatus == 400 ? "Bad Request" : "Service Unavailable"),
                  "Maintenance", "maint", strResult + Forms());
    return 0;
}
