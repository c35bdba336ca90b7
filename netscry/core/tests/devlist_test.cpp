// Device list, search timer, dialogs and CSV: the rules of the main window.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "csvexport.h"
#include "devlist.h"
#include "dialogs.h"
#include "search.h"

namespace {

// Drives the device list, the search timer, the dialogs and the CSV export without a socket or a
// clock: datagrams are records encoded in memory, and times are passed in as arguments. Datagram
// and Result build what a device would send, Feed hands it to the list, and the tests compare
// return codes, rows and log lines. A list keeps its rows, pending commands and address checks
// between calls, so the order of steps within a test matters. The dialog and CSV tests start from
// the fixed device that Row returns.
std::vector<uint8_t> Datagram(const char *pszMac, const char *pszIp, int nStatus = SEARCH_STATUS_ANSWER,
                              int nCommand = SEARCH_CMD_SEARCH, const char *pszName = "cam",
                              const char *pszUpdate = "")
{
    SearchRecord rec;
    SearchRecordInit(&rec, nCommand);
    rec.nStatus = nStatus;
    // snprintf cuts a text that is too long for its fixed field and still ends it with NUL.
    snprintf(rec.szMac, sizeof(rec.szMac), "%s", pszMac);
    snprintf(rec.szIp, sizeof(rec.szIp), "%s", pszIp);
    snprintf(rec.szDataPort, sizeof(rec.szDataPort), "554");
    snprintf(rec.szHttpPort, sizeof(rec.szHttpPort), "80");
    snprintf(rec.szName, sizeof(rec.szName), "%s", pszName);
    rec.nInsideVersion = 4;
    rec.nSoftwareType = 1;
    rec.nAudioInVol = 40;
    snprintf(rec.szUpdateStatus, sizeof(rec.szUpdateStatus), "%s", pszUpdate);
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    return v;
}

// The two times are separate: repeated boot notices are spaced by nSeconds, repeated results and
// running checks by uTick in milliseconds. pszFrom is the sender's address and stays null where a
// test does not depend on it.
int Feed(DeviceList *pList, const std::vector<uint8_t> &v, uint32_t uTick, int nSeconds,
         std::vector<std::string> *pLogs, const char *pszFrom = nullptr)
{
    return DevListHandleDatagram(pList, v.data(), v.size(), pszFrom, uTick, nSeconds, pLogs, nullptr, nullptr);
}

// A device's answer to a settings command (taken, or refused with why).
std::vector<uint8_t> Result(const char *pszMac, const char *pszIp, int nCommand, const char *pszTarget,
                            int nRefusal = SEARCH_REFUSED_NONE, const char *pszReason = "", int nVol = 40)
{
    SearchRecord rec;
    SearchRecordInit(&rec, nCommand);
    // A nonzero refusal code alone turns the record into a refusal; callers pass 0 or
    // SEARCH_REFUSED_NONE for a command that was taken.
    rec.nStatus = nRefusal ? SEARCH_STATUS_REFUSED : SEARCH_STATUS_ANSWER;
    snprintf(rec.szMac, sizeof(rec.szMac), "%s", pszMac);
    snprintf(rec.szIp, sizeof(rec.szIp), "%s", pszIp);
    // The target is the MAC the command was addressed to, while szMac is the one the device
    // answers with. The two differ after a MAC change.
    snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "%s", pszTarget);
    rec.nInsideVersion = 4;
    rec.nSoftwareType = 1;
    rec.nAudioInVol = (uint8_t)nVol;
    rec.nRefusal = (uint8_t)nRefusal;
    snprintf(rec.szReason, sizeof(rec.szReason), "%s", pszReason);
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    EXPECT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    return v;
}

