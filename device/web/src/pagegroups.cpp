// The settings pages' tables (see pagegroups.h).
#include "pagegroups.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"

namespace {

// Turns a configuration text into lists of form fields for the settings pages, and section and key
// names into readable labels. kGroups pairs each page's description with a builder;
// PageGroupFields finds the builder by id and lets it append fields, whose number and headings
// follow the counts and names in the configuration. PageKeyLabel runs the same builders on a
// made-up configuration to collect labels, and falls back to words split from the key. The
// remaining functions work out picture sizes and stream names, and convert alarm masks and overlay
// items between stored and form values.
std::string Get(const std::string &strCfg, const std::string &strSec, const char *pszKey, const char *pszDef = "")
{
    std::string v;
    // The default stands in for a missing key only; a key that is present but empty gives an empty
    // string. GetInt below treats both cases as missing.
    return IniTextGet(strCfg, strSec.c_str(), pszKey, &v) ? v : pszDef;
}

int GetInt(const std::string &strCfg, const std::string &strSec, const char *pszKey, int nDef)
{
    std::string v;
    if (!IniTextGet(strCfg, strSec.c_str(), pszKey, &v) || v.empty())
        return nDef;
    // Text that is no number reads as 0 here, not as nDef.
    return atoi(v.c_str());
}

// Reads a count from [MAIN]. Missing or negative values become 0 and larger ones 4, so loops over
// numbered sections stay within 0 to 3.
int Count(const std::string &strCfg, const char *pszKey)
{
    int n = GetInt(strCfg, "MAIN", pszKey, 0);
    return n < 0 ? 0 : (n > 4 ? 4 : n);
}

// Sets the members the field kinds share; callers add options or the area size afterwards. Kinds
// without a range leave nMin and nMax at 0.
PageField F(PageFieldKind k, const std::string &s, const std::string &key, const std::string &label, int nMin = 0,
            int nMax = 0, const std::string &hint = "")
{
    PageField f;
    f.nKind = k;
    f.strSection = s;
    f.strKey = key;
    f.strLabel = label;
    f.nMin = nMin;
    f.nMax = nMax;
    f.strHint = hint;
    return f;
}

// A heading has no section or key. It applies to the fields after it until the next heading, and
// PageKeyLabel relies on that order to prefix their labels.
PageField Heading(const std::string &label) { return F(PAGE_F_HEADING, "", "", label); }

// In each pair the first string is the configuration's value and the second the text shown for it.
PageField Select(const std::string &s, const std::string &key, const std::string &label,
                 std::vector<std::pair<std::string, std::string>> opts)
{
    PageField f = F(PAGE_F_SELECT, s, key, label);
    f.options = std::move(opts);
    return f;
}

// Gives for example "Program 1 (Main, ch1-s1)" for program 0. The part before " (" must stay free
// of configuration values, since PageKeyLabel cuts there to get a label that fits each device.
std::string ProgTitle(const std::string &strCfg, int n)
{
    const std::string s = "PROG_CHN" + std::to_string(n);
    return "Program " + std::to_string(n + 1) + " (" + Get(strCfg, s, "NickName") + ", " + PageStreamName(strCfg, n) +
           ")";
}

// Needs nothing from the configuration; the unnamed parameter is there because the builders in
// kGroups share one signature.
void Network(const std::string &, std::vector<PageField> &v)
{
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "HostName", "Host name", 0, 0, "letters, digits and -"));
    v.push_back(F(PAGE_F_CHECK, "NETWORK", "AutoFetchIp", "Address by DHCP (at the next boot)"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "IpAddr", "IP address (at the next boot)"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "Netmask", "Netmask (at the next boot)"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "Gateway", "Gateway (at the next boot)"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "DnsServer", "DNS server"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "DnsServer2", "Second DNS server"));
    v.push_back(F(PAGE_F_TEXT, "NETWORK", "DomainName", "Domain name (at the next boot)"));
    v.push_back(Heading("Ports"));
    v.push_back(F(PAGE_F_NUMBER, "MAIN", "HttpPort", "Web port (at the next boot)", 1, 65535));
    v.push_back(F(PAGE_F_NUMBER, "SERVER", "ListenPort", "RTSP port", 1, 65535));
    v.push_back(F(PAGE_F_NUMBER, "MAIN", "FtpPort", "FTP port", 1, 9999));
    v.push_back(Heading("PPPoE dial-up (at the next boot)"));
    v.push_back(F(PAGE_F_CHECK, "PPPOE", "PppEnable", "Dial up"));
    v.push_back(F(PAGE_F_TEXT, "PPPOE", "PppUser", "User"));
    v.push_back(F(PAGE_F_PASSWORD, "PPPOE", "PppPwd", "New password"));
    v.push_back(Heading("Port mapping on the router (UPnP)"));
    v.push_back(F(PAGE_F_CHECK, "UPNP", "UpnpEnable", "Map the RTSP, web and FTP ports on the router"));
    v.push_back(F(PAGE_F_NUMBER, "UPNP", "WanPortBaseOffset", "Outside ports: the device's ports plus", 0, 20000));
    v.push_back(Heading("Relay registration (Tunlo)"));
    v.push_back(F(PAGE_F_CHECK, "TUNLO", "TunloEnable", "Register with the relay server"));
    v.push_back(F(PAGE_F_TEXT, "TUNLO", "TunloServerAddr", "Relay server"));
    v.push_back(F(PAGE_F_TEXT, "TUNLO", "TunloServerPort", "Relay server port"));
    v.push_back(Heading("Debug console"));
    v.push_back(F(PAGE_F_CHECK, "RMASSIST", "RmAssistEnable", "Debug console on (no password: for service only)"));
    v.push_back(F(PAGE_F_NUMBER, "RMASSIST", "CLI_LocalPort", "Debug console port", 1, 65535));
}

