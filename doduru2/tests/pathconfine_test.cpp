// Outside paths stay in their directories: symbolic links, ".." elements,
// prefix tricks and files that are not regular are refused.
#include "base/pathconfine.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim_fixture.h"

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("pathconfine");

namespace fs = std::filesystem;

class PathConfine : public ::testing::Test {
protected:
    std::string m_strRoot = getenv("DEVICE_ROOT");
    void SetUp() override
    {
        for (const char *d : {"/mnt/ramdisk0", "/mnt/ramdisk0x", "/tmp", "/opt/app/cfg", "/ftproot/sub", "/snapshot"})
            fs::create_directories(m_strRoot + d);
        Write("/mnt/ramdisk0/tmp1-2.cfg");
        Write("/mnt/ramdisk0x/evil.cfg");
        Write("/opt/app/cfg/radazed.cfg");
        Write("/ftproot/sub/firmware.tar.gz");
        Write("/snapshot/old.jpg");
        Link("/opt/app/cfg/radazed.cfg", "/mnt/ramdisk0/link.cfg");           // points out
        Link("/mnt/ramdisk0/tmp1-2.cfg", "/mnt/ramdisk0/inside.cfg");         // points in
        Link("/opt/app/cfg", "/mnt/ramdisk0/cfgdir");                         // a directory out
        fs::create_directories(m_strRoot + "/mnt/ramdisk0/dir.cfg");
        // A link to a host file (outside the device root) is never followed.
        std::error_code ec;
        fs::create_symlink("/etc/hostname", m_strRoot + "/mnt/ramdisk0/host.cfg", ec);
        fs::create_symlink("/etc", m_strRoot + "/snapshot/hostdir", ec);
        fs::create_symlink(m_strRoot + "/opt/app/cfg/radazed.cfg", m_strRoot + "/snapshot/new.jpg", ec);
    }
    void TearDown() override
    {
        std::error_code ec;
        for (const char *d : {"/mnt", "/tmp", "/opt", "/ftproot", "/snapshot"})
            fs::remove_all(m_strRoot + d, ec);
    }
    void Write(const char *p) { std::ofstream(m_strRoot + p) << "x\n"; }
    void Link(const char *pTarget, const char *pLink)
    {
        std::error_code ec;
        fs::create_symlink(m_strRoot + pTarget, m_strRoot + pLink, ec);
    }
};

