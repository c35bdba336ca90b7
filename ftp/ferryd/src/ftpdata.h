// Data connections of an FTP session: the PORT argument, the passive
// listener, opening a data connection and moving bytes with a stall limit.
#ifndef FERRYD_FTPDATA_H
#define FERRYD_FTPDATA_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/types.h>

#define FTP_DATA_NONE 0
#define FTP_DATA_PORT 1 // connect to the address of the last PORT
#define FTP_DATA_PASV 2 // take the connection that reaches the passive listener

typedef struct FtpData {
    int nMode;
    struct sockaddr_in stPort; // PORT: the client's data address
    int nPasvSock;             // PASV: the listener, or -1
} FtpData;

#ifdef __cplusplus
extern "C" {
#endif

// Parses "h1,h2,h3,h4,p1,p2" (decimal fields of 1 to 5 digits; h1 1..254, h2
// 0..254; the port is p1 * 256 + p2, low 16 bits). 1 and the fields, or 0.
int FtpParsePort(const char *pszArg, int anHost[4], unsigned int *pnPort);

void FtpDataInit(FtpData *pData);
// Drops the PORT address and closes the passive listener.
void FtpDataReset(FtpData *pData);

// Uses a PORT address (port 0: none).
void FtpDataSetPort(FtpData *pData, const struct sockaddr_in *pAddr);

// Opens a passive listener on the control connection's local address; its
// address goes to *pAddr. 1, or 0 (the data state is then reset).
int FtpDataPassive(FtpData *pData, int nCtrlSock, struct sockaddr_in *pAddr);

// Opens the data connection of the next transfer: connects to the PORT
// address (from the control connection's local address), or waits at most
// FTP_PASV_WAIT_S for a connection to the passive listener from the control
// connection's peer address (SECURITY: any other peer is closed at once).
// A passive listener serves one connection. The non-blocking socket, or -1.
int OpenDataConnection(FtpData *pData, int nCtrlSock, int nTimeoutSec);

// Sends all bytes (MSG_NOSIGNAL), waiting at most nStallMs for every bit of
// progress. 1 sent, 0 failed or stalled.
int FtpSendAll(int nSock, const char *pData, size_t nLen, int nStallMs);

// Sends the file from its offset to the data connection in FTP_BLOCK
// blocks. 1 all sent, 0 read failure, send failure or stall.
int FtpSendFile(int nFd, int nSock, int nStallMs);
// Writes what the data connection brings until its peer closes it. 1 done,
// 0 write failure, receive failure or stall.
int FtpReceiveFile(int nSock, int nFd, int nStallMs);

#ifdef __cplusplus
}
#endif

#endif
