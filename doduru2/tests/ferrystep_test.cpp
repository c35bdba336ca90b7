// Starting ferryd: what pusher runs (killall, then ferryd with the port and
// root of the configuration), the root it creates, the super account it
// writes into ferryd.cfg, on a device root with stand-ins of both programs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ini/inifile.h"
#include "merge/ferrystep.h"

namespace {

namespace fs = std::filesystem;

// DEVICE_ROOT is read once per process: set before any test runs.
class RootEnv : public ::testing::Environment {
public:
    std::string m_strRoot;
    RootEnv()
    {
        std::string s = (fs::temp_directory_path() / "ferrystep-root-XXXXXX").string();
        if (mkdtemp(&s[0]))
            m_strRoot = s;
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strRoot, ec);
    }
};
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

std::string Host(const std::string &strDev) { return g_pEnv->m_strRoot + strDev; }

std::string ReadFile(const std::string &strPath)
{
    std::ifstream f(strPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteScript(const std::string &strPath, const std::string &strBody)
{
    fs::create_directories(fs::path(strPath).parent_path());
    std::ofstream(strPath) << "#!/bin/sh\n" << strBody;
    chmod(strPath.c_str(), 0755);
}

// Waits (bounded) for the stand-in ferryd to record its arguments.
std::string WaitArgs()
{
    const std::string strPath = Host("/ferryd.args");
    for (int i = 0; i < 1000; ++i) {
        std::string s = ReadFile(strPath);
        if (!s.empty() && s.back() == '\n')
            return s;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return std::string();
}

class FerryStep : public ::testing::Test {
protected:
    const char *m_pszCfg = "/opt/app/cfg/radazed.cfg";

    void SetUp() override
    {
        ASSERT_FALSE(g_pEnv->m_strRoot.empty());
        std::error_code ec;
        for (const char *d : {"/opt", "/ftproot", "/ftp", "/bin", "/ferryd.args", "/tool.log"})
            fs::remove_all(Host(d), ec);
        WriteScript(Host("/bin/killall"), "echo \"killall $*\" >> \"$DEVICE_ROOT/tool.log\"\nexit 1\n");
        WriteScript(Host(FERRYD_PROGRAM), "echo \"$*\" > \"$DEVICE_ROOT/ferryd.args.tmp\"\n"
                                          "mv \"$DEVICE_ROOT/ferryd.args.tmp\" \"$DEVICE_ROOT/ferryd.args\"\n");
        fs::create_directories(Host("/opt/app/cfg"));
    }

    void Config(const std::string &strMain, const std::string &strUsers)
    {
        std::ofstream(Host(m_pszCfg)) << "[MAIN]\n" << strMain << "[USERS]\n" << strUsers << "NumUsers=0\n";
    }
};

TEST_F(FerryStep, StartsWithThePortAndRootAndWritesTheAccount)
{
    Config("FtpPort=2345\nFtpRoot=/ftp/new/\n", "SuperUser=boss\nSuperPwd=pw 1\n");
    std::ofstream(Host(FERRYD_ACCOUNTS)) << "[USER]\nold=pw\n";
    ASSERT_EQ(FerrydRestart(m_pszCfg), 1);
    EXPECT_EQ(WaitArgs(), "-p 2345 -c /ftp/new/ -d\n");
    EXPECT_TRUE(fs::is_directory(Host("/ftp/new")));
    EXPECT_NE(ReadFile(Host("/tool.log")).find("killall -9 ferryd\n"), std::string::npos);
    char szPwd[64] = "";
    EXPECT_EQ(read_profile_string("USER", "boss", szPwd, sizeof szPwd, "", FERRYD_ACCOUNTS), 1);
    EXPECT_STREQ(szPwd, "pw 1");
    // Only the current super account may log in, and nobody else reads the file.
    EXPECT_EQ(read_profile_string("USER", "old", szPwd, sizeof szPwd, NULL, FERRYD_ACCOUNTS), 0);
    EXPECT_EQ(ReadFile(Host(FERRYD_ACCOUNTS)), "[USER]\nboss=pw 1\n");
    struct stat stMode;
    ASSERT_EQ(stat(Host(FERRYD_ACCOUNTS).c_str(), &stMode), 0);
    EXPECT_EQ(stMode.st_mode & 0777, 0600u);

    // Nothing changed: the account file is left alone (no new file renamed in).
    struct stat st1, st2;
    ASSERT_EQ(stat(Host(FERRYD_ACCOUNTS).c_str(), &st1), 0);
    fs::remove(Host("/ferryd.args"));
    ASSERT_EQ(FerrydRestart(m_pszCfg), 1);
    EXPECT_EQ(WaitArgs(), "-p 2345 -c /ftp/new/ -d\n");
    ASSERT_EQ(stat(Host(FERRYD_ACCOUNTS).c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST_F(FerryStep, Defaults)
{
    // No FtpPort, an empty FtpRoot, no ferryd.cfg yet: 21, /ftproot/, a new 0600 file.
    Config("FtpRoot=\n", "SuperUser=admin\nSuperPwd=admin\n");
    ASSERT_EQ(FerrydRestart(m_pszCfg), 1);
    EXPECT_EQ(WaitArgs(), "-p 21 -c /ftproot/ -d\n");
    EXPECT_TRUE(fs::is_directory(Host("/ftproot")));
    EXPECT_EQ(ReadFile(Host(FERRYD_ACCOUNTS)), "[USER]\nadmin=admin\n");
    struct stat st;
    ASSERT_EQ(stat(Host(FERRYD_ACCOUNTS).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FerryStep, RefusedRootsAndAMissingProgram)
{
    for (const char *psz : {"../ftp", "/ftp/../../etc", "/ftp/..", "ftp"}) {
        SCOPED_TRACE(psz);
        Config(std::string("FtpPort=2121\nFtpRoot=") + psz + "\n", "SuperUser=admin\nSuperPwd=admin\n");
        EXPECT_EQ(FerrydRestart(m_pszCfg), 0);
        EXPECT_FALSE(fs::exists(Host("/ftp")));
    }
    // An account that could not be a key is not written; ferryd still starts.
    Config("FtpPort=2121\nFtpRoot=/ftp/\n", "SuperUser=a=b\nSuperPwd=x\n");
    std::ofstream(Host(FERRYD_ACCOUNTS)) << "[USER]\nadmin=admin\n";
    EXPECT_EQ(FerrydRestart(m_pszCfg), 1);
    EXPECT_EQ(WaitArgs(), "-p 2121 -c /ftp/ -d\n");
    EXPECT_EQ(ReadFile(Host(FERRYD_ACCOUNTS)), "[USER]\nadmin=admin\n");
    fs::remove(Host(FERRYD_PROGRAM));
    EXPECT_EQ(FerrydRestart(m_pszCfg), 0);
}

} // namespace
