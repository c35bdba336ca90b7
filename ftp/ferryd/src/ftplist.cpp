// Listing lines of LIST and STAT. See ftplist.h.
#include "ftplist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The last name looked up of each kind: a folder's entries mostly share one owner.
bool UserName(uid_t uid, std::string *pName)
{
    static uid_t s_uid = (uid_t)-1;
    static std::string s_strName;
    // The empty-name test forces a lookup on the first call, even for a uid equal to the start
    // value. A failed lookup returns before the cache is touched, so the last good pair stays.
    if (uid != s_uid || s_strName.empty()) {
        struct passwd *pw = getpwuid(uid);
        if (!pw || !pw->pw_name || !*pw->pw_name)
            return false;
        s_uid = uid;
        s_strName = pw->pw_name;
    }
    *pName = s_strName;
    return true;
}

// Works as UserName does, with its own cache for groups.
bool GroupName(gid_t gid, std::string *pName)
{
    static gid_t s_gid = (gid_t)-1;
    static std::string s_strName;
    if (gid != s_gid || s_strName.empty()) {
        struct group *gr = getgrgid(gid);
        if (!gr || !gr->gr_name || !*gr->gr_name)
            return false;
        s_gid = gid;
        s_strName = gr->gr_name;
    }
    *pName = s_strName;
    return true;
}

} // namespace

int FormatListLine(const char *pszName, const struct stat *pSt, std::string *pLine)
{
    const bool bDir = S_ISDIR(pSt->st_mode);
    if (!bDir && !S_ISREG(pSt->st_mode))
        return 0;
    // SECURITY: STAT sends these lines on the control connection, where a line
    // end inside a name would forge replies.
    if (strpbrk(pszName, "\r\n"))
        return 0;
    std::string strUser, strGroup;
    if (!UserName(pSt->st_uid, &strUser) || !GroupName(pSt->st_gid, &strGroup))
        return 0;
    char szMode[11];
    static const mode_t s_aBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                      S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    szMode[0] = bDir ? 'd' : '-';
    // The bits stand in the order of the output, so i % 3 picks the letter: mode 0640 on a regular
    // file gives "-rw-r-----".
    for (int i = 0; i < 9; ++i)
        szMode[i + 1] = (pSt->st_mode & s_aBits[i]) ? "rwx"[i % 3] : '-';
    szMode[10] = '\0';
    char szTime[32] = "";
    struct tm tmLocal;
    time_t t = pSt->st_mtime;
    if (localtime_r(&t, &tmLocal))
        strftime(szTime, sizeof szTime, "%b %d %H:%M", &tmLocal);
    char szHead[256];
    // snprintf cuts the head to its buffer if the owner or group name is very long. The file name
    // is appended to the string afterwards, so its length is not limited here.
    snprintf(szHead, sizeof szHead, "%s %3d %-4s %-4s %8lld %12s ", szMode, (int)pSt->st_nlink,
             strUser.c_str(), strGroup.c_str(), (long long)pSt->st_size, szTime);
    *pLine = szHead;
    *pLine += pszName;
    *pLine += "\r\n";
    return 1;
}

int FtpListFolder(const std::string &strHostDir, const std::function<bool(const std::string &)> &pfnLine,
                  bool bNames)
{
    int nDirFd = open(strHostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirFd < 0)
        return 0;
    DIR *pDir = fdopendir(nDirFd);
    if (!pDir) {
        // close may change errno, and callers print the reason after a 0.
        const int nErr = errno;
        close(nDirFd);
        errno = nErr;
        return 0;
    }
    std::string strLine;
    struct dirent *e;
    while ((e = readdir(pDir)) != NULL) {
        struct stat st;
        // The lookup goes through the open folder's descriptor, so it needs no path. An entry
        // removed since readdir fails here and is skipped.
        if (fstatat(nDirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (bNames && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0))
            continue;
        // The long line is built even for bNames, because its result is the filter: NLST leaves
        // out the same links and special files as LIST.
        if (!FormatListLine(e->d_name, &st, &strLine))
            continue;
        if (bNames)
            strLine = std::string(e->d_name) + "\r\n";
        // Stopping early still ends in a return of 1, so a caller that must know about a failed
        // send records it in its callback.
        if (!pfnLine(strLine))
            break;
    }
    // closedir also closes nDirFd, which the stream has owned since fdopendir succeeded.
    closedir(pDir);
    return 1;
}
