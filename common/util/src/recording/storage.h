// Recording storage: the tree root / program / date "%04u%02u%02u" / files named
// by event letter and local time, free space kept by deleting the oldest
// recordings, date folders past a retention age, leftovers of a power loss, and
// small file-system helpers. Paths are device paths (devpath maps them), at most
// 255 bytes. Walks and deletes never follow symbolic links.
//
// Live files: a writer holds flock(LOCK_EX) on its ".tm!" file for as long as it
// writes it. Recovery leaves alone what it cannot lock; rotation never renames or
// empties a date folder that holds a live ".tm!".
#ifndef MORU_STORAGE_H
#define MORU_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RVFWriter RVFWriter;

#define STORAGE_PATH_MAX 256

// Clocks and the free-space query, replaceable so tests can steer them. The
// monotonic clock runs limits, the wall clock (seconds since 1970, shown in
// local time) names files and dates folders.
typedef struct StorageSeams {
    uint64_t (*pfnMonotonicMs)(void);
    time_t (*pfnWallTime)(void);
    int (*pfnStatvfs)(const char *pszPath, struct statvfs *pSt); // device path
} StorageSeams;
// Replaces the seams (a null member or a null pSeams restores the system's).
void StorageSetSeams(const StorageSeams *pSeams);
uint64_t StorageMonotonicMs(void);
time_t StorageWallTime(void);
// Local time of the wall clock, read once.
void StorageLocalTime(struct tm *pTm);

// Builds root/name/YYYYMMDD/ for today (every missing folder made, mode 0755)
// and appends the event letter (1 "S", 2 "A", 3 "M") and HHMMSS. The name is
// the first of X143005.rvf, X143005_1.rvf, ... whose name and ".tm!" are both
// free; nothing is deleted. The local time is read once. 1 with the name in
// pszBuf (at least 256 bytes); 0 for another event type, a null argument, a
// path that does not fit, or a folder that cannot be made.
int GetFileName(char *pszBuf, const char *pszRoot, const char *pszName, int nEventType);

// Keeps nReserveMiB free under root/name (dated: in date folders, else flat).
// 1 when it is free (also when it cannot be measured); 0 for a null root or
// name, when space is short and deleting is not allowed, or when nothing more
// can be deleted.
int CheckPathReserveSpace(const char *pszRoot, const char *pszName, int bDated, unsigned nReserveMiB,
                          int bAllowDelete);
// 1 when f_bavail x f_frsize bytes reach the reserve, 0 when not; -1 for a null
// or empty path, a failed query or a file system of 0 blocks.
int IsEnoughFreeDiskSpace(const char *pszPath, unsigned nReserveMiB);

// Deletes the oldest regular ".rvf" file of pszDir (bOnlyS: names beginning
// "S" only) and then the folder when it is empty. 1 when a file was deleted; 0
// when none was found (the folder is removed when empty), the deletion failed
// or the folder cannot be read.
int RemoveTheOldestFileInDir(const char *pszDir, int bOnlyS);
// With more than nKeep regular files ending in pszExt (four characters, such
// as ".jpg"), deletes the oldest of them: 1; else 0.
int RemoveTheOldestFileInDirEx(const char *pszDir, const char *pszExt, int nKeep);
// The oldest date folder of a program folder, skipping pszExclude (may be null
// or empty): 1 with its path in pszBuf (256 bytes); 0 and an empty buffer when
// there is none.
int GetTheOldestDatePathInNameDir(char *pszBuf, const char *pszNameDir, const char *pszExclude);
// Deletes the date folders nDays .. nDays + 7 days old (local date): in every
// program folder under pszRoot, or without a root in the writer's own program
// folder. 1, 0 when there is neither.
int CleanExpiredFiles(int nDays, const char *pszRoot, RVFWriter *pWriter);
// Finishes every ".tm!" file below pszDir that no writer holds: one of 65536
// bytes or more is repaired (counts, key frames, index and range line from a
// record scan; a record cut off by the power loss is cut away) and given its
// name without the suffix; a smaller one is deleted. 1, 0 when pszDir cannot
// be opened.
int HandleTempFilesRecursively(const char *pszDir);

// Makes the folder (mode 0755) unless something exists under that name: 1
// when a folder is there afterwards, else 0.
int CheckDir(const char *pszPath);
int IsFileExisted(const char *pszPath);
int IsDirExisted(const char *pszPath);
// Deletes the path and, for a folder, everything below it (links are deleted,
// not followed). 0 done, -1 when something could not be deleted.
int RemoveFile(const char *pszPath);
// RemoveFile for a folder; a null path does nothing. 0 or -1 as RemoveFile.
int RemoveAllFilesInDir(const char *pszPath);

// Renames pszFrom to pszTo without ever replacing a file: when pszTo exists,
// "_1", "_2", ... go in front of its extension. The name taken is copied to
// pszTaken (nTaken bytes) when given. 1 renamed, 0 failed.
int StorageRenameNoReplace(const char *pszFrom, const char *pszTo, char *pszTaken, size_t nTaken);
// Creates pszName + ".tm!" exclusively (O_EXCL, O_NOFOLLOW) and locks it: the
// first of pszName, then "_1", "_2", ... before its extension, whose name and
// ".tm!" are both free. pszName (nSize bytes) gets the final name taken. The
// descriptor (locked with LOCK_EX), or -1.
int StorageCreateLocked(char *pszName, size_t nSize);
// Repairs one leftover (device path ending ".tm!") as HandleTempFilesRecursively
// does; 1 finished (repaired, renamed or deleted), 0 held by a live writer or
// failed.
int StorageFinishTempFile(const char *pszPath);
// Repairs an open RVF file in place: truncates a cut-off record, rewrites the
// header counts, key frames, interval, index and the range line from a scan.
// 1 repaired; 0 when its head cannot be read (the file is left as it was).
int RVFRepairFd(int fd);

#ifdef __cplusplus
}
#endif

#endif
