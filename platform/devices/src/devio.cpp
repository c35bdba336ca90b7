// The device-I/O seam: simulated driver nodes behind open/ioctl/close/mmap,
// everything else passed to the host.
#include "devio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "devsim.h"
#include "sys/devpath.h"

namespace devsim {

namespace {

// Routes open, ioctl, mmap and close calls either to a simulated node or to the host. DevIoOpen
// cleans the path and looks it up: a hit gets a descriptor recorded with its kind and path, a miss
// is opened on the host and stays unrecorded. Later calls look the descriptor up first, and an
// unrecorded one goes straight to the system call. Simulated requests pass through Dispatch, which
// picks the backend, journals the outcome and turns a negative errno into -1 with errno.
// Descriptors and mappings have a table and a lock each, and neither lock is held while a backend
// or the journal runs.
struct NodeDef {
    const char *pszPath;
    Kind kind;
};

const NodeDef g_aNodes[] = {
    {"/dev/misc/hi_gpio", KIND_GPIO},
    {"/dev/misc/hi_rtc", KIND_RTC},
    {"/dev/misc/mt9d131", KIND_MT9D131},
    {"/dev/tvp5150", KIND_TVP5150},
    {"/dev/misc/tw2815adev", KIND_TW2815A},
    {"/dev/misc/tw2815bdev", KIND_TW2815B},
    {"/dev/misc/tlv320aic31", KIND_TLV320},
    {"/dev/mem", KIND_MEM},
};

} // namespace

// Works on the text alone, so links are not followed. "/dev//misc/../tvp5150/" gives
// "/dev/tvp5150"; a relative "../a/../.." gives "../..", because a leading ".." has nothing to
// cancel and is kept. pszPath must not be null; both callers check it first.
std::string NormalisePath(const char *pszPath)
{
    std::vector<std::string> vecParts;
    bool bAbsolute = pszPath[0] == '/';
    const char *p = pszPath;
    while (*p) {
        while (*p == '/')
            p++;
        const char *q = p;
        while (*q && *q != '/')
            q++;
        std::string strPart(p, (size_t)(q - p));
        if (strPart.empty() || strPart == ".") {
        } else if (strPart == ".." && !vecParts.empty() && vecParts.back() != "..") {
            vecParts.pop_back();
        } else if (strPart == ".." && bAbsolute) {
            // "/.." is "/"
        } else {
            vecParts.push_back(strPart);
        }
        p = q;
    }
    std::string s = bAbsolute ? "/" : "";
    for (size_t i = 0; i < vecParts.size(); i++) {
        if (i)
            s += '/';
        s += vecParts[i];
    }
    // An empty result can only come from a relative path whose parts cancelled out, such as
    // "a/..", which means the current directory.
    return s.empty() ? "." : s;
}

// Compares whole strings, so the path must have gone through NormalisePath. *pKind is left
// untouched when nothing matches.
int KindOfPath(const std::string &strPath, Kind *pKind)
{
    for (const NodeDef &n : g_aNodes) {
        if (strPath == n.pszPath) {
            *pKind = n.kind;
            return 1;
        }
    }
    return 0;
}

// Backends set out.pszName before calling this: Dispatch prints strArgs only for a named request,
// so the mismatch text would otherwise be lost.
int NeedValue(const Arg &arg, Out &out)
{
    if (arg.bPointer) {
        out.strArgs += Format(" arg=pointer %p (value expected)", arg.p);
        return -EINVAL;
    }
    return 0;
}

int NeedPointer(const Arg &arg, Out &out)
{
    if (!arg.bPointer) {
        out.strArgs += Format(" arg=value 0x%lx (pointer expected)", arg.nValue);
        return -EINVAL;
    }
    // The kind is tested before null, so a value request gives EINVAL and only a true null pointer
    // gives EFAULT.
    if (!arg.p) {
        out.strArgs += " arg=NULL";
        return -EFAULT;
    }
    return 0;
}

} // namespace devsim

using namespace devsim;