TEST(DeviceList, RowsAreKeyedByMacAndUpdated)
{
    DeviceList list;
    std::vector<std::string> logs;
    EXPECT_EQ(DEV_ANSWER, Feed(&list, Datagram("00:11:22:33:44:55", "192.168.1.20"), 0, 0, &logs));
    EXPECT_EQ(DEV_ANSWER, Feed(&list, Datagram("00:11:22:33:44:66", "192.168.1.21"), 0, 0, &logs));
    // Only the last of the 31 repeats carries the new name. Two rows and "renamed" at the end show
    // that a repeat updates its row in place.
    for (int i = 0; i < 31; i++)
        Feed(&list, Datagram("00:11:22:33:44:55", "192.168.1.20", SEARCH_STATUS_ANSWER, SEARCH_CMD_SEARCH,
                             i == 30 ? "renamed" : "cam"), 0, 0, &logs);
    ASSERT_EQ(2u, list.rows.size());
    // Datagrams carry the MAC with colons, rows hold it with dashes.
    EXPECT_EQ("00-11-22-33-44-55", list.rows[0].MAC);
    EXPECT_EQ("renamed", list.rows[0].Name);
    EXPECT_EQ(40, list.rows[0].AudioInVol);
    EXPECT_EQ("Client", list.rows[0].SoftwareName);
    EXPECT_TRUE(logs.empty());
    std::vector<uint8_t> bad = Datagram("00:11:22:33:44:77", "192.168.1.22");
    // Only these four bytes are spoiled and the length stays right, so this record is refused for
    // its content. The next one is refused for its length.
    bad[4] = 0xFE, bad[5] = bad[6] = bad[7] = 0xFF;
    EXPECT_EQ(DEV_IGNORED, Feed(&list, bad, 0, 0, &logs));
    std::vector<uint8_t> shortOne = Datagram("00:11:22:33:44:77", "192.168.1.22");
    shortOne.resize(200);
    EXPECT_EQ(DEV_IGNORED, Feed(&list, shortOne, 0, 0, &logs));
    EXPECT_EQ(2u, list.rows.size());
    EXPECT_EQ(2u, list.uIgnored);
}

TEST(DeviceList, IpValueAndTheSortCycle)
{
    EXPECT_EQ(((10LL * 256 + 0) * 256 + 0) * 256 + 10, DevIpValue("10.0.0.10"));
    // A part that is no number counts as 0 and the port is dropped: 1.2.x.4:80 gives 16908292, the
    // same as 1.2.0.4.
    EXPECT_EQ(((1LL * 256 + 2) * 256 + 0) * 256 + 4, DevIpValue("1.2.x.4:80"));
    DeviceList list;
    std::vector<std::string> logs;
    Feed(&list, Datagram("00:00:00:00:00:01", "10.0.0.10", 1, 1, "b"), 0, 0, &logs);
    Feed(&list, Datagram("00:00:00:00:00:02", "10.0.0.9", 1, 1, "a"), 0, 0, &logs);
    Feed(&list, Datagram("00:00:00:00:00:03", "9.0.0.1", 1, 1, "c"), 0, 0, &logs);
    // Asks for the view anew at each call, so it shows the sort order of that moment.
    auto ips = [&]() {
        std::string s;
        for (const DeviceRow *r : DevListView(&list))
            s += r->IP + " ";
        return s;
    };
    EXPECT_EQ("select * from IPTable ", DevListQueryText(&list));
    // Clicks on one title go round: ascending, descending, then no sort.
    DevListClickTitle(&list, SORT_COL_IP);
    EXPECT_EQ("select * from IPTable order by IPValue", DevListQueryText(&list));
    EXPECT_EQ("9.0.0.1 10.0.0.9 10.0.0.10 ", ips());
    DevListClickTitle(&list, SORT_COL_IP);
    EXPECT_EQ("select * from IPTable order by IPValue desc", DevListQueryText(&list));
    EXPECT_EQ("10.0.0.10 10.0.0.9 9.0.0.1 ", ips());
    DevListClickTitle(&list, SORT_COL_IP);
    EXPECT_EQ("10.0.0.10 10.0.0.9 9.0.0.1 ", ips()) << "insertion order";
    DevListClickTitle(&list, SORT_COL_NAME);
    EXPECT_EQ("10.0.0.9 10.0.0.10 9.0.0.1 ", ips());
    DevListClear(&list);
    EXPECT_TRUE(list.rows.empty());
    // Clearing drops the sort together with the rows.
    EXPECT_EQ("select * from IPTable ", DevListQueryText(&list));
}

