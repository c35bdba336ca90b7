// netscry-cli search and set (see clisearch.h).
#include "clisearch.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "applog.h"
#include "csvexport.h"
#include "devlist.h"
#include "dialogs.h"
#include "netshim.h"
#include "search.h"

namespace {

// Runs the search and set commands over one UDP socket. Open fills a Tool, which carries the
// settings, socket, device list and log through the helpers. RunSearch sends the requests as they
// fall due and alternates Wait and Drain; Drain feeds the datagrams to the device list and ends
// with Checks, which runs the list's timers. CliSearch then prints the rows, while CliSet picks
// one row, sends one settings record and repeats Wait and Drain until the result or the deadline.
// Tool has no destructor, so each way out after a successful Open must close the socket.
const int DEFAULT_SEARCH_SECONDS = 0; // the whole search (31 datagrams over 15 s)
const int LATE_ANSWER_MS = 1000;      // answers still taken after the last datagram
const int DEFAULT_RESULT_SECONDS = 10;

struct Tool {
    NetscrySettings settings;
    std::string strBcast;
    NetSocket s = NET_INVALID_SOCKET;
    DeviceList list;
    AppLog log;
    unsigned int uDatagrams = 0;
};

// Local time as seconds since midnight: 01:02:03 gives 3600 + 120 + 3 = 3723. The value falls back
// to 0 at midnight, which the device list sees as a long gap between two boot records.
int SecondsToday(time_t t)
{
    struct tm tmNow;
    localtime_r(&t, &tmNow);
    return tmNow.tm_hour * 3600 + tmNow.tm_min * 60 + tmNow.tm_sec;
}

// AddLog stamps the line and stores it; the same stamped line is echoed on stderr, so that stdout
// carries nothing but the CSV or JSON.
void Log(Tool *t, const std::string &strText)
{
    std::string strLine = AddLog(&t->log, strText, time(nullptr));
    fprintf(stderr, "%s\n", strLine.c_str());
}

bool Open(Tool *t, const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0)
{
    t->settings = settings;
    t->strBcast = opt.Get("bcast", settings.strBroadcastAddr);
    // Checked before the socket is opened, so a wrong address leaves nothing to close.
    if (!NetIsIPv4(t->strBcast.c_str())) {
        fprintf(stderr, "netscry-cli: --bcast %s is not an IPv4 address\n", t->strBcast.c_str());
        return false;
    }
    std::string strFolder = AppProgramFolder(pszArgv0);
    // When the program's folder is unknown, the log goes to Log under the current directory.
    AppLogInit(&t->log, ((strFolder.empty() ? std::string(".") : strFolder) + "/Log").c_str());
    // SECURITY: the tool port is never shared: one tool reads its answers.
    t->s = NetUdpOpen(nullptr, settings.nToolPort, 1, 0);
    if (t->s == NET_INVALID_SOCKET) {
        fprintf(stderr, "This program is running, Exit! (UDP port %u is in use)\n", settings.nToolPort);
        return false;
    }
    return true;
}

bool Send(Tool *t, const uint8_t *pRecord)
{
    // A record has a fixed size, so a partly sent one counts as a failure too.
    if (NetUdpSendTo(t->s, pRecord, SEARCH_RECORD_SIZE, t->strBcast.c_str(), t->settings.nDevicePort) !=
        SEARCH_RECORD_SIZE) {
        fprintf(stderr, "netscry-cli: cannot send to %s:%u\n", t->strBcast.c_str(), t->settings.nDevicePort);
        return false;
    }
    return true;
}

// Says each device as it first answers: the search's progress.
void Found(Tool *t, int nKind, const SearchRecord &rec, size_t nRowsBefore)
{
    // nRowsBefore was taken before the datagram was handled: the table grows just for a device
    // without a row, so repeated answers print nothing.
    if ((nKind == DEV_ANSWER || nKind == DEV_BOOT) && t->list.rows.size() > nRowsBefore)
        fprintf(stderr, "found %s %s %s\n", DevMacKey(rec.szMac).c_str(), rec.szIp, rec.szName);
}

void Checks(Tool *t);

// Reads every waiting datagram; pfnEach(kind, record) for each one taken.
template <class F> void Drain(Tool *t, F each)
{
    for (;;) {
        uint8_t aBuf[2048];
        char szFrom[64] = "";
        // A count of zero or less ends the pass; the loop relies on this to return once nothing is
        // waiting.
        int n = NetUdpRecvFrom(t->s, aBuf, sizeof(aBuf), szFrom, nullptr);
        if (n <= 0)
            break;
        t->uDatagrams++;
        std::vector<std::string> logs;
        SearchRecord rec;
        // Must be read before the list handles the datagram, or Found could not tell a new row
        // from an updated one.
        size_t nRowsBefore = t->list.rows.size();
        // rec is filled only when the datagram decodes. For DEV_IGNORED it stays as declared, so a
        // callback has to look at the kind before it reads the record.
        int nKind = DevListHandleDatagram(&t->list, aBuf, (size_t)n, szFrom, NetTickMs(), SecondsToday(time(nullptr)),
                                          &logs, &rec, nullptr);
        for (const std::string &l : logs)
            Log(t, l);
        Found(t, nKind, rec, nRowsBefore);
        each(nKind, rec);
    }
    // Runs even when no datagram came, so that checks and unanswered commands also expire on a
    // quiet network.
    Checks(t);
}

// The list's clock: the checks of moved devices (their searches) and the
// commands nobody answered.
void Checks(Tool *t)
{
    uint32_t uNow = NetTickMs();
    // The list counts a search as made once it answers yes, so the request goes out right here.
    // Asking before DevListTick lets a due search leave before the tick judges the checks.
    if (DevListSearchWanted(&t->list, uNow)) {
        uint8_t aRecord[SEARCH_RECORD_SIZE];
        SearchBuildRequest(aRecord);
        Send(t, aRecord);
    }
    std::vector<std::string> logs;
    DevListTick(&t->list, uNow, &logs);
    for (const std::string &l : logs)
        Log(t, l);
}

// Waits up to nMs for a datagram, shorter when the list's clock is due.
void Wait(Tool *t, int nMs)
{
    // A negative value means that no timer is running. With nMs 800 and a list timer due in 30 ms,
    // the wait is 30 ms.
    int nList = DevListWaitMs(&t->list, NetTickMs());
    if (nList >= 0 && nList < nMs)
        nMs = nList;
    // The 100 ms cap brings callers back at least about ten times a second to look at their own
    // deadline or stop condition.
    NetWaitReadable(t->s, nMs < 100 ? nMs : 100);
}

// Searches until the time is up or bStop says so.
template <class F> void RunSearch(Tool *t, int nSeconds, F bStop)
{
    uint8_t aRecord[SEARCH_RECORD_SIZE];
    SearchBuildRequest(aRecord);
    SearchState st;
    const uint32_t uStart = NetTickMs();
    SearchStart(&st, uStart);
    // 0 means that the end is not fixed yet; it is set once, when the request schedule has run
    // out.
    uint32_t uEnd = 0;
    for (;;) {
        uint32_t uNow = NetTickMs();
        // A failed send ends the search early; the callers go on with the rows found so far.
        if (SearchDue(&st, uNow) && !Send(t, aRecord))
            return;
        // Without a time given: until the search ended and late answers came.
        if (nSeconds <= 0 && !st.bRunning && uEnd == 0)
            uEnd = uNow + LATE_ANSWER_MS;
        // With 5 seconds given and 1200 ms gone, 3800 ms are left. Without a time,
        // SEARCH_INTERVAL_MS merely keeps the loop going until uEnd is fixed, and then the rest of
        // the late-answer period counts. A time longer than the schedule keeps listening after the
        // last request, and a shorter one cuts the schedule off.
        int nLeft = nSeconds > 0 ? nSeconds * 1000 - NetTickDiff(uNow, uStart)
                                 : uEnd == 0 ? SEARCH_INTERVAL_MS : NetTickDiff(uEnd, uNow);
        // bStop is asked before each wait, so a row that came in during the last Drain ends the
        // search without another delay.
        if (nLeft <= 0 || bStop())
            return;
        int nWait = SearchWaitMs(&st, uNow);
        // A schedule with nothing due, or due after the deadline, must not hold the loop past the
        // time left.
        if (nWait < 0 || nWait > nLeft)
            nWait = nLeft;
        Wait(t, nWait);
        Drain(t, [](int, const SearchRecord &) {});
        fflush(stderr);
    }
}

std::string JsonText(const std::string &s)
{
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += (char)c;
        } else if (c < 0x20) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", c);
            r += sz;
        } else {
            r += (char)c;
        }
    }
    return r + "\"";
}

