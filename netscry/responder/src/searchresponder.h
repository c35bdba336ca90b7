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
// refused. A record changes something or nothing: one that holds the
// device's own values changes and reboots nothing, and the boot that a
// record asked for opens no new window, so no record from the LAN keeps the
// window open. Every settings record that names this device is logged with
// its sender, taken or refused, and answered (a refusal says why). Searches
// are always answered, each sender at most a few times a second.
#ifndef SEARCHD_SEARCHRESPONDER_H
#define SEARCHD_SEARCHRESPONDER_H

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

// What the answers carry, read from radazed.cfg once per change of the file.
struct ResponderCfg {
    std::string strVersion, strName, strMac, strGateway, strDataPort, strHttpPort, strVender, strVideoDecoder;
    std::string strListenIp;
    std::string strIpAddr, strNetmask; // NETWORK IpAddr, Netmask (what command 11 would change)
    int nAutoFetchIp = 0, nAudioInType = 0, nAudioInVol = 0;
};

struct Responder {
    std::string strCfg;   // device path of radazed.cfg
    std::string strState; // device path of searchd's own settings
    int nMergeWaitMs = 10000;
    ResponderCfg cfg;
    // The settings window: open while the device has run less than
    // nWindowS seconds. nStartedS: how long the device had run when searchd
    // started (its boot; 0 on a PC, where start.sh starts searchd at each
    // boot); uStartMs: getTickCount() then.
    bool bAllowSettings = true;
    int nWindowS = SEARCHD_SETTINGS_WINDOW_S;
    int64_t nStartedS = 0;
    uint32_t uStartMs = 0;
    // This boot was asked for by a settings record (strRecordBoot says
    // which): it opens no window.
    bool bRecordBoot = false;
    std::string strRecordBoot;
    // pusher answers its queue: records can be merged (and the boot notice
    // says so).
    bool bReady = false;
};

// Reads [SEARCHD] AllowSettings, SettingsWindow and RecordBoot of
// pR->strState (missing or bad values keep their defaults). A RecordBoot
// key is taken: it closes the window of this boot only.
void ResponderLoadState(Responder *pR);
// Before the reboot a record asks for: the next boot opens no window. 1 kept.
int ResponderMarkRecordBoot(Responder *pR, const std::string &strWhat);
// Reads what the answers carry from pR->strCfg into pR->cfg.
void ResponderLoadCfg(Responder *pR);

// The answer record of this device on interface itf (status nStatus,
// command nCommand). 1 filled.
int ResponderAnswer(const Responder *pR, const ResponderIf &itf, int nCommand, int nStatus, SearchRecord *pRec);
// The answer to a settings record: the device's record, status 1 (taken;
// pszReason "" or what came of it) or 3 (refused: nRefusal, pszReason),
// naming the MAC the request named as TargetMAC. 1 filled.
int ResponderResult(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, int nRefusal,
                    const char *pszReason, SearchRecord *pRec);
// Whether the request names this device's MAC (the IP is checked apart).
int ResponderNamesUs(const Responder *pR, const SearchRecord &req);
// Whether a settings record that names this device may be taken at uNowMs
// (getTickCount()): 1, or 0 with *pstrWhy and *pnRefusal (SEARCH_REFUSED_*).
int ResponderSettingsAllowed(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, uint32_t uNowMs,
                             std::string *pstrWhy, int *pnRefusal);
// Whether the settings window is still open at uNowMs.
int ResponderWindowOpen(const Responder *pR, uint32_t uNowMs);
// Whether a checked record asks for the values the device has already.
int ResponderUnchanged(const Responder *pR, const SearchRecord &req);
// The changes text of a settings command of a checked record (empty for
// command 9: the device runs one software type, which nothing changes).
std::string ResponderChanges(const SearchRecord &req);
// Commands whose keys take effect at the next boot.
int ResponderNeedsReboot(int nCommand);
// Whether the interface may be answered on: SERVER ListenIp 0.0.0.0 (or
// empty) any, else only the interface that carries it.
int ResponderListensOn(const Responder *pR, const ResponderIf &itf);
// Whether an answer to pszFrom goes out as a broadcast: the request came by
// broadcast (bBroadcast) from an address outside the interface's subnet,
// which a unicast answer would not reach.
int ResponderAnswerByBroadcast(const ResponderIf &itf, const char *pszFrom, bool bBroadcast);

// Writes the changes text to a new file /mnt/ramdisk0/tmp%u-%d.cfg (/tmp
// without the ram disk), mode 0600; its device path in *pstrPath. 1 or 0.
int ResponderWriteChanges(const std::string &strText, std::string *pstrPath);

#endif
