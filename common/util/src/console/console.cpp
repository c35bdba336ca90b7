// Remote debug console: listener, password login, the one operator session,
// standard-output redirection and the command registry. The line editor is in
// console_edit.cpp. See console.h.
//
// Threads: the listener only accepts; every connection gets a thread of its
// own that asks for the password and, once logged in, runs the session. A
// connection's descriptor is closed only by its own thread (a kick-out or a
// stop shuts it down), so its number is never reused while another thread
// still writes to it. Every thread is joined: finished ones by the listener,
// the rest by cli_stop.
#include "console/console.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "console/console_priv.h"
#include "net/s_sock.h"
#include "sys/process.h"
#include "sys/barethread.h"

namespace {

// Time a session may take to take one answer of ours.
const int kSendMs = 5000;

// Ends with the first prompt, since RunSession sends it before any input has been handled.
const char kBanner[] =
    "\r\nWelcome to cli system, type HELP or ? for help (type Control-C to interrupt)."
    "\r\nPlease turn on character mode on telnet command if NOT yet."
    "\r\n(type 'mode char' to turn on character mode)\r\n\r\n$->";
const char kGoodBye[] = "\n\n\r$->good bye\n\r\n";
// Interrupt Process and then DO Timing Mark, the telnet sequence for Control-C. RunSession
// compares it with a whole read, so it counts there only when it arrives alone.
const char kTelnetIp[] = {'\xff', '\xf4', '\xff', '\xfd', '\x06'};

// One accepted connection. The listener allocates it, its own thread closes the descriptors, and
// JoinConn frees it once that thread has ended.
struct Conn {
    int nFd = -1;
    struct sockaddr_in addr = {};
    pthread_t th = {};
    std::atomic<bool> bDone{false};
    // Both ends are non-blocking: a full pipe makes a write to standard output fail instead of
    // stalling the program, and DrainLog can read until nothing is left.
    int anLog[2] = {-1, -1}; // the session's copy of standard output: read, write end
};

// State shared by all console threads. mtx guards the session, login, kick-out and redirection
// members. strHash is read by login threads without the lock, which works because it is set before
// the listener starts and wiped after the last connection thread is joined.
struct Console {
    std::mutex mtx;
    bool bRunning = false;
    int nListenFd = -1;
    // The byte is not read back, so one write wakes every thread that polls the read end,
    // including those that start polling later.
    int anWake[2] = {-1, -1}; // written once by cli_stop; stays readable
    pthread_t thListener = {};
    bool bListener = false;
    std::list<Conn *> lConns; // the listener's and cli_stop's only
    Conn *pCurrent = nullptr; // the logged-in session
    std::list<Conn *> lLogins; // connections asking for their password, oldest first
    bool bKickout = true;
    // Duplicate of the program's own standard output, made at the first redirection and kept open
    // for later ones.
    int nSavedStdout = -1;
    // The session whose pipe is now standard output, or null while the program has its own.
    Conn *pRedirect = nullptr;
    std::string strHash;
};

Console &C()
{
    static Console *p = new Console; // never freed: threads may outlive static destructors
    return *p;
}

// Mirrors pRedirect as 0 or 1, so that getCliLogStatus can answer without taking mtx.
std::atomic<int> s_nLogStatus{0};

// Monotonic time, so that setting the wall clock neither shortens nor extends a login deadline.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// pszIp needs INET_ADDRSTRLEN bytes. The port is returned in host byte order.
void AddrText(const struct sockaddr_in &sa, char *pszIp, int *pnPort)
{
    if (!inet_ntop(AF_INET, &sa.sin_addr, pszIp, INET_ADDRSTRLEN))
        strcpy(pszIp, "?");
    *pnPort = ntohs(sa.sin_port);
}

// Nothing to send counts as success, so a command without output does not end the session. Any
// result other than the full length is a failure.
bool SendAll(int nFd, const char *p, int n)
{
    return n <= 0 || write_s2(nFd, p, n, kSendMs) == n;
}

bool SendText(int nFd, const char *psz) { return SendAll(nFd, psz, (int)strlen(psz)); }

// Waits until the console is stopped or nMs passed. true when stopped.
bool WaitStop(int nMs)
{
    // An interrupted or failed poll also returns false, so the wait can end before nMs has passed.
    struct pollfd pfd = {C().anWake[0], POLLIN, 0};
    return poll(&pfd, 1, nMs) > 0;
}

// Caller holds mtx.
void RestoreStdoutLocked(Console &c)
{
    if (!c.pRedirect)
        return;
    // Text still buffered belongs to the session, so it is flushed into the pipe before descriptor
    // 1 is switched back.
    fflush(stdout);
    if (c.nSavedStdout >= 0)
        dup2(c.nSavedStdout, STDOUT_FILENO);
    c.pRedirect = nullptr;
    s_nLogStatus.store(0);
}

// ---------------------------------------------------------------- password

bool SaltChar(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '.' || ch == '/';
}

// "$6$[rounds=N$]salt$hash": salt of 1-16 and hash of 86 characters of crypt's alphabet.
bool IsSha512Hash(const char *psz)
{
    if (!psz || strncmp(psz, "$6$", 3) != 0)
        return false;
    const char *p = psz + 3;
    if (strncmp(p, "rounds=", 7) == 0) {
        p += 7;
        const char *pDigits = p;
        while (*p >= '0' && *p <= '9')
            p++;
        // Between one and nine digits and a closing '$' are required: "rounds=5000$" passes,
        // "rounds=$" does not.
        if (p == pDigits || p - pDigits > 9 || *p != '$')
            return false;
        p++;
    }
    int n = 0;
    while (SaltChar(p[n]))
        n++;
    // The scan stops at the first character outside the alphabet, the terminating NUL included, so
    // a short text fails here without being read past its end.
    if (n < 1 || n > 16 || p[n] != '$')
        return false;
    p += n + 1;
    for (n = 0; SaltChar(p[n]); n++) {
    }
    // The hash must also be the end of the text; anything after the 86 characters refuses it.
    return n == 86 && p[n] == 0;
}

// The stored hash doubles as the setting for crypt_r, which takes the method, rounds and salt from
// its front. The right password therefore reproduces the whole text.
bool PasswordMatches(const char *pszPwd, const std::string &strHash)
{
    // The work area is too large to put lightly on a thread's stack, and crypt_r wants it zeroed
    // before first use.
    struct crypt_data *pData = (struct crypt_data *)calloc(1, sizeof *pData);
    if (!pData)
        return false;
    const char *pszOut = crypt_r(pszPwd, strHash.c_str(), pData);
    bool bOk = false;
    // A failed crypt_r gives null or a text that does not start with '$'. The equal length also
    // keeps the loop below inside both texts.
    if (pszOut && pszOut[0] == '$' && strlen(pszOut) == strHash.size()) {
        unsigned char nDiff = 0;
        // Differences are gathered over the full length instead of stopping at the first, so the
        // time taken does not tell how many characters matched.
        for (size_t i = 0; i < strHash.size(); i++)
            nDiff |= (unsigned char)(pszOut[i] ^ strHash[i]);
        bOk = nDiff == 0;
    }
    // The area holds values derived from the password. A plain memset just before free could be
    // optimised away.
    explicit_bzero(pData, sizeof *pData);
    free(pData);
    return bOk;
}

// Password line: bytes up to CR or LF, telnet commands left out.
struct PwdReader {
    char sz[CLI_PWD_MAX + 1] = {};
    int n = 0;
    bool bTooLong = false;
    int nTelnet = 0; // 0 data, 1 after IAC, 2 option byte next, 3 inside SB, 4 IAC inside SB
    bool bAfterCr = false;

