// Merging a changes file (a partial INI text) into the configuration file.
//
// The merge walks the schema table (cfgschema.h) in its section order: a key
// flagged CFG_F_MERGE that the changes file holds, whose value passes its
// range and the checks of cfgcheck.h, is written (a secret left empty or
// masked keeps the stored one; the interface address, netmask, gateway and
// DHCP flag are taken together or not at all); its flags count a reboot, a restart
// of the streaming server or of pusher; hand-written effects (time client,
// host name, resolver, PPP files, audio input, image controls, encoders, OSD,
// motion areas, alarm settings, ferryd) follow. The new text is built in
// memory and stored once (temporary file and rename under the INI lock);
// effects on the running device run only once that store succeeded.
//
// Threads: every merge, its effects and the restart decision after it run
// under one process-wide mutex (CfgMergeMutex); a second merge waits.
#ifndef PUSHER_CFGMERGE_H
#define PUSHER_CFGMERGE_H

#include <stdint.h>

#include <mutex>
#include <string>

#define MERGE_HOST_SIZE 64 // ParseUrl's host field
#define MERGE_PATH_SIZE 32 // ParseUrl's path field

// Counters of the last merge (reset at the start of each). Read under
// CfgMergeMutex.
extern int g_n_reboot;
extern int g_n_restart_rivo;
extern int g_n_rerun;

// What the last merge did.
typedef struct MergeResult {
    int nDirtySections; // sections counted (all merged ones but VIPUBLIC, PTZ, RES_SPEC)
    int nReboot, nRestartRivo, nRerun;
    int nWritten;       // keys written or removed
    int nRefused;       // values refused by their checks
    int nKept;          // secrets left empty or masked: the stored ones stay
    int nUnchanged;     // values the file held already (not written again)
    int nStores;        // stores of the configuration file (0 or 1)
    int bFerryd;        // FtpPort, SuperUser or SuperPwd written
    // The picture size of a video encoder (VE_CFG Resolution, Width, Height):
    // bit n for VE_CFG n, and how many of the restarts of pusher counted in
    // nRerun these keys are (a change of them alone restarts only the
    // programs of those encoders).
    unsigned int uVeResized;
    int nRerunVeSize;
    // One line per key: "Merged: [S] K" (with ": note" when the merge set it
    // on its own), "Removed: [S] K", "Kept: [S] K: why", "Unchanged: [S] K" or "Refused: [S] K:
    // reason" (never a value), in the order the merge took them.
    std::string strReport;
} MergeResult;

std::recursive_mutex &CfgMergeMutex(void);

// Merges pszChanges into pszTarget (device paths). DirtySections (0 or more);
// -1 when a path is missing or empty, the changes file cannot be loaded, the
// target cannot be read, or the store fails (the target is then unchanged).
// pResult (may be NULL) gets the record. Takes CfgMergeMutex itself: the
// caller must not hold it.
int MergeConfigFile(const char *pszTarget, const char *pszChanges);
int MergeConfigFileEx(const char *pszTarget, const char *pszChanges, MergeResult *pResult);
// The record of the last merge.
void CfgMergeLastResult(MergeResult *pResult);

// "scheme://host[:port][/path]": 1 and the parts (each out may be NULL; the
// path out is emptied first; the port is 0 without ":"); 0 for a URL without
// "://", a port text that reads as 0 or above 65535, or a host or path that
// does not fit MERGE_HOST_SIZE / MERGE_PATH_SIZE bytes.
int ParseUrl(const char *pszUrl, char *pszHost, uint16_t *pnPort, char *pszPath);

// ---- pure helpers (exposed for tests) ----

// SECURITY: 1 when pszValue may be written as section/key: the rules of
// cfgcheck.h and, for UPDATE UpdateFile, a path inside the upload folders of
// the target being merged. *pszWhy gets a short reason on 0.
int CfgMergeValueOk(const char *pszSection, const char *pszKey, const char *pszValue,
                    std::string *pWhy);

// TargetURL rule: when pszNew and pszCurrent both split, their hosts differ
// and the new path begins with "cam", the new URL's last path element becomes
// "getname". The URL to store in *pOut; 0 when pszNew cannot be split (and is
// not empty), else 1.
int MergeTargetUrl(const char *pszNew, const char *pszCurrent, std::string *pOut);

// Scales one "x,y,w,h" motion area from the old to the new encoder size
// (unsigned 32-bit, truncated; cut to the new size). 1 with the new text, 0
// when the text is no area or an old side is 0 (left unchanged then).
int MergeScaleArea(const char *pszArea, unsigned int nOldW, unsigned int nOldH, unsigned int nNewW,
                   unsigned int nNewH, std::string *pOut);

// PPP peer-file edit: replaces the rest of the line after the marker with
// pszValue. nKind 0: "\nuser " (dial-ppp), 1: "\nOK ATDT" (chat-ppp number),
// 2: the first "\nOK " after "ATE0" (chat-ppp access point). 1 changed, 0 no
// marker (text unchanged).
int MergePppEdit(std::string &strText, int nKind, const char *pszValue);
// The text of /etc/ppp/pap-secrets for the account.
std::string MergePapSecrets(const char *pszUser, const char *pszPwd);

#endif
