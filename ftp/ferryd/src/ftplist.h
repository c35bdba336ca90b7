// Listing lines of LIST and STAT.
#ifndef FERRYD_FTPLIST_H
#define FERRYD_FTPLIST_H

#include <sys/stat.h>

#include <functional>
#include <string>

// The line "%s %3d %-4s %-4s %8lld %12s %s\r\n" of a folder or regular file:
// type and permission flags, link count, owner and group names, size (64
// bits), modification time ("%b %d %H:%M", local time) and name. 1 and the
// line, or 0 for another kind of entry, an owner or group without a name, or
// a name holding CR or LF.
int FormatListLine(const char *pszName, const struct stat *pSt, std::string *pLine);

// Calls pfnLine with the line of every folder and regular file of the host
// folder ("." and ".." included; links are not followed, so they are not
// listed) until it gives false. With bNames the line is the name alone and
// its line end (NLST, RFC 959), without "." and "..". 1 when the folder was
// read (errno set on 0).
int FtpListFolder(const std::string &strHostDir, const std::function<bool(const std::string &)> &pfnLine,
                  bool bNames = false);

#endif