namespace {

// Kept from open to close. Callers work on a copy taken under g_fdLock, so the entry may be erased
// while a request is still running.
struct FdEntry {
    Kind kind;
    std::string strPath;
};

// Keyed by the mapping's start address; it lets DevIoMunmap journal the physical address, which
// munmap itself does not receive.
struct MapEntry {
    size_t nLen;
    unsigned long nPhys;
};

std::mutex g_fdLock;
std::unordered_map<int, FdEntry> g_mapFds;
std::mutex g_mapLock;
std::map<void *, MapEntry> g_mapMaps;

const char *ErrName(int nErr)
{
    // strerrorname_np returns null for a number it does not know.
    const char *p = strerrorname_np(nErr);
    return p ? p : "E?";
}

// Takes the backends' convention, a result or a negative errno: 3 becomes " -> 3" and -ENOENT
// becomes " -> -1 ENOENT".
std::string Result(int nResult)
{
    if (nResult >= 0)
        return Format(" -> %d", nResult);
    return Format(" -> -1 %s", ErrName(-nResult));
}

int FindFd(int fd, FdEntry *pEntry)
{
    std::lock_guard<std::mutex> lk(g_fdLock);
    auto it = g_mapFds.find(fd);
    if (it == g_mapFds.end())
        return 0;
    if (pEntry)
        *pEntry = it->second;
    return 1;
}

// SECURITY: the host's memory devices never open through the fall-through,
// whatever path or link leads there.
bool IsHostMemDevice(const struct stat &st)
{
    // On Linux, character major 1 holds the memory devices: minor 1 is mem, 2 is kmem and 4 is
    // port. Others of that major, such as null (3) and zero (5), stay usable.
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1)
        return false;
    unsigned int nMinor = minor(st.st_rdev);
    return nMinor == 1 || nMinor == 2 || nMinor == 4;
}

int OpenHost(const std::string &strPath, int nFlags)
{
    std::string strHost = DevPath(strPath.c_str());
    struct stat st;
    // Checked before opening so that a memory device found here is not opened at all. stat follows
    // links, so the target is what counts. If stat fails, open below reports the error.
    if (stat(strHost.c_str(), &st) == 0 && IsHostMemDevice(st)) {
        errno = EACCES;
        return -1;
    }
    int fd = open(strHost.c_str(), nFlags | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The path may lead elsewhere by the time open runs, so the descriptor actually obtained is
    // checked again.
    if (fstat(fd, &st) == 0 && IsHostMemDevice(st)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EACCES;
        return -1;
    }
    return fd;
}

int Dispatch(const FdEntry &e, unsigned long nRequest, const Arg &arg)
{
    Out out;
    int nResult;
    switch (e.kind) {
    case KIND_GPIO:
        nResult = GpioIoctl(nRequest, arg, out);
        break;
    case KIND_RTC:
        nResult = RtcIoctl(nRequest, arg, out);
        break;
    case KIND_MEM:
        // The register space has no requests; with no name set, the journal shows the raw numbers.
        nResult = -EINVAL;
        break;
    default:
        nResult = ChipIoctl(e.kind, nRequest, arg, out);
        break;
    }
    if (!out.bQuiet && JournalOn()) {
        std::string s;
        if (out.pszName)
            s = e.strPath + " " + out.pszName + out.strArgs + Result(nResult);
        else
            s = e.strPath + Format(" ioctl 0x%lx arg=0x%lx", nRequest,
                                   arg.bPointer ? (unsigned long)arg.p : arg.nValue) +
                Result(nResult);
        // Register lines join the request's own line in a single Journal call. A sensor register
        // write adds, for example, "/dev/misc/mt9d131 reg 0x1A4 = 0x6440".
        for (const auto &r : out.vecRegs)
            s += "\n" + e.strPath + Format(" reg 0x%X = 0x%X", r.first, r.second);
        Journal(s);
    }
    if (nResult < 0) {
        // Set last, because writing the journal may change errno.
        errno = -nResult;
        return -1;
    }
    return nResult;
}

} // namespace

