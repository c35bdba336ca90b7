// The device list of the tool: one row per device (keyed by its MAC with "-"
// between the groups), the boot notices seen, the log texts of answers,
// results and boot notices, and the sort order of the list. Fed datagrams and
// the clock by the front end; never reads a socket or a clock itself.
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
    DEV_RESULT = 2,  // the result of a settings command
    DEV_ANSWER = 3   // an answer to the search: a row was added or updated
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
};

// The IP address as a number for sorting: the text up to a ":", split at
// ".", each part a decimal number (not a number: 0), value * 256 + part.
int64_t DevIpValue(const std::string &strIp);
// MAC key of a record's MAC text: every ":" becomes "-".
std::string DevMacKey(const char *pszMac);
// The record's form of a key: every "-" becomes ":".
std::string DevRecordMac(const std::string &strKey);

// Takes one datagram. uTick is the tool's millisecond tick, nSecondsToday
// the local seconds since midnight. The texts to log are appended to
// *pLogs (a firmware status an answer or boot notice carries, the first time
// it is seen: "IPCAM IP[%s], MAC[%s] " and the status); *pRec (when given) gets the record read. Returns DEV_IGNORED,
// DEV_RESULT, DEV_BOOT (a boot notice; its fields also fill the row) or
// DEV_ANSWER.
int DevListHandleDatagram(DeviceList *pList, const uint8_t *pData, size_t nLen, uint32_t uTick, int nSecondsToday,
                          std::vector<std::string> *pLogs, SearchRecord *pRec, const char **ppszWhy);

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
