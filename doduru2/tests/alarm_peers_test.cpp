// The alarm's outside programs against real servers: FtpPutFile runs
// busybox's ftpput (the test tree's /usr/bin/ftpput) into python3-pyftpdlib
// under RemotePath, SendAlarmMail runs the tree's mail program, which submits
// to python3-aiosmtpd (Mailbox handler) with the snapshot attached; the
// accounts come from the configuration and are read again after a change.
#include "alarms/alarm.h"

#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each test gets its own FTP and SMTP server on loopback ports, and a configuration naming those
// ports is loaded through InitAlarm. The tests then call the alarm functions with device paths and
// judge them by what arrives in the two servers' folders. Arrival is polled, because a server may
// still be storing the data when the call returns.
extern char **environ;

namespace {

SimEnv *g_pEnv = SimEnvAdd("alarmpeers");

// The address has port 0, so bind lets the kernel choose a port, and getsockname reads it back.
// The socket is closed before the return, which leaves the port for the server to bind.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Tries a real connection, since a running process does not yet mean an open port. The server sees
// a client that leaves at once.
bool Listening(int nPort)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)nPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool b = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return b;
}

template <typename F> bool WaitFor(F f, int nSeconds = 60)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return f();
}

// The first argument must be a full path, as posix_spawn does not search PATH. The pointers borrow
// the strings in args, which outlive the call. A failure gives -1, which Stop ignores.
pid_t Spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &s : args)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void Stop(pid_t pid)
{
    // The guard matters: kill with -1 would signal every process the user may signal. Waiting
    // afterwards reaps the server, so it no longer writes when its folder is removed.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// A file that does not exist reads as an empty string, so callers can poll before it arrives.
std::string ReadAll(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> Files(const std::string &strDir)
{
    std::vector<std::string> v;
    std::error_code ec;
    // With the error code, a folder that is not there yet gives an empty list instead of an
    // exception.
    for (const auto &e : std::filesystem::directory_iterator(strDir, ec))
        if (e.is_regular_file())
            v.push_back(e.path().string());
    return v;
}

class AlarmPeers : public ::testing::Test {
protected:
    // TearDown runs even when SetUp failed early, so the ids start at -1 to mark servers never
    // started.
    pid_t m_ftp = -1, m_smtp = -1;
    int m_nFtpPort = 0, m_nSmtpPort = 0;
    std::string m_strFtpDir, m_strMailDir;

    void SetUp() override
    {
        if (access("/usr/bin/busybox", X_OK) != 0)
            FAIL() << "cannot run: busybox missing";
        const std::string &root = g_pEnv->m_strRoot;
        const char *pszSrc = getenv("MORU_SOURCE_DIR");
        if (!pszSrc)
            FAIL() << "cannot run: MORU_SOURCE_DIR not set (run through ctest)";
        const std::string strSrc = pszSrc;
        int r = system(("bash '" + strSrc + "/tests/kit/make-device-root.sh' '" + root + "' >/dev/null").c_str());
        ASSERT_EQ(0, r);
        // The process id keeps the folders of parallel test runs apart.
        m_strFtpDir = root + "/../ftp-" + std::to_string(getpid());
        m_strMailDir = root + "/../mail-" + std::to_string(getpid());
        std::filesystem::create_directories(m_strFtpDir + "/upload");
        m_nFtpPort = FreePort();
        m_ftp = Spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                       std::to_string(m_nFtpPort), "-w", "-d", m_strFtpDir, "-u", "cam", "-P", "s3cret"});
        m_nSmtpPort = FreePort();
        m_smtp = Spawn({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                        "127.0.0.1:" + std::to_string(m_nSmtpPort), "-c", "aiosmtpd.handlers.Mailbox",
                        m_strMailDir});
        // Both ports must answer before a test sends anything, or the first upload or mail could
        // be refused.
        ASSERT_TRUE(WaitFor([this] { return Listening(m_nFtpPort) && Listening(m_nSmtpPort); }))
            << "python3-pyftpdlib or python3-aiosmtpd did not listen";
        std::ofstream(root + "/alarm.cfg")
            << "[ALARM]\nAlarmEnable=1\n[SMTP]\nSmtpServer=127.0.0.1:" << m_nSmtpPort
            << "\nUserName=cam\nPassword=mailpw\nSender=cam@device.test\nReceiver=ops@site.test\n"
            << "[SEND2FTP]\nFtpServer=127.0.0.1\nFtpPort=" << m_nFtpPort
            << "\nUserName=cam\nPassword=s3cret\nRemotePath=upload\n";
        // The file was written under the root by its host path and is opened here by its device
        // path. The handle is released before any test sends, so InitAlarm has to take the
        // accounts over.
        ProfileHandle *h = ProfileInit("/alarm.cfg");
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(1, InitAlarm(h));
        ProfileUninit(h);
    }
    void TearDown() override
    {
        UninitAlarm();
        Stop(m_ftp);
        Stop(m_smtp);
        std::error_code ec;
        std::filesystem::remove_all(m_strFtpDir, ec);
        std::filesystem::remove_all(m_strMailDir, ec);
    }
};

