// Confinement of outside paths (see pathconfine.h).
#include "base/pathconfine.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// Decides whether a path from outside may be used, by its text first and by its resolved form
// after. Relative, overlong and ".." texts are refused, then the path, or the folder of a file
// still to be written, is resolved to a real device path and compared with the resolved allowed
// directories. The file type is tested last, and the output is filled only when every test passed.
// Nothing is remembered between calls, so the directories are resolved anew each time.
bool HasDotDot(const char *p)
{
    // Only a whole element counts: "/a/../b" is caught, "/a..b" and "/..." pass. Stepping by two
    // misses nothing, since a match one character on has a dot before it and so starts no element.
    for (const char *s = p; (s = strstr(s, "..")) != nullptr; s += 2) {
        bool bStart = s == p || s[-1] == '/';
        bool bEnd = s[2] == '\0' || s[2] == '/';
        if (bStart && bEnd)
            return true;
    }
    return false;
}

// The real path of a device path as a device path. With a device root, a
// path that resolves outside the root (a link to a host file) has none.
bool RealDevicePath(const char *pszPath, std::string *pOut)
{
    char szHost[PATH_MAX];
    if (!realpath(DevPath(pszPath).c_str(), szHost))
        return false;
    if (!DevRoot()[0]) {
        *pOut = szHost;
        return true;
    }
    char szRoot[PATH_MAX]; // the root itself may lie behind a link
    if (!realpath(DevRoot(), szRoot))
        return false;
    const size_t nRoot = strlen(szRoot);
    // With the root /srv/dev, /srv/dev/tmp/a gives /tmp/a, while /srv/device shares the prefix but
    // fails on the character after it.
    if (strncmp(szHost, szRoot, nRoot) != 0 || (szHost[nRoot] != '/' && szHost[nRoot] != '\0'))
        return false;
    *pOut = szHost[nRoot] ? szHost + nRoot : "/";
    return true;
}

bool Acceptable(const char *pszPath)
{
    return pszPath && pszPath[0] == '/' && strlen(pszPath) < PATH_MAX && !HasDotDot(pszPath);
}

// The real device path of each directory, with its trailing '/'.
std::vector<std::string> RealDirs(const std::vector<std::string> &dirs)
{
    std::vector<std::string> v;
    for (const std::string &d : dirs) {
        std::string s;
        if (d.empty() || !RealDevicePath(d.c_str(), &s))
            continue;
        // The slash ends the prefix at an element border, so that /tmp/ does not match /tmpfoo/x.
        if (s.empty() || s.back() != '/')
            s += '/';
        v.push_back(s);
    }
    return v;
}

// Expects the directories from RealDirs. The path must be longer than the prefix, so a bare
// directory is not under itself.
bool Under(const std::string &strReal, const std::vector<std::string> &real)
{
    for (const std::string &d : real)
        if (strReal.size() > d.size() && strReal.compare(0, d.size(), d) == 0)
            return true;
    return false;
}

} // namespace

int PathConfineFile(const char *pszPath, const std::vector<std::string> &dirs, std::string *pOut)
{
    if (!Acceptable(pszPath))
        return 0;
    std::string strReal;
    // realpath needs each element to exist, so a missing file already ends here.
    if (!RealDevicePath(pszPath, &strReal))
        return 0;
    if (!Under(strReal, RealDirs(dirs)))
        return 0;
    struct stat st;
    if (DevStat(strReal.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (pOut)
        *pOut = strReal;
    return 1;
}

int PathConfineNewFile(const char *pszPath, const std::vector<std::string> &dirs, std::string *pOut)
{
    if (!Acceptable(pszPath))
        return 0;
    // The file may not exist yet, so just its directory can be resolved. Acceptable has made sure
    // that there is a slash to find.
    const char *pSlash = strrchr(pszPath, '/');
    std::string strName = pSlash + 1;
    if (strName.empty() || strName == "." || strName == "..")
        return 0;
    std::string strDir(pszPath, (size_t)(pSlash - pszPath));
    // A file directly in the root leaves nothing before its slash.
    if (strDir.empty())
        strDir = "/";
    std::string strRealDir;
    if (!RealDevicePath(strDir.c_str(), &strRealDir))
        return 0;
    if (strRealDir.empty() || strRealDir.back() != '/')
        strRealDir += '/';
    std::string strTarget = strRealDir + strName;
    if (!Under(strTarget, RealDirs(dirs)))
        return 0;
    struct stat st;
    if (DevLstat(strTarget.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return 0;
    if (pOut)
        *pOut = strTarget;
    return 1;
}

int PathConfineChangesFile(const char *pszPath, std::string *pOut)
{
    std::string strReal;
    const std::vector<std::string> dirs = {PusherTempDir()};
    if (!PathConfineFile(pszPath, dirs, &strReal))
        return 0;
    const std::vector<std::string> real = RealDirs(dirs);
    if (real.empty())
        return 0;
    // The prefix carries its slash, so /tmp/a.cfg leaves "a.cfg", and /tmp/sub/a.cfg leaves
    // "sub/a.cfg", which the slash test refuses. A file named just ".cfg" fails the length test.
    const std::string strName = strReal.substr(real[0].size());
    static const char kSuffix[] = ".cfg";
    const size_t nSuffix = sizeof kSuffix - 1;
    if (strName.find('/') != std::string::npos || strName.size() <= nSuffix ||
        strName.compare(strName.size() - nSuffix, nSuffix, kSuffix) != 0)
        return 0;
    if (pOut)
        *pOut = strReal;
    return 1;
}

const char *PusherTempDir(void)
{
    // Tried on each call, so the answer follows the RAM disk as it comes and goes; the handle
    // serves the test alone.
    DIR *d = DevOpendir("/mnt/ramdisk0");
    if (d) {
        closedir(d);
        return "/mnt/ramdisk0";
    }
    return "/tmp";
}

std::string UpdateAppFolder(void)
{
    char szApp[512] = "", szDev[512] = "";
    if (!GetProcessParentPath(szApp, sizeof szApp))
        return "/opt/app";
    // Under a device root the application folder is the root's.
    if (!DevPathUnmap(szApp, szDev, sizeof szDev) && DevRoot() && *DevRoot())
        return "/opt/app";
    return szDev;
}

std::string UpdateFolder(void) { return UpdateAppFolder() + "/" UPDATE_FOLDER; }
