/*
 * Translates device paths to host paths by putting a root directory in front of them, and wraps
 * the file calls so that callers can go on using device paths. The root is taken from the
 * environment once and does not change afterwards, so later reads of it need no lock. DevPath
 * builds the host path as a string for the wrappers, DevPathMap applies the same rules to a
 * caller's buffer, and DevPathUnmap goes the other way.
 */
#include "sys/devpath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

// Filled by LoadRoot under g_rootOnce. Call DevRoot() before reading it, or it may still be empty.
std::string g_strRoot;
std::once_flag g_rootOnce;

void LoadRoot()
{
    const char *p = getenv("DEVICE_ROOT");
    if (p && *p) {
        g_strRoot = p;
        // Device paths bring their own leading slash, so trailing ones go: "/tmp/dev//" becomes
        // "/tmp/dev". A root of "/" ends up empty, which means no mapping.
        while (g_strRoot.size() > 1 && g_strRoot.back() == '/')
            g_strRoot.pop_back();
        if (g_strRoot == "/")
            g_strRoot.clear();
    }
}

// Trees that belong to the host kernel even on a PC demo.
bool IsHostOnly(const char *p)
{
    // What is mounted on the device is the mount stand-in's table in the tree.
    if (strcmp(p, "/proc/mounts") == 0)
        return false;
    static const char *const s_aPrefixes[] = {"/proc", "/sys", "/dev/null", "/dev/zero",
                                              "/dev/urandom", "/dev/random", "/dev/tty",
                                              "/dev/pts", "/dev/ptmx", "/dev/shm"};
    for (const char *pre : s_aPrefixes) {
        size_t n = strlen(pre);
        // The prefix must end at a component boundary: "/dev/shm/x" matches, "/dev/shmem" does
        // not.
        if (strncmp(p, pre, n) == 0 && (p[n] == '\0' || p[n] == '/'))
            return true;
    }
    return false;
}

// With root "/r", "/r/a" is under it and "/rx" is not. An empty root would match every absolute
// path, so the callers rule that out first.
bool UnderRoot(const char *p, const std::string &root)
{
    return strncmp(p, root.c_str(), root.size()) == 0 &&
           (p[root.size()] == '/' || p[root.size()] == '\0');
}

} // namespace

const char *DevRoot(void)
{
    std::call_once(g_rootOnce, LoadRoot);
    return g_strRoot.c_str();
}

int DevPathMap(const char *pszPath, char *pszOut, size_t nSize)
{
    if (!pszPath || !pszOut || nSize == 0)
        return 0;
    const char *root = DevRoot();
    size_t nLen = strlen(pszPath);
    // Passing a path that is already under the root keeps a second mapping from adding the prefix
    // twice.
    if (!*root || pszPath[0] != '/' || IsHostOnly(pszPath) || UnderRoot(pszPath, g_strRoot)) {
        if (nLen >= nSize)
            return 0;
        memcpy(pszOut, pszPath, nLen + 1);
        return 1;
    }
    size_t nRoot = g_strRoot.size();
    // The sum leaves out the terminator, so equality does not fit: a root of 4 and a path of 5
    // characters need 10 bytes.
    if (nRoot + nLen >= nSize)
        return 0;
    memcpy(pszOut, root, nRoot);
    memcpy(pszOut + nRoot, pszPath, nLen + 1);
    return 1;
}

int DevPathUnmap(const char *pszHostPath, char *pszOut, size_t nSize)
{
    if (!pszHostPath || !pszOut || nSize == 0)
        return 0;
    // Called only to make sure g_strRoot is loaded.
    DevRoot();
    const char *p = pszHostPath;
    int nStripped = 0;
    if (!g_strRoot.empty() && UnderRoot(p, g_strRoot)) {
        p += g_strRoot.size();
        nStripped = 1;
        // The root directory itself is the device's "/", not an empty path.
        if (!*p)
            p = "/";
    }
    snprintf(pszOut, nSize, "%s", p);
    return nStripped;
}

std::string DevPath(const char *pszPath)
{
    // The wrappers then pass an empty path, which the system refuses with ENOENT.
    if (!pszPath)
        return std::string();
    const char *root = DevRoot();
    if (!*root || pszPath[0] != '/' || IsHostOnly(pszPath) || UnderRoot(pszPath, g_strRoot))
        return pszPath;
    return g_strRoot + pszPath;
}

int DevOpen(const char *pszPath, int nFlags, ...)
{
    mode_t mode = 0;
    if (nFlags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, nFlags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    return open(DevPath(pszPath).c_str(), nFlags, mode);
}

FILE *DevFopen(const char *pszPath, const char *pszMode) { return fopen(DevPath(pszPath).c_str(), pszMode); }
DIR *DevOpendir(const char *pszPath) { return opendir(DevPath(pszPath).c_str()); }
int DevMkdir(const char *pszPath, mode_t mode) { return mkdir(DevPath(pszPath).c_str(), mode); }
int DevRmdir(const char *pszPath) { return rmdir(DevPath(pszPath).c_str()); }
int DevUnlink(const char *pszPath) { return unlink(DevPath(pszPath).c_str()); }
int DevRename(const char *pszFrom, const char *pszTo)
{
    return rename(DevPath(pszFrom).c_str(), DevPath(pszTo).c_str());
}
int DevStat(const char *pszPath, struct stat *pSt) { return stat(DevPath(pszPath).c_str(), pSt); }
int DevLstat(const char *pszPath, struct stat *pSt) { return lstat(DevPath(pszPath).c_str(), pSt); }
int DevStatvfs(const char *pszPath, struct statvfs *pSt) { return statvfs(DevPath(pszPath).c_str(), pSt); }
int DevAccess(const char *pszPath, int nMode) { return access(DevPath(pszPath).c_str(), nMode); }
int DevChmod(const char *pszPath, mode_t mode) { return chmod(DevPath(pszPath).c_str(), mode); }
key_t DevFtok(const char *pszPath, int nProjId) { return ftok(DevPath(pszPath).c_str(), nProjId); }

char *DevRealpath(const char *pszPath, char *pszResolved)
{
    // Resolving into a local buffer leaves pszResolved untouched when realpath fails.
    char szHost[PATH_MAX];
    if (!realpath(DevPath(pszPath).c_str(), szHost))
        return nullptr;
    DevPathUnmap(szHost, pszResolved, PATH_MAX);
    return pszResolved;
}
