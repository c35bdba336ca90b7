// The device side of the search records: answers searches with the
// device's identity and network settings, and turns the settings commands
// that name this device (its MAC and its current IP) into a changes file for
// pusher, answered once pusher merged it.
//
// SECURITY: the record carries no credential, and every LAN host can send
// one. Settings records (commands 9 to 12) are taken only within a settings
// window after the device starts (SEARCHD SettingsWindow seconds, default
// 600) and only while SEARCHD AllowSettings is 1 (the default), both in
// searchd's own searchd.cfg; command 2, which the tool never sends, is
// refused. Every settings record that names this device is logged with its
// sender, taken or refused. Searches are always answered.
#ifndef SEARCHD_RESPONDER_H
#define SEARCHD_RESPONDER_H

#include <stdint.h>

#include <string>

#include "searchrecord.h"

#define SEARCHD_STATE_FILE "/opt/app/cfg/searchd.cfg"
#define SEARCHD_UPDATE_STATUS_FILE "/opt/app/log/update.status" // written by start.sh at boot
#define SEARCHD_SETTINGS_WINDOW_S 600

// The interface a datagram came in on.
struct ResponderIf {
    std::string strName;
    int nIndex = 0;
    bool bLoopback = false;
    std::string strIp, strMask, strBroadcast;
};

struct Responder {
    std::string strCfg;   // device path of radazed.cfg
    std::string strState; // device path of searchd's own settings
    int nSoftwareType = 1;
    int nMergeWaitMs = 10000;
    // The settings window: open while the device has run less than
    // nWindowS seconds. nStartedS: how long the device had run when searchd
    // started (its boot; 0 on a PC, where start.sh starts searchd at each
    // boot); uStartMs: getTickCount() then.
    bool bAllowSettings = true;
    int nWindowS = SEARCHD_SETTINGS_WINDOW_S;
    int64_t nStartedS = 0;
    uint32_t uStartMs = 0;
};

// Reads [SEARCHD] SoftwareType, AllowSettings and SettingsWindow of
// pR->strState (missing or bad values keep their defaults).
void ResponderLoadState(Responder *pR);

// The answer record of this device on interface itf (status nStatus,
// command nCommand). 1 filled.
int ResponderAnswer(const Responder *pR, const ResponderIf &itf, int nCommand, int nStatus, SearchRecord *pRec);
// Whether the request names this device's MAC (the IP is checked apart).
int ResponderNamesUs(const Responder *pR, const SearchRecord &req);
// Whether a settings record that names this device may be taken at uNowMs
// (getTickCount()): 1, or 0 with *pstrWhy.
int ResponderSettingsAllowed(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, uint32_t uNowMs,
                             std::string *pstrWhy);
// Whether the settings window is still open at uNowMs.
int ResponderWindowOpen(const Responder *pR, uint32_t uNowMs);
// The changes text of a settings command of a checked record (empty for
// command 9, which is searchd's own).
std::string ResponderChanges(const SearchRecord &req);
// Commands whose keys take effect at the next boot.
int ResponderNeedsReboot(int nCommand);
// Whether the interface may be answered on: SERVER ListenIp 0.0.0.0 (or
// empty) any, else only the interface that carries it.
int ResponderListensOn(const Responder *pR, const ResponderIf &itf);

// Writes the changes text to a new file /mnt/ramdisk0/tmp%u-%d.cfg (/tmp
// without the ram disk), mode 0600; its device path in *pstrPath. 1 or 0.
int ResponderWriteChanges(const std::string &strText, std::string *pstrPath);

#endif
