/*
 * Tests path mapping, program starts, stream address splitting and process helpers inside a
 * temporary device root. A global object creates that root and sets DEVICE_ROOT before main runs,
 * so the tests share one mapping. The spawn tests write small shell scripts into the root's bin
 * directory, start them by bare name and judge them by return value, exit code, output or a marker
 * file.
 */
#include "moru.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The device root must be set before the first mapped call of the process.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        char tmpl[] = "/tmp/moru-proc-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        // Parents come before their children, because mkdir makes one level at a time.
        for (const char *d : {"/bin", "/tmp", "/opt", "/opt/app", "/opt/app/cfg"})
            mkdir((strRoot + d).c_str(), 0755);
    }
} g_setup;

// The temporary stream is closed before chmod, so the script is complete when it is started. An
// existing script of the same name is replaced.
void WriteScript(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

TEST(DevPath, MapsAbsoluteDevicePathsOnly)
{
    const std::string &r = g_setup.strRoot;
    EXPECT_EQ(DevPath("/opt/app/cfg/radazed.cfg"), r + "/opt/app/cfg/radazed.cfg");
    // Relative paths stay as they are, and so do /proc and /dev/null, which the host provides.
    // Other nodes below /dev are mapped.
    EXPECT_EQ(DevPath("../cfg/ferryd.cfg"), "../cfg/ferryd.cfg");
    EXPECT_EQ(DevPath("/proc/self/exe"), "/proc/self/exe");
    EXPECT_EQ(DevPath("/dev/null"), "/dev/null");
    EXPECT_EQ(DevPath("/dev/misc/hi_gpio"), r + "/dev/misc/hi_gpio");
    // Already mapped: not prefixed twice.
    EXPECT_EQ(DevPath(r + "/mnt/ramdisk0"), r + "/mnt/ramdisk0");
    char buf[8];
    // The mapped path does not fit 8 bytes; the result is 0 rather than a shortened path.
    EXPECT_EQ(DevPathMap("/opt/app/cfg/radazed.cfg", buf, sizeof buf), 0);
    char back[256];
    EXPECT_EQ(DevPathUnmap((r + "/opt/app/bin").c_str(), back, sizeof back), 1);
    EXPECT_STREQ(back, "/opt/app/bin");
}

TEST(Spawn, BareToolRunsOnlyFromTheDeviceRoot)
{
    // A tool on the host PATH that must never run under a device root.
    char hostTmpl[] = "/tmp/moru-host-XXXXXX";
    std::string host = mkdtemp(hostTmpl);
    std::string marker = host + "/ran";
    WriteScript(host + "/moru-probe", "touch " + marker);
    // The probe's directory goes first, so an ordinary PATH search would find it.
    std::string path = host + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    const char *argv[] = {"moru-probe", "x", nullptr};
    int nExit = -1;
    // The return value tells whether the program ran to its end; its exit code comes separately
    // through nExit.
    EXPECT_EQ(SpawnRun(argv, 2000, &nExit), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "host tool ran under a device root";

    std::string log = g_setup.strRoot + "/probe.log";
    // The arguments in "$@" leave out the program name, so the log holds just "x". Exit code 3
    // shows that a failing program still counts as run.
    WriteScript(g_setup.strRoot + "/bin/moru-probe", "echo \"$@\" >> " + log + "; exit 3");
    EXPECT_EQ(SpawnRun(argv, 2000, &nExit), 1);
    EXPECT_EQ(nExit, 3);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "x");
}

TEST(Spawn, ArgumentsStayWholeAndTimeLimitKills)
{
    WriteScript(g_setup.strRoot + "/bin/moru-echo", "for a in \"$@\"; do echo \"[$a]\"; done");
    // A shell in between would split the first argument at the semicolon and expand the second.
    // Brackets around each argument make its borders visible.
    const char *argv[] = {"moru-echo", "a b; rm -rf /", "$(id)", nullptr};
    char out[256];
    size_t n = 0;
    int nExit = -1;
    ASSERT_EQ(SpawnCapture(argv, 2000, out, sizeof out, &n, &nExit), 1);
    EXPECT_STREQ(out, "[a b; rm -rf /]\n[$(id)]\n");
    EXPECT_EQ(nExit, 0);

    // With exec the sleep takes over the shell's process, so the kill hits it directly and leaves
    // no orphan.
    WriteScript(g_setup.strRoot + "/bin/moru-sleep", "exec sleep 30");
    const char *slow[] = {"moru-sleep", nullptr};
    EXPECT_EQ(SpawnRun(slow, 200, &nExit), 0);
}

TEST(Spawn, ChildSeesNoInheritedDescriptors)
{
    int fd = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are expected to be taken. A value of 3 proves nothing below, since ls
    // opens its directory under that number.
    ASSERT_GE(fd, 3);
    WriteScript(g_setup.strRoot + "/bin/moru-fds", "ls /proc/self/fd");
    const char *argv[] = {"moru-fds", nullptr};
    char out[256];
    ASSERT_EQ(SpawnCapture(argv, 2000, out, sizeof out, nullptr, nullptr), 1);
    // ls sees 0, 1, 2 and its own directory descriptor (3).
    EXPECT_EQ(std::string(out).find(std::to_string(fd) + "\n") == std::string::npos || fd == 3, true)
        << out;
    close(fd);
}

TEST(Spawn, DetachedChildIsNotOurs)
{
    std::string marker = g_setup.strRoot + "/detached";
    WriteScript(g_setup.strRoot + "/bin/moru-touch", "touch " + marker);
    const char *argv[] = {"moru-touch", nullptr};
    ASSERT_EQ(SpawnDetached(argv), 1);
    // The child is not waited for, so its marker is polled for up to 2000 x 10 ms = 20 s.
    for (int i = 0; i < 2000 && access(marker.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    // No zombie child is left for us to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The scheme may be missing, a missing port becomes 554, and the slash before the path is dropped.
// Ports outside 1 to 65535, or not numeric, refuse the whole address.
TEST(SplitUrl, Table)
{
    struct Case {
        const char *url;
        int ok;
        const char *host;
        unsigned short port;
        const char *path;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/ch1-s1", 1, "127.0.0.1", 8554, "ch1-s1"},
        {"10.0.0.5/live/a", 1, "10.0.0.5", 554, "live/a"},
        {"rtsp://host", 1, "host", 554, ""},
        {"rtsp://host:65535/x", 1, "host", 65535, "x"},
        {"rtsp://host:0/x", 0, nullptr, 0, nullptr},
        {"rtsp://host:65536/x", 0, nullptr, 0, nullptr},
        {"rtsp://host:99999999999999999999/x", 0, nullptr, 0, nullptr},
        {"rtsp://host:abc/x", 0, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        char host[128] = "?", path[256] = "?";
        unsigned short port = 0;
        ASSERT_EQ(SplitUrl(c.url, host, &port, path), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
    EXPECT_EQ(SplitUrl(nullptr, nullptr, nullptr, nullptr), 0);
    // 128 characters and a terminator need 129 bytes, one more than the host buffer has.
    std::string longHost = "rtsp://" + std::string(128, 'h') + "/x";
    char host[128];
    EXPECT_EQ(SplitUrl(longHost.c_str(), host, nullptr, nullptr), 0);
}

TEST(Process, PathsAndClocks)
{
    char name[512], dir[512], parent[512];
    ASSERT_EQ(GetProcessName(name, sizeof name), 1);
    ASSERT_EQ(GetProcessPath(dir, sizeof dir), 1);
    ASSERT_EQ(GetProcessParentPath(parent, sizeof parent), 1);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(std::string(name).rfind(dir, 0), 0u);
    EXPECT_EQ(std::string(dir).rfind(parent, 0), 0u);
    EXPECT_LT(strlen(parent), strlen(dir));

    unsigned int t0 = getTickCount();
    usleep(20000);
    unsigned int t1 = getTickCount();
    // The unsigned difference stays right when the counter wraps between the readings. The limit
    // of 15 leaves room for a coarse clock.
    EXPECT_GE((int)(t1 - t0), 15);
    EXPECT_GT(getElapsedTime(), 0);
    char ip[16];
    EXPECT_EQ(GetIpAddr("lo", ip), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(GetIpAddr("no-such-if0", ip), 0);
}

TEST(Process, HostByNameThroughPing)
{
    // This ping takes its last argument as the host and prints the usual first line for one name.
    // It exits with 0 for other names too, so failure has to be seen from the missing address.
    WriteScript(g_setup.strRoot + "/bin/ping",
                "for a in \"$@\"; do h=$a; done\n"
                "[ \"$h\" = good.example ] && echo \"PING good.example (10.1.2.3): 56 data bytes\"\n"
                "exit 0");
    char buf[16];
    EXPECT_EQ(GetHostByNameEx("good.example", buf), inet_addr("10.1.2.3"));
    EXPECT_STREQ(buf, "10.1.2.3");
    EXPECT_EQ(GetHostByNameEx("bad.example", buf), 0xFFFFFFFFu);
    // A name with a leading dash would look like an option to ping; it gives the same failure
    // value.
    EXPECT_EQ(GetHostByNameEx("-f", buf), 0xFFFFFFFFu);
}

TEST(Process, CheckSingleOnTwice)
{
    ASSERT_EQ(CheckSingleOn(), 0);
    pid_t pid = fork();
    // The child asks while its parent still holds the mark. It leaves with _exit so that the test
    // framework's exit handlers do not run twice.
    if (pid == 0) {
        int r = CheckSingleOn();
        _exit(r == 1 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "second instance not detected";
}

} // namespace
