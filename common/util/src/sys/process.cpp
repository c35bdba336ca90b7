/*
 * Gives the device programs their log output, clocks, own location, IPv4 lookups, URL splitting
 * and single-instance lock. The location helpers build on one another: GetProcessName reads the
 * link to the executable, GetProcessPath cuts off the last component and GetProcessParentPath one
 * more. GetHostByNameEx runs ping through SpawnCapture and picks the address out of its text.
 * CheckSingleOn names its lock file after the executable and holds the lock until the process
 * ends.
 */
#include "sys/process.h"

#include "sys/devpath.h"
#include "sys/spawner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

int trace_print(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int n = vprintf(pszFormat, ap);
    va_end(ap);
    // When output goes to a pipe or a file stdio buffers it in blocks, so without the flush lines
    // would appear late and be lost if the process is killed.
    fflush(stdout);
    return n;
}

unsigned int getTickCount(void)
{
    // CLOCK_MONOTONIC never steps back, so no remembered value is needed.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    // Keeps the low 32 bits, which wrap after about 49.7 days. Differences survive the wrap: from
    // 4294967290 to 4 the unsigned subtraction gives 10.
    return (unsigned int)ms;
}

int getElapsedTime(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    return (int)si.uptime;
}

int GetProcessName(char *pszBuf, int nSize)
{
    if (!pszBuf || nSize <= 0)
        return 0;
    char szHost[1024];
    // readlink writes no terminator, hence the byte held back for it.
    ssize_t n = readlink("/proc/self/exe", szHost, sizeof szHost - 1);
    if (n < 0)
        return 0;
    szHost[n] = '\0';
    DevPathUnmap(szHost, pszBuf, (size_t)nSize);
    return 1;
}

int GetProcessPath(char *pszBuf, int nSize)
{
    if (!GetProcessName(pszBuf, nSize))
        return 0;
    // Cut in place, so /opt/app/bin/pusher becomes /opt/app/bin. For an executable directly in "/"
    // the result is empty text.
    char *p = strrchr(pszBuf, '/');
    if (p)
        *p = '\0';
    return 1;
}

int GetProcessParentPath(char *pszBuf, int nSize)
{
    if (!GetProcessPath(pszBuf, nSize))
        return 0;
    char *p = strrchr(pszBuf, '/');
    if (p)
        *p = '\0';
    return 1;
}

int GetIpAddr(const char *pszIfName, char *pszBuf)
{
    // A name of IFNAMSIZ characters would leave no room for its terminator, which comes from the
    // memset below.
    if (!pszIfName || !pszBuf || strlen(pszIfName) >= IFNAMSIZ)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, pszIfName, strlen(pszIfName));
    int nOk = 0;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        nOk = inet_ntop(AF_INET, &sin.sin_addr, pszBuf, 16) != nullptr;
    }
    close(fd);
    return nOk;
}

int GetLocalIp(char *pszBuf)
{
    return GetIpAddr("eth0", pszBuf);
}

unsigned int GetHostByNameEx(const char *pszHost, char *pszBuf)
{
    static char s_szAddr[16];
    // SECURITY: a host that starts with '-' would be read by ping as an option.
    if (!pszHost || !*pszHost || pszHost[0] == '-')
        return 0xFFFFFFFFu;
    // Ping is used for its name lookup. Its exit status is not asked for, so a host that resolves
    // but does not answer still yields its address.
    const char *argv[] = {"ping", "-c", "2", "--", pszHost, nullptr};
    char szOut[1024];
    if (!SpawnCapture(argv, 10000, szOut, sizeof szOut, nullptr, nullptr))
        return 0xFFFFFFFFu;
    // Expects a first line shaped like "PING name (a.b.c.d): 56 data bytes" and takes the text
    // between the brackets.
    char *p = strstr(szOut, " (");
    if (!p)
        return 0xFFFFFFFFu;
    p += 2;
    char *q = strstr(p, "): ");
    // At most 15 characters are accepted, the longest dotted IPv4 text, which leaves the 16th byte
    // for the terminator.
    if (!q || q - p >= 16)
        return 0xFFFFFFFFu;
    char *pszOut = pszBuf ? pszBuf : s_szAddr;
    memcpy(pszOut, p, (size_t)(q - p));
    pszOut[q - p] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, pszOut, &a) != 1)
        return 0xFFFFFFFFu;
    return a.s_addr;
}