TEST(DeviceList, BootNoticesAndResultsAreLoggedOnce)
{
    DeviceList list;
    std::vector<std::string> logs;
    auto boot = Datagram("00:11:22:33:44:55", "192.168.1.20", SEARCH_STATUS_BOOT);
    // The notices come at 100, 101 and 106 seconds. The one at 101 is taken as a repeat and stays
    // out of the log, though it still returns DEV_BOOT; the one at 106 is logged again.
    EXPECT_EQ(DEV_BOOT, Feed(&list, boot, 0, 100, &logs));
    EXPECT_EQ(DEV_BOOT, Feed(&list, boot, 0, 101, &logs));
    EXPECT_EQ(DEV_BOOT, Feed(&list, boot, 0, 106, &logs));
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] BOOT SUCCESS", logs[0]);
    // Boots are kept per device, not per notice.
    EXPECT_EQ(1u, list.boots.size());
    EXPECT_EQ(1u, list.rows.size()) << "a boot notice also fills the row";
    logs.clear();
    auto result = Result("00:11:22:33:44:55", "192.168.1.20", SEARCH_CMD_SET_AUDIO, "00:11:22:33:44:55");
    // The start lies 512 ms before the wrap, so 999 ms later the tick reads 487. Only an unsigned
    // difference gives 999 there, which is still a repeat; at 1000 the line is logged again.
    const uint32_t uNearWrap = 0xFFFFFE00u; // the tick wraps in between
    EXPECT_EQ(DEV_RESULT, Feed(&list, result, uNearWrap, 0, &logs));
    EXPECT_EQ(DEV_RESULT, Feed(&list, result, uNearWrap + 999, 0, &logs));
    EXPECT_EQ(DEV_RESULT, Feed(&list, result, uNearWrap + 1000, 0, &logs));
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] setting AUDIO ", logs[0]);
    auto ip = Result("00:11:22:33:44:55", "192.168.1.20", SEARCH_CMD_SET_IP, "00:11:22:33:44:55",
                     SEARCH_REFUSED_NONE, "the device restarts to apply it");
    // A different result is logged although it comes 1 ms after the last one: only the same result
    // is held back.
    EXPECT_EQ(DEV_RESULT, Feed(&list, ip, uNearWrap + 1001, 0, &logs));
    EXPECT_EQ("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] update IP the device restarts to apply it", logs.back());
}

// A record that puts a known MAC elsewhere: the row stays until the check
// says what answered where.
TEST(DeviceList, AKnownDeviceAtAnotherAddressIsCheckedBeforeItsRowMoves)
{
    const char *pszMac = "00:00:5e:00:53:01";
    // The four cases are the combinations of who answers during the check. pszRowIp is the address
    // the row must end with, pszVerdict a piece of the closing log line. The row moves only when
    // the new address answers and the old one stays silent.
    const struct {
        const char *pszCase;
        bool bOldAnswers, bNewAnswers;
        const char *pszRowIp, *pszVerdict;
    } aCases[] = {
        {"a stranger's record, the device answers", true, false, "192.0.2.10", "still answers there"},
        {"the stranger answers too", true, true, "192.0.2.10", "two hosts claim this MAC"},
        {"the device moved", false, true, "192.0.2.66", "moved from IP[192.0.2.10]"},
        {"nobody answers", false, false, "192.0.2.10", "neither IP[192.0.2.10] nor IP[192.0.2.66] answered"},
    };
    for (const auto &c : aCases) {
        DeviceList list;
        std::vector<std::string> logs;
        ASSERT_EQ(DEV_ANSWER, Feed(&list, Datagram(pszMac, "192.0.2.10"), 1000, 0, &logs, "192.0.2.10"));
        // The forged boot notice: no BOOT SUCCESS, the row stays, a search is asked for.
        ASSERT_EQ(DEV_CHECKING, Feed(&list, Datagram(pszMac, "192.0.2.66", SEARCH_STATUS_BOOT), 2000, 0, &logs,
                                     "192.0.2.66"))
            << c.pszCase;
        ASSERT_EQ(1u, logs.size());
        EXPECT_NE(std::string::npos, logs[0].find("checking which answers")) << logs[0];
        EXPECT_EQ("192.0.2.10", list.rows[0].IP);
        // Asking also uses the request up: at 2000 a search is wanted, one tick later it is not.
        EXPECT_EQ(1, DevListSearchWanted(&list, 2000));
        EXPECT_EQ(0, DevListSearchWanted(&list, 2001));
        // The next event is the second search, due at 2000 + DEV_CHECK_MS / 2. Seen from 2001,
        // that is one millisecond less than half.
        EXPECT_EQ(DEV_CHECK_MS / 2 - 1, DevListWaitMs(&list, 2001));
        EXPECT_EQ(1, DevListSearchWanted(&list, 2000 + DEV_CHECK_MS / 2)) << "once more half-way";
        // The answers to those searches; a record naming the new address but
        // sent from elsewhere counts for nothing.
        Feed(&list, Datagram(pszMac, "192.0.2.66"), 2100, 0, &logs, "192.0.2.77");
        if (c.bOldAnswers) {
            EXPECT_EQ(DEV_ANSWER, Feed(&list, Datagram(pszMac, "192.0.2.10"), 2200, 0, &logs, "192.0.2.10"));
        }
        if (c.bNewAnswers) {
            // The new address still gives DEV_CHECKING: its answer is only noted, and the decision
            // waits for the end of the check.
            EXPECT_EQ(DEV_CHECKING, Feed(&list, Datagram(pszMac, "192.0.2.66"), 2300, 0, &logs, "192.0.2.66"));
        }
        // One millisecond before the end nothing is decided or logged, even when the answers are
        // already in.
        EXPECT_EQ(0, DevListTick(&list, 2000 + DEV_CHECK_MS - 1, &logs));
        EXPECT_EQ(1u, logs.size()) << c.pszCase;
        // The tick returns 1 only when it changed a row, which is the case where the device moved.
        EXPECT_EQ(c.bNewAnswers && !c.bOldAnswers ? 1 : 0, DevListTick(&list, 2000 + DEV_CHECK_MS, &logs));
        ASSERT_EQ(2u, logs.size()) << c.pszCase;
        EXPECT_NE(std::string::npos, logs[1].find(c.pszVerdict)) << c.pszCase << ": " << logs[1];
        ASSERT_EQ(1u, list.rows.size());
        EXPECT_EQ(c.pszRowIp, list.rows[0].IP) << c.pszCase;
        // -1 means the list waits for nothing; the check has been dropped with its verdict.
        EXPECT_EQ(-1, DevListWaitMs(&list, 2000 + DEV_CHECK_MS));
    }
    // After a new search (Clear) the device is still known: the same check.
    DeviceList list;
    std::vector<std::string> logs;
    Feed(&list, Datagram(pszMac, "192.0.2.10"), 0, 0, &logs, "192.0.2.10");
    DevListClear(&list);
    EXPECT_EQ(DEV_CHECKING, Feed(&list, Datagram(pszMac, "192.0.2.66"), 10, 0, &logs, "192.0.2.66"));
    // The address outlives Clear, but the row does not come back while the check is open.
    EXPECT_TRUE(list.rows.empty());
}

