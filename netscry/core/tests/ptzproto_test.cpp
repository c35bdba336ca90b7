// PTZ templates and texts.
#include <gtest/gtest.h>

#include "ptzproto.h"

namespace {

PtzProtocolList Pelco()
{
    PtzProtocolList l;
    LoadPtzProtocolsText("Left_Start=FF,^,00,04,H,V,+5,%100\r\n"
                         "LeftDown_Start=ff,^,00,14,h,v,+5,%100\n"
                         "Up_Stop=FF,^,00,00,00,00,+6,%100\n"
                         "Right_Start=FF,^,00,02,H,V,+99999999999999999999,%100\n"
                         "Zoom_Add_Start=FF,,^,00,20,!,,00,+4\n"
                         "junk line\n",
                         &l);
    return l;
}

TEST(Ptz, BuildsTheTemplates)
{
    PtzProtocolList l = Pelco();
    // Six lines go in and five come out: the one without "=" is dropped.
    ASSERT_EQ(5u, l.lines.size());
    std::string s;
    // Speed 32 is 20 in hex. The checksum adds the five tokens before it: 01 + 00 + 04 + 20 + 00 =
    // 25, modulo 100, all in hex.
    EXPECT_EQ(1, BuildPtzCode(l, 3, 1, 32, &s, 0));
    EXPECT_EQ("FF010004200025", s);
    // 63 / 2 is 31, 1F in hex, and 01 + 00 + 14 + 1F + 1F = 53.
    EXPECT_EQ(1, BuildPtzCode(l, 22, 1, 63, &s, 0));
    EXPECT_EQ("FF0100141F1F53", s) << "half the speed in H and V";
    EXPECT_EQ(1, BuildPtzCode(l, -1, 1, 63, &s, 0));
    EXPECT_EQ("FF0100000000", s) << "a sum over the first token adds nothing";
    EXPECT_EQ(1, BuildPtzCode(l, 255, 1, 63, &s, 0));
    EXPECT_EQ("FF0100000000", s) << "255 is -1";
    // Once the sum reaches back to the first token the result is 00, not the plain total, which
    // would be 0D here.
    EXPECT_EQ(1, BuildPtzCode(l, 4, 2, 10, &s, 0));
    EXPECT_EQ("FF0200020A00", s) << "a huge +n is clamped to the tokens there are";
    // The nine tokens give seven bytes, since the two empty ones write nothing.
    EXPECT_EQ(1, BuildPtzCode(l, 9, 1, 10, &s, 0));
    EXPECT_EQ("FF010020000020", s) << "empty tokens count as tokens, a sum without modulus";
    // A code without a template is no error: the result is 1 with an empty text.
    EXPECT_EQ(1, BuildPtzCode(l, 5, 1, 10, &s, 0));
    EXPECT_EQ("", s);
    EXPECT_EQ(1, BuildPtzCode(l, 99, 1, 10, &s, 0));
    EXPECT_EQ("", s);
}

TEST(Ptz, TextsAndHexHelpers)
{
    PtzProtocolList l = Pelco();
    PtzSerialSettings set;
    PtzCommandRecord cmd;
    cmd.nCode = 3;
    cmd.nSpeed = 32;
    EXPECT_EQ("ptzcmd&baud=2400n81&cmd=0xff010004200025", PtzCommandText(l, set, cmd));
    cmd.bRepeat = true;
    EXPECT_EQ("ptzcmd&baud=2400n81&cmd=0xff010004200025&pause=10&cmd=0xff010004200025", PtzCommandText(l, set, cmd));
    cmd.nCode = 6;
    cmd.bRepeat = false;
    EXPECT_EQ("ptzcmd&baud=2400n81&cmd=0x", PtzCommandText(l, set, cmd));
    EXPECT_EQ(10, HexNibble('a'));
    EXPECT_EQ(15, HexNibble('F'));
    EXPECT_EQ(-1, HexNibble('z'));
    EXPECT_EQ(-1, HexNibble('g'));
    EXPECT_EQ(0xAB, HexByte("ab"));
    // An invalid digit counts as 0 in a byte, although HexNibble reports it as -1.
    EXPECT_EQ(0x0F, HexByte("zF"));
    EXPECT_STREQ("RightDown_Stop", PtzCodeName(-24));
    // 232 is -24 read as a signed byte, so both forms name the same stop code.
    EXPECT_STREQ("RightDown_Stop", PtzCodeName(232));
    EXPECT_EQ(nullptr, PtzCodeName(25));
}

TEST(Ptz, OutputIsBoundedTo128Bytes)
{
    PtzProtocolList l;
    std::string t = "Up_Start=";
    // 129 tokens make one byte more than the limit. The build then fails and also clears the old
    // "x" from the output.
    for (int i = 0; i < 129; i++)
        t += "AA,";
    LoadPtzProtocolsText(t, &l);
    std::string s = "x";
    EXPECT_EQ(0, BuildPtzCode(l, 1, 1, 1, &s, 0));
    EXPECT_EQ("", s);
}

TEST(Ptz, MissingTableIsReported)
{
    PtzProtocolList l;
    EXPECT_EQ(0, LoadPtzProtocols("/nonexistent/data/Protocol.dat", &l));
}

} // namespace
