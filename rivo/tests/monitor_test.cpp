#include "server/monitor.h"

#include "base/rivolog.h"
#include "sys/task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Report {
    int fd;
    int nKind;
    unsigned int uGen;
    std::string strData;  // what a read (or close) report had read by then
};

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Report> g_reports;

bool WaitFor(const std::function<bool()> &pred)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, std::chrono::seconds(5), pred);
}


// The socket work runs on the scheduler thread either way: a monitor with
// its own thread only queues a task due at once; one without (the server's)
// is waited in by the scheduler's thread, which does the work at once.
struct Server {
    TaskScheduler sched;
    Monitor mon;
    int bOwnThread;
    std::string aData[1024];
};
Server *g_pServer;
std::atomic<int> g_nWrongThread{0};

void DoEvent(Server *s, int fd, int nKind, unsigned int uGen)
{
    if (!pthread_equal(pthread_self(), s->sched.thread.tid))
        g_nWrongThread++;
    if (!MonitorCheck(&s->mon, fd, uGen))
        return;  // the socket was closed since the report
    if (nKind == MONITOR_ACCEPT) {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0)
                break;
            close(c);
        }
    } else {
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s->aData[fd].append(buf, (size_t)n);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back({fd, nKind, uGen, s->aData[fd]});
    if (nKind == MONITOR_CLOSE) {
        MonitorRemove(&s->mon, fd);
        close(fd);
    }
    g_cond.notify_all();
}

int OnEvent(Task *pTask, int, unsigned int, unsigned int)
{
    DoEvent(g_pServer, (int)(uint32_t)pTask->uData, (int)pTask->node.uData, (unsigned int)(pTask->uData >> 32));
    return -1;
}

void OnMonitorEvent(uintptr_t uUser, int fd, int nKind, unsigned int uGen)
{
    Server *s = reinterpret_cast<Server *>(uUser);
    if (!s->bOwnThread)
        DoEvent(s, fd, nKind, uGen);
    else
        TaskSchedule(&s->sched, OnEvent, 0, (uintptr_t)(uint32_t)fd | ((uintptr_t)uGen << 32), (uintptr_t)nKind);
}

void WaitInMonitor(uintptr_t u, int nMs) { MonitorWait(reinterpret_cast<Monitor *>(u), nMs); }
void WakeMonitor(uintptr_t u) { MonitorWake(reinterpret_cast<Monitor *>(u)); }

// Parameter: the MonitorCreateEx flags.
class MonitorServer : public ::testing::TestWithParam<int> {
protected:
    Server m_s;
    void SetUp() override
    {
        LogSetDaemon(1);
        g_reports.clear();
        g_nWrongThread = 0;
        g_pServer = &m_s;
        m_s.bOwnThread = !(GetParam() & MONITOR_NO_THREAD);
        ASSERT_EQ(SchedulerCreateEx(&m_s.sched, nullptr, SCHEDULER_KEEP_PRIORITY), 1);
        ASSERT_EQ(MonitorCreateEx(&m_s.mon, OnMonitorEvent, reinterpret_cast<uintptr_t>(&m_s), GetParam()), 1);
        if (!m_s.bOwnThread)
            SchedulerSetWait(&m_s.sched, WaitInMonitor, WakeMonitor, reinterpret_cast<uintptr_t>(&m_s.mon));
    }
    void TearDown() override
    {
        // No more reports, then no more tasks, then free what tasks used.
        EXPECT_EQ(MonitorStop(&m_s.mon), 1);
        EXPECT_EQ(SchedulerDestroy(&m_s.sched), 1);
        EXPECT_EQ(MonitorDestroy(&m_s.mon), 1);
        EXPECT_EQ(g_nWrongThread.load(), 0) << "socket work off the scheduler thread";
    }
};

INSTANTIATE_TEST_SUITE_P(OwnThreadOrScheduler, MonitorServer, ::testing::Values(0, (int)MONITOR_NO_THREAD));

int Listener(sockaddr_in *pAddr)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(listen(l, 8), 0);
    socklen_t n = sizeof *pAddr;
    getsockname(l, (sockaddr *)pAddr, &n);
    return l;
}

int Connect(const sockaddr_in &a)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, (const sockaddr *)&a, sizeof a), 0);
    return c;
}