TEST(DeviceList, RowsFollowTheAnswersToSettingsAndSayWhatToDo)
{
    const char *pszMac = "00:00:5e:00:53:01";
    DeviceList list;
    std::vector<std::string> logs;
    Feed(&list, Datagram(pszMac, "192.0.2.10"), 0, 0, &logs);
    // A copy, so the dialogs below work on the values first seen, whatever later answers do to the
    // list.
    DeviceRow row = list.rows[0];

    // Set Audio: the row shows what the device took.
    DialogOutcome o = DlgSetAudio(row, 1, "99");
    ASSERT_EQ(DLG_SEND, o.nKind);
    // Notes the command as pending from tick 100. It runs out at 100 + DEV_PENDING_MS, so at 200
    // there are DEV_PENDING_MS - 100 left.
    DevListSent(&list, o.rec, 100);
    EXPECT_EQ(DEV_PENDING_MS - 100, DevListWaitMs(&list, 200));
    EXPECT_EQ(DEV_RESULT, Feed(&list, Result(pszMac, "192.0.2.10", SEARCH_CMD_SET_AUDIO, pszMac, 0, "", 99), 300, 0,
                               &logs));
    // The row had 40 from the search; the 99 arrives with the device's result.
    EXPECT_EQ(99, list.rows[0].AudioInVol);
    EXPECT_EQ(-1, DevListWaitMs(&list, 300)) << "answered";

    // A refusal: why, and what to do.
    DevListSent(&list, DlgChangeSoftware(row, 2).rec, 1000);
    // The logged line joins the device's own reason with a sentence chosen by the refusal code.
    // The row keeps its software type.
    Feed(&list, Result(pszMac, "192.0.2.10", SEARCH_CMD_SET_SOFTWARE_TYPE, pszMac, SEARCH_REFUSED_VALUE,
                       "this device runs Client software (type 1) only"), 1100, 0, &logs);
    EXPECT_EQ("IPCAM IP[192.0.2.10], MAC[00-00-5e-00-53-01] change SOFTWARE refused: this device runs Client "
              "software (type 1) only. The device does not take this value.",
              logs.back());
    EXPECT_EQ("Client", list.rows[0].SoftwareName);
    // No command was noted as sent before this one; the refusal and its advice are logged all the
    // same.
    Feed(&list, Result(pszMac, "192.0.2.10", SEARCH_CMD_SET_IP, pszMac, SEARCH_REFUSED_WINDOW,
                       "outside the settings window (the first 600 s after the device starts)"), 1200, 0, &logs);
    EXPECT_NE(std::string::npos, logs.back().find("Restart the device and send it within 10 minutes of its start, "
                                                  "or change it in the device's web pages or by ONVIF."));

    // Update MAC: the old row goes, the new one holds the device.
    const std::string parts[6] = {"00", "00", "5e", "00", "53", "02"};
    o = DlgUpdateMac(list.rows[0], parts);
    DevListSent(&list, o.rec, 2000);
    // The result comes from the new MAC and names the old one as its target. Matched with the
    // pending command, that lets the list drop the old row, so one row is left and not two.
    EXPECT_EQ(DEV_RESULT, Feed(&list, Result("00:00:5e:00:53:02", "192.0.2.10", SEARCH_CMD_SET_MAC, pszMac, 0,
                                             "the device restarts to apply it"), 2100, 0, &logs));
    ASSERT_EQ(1u, list.rows.size());
    EXPECT_EQ("00-00-5e-00-53-02", list.rows[0].MAC);
    // A result nobody asked for removes nothing.
    Feed(&list, Result("00:00:5e:00:53:09", "192.0.2.10", SEARCH_CMD_SET_MAC, "00:00:5e:00:53:02"), 2200, 0, &logs);
    // The target names the row of 53:02, but no MAC change is pending for it. The row stays, and
    // 53:09 gets one of its own.
    EXPECT_EQ(2u, list.rows.size());

    // Update IP: the boot notice from the new address is the move asked for.
    std::vector<std::string> pc{"192.0.2.100"};
    o = DlgUpdateIp(list.rows[0], "192.0.2.20", "255.255.255.0", "192.0.2.1", pc);
    ASSERT_EQ(DLG_SEND, o.nKind) << o.strText;
    DevListSent(&list, o.rec, 3000);
    // Remembers the log length, so logs[nLogs] is the first line added by the next step.
    size_t nLogs = logs.size();
    // Without the pending IP command this notice would start a check and return DEV_CHECKING, as
    // for any known MAC at another address.
    EXPECT_EQ(DEV_BOOT, Feed(&list, Datagram("00:00:5e:00:53:02", "192.0.2.20", SEARCH_STATUS_BOOT), 4000, 0, &logs,
                             "192.0.2.20"));
    EXPECT_EQ("192.0.2.20", list.rows[0].IP);
    EXPECT_EQ("IPCAM IP[192.0.2.20], MAC[00-00-5e-00-53-02] BOOT SUCCESS", logs[nLogs]);

    // Nobody answers: said once the time is up.
    nLogs = logs.size();
    // The boot notice moved the row but was no result for the command, so the entry from tick 3000
    // is still pending and runs out at 3000 + DEV_PENDING_MS.
    EXPECT_EQ(0, DevListTick(&list, 3000 + DEV_PENDING_MS - 1, &logs));
    EXPECT_EQ(nLogs, logs.size());
    DevListTick(&list, 3000 + DEV_PENDING_MS, &logs);
    ASSERT_EQ(nLogs + 1, logs.size());
    EXPECT_EQ("IPCAM IP[192.0.2.10], MAC[00-00-5e-00-53-02] update IP: no answer within 20 s (the device may be off "
              "or too old to answer; search again to see its values)",
              logs.back());
}