void Wireless(const std::string &, std::vector<PageField> &v)
{
    v.push_back(F(PAGE_F_CHECK, "WIFI", "UseWirelessLan", "Use the wireless network (at the next boot)"));
    v.push_back(F(PAGE_F_TEXT, "WIFI", "Ssid", "Network name (SSID)", 0, 0, "pick one from the list above"));
    v.push_back(Select("WIFI", "AuthMode", "Security",
                       {{"OPEN", "open"}, {"SHARED", "shared key (WEP)"}, {"WPAPSK", "WPA"}, {"WPA2PSK", "WPA2"}}));
    v.push_back(Select("WIFI", "EncryType", "Encryption", {{"NONE", "none"}, {"WEP", "WEP"}, {"TKIP", "TKIP"}, {"AES", "AES"}}));
    v.push_back(F(PAGE_F_PASSWORD, "WIFI", "WpaKey", "New WPA key"));
    v.push_back(Select("WIFI", "WepKeyID", "WEP key in use", {{"0", "key 0"}, {"1", "key 1"}, {"2", "key 2"}, {"3", "key 3"}}));
    // The key numbers 0 to 3 match the values offered for WepKeyID above.
    for (int i = 0; i < 4; i++)
        v.push_back(F(PAGE_F_PASSWORD, "WIFI", "WepKey" + std::to_string(i), "New WEP key " + std::to_string(i)));
}

// The colour controls of each video input, the inputs' switching, and each
// program's overlay items.
void Image(const std::string &strCfg, std::vector<PageField> &v)
{
    // Unlike Count, this never goes below 1: a missing or zero count still shows the first video
    // input.
    int nVis = GetInt(strCfg, "MAIN", "NumViChnCfgs", 1);
    nVis = nVis < 1 ? 1 : (nVis > 4 ? 4 : nVis);
    for (int n = 0; n < nVis; n++) {
        const std::string s = "VI_CHN_CFG" + std::to_string(n);
        v.push_back(Heading("Video input " + std::to_string(n + 1) + " (" + Get(strCfg, s, "Name") + ")"));
        v.push_back(F(PAGE_F_NUMBER, s, "Brightness", "Brightness", 0, 255));
        v.push_back(F(PAGE_F_NUMBER, s, "Contrast", "Contrast", 0, 255));
        v.push_back(F(PAGE_F_NUMBER, s, "Saturation", "Saturation", 0, 255));
        v.push_back(F(PAGE_F_NUMBER, s, "Hue", "Hue", 0, 255));
    }
    // These fields appear only when DualInput is set to something other than 0; otherwise the page
    // leaves them out.
    if (GetInt(strCfg, "VIPUBLIC", "DualInput", 0)) {
        v.push_back(Heading("Two cameras on one input"));
        v.push_back(Select("VIPUBLIC", "DefVideoInput", "Camera shown", {{"0", "camera 1"}, {"1", "camera 2"}}));
        v.push_back(F(PAGE_F_CHECK, "VIPUBLIC", "AutoSwitch", "Switch between them by itself"));
        v.push_back(F(PAGE_F_NUMBER, "VIPUBLIC", "SwitchTime", "Seconds per camera", 1, 7200));
    }
    const int nProgs = Count(strCfg, "NumProgChns");
    for (int n = 0; n < nProgs; n++) {
        const std::string s = "PROG_CHN" + std::to_string(n);
        v.push_back(Heading(ProgTitle(strCfg, n) + ": text on the picture"));
        // One field stands for a whole stored item of six comma-separated parts, which
        // PageOsdParts takes apart and PageOsdValue puts together. Keys count from 0, labels from
        // 1.
        for (int i = 0; i < CFG_MAX_OSD_ITEMS; i++)
            v.push_back(F(PAGE_F_OSD, s, "OSDItem" + std::to_string(i), "Overlay " + std::to_string(i + 1)));
    }
}

