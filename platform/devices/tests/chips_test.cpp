/*
 * Drives the simulated video and audio chips through the same open, ioctl and close calls a
 * program would use, then checks the outcome from two sides: the register contents kept by the
 * simulator and the text of its journal. Accepted requests must leave their value in the register
 * of the chip they were sent to, and refused ones must set errno and store nothing. Requests whose
 * register is not named by a chip constant are looked up under a number derived from the request
 * itself.
 */
#include "devio_fixture.h"

namespace {

using ChipsTest = DevIoTest;

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// The starting value matches no register value expected here, so a failed lookup that leaves it
// alone fails the caller's comparison as well.
unsigned int Reg(const char *pszPath, unsigned int nReg)
{
    unsigned int v = 0xDEADBEEF;
    EXPECT_EQ(DevIoSimChipReg(pszPath, nReg, &v), 1) << pszPath << " reg 0x" << std::hex << nReg;
    return v;
}

// The brightness control of each chip kind as the image controls issue it,
// with the register it must land in.
TEST_F(ChipsTest, BrightnessWritesReachTheChipRegisters)
{
    int fdTvp = DevIoOpen("/dev/tvp5150", O_RDWR);
    int fdMt = DevIoOpen("/dev/misc/mt9d131", O_RDWR);
    int fdTw = DevIoOpen("/dev/misc/tw2815adev", O_RDWR);
    ASSERT_GE(fdTvp, 0);
    ASSERT_GE(fdMt, 0);
    ASSERT_GE(fdTw, 0);

    EXPECT_EQ(DevIoIoctlValue(fdTvp, TVP5150_SET_BRIGHTNESS, 0x80), 0);
    EXPECT_EQ(DevIoIoctlValue(fdTvp, TVP5150_SET_SATURATION, 0x7F), 0);
    // The input is checked below as the plain number 2, which pins the value of the constant as
    // well as the store.
    EXPECT_EQ(DevIoIoctlValue(fdTvp, TVP5150_SELECT_INPUT, TVP5150_INPUT_AIP1B), 0);
    EXPECT_EQ(Reg("/dev/tvp5150", TVP5150_REG_BRIGHTNESS), 0x80u);
    EXPECT_EQ(Reg("/dev/tvp5150", TVP5150_REG_SATURATION), 0x7Fu);
    EXPECT_EQ(Reg("/dev/tvp5150", TVP5150_REG_INPUT), 2u);
    EXPECT_TRUE(JournalHas("/dev/tvp5150 TVP5150_SET_BRIGHTNESS value=0x80 -> 0"));
    // An accepted request leaves two journal entries, the call with its result and the register it
    // changed; both are checked.
    EXPECT_TRUE(JournalHas("/dev/tvp5150 reg 0x9 = 0x80"));

    EXPECT_EQ(DevIoIoctlValue(fdMt, MT9D131_SET_BRIGHTNESS, 0x40), 0);
    EXPECT_EQ(Reg("/dev/misc/mt9d131", DEVIO_SIM_REQ_REG(MT9D131_SET_BRIGHTNESS)), 0x40u);
    EXPECT_TRUE(JournalHas("/dev/misc/mt9d131 MT9D131_SET_BRIGHTNESS value=0x40 -> 0"));
    // Grey, then colour: the colour-mode register keeps the last word.
    EXPECT_EQ(DevIoIoctlValue(fdMt, MT9D131_WRITE_REG, MT9D131_REG_WORD(MT9D131_REG_COLOR_MODE, 0x6440)), 0);
    // The register word packs address and data into one argument; the journal must show them apart
    // again, as 0x1A4 and 0x6440.
    EXPECT_TRUE(JournalHas("/dev/misc/mt9d131 MT9D131_WRITE_REG reg=0x1A4 data=0x6440 -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/mt9d131 reg 0x1A4 = 0x6440"));
    EXPECT_EQ(DevIoIoctlValue(fdMt, MT9D131_WRITE_REG, MT9D131_REG_WORD(MT9D131_REG_COLOR_MODE, 0x6441)), 0);
    EXPECT_EQ(Reg("/dev/misc/mt9d131", MT9D131_REG_COLOR_MODE), 0x6441u);
    // 640x480 with a fixed frame rate.
    EXPECT_EQ(DevIoIoctlValue(fdMt, MT9D131_SET_IMAGE_SIZE, 2 | MT9D131_SIZE_FIXED_RATE), 0);
    // Size index 2 and the fixed-rate flag are kept together in one word: 0x102 is 0x100 for the
    // flag plus 2.
    EXPECT_EQ(Reg("/dev/misc/mt9d131", DEVIO_SIM_REQ_REG(MT9D131_SET_IMAGE_SIZE)), 0x102u);

    // The record holds the channel first, then the value. The channel picks the register block, so
    // brightness of channel 2 must land in register 0x24, as the journal check below spells out.
    Tw2815ChnArg chn = {2, 0x33};
    EXPECT_EQ(DevIoIoctl(fdTw, TW2815_SET_BRIGHTNESS, &chn), 0);
    EXPECT_EQ(Reg("/dev/misc/tw2815adev", TW2815_REG_CHN(2) + TW2815_REG_BRIGHTNESS), 0x33u);
    EXPECT_TRUE(JournalHas("/dev/misc/tw2815adev TW2815_SET_BRIGHTNESS chn=2 value=0x33 -> 0"));
    EXPECT_TRUE(JournalHas("/dev/misc/tw2815adev reg 0x24 = 0x33"));
    unsigned int nCode = 0;
    // A return of 0 means that nothing was stored under that register. The same address was just
    // written on the a chip, so a register file shared by the two would give 1 here.
    EXPECT_EQ(DevIoSimChipReg("/dev/misc/tw2815bdev", TW2815_REG_CHN(2) + TW2815_REG_BRIGHTNESS, &nCode), 0)
        << "the b chip has a register file of its own";

    DevIoClose(fdTvp);
    DevIoClose(fdMt);
    DevIoClose(fdTw);
}

// The audio set-up of the TW2815 pair at start-up: every request accepted and
// kept on the chip it went to.
TEST_F(ChipsTest, Tw2815AudioAndModeSequence)
{
    int fdA = DevIoOpen("/dev/misc/tw2815adev", O_RDWR);
    int fdB = DevIoOpen("/dev/misc/tw2815bdev", O_RDWR);
    ASSERT_GE(fdA, 0);
    ASSERT_GE(fdB, 0);
    // These requests take a pointer even for a single number, hence the named variables.
    unsigned int nZero = 0, nEight = 8, nOne = 1;
    EXPECT_EQ(DevIoIoctl(fdA, TW2815_SET_SAMPLE_RATE, &nZero), 0);
    EXPECT_EQ(DevIoIoctl(fdA, TW2815_SET_BIT_WIDTH, &nZero), 0);
    EXPECT_EQ(DevIoIoctl(fdA, TW2815_SET_AUDIO_OUTPUT, &nEight), 0);
    EXPECT_EQ(DevIoIoctl(fdA, TW2815_SET_MIX_OUTPUT, &nOne), 0);
    // Address first, then data: 0x42 must be found in register 0x6C of the b chip.
    Tw2815RegArg reg = {0x6C, 0x42};
    EXPECT_EQ(DevIoIoctl(fdB, TW2815_WRITE_REG, &reg), 0);
    EXPECT_EQ(DevIoIoctl(fdB, TW2815_SET_CASCADE_RATE, &nZero), 0);
    EXPECT_EQ(DevIoIoctl(fdB, TW2815_SET_CASCADE_WIDTH, &nZero), 0);
    // The four calls share one request and so one register, which keeps the last channel; the
    // check below therefore expects 3.
    for (unsigned int i = 0; i < 4; i++)
        EXPECT_EQ(DevIoIoctl(fdB, TW2815_SET_RECORD_CHN, &i), 0);
    // This request carries no argument, so a null pointer is accepted, while TW2815_SET_CONTRAST
    // with null must fail with EFAULT.
    EXPECT_EQ(DevIoIoctl(fdB, TW2815_SET_CASCADE, nullptr), 0);
    // Both chips get mode 2 on channel 0 and mode 3 on channel 1. The checks below read one
    // channel from each chip, with differing values, so a mix-up of channels would show.
    for (int fd : {fdA, fdB}) {
        Tw2815ChnArg m0 = {0, 2}, m1 = {1, 3};
        EXPECT_EQ(DevIoIoctl(fd, TW2815_SET_VIDEO_MODE, &m0), 0);
        EXPECT_EQ(DevIoIoctl(fd, TW2815_SET_VIDEO_MODE, &m1), 0);
    }
    EXPECT_EQ(Reg("/dev/misc/tw2815adev", DEVIO_SIM_REQ_REG(TW2815_SET_AUDIO_OUTPUT)), 8u);
    EXPECT_EQ(Reg("/dev/misc/tw2815bdev", 0x6C), 0x42u);
    EXPECT_EQ(Reg("/dev/misc/tw2815bdev", DEVIO_SIM_REQ_REG(TW2815_SET_RECORD_CHN)), 3u);
    EXPECT_EQ(Reg("/dev/misc/tw2815bdev", TW2815_REG_CHN(1) + TW2815_REG_VIDEO_MODE), 3u);
    EXPECT_EQ(Reg("/dev/misc/tw2815adev", TW2815_REG_CHN(0) + TW2815_REG_VIDEO_MODE), 2u);
    EXPECT_TRUE(JournalHas("/dev/misc/tw2815bdev TW2815_SET_CASCADE -> 0"));
    DevIoClose(fdA);
    DevIoClose(fdB);
}

// The volume step of the codec set-up: bits 7-13 carry half the volume.
TEST_F(ChipsTest, Tlv320ControlWordKeptPerRequest)
{
    int fd = DevIoOpen("/dev/misc/tlv320aic31", O_RDWR);
    ASSERT_GE(fd, 0);
    // Volume 80 is halved to 40 (0x28) and shifted by 7, giving 0x1400, the word the journal check
    // expects.
    unsigned int w = (80u / 2) << TLV320_VALUE_SHIFT;
    EXPECT_EQ(DevIoIoctl(fd, TLV320_SET_LEFT_INPUT_GAIN, &w), 0);
    EXPECT_EQ(DevIoIoctl(fd, TLV320_SET_RIGHT_INPUT_GAIN, &w), 0);
    DevIoClose(fd);
    // Read after the close: register contents must outlive the descriptor that wrote them. The
    // right gain is checked here and the left one through the journal, so each request is covered
    // once.
    EXPECT_EQ(Reg("/dev/misc/tlv320aic31", DEVIO_SIM_REQ_REG(TLV320_SET_RIGHT_INPUT_GAIN)), 40u << 7);
    EXPECT_NE(Journal().find("/dev/misc/tlv320aic31 TLV320_SET_LEFT_INPUT_GAIN word=0x00001400 mute=0 "
                             "power=0 value=0x28 rate=0"),
              std::string::npos);
}

TEST_F(ChipsTest, BadRequestsRefused)
{
    struct Case {
        const char *pszPath;
        unsigned long nRequest;
        // Chooses the call: true passes the address of a record, false passes nValue itself. Some
        // rows pick the wrong form on purpose.
        bool bPointer;
        unsigned long nValue; // the value, or the word/record's second field
        int nErrno;
    };
    // Rows cover unknown request numbers, values just past a limit (256, size 6, input 3), a stray
    // flag bit (0x202) and arguments of the wrong form. A new row needs a request that fails for
    // one reason only, or it no longer shows which check refused it.
    const Case aCases[] = {
        {"/dev/tvp5150", 0x07, false, 1, EINVAL},             // unknown request
        {"/dev/tvp5150", TVP5150_SET_BRIGHTNESS, false, 300, EINVAL},
        {"/dev/tvp5150", TVP5150_SET_BRIGHTNESS, true, 1, EINVAL}, // value request given a pointer
        {"/dev/tvp5150", TVP5150_SELECT_INPUT, false, 3, EINVAL},
        {"/dev/misc/mt9d131", 0x99, false, 0, EINVAL},
        {"/dev/misc/mt9d131", MT9D131_SET_IMAGE_SIZE, false, 6, EINVAL},
        {"/dev/misc/mt9d131", MT9D131_SET_IMAGE_SIZE, false, 0x202, EINVAL},
        {"/dev/misc/mt9d131", MT9D131_SET_HUE, false, 256, EINVAL},
        {"/dev/misc/tw2815adev", 0x50, true, 0, EINVAL},
        {"/dev/misc/tw2815adev", TW2815_SET_HUE, false, 1, EINVAL}, // record request given a value
        {"/dev/misc/tw2815adev", TW2815_SET_HUE, true, 256, EINVAL},
        {"/dev/misc/tw2815bdev", TW2815_SET_SAMPLE_RATE, true, 2, EINVAL},
        {"/dev/misc/tlv320aic31", 0x99, true, 0, EINVAL},
        {"/dev/misc/tlv320aic31", TLV320_SET_CTRL_MODE, true, 1, EINVAL}, // chip number 1
    };
    for (const Case &c : aCases) {
        int fd = DevIoOpen(c.pszPath, O_RDWR);
        ASSERT_GE(fd, 0) << c.pszPath;
        // Big enough for every record; the value goes where each node reads it.
        unsigned int aRec[2] = {(unsigned int)c.nValue, (unsigned int)c.nValue};
        // The first field of this record is the channel. Zero keeps it valid, so that the value
        // 256 alone causes the refusal.
        if (c.nRequest == TW2815_SET_HUE)
            aRec[0] = 0;
        // A successful call need not clear errno, so without this an EINVAL left by the previous
        // row could satisfy the check.
        errno = 0;
        int r = c.bPointer ? DevIoIoctl(fd, c.nRequest, aRec) : DevIoIoctlValue(fd, c.nRequest, c.nValue);
        EXPECT_EQ(r, -1) << c.pszPath << " request 0x" << std::hex << c.nRequest;
        EXPECT_EQ(errno, c.nErrno) << c.pszPath << " request 0x" << std::hex << c.nRequest;
        DevIoClose(fd);
    }
    int fd = DevIoOpen("/dev/misc/tw2815adev", O_RDWR);
    errno = 0;
    // Kept out of the table because a missing record gives EFAULT, where the rows above expect
    // EINVAL.
    EXPECT_EQ(DevIoIoctl(fd, TW2815_SET_CONTRAST, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    DevIoClose(fd);
    unsigned int v;
    // Holds only if no brightness from an earlier test is still stored, so each test has to start
    // with empty chip registers.
    EXPECT_EQ(DevIoSimChipReg("/dev/tvp5150", TVP5150_REG_BRIGHTNESS, &v), 0) << "nothing refused was kept";
    // A request the chip does not know has no name to print, so it is journalled by number with
    // its raw argument.
    EXPECT_TRUE(JournalHas("/dev/tvp5150 ioctl 0x7 arg=0x1 -> -1 EINVAL"));
    // Here the request is known and only its value refused, so the name appears, with 300 written
    // as 0x12c.
    EXPECT_TRUE(JournalHas("/dev/tvp5150 TVP5150_SET_BRIGHTNESS value=0x12c -> -1 EINVAL"));
}

} // namespace