TEST(Search, ThirtyOneDatagramsOverFifteenSeconds)
{
    SearchState s;
    // 4096 ms before the wrap, so most of the search runs on ticks smaller than its start.
    const uint32_t uStart = 0xFFFFF000u; // across a wrap
    SearchStart(&s, uStart);
    int nSent = 0;
    uint32_t uLast = 0;
    // Steps of 10 ms up to 20 s go well past the end. One datagram at 0 and one every 500 ms up to
    // 15000 make 31, and a search that did not stop by itself would send more.
    for (uint32_t t = 0; t <= 20000; t += 10) {
        if (SearchDue(&s, uStart + t)) {
            nSent++;
            uLast = t;
        }
    }
    EXPECT_EQ(31, nSent);
    EXPECT_EQ(15000u, uLast);
    EXPECT_FALSE(s.bRunning);
    EXPECT_EQ(0, s.nProgress);
    SearchStart(&s, 0);
    EXPECT_EQ(1, SearchDue(&s, 0));
    // The first datagram goes out at once and the next is due 500 ms later.
    EXPECT_EQ(500, SearchWaitMs(&s, 0));
    StopSearch(&s);
    // At 600 the second datagram would be overdue; after a stop it is not sent and there is
    // nothing to wait for.
    EXPECT_EQ(0, SearchDue(&s, 600));
    EXPECT_EQ(-1, SearchWaitMs(&s, 600));
}