// Motion areas are drawn on the live picture in the program's own size.
void Motion(const std::string &strCfg, std::vector<PageField> &v)
{
    const int nProgs = Count(strCfg, "NumProgChns");
    for (int n = 0; n < nProgs; n++) {
        const std::string s = "PROG_CHN" + std::to_string(n);
        // The return value of PageProgramSize is not looked at: a program without an encoder
        // simply gets 0x0 in the hint and in the area size.
        int w = 0, h = 0;
        PageProgramSize(strCfg, n, &w, &h);
        v.push_back(Heading(ProgTitle(strCfg, n) + ": motion"));
        v.push_back(F(PAGE_F_CHECK, s, "MDEnable", "Motion detection on"));
        v.push_back(F(PAGE_F_NUMBER, s, "MDSensitivity", "Sensitivity", 0, 100));
        v.push_back(F(PAGE_F_NUMBER, s, "MDCount", "Areas", 0, CFG_MAX_MD_AREAS));
        // Each area slot gets a field, whatever MDCount says, so raising the count and filling in
        // the new area can be done in one go.
        for (int i = 0; i < CFG_MAX_MD_AREAS; i++) {
            PageField f = F(PAGE_F_TEXT, s, "MDArea" + std::to_string(i), "Area " + std::to_string(i + 1), 0, 0,
                            "x,y,width,height of " + std::to_string(w) + "x" + std::to_string(h));
            // The size goes along as numbers too, so that a page can scale a drawn area without
            // reading it back out of the hint.
            f.nAreaWidth = w;
            f.nAreaHeight = h;
            v.push_back(f);
        }
    }
}

void Video(const std::string &strCfg, std::vector<PageField> &v)
{
    // Both counts are limited to 4; nVes is the bound that a program's VeCfg is tested against
    // below.
    const int nProgs = Count(strCfg, "NumProgChns"), nVes = Count(strCfg, "NumVeCfgs");
    for (int n = 0; n < nProgs; n++) {
        const std::string s = "PROG_CHN" + std::to_string(n);
        v.push_back(Heading(ProgTitle(strCfg, n)));
        v.push_back(F(PAGE_F_CHECK, s, "ProgEnable", "Program on"));
        v.push_back(F(PAGE_F_TEXT, s, "NickName", "Name"));
        const int nVe = GetInt(strCfg, s, "VeCfg", -1);
        // A program whose encoder number is missing, negative or past the count keeps its switch
        // and name, but gets no encoder fields.
        if (nVe < 0 || nVe >= nVes)
            continue;
        // The fields below belong to the encoder's section, not the program's: two programs with
        // the same VeCfg show and change the same settings.
        const std::string e = "VE_CFG" + std::to_string(nVe);
        v.push_back(Select(e, "VideoEncFormat", "Codec", {{"H264", "H.264"}, {"MJPEG", "MJPEG"}}));
        // Sizes: the program's list, as the capture program sizes them for its input.
        const std::string strVi = "VI_CHN_CFG" + std::to_string(GetInt(strCfg, s, "ViChnCfg", 0));
        // The same size name can stand for different pixel sizes, so the sensor type and norm of
        // the program's own video input go into the lookup.
        const int nSensor = GetInt(strCfg, strVi, "SensorType", 0), nNorm = GetInt(strCfg, strVi, "InputNorm", 0);
        std::vector<std::pair<std::string, std::string>> sizes;
        const std::string strList = Get(strCfg, s, "SupportRes");
        size_t p = 0;
        // Walks the comma-separated names. For "D1, CIF" the first comma is at 2, so the name is
        // "D1" and p becomes 3; the second round finds no comma, takes " CIF", drops the space and
        // stops. An empty list offers nothing.
        while (p <= strList.size() && !strList.empty()) {
            size_t c = strList.find(',', p);
            std::string name = strList.substr(p, c == std::string::npos ? std::string::npos : c - p);
            while (!name.empty() && name[0] == ' ')
                name.erase(0, 1);
            int w = 0, h = 0;
            // Names the lookup does not know are left out of the choices.
            if (PageResolutionSize(nSensor, nNorm, name, &w, &h))
                sizes.push_back({name, name + " (" + std::to_string(w) + "x" + std::to_string(h) + ")"});
            if (c == std::string::npos)
                break;
            p = c + 1;
        }
        // Added even when no size was found, so the key keeps its place on the page and its label
        // in PageKeyLabel.
        v.push_back(Select(e, "Resolution", "Size", sizes));
        v.push_back(F(PAGE_F_NUMBER, e, "FPS", "Frame rate (per second)", 1, 30));
        v.push_back(F(PAGE_F_NUMBER, e, "Bitrate", "Bit rate (kbit/s)", 32, 8000));
        v.push_back(F(PAGE_F_NUMBER, e, "GOP", "Key frame every (pictures)", 1, 100));
    }
}

void Audio(const std::string &strCfg, std::vector<PageField> &v)
{
    v.push_back(Select("MAIN", "AudioInType", "Audio input", {{"0", "Line input"}, {"1", "Microphone"}, {"2", "Other"}}));
    v.push_back(F(PAGE_F_NUMBER, "MAIN", "AudioInVol", "Input volume", 0, 100));
    const int nProgs = Count(strCfg, "NumProgChns"), nAes = Count(strCfg, "NumAeCfgs");
    for (int n = 0; n < nProgs; n++) {
        const std::string s = "PROG_CHN" + std::to_string(n);
        v.push_back(Heading(ProgTitle(strCfg, n)));
        v.push_back(F(PAGE_F_CHECK, s, "AiEnable", "Sound on"));
        const int nAe = GetInt(strCfg, s, "AeCfg", -1);
        // The codec is offered only when the program points to an audio encoder within the count;
        // the choice is stored in that encoder's section.
        if (nAe >= 0 && nAe < nAes)
            v.push_back(Select("AE_CFG" + std::to_string(nAe), "AudioEncFormat", "Sound codec",
                               {{"AMR", "AMR-NB"}, {"G711", "G.711"}}));
    }
}

