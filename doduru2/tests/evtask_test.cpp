// pusher's event tasks: due order across the 2^32 wrap of the tick (injected
// clock), a task scheduling another, the rest after a burst, re-arming, and a
// destroy that gives queued tasks back unrun with their data.
#include "alarms/evtask.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the order, pauses and clean-up of a task scheduler by letting its tasks record their name
// and time in shared lists, which the test waits on and then compares. A blocker task holds the
// scheduler so that several tasks can be queued behind it before one of them runs. The lists and
// the release flag are guarded by one mutex and reset in SetUp; this tick stands in for the clock
// where a test has to control time.
std::atomic<unsigned int> g_uTick{0};
unsigned int FakeTick(void) { return g_uTick.load(); }

// What the tasks saw, in order.
std::mutex g_mtx;
// Serves two purposes: it announces a new entry in g_runs and the release of the blocker. Both
// waits test their own condition, so a wake-up meant for the other does no harm.
std::condition_variable g_cv;
std::vector<std::string> g_runs;
std::vector<std::chrono::steady_clock::time_point> g_times;
bool g_bRelease = false;
std::atomic<int> g_nFreed{0};

void Note(const std::string &s)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    g_runs.push_back(s);
    g_times.push_back(std::chrono::steady_clock::now());
    g_cv.notify_all();
}

// Returns false after 30 seconds, so a task that never runs fails the test instead of hanging it.
// More than n entries also count as reached.
bool WaitRuns(size_t n)
{
    std::unique_lock<std::mutex> lk(g_mtx);
    return g_cv.wait_for(lk, std::chrono::seconds(30), [n] { return g_runs.size() >= n; });
}

int NamedTask(Task *pTask)
{
    Note(reinterpret_cast<const char *>(EvtTaskData(pTask)));
    // A task that returns -1 is finished; returning 0, as RearmTask does twice, makes it run
    // again.
    return -1;
}

int BlockerTask(Task *)
{
    Note("blocker");
    std::unique_lock<std::mutex> lk(g_mtx);
    g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_bRelease; });
    return -1;
}

TaskScheduler *g_pSched = nullptr;
int SpawningTask(Task *)
{
    Note("parent");
    // The task carries a bare pointer as its data. String literals live for the whole program, so
    // nothing has to free them.
    EvtTaskSchedule(g_pSched, NamedTask, 0, reinterpret_cast<uintptr_t>("child"));
    return -1;
}

int g_nRearms = 0;
int RearmTask(Task *)
{
    Note("rearm");
    return ++g_nRearms < 3 ? 0 : -1;
}

void CountFree(EvtTaskProc, uintptr_t uData)
{
    free(reinterpret_cast<void *>(uData));
    g_nFreed++;
}

class EvtTaskTest : public ::testing::Test {
protected:
    TaskScheduler m_s;
    void SetUp() override
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        g_runs.clear();
        g_times.clear();
        g_bRelease = false;
        g_nFreed = 0;
        g_nRearms = 0;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        g_bRelease = true;
        g_cv.notify_all();
    }
};

TEST_F(EvtTaskTest, DueOrderHoldsAcrossTheTickWrap)
{
    g_uTick = 0xFFFFFF00u;
    ASSERT_EQ(1, EvtSchedulerCreate(&m_s, FakeTick, nullptr));
    // Scheduled first and waited for, so the scheduler is known to be busy while the next two
    // tasks are queued and the clock is moved.
    EvtTaskSchedule(&m_s, BlockerTask, 0, 0);
    ASSERT_TRUE(WaitRuns(1));
    // While the blocker runs: "late" is due after the wrap (0x54), "early"
    // before it (0xFFFFFFF5). A plain unsigned compare would run "late" first.
    g_uTick = 0xFFFFFFF0u;
    EvtTaskSchedule(&m_s, NamedTask, 100, reinterpret_cast<uintptr_t>("late"));
    g_uTick = 0xFFFFFFF5u;
    EvtTaskSchedule(&m_s, NamedTask, 0, reinterpret_cast<uintptr_t>("early"));
    // Past both due times, so when the blocker ends the two tasks are ready together and only
    // their order is in question.
    g_uTick = 0x60u;
    Release();
    ASSERT_TRUE(WaitRuns(3));
    EXPECT_EQ((std::vector<std::string>{"blocker", "early", "late"}), g_runs);
    EXPECT_EQ(1, EvtSchedulerDestroy(&m_s));
}

TEST_F(EvtTaskTest, TaskSchedulesAnotherAndRearmsRunAgain)
{
    ASSERT_EQ(1, EvtSchedulerCreate(&m_s, nullptr, nullptr));
    g_pSched = &m_s;
    EvtTaskSchedule(&m_s, SpawningTask, 0, 0);
    ASSERT_TRUE(WaitRuns(2));
    EvtTaskSchedule(&m_s, RearmTask, 0, 0);
    ASSERT_TRUE(WaitRuns(5));
    EXPECT_EQ((std::vector<std::string>{"parent", "child", "rearm", "rearm", "rearm"}), g_runs);
    EXPECT_EQ(1, EvtSchedulerDestroy(&m_s));
}

TEST_F(EvtTaskTest, TenTasksDueAtOnceRestAfterNine)
{
    ASSERT_EQ(1, EvtSchedulerCreate(&m_s, FakeTick, nullptr));
    g_uTick = 1000;
    EvtTaskSchedule(&m_s, BlockerTask, 0, 0);
    ASSERT_TRUE(WaitRuns(1));
    static const char *const names[] = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"};
    for (const char *n : names)
        EvtTaskSchedule(&m_s, NamedTask, 0, reinterpret_cast<uintptr_t>(n));
    Release();
    ASSERT_TRUE(WaitRuns(11));
    // g_runs[0] is the blocker, so t10 has index 10; likewise g_times[8] belongs to t8 and
    // g_times[9] to t9.
    EXPECT_EQ("t10", g_runs[10]);
    // The blocker and t1..t8 make the first burst of nine; t9 comes after a rest.
    EXPECT_GE(g_times[9] - g_times[8], std::chrono::milliseconds(EVTASK_REST_MS));
    EXPECT_EQ(1, EvtSchedulerDestroy(&m_s));
}

TEST_F(EvtTaskTest, DestroyGivesQueuedTasksBackUnrun)
{
    ASSERT_EQ(1, EvtSchedulerCreate(&m_s, nullptr, CountFree));
    // An hour's delay keeps the tasks queued until the destroy. Each owns a strdup() copy, which
    // CountFree releases and counts, so five frees and no runs mean that each came back once.
    for (int i = 0; i < 5; i++)
        EvtTaskSchedule(&m_s, NamedTask, 3600 * 1000, reinterpret_cast<uintptr_t>(strdup("never")));
    EXPECT_EQ(5, SchedulerTaskCount(&m_s));
    EXPECT_EQ(1, EvtSchedulerDestroy(&m_s));
    EXPECT_EQ(5, g_nFreed.load());
    EXPECT_TRUE(g_runs.empty());
}

} // namespace
