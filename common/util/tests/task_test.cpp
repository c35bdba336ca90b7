#include "sys/task.h"
#include "sys/thread.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Injected clock: only the test moves it.
std::atomic<unsigned int> g_tick{0};
unsigned int FakeTick(void) { return g_tick.load(); }

// What the task functions saw, in order.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<std::string> g_runs;
struct RunArgs {
    int nRemain;
    unsigned int uNow, uDue;
};
std::vector<RunArgs> g_args;

void Record(const std::string &s, int nRemain = 0, unsigned int uNow = 0, unsigned int uDue = 0)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runs.push_back(s);
    g_args.push_back({nRemain, uNow, uDue});
    g_cond.notify_all();
}

bool WaitFor(const std::function<bool()> &pred, int nMs = 5000)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, std::chrono::milliseconds(nMs), pred);
}

bool WaitRuns(size_t n)
{
    return WaitFor([n] { return g_runs.size() >= n; });
}

std::vector<std::string> Runs()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_runs;
}

void ResetRecord()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runs.clear();
    g_args.clear();
}

// Task data word: a name; the task records it and ends.
int RecordOnce(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue)
{
    Record(reinterpret_cast<const char *>(pTask->uData), nRemain, uNow, uDue);
    return -1;
}

// Holds the scheduler thread until released, so a whole batch can be queued.
std::atomic<int> g_gateEntered{0}, g_gateOpen{0};
int Gate(Task *, int, unsigned int, unsigned int)
{
    g_gateEntered = 1;
    for (int i = 0; i < 5000 && !g_gateOpen; ++i)
        usleep(1000);
    return -1;
}

class Sched : public ::testing::Test {
protected:
    TaskScheduler m_s;
    void SetUp() override
    {
        ResetRecord();
        g_tick = 1000;
        ASSERT_EQ(SchedulerCreateEx(&m_s, FakeTick, SCHEDULER_KEEP_PRIORITY), 1);
    }
    void TearDown() override { EXPECT_EQ(SchedulerDestroy(&m_s), 1); }

    void CloseGate()
    {
        g_gateEntered = 0;
        g_gateOpen = 0;
        TaskSchedule(&m_s, Gate, 0, 0, 0);
        for (int i = 0; i < 5000 && !g_gateEntered; ++i)
            usleep(1000);
        ASSERT_EQ(g_gateEntered.load(), 1);
    }
    void OpenGate()
    {
        g_gateOpen = 1;
        SchedulerWakeup(&m_s);
    }
    void Advance(unsigned int uTo)
    {
        g_tick = uTo;
        SchedulerWakeup(&m_s);
    }
    // Runs a delay-0 marker task and waits for it: every task due before it
    // has had its chance to run by then.
    void Barrier(const char *pszName)
    {
        size_t n = Runs().size();
        TaskSchedule(&m_s, RecordOnce, 0, reinterpret_cast<uintptr_t>(pszName), 0);
        ASSERT_TRUE(WaitFor([&] {
            for (size_t i = n; i < g_runs.size(); ++i)
                if (g_runs[i] == pszName)
                    return true;
            return false;
        }));
    }
    // Waits until no run is in progress and n tasks are queued: the clock
    // must not move while a run still reads it.
    bool WaitQueued(int n)
    {
        for (int i = 0; i < 5000; ++i) {
            pthread_mutex_lock(&m_s.mutex);
            bool b = !m_s.pRunning && ListCount(&m_s.list) == n;
            pthread_mutex_unlock(&m_s.mutex);
            if (b)
                return true;
            usleep(1000);
        }
        return false;
    }
    bool WaitIdle()
    {
        for (int i = 0; i < 5000; ++i) {
            if (SchedulerTaskCount(&m_s) == 0)
                return true;
            usleep(1000);
        }
        return false;
    }
};

