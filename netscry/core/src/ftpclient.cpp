// FTP upload client (see ftpclient.h).
#include "ftpclient.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "netshim.h"

// Tries to read one whole reply from the start of the buffer: 1 when complete, 0 when more bytes
// are needed, -1 when malformed or too long. Nothing is remembered between calls, so the caller
// passes the same bytes again with the new ones appended. The outputs are written only on 1.
int FtpParseReply(const char *pData, size_t nLen, int *pnCode, std::string *pstrText, size_t *pnUsed)
{
    std::string strText;
    int nCode = -1;
    size_t nPos = 0;
    bool bFirst = true;
    for (;;) {
        if (nPos > FTP_REPLY_MAX)
            return -1;
        const char *pEnd = (const char *)memchr(pData + nPos, '\n', nLen - nPos);
        // No line end yet: wait for more, unless the unfinished line alone already exceeds the
        // limit. This keeps a server that sends no line end from growing the buffer without bound.
        if (!pEnd)
            return nLen - nPos > FTP_REPLY_MAX ? -1 : 0;
        size_t nLineLen = (size_t)(pEnd - (pData + nPos));
        if (nPos + nLineLen + 1 > FTP_REPLY_MAX)
            return -1;
        std::string strLine(pData + nPos, nLineLen);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        nPos += nLineLen + 1;
        // A coded line has a first digit from 1 to 5, two more digits, then a blank, a hyphen or
        // nothing.
        bool bCoded = strLine.size() >= 3 && strLine[0] >= '1' && strLine[0] <= '5' && strLine[1] >= '0' &&
                      strLine[1] <= '9' && strLine[2] >= '0' && strLine[2] <= '9' &&
                      (strLine.size() == 3 || strLine[3] == ' ' || strLine[3] == '-');
        if (bFirst) {
            if (!bCoded)
                return -1;
            nCode = (strLine[0] - '0') * 100 + (strLine[1] - '0') * 10 + (strLine[2] - '0');
            bFirst = false;
            strText = strLine;
            // "220 ready" is a whole reply, while "220-Welcome" opens one of several lines.
            if (strLine.size() == 3 || strLine[3] == ' ')
                break;
            continue;
        }
        // strText begins with the first line, so its first three characters serve as the code to
        // match. After "230-Hello", a line "226 x" is only more text and "230 Done" ends the
        // reply.
        strText += "\n" + strLine;
        // The last line repeats the code followed by a blank (or nothing).
        if (bCoded && strLine.compare(0, 3, strText, 0, 3) == 0 && (strLine.size() == 3 || strLine[3] == ' '))
            break;
    }
    *pnCode = nCode;
    *pstrText = strText;
    *pnUsed = nPos;
    return 1;
}

int FtpLocalFileSize(const std::string &strPath, uint64_t *puSize)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::u8path(strPath);
    if (!std::filesystem::is_regular_file(p, ec))
        return 0;
    // A regular file may still be unreadable, so it is opened once as a trial before its size is
    // reported.
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return 0;
    uintmax_t n = std::filesystem::file_size(p, ec);
    if (ec)
        return 0;
    *puSize = (uint64_t)n;
    return 1;
}

