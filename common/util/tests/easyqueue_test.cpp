#include "containers/easyqueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

enum Op { PUSH, POP, PEEK, SEEK, UNPOP, DEQUEUE, PREFETCH, STATE };

struct Step {
    Op op;
    int nArg;            // SEEK position
    uintptr_t w1;        // word given (PUSH, UNPOP) or expected (POP, PEEK, SEEK, ...)
    int nWant;           // expected result (DEQUEUE/PREFETCH: compared with w1 instead)
    int nFree, nItems;   // expected afterwards
};

constexpr uintptr_t UNTOUCHED = 0xDEADBEEF;

// One capacity-3 queue walked through the edge cases: fill, refuse when full,
// wrap the indices twice, put an item back, seek at and past the end, drain.
const Step kSteps[] = {
    {STATE, 0, 0, 1, 3, 0},
    {PUSH, 0, 1, 1, 2, 1},
    {PUSH, 0, 2, 1, 1, 2},
    {PUSH, 0, 3, 1, 0, 3},
    {PUSH, 0, 4, 0, 0, 3},            // full: refused, nothing overwritten
    {POP, 0, 1, 1, 1, 2},
    {PUSH, 0, 4, 1, 0, 3},            // write index wraps to the first slot
    {POP, 0, 2, 1, 1, 2},
    {POP, 0, 3, 1, 2, 1},             // read index wraps
    {PUSH, 0, 5, 1, 1, 2},
    {PUSH, 0, 6, 1, 0, 3},
    {UNPOP, 0, 99, 1, 0, 3},          // not counted as an item or as a used slot
    {UNPOP, 0, 98, 0, 0, 3},          // only one put-back item
    {SEEK, -1, 99, 1, 0, 3},
    {SEEK, 0, 4, 1, 0, 3},            // position 0 is still the oldest ring item
    {SEEK, 2, 6, 1, 0, 3},
    {SEEK, 3, UNTOUCHED, 0, 0, 3},    // position == capacity
    {PEEK, 0, 99, 1, 0, 3},
    {PREFETCH, 0, 99, 0, 0, 3},
    {POP, 0, 99, 1, 0, 3},            // the put-back item comes out first
    {SEEK, -1, UNTOUCHED, 0, 0, 3},
    {POP, 0, 4, 1, 1, 2},
    {SEEK, 2, UNTOUCHED, 0, 1, 2},    // past the last item
    {DEQUEUE, 0, 5, 0, 2, 1},
    {PREFETCH, 0, 6, 0, 2, 1},
    {DEQUEUE, 0, 6, 0, 3, 0},
    {DEQUEUE, 0, 0, 0, 3, 0},         // empty
    {POP, 0, UNTOUCHED, 0, 3, 0},     // empty: out-words left as they were
    {PEEK, 0, UNTOUCHED, 0, 3, 0},
};