// A device that passes the dialogs' version and type checks. Tests lower nInside to get the texts
// for old versions, or set nType to 2 to get a device that is not a client.
DeviceRow Row(int nInside = 4, int nType = 1)
{
    DeviceRow r;
    r.MAC = "00-11-22-33-44-55";
    r.IP = "192.168.1.20";
    r.NetMask = "255.255.255.0";
    r.GateWay = "192.168.1.1";
    r.InsideVersion = (int16_t)nInside;
    r.SoftwareType = (int16_t)nType;
    return r;
}

TEST(DeviceList, AFirmwareStatusIsLoggedOncePerDevice)
{
    DeviceList list;
    std::vector<std::string> logs;
    // The double slash is what UpgradeConfigText makes of a root that ends in a slash.
    const char *pszRefused = "update: /ftproot//firmware.tar.gz refused: not a readable tar archive; the image was removed";
    Feed(&list, Datagram("00:11:22:33:44:55", "192.168.1.20", SEARCH_STATUS_BOOT, SEARCH_CMD_SEARCH, "cam", pszRefused),
         0, 100, &logs);
    // One notice gives two lines, the boot first and the firmware status after it.
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] BOOT SUCCESS", logs[0]);
    EXPECT_EQ(std::string("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] ") + pszRefused, logs[1]);
    // The answers of the next searches carry it again: not logged again.
    DevListClear(&list);
    for (int i = 0; i < 3; i++)
        Feed(&list, Datagram("00:11:22:33:44:55", "192.168.1.20", SEARCH_STATUS_ANSWER, SEARCH_CMD_SEARCH, "cam",
                             pszRefused), 0, 200, &logs);
    // Clear does not forget which status was logged, so three more answers with the same text add
    // nothing.
    EXPECT_EQ(2u, logs.size());
    // Another device's, and a new status of the first: logged.
    Feed(&list, Datagram("00:11:22:33:44:66", "192.168.1.21", SEARCH_STATUS_ANSWER, SEARCH_CMD_SEARCH, "cam",
                         pszRefused), 0, 200, &logs);
    Feed(&list, Datagram("00:11:22:33:44:55", "192.168.1.20", SEARCH_STATUS_ANSWER, SEARCH_CMD_SEARCH, "cam",
                         "update: /ftproot//firmware.tar.gz installed"), 0, 200, &logs);
    // A status is held back only when both the device and the text are the same: the other device
    // and the new text add one line each.
    ASSERT_EQ(4u, logs.size());
    EXPECT_EQ("IPCAM IP[192.168.1.20], MAC[00-11-22-33-44-55] update: /ftproot//firmware.tar.gz installed", logs[3]);
}

