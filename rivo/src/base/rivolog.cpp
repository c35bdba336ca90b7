/*
 * Writes console lines, a dated event log and short signal notices. WriteEventLog formats and
 * cleans the message first, then under g_logMutex opens the log, cuts it back if it has grown too
 * large, appends the entry and closes it again. A path must be set through LogInitPaths or
 * LogSetFile before entries are written. The two flags are relaxed atomics, so OnSignal can test
 * the daemon flag without a lock; it builds its text by hand and avoids stdio.
 */
#include "base/rivolog.h"

#include "sys/devpath.h"
#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

int g_nDaemon;
int g_nEventLog;
int g_nLastDay;  // month * 100 + (year - 1900) * 10000 + day; 0 before the first entry
char g_szLogPath[256];
char g_szStatusPath[256];
// Keeps entries of two threads apart and a cut-back from overlapping an entry.
std::mutex g_logMutex;

int WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // write may take only part of the data; the loop goes on with the rest.
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Offset just after the first "\r\n" that starts at or after nFrom; nFrom
// when there is none.
off_t FindLineStart(int fd, off_t nFrom)
{
    char buf[4096];
    off_t nPos = nFrom;
    // Kept across reads, so a "\r" ending one block still pairs with a "\n" starting the next.
    char cPrev = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, nPos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nFrom;
        for (ssize_t i = 0; i < n; ++i) {
            if (cPrev == '\r' && buf[i] == '\n')
                return nPos + i + 1;
            cPrev = buf[i];
        }
        nPos += n;
    }
}

// Drops the head of the log up to the first line boundary after
// RIVO_LOG_CUT_SIZE bytes. The kept part goes through a temporary file that
// replaces the log by rename, so a failure leaves the old file whole.
void CutBack(void)
{
    // The caller holds g_logMutex, which keeps this one temporary name from being used twice at
    // once. It lies beside the log because rename cannot cross file systems.
    std::string strTmp = std::string(g_szLogPath) + ".tmp";
    int fdIn = DevOpen(g_szLogPath, O_RDONLY | O_CLOEXEC);
    if (fdIn < 0)
        return;
    off_t nFrom = FindLineStart(fdIn, RIVO_LOG_CUT_SIZE);
    int fdOut = DevOpen(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fdOut < 0) {
        close(fdIn);
        return;
    }
    char buf[8192];
    int nOk = 1;
    for (off_t nPos = nFrom;;) {
        ssize_t n = pread(fdIn, buf, sizeof buf, nPos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            nOk = 0;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(fdOut, buf, (size_t)n)) {
            nOk = 0;
            break;
        }
        nPos += n;
    }
    close(fdIn);
    // close can report a delayed write error, and an incomplete copy must not replace the log.
    if (close(fdOut) != 0)
        nOk = 0;
    if (!nOk || DevRename(strTmp.c_str(), g_szLogPath) != 0)
        DevUnlink(strTmp.c_str());
}

// The log names clients (addresses, stream names): owner only, also when an
// older file was more open.
int OpenLog(void)
{
    int fd = DevOpen(g_szLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // The mode given to DevOpen counts only when the file is created; an existing 0644 log becomes
    // 0600 here.
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
        fchmod(fd, st.st_mode & 0700);
    return fd;
}

void SignalWrite(const char *psz)
{
    if (__atomic_load_n(&g_nDaemon, __ATOMIC_RELAXED))
        return;
    ssize_t r = write(STDOUT_FILENO, psz, strlen(psz));
    (void)r;
}

// Appends the decimal or hexadecimal text of u; async-signal-safe.
char *PutNumber(char *p, unsigned int u, unsigned int nBase)
{
    // Digits come out lowest first and are copied back reversed; ten decimal digits are the most a
    // 32-bit value needs. No NUL is added.
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[u % nBase];
        u /= nBase;
    } while (u);
    while (n)
        *p++ = tmp[--n];
    return p;
}

char *PutText(char *p, const char *psz)
{
    while (*psz)
        *p++ = *psz++;
    return p;
}

} // namespace

void LogSetDaemon(int nDaemon) { __atomic_store_n(&g_nDaemon, nDaemon ? 1 : 0, __ATOMIC_RELAXED); }
int LogIsDaemon(void) { return __atomic_load_n(&g_nDaemon, __ATOMIC_RELAXED); }
void LogSetEventLog(int nOn) { __atomic_store_n(&g_nEventLog, nOn, __ATOMIC_RELAXED); }
int LogIsEventLog(void) { return __atomic_load_n(&g_nEventLog, __ATOMIC_RELAXED); }

int LogInitPaths(void)
{
    // At most 199 characters plus the longest suffix of 18 fit the 256-byte path buffers.
    char szParent[200];
    if (!GetProcessParentPath(szParent, sizeof szParent))
        return 0;
    std::lock_guard<std::mutex> lock(g_logMutex);
    snprintf(g_szLogPath, sizeof g_szLogPath, "%s/log/rivo.log", szParent);
    snprintf(g_szStatusPath, sizeof g_szStatusPath, "%s/log/rivostate.cur", szParent);
    return 1;
}

