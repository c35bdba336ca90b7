// Firmware upload steps (see upgrade.h).
#include "upgrade.h"

#include <stdlib.h>

#include <vector>

#include "ftpclient.h"
#include "fwimage.h"
#include "searchrecord.h"
#include "toolsettings.h"

// Uploads a firmware image to a camera and then tells the camera to install it. The player
// connection comes first, because the device's configuration text supplies the FTP port and root
// that the later steps need. The image and its digest go over FTP, and the update text follows
// over the player only once both are stored. A step that fails fills the result and ends the run;
// once the FTP upload has been tried, the result can also say what became of the remote files.
void UpgradeFtpSettings(const std::string &strCfg, unsigned short *pnPort, std::string *pstrRoot)
{
    std::string strValue;
    *pnPort = 21;
    // The text is checked as a port before atoi, so the cast below works on a value that fits an
    // unsigned short.
    if (IniTextValue(strCfg, "MAIN", "FtpPort", &strValue) && SearchIsPort(strValue.c_str()))
        *pnPort = (unsigned short)atoi(strValue.c_str());
    *pstrRoot = UPGRADE_DEFAULT_FTP_ROOT;
    if (IniTextValue(strCfg, "MAIN", "FtpRoot", &strValue))
        *pstrRoot = strValue;
}

