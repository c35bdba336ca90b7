// Slow commands: "toserial" texts run on threads of their own, at most
// CAMCTL_MAX_SLOW_THREADS at once; one more is refused at once, and a thread
// slot is free again when its text has ended.
#include "control/camcontrol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "camera/ptzcmd.h"

namespace {

namespace fs = std::filesystem;

// DEVICE_ROOT is read once per process: set before any test runs.
struct RootEnv : public ::testing::Environment {
    std::string m_strRoot;
    RootEnv()
    {
        std::string t = (fs::temp_directory_path() / "camcontrol-XXXXXX").string();
        m_strRoot = mkdtemp(&t[0]) ? t : "";
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
        fs::create_directories(m_strRoot + "/dev");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strRoot, ec);
    }
};
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

const char kText[] = "baud=2400n81&cmd=ff0100080000";

TEST(SlowCommands, ALimitedNumberRunAtOnce)
{
    int fdMaster = -1, fdSlave = -1;
    char szName[128];
    ASSERT_EQ(openpty(&fdMaster, &fdSlave, szName, nullptr, nullptr), 0);
    const std::string strLink = g_pEnv->m_strRoot + "/dev/ttyAMA1";
    ASSERT_EQ(symlink(szName, strLink.c_str()), 0);
    // Another program holds the line: every text waits for it on its thread.
    int fdLock = open(strLink.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fdLock, 0);
    ASSERT_EQ(flock(fdLock, LOCK_EX), 0);

    for (int i = 0; i < CAMCTL_MAX_SLOW_THREADS; i++)
        EXPECT_EQ(doCamControl(nullptr, "toserial", kText, nullptr, 0, 0), 1) << i;
    EXPECT_EQ(CamControlSlowThreads(), CAMCTL_MAX_SLOW_THREADS);
    EXPECT_EQ(doCamControl(nullptr, "toserial", kText, nullptr, 0, 0), 0);
    EXPECT_EQ(doCamControl(nullptr, "toserial", nullptr, nullptr, 0, 0), 0);

    // The waiting texts give up in bounded time and free their slots.
    EXPECT_EQ(CamControlWaitIdle(60000), 1);
    EXPECT_EQ(CamControlSlowThreads(), 0);
    flock(fdLock, LOCK_UN);
    close(fdLock);
    EXPECT_EQ(doCamControl(nullptr, "toserial", kText, nullptr, 0, 0), 1);
    EXPECT_EQ(CamControlWaitIdle(60000), 1);

    unlink(strLink.c_str());
    close(fdSlave);
    close(fdMaster);
}

} // namespace
