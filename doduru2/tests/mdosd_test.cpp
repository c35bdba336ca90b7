// The pure parts of motion detection, overlay items and snapshot names: area
// texts and their fitting into the encoded picture, sensitivity, OSDItem
// texts, and NickName as a file name.
#include "mdosd.h"
#include "record.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

TEST(MdArea, ParsesFourNumbersOnly)
{
    struct Case {
        const char *pszText;
        int bOk;
        MD_RECT_S rc;
    } aCases[] = {
        {"176,144,88,72", 1, {176, 144, 88, 72}},
        {" 1 , 2 ,3, 4 ", 1, {1, 2, 3, 4}},
        {"-5,0,10,10", 1, {-5, 0, 10, 10}},
        {"1,2,3", 0, {}},
        {"1,2,3,4,5", 0, {}},
        {"1,2,3,x", 0, {}},
        {"1,,3,4", 0, {}},
        {"", 0, {}},
        {"99999999999,0,1,1", 0, {}}, // does not fit an int
        {"2147483647,2147483647,2147483647,2147483647", 1, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}},
    };
    for (const Case &c : aCases) {
        MD_RECT_S rc = {-1, -1, -1, -1};
        ASSERT_EQ(MdParseArea(c.pszText, &rc), c.bOk) << c.pszText;
        if (c.bOk) {
            EXPECT_TRUE(rc.x == c.rc.x && rc.y == c.rc.y && rc.width == c.rc.width && rc.height == c.rc.height)
                << c.pszText;
        }
    }
    EXPECT_EQ(MdParseArea(nullptr, nullptr), 0);
}

TEST(MdArea, ClipsIntoThePicture)
{
    struct Case {
        MD_RECT_S in;
        int nW, nH;
        MD_RECT_S out;
        int nFlags;
    } aCases[] = {
        {{600, 0, 200, 100}, 704, 576, {504, 0, 200, 100}, MD_CLIP_X},
        {{0, 500, 100, 100}, 704, 576, {0, 476, 100, 100}, MD_CLIP_Y},
        {{650, 550, 100, 100}, 704, 576, {604, 476, 100, 100}, MD_CLIP_X | MD_CLIP_Y},
        {{10, 10, 50, 50}, 352, 288, {10, 10, 50, 50}, 0},
        {{0, 0, 352, 288}, 352, 288, {0, 0, 352, 288}, 0}, // exactly the picture
        // Larger than the picture: the size first, then the place.
        {{100, 100, 1000, 1000}, 352, 288, {0, 0, 352, 288}, MD_CLIP_X | MD_CLIP_Y},
        {{-20, -30, 40, 40}, 352, 288, {0, 0, 40, 40}, 0},
        // Sums that would overflow an int.
        {{INT32_MAX, INT32_MAX, 10, 10}, 352, 288, {342, 278, 10, 10}, MD_CLIP_X | MD_CLIP_Y},
        {{10, 10, 0, 20}, 352, 288, {10, 10, 0, 20}, MD_CLIP_EMPTY},
        {{10, 10, 20, -5}, 352, 288, {10, 10, 20, -5}, MD_CLIP_EMPTY},
    };
    for (const Case &c : aCases) {
        MD_RECT_S rc = c.in;
        EXPECT_EQ(MdClipArea(&rc, c.nW, c.nH), c.nFlags) << c.in.x << "," << c.in.y;
        EXPECT_TRUE(rc.x == c.out.x && rc.y == c.out.y && rc.width == c.out.width && rc.height == c.out.height)
            << c.in.x << "," << c.in.y << " -> " << rc.x << "," << rc.y << "," << rc.width << "," << rc.height;
    }
}

TEST(MdArea, ThresholdIsTheRestOfTheSensitivity)
{
    const int an[][2] = {{35, 65}, {80, 20}, {0, 100}, {100, 0}, {-7, 100}, {250, 0}};
    for (const auto &a : an)
        EXPECT_EQ(MdThreshold(a[0]), a[1]) << a[0];
}