int LogSetFile(const char *pszPath)
{
    if (!pszPath || strlen(pszPath) >= sizeof g_szLogPath)
        return 0;
    std::lock_guard<std::mutex> lock(g_logMutex);
    snprintf(g_szLogPath, sizeof g_szLogPath, "%s", pszPath);
    return 1;
}

// Returns the live buffer without locking, so a later path change shows through the pointer.
const char *LogFilePath(void) { return g_szLogPath; }
const char *LogStatusPath(void) { return g_szStatusPath; }

void LogResetDay(void)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_nLastDay = 0;
}

void LogPrintf(const char *pszFormat, ...)
{
    if (LogIsDaemon())
        return;
    va_list ap;
    va_start(ap, pszFormat);
    vprintf(pszFormat, ap);
    va_end(ap);
    fflush(stdout);
}

void WriteEventLog(const char *pszFormat, ...)
{
    if (!LogIsEventLog())
        return;
    char szMsg[RIVO_LOG_MAX_MSG + 1];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
    va_end(ap);
    // SECURITY: texts from peers (URIs, addresses) must not forge log lines.
    for (char *p = szMsg; *p; ++p) {
        // The cast keeps bytes from 0x80 up, such as UTF-8 text, which would be negative where
        // char is signed.
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            *p = '?';
    }

    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!g_szLogPath[0])
        return;
    int fd = OpenLog();
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > RIVO_LOG_MAX_SIZE) {
        // Closed first because CutBack renames a new file over the path; the old descriptor would
        // append to the replaced file.
        close(fd);
        CutBack();
        fd = OpenLog();
        if (fd < 0)
            return;
    }

    time_t t = time(nullptr);
    struct tm tmNow;
    localtime_r(&t, &tmNow);
    // The longest entry is 14 for the day line, 10 for the time, 279 for the message and 2 for the
    // line end, 305 in all.
    char szLine[400];
    int n = 0;
    // tm_year 124, tm_mon 2 and tm_mday 5 give 1240205; day and month each stay within two digits,
    // so no two dates collide.
    int nDay = tmNow.tm_mon * 100 + tmNow.tm_year * 10000 + tmNow.tm_mday;
    if (nDay != g_nLastDay) {
        g_nLastDay = nDay;
        n = snprintf(szLine, sizeof szLine, "\r\n%04d-%02d-%02d\r\n", tmNow.tm_year + 1900,
                     tmNow.tm_mon + 1, tmNow.tm_mday);
    }
    n += snprintf(szLine + n, sizeof szLine - (size_t)n, "%02d:%02d:%02d: %s\r\n", tmNow.tm_hour,
                  tmNow.tm_min, tmNow.tm_sec, szMsg);
    // One write per entry: a reader never sees half a line.
    WriteAll(fd, szLine, (size_t)n);
    close(fd);
}

void OnSignal(int nSignal)
{
    // The interrupted code may be about to read errno, which write can change.
    int nErrno = errno;
    switch (nSignal) {
    case SIGINT:
        SignalWrite("Catch: SIGINT\r\n");
        break;
    case SIGCHLD:
        SignalWrite("Catch: SIGCHLD\r\n");
        break;
    case SIGPIPE:
        SignalWrite("Catch: SIGPIPE\r\n");
        break;
    case SIGSEGV: {
        // The text needs at most 10 + 10 + 3 + 8 + 13 = 44 characters and a NUL.
        char sz[64];
        unsigned int uTid = (unsigned int)gettid();
        char *p = PutText(sz, "Catch(tid=");
        p = PutNumber(p, uTid, 10);
        p = PutText(p, "[0x");
        p = PutNumber(p, uTid, 16);
        p = PutText(p, "]): SIGSEGV\r\n");
        *p = '\0';
        SignalWrite(sz);
        // Returning would run the faulting instruction again.
        _exit(-1);
    }
    default:
        break;
    }
    errno = nErrno;
}

// Signals other than SIGSEGV get SA_RESTART, so restartable system calls resume instead of failing
// with EINTR. On failure the handlers already installed stay.
int InstallSignalHandlers(void)
{
    static const int s_aSignals[] = {SIGINT, SIGSEGV, SIGCHLD, SIGPIPE};
    for (int nSig : s_aSignals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        // A fault inside the handler falls back to the default action.
        sa.sa_flags = nSig == SIGSEGV ? SA_RESETHAND : SA_RESTART;
        if (sigaction(nSig, &sa, nullptr) != 0)
            return 0;
    }
    return 1;
}

// Unlike the 1 or 0 results above, these return 0 for success and an error number otherwise.
int MutexInit(pthread_mutex_t *pMutex) { return pthread_mutex_init(pMutex, nullptr); }
int MutexLock(pthread_mutex_t *pMutex) { return pthread_mutex_lock(pMutex); }
int MutexUnlock(pthread_mutex_t *pMutex) { return pthread_mutex_unlock(pMutex); }
int MutexDestroy(pthread_mutex_t *pMutex) { return pthread_mutex_destroy(pMutex); }
