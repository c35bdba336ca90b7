#include "base/pool.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

TEST(Pool, SetPicksSmallestFittingPool)
{
    PoolSet set;
    ASSERT_EQ(PoolSetCreate(&set), 1);
    struct {
        size_t nAsk;
        size_t nGot; // 0: refused
    } cases[] = {{0, 16},          {1, 16},          {16, 16},         {17, 48},        {496, 496},
                 {497, 1008},      {65520, 65520},   {65521, 131056},  {8388592, 8388592},
                 {8388593, 16777200}, {16777199, 16777200}, {16777200, 0}, {(size_t)-1, 0}};
    for (auto &c : cases) {
        void *p = PoolSetAlloc(&set, c.nAsk);
        ASSERT_EQ(p != nullptr, c.nGot != 0) << c.nAsk;
        if (!p)
            continue;
        EXPECT_EQ(PoolBufSize(p), c.nGot) << c.nAsk;
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        memset(p, 0xa5, PoolBufSize(p)); // the whole buffer is usable
        PoolFree(p);
    }
    PoolSetDestroy(&set);
}

TEST(Pool, FreedBufferIsReusedFirst)
{
    Pool pool;
    ASSERT_EQ(PoolCreate(&pool, 100), 1);
    void *a = PoolAlloc(&pool);
    void *b = PoolAlloc(&pool);
    ASSERT_TRUE(a && b && a != b);
    PoolFree(a);
    EXPECT_EQ(PoolAlloc(&pool), a);
    PoolFree(b);
    PoolFree(a);
    EXPECT_EQ(PoolAlloc(&pool), a);
    EXPECT_EQ(PoolAlloc(&pool), b);
    PoolFree(a);
    PoolFree(b);
    PoolFree(nullptr);
    PoolDestroy(&pool);
    PoolDestroy(nullptr);
    EXPECT_EQ(PoolCreate(&pool, 0), 0);
}

// A burst once freed is not kept whole: past POOL_KEEP_BYTES the buffers go
// back to the heap.
TEST(Pool, KeepsAtMostItsLimit)
{
    Pool pool;
    const size_t nLen = 2032;
    ASSERT_EQ(PoolCreate(&pool, nLen), 1);
    std::vector<void *> v;
    for (size_t i = 0; i < 3 * POOL_KEEP_BYTES / nLen; i++)
        v.push_back(PoolAlloc(&pool));
    for (void *p : v)
        PoolFree(p);
    EXPECT_EQ(POOL_KEEP_BYTES / nLen, pool.nKept);
    EXPECT_EQ(0u, pool.nOut.load());
    void *p = PoolAlloc(&pool);
    EXPECT_EQ(POOL_KEEP_BYTES / nLen - 1, pool.nKept) << "a kept one is handed out";
    PoolFree(p);
    PoolDestroy(&pool);
    // Large buffers: still a few kept.
    ASSERT_EQ(PoolCreate(&pool, 1 << 20), 1);
    EXPECT_EQ(8u, pool.nMaxKept);
    PoolDestroy(&pool);
}

// What a burst left behind goes back at the next shrink after a quiet spell:
// buffers that some allocation needed since the last shrink stay, and a few
// are always kept.
TEST(Pool, ShrinkGivesBackWhatSatIdle)
{
    Pool pool;
    const size_t nLen = 1000;
    const size_t nEach = 16 + nLen; // its header and the buffer
    ASSERT_EQ(PoolCreate(&pool, nLen), 1);
    std::vector<void *> burst;
    for (int i = 0; i < 100; i++)
        burst.push_back(PoolAlloc(&pool));
    for (void *p : burst)
        PoolFree(p);
    ASSERT_EQ(pool.nKept, 100u);
    // The burst needed them all since the start: nothing sat idle yet.
    EXPECT_EQ(PoolShrink(&pool), 0u);
    EXPECT_EQ(pool.nKept, 100u);
    // A steady stream takes and gives back 10 at a time.
    for (int round = 0; round < 3; round++) {
        void *a[10];
        for (void *&p : a)
            p = PoolAlloc(&pool);
        for (void *p : a)
            PoolFree(p);
    }
    // 90 sat idle all along: they go, down to the few kept; the stream's stay.
    EXPECT_EQ(PoolShrink(&pool), 90u * nEach);
    EXPECT_EQ(pool.nKept, 10u);
    EXPECT_EQ(PoolShrink(&pool), (10u - POOL_SHRINK_KEEP) * nEach);
    EXPECT_EQ(pool.nKept, (size_t)POOL_SHRINK_KEEP);
    EXPECT_EQ(PoolShrink(&pool), 0u);
    void *p = PoolAlloc(&pool); // the kept ones still serve
    ASSERT_TRUE(p);
    PoolFree(p);
    EXPECT_EQ(PoolShrink(nullptr), 0u);
    PoolDestroy(&pool);

    PoolSet set;
    ASSERT_EQ(PoolSetCreate(&set), 1);
    std::vector<void *> mixed;
    for (int i = 0; i < 40; i++)
        mixed.push_back(PoolSetAlloc(&set, i % 2 ? 100 : 3000));
    for (void *q : mixed)
        PoolFree(q);
    EXPECT_EQ(PoolSetShrink(&set), 0u);
    EXPECT_EQ(PoolSetShrink(&set), (20u - POOL_SHRINK_KEEP) * (16 + 112) + (20u - POOL_SHRINK_KEEP) * (16 + 4080));
    PoolSetDestroy(&set);
}

