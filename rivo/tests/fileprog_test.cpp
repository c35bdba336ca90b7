// File programs served by the server in this process from a real recording
// (an H.264 clip written by the RVF writer, read by the RVF reader): ffprobe
// sees its duration, ffmpeg decodes every frame over TCP and UDP, a Range
// starts at the key frame at or before it, and names that leave the
// recording root are unknown without the file ever being opened.
#include "media/fileprog.h"
#include "media/playback.h"
#include "media/program.h"
#include "recording/rvfile.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

// Handed to the spawned tools so that they run with this process's environment.
extern char **environ;

namespace {

std::vector<std::vector<unsigned char>> g_frames; // stored form
std::vector<int> g_keys;                          // indexes of frames that start with an SPS
std::mutex g_openedMutex; // the server's thread opens, the test reads
std::vector<std::string> g_opened;

// Returns a copy, so the caller can look through it without holding the lock while the server goes
// on opening files.
std::vector<std::string> Opened()
{
    std::lock_guard<std::mutex> lock(g_openedMutex);
    return g_opened;
}
void ClearOpened()
{
    std::lock_guard<std::mutex> lock(g_openedMutex);
    g_opened.clear();
}

// The real reader, with every open noted.
ProgramFileOps g_ops;
// Must be set before NotingOpen is installed, since NotingOpen passes every call on through it.
void *(*g_pfnRealOpen)(const char *, size_t);
void *NotingOpen(const char *pszPath, size_t nBuf)
{
    {
        // Noted before the real open, so an attempt that fails counts too. The inner block drops
        // the lock before the file is touched.
        std::lock_guard<std::mutex> lock(g_openedMutex);
        g_opened.push_back(pszPath);
    }
    return g_pfnRealOpen(pszPath, nBuf);
}

const int kFps = 25;
const int kGop = 50; // a key frame every 2 s

// Runs a program with its standard output captured; its exit status.
int RunTool(const std::vector<std::string> &args, std::string *pOut, int nTimeoutSec = 90)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and standard error both go into the pipe, because the tests look for error
    // texts such as "404" in the same string as the normal output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which outlive the spawn call.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // Looks the program up in PATH and returns an error number directly; a tool that cannot be
    // started ends in -1 below.
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent keeps only the reading end; with its own writing end open the pipe would never
    // report its end.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    time_t tEnd = time(nullptr) + nTimeoutSec;
    // Without this, read would wait for output and neither the exit check nor the time limit would
    // be reached.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int nStatus = 0;
    for (;;) {
        // Emptied on every turn, since a tool that fills the pipe would block and never exit.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            pOut->append(buf, (size_t)n);
        if (waitpid(pid, &nStatus, WNOHANG) == pid)
            break;
        // Past the limit the tool is killed and reaped. Its status is then a signal rather than an
        // exit, so the caller sees -1.
        if (time(nullptr) > tEnd) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            break;
        }
        usleep(20000);
    }
    // Picks up what the tool wrote between the last read and its exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        pOut->append(buf, (size_t)n);
    close(fds[0]);
    // -1 stands for a tool that was not started, timed out or died by a signal; other values are
    // the tool's own exit status.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Binding to port 0 lets the system choose a free port, and getsockname tells which. The socket is
