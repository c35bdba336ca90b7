// UDP port pairs of the streaming server: an even port for RTP and the next odd
// one for RTCP, from SERVER UdpStartPort..UdpEndPort. One manager per server,
// used on the scheduler thread only (no lock).
#ifndef RIVO_PORTMGR_H
#define RIVO_PORTMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A pair whose bind failed stays out of use this long before it is tried again.
#define PORTMGR_BAD_RETRY_MS 30000

typedef struct PortMgr {
    uint32_t *m_ports;          // one bit per pair, 32 pairs per word; set = free
    uint32_t *m_bad;            // set = bind failed at m_badTick[pair]; kept out of use
    uint32_t *m_badTick;        // getTickCount() of the failed bind, per pair
    unsigned short m_nStartPort;  // even
    unsigned short m_nEndPort;    // even; pair i is start + 2i, start + 2i + 1 <= end + 1
    unsigned short m_nWords;
    int m_nBadRetryMs;          // PORTMGR_BAD_RETRY_MS after init
    int m_bTrace;               // 1: allocation and free log PortMgrDump (0 after init)
} PortMgr;

// Rounds both ports down to even, allocates the bitmaps and marks every pair of
// the range free. 1 done; 0 for a null manager, a start of 0 or 1, a start above
// the end, or no memory ("Allocate Port arrary failed!"). Call on a zeroed
// manager or after PortMgrUninit.
int PortMgrInit(PortMgr *pPortMgr, unsigned short nStartPort, unsigned short nEndPort);
// Frees the bitmaps; a null or uninitialised manager does nothing.
void PortMgrUninit(PortMgr *pPortMgr);

// Even port of the lowest free pair, now used; 0 when none is free (logged).
int PortMgrAlloc(PortMgr *pPortMgr);
// Marks the pair free when nPort is an even port of the range in use; other ports
// and pairs marked bad are ignored.
void PortMgrFree(PortMgr *pPortMgr, int nPort);
// The pair of an allocated port could not be bound (another process holds one of
// its ports): it stays out of use for m_nBadRetryMs, then becomes free again.
void PortMgrMarkBad(PortMgr *pPortMgr, int nPort);

// Allocates a pair and binds two UDP sockets (close-on-exec, non-blocking, no
// address reuse, so a port held elsewhere is never shared) to nLocalAddr (network
// byte order; INADDR_ANY for all) on port and port + 1; the RTP socket gets a
// 163840-byte send buffer. A pair whose bind fails with the port in use is marked
// bad and the next pair is tried. Returns the even port with *pnRtpFd and
// *pnRtcpFd set (the caller owns and closes them, and returns the pair with
// PortMgrFree); 0 with both at -1 when no pair could be bound.
int PortMgrAllocBound(PortMgr *pPortMgr, uint32_t nLocalAddr, int *pnRtpFd, int *pnRtcpFd);

// Logs every bitmap word as "%05d=[%x]\t", four per line.
void PortMgrDump(PortMgr *pPortMgr);

#ifdef __cplusplus
}
#endif

#endif
