// File programs served by the server in this process, read through a reader
// stand-in that hands out the frames of an H.264 clip in the stored form
// (units with 16-bit lengths): ffprobe must see the stream over TCP and UDP,
// a Range seeks, and names that leave the recording root are unknown.
#include "playback.h"
#include "program.h"
#include "server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::vector<std::vector<unsigned char>> g_frames; // stored form
std::vector<int> g_keys;                          // indexes of frames that start with an SPS
std::mutex g_openedMutex; // the server's thread opens, the test reads
std::string g_strOpened;

std::string Opened()
{
    std::lock_guard<std::mutex> lock(g_openedMutex);
    return g_strOpened;
}
void SetOpened(const std::string &s)
{
    std::lock_guard<std::mutex> lock(g_openedMutex);
    g_strOpened = s;
}

std::atomic<int> g_nSeekReached{-1};

struct FakeReader {
    size_t nNext;
};

std::string Sdp()
{
    char sz[256];
    snprintf(sz, sizeof sz,
             "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=rec\r\nt=0 0\r\na=range:npt=0-%u.%03u\r\n"
             "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n",
             (unsigned)(g_frames.size() * 40 / 1000), (unsigned)(g_frames.size() * 40 % 1000));
    return sz;
}
std::string g_strSdp;

void *FakeOpen(const char *pszPath, size_t)
{
    SetOpened(pszPath);
    return new FakeReader{0};
}
void FakeClose(void *p) { delete static_cast<FakeReader *>(p); }
const char *FakeSdp(void *) { return g_strSdp.c_str(); }
uint32_t FakeDuration(void *) { return (uint32_t)g_frames.size() * 40; }
int FakeRead(void *p, char *pcChannel, uint32_t *puTime, const unsigned char **ppData, size_t *pnLen)
{
    FakeReader *r = static_cast<FakeReader *>(p);
    if (r->nNext >= g_frames.size())
        return 0;
    *pcChannel = 'v';
    *puTime = (uint32_t)r->nNext * 40;
    *ppData = g_frames[r->nNext].data();
    *pnLen = g_frames[r->nNext].size();
    r->nNext++;
    return 1;
}
int FakeSeek(void *p, uint32_t uTime, uint32_t *puReached)
{
    FakeReader *r = static_cast<FakeReader *>(p);
    size_t nFrame = uTime / 40;
    int nKey = 0;
    for (int k : g_keys)
        if ((size_t)k <= nFrame)
            nKey = k;
    r->nNext = (size_t)nKey;
    *puReached = (uint32_t)nKey * 40;
    g_nSeekReached = (int)*puReached;
    return 1;
}
uint32_t FakePosition(void *p) { return (uint32_t)static_cast<FakeReader *>(p)->nNext * 40; }

const ProgramFileOps g_fakeOps = {FakeOpen, FakeClose, FakeSdp, FakeDuration, FakeRead, FakeSeek, FakePosition};

// Runs a program with its standard output captured; its exit status.
int RunTool(const std::vector<std::string> &args, std::string *pOut, int nTimeoutSec = 40)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    time_t tEnd = time(nullptr) + nTimeoutSec;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int nStatus = 0;
    for (;;) {
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            pOut->append(buf, (size_t)n);
        if (waitpid(pid, &nStatus, WNOHANG) == pid)
            break;
        if (time(nullptr) > tEnd) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            break;
        }
        usleep(20000);
    }
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        pOut->append(buf, (size_t)n);
    close(fds[0]);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Annex B clip -> one stored frame per picture (parameter sets join the next one).
void LoadClip(const std::string &strPath)
{
    FILE *f = fopen(strPath.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::vector<unsigned char> d;
    unsigned char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        d.insert(d.end(), b, b + n);
    fclose(f);
    std::vector<std::pair<size_t, size_t>> nals;
    size_t nStart = SIZE_MAX;
    for (size_t i = 0; i + 3 <= d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (nStart != SIZE_MAX) {
                size_t e = i;
                while (e > nStart && d[e - 1] == 0)
                    e--;
                nals.push_back({nStart, e - nStart});
            }
            nStart = i + 3;
            i += 2;
        }
    }
    if (nStart != SIZE_MAX)
        nals.push_back({nStart, d.size() - nStart});
    std::vector<unsigned char> cur;
    bool bKey = false;
    for (auto &nal : nals) {
        int t = d[nal.first] & 0x1F;
        if (t == 9)
            continue;
        if (t == 7)
            bKey = true;
        cur.push_back((unsigned char)((nal.second + 2) >> 8));
        cur.push_back((unsigned char)(nal.second + 2));
        cur.insert(cur.end(), d.begin() + (long)nal.first, d.begin() + (long)(nal.first + nal.second));
        if (t == 1 || t == 5) {
            if (bKey)
                g_keys.push_back((int)g_frames.size());
            g_frames.push_back(cur);
            cur.clear();
            bKey = false;
        }
    }
}