TEST_F(Sched, OrderingTable)
{
    struct Step {
        unsigned int uAt;    // clock when scheduled
        unsigned int uDelay;
        const char *pszName;
    };
    struct Case {
        const char *pszWhat;
        unsigned int uBase;
        std::vector<Step> steps;
        unsigned int uRunAt;  // clock when the batch is let go
        std::vector<std::string> order;
    } cases[] = {
        {"delay 0 runs first come first served", 1000, {{1000, 0, "a"}, {1000, 0, "b"}, {1000, 0, "c"}}, 1000, {"a", "b", "c"}},
        {"equal due times from other delays keep their order", 1000,
         {{1000, 10, "a"}, {1005, 5, "b"}, {1010, 0, "c"}}, 1010, {"a", "b", "c"}},
        {"delay 0 does not overtake an earlier task due now", 1000,
         {{1000, 5, "late"}, {1005, 0, "now"}}, 1005, {"late", "now"}},
        {"earlier due first", 1000, {{1000, 100, "a"}, {1000, 50, "b"}, {1000, 0, "c"}}, 1200, {"c", "b", "a"}},
        {"due times across the 2^32 wrap", 0xFFFFFFF0u,
         {{0xFFFFFFF0u, 0x20, "after"}, {0xFFFFFFF0u, 5, "before"}, {0xFFFFFFF0u, 0x10, "at0"}},
         0x100, {"before", "at0", "after"}},
        {"due within 10 ms runs now", 1000, {{1000, 8, "soon"}, {1000, 0, "now"}}, 1000, {"now", "soon"}},
    };
    for (const Case &c : cases) {
        ResetRecord();
        g_tick = c.uBase;
        CloseGate();
        for (const Step &st : c.steps) {
            g_tick = st.uAt;
            TaskSchedule(&m_s, RecordOnce, st.uDelay, reinterpret_cast<uintptr_t>(st.pszName), 0);
        }
        g_tick = c.uRunAt;
        OpenGate();
        ASSERT_TRUE(WaitRuns(c.order.size())) << c.pszWhat;
        EXPECT_EQ(Runs(), c.order) << c.pszWhat;
        ASSERT_TRUE(WaitIdle()) << c.pszWhat;
    }
}

TEST_F(Sched, DueIn11MsWaits)
{
    TaskSchedule(&m_s, RecordOnce, 11, reinterpret_cast<uintptr_t>("later"), 0);
    Barrier("mark");
    EXPECT_EQ(Runs(), std::vector<std::string>{"mark"});
    Advance(1001);
    ASSERT_TRUE(WaitRuns(2));
    EXPECT_EQ(Runs()[1], "later");
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_args[1].nRemain, 10);
    EXPECT_EQ(g_args[1].uDue, 1011u);
}

// Re-arm: data word = number of runs left; the clock moves 40 ms during the
// second run, so the third is due r + 40/4 ms after that run.
std::atomic<int> g_runsOfRearm{0};
int Rearm(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue)
{
    int n = ++g_runsOfRearm;
    Record("rearm" + std::to_string(n), nRemain, uNow, uDue);
    (void)pTask;
    if (n == 1)
        return 50;
    if (n == 2) {
        g_tick += 40;
        return 20;
    }
    if (n == 3)
        return 0;
    return -1;
}

TEST_F(Sched, RearmByResult)
{
    g_runsOfRearm = 0;
    TaskSchedule(&m_s, Rearm, 0, 0, 0);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitQueued(1));
    // Next due 1050; a re-armed task does not run early.
    Advance(1049);
    Barrier("m1");
    EXPECT_EQ(g_runsOfRearm.load(), 1);
    Advance(1050);
    ASSERT_TRUE(WaitFor([] { return g_runsOfRearm >= 2; }));
    ASSERT_TRUE(WaitQueued(1));
    // The run ended at 1090 after 40 ms: due 1090 + 20 + 10.
    Advance(1119);
    Barrier("m2");
    EXPECT_EQ(g_runsOfRearm.load(), 2);
    Advance(1120);
    ASSERT_TRUE(WaitFor([] { return g_runsOfRearm >= 3; }));
    ASSERT_TRUE(WaitQueued(1));
    // Result 0: again, but not within the same millisecond.
    Barrier("m3");
    EXPECT_EQ(g_runsOfRearm.load(), 3);
    Advance(1121);
    ASSERT_TRUE(WaitFor([] { return g_runsOfRearm >= 4; }));
    ASSERT_TRUE(WaitIdle());
    std::vector<std::string> want = {"rearm1", "m1", "rearm2", "m2", "rearm3", "m3", "rearm4"};
    EXPECT_EQ(Runs(), want);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_args[2].uNow, 1050u);
    EXPECT_EQ(g_args[2].uDue, 1050u);
    EXPECT_EQ(g_args[4].uDue, 1120u);
}