void Time(const std::string &, std::vector<PageField> &v)
{
    // The range is one minute short of a day either way; five and a half hours east is 330.
    v.push_back(F(PAGE_F_NUMBER, "MAIN", "Timezone", "Time zone (minutes east of UTC)", -1439, 1439));
    v.push_back(F(PAGE_F_TEXT, "MAIN", "NtpServerAddr", "Time server"));
    v.push_back(F(PAGE_F_TEXT, "MAIN", "NtpServerAddr2", "Second time server"));
}

void Users(const std::string &strCfg, std::vector<PageField> &v)
{
    // Level 3 is no access level: choosing it asks for the account to be removed.
    const std::vector<std::pair<std::string, std::string>> levels = {
        {"0", "0: everything"}, {"1", "1: video and control"}, {"2", "2: viewing"}, {"3", "delete this account"}};
    v.push_back(Heading("Super user (level 0)"));
    v.push_back(F(PAGE_F_TEXT, "USERS", "SuperUser", "Name"));
    v.push_back(F(PAGE_F_PASSWORD, "USERS", "SuperPwd", "New password"));
    int nUsers = GetInt(strCfg, "USERS", "NumUsers", 0);
    // There are ten slots, UserName0 to UserName9, so a larger stored count is cut to 10.
    nUsers = nUsers < 0 ? 0 : (nUsers > 10 ? 10 : nUsers);
    // Runs one past the count to offer a free slot for a new account. With NumUsers=2 and an empty
    // UserName1, slot 0 shows as "Account 1", slot 1 is skipped and slot 2 is "New account". With
    // ten accounts the first condition ends the loop, and no free slot is offered.
    for (int i = 0; i < 10 && i <= nUsers; i++) {
        const std::string n = std::to_string(i);
        const bool bNew = i == nUsers || Get(strCfg, "USERS", ("UserName" + n).c_str()).empty();
        if (bNew && i < nUsers)
            continue; // a deleted slot
        // The number comes from the slot and not from the position on the page, so accounts keep
        // their names when one before them is deleted.
        v.push_back(Heading(bNew ? "New account" : "Account " + std::to_string(i + 1)));
        v.push_back(F(PAGE_F_TEXT, "USERS", "UserName" + n, "Name"));
        v.push_back(F(PAGE_F_PASSWORD, "USERS", "UserPwd" + n, "New password"));
        v.push_back(Select("USERS", "UserLevel" + n, "Level", levels));
    }
}

void Record(const std::string &strCfg, std::vector<PageField> &v)
{
    v.push_back(F(PAGE_F_CHECK, "STORAGE", "RecordEnable", "Recording on"));
    v.push_back(F(PAGE_F_NUMBER, "STORAGE", "PreRecordLen", "Seconds before an event", 0, 10));
    v.push_back(F(PAGE_F_NUMBER, "STORAGE", "MinutePerFile", "Minutes per file", 1, 60));
    v.push_back(F(PAGE_F_CHECK, "STORAGE", "AutoDelOldFile", "Delete the oldest recordings when full"));
    const int nProgs = Count(strCfg, "NumProgChns");
    for (int n = 0; n < nProgs; n++) {
        const std::string s = "PROG_CHN" + std::to_string(n);
        v.push_back(Heading(ProgTitle(strCfg, n)));
        v.push_back(F(PAGE_F_NUMBER, s, "RecScheduleCount", "Schedules", 0, 4));
        // The four schedule slots are shown whatever RecScheduleCount says. Times are seconds of
        // the day, so a start at 08:00 is 28800.
        for (int i = 0; i < 4; i++)
            v.push_back(F(PAGE_F_TEXT, s, "RecSchedule" + std::to_string(i), "Schedule " + std::to_string(i + 1), 0,
                          0, "weekdays,start,end,on (weekday mask, seconds of the day)"));
    }
}

// The actions an alarm may take, as the alarm module names its bits.
std::vector<std::pair<std::string, std::string>> Actions(const std::string &strCfg)
{
    const int nOn = GetInt(strCfg, "ALARM", "GPOutInterval", 15), nRec = GetInt(strCfg, "ALARM", "RecordInSeconds", 30);
    // An interval of 0 or less means that the output is not switched off by itself, and the text
    // says so.
    const std::string strFor = nOn > 0 ? " for " + std::to_string(nOn) + " s" : " (stays on)";
    // Listed by topic and not by value, with the snapshot's actions side by side; the order has no
    // effect on the stored mask.
    std::vector<std::pair<std::string, std::string>> o = {
        {"1", "send the alarm text to the viewers"},
        {"2", "take a snapshot"},
        {"8", "mail the snapshot"},
        {"16", "upload the snapshot by FTP"},
        {"4", "record " + std::to_string(nRec) + " s"},
        {"32", "upload the recording by FTP"},
    };
    int nOuts = GetInt(strCfg, "ALARM", "NumGPOuts", 0);
    nOuts = nOuts < 0 ? 0 : (nOuts > 2 ? 2 : nOuts); // only outputs 1 and 2 follow alarms
    for (int i = 0; i < nOuts; i++)
        o.push_back({std::to_string(0x10000 << i), "switch output " + std::to_string(i + 1) + " on" + strFor});
    return o;
}

