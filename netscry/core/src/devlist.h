// The device list of the tool: one row per device (keyed by its MAC with "-"
// between the groups), the boot notices seen, the log texts of answers,
// results and boot notices, and the sort order of the list. Fed datagrams and
// the clock by the front end; never reads a socket or a clock itself.
//
// SECURITY: any LAN host can send a record with a known device's MAC. A row
// follows what its device reports, but a record that puts a known MAC at
// another address than the one it answered from is held: the list asks for a
// search and, after DEV_CHECK_MS, says what answered where (the device moved,
// or the old address still answers and the row stays). Only the moves the
// tool itself asked for (Update IP) are taken at once.
#ifndef NETSCRY_DEVLIST_H
#define NETSCRY_DEVLIST_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "searchrecord.h"

// Widths of the list's text fields (longer texts are cut to them).
enum {
    IPT_NAME = 20, IPT_MAC = 20, IPT_IP = 20, IPT_PORT = 6, IPT_NETMASK = 20, IPT_GATEWAY = 20,
    IPT_VERSION = 15, IPT_INTERFACE = 10, IPT_SOFTWARENAME = 20, IPT_WEBVERSION = 15,
    IPT_VIDEODECODER = 10, IPT_VENDER = 12
};

// One row of IPTable.
struct DeviceRow {
    int RecNo = 0;
    std::string Name, MAC, IP, DataPort, HttpPort, NetMask, GateWay;
    int64_t IPValue = 0;
    bool Upgrade = false;
    std::string Version, Interface;
    uint16_t AutoFetchIp = 0;
    int16_t InsideVersion = 0, SoftwareType = 0;
    std::string SoftwareName;
    int16_t AudioInType = 0, AudioInVol = 0;
    std::string WebVersion, VideoDecoder, Vender;
};

// One row of BootTable: BootTime is seconds since local midnight.
struct BootRow {
    std::string MAC, IP;
    int BootTime = 0;
};

// Sort markers of the sortable titles: none, the first marker (down arrow,
// ascending), the second (up arrow, descending).
enum { SORT_NONE = 0, SORT_DOWN = 1, SORT_UP = 2 };
// The sortable columns.
enum { SORT_COL_NAME = 0, SORT_COL_MAC = 1, SORT_COL_IP = 2, SORT_COLS = 3 };

// What a datagram was.
enum {
    DEV_IGNORED = 0, // malformed: counted, nothing changed
    DEV_BOOT = 1,    // a boot notice
    DEV_RESULT = 2,  // the answer to a settings command (taken or refused); the row follows it
    DEV_ANSWER = 3,  // an answer to the search: a row was added or updated
    DEV_CHECKING = 4 // it puts a known device at another address: held while that is checked
};

#define DEV_CHECK_MS 3000    // how long answers are gathered before a move is judged
#define DEV_PENDING_MS 20000 // a settings command unanswered this long is said to be
#define DEV_MOVE_MS 300000   // an address change the tool asked for is awaited this long

// A settings command sent and not yet answered.
struct DevPending {
    std::string MAC, IP; // the row it was sent for
    int nCommand = 0;
    uint32_t uSentTick = 0;
};

// A known device that a record placed at another address.
struct DevCheck {
    std::string MAC, OldIP, NewIP;
    uint32_t uStartTick = 0;
    int nSearches = 0;            // searches asked for so far
    bool bOld = false, bNew = false; // answers from each address
    SearchRecord newRec = {};
};

// A move the tool asked for (Update IP; Update MAC gives a new MAC key).
struct DevMove {
    std::string MAC, IP;
    uint32_t uTick = 0;
};

struct DeviceList {
    std::vector<DeviceRow> rows; // in insertion order
    std::vector<BootRow> boots;
    int anMarkers[SORT_COLS] = {SORT_NONE, SORT_NONE, SORT_NONE};
    std::string strLastResult;
    uint32_t uLastResultTick = 0;
    bool bHaveLastResult = false;
    unsigned int uIgnored = 0; // malformed datagrams since the list was made
    int nNextRecNo = 1;
    // The firmware status last logged per MAC key (it outlives Clear: a
    // device's status is logged once, not at every search).
    std::map<std::string, std::string> updateStatus;
    // The address each device (upper-case MAC key) was last seen at; it
    // outlives Clear, so a record after a new search is checked as well.
    std::map<std::string, std::string> known;
    std::vector<DevPending> pending;
    std::vector<DevCheck> checks;
    std::vector<DevMove> moves;
};

// The IP address as a number for sorting: the text up to a ":", split at
// ".", each part a decimal number (not a number: 0), value * 256 + part.
int64_t DevIpValue(const std::string &strIp);
// MAC key of a record's MAC text: every ":" becomes "-".
std::string DevMacKey(const char *pszMac);
// The record's form of a key: every "-" becomes ":".
std::string DevRecordMac(const std::string &strKey);

// Takes one datagram from address pszFrom (null: not known). uTick is the
// tool's millisecond tick, nSecondsToday the local seconds since midnight.
// The texts to log are appended to *pLogs (a firmware status an answer or
// boot notice carries, the first time it is seen: "IPCAM IP[%s], MAC[%s] "
// and the status; results and refusals with what to do); *pRec (when given)
// gets the record read. Returns DEV_IGNORED, DEV_RESULT, DEV_BOOT (a boot
// notice; its fields also fill the row), DEV_ANSWER or DEV_CHECKING.
int DevListHandleDatagram(DeviceList *pList, const uint8_t *pData, size_t nLen, const char *pszFrom, uint32_t uTick,
                          int nSecondsToday, std::vector<std::string> *pLogs, SearchRecord *pRec,
                          const char **ppszWhy);
// A settings command was sent for a row at uTick: its answer is awaited
// (and the move it asks for expected).
void DevListSent(DeviceList *pList, const SearchRecord &req, uint32_t uTick);
// The clock: ends the checks that are due and says the commands nobody
// answered (texts appended to *pLogs). 1 when rows changed.
int DevListTick(DeviceList *pList, uint32_t uTick, std::vector<std::string> *pLogs);
// 1 when a check wants a search datagram sent now (the caller sends it).
int DevListSearchWanted(DeviceList *pList, uint32_t uTick);
// Milliseconds until DevListTick or DevListSearchWanted has something to
// do, or -1 when nothing waits.
int DevListWaitMs(const DeviceList *pList, uint32_t uTick);
// What a refusal kind asks the user to do.
const char *DevRefusalAdvice(int nRefusal);

// Empties the rows and clears the sort markers ("Clear"; also at a new
// search). The boot notices stay.
void DevListClear(DeviceList *pList);
// A click on a sortable title: that column's marker goes none -> down -> up
// -> none, the others are cleared.
void DevListClickTitle(DeviceList *pList, int nColumn);
// The query text of the list: "select * from IPTable " and the order clause.
std::string DevListQueryText(const DeviceList *pList);
// The rows in the grid's order.
std::vector<const DeviceRow *> DevListView(const DeviceList *pList);
// The row with that MAC key, or null.
const DeviceRow *DevListFind(const DeviceList *pList, const std::string &strMacKey);

#endif