int SplitUrlEx(const char *pszUrl, char *pszHost, size_t nHostSize, unsigned short *pnPort,
               char *pszPath, size_t nPathSize)
{
    if (!pszUrl)
        return 0;
    if (pszPath && nPathSize)
        pszPath[0] = '\0';
    const char *p = strstr(pszUrl, "://");
    p = p ? p + 3 : pszUrl;
    const char *pszSlash = strchr(p, '/');
    // Host and port are measured together against the limit of 127, because the port is split off
    // only later.
    size_t nHost = pszSlash ? (size_t)(pszSlash - p) : strlen(p);
    if (nHost > 127)
        return 0;
    char szHost[128];
    memcpy(szHost, p, nHost);
    szHost[nHost] = '\0';
    if (pszSlash && pszPath) {
        size_t nPath = strlen(pszSlash + 1);
        if (nPath >= nPathSize)
            return 0;
        memcpy(pszPath, pszSlash + 1, nPath + 1);
    }
    long nPort = 554;
    char *pszColon = strchr(szHost, ':');
    if (pszColon) {
        *pszColon = '\0';
        errno = 0;
        char *pszEnd;
        nPort = strtol(pszColon + 1, &pszEnd, 10);
        if (errno == ERANGE || nPort <= 0 || nPort > 65535) {
            if (pszPath && nPathSize)
                pszPath[0] = '\0';
            return 0;
        }
    }
    if (pszHost) {
        size_t n = strlen(szHost);
        if (n >= nHostSize)
            return 0;
        memcpy(pszHost, szHost, n + 1);
    }
    if (pnPort)
        *pnPort = (unsigned short)nPort;
    return 1;
}

int SplitUrl(const char *pszUrl, char *pszHost, unsigned short *pnPort, char *pszPath)
{
    return SplitUrlEx(pszUrl, pszHost, 128, pnPort, pszPath, 256);
}

// Takes a write lock on the file and stores the pid in it. The lock belongs to the process and a
// forked child does not inherit it, so a program that goes into the background must call this in
// the process that stays.
int CheckSingleOn(void)
{
    static int s_nLockFd = -1;
    (void)s_nLockFd;
    char szExe[256];
    if (!GetProcessName(szExe, sizeof szExe))
        szExe[0] = '\0';
    const char *pszName = strrchr(szExe, '/');
    pszName = pszName ? pszName + 1 : szExe;
    char szLock[300];
    snprintf(szLock, sizeof szLock, "/tmp/%s-app", pszName);
    // SECURITY: /tmp is shared; never follow a planted link.
    int fd = DevOpen(szLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open in CheckSingleOn()");
        exit(1);
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once with EACCES or EAGAIN,
    // the only errors that mean a second instance.
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            printf("%s is already running.\n", szExe);
            fflush(stdout);
            close(fd);
            return 1;
        }
        perror("write_lock");
        exit(1);
    }
    // Emptied only once the lock is held, so a second instance cannot wipe the pid of the running
    // one. Without it a shorter pid would leave old digits behind.
    if (ftruncate(fd, 0) < 0) {
        perror("ftruncate");
        exit(1);
    }
    char szPid[32];
    int n = snprintf(szPid, sizeof szPid, "%d\n", (int)getpid());
    if (write(fd, szPid, (size_t)n) != n) {
        perror("write in CheckSingleOn()");
        exit(1);
    }
    if (fcntl(fd, F_GETFD) < 0) {
        perror("fcntl");
        exit(1);
    }
    // Never close an earlier descriptor: closing any descriptor of the file drops
    // the process's lock on it.
    s_nLockFd = fd;
    return 0;
}