std::string UpgradeConfigText(const std::string &strRoot)
{
    // The length 3 is needed: built from the pointer alone, the set would end at its NUL and hold
    // only CR and LF. A line break in the root would otherwise add lines of its own to the text
    // sent to the device.
    if (strRoot.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return std::string();
    // The slash is added without looking at the end of the root, so "/ftproot/" gives
    // "/ftproot//firmware.tar.gz".
    return "[UPDATE]\nUpdateFile=" + strRoot + "/" UPGRADE_REMOTE_NAME "\n";
}

int UpgradePercent(uint64_t uSent, uint64_t uSize)
{
    // Keeps the divisions below away from zero.
    if (uSize == 0)
        return uSent ? 100 : 0;
    // Past this line uSent is below uSize, so uSent * 100 fits whenever uSize is at most
    // UINT64_MAX / 100. With 50 of 200 bytes the result is 5000 / 200 = 25.
    if (uSent >= uSize)
        return 100;
    // No overflow for any 64-bit size.
    return (int)(uSize > UINT64_MAX / 100 ? uSent / (uSize / 100) : uSent * 100 / uSize);
}


void UpgradeRun(TMediaPlayer *pPlayer, const UpgradeJob &job, UpgradeResult *pResult)
{
    UpgradeResult &r = *pResult;
    // Clears what an earlier run left in the caller's object; the steps below set only the fields
    // they need.
    r = UpgradeResult();
    std::string strMd5 = job.strMd5;
    // A digest from the caller skips the image check, so it must belong to this very file.
    if (strMd5.empty()) {
        FwImageInfo info;
        std::string strWhy;
        bool bOpenFailed = false;
        if (!FwImageCheck(job.strFile, &info, &strWhy, &bOpenFailed)) {
            r.nKind = UPGRADE_FILE_FAIL;
            r.strText = bOpenFailed ? UPGRADE_TEXT_OPEN_FAIL + job.strFile : FWIMAGE_TEXT_NOT_IMAGE + strWhy;
            return;
        }
        strMd5 = info.strMd5;
    }
    std::string strUrl = "ltsp://" + job.strIp + ":" + job.strDataPort + "/ch1-s1";
    pPlayer->SetUrl(strUrl.c_str());
    pPlayer->Login(job.strUser.c_str(), job.strPassword.c_str());
    std::vector<char> cfg(PLAYER_CONFIG_BUFFER);
    // This command's result decides whether the device counts as reached.
    if (pPlayer->ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)cfg.data(), (intptr_t)cfg.size()) != 1) {
        r.nKind = UPGRADE_CONNECT_FAIL;
        r.strText = UPGRADE_TEXT_CONNECT_FAIL;
        r.strReason = pPlayer->LastError();
        return;
    }
    unsigned short nFtpPort = 21;
    std::string strRoot;
    UpgradeFtpSettings(std::string(cfg.data()), &nFtpPort, &strRoot);
    std::string strUpdate = UpgradeConfigText(strRoot);
    // A usable text holds at least the section line, so empty can only mean a refused root. Tested
    // before the upload, it leaves nothing on the device to remove.
    if (strUpdate.empty()) {
        r.nKind = UPGRADE_DEVICE_FAIL;
        r.strText = std::string(UPGRADE_TEXT_FAIL) + " (FtpRoot holds a line break)";
        return;
    }

    FtpUploadJob ftp;
    ftp.strHost = job.strIp;
    ftp.nPort = nFtpPort;
    ftp.strUser = job.strUser;
    ftp.strPassword = job.strPassword;
    ftp.strLocalFile = job.strFile;
    ftp.strRemoteName = UPGRADE_REMOTE_NAME;
    // md5sum's form, which the device reads beside the image.
    ftp.strSideName = UPGRADE_DIGEST_NAME;
    ftp.strSideData = strMd5 + "  " UPGRADE_REMOTE_NAME "\n";
    ftp.pbCancel = job.pbCancel;
    if (job.pfnProgress)
        ftp.pfnProgress = [&job](uint64_t uSent, uint64_t uSize) { job.pfnProgress(UpgradePercent(uSent, uSize)); };
    FtpUploadResult fr;
    if (!FtpUpload(ftp, &fr)) {
        // A value other than 1 or 0 leaves strCleanup empty.
        if (fr.nRemoved == 1)
            r.strCleanup = "the partial upload " UPGRADE_REMOTE_NAME " was removed from the device";
        else if (fr.nRemoved == 0)
            r.strCleanup = "the partial upload " UPGRADE_REMOTE_NAME " could not be removed from the device: " +
                           fr.strRemoveText;
        // The order matters: a cancel is reported as such first, and a file error counts as a
        // failed open only if no byte was sent. One that comes midway falls through to the upload
        // error.
        if (fr.nError == FTP_ERR_CANCELLED) {
            r.nKind = UPGRADE_UPLOAD_FAIL;
            r.strText = UPGRADE_TEXT_CANCELLED;
        } else if (fr.nError == FTP_ERR_FILE && fr.uSent == 0) {
            r.nKind = UPGRADE_FILE_FAIL;
            r.strText = UPGRADE_TEXT_OPEN_FAIL + job.strFile;
        } else if (fr.nError == FTP_ERR_CONNECT) {
            r.nKind = UPGRADE_FTP_CONNECT_FAIL;
            r.strText = fr.strText;
        } else {
            r.nKind = UPGRADE_UPLOAD_FAIL;
            r.strText = UPGRADE_TEXT_UPLOAD_FAIL + fr.strText;
        }
        return;
    }
    if (pPlayer->ExtCommand(PLAYER_EXT_SET_CONFIG, (intptr_t)strUpdate.c_str(), 0) != 1) {
        r.nKind = UPGRADE_DEVICE_FAIL;
        std::string strWhy = pPlayer->LastError();
        // Not told to install it, the device would keep the image for nothing.
        std::string strRemoveWhy;
        // Image and digest are removed together. Whether that works changes only strCleanup; the
        // kind stays UPGRADE_DEVICE_FAIL.
        if (FtpRemove(ftp.strHost, ftp.nPort, ftp.strUser, ftp.strPassword, {UPGRADE_REMOTE_NAME, UPGRADE_DIGEST_NAME},
                      &strRemoveWhy))
            r.strCleanup = "the uploaded " UPGRADE_REMOTE_NAME " was removed from the device";
        else
            r.strCleanup = "the uploaded " UPGRADE_REMOTE_NAME " could not be removed from the device: " + strRemoveWhy;
        r.strText = std::string(UPGRADE_TEXT_FAIL) + (strWhy.empty() ? "" : " (" + strWhy + ")");
        return;
    }
    r.nKind = UPGRADE_DONE;
    r.strText = UPGRADE_TEXT_DONE;
}
