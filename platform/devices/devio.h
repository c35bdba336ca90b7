// Device-I/O seam: the programs reach the board's driver nodes only through
// these calls, never with open/ioctl/close/mmap of their own. This build
// simulates the nodes in-process (PC build):
//
//   /dev/misc/hi_gpio      GPIO lines: direction and level per line
//   /dev/misc/hi_rtc       real-time clock: an offset to the host clock (the
//                          host clock is never set)
//   /dev/misc/mt9d131, /dev/tvp5150, /dev/misc/tw2815adev,
//   /dev/misc/tw2815bdev, /dev/misc/tlv320aic31
//                          front-end chips: one register file each
//   /dev/mem               the SoC register space: zero-filled memory that
//                          keeps what is written; the real /dev/mem is never
//                          opened
//
// Request numbers and argument records: devio_req.h. Any other path falls
// through to the host: DevOpen (DEVICE_ROOT applies), then ioctl/mmap/close on
// the real descriptor. A fall-through that resolves to the host's memory
// devices (/dev/mem, /dev/kmem, /dev/port) is refused.
//
// Results follow the system calls: a descriptor, 0 or a mapping on success;
// -1 (MAP_FAILED for DevIoMmap) with errno set on failure. Requests a node does
// not know, arguments out of range and arguments of the wrong kind give -1 with
// errno EINVAL (EFAULT for a null record). Every call is safe from any thread.
//
// Simulator environment:
//   DEVIO_SIM_DIR      a host directory (not mapped through DEVICE_ROOT);
//                      unset: no journal, no control files, clock in memory.
//   DEVIO_SIM_JOURNAL  "all" also journals GPIO reads that return the level
//                      the previous read of that line returned (by default a
//                      read is journalled only when its level changes).
//
// $DEVIO_SIM_DIR/journal.log, appended, one line per call:
//   PATH open flags=0xF -> fd N                  (or "-> -1 ENOENT")
//   PATH close -> 0
//   PATH NAME arg=value ... -> 0                 known request and its record
//   PATH ioctl 0xREQ arg=0xARG -> -1 EINVAL      unknown request
//   PATH reg 0xADDR = 0xVAL                      a chip register written
//   /dev/mem mmap phys=0xP len=0xL -> 0xADDR     and "munmap phys=0xP len=0xL"
//   where PATH is the device path as opened (e.g. /dev/misc/hi_gpio).
// $DEVIO_SIM_DIR/gpio, read by the next GPIO read after it changes: one input
//   line a line, "GROUP,BIT LEVEL" (or "GROUP BIT LEVEL"), level 0 or 1; '#'
//   starts a comment. Inputs not listed read 0; outputs read their own level.
// $DEVIO_SIM_DIR/absent: one device path a line; opening it fails with
//   ENOENT (a board without that chip).
// $DEVIO_SIM_DIR/rtc: the clock's offset to the host clock in seconds, kept
//   by the simulator so that the clock survives a program restart.
#ifndef DEVIO_H
#define DEVIO_H

#include <stddef.h>
#include <sys/types.h>

#include "devio_req.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens a driver node (flags as open(2); O_CREAT is not supported). A
// descriptor >= 0 that the caller owns and ends with DevIoClose, or -1.
int DevIoOpen(const char *pszPath, int nFlags);

// Closes a descriptor of DevIoOpen. 0, or -1 (EBADF for an unknown one).
int DevIoClose(int fd);

// A "pointer" or "none" request (see devio_req.h): pArg is the record, or
// NULL. The driver reads the record and, for reads, writes into it.
// 0 done (or the driver's non-negative result), -1 with errno.
int DevIoIoctl(int fd, unsigned long nRequest, void *pArg);

// A "value" request: nValue is the argument itself. 0 or -1 with errno.
int DevIoIoctlValue(int fd, unsigned long nRequest, unsigned long nValue);

// mmap of a DevIoOpen descriptor. On /dev/mem, nOffset is the page-aligned
// physical address; the mapping is released with DevIoMunmap. MAP_FAILED with
// errno on failure (ENODEV for nodes that cannot be mapped).
void *DevIoMmap(void *pAddr, size_t nLen, int nProt, int nFlags, int fd, off_t nOffset);

// Releases a mapping of DevIoMmap. 0 or -1 with errno.
int DevIoMunmap(void *pAddr, size_t nLen);

// ----- Simulator hooks for tests (not on the device) -----

// Forgets every simulated state (GPIO lines, chip registers, clock offset,
// register memory, journal descriptor) and reads DEVIO_SIM_DIR and
// DEVIO_SIM_JOURNAL again. Open descriptors stay valid.
void DevIoSimReset(void);

// A chip register of a front-end node (pszPath as opened). Requests that have
// no register of their own are kept at DEVIO_SIM_REQ_REG(request), which also
// names every TLV320AIC31 request (its last control word). 1 found, 0 not
// written yet or unknown node.
#define DEVIO_SIM_REQ_REG(req) (0x10000U + (unsigned int)(req))
int DevIoSimChipReg(const char *pszPath, unsigned int nReg, unsigned int *pnValue);

// The 32-bit word at a physical address (4-byte aligned) of the simulated
// register space. 1 read, 0 not aligned or out of range.
int DevIoSimMemRead32(unsigned long nPhys, unsigned int *pnValue);

#ifdef __cplusplus
}
#endif

#endif
