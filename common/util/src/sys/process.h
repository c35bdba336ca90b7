// Process, time and logging helpers shared by every device program.
#ifndef MORU_PROCESS_H
#define MORU_PROCESS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// printf to standard output; adds nothing (callers end their lines). Returns the
// number of characters written.
int trace_print(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds of a monotonic clock as unsigned 32 bits; never goes back within a
// process except where the count wraps at 2^32. Compare ticks with signed differences.
unsigned int getTickCount(void);
// Seconds since boot.
int getElapsedTime(void);

// Full path of the running executable, as a device path; 1 or 0.
int GetProcessName(char *pszBuf, int nSize);
// The executable's directory without the trailing "/"; 1 or 0.
int GetProcessPath(char *pszBuf, int nSize);
// The parent of the executable's directory (/opt/app for /opt/app/bin/pusher); 1 or 0.
int GetProcessParentPath(char *pszBuf, int nSize);

// IPv4 address of an interface as dotted text (buffer >= 16 bytes); 1 or 0.
int GetIpAddr(const char *pszIfName, char *pszBuf);
// Address of eth0 (buffer >= 16 bytes); 1 found, 0 not.
int GetLocalIp(char *pszBuf);
// Fallback resolver through ping: address in network byte order, 0xFFFFFFFF when
// nothing is found. The dotted text goes to pszBuf (>= 16 bytes) when given.
unsigned int GetHostByNameEx(const char *pszHost, char *pszBuf);

// Splits [scheme://]host[:port][/path]. host gets at most 127 characters
// (buffer >= 128), path at most 255 (buffer >= 256); port defaults to 554.
// 1 split; 0 for a null URL, a port of 0 or above 65535, or parts that do not fit.
int SplitUrl(const char *pszUrl, char *pszHost, unsigned short *pnPort, char *pszPath);
// As SplitUrl with the buffer sizes given.
int SplitUrlEx(const char *pszUrl, char *pszHost, size_t nHostSize, unsigned short *pnPort,
               char *pszPath, size_t nPathSize);

// 0 when this process is now the only instance of its executable, 1 when another runs.
int CheckSingleOn(void);

#ifdef __cplusplus
}
#endif

#endif
