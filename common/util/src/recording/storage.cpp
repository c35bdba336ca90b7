/*
 * Names, creates, finishes and deletes recordings in a tree of root, program folder, date folder
 * and file. A recording is written under its final name plus the temp suffix while its creator
 * holds an exclusive flock on it, and that lock is how the rest of the code tells a running
 * recording from a leftover. GetFileName proposes a free name, StorageCreateLocked claims it, and
 * StorageFinishTempFile repairs and renames what a power loss left behind. Space is won back by
 * CheckPathReserveSpace, oldest date first, and by CleanExpiredFiles, by age; both pass over date
 * folders with a locked temp file. Clocks and the free-space query go through three replaceable
 * function pointers.
 */
#include "recording/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "recording/rvfdecode.h"
#include "recording/rvfile_priv.h"
#include "sys/devpath.h"
#include "sys/process.h"

#ifndef RENAME_NOREPLACE
// Older C library headers lack the constant; 1 is the value of the Linux renameat2 interface.
#define RENAME_NOREPLACE 1
#endif

namespace {

// Candidate names tried before a name counts as unavailable.
constexpr int MAX_NAME_TRIES = 1000;

// Setting the wall clock does not move this time. The cast to 64 bits comes before the
// multiplication, so the product cannot overflow a 32-bit time_t; 5 s and 250000000 ns give 5250.
uint64_t SystemMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

time_t SystemWallTime()
{
    return time(nullptr);
}

// Atomic, so StorageSetSeams may swap one while another thread calls through it. Each pointer
// changes on its own; the three do not change as one unit.
std::atomic<uint64_t (*)(void)> g_pfnMono{SystemMonotonicMs};
std::atomic<time_t (*)(void)> g_pfnWall{SystemWallTime};
std::atomic<int (*)(const char *, struct statvfs *)> g_pfnStatvfs{DevStatvfs};

// The length test comes first because n - m is unsigned and would wrap for a name shorter than the
// tail. A name equal to the tail matches too, so callers that need something in front of it also
// check the length.
bool EndsWith(const char *psz, const char *pszTail)
{
    size_t n = strlen(psz), m = strlen(pszTail);
    return n >= m && strcmp(psz + n - m, pszTail) == 0;
}

// a + "/" (unless a ends in one) + b; false when it passes 255 bytes.
bool Join(std::string &strOut, const char *a, const char *b)
{
    // strOut is overwritten before b is appended, so b must not point into strOut.
    strOut = a;
    if (strOut.empty() || strOut.back() != '/')
        strOut += '/';
    strOut += b;
    // The limit counts the terminator: a path that passes fits a buffer of STORAGE_PATH_MAX bytes.
    // On false strOut still holds the overlong path.
    return strOut.size() < STORAGE_PATH_MAX;
}

// The exact length is what retires a folder set aside by CheckPathReserveSpace: "20240131.bad" has
// 12 characters and is no longer picked.
bool IsDateName(const char *psz)
{
    return strlen(psz) == 8 && (psz[0] == '1' || psz[0] == '2');
}

// A program name is one path element.
bool IsSafeElement(const char *psz)
{
    // A slash or ".." would let the name lead out of the root folder it is joined to.
    return psz && *psz && !strchr(psz, '/') && strcmp(psz, ".") != 0 && strcmp(psz, "..") != 0;
}

// Uses lstat, so a link to a folder answers false and the deleting code does not step through it.
bool IsRealDir(const char *pszPath)
{
    struct stat st;
    return DevLstat(pszPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every folder along the path, then the path itself (links to folders are
// accepted here: the root may be a mount reached through one).
bool MakeDirs(const std::string &strPath)
{
    // Cuts the path at each slash and at its end: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    // Starting at 1 keeps the leading slash from yielding an empty name.
    for (size_t i = 1; i <= strPath.size(); i++) {
        if (i < strPath.size() && strPath[i] != '/')
            continue;
        std::string strPart = strPath.substr(0, i);
        // EEXIST is the normal case for the upper folders, and also covers another process making
        // the same folder at this moment. A plain file of that name gives EEXIST too, which is why
        // the type is checked at the end.
        if (DevMkdir(strPart.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return DevStat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Name with "_k" in front of the extension of its last element (k > 0).
std::string Numbered(const std::string &strName, int k)
{
    // Try 0 is the plain name; "S120000.rvf" becomes "S120000_2.rvf" for k = 2.
    if (k == 0)
        return strName;
    size_t nSlash = strName.rfind('/');
    size_t nDot = strName.rfind('.');
    std::string strTag = "_" + std::to_string(k);
    // A dot in a folder name or at the very start of the last element does not begin an extension:
    // "/a.b/file" becomes "/a.b/file_1" and "/a/.x" becomes "/a/.x_1".
    if (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash) ||
        nDot == (nSlash == std::string::npos ? 0 : nSlash + 1))
        return strName + strTag;
    return strName.substr(0, nDot) + strTag + strName.substr(nDot);
}

// Uses lstat, so a dangling link counts as a taken name.
bool Exists(const std::string &strPath)
{
    struct stat st;
    return DevLstat(strPath.c_str(), &st) == 0;
}

// Closes the stream on every way out of a scope. Close() may be called earlier to free the
// descriptor; it clears p first, so the destructor does not close twice. A copy would share the
// stream and close it again.
struct DirCloser {
    DIR *p;
    void Close()
    {
        DIR *pDir = p;
        p = nullptr;
        if (pDir)
            closedir(pDir);
    }
    ~DirCloser() { Close(); }
};

// A ".tm!" file that some writer holds locked.
bool IsLive(const std::string &strPath)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO of that name, and O_NOFOLLOW refuses a
    // link.
    int fd = DevOpen(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock conflicts with the writer's exclusive one but not with another probe, so two
    // probes do not take each other for writers. EWOULDBLOCK alone means a holder; other errors do
    // not count. Closing the descriptor drops a lock that was gained.
    bool bLive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return bLive;
}

// Looks only at the folder's own entries and stops at the first locked one. A folder that cannot
// be opened answers false.
bool HoldsLiveTemp(const std::string &strDir)
{
    DirCloser d{DevOpendir(strDir.c_str())};
    if (!d.p)
        return false;
    while (struct dirent *e = readdir(d.p)) {
        if (strlen(e->d_name) > 4 && EndsWith(e->d_name, RVF_TEMP_SUFFIX)) {
            std::string strFile;
            if (Join(strFile, strDir.c_str(), e->d_name) && IsLive(strFile))
                return true;
        }
    }
    return false;
}

// Oldest date folder of a program folder outside the excluded names.
bool OldestDate(std::string &strOut, const char *pszNameDir, const std::vector<std::string> &vExclude)
{
    strOut.clear();
    DirCloser d{DevOpendir(pszNameDir)};
    if (!d.p)
        return false;
    std::string strBest;
    while (struct dirent *e = readdir(d.p)) {
        if (!IsDateName(e->d_name))
            continue;
        bool bSkip = false;
        for (const std::string &s : vExclude)
            bSkip = bSkip || s == e->d_name;
        // The type check costs an lstat, so it comes after the exclusion test. Links to folders
        // are left out by IsRealDir.
        std::string strPath;
        if (bSkip || !Join(strPath, pszNameDir, e->d_name) || !IsRealDir(strPath.c_str()))
            continue;
        // Names of equal length with the year first sort by text as they do by date: "20231231"
        // comes before "20240101".
        if (strBest.empty() || strcmp(e->d_name, strBest.c_str()) < 0)
            strBest = e->d_name;
    }
    if (strBest.empty())
        return false;
    return Join(strOut, pszNameDir, strBest.c_str());
}

// The space is short: 0 from the query; a failed query counts as enough.
bool SpaceShort(const char *pszPath, unsigned nReserveMiB)
{
    // If a failed query (-1) counted as short, the loops in CheckPathReserveSpace would go on
    // deleting recordings because of a broken statvfs.
    return IsEnoughFreeDiskSpace(pszPath, nReserveMiB) == 0;
}

// Deletes everything below an open folder, then reports whether all went.
bool RemoveBelow(int dirfd)
{
    // Takes ownership of dirfd: after success closedir releases it, after failure it has to be
    // closed here. Working relative to the descriptor keeps the deletion inside this folder even
    // if its path is renamed meanwhile.
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return false;
    }
    bool bOk = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        // An entry that fails only clears bOk; the loop goes on so that as much as possible is
        // deleted.
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            bOk = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link since fstatat.
            int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The order matters: a folder can be removed only once it is empty. The recursive call
            // closes sub whatever its result.
            if (sub < 0 || !RemoveBelow(sub) || unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0)
                bOk = false;
        } else if (unlinkat(dirfd, e->d_name, 0) != 0) {
            bOk = false;
        }
    }
    closedir(d);
    return bOk;
}

void LogTemp(const char *pszWhat, const char *pszPath)
{
    trace_print("HandleTempFilesRecursively(): %s %s\r\n", pszPath, pszWhat);
}

// Continues after a short write and after an interrupting signal. A return of 0 counts as failure,
// since repeating it could loop forever. pwrite leaves the file position alone.
bool WriteAt(int fd, const void *p, size_t n, off_t nAt)
{
    const unsigned char *pc = (const unsigned char *)p;
    while (n > 0) {
        ssize_t r = pwrite(fd, pc, n, nAt);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        pc += r;
        n -= (size_t)r;
        nAt += r;
    }
    return true;
}

// Gathers names first and works on them after closing the folder: finishing a file renames or
// deletes entries, which must not disturb a running readdir, and the recursion then holds no
// descriptor per level.
void WalkTemps(const std::string &strDir, int nDepth)
{
    DirCloser d{DevOpendir(strDir.c_str())};
    if (!d.p) {
        trace_print("opendir(%s) failed!\n", strDir.c_str());
        return;
    }
    std::vector<std::string> vSub, vTemp;
    while (struct dirent *e = readdir(d.p)) {
        // Skips "." and "..", without which the walk would go in circles, and hidden entries with
        // them.
        if (e->d_name[0] == '.')
            continue;
        std::string strPath;
        if (!Join(strPath, strDir.c_str(), e->d_name))
            continue;
        struct stat st;
        if (DevLstat(strPath.c_str(), &st) != 0)
            continue;
        // The type comes from lstat, so links land in neither list.
        if (S_ISDIR(st.st_mode))
            vSub.push_back(strPath);
        else if (S_ISREG(st.st_mode) && strlen(e->d_name) > 4 && EndsWith(e->d_name, RVF_TEMP_SUFFIX))
            vTemp.push_back(strPath);
    }
    d.Close();
    for (const std::string &s : vTemp)
        StorageFinishTempFile(s.c_str());
    // Depth bound: a recording tree is three levels; a loop of bind mounts is not followed forever.
    if (nDepth < 16)
        for (const std::string &s : vSub)
            WalkTemps(s, nDepth + 1);
}

} // namespace

// --- seams ------------------------------------------------------------------

void StorageSetSeams(const StorageSeams *pSeams)
{
    // A null pSeams or a null member puts the system default back, so passing null undoes an
    // earlier replacement.
    g_pfnMono = pSeams && pSeams->pfnMonotonicMs ? pSeams->pfnMonotonicMs : SystemMonotonicMs;
    g_pfnWall = pSeams && pSeams->pfnWallTime ? pSeams->pfnWallTime : SystemWallTime;
    g_pfnStatvfs = pSeams && pSeams->pfnStatvfs ? pSeams->pfnStatvfs : DevStatvfs;
}

uint64_t StorageMonotonicMs(void)
{
    return g_pfnMono.load()();
}

time_t StorageWallTime(void)
{
    return g_pfnWall.load()();
}

// Goes through the replaceable wall clock; folder dates and file names therefore follow local
// time, not UTC.
void StorageLocalTime(struct tm *pTm)
{
    time_t t = StorageWallTime();
    localtime_r(&t, pTm);
}

// --- names ------------------------------------------------------------------

int GetFileName(char *pszBuf, const char *pszRoot, const char *pszName, int nEventType)
{
    // Indexed by event type minus 1: type 2 at 08:05:09 gives "A080509.rvf".
    // RemoveTheOldestFileInDir with bOnlyS relies on the first letter.
    static const char s_acLetter[] = {'S', 'A', 'M'};
    if (!pszBuf)
        return 0;
    // Emptied before the checks, so that every failure below leaves an empty string.
    pszBuf[0] = '\0';
    if (nEventType < 1 || nEventType > 3 || !pszRoot || !*pszRoot || !IsSafeElement(pszName))
        return 0;
    struct tm tm;
    StorageLocalTime(&tm);  // once: folder date and name time agree
    char szDate[16], szFile[16];
    // The remainders bound the width of each number, so both texts fit their 16 bytes whatever the
    // clock returns.
    snprintf(szDate, sizeof szDate, "%04u%02u%02u", (unsigned)(tm.tm_year + 1900) % 10000,
             (unsigned)tm.tm_mon % 100 + 1, (unsigned)tm.tm_mday % 100);
    snprintf(szFile, sizeof szFile, "%c%02u%02u%02u.rvf", s_acLetter[nEventType - 1], (unsigned)tm.tm_hour % 100,
             (unsigned)tm.tm_min % 100, (unsigned)tm.tm_sec % 100);
    std::string strProg, strDir, strFile;
    if (!Join(strProg, pszRoot, pszName) || !Join(strDir, strProg.c_str(), szDate) ||
        !Join(strFile, strDir.c_str(), szFile))
        return 0;
    if (!MakeDirs(strDir)) {
        trace_print("GetFileName(): cannot make %s: %s\r\n", strDir.c_str(), strerror(errno));
        return 0;
    }
    for (int k = 0; k < MAX_NAME_TRIES; k++) {
        std::string strName = Numbered(strFile, k);
        // Leaves room for the four bytes of the temp suffix, which StorageCreateLocked will
        // append.
        if (strName.size() + 4 >= STORAGE_PATH_MAX)
            return 0;
        // Both forms are checked because a running recording exists only under its temp name. The
        // name is found free, not reserved: another process can take it before StorageCreateLocked
        // does.
        if (!Exists(strName) && !Exists(strName + RVF_TEMP_SUFFIX)) {
            // Copies up to STORAGE_PATH_MAX - 4 bytes with the terminator; the caller's buffer
            // must have that room.
            memcpy(pszBuf, strName.c_str(), strName.size() + 1);
            return 1;
        }
    }
    return 0;
}

// Returns an open descriptor that holds the exclusive lock, or -1. pszName is both input and
// output: it receives the final name without the temp suffix, numbered if the wanted one was
// taken. The caller owns the descriptor, and closing it gives up the lock that protects the file
// from recovery and cleaning.
int StorageCreateLocked(char *pszName, size_t nSize)
{
    if (!pszName || !*pszName)
        return -1;
    std::string strBase = pszName;
    size_t nSlash = strBase.rfind('/');
    if (nSlash != std::string::npos && nSlash > 0 && !MakeDirs(strBase.substr(0, nSlash))) {
        trace_print("StorageCreateLocked(%s): cannot make its folder: %s\r\n", pszName, strerror(errno));
        return -1;
    }
    for (int k = 0; k < MAX_NAME_TRIES; k++) {
        std::string strName = Numbered(strBase, k);
        // nSize is the size of the caller's buffer, which may be smaller than the general path
        // limit.
        if (strName.size() + 4 >= nSize || strName.size() + 4 >= STORAGE_PATH_MAX)
            return -1;
        if (Exists(strName))
            continue;
        std::string strTemp = strName + RVF_TEMP_SUFFIX;
        // O_EXCL makes the creation itself the claim: of two writers trying the same name, one
        // gets the file and the other EEXIST.
        int fd = DevOpen(strTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;  // lost a race: the next name
            trace_print("StorageCreateLocked(%s) failed: %s\r\n", strTemp.c_str(), strerror(errno));
            return -1;
        }
        // Waits instead of failing, because a probe by IsLive or a recovery may hold the lock for
        // a moment.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Recovery may have taken the empty file between create and lock.
        struct stat a, b;
        // Device and inode tell whether the path still leads to the locked file. Writing on into
        // an unlinked file would lose the recording at close.
        if (fstat(fd, &a) != 0 || DevLstat(strTemp.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
            a.st_dev != b.st_dev) {
            close(fd);
            continue;
        }
        memcpy(pszName, strName.c_str(), strName.size() + 1);
        return fd;
    }
    return -1;
}

// Moves a file or folder without replacing an existing target, numbering the target when it is
// taken. Returns 1 on success and 0 otherwise; pszTaken is optional and receives the name really
// used.
int StorageRenameNoReplace(const char *pszFrom, const char *pszTo, char *pszTaken, size_t nTaken)
{
    if (!pszFrom || !pszTo)
        return 0;
    // The raw system calls below do not map paths as the Dev functions do, so both names are
    // mapped here, while pszTaken gets the unmapped form.
    std::string strFrom = DevPath(pszFrom);
    for (int k = 0; k < MAX_NAME_TRIES; k++) {
        std::string strTo = Numbered(pszTo, k);
        std::string strHostTo = DevPath(strTo);
        int r = (int)syscall(SYS_renameat2, AT_FDCWD, strFrom.c_str(), AT_FDCWD, strHostTo.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No exclusive rename here: a new link cannot replace either.
            r = link(strFrom.c_str(), strHostTo.c_str());
            // The file has both names for a moment, so an interruption here leaves it reachable
            // under at least one.
            if (r == 0) {
                unlink(strFrom.c_str());
            } else if (errno != EEXIST) {
                // Neither (FAT): a checked rename, the best this file system offers.
                struct stat st;
                // Folders come this way too when renameat2 is not supported, since link() refuses
                // them.
                if (lstat(strHostTo.c_str(), &st) == 0)
                    continue;
                r = rename(strFrom.c_str(), strHostTo.c_str());
            }
        }
        if (r == 0) {
            if (pszTaken && nTaken)
                snprintf(pszTaken, nTaken, "%s", strTo.c_str());
            return 1;
        }
        // A taken target, whether reported by renameat2 or by link, leads to the next number.
        // Other errors would not go away with another name.
        if (errno != EEXIST && errno != ENOTEMPTY)
            return 0;
    }
    return 0;
}

// --- free space -------------------------------------------------------------

int IsEnoughFreeDiskSpace(const char *pszPath, unsigned nReserveMiB)
{
    // Three results: 1 enough, 0 short, -1 when the question could not be answered.
    if (!pszPath || !*pszPath) {
        trace_print("IsEnoughFreeDiskSpace(null): invalid path to check!!!\r\n");
        return -1;
    }
    struct statvfs st;
    memset(&st, 0, sizeof st);
    // A file system that reports no blocks at all has no meaningful free space and is treated as a
    // failed query.
    if (g_pfnStatvfs.load()(pszPath, &st) != 0 || st.f_blocks == 0) {
        trace_print("statvfs(%s) failed!\r\n", pszPath);
        return -1;
    }
    // Block counts are in units of f_frsize; f_bsize stands in where that is 0. With 262144
    // available blocks of 4096 bytes there are 1073741824 bytes free, exactly a reserve of 1024
    // MiB, and equal counts as enough.
    uint64_t nUnit = st.f_frsize ? st.f_frsize : st.f_bsize;
    uint64_t nFree = (uint64_t)st.f_bavail * nUnit;
    return nFree >= (uint64_t)nReserveMiB << 20 ? 1 : 0;
}

// Returns 1 once the reserve is there and 0 when it is short and nothing more may or can be
// deleted. The space is queried again after each deletion, so no more recordings go than needed.
// bDated tells whether the recordings lie in date folders or directly in the program folder.
int CheckPathReserveSpace(const char *pszRoot, const char *pszName, int bDated, unsigned nReserveMiB,
                          int bAllowDelete)
{
    if (!pszRoot || !pszName)
        return 0;
    std::string strPath;
    if (!Join(strPath, pszRoot, pszName))
        return 0;
    // A program's folder that is not there yet holds nothing to delete: the
    // space is that of the nearest folder above it (a missing folder must not
    // pass for a failed query).
    if (!IsRealDir(strPath.c_str())) {
        std::string strAbove = strPath;
        // With "/mnt/rec/cam" missing and "/mnt/rec" present, one cut gives the folder to ask.
        // Cutting "/x" leaves an empty string, which is turned into the root; the break there
        // keeps the loop from cutting it again and again.
        while (!IsRealDir(strAbove.c_str()) && strAbove.find('/') != std::string::npos) {
            strAbove.erase(strAbove.rfind('/'));
            if (strAbove.empty())
                strAbove = "/";
            if (strAbove == "/")
                break;
        }
        return !SpaceShort(strAbove.c_str(), nReserveMiB);
    }
    if (!SpaceShort(strPath.c_str(), nReserveMiB))
        return 1;
    if (!bAllowDelete)
        return 0;
    if (!bDated) {
        while (SpaceShort(strPath.c_str(), nReserveMiB))
            if (!RemoveTheOldestFileInDir(strPath.c_str(), 0))
                return 0;
        return 1;
    }
    // Folders passed over: live ones (a writer is in them) and at most one that
    // could be neither emptied nor renamed.
    std::vector<std::string> vExclude;
    bool bFailedOnce = false;
    std::string strDate;
    if (!OldestDate(strDate, strPath.c_str(), vExclude))
        return 0;
    // Each pass either deletes one recording, excludes or renames a folder, or finds it gone, and
    // then takes the oldest one left. A folder removed along with its last file fails the
    // IsRealDir test on the next pass.
    while (SpaceShort(strPath.c_str(), nReserveMiB)) {
        // OldestDate compares bare entry names, so the exclusion list holds names without their
        // path.
        std::string strDateName = strDate.substr(strDate.rfind('/') + 1);
        if (IsRealDir(strDate.c_str())) {
            // The whole folder is passed over, its finished recordings included.
            if (HoldsLiveTemp(strDate)) {
                vExclude.push_back(strDateName);
            } else if (RemoveTheOldestFileInDir(strDate.c_str(), 0)) {
                continue;  // the same folder again while it holds recordings
            } else if (IsRealDir(strDate.c_str())) {
                // Nothing deletable is left (pictures, say): set it aside for good.
                std::string strBad = strDate + ".bad";
                // The added ".bad" makes the name longer than 8 characters, so OldestDate does not
                // return this folder again.
                if (!StorageRenameNoReplace(strDate.c_str(), strBad.c_str(), nullptr, 0)) {
                    // A second folder that cannot be renamed ends the attempt.
                    if (bFailedOnce)
                        return 0;
                    bFailedOnce = true;
                    vExclude.push_back(strDateName);
                }
            }
        }
        if (!OldestDate(strDate, strPath.c_str(), vExclude))
            return 0;
    }
    return 1;
}

// --- oldest files and folders -----------------------------------------------

int RemoveTheOldestFileInDir(const char *pszDir, int bOnlyS)
{
    if (!pszDir)
        return 0;
    std::string strOldest;
    struct timespec tOldest = {0, 0};
    {
        // The inner scope closes the folder before the file is unlinked and the folder removed.
        DirCloser d{DevOpendir(pszDir)};
        if (!d.p) {
            trace_print("opendir(%s) failed!\n", pszDir);
            return 0;
        }
        while (struct dirent *e = readdir(d.p)) {
            // Files still being written end in the temp suffix, not in ".rvf", and so are not
            // candidates.
            if (!EndsWith(e->d_name, ".rvf") || (bOnlyS && e->d_name[0] != 'S'))
                continue;
            std::string strPath;
            struct stat st;
            if (!Join(strPath, pszDir, e->d_name) || DevLstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // An empty strOldest marks the first candidate; tOldest means nothing until then.
            // Nanoseconds decide within one second, and on a full tie the entry read first stays.
            if (strOldest.empty() || st.st_mtim.tv_sec < tOldest.tv_sec ||
                (st.st_mtim.tv_sec == tOldest.tv_sec && st.st_mtim.tv_nsec < tOldest.tv_nsec)) {
                strOldest = strPath;
                tOldest = st.st_mtim;
            }
        }
    }
    int nResult = 0;
    if (!strOldest.empty()) {
        if (DevUnlink(strOldest.c_str()) == 0) {
            trace_print("The oldest file (%s) is removed.\n", strOldest.c_str());
            nResult = 1;
        } else {
            trace_print("Remove the oldest file (%s) failed!\n", strOldest.c_str());
            return 0;
        }
    }
    // Also reached when no recording was found: an empty folder then disappears although the
    // result is 0, so CheckPathReserveSpace looks at the folder again after a 0.
    DevRmdir(pszDir);  // only when empty
    return nResult;
}

// Deletes at most one file per call, and only while more than nKeep match: with nKeep 10, eleven
// files lose the oldest and ten stay untouched. Unlike RemoveTheOldestFileInDir it leaves the
// folder in place.
int RemoveTheOldestFileInDirEx(const char *pszDir, const char *pszExt, int nKeep)
{
    if (!pszDir || !pszExt)
        return 0;
    std::string strOldest;
    struct timespec tOldest = {0, 0};
    int nCount = 0;
    {
        DirCloser d{DevOpendir(pszDir)};
        if (!d.p) {
            trace_print("opendir(%s) failed!\n", pszDir);
            return 0;
        }
        while (struct dirent *e = readdir(d.p)) {
            // Names of up to four characters are left out, so a bare four-character extension is
            // not taken for a file.
            if (strlen(e->d_name) <= 4 || !EndsWith(e->d_name, pszExt))
                continue;
            std::string strPath;
            struct stat st;
            if (!Join(strPath, pszDir, e->d_name) || DevLstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            nCount++;
            if (strOldest.empty() || st.st_mtim.tv_sec < tOldest.tv_sec ||
                (st.st_mtim.tv_sec == tOldest.tv_sec && st.st_mtim.tv_nsec < tOldest.tv_nsec)) {
                strOldest = strPath;
                tOldest = st.st_mtim;
            }
        }
    }
    if (nCount <= nKeep || strOldest.empty())
        return 0;
    if (DevUnlink(strOldest.c_str()) != 0) {
        trace_print("Remove the oldest file (%s) failed!\n", strOldest.c_str());
        return 0;
    }
    trace_print("The oldest file (%s) is removed.\n", strOldest.c_str());
    return 1;
}

// pszExclude is a bare folder name, not a path; null or empty excludes nothing. pszBuf must hold
// STORAGE_PATH_MAX bytes and is left empty when the result is 0.
int GetTheOldestDatePathInNameDir(char *pszBuf, const char *pszNameDir, const char *pszExclude)
{
    if (!pszBuf)
        return 0;
    pszBuf[0] = '\0';
    if (!pszNameDir)
        return 0;
    std::vector<std::string> vExclude;
    if (pszExclude && *pszExclude)
        vExclude.push_back(pszExclude);
    std::string strOut;
    if (!OldestDate(strOut, pszNameDir, vExclude))
        return 0;
    memcpy(pszBuf, strOut.c_str(), strOut.size() + 1);
    trace_print("The oldest path is %s.\n", pszBuf);
    return 1;
}

// Deletes whole date folders, other files in them included. A given pszRoot covers all its program
// folders; without it only the writer's own program is cleaned. The result is 1 once the programs
// are known, even if nothing was deleted.
int CleanExpiredFiles(int nDays, const char *pszRoot, RVFWriter *pWriter)
{
    std::vector<std::string> vProgDirs;
    if (pszRoot) {
        DirCloser d{DevOpendir(pszRoot)};
        if (!d.p) {
            trace_print("opendir(%s) failed!\n", pszRoot);
            return 0;
        }
        while (struct dirent *e = readdir(d.p)) {
            std::string strPath;
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || !Join(strPath, pszRoot, e->d_name))
                continue;
            if (IsRealDir(strPath.c_str()))
                vProgDirs.push_back(strPath);
        }
    } else if (pWriter && pWriter->pszRoot && pWriter->szName[0]) {
        std::string strPath;
        if (Join(strPath, pWriter->pszRoot, pWriter->szName) && IsRealDir(strPath.c_str()))
            vProgDirs.push_back(strPath);
    } else {
        return 0;
    }
    struct tm today;
    StorageLocalTime(&today);
    // Tries eight dates, nDays back and the seven before it: on 10 March 2024 with nDays 30,
    // "20240209" down to "20240202".
    for (int i = nDays; i <= nDays + 7; i++) {
        // A fresh copy each time, because mktime rewrites the structure: day 10 - 30 = -20 of
        // March becomes 9 February.
        struct tm t = today;
        t.tm_mday -= i;
        t.tm_hour = 12;  // noon: a daylight-saving change cannot move the date
        t.tm_min = t.tm_sec = 0;
        // Lets mktime find out whether daylight saving applies on that date instead of carrying
        // over today's setting.
        t.tm_isdst = -1;
        if (mktime(&t) == (time_t)-1)
            continue;
        char szDate[16];
        snprintf(szDate, sizeof szDate, "%04u%02u%02u", (unsigned)(t.tm_year + 1900) % 10000,
                 (unsigned)t.tm_mon % 100 + 1, (unsigned)t.tm_mday % 100);
        for (const std::string &strProg : vProgDirs) {
            std::string strDate;
            if (!Join(strDate, strProg.c_str(), szDate) || !IsRealDir(strDate.c_str()) || HoldsLiveTemp(strDate))
                continue;
            // RemoveFile returns 0 for success, the reverse of most functions here.
            if (RemoveFile(strDate.c_str()) == 0)
                trace_print("CleanExpiredFiles(): %s removed\r\n", strDate.c_str());
        }
    }
    return 1;
}

// --- leftovers of a power loss ----------------------------------------------

int RVFRepairFd(int fd)
{
    // The descriptor must be open for reading and writing, and the caller keeps it and its lock.
    RVFDecoder *pD = RVFDecoderOpenFd(fd, nullptr, 0);
    if (!pD)
        return 0;
    RVFScan scan;
    RVFDecoderScan(pD, &scan);
    // Header, size and SDP are copied out before the decoder is closed, so the writes below do not
    // depend on it.
    RVFileHeader h = *RVFDecoderGetHeader(pD);
    uint64_t nSize = RVFDecoderGetFileSize(pD);
    std::string strSdp = RVFDecoderGetSdp(pD);
    RVFDecoderClose(pD);

    bool bOk = true;
    // Cuts off the incomplete tail: if the scan ends at 999400 in a file of 1000000 bytes, the
    // last 600 go.
    if (scan.nValidEnd < nSize && ftruncate(fd, (off_t)scan.nValidEnd) != 0)
        bOk = false;
    // Totals come from what the scan really found, whatever the header held when writing stopped.
    h.uDuration = scan.uDuration;
    h.uVideoCount = scan.nVideo;
    h.uTextCount = scan.nText;
    h.uUserCount = scan.nUser;
    h.uKeyFrames = scan.nKeyFrames;
    h.nIdxInterval = scan.nInterval;
    unsigned char abHead[RVF_HEADER_SIZE];
    RVFHeaderPack(&h, abHead);
    bOk = bOk && WriteAt(fd, abHead, sizeof abHead, 0);
    // The index is rewritten only where the header reserved a block of exactly this size; another
    // size would overwrite what follows it.
    if (h.nIdxSize == RVF_INDEX_SIZE) {
        // Readers take an index only when it starts at the data begin: a file
        // that does not begin with a key frame (not one of ours) gets none.
        int nIdx = scan.nIdx > 0 && scan.aIdx[0].uOffset != 0 ? 0 : scan.nIdx;
        unsigned char abIdx[RVF_INDEX_SIZE];
        RVFIndexPack(scan.aIdx, nIdx, DEF_IDX_COUNT, abIdx);
        // Also written with no entries, so that a stale index does not survive.
        bOk = bOk && WriteAt(fd, abIdx, sizeof abIdx, h.nHeaderSize);
    }
    if (h.nSdpSize > 0) {
        // Zero-filled to the full reserved size, so a shorter text leaves no rest of the old one.
        // The block lies behind header and index, and its size must not change or the data would
        // move.
        std::vector<char> block(h.nSdpSize, '\0');
        RVFSdpStripRange(strSdp.c_str(), block.data(), block.size(), nullptr);
        if (scan.uDuration > 0)
            RVFSdpInsertRange(block.data(), block.size(), scan.uDuration);
        bOk = bOk && WriteAt(fd, block.data(), block.size(), (off_t)h.nHeaderSize + h.nIdxSize);
    }
    // Flushed here, before the caller renames the file, so the repaired contents reach the disk
    // ahead of the final name.
    if (bOk)
        fdatasync(fd);
    return bOk ? 1 : 0;
}

// Returns 1 when the file was renamed or, being too short, deleted; 0 when it was left where it
// is.
int StorageFinishTempFile(const char *pszPath)
{
    if (!pszPath || !EndsWith(pszPath, RVF_TEMP_SUFFIX))
        return 0;
    int fd = DevOpen(pszPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Does not wait: a writer can hold this lock for as long as it records.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        LogTemp("is being written: left alone", pszPath);
        return 0;
    }
    // The writer may have finished and renamed it between our open and lock.
    struct stat a, b;
    // If the path now leads to another file, the lock taken here says nothing about that one, and
    // renaming or deleting it would hit a stranger.
    if (fstat(fd, &a) != 0 || DevLstat(pszPath, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev ||
        !S_ISREG(a.st_mode)) {
        close(fd);
        return 0;
    }
    int nResult = 0;
    if (a.st_size < RVF_RECOVER_MIN) {
        nResult = DevUnlink(pszPath) == 0;
        LogTemp(nResult ? "deleted (too short to keep)" : "could not be deleted", pszPath);
    } else {
        // A failed repair does not stop the rename; the file still gets its final name.
        if (!RVFRepairFd(fd))
            LogTemp("could not be repaired: kept as it is", pszPath);
        // Drops the four characters of the temp suffix, which EndsWith has confirmed above.
        std::string strFinal(pszPath, strlen(pszPath) - 4);
        char szTaken[STORAGE_PATH_MAX];
        nResult = StorageRenameNoReplace(pszPath, strFinal.c_str(), szTaken, sizeof szTaken);
        if (nResult)
            trace_print("HandleTempFilesRecursively(): %s finished as %s\r\n", pszPath, szTaken);
        else
            LogTemp("could not be renamed", pszPath);
    }
    // Closed last, so the lock lasts until the file has its final name and no second recovery can
    // start on it.
    close(fd);
    return nResult;
}

int HandleTempFilesRecursively(const char *pszDir)
{
    if (!pszDir)
        return 0;
    // Opened only to report an unreadable start folder as 0. WalkTemps opens it again and returns
    // nothing, so 1 does not tell whether single files could be finished.
    DirCloser d{DevOpendir(pszDir)};
    if (!d.p) {
        trace_print("opendir(%s) failed!\n", pszDir);
        return 0;
    }
    d.Close();
    WalkTemps(pszDir, 0);
    return 1;
}

// --- small helpers ----------------------------------------------------------

int CheckDir(const char *pszPath)
{
    // Creates the last folder of the path only; unlike MakeDirs it needs the parent to exist. A
    // link to a folder is accepted, and a plain file in its place gives 0.
    if (!pszPath || !*pszPath)
        return 0;
    struct stat st;
    if (DevStat(pszPath, &st) == 0)
        return S_ISDIR(st.st_mode) ? 1 : 0;
    return DevMkdir(pszPath, 0755) == 0 || (errno == EEXIST && IsDirExisted(pszPath)) ? 1 : 0;
}

// An entry of any kind counts, a folder or a dangling link included; null gives 0.
int IsFileExisted(const char *pszPath)
{
    struct stat st;
    return pszPath && DevLstat(pszPath, &st) == 0 ? 1 : 0;
}

int IsDirExisted(const char *pszPath)
{
    return IsFileExisted(pszPath);
}

int RemoveFile(const char *pszPath)
{
    if (!pszPath || !*pszPath)
        return -1;
    std::string strHost = DevPath(pszPath);
    struct stat st;
    // Something already gone counts as removed, so repeating the call does no harm.
    if (lstat(strHost.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    // A link is removed itself; what it points to stays.
    if (!S_ISDIR(st.st_mode))
        return unlink(strHost.c_str()) == 0 ? 0 : -1;
    int fd = open(strHost.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // RemoveBelow takes over fd and closes it. rmdir is tried even after a failure.
    bool bOk = fd >= 0 && RemoveBelow(fd);
    if (rmdir(strHost.c_str()) != 0)
        bOk = false;
    if (!bOk)
        trace_print("RemoveFile(%s) failed!\r\n", pszPath);
    return bOk ? 0 : -1;
}

// The folder itself goes too, not just its contents. Null gives 0, the success value.
int RemoveAllFilesInDir(const char *pszPath)
{
    return pszPath ? RemoveFile(pszPath) : 0;
}