TEST_P(MonitorServer, PeerWritesThenResetsReadComesBeforeClose)
{
    for (int nRound = 0; nRound < 20; ++nRound) {
        sockaddr_in a;
        int l = Listener(&a);
        int c = Connect(a);
        int fd = -1;
        for (int i = 0; i < 5000 && fd < 0; ++i) {
            fd = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                usleep(1000);
        }
        ASSERT_GE(fd, 0);
        close(l);
        m_s.aData[fd].clear();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_reports.clear();
        }
        ASSERT_EQ(MonitorAdd(&m_s.mon, fd, MONITOR_READ | MONITOR_CLOSE), 1);
        const std::string strMsg = "PLAY rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: " + std::to_string(nRound) + "\r\n\r\n";
        ASSERT_EQ(write(c, strMsg.data(), strMsg.size()), (ssize_t)strMsg.size());
        linger lg{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(c);  // reset
        ASSERT_TRUE(WaitFor([&] {
            for (const Report &r : g_reports)
                if (r.fd == fd && r.nKind == MONITOR_CLOSE)
                    return true;
            return false;
        }));
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<int> kinds;
        for (const Report &r : g_reports)
            if (r.fd == fd)
                kinds.push_back(r.nKind);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_EQ(kinds.back(), MONITOR_CLOSE);
        for (size_t i = 0; i + 1 < kinds.size(); ++i)
            EXPECT_EQ(kinds[i], MONITOR_READ) << "round " << nRound;
        // The first read report already had the whole message.
        EXPECT_EQ(g_reports.front().strData, strMsg);
    }
    EXPECT_EQ(MonitorCount(&m_s.mon), 0);
}

TEST_P(MonitorServer, ConnectGivesOneAcceptReport)
{
    sockaddr_in a;
    int l = Listener(&a);
    ASSERT_EQ(MonitorAddListen(&m_s.mon, l), 1);
    int c = Connect(a);
    ASSERT_TRUE(WaitFor([&] { return !g_reports.empty(); }));

    // Barrier: a datagram on a second socket is reported after anything else
    // the connect could have produced.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in ua{};
    ua.sin_family = AF_INET;
    ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(u, (sockaddr *)&ua, sizeof ua), 0);
    socklen_t n = sizeof ua;
    getsockname(u, (sockaddr *)&ua, &n);
    ASSERT_EQ(MonitorAdd(&m_s.mon, u, MONITOR_READ), 1);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(sendto(s, "x", 1, 0, (sockaddr *)&ua, sizeof ua), 1);
    ASSERT_TRUE(WaitFor([&] {
        for (const Report &r : g_reports)
            if (r.fd == u)
                return true;
        return false;
    }));
    std::lock_guard<std::mutex> lock(g_mutex);
    int nAccepts = 0;
    for (const Report &r : g_reports) {
        if (r.fd == l) {
            EXPECT_EQ(r.nKind, MONITOR_ACCEPT);
            ++nAccepts;
        }
    }
    EXPECT_EQ(nAccepts, 1);
    EXPECT_EQ(MonitorCount(&m_s.mon), 2);
    MonitorRemove(&m_s.mon, u);
    close(u);
    close(s);
    close(c);
    // The listener stays with the monitor, which closes it.
}

// Stale generation: the callback itself records and can hold the monitor
// thread, so that an event of a closed socket is still in its batch when the
// number is reused.
std::atomic<int> g_holdFd{-1};
std::atomic<int> g_held{-1};
std::atomic<int> g_release{0};
std::atomic<int> g_holdAB{0};
int g_aAB[2];

void HoldingCallback(uintptr_t, int fd, int nKind, unsigned int uGen)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.push_back({fd, nKind, uGen, ""});
        g_cond.notify_all();
    }
    bool bHold = fd == g_holdFd || (g_holdAB && (fd == g_aAB[0] || fd == g_aAB[1]));
    if (!bHold)
        return;
    g_holdFd = -1;
    g_holdAB = 0;
    g_held = fd;
    for (int i = 0; i < 5000 && !g_release; ++i)
        usleep(1000);
    g_release = 0;
    g_held = -1;
}

bool WaitHeld()
{
    for (int i = 0; i < 5000; ++i) {
        if (g_held >= 0)
            return true;
        usleep(1000);
    }
    return false;
}

