// ptz: the pan and tilt page of the device web server (a CGI program, level
// 1): a pad of moves with a speed, zoom, the presets the device keeps (go,
// set, remove) and the home position where the dome has one. Every command
// is a Pelco-D frame for the dome's address on PTZ Baud, as the ONVIF PTZ
// service and the tool's live view send them, run by pusher as "toserial":
// a move goes for a moment and stops. Preset names are PTZ Preset<n>, which
// the page changes through pusher's merge.
//
// SECURITY: level 1 to move (the camera-control table's "toserial"), 2
// sees nothing; every change is a POST with the page's token.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "camera/ptzcmd.h"
#include "pagegroups.h"
#include "pagehtml.h"
#include "pagekit.h"

namespace {

// Passed to PageAsk with each serial command. A move's text contains the kStepMs pause itself, so
// this has to stay well above that.
const int kWaitMs = 8000;
const int kStepMs = 500;     // how long one press of the pad moves
// Go, set and remove all refuse this number, so the preset form cannot overwrite or clear the home
// position. The refusal text in main spells out 34.
const int kHomePreset = 34;  // the dome's home position, as the ONVIF service keeps it
// The form in Page repeats this limit and the speed limit as plain text and as max attributes, so
// they must change together.
const int kPresetsMax = 64;  // PTZ Preset1..64 (the merge's numbered keys)
const int kSpeedMax = 63;    // Pelco-D pan and tilt speed

struct Move {
    const char *pszName, *pszLabel;
    // The directions are single bits: right 02, left 04, up 08, down 10. Diagonals combine them,
    // so up-left is 04 + 08 = 0C. Zero is the stop.
    int nOp;                // Pelco-D command 2
    // Pan speed goes into the first data byte and tilt speed into the second; an axis that does
    // not move sends 0.
    bool bPan, bTilt;       // which speeds the frame carries
};

// The table order is the order of the buttons. pszName is also the form value that main looks up,
// so the page and the handler cannot drift apart. The labels hold UTF-8 bytes.
const Move kMoves[] = {
    {"upleft", "\xe2\x86\x96", 0x0C, true, true},  {"up", "\xe2\x86\x91", 0x08, false, true},
    {"upright", "\xe2\x86\x97", 0x0A, true, true}, {"left", "\xe2\x86\x90", 0x04, true, false},
    {"stop", "\xe2\x96\xa0", 0x00, false, false},  {"right", "\xe2\x86\x92", 0x02, true, false},
    {"downleft", "\xe2\x86\x99", 0x14, true, true}, {"down", "\xe2\x86\x93", 0x10, false, true},
    {"downright", "\xe2\x86\x98", 0x12, true, true}, {"zoomin", "Zoom in", 0x20, false, false},
    {"zoomout", "Zoom out", 0x40, false, false},
};

// The default covers a missing or empty key. Text that is not a number gives 0, not the default.
int CfgInt(const std::string &strCfg, const char *s, const char *k, int nDef)
{
    std::string v;
    return PageCfgGet(strCfg, s, k, &v) && !v.empty() ? atoi(v.c_str()) : nDef;
}

// The frame is written into a local buffer as hex text and returned as a string of its own.
std::string Frame(int nAddress, int nOp, int nData1, int nData2)
{
    char sz[PTZ_PELCO_HEX_SIZE];
    PtzPelcoFrameHex(sz, nAddress, nOp, nData1, nData2);
    return sz;
}

// The command text of one frame, or of a move that stops after kStepMs.
std::string Text(const std::string &strCfg, int nOp, int nData1, int nData2, bool bStop)
{
    // Merges and the tool write Address; Adress is the older key.
    std::string v;
    // A filled Address wins, then Adress, then address 1.
    const int nAddr = PageCfgGet(strCfg, "PTZ", "Address", &v) && !v.empty() ? atoi(v.c_str())
                                                                              : CfgInt(strCfg, "PTZ", "Adress", 1);
    // At 2400 baud a move reads "baud=2400n81&cmd=<frame>&pause=500&cmd=<stop frame>"; a preset
    // command ends after the first frame.
    std::string s = "baud=" + std::to_string(CfgInt(strCfg, "PTZ", "Baud", 2400)) + "n81&cmd=" +
                    Frame(nAddr, nOp, nData1, nData2);
    // Pelco-D movement goes on until another command arrives, so without this second frame the
    // dome would keep turning.
    if (bStop)
        s += "&pause=" + std::to_string(kStepMs) + "&cmd=" + Frame(nAddr, 0, 0, 0);
    return s;
}

// Accepts plain digits, so "-1", "+5" and " 5" fail while "064" is 64. Three characters at most
// keep atoi from overflowing. *pn is written before the range test, so the return value decides
// whether it may be used.
int Number(const std::string &s, int nMin, int nMax, int *pn)
{
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    *pn = atoi(s.c_str());
    return *pn >= nMin && *pn <= nMax;
}

// The result of the read is ignored because v stays empty when the key is missing. An empty name
// means no such preset, which is how a removed one reads.
std::string PresetName(const std::string &strCfg, int n)
{
    std::string v;
    PageCfgGet(strCfg, "PTZ", ("Preset" + std::to_string(n)).c_str(), &v);
    return v;
}

// Builds the page body from the configuration text. Each form carries the token, as main refuses a
// POST without a valid one, and nSpeed is put back into the field so that the chosen speed
// survives a press.
std::string Page(const std::string &strCfg, int nSpeed)
{
    const std::string t = PageTokenField();
    std::string s = "<section class=\"live\"><div class=\"picture\"><img id=\"live\" src=\"/cgi-bin/snapshot\" "
                    "alt=\"live picture\" width=\"352\" height=\"288\"></div></section>";
    // Just a notice: main does not look at PtzEnable before it sends.
    if (!CfgInt(strCfg, "PTZ", "PtzEnable", 0))
        s += "<p class=\"bad\">Pan and tilt is switched off in the device's settings; the commands still go to the "
             "serial line.</p>";
    // The whole pad is one form: its buttons share the name "move", and the browser sends the
    // value of the one pressed along with the speed.
    s += "<section><h2>Move</h2><form method=\"post\" action=\"/cgi-bin/ptz\" class=\"ptz\">" + t +
         "<label for=\"speed\">Speed (1 to 63)</label><input type=\"number\" id=\"speed\" name=\"speed\" min=\"1\" "
         "max=\"63\" value=\"" + std::to_string(nSpeed) + "\"><div class=\"pad\">";
    for (const Move &m : kMoves)
        s += "<button type=\"submit\" name=\"move\" value=\"" + std::string(m.pszName) + "\" id=\"ptz-" + m.pszName +
             "\" aria-label=\"" + m.pszName + "\">" + m.pszLabel + "</button>";
    s += "</div></form>";
    // The same two settings are tested again in main, since a POST can come without this button;
    // both places must agree.
    if (CfgInt(strCfg, "PTZNODE1", "HomeSupported", 0) && CfgInt(strCfg, "PTZ", "HomePosition", 0) == 1)
        s += "<form method=\"post\" action=\"/cgi-bin/ptz\">" + t +
             "<button type=\"submit\" name=\"home\" value=\"1\" id=\"ptz-home\">Go home</button></form>";
    s += "</section><section><h2>Presets</h2><table class=\"info\" id=\"presets\"><tr><th>Preset</th><th>Name</th>"
         "<th></th></tr>";
    // The numbers may have gaps, so all 64 are tried and those without a name are skipped.
    for (int n = 1; n <= kPresetsMax; n++) {
        const std::string strName = PresetName(strCfg, n);
        if (strName.empty())
            continue;
        const std::string strN = std::to_string(n);
        // The name is free text a user typed, so it is escaped. The number was made here and needs
        // no escaping. Each row has its own form with the preset in a hidden field, shared by its
        // two buttons.
        s += "<tr><td>" + strN + "</td><td>" + PageEsc(strName) + "</td><td><form method=\"post\" "
             "action=\"/cgi-bin/ptz\" class=\"inline\">" + t + "<input type=\"hidden\" name=\"preset\" value=\"" + strN +
             "\"><button type=\"submit\" name=\"do\" value=\"goto\" id=\"preset-goto-" + strN + "\">Go</button> "
             "<button type=\"submit\" name=\"do\" value=\"remove\" id=\"preset-remove-" + strN + "\">Remove</button>"
             "</form></td></tr>";
    }
    // Here "do" is a hidden field and the button has no name, so pressing Enter in a field also
    // sends "set".
    s += "</table><form method=\"post\" action=\"/cgi-bin/ptz\">" + t +
         "<input type=\"hidden\" name=\"do\" value=\"set\"><label for=\"preset\">Keep the dome's position as preset "
         "(1 to 64)</label><input type=\"number\" id=\"preset\" name=\"preset\" min=\"1\" max=\"64\" required>"
         "<label for=\"name\">Name</label><input type=\"text\" id=\"name\" name=\"name\" maxlength=\"63\">"
         "<button type=\"submit\" id=\"preset-set\">Set preset</button></form></section>";
    return s;
}

} // namespace

