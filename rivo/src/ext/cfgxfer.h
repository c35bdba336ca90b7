// Configuration transfer and the Wi-Fi scan on the RTSP port: GETCFGDIRECT
// (the configuration file to the super user), SETCFGDIRECT (a changes text
// from the super user, merged by pusher, then a reboot; "507 Insufficient
// Storage" when the temporary directory has no room for it), GETPLAYLIST (the
// live programs a user may watch) and GETWIFIROUTERS.
//
// Runs on the scheduler thread. Nothing blocks it: pusher's reply to a
// SETCFGDIRECT is polled by a timer task (at most CFGXFER_REPLY_MS), and the
// scan runs iwlist on a worker thread of its own (at most CFGXFER_SCAN_MS).
#ifndef RIVO_CFGXFER_H
#define RIVO_CFGXFER_H

#include <stddef.h>

#include <string>

#define CFGXFER_REPLY_MS 10000  // pusher's answer to the merge
#define CFGXFER_POLL_MS 50
#define CFGXFER_FAIL_DELAY_MS 1000 // a wrong token is answered this much later
#define CFGXFER_SCAN_MS 5000    // iwlist's limit
#define CFGXFER_SCAN_KEEP_MS 10000 // a scan answers requests this long
#define CFGXFER_SCAN_MAX 65536  // iwlist output read at most

// Registers the handlers of GETCFGDIRECT, SETCFGDIRECT, GETPLAYLIST and
// GETWIFIROUTERS.
void CfgTransferInstall(void);

// "inmem:" followed by the whole file and a NUL, newly allocated (the caller
// frees it); *pnLen = 6 + file size. NULL for a missing, unreadable or empty
// file.
char *GetCfgFileContent(const char *pszPath, int *pnLen);

// The list text of an iwlist scan: one line per cell ("ESSID [address]
// quality security"), then "\r\n\r\n"; empty when no cell was found.
std::string ParseWifiScan(const char *pText, size_t nLen);

// 1 when the two texts are equal, in a time that does not depend on where
// they differ.
int TokenEqual(const char *pszA, const char *pszB);

#endif