TEST(Dialogs, UpdateIp)
{
    // The PC's own addresses. Taking one of them for the device is refused, as the last row of the
    // table below shows.
    const std::vector<std::string> pc{"127.0.0.1", "192.168.1.100"};
    // The blank before the gateway is dropped before comparing, so these values equal the row's
    // and nothing is sent.
    DialogOutcome o = DlgUpdateIp(Row(), "192.168.1.20", "255.255.255.0", " 192.168.1.1", pc);
    EXPECT_EQ(DLG_WARNING, o.nKind);
    EXPECT_EQ(DLG_TEXT_NOT_CHANGED, o.strText);
    // Blank fields end the dialog without a message, unlike the warning for unchanged values.
    EXPECT_EQ(DLG_NOTHING, DlgUpdateIp(Row(), " ", "", "", pc).nKind);
    o = DlgUpdateIp(Row(3), "192.168.1.30", "255.255.255.0", "192.168.1.1", pc);
    EXPECT_EQ(DLG_WARNING, o.nKind) << "InsideVersion 3 says so, it does not stay silent";
    EXPECT_EQ(DLG_TEXT_IP_OLD_VERSION, o.strText);
    // The addresses are in order, so the refusal comes from software type 2.
    EXPECT_EQ(DLG_REFUSED, DlgUpdateIp(Row(4, 2), "1.2.3.4", "255.0.0.0", "1.2.3.1", pc).nKind);
    // Addresses that would lose the device are said before anything is sent.
    const struct {
        const char *pszIp, *pszMask, *pszGw, *pszText;
    } aLost[] = {
        {"1.2.3.400", "255.0.0.0", "1.2.3.1", DLG_TEXT_BAD_ADDRESS},
        {"192.168.1.30", "255.255.0.255", "192.168.1.1", DLG_TEXT_BAD_MASK},
        {"192.168.1.30", "0.0.0.0", "192.168.1.1", DLG_TEXT_BAD_MASK},
        {"192.168.1.30", "255.255.255.254", "192.168.1.1", DLG_TEXT_BAD_MASK},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", DLG_TEXT_BAD_HOST},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", DLG_TEXT_BAD_HOST},
        {"127.0.0.5", "255.0.0.0", "127.0.0.1", DLG_TEXT_BAD_HOST},
        {"224.0.0.5", "255.255.255.0", "224.0.0.1", DLG_TEXT_BAD_HOST},
        {"192.168.1.30", "255.255.255.0", "192.168.2.1", DLG_TEXT_GATEWAY_OUTSIDE},
        {"192.0.255.10", "255.255.255.0", "192.0.2.1", DLG_TEXT_GATEWAY_OUTSIDE},
        {"192.168.1.30", "255.255.255.0", "192.168.1.30", DLG_TEXT_GATEWAY_OUTSIDE},
        {"192.168.1.100", "255.255.255.0", "192.168.1.1", DLG_TEXT_PC_ADDRESS},
    };
    for (const auto &c : aLost) {
        o = DlgUpdateIp(Row(), c.pszIp, c.pszMask, c.pszGw, pc);
        EXPECT_EQ(DLG_WARNING, o.nKind) << c.pszIp << " " << c.pszMask << " " << c.pszGw;
        EXPECT_EQ(c.pszText, o.strText) << c.pszIp << " " << c.pszMask << " " << c.pszGw;
    }
    // Another subnet is fine when the gateway is in it.
    EXPECT_EQ(DLG_SEND, DlgUpdateIp(Row(), "10.1.2.3", "255.255.255.0", "10.1.2.1", pc).nKind);
    EXPECT_EQ(DLG_SEND, DlgUpdateIp(Row(), "10.1.2.3", "255.255.252.0", "10.1.1.1", pc).nKind);
    // A blank inside an address is dropped as well, and the record holds 192.168.1.30.
    o = DlgUpdateIp(Row(), "192.168.1. 30", "255.255.255.0", "192.168.1.1", pc);
    ASSERT_EQ(DLG_SEND, o.nKind);
    EXPECT_EQ(SEARCH_CMD_SET_IP, o.rec.nCommand);
    EXPECT_STREQ("192.168.1.30", o.rec.szNewIp);
    EXPECT_STREQ("00:11:22:33:44:55", o.rec.szTargetMac);
    // szIp keeps the present address and the new one travels in szNewIp. The target MAC is turned
    // from dashes to colons.
    EXPECT_STREQ("192.168.1.20", o.rec.szIp);
}