TEST(EasyQueue, EdgeCaseTable)
{
    EasyQueue *pQ = EasyQueueCreate(3);
    ASSERT_NE(pQ, nullptr);
    EXPECT_EQ(EasyQueueGetCapacity(pQ), 3);
    int nStep = 0;
    for (const Step &s : kSteps) {
        SCOPED_TRACE(testing::Message() << "step " << nStep++);
        uintptr_t a = UNTOUCHED, b = UNTOUCHED, c = UNTOUCHED;
        switch (s.op) {
        case PUSH:
            EXPECT_EQ(EasyQueuePush(pQ, s.w1, s.w1 + 100, s.w1 + 200), s.nWant);
            break;
        case UNPOP:
            EXPECT_EQ(EasyQueueUnpop(pQ, s.w1, s.w1 + 100, s.w1 + 200), s.nWant);
            break;
        case POP:
        case PEEK:
        case SEEK: {
            int r = s.op == POP ? EasyQueuePop(pQ, &a, &b, &c)
                  : s.op == PEEK ? EasyQueuePeek(pQ, &a, &b, &c)
                                 : EasyQueueSeek(pQ, s.nArg, &a, &b, &c);
            EXPECT_EQ(r, s.nWant);
            EXPECT_EQ(a, s.w1);
            if (s.nWant) {
                EXPECT_EQ(b, s.w1 + 100);
                EXPECT_EQ(c, s.w1 + 200);
            } else {
                EXPECT_EQ(b, UNTOUCHED);
                EXPECT_EQ(c, UNTOUCHED);
            }
            break;
        }
        case DEQUEUE:
            EXPECT_EQ(EasyQueueDequeue(pQ), s.w1);
            break;
        case PREFETCH:
            EXPECT_EQ(EasyQueuePrefetch(pQ), s.w1);
            break;
        case STATE:
            break;
        }
        EXPECT_EQ(EasyQueueGetFree(pQ), s.nFree);
        EXPECT_EQ(EasyQueueGetItems(pQ), s.nItems);
    }
    // Null out-pointers are allowed.
    ASSERT_EQ(EasyQueueEnqueue(pQ, 7), 1);
    EXPECT_EQ(EasyQueuePeek(pQ, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EasyQueuePop(pQ, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EasyQueueGetItems(pQ), 0);
    EasyQueueRelease(pQ);
}

TEST(EasyQueue, CreateRefusesCapacityBelowOneAndNullHandleIsHarmless)
{
    EXPECT_EQ(EasyQueueCreate(0), nullptr);
    EXPECT_EQ(EasyQueueCreate(-5), nullptr);
    EXPECT_EQ(EasyQueueGetCapacity(nullptr), 0);
    EXPECT_EQ(EasyQueueGetFree(nullptr), 0);
    EXPECT_EQ(EasyQueueGetItems(nullptr), 0);
    EXPECT_EQ(EasyQueueReset(nullptr), 0);
    EasyQueueRelease(nullptr);
    EasyQueueFree(nullptr, 1, 2, 3);
#ifdef NDEBUG
    EXPECT_EQ(EasyQueuePush(nullptr, 1, 2, 3), 0);
    EXPECT_EQ(EasyQueuePop(nullptr, nullptr, nullptr, nullptr), 0);
#else
    EXPECT_DEATH(EasyQueuePush(nullptr, 1, 2, 3), "invalid queue for push");
    EXPECT_DEATH(EasyQueuePop(nullptr, nullptr, nullptr, nullptr), "invalid queue for pop");
#endif

    EasyQueue *pQ = EasyQueueCreate(1);
    ASSERT_NE(pQ, nullptr);
    for (int i = 0; i < 5; i++) {  // the single slot is reused every round
        EXPECT_EQ(EasyQueueEnqueue(pQ, 10 + i), 1);
        EXPECT_EQ(EasyQueueEnqueue(pQ, 99), 0);
        EXPECT_EQ(EasyQueueDequeue(pQ), (uintptr_t)(10 + i));
    }
    EasyQueueRelease(pQ);
}

struct Dropped {
    uintptr_t nUser, p1, p2, p3;
};

int RecordCleaner(uintptr_t nUser, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    reinterpret_cast<std::vector<Dropped> *>(nUser)->push_back({nUser, p1, p2, p3});
    return 0;
}

TEST(EasyQueue, ResetReleaseAndFreeReachTheCleanerInOrder)
{
    std::vector<Dropped> log;
    uintptr_t nUser = reinterpret_cast<uintptr_t>(&log);
    EasyQueue *pQ = EasyQueueCreate(4);
    ASSERT_NE(pQ, nullptr);

    // Without a cleaner Reset just empties.
    EasyQueuePush(pQ, 1, 0, 0);
    EXPECT_EQ(EasyQueueReset(pQ), 1);
    EXPECT_EQ(EasyQueueGetItems(pQ), 0);

    EasyQueueSetCleaner(pQ, RecordCleaner, nUser);
    for (uintptr_t i = 1; i <= 4; i++)
        EasyQueuePush(pQ, i, i * 10, i * 100);
    uintptr_t a = 0, b = 0, c = 0;
    EasyQueuePop(pQ, &a, &b, &c);
    EasyQueuePop(pQ, &a, &b, &c);
    EasyQueuePush(pQ, 5, 50, 500);  // wraps
    EasyQueueUnpop(pQ, a, b, c);    // item 2 put back
    EXPECT_EQ(EasyQueueReset(pQ), 4);
    ASSERT_EQ(log.size(), 4u);
    const uintptr_t order[] = {2, 3, 4, 5};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(log[i].nUser, nUser);
        EXPECT_EQ(log[i].p1, order[i]);
        EXPECT_EQ(log[i].p2, order[i] * 10);
        EXPECT_EQ(log[i].p3, order[i] * 100);
    }
    EXPECT_EQ(EasyQueueGetFree(pQ), 4);
    EXPECT_EQ(EasyQueueGetItems(pQ), 0);
    EXPECT_EQ(EasyQueueSeek(pQ, -1, &a, nullptr, nullptr), 0);
    EXPECT_EQ(EasyQueueReset(pQ), 0);
    EXPECT_EQ(log.size(), 4u);

    // Free hands over an item the caller popped; Release drops what is left.
    log.clear();
    EasyQueuePush(pQ, 7, 70, 700);
    EasyQueuePush(pQ, 8, 80, 800);
    EasyQueuePop(pQ, &a, &b, &c);
    EasyQueueFree(pQ, a, b, c);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].p1, 7u);
    EasyQueueRelease(pQ);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].p1, 8u);
}

// One producer and one consumer without a lock: every item arrives once, in
// order, with its three words intact. Run under the TSan build for the ordering.
TEST(EasyQueue, OneProducerOneConsumerMillionItems)
{
    constexpr uintptr_t N = 1000000;
    EasyQueue *pQ = EasyQueueCreate(256);
    ASSERT_NE(pQ, nullptr);
    std::thread producer([pQ] {
        for (uintptr_t i = 1; i <= N;) {
            if (EasyQueueGetFree(pQ) > 0 && EasyQueuePush(pQ, i, i * 3, ~i))
                i++;
            else
                std::this_thread::yield();
        }
    });
    uintptr_t nExpect = 1, nBad = 0;
    while (nExpect <= N) {
        uintptr_t a, b, c;
        if (!EasyQueuePop(pQ, &a, &b, &c)) {
            std::this_thread::yield();
            continue;
        }
        if (a != nExpect || b != nExpect * 3 || c != ~nExpect)
            nBad++;
        int nItems = EasyQueueGetItems(pQ);
        if (nItems < 0 || nItems > 256)
            nBad++;
        nExpect++;
    }
    producer.join();
    EXPECT_EQ(nBad, 0u);
    EXPECT_EQ(nExpect, N + 1);
    EXPECT_EQ(EasyQueueGetItems(pQ), 0);
    EXPECT_EQ(EasyQueueGetFree(pQ), 256);
    EasyQueueRelease(pQ);
}

}  // namespace
