/*
 * Hands out even/odd UDP port pairs from a bitmap in which a set bit is a free pair, and can bind
 * both sockets of a pair. Init must succeed before anything can be allocated; Uninit ends that. A
 * pair is free, in use or bad, and its bits in m_ports and m_bad are never both set. Allocation
 * clears the free bit, a failed bind moves the pair to m_bad with a tick, and a later allocation
 * scan brings it back once its retry time has passed.
 */
#include "rtp/portmgr.h"

#include "sys/process.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const int RTP_SEND_BUFFER = 163840;

static inline int PairCount(const PortMgr *pPortMgr)
{
    // Both ends are even and inclusive, hence the + 1: 5000 to 5010 gives 10 / 2 + 1 = 6 pairs.
    return (pPortMgr->m_nEndPort - pPortMgr->m_nStartPort) / 2 + 1;
}

// Pair index of an even port of the range, or -1.
static int PairOf(const PortMgr *pPortMgr, int nPort)
{
    // The null test on m_ports comes before the range tests, so Free and MarkBad do nothing on a
    // manager that holds no bitmaps.
    if (!pPortMgr || !pPortMgr->m_ports || (nPort & 1) || nPort < pPortMgr->m_nStartPort ||
        nPort > pPortMgr->m_nEndPort)
        return -1;
    return (nPort - pPortMgr->m_nStartPort) / 2;
}

int PortMgrInit(PortMgr *pPortMgr, unsigned short nStartPort, unsigned short nEndPort)
{
    if (!pPortMgr)
        return 0;
    memset(pPortMgr, 0, sizeof(*pPortMgr));
    // Clearing the low bit makes 5001 into 5000, and turns a start of 1 into 0, which the check
    // below rejects.
    nStartPort &= ~1u;
    nEndPort &= ~1u;
    // Port 0 would read as "no pair" to every caller.
    if (nStartPort == 0 || nStartPort > nEndPort) {
        trace_print("PortMgrInit(): invalid port range %d-%d!\r\n", nStartPort, nEndPort);
        return 0;
    }
    pPortMgr->m_nStartPort = nStartPort;
    pPortMgr->m_nEndPort = nEndPort;
    int nPairs = PairCount(pPortMgr);
    // Rounds up to whole words: 32 pairs need 1 word, 33 need 2.
    pPortMgr->m_nWords = (unsigned short)((nPairs - 1) / 32 + 1);
    pPortMgr->m_nBadRetryMs = PORTMGR_BAD_RETRY_MS;
    pPortMgr->m_ports = static_cast<uint32_t *>(calloc(pPortMgr->m_nWords, sizeof(uint32_t)));
    pPortMgr->m_bad = static_cast<uint32_t *>(calloc(pPortMgr->m_nWords, sizeof(uint32_t)));
    pPortMgr->m_badTick = static_cast<uint32_t *>(calloc(nPairs, sizeof(uint32_t)));
    if (!pPortMgr->m_ports || !pPortMgr->m_bad || !pPortMgr->m_badTick) {
        trace_print("Allocate Port arrary failed!\r\n");
        // Some of the three arrays may exist here; the memset above left the rest null, which
        // free() accepts.
        PortMgrUninit(pPortMgr);
        return 0;
    }
    // Bits past the last pair stay 0, so they are never handed out.
    for (int i = 0; i < nPairs; i++)
        pPortMgr->m_ports[i / 32] |= 1u << (i % 32);
    return 1;
}

void PortMgrUninit(PortMgr *pPortMgr)
{
    if (!pPortMgr)
        return;
    free(pPortMgr->m_ports);
    free(pPortMgr->m_bad);
    free(pPortMgr->m_badTick);
    // With m_ports null, later calls return early and a second Uninit frees nothing twice.
    pPortMgr->m_ports = nullptr;
    pPortMgr->m_bad = nullptr;
    pPortMgr->m_badTick = nullptr;
}

// Bad pairs of one word whose time is up become free again.
static void ExpireBad(PortMgr *pPortMgr, int nWord, unsigned int nNow)
{
    uint32_t nBad = pPortMgr->m_bad[nWord];
    while (nBad) {
        int nBit = __builtin_ctz(nBad);
        // Drops the lowest set bit from the local copy, so the loop visits each bad pair once
        // while m_bad itself changes below.
        nBad &= nBad - 1;
        int nPair = nWord * 32 + nBit;
        // Ticks wrap: compare the signed difference.
        if ((int32_t)(nNow - pPortMgr->m_badTick[nPair]) >= pPortMgr->m_nBadRetryMs) {
            pPortMgr->m_bad[nWord] &= ~(1u << nBit);
            pPortMgr->m_ports[nWord] |= 1u << nBit;
        }
    }
}