// Cancels itself, then asks to run again: it must not.
int CancelSelf(Task *pTask, int, unsigned int, unsigned int)
{
    Record("self");
    TaskCancel(pTask);
    return 5;
}

Task *g_pVictim;
int CancelOther(Task *, int, unsigned int, unsigned int)
{
    Record("killer");
    TaskCancel(g_pVictim);
    return -1;
}

TEST_F(Sched, CancelFromInsideCallbacks)
{
    TaskSchedule(&m_s, CancelSelf, 0, 0, 0);
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitQueued(0));
    Advance(2000);
    Barrier("m1");

    CloseGate();
    TaskSchedule(&m_s, CancelOther, 0, 0, 0);
    g_pVictim = TaskSchedule(&m_s, RecordOnce, 0, reinterpret_cast<uintptr_t>("victim"), 0);
    OpenGate();
    Barrier("m2");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Runs(), (std::vector<std::string>{"self", "m1", "killer", "m2"}));
}

std::atomic<int> g_blockEntered{0};
std::atomic<int> g_cancelReturned{0};
int g_returnedSeenInside = -1;
TaskScheduler *g_pSched;
int BlockUntilCancelled(Task *pTask, int, unsigned int, unsigned int)
{
    g_blockEntered = 1;
    for (int i = 0; i < 5000; ++i) {
        pthread_mutex_lock(&g_pSched->mutex);
        int nState = pTask->nState;
        pthread_mutex_unlock(&g_pSched->mutex);
        if (nState & TASK_CANCELLED)
            break;
        usleep(1000);
    }
    usleep(20000);  // give a wrong TaskCancel time to return early
    g_returnedSeenInside = g_cancelReturned.load();
    Record("blocked");
    return 10;
}

TEST_F(Sched, CancelFromAnotherThread)
{
    // Queued: removed at once.
    Task *p = TaskSchedule(&m_s, RecordOnce, 1000, reinterpret_cast<uintptr_t>("never"), 0);
    EXPECT_EQ(SchedulerTaskCount(&m_s), 1);
    TaskCancel(p);
    EXPECT_EQ(SchedulerTaskCount(&m_s), 0);

    // Running: TaskCancel returns only after the run, and the task ends
    // although it asked to run again.
    g_pSched = &m_s;
    g_blockEntered = 0;
    g_cancelReturned = 0;
    p = TaskSchedule(&m_s, BlockUntilCancelled, 0, 0, 0);
    for (int i = 0; i < 5000 && !g_blockEntered; ++i)
        usleep(1000);
    ASSERT_EQ(g_blockEntered.load(), 1);
    std::thread t([p] {
        TaskCancel(p);
        g_cancelReturned = 1;
    });
    t.join();
    EXPECT_EQ(g_returnedSeenInside, 0);
    Advance(5000);
    Barrier("mark");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Runs(), (std::vector<std::string>{"blocked", "mark"}));
}

struct Owner {
    int nValue;
    Task task;
};

int EmbeddedRun(Task *pTask, int, unsigned int, unsigned int)
{
    Owner *o = reinterpret_cast<Owner *>(pTask->uData);
    Record(o->nValue == 7 && &o->task == pTask && pTask->node.uData == 99 ? "embedded" : "wrong");
    return -1;
}