void Alarm(const std::string &strCfg, std::vector<PageField> &v)
{
    v.push_back(F(PAGE_F_CHECK, "ALARM", "AlarmEnable", "Alarms on"));
    v.push_back(F(PAGE_F_NUMBER, "ALARM", "MDAlarmInterval", "Seconds between motion alarms", 2, 120));
    v.push_back(F(PAGE_F_NUMBER, "ALARM", "RecordInSeconds", "Alarm recording (seconds)", 10, 300));
    v.push_back(F(PAGE_F_NUMBER, "ALARM", "GPOutInterval", "Output on (seconds, 0: until switched off)", 0, 600));
    // Built once and copied into each mask field, so motion and the inputs offer the same actions.
    const auto acts = Actions(strCfg);
    v.push_back(Heading("On motion"));
    PageField md = F(PAGE_F_MASK, "ALARM", "MDActions", "Motion alarm");
    md.options = acts;
    v.push_back(md);
    int nIns = GetInt(strCfg, "ALARM", "NumGPIns", 0);
    // A missing or negative count shows no inputs and a larger one is cut to 4.
    nIns = nIns < 0 ? 0 : (nIns > 4 ? 4 : nIns);
    for (int i = 0; i < nIns; i++) {
        v.push_back(Heading("On input " + std::to_string(i + 1)));
        // The key has its number in the middle: input 1 is stored as GPIn0_Actions.
        PageField f = F(PAGE_F_MASK, "ALARM", "GPIn" + std::to_string(i) + "_Actions",
                        "Input " + std::to_string(i + 1) + " alarm");
        f.options = acts;
        v.push_back(f);
    }
}

void Accounts(const std::string &, std::vector<PageField> &v)
{
    v.push_back(Heading("Mail (alarm e-mail)"));
    v.push_back(F(PAGE_F_TEXT, "SMTP", "SmtpServer", "Mail server"));
    v.push_back(F(PAGE_F_TEXT, "SMTP", "UserName", "User"));
    v.push_back(F(PAGE_F_PASSWORD, "SMTP", "Password", "New password"));
    v.push_back(F(PAGE_F_TEXT, "SMTP", "Sender", "Sender"));
    v.push_back(F(PAGE_F_TEXT, "SMTP", "Receiver", "Receiver"));
    v.push_back(Heading("FTP (alarm upload)"));
    v.push_back(F(PAGE_F_TEXT, "SEND2FTP", "FtpServer", "FTP server"));
    // The key has the same name as the port under [MAIN] on the network page; the section keeps
    // the two apart, so a lookup needs both.
    v.push_back(F(PAGE_F_NUMBER, "SEND2FTP", "FtpPort", "Port", 1, 65535));
    v.push_back(F(PAGE_F_TEXT, "SEND2FTP", "UserName", "User"));
    v.push_back(F(PAGE_F_PASSWORD, "SEND2FTP", "Password", "New password"));
    v.push_back(F(PAGE_F_TEXT, "SEND2FTP", "RemotePath", "Folder"));
}

// Ties a page's description to the builder of its fields. A builder only appends to the vector and
// gets the whole configuration text, so a new page needs a function of this form and a row in
// kGroups.
struct GroupDef {
    PageGroup g;
    void (*pfn)(const std::string &, std::vector<PageField> &);
};

// Levels as the camera-control table has them: the operator (1) controls
// video, recording, alarms and the clock (synctime); the rest is the super
// user's (0).
const GroupDef kGroups[] = {
    {{"network", "Network", 0, 0, false}, Network},   {{"wireless", "Wireless", 0, 0, false}, Wireless},
    {{"video", "Video", 1, 1, false}, Video},         {{"image", "Picture", 1, 1, true}, Image},
    {{"audio", "Audio", 1, 1, false}, Audio},         {{"time", "Date and time", 0, 1, false}, Time},
    {{"users", "Users", 0, 0, false}, Users},         {{"record", "Recording", 1, 1, false}, Record},
    {{"motion", "Motion", 1, 1, true}, Motion},       {{"alarm", "Alarms", 1, 1, false}, Alarm},
    {{"accounts", "Mail and FTP", 0, 0, false}, Accounts},
};

} // namespace

// The list is copied out of kGroups on the first call and keeps the table's order. The reference
// stays valid for the rest of the run.
const std::vector<PageGroup> &PageGroups(void)
{
    static const std::vector<PageGroup> v = [] {
        std::vector<PageGroup> o;
        for (const GroupDef &d : kGroups)
            o.push_back(d.g);
        return o;
    }();
    return v;
}

