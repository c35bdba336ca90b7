/*
 * Exercises the simulated GPIO node through the DevIo calls: direction and level requests, input
 * levels from the "gpio" control file, refusals, a missing node and concurrent use. The helpers
 * Set and Read go through Line, which packs group, bit and value into one record and expects
 * success from the request. Most tests open the node, send requests and close it, then compare
 * results with the journal. The order of reads matters, because a repeated read of an unchanged
 * level is by default not journalled again.
 */
#include <thread>
#include <vector>

#include "devio_fixture.h"

namespace {

// The value goes both ways: it is sent in the record and copied back afterwards, also when the
// request fails. Errno is left for the caller to check.
int Line(int fd, unsigned long nRequest, unsigned int g, unsigned int b, unsigned int *pnValue)
{
    HiGpioLine line = {g, b, *pnValue};
    int r = DevIoIoctl(fd, nRequest, &line);
    *pnValue = line.nValue;
    return r;
}

unsigned int Read(int fd, unsigned int g, unsigned int b)
{
    // Starts from the unset marker, so a request that succeeded without filling in the record
    // would not pass for a level.
    unsigned int v = HIGPIO_VALUE_UNSET;
    EXPECT_EQ(Line(fd, HIGPIO_READ_BIT, g, b, &v), 0);
    return v;
}

void Set(int fd, unsigned long nRequest, unsigned int g, unsigned int b, unsigned int v)
{
    EXPECT_EQ(Line(fd, nRequest, g, b, &v), 0) << "request " << nRequest;
}

using GpioTest = DevIoTest;

TEST_F(GpioTest, OutputDirectionAndLevelReadBack)
{
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_ENABLE_A, nullptr), 0);
    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_ENABLE_B, nullptr), 0);

    unsigned int v = HIGPIO_VALUE_UNSET;
    ASSERT_EQ(Line(fd, HIGPIO_GET_DIR, 2, 5, &v), 0);
    EXPECT_EQ(v, HIGPIO_DIR_IN) << "lines start as inputs";

    Set(fd, HIGPIO_SET_DIR, 2, 5, HIGPIO_DIR_OUT);
    Set(fd, HIGPIO_WRITE_BIT, 2, 5, 1);
    v = HIGPIO_VALUE_UNSET;
    ASSERT_EQ(Line(fd, HIGPIO_GET_DIR, 2, 5, &v), 0);
    EXPECT_EQ(v, HIGPIO_DIR_OUT);
    EXPECT_EQ(Read(fd, 2, 5), 1u);
    // The second read of level 1 is deliberate: the journal count at the end expects one line for
    // both.
    EXPECT_EQ(Read(fd, 2, 5), 1u);
    Set(fd, HIGPIO_WRITE_BIT, 2, 5, 0);
    EXPECT_EQ(Read(fd, 2, 5), 0u);
    // Bit 4 has its own journal text, so this read does not disturb the counts for bit 5.
    EXPECT_EQ(Read(fd, 2, 4), 0u) << "the neighbour line is untouched";

    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_DISABLE_A, nullptr), 0);
    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_DISABLE_B, nullptr), 0);
    EXPECT_EQ(DevIoClose(fd), 0);

    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio open flags=0x2 -> fd " + std::to_string(fd)));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_ENABLE_A -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_SET_DIR group=2 bit=5 value=1 -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_WRITE_BIT group=2 bit=5 value=1 -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_GET_DIR group=2 bit=5 value=1 -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_DISABLE_B -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio close -> 0"));
    // A repeated read of the same level is left out; a change is journalled.
    EXPECT_EQ(JournalCount("HIGPIO_READ_BIT group=2 bit=5 value=1 -> 0"), 1u);
    EXPECT_EQ(JournalCount("HIGPIO_READ_BIT group=2 bit=5 value=0 -> 0"), 1u);
}

TEST_F(GpioTest, EveryReadJournalledOnRequest)
{
    // The mode is set before the reset so that the simulator starts afresh with it. The next
    // test's SetUp removes it again.
    setenv("DEVIO_SIM_JOURNAL", "all", 1);
    DevIoSimReset();
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    Read(fd, 0, 1);
    Read(fd, 0, 1);
    DevIoClose(fd);
    EXPECT_EQ(JournalCount("HIGPIO_READ_BIT group=0 bit=1 value=0 -> 0"), 2u);
}