TEST(MonitorGeneration, EventOfClosedSocketNeverReachesItsSuccessor)
{
    LogSetDaemon(1);
    g_reports.clear();
    Monitor mon;
    ASSERT_EQ(MonitorCreate(&mon, HoldingCallback, 0), 1);
    int g[2], a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, g), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);

    // 1. Hold the monitor thread in the callback of a gate socket.
    g_holdFd = g[0];
    ASSERT_EQ(MonitorAdd(&mon, g[0], MONITOR_READ), 1);
    ASSERT_EQ(write(g[1], "g", 1), 1);
    ASSERT_TRUE(WaitHeld());
    // 2. Two sockets become ready meanwhile: one batch will hold both.
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    ASSERT_EQ(MonitorAdd(&mon, a[0], MONITOR_READ), 1);
    ASSERT_EQ(MonitorAdd(&mon, b[0], MONITOR_READ), 1);
    g_aAB[0] = a[0];
    g_aAB[1] = b[0];
    g_holdAB = 1;
    g_release = 1;
    // 3. Held again on the first of the two; the other is closed and its
    // number reused by a new socket.
    for (int i = 0; i < 5000 && g_held != a[0] && g_held != b[0]; ++i)
        usleep(1000);
    int nFirst = g_held;
    ASSERT_TRUE(nFirst == a[0] || nFirst == b[0]);
    int nOther = nFirst == a[0] ? b[0] : a[0];
    unsigned int uOldGen = mon.pGen[nOther];
    int n[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, n), 0);
    MonitorRemove(&mon, nOther);
    close(nOther);
    // The new socket takes the closed one's number.
    ASSERT_EQ(dup2(n[0], nOther), nOther);
    close(n[0]);
    ASSERT_EQ(MonitorAdd(&mon, nOther, MONITOR_READ), 1);
    unsigned int uNewGen = mon.pGen[nOther];
    EXPECT_NE(uNewGen, uOldGen);
    EXPECT_EQ(MonitorCheck(&mon, nOther, uOldGen), 0);
    size_t nBefore;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        nBefore = g_reports.size();
    }
    g_release = 1;
    // 4. The successor's own input is the first report for that number.
    ASSERT_EQ(write(n[1], "n", 1), 1);
    ASSERT_TRUE(WaitFor([&] {
        for (size_t i = nBefore; i < g_reports.size(); ++i)
            if (g_reports[i].fd == nOther)
                return true;
        return false;
    }));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (size_t i = nBefore; i < g_reports.size(); ++i) {
            if (g_reports[i].fd == nOther) {
                EXPECT_EQ(g_reports[i].uGen, uNewGen) << "stale event delivered to the new socket";
                break;
            }
        }
    }
    EXPECT_EQ(MonitorDestroy(&mon), 1);
    EXPECT_EQ(MonitorDestroy(&mon), 1);
    for (int fd : {g[0], g[1], a[0], a[1], b[0], b[1], n[1]})
        if (fd != nOther)
            close(fd);
    close(nOther);
}

// Without a thread: a wait is ended from another thread at once, takes
// what came meanwhile, and reports nothing once the monitor is stopped.
TEST(MonitorWithoutThread, WaitEndsOnWakeAndReportsNothingAfterStop)
{
    LogSetDaemon(1);
    g_reports.clear();
    Monitor mon;
    ASSERT_EQ(MonitorCreateEx(&mon, HoldingCallback, 0, MONITOR_NO_THREAD), 1);
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ASSERT_EQ(MonitorAdd(&mon, p[0], MONITOR_READ), 1);
    EXPECT_EQ(MonitorWait(&mon, 0), 0);

    // A wait of a minute, ended by a wake from another thread.
    std::thread waker([&mon] { MonitorWake(&mon); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MonitorWait(&mon, 60000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    waker.join();
    EXPECT_EQ(MonitorWait(&mon, 0), 0) << "the wake is taken once";

    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(MonitorWait(&mon, 5000), 1);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].fd, p[0]);
    EXPECT_EQ(g_reports[0].nKind, MONITOR_READ);

    EXPECT_EQ(MonitorStop(&mon), 1);
    ASSERT_EQ(write(p[1], "y", 1), 1);
    MonitorWake(&mon);
    EXPECT_EQ(MonitorWait(&mon, 100), 0);
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(MonitorDestroy(&mon), 1);
    close(p[0]);
    close(p[1]);
}

TEST(MonitorGeneration, DestroyOfAZeroedOrHalfBuiltMonitor)
{
    Monitor mon{};
    EXPECT_EQ(MonitorDestroy(&mon), 1);  // never created: closes nothing
    EXPECT_EQ(MonitorDestroy(nullptr), 1);
}

} // namespace
