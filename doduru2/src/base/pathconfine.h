// Paths that come from the network (changes files, firmware packages,
// snapshot files) are used only inside the directories they belong to, and
// the device's own directories they may belong to: the temporary directory,
// the application folder and the update staging folder.
#ifndef PUSHER_PATHCONFINE_H
#define PUSHER_PATHCONFINE_H

#include <string>
#include <vector>

// SECURITY: pszPath (a device path) names an existing regular file whose real
// path (symbolic links resolved) lies under one of the directories
// (device paths; each counts as its real path followed by '/'). A path with a
// ".." element, an empty or relative path, a directory among the prefixes
// that does not exist, and anything that is not a regular file are refused.
// 1 with the real device path in *pOut (may be NULL), or 0.
int PathConfineFile(const char *pszPath, const std::vector<std::string> &dirs, std::string *pOut);

// As PathConfineFile for a file that is to be written: the real path of its
// directory must lie under (or be) one of the directories, its last element
// must be a plain name, and when the file exists it must be a regular file
// (not a symbolic link). 1 with the device path to write in *pOut, or 0.
int PathConfineNewFile(const char *pszPath, const std::vector<std::string> &dirs, std::string *pOut);

// SECURITY: pszPath names one of the temporary directory's own changes
// files: a regular file ending in ".cfg" that lies (symbolic links resolved)
// directly in PusherTempDir(), not in a folder below it and never in the
// other of the two temporary directories (/tmp while the RAM disk is there).
// 1 with its real device path in *pOut (may be NULL), or 0.
int PathConfineChangesFile(const char *pszPath, std::string *pOut);

// The device's temporary directory: /mnt/ramdisk0 when it can be opened,
// else /tmp.
const char *PusherTempDir(void);

#define UPDATE_FOLDER "update"
// The application folder: the folder above the running program's own one
// (/opt/app for /opt/app/bin/pusher), or /opt/app when that is unknown or
// lies outside the device root; and the update staging folder in it. Both as
// device paths.
std::string UpdateAppFolder(void);
std::string UpdateFolder(void);

#endif
