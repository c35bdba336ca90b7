/*
 * Checks the table of configuration keys and the functions that look keys up in it. One test walks
 * the table and holds each row to rules linking its type, width, default, limits and flags; the
 * others look up concrete names such as VI_CHN_CFG0 and compare the row found with expected
 * values. The tests share only the constant tables g_CfgKeys and g_CfgSections, so they can run in
 * any order. A changed default, limit or flag in the schema may need the matching case here
 * changed with it.
 */
#include "config/cfgschema.h"

#include "hw/frontend.h"

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <utility>

namespace {

TEST(CfgSchema, TableIsConsistent)
{
    // Holds section and key as written in the table, number patterns included. The pair is what
    // must be unique: FtpPort may stand under both MAIN and SEND2FTP.
    std::set<std::pair<std::string, std::string>> seen;
    for (int i = 0; i < g_nCfgKeys; i++) {
        // A reference, not a copy, because the row's address is compared with the lookup result at
        // the end of the loop body.
        const CfgKeyDef &d = g_CfgKeys[i];
        SCOPED_TRACE(std::string(d.pszSection) + " " + d.pszKey);
        EXPECT_TRUE(seen.insert({d.pszSection, d.pszKey}).second) << "duplicate row";

        // Every row names a section of the section list with the same constant.
        bool bSection = false;
        // Compares the unexpanded names, so a numbered section must be spelled with the same
        // pattern in both tables.
        for (int s = 0; s < g_nCfgSections; s++)
            bSection = bSection || strcmp(g_CfgSections[s].pszName, d.pszSection) == 0;
        EXPECT_TRUE(bSection);

        // A %d in the key marks a numbered form, and nFirst to nLast are the numbers it accepts.
        // Equal bounds are allowed, for a form with a single number.
        const bool bForm = strstr(d.pszKey, "%d") != NULL;
        if (bForm) {
            EXPECT_LE(d.nFirst, d.nLast);
        } else {
            // A fixed key has no number, so its bounds must add up to zero, as they do when both
            // are left at 0.
            EXPECT_EQ(d.nFirst + d.nLast, 0);
        }

        if (d.nType == CFG_T_INT) {
            // Integers keep their default in nDefault; a width or text default on such a row would
            // mean its type is wrong.
            EXPECT_EQ(d.nWidth, 0);
            EXPECT_EQ(d.pszDefault, nullptr);
        } else {
            // ASSERT leaves the whole test at the first unknown type, so later rows go unchecked;
            // the EXPECT lines record a failure and carry on.
            ASSERT_TRUE(d.nType == CFG_T_TEXT || d.nType == CFG_T_MULTI);
            // Room for at least one character and the terminator.
            EXPECT_GE(d.nWidth, 2);
            EXPECT_FALSE(d.nFlags & CFG_F_RANGE);
            if (d.pszDefault) {
                EXPECT_LT((int)strlen(d.pszDefault), d.nWidth);
            }
        }
        if (d.nFlags & CFG_F_NOREAD) { // no pusher default for a key pusher never reads
            EXPECT_TRUE(d.nDefault == 0 && d.pszDefault == nullptr);
        }
        if (d.nFlags & CFG_F_RANGE) {
            EXPECT_TRUE(d.nFlags & CFG_F_MERGE);
            EXPECT_LE(d.nMin, d.nMax);
            // Rows that are not read must have a default of 0, which may lie below their minimum:
            // CacheLimit under SERVER has the range 5 to 60. Without this exception such a row
            // could not satisfy both rules. Rows flagged CFG_F_DEFINDEX are exempt as well.
            if (!(d.nFlags & CFG_F_NOREAD) && !(d.nFlags & CFG_F_DEFINDEX)) {
                EXPECT_TRUE(d.nDefault >= d.nMin && d.nDefault <= d.nMax) << "default out of range";
            }
        } else {
            // Limits without CFG_F_RANGE must stay 0, so a row cannot carry bounds that its flags
            // do not announce.
            EXPECT_EQ(d.nMin, 0);
            EXPECT_EQ(d.nMax, 0);
        }
        // What the merge counts follows from what it may write.
        if (d.nFlags & (CFG_F_REBOOT | CFG_F_RIVO | CFG_F_RERUN | CFG_F_NONEMPTY)) {
            EXPECT_TRUE(d.nFlags & CFG_F_MERGE);
        }
        // The row must be reachable through the lookup with a concrete name.
        char szSec[64], szKey[64];
        // The section and key texts serve as format strings here; a name without %d ignores the
        // extra argument. The highest permitted numbers are used, so the key form Preset%d becomes
        // Preset64, which tests the upper edge of the lookup.
        snprintf(szSec, sizeof(szSec), d.pszSection, CFG_MAX_NUMBERED - 1);
        snprintf(szKey, sizeof(szKey), d.pszKey, d.nLast);
        // Compares addresses, not contents: the lookup must return this very table entry. It also
        // fails if an earlier row matches the same concrete name and hides this one.
        EXPECT_EQ(CfgSchemaFind(szSec, szKey), &d);
    }
    // The loop above would pass on an empty table, so a lower bound on the row count catches a
    // table that has lost its rows.
    EXPECT_GT(g_nCfgKeys, 200);
}

TEST(CfgSchema, DefaultsOfThePusher)
{
    // A null pszDefault means the row itself must hold a null pointer, as UserDevList9 does.
    struct Case {
        const char *pszSec, *pszKey;
        int nType;
        int nDefault;
        const char *pszDefault;
        int nWidth;
    };
    // Some keys recur with other defaults, so the section must take part in the lookup: Bitrate is
    // 512 under VE_CFG1 but 12 under AE_CFG1.
    const Case cases[] = {
        {"MAIN", "BoardType", CFG_T_TEXT, 0, "hi3512", 64},
        {"MAIN", "Version", CFG_T_TEXT, 0, "", 16},
        {"MAIN", "Timezone", CFG_T_INT, 480, nullptr, 0},
        {"MAIN", "HttpPort", CFG_T_INT, 80, nullptr, 0},
        {"MAIN", "FtpPort", CFG_T_INT, 21, nullptr, 0},
        {"MAIN", "FtpRoot", CFG_T_TEXT, 0, "/ftproot/", 64},
        {"MAIN", "AudioInVol", CFG_T_INT, 40, nullptr, 0},
        {"MAIN", "NumProgChns", CFG_T_INT, 0, nullptr, 0},
        {"STORAGE", "RecordPath", CFG_T_TEXT, 0, "/record", 128},
        {"STORAGE", "SnapPath", CFG_T_TEXT, 0, "/snapshot", 128},
        {"STORAGE", "MinutePerFile", CFG_T_INT, 5, nullptr, 0},
        {"STORAGE", "AutoDelOldFile", CFG_T_INT, 1, nullptr, 0},
        {"SERVER", "ListenPort", CFG_T_INT, 554, nullptr, 0},
        {"SERVER", "EnableRtsp", CFG_T_INT, 1, nullptr, 0},
        {"VIPUBLIC", "SwitchTime", CFG_T_INT, 10, nullptr, 0},
        {"TRANSFER", "MaxThreshold", CFG_T_INT, 6000, nullptr, 0},
        {"TRANSFER", "MinThreshold", CFG_T_INT, 2000, nullptr, 0},
        {"UPNP", "WanPortBaseOffset", CFG_T_INT, 1000, nullptr, 0},
        {"RMASSIST", "CLI_LocalPort", CFG_T_INT, 2323, nullptr, 0},
        {"RMASSIST", "CLI_LocalIp", CFG_T_TEXT, 0, "127.0.0.1", 16},
        {"ALARM", "IredSwitchIO", CFG_T_MULTI, 0, "-1,-1,1", 64},
        {"ALARM", "MDAlarmInterval", CFG_T_INT, 30, nullptr, 0},
        {"ALARM", "GPOutInterval", CFG_T_INT, 15, nullptr, 0},
        {"SEND2FTP", "RemotePath", CFG_T_TEXT, 0, "./", 64},
        {"SEND2FTP", "FtpPort", CFG_T_INT, 21, nullptr, 0},
        {"VI_CHN_CFG0", "ViChn", CFG_T_INT, 1, nullptr, 0},
        {"VI_CHN_CFG1", "YuvFormat", CFG_T_INT, 19, nullptr, 0},
        {"VI_CHN_CFG2", "Brightness", CFG_T_INT, 128, nullptr, 0},
        {"VI_CHN_CFG3", "Hue", CFG_T_INT, 0, nullptr, 0},
        {"AI_CHN_CFG0", "AiChn", CFG_T_INT, 1, nullptr, 0},
        {"VE_CFG0", "VideoEncFormat", CFG_T_TEXT, 0, "H264", 15},
        {"VE_CFG1", "Bitrate", CFG_T_INT, 512, nullptr, 0},
        {"VE_CFG2", "GOP", CFG_T_INT, 100, nullptr, 0},
        {"VE_CFG3", "PicLevel", CFG_T_INT, 2, nullptr, 0},
        {"AE_CFG0", "AudioEncFormat", CFG_T_TEXT, 0, "AMR", 15},
        {"AE_CFG1", "Bitrate", CFG_T_INT, 12, nullptr, 0},
        {"AE_CFG1", "SampleRate", CFG_T_INT, 8000, nullptr, 0},
        {"PROG_CHN0", "GroupName", CFG_T_TEXT, 0, "OrvexShow", 64},
        {"PROG_CHN1", "ViChnCfg", CFG_T_INT, -1, nullptr, 0},
        {"PROG_CHN2", "MDSensitivity", CFG_T_INT, 35, nullptr, 0},
        {"PROG_CHN3", "MDTestFrame", CFG_T_INT, 5, nullptr, 0},
        {"PROG_CHN3", "OSDItem3", CFG_T_MULTI, 0, "", 256},
        {"USERCTRL", "UserDevList9", CFG_T_TEXT, 0, nullptr, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pszSec) + " " + c.pszKey);
        const CfgKeyDef *pDef = CfgSchemaFind(c.pszSec, c.pszKey);
        // Stops here on a missing row, since the lines below dereference the pointer.
        ASSERT_NE(pDef, nullptr);
        EXPECT_EQ(pDef->nType, c.nType);
        EXPECT_EQ(pDef->nDefault, c.nDefault);
        if (c.pszDefault) {
            EXPECT_STREQ(pDef->pszDefault, c.pszDefault);
        } else {
            EXPECT_EQ(pDef->pszDefault, nullptr);
        }
        EXPECT_EQ(pDef->nWidth, c.nWidth);
    }
    EXPECT_TRUE(CfgSchemaFind("PROG_CHN2", "ChnStreamIndex")->nFlags & CFG_F_DEFINDEX);
}