// The pointer leads into the constant table, so the caller must not free it; an unknown id gives
// null.
const PageGroup *PageGroupOf(const std::string &strId)
{
    for (const GroupDef &d : kGroups)
        if (strId == d.g.pszId)
            return &d.g;
    return nullptr;
}

// An unknown id gives an empty list and no error. The ids in the table differ, so at most one
// builder runs.
std::vector<PageField> PageGroupFields(const std::string &strId, const std::string &strCfg)
{
    std::vector<PageField> v;
    for (const GroupDef &d : kGroups)
        if (strId == d.g.pszId)
            d.pfn(strCfg, v);
    return v;
}

namespace {

// "PROG_CHN1" -> "Program 2"; "" for a section of no known kind.
std::string SectionWords(const std::string &strSection)
{
    static const std::pair<const char *, const char *> kNames[] = {
        {"MAIN", "Device"},         {"USERS", "Users"},
        {"NETWORK", "Network"},     {"SERVER", "Streaming server"},
        {"STORAGE", "Recording"},   {"ALARM", "Alarms"},
        {"SMTP", "Mail"},           {"SEND2FTP", "FTP upload"},
        {"PPPOE", "PPPoE"},         {"UPNP", "Port mapping (UPnP)"},
        {"TUNLO", "Relay"},         {"PTZ", "Pan and tilt"},
        {"RMASSIST", "Remote assistance"}, {"WIFI", "Wireless"},
        {"ONVIF", "ONVIF"},         {"UPDATE", "Firmware update"},
        {"TRANSFER", "Transfer"},   {"USERCTRL", "User control"},
        {"VIPUBLIC", "Video inputs"}, {"RES_SPEC", "Picture sizes"},
        {"SEARCHD", "Search tool"}, {"PROG_CHN", "Program"},
        {"VE_CFG", "Video encoder"}, {"AE_CFG", "Audio encoder"},
        {"VI_CHN_CFG", "Video input"}, {"AI_CHN_CFG", "Audio input"},
        {"PTZNODE", "Pan and tilt unit"},
    };
    for (const auto &n : kNames) {
        const size_t l = strlen(n.first);
        // Only the start has to match here, so a short name may match a longer section: "PTZNODE1"
        // first meets "PTZ", whose rest "NODE1" is no number, and the search goes on to "PTZNODE".
        if (strSection.compare(0, l, n.first) != 0)
            continue;
        const std::string strRest = strSection.substr(l);
        if (strRest.empty())
            return n.second;
        // At most three digits are taken, which keeps atoi in range. "VE_CFG0" leaves "0" and
        // gives "Video encoder 1"; "PTZNODE1" gives "Pan and tilt unit 1".
        if (strRest.find_first_not_of("0123456789") == std::string::npos && strRest.size() < 4)
            // Numbered from 0 in the file, from 1 on the pages (the pan and
            // tilt units count from 1 already).
            return std::string(n.second) + " " +
                   std::to_string(atoi(strRest.c_str()) + (strcmp(n.first, "PTZNODE") == 0 ? 0 : 1));
    }
    return "";
}

// "DdnsPwd" -> "ddns password", "CLI_LocalPort" -> "CLI local port".
std::string KeyWords(const std::string &strSection, const std::string &strKey)
{
    static const std::pair<const char *, const char *> kWords[] = {
        {"Pwd", "password"}, {"Password", "password"}, {"Ip", "IP"}, {"Addr", "address"}, {"Num", "number of"},
        {"Ddns", "dynamic DNS"}, {"Ppp", "PPP"}, {"Ntp", "NTP"}, {"Http", "HTTP"}, {"Ftp", "FTP"},
        {"Rtsp", "RTSP"}, {"Fps", "FPS"}, {"Md", "motion"}, {"Osd", "on-screen"}, {"Gp", "GP"},
    };
    // A section of no known kind gives no label at all, as a guess from the key alone would not
    // say where the setting belongs.
    std::string strSec = SectionWords(strSection);
    if (strSec.empty() || strKey.empty())
        return "";
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < strKey.size(); i++) {
        const char c = strKey[i];
        // The casts matter: the ctype functions accept only unsigned char values and EOF, and a
        // plain char may be negative.
        const bool bUpper = isupper((unsigned char)c) != 0;
        // A part ends at "_" or ".", at a capital after a small letter, at the last capital of a
        // run before a small letter, and at the first digit after something else. "HTTPPort"
        // becomes "HTTP" and "Port", "NtpServerAddr2" becomes "Ntp", "Server", "Addr" and "2", and
        // the digits of "10" stay together.
        const bool bBreak = c == '_' || c == '.' ||
                            (bUpper && i > 0 && (islower((unsigned char)strKey[i - 1]) ||
                                                 (i + 1 < strKey.size() && islower((unsigned char)strKey[i + 1]) &&
                                                  isupper((unsigned char)strKey[i - 1])))) ||
                            (isdigit((unsigned char)c) && i > 0 && !isdigit((unsigned char)strKey[i - 1]));
        if (bBreak && !cur.empty()) {
            parts.push_back(cur);
            cur.clear();
        }
        // Separators only mark the cut and are dropped; the other characters that cause a cut
        // begin the next part.
        if (c != '_' && c != '.')
            cur += c;
    }
    // The last part has no break after it and has to be added here.
    if (!cur.empty())
        parts.push_back(cur);
    std::string s;
    for (const std::string &w : parts) {
        std::string t = w;
        bool bMapped = false;
        // Whole parts are compared, capitals included. A replaced word is marked so that the step
        // below does not make the first letter of "IP" or "NTP" small.
        for (const auto &kw : kWords)
            if (w == kw.first) {
                t = kw.second;
                bMapped = true;
            }
        // Words stay as written when they are an abbreviation (CLI, DNS).
        if (!bMapped && w.size() > 1 && isupper((unsigned char)w[1]) == 0)
            t[0] = (char)tolower((unsigned char)t[0]);
        // For "NtpServerAddr2" the joined words are "NTP server address 2".
        s += (s.empty() ? "" : " ") + t;
    }
    return strSec + ": " + s;
}

} // namespace

