// The device clock under a device root: set by one process, read and set by
// the other processes of the tree; the host clock unmoved.
#include "camera/devclock.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct RootEnv : public ::testing::Environment {
    std::string m_strRoot;
    RootEnv()
    {
        std::string t = (fs::temp_directory_path() / "devclock-XXXXXX").string();
        m_strRoot = mkdtemp(&t[0]) ? t : "";
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strRoot, ec);
    }
};
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

// Device clock less host clock, in seconds.
long long Ahead(void) { return (long long)DevClockTime() - (long long)time(nullptr); }

std::string OffsetText(void)
{
    std::ifstream f(g_pEnv->m_strRoot + DEVCLOCK_OFFSET_PATH);
    std::string s;
    std::getline(f, s);
    return s;
}

TEST(DevClock, AnOffsetSharedByTheTreesPrograms)
{
    // A new tree's clock holds the local time of its zone: UTC (the host
    // clock) plus MAIN Timezone, kept in the offset file.
    const std::string strCfg = g_pEnv->m_strRoot + DEVCLOCK_CFG_PATH;
    fs::create_directories(fs::path(strCfg).parent_path());
    std::ofstream(strCfg) << "[MAIN]\nTimezone=-60\n";
    EXPECT_LE(llabs(Ahead() + 3600), 1);
    EXPECT_EQ(OffsetText(), "-3600");
    // A later zone change moves the device's UTC, not its clock.
    std::ofstream(strCfg) << "[MAIN]\nTimezone=120\n";
    EXPECT_LE(llabs(Ahead() + 3600), 1);
    // Without a zone in the configuration, the factory zone.
    fs::remove(g_pEnv->m_strRoot + DEVCLOCK_OFFSET_PATH);
    fs::remove(strCfg);
    EXPECT_LE(llabs(Ahead() - DEVCLOCK_DEFAULT_TIMEZONE * 60), 1);
    EXPECT_EQ(OffsetText(), std::to_string(DEVCLOCK_DEFAULT_TIMEZONE * 60));
    time_t tHost = time(nullptr);

    const time_t tSet = 1706774400; // 2024-02-01 08:00:00 UTC
    ASSERT_EQ(DevClockSet(tSet), 1);
    EXPECT_LE(llabs((long long)(time(nullptr) - tHost)), 5); // the host clock did not move
    EXPECT_LE((long long)(DevClockTime() - tSet), 2);
    EXPECT_GE((long long)(DevClockTime() - tSet), 0);
    struct tm tm;
    ASSERT_EQ(DevClockLocal(&tm), 1);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_TRUE(fs::exists(g_pEnv->m_strRoot + DEVCLOCK_OFFSET_PATH));

    // Another process of the tree reads the same clock and may set it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        time_t t = DevClockTime();
        bool bSame = t - tSet >= 0 && t - tSet <= 2;
        bool bSet = DevClockSet(946684800) == 1; // 2000-01-01
        _exit(bSame && bSet ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
    EXPECT_LE((long long)(DevClockTime() - 946684800), 2);

    // A damaged offset file counts as no offset.
    std::ofstream(g_pEnv->m_strRoot + DEVCLOCK_OFFSET_PATH) << "soon\n";
    EXPECT_LE(llabs(Ahead()), 1);
}

} // namespace