// closed again so that the server can listen there.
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
    // A fatal failure leaves only this function; the frame count checked after the call is what
    // then stops the set-up.
    ASSERT_NE(nullptr, f);
    std::vector<unsigned char> d;
    unsigned char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        d.insert(d.end(), b, b + n);
    fclose(f);
    // Offset and length of each NAL unit, without its start code.
    std::vector<std::pair<size_t, size_t>> nals;
    size_t nStart = SIZE_MAX;
    for (size_t i = 0; i + 3 <= d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (nStart != SIZE_MAX) {
                // A four-byte start code is 00 00 00 01, and the search matches its last three
                // bytes. The zero in front would otherwise count as the end of the previous unit,
                // so trailing zeros are cut off.
                size_t e = i;
                while (e > nStart && d[e - 1] == 0)
                    e--;
                nals.push_back({nStart, e - nStart});
            }
            nStart = i + 3;
            // Together with the loop's own step this moves past the three bytes of the start code.
            i += 2;
        }
    }
    // The last unit has no start code behind it and runs to the end of the clip.
    if (nStart != SIZE_MAX)
        nals.push_back({nStart, d.size() - nStart});
    std::vector<unsigned char> cur;
    bool bKey = false;
    for (auto &nal : nals) {
        // The low five bits of the first byte are the H.264 unit type: 1 and 5 are slices, 7 is an
        // SPS, 9 an access unit delimiter. Delimiters are left out of the stored frames.
        int t = d[nal.first] & 0x1F;
        if (t == 9)
            continue;
        if (t == 7)
            bKey = true;
        // The big-endian length in front of a unit counts its own two bytes: a unit of 5 bytes is
        // stored as 00 07 and its data. Two bytes are enough for units up to 65533 bytes.
        cur.push_back((unsigned char)((nal.second + 2) >> 8));
        cur.push_back((unsigned char)(nal.second + 2));
        cur.insert(cur.end(), d.begin() + (long)nal.first, d.begin() + (long)(nal.first + nal.second));
        // A slice closes the frame, together with the parameter sets gathered before it. This
        // needs one slice per picture; more would raise the frame count above the 200 the set-up
        // expects.
        if (t == 1 || t == 5) {
            // Taken before the frame is appended, so the size is the index this frame is about to
            // get.
            if (bKey)
                g_keys.push_back((int)g_frames.size());
            g_frames.push_back(cur);
            cur.clear();
            bKey = false;
        }
    }
}

// The clip as the recorders store it: one record per frame at 40 ms steps.
void WriteRecording(const char *pszDevicePath)
{
    // The description carries no parameter sets; a decoder gets them from the stream, where they
    // are stored in front of the key frames.
    const char *pszSdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=rec\r\nt=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n";
    // The path is one as seen on the device and lands under DEVICE_ROOT, which has to be set
    // before this is called.
    RVFWriter *pW = RVFWriterCreate(pszDevicePath, RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, pszSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    for (size_t i = 0; i < g_frames.size(); i++) {
        bool bKey = std::find(g_keys.begin(), g_keys.end(), (int)i) != g_keys.end();
        // Times are milliseconds from the start: frame 50 is at 2000 and the last one, 199, at
        // 7960.
        ASSERT_EQ(1, RVFWriterWriteSample(pW, g_frames[i].data(), (uint32_t)g_frames[i].size(),
                                          (uint32_t)(i * 1000 / kFps), bKey ? RVF_TYPE_VIDEO_KEY : RVF_TYPE_VIDEO));
    }
    ASSERT_EQ(1, RVFWriterClose(pW));
}

// One server and one set of recordings serve all tests of the suite, so the state is static. Tests
// share the list of opened files as well and must clear it before they judge what their own
// request opened.
class FileProgram : public ::testing::Test {
  protected:
    static std::string s_strRoot;
    static int s_nPort;
    // Becomes true as the last step of the set-up. While it is false every test fails in SetUp,
    // and the tear-down does not call ServerDestroy.
    static bool s_bReady;

    static void SetUpTestSuite()
    {
        std::string strOut;
        char szTmp[] = "/tmp/rivo-fileprog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTmp));
        s_strRoot = szTmp;
        std::string strClip = s_strRoot + "/clip.h264";
        // Eight seconds at 25 frames give the 200 frames the tests count on, with a key frame
        // every 50. No B-frames means stored order is display order, and repeat-headers puts an
        // SPS before each key frame, by which LoadClip recognises it.
        if (RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "8",
                 "-c:v", "libx264", "-profile:v", "baseline", "-g", "50", "-bf", "0", "-x264-params",
                 "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", strClip},
                &strOut, 180) != 0)
            return; // no ffmpeg: the tests skip
        LoadClip(strClip);
        ASSERT_EQ(200u, g_frames.size());
        // Parents come before their children, since mkdir makes one level at a time.
        for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/opt/app/log", "/rec", "/rec/2026", "/outside"})
            mkdir((s_strRoot + d).c_str(), 0755);
        setenv("DEVICE_ROOT", s_strRoot.c_str(), 1);
        WriteRecording("/rec/2026/a.rvf");
        WriteRecording("/outside/secret.rvf");
        // Two ways out of the recording root, a link to a file and a link to a directory, both
        // leading to a recording that really exists. A 404 for them therefore does not come from a
        // missing file.
        ASSERT_EQ(0, symlink((s_strRoot + "/outside/secret.rvf").c_str(), (s_strRoot + "/rec/link.rvf").c_str()));
        ASSERT_EQ(0, symlink((s_strRoot + "/outside").c_str(), (s_strRoot + "/rec/out").c_str()));
        s_nPort = FreePort();
        // Rounded down to an even number because RTP takes an even port and RTCP the odd one above
        // it: port 45679 gives 35678.
        int nUdp = 30000 + (s_nPort % 10000) / 2 * 2;
        FILE *c = fopen((s_strRoot + "/opt/app/cfg/rivo.cfg").c_str(), "w");
        fprintf(c, "[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nEnableFilePrg=1\nLogFile=0\n"
                   "UdpStartPort=%d\nUdpEndPort=%d\nEnableRtcp=1\n[STORAGE]\nRecordPath=/rec\n",
                s_nPort, nUdp, nUdp + 50);
        fclose(c);
        PlaybackInstall();
        FileProgramInstall();
        // The installed table is copied and only its open function replaced, so reading stays
        // real. This follows FileProgramInstall and comes before ServerCreate, so the server has
        // the noting version from its first request.
        g_ops = *ProgramGetFileOps();
        g_pfnRealOpen = g_ops.pfnOpen;
        g_ops.pfnOpen = NotingOpen;
        ProgramSetFileOps(&g_ops);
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
            FAIL() << "cannot run: ffmpeg is needed to make the clip";
    }
    // The name is appended as it stands, without encoding, so a test can send "%2e%2e" or a double
    // slash to the server unchanged.
    std::string Url(const char *pszName) { return "rtsp://127.0.0.1:" + std::to_string(s_nPort) + pszName; }
};
std::string FileProgram::s_strRoot;
int FileProgram::s_nPort;
bool FileProgram::s_bReady;

