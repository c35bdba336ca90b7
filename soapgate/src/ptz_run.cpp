// Moves on the dome's line: the command stamp that lets every newer command
// supersede what is left of a timed move, and the process that sends a
// move's later frames when they are due.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include "camera/ptzcmd.h"
#include "ptz_priv.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

const int kLockWaitMs = 2000;
const int kLockPollMs = 10;

void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Beside the other temporary files: the RAM disk, else /tmp.
const char *StampPath()
{
    static std::string s_strPath;
    if (s_strPath.empty()) {
        DIR *pDir = DevOpendir("/mnt/ramdisk0");
        if (pDir)
            closedir(pDir);
        s_strPath = pDir ? "/mnt/ramdisk0/ptzmove" : "/tmp/ptzmove";
    }
    return s_strPath.c_str();
}

// "<number of the last command> <its axes still moving>", read and written
// under an exclusive lock of the file.
struct Stamp {
    unsigned int nSeq = 0;
    int nMoving = 0;
};

class StampFile {
public:
    StampFile() = default;
    ~StampFile()
    {
        if (m_fd >= 0)
            close(m_fd); // also lets go of the lock
    }
    StampFile(const StampFile &) = delete;
    StampFile &operator=(const StampFile &) = delete;

    // 1 locked, waiting at most kLockWaitMs.
    int Lock()
    {
        m_fd = DevOpen(StampPath(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            return 0;
        for (int nWaited = 0;; nWaited += kLockPollMs) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                return 1;
            if ((errno != EWOULDBLOCK && errno != EINTR) || nWaited >= kLockWaitMs)
                return 0;
            SleepMs(kLockPollMs);
        }
    }
    Stamp Read() const
    {
        Stamp st;
        char sz[64];
        ssize_t n = pread(m_fd, sz, sizeof sz - 1, 0);
        if (n > 0) {
            sz[n] = '\0';
            if (sscanf(sz, "%u %d", &st.nSeq, &st.nMoving) != 2)
                st = Stamp();
        }
        return st;
    }
    void Write(const Stamp &st) const
    {
        char sz[64];
        int n = snprintf(sz, sizeof sz, "%u %d\n", st.nSeq, st.nMoving);
        if (pwrite(m_fd, sz, (size_t)n, 0) != n || ftruncate(m_fd, n) != 0)
            trace_print("PtzRun(): %s not written\n", StampPath());
    }

private:
    int m_fd = -1;
};

bool RunFrame(const PtzLine &line, const PtzFrame &frame)
{
    char szText[PTZ_TEXT_SIZE];
    return PtzCommandString(szText, sizeof szText, line, frame, -1) && RunSerialCommand(szText) == 1;
}

// The axes a frame sets moving: a goto preset (an extended command) moves
// nothing for the stamp; the dome stops there by itself.
int MovingAxes(const PtzFrame &f)
{
    if (f.nOp & 1)
        return 0;
    return ((f.nOp & 0x1E) ? PTZ_MOVING_PANTILT : 0) | ((f.nOp & 0x60) ? PTZ_MOVING_ZOOM : 0);
}

// Until the tick nDue; 0 as soon as a command newer than nSeq was stamped.
int WaitDue(int fdNotify, unsigned int nDue, unsigned int nSeq)
{
    for (;;) {
        const int nLeft = (int)(nDue - getTickCount());
        if (nLeft <= 0)
            return 1;
        if (fdNotify < 0) {
            SleepMs(nLeft);
            continue;
        }
        struct pollfd p = {fdNotify, POLLIN, 0};
        const int r = poll(&p, 1, nLeft);
        if (r < 0 && errno != EINTR) {
            SleepMs(nLeft);
            continue;
        }
        if (r <= 0)
            continue;
        char buf[4096];
        while (read(fdNotify, buf, sizeof buf) > 0) {
        }
        StampFile st;
        if (st.Lock() && st.Read().nSeq != nSeq)
            return 0;
    }
}

// The later frames of move nSeq, each when it is due and only while no newer
// command came.
void RunLater(const PtzLine &line, unsigned int nSeq, const PtzTimedFrame *pFrames, int nFrames,
              unsigned int nStart)
{
    int fdNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fdNotify >= 0 && inotify_add_watch(fdNotify, DevPath(StampPath()).c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        close(fdNotify);
        fdNotify = -1;
    }
    for (int i = 0; i < nFrames; i++) {
        if (!WaitDue(fdNotify, nStart + (unsigned int)pFrames[i].nAtMs, nSeq)) {
            trace_print("PtzRun(): move %u: superseded after %u ms\n", nSeq, getTickCount() - nStart);
            break;
        }
        StampFile st;
        if (!st.Lock()) {
            trace_print("PtzRun(): move %u: the PTZ line stays busy\n", nSeq);
            continue;
        }
        Stamp cur = st.Read();
        if (cur.nSeq != nSeq) {
            trace_print("PtzRun(): move %u: superseded after %u ms\n", nSeq, getTickCount() - nStart);
            break;
        }
        if (!RunFrame(line, pFrames[i].frame))
            trace_print("PtzRun(): move %u: frame %d not sent\n", nSeq, i + 2);
        cur.nMoving = i + 1 < nFrames ? MovingAxes(pFrames[i].frame) : 0;
        st.Write(cur);
        trace_print("PtzRun(): move %u: frame %d sent %u ms after the first\n", nSeq, i + 2,
                    getTickCount() - nStart);
    }
    if (fdNotify >= 0)
        close(fdNotify);
}

// A process of its own for the later frames, detached from the request: it
// keeps no descriptor of the request or the server open.
void Later(const PtzLine &line, unsigned int nSeq, const PtzTimedFrame *pFrames, int nFrames, unsigned int nStart)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        trace_print("PtzRun(): no process for the rest of move %u; the request waits\n", nSeq);
        RunLater(line, nSeq, pFrames, nFrames, nStart);
        return;
    }
    if (pid == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        close(STDIN_FILENO);
        closefrom(STDERR_FILENO + 1);
        RunLater(line, nSeq, pFrames, nFrames, nStart);
        fflush(nullptr);
        _exit(0);
    }
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
}