TEST_F(Sched, EmbeddedTasksAndDestroyWithQueuedTasks)
{
    SchedulerUseEmbeddedTasks(&m_s, offsetof(Owner, task));
    Owner o{};
    o.nValue = 7;
    EXPECT_EQ(TaskSchedule(&m_s, EmbeddedRun, 0, reinterpret_cast<uintptr_t>(&o), 99), &o.task);
    ASSERT_TRUE(WaitRuns(1));
    EXPECT_EQ(Runs()[0], "embedded");
    ASSERT_TRUE(WaitIdle());
    // The same item can carry its task again once the first has ended.
    EXPECT_EQ(TaskSchedule(&m_s, EmbeddedRun, 0, reinterpret_cast<uintptr_t>(&o), 99), &o.task);
    ASSERT_TRUE(WaitRuns(2));
    ASSERT_TRUE(WaitIdle());

    // Heap tasks still queued at destroy are freed (the leak checker watches).
    TaskScheduler s2;
    ASSERT_EQ(SchedulerCreateEx(&s2, FakeTick, SCHEDULER_KEEP_PRIORITY), 1);
    for (int i = 0; i < 10; ++i)
        TaskSchedule(&s2, RecordOnce, 100000, reinterpret_cast<uintptr_t>("never"), 0);
    EXPECT_EQ(SchedulerTaskCount(&s2), 10);
    EXPECT_EQ(SchedulerDestroy(&s2), 1);
    EXPECT_EQ(SchedulerDestroy(nullptr), 1);
}

long ThreadCpuTicks(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

// A wait of the owner's (an event loop stand-in): polls an eventfd that the
// wake writes, recording what it was asked for and whether a wake ended it.
int g_nWaitFd = -1;
std::atomic<int> g_nWoken{0};
std::vector<int> g_waits; // nMs of each wait, under g_mutex

void OwnWait(uintptr_t, int nMs)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_waits.push_back(nMs);
        if (nMs == 0)
            g_runs.push_back("look");
        g_cond.notify_all();
    }
    struct pollfd p = {g_nWaitFd, POLLIN, 0};
    if (poll(&p, 1, nMs) == 1) {
        uint64_t u;
        if (read(g_nWaitFd, &u, sizeof u) == (ssize_t)sizeof u)
            g_nWoken++;
    }
}

void OwnWake(uintptr_t)
{
    uint64_t u = 1;
    EXPECT_EQ(write(g_nWaitFd, &u, sizeof u), (ssize_t)sizeof u);
}

bool WaitedFor(int nMs)
{
    return WaitFor([nMs] {
        for (int n : g_waits)
            if (n == nMs)
                return true;
        return false;
    });
}

// Each run takes 4 ms of the injected clock.
int FourMs(Task *pTask, int, unsigned int, unsigned int)
{
    g_tick += 4;
    Record(reinterpret_cast<const char *>(pTask->uData));
    return -1;
}

class OwnWaitSched : public Sched {
protected:
    void SetUp() override
    {
        Sched::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_waits.clear();
        }
        g_nWoken = 0;
        g_nWaitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(g_nWaitFd, 0);
        SchedulerSetWait(&m_s, OwnWait, OwnWake, 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(SchedulerDestroy(&m_s), 1); // wakes the wait: the eventfd is still there
        close(g_nWaitFd);
        g_nWaitFd = -1;
    }
};