// Writes one object per line in the order of the view. Without rows the result is "[]" and a line
// feed. Texts go through JsonText, numbers and the Upgrade flag are written bare.
std::string Json(const std::vector<const DeviceRow *> &rows)
{
    std::string s = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const DeviceRow &r = *rows[i];
        s += i ? ",\n " : "\n ";
        s += "{\"RecNo\": " + std::to_string(r.RecNo) + ", \"Name\": " + JsonText(r.Name) +
             ", \"MAC\": " + JsonText(r.MAC) + ", \"IP\": " + JsonText(r.IP) + ", \"DataPort\": " + JsonText(r.DataPort) +
             ", \"HttpPort\": " + JsonText(r.HttpPort) + ", \"NetMask\": " + JsonText(r.NetMask) +
             ", \"GateWay\": " + JsonText(r.GateWay) + ", \"IPValue\": " + std::to_string(r.IPValue) +
             ", \"Upgrade\": " + (r.Upgrade ? "true" : "false") + ", \"Version\": " + JsonText(r.Version) +
             ", \"Interface\": " + JsonText(r.Interface) + ", \"AutoFetchIp\": " + std::to_string(r.AutoFetchIp) +
             ", \"InsideVersion\": " + std::to_string(r.InsideVersion) +
             ", \"SoftwareType\": " + std::to_string(r.SoftwareType) + ", \"SoftwareName\": " + JsonText(r.SoftwareName) +
             ", \"AudioInType\": " + std::to_string(r.AudioInType) + ", \"AudioInVol\": " + std::to_string(r.AudioInVol) +
             ", \"WebVersion\": " + JsonText(r.WebVersion) + ", \"VideoDecoder\": " + JsonText(r.VideoDecoder) +
             ", \"Vender\": " + JsonText(r.Vender) + "}";
    }
    return s + (rows.empty() ? "]\n" : "\n]\n");
}

