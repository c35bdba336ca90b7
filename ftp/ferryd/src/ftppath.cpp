// Paths of an FTP session. See ftppath.h.
#include "ftppath.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ferryd.h"
#include "sys/devpath.h"

namespace {

// realpath into a string; false with errno set.
bool RealPath(const std::string &strPath, std::string *pOut)
{
    char szReal[PATH_MAX];
    if (!realpath(strPath.c_str(), szReal))
        return false;
    *pOut = szReal;
    return true;
}

// The folder part and the last name of a normalised absolute path ("/" has none).
void SplitLast(const std::string &strPath, std::string *pDir, std::string *pName)
{
    // "/a/b" splits into "/a" and "b"; "/a" into "/" and "a", since an empty folder part would not
    // name the root.
    const size_t nSlash = strPath.rfind('/');
    *pDir = nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    *pName = strPath.substr(nSlash + 1);
}

std::string Join(const std::string &strDir, const std::string &strName)
{
    return strDir == "/" ? "/" + strName : strDir + "/" + strName;
}

} // namespace

std::string FtpNormalize(const std::string &strPath)
{
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is inclusive so that the loop also ends cleanly after a last component or a
    // trailing "/". "/a/./b//../c" keeps a, adds b, drops it at ".." and gives "/a/c".
    while (i <= strPath.size()) {
        size_t e = strPath.find('/', i);
        if (e == std::string::npos)
            e = strPath.size();
        const std::string s = strPath.substr(i, e - i);
        if (s == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!s.empty() && s != ".") {
            parts.push_back(s);
        }
        i = e + 1;
    }
    std::string strOut;
    for (const std::string &s : parts)
        strOut += "/" + s;
    return strOut.empty() ? "/" : strOut;
}

bool FtpIsUnder(const std::string &strPath, const std::string &strRoot)
{
    if (strRoot == "/")
        return !strPath.empty() && strPath[0] == '/';
    // The character after the prefix must be a "/" or the end: "/ftproot/x" is under "/ftproot",
    // "/ftproot2" is not.
    return strPath.compare(0, strRoot.size(), strRoot) == 0 &&
           (strPath.size() == strRoot.size() || strPath[strRoot.size()] == '/');
}

int FtpPathResolve(const char *pszArg, const std::string &strCwd, const std::string &strRoot,
                   std::string *pOut)
{
    std::string strArg = pszArg ? pszArg : "";
    std::string strPath;
    // With root "/ftproot" and current folder "/ftproot/a": "/ftproot/x" stays, "/x" becomes
    // "/ftproot/x", "x" becomes "/ftproot/a/x", and "../../etc" normalises to "/etc", which the
    // check below refuses.
    if (strArg == "..")
        strPath = strCwd + "/..";
    else if (!strArg.empty() && strArg[0] == '/' && FtpIsUnder(FtpNormalize(strArg), strRoot))
        strPath = strArg;
    else if (!strArg.empty() && strArg[0] == '/')
        strPath = strRoot + "/" + FtpNormalize(strArg); // ".." stops at the root
    else
        strPath = strCwd + "/" + strArg;
    strPath = FtpNormalize(strPath);
    if (!FtpIsUnder(strPath, strRoot) || strPath.size() > FTP_PATH_MAX)
        return 0;
    *pOut = strPath;
    return 1;
}

std::string FtpClientPath(const std::string &strDev, const std::string &strRoot)
{
    // A path outside the root is shown as "/" too. With root "/ftproot", "/ftproot/a" is shown as
    // "/a".
    if (strRoot == "/" || !FtpIsUnder(strDev, strRoot) || strDev.size() == strRoot.size())
        return strRoot == "/" ? strDev : "/";
    return strDev.substr(strRoot.size());
}

