// FTP command lines: a bounded line reader that keeps its state between
// reads, and the verb table.
#ifndef FERRYD_FTPCMD_H
#define FERRYD_FTPCMD_H

#include <stddef.h>

#include "ferryd.h"

// Command codes (ParseFtpCommand).
enum FtpCode {
    FTP_USER = 0, FTP_PASS = 1, FTP_ACCT = 2, FTP_CWD = 3, FTP_CDUP = 4, FTP_SMNT = 5,
    FTP_QUIT = 6, FTP_REIN = 7, FTP_PORT = 8, FTP_PASV = 9, FTP_TYPE = 10, FTP_STRU = 11,
    FTP_MODE = 12, FTP_RETR = 13, FTP_STOR = 14, FTP_STOU = 15, FTP_APPE = 16, FTP_ALLO = 17,
    FTP_REST = 18, FTP_RNFR = 19, FTP_RNTO = 20, FTP_ABOR = 21, FTP_DELE = 22, FTP_RMD = 23,
    FTP_MKD = 24, FTP_PWD = 25, FTP_LIST = 26, FTP_SIZE = 27, FTP_SITE = 28, FTP_SYST = 29,
    FTP_STAT = 30, FTP_HELP = 31, FTP_NOOP = 32,
    FTP_BAD = 33,    // unrecognised, or an argument too long
    FTP_BAD_ARG = 34, // a NUL, or a CR before the line's end: no name holds one
    FTP_CLOSED = 35, // the connection closed or the read failed
    FTP_NLST = 36,   // NLST: the names alone (LIST has the long lines)
};

// Splits one command line (without its LF): the verb at the start, upper case
// only, no separator needed; the argument is the rest after blanks and tabs,
// up to a CR that ends the line, at most FTP_ARG_MAX characters (into
// pszArg, which holds FTP_ARG_MAX + 1). FTP_BAD for a text shorter than 3
// characters, an unknown verb or a longer argument, FTP_BAD_ARG for a line
// with a NUL or with a CR before its end (pszArg then empty).
int ParseFtpCommand(const char *pLine, size_t nLen, char *pszArg);

// The line reader of one control connection. Lines end at LF; a line of
// FTP_LINE_MAX bytes or more (its LF included) is reported once and its
// bytes are dropped up to its end.
typedef struct FtpLineReader {
    char aBuf[FTP_LINE_MAX];
    size_t nLen;    // bytes held
    int bSkipping;  // inside an over-long line
} FtpLineReader;

#define FTP_LINE_MORE 0 // no whole line yet: read more into the free space
#define FTP_LINE_OK 1   // a line was taken
#define FTP_LINE_LONG 2 // an over-long line began; it is skipped to its end

void FtpLineInit(FtpLineReader *pR);
// Free space for the next read: FtpLineSpace bytes at FtpLineTail (never 0
// after FtpLineTake gave FTP_LINE_MORE); then FtpLineAdded with the count.
char *FtpLineTail(FtpLineReader *pR);
size_t FtpLineSpace(const FtpLineReader *pR);
void FtpLineAdded(FtpLineReader *pR, size_t n);
// Takes the next line: FTP_LINE_OK with the line (without its LF, NUL-
// terminated) in pszLine (FTP_LINE_MAX bytes) and its length in *pnLen.
int FtpLineTake(FtpLineReader *pR, char *pszLine, size_t *pnLen);

#endif