TEST(CfgSchema, MergeAndUploadFlags)
{
    // Flags in nSet must all be present and flags in nClear all absent; a flag in neither is left
    // open. The limits are compared exactly, with 0 and 0 for a row without a range.
    struct Case {
        const char *pszSec, *pszKey;
        int nSet, nClear, nMin, nMax;
    };
    const Case cases[] = {
        {"MAIN", "Timezone", CFG_F_MERGE | CFG_F_RANGE, CFG_F_REBOOT, 0, 1439},
        {"MAIN", "HttpPort", CFG_F_MERGE | CFG_F_REBOOT, CFG_F_RANGE, 0, 0},
        {"MAIN", "DeviceGuid", CFG_F_NOUPLOAD, CFG_F_MERGE, 0, 0},
        // A new profile's section may be merged; the merge itself decides the restart.
        {"MAIN", "NumProgChns", CFG_F_MERGE | CFG_F_RANGE, CFG_F_NOREAD | CFG_F_REBOOT | CFG_F_RERUN, 0, 4},
        {"PROG_CHN1", "ChnStreamIndex", CFG_F_MERGE | CFG_F_RANGE | CFG_F_RERUN, 0, 0, 98},
        {"PROG_CHN2", "Fixed", CFG_F_MERGE | CFG_F_RANGE, CFG_F_RERUN, 0, 1},
        // The resolver file and the route are set at once: no reboot.
        {"NETWORK", "Gateway", CFG_F_MERGE, CFG_F_REBOOT, 0, 0},
        {"NETWORK", "DomainName", CFG_F_MERGE, CFG_F_REBOOT, 0, 0},
        {"NETWORK", "Netmask", CFG_F_MERGE | CFG_F_REBOOT, 0, 0, 0},
        {"SERVER", "ListenPort", CFG_F_RIVO | CFG_F_RERUN | CFG_F_RANGE, CFG_F_NOUPLOAD, 1, 65535},
        {"SERVER", "CacheLimit", CFG_F_RIVO | CFG_F_RANGE | CFG_F_NOREAD, 0, 5, 60},
        {"SERVER", "UdpStartPort", CFG_F_NOUPLOAD | CFG_F_RANGE, 0, 1000, 65535},
        {"VI_CHN_CFG0", "YuvFormat", CFG_F_NOUPLOAD0, CFG_F_NOUPLOAD, 0, 0},
        {"VI_CHN_CFG1", "ViDev", CFG_F_NOUPLOAD, 0, 0, 0},
        {"VI_CHN_CFG0", "Hue", CFG_F_RANGE, 0, 0, 255},
        {"VI_CHN_CFG0", "Bounds", CFG_F_NONEMPTY | CFG_F_RERUN, 0, 0, 0},
        {"VE_CFG0", "Bitrate", CFG_F_RANGE, CFG_F_RERUN, 32, 8000},
        {"PROG_CHN0", "MDCount", CFG_F_RANGE, 0, 0, 5},
        {"PROG_CHN0", "ViDev", CFG_F_NOUPLOAD | CFG_F_NOREAD, 0, 0, 0},
        {"USERS", "SuperPwd", CFG_F_SECRET | CFG_F_MERGE, 0, 0, 0},
        {"USERS", "UserPwd9", CFG_F_SECRET, 0, 0, 0},
        {"WIFI", "WepKey3", CFG_F_SECRET, 0, 0, 0},
        {"UPNP", "WanPortBaseOffset", CFG_F_RANGE | CFG_F_RIVO | CFG_F_RERUN, 0, 0, 20000},
        {"STORAGE", "StorageType", CFG_F_REBOOT | CFG_F_NOUPLOAD, 0, 0, 2},
        {"PTZ", "Adress", CFG_F_NOREAD, CFG_F_MERGE, 0, 0},
        {"PTZ", "Address", CFG_F_MERGE, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pszSec) + " " + c.pszKey);
        const CfgKeyDef *pDef = CfgSchemaFind(c.pszSec, c.pszKey);
        ASSERT_NE(pDef, nullptr);
        // Comparing with the full mask demands every bit. A plain non-zero test would accept
        // Timezone with CFG_F_MERGE alone, although CFG_F_RANGE is required too.
        EXPECT_EQ(pDef->nFlags & c.nSet, c.nSet);
        EXPECT_EQ(pDef->nFlags & c.nClear, 0);
        EXPECT_EQ(pDef->nMin, c.nMin);
        EXPECT_EQ(pDef->nMax, c.nMax);
    }
    // Whole sections left out of the upload text, and sections not counted dirty.
    for (const char *psz : {"UPDATE", "RMASSIST", "TRANSFER"})
        EXPECT_TRUE(CfgSchemaFindSection(psz, nullptr)->nFlags & CFG_F_NOUPLOAD) << psz;
    for (const char *psz : {"VIPUBLIC", "PTZ", "RES_SPEC"})
        EXPECT_TRUE(CfgSchemaFindSection(psz, nullptr)->nFlags & CFG_F_NOCOUNT) << psz;
    // TRANSFER is also in the upload list above, so its section must carry the no-upload flag and
    // lack the merge flag.
    for (const char *psz : {"TRANSFER", "USERCTRL", "ONVIF", "PTZNODE1"})
        EXPECT_FALSE(CfgSchemaFindSection(psz, nullptr)->nFlags & CFG_F_MERGE) << psz;
}