namespace {

// Owns the control socket and closes it on each way out of the functions that hold one. Code that
// closes it earlier must set s back to NET_INVALID_SOCKET, as EndTransfer does, or it would be
// closed twice.
struct Control {
    NetSocket s = NET_INVALID_SOCKET;
    std::string strIn; // read but not yet parsed
    ~Control()
    {
        if (s != NET_INVALID_SOCKET)
            NetClose(s);
    }
};

// Next reply: 1 with code and text; 0 on error or time out (text says which).
int ReadReply(Control *c, int *pnCode, std::string *pstrText)
{
    // The time limit covers the whole reply, not each read, so a server that trickles bytes can
    // not extend it.
    uint32_t uStart = NetTickMs();
    for (;;) {
        size_t nUsed = 0;
        int r = FtpParseReply(c->strIn.data(), c->strIn.size(), pnCode, pstrText, &nUsed);
        if (r == 1) {
            // Only the parsed bytes go. When 150 and 226 arrive in one read, the 226 stays in
            // strIn for the next call.
            c->strIn.erase(0, nUsed);
            return 1;
        }
        if (r < 0) {
            *pstrText = "malformed reply from the FTP server";
            return 0;
        }
        int nLeft = FTP_REPLY_TIMEOUT_MS - NetTickDiff(NetTickMs(), uStart);
        char aBuf[2048];
        // With no time left, -2 stands in for a NetRecv time out, so both end with the same text.
        int n = nLeft > 0 ? NetRecv(c->s, aBuf, sizeof(aBuf), nLeft) : -2;
        if (n == 0) {
            *pstrText = "the FTP server closed the connection";
            return 0;
        }
        if (n < 0) {
            *pstrText = n == -2 ? "no reply from the FTP server" : "connection to the FTP server failed";
            return 0;
        }
        c->strIn.append(aBuf, (size_t)n);
    }
}

// Sends a command line and reads its reply.
int Command(Control *c, const std::string &strLine, int *pnCode, std::string *pstrText)
{
    // The line goes out as it is; callers must have passed names and passwords through LineSafe,
    // or a line break would start a second command.
    std::string strOut = strLine + "\r\n";
    if (!NetSendAll(c->s, strOut.data(), strOut.size(), FTP_REPLY_TIMEOUT_MS)) {
        *pstrText = "cannot send to the FTP server";
        return 0;
    }
    return ReadReply(c, pnCode, pstrText);
}

int Fail(FtpUploadResult *r, int nError, int nCode, const std::string &strText)
{
    // Sets the error fields and leaves uSent and bBegun alone, since the clean-up and the caller
    // still need them. Returning 0 lets callers write "return Fail(...)".
    r->nError = nError;
    r->nReplyCode = nCode;
    r->strText = strText;
    return 0;
}

// SECURITY: names and passwords go on one command line each.
bool LineSafe(const std::string &s) { return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos; }

// After a transfer cut short: the server's reply to it; a control
// connection that gives none is dropped.
void EndTransfer(Control *c)
{
    // The reply's code does not matter, but it must be read: left in the stream, it would be taken
    // as the answer to the next command, such as the DELE of the clean-up.
    int nCode = 0;
    std::string strText;
    if (!ReadReply(c, &nCode, &strText)) {
        NetClose(c->s);
        c->s = NET_INVALID_SOCKET;
    }
}

// One STOR over an active data connection: nSize bytes from pfnRead. 1
// stored; 0 with *pr saying why. bProgress: the job's progress sees it.
template <class F>
int Store(Control *c, const std::string &strName, const FtpUploadJob &job, FtpUploadResult *pr, F pfnRead,
          uint64_t uSize, bool bProgress)
{
    FtpUploadResult &r = *pr;
    int nCode = 0;
    std::string strText;
    if (!LineSafe(strName) || strName.empty())
        return Fail(&r, FTP_ERR_REFUSED, 0, "the file name holds a line break");
    // Active mode: listen where the server already reaches us.
    char szLocal[64];
    unsigned short nLocalPort = 0;
    if (!NetLocalAddr(c->s, szLocal, sizeof(szLocal), nullptr))
        return Fail(&r, FTP_ERR_NETWORK, 0, "no local address for the data connection");
    // Port 0 lets the system choose a free port, which the second NetLocalAddr reads back.
    // Listening must start before PORT is sent, because the server may connect as soon as it takes
    // STOR.
    NetSocket sListen = NetTcpListen(szLocal, 0);
    if (sListen == NET_INVALID_SOCKET || !NetLocalAddr(sListen, szLocal, sizeof(szLocal), &nLocalPort)) {
        if (sListen != NET_INVALID_SOCKET)
            NetClose(sListen);
        return Fail(&r, FTP_ERR_NETWORK, 0, "cannot listen for the data connection");
    }
    std::string strPort = "PORT ";
    for (char ch : std::string(szLocal))
        strPort += ch == '.' ? ',' : ch;
    strPort += "," + std::to_string(nLocalPort >> 8) + "," + std::to_string(nLocalPort & 0xFF);
    int bOk = Command(c, strPort, &nCode, &strText);
    // When PORT is not answered with 200, STOR is skipped and the PORT reply's code falls through
    // to the test below, which reports it as the refusal.
    if (bOk && nCode == 200)
        bOk = Command(c, "STOR " + strName, &nCode, &strText);
    if (!bOk || (nCode != 150 && nCode != 125)) {
        NetClose(sListen);
        return bOk ? Fail(&r, FTP_ERR_REFUSED, nCode, strText) : Fail(&r, FTP_ERR_NETWORK, 0, strText);
    }
    r.bBegun = true; // the server opened the file
    NetSocket sData = NetTcpAccept(sListen, FTP_ACCEPT_TIMEOUT_MS, nullptr);
    // One transfer uses one data connection, so the listener is closed whether or not the accept
    // worked.
    NetClose(sListen);
    if (sData == NET_INVALID_SOCKET)
        return Fail(&r, FTP_ERR_NETWORK, 0, "the FTP server did not open the data connection");
    std::vector<char> buf(64 * 1024);
    bool bSent = true;
    // bProgress silences only the progress calls; cancelling works for each file stored.
    if (bProgress && job.pfnProgress)
        job.pfnProgress(0, uSize);
    // A source that ends early leaves the loop without an error here, so the caller has to compare
    // uSent with the size. A cancel is noticed between blocks of up to 64 KiB.
    while (r.uSent < uSize) {
        if (job.pbCancel && job.pbCancel->load()) {
            NetClose(sData);
            EndTransfer(c);
            return Fail(&r, FTP_ERR_CANCELLED, 0, "cancelled");
        }
        std::streamsize n = pfnRead(buf.data(), buf.size());
        if (n <= 0)
            break;
        if (!NetSendAll(sData, buf.data(), (size_t)n, FTP_DATA_TIMEOUT_MS)) {
            bSent = false;
            break;
        }
        r.uSent += (uint64_t)n;
        if (bProgress && job.pfnProgress)
            job.pfnProgress(r.uSent, uSize);
    }
    // In FTP's stream mode the end of the data connection marks the end of the file, so the final
    // reply can be awaited only after this close.
    NetShutdown(sData);
    NetClose(sData);
    if (!bSent) {
        EndTransfer(c);
        return Fail(&r, FTP_ERR_NETWORK, 0, "the data connection broke after " + std::to_string(r.uSent) + " bytes");
    }
    if (!ReadReply(c, &nCode, &strText))
        return Fail(&r, FTP_ERR_NETWORK, 0, strText);
    if (nCode != 226 && nCode != 250)
        return Fail(&r, FTP_ERR_REFUSED, nCode, strText);
    r.strText = strText;
    return 1;
}

// Connects and logs in. 1 ready for commands; 0 with *pr saying why.
int Login(Control *c, const std::string &strHost, unsigned short nPort, const std::string &strUser,
          const std::string &strPassword, FtpUploadResult *pr)
{
    FtpUploadResult &r = *pr;
    c->s = NetTcpConnect(strHost.c_str(), nPort, FTP_CONNECT_TIMEOUT_MS);
    if (c->s == NET_INVALID_SOCKET)
        return Fail(&r, FTP_ERR_CONNECT, 0, "Can not connect to the FTP server " + strHost + ":" + std::to_string(nPort));
    int nCode = 0;
    std::string strText;
    if (!ReadReply(c, &nCode, &strText))
        return Fail(&r, FTP_ERR_NETWORK, 0, strText);
    if (nCode != 220)
        return Fail(&r, FTP_ERR_REFUSED, nCode, strText);
    if (!Command(c, "USER " + strUser, &nCode, &strText))
        return Fail(&r, FTP_ERR_NETWORK, 0, strText);
    // A server that needs no password answers USER with 230, and PASS is then skipped.
    if (nCode == 331 || nCode == 332) {
        if (!Command(c, "PASS " + strPassword, &nCode, &strText))
            return Fail(&r, FTP_ERR_NETWORK, 0, strText);
    }
    if (nCode != 230 && nCode != 202)
        return Fail(&r, FTP_ERR_REFUSED, nCode, strText);
    return 1;
}

// DELE of each name on a logged-in connection (550: not there, fine).
int Delete(Control *c, const std::vector<std::string> &names, std::string *pstrWhy)
{
    // Stops at the first failure, when earlier names may already be gone. Taking 550 as success
    // lets the same list be run again on another connection.
    for (const std::string &strName : names) {
        int nCode = 0;
        std::string strText;
        if (!LineSafe(strName) || strName.empty()) {
            *pstrWhy = "the file name holds a line break";
            return 0;
        }
        if (!Command(c, "DELE " + strName, &nCode, &strText)) {
            *pstrWhy = strText;
            return 0;
        }
        if (nCode != 250 && nCode != 200 && nCode != 550) {
            *pstrWhy = strText;
            return 0;
        }
    }
    return 1;
}

// After a failed upload: the begun files go, on this connection while it
// lasts, else on a new one.
void RemovePartial(Control *c, const FtpUploadJob &job, const std::vector<std::string> &names, FtpUploadResult *pr)
{
    if (!job.bRemovePartial || names.empty())
        return;
    std::string strWhy;
    // EndTransfer may have dropped the connection, and Delete may fail on a live one; either way
    // the whole list is tried again after a new login. strWhy then holds the second attempt's
    // reason.
    if (c->s != NET_INVALID_SOCKET && Delete(c, names, &strWhy)) {
        pr->nRemoved = 1;
        return;
    }
    pr->nRemoved = FtpRemove(job.strHost, job.nPort, job.strUser, job.strPassword, names, &strWhy) ? 1 : 0;
    pr->strRemoveText = pr->nRemoved ? "" : strWhy;
}

} // namespace

