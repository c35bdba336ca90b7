// Simulated SoC register space behind /dev/mem: one sparse anonymous memory
// file the size of the 32-bit physical address space. Physical address equals
// file offset, so every mapping of a page sees the same words, and pages read
// zero until written. Only touched pages take memory.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "devsim.h"

namespace devsim {

namespace {

std::mutex g_lock;
int g_nMemFd = -1;

int EnsureLocked()
{
    if (g_nMemFd >= 0)
        return 1;
    int fd = memfd_create("devio-regs", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, (off_t)kMemSpace) != 0) {
        int nErr = errno;
        close(fd);
        errno = nErr;
        return 0;
    }
    g_nMemFd = fd;
    return 1;
}

} // namespace

int MemOpenFd()
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (!EnsureLocked())
        return -1;
    return fcntl(g_nMemFd, F_DUPFD_CLOEXEC, 0);
}

int MemRead32(unsigned long nPhys, unsigned int *pnValue)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_nMemFd < 0) {
        *pnValue = 0;
        return 1;
    }
    unsigned int v = 0;
    if (pread(g_nMemFd, &v, sizeof v, (off_t)nPhys) != (ssize_t)sizeof v)
        return 0;
    *pnValue = v;
    return 1;
}

void MemReset()
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_nMemFd >= 0)
        close(g_nMemFd);
    g_nMemFd = -1;
}

} // namespace devsim
