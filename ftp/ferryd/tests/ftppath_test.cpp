// Paths of an FTP session: the textual rule as a table, then the real check
// on a folder tree with links out of the root.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ftppath.h"

namespace {

TEST(FtpPath, Normalize)
{
    struct {
        const char *pszIn, *pszOut;
    } aCases[] = {
        {"/", "/"}, {"//", "/"}, {"/a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/..", "/a"},
        {"/a/../../..", "/"}, {"/..", "/"}, {"/a/.../b", "/a/.../b"}, {"/a/..b", "/a/..b"},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(FtpNormalize(c.pszIn), c.pszOut) << c.pszIn;
}

TEST(FtpPath, TextualRule)
{
    const std::string strRoot = "/ftproot";
    struct {
        const char *pszArg, *pszCwd;
        const char *pszOut; // nullptr: refused
    } aCases[] = {
        {"firmware.tar.gz", "/ftproot", "/ftproot/firmware.tar.gz"},
        {"/etc/passwd", "/ftproot", "/ftproot/etc/passwd"}, // inside the root, not taken
        {"/etc/passwd", "/ftproot/a", "/ftproot/etc/passwd"}, // from the root, not the current folder
        {"/", "/ftproot/a", "/ftproot"},
        {"/../../x", "/ftproot/a", "/ftproot/x"}, // ".." stops at the root PWD shows
        {"/a/./b/", "/ftproot/x", "/ftproot/a/b"},
        {"../etc/passwd", "/ftproot", nullptr},
        {"sub/../../x", "/ftproot", nullptr},
        {"..", "/ftproot", nullptr}, // CDUP at the root
        {"..", "/ftproot/a/b", "/ftproot/a"},
        {"/ftproot/a/../b", "/ftproot/x", "/ftproot/b"}, // under the root: taken as it is
        {"/ftproot", "/ftproot/x", "/ftproot"},
        {"/ftproot/../ftproot2/x", "/ftproot", "/ftproot/ftproot2/x"},
        {"/ftproot2/x", "/ftproot", "/ftproot/ftproot2/x"}, // a sibling is no sub-folder
        {".", "/ftproot/a", "/ftproot/a"},
        {"a//b/./c/", "/ftproot", "/ftproot/a/b/c"},
        {"x/../..", "/ftproot/a", "/ftproot"},
        {"", "/ftproot/a", "/ftproot/a"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.pszArg) + " in " + c.pszCwd);
        std::string strOut = "untouched";
        const int r = FtpPathResolve(c.pszArg, c.pszCwd, strRoot, &strOut);
        EXPECT_EQ(r, c.pszOut ? 1 : 0);
        if (c.pszOut)
            EXPECT_EQ(strOut, c.pszOut);
        else
            EXPECT_EQ(strOut, "untouched");
    }
    // 255 characters are taken, 256 are not.
    const std::string strName(255 - strRoot.size() - 1, 'n');
    std::string strOut;
    EXPECT_EQ(FtpPathResolve(strName.c_str(), strRoot, strRoot, &strOut), 1);
    EXPECT_EQ(strOut.size(), 255u);
    EXPECT_EQ(FtpPathResolve((strName + "n").c_str(), strRoot, strRoot, &strOut), 0);
    // A long argument that normalises short is judged by its result.
    const std::string strLong = std::string(300, 'd') + "/../f";
    EXPECT_EQ(FtpPathResolve(strLong.c_str(), strRoot, strRoot, &strOut), 1);
    EXPECT_EQ(strOut, "/ftproot/f");
    // The root of everything.
    EXPECT_EQ(FtpPathResolve("../etc", "/", "/", &strOut), 1);
    EXPECT_EQ(strOut, "/etc");
}

TEST(FtpPath, ClientsSeeThePathInsideTheRoot)
{
    struct {
        const char *pszDev, *pszRoot, *pszClient;
    } aCases[] = {
        {"/ftproot", "/ftproot", "/"},
        {"/ftproot/a", "/ftproot", "/a"},
        {"/ftproot/a/b c", "/ftproot", "/a/b c"},
        {"/ftproot2", "/ftproot", "/"}, // never outside: the session holds no such path
        {"/x/y", "/", "/x/y"},
        {"/", "/", "/"},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(FtpClientPath(c.pszDev, c.pszRoot), c.pszClient) << c.pszDev << " in " << c.pszRoot;
    // What PWD shows names the same folder again.
    std::string strOut;
    for (const char *pszCwd : {"/ftproot", "/ftproot/a", "/ftproot/a/b"}) {
        ASSERT_EQ(FtpPathResolve(FtpClientPath(pszCwd, "/ftproot").c_str(), "/ftproot/z", "/ftproot", &strOut), 1);
        EXPECT_EQ(strOut, pszCwd);
    }
}

class RealTree : public ::testing::Test {
protected:
    std::string m_strTmp;
    FtpRoot m_root;

    void SetUp() override
    {
        std::string s = (std::filesystem::temp_directory_path() / "ferryd-path-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(&s[0]));
        // The temporary folder itself may lie behind a link: compare real paths.
        m_strTmp = std::filesystem::canonical(s).string();
        namespace fs = std::filesystem;
        fs::create_directories(m_strTmp + "/root/sub");
        fs::create_directories(m_strTmp + "/outside");
        std::ofstream(m_strTmp + "/outside/secret.txt") << "secret";
        std::ofstream(m_strTmp + "/root/sub/in.txt") << "in";
        fs::create_directory_symlink(m_strTmp + "/outside", m_strTmp + "/root/out-dir");
        fs::create_symlink(m_strTmp + "/outside/secret.txt", m_strTmp + "/root/out-file");
        fs::create_symlink(m_strTmp + "/outside/new.txt", m_strTmp + "/root/dangling");
        fs::create_directory_symlink("..", m_strTmp + "/root/up");
        fs::create_directory_symlink("sub", m_strTmp + "/root/in-dir");
        fs::create_symlink("sub/in.txt", m_strTmp + "/root/in-file");
        char szCwd[4096];
        ASSERT_TRUE(getcwd(szCwd, sizeof szCwd));
        ASSERT_EQ(FtpRootInit((m_strTmp + "/root/").c_str(), &m_root), 1);
        ASSERT_EQ(chdir(szCwd), 0);
    }
    void TearDown() override { std::filesystem::remove_all(m_strTmp); }

    std::string Dev(const std::string &strRel) const { return m_root.strDev + strRel; }
};

TEST_F(RealTree, RootAndMapping)
{
    // Without a device root the device path is the host path.
    EXPECT_EQ(m_root.strHost, m_strTmp + "/root");
    EXPECT_EQ(m_root.strDev, m_root.strHost);
    EXPECT_EQ(FtpHostOf(m_root, Dev("/sub/in.txt")), m_strTmp + "/root/sub/in.txt");
    EXPECT_EQ(FtpHostOf(m_root, Dev("")), m_strTmp + "/root");
    std::string strDev;
    EXPECT_EQ(FtpDevOf(m_root, m_strTmp + "/root/sub", &strDev), 1);
    EXPECT_EQ(strDev, Dev("/sub"));
    EXPECT_EQ(FtpDevOf(m_root, m_strTmp + "/rootx", &strDev), 0);
}

TEST_F(RealTree, LinksOutOfTheRootAreRefused)
{
    struct {
        const char *pszRel;
        int nMode;
        int nResult;
        const char *pszHost; // relative to the temporary folder, "" for none
    } aCases[] = {
        {"/sub/in.txt", FTP_FOLLOW, FTP_REAL_OK, "/root/sub/in.txt"},
        {"/in-file", FTP_FOLLOW, FTP_REAL_OK, "/root/sub/in.txt"},    // inside: followed
        {"/in-dir/in.txt", FTP_FOLLOW, FTP_REAL_OK, "/root/sub/in.txt"},
        {"", FTP_FOLLOW, FTP_REAL_OK, "/root"},
        {"/out-file", FTP_FOLLOW, FTP_REAL_REFUSED, ""},
        {"/out-dir", FTP_FOLLOW, FTP_REAL_REFUSED, ""},
        {"/out-dir/secret.txt", FTP_FOLLOW, FTP_REAL_REFUSED, ""},
        {"/out-dir/new.txt", FTP_FOLLOW, FTP_REAL_REFUSED, ""},        // a new name out there
        {"/up/outside/secret.txt", FTP_FOLLOW, FTP_REAL_REFUSED, ""},
        {"/dangling", FTP_FOLLOW, FTP_REAL_REFUSED, ""},               // would create outside
        {"/new.txt", FTP_FOLLOW, FTP_REAL_MISSING, "/root/new.txt"},
        {"/in-dir/new.txt", FTP_FOLLOW, FTP_REAL_MISSING, "/root/sub/new.txt"},
        {"/nodir/new.txt", FTP_FOLLOW, FTP_REAL_MISSING, ""},          // its folder is missing too
        {"/sub/in.txt/x", FTP_FOLLOW, FTP_REAL_REFUSED, ""},           // a file is no folder
        // Names in their folder: the link itself, never its target.
        {"/out-file", FTP_NAME, FTP_REAL_OK, "/root/out-file"},
        {"/dangling", FTP_NAME, FTP_REAL_OK, "/root/dangling"},
        {"/out-dir/secret.txt", FTP_NAME, FTP_REAL_REFUSED, ""},
        {"/up/outside", FTP_NAME, FTP_REAL_REFUSED, ""},
        {"/in-dir/in.txt", FTP_NAME, FTP_REAL_OK, "/root/sub/in.txt"},
        {"/sub/gone", FTP_NAME, FTP_REAL_MISSING, "/root/sub/gone"},
        {"", FTP_NAME, FTP_REAL_REFUSED, ""}, // the root has no folder inside the root
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.pszRel) + (c.nMode == FTP_FOLLOW ? " followed" : " by name"));
        std::string strHost = "untouched";
        EXPECT_EQ(FtpRealPath(m_root, Dev(c.pszRel), c.nMode, &strHost), c.nResult);
        EXPECT_EQ(strHost, *c.pszHost ? m_strTmp + c.pszHost : std::string());
    }
}

} // namespace
