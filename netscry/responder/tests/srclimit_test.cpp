// Sender budgets: a noisy sender runs dry, the others keep theirs, and a
// flood from many addresses evicts the stalest sender only.
#include <gtest/gtest.h>

#include "srclimit.h"

TEST(SrcLimit, SenderSpendsItsBudgetOthersKeepTheirs)
{
    SrcLimit *pL = SrcLimitCreate(8, 4, 2000);
    ASSERT_NE(nullptr, pL);
    const uint32_t uNoisy = 0x4202000A, uOwner = 0x6402000A;
    int nTaken = 0;
    for (int i = 0; i < 1000; i++)
        nTaken += SrcLimitTake(pL, uNoisy, 1000);
    EXPECT_EQ(4, nTaken);
    EXPECT_EQ(996u, SrcLimitDropped(pL));
    EXPECT_EQ(0u, SrcLimitDropped(pL));
    EXPECT_EQ(1, SrcLimitTake(pL, uOwner, 1000));
    // 2 per second come back, never more than the budget.
    EXPECT_EQ(0, SrcLimitTake(pL, uNoisy, 1400));
    EXPECT_EQ(1, SrcLimitTake(pL, uNoisy, 1500));
    EXPECT_EQ(0, SrcLimitTake(pL, uNoisy, 1500));
    nTaken = 0;
    for (int i = 0; i < 10; i++)
        nTaken += SrcLimitTake(pL, uNoisy, 60000);
    EXPECT_EQ(4, nTaken);
    SrcLimitRelease(pL);
}

TEST(SrcLimit, ClockWrapAndManySendersStayBounded)
{
    SrcLimit *pL = SrcLimitCreate(4, 1, 1000);
    ASSERT_NE(nullptr, pL);
    EXPECT_EQ(1, SrcLimitTake(pL, 1, 0xFFFFFF00u));
    EXPECT_EQ(0, SrcLimitTake(pL, 1, 0xFFFFFF10u));
    EXPECT_EQ(1, SrcLimitTake(pL, 1, 0x00000300u)); // 1 s later, across the wrap
    // Four others fill the table; sender 1, heard from longest ago, goes.
    for (uint32_t a = 2; a <= 5; a++)
        EXPECT_EQ(1, SrcLimitTake(pL, a, 0x400u + a));
    EXPECT_EQ(0, SrcLimitTake(pL, 5, 0x500u));
    EXPECT_EQ(1, SrcLimitTake(pL, 1, 0x500u)); // a new slot, a full budget
    SrcLimitRelease(pL);
    EXPECT_EQ(nullptr, SrcLimitCreate(0, 1, 1000));
    EXPECT_EQ(nullptr, SrcLimitCreate(1, 0, 1000));
}