    // Clears the line but keeps nTelnet and bAfterCr, which describe the byte stream. After a
    // wrong "abc" CR LF, the LF arrives after the reset and must still be dropped, or it would
    // count as an empty second try.
    void Reset()
    {
        explicit_bzero(sz, sizeof sz);
        n = 0;
        bTooLong = false;
    }
    // Feeds one byte: 1 the line is complete, -1 the operator interrupted, 0 more.
    int Feed(unsigned char ch)
    {
        // Telnet commands may be split over several reads, so the position within one is kept
        // between calls. For FF FD 06 the state goes 0, 1, 2 and back to 0, and no byte reaches
        // the password.
        switch (nTelnet) {
        case 1:
            if (ch == 0xFF)
                break; // an escaped 0xFF data byte
            if (ch == 0xF4)
                return -1; // interrupt process
            // FA opens a subnegotiation that runs to FF F0, FB to FE are followed by one option
            // byte, and other commands end here.
            nTelnet = ch == 0xFA ? 3 : (ch >= 0xFB && ch <= 0xFE) ? 2 : 0;
            return 0;
        case 2:
            nTelnet = 0;
            return 0;
        case 3:
            if (ch == 0xFF)
                nTelnet = 4;
            return 0;
        case 4:
            // Only F0 closes the subnegotiation. Any other byte after FF, such as a doubled FF, is
            // still part of it.
            nTelnet = ch == 0xF0 ? 0 : 3;
            return 0;
        default:
            if (ch == 0xFF) {
                nTelnet = 1;
                return 0;
            }
        }
        nTelnet = 0;
        // Telnet sends Enter as CR LF or CR NUL. The CR has already completed the line, so its
        // companion is swallowed.
        if (bAfterCr && (ch == '\n' || ch == 0)) {
            bAfterCr = false;
            return 0;
        }
        bAfterCr = false;
        if (ch == 0x03)
            return -1;
        if (ch == '\r' || ch == '\n') {
            bAfterCr = ch == '\r';
            sz[n] = 0;
            return 1;
        }
        // Excess bytes are dropped but remembered, so that a long line whose beginning is the
        // right password is still refused. The limit leaves room for the NUL.
        if (n < CLI_PWD_MAX)
            sz[n++] = (char)ch;
        else
            bTooLong = true;
        return 0;
    }
};

// ---------------------------------------------------------------- a connection

struct ConnIo {
    Conn *pConn;
    char *pIn;          // CLI_BUF_SIZE
    int nPending = 0;   // input left over after the password line
    int nPendingOff = 0;
    bool bAfterCr = false; // the password line ended with a CR
};

// Asks for the password. 1 logged in; 0 refused or gone.
int Login(ConnIo &io, const char *pszWho)
{
    Console &c = C();
    Conn *pConn = io.pConn;
    PwdReader rd;
    int nWrong = 0;
    // One deadline covers the whole login. Wrong tries and slowly typed bytes do not extend it.
    const long long nDeadline = NowMs() + CLI_LOGIN_MS;
    if (!SendText(pConn->nFd, "Password: "))
        return 0;
    for (;;) {
        const long long nLeft = nDeadline - NowMs();
        if (nLeft <= 0) {
            SendText(pConn->nFd, "\r\nLogin timed out.\r\ngood bye\r\n");
            trace_print("WARN, cli login from %s timed out\n", pszWho);
            return 0;
        }
        struct pollfd apfd[2] = {{pConn->nFd, POLLIN, 0}, {c.anWake[0], POLLIN, 0}};
        const int nReady = poll(apfd, 2, (int)nLeft);
        if (nReady < 0 && errno != EINTR)
            return 0;
        if (apfd[1].revents)
            return 0;
        if (nReady <= 0 || !apfd[0].revents)
            continue;
        const ssize_t nGot = recv(pConn->nFd, io.pIn, CLI_BUF_SIZE, 0);
        if (nGot == 0 || (nGot < 0 && errno != EAGAIN && errno != EINTR))
            return 0;
        if (nGot < 0)
            continue;
        // One read may hold several lines. Each complete line is a try of its own, with its own
        // delay and count.
        for (ssize_t i = 0; i < nGot; i++) {
            const int r = rd.Feed((unsigned char)io.pIn[i]);
            if (r < 0) {
                rd.Reset();
                return 0;
            }
            if (r == 0)
                continue;
            const bool bOk = !rd.bTooLong && PasswordMatches(rd.sz, c.strHash);
            rd.Reset();
            if (bOk) {
                // What followed the line belongs to the session.
                ssize_t nRest = i + 1;
                // For "pw" CR LF "help" in one read, the CR is at index 2, nRest moves from 3 to 4
                // to skip the LF, and "help" is left pending. If the read ends at the CR, the flag
                // stays set and the session drops the LF later.
                io.bAfterCr = rd.bAfterCr;
                if (rd.bAfterCr && nRest < nGot) {
                    if (io.pIn[nRest] == '\n' || io.pIn[nRest] == 0)
                        nRest++;
                    io.bAfterCr = false;
                }
                io.nPendingOff = (int)nRest;
                io.nPending = (int)(nGot - nRest);
                // Wipes only up to nRest, because the pending bytes behind it are still to be run.
                explicit_bzero(io.pIn, (size_t)nRest); // the password's bytes
                return 1;
            }
            nWrong++;
            trace_print("WARN, cli wrong password from %s\n", pszWho);
            // The delay slows down guessing. It waits on the wake pipe instead of sleeping, so
            // cli_stop is not held up by it.
            if (WaitStop(CLI_PWD_DELAY_MS))
                return 0;
            if (nWrong >= CLI_PWD_TRIES) {
                SendText(pConn->nFd, "\r\nWrong password.\r\ngood bye\r\n");
                return 0;
            }
            if (!SendText(pConn->nFd, "\r\nWrong password.\r\nPassword: "))
                return 0;
        }
    }
}

// Takes the session over from the current operator. 1 this connection is now
// the session; 0 it was turned away.
int TakeOver(Conn *pConn)
{
    // The lock is held from the check of bRunning to the change of pCurrent, so two logins
    // finishing together cannot both become the session.
    Console &c = C();
    char szIp[INET_ADDRSTRLEN];
    int nPort;
    char szMsg[192];
    std::lock_guard<std::mutex> lk(c.mtx);
    if (!c.bRunning)
        return 0;
    if (c.pCurrent) {
        if (!c.bKickout) {
            AddrText(c.pCurrent->addr, szIp, &nPort);
            snprintf(szMsg, sizeof szMsg,
                     "\r\nConnection from %s:%d is still alive, retry later.\r\ngood bye\r\n\r\n$->",
                     szIp, nPort);
            // Sent without waiting because mtx is held: a client that does not read must not block
            // the other threads.
            send(pConn->nFd, szMsg, strlen(szMsg), MSG_NOSIGNAL | MSG_DONTWAIT);
            return 0;
        }
        AddrText(pConn->addr, szIp, &nPort);
        snprintf(szMsg, sizeof szMsg,
                 "\r\nAnother connection from %s:%d kicked you out.\r\ngood bye\r\n\r\n$->", szIp,
                 nPort);
        // The old connection is still open here, since close_gs clears pCurrent under this lock
        // before it closes the descriptor.
        Conn *pOld = c.pCurrent;
        send(pOld->nFd, szMsg, strlen(szMsg), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (c.pRedirect == pOld)
            RestoreStdoutLocked(c);
        // Its own thread sees the end and closes the descriptor.
        shutdown(pOld->nFd, SHUT_RDWR);
    }
    // From here the old thread's close_gs no longer matches pCurrent, so its late clean-up leaves
    // the new session and its kick-out setting alone.
    c.pCurrent = pConn;
    return 1;
}

// Copies what the session's pipe holds to the client; dropped when the
// client's socket is full.
void DrainLog(Conn *pConn, char *pBuf)
{
    // pBuf needs room for 4096 bytes. The loop ends when the non-blocking read finds the pipe
    // empty.
    for (;;) {
        const ssize_t n = read(pConn->anLog[0], pBuf, 4096);
        if (n <= 0)
            return;
        send(pConn->nFd, pBuf, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// Runs until the client leaves, interrupts, is kicked out, cannot be answered, or the console
// stops; cli_svr_thrd cleans up in each case. in_tsk returns the number of answer bytes to send,
// or a negative value to end the session, and then the length is taken from pSess->nOut.
void RunSession(ConnIo &io, CliSession *pSess)
{
    Console &c = C();
    Conn *pConn = io.pConn;
    if (!SendText(pConn->nFd, kBanner))
        return;
    // These bytes have already left the socket, so poll would not report them. They are run before
    // the first wait.
    if (io.nPending > 0) {
        const int nOut = in_tsk(io.pIn + io.nPendingOff, io.nPending, pSess);
        if (nOut < 0) {
            SendAll(pConn->nFd, pSess->szOut, pSess->nOut);
            SendText(pConn->nFd, kGoodBye);
            return;
        }
        if (!SendAll(pConn->nFd, pSess->szOut, nOut))
            return;
    }
    for (;;) {
        struct pollfd apfd[3] = {{pConn->nFd, POLLIN, 0},
                                 {c.anWake[0], POLLIN, 0},
                                 {pConn->anLog[0], POLLIN, 0}};
        const int nReady = poll(apfd, 3, -1);
        if (nReady < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (apfd[1].revents)
            return;
        // The pipe is drained before recv because both use pIn as their buffer.
        if (apfd[2].revents & POLLIN)
            DrainLog(pConn, io.pIn);
        if (!apfd[0].revents)
            continue;
        const ssize_t nGot = recv(pConn->nFd, io.pIn, CLI_BUF_SIZE, 0);
        if (nGot < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (nGot <= 0)
            return;
        // Only a read made up of nothing but the interrupt ends the session here. Within a longer
        // read, the bytes go to in_tsk.
        if ((nGot == (ssize_t)sizeof kTelnetIp && memcmp(io.pIn, kTelnetIp, sizeof kTelnetIp) == 0) ||
            (nGot == 1 && io.pIn[0] == 0x03)) {
            SendText(pConn->nFd, kGoodBye);
            return;
        }
        const int nOut = in_tsk(io.pIn, (int)nGot, pSess);
        if (nOut < 0) {
            SendAll(pConn->nFd, pSess->szOut, pSess->nOut);
            SendText(pConn->nFd, kGoodBye);
            return;
        }
        if (!SendAll(pConn->nFd, pSess->szOut, nOut))
            return;
    }
}

// Thread of one connection: login, takeover, session, then clean-up. All outcomes pass through the
// same clean-up, and its order matters.
void *cli_svr_thrd(void *pArg)
{
    Conn *pConn = (Conn *)pArg;
    Console &c = C();
    char szIp[INET_ADDRSTRLEN];
    int nPort;
    AddrText(pConn->addr, szIp, &nPort);
    char szWho[40];
    snprintf(szWho, sizeof szWho, "%s:%d", szIp, nPort);

    ConnIo io;
    io.pConn = pConn;
    io.pIn = (char *)malloc(CLI_BUF_SIZE);
    CliSession *pSess = nullptr;
    bool bSession = false;
    int bLoggedIn = io.pIn ? Login(io, szWho) : 0;
    {
        // Done whatever the login's outcome and before the descriptor is closed, so the listener
        // cannot pick a closed connection to evict. If it was evicted already, nothing is removed.
        std::lock_guard<std::mutex> lk(c.mtx);
        c.lLogins.remove(pConn);
    }
    if (bLoggedIn) {
        pSess = CliSessionCreate();
        // The pipe must exist before TakeOver publishes the connection, because redirect_stdio
        // uses it as soon as pCurrent is set.
        if (pSess && pipe2(pConn->anLog, O_CLOEXEC | O_NONBLOCK) == 0) {
            trace_print("INFO, cli login from %s\n", szWho);
            bSession = TakeOver(pConn) != 0;
        }
    }
    if (bSession) {
        // A CR that ended the password may still have its LF or NUL coming.
        pSess->bAfterCr = io.nPending == 0 && io.bAfterCr;
        RunSession(io, pSess);
    }
    // Comes before the pipe is closed: close_gs first puts standard output back, otherwise the
    // program would go on printing into a pipe without a reader.
    close_gs(pConn->nFd);
    pConn->nFd = -1;
    for (int &n : pConn->anLog) {
        if (n >= 0)
            close(n);
        n = -1;
    }
    CliSessionRelease(pSess);
    if (io.pIn)
        explicit_bzero(io.pIn, CLI_BUF_SIZE); // may hold a password typed ahead
    free(io.pIn);
    // Must be the last access to pConn, since the listener may join this thread and delete the
    // object once it sees the flag.
    pConn->bDone.store(true);
    return nullptr;
}

// ---------------------------------------------------------------- listener

void JoinConn(Conn *pConn)
{
    // Blocks until the thread has ended, so it is used for threads that have set bDone or, in
    // cli_stop, after the wake byte was written.
    pthread_join(pConn->th, nullptr);
    delete pConn;
}

// The listener calls this after an accept attempt, so a finished connection stays in the list
// until the next client arrives or cli_stop joins it.
void ReapDone(Console &c)
{
    for (auto it = c.lConns.begin(); it != c.lConns.end();) {
        if ((*it)->bDone.load()) {
            JoinConn(*it);
            it = c.lConns.erase(it);
        } else {
            ++it;
        }
    }
}

// Leaving the loop on an error does not reset the console: bRunning stays set and the listening
// socket stays open until cli_stop.
void *cli_lstn_thrd(void *)
{
    Console &c = C();
    for (;;) {
        struct pollfd apfd[2] = {{c.nListenFd, POLLIN, 0}, {c.anWake[0], POLLIN, 0}};
        const int nReady = poll(apfd, 2, -1);
        if (nReady < 0 && errno != EINTR) {
            trace_print("\nAccepting error, exiting cli listening thread ... ...\n");
            break;
        }
        if (apfd[1].revents)
            break;
        if (nReady <= 0 || !apfd[0].revents)
            continue;
        struct sockaddr_in sa;
        const int nFd = accept_s(c.nListenFd, &sa);
        ReapDone(c);
        if (nFd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting client keeps the listening socket readable, so without a pause this
                // loop would spin.
                if (WaitStop(100)) // out of descriptors: let others close some
                    break;
                continue;
            }
            trace_print("\nAccepting error, exiting cli listening thread ... ...\n");
            break;
        }
        Conn *pConn = new Conn;
        pConn->nFd = nFd;
        pConn->addr = sa;
        {
            std::lock_guard<std::mutex> lk(c.mtx);
            // A waiting login never locks the next one out: with every slot
            // taken the oldest gives way. Its own thread closes it.
            if (c.lLogins.size() >= CLI_LOGIN_SLOTS) {
                // The pointer is good while mtx is held, as a login removes itself from the list
                // under this lock before it closes and finishes.
                Conn *pOld = c.lLogins.front();
                c.lLogins.pop_front();
                static const char s_szGone[] = "\r\nAnother login took this one's place.\r\ngood bye\r\n";
                send(pOld->nFd, s_szGone, sizeof s_szGone - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                shutdown(pOld->nFd, SHUT_RDWR);
            }
            // Entered before the thread exists. A thread that failed at once would otherwise
            // remove itself first and leave a dangling entry behind.
            c.lLogins.push_back(pConn);
        }
        if (pthread_create(&pConn->th, nullptr, cli_svr_thrd, pConn) != 0) {
            {
                std::lock_guard<std::mutex> lk(c.mtx);
                c.lLogins.remove(pConn);
            }
            close(nFd);
            delete pConn;
            trace_print("\nCreating cli svr task error, exiting cli listening thread ... ...\n");
            break;
        }
        // Added only after the thread was created, because each entry in this list will be joined.
        c.lConns.push_back(pConn);
    }
    return nullptr;
}

void CloseWake(Console &c)
{
    for (int &n : c.anWake) {
        if (n >= 0)
            close(n);
        n = -1;
    }
}

} // namespace

// ---------------------------------------------------------------- console

extern "C" int cli_start(const char *pszAddr, unsigned short nPort, const char *pszPwdHash)
{
    // Arguments are checked before anything is opened, and each later failure closes what was
    // opened before it. Returns -1 if the console is already running.
    Console &c = C();
    std::lock_guard<std::mutex> lk(c.mtx);
    if (c.bRunning)
        return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    if (!IsSha512Hash(pszPwdHash) || !pszAddr || nPort == 0 ||
        inet_pton(AF_INET, pszAddr, &sa.sin_addr) != 1)
        return -1;
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        trace_print("\nCreating SOCKET error, exiting cli listening thread ... ...\n");
        return -1;
    }
    if (bind_s(nFd, &sa) != 0) {
        trace_print("\nBinding error, exiting cli listening thread ... ...\n");
        close(nFd);
        return -1;
    }
    if (pipe2(c.anWake, O_CLOEXEC) != 0) {
        close(nFd);
        return -1;
    }
    CliRegistryFree();
    c.nListenFd = nFd;
    // Set before pthread_create, so that login threads see the complete hash without locking.
    c.strHash = pszPwdHash;
    c.bKickout = true;
    c.pCurrent = nullptr;
    c.lLogins.clear();
    c.bRunning = true;
    if (pthread_create(&c.thListener, nullptr, cli_lstn_thrd, nullptr) != 0) {
        trace_print("\r\nCreating cli listenling task error\r\n");
        c.bRunning = false;
        close(nFd);
        c.nListenFd = -1;
        CloseWake(c);
        explicit_bzero(&c.strHash[0], c.strHash.size());
        c.strHash.clear();
        return -1;
    }
    c.bListener = true;
    return 0;
}

extern "C" int cli_pwd_hash_ok(const char *pszHash) { return IsSha512Hash(pszHash) ? 1 : 0; }

// Must not be called from a connection's own thread, since it joins all of them. A second call, or
// one before cli_start, returns -1.
extern "C" int cli_stop(void)
{
    Console &c = C();
    {
        std::lock_guard<std::mutex> lk(c.mtx);
        if (!c.bRunning)
            return -1;
        // Makes TakeOver refuse late logins. The lock is released before the joins below, because
        // the threads need it to finish.
        c.bRunning = false;
    }
    const char ch = 'x';
    while (write(c.anWake[1], &ch, 1) < 0 && errno == EINTR) {
    }
    if (c.bListener)
        pthread_join(c.thListener, nullptr);
    c.bListener = false;
    // The listener is gone: the list is ours.
    for (Conn *pConn : c.lConns)
        JoinConn(pConn);
    c.lConns.clear();
    {
        std::lock_guard<std::mutex> lk(c.mtx);
        RestoreStdoutLocked(c);
        c.pCurrent = nullptr;
        c.lLogins.clear();
        c.bKickout = true;
        close(c.nListenFd);
        c.nListenFd = -1;
        CloseWake(c);
        explicit_bzero(&c.strHash[0], c.strHash.size());
        c.strHash.clear();
    }
    CliRegistryFree();
    return 0;
}

// ---------------------------------------------------------------- sessions

extern "C" int getCliLogStatus(void) { return s_nLogStatus.load(); }

// Applies to the current session only: close_gs allows kick-outs again when that session ends.
extern "C" int set_kickout(int bFlag)
{
    Console &c = C();
    std::lock_guard<std::mutex> lk(c.mtx);
    c.bKickout = bFlag != 0;
    return 0;
}

// Acts on the logged-in session, whichever thread calls it. Turning it on twice changes nothing,
// and without a session it returns -1.
extern "C" int redirect_stdio(int bOn)
{
    Console &c = C();
    std::lock_guard<std::mutex> lk(c.mtx);
    if (!bOn) {
        RestoreStdoutLocked(c);
        return 0;
    }
    Conn *pConn = c.pCurrent;
    if (!pConn || pConn->anLog[1] < 0)
        return -1;
    if (c.pRedirect == pConn)
        return 0;
    // Text printed before the switch goes to the old output.
    fflush(stdout);
    if (c.nSavedStdout < 0) {
        // Duplicated once and reused. The minimum of 3 keeps the copy off the standard descriptors
        // even if one of them is closed.
        c.nSavedStdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (c.nSavedStdout < 0)
            return -1;
    }
    if (dup2(pConn->anLog[1], STDOUT_FILENO) < 0)
        return -1;
    c.pRedirect = pConn;
    s_nLogStatus.store(1);
    return 0;
}

// Detaches a connection from the console and closes it. Both pointers are cleared under the lock
// before close, so no other thread can reach the number through them once the system may reuse it.
extern "C" int close_gs(int nFd)
{
    Console &c = C();
    {
        std::lock_guard<std::mutex> lk(c.mtx);
        if (nFd >= 0 && c.pRedirect && c.pRedirect->nFd == nFd) {
            RestoreStdoutLocked(c);
            // A hold set by holdCli ends with its session, otherwise a vanished operator would
            // lock out the next one.
            c.bKickout = true;
        }
        if (nFd >= 0 && c.pCurrent && c.pCurrent->nFd == nFd) {
            c.pCurrent = nullptr;
            c.bKickout = true;
        }
    }
    if (nFd >= 0)
        close(nFd);
    return 0;
}

extern "C" int cli_create_task(void *(*pfnThread)(void *), void *pArg)
{
    return create_thrd(pfnThread, pArg);
}

// Command handler; pszOut, when given, must hold CLI_BUF_SIZE bytes, as for the three handlers
// below.
extern "C" int setCliLogOn(int, char **, char *pszOut)
{
    redirect_stdio(1);
    if (pszOut)
        snprintf(pszOut, CLI_BUF_SIZE, "Log directing to cli on");
    return 0;
}

extern "C" int setCliLogOff(int, char **, char *pszOut)
{
    redirect_stdio(0);
    if (pszOut)
        snprintf(pszOut, CLI_BUF_SIZE, "Log directing to cli off");
    return 0;
}

// While held, TakeOver turns new logins away after their password instead of ending this session.
// It lasts until unholdCli or the end of the session.
extern "C" int holdCli(int, char **, char *pszOut)
{
    set_kickout(0);
    if (pszOut)
        snprintf(pszOut, CLI_BUF_SIZE, "Cli locked, pls release it after job done.");
    return 0;
}

extern "C" int unholdCli(int, char **, char *pszOut)
{
    set_kickout(1);
    if (pszOut)
        snprintf(pszOut, CLI_BUF_SIZE, "Cli unlocked, other user may kick you out.");
    return 0;
}
