// Helpers of the RTSP client tests: a child process with its first stdout line
// read (the peers print "PORT n"), the client's events collected for waiting, and
// the peer's line report.
#ifndef MORU_RTSP_TEST_KIT_H
#define MORU_RTSP_TEST_KIT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/librtsp.h"

// Runs peers as child processes, gathers what the client reports and reads back what the peer
// wrote. A Child is started with its stdout on a pipe, and its first line supplies the port from
// which Peer builds its URL. Events is filled by the client's callback and guarded by one mutex,
// so tests can wait on it and count from their own thread. A peer's report is read after the
// process has ended, through Finish, and then searched with Grep or Has.
extern char **environ;

namespace rtsptest {

// MORU_SOURCE_DIR wins when set. Otherwise the root is cut out of this header's own path:
// /src/common/util/tests/rtsp_test_kit.h gives /src.
inline std::string SourceDir()
{
    const char *p = getenv("MORU_SOURCE_DIR");
    if (p)
        return p;
    std::string s = __FILE__;
    return s.substr(0, s.rfind("/common/util/tests/"));
}

// mkdtemp writes the final name into the local array, and the returned string copies it before the
// array goes away. If no directory can be made, /tmp itself is used.
inline std::string TempDir()
{
    char sz[] = "/tmp/rtsptest.XXXXXX";
    const char *p = mkdtemp(sz);
    return p ? p : "/tmp";
}

// Tests for permission to execute, not just for existence.
inline bool HaveFile(const char *pszPath)
{
    return access(pszPath, X_OK) == 0;
}

// A child whose stdout's first line we read ("PORT n" or "READY n").
class Child {
public:
    // Ends the process also when a failed ASSERT leaves the test early.
    ~Child() { Stop(); }

    // bWaitLine false: no first line is awaited (stdout still goes to the pipe).
    bool Start(const std::vector<std::string> &args, int nTimeoutMs = 15000, bool bWaitLine = true)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char *> argv;
        // The pointers lead into args, which outlives the spawn call.
        for (const std::string &s : args)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument has to be a path to the program.
        // It returns the error number itself instead of setting errno.
        int r = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write end, or read would not report end of file when the
        // child dies without printing a line.
        close(fds[1]);
        if (r != 0) {
            close(fds[0]);
            // Wait and Stop take a pid of 0 or less as "no child", and the value is unspecified
            // after a failed spawn.
            m_pid = -1;
            return false;
        }
        // Stays open past the first line, until the child has ended: with no reader left, its next
        // write to stdout would fail.
        m_fd = fds[0];
        if (!bWaitLine)
            return true;
        // One deadline covers the whole line, however many pieces it arrives in. When it passes,
        // Start returns false and the child runs on until Stop.
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (m_line.find('\n') == std::string::npos) {
            int nLeft = (int)std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
            if (nLeft <= 0)
                return false;
            struct pollfd pfd = {m_fd, POLLIN, 0};
            if (poll(&pfd, 1, nLeft) <= 0)
                return false;
            char buf[256];
            ssize_t n = read(m_fd, buf, sizeof(buf));
            // Zero means the child closed its stdout before finishing the line.
            if (n <= 0)
                return false;
            m_line.append(buf, (size_t)n);
        }
        // A read may bring more than the line; everything from the newline on is dropped.
        m_line.resize(m_line.find('\n'));
        return true;
    }

    // The number after the first word of the first line.
    int Number() const
    {
        // "PORT 5540" gives 5540. Without a blank, as before Start or when no line was awaited,
        // the result is -1.
        size_t n = m_line.find(' ');
        return n == std::string::npos ? -1 : atoi(m_line.c_str() + n + 1);
    }