// Compares without regard to letter case, but ':' and '-' stay different, so both sides must
// already be in DevMacKey form.
bool SameKey(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// Splits at either separator and keeps empty groups: "00:1A::2B" gives four parts, the third one
// empty. An empty text gives one empty part, so the caller's count of six also catches a missing
// option.
std::vector<std::string> MacParts(const std::string &s)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find_first_of(":-", pos);
        parts.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos)
            break;
        pos = e + 1;
    }
    return parts;
}

} // namespace

int CliSearch(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0)
{
    long nSeconds = 0;
    std::string strError;
    // Checked before Open, so a usage error returns 2 without taking the tool port.
    if (!CliNumber(opt, "seconds", DEFAULT_SEARCH_SECONDS, 0, 3600, &nSeconds, &strError)) {
        fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
        return 2;
    }
    Tool t;
    if (!Open(&t, opt, settings, pszArgv0))
        return 1;
    RunSearch(&t, (int)nSeconds, [] { return false; });
    // A device that a record moved is judged before the list is given.
    while (!t.list.checks.empty()) {
        Wait(&t, 100);
        Drain(&t, [](int, const SearchRecord &) {});
    }
    NetClose(t.s);
    // The view points into t.list.rows, so no datagram may be handled from here on: a new row
    // could move the others.
    std::vector<const DeviceRow *> rows = DevListView(&t.list);
    std::string strOut = opt.Flag("json") ? Json(rows) : CsvExport(rows);
    int nStatus = 0;
    // With --csv the file takes the table, and stdout stays empty unless --json is given as well.
    if (opt.Has("csv")) {
        std::string strCsv = CsvExport(rows);
        // Binary mode keeps the CR LF line ends as CsvExport wrote them.
        FILE *f = fopen(opt.Get("csv").c_str(), "wb");
        if (!f || fwrite(strCsv.data(), 1, strCsv.size(), f) != strCsv.size()) {
            fprintf(stderr, "netscry-cli: cannot write %s\n", opt.Get("csv").c_str());
            nStatus = 1;
        }
        // Buffered data may reach the disk only on closing, so a failed fclose also counts as a
        // failed export.
        if (f && fclose(f) != 0)
            nStatus = 1;
        if (opt.Flag("json"))
            fputs(strOut.c_str(), stdout);
    } else {
        fputs(strOut.c_str(), stdout);
    }
    if (t.list.uIgnored)
        fprintf(stderr, "%zu devices, %u malformed datagrams ignored\n", rows.size(), t.list.uIgnored);
    else
        fprintf(stderr, "%zu devices\n", rows.size());
    return nStatus;
}