extern "C" {

int DevIoOpen(const char *pszPath, int nFlags)
{
    if (!pszPath) {
        errno = EFAULT;
        return -1;
    }
    if (!*pszPath) {
        errno = ENOENT;
        return -1;
    }
    std::string strPath = NormalisePath(pszPath);
    Kind kind;
    if (!KindOfPath(strPath, &kind))
        return OpenHost(strPath, nFlags);

    int fd;
    int nErr = 0;
    // A node listed as absent fails before any descriptor is made.
    if (PathAbsent(strPath)) {
        fd = -1;
        nErr = ENOENT;
    } else {
        // A real descriptor number keeps sim descriptors unique among the
        // process's own, and a stray close() on one harms nothing.
        fd = kind == KIND_MEM ? MemOpenFd() : eventfd(0, EFD_CLOEXEC);
        nErr = fd < 0 ? errno : 0;
    }
    if (fd >= 0) {
        if (kind == KIND_RTC)
            RtcOnOpen();
        std::lock_guard<std::mutex> lk(g_fdLock);
        // Recorded before the number is returned, so the caller's first request already finds it.
        g_mapFds[fd] = FdEntry{kind, strPath};
    }
    if (JournalOn())
        Journal(strPath + Format(" open flags=0x%X", (unsigned int)nFlags) +
                (fd >= 0 ? Format(" -> fd %d", fd) : Result(-nErr)));
    if (fd < 0)
        errno = nErr;
    return fd;
}

int DevIoClose(int fd)
{
    FdEntry e;
    {
        std::lock_guard<std::mutex> lk(g_fdLock);
        auto it = g_mapFds.find(fd);
        if (it == g_mapFds.end())
            return close(fd);
        e = it->second;
        // Erased before close: once closed, the number can be handed to another thread's open,
        // whose new entry must not be the one removed.
        g_mapFds.erase(it);
    }
    close(fd);
    if (JournalOn())
        Journal(e.strPath + " close -> 0");
    return 0;
}

int DevIoIoctl(int fd, unsigned long nRequest, void *pArg)
{
    FdEntry e;
    if (!FindFd(fd, &e))
        return ioctl(fd, nRequest, pArg);
    return Dispatch(e, nRequest, Arg{true, pArg, 0});
}

int DevIoIoctlValue(int fd, unsigned long nRequest, unsigned long nValue)
{
    FdEntry e;
    if (!FindFd(fd, &e))
        return ioctl(fd, nRequest, nValue);
    return Dispatch(e, nRequest, Arg{false, nullptr, nValue});
}

void *DevIoMmap(void *pAddr, size_t nLen, int nProt, int nFlags, int fd, off_t nOffset)
{
    FdEntry e;
    if (!FindFd(fd, &e))
        return mmap(pAddr, nLen, nProt, nFlags, fd, nOffset);
    if (e.kind != KIND_MEM) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    void *p = MAP_FAILED;
    // Stands as the error when the range test below skips mmap.
    int nErr = EINVAL;
    // Comparing against the space left after the offset avoids a sum that could wrap. At offset
    // 0xFFFFF000 a length of 0x1000 just fits the 4 GiB space and 0x1001 is refused.
    if (nLen > 0 && nOffset >= 0 && (unsigned long long)nOffset < kMemSpace &&
        nLen <= kMemSpace - (unsigned long long)nOffset) {
        p = mmap(pAddr, nLen, nProt, nFlags, fd, nOffset);
        nErr = p == MAP_FAILED ? errno : 0;
    }
    if (p != MAP_FAILED) {
        std::lock_guard<std::mutex> lk(g_mapLock);
        g_mapMaps[p] = MapEntry{nLen, (unsigned long)nOffset};
    }
    if (JournalOn())
        Journal(e.strPath + Format(" mmap phys=0x%lx len=0x%zx", (unsigned long)nOffset, nLen) +
                (p != MAP_FAILED ? Format(" -> %p", p) : Result(-nErr)));
    if (p == MAP_FAILED)
        errno = nErr;
    return p;
}

int DevIoMunmap(void *pAddr, size_t nLen)
{
    MapEntry m{0, 0};
    bool bOurs = false;
    {
        std::lock_guard<std::mutex> lk(g_mapLock);
        auto it = g_mapMaps.find(pAddr);
        // Only the same start and length as in DevIoMmap count as that mapping. The entry goes
        // before munmap because the address can be reused right afterwards.
        if (it != g_mapMaps.end() && it->second.nLen == nLen) {
            m = it->second;
            bOurs = true;
            g_mapMaps.erase(it);
        }
    }
    int r = munmap(pAddr, nLen);
    int nErr = errno;
    if (bOurs && JournalOn())
        Journal(Format("/dev/mem munmap phys=0x%lx len=0x%zx", m.nPhys, m.nLen) +
                Result(r == 0 ? 0 : -nErr));
    errno = nErr;
    return r;
}

void DevIoSimReset(void)
{
    // The descriptor and mapping tables are not cleared, so descriptors opened earlier still reach
    // their nodes.
    ResetConfig();
    GpioReset();
    RtcReset();
    ChipsReset();
    MemReset();
}

int DevIoSimChipReg(const char *pszPath, unsigned int nReg, unsigned int *pnValue)
{
    Kind kind;
    if (!pszPath || !pnValue || !KindOfPath(NormalisePath(pszPath), &kind))
        return 0;
    return ChipReg(kind, nReg, pnValue);
}

int DevIoSimMemRead32(unsigned long nPhys, unsigned int *pnValue)
{
    // The last word accepted is at 0xFFFFFFFC, whose four bytes end exactly at kMemSpace.
    if (!pnValue || (nPhys & 3) || nPhys >= kMemSpace)
        return 0;
    return MemRead32(nPhys, pnValue);
}

} // extern "C"