int FtpRemove(const std::string &strHost, unsigned short nPort, const std::string &strUser,
              const std::string &strPassword, const std::vector<std::string> &names, std::string *pstrWhy)
{
    if (!LineSafe(strUser) || !LineSafe(strPassword)) {
        *pstrWhy = "user name or password holds a line break";
        return 0;
    }
    Control c;
    FtpUploadResult r;
    if (!Login(&c, strHost, nPort, strUser, strPassword, &r)) {
        *pstrWhy = r.strText;
        return 0;
    }
    if (!Delete(&c, names, pstrWhy))
        return 0;
    int nCode = 0;
    std::string strText;
    // The deletions are already confirmed, so the outcome of QUIT is ignored.
    Command(&c, "QUIT", &nCode, &strText);
    return 1;
}

int FtpUpload(const FtpUploadJob &job, FtpUploadResult *pResult)
{
    FtpUploadResult &r = *pResult;
    // Store counts on from uSent, so a reused result must be reset or its old byte count would
    // shorten the transfer.
    r = FtpUploadResult();
    if (!LineSafe(job.strUser) || !LineSafe(job.strPassword) || !LineSafe(job.strRemoteName) ||
        job.strRemoteName.empty())
        return Fail(&r, FTP_ERR_REFUSED, 0, "user name, password or file name holds a line break");
    uint64_t uSize = 0;
    // The file is opened and measured before connecting, so a missing file costs no login.
    std::ifstream file(std::filesystem::u8path(job.strLocalFile), std::ios::binary);
    if (!file || !FtpLocalFileSize(job.strLocalFile, &uSize))
        return Fail(&r, FTP_ERR_FILE, 0, "Can not open file:" + job.strLocalFile);

    Control c;
    if (!Login(&c, job.strHost, job.nPort, job.strUser, job.strPassword, &r))
        return 0;
    int nCode = 0;
    std::string strText;
    // Binary type; in text mode the server could convert line ends and damage the file.
    if (!Command(&c, "TYPE I", &nCode, &strText))
        return Fail(&r, FTP_ERR_NETWORK, 0, strText);
    if (nCode != 200)
        return Fail(&r, FTP_ERR_REFUSED, nCode, strText);

    std::vector<std::string> begun{job.strRemoteName};
    // The last, short read sets the stream's fail state, but gcount still gives the bytes it
    // brought; the next call gives 0.
    if (!Store(&c, job.strRemoteName, job, &r, [&](char *p, size_t n) {
            file.read(p, (std::streamsize)n);
            return file.gcount();
        }, uSize, true)) {
        // If STOR was refused, nothing of this upload is on the server, and a DELE could remove a
        // file that was already there under that name.
        if (r.bBegun)
            RemovePartial(&c, job, begun, &r);
        return 0;
    }
    // Catches a file that shrank, and one that grew enough for a block to run past uSize. The
    // server has confirmed the transfer by now, so only this comparison shows the mismatch.
    if (r.uSent != uSize) {
        Fail(&r, FTP_ERR_FILE, 0, "the file changed while it was sent");
        RemovePartial(&c, job, begun, &r);
        return 0;
    }
    std::string strMainText = r.strText;
    if (!job.strSideName.empty()) {
        size_t nPos = 0;
        // A result of its own, so the count for the side file starts afresh and r keeps the main
        // file's numbers.
        FtpUploadResult side;
        // Listed before its STOR, so a failure removes both names; if the side file was not
        // created, the 550 for it is accepted.
        begun.push_back(job.strSideName);
        if (!Store(&c, job.strSideName, job, &side, [&](char *p, size_t n) {
                // Copies the smaller of what is left and the buffer's room, and gives 0 once the
                // data is used up.
                size_t k = job.strSideData.size() - nPos < n ? job.strSideData.size() - nPos : n;
                memcpy(p, job.strSideData.data() + nPos, k);
                nPos += k;
                return (std::streamsize)k;
            }, job.strSideData.size(), false)) {
            // The caller gets the side file's error with the main file's byte count. bBegun is
            // forced on because the main file is already stored, even when the side file's STOR
            // was refused.
            side.uSent = r.uSent;
            r = side;
            r.bBegun = true;
            // An image without its digest is never installed: it goes too.
            RemovePartial(&c, job, begun, &r);
            return 0;
        }
    }
    std::string strQuitText;
    Command(&c, "QUIT", &nCode, &strQuitText);
    r.strText = strMainText;
    return 1;
}
