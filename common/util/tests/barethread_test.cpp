/*
 * Checks that create_thrd runs a function with its argument and refuses a null one, and that the
 * sync reference point follows the time zone. The worker hands its value back through a mutex and
 * condition variable, while the zone cases report through the exit codes of forked children.
 */
#include "sys/barethread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <mutex>

namespace {

struct Handoff {
    std::mutex mtx;
    std::condition_variable cv;
    int nValue = 0;
};

void *SetValue(void *pArg)
{
    pthread_detach(pthread_self()); // nobody joins it
    Handoff *p = static_cast<Handoff *>(pArg);
    std::lock_guard<std::mutex> lock(p->mtx);
    p->nValue = 42;
    // Notifying with the lock still held keeps the waiter from returning, and h from going out of
    // scope, before this call is done.
    p->cv.notify_all();
    return nullptr;
}

TEST(Thrd, CreateRunsTheFunctionWithItsArgument)
{
    Handoff h;
    ASSERT_EQ(create_thrd(SetValue, &h), 0);
    std::unique_lock<std::mutex> lock(h.mtx);
    EXPECT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(5), [&] { return h.nValue == 42; }));
    EXPECT_EQ(create_thrd(nullptr, nullptr), -1);
}

TEST(Thrd, SyncReferencePointIsLocalMidnightOf2009_01_02)
{
    // The value is cached per process: each zone is checked in a child of its own.
    struct Case {
        const char *pszTz;
        // POSIX TZ offsets are positive west of Greenwich: JST-9 has its midnight 9 hours before
        // UTC, EST5 5 hours after.
        long long nExpected;
    } aCases[] = {
        {"UTC0", 1230854400LL},
        {"JST-9", 1230854400LL - 9 * 3600},
        {"EST5", 1230854400LL + 5 * 3600},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszTz);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TZ", c.pszTz, 1);
            tzset();
            bool bOk = (long long)get_sync_time_ref_point() == c.nExpected &&
                       get_sync_time_ref_point() == get_sync_time_ref_point();
            // _exit skips the exit handlers and unflushed output inherited from the parent.
            _exit(bOk ? 0 : 1);
        }
        int nStatus = -1;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
}

} // namespace