int PortMgrAlloc(PortMgr *pPortMgr)
{
    if (!pPortMgr || !pPortMgr->m_ports)
        return 0;
    unsigned int nNow = 0;
    int bHaveNow = 0;
    for (int w = 0; w < pPortMgr->m_nWords; w++) {
        if (pPortMgr->m_bad[w]) {
            // The clock is read at most once per call, and not at all while no scanned word has a
            // bad pair.
            if (!bHaveNow) {
                nNow = getTickCount();
                bHaveNow = 1;
            }
            // Expiry must precede the read of m_ports, so that a pair released now can be returned
            // by this same call.
            ExpireBad(pPortMgr, w, nNow);
        }
        uint32_t nFree = pPortMgr->m_ports[w];
        if (!nFree)
            continue;
        int nBit = __builtin_ctz(nFree);
        pPortMgr->m_ports[w] &= ~(1u << nBit);
        // Undoes PairOf: with start 5000, word 1 and bit 3 are pair 35, port 5070.
        int nPort = pPortMgr->m_nStartPort + 2 * (w * 32 + nBit);
        if (pPortMgr->m_bTrace)
            PortMgrDump(pPortMgr);
        return nPort;
    }
    trace_print("FULL! PortManager can not allocate new pair port!\r\n");
    return 0;
}

void PortMgrFree(PortMgr *pPortMgr, int nPort)
{
    int nPair = PairOf(pPortMgr, nPort);
    if (nPair < 0)
        return;
    uint32_t nMask = 1u << (nPair % 32);
    // A caller releasing a port after marking it bad must not cut the retry wait short.
    if (pPortMgr->m_bad[nPair / 32] & nMask)
        return;
    pPortMgr->m_ports[nPair / 32] |= nMask;
    if (pPortMgr->m_bTrace)
        PortMgrDump(pPortMgr);
}

void PortMgrMarkBad(PortMgr *pPortMgr, int nPort)
{
    int nPair = PairOf(pPortMgr, nPort);
    if (nPair < 0)
        return;
    uint32_t nMask = 1u << (nPair % 32);
    pPortMgr->m_ports[nPair / 32] &= ~nMask;
    pPortMgr->m_bad[nPair / 32] |= nMask;
    pPortMgr->m_badTick[nPair] = getTickCount();
}

// A bound UDP socket, or -1 with *pnErr set.
static int BindUdp(uint32_t nLocalAddr, int nPort, int *pnErr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *pnErr = errno;
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = nLocalAddr;
    sa.sin_port = htons((uint16_t)nPort);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        *pnErr = errno;
        // errno is saved before this call, since close() may overwrite it.
        close(fd);
        return -1;
    }
    return fd;
}

int PortMgrAllocBound(PortMgr *pPortMgr, uint32_t nLocalAddr, int *pnRtpFd, int *pnRtcpFd)
{
    if (pnRtpFd)
        *pnRtpFd = -1;
    if (pnRtcpFd)
        *pnRtcpFd = -1;
    if (!pPortMgr || !pPortMgr->m_ports || !pnRtpFd || !pnRtcpFd)
        return 0;
    // Each failed pair is marked bad, so every pair is tried at most once.
    for (int nTries = PairCount(pPortMgr); nTries > 0; nTries--) {
        int nPort = PortMgrAlloc(pPortMgr);
        if (!nPort)
            return 0;
        int nErr = 0, nRtcp = -1;
        int nRtp = BindUdp(nLocalAddr, nPort, &nErr);
        if (nRtp >= 0) {
            nRtcp = BindUdp(nLocalAddr, nPort + 1, &nErr);
            // The pair is useful only as a whole, so the RTP socket is closed before the next pair
            // is tried.
            if (nRtcp < 0)
                close(nRtp);
        }
        if (nRtp >= 0 && nRtcp >= 0) {
            int nBuf = RTP_SEND_BUFFER;
            // The result is not checked: the pair is returned even if the kernel refuses or limits
            // the size.
            setsockopt(nRtp, SOL_SOCKET, SO_SNDBUF, &nBuf, sizeof nBuf);
            *pnRtpFd = nRtp;
            *pnRtcpFd = nRtcp;
            return nPort;
        }
        if (nErr == EADDRINUSE || nErr == EACCES) {
            trace_print("PortMgrAllocBound(): pair %d-%d is in use, skipped!\r\n", nPort, nPort + 1);
            PortMgrMarkBad(pPortMgr, nPort);
            continue;
        }
        // Not a matter of this pair (no descriptors, bad local address): give up.
        trace_print("PortMgrAllocBound(): can not bind %d-%d: %s!\r\n", nPort, nPort + 1,
                    strerror(nErr));
        // The pair itself was not at fault, so it goes back as free without a retry wait.
        PortMgrFree(pPortMgr, nPort);
        return 0;
    }
    return 0;
}

void PortMgrDump(PortMgr *pPortMgr)
{
    if (!pPortMgr || !pPortMgr->m_ports)
        return;
    char szLine[128];
    size_t nLen = 0;
    for (int w = 0; w < pPortMgr->m_nWords; w++) {
        int n = snprintf(szLine + nLen, sizeof szLine - nLen, "%05d=[%x]\t", w, pPortMgr->m_ports[w]);
        if (n > 0)
            nLen += (size_t)n;
        // Flushes after every fourth word and after the last, so a short final row is printed too.
        if (w % 4 == 3 || w == pPortMgr->m_nWords - 1) {
            trace_print("%s\r\n", szLine);
            nLen = 0;
            szLine[0] = '\0';
        }
    }
}