TEST(OsdItem, ChecksEveryField)
{
    struct Case {
        const char *pszText;
        int nResult;
        int nType, nShow, nPos, nAlpha, nFont;
        const char *pszContent;
    } aCases[] = {
        {"1,1,2,0,0,Front door", OSD_ITEM_OK, 1, 1, 2, 0, 0, "Front door"},
        {"0,1,0,128,3", OSD_ITEM_OK, 0, 1, 0, 128, 3, ""}, // time needs no content
        {"0,0,5,0,1,", OSD_ITEM_OK, 0, 0, 5, 0, 1, ""},
        {"2,1,1,0,0,/opt/app/logo.bmp", OSD_ITEM_OK, 2, 1, 1, 0, 0, "/opt/app/logo.bmp"},
        {"1,1,3,0,0,Gate, north side", OSD_ITEM_OK, 1, 1, 3, 0, 0, "Gate, north side"},
        {"1,1,2,0,0", OSD_ITEM_NOCONTENT, 1, 1, 2, 0, 0, ""},
        {"1,1,2,0,0,", OSD_ITEM_NOCONTENT, 1, 1, 2, 0, 0, ""},
        {"3,1,2,0,0,x", OSD_ITEM_TYPE, 3, 1, 2, 0, 0, "x"},
        {"-1,1,2,0,0,x", OSD_ITEM_TYPE, -1, 1, 2, 0, 0, "x"},
        {"1,1,6,0,0,x", OSD_ITEM_POS, 1, 1, 6, 0, 0, "x"},
        {"1,1,-1,0,0,x", OSD_ITEM_POS, 1, 1, -1, 0, 0, "x"},
        {"1,1,2,0", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
        {"a,1,2,0,0,x", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
        {"", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
    };
    for (const Case &c : aCases) {
        OSD_ITEM_S it;
        memset(&it, 0x55, sizeof it);
        ASSERT_EQ(OsdParseItem(c.pszText, &it), c.nResult) << c.pszText;
        if (c.nResult == OSD_ITEM_FEW)
            continue;
        EXPECT_EQ(it.type, c.nType) << c.pszText;
        EXPECT_EQ(it.show, c.nShow) << c.pszText;
        EXPECT_EQ(it.pos_id, c.nPos) << c.pszText;
        EXPECT_EQ(it.alpha, c.nAlpha) << c.pszText;
        EXPECT_EQ(it.font_type, c.nFont) << c.pszText;
        EXPECT_STREQ(it.content, c.pszContent) << c.pszText;
        EXPECT_EQ(it.venc_chn, 0);
    }
    // The content is cut to 63 characters.
    std::string strLong = "1,1,0,0,0," + std::string(200, 'A');
    OSD_ITEM_S it;
    ASSERT_EQ(OsdParseItem(strLong.c_str(), &it), OSD_ITEM_OK);
    EXPECT_EQ(strlen(it.content), (size_t)OSD_CONTENT_LEN - 1);
    EXPECT_STREQ(OsdTypeName(0), "time");
    EXPECT_STREQ(OsdTypeName(1), "text");
    EXPECT_STREQ(OsdTypeName(2), "bmp");
}

TEST(SnapName, NickNameBecomesOneSafeElement)
{
    struct Case {
        const char *pszNick;
        const char *pszOut;
    } aCases[] = {
        {"main", "main"},
        {"../../opt/app/cfg", "optappcfg"},
        {"..hidden", "hidden"},
        {"a\\b/c", "abc"},
        {"cam\x01\x1f\x7f" "1", "cam1"},
        {"", "ch1-s1"},
        {"/..", "ch1-s1"},
        {"front door", "front door"},
        {"v1.2", "v1.2"},
    };
    for (const Case &c : aCases) {
        char sz[64];
        ASSERT_EQ(SnapSafeName(c.pszNick, "ch1-s1", sz, sizeof sz), 1) << c.pszNick;
        EXPECT_STREQ(sz, c.pszOut) << c.pszNick;
    }
    char szSmall[4];
    EXPECT_EQ(SnapSafeName("camera", "x", szSmall, sizeof szSmall), 0);
}

} // namespace
