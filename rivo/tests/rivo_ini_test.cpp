/*
 * Checks reading, writing, merging and removing INI keys through the g_IniRivo variant, and where
 * it differs from libmoru's functions. The same calls take either a file name or the INI text
 * itself, so some tests work on strings and others on a config file below a test root. That root
 * is shared by the whole program, so the file-backed tests first call Put to set a known starting
 * text.
 */
#include "ini/inifile.h"
#include "sys/devpath.h"

#include <gtest/gtest.h>

#include "cfg_root.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

CfgRoot g_setup("rivo-ini");

void Put(const std::string &strText) { g_setup.PutCfg(strText); }

// Reads the file in binary, past the INI code, so that line ends and key order can be compared
// exactly.
std::string Get()
{
    std::ifstream f(g_setup.strRoot + kCfg, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(RivoIni, InMemoryForms)
{
    const char *pszText = "[USERS]\nNumUsers=2\nUserName0=admin\n";
    EXPECT_EQ(IniReadInt(&g_IniRivo, "USERS", "NumUsers", 0, pszText), 2);
    EXPECT_EQ(IniReadInt(&g_IniRivo, "USERS", "NumUsers", 0, (std::string("inmem:") + pszText).c_str()), 2);
    EXPECT_EQ(IniCheckKey(&g_IniRivo, "USERS", "UserName0", pszText), 1);
    char szBuf[16];
    EXPECT_EQ(IniReadString(&g_IniRivo, "USERS", "UserName0", szBuf, sizeof szBuf, "d", pszText), 1);
    EXPECT_STREQ(szBuf, "admin");
    // Without a line feed the argument is a file name (here: a missing file).
    EXPECT_EQ(IniReadInt(&g_IniRivo, "USERS", "NumUsers", 7, "[USERS]"), 7);
    // libmoru's build takes no "[" form.
    EXPECT_EQ(read_profile_int("USERS", "NumUsers", 7, pszText), 7);
    // Writes take file names only.
    EXPECT_EQ(IniWriteString(&g_IniRivo, "USERS", "NumUsers", "3", pszText), 0);
}

TEST(RivoIni, RemovalShortensTheCallersText)
{
    std::string s = "[USERS]\nNumUsers=2\nUserPwd0=p\n[SMTP]\nPassword=x\n";
    // Removal edits the text in place, so it needs a writable, NUL-terminated copy and not a
    // literal.
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    EXPECT_EQ(IniRemoveKey(&g_IniRivo, "USERS", "UserPwd0", buf.data()), 1);
    EXPECT_STREQ(buf.data(), "[USERS]\nNumUsers=2\n[SMTP]\nPassword=x\n");
    EXPECT_EQ(IniRemoveSection(&g_IniRivo, "SMTP", buf.data()), 1);
    EXPECT_STREQ(buf.data(), "[USERS]\nNumUsers=2\n");
    EXPECT_EQ(IniRemoveSection(&g_IniRivo, "SMTP", buf.data()), 0);
}

TEST(RivoIni, MergeLineRules)
{
    Put("");
    ::testing::internal::CaptureStdout();
    // Lone LF lines and a last line without line end are applied.
    EXPECT_EQ(IniUpdateFile(&g_IniRivo, kCfg, "[A]\nx=1\ny=2"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[A]\r\nx=1\r\ny=2\r\n\r\n");
    // A new key goes directly below its section header. x is applied first and y then lands above
    // it, which turns the order round.
    EXPECT_EQ(Get(), "[A]\ny=2\nx=1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(IniUpdateFile(&g_IniRivo, kCfg, "[B]\r\nz=1\r\nw=2\n[C]\nv=3"), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(IniReadInt(&g_IniRivo, "B", "z", 0, kCfg), 1);
    EXPECT_EQ(IniReadInt(&g_IniRivo, "B", "w", 0, kCfg), 2);
    EXPECT_EQ(IniReadInt(&g_IniRivo, "C", "v", 0, kCfg), 3);

    const char *pszSrc = "/opt/app/cfg/changes.cfg";
    // A plain stream does not map device paths, so the root is put in front by hand; IniMergeFile
    // below gets the bare path.
    std::ofstream(g_setup.strRoot + pszSrc, std::ios::binary) << "[D]\nk=1\nlast=2";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(IniMergeFile(&g_IniRivo, kCfg, pszSrc), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(IniReadInt(&g_IniRivo, "D", "last", 0, kCfg), 2);
    // The same text through libmoru's build leaves the last line out.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MergeIniFile(kCfg, pszSrc), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[D]\r\nk=1\r\n\r\n");
}

TEST(RivoIni, WideTextsAndHandles)
{
    // Exactly 8191 bytes with the key at the very end.
    std::string t = "[SERVER]\nPad=";
    // The 10 subtracted bytes are the tail: a line feed, the 8 characters of Rtsp=554 and another
    // line feed. The padding fills the rest up to 8191.
    t += std::string(8191 - t.size() - 10, 'x') + "\nRtsp=554\n";
    ASSERT_EQ(t.size(), 8191u);
    Put(t);
    EXPECT_EQ(IniReadInt(&g_IniRivo, "SERVER", "Rtsp", 0, kCfg), 554);
    // guid.dat-like growth well past the classic limit.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(IniWriteString(&g_IniRivo, "GUID", ("g" + std::to_string(i)).c_str(),
                                             "0123456789abcdef0123456789abcdef", kCfg), 1);
    EXPECT_GT(Get().size(), 16000u);
    EXPECT_EQ(IniReadInt(&g_IniRivo, "SERVER", "Rtsp", 0, kCfg), 554);
    // The handle is used for several lookups and has to be given back with ProfileUninit.
    ProfileHandle *h = IniProfileInit(&g_IniRivo, kCfg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ProfileIsSectionExisted("GUID", h), 1);
    EXPECT_EQ(ProfileGetInt("SERVER", "Rtsp", 0, h), 554);
    char szBuf[40];
    EXPECT_EQ(ProfileGetStr("GUID", "g299", szBuf, sizeof szBuf, "", h), 1);
    EXPECT_STREQ(szBuf, "0123456789abcdef0123456789abcdef");
    ProfileUninit(h);
    EXPECT_EQ(IniRemoveKey(&g_IniRivo, "GUID", "g0", kCfg), 1);
    EXPECT_EQ(IniCheckKey(&g_IniRivo, "GUID", "g0", kCfg), 0);
}

} // namespace