int CliSet(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0)
{
    // The first word is the command itself, so exactly one more must follow.
    if (opt.words.size() != 2 || !opt.Has("mac")) {
        fprintf(stderr, "usage: netscry-cli set ip|mac|software|audio --mac KEY ...\n");
        return 2;
    }
    const std::string strWhat = opt.words[1];
    // Rows are keyed with dashes: "00:1A" typed by the user becomes "00-1A".
    std::string strKey = DevMacKey(opt.Get("mac").c_str());
    std::string strError;
    long nSeconds = 0, nWait = 0;
    if (!CliNumber(opt, "seconds", DEFAULT_SEARCH_SECONDS, 0, 3600, &nSeconds, &strError) ||
        !CliNumber(opt, "wait", DEFAULT_RESULT_SECONDS, 1, 3600, &nWait, &strError)) {
        fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
        return 2;
    }
    Tool t;
    if (!Open(&t, opt, settings, pszArgv0))
        return 1;
    // Stops as soon as the wanted device has a row, so a device that answers at once does not cost
    // the whole search time.
    RunSearch(&t, (int)nSeconds, [&] { return DevListFind(&t.list, strKey) != nullptr; });
    const DeviceRow *pRow = DevListFind(&t.list, strKey);
    if (!pRow) {
        fprintf(stderr, "netscry-cli: no device with MAC %s answered\n", strKey.c_str());
        NetClose(t.s);
        return 1;
    }
    // A copy is needed: the Drain calls below can add rows, which may move them, or remove this
    // one after a MAC change, and pRow would then dangle.
    DeviceRow row = *pRow;
    DialogOutcome o;
    long n1 = 0;
    if (strWhat == "ip") {
        std::vector<std::string> pc;
        NetLocalAddresses(&pc);
        // Options left out fall back to the row's present values, so a change of address alone
        // keeps the netmask and gateway.
        o = DlgUpdateIp(row, opt.Get("new-ip"), opt.Get("netmask", row.NetMask), opt.Get("gateway", row.GateWay), pc);
    } else if (strWhat == "mac") {
        std::vector<std::string> parts = MacParts(opt.Get("new-mac"));
        if (parts.size() != 6) {
            fprintf(stderr, "netscry-cli: --new-mac needs six groups\n");
            NetClose(t.s);
            return 2;
        }
        std::string astr[6];
        for (int i = 0; i < 6; i++)
            astr[i] = parts[(size_t)i];
        o = DlgUpdateMac(row, astr);
    } else if (strWhat == "software") {
        if (!CliNumber(opt, "type", 1, 1, 2, &n1, &strError)) {
            fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
            NetClose(t.s);
            return 2;
        }
        o = DlgChangeSoftware(row, (int)n1);
    } else if (strWhat == "audio") {
        if (!CliNumber(opt, "input", row.AudioInType, 0, 1, &n1, &strError)) {
            fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
            NetClose(t.s);
            return 2;
        }
        o = DlgSetAudio(row, (int)n1, opt.Get("volume", std::to_string(row.AudioInVol)));
    } else {
        fprintf(stderr, "netscry-cli: set %s: not one of ip, mac, software, audio\n", strWhat.c_str());
        NetClose(t.s);
        return 2;
    }
    // The dialog rules decide whether there is something to send. Any other outcome ends here with
    // their text, and nothing has left the socket.
    if (o.nKind != DLG_SEND) {
        fprintf(stderr, "netscry-cli: %s\n", o.strText.empty() ? "nothing to send" : o.strText.c_str());
        NetClose(t.s);
        return 1;
    }
    uint8_t aRecord[SEARCH_RECORD_SIZE];
    const char *pszWhy = "";
    if (!SearchRecordEncode(&o.rec, aRecord, &pszWhy) || !Send(&t, aRecord)) {
        fprintf(stderr, "netscry-cli: not sent: %s\n", pszWhy);
        NetClose(t.s);
        return 1;
    }
    // Has to come before the next Drain. For an IP change it registers the expected move; without
    // that, the answer from the new address would open a check and come back as DEV_CHECKING, and
    // the loop below would miss the result.
    DevListSent(&t.list, o.rec, NetTickMs());
    bool bResult = false, bRefused = false;
    const uint32_t uStart = NetTickMs();
    while (!bResult) {
        // Measured from one start tick, so other traffic does not extend the wait. The largest
        // value, 3600 s, is 3600000 ms and fits an int.
        int nLeft = (int)nWait * 1000 - NetTickDiff(NetTickMs(), uStart);
        if (nLeft <= 0)
            break;
        Wait(&t, nLeft);
        Drain(&t, [&](int nKind, const SearchRecord &rec) {
            // The device names the row it was asked for; older ones answer
            // under their MAC (after a MAC change the new one).
            std::string strTarget = DevMacKey(rec.szTargetMac[0] ? rec.szTargetMac : rec.szMac);
            // Kind, command and device must all fit, so results of other devices or commands do
            // not end the wait. If several fit within one Drain, the last one decides whether it
            // was refused.
            if (nKind == DEV_RESULT && rec.nCommand == o.rec.nCommand &&
                (SameKey(strTarget, row.MAC) ||
                 (o.rec.nCommand == SEARCH_CMD_SET_MAC && SameKey(DevMacKey(rec.szMac), DevMacKey(o.rec.szMac))))) {
                bResult = true;
                bRefused = rec.nStatus == SEARCH_STATUS_REFUSED;
            }
        });
    }
    NetClose(t.s);
    if (!bResult) {
        fprintf(stderr, "netscry-cli: no answer from %s within %ld s (the device may be off or too old to answer)\n",
                row.MAC.c_str(), nWait);
        return 1;
    }
    if (bRefused)
        return 1; // the log line said why and what to do
    return 0;
}