// Decoded video frames in ffmpeg's framecrc output.
int Frames(const std::string &strOut)
{
    int n = 0;
    size_t nAt = 0;
    // A framecrc line begins with the stream number, so a line starting with "0," is one frame of
    // the first stream. Comment lines start with '#' and are not counted.
    while ((nAt = strOut.find("\n0,", nAt)) != std::string::npos) {
        n++;
        nAt++;
    }
    return n;
}

TEST_F(FileProgram, FfprobeSeesTheDurationAndTheStream)
{
    std::string strOut;
    int r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                     "format=duration:stream=codec_name,width,height", "-of", "default=nw=1", Url("/2026/a.rvf")},
                    &strOut);
    EXPECT_EQ(0, r) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("codec_name=h264")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("width=320")) << strOut;
    size_t nAt = strOut.find("duration=");
    ASSERT_NE(std::string::npos, nAt) << strOut;
    // Skips the nine characters of "duration=". The expected 7.96 is the time of the last frame,
    // 199 * 40 ms, and not the 8 seconds of the clip.
    double dDuration = atof(strOut.c_str() + nAt + 9);
    EXPECT_NEAR(7.96, dDuration, 0.1) << strOut;
    std::vector<std::string> opened = Opened();
    ASSERT_FALSE(opened.empty());
    // The opened path is the configured RecordPath followed by the name from the URL.
    EXPECT_EQ("/rec/2026/a.rvf", opened.back());
}

TEST_F(FileProgram, EveryFrameDecodedOverTcpAndUdp)
{
    // UDP runs through the configured port range and TCP inside the RTSP connection; both must
    // deliver the same 200 frames.
    for (const char *pszTransport : {"tcp", "udp"}) {
        std::string strOut;
        int r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", pszTransport, "-i",
                         Url("/2026/a.rvf"), "-f", "framecrc", "-"},
                        &strOut, 180);
        EXPECT_EQ(0, r) << pszTransport << ": " << strOut.substr(0, 2000);
        EXPECT_EQ(200, Frames(strOut)) << pszTransport;
        // Matches "error" as well as "Error". The exit status alone is not enough, since ffmpeg
        // can report a damaged picture and still end with 0.
        EXPECT_EQ(std::string::npos, strOut.find("rror")) << pszTransport << ": " << strOut.substr(0, 2000);
    }
}