// A GET just shows the page. A POST is checked for level, body and token in that order before a
// command is looked at, then it sends at most one serial command and shows the page with the
// result above it.
int main()
{
    if (!PageInit())
        return 1;
    const bool bPost = PageEnv("REQUEST_METHOD") == "POST";
    if (!PageAuthorizeLevel(1, "Pan and tilt", "ptz"))
        return 0;
    std::string strCfg = PageCfgText();
    std::string strResult;
    // The speed shown before the user has chosen one, about the middle of 1 to 63.
    int nStatus = 200, nSpeed = 32;
    if (bPost) {
        std::string strBody, strWhy;
        PageFields form;
        if (!PageReadBody(PAGE_FORM_MAX, &strBody, &strWhy) || !PageParseForm(strBody, &form)) {
            PageReply(400, "Bad Request", "Result: FAILED\r\nNo command.\r\n");
            return 0;
        }
        if (!PageChangeAllowed(PageValue(form, "token"), &strWhy)) {
            PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
            return 0;
        }
        // Each branch below leaves either a command in strText or a reason in strWhy; the empty
        // strText is what marks a refusal further down.
        std::string strText, strDone;
        const std::string strMove = PageValue(form, "move"), strDo = PageValue(form, "do");
        int nPreset = 0;
        // If several commands come in one form, "move" goes before "home" and "home" before "do".
        if (!strMove.empty()) {
            if (!Number(PageValue(form, "speed"), 1, kSpeedMax, &nSpeed))
                strWhy = "the speed is 1 to 63";
            for (const Move &m : kMoves)
                if (strMove == m.pszName && strWhy.empty()) {
                    // At speed 40, up-left sends 40 and 40, up sends 0 and 40, and zoom sends 0
                    // and 0. The stop button has command 0 and needs no second stop frame.
                    strText = Text(strCfg, m.nOp, m.bPan ? nSpeed : 0, m.bTilt ? nSpeed : 0, m.nOp != 0);
                    strDone = std::string("Moved ") + m.pszName + ".";
                }
            if (strText.empty() && strWhy.empty())
                strWhy = "no such move";
        } else if (!PageValue(form, "home").empty()) {
            if (!CfgInt(strCfg, "PTZNODE1", "HomeSupported", 0) || CfgInt(strCfg, "PTZ", "HomePosition", 0) != 1)
                strWhy = "the dome has no home position";
            else
                strText = Text(strCfg, 0x07, 0, kHomePreset, false), strDone = "Went home.";
        } else if (strDo == "goto" || strDo == "set" || strDo == "remove") {
            // The tests run in this order because the later ones need a valid number. Setting may
            // use a number without a name, while go and remove need an existing one. The Pelco-D
            // commands are 07 go, 03 set and 05 clear.
            if (!Number(PageValue(form, "preset"), 1, kPresetsMax, &nPreset))
                strWhy = "a preset is 1 to 64";
            else if (nPreset == kHomePreset)
                strWhy = "preset 34 is the home position";
            else if (strDo != "set" && PresetName(strCfg, nPreset).empty())
                strWhy = "there is no preset " + std::to_string(nPreset);
            else
                strText = Text(strCfg, strDo == "goto" ? 0x07 : strDo == "set" ? 0x03 : 0x05, 0, nPreset, false);
            // Composed even after a refusal, but shown only when the frame was sent.
            strDone = strDo == "goto" ? "Went to preset " + std::to_string(nPreset) + "."
                                      : (strDo == "set" ? "Preset " : "Removed preset ") + std::to_string(nPreset) +
                                            (strDo == "set" ? " set." : ".");
        } else {
            strWhy = "no command";
        }
        // Refused input gives 400 with its reason; a command that PageAsk does not answer with
        // exactly "Result: OK" gives 503.
        if (strText.empty()) {
            nStatus = 400;
            strResult = "Not sent: " + strWhy + ".";
        } else if (PageAsk(false, "toserial", strText.c_str(), kWaitMs) != "Result: OK") {
            nStatus = 503;
            strResult = "The capture program did not send it to the dome.";
        } else {
            strResult = strDone;
            // The dome comes first and the name second, so a failed send leaves the stored names
            // as they were.
            if (strDo == "set" || strDo == "remove") {
                // The name goes through the merge, as every setting.
                std::string strName = PageValue(form, "name");
                // A preset saved without a name would read as absent and vanish from the table, so
                // number 5 becomes "Preset5".
                if (strName.empty())
                    strName = "Preset" + std::to_string(nPreset);
                PageMergeReport rep;
                // Removing merges an empty value, "Preset5=", which PresetName then reads as no
                // preset.
                PageMerge("[PTZ]\r\nPreset" + std::to_string(nPreset) + "=" + (strDo == "set" ? strName : "") + "\r\n",
                          true, &rep);
                // The status stays 200, because the dome has already taken the command; the lost
                // name is added to the message. One key was sent, so the first refusal tells the
                // reason.
                if (!rep.refused.empty())
                    strResult += " The name was not kept: " + rep.refused[0].strWhy + ".";
                else if (!rep.bAnswered || !rep.bMerged)
                    strResult += " The name was not kept: the capture program did not answer.";
                // Read again so that the table below shows the name just set or removed.
                strCfg = PageCfgText();
            }
        }
        strResult = std::string("<p id=\"result\" class=\"") + (nStatus == 200 ? "good" : "bad") + "\">" +
                    PageEsc(strResult) + "</p>";
    }
    PageHtmlReply(nStatus, nStatus == 200 ? "OK" : (nStatus == 400 ? "Bad Request" : "Service Unavailable"),
                  "Pan and tilt", "ptz", strResult + Page(strCfg, nSpeed));
    return 0;
}