    // Waits for the child to end by itself; kills it after the time. Exit status or -1.
    int Wait(int nTimeoutMs = 20000)
    {
        // Once the child has been reaped, later calls return the stored status at once.
        if (m_pid <= 0)
            return m_status;
        // Time is counted in sleeps of 20 ms, and the child is looked at before the first one, so
        // a child that has already ended costs no delay.
        for (int nWaited = 0;; nWaited += 20) {
            int st = 0;
            pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                // Cleared because the system may give the pid to another process, which Stop would
                // then signal.
                m_pid = -1;
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (nWaited >= nTimeoutMs) {
                // SIGKILL cannot be caught, so the blocking waitpid behind it returns, and it also
                // removes the zombie.
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                m_pid = -1;
                m_status = -1;
                break;
            }
            usleep(20000);
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        return m_status;
    }

    // Asks with SIGTERM first; Wait turns to SIGKILL if the child is still there after 3 seconds.
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            Wait(3000);
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = -1;
    std::string m_line;
};

// Holds its own copy of the event's data. For media events nCode is the number of bytes in
// strText.
struct Event {
    int nKind;
    int nCode;
    int nTrack;
    std::string strText;
};

// Collects the client's events; tests wait for the ones they expect.
class Events {
public:
    // nUser is the address of the Events object given to RtspCreate, so that object has to live
    // until the client is released.
    static int Callback(uintptr_t nUser, const RtspEvent *pEv, RtspClient *)
    {
        Events *pSelf = (Events *)nUser;
        // Media may contain zero bytes and is copied by length; other events carry a terminated
        // text or null, which becomes an empty string.
        Event ev{pEv->nKind, pEv->nCode, pEv->nTrack,
                 pEv->nKind == RTSP_EVENT_MEDIA ? std::string(pEv->pData, (size_t)pEv->nCode)
                                                : std::string(pEv->pData ? pEv->pData : "")};
        std::lock_guard<std::mutex> lock(pSelf->m_mtx);
        pSelf->m_events.push_back(ev);
        pSelf->m_cv.notify_all();
        return 0;
    }

    // The condition is tested before sleeping, so an event that came before the call counts.
    // Nothing is consumed: a second wait for the same pair returns at once. A negative nCode
    // accepts any code.
    bool WaitFor(int nKind, int nCode, int nTimeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return CountLocked(nKind, nCode) > 0; });
    }

    int Count(int nKind, int nCode = -1)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return CountLocked(nKind, nCode);
    }

    // Text of the first event of that kind and code; empty when there is none.
    std::string FirstText(int nKind, int nCode)
    {
        // Unlike Count, the code must match exactly here; -1 is no wildcard.
        std::lock_guard<std::mutex> lock(m_mtx);
        for (const Event &e : m_events)
            if (e.nKind == nKind && e.nCode == nCode)
                return e.strText;
        return std::string();
    }

    std::vector<Event> All()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_events;
    }

    // Meant for failure messages: media is left out because its bytes are not text.
    std::string Texts()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        std::string s;
        for (const Event &e : m_events)
            if (e.nKind != RTSP_EVENT_MEDIA)
                s += std::to_string(e.nKind) + "/" + std::to_string(e.nCode) + " " + e.strText + "; ";
        return s;
    }

private:
    // Call with m_mtx held. It must not lock by itself, since WaitFor and Count already do and
    // std::mutex is not recursive.
    int CountLocked(int nKind, int nCode)
    {
        int n = 0;
        for (const Event &e : m_events)
            if (e.nKind == nKind && (nCode < 0 || e.nCode == nCode))
                n++;
        return n;
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// A file that does not exist gives no lines, and a last line without its newline is still
// returned, so a report being written can show a partial line.
inline std::vector<std::string> ReadLines(const std::string &strPath)
{
    std::vector<std::string> lines;
    std::ifstream in(strPath);
    std::string s;
    while (std::getline(in, s))
        lines.push_back(s);
    return lines;
}

inline std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines of the report starting with a prefix.
inline std::vector<std::string> Grep(const std::vector<std::string> &lines, const std::string &strPrefix)
{
    // Matches keep the report's order, which tests rely on when they index the result. A line
    // shorter than the prefix does not match.
    std::vector<std::string> out;
    for (const std::string &s : lines)
        if (s.compare(0, strPrefix.size(), strPrefix) == 0)
            out.push_back(s);
    return out;
}

// Compares whole lines: "frames 0 4" is not found in "frames 0 40", where Grep would match it.
inline bool Has(const std::vector<std::string> &lines, const std::string &strLine)
{
    for (const std::string &s : lines)
        if (s == strLine)
            return true;
    return false;
}

// The scripted peer with its report file.
class Peer {
public:
    // Returns once the peer has printed its port, so Port and Url are valid after a true result.
    // Extra options follow the fixed ones.
    bool Start(const std::vector<std::string> &extra)
    {
        m_strDir = TempDir();
        m_strReport = m_strDir + "/report.txt";
        std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/kit/rtsp_peer.py", "--report",
                                         m_strReport};
        args.insert(args.end(), extra.begin(), extra.end());
        return m_child.Start(args);
    }
    int Port() const { return m_child.Number(); }
    std::string Url(const std::string &strPath = "ch1-s1") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(Port()) + "/" + strPath;
    }
    // Waits for the peer to end by itself, so the report is complete. A peer killed at the timeout
    // still has its lines so far returned.
    std::vector<std::string> Finish(int nTimeoutMs = 20000)
    {
        m_child.Wait(nTimeoutMs);
        return ReadLines(m_strReport);
    }
    const std::string &Dir() const { return m_strDir; }