TEST_F(FileProgram, RangeStartsAtTheKeyFrameAtOrBefore)
{
    // Key frames every 2 s: npt 3.5 plays from 2.0 (150 frames), npt 4.5
    // from 4.0 (100 frames), each beginning with a whole picture (ffmpeg keeps
    // the frames before the asked time with -copyts).
    const struct {
        const char *pszStart;
        int nFrames;
    } kCases[] = {{"3.5", 150}, {"4.5", 100}};
    for (const auto &c : kCases) {
        std::string strOut;
        // Standing before -i, the start time applies to the input, so ffmpeg asks the server for
        // that position instead of decoding from the beginning and dropping frames.
        int r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-ss", c.pszStart,
                         "-noaccurate_seek", "-copyts", "-i", Url("/2026/a.rvf"), "-f", "framecrc", "-"},
                        &strOut, 180);
        EXPECT_EQ(0, r) << strOut.substr(0, 2000);
        EXPECT_EQ(c.nFrames, Frames(strOut)) << c.pszStart;
        EXPECT_EQ(std::string::npos, strOut.find("rror")) << strOut.substr(0, 2000);
    }
}

TEST_F(FileProgram, NamesOutsideTheRootAreUnknownAndNeverOpened)
{
    // Covers links, parent steps both plain and percent-encoded, a double slash, a missing
    // recording and a name with another extension.
    for (const char *pszName : {"/link.rvf", "/out/secret.rvf", "/../outside/secret.rvf", "/%2e%2e/outside/secret.rvf",
                                "//outside/secret.rvf", "/2026/missing.rvf", "/2026/a.txt"}) {
        std::string strOut;
        // Emptied for each name, so that the check below speaks about this request alone.
        ClearOpened();
        int r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", Url(pszName)}, &strOut, 90);
        EXPECT_NE(0, r) << pszName;
        EXPECT_NE(std::string::npos, strOut.find("404")) << pszName << ": " << strOut;
        EXPECT_TRUE(Opened().empty()) << pszName << " must not be opened";
    }
    // An absolute path as the whole request URI.
    std::string strOut;
    ClearOpened();
    // The root's own leading slash is dropped because Url("/") already supplies one, giving the
    // full path of an existing file right behind the port. What is checked here is that nothing
    // was opened.
    RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp",
             Url("/") + s_strRoot.substr(1) + "/outside/secret.rvf"},
            &strOut, 90);
    EXPECT_TRUE(Opened().empty()) << strOut;
}