TEST(Pool, ReferencesKeepTheBuffer)
{
    Pool pool;
    ASSERT_EQ(PoolCreate(&pool, 64), 1);
    void *p = PoolAlloc(&pool);
    PoolAddRef(p);
    PoolAddRef(p);
    PoolFree(p);
    PoolFree(p);
    void *q = PoolAlloc(&pool); // p still held once: a different buffer
    EXPECT_NE(q, p);
    PoolFree(p);
    EXPECT_EQ(PoolAlloc(&pool), p);
    PoolFree(p);
    PoolFree(q);
    PoolDestroy(&pool);
}

TEST(PoolDeath, DoubleFreeAndEarlyDestroyStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Pool pool;
            PoolCreate(&pool, 32);
            void *p = PoolAlloc(&pool);
            PoolFree(p);
            PoolFree(p);
        },
        "p->pList");
    EXPECT_DEATH(
        {
            Pool pool;
            PoolCreate(&pool, 32);
            PoolAlloc(&pool);
            PoolDestroy(&pool);
        },
        "buffers in use");
}

// A producer hands each packet to several viewer threads by reference; each
// viewer checks the bytes and drops its reference. Run under TSan.
TEST(PoolStress, PacketsSharedAcrossThreads)
{
    PoolSet set;
    ASSERT_EQ(PoolSetCreate(&set), 1);

    const int VIEWERS = 4, PRODUCERS = 2, PACKETS = 4000;
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::deque<void *> q;
        bool bEnd = false;
    };
    std::vector<Queue> queues(VIEWERS);
    std::atomic<int> nBad{0};
    std::atomic<int> nDone{0};

    std::vector<std::thread> viewers;
    for (int v = 0; v < VIEWERS; ++v) {
        viewers.emplace_back([&, v] {
            Queue &qu = queues[v];
            for (;;) {
                void *item;
                {
                    std::unique_lock<std::mutex> lk(qu.m);
                    qu.cv.wait(lk, [&] { return !qu.q.empty() || qu.bEnd; });
                    if (qu.q.empty())
                        return;
                    item = qu.q.front();
                    qu.q.pop_front();
                }
                unsigned char *p = static_cast<unsigned char *>(item);
                size_t n = p[0] | (size_t)p[1] << 8;
                for (size_t i = 2; i < n; ++i)
                    if (p[i] != (unsigned char)(n + i))
                        nBad++;
                PoolFree(p);
                nDone++;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < PRODUCERS; ++t) {
        producers.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            for (int i = 0; i < PACKETS; ++i) {
                size_t n = 2 + rng() % 2000;
                unsigned char *p = static_cast<unsigned char *>(PoolSetAlloc(&set, n));
                ASSERT_NE(p, nullptr);
                p[0] = (unsigned char)n;
                p[1] = (unsigned char)(n >> 8);
                for (size_t k = 2; k < n; ++k)
                    p[k] = (unsigned char)(n + k);
                // One reference per viewer; the producer's own is handed to the first.
                for (int v = 1; v < VIEWERS; ++v)
                    PoolAddRef(p);
                for (int v = 0; v < VIEWERS; ++v) {
                    std::lock_guard<std::mutex> lk(queues[v].m);
                    queues[v].q.push_back(p);
                    queues[v].cv.notify_one();
                }
            }
        });
    }
    for (auto &t : producers)
        t.join();
    for (auto &qu : queues) {
        std::lock_guard<std::mutex> lk(qu.m);
        qu.bEnd = true;
        qu.cv.notify_one();
    }
    for (auto &t : viewers)
        t.join();
    EXPECT_EQ(nBad.load(), 0);
    EXPECT_EQ(nDone.load(), VIEWERS * PRODUCERS * PACKETS);
    // Every buffer came back (destroy checks it).
    PoolSetDestroy(&set);
}
