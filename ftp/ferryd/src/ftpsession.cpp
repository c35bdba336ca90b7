// One FTP control connection. See ftpsession.h.
#include "ftpsession.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "accounts.h"
#include "auth/logindamp.h"
#include "ferryd.h"
#include "ftpcmd.h"
#include "ftpdata.h"
#include "ftperror.h"
#include "ftplist.h"
#include "ftppath.h"
#include "net/s_sock.h"
#include "sys/process.h"

namespace {

// The replies are arrays, not pointers, so OnTerm can take a length with sizeof where strlen is
// not needed. Each one carries its own CR LF.
const char R120[] = "120 Try again in 2 minutes.\r\n";
const char R150[] = "150 File status okay; about to open data connection.\r\n";
const char R200[] = "200 Command okay.\r\n";
const char R202[] = "202 Command not implemented, superfluous at this site.\r\n";
const char R220[] = "220 Service ready for new user.\r\n";
const char R221[] = "221 Service closing control connection.\r\n";
const char R226[] = "226 Closing data connection.\r\n";
const char R230[] = "230 User logged in, proceed.\r\n";
const char R250[] = "250 Requested file action okay, completed.\r\n";
const char R331[] = "331 Need password.\r\n";
const char R332[] = "332 Need account for login.\r\n";
const char R350[] = "350 Requested file action pending further information.\r\n";
const char R421[] = "421 Service not available, closing control connection.\r\n";
const char R421T[] = "421 Timeout.\r\n";
const char R421D[] = "421 Too many failed logins from your address; try again later.\r\n";
const char R425[] = "425 Can't open data connection.\r\n";
const char R450[] = "450 Requested file action not taken.\r\n";
const char R451[] = "451 Requested action aborted. Local error in processing.\r\n";
const char R500[] = "500 Syntax error, command unrecognized.\r\n";
const char R501[] = "501 Syntax error in parameters or arguments.\r\n";
const char R502[] = "502 Command not implemented.\r\n";
const char R503[] = "503 Bad sequence of commands.\r\n";
const char R504[] = "504 Command not implemented for that parameter.\r\n";
const char R530[] = "530 Not logged in.\r\n";
const char R550[] = "550 Requested action not taken.\r\n";
const char R553[] = "553 Requested action not taken.\r\n";

// Negative, so it cannot collide with the FtpCode values, which start at 0.
const int FTP_TIMEOUT = -1; // ReadCommand: no command within the idle time

// The whole state of one client. FtpSession holds it on its stack and passes it to each handler by
// reference; the process ends through End or OnTerm, so no destructor does the cleanup.
struct Session {
    int nSock = -1;
    const FtpOptions *pOpts = nullptr;
    FtpRoot root;
    std::string strCwd; // device path (clients see it inside the root: FtpClientPath)
    std::string strUser;
    bool bUserValid = false;  // the name fits FTP_USER_MAX
    // Set by USER with a name, cleared by an empty USER and by a successful login. A failed PASS
    // leaves it set, so the client may send another PASS at once.
    bool bPwdExpected = false;
    bool bLoggedIn = false;
    int nFailedLogins = 0;
    int64_t nLoginDeadline = 0; // ms; a connection that has not logged in by then ends
    int nLoginFd = -1;          // the listener learns of the login here
    std::string strRenameFrom; // empty: none
    FtpData data;
    int nType = 2;         // 1 image, 2 ASCII, 3 local 7, 4 local 8: bytes move unchanged
    long long nRest = 0;   // REST: where the next RETR or STOR starts
    FtpLineReader reader;
    char szPeer[INET_ADDRSTRLEN + 8] = "?";
};

int64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int StallMs(const Session &s) { return s.pOpts->nDataSec * 1000; }

// The control connection, for the SIGTERM handler.
volatile sig_atomic_t g_nControl = -1;
// SIGTERM came while the password waited for its login turn (WaitLoginTurn
// gives its place back, then gives way).
volatile sig_atomic_t g_bTermed = 0;
// While this is set, OnTerm just records the signal and returns, so that WaitLoginTurn can cancel
// its turn before the process ends.
volatile sig_atomic_t g_bTurnWait = 0;

// The listener makes room for a new login: this connection, not logged in,
// gives way (async-signal-safe: one send, then the end).
void OnTerm(int)
{
    if (g_bTurnWait) {
        g_bTermed = 1;
        return;
    }
    const int nSock = g_nControl;
    if (nSock >= 0)
        send(nSock, R421, sizeof R421 - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // _exit is async-signal-safe; exit would run exit handlers and flush stdio, which the signal
    // may have interrupted halfway.
    _exit(0);
}

// Each orderly end of the session comes through here. It sends nothing itself, so SendFtpReply can
// call it after a failed send without recursion. stdout is flushed by hand because _exit skips
// that.
[[noreturn]] void End(Session &s)
{
    FtpDataReset(&s.data);
    if (s.nSock >= 0 && close_connection(s.nSock) < 0)
        RaiseError(FTP_ERR_CLOSE);
    fflush(stdout);
    _exit(0);
}

// A reply that cannot be sent ends the session.
void SendFtpReply(Session &s, const char *pszText, size_t nLen)
{
    // Since End does not return, code after a Reply can rely on the reply having been handed to
    // the socket in full.
    if (!FtpSendAll(s.nSock, pszText, nLen, FTP_REPLY_MS)) {
        RaiseError(FTP_ERR_SEND);
        End(s);
    }
}

void Reply(Session &s, const char *pszText) { SendFtpReply(s, pszText, strlen(pszText)); }

void Reply(Session &s, const std::string &str) { SendFtpReply(s, str.data(), str.size()); }

__attribute__((format(printf, 2, 3))) void ReplyF(Session &s, const char *pszFormat, ...)
{
    char szBuf[FTP_LINE_MAX + 64];
    va_list ap;
    va_start(ap, pszFormat);
    int n = vsnprintf(szBuf, sizeof szBuf, pszFormat, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the full text would have had, so a cut reply must be clamped or
    // the send would read past the buffer.
    if ((size_t)n >= sizeof szBuf)
        n = (int)sizeof szBuf - 1;
    SendFtpReply(s, szBuf, (size_t)n);
}

// One command: FTP_BAD for an over-long line (its rest is skipped), FTP_CLOSED
// when the client goes, FTP_TIMEOUT after the idle time without a whole line.
int ReadCommand(Session &s, char *pszArg)
{
    char szLine[FTP_LINE_MAX];
    // The deadline is set once per command, so a client that sends single bytes without an LF does
    // not extend it.
    int64_t nDeadline = NowMs() + (int64_t)s.pOpts->nIdleSec * 1000;
    // Before login the earlier limit counts: with 300 s of idle time and 20 s of login time left,
    // the wait ends after 20 s.
    if (!s.bLoggedIn && s.nLoginDeadline < nDeadline)
        nDeadline = s.nLoginDeadline;
    for (;;) {
        size_t nLen = 0;
        // The buffer is tried before the socket, because one recv may have brought several
        // commands; polling first could wait although a whole line is already held.
        const int r = FtpLineTake(&s.reader, szLine, &nLen);
        if (r == FTP_LINE_OK)
            return ParseFtpCommand(szLine, nLen, pszArg);
        // The argument is emptied because szLine holds no line to parse, and the caller's buffer
        // may still hold the previous command's argument.
        if (r == FTP_LINE_LONG) {
            pszArg[0] = '\0';
            return FTP_BAD;
        }
        const int64_t nLeft = nDeadline - NowMs();
        if (nLeft <= 0)
            return FTP_TIMEOUT;
        struct pollfd pfd = {s.nSock, POLLIN, 0};
        const int p = poll(&pfd, 1, nLeft > 1000000 ? 1000000 : (int)nLeft);
        if (p < 0 && errno != EINTR)
            return FTP_CLOSED;
        if (p <= 0)
            continue;
        // After FTP_LINE_MORE the free space is not 0, so a result of 0 here means that the client
        // closed, not that the buffer was full.
        const ssize_t n = recv(s.nSock, FtpLineTail(&s.reader), FtpLineSpace(&s.reader), MSG_DONTWAIT);
        if (n == 0)
            return FTP_CLOSED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return FTP_CLOSED;
        }
        FtpLineAdded(&s.reader, (size_t)n);
    }
}

bool NeedsLogin(int nCode)
{
    switch (nCode) {
    // These codes pass without a login and all others need one, so a new command is closed to
    // strangers until it is listed. FTP_CLOSED must be here: otherwise the loop would answer 530
    // to a closed connection and not reach End.
    case FTP_USER: case FTP_PASS: case FTP_ACCT: case FTP_SMNT: case FTP_QUIT: case FTP_REIN:
    case FTP_TYPE: case FTP_ALLO: case FTP_SYST: case FTP_HELP: case FTP_NOOP: case FTP_BAD:
    case FTP_BAD_ARG: case FTP_CLOSED:
        return false;
    default:
        return true;
    }
}

// The path rule; replies 550 itself on refusal.
bool ResolvePath(Session &s, const char *pszArg, std::string *pDev)
{
    if (FtpPathResolve(pszArg, s.strCwd, s.root.strDev, pDev))
        return true;
    Reply(s, R550);
    return false;
}

// The path rule and the real check (nMode FTP_FOLLOW or FTP_NAME): false after
// replying 550 for a path that leaves the root; else the FTP_REAL_* result.
bool Resolve(Session &s, const char *pszArg, int nMode, std::string *pDev, std::string *pHost, int *pnReal)
{
    if (!ResolvePath(s, pszArg, pDev))
        return false;
    *pnReal = FtpRealPath(s.root, *pDev, nMode, pHost);
    if (*pnReal == FTP_REAL_REFUSED) {
        Reply(s, R550);
        return false;
    }
    return true;
}

// Tests the argument as typed, since normalising removes the dots: RMD "." would otherwise name
// the current folder itself.
bool IsDotName(const char *pszArg) { return strcmp(pszArg, ".") == 0 || strcmp(pszArg, "..") == 0; }

// ---------------------------------------------------------------- login

void DoUser(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        s.strUser.clear();
        s.bUserValid = false;
        s.bPwdExpected = false;
        Reply(s, R332);
        return;
    }
    s.strUser = pszArg;
    // A name that is too long still gets 331 and waits for its turn; DoPass then refuses it
    // without an account check.
    s.bUserValid = s.strUser.size() <= FTP_USER_MAX;
    s.bPwdExpected = true;
    Reply(s, R331);
}

// Waits for the address's login turn, watching the control connection.
// Returns when the password may be checked, with SIGTERM blocked (pOld: the
// mask to restore once the check is done); ends the session when the client
// goes, the listener wants the room, the login time runs out or no turn
// comes within the hold. A session that ends gives its place back.
void WaitLoginTurn(Session &s, LoginDampTurn *pTurn, sigset_t *pOld)
{
    sigset_t stTerm;
    sigemptyset(&stTerm);
    sigaddset(&stTerm, SIGTERM);
    // With SIGTERM blocked outside ppoll, it cannot arrive between the test of g_bTermed and the
    // wait, where it would go unnoticed until the wait ended.
    sigprocmask(SIG_BLOCK, &stTerm, pOld);
    // The mask for ppoll is the caller's with SIGTERM taken out, so the signal can come in during
    // the wait even if it was blocked before.
    sigset_t stWait = *pOld;
    sigdelset(&stWait, SIGTERM);
    g_bTermed = 0;
    g_bTurnWait = 1;
    for (;;) {
        LoginDampNote note;
        // The answer is LOGINDAMP_GO, LOGINDAMP_REFUSE or the milliseconds to wait before asking
        // again.
        const int r = LoginDampAsk(pTurn, &note);
        if (r == LOGINDAMP_GO) {
            // SIGTERM is still blocked here. One that is pending runs OnTerm after DoPass restores
            // the mask, and with the flag down it ends the process directly.
            g_bTurnWait = 0;
            return;
        }
        if (r == LOGINDAMP_REFUSE) {
            if (note.bLog)
                trace_print("FtpSession(%s): login refused unchecked: no turn within %d s; %d refused since the "
                            "last line, %d failures counted\n",
                            s.szPeer, LOGINDAMP_HOLD_MAX_MS / 1000, note.nRefused, note.nCounted);
            Reply(s, R421D);
            End(s);
        }
        const int64_t nLeft = s.nLoginDeadline - NowMs();
        if (nLeft <= 0) {
            LoginDampCancel(pTurn);
            trace_print("FtpSession(%s): no login within %d s, closed\n", s.szPeer, s.pOpts->nLoginSec);
            Reply(s, R421T);
            End(s);
        }
        // Commands that come meanwhile wait in the socket; only a close is
        // seen. SIGTERM comes in here only.
        const int64_t nMs = nLeft < r ? nLeft : r;
        struct timespec ts = {(time_t)(nMs / 1000), (long)(nMs % 1000) * 1000000L};
        // POLLIN is not asked for: with a command already waiting in the socket, ppoll would
        // return at once and the loop would spin.
        struct pollfd pfd = {s.nSock, POLLRDHUP, 0};
        const int p = g_bTermed ? 0 : ppoll(&pfd, 1, &ts, &stWait);
        if (g_bTermed) {
            LoginDampCancel(pTurn);
            Reply(s, R421);
            End(s);
        }
        // A timeout or an interrupted wait falls through here and asks for the turn again.
        if (p > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            LoginDampCancel(pTurn);
            End(s);
        }
    }
}

void DoPass(Session &s, const char *pszArg)
{
    if (!s.bPwdExpected) {
        Reply(s, R503); // no password is checked: no attempt
        return;
    }
    // SECURITY: every password checked from an address waits for the turns of
    // that address (logindamp), whichever face it tries.
    LoginDampTurn turn;
    // The order is fixed: begin, wait for the turn, check the password, report the result.
    // LoginDampDone runs while SIGTERM is still blocked, so the process cannot end between the
    // check and its report.
    LoginDampBegin(&turn, s.szPeer);
    sigset_t stOld;
    WaitLoginTurn(s, &turn, &stOld);
    // The && keeps an over-long name away from FtpAccountCheck; the attempt is still reported as a
    // failure.
    const bool bOk = s.bUserValid && FtpAccountCheck(s.strUser.c_str(), pszArg);
    LoginDampNote note;
    LoginDampDone(&turn, bOk ? 1 : 0, &note);
    // A SIGTERM that came meanwhile gives way now, its check done.
    sigprocmask(SIG_SETMASK, &stOld, NULL);
    if (bOk) {
        s.bLoggedIn = true;
        s.bPwdExpected = false;
        trace_print("FtpSession(%s): logged in\n", s.szPeer);
        // The listener is told once: the descriptor is closed and set to -1, so a second login on
        // this connection writes nothing.
        if (s.nLoginFd >= 0) {
            ssize_t n = write(s.nLoginFd, "L", 1);
            (void)n; // a listener that missed it counts this session as not logged in
            close(s.nLoginFd);
            s.nLoginFd = -1;
        }
        Reply(s, R230);
        return;
    }
    // SECURITY: the address and what was refused, never what was sent.
    if (note.bLog)
        trace_print("FtpSession(%s): login refused; %d refused since the last line, %d failures counted, the next "
                    "attempt from there waits %d ms\n",
                    s.szPeer, note.nRefused, note.nCounted, note.nWaitMs);
    Reply(s, R503);
    // The count belongs to the connection. Neither a new USER nor a successful login sets it back.
    if (++s.nFailedLogins >= FTP_LOGIN_FAILS) {
        trace_print("FtpSession(%s): %d failed logins, closed\n", s.szPeer, s.nFailedLogins);
        Reply(s, R421);
        End(s);
    }
}

// ---------------------------------------------------------------- folders

void DoCwd(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost, strNew;
    int nReal;
    if (!Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    struct stat st;
    // The tests run in order and stop at the first failure, so chdir is reached for an existing,
    // searchable folder inside the root.
    if (nReal != FTP_REAL_OK || stat(strHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(strHost.c_str(), X_OK) != 0 || chdir(strHost.c_str()) != 0 ||
        !FtpDevOf(s.root, strHost, &strNew) || strNew.size() > FTP_PATH_MAX) {
        Reply(s, R550);
        return;
    }
    // The resolved folder is stored, not the typed one. If "l" is a link to "/ftproot/d/e", CWD l
    // stores "/ftproot/d/e", and a later CDUP goes to "/ftproot/d".
    s.strCwd = strNew;
    Reply(s, R200);
}

// The folder inside the root; a '"' in it is doubled (RFC 959, 257 replies).
void DoPwd(Session &s)
{
    std::string strQuoted;
    for (char c : FtpClientPath(s.strCwd, s.root.strDev)) {
        strQuoted += c;
        if (c == '"')
            strQuoted += '"';
    }
    ReplyF(s, "257 \"%s\" is current working dir.\r\n", strQuoted.c_str());
}

void DoMkd(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev;
    if (!ResolvePath(s, pszArg, &strDev))
        return;
    // The length is that of the device path, root included, and must stay below FTP_MKD_MAX.
    if (strDev.size() >= FTP_MKD_MAX) {
        Reply(s, R550);
        return;
    }
    // Folder by folder from the root: an existing one must really lie inside
    // the root; a missing one is made (the last one must be new).
    std::string strCur = s.root.strHost;
    // What remains are the components below the root. Depending on whether the host root is "/",
    // the rest starts without or with a slash; the loop skips slashes, so both work.
    const std::string strRest = FtpHostOf(s.root, strDev).substr(s.root.strHost.size());
    bool bMade = false;
    size_t i = 0;
    while (i < strRest.size()) {
        if (strRest[i] == '/') {
            i++;
            continue;
        }
        size_t e = strRest.find('/', i);
        if (e == std::string::npos)
            e = strRest.size();
        const std::string strNext = (strCur == "/" ? "" : strCur) + "/" + strRest.substr(i, e - i);
        // A normalised path has no trailing "/", so the component that reaches the end of the
        // string is the one to be created.
        const bool bLast = e >= strRest.size();
        i = e;
        struct stat st;
        // lstat sees a link itself, so a dangling link counts as existing: it is refused as the
        // last name, and realpath fails on it in the middle.
        if (lstat(strNext.c_str(), &st) == 0) {
            std::string strReal;
            char szReal[PATH_MAX];
            if (bLast || !realpath(strNext.c_str(), szReal) || !FtpIsUnder(strReal = szReal, s.root.strHost) ||
                stat(strReal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                Reply(s, R553);
                return;
            }
            // The walk goes on from the resolved folder, so the next component is made inside the
            // place that was checked.
            strCur = strReal;
            continue;
        }
        // Any other lstat error, or a name created by someone else meanwhile, ends in 553. Parent
        // folders made in earlier passes stay.
        if (errno != ENOENT || mkdir(strNext.c_str(), 0755) != 0) {
            Reply(s, R553);
            return;
        }
        bMade = true;
        strCur = strNext;
    }
    // MKD of the root itself has no components, so the loop makes nothing and the command is
    // refused here.
    if (!bMade) {
        Reply(s, R553);
        return;
    }
    ReplyF(s, "257 %s created.\r\n", FtpClientPath(strDev, s.root.strDev).c_str());
}

void DoRmd(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_NAME, &strDev, &strHost, &nReal))
        return;
    struct stat st;
    // The name is not followed, so a link to a folder is no folder here and is refused. rmdir
    // fails on a folder that is not empty, which gives 550 as well.
    if (IsDotName(pszArg) || nReal != FTP_REAL_OK || lstat(strHost.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || rmdir(strHost.c_str()) != 0) {
        Reply(s, R550);
        return;
    }
    Reply(s, R250);
}

void DoDele(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_NAME, &strDev, &strHost, &nReal))
        return;
    struct stat st;
    // Links, folders and special files are refused with 550; 450 is left for a regular file that
    // unlink could not remove.
    if (nReal != FTP_REAL_OK || lstat(strHost.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Reply(s, R550);
        return;
    }
    Reply(s, unlink(strHost.c_str()) == 0 ? R250 : R450);
}

void DoRnto(Session &s, const char *pszArg)
{
    const std::string strFrom = s.strRenameFrom;
    // The pending name is copied and cleared before any check, so one RNFR serves one RNTO even if
    // that fails.
    s.strRenameFrom.clear();
    if (!*pszArg || strFrom.empty()) {
        Reply(s, R501);
        return;
    }
    std::string strDevFrom, strDevTo, strFromHost, strToHost;
    int nFrom, nTo;
    // The source is resolved now, not at RNFR. Both commands still see the same current folder,
    // because a CWD in between would have cleared the pending name.
    if (!ResolvePath(s, strFrom.c_str(), &strDevFrom) || !ResolvePath(s, pszArg, &strDevTo))
        return;
    if (IsDotName(strFrom.c_str())) {
        Reply(s, R553);
        return;
    }
    nFrom = FtpRealPath(s.root, strDevFrom, FTP_NAME, &strFromHost);
    nTo = FtpRealPath(s.root, strDevTo, FTP_NAME, &strToHost);
    if (nFrom == FTP_REAL_REFUSED || nTo == FTP_REAL_REFUSED) {
        Reply(s, R550);
        return;
    }
    struct stat st;
    // The target must be missing because rename replaces an existing file without asking. An empty
    // strToHost means that its parent folder is missing too.
    if (nFrom != FTP_REAL_OK || lstat(strFromHost.c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || nTo != FTP_REAL_MISSING || strToHost.empty() ||
        rename(strFromHost.c_str(), strToHost.c_str()) != 0) {
        Reply(s, R553);
        return;
    }
    Reply(s, R250);
}

// ---------------------------------------------------------------- data

void DoPort(Session &s, const char *pszArg)
{
    int anHost[4];
    unsigned int nPort = 0;
    struct sockaddr_in stPeer;
    if (!FtpParsePort(pszArg, anHost, &nPort)) {
        // A refused PORT drops the earlier address or listener as well, so the next transfer gets
        // 425 and does not use an outdated target.
        FtpDataReset(&s.data);
        Reply(s, R501);
        return;
    }
    // SECURITY: data goes only to the client itself (no FTP bounce), and
    // never to one of its services on a privileged port.
    if (nPort < FTP_DATA_PORT_MIN || get_peer_addr(s.nSock, &stPeer) < 0) {
        FtpDataReset(&s.data);
        Reply(s, R504);
        return;
    }
    // sin_addr is in network byte order, so its bytes in memory are the four numbers of the
    // address in the order PORT sends them.
    const unsigned char *pb = (const unsigned char *)&stPeer.sin_addr.s_addr;
    for (int i = 0; i < 4; ++i) {
        if (anHost[i] != pb[i]) {
            FtpDataReset(&s.data);
            Reply(s, R504);
            return;
        }
    }
    // The address comes from the control socket; the client's argument contributes the port alone.
    stPeer.sin_port = htons((unsigned short)nPort);
    FtpDataSetPort(&s.data, &stPeer);
    Reply(s, R200);
}

void DoPasv(Session &s)
{
    struct sockaddr_in stAddr;
    if (!FtpDataPassive(&s.data, s.nSock, &stAddr)) {
        Reply(s, R425);
        return;
    }
    const unsigned char *pb = (const unsigned char *)&stAddr.sin_addr.s_addr;
    // The port goes out as two bytes: 50000 is sent as 195,80, since 195 * 256 + 80 = 50000.
    const unsigned int nPort = ntohs(stAddr.sin_port);
    ReplyF(s, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).\r\n", pb[0], pb[1], pb[2], pb[3], nPort >> 8,
           nPort & 0xFF);
}

// The data connection of a transfer, or -1 after replying 425.
int OpenData(Session &s)
{
    const int nData = OpenDataConnection(&s.data, s.nSock, s.pOpts->nDataSec);
    if (nData < 0)
        Reply(s, R425);
    return nData;
}

void CloseData(int nData)
{
    if (nData >= 0)
        close(nData);
}

// Opens an existing path without following a link and without blocking on a
// FIFO; only a regular file is kept. -1 otherwise.
int OpenRegular(const std::string &strHost, int nFlags)
{
    // The path has been resolved already, so a link found here appeared after the check, and
    // O_NOFOLLOW refuses it. Mode 0644 matters when nFlags holds O_CREAT.
    const int nFd = open(strHost.c_str(), nFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (nFd < 0)
        return -1;
    struct stat st;
    // fstat looks at the opened file, so a path swapped between check and open cannot slip in
    // another kind of file.
    if (fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(nFd);
        return -1;
    }
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) & ~O_NONBLOCK);
    return nFd;
}

void DoRetr(Session &s, const char *pszArg)
{
    const long long nRest = s.nRest;
    // The REST offset is used up before the first check, so a RETR that fails for any reason does
    // not leave it for the next transfer.
    s.nRest = 0;
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    // The data connection comes before the verdict on the file: a missing file gets 150 and then
    // 450, while a failed connection gets 425 alone.
    const int nData = OpenData(s);
    if (nData < 0)
        return;
    Reply(s, R150);
    if (nReal != FTP_REAL_OK) {
        CloseData(nData);
        Reply(s, R450);
        return;
    }
    const int nFd = OpenRegular(strHost, O_RDONLY);
    // lseek accepts an offset beyond the end of the file; the first read then finds nothing, and
    // the client gets an empty transfer with 226.
    if (nFd < 0 || (nRest > 0 && lseek(nFd, (off_t)nRest, SEEK_SET) < 0)) {
        if (nFd >= 0)
            close(nFd);
        CloseData(nData);
        Reply(s, R451);
        return;
    }
    const int bOk = FtpSendFile(nFd, nData, StallMs(s));
    close(nFd);
    // Closing the data connection is what tells the client that the file has ended, so it comes
    // before the final reply.
    CloseData(nData);
    if (!bOk)
        trace_print("FtpSession(%s): download of %s failed\n", s.szPeer, strDev.c_str());
    Reply(s, bOk ? R226 : R451);
}

// STOR (bAppend 0) and APPE (1).
void DoStor(Session &s, const char *pszArg, bool bAppend)
{
    // APPE ignores a pending REST offset but still uses it up.
    const long long nRest = bAppend ? 0 : s.nRest;
    s.nRest = 0;
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    const int nData = OpenData(s);
    if (nData < 0)
        return;
    Reply(s, R150);
    int nFd = -1;
    // An existing file is opened without O_CREAT; a missing one is created if its parent folder is
    // real. With neither, nFd stays -1 and the client gets 451.
    if (nReal == FTP_REAL_OK)
        nFd = OpenRegular(strHost, O_WRONLY);
    else if (!strHost.empty())
        nFd = OpenRegular(strHost, O_WRONLY | O_CREAT);
    struct stat st;
    bool bPlaced = nFd >= 0 && fstat(nFd, &st) == 0;
    // Appending starts at the end, and a plain STOR empties the file, which is safe to do here
    // since OpenRegular has confirmed its kind. A resume must start within the file: with 1000
    // bytes, REST 1000 continues at the end and REST 1001 gives 451.
    if (bPlaced) {
        if (bAppend)
            bPlaced = lseek(nFd, 0, SEEK_END) >= 0;
        else if (nRest > 0)
            bPlaced = nRest <= (long long)st.st_size && lseek(nFd, (off_t)nRest, SEEK_SET) >= 0;
        else
            bPlaced = ftruncate(nFd, 0) == 0;
    }
    if (!bPlaced) {
        if (nFd >= 0)
            close(nFd);
        CloseData(nData);
        Reply(s, R451);
        return;
    }
    int bOk = FtpReceiveFile(nData, nFd, StallMs(s));
    // A resumed upload ends the file where its bytes end.
    if (bOk && nRest > 0) {
        const off_t nEnd = lseek(nFd, 0, SEEK_CUR);
        bOk = nEnd >= 0 && ftruncate(nFd, nEnd) == 0;
    }
    // Some file systems report a failed write only at close, so its result decides between 226 and
    // 451.
    if (close(nFd) != 0)
        bOk = 0;
    CloseData(nData);
    if (!bOk)
        trace_print("FtpSession(%s): upload of %s failed\n", s.szPeer, strDev.c_str());
    Reply(s, bOk ? R226 : R451);
}

void DoStou(Session &s)
{
    s.nRest = 0;
    std::string strHost;
    int nFd = -1;
    std::string strName;
    // The current folder is checked again, since it may have been moved, removed or replaced since
    // the CWD.
    if (FtpRealPath(s.root, s.strCwd, FTP_FOLLOW, &strHost) == FTP_REAL_OK) {
        std::string strTmpl = (strHost == "/" ? "" : strHost) + "/XXXXXX";
        // mkostemp fills the six X in place and creates a file that did not exist before, so no
        // upload overwrites another. It makes the file private to its owner; fchmod then gives it
        // the same mode as a STOR.
        nFd = mkostemp(&strTmpl[0], O_CLOEXEC);
        if (nFd >= 0) {
            fchmod(nFd, 0644);
            strName = strTmpl;
        }
    }
    const int nData = OpenData(s);
    if (nData < 0) {
        // Without a data connection the new file is still empty, so it is removed again.
        if (nFd >= 0) {
            close(nFd);
            unlink(strName.c_str());
        }
        return;
    }
    if (nFd < 0) {
        CloseData(nData);
        Reply(s, R451);
        return;
    }
    int bOk = FtpReceiveFile(nData, nFd, StallMs(s));
    if (close(nFd) != 0)
        bOk = 0;
    CloseData(nData);
    Reply(s, bOk ? R226 : R451);
}

// LIST and NLST (bNames: the names alone): the folder or file the argument
// names (the current folder without one); options such as "-la" before it
// are skipped.
void DoList(Session &s, const char *pszArg, bool bNames)
{
    s.nRest = 0;
    // "-l -a pub" becomes "pub". A name that itself begins with "-" can be given as "./-name".
    while (*pszArg == '-') {
        while (*pszArg && *pszArg != ' ')
            ++pszArg;
        while (*pszArg == ' ')
            ++pszArg;
    }
    std::string strDev = s.strCwd, strHost;
    // This result stands when there is no argument; otherwise Resolve overwrites all three values.
    int nReal = FtpRealPath(s.root, s.strCwd, FTP_FOLLOW, &strHost);
    if (*pszArg && !Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    const int nData = OpenData(s);
    if (nData < 0)
        return;
    Reply(s, R150);
    struct stat st;
    if (nReal != FTP_REAL_OK || stat(strHost.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        CloseData(nData);
        Reply(s, R450);
        return;
    }
    bool bSent = true;
    const int nStall = StallMs(s);
    // The lambda notes a failed send in bSent and stops the listing. FtpListFolder returns 1 in
    // that case, so the final reply needs both flags.
    auto sendLine = [&](const std::string &strLine) {
        bSent = FtpSendAll(nData, strLine.data(), strLine.size(), nStall) != 0;
        return bSent;
    };
    bool bRead = true;
    if (S_ISDIR(st.st_mode)) {
        bRead = FtpListFolder(strHost, sendLine, bNames);
    } else {
        std::string strLine;
        // The host path is absolute, so a slash is found. For a link the name shown is that of its
        // target, because the path was resolved.
        const char *pszName = strHost.c_str() + strHost.rfind('/') + 1;
        if (FormatListLine(pszName, &st, &strLine))
            sendLine(bNames ? std::string(pszName) + "\r\n" : strLine);
    }
    if (!bRead)
        trace_print("FtpSession(%s): cannot list %s: %s\n", s.szPeer, strDev.c_str(), strerror(errno));
    CloseData(nData);
    Reply(s, bRead && bSent ? R226 : R451);
}

void DoSize(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    struct stat st;
    if (nReal != FTP_REAL_OK || stat(strHost.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Reply(s, R550);
        return;
    }
    ReplyF(s, "213 %lld\r\n", (long long)st.st_size);
}

void DoRest(Session &s, const char *pszArg)
{
    long long n = 0;
    int nDigits = 0;
    for (const char *p = pszArg; *p; ++p) {
        // 18 digits stay below 2^63.
        if (*p < '0' || *p > '9' || ++nDigits > 18) {
            Reply(s, R501);
            return;
        }
        n = n * 10 + (*p - '0');
    }
    if (nDigits == 0) {
        Reply(s, R501);
        return;
    }
    // The offset survives commands such as PASV and TYPE, so they may come between REST and the
    // transfer. RETR, STOR, APPE, STOU, LIST and NLST set it back to 0.
    s.nRest = n;
    Reply(s, R350);
}

void DoStat(Session &s, const char *pszArg)
{
    if (!*pszArg) {
        Reply(s, R501);
        return;
    }
    std::string strDev, strHost;
    int nReal;
    if (!Resolve(s, pszArg, FTP_FOLLOW, &strDev, &strHost, &nReal))
        return;
    struct stat st;
    if (nReal != FTP_REAL_OK || stat(strHost.c_str(), &st) != 0) {
        Reply(s, R450);
        return;
    }
    // "221-" opens a multi-line reply, which "221 " closes below. The argument can be echoed
    // because the command parser refuses a CR, and a line ends at its LF.
    ReplyF(s, "221-status of %s.\r\n", pszArg);
    if (S_ISREG(st.st_mode)) {
        std::string strLine;
        const size_t nSlash = strHost.rfind('/');
        if (FormatListLine(strHost.c_str() + nSlash + 1, &st, &strLine))
            Reply(s, strLine);
    } else if (S_ISDIR(st.st_mode)) {
        // The callback need not report a failed send: Reply ends the process in that case.
        if (!FtpListFolder(strHost, [&](const std::string &strLine) {
                Reply(s, strLine);
                return true;
            })) {
            Reply(s, R450);
            return;
        }
    }
    Reply(s, "221 End of status.\r\n");
}

// ---------------------------------------------------------------- small ones

void DoType(Session &s, const char *pszArg)
{
    if (strcmp(pszArg, "A") == 0)
        s.nType = 2;
    else if (strcmp(pszArg, "I") == 0)
        s.nType = 1;
    else if (pszArg[0] == 'L' && pszArg[1] && (strcmp(pszArg + 2, "7") == 0 || strcmp(pszArg + 2, "8") == 0))
        s.nType = pszArg[2] == '7' ? 3 : 4;
    else {
        Reply(s, R500);
        return;
    }
    Reply(s, R200);
}

// STRU and MODE: the one supported value, the known others, anything else.
void DoChoice(Session &s, const char *pszArg, const char *pszOk, const char *pszKnown)
{
    // The length test also guards strchr, which would find the terminating NUL of pszKnown for an
    // empty argument.
    if (strlen(pszArg) == 1 && pszArg[0] == pszOk[0])
        Reply(s, R200);
    else if (strlen(pszArg) == 1 && strchr(pszKnown, pszArg[0]))
        Reply(s, R504);
    else
        Reply(s, R501);
}

void Dispatch(Session &s, int nCode, const char *pszArg)
{
    switch (nCode) {
    case FTP_USER: DoUser(s, pszArg); break;
    case FTP_PASS: DoPass(s, pszArg); break;
    case FTP_CWD: DoCwd(s, pszArg); break;
    // At the root the parent lies outside, so CDUP gets 550 there, unless the root is "/" itself.
    case FTP_CDUP: DoCwd(s, ".."); break;
    case FTP_QUIT:
        Reply(s, R221);
        End(s);
    case FTP_PORT: DoPort(s, pszArg); break;
    case FTP_PASV: DoPasv(s); break;
    case FTP_TYPE: DoType(s, pszArg); break;
    case FTP_STRU: DoChoice(s, pszArg, "F", "PR"); break;
    case FTP_MODE: DoChoice(s, pszArg, "S", "BC"); break;
    case FTP_RETR: DoRetr(s, pszArg); break;
    case FTP_STOR: DoStor(s, pszArg, false); break;
    case FTP_APPE: DoStor(s, pszArg, true); break;
    case FTP_STOU: DoStou(s); break;
    case FTP_REST: DoRest(s, pszArg); break;
    case FTP_RNFR:
        if (!*pszArg) {
            Reply(s, R501);
            break;
        }
        // The name is stored unchecked, so 350 does not mean that the file exists; RNTO does the
        // checks.
        s.strRenameFrom = pszArg;
        Reply(s, R350);
        break;
    case FTP_RNTO: DoRnto(s, pszArg); break;
    // Commands are read between transfers, not during one, so by the time an ABOR is handled there
    // is nothing left to stop.
    case FTP_ABOR: Reply(s, R226); break;
    case FTP_DELE: DoDele(s, pszArg); break;
    case FTP_RMD: DoRmd(s, pszArg); break;
    case FTP_MKD: DoMkd(s, pszArg); break;
    case FTP_PWD: DoPwd(s); break;
    case FTP_LIST: DoList(s, pszArg, false); break;
    case FTP_NLST: DoList(s, pszArg, true); break;
    case FTP_SIZE: DoSize(s, pszArg); break;
    case FTP_SITE: Reply(s, *pszArg ? R202 : R501); break;
    case FTP_SYST: ReplyF(s, "215 %s system type.\r\n", "UNIX"); break;
    case FTP_STAT: DoStat(s, pszArg); break;
    case FTP_HELP:
        // A multi-line reply (RFC 959 4.2): its first line "214-".
        Reply(s, "214-Help message.\r\n");
        Reply(s, "    Some help message.\r\n    Probably nobody needs help from telnet.\r\n    See rfc959.\r\n");
        Reply(s, "214 End Help message.\r\n");
        break;
    case FTP_NOOP: Reply(s, R200); break;
    case FTP_CLOSED: End(s);
    case FTP_BAD_ARG: Reply(s, R501); break;
    case FTP_ACCT: case FTP_SMNT: case FTP_REIN: case FTP_ALLO: Reply(s, R502); break;
    default: Reply(s, R500); break;
    }
}

} // namespace

int FtpDropPrivileges(int nUid)
{
    // Without a passwd entry the group takes the same number as the user.
    gid_t gid = (gid_t)nUid;
    struct passwd *pw = getpwuid((uid_t)nUid);
    if (pw)
        gid = pw->pw_gid;
    // Groups go before the user, because after setuid the process no longer has the right to
    // change them.
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid((uid_t)nUid) != 0)
        return 0;
    // SECURITY: a process that can become root again has dropped nothing.
    if (nUid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        return 0;
    return getuid() == (uid_t)nUid && geteuid() == (uid_t)nUid && getgid() == gid && getegid() == gid;
}

// Does not return: the command loop is left through End, or through OnTerm on a SIGTERM.
void FtpSession(int nSock, const FtpOptions *pOpts, int bOverLimit, int nLoginFd)
{
    Session s;
    s.nSock = nSock;
    s.pOpts = pOpts;
    s.nLoginFd = nLoginFd;
    s.nLoginDeadline = NowMs() + (int64_t)pOpts->nLoginSec * 1000;
    // Set before the handler is installed, so a SIGTERM right afterwards can already send its 421.
    g_nControl = nSock;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, NULL);
    // This must come before the first possible End, which resets s.data and would otherwise close
    // an unset descriptor.
    FtpDataInit(&s.data);
    FtpLineInit(&s.reader);
    struct sockaddr_in stPeer;
    if (get_peer_addr(nSock, &stPeer) == 0) {
        char szIp[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &stPeer.sin_addr, szIp, sizeof szIp);
        snprintf(s.szPeer, sizeof s.szPeer, "%s", szIp);
    }

    // 1. SECURITY: the user changes before anything is read from the client.
    if (pOpts->nUid > 0 && !FtpDropPrivileges(pOpts->nUid)) {
        trace_print("FtpSession(%s): cannot become user %d: %s\n", s.szPeer, pOpts->nUid, strerror(errno));
        End(s);
    }
    // 2. Over the client limit.
    if (bOverLimit) {
        Reply(s, R120);
        End(s);
    }
    // 3. The root, as the working folder reads it.
    umask(022);
    if (!FtpRootInit(pOpts->szRoot, &s.root)) {
        RaiseError(FTP_ERR_CLIENT_ROOT);
        End(s);
    }
    s.strCwd = s.root.strDev;
    // 4. Greeting.
    Reply(s, R220);

    char szArg[FTP_ARG_MAX + 1];
    for (;;) {
        const int nCode = ReadCommand(s, szArg);
        if (nCode == FTP_TIMEOUT) {
            if (!s.bLoggedIn && NowMs() >= s.nLoginDeadline)
                trace_print("FtpSession(%s): no login within %d s, closed\n", s.szPeer, s.pOpts->nLoginSec);
            Reply(s, R421T);
            End(s);
        }
        // NOOP may stand between RNFR and RNTO. Any other line, even an unknown command, drops the
        // pending rename, so RNTO then gets 501.
        if (nCode != FTP_NOOP && nCode != FTP_RNFR && nCode != FTP_RNTO)
            s.strRenameFrom.clear();
        // The login is checked here once for all commands; the handlers rely on it and do not test
        // it themselves.
        if (NeedsLogin(nCode) && !s.bLoggedIn) {
            Reply(s, R530);
            continue;
        }
        Dispatch(s, nCode, szArg);
    }
}
