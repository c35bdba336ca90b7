/*
 * Creates empty files under names built from a tick count and a random number, trying again while
 * a name is taken. MakeTempFileOpen does the work and gives the caller the descriptor to close;
 * MakeTempFileName closes it and keeps just the name. Both use the sources set by
 * MakeTempFileSetSources.
 */
#include "base/tempfile.h"

#include "sys/devpath.h"
#include "sys/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

unsigned int KernelRandom()
{
    unsigned int n = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting for the entropy pool.
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == (ssize_t)sizeof n)
        return n;
    // No entropy yet (early boot): a per-process counter mixed with the clock
    // still differs per call; O_EXCL keeps names unique regardless.
    static std::atomic<unsigned int> s_nCounter{0};
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned int)ts.tv_nsec * 2654435761u ^ (unsigned int)getpid() << 16 ^ s_nCounter++;
}

std::atomic<unsigned int (*)(void)> g_pfnTick{nullptr};
std::atomic<unsigned int (*)(void)> g_pfnRandom{nullptr};

const int MAX_TRIES = 100;

} // namespace

void MakeTempFileSetSources(unsigned int (*pfnTick)(void), unsigned int (*pfnRandom)(void))
{
    g_pfnTick = pfnTick;
    g_pfnRandom = pfnRandom;
}

int MakeTempFileOpen(char *pszOut, size_t nSize, const char *pszSuffix)
{
    if (!pszOut || nSize == 0)
        return -1;
    pszOut[0] = '\0';
    const char *pszDir = "/tmp";
    // Opened only to learn whether the directory is there.
    DIR *d = DevOpendir("/mnt/ramdisk0");
    if (d) {
        closedir(d);
        pszDir = "/mnt/ramdisk0";
    }
    if (!pszSuffix)
        pszSuffix = "";
    if (strchr(pszSuffix, '/'))
        return -1; // a suffix names no other directory
    unsigned int (*pfnTick)(void) = g_pfnTick.load();
    unsigned int (*pfnRandom)(void) = g_pfnRandom.load();
    for (int i = 0; i < MAX_TRIES; ++i) {
        unsigned int nTick = pfnTick ? pfnTick() : getTickCount();
        // Clearing the top bit keeps %d from printing a minus sign: 0xffffffff becomes 2147483647.
        int nRand = (int)((pfnRandom ? pfnRandom() : KernelRandom()) & 0x7fffffffu);
        int n = snprintf(pszOut, nSize, "%s/tmp%u-%d%s", pszDir, nTick, nRand, pszSuffix);
        if (n < 0 || (size_t)n >= nSize)
            break;
        int fd = DevOpen(pszOut, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        // Only a taken name is worth another try; other errors would most likely repeat.
        if (errno != EEXIST)
            break;
    }
    pszOut[0] = '\0';
    return -1;
}

int MakeTempFileName(char *pszOut, size_t nSize, const char *pszSuffix)
{
    int fd = MakeTempFileOpen(pszOut, nSize, pszSuffix);
    if (fd < 0)
        return 0;
    // The file stays on disk, which keeps its name reserved.
    close(fd);
    return 1;
}
