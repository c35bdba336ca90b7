// The camera-control action table: every action at its level under every
// spelling that means it, and the spellings that mean no action.
#include "camera/camaction.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

struct Row {
    const char *pszName;
    int nLevel;
    int bNamesFile;
};

const Row kExpected[] = {
    {"doconfig", 0, 0}, {"cfgauto", 0, 1},     {"cfgfile", 0, 1},    {"checkupdate", 0, 0},
    {"doupdate", 0, 1}, {"reset", 0, 0},       {"restore", 0, 0},    {"reboot", 0, 0},
    {"restart", 0, 0},  {"toserial", 1, 0},    {"setiostate", 1, 0}, {"insertidr", 1, 0},
    {"synctime", 1, 0}, {"snapfile", 1, 0},    {"beginrecord", 1, 0}, {"endrecord", 1, 0},
};

TEST(CamAction, EveryActionUnderEverySpelling)
{
    int nCount = 0;
    const CamActionDef *pTable = CamActionTable(&nCount);
    ASSERT_EQ(nCount, (int)(sizeof kExpected / sizeof kExpected[0]));
    for (const Row &r : kExpected) {
        // Blanks and tabs around the name are not part of it.
        for (const char *pszAround : {"%s", "%s ", " %s", "\t%s", "%s\t", "  %s \t "}) {
            char sz[64];
            snprintf(sz, sizeof sz, pszAround, r.pszName);
            const CamActionDef *pDef = CamActionFind(sz);
            ASSERT_NE(pDef, nullptr) << "[" << sz << "]";
            EXPECT_STREQ(pDef->pszName, r.pszName);
            EXPECT_EQ(pDef->nLevel, r.nLevel) << r.pszName;
            EXPECT_EQ(pDef->bNamesFile, r.bNamesFile) << r.pszName;
            EXPECT_EQ(CamActionLevel(sz), r.nLevel) << "[" << sz << "]";
            EXPECT_GE(pDef, pTable);
            EXPECT_LT(pDef, pTable + nCount);
        }
        // Another case, a character more or less, or any other byte around it:
        // no action, and the level of an unknown name.
        std::string strUpper = r.pszName;
        strUpper[0] = (char)(strUpper[0] - 'a' + 'A');
        std::string strShort(r.pszName, strlen(r.pszName) - 1);
        for (const std::string &s : {strUpper, strShort, std::string(r.pszName) + "x", std::string(r.pszName) + "\v",
                                     std::string(r.pszName) + "\r", "\n" + std::string(r.pszName),
                                     std::string(r.pszName) + "%20", std::string(r.pszName) + " x"}) {
            EXPECT_EQ(CamActionFind(s.c_str()), nullptr) << "[" << s << "]";
            EXPECT_EQ(CamActionLevel(s.c_str()), CAMACTION_LEVEL_OPERATOR) << "[" << s << "]";
        }
    }
    for (const char *psz : {"", " ", "\t\t", "formatdisk", "getcamtime"}) {
        EXPECT_EQ(CamActionFind(psz), nullptr) << "[" << psz << "]";
        EXPECT_EQ(CamActionLevel(psz), CAMACTION_LEVEL_OPERATOR) << "[" << psz << "]";
    }
    EXPECT_EQ(CamActionFind(nullptr), nullptr);
    EXPECT_EQ(CamActionLevel(nullptr), CAMACTION_LEVEL_OPERATOR);
    // A name given with its length: bytes after it do not count.
    const CamActionDef *pDef = CamActionFindN("reboot nonsense", 7);
    ASSERT_NE(pDef, nullptr);
    EXPECT_STREQ(pDef->pszName, "reboot");
    EXPECT_EQ(CamActionFindN("rebootx", 7), nullptr);
}

} // namespace