TEST_F(GpioTest, InputLevelFollowsControlFile)
{
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    Set(fd, HIGPIO_SET_DIR, 0, 3, HIGPIO_DIR_IN);
    Set(fd, HIGPIO_SET_DIR, 1, 1, HIGPIO_DIR_OUT);
    Set(fd, HIGPIO_WRITE_BIT, 1, 1, 0);
    EXPECT_EQ(Read(fd, 0, 3), 0u) << "no control file: inputs read 0";

    // Each line is "group,bit level": "0,3 1" raises input 3 of group 0. The line for 1,1 names an
    // output that was written 0, so it must have no effect.
    WriteControl("gpio", "# alarm input\n0,3 1\n1,1 1\n");
    EXPECT_EQ(Read(fd, 0, 3), 1u);
    EXPECT_EQ(Read(fd, 1, 1), 0u) << "an output reads its own level";

    // Same size, written at once: the coarse file time may not change.
    WriteControl("gpio", "# alarm input\n0,3 0\n1,1 1\n");
    EXPECT_EQ(Read(fd, 0, 3), 0u);
    // A blank serves as separator as well as a comma.
    WriteControl("gpio", "0 3 1\n");
    EXPECT_EQ(Read(fd, 0, 3), 1u);

    // Lines that make no sense are skipped, the rest still counts.
    WriteControl("gpio", "0,3 7\n99,0 1\n0,8 1\nnoise\n 2 , 6\t1 # relay\n");
    // Level 7 is not accepted, so 0,3 has no valid line left and falls from 1 back to 0. The last
    // line still counts despite its blanks, tab and trailing comment.
    EXPECT_EQ(Read(fd, 0, 3), 0u);
    EXPECT_EQ(Read(fd, 2, 6), 1u);

    // Deleting the file returns inputs to 0; the last level read from it is not kept.
    unlink((m_strDir + "/gpio").c_str());
    EXPECT_EQ(Read(fd, 2, 6), 0u);
    DevIoClose(fd);
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio HIGPIO_READ_BIT group=0 bit=3 value=1 -> 0"));
}

TEST_F(GpioTest, BadRequestsRefused)
{
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        unsigned long nRequest;
        unsigned int g, b, v;
        int nErrno;
    };
    // Group and bit counts serve as indexes one past the end, direction and level are given 2
    // where 0 or 1 is valid, and the last two rows use request numbers the node does not know.
    const Case aCases[] = {
        {HIGPIO_SET_DIR, HIGPIO_GROUPS, 0, 0, EINVAL},
        {HIGPIO_READ_BIT, 0, HIGPIO_BITS, 0, EINVAL},
        {HIGPIO_SET_DIR, 0, 0, 2, EINVAL},
        {HIGPIO_WRITE_BIT, 0, 0, 2, EINVAL},
        {5, 0, 0, 0, EINVAL},
        {0x40046601UL, 0, 0, 0, EINVAL},
    };
    for (const Case &c : aCases) {
        HiGpioLine line = {c.g, c.b, c.v};
        // Cleared each time, so an error left by the previous row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(DevIoIoctl(fd, c.nRequest, &line), -1) << c.nRequest;
        EXPECT_EQ(errno, c.nErrno) << c.nRequest;
    }
    errno = 0;
    // A null record gives EFAULT, while a plain number in place of the record, below, gives
    // EINVAL.
    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_READ_BIT, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(DevIoIoctlValue(fd, HIGPIO_WRITE_BIT, 1), -1) << "a line request needs its record";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(DevIoClose(fd), 0);
    errno = 0;
    EXPECT_EQ(DevIoClose(fd), -1);
    EXPECT_EQ(errno, EBADF);
    // An unknown request is journalled by its number. The match stops at "0x" because the argument
    // is an address that differs between runs.
    EXPECT_NE(Journal().find("/dev/misc/hi_gpio ioctl 0x5 arg=0x"), std::string::npos);
    EXPECT_NE(Journal().find("HIGPIO_SET_DIR group=0 bit=0 value=2 -> -1 EINVAL"), std::string::npos);
}

TEST_F(GpioTest, AbsentNodeFailsToOpen)
{
    // The "absent" file names one node per line, with # for comments; a listed node fails to open
    // with ENOENT.
    WriteControl("absent", "# board without GPIO\n/dev/misc/hi_gpio\n");
    errno = 0;
    EXPECT_EQ(DevIoOpen("/dev/misc/hi_gpio", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(JournalHas("/dev/misc/hi_gpio open flags=0x2 -> -1 ENOENT"));
    int fd = DevIoOpen("/dev/misc/hi_rtc", O_RDWR);
    EXPECT_GE(fd, 0) << "other nodes stay";
    DevIoClose(fd);
}

// The watch, reset and work-signal threads share one descriptor.
TEST_F(GpioTest, ThreadsShareTheDevice)
{
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<std::thread> vecThreads;
    for (unsigned int t = 0; t < 4; t++) {
        // Each thread has its own bit in group 3, so it must read back exactly what it wrote. Both
        // fd and t are captured by value, since the loop goes on changing t.
        vecThreads.emplace_back([fd, t] {
            Set(fd, HIGPIO_SET_DIR, 3, t, HIGPIO_DIR_OUT);
            for (unsigned int i = 0; i < 500; i++) {
                Set(fd, HIGPIO_WRITE_BIT, 3, t, i & 1);
                EXPECT_EQ(Read(fd, 3, t), i & 1);
                // Group 4 follows the control file being rewritten meanwhile, so only the success
                // of the read is checked, not its level.
                Read(fd, 4, t);
            }
        });
    }
    for (unsigned int i = 0; i < 20; i++)
        WriteControl("gpio", i & 1 ? "4,0 1\n" : "4,0 0\n");
    // All threads must finish before the close, as they use this descriptor.
    for (auto &th : vecThreads)
        th.join();
    DevIoClose(fd);
}

} // namespace
