// The device clock (see devclock.h).
#include "camera/devclock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ini/inifile.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// The offset file is read again only when it changed (inode, size, mtime).
struct OffsetCache {
    std::mutex mtx;
    bool bValid = false;
    ino_t nIno = 0;
    off_t nSize = 0;
    struct timespec tsMtime = {0, 0};
    long long nOffset = 0;
};
OffsetCache g_cache;

bool Simulated(void) { return DevRoot()[0] != 0; }

// Parses "<seconds>\n": 1 and the value, 0 for anything else.
int ParseOffset(const char *psz, long long *pnOut)
{
    char *pEnd = nullptr;
    errno = 0;
    long long n = strtoll(psz, &pEnd, 10);
    if (errno != 0 || pEnd == psz)
        return 0;
    while (*pEnd == '\n' || *pEnd == '\r' || *pEnd == ' ')
        pEnd++;
    if (*pEnd)
        return 0;
    *pnOut = n;
    return 1;
}

// Writes the offset file whole. With bNew it is only created: an offset that
// another program of the tree wrote meanwhile is kept (EEXIST).
int StoreOffset(const std::string &strPath, long long nOffset, bool bNew)
{
    const std::string strDir = strPath.substr(0, strPath.rfind('/'));
    mkdir(strDir.c_str(), 0755); // the tree's /etc may not exist yet
    char szTmp[64];
    snprintf(szTmp, sizeof szTmp, ".tmp%d", (int)getpid());
    const std::string strTmp = strPath + szTmp;
    char szText[32];
    int nLen = snprintf(szText, sizeof szText, "%lld\n", nOffset);
    int fd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    bool bOk = write(fd, szText, (size_t)nLen) == nLen;
    bOk = close(fd) == 0 && bOk;
    if (bOk)
        bOk = bNew ? link(strTmp.c_str(), strPath.c_str()) == 0 : rename(strTmp.c_str(), strPath.c_str()) == 0;
    int nErr = errno;
    unlink(strTmp.c_str()); // after link: the tree keeps the other name
    errno = nErr;
    return bOk ? 1 : 0;
}

long long ReadOffset(void)
{
    const std::string strPath = DevPath(DEVCLOCK_OFFSET_PATH);
    struct stat st;
    std::lock_guard<std::mutex> lk(g_cache.mtx);
    for (int nTry = 0; stat(strPath.c_str(), &st) != 0; nTry++) {
        g_cache.bValid = false;
        // A tree whose clock was never set: the device clock holds local time,
        // so it starts at the local time of the configured zone (the host
        // clock being UTC), and the device's UTC is the real one. Kept, so a
        // later zone change moves UTC, as on the device, not the clock.
        long long nSeed = (long long)read_profile_int("MAIN", "Timezone", DEVCLOCK_DEFAULT_TIMEZONE,
                                                      DEVCLOCK_CFG_PATH) * 60;
        if (nTry > 0 || StoreOffset(strPath, nSeed, true) || errno != EEXIST)
            return nSeed;
    }
    if (g_cache.bValid && st.st_ino == g_cache.nIno && st.st_size == g_cache.nSize &&
        st.st_mtim.tv_sec == g_cache.tsMtime.tv_sec && st.st_mtim.tv_nsec == g_cache.tsMtime.tv_nsec)
        return g_cache.nOffset;
    long long nOffset = 0;
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char szBuf[64];
        ssize_t n = read(fd, szBuf, sizeof szBuf - 1);
        close(fd);
        if (n > 0) {
            szBuf[n] = 0;
            if (!ParseOffset(szBuf, &nOffset))
                nOffset = 0;
        }
    }
    g_cache.bValid = true;
    g_cache.nIno = st.st_ino;
    g_cache.nSize = st.st_size;
    g_cache.tsMtime = st.st_mtim;
    g_cache.nOffset = nOffset;
    return nOffset;
}

int WriteOffset(long long nOffset)
{
    const std::string strPath = DevPath(DEVCLOCK_OFFSET_PATH);
    std::lock_guard<std::mutex> lk(g_cache.mtx);
    g_cache.bValid = false; // read back at the next call
    return StoreOffset(strPath, nOffset, false);
}

} // namespace

int DevClockNow(struct timespec *pNow)
{
    if (!pNow || clock_gettime(CLOCK_REALTIME, pNow) != 0)
        return 0;
    if (Simulated())
        pNow->tv_sec += (time_t)ReadOffset();
    return 1;
}

time_t DevClockTime(void)
{
    struct timespec ts;
    return DevClockNow(&ts) ? ts.tv_sec : (time_t)-1;
}

int DevClockLocal(struct tm *pOut)
{
    if (!pOut)
        return 0;
    time_t t = DevClockTime();
    return localtime_r(&t, pOut) ? 1 : 0;
}

int DevClockSet(time_t tNew)
{
    if (!Simulated()) {
        struct timespec ts = {tNew, 0};
        if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
            trace_print("DevClockSet(): clock_settime failed: %s\n", strerror(errno));
            return 0;
        }
        return 1;
    }
    struct timespec tsHost;
    if (clock_gettime(CLOCK_REALTIME, &tsHost) != 0)
        return 0;
    // Whole seconds: the device clock keeps the host clock's fraction.
    long long nOffset = (long long)tNew - (long long)tsHost.tv_sec;
    if (!WriteOffset(nOffset)) {
        trace_print("DevClockSet(): %s not written: %s\n", DEVCLOCK_OFFSET_PATH, strerror(errno));
        return 0;
    }
    return 1;
}