// CPU seconds this process (the server's threads and the idle test) used.
double ProcessCpu()
{
    struct rusage ru;
    // Counts this process only; the ffprobe and ffmpeg children do not add to it.
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

TEST_F(FileProgram, DamagedFilesAreRefusedOrEndAndLeaveTheServerIdle)
{
    std::ifstream in(s_strRoot + "/rec/2026/a.rvf", std::ios::binary);
    const std::vector<unsigned char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cases below write at fixed offsets and cut to fixed sizes, so the undamaged file has to
    // be large enough for them.
    ASSERT_GT(good.size(), 4096u);
    // Reads big-endian values from the undamaged file, so the offsets stay right even after a case
    // has overwritten the same field in its copy.
    auto Be16 = [&](size_t at) { return (size_t)(good[at] << 8 | good[at + 1]); };
    // The records begin behind four areas whose lengths stand at offsets 4, 8, 10 and 12. The
    // index starts at the first length and the SDP text at the sum of the first two.
    const size_t nDataBegin = Be16(4) + Be16(8) + Be16(10) + Be16(12);
    using Damage = std::function<void(std::vector<unsigned char> &)>;
    auto Put16 = [](std::vector<unsigned char> &d, size_t at, unsigned v) {
        d[at] = (unsigned char)(v >> 8);
        d[at + 1] = (unsigned char)v;
    };
    // Each case changes a fresh copy in one respect. The record-length cases write two bytes and
    // also set or clear the low four bits of the fourth byte, so that the length as a whole takes
    // the wanted value. Cases that enlarge a length often shorten the file too, so that it really
    // points past the end.
    const struct {
        const char *pszName;
        Damage damage;
    } kCases[] = {
        {"empty", [](std::vector<unsigned char> &d) { d.clear(); }},
        {"cut-in-header", [](std::vector<unsigned char> &d) { d.resize(100); }},
        {"magic", [](std::vector<unsigned char> &d) { d[0] = 'x'; }},
        {"header-below-8", [&](std::vector<unsigned char> &d) { Put16(d, 4, 4); }},
        {"header-past-file", [&](std::vector<unsigned char> &d) { Put16(d, 4, 0xFFFF); d.resize(3000); }},
        {"index-not-8s", [&](std::vector<unsigned char> &d) { Put16(d, 8, Be16(8) + 4); }},
        {"index-past-file", [&](std::vector<unsigned char> &d) { Put16(d, 8, 0xFFF8); d.resize(20000); }},
        {"index-first-word", [&](std::vector<unsigned char> &d) { d[Be16(4) + 3] = 1; }},
        {"index-outside-data", [&](std::vector<unsigned char> &d) { memset(&d[Be16(4) + 8], 0x7F, 4); }},
        {"sdp-past-file", [&](std::vector<unsigned char> &d) { Put16(d, 10, 0xFFFF); d.resize(nDataBegin + 10); }},
        {"no-media-line", [&](std::vector<unsigned char> &d) {
             // Turns "m=" into "x=" within the SDP text only; lengths and offsets stay valid, and
             // just the media line is gone.
             for (size_t i = Be16(4) + Be16(8); i + 1 < Be16(4) + Be16(8) + Be16(10); i++)
                 if (d[i] == 'm' && d[i + 1] == '=')
                     d[i] = 'x';
         }},
        {"key-count-huge", [](std::vector<unsigned char> &d) { memset(&d[128], 0xFF, 4); }},
        {"record-length-0", [&](std::vector<unsigned char> &d) { Put16(d, nDataBegin, 0); d[nDataBegin + 3] &= 0xF0; }},
        {"record-length-5", [&](std::vector<unsigned char> &d) { Put16(d, nDataBegin, 5); d[nDataBegin + 3] &= 0xF0; }},
        {"record-length-huge", [&](std::vector<unsigned char> &d) { Put16(d, nDataBegin, 0xFFFF); d[nDataBegin + 3] |= 0x0F; }},
        {"cut-in-a-record", [](std::vector<unsigned char> &d) { d.resize(d.size() * 3 / 5 + 7); }},
    };
    for (const auto &c : kCases) {
        std::vector<unsigned char> d = good;
        c.damage(d);
        std::string strFile = s_strRoot + "/rec/2026/" + c.pszName + ".rvf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the server is asked for it.
        std::ofstream(strFile, std::ios::binary).write(reinterpret_cast<const char *>(d.data()), (long)d.size());
        std::string strUrl = Url((std::string("/2026/") + c.pszName + ".rvf").c_str());
        std::string strOut;
        // Refused (404) or played to where it ends: never a hang.
        int r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", strUrl}, &strOut, 90);
        // -1 means the tool hit the time limit or was killed, which is how a connection that hangs
        // would show.
        EXPECT_NE(-1, r) << c.pszName << ": " << strOut;
        // Either outcome is allowed, but a failure has to be the server's 404 and not, for
        // example, a lost connection.
        if (r != 0) {
            EXPECT_NE(std::string::npos, strOut.find("404")) << c.pszName << ": " << strOut;
        }
        // Plays the file to its end, which ffprobe need not do, so damage far behind the header is
        // reached as well. Decoding errors are accepted; only a hang or a crash of the tool fails.
        r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", strUrl, "-f", "null", "-"},
                    &strOut, 180);
        EXPECT_NE(-1, r) << c.pszName << ": " << strOut;
    }
    // The server is alive and idle.
    std::string strOut;
    // The undamaged recording must still be served after all the damaged ones.
    EXPECT_EQ(0, RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", Url("/2026/a.rvf")}, &strOut, 90))
        << strOut;
    double dCpu = ProcessCpu();
    struct timespec ts = {2, 0};
    nanosleep(&ts, nullptr); // the window the idle server's CPU is measured over
    // 0.2 s over two seconds is a tenth of one processor. A thread left looping on a damaged file
    // would use close to the full two seconds.
    EXPECT_LT(ProcessCpu() - dCpu, 0.2);
}

} // namespace