private:
    Child m_child;
    std::string m_strDir;
    std::string m_strReport;
};

// Catches what the library prints on stdout while it lives.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string &strPath) : m_strPath(strPath)
    {
        // Text already buffered belongs to the old stdout and has to leave before descriptor 1
        // changes. Swapping the descriptor, not the stream, also catches direct writes.
        fflush(stdout);
        m_saved = dup(1);
        int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string Finish()
    {
        // m_saved makes a second call, as from the destructor, skip the restoring. The flush comes
        // before dup2, or buffered text would miss the file.
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, 1);
            close(m_saved);
            m_saved = -1;
        }
        return ReadFile(m_strPath);
    }
    ~StdoutCapture() { Finish(); }

private:
    std::string m_strPath;
    int m_saved = -1;
};

// A free loopback TCP port (closed again; good enough for a test's own child).
inline int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(sa);
    int nPort = -1;
    // The port is still 0 from memset, so bind lets the kernel choose, and getsockname tells which
    // one it took. A failure leaves -1.
    if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) == 0 && getsockname(s, (struct sockaddr *)&sa, &n) == 0)
        nPort = ntohs(sa.sin_port);
    close(s);
    return nPort;
}

// Waits until something accepts on a loopback port.
inline bool WaitListening(int nPort, int nTimeoutMs = 10000)
{
    for (int nWaited = 0; nWaited < nTimeoutMs; nWaited += 50) {
        // Each try takes a new socket, because the state of one is unspecified after a failed
        // connect. The server sees a successful probe as a connection closed without data.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)nPort);
        int r = connect(s, (struct sockaddr *)&sa, sizeof(sa));
        close(s);
        if (r == 0)
            return true;
        usleep(50000);
    }
    return false;
}

inline void Sleep(int nMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
}

// One interleaved RTP packet of nPayload bytes for track nTrack.
inline std::vector<unsigned char> MediaBlock(RtspClient *pC, int nTrack, uint32_t nTs, int nPayload, int nPackets = 1);

}  // namespace rtsptest

#include "rtsp/rtp.h"

namespace rtsptest {
// Builds nPackets packets back to back, all with timestamp nTs. Four packets of 1000 bytes make 4
// * (4 + 12 + 1000) = 4064 bytes.
inline std::vector<unsigned char> MediaBlock(RtspClient *pC, int nTrack, uint32_t nTs, int nPayload, int nPackets)
{
    std::vector<unsigned char> v;
    for (int k = 0; k < nPackets; k++) {
        size_t nOff = v.size();
        // The fill byte differs from packet to packet; the first 16 bytes are then overwritten by
        // the prefix and the RTP header.
        v.resize(nOff + 4 + 12 + (size_t)nPayload, (unsigned char)(0x40 + k));
        v[nOff] = '$';
        // Track 0 goes on channel 0 and track 1 on channel 2; the odd channels are left for RTCP.
        v[nOff + 1] = (unsigned char)(2 * nTrack);
        // The length is big-endian and leaves out the four prefix bytes: 1000 bytes of payload
        // give 1012, sent as 03 F4.
        v[nOff + 2] = (unsigned char)((12 + nPayload) >> 8);
        v[nOff + 3] = (unsigned char)(12 + nPayload);
        // The final argument is true for the block's last packet alone. The address is taken after
        // resize, which may move the storage.
        SetRtpHeader(pC, &v[nOff + 4], nTrack, nTs, k == nPackets - 1);
    }
    return v;
}
}  // namespace rtsptest

#endif