TEST_F(OwnWaitSched, IdleTimeIsSpentInTheWaitThatAnotherThreadEnds)
{
    // Nothing queued: the longest wait; a task from here ends it at once.
    ASSERT_TRUE(WaitedFor(1000));
    TaskSchedule(&m_s, RecordOnce, 0, reinterpret_cast<uintptr_t>("a"), 0);
    ASSERT_TRUE(WaitRuns(1));
    EXPECT_GE(g_nWoken.load(), 1) << "the task waited for the wait's time-out";
    // A task due in 50 ms: the wait lasts until it may run (10 ms early).
    TaskSchedule(&m_s, RecordOnce, 50, reinterpret_cast<uintptr_t>("b"), 0);
    ASSERT_TRUE(WaitedFor(40));
    Advance(1040);
    ASSERT_TRUE(WaitRuns(2));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(OwnWaitSched, TasksDueBackToBackLetTheWaitLookEveryTenMs)
{
    CloseGate();
    static const char *s_apNames[12] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"};
    for (const char *psz : s_apNames)
        TaskSchedule(&m_s, FourMs, 0, reinterpret_cast<uintptr_t>(psz), 0);
    OpenGate();
    ASSERT_TRUE(WaitFor([] {
        int n = 0;
        for (const std::string &r : g_runs)
            n += r[0] == 't';
        return n == 12;
    }));
    // At most three 4 ms runs between two looks.
    int nInRow = 0, nMost = 0, nLooks = 0;
    for (const std::string &r : Runs()) {
        if (r == "look") {
            nLooks++;
            nInRow = 0;
        } else {
            nMost = std::max(nMost, ++nInRow);
        }
    }
    EXPECT_LE(nMost, 3);
    EXPECT_GE(nLooks, 3);
}

std::atomic<pid_t> g_schedTid{0};
int NoteTid(Task *, int, unsigned int, unsigned int)
{
    g_schedTid = (pid_t)syscall(SYS_gettid);
    Record("tid");
    return -1;
}

TEST(SchedReal, RunsOnTheRealClockAndSleepsWhenIdle)
{
    ResetRecord();
    TaskScheduler s;
    ASSERT_EQ(SchedulerCreate(&s), 1);
    TaskSchedule(&s, NoteTid, 20, 0, 0);
    ASSERT_TRUE(WaitRuns(1));
    // A task far ahead and nothing else: the thread must sleep, not poll.
    TaskSchedule(&s, RecordOnce, 60000, reinterpret_cast<uintptr_t>("far"), 0);
    long t0 = ThreadCpuTicks(g_schedTid);
    usleep(500000);
    long t1 = ThreadCpuTicks(g_schedTid);
    ASSERT_GE(t0, 0);
    EXPECT_LE(t1 - t0, 5) << "scheduler thread used CPU while idle";
    EXPECT_EQ(SchedulerDestroy(&s), 1);
}

// Thread wrapper.
void PauseLong(ThreadRecord *p)
{
    int *pnWoke = reinterpret_cast<int *>(p->uArg);
    ThreadPause(p, 60000);
    __atomic_store_n(pnWoke, 1, __ATOMIC_RELEASE);
    while (!ThreadIsExiting(p))
        ThreadPause(p, 60000);
}

TEST(Thread, CreatePauseWakeupExit)
{
    ThreadRecord t;
    int nWoke = 0;
    ASSERT_EQ(ThreadCreate(&t, PauseLong, reinterpret_cast<uintptr_t>(&nWoke)), 1);
    EXPECT_TRUE(__atomic_load_n(&t.uFlags, __ATOMIC_ACQUIRE) & THREAD_STARTED);
    EXPECT_EQ(t.uArg, reinterpret_cast<uintptr_t>(&nWoke));
    // Wake-up ends the first pause.
    for (int i = 0; i < 5000 && __atomic_load_n(&t.uPause, __ATOMIC_ACQUIRE) == 0; ++i)
        usleep(1000);
    ThreadWakeup(&t);
    for (int i = 0; i < 5000 && !__atomic_load_n(&nWoke, __ATOMIC_ACQUIRE); ++i)
        usleep(1000);
    EXPECT_EQ(__atomic_load_n(&nWoke, __ATOMIC_ACQUIRE), 1);
    // Exit ends the second: the bounded join (5 s) succeeds long before 60 s.
    EXPECT_EQ(ThreadCancel(&t), 1);
    EXPECT_EQ(t.nCreated, 0);
    // A pause after exit returns at once.
    ThreadPause(&t, 60000);
    EXPECT_EQ(ThreadCancel(&t), 1);
}

void Stubborn(ThreadRecord *p)
{
    int *pnGo = reinterpret_cast<int *>(p->uArg);
    while (!__atomic_load_n(pnGo, __ATOMIC_ACQUIRE))
        usleep(1000);
}

TEST(Thread, BoundedJoinReportsAThreadThatDoesNotStop)
{
    ThreadRecord t;
    int nGo = 0;
    ASSERT_EQ(ThreadCreate(&t, Stubborn, reinterpret_cast<uintptr_t>(&nGo)), 1);
    ThreadExit(&t);
    EXPECT_EQ(ThreadJoin(&t, 50), 0);
    EXPECT_EQ(t.nCreated, 1);
    __atomic_store_n(&nGo, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(ThreadJoin(&t, 5000), 1);
}

} // namespace