TEST(Dialogs, UpdateMacSoftwareAndAudio)
{
    // Single digits are padded with a zero and the case is kept as typed: "A" becomes "0A", "b"
    // becomes "0b".
    const std::string parts[6] = {"A", "b", "3", "44", "5", "6"};
    DialogOutcome o = DlgUpdateMac(Row(), parts);
    ASSERT_EQ(DLG_SEND, o.nKind);
    EXPECT_STREQ("0A:0b:03:44:05:06", o.rec.szMac);
    const std::string empty[6] = {"A", "", "3", "44", "5", "6"};
    EXPECT_EQ(DLG_TEXT_MAC_EMPTY, DlgUpdateMac(Row(), empty).strText);
    const std::string nothex[6] = {"A", "g", "3", "44", "5", "6"};
    EXPECT_EQ(DLG_TEXT_MAC_NOT_HEX, DlgUpdateMac(Row(), nothex).strText);
    // Three digits are refused, not cut down to two.
    const std::string three[6] = {"A", "123", "3", "44", "5", "6"};
    EXPECT_EQ(DLG_TEXT_MAC_NOT_HEX, DlgUpdateMac(Row(), three).strText);
    EXPECT_EQ(DLG_TEXT_MAC_OLD_VERSION, DlgUpdateMac(Row(1), parts).strText);
    // 8 is the backspace character, which must pass or the field could not be corrected.
    EXPECT_TRUE(DlgMacPartKeyAllowed('f') && DlgMacPartKeyAllowed('0') && DlgMacPartKeyAllowed(8));
    EXPECT_FALSE(DlgMacPartKeyAllowed('g') || DlgMacPartKeyAllowed(':'));
    EXPECT_EQ(DLG_TEXT_SOFTWARE_OLD_VERSION, DlgChangeSoftware(Row(1), 2).strText);
    o = DlgChangeSoftware(Row(), 2);
    ASSERT_EQ(DLG_SEND, o.nKind);
    EXPECT_EQ(2, o.rec.nSoftwareType);
    // Version 2 is still too old for the audio command.
    EXPECT_EQ(DLG_TEXT_AUDIO_OLD_VERSION, DlgSetAudio(Row(2), 1, "50").strText);
    // The volume as typed: 0..99 is sent as it is, anything else is refused.
    const struct {
        // nSent is compared only for rows that send; in the refused rows its 0 has no meaning.
        const char *pszTyped;
        int nKind, nSent;
    } aVolumes[] = {{"0", DLG_SEND, 0}, {"7", DLG_SEND, 7}, {" 99", DLG_SEND, 99}, {"", DLG_WARNING, 0},
                    {"150", DLG_WARNING, 0}, {"999", DLG_WARNING, 0}, {"-1", DLG_WARNING, 0},
                    {"5x", DLG_WARNING, 0}};
    for (const auto &v : aVolumes) {
        o = DlgSetAudio(Row(), 1, v.pszTyped);
        ASSERT_EQ(v.nKind, o.nKind) << v.pszTyped;
        if (v.nKind == DLG_SEND)
            EXPECT_EQ(v.nSent, o.rec.nAudioInVol) << v.pszTyped;
        else
            EXPECT_EQ(DLG_TEXT_VOLUME, o.strText);
    }
    o = DlgSetAudio(Row(), 1, "50");
    EXPECT_EQ(1, o.rec.nAudioInType);
    std::string strText;
    EXPECT_FALSE(DlgPlayAllowed(Row(4, 2), &strText));
    EXPECT_EQ(DLG_TEXT_NOT_CLIENT_PLAY, strText);
}

TEST(Csv, QuotesOnlyWhatNeedsIt)
{
    // An empty list still gives the header line.
    EXPECT_EQ("MAC,IP,NetMask,GateWay,IPCAM Name\r\n", CsvExport({}));
    DeviceRow r = Row();
    r.Name = "cam1";
    std::string s = CsvExport({&r});
    EXPECT_EQ("MAC,IP,NetMask,GateWay,IPCAM Name\r\n00-11-22-33-44-55,192.168.1.20,255.255.255.0,192.168.1.1,cam1\r\n",
              s);
    // A comma, a quote or a line break puts the field in quotes, and quotes inside it are doubled.
    EXPECT_EQ("\"a,b\"", CsvField("a,b"));
    EXPECT_EQ("\"say \"\"hi\"\"\"", CsvField("say \"hi\""));
    EXPECT_EQ("\"x\r\ny\"", CsvField("x\r\ny"));
    // A leading =, @ or - gets an apostrophe, so a spreadsheet takes the field as text and not as
    // a formula.
    EXPECT_EQ("'=1+2", CsvField("=1+2"));
    // The apostrophe goes in first and the quoting round it; the other way round it would stand
    // outside the quotes.
    EXPECT_EQ("\"'=HYPERLINK(\"\"x\"\",1)\"", CsvField("=HYPERLINK(\"x\",1)"));
    EXPECT_EQ("'@sum", CsvField("@sum"));
    EXPECT_EQ("'-1", CsvField("-1"));
    // A dash further in stays as it is.
    EXPECT_EQ("a-b", CsvField("a-b"));
}

} // namespace