class FileProgram : public ::testing::Test {
  protected:
    static std::string s_strRoot;
    static int s_nPort;
    static bool s_bReady;

    static void SetUpTestSuite()
    {
        std::string strOut;
        char szTmp[] = "/tmp/rivo-fileprog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTmp));
        s_strRoot = szTmp;
        std::string strClip = s_strRoot + "/clip.h264";
        if (RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "8",
                 "-c:v", "libx264", "-profile:v", "baseline", "-g", "25", "-bf", "0", "-x264-params",
                 "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", strClip},
                &strOut, 60) != 0)
            return; // no ffmpeg: the tests skip
        LoadClip(strClip);
        g_strSdp = Sdp();
        for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/opt/app/log", "/rec", "/rec/2026", "/outside"})
            mkdir((s_strRoot + d).c_str(), 0755);
        for (const char *f : {"/rec/2026/a.rvf", "/outside/secret.rvf"}) {
            FILE *p = fopen((s_strRoot + f).c_str(), "w");
            fputs("x", p);
            fclose(p);
        }
        ASSERT_EQ(0, symlink((s_strRoot + "/outside/secret.rvf").c_str(), (s_strRoot + "/rec/link.rvf").c_str()));
        s_nPort = FreePort();
        int nUdp = 30000 + (s_nPort % 10000) / 2 * 2;
        FILE *c = fopen((s_strRoot + "/opt/app/cfg/rivo.cfg").c_str(), "w");
        fprintf(c, "[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nEnableFilePrg=1\nLogFile=0\n"
                   "UdpStartPort=%d\nUdpEndPort=%d\nEnableRtcp=1\n[STORAGE]\nRecordPath=/rec\n",
                s_nPort, nUdp, nUdp + 50);
        fclose(c);
        setenv("DEVICE_ROOT", s_strRoot.c_str(), 1);
        ProgramSetFileOps(&g_fakeOps);
        PlaybackInstall();
        ASSERT_EQ(1, ServerCreate("/opt/app/cfg/rivo.cfg"));
        s_bReady = true;
    }
    static void TearDownTestSuite()
    {
        if (s_bReady)
            ServerDestroy();
        ProgramSetFileOps(nullptr);
        unsetenv("DEVICE_ROOT");
        if (!s_strRoot.empty()) {
            std::string strOut;
            RunTool({"rm", "-rf", s_strRoot}, &strOut);
        }
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "ffmpeg is needed to make the clip";
    }
    std::string Url(const char *pszName) { return "rtsp://127.0.0.1:" + std::to_string(s_nPort) + pszName; }
};
std::string FileProgram::s_strRoot;
int FileProgram::s_nPort;
bool FileProgram::s_bReady;

TEST_F(FileProgram, FfprobeSeesTheStreamOverTcpAndUdp)
{
    for (const char *pszTransport : {"tcp", "udp"}) {
        std::string strOut;
        int r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", pszTransport, "-select_streams", "v",
                     "-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1", Url("/2026/a.rvf")},
                    &strOut);
        EXPECT_EQ(0, r) << pszTransport;
        EXPECT_NE(std::string::npos, strOut.find("codec_name=h264")) << pszTransport << ": " << strOut;
        EXPECT_NE(std::string::npos, strOut.find("width=320")) << strOut;
        EXPECT_EQ("/rec/2026/a.rvf", Opened());
    }
}

TEST_F(FileProgram, DecodesFromAKeyFrameAfterASeek)
{
    std::string strOut;
    g_nSeekReached = -1;
    // npt 4.5 lands on the key frame at 4 s; the decoder meets no broken picture.
    int r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-ss", "4.5", "-i",
                     Url("/2026/a.rvf"), "-t", "1", "-f", "null", "-"},
                    &strOut);
    EXPECT_EQ(0, r) << strOut;
    EXPECT_EQ("", strOut);
    EXPECT_EQ(4000, g_nSeekReached.load());
}

TEST_F(FileProgram, NamesOutsideTheRootAreUnknown)
{
    for (const char *pszName : {"/link.rvf", "/../outside/secret.rvf", "/2026/missing.rvf", "/2026/a.txt"}) {
        std::string strOut;
        SetOpened("");
        int r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", Url(pszName)}, &strOut, 20);
        EXPECT_NE(0, r) << pszName;
        EXPECT_EQ("", Opened()) << pszName << " must not be opened";
    }
}

} // namespace
