// Changes files: merging a configuration change, the restarts it needs, and
// the restart kinds every part of pusher uses to reboot or restart. Above the
// merge (cfgmerge.h) and the message queue (msgqueue.h), whose replies a
// restart waits for; the update, the reset button and camera control call
// in from above.
//
// Restarts run on the main thread, after the request that asked for one was
// answered: RebootOrRestart answers (RESPOND, respond.h) and hands the
// restart over; the main loop runs it (RunPendingRestart) once it has sent
// the queue replies of the message in hand and those replies were taken (or
// a short wait passed). Kinds 1 and 3 end pusher through PusherStop (status
// 0, pushstate.h).
#ifndef PUSHER_CFGCHANGE_H
#define PUSHER_CFGCHANGE_H

#include <stdint.h>

#include <string>

#include "config/cfgmodel.h"

// Restart kinds.
#define RESTART_REBOOT 0   // NOTIFY 1, 1 s, "reboot"; pusher goes on until the system stops it
#define RESTART_APPS 1     // NOTIFY 2, 300 ms, queue removed, rivo.exe and discovery killed, pusher ends
#define RESTART_RIVO 2     // NOTIFY 2, 300 ms, rivo.exe killed; pusher goes on
#define RESTART_PUSHER 3   // NOTIFY 2, 300 ms, queue removed, pusher ends

#define RESTART_REBOOT_PAUSE_MS 1000
#define RESTART_APP_PAUSE_MS 300
#define RESTART_TOOL_WAIT_MS 15000 // "reboot" and "killall" get this long
#define RESTART_REPLY_WAIT_MS 2000 // queue replies get this long to be taken

// Merges a changes text (nLength > 0) or the changes file named by pszText
// (nLength 0) into the configuration; bAutoRestart restarts what the change
// needs. pProg and ClientSsId say whom to answer (pProg may be NULL): RESPOND
// 600 or 601 "Camera config failed". 1 when merged, 0 when not.
int doConfig(ProgRecord *pProg, const char *pszText, int nLength, int bAutoRestart,
             unsigned int ClientSsId);

// What the last doConfig of the calling thread did, for the requester's
// answer: the merge's lines (cfgmerge.h), "Unchanged: [S] K" for each key of
// the changes file the merge does not take whose value the configuration
// holds already, "Ignored: [S] K" for the other such keys, "Needs: x" and
// "Restart: x" (x: none, reboot, apps, rivo, pusher, programs). Empty when
// no doConfig ran since the last call (it is taken once).
std::string doConfigTakeReport(void);
// The report for an answer of nRoom bytes: "Counts: merged N, refused N,
// ignored N, kept N, unchanged N" (every key counted, "Removed" ones as
// merged), then whole lines in the order Restart, Needs, Refused, Ignored,
// Kept, Removed, Merged, Unchanged while they fit, and "More: n" for the n
// lines that had no room.
std::string CfgReportFit(const std::string &strReport, size_t nRoom);

// Factory configuration and a reboot: doReset keeps the MAC address,
// doRestore the MAC and IP addresses. The factory text with the kept keys
// replaces the configuration in one rename. 1 when the reboot was asked for;
// 0 when nothing was done (no factory file, a failed store: no answer sent,
// no reboot, the configuration unchanged).
int doReset(ProgRecord *pProg, uint32_t ClientSsId);
int doRestore(ProgRecord *pProg, uint32_t ClientSsId);

// The configuration file (device path) that merges, resets and restores
// change. Call once at start-up.
void CfgChangeInit(const char *pszCfgPath);
// That configuration path.
const char *CfgChangePath(void);

// Writes nLength bytes to a new file pszPath (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600), flushed. The bytes written, or -1 when content or path is missing,
// the path is empty or the file cannot be created (also when it exists).
int SaveContentToFile(const char *pContent, int nLength, const char *pszPath);
// A new changes file in the temporary directory holding the text: its device
// path in *pPath. 1, or 0 when none could be made.
int MakeChangesFile(const char *pContent, int nLength, std::string *pPath);

// Restart from the counters of the last merge: 1 when one was asked for
// (reboot; streaming server and pusher; streaming server; pusher), 0 when
// the merge needs none.
int RestartAfterConfig(ProgRecord *pProg, uint32_t ClientSsId);

// The factory copy of a configuration path: its text from the last '.' on
// replaced by ".ori". 0 when the path has no '.' in its last element.
int FactoryPath(const char *pszCfgPath, std::string *pOut);

// Restart of kind nKind (RESTART_*). With pProg, ClientSsId and pszText all
// given, RESPOND 600 with the text goes first. The restart itself runs on
// the main thread soon after (the first one asked for wins). Any thread.
void RebootOrRestart(int nKind, ProgRecord *pProg, uint32_t ClientSsId, const char *pszText);
// Main thread: runs the restart asked for, if any. 1 when one ran.
int RunPendingRestart(void);
// The restart asked for and not yet run, or -1.
int PendingRestart(void);

#endif