// Begins and ends with the JPEG start and end markers. It holds no zero byte inside, so writing
// and comparing it as a C string covers all of it.
const char kJpeg[] = "\xff\xd8\xff\xe0 not really a picture \xff\xd9";

TEST_F(AlarmPeers, SnapshotUploadedUnderRemotePathAndMailedAsAttachment)
{
    const std::string strSnap = g_pEnv->m_strRoot + "/snapshot/cam-20240101-101010.jpg";
    std::ofstream(strSnap, std::ios::binary) << kJpeg;
    ASSERT_EQ(1, FtpPutFile("/snapshot/cam-20240101-101010.jpg"));
    const std::string strUp = m_strFtpDir + "/upload/cam-20240101-101010.jpg";
    // Compares the content, because a file still being uploaded already exists under its name.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(strUp) == kJpeg; })) << strUp;

    const char *pszText = "ALARM: 1\r\nType: gpio\r\nTime: 5\r\nDescribe: InputId=0\r\n\r\n";
    ASSERT_EQ(1, SendAlarmMail(pszText, "/snapshot/cam-20240101-101010.jpg"));
    // In a Maildir, messages are moved to "new" only when fully written, so a file found there is
    // complete.
    ASSERT_TRUE(WaitFor([&] { return Files(m_strMailDir + "/new").size() == 1; }));
    const std::string strMail = ReadAll(Files(m_strMailDir + "/new")[0]);
    EXPECT_NE(std::string::npos, strMail.find("Subject: This is a alarm message from ipcam"));
    EXPECT_NE(std::string::npos, strMail.find("To: ops@site.test"));
    EXPECT_NE(std::string::npos, strMail.find("ALARM: 1"));
    EXPECT_NE(std::string::npos, strMail.find("filename=\"cam-20240101-101010.jpg\""));
    EXPECT_NE(std::string::npos, strMail.find("image/jpeg"));
}

TEST_F(AlarmPeers, ChangedAccountIsUsedAfterReload)
{
    // RemotePath is now the server's top folder instead of "upload". Finding b.jpg there shows
    // that the new settings are in force.
    std::ofstream(g_pEnv->m_strRoot + "/alarm2.cfg")
        << "[SEND2FTP]\nFtpServer=127.0.0.1\nFtpPort=" << m_nFtpPort
        << "\nUserName=cam\nPassword=s3cret\nRemotePath=./\n";
    EXPECT_EQ(0, ReloadSend2FtpConfigs("/no/such.cfg")); // the account stays
    ASSERT_EQ(1, ReloadSend2FtpConfigs("/alarm2.cfg"));
    std::ofstream(g_pEnv->m_strRoot + "/snapshot/b.jpg", std::ios::binary) << kJpeg;
    ASSERT_EQ(1, FtpPutFile("/snapshot/b.jpg"));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(m_strFtpDir + "/b.jpg") == kJpeg; }));
}

} // namespace