// Looks in the labels of the pages first and makes up words only when that fails. Returns an empty
// string for a section of no known kind.
const std::string &PageKeyLabel(const std::string &strSection, const std::string &strKey)
{
    // Lives as long as the program. References to the entries of a std::map stay valid when others
    // are added, so a label handed out earlier survives later calls.
    static std::map<std::string, std::string> labels;
    // The function returns a reference, so the empty answer needs a string that outlives the call.
    static const std::string none;
    // Filled on the first call only; from then on the map is never empty.
    if (labels.empty()) {
        // No builder lists this key, so its label is set by hand. The line end between section and
        // key keeps pairs such as "AB" with "C" and "A" with "BC" apart.
        labels.emplace("USERS\nNumUsers", "Users: number of accounts");
        // Labels do not depend on the counts: ask each group for a model that has every slot.
        std::string strAll = "[MAIN]\nNumProgChns=4\nNumVeCfgs=4\nNumAeCfgs=4\n[USERS]\nNumUsers=10\n[ALARM]\nNumGPIns=4\n";
        // Each program points to encoders of its own. With a shared encoder, emplace would keep
        // the first program's label and the other encoder sections would get none.
        for (int n = 0; n < 4; n++)
            strAll += "[PROG_CHN" + std::to_string(n) + "]\nVeCfg=" + std::to_string(n) + "\nAeCfg=" +
                      std::to_string(n) + "\n";
        // The names must not be empty, or the users' builder would take the slots for deleted ones
        // and skip them.
        for (int i = 0; i < 10; i++)
            strAll += "[USERS]\nUserName" + std::to_string(i) + "=x\n";
        for (const GroupDef &d : kGroups) {
            std::vector<PageField> v;
            d.pfn(strAll, v);
            // Starts empty for each group, so the last heading of one page does not reach the
            // first fields of the next.
            std::string strHead;
            for (const PageField &f : v) {
                // Drops what follows " (" in a heading: "Mail (alarm e-mail)" becomes "Mail", and
                // the field below it is labelled "Mail: Mail server". Without " (" the whole
                // heading stays. Fields before the first heading keep their plain label.
                if (f.nKind == PAGE_F_HEADING)
                    strHead = f.strLabel.substr(0, f.strLabel.find(" ("));
                else
                    labels.emplace(f.strSection + "\n" + f.strKey,
                                   (strHead.empty() ? "" : strHead + ": ") + f.strLabel);
            }
        }
    }
    auto it = labels.find(strSection + "\n" + strKey);
    if (it != labels.end())
        return it->second;
    // Keys no page shows (a configuration upload carries them all): words
    // from the section and the key, kept for the next call.
    const std::string strWords = KeyWords(strSection, strKey);
    if (strWords.empty())
        return none;
    // The reference returned is to the stored copy in the map, not to the local string.
    return labels.emplace(strSection + "\n" + strKey, strWords).first->second;
}

// Sizes on the pages, in the video page's list as well as in PageProgramSize, come through this
// call, so a name means the same size on both. The result and the two sizes are those of
// LookupResolution.
int PageResolutionSize(int nSensorType, int nNorm, const std::string &strName, int *pnWidth, int *pnHeight)
{
    return LookupResolution(nSensorType, nNorm, strName.c_str(), pnWidth, pnHeight);
}

// Both numbers count from 1 in the name: program 1 on an input with ViChn=0 and without a
// ChnStreamIndex of its own is "ch1-s2", since the index falls back to n.
std::string PageStreamName(const std::string &strCfg, int n)
{
    const std::string s = "PROG_CHN" + std::to_string(n);
    const std::string strVi = "VI_CHN_CFG" + std::to_string(GetInt(strCfg, s, "ViChnCfg", 0));
    const int nViChn = GetInt(strCfg, strVi, "ViChn", 1);
    return "ch" + std::to_string(nViChn + 1) + "-s" + std::to_string(GetInt(strCfg, s, "ChnStreamIndex", n) + 1);
}

