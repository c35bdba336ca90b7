// Device paths on a host: every absolute device path goes through here at the
// system-call boundary. With DEVICE_ROOT set (tests, the PC demo) the path is
// prefixed with it; on the device DEVICE_ROOT is unset and paths pass unchanged.
#ifndef MORU_DEVPATH_H
#define MORU_DEVPATH_H

#include <stddef.h>
#include <stdio.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// The device root ("" when unset). Read once per process.
const char *DevRoot(void);

// Maps pszPath into pszOut (size nSize). Relative paths, paths already under the
// root and host-only trees (/proc, /sys, /dev/null, ...) pass unchanged;
// /proc/mounts is the tree's own (what the mount stand-in mounted).
// 1 done, 0 when the result does not fit.
int DevPathMap(const char *pszPath, char *pszOut, size_t nSize);

// The reverse: strips the device root from a host path (for logs and stored
// values). 1 when a root was stripped, 0 when the text was copied as it is.
int DevPathUnmap(const char *pszHostPath, char *pszOut, size_t nSize);

int DevOpen(const char *pszPath, int nFlags, ...);
FILE *DevFopen(const char *pszPath, const char *pszMode);
DIR *DevOpendir(const char *pszPath);
int DevMkdir(const char *pszPath, mode_t mode);
int DevRmdir(const char *pszPath);
int DevUnlink(const char *pszPath);
int DevRename(const char *pszFrom, const char *pszTo);
int DevStat(const char *pszPath, struct stat *pSt);
int DevLstat(const char *pszPath, struct stat *pSt);
int DevStatvfs(const char *pszPath, struct statvfs *pSt);
int DevAccess(const char *pszPath, int nMode);
int DevChmod(const char *pszPath, mode_t mode);
key_t DevFtok(const char *pszPath, int nProjId);
// realpath on the host, given back as a device path (root stripped).
char *DevRealpath(const char *pszPath, char *pszResolved /* PATH_MAX */);

#ifdef __cplusplus
}
// Host path of a device path.
std::string DevPath(const char *pszPath);
inline std::string DevPath(const std::string &s) { return DevPath(s.c_str()); }
#endif

#endif