TEST(CfgSchema, ColourControlsStoreWhatTheFrontEndTakes)
{
    // A value a merge stores that the front end then refuses would be lost.
    for (const char *pszKey : {"Brightness", "Contrast", "Hue", "Saturation"}) {
        const CfgKeyDef *pDef = CfgSchemaFind("VI_CHN_CFG1", pszKey);
        ASSERT_NE(pDef, nullptr) << pszKey;
        EXPECT_TRUE(pDef->nFlags & CFG_F_RANGE) << pszKey;
        EXPECT_EQ(pDef->nMin, 0) << pszKey;
        // Ties the schema to the front end's own constant. The flag cases also expect 255 as the
        // upper limit of Hue, so a change of the constant has to be carried through there too.
        EXPECT_EQ(pDef->nMax, FRONTEND_MAX_VALUE) << pszKey;
        EXPECT_GE(pDef->nDefault, pDef->nMin) << pszKey;
        EXPECT_LE(pDef->nDefault, pDef->nMax) << pszKey;
    }
}

TEST(CfgSchema, LookupOfConcreteNames)
{
    // nSec and nKey are the numbers taken from the two names, or -1 where the matched pattern has
    // none: CoverRgn3 in VI_CHN_CFG3 gives 3 and 3, UserName9 in USERS gives -1 and 9.
    struct Case {
        const char *pszSec, *pszKey;
        const char *pszRowKey; // expected row key, nullptr: not found
        int nSec, nKey;
    };
    // The number must be plain digits within the row's bounds: a sign, a missing number and one
    // too large for an int are all refused. Text after the number must match in full, so
    // GPIn2_Actions is found and GPIn2_Action is not. Fixed names that resemble a form, such as
    // PresetNum beside Preset1, must still reach their own row.
    const Case cases[] = {
        {"VI_CHN_CFG0", "CoverRgn0", CFG_KEY_COVERRGN_FMT, 0, 0},
        {"VI_CHN_CFG3", "CoverRgn3", CFG_KEY_COVERRGN_FMT, 3, 3},
        {"VI_CHN_CFG4", "Name", nullptr, -1, -1},       // only 4 of each kind
        {"VI_CHN_CFG01", "Name", nullptr, -1, -1},      // no leading zeros
        {"VI_CHN_CFG", "Name", nullptr, -1, -1},        // a number is needed
        {"VI_CHN_CFG-1", "Name", nullptr, -1, -1},
        {"VI_CHN_CFG0", "CoverRgn4", nullptr, 0, -1},
        {"USERS", "UserName9", CFG_KEY_USERNAME_FMT, -1, 9},
        {"USERS", "UserName10", nullptr, -1, -1},
        {"USERS", "UserName", nullptr, -1, -1},
        {"USERS", "UserName+1", nullptr, -1, -1},
        {"USERS", "UserName99999999999999999999", nullptr, -1, -1},
        {"SMTP", "UserName", CFG_KEY_USERNAME, -1, -1},
        {"ALARM", "GPIn2", CFG_KEY_GPIN_FMT, -1, 2},
        {"ALARM", "GPIn2_Actions", CFG_KEY_GPIN_ACTIONS_FMT, -1, 2},
        {"ALARM", "GPIn2_Action", nullptr, -1, -1},
        {"PTZ", "Preset1", CFG_KEY_PRESET_FMT, -1, 1},
        {"PTZ", "Preset64", CFG_KEY_PRESET_FMT, -1, 64},
        {"PTZ", "Preset0", nullptr, -1, -1},
        {"PTZ", "Preset65", nullptr, -1, -1},
        {"PTZ", "PresetNum", CFG_KEY_PRESETNUM, -1, -1},
        {"PTZ", "MaxPresets", nullptr, -1, -1},         // PTZNODE1's, not PTZ's
        {"PTZNODE1", "MaxPresets", CFG_KEY_MAXPRESETS, -1, -1},
        {"PROG_CHN3", "MDArea4", CFG_KEY_MDAREA_FMT, 3, 4},
        {"PROG_CHN3", "MDArea5", nullptr, 3, -1},
        {"RES_SPEC", "1.0MEGA.bitrate", CFG_KEY_1_0MEGA_BITRATE, -1, -1},
        {"main", "BoardType", nullptr, -1, -1},         // names are case-sensitive
        {"MAIN", "boardtype", nullptr, -1, -1},
        {"MAIN", "BoardType ", nullptr, -1, -1},        // the INI reader does not trim
        {"NOSUCH", "Name", nullptr, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pszSec) + " " + c.pszKey);
        // Starts from 99, which no case expects, so a lookup that leaves an output unwritten is
        // noticed.
        int nSec = 99, nKey = 99;
        const CfgKeyDef *pDef = CfgSchemaFindEx(c.pszSec, c.pszKey, &nSec, &nKey);
        if (!c.pszRowKey) {
            EXPECT_EQ(pDef, nullptr);
            // A miss must still reset the key number to -1. The section number is compared only
            // for rows that are found.
            EXPECT_EQ(nKey, -1);
            continue;
        }
        ASSERT_NE(pDef, nullptr);
        EXPECT_STREQ(pDef->pszKey, c.pszRowKey);
        EXPECT_EQ(nSec, c.nSec);
        EXPECT_EQ(nKey, c.nKey);
    }
    // Null names must give "not found" instead of a crash, and the match function must also accept
    // a null output pointer.
    EXPECT_EQ(CfgSchemaFind(nullptr, "Name"), nullptr);
    EXPECT_EQ(CfgSchemaFind("MAIN", nullptr), nullptr);
    EXPECT_EQ(CfgSchemaFindSection(nullptr, nullptr), nullptr);
    EXPECT_EQ(CfgSchemaMatch(nullptr, "x", 0, 0, nullptr), 0);
}

} // namespace