// Follows the program to its encoder for the size's name, and to its video input for the sensor
// type and norm that give the name its meaning.
int PageProgramSize(const std::string &strCfg, int n, int *pnWidth, int *pnHeight)
{
    const std::string s = "PROG_CHN" + std::to_string(n);
    const int nVe = GetInt(strCfg, s, "VeCfg", -1);
    *pnWidth = *pnHeight = 0;
    // No encoder, no size: both results are already 0 at this point, so the caller has defined
    // values even when it ignores the return value.
    if (nVe < 0)
        return 0;
    const std::string strVi = "VI_CHN_CFG" + std::to_string(GetInt(strCfg, s, "ViChnCfg", 0));
    return PageResolutionSize(GetInt(strCfg, strVi, "SensorType", 0), GetInt(strCfg, strVi, "InputNorm", 0),
                              Get(strCfg, "VE_CFG" + std::to_string(nVe), "Resolution"), pnWidth, pnHeight);
}

// Merges the ticked boxes with the stored mask. With options 1, 2 and 4, ticks on 1 and 4 and a
// stored 66, the sum is 5, bit 64 is kept because no box stands for it, bit 2 is dropped as
// unticked, and the result is "69".
int PageMaskValue(const PageField &f, const std::vector<std::string> &ticked, const std::string &strStored,
                  std::string *pValue)
{
    // nShown collects the bits the page has boxes for. Only those may be cleared by a missing
    // tick; the action of an output that is not offered at present stays stored.
    unsigned long long nShown = 0, nSum = 0;
    for (const auto &o : f.options)
        nShown |= strtoull(o.first.c_str(), nullptr, 10);
    for (const std::string &t : ticked) {
        bool bKnown = false;
        for (const auto &o : f.options)
            bKnown = bKnown || o.first == t;
        // Values are compared as text, so "01" is refused although it equals 1. *pValue is left as
        // it was in that case.
        if (!bKnown)
            return 0;
        // Combined with OR, so a value sent twice counts once.
        nSum |= strtoull(t.c_str(), nullptr, 10);
    }
    // A stored value that is no number keeps nothing: the merge checks what is sent.
    const unsigned long long nStored = strtoull(strStored.c_str(), nullptr, 10);
    *pValue = std::to_string(nSum | (nStored & ~nShown & 0x7FFFFFFFULL));
    return 1;
}

namespace {

// The six parts of a stored item; missing ones empty.
std::vector<std::string> OsdFields(const std::string &strStored)
{
    std::vector<std::string> o;
    size_t p = 0;
    // Only the first five commas separate; the sixth part takes the rest with its own commas.
    // "1,1,3,0,0,Gate, north" ends in "Gate, north".
    for (int i = 0; i < 5; i++) {
        const size_t c = strStored.find(',', p);
        o.push_back(strStored.substr(p, c == std::string::npos ? std::string::npos : c - p));
        // When the commas run out, p stops at the end of the text. That is still a valid start for
        // substr, so the parts after it come out empty.
        p = c == std::string::npos ? strStored.size() : c + 1;
    }
    o.push_back(p < strStored.size() ? strStored.substr(p) : "");
    return o;
}

} // namespace

// An item counts as shown only when its second part is "1"; then a first part of "0" means the
// time and any other means text. The position falls back to "0", and the text is passed on even
// for an item that is off.
void PageOsdParts(const std::string &strStored, std::string *pKind, std::string *pPos, std::string *pText)
{
    const std::vector<std::string> f = OsdFields(strStored);
    *pKind = strStored.empty() || f[1] != "1" ? "off" : (f[0] == "0" ? "time" : "text");
    *pPos = f[2].empty() ? "0" : f[2];
    *pText = f[5];
}

// The reverse of PageOsdParts. Parts 3 and 4 have no place in the form and are taken over from the
// stored item: "1,1,2,5,6,Gate" changed to the time at position 0 becomes "0,1,0,5,6,".
std::string PageOsdValue(const std::string &strKind, const std::string &strPos, const std::string &strText,
                         const std::string &strStored)
{
    std::vector<std::string> f = OsdFields(strStored);
    // Switching off changes the second part alone, so position and text are still there when the
    // item is switched on again. A slot that was never used stays empty and does not become an
    // item that is off.
    if (strKind == "off") {
        if (strStored.empty())
            return "";
        f[1] = "0";
    } else {
        // A kind other than "off" and "time" is stored as text. For the time the sixth part is
        // emptied, so an old text does not linger behind it.
        f[0] = strKind == "time" ? "0" : "1";
        f[1] = "1";
        f[2] = strPos;
        f[5] = strKind == "time" ? "" : strText;
    }
    // An item that is new or was stored short has nothing in these two parts, and they are written
    // as 0.
    if (f[3].empty())
        f[3] = "0";
    if (f[4].empty())
        f[4] = "0";
    // The text has to stay last: it is written without quoting, and OsdFields can give its commas
    // back only from there.
    return f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5];
}
