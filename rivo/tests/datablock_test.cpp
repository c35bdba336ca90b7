// Data blocks (shared by reference) and the bounded out queue.
#include "rtp/datablock.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Carries no media flag, so OutQueuePurgeMedia keeps it.
DataBlock *Reply(const char *psz) { return MakeDataBlock2(psz, strlen(psz), 0); }
DataBlock *Media(const char *psz) { return MakeDataBlock(psz, strlen(psz), 1, 1, 0); }

std::vector<std::string> Texts(OutQueue *q)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; i < q->nItems; ++i) {
        // The mask replaces a modulo and needs a power of two as capacity: with 8 slots and head
        // 6, item 3 is in slot 9 & 7 = 1. An empty queue never gets here, so its null ring is not
        // touched.
        const DataBlock *b = q->pRing[(q->nHead + i) & (q->nCap - 1)].pBlock;
        v.emplace_back(reinterpret_cast<const char *>(DataBlockBytes(b)), b->nLen);
    }
    return v;
}

TEST(DataBlock, CopiesAndShares)
{
    DataBlock *b = MakeDataBlock("abc", 3, 1, 0, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->uFlags, (uint32_t)(DB_MEDIA | DB_KEY));
    EXPECT_EQ(b->nLen, 3u);
    // Works because a zero byte follows the payload, though nLen does not count it.
    EXPECT_STREQ(reinterpret_cast<const char *>(DataBlockBytes(b)), "abc");
    // Two queues hold the same packet; each releases its reference.
    OutQueue q1 = {}, q2 = {};
    // A push takes over the caller's reference instead of adding one, so two queues need a second
    // reference first. After both are freed, b must not be used.
    DataBlockAddRef(b);
    ASSERT_EQ(OutQueuePush(&q1, b), 1);
    ASSERT_EQ(OutQueuePush(&q2, b), 1);
    EXPECT_EQ(b->nRef.load(), 2);
    OutQueueFree(&q1);
    EXPECT_EQ(b->nRef.load(), 1);
    OutQueueFree(&q2);
    std::vector<char> big(DATA_BLOCK_MAX + 1, 'x');
    EXPECT_EQ(MakeDataBlock2(big.data(), big.size(), 0), nullptr);
    DataBlock *pMax = MakeDataBlock2(big.data(), DATA_BLOCK_MAX, 0);
    ASSERT_NE(pMax, nullptr);
    DataBlockRelease(pMax);
    DataBlockRelease(nullptr);
}

TEST(OutQueue, InsertAfterAndPartlySentFront)
{
    OutQueue q = {};
    ASSERT_EQ(OutQueuePush(&q, Reply("r1")), 1);
    // The queue owns this block now; the pointer stays usable as a position while the block is
    // queued.
    DataBlock *pLast = Media("m1");
    ASSERT_EQ(OutQueuePush(&q, pLast), 1);
    ASSERT_EQ(OutQueuePush(&q, Media("m2")), 1);
    // After a given block, before the media queued later.
    ASSERT_EQ(OutQueueInsertAfter(&q, pLast, Reply("play")), 1);
    EXPECT_EQ(Texts(&q), (std::vector<std::string>{"r1", "m1", "play", "m2"}));
    // First without a block, but never ahead of one partly on the wire.
    ASSERT_EQ(OutQueueInsertAfter(&q, nullptr, Reply("a")), 1);
    EXPECT_EQ(Texts(&q).front(), "a");
    // Marks the front as partly sent, so the next insert without a block lands second.
    OutQueueFront(&q)->nSent = 1;
    ASSERT_EQ(OutQueueInsertAfter(&q, nullptr, Reply("b")), 1);
    EXPECT_EQ(Texts(&q), (std::vector<std::string>{"a", "b", "r1", "m1", "play", "m2"}));
    EXPECT_STREQ(reinterpret_cast<const char *>(DataBlockBytes(OutQueueLast(&q))), "m2");
    OutQueueFree(&q);
    EXPECT_EQ(q.nItems, 0u);
    EXPECT_EQ(OutQueueFront(&q), nullptr);
}

TEST(OutQueue, CrowdedPurgeKeepsRepliesAndTheBlockOnTheWire)
{
    struct Case {
        const char *pszName;
        bool bFrontSent;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"front untouched", false, {"r1", "r2"}},
        {"front partly sent", true, {"m0", "r1", "r2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszName);
        OutQueue q = {};
        OutQueuePush(&q, Media("m0"));
        OutQueuePush(&q, Reply("r1"));
        OutQueuePush(&q, Media("m1"));
        OutQueuePush(&q, Media("m2"));
        OutQueuePush(&q, Reply("r2"));
        if (c.bFrontSent)
            OutQueueFront(&q)->nSent = 1;
        // Media goes, except a front block of which some bytes were already sent: that packet has
        // to be finished.
        OutQueuePurgeMedia(&q);
        EXPECT_EQ(Texts(&q), c.expect);
        OutQueueFree(&q);
    }
}

TEST(OutQueue, BoundedAndWrapping)
{
    OutQueue q = {};
    DataBlock *b = Media("p");
    uint32_t n = 0;
    for (; n < OUTQ_MAX_ITEMS + 10; ++n) {
        DataBlockAddRef(b);
        // A refused push leaves the reference with the caller, who must release it. The loop's
        // spare 10 rounds end it even if the limit fails.
        if (!OutQueuePush(&q, b)) {
            DataBlockRelease(b);
            break;
        }
    }
    EXPECT_EQ(n, (uint32_t)OUTQ_MAX_ITEMS);
    EXPECT_EQ(q.nItems, (uint32_t)OUTQ_MAX_ITEMS);
    // Pop and push around the ring's end: order is kept.
    for (int i = 0; i < 100; ++i)
        OutQueuePop(&q);
    // The pops made room for exactly these 100 blocks, so the queue is full again and w0 is the
    // 100th from the end.
    for (int i = 0; i < 100; ++i) {
        std::string s = "w" + std::to_string(i);
        ASSERT_EQ(OutQueuePush(&q, MakeDataBlock2(s.data(), s.size(), 0)), 1);
    }
    std::vector<std::string> t = Texts(&q);
    EXPECT_EQ(t[t.size() - 100], "w0");
    EXPECT_EQ(t.back(), "w99");
    OutQueueFree(&q);
    // The pops and the free gave back the queue's references, leaving the creator's own.
    EXPECT_EQ(b->nRef.load(), 1);
    DataBlockRelease(b);
}

} // namespace
