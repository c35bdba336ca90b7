// Paths of an FTP session. Clients see the FTP root as "/" (PWD shows the
// path inside it); the session keeps device paths, its root both as a device
// path and as the real host folder, and maps one to the other by that prefix
// alone.
//
// SECURITY: two checks confine every path. The textual rule (FtpPathResolve)
// normalises the argument against the current folder and refuses anything
// outside the root or longer than FTP_PATH_MAX. The real check (FtpRealPath)
// then resolves symbolic links: the target, or for a new name its parent
// folder, must really lie inside the root.
#ifndef FERRYD_FTPPATH_H
#define FERRYD_FTPPATH_H

#include <string>

// Normalises an absolute path: repeated "/" become one, "." components go, a
// ".." removes the component before it (none above "/"). No trailing "/"
// except for "/" itself.
std::string FtpNormalize(const std::string &strPath);

// 1 when strPath is strRoot or lies under it (strRoot "/" holds everything).
bool FtpIsUnder(const std::string &strPath, const std::string &strRoot);

// The textual rule: ".." alone is the parent of the current folder; an
// argument that, normalised, is the root or lies under it is taken as it is
// (a device path, as clients of older servers learned it); another one that
// begins with "/" lies inside the root (the path PWD shows); anything else
// is appended to the current folder. The normalised result must be the root
// or lie under it, in at most FTP_PATH_MAX characters. 1 and *pOut, or 0
// refused.
int FtpPathResolve(const char *pszArg, const std::string &strCwd, const std::string &strRoot,
                   std::string *pOut);

// The path inside the root that clients see for a device path under it:
// "/" for the root itself.
std::string FtpClientPath(const std::string &strDev, const std::string &strRoot);

typedef struct FtpRoot {
    std::string strDev;  // the root as clients see it, e.g. "/ftproot"
    std::string strHost; // the same folder on this host, symbolic links resolved
} FtpRoot;

// Changes into the -c folder (a device path, mapped through devpath) and
// reads the working folder back. 1 done, 0 failed (errno set).
int FtpRootInit(const char *pszFolder, FtpRoot *pRoot);

// Host path of a device path that lies under the root, and back (the host
// path must lie under the root's host folder: 0 otherwise).
std::string FtpHostOf(const FtpRoot &root, const std::string &strDev);
int FtpDevOf(const FtpRoot &root, const std::string &strHost, std::string *pDev);

// FtpRealPath's results.
#define FTP_REAL_OK 0      // exists; *pHost is the path to use
#define FTP_REAL_MISSING 1 // does not exist; *pHost is the new name in its real parent
                           // folder, or empty when that folder is missing too
#define FTP_REAL_REFUSED 2 // reaches outside the root (or cannot be resolved)

#define FTP_FOLLOW 1 // the target itself: links followed (open, change into, list)
#define FTP_NAME 0   // the name in its folder: links not followed (delete, rename)

// The real check of a device path that passed the textual rule.
int FtpRealPath(const FtpRoot &root, const std::string &strDev, int nMode, std::string *pHost);

#endif