int FtpRootInit(const char *pszFolder, FtpRoot *pRoot)
{
    // Changing into the folder and asking getcwd gives a path with its links resolved. FtpRealPath
    // compares realpath results with it, so an unresolved root would make it refuse valid paths.
    if (chdir(DevPath(pszFolder).c_str()) != 0)
        return 0;
    char szCwd[PATH_MAX];
    if (!getcwd(szCwd, sizeof szCwd))
        return 0;
    pRoot->strHost = szCwd;
    // The device path: the host folder without the device root (which may
    // itself lie behind a link), or the host path as it is.
    pRoot->strDev = pRoot->strHost;
    const std::string strDevRoot = DevRoot();
    if (!strDevRoot.empty()) {
        std::string strRealRoot;
        // The device root is tried as written, then resolved. With device root "/srv/dev" and host
        // folder "/srv/dev/ftproot", strDev becomes "/ftproot".
        for (const std::string &r : {strDevRoot, RealPath(strDevRoot, &strRealRoot) ? strRealRoot : strDevRoot}) {
            if (r != "/" && FtpIsUnder(pRoot->strHost, r)) {
                pRoot->strDev = pRoot->strHost.size() == r.size() ? "/" : pRoot->strHost.substr(r.size());
                break;
            }
        }
    }
    return 1;
}

std::string FtpHostOf(const FtpRoot &root, const std::string &strDev)
{
    // strDev must lie under root.strDev: the prefix is cut by length without a check, and substr
    // throws when the path is shorter.
    const std::string strRest = root.strDev == "/" ? strDev : strDev.substr(root.strDev.size());
    if (strRest.empty() || strRest == "/")
        return root.strHost;
    return root.strHost == "/" ? strRest : root.strHost + strRest;
}

int FtpDevOf(const FtpRoot &root, const std::string &strHost, std::string *pDev)
{
    if (!FtpIsUnder(strHost, root.strHost))
        return 0;
    const std::string strRest = root.strHost == "/" ? strHost : strHost.substr(root.strHost.size());
    if (strRest.empty() || strRest == "/")
        *pDev = root.strDev;
    else
        *pDev = root.strDev == "/" ? strRest : root.strDev + strRest;
    return 1;
}

int FtpRealPath(const FtpRoot &root, const std::string &strDev, int nMode, std::string *pHost)
{
    // Cleared first, so a refusal or a missing parent folder leaves an empty path that callers can
    // test.
    pHost->clear();
    const std::string strHost = FtpHostOf(root, strDev);
    if (nMode == FTP_FOLLOW) {
        std::string strReal;
        if (RealPath(strHost, &strReal)) {
            if (!FtpIsUnder(strReal, root.strHost))
                return FTP_REAL_REFUSED;
            *pHost = strReal;
            return FTP_REAL_OK;
        }
        // ENOENT and ENOTDIR may mean a name still to be created, so they go on to the parent
        // check. Other errors, such as a link loop or a denied folder, are refused.
        if (errno != ENOENT && errno != ENOTDIR)
            return FTP_REAL_REFUSED;
    }
    // The name in its folder. The root itself has no folder inside the root.
    if (strHost == root.strHost)
        return FTP_REAL_REFUSED;
    std::string strDir, strName, strRealDir;
    SplitLast(strHost, &strDir, &strName);
    // A missing parent gives FTP_REAL_MISSING with *pHost still empty; DoStor and DoRnto read that
    // as a name they cannot create.
    if (!RealPath(strDir, &strRealDir))
        return errno == ENOENT || errno == ENOTDIR ? FTP_REAL_MISSING : FTP_REAL_REFUSED;
    struct stat st;
    // The parent is checked after its links are resolved, so a link in the middle of the path
    // cannot lead a new name outside the root.
    if (!FtpIsUnder(strRealDir, root.strHost) || stat(strRealDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FTP_REAL_REFUSED;
    *pHost = Join(strRealDir, strName);
    if (lstat(pHost->c_str(), &st) != 0)
        return FTP_REAL_MISSING;
    // Followed, an existing name that did not resolve is a dangling link.
    if (nMode == FTP_FOLLOW) {
        pHost->clear();
        return FTP_REAL_REFUSED;
    }
    return FTP_REAL_OK;
}
