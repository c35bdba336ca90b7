// The firmware upload of the tool, apart from any window: reads the device's
// FTP port and root from its configuration through the player, stores the
// file as "firmware.tar.gz" on its FTP server and sends the "[UPDATE]" text
// with SETCFGDIRECT. Blocking: the window runs UpgradeRun on a worker.
#ifndef NETSCRY_UPGRADE_H
#define NETSCRY_UPGRADE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "mediaplayer.h"

#define UPGRADE_REMOTE_NAME "firmware.tar.gz"
#define UPGRADE_DIGEST_NAME "firmware.tar.gz.md5" // beside the image: the device checks it before installing
#define UPGRADE_DEFAULT_FTP_ROOT "/ftproot/" // the device's own default
#define UPGRADE_TEXT_CONNECT_FAIL "Connect IPCAM Fail!"
#define UPGRADE_TEXT_OPEN_FAIL "Can not open file:"
#define UPGRADE_TEXT_UPLOAD_FAIL "Upload file error: "
#define UPGRADE_TEXT_DONE "File upload complete\xef\xbc\x8c Camera will reboot!" // full-width comma
#define UPGRADE_TEXT_FAIL "Upgrade IPCAM Fail!"
#define UPGRADE_TEXT_CANCELLED "Upgrade cancelled"

// [MAIN] FtpPort (default 21; not a port: 21) and FtpRoot (default
// "/ftproot/") of a configuration text.
void UpgradeFtpSettings(const std::string &strCfg, unsigned short *pnPort, std::string *pstrRoot);
// "[UPDATE]\nUpdateFile=<root>/firmware.tar.gz\n". Empty when the root holds CR, LF or NUL.
std::string UpgradeConfigText(const std::string &strRoot);

struct UpgradeJob {
    std::string strIp, strDataPort, strUser, strPassword, strFile;
    std::string strMd5; // the file's digest when it was checked already (FwImageCheck); else checked here
    std::function<void(int)> pfnProgress; // percent 0..100
    const std::atomic<bool> *pbCancel = nullptr;
};

enum { UPGRADE_DONE = 0, UPGRADE_CONNECT_FAIL = 1, UPGRADE_FILE_FAIL = 2, UPGRADE_FTP_CONNECT_FAIL = 3,
       UPGRADE_UPLOAD_FAIL = 4, UPGRADE_DEVICE_FAIL = 5 };

struct UpgradeResult {
    int nKind = UPGRADE_DONE;
    std::string strText;   // the message to show
    std::string strReason; // why the device was not reached (UPGRADE_CONNECT_FAIL), for the log
    // For the log after a failure: what became of the files begun on the
    // device (removed, or why not); empty when none was begun.
    std::string strCleanup;
};

// The whole upload with the player pPlayer (attached, not playing): the
// file is checked first (nothing is sent for a file that is no image), the
// image is stored with its digest beside it, then the device is told. A
// failure or cancel after the upload began removes what was stored.
void UpgradeRun(TMediaPlayer *pPlayer, const UpgradeJob &job, UpgradeResult *pResult);

// Percent of a 64-bit progress.
int UpgradePercent(uint64_t uSent, uint64_t uSize);

#endif