int LineFault(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "PTZ line not available",
                            "The command could not be sent to the PTZ unit.");
}

} // namespace

int PtzRun(struct soap *soap, const PtzCfg &cfg, const PtzTimedFrame *pFrames, int nFrames)
{
    if (nFrames < 1)
        return 0;
    const PtzLine line = cfg.Line();
    unsigned int nSeq, nStart;
    {
        StampFile st;
        if (!st.Lock() || !RunFrame(line, pFrames[0].frame))
            return LineFault(soap);
        nStart = getTickCount();
        Stamp cur = st.Read();
        cur.nSeq++;
        cur.nMoving = nFrames > 1 ? MovingAxes(pFrames[0].frame) : 0;
        st.Write(cur);
        nSeq = cur.nSeq;
    }
    if (nFrames > 1)
        Later(line, nSeq, pFrames + 1, nFrames - 1, nStart);
    return 0;
}

int PtzSend(struct soap *soap, const PtzCfg &cfg, const PtzFrame &frame)
{
    const PtzTimedFrame f = {0, frame};
    return PtzRun(soap, cfg, &f, 1);
}

int PtzSendAside(struct soap *soap, const PtzCfg &cfg, const PtzFrame &frame)
{
    // Under the lock like any frame, so it never lands inside another's
    // bytes; the stamp stays as it was: the move in progress keeps its stop.
    StampFile st;
    if (!st.Lock() || !RunFrame(cfg.Line(), frame))
        return LineFault(soap);
    return 0;
}

int PtzMoving(void)
{
    StampFile st;
    return st.Lock() ? st.Read().nMoving : 0;
}
