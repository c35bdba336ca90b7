// The tool's FTP client for the firmware upload: USER, PASS, TYPE I, PORT,
// STOR, DELE, QUIT over netshim (active mode: the data connection comes from the
// server to a listener on the control connection's local address). Blocking
// with time limits: run it on a worker thread, never on a window thread.
#ifndef NETSCRY_FTPCLIENT_H
#define NETSCRY_FTPCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#define FTP_REPLY_MAX 8192        // a reply longer than this is refused
#define FTP_CONNECT_TIMEOUT_MS 10000
#define FTP_REPLY_TIMEOUT_MS 30000
#define FTP_ACCEPT_TIMEOUT_MS 15000
#define FTP_DATA_TIMEOUT_MS 30000

// One reply at the start of pData (nLen bytes): "ddd text" lines, a
// multi-line reply "ddd-" up to the line "ddd " of the same code. 1 complete
// (*pnCode, *pstrText the lines without CR LF joined by "\n", *pnUsed the bytes
// it took); 0 incomplete (read more); -1 malformed or longer than FTP_REPLY_MAX.
int FtpParseReply(const char *pData, size_t nLen, int *pnCode, std::string *pstrText, size_t *pnUsed);

// Failure stages, for the caller's message.
enum { FTP_OK = 0, FTP_ERR_CONNECT = 1, FTP_ERR_REFUSED = 2, FTP_ERR_FILE = 3, FTP_ERR_NETWORK = 4,
       FTP_ERR_CANCELLED = 5 };

struct FtpUploadJob {
    std::string strHost;
    unsigned short nPort = 21;
    std::string strUser, strPassword;
    std::string strLocalFile;  // UTF-8 path
    std::string strRemoteName; // "firmware.tar.gz"
    // A small file stored after it in the same session (its digest); none
    // when strSideName is empty.
    std::string strSideName, strSideData;
    // Called after each block with the bytes sent and the file's size.
    std::function<void(uint64_t, uint64_t)> pfnProgress;
    const std::atomic<bool> *pbCancel = nullptr;
    // A file whose STOR began and that did not end whole (a cancel, a broken
    // connection, a refused digest) is deleted again: no partial image is
    // left on the device.
    bool bRemovePartial = true;
};

struct FtpUploadResult {
    int nError = FTP_OK;
    int nReplyCode = 0;    // the refusing reply, when FTP_ERR_REFUSED
    std::string strText;   // the server's reply text, or what failed
    uint64_t uSent = 0;
    bool bBegun = false; // a STOR was answered 150: the server opened a file
    // After a failure: the partial files deleted (1), not deleted (0,
    // strRemoveText says why), or none begun (-1).
    int nRemoved = -1;
    std::string strRemoveText;
};

// The whole upload. 1 stored (226 or 250 after the data of each file); 0
// with *pResult saying why. The password is never put in strText.
int FtpUpload(const FtpUploadJob &job, FtpUploadResult *pResult);

// Logs in and deletes the named files (those that are not there count as
// deleted). 1 all gone; 0 with *pstrWhy.
int FtpRemove(const std::string &strHost, unsigned short nPort, const std::string &strUser,
              const std::string &strPassword, const std::vector<std::string> &names, std::string *pstrWhy);

// The size of a local file (UTF-8 path), 64-bit. 1 or 0 when it cannot be opened.
int FtpLocalFileSize(const std::string &strPath, uint64_t *puSize);

#endif