TEST_F(PathConfine, ExistingFiles)
{
    const std::vector<std::string> tmp = {"/mnt/ramdisk0", "/tmp"};
    struct Case {
        const char *pszPath;
        const char *pszReal; // null: refused
    } cases[] = {
        {"/mnt/ramdisk0/tmp1-2.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0//tmp1-2.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0/./tmp1-2.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0/inside.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0/../../opt/app/cfg/radazed.cfg", nullptr},
        {"/mnt/ramdisk0/../ramdisk0/tmp1-2.cfg", nullptr}, // ".." is refused even when it stays inside
        {"/mnt/ramdisk0/link.cfg", nullptr},
        {"/mnt/ramdisk0/cfgdir/radazed.cfg", nullptr},
        {"/mnt/ramdisk0/host.cfg", nullptr},
        {"/mnt/ramdisk0x/evil.cfg", nullptr}, // a prefix of the name is not the directory
        {"/mnt/ramdisk0", nullptr},
        {"/mnt/ramdisk0/", nullptr},
        {"/mnt/ramdisk0/dir.cfg", nullptr},
        {"/mnt/ramdisk0/missing.cfg", nullptr},
        {"/opt/app/cfg/radazed.cfg", nullptr},
        {"mnt/ramdisk0/tmp1-2.cfg", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string strReal;
        EXPECT_EQ(PathConfineFile(c.pszPath, tmp, &strReal), c.pszReal ? 1 : 0) << c.pszPath;
        if (c.pszReal) {
            EXPECT_EQ(strReal, c.pszReal) << c.pszPath;
        }
    }
    EXPECT_EQ(PathConfineFile(nullptr, tmp, nullptr), 0);
    // The prefix may end in '/' itself; a directory that does not exist holds nothing.
    EXPECT_EQ(PathConfineFile("/ftproot/sub/firmware.tar.gz", {"/ftproot/"}, nullptr), 1);
    EXPECT_EQ(PathConfineFile("/ftproot/sub/firmware.tar.gz", {"/nowhere", "/ftproot"}, nullptr), 1);
    EXPECT_EQ(PathConfineFile("/ftproot/sub/firmware.tar.gz", {"/nowhere"}, nullptr), 0);
    EXPECT_EQ(PathConfineFile("/ftproot/sub/firmware.tar.gz", {""}, nullptr), 0);
}

// A changes file of a request is one of the RAM disk's own: directly in it,
// ".cfg", never in /tmp while the RAM disk is there.
TEST_F(PathConfine, ChangesFiles)
{
    fs::create_directories(m_strRoot + "/mnt/ramdisk0/sub");
    Write("/mnt/ramdisk0/sub/tmp3-4.cfg");
    Write("/mnt/ramdisk0/update.txt");
    Write("/mnt/ramdisk0/.cfg");
    Write("/tmp/tmp5-6.cfg");
    Link("/mnt/ramdisk0/update.txt", "/mnt/ramdisk0/text.cfg");
    struct Case {
        const char *pszPath;
        const char *pszReal; // null: refused
    } cases[] = {
        {"/mnt/ramdisk0/tmp1-2.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0/inside.cfg", "/mnt/ramdisk0/tmp1-2.cfg"},
        {"/mnt/ramdisk0/text.cfg", nullptr},      // names a file that is no changes file
        {"/mnt/ramdisk0/update.txt", nullptr},
        {"/mnt/ramdisk0/.cfg", nullptr},
        {"/mnt/ramdisk0/sub/tmp3-4.cfg", nullptr}, // a folder below
        {"/tmp/tmp5-6.cfg", nullptr},              // the RAM disk is there
        {"/mnt/ramdisk0/link.cfg", nullptr},
        {"/mnt/ramdisk0/dir.cfg", nullptr},
        {"/opt/app/cfg/radazed.cfg", nullptr},
        {"/mnt/ramdisk0/../../tmp/tmp5-6.cfg", nullptr},
    };
    for (const Case &c : cases) {
        std::string strReal;
        EXPECT_EQ(PathConfineChangesFile(c.pszPath, &strReal), c.pszReal ? 1 : 0) << c.pszPath;
        if (c.pszReal) {
            EXPECT_EQ(strReal, c.pszReal) << c.pszPath;
        }
    }
    EXPECT_EQ(PathConfineChangesFile(nullptr, nullptr), 0);
    // Without the RAM disk /tmp is the temporary directory.
    std::error_code ec;
    fs::remove_all(m_strRoot + "/mnt/ramdisk0", ec);
    EXPECT_EQ(PathConfineChangesFile("/tmp/tmp5-6.cfg", nullptr), 1);
}

TEST_F(PathConfine, FilesToWrite)
{
    const std::vector<std::string> snap = {"/snapshot"};
    struct Case {
        const char *pszPath;
        const char *pszReal;
    } cases[] = {
        {"/snapshot/a.jpg", "/snapshot/a.jpg"},
        {"/snapshot/old.jpg", "/snapshot/old.jpg"},
        {"/snapshot/new.jpg", nullptr}, // an existing link is not written through
        {"/snapshot/hostdir/passwd", nullptr},
        {"/snapshot/../opt/app/cfg/x.jpg", nullptr},
        {"/snapshot/..", nullptr},
        {"/snapshot/.", nullptr},
        {"/snapshot/", nullptr},
        {"/snapshot", nullptr},
        {"/snapshotx/a.jpg", nullptr},
        {"/snapshot/missing/a.jpg", nullptr},
        {"/opt/app/cfg/radazed.cfg", nullptr},
    };
    for (const Case &c : cases) {
        std::string strReal;
        EXPECT_EQ(PathConfineNewFile(c.pszPath, snap, &strReal), c.pszReal ? 1 : 0) << c.pszPath;
        if (c.pszReal) {
            EXPECT_EQ(strReal, c.pszReal) << c.pszPath;
        }
    }
}

TEST_F(PathConfine, TheTemporaryDirectory)
{
    EXPECT_STREQ(PusherTempDir(), "/mnt/ramdisk0");
    fs::remove_all(m_strRoot + "/mnt/ramdisk0");
    EXPECT_STREQ(PusherTempDir(), "/tmp");
}

} // namespace
