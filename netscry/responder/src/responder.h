// The device side of the search records: answers searches with the
// device's identity and network settings, and turns the settings commands
// that name this device (its MAC and its current IP) into a changes file for
// pusher, answered once pusher merged it.
//
// The record carries no credential: a command is acted on only when it
// names this device's MAC and the IP of the interface it came in on, and
// every change is logged with its sender.
#ifndef SEARCHD_RESPONDER_H
#define SEARCHD_RESPONDER_H

#include <stdint.h>

#include <string>

#include "searchrecord.h"

// The interface a datagram came in on.
struct ResponderIf {
    std::string strName;
    std::string strIp, strMask, strBroadcast;
};

struct Responder {
    std::string strCfg;   // device path of radazed.cfg
    std::string strState; // device path of searchd's own settings (SoftwareType)
    int nSoftwareType = 1;
    int nMergeWaitMs = 10000;
};

// The answer record of this device on interface itf (status nStatus,
// command nCommand). 1 filled.
int ResponderAnswer(const Responder *pR, const ResponderIf &itf, int nCommand, int nStatus, SearchRecord *pRec);
// Whether the request names this device on itf (MAC and IP). 1 or 0.
int ResponderIsTarget(const Responder *pR, const ResponderIf &itf, const SearchRecord &req);
// The changes text of a settings command (empty for command 9, which is
// searchd's own). 0 with *pstrWhy when a value cannot go into the file.
int ResponderChanges(const SearchRecord &req, std::string *pstrText, std::string *pstrWhy);
// Commands whose keys take effect at the next boot.
int ResponderNeedsReboot(int nCommand);
// Whether the interface may be answered on: SERVER ListenIp 0.0.0.0 (or
// empty) any, else only the interface that carries it.
int ResponderListensOn(const Responder *pR, const ResponderIf &itf);

// Writes the changes text to a new file /mnt/ramdisk0/tmp%u-%d.cfg (/tmp
// without the ram disk), mode 0600; its device path in *pstrPath. 1 or 0.
int ResponderWriteChanges(const std::string &strText, std::string *pstrPath);

#endif
