// pusher's local recording through its entry points, on the simulated
// platform under a device root of the test kit (mount stand-in included):
// storage mounting rules, schedule times, and one program pushed to a real
// rivo.exe: four recordings at most, stops by type, local alarm recordings,
// alarms by RECORDEX written by rivo.exe under the name pusher chose, the
// hold-off after a RECORDEX, a schedule run by the push loop in a zone away
// from UTC that leaves a file ffprobe decodes, disabled recording.
#include "media/record.h"

#include "base/pushstate.h"
#include "media/encoders.h"
#include "media/pushpump.h"
#include "media/pushsession.h"
#include "recording/rvfdecode.h"
#include "recording/storage.h"
#include "sim_fixture.h"
#include "sys/devpath.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("record");

const char *const kCfg = "/opt/app/cfg/radazed.cfg";

std::string Root() { return getenv("DEVICE_ROOT"); }

std::string Src()
{
    const char *p = getenv("MORU_SOURCE_DIR");
    return p ? p : "";
}

std::string Bin()
{
    const char *p = getenv("MORU_BINARY_DIR");
    return p ? p : "";
}

// The kit's tree (stand-ins, folders) once under the device root.
bool MakeTree()
{
    static int s_nDone = -1;
    if (s_nDone < 0) {
        std::string strCmd = "bash '" + Src() + "/tests/kit/make-device-root.sh' '" + Root() + "' >/dev/null";
        s_nDone = !Src().empty() && system(strCmd.c_str()) == 0;
    }
    return s_nDone == 1;
}

std::string ReadFile(const std::string &strHost)
{
    std::ifstream f(strHost, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &strHost, const std::string &strText)
{
    std::ofstream(strHost, std::ios::binary | std::ios::trunc) << strText;
}

// InitRecord on a configuration of these STORAGE lines.
void Init(const std::string &strStorage)
{
    WriteFile(Root() + kCfg, "[STORAGE]\n" + strStorage + "\n[PROG_CHN0]\nRecScheduleCount=0\n");
    ProfileHandle *h = ProfileInit(kCfg);
    ASSERT_NE(nullptr, h);
    InitRecord(h);
    ProfileUninit(h);
}

std::atomic<int> g_nElapsed{1000};
int FakeElapsed() { return g_nElapsed.load(); }

// The free space the recording module sees: 1 MiB on a full disk.
std::atomic<bool> g_bDiskFull{false};
int FakeStatvfs(const char *pszPath, struct statvfs *pSt)
{
    int r = DevStatvfs(pszPath, pSt);
    if (r == 0 && g_bDiskFull.load()) {
        pSt->f_frsize = 4096;
        pSt->f_bavail = pSt->f_bfree = 256;
    }
    return r;
}
void SeamFullDisk()
{
    StorageSeams seams = {};
    seams.pfnStatvfs = FakeStatvfs;
    StorageSetSeams(&seams);
}

// The wall clock of the recording module, shifted to put its local time at a
// chosen second of today (the real clock runs on from there).
std::atomic<long> g_nWallShift{0};
time_t ShiftedWall() { return time(nullptr) + g_nWallShift.load(); }
void SetLocalTimeOfDay(int nSecond)
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    time_t tLocal = t + tm.tm_gmtoff;
    g_nWallShift = (long)(tLocal - tLocal % 86400 + nSecond - tLocal);
}

int MountLines()
{
    std::string s = ReadFile(Root() + "/tool.log");
    int n = 0;
    for (size_t i = 0; (i = s.find("mount ", i)) != std::string::npos; i++)
        n += i == 0 || s[i - 1] == '\n';
    return n;
}

template <typename F> bool WaitFor(F f, int nMs)
{
    for (int i = 0; i < nMs / 50; i++) {
        if (f())
            return true;
        usleep(50 * 1000);
    }
    return f();
}

TEST(Storage, MountRulesAndTheKeptResult)
{
    ASSERT_TRUE(MakeTree());
    RecordSetClocks(FakeElapsed, nullptr);
    std::string strRoot = Root();
    unlink((strRoot + "/mount.fail").c_str());
    WriteFile(strRoot + "/tool.log", "");

    // A USB disk that is not there: the storage line with its type.
    Init("RecordEnable=1\nStorageType=2\nRecordPath=/mnt/usb/record");
    ProgRecord prog{};
    snprintf(prog.szTargetURL, sizeof prog.szTargetURL, "rtsp://127.0.0.1:9/ch1-s1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, StartRecord(&prog, RECORD_TYPE_MANUAL, 0));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, strOut.find("Storage device(Type=2) doesn't present or is read-only!")) << strOut;
    EXPECT_EQ(0, MountLines());

    // An SD card whose mount fails is refused; so is a card meant for "/".
    for (const char *d : {"/dev/mmc", "/dev/mmc/blk0", "/dev/scsi", "/dev/scsi/host0", "/dev/scsi/host0/bus0",
                          "/dev/scsi/host0/bus0/target0", "/dev/scsi/host0/bus0/target0/lun0"})
        mkdir((strRoot + d).c_str(), 0755);
    WriteFile(strRoot + "/dev/mmc/blk0/part1", "");
    WriteFile(strRoot + "/mount.fail", "1");
    Init("RecordEnable=1\nStorageType=1\nRecordPath=/mnt/sd/record");
    EXPECT_EQ(0, CheckStorage());
    EXPECT_EQ(1, MountLines());
    unlink((strRoot + "/mount.fail").c_str());
    Init("RecordEnable=1\nStorageType=1\nRecordPath=/record");
    EXPECT_EQ(0, CheckStorage());
    EXPECT_EQ(1, MountLines()); // never mounted on "/"

    // Mounted and written: the result holds 10 s, then mount runs again
    // (255: mounted already).
    Init("RecordEnable=1\nStorageType=1\nRecordPath=/mnt/sd/record");
    EXPECT_EQ(1, CheckStorage());
    EXPECT_NE(std::string::npos, ReadFile(strRoot + "/proc/mounts").find("/dev/mmc/blk0/part1 /mnt/sd "));
    EXPECT_NE(std::string::npos, ReadFile(strRoot + "/tool.log").find("mount -t vfat /dev/mmc/blk0/part1 /mnt/sd\n"));
    EXPECT_EQ(2, MountLines());
    g_nElapsed += 5;
    EXPECT_EQ(1, CheckStorage());
    EXPECT_EQ(2, MountLines());
    g_nElapsed += 6;
    EXPECT_EQ(1, CheckStorage());
    EXPECT_EQ(3, MountLines());
    // No probe file is left behind.
    DIR *d = opendir((strRoot + "/mnt/sd").c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        EXPECT_EQ(std::string::npos, std::string(e->d_name).find("probe")) << e->d_name;
    closedir(d);

    // A mount that reports success but lists nothing is no storage.
    WriteFile(strRoot + "/mount.fail", "0");
    g_nElapsed += 11;
    WriteFile(strRoot + "/proc/mounts", "");
    EXPECT_EQ(0, CheckStorage());
    unlink((strRoot + "/mount.fail").c_str());

    // /mnt/usb/record mounts the USB disk on /mnt/usb.
    WriteFile(strRoot + "/dev/scsi/host0/bus0/target0/lun0/part1", "");
    Init("RecordEnable=1\nStorageType=2\nRecordPath=/mnt/usb/record");
    EXPECT_EQ(1, CheckStorage());
    EXPECT_NE(std::string::npos, ReadFile(strRoot + "/tool.log")
                                     .find("mount -t vfat /dev/scsi/host0/bus0/target0/lun0/part1 /mnt/usb\n"));
    EXPECT_NE(std::string::npos, ReadFile(strRoot + "/proc/mounts").find(" /mnt/usb vfat"));
    RecordSetClocks(nullptr, nullptr);
}

TEST(Schedule, StartAndEndTimes)
{
    const time_t tMon = 1709510400; // 2024-03-04 00:00 (a Monday), as local seconds
    struct {
        RecScheduleCfg e;
        time_t tAt;
        time_t tStart, tEnd;
    } const kCases[] = {
        {{127, 3600, 7200, 1}, tMon + 1800, tMon + 3600, tMon + 7200},  // before: its start lies ahead
        {{127, 3600, 7200, 1}, tMon + 5000, tMon + 3600, tMon + 7200},
        {{127, 3600, 7200, 1}, tMon + 7200, 0, tMon + 7200},            // over for today
        {{2, 0, 86400, 1}, tMon + 43200, tMon, tMon + 86400},            // Monday only
        {{2, 0, 86400, 1}, tMon + 86400 + 10, 0, 0},                     // Tuesday
        {{1 << 3, 0, 100, 1}, tMon + 2 * 86400 + 50, tMon + 2 * 86400, tMon + 2 * 86400 + 100}, // Wednesday
        {{127, 0, 100, 1}, 86000, 0, 100},                               // before 1970-01-02
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(c.tStart, ScheduleStartTime(&c.e, c.tAt)) << c.tAt;
        EXPECT_EQ(c.tEnd, ScheduleEndTime(&c.e, c.tAt)) << c.tAt;
    }
    // Local seconds carry the zone's offset (not 0, as ftime's was).
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    time_t t = time(nullptr);
    EXPECT_NEAR((double)(t + 19800), (double)GetLocalSeconds(), 2.0);
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(Schedule, RetryBackOff)
{
    const int kWaits[][2] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {40, 60}};
    for (const auto &c : kWaits)
        EXPECT_EQ(c[1], RecordScheduleRetryS(c[0])) << c[0];
}

// A full disk fails every start: tried again after each back-off for as long
// as the schedule holds (never given up after a number of failures), at once
// after the schedules are read again, and forgotten once no entry holds.
TEST(Schedule, FailedStartsAreTriedAgain)
{
    ASSERT_TRUE(MakeTree());
    g_nElapsed = 5000;
    RecordSetClocks(FakeElapsed, ShiftedWall);
    SetLocalTimeOfDay(43200);
    Init("RecordEnable=1\nStorageType=0\nRecordPath=/record\nAutoDelOldFile=0");
    WriteFile(Root() + kCfg, "[PROG_CHN1]\nRecScheduleCount=1\nRecSchedule0=127,0,86399,1\n");
    g_bDiskFull = true;
    SeamFullDisk();
    ProgRecord prog{};
    prog.nIndex = 1;
    snprintf(prog.szTargetURL, sizeof prog.szTargetURL, "rtsp://127.0.0.1:9/ch1-s2");
    UpdateProgRecordSchdules(&prog, kCfg);
    ASSERT_EQ(1, prog.nNumRecSchedules);

    testing::internal::CaptureStdout();
    int nFails = 0;
    for (int i = 0; i < 20; i++) {
        CheckRecordSchedule(&prog);
        ASSERT_EQ(++nFails, RecordScheduleFails(&prog)) << i;
        // Not again before its back-off is over.
        g_nElapsed += RecordScheduleRetryS(nFails) - 1;
        CheckRecordSchedule(&prog);
        ASSERT_EQ(nFails, RecordScheduleFails(&prog)) << i;
        g_nElapsed += 1;
    }
    // New schedules are tried at once.
    g_nElapsed -= 30; // its back-off is not over
    UpdateProgRecordSchdules(&prog, kCfg);
    CheckRecordSchedule(&prog);
    EXPECT_EQ(nFails + 1, RecordScheduleFails(&prog));
    // Outside the schedule the failures are forgotten.
    WriteFile(Root() + kCfg, "[PROG_CHN1]\nRecScheduleCount=1\nRecSchedule0=127,0,3600,1\n");
    UpdateProgRecordSchdules(&prog, kCfg);
    CheckRecordSchedule(&prog);
    EXPECT_EQ(0, RecordScheduleFails(&prog));
    std::string strOut = testing::internal::GetCapturedStdout();
    g_bDiskFull = false;
    StorageSetSeams(nullptr);
    RecordSetClocks(nullptr, nullptr);
    EXPECT_NE(std::string::npos, strOut.find("CheckRecordSchedule(ch1-s2): the schedule recording cannot start: stopped"))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("NOT enough storage space in /record to record!!!")) << strOut;
    size_t nTries = 0;
    for (size_t i = 0; (i = strOut.find("StartRecord(ch1-s2, Type=1", i)) != std::string::npos; i++)
        nTries++;
    EXPECT_EQ(21u, nTries);
}

// rivo.exe of the build in the device root, started and stopped.
class RivoProcess {
  public:
    bool Start(int nPort)
    {
        std::string strBin = Root() + "/opt/app/bin/rivo.exe";
        std::string strCmd = "cp '" + Bin() + "/rivo/rivo.exe' '" + strBin + "'";
        if (Bin().empty() || system(strCmd.c_str()) != 0)
            return false;
        std::string strLog = Root() + "/rivo.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char *argv[] = {strBin.c_str(), "-c", kCfg, nullptr};
        int r = posix_spawn(&m_pid, strBin.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0)
            return false;
        return WaitFor(
            [&] {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)nPort);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool bOk = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
                close(s);
                return bOk;
            },
            20000);
    }
    ~RivoProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int nStatus;
            if (!WaitFor([&] { return waitpid(m_pid, &nStatus, WNOHANG) == m_pid; }, 20000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &nStatus, 0);
            }
        }
    }
    std::string Output() const { return ReadFile(Root() + "/rivo.out"); }

  private:
    pid_t m_pid = -1;
};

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

// A finished recording: its header and what its records hold.
struct Rec {
    bool bOk = false;
    RVFileHeader h;
    int nVideo = 0, nKeys = 0;
    bool bKeyFirst = false;
};
Rec Read(const std::string &strDevice)
{
    Rec r;
    RVFDecoder *pD = RVFDecoderOpen(strDevice.c_str(), nullptr, 0);
    if (!pD)
        return r;
    r.h = *RVFDecoderGetHeader(pD);
    RVFScan scan;
    char szWhy[200];
    r.bOk = RVFDecoderScan(pD, &scan) && RVFDecoderCheck(pD, &scan, szWhy, sizeof szWhy);
    r.nVideo = (int)scan.nVideo;
    r.nKeys = (int)scan.nKeyFrames;
    r.bKeyFirst = scan.bStartsWithKey && scan.nRecords > 0;
    RVFDecoderClose(pD);
    return r;
}

// Finished files (no ".tm!") of the folder, device paths.
std::vector<std::string> Files(const std::string &strDir, char cLetter)
{
    std::vector<std::string> v;
    DIR *d = opendir((Root() + strDir).c_str());
    if (!d)
        return v;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string s = e->d_name;
        if (s[0] == cLetter && s.size() > 4 && s.compare(s.size() - 4, 4, ".rvf") == 0)
            v.push_back(strDir + "/" + s);
    }
    closedir(d);
    return v;
}

// Key frames that went to the program's recordings, counted on the way in.
std::atomic<int> g_nKeySamples{0};
void (*g_pfnRealSample)(ProgRecord *, const unsigned char *, int, uint32_t, int);
void CountingSample(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs, int nFlags)
{
    g_pfnRealSample(pProg, pData, nLen, nTimeMs, nFlags);
    if (nFlags == PUMP_REC_H264_KEY)
        g_nKeySamples++;
}
void CountKeySamples()
{
    PushHooks hooks = *PushHooksGet();
    g_pfnRealSample = hooks.pfnRecordSample;
    hooks.pfnRecordSample = CountingSample;
    PushSessionSetHooks(&hooks);
}
// Waits until n more key frames went to the recordings.
bool WaitKeySamples(int n)
{
    int nFrom = g_nKeySamples.load();
    return WaitFor([&] { return g_nKeySamples.load() >= nFrom + n; }, 30000);
}

std::string Today()
{
    struct tm tm;
    StorageLocalTime(&tm);
    char sz[40];
    snprintf(sz, sizeof sz, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return sz;
}

// ffprobe's count of the frames rvftool exports from a recording (-1: none).
int DecodedFrames(const std::string &strDevice)
{
    std::string strOut = "/tmp/export-" + std::to_string(getpid());
    std::string strCmd = "rm -rf '" + Root() + strOut + "' && mkdir -p '" + Root() + "/tmp' && '" + Bin() +
                         "/tools/rvftool' export '" + strDevice + "' '" + strOut + "' >/dev/null && ffprobe -v error "
                         "-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
                         Root() + strOut + "/video.h264'";
    FILE *f = popen(strCmd.c_str(), "r");
    if (!f)
        return -1;
    char sz[64] = "";
    int n = fgets(sz, sizeof sz, f) ? atoi(sz) : -1;
    return pclose(f) == 0 ? n : -1;
}

// A schedule of an MJPEG program opens no file (JPEG frames are not
// recorded: the file would stay empty) and says so once; the same schedule of
// an H.264 program is due and tries to start.
TEST(Schedule, MjpegProgramStartsNoRecording)
{
    ASSERT_TRUE(MakeTree());
    Init("RecordEnable=1\nStorageType=0\nRecordPath=/record");
    SetLocalTimeOfDay(43200);
    RecordSetClocks(FakeElapsed, ShiftedWall);
    static ProgRecord prog{};
    prog.nIndex = 1;
    prog.bProgEnable = 1;
    strcpy(prog.szTargetURL, "rtsp://127.0.0.1:1/ch1-s2");
    prog.nNumRecSchedules = 1;
    prog.aRecSchedules[0] = {127, 0, 86400, 1};
    const char kLine[] = "CheckRecordSchedule(ch1-s2): JPEG frames are not recorded";
    for (int nVideo : {CFG_PT_JPEG, CFG_PT_H264}) {
        prog.nVideoPayloadType = nVideo;
        testing::internal::CaptureStdout();
        CheckRecordSchedule(&prog);
        CheckRecordSchedule(&prog);
        std::string strOut = testing::internal::GetCapturedStdout();
        size_t nAt = strOut.find(kLine);
        if (nVideo == CFG_PT_JPEG) {
            EXPECT_NE(std::string::npos, nAt) << strOut;
            EXPECT_EQ(std::string::npos, strOut.find(kLine, nAt + 1)) << strOut;
            EXPECT_EQ(std::string::npos, strOut.find("StartRecord(")) << strOut;
        } else {
            EXPECT_EQ(std::string::npos, nAt) << strOut;
            EXPECT_NE(std::string::npos, strOut.find("StartRecord(ch1-s2, Type=1")) << strOut;
        }
    }
    EXPECT_FALSE(IsDirExisted(("/record/ch1-s2/" + Today()).c_str()));
    RecordSetClocks(nullptr, nullptr);
    UninitRecord();
}

TEST(Recording, OneLiveProgram)
{
    ASSERT_TRUE(MakeTree());
    // A zone away from UTC: schedules run on local time.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    int nPort = FreePort();
    WriteFile(Root() + kCfg, "[SERVER]\nListenPort=" + std::to_string(nPort) +
                                 "\nListenIp=127.0.0.1\nAuthType=1\nLogFile=0\nUdpStartPort=" +
                                 std::to_string(30000 + nPort % 10000 * 2) + "\nUdpEndPort=" +
                                 std::to_string(30100 + nPort % 10000 * 2) +
                                 "\n[USERS]\nSuperUser=admin\nSuperPwd=admin\n[STORAGE]\nRecordEnable=1\n"
                                 "RecordPath=/record\nPreRecordLen=2\n");
    RivoProcess rivo;
    ASSERT_TRUE(rivo.Start(nPort)) << rivo.Output();
    g_nElapsed = 1000;
    SetLocalTimeOfDay(1800);
    RecordSetClocks(FakeElapsed, ShiftedWall);
    // rivo.exe reads PreRecordLen again at each RECORDEX.
    // The accounts stay: every announcer proves the push account.
    Init("RecordEnable=1\nStorageType=0\nRecordPath=/record\nMinutePerFile=5\nPreRecordLen=2\n"
         "[USERS]\nSuperUser=admin\nSuperPwd=admin");
    CountKeySamples();

    ViChnRecord vi{};
    vi.nSensorType = 1;
    vi.nWidth = 640;
    vi.nHeight = 480;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    VeRecord ve{};
    strcpy(ve.szVideoEncFormat, "H264");
    ve.nWidth = 352;
    ve.nHeight = 288;
    ve.nBitrate = 256;
    ve.nFps = 25;
    ve.nGop = 25;
    ve.nMaxDelay = 5;
    static ProgRecord prog{};
    prog.nIndex = 0;
    prog.bProgEnable = 1;
    snprintf(prog.szTargetURL, sizeof prog.szTargetURL, "rtsp://127.0.0.1:%d/ch1-s1", nPort);
    strcpy(prog.szNickName, "main");
    prog.pViChn = &vi;
    prog.pVe = &ve;
    prog.nVideoPayloadType = CFG_PT_H264;
    prog.bLocalServer = 1;
    strcpy(prog.szAnnounceUser, "admin");
    strcpy(prog.szAnnouncePwd, "admin");
    // One schedule, from 01:00:03 to 01:00:08 local time.
    prog.nNumRecSchedules = 1;
    prog.aRecSchedules[0] = {127, 3603, 3608, 1};
    g_pProgChns[0] = &prog;
    g_nNumProgChns = 1;
    g_nMaxThreshold = 6000;
    g_nMinThreshold = 2000;
    ASSERT_EQ(doInitMpp(0, 40, 640, 480), 0);
    ASSERT_EQ(InitProgramEncoders(&prog), 1);
    std::thread t([&] { ProgramThreadProc(&prog); });
    struct Joiner {
        std::thread &t;
        ~Joiner()
        {
            PusherStop(0);
            if (t.joinable())
                t.join();
            UninitRecord();
            RecordSetClocks(nullptr, nullptr);
        }
    } joiner{t};
    ASSERT_TRUE(WaitFor([&] { return PushSessionIsReady(&prog); }, 30000)) << rivo.Output();
    const std::string strDay = "/record/ch1-s1/" + Today();

    // Four recordings at most; stops take them by type.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1, StartRecord(&prog, RECORD_TYPE_MANUAL, 0)) << i;
    EXPECT_EQ(0, StartRecord(&prog, RECORD_TYPE_MANUAL, 0));
    EXPECT_TRUE(IsProgRecording(&prog));
    ASSERT_TRUE(WaitKeySamples(2));
    EXPECT_EQ(0, StopRecord(&prog, RECORD_TYPE_SCHEDULE));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1, StopRecord(&prog, RECORD_TYPE_MANUAL)) << i;
    EXPECT_EQ(0, StopRecord(&prog, RECORD_TYPE_MANUAL));
    EXPECT_FALSE(IsProgRecording(&prog));
    std::vector<std::string> manual = Files(strDay, 'M');
    ASSERT_EQ(4u, manual.size());
    for (const std::string &s : manual) {
        Rec r = Read(s);
        EXPECT_TRUE(r.bOk) << s;
        EXPECT_TRUE(r.bKeyFirst) << s;
        EXPECT_EQ(3, r.h.nEventType);
        EXPECT_STREQ("main", r.h.szDeviceId);
    }

    // A local alarm recording ends at its limit, under the name given back.
    prog.bLocalServer = 0;
    char szName[RECORD_FILENAME_SIZE];
    ASSERT_EQ(1, StartAlarmRecord(&prog, szName, 2));
    EXPECT_EQ(0u, std::string(szName).find(strDay + "/A"));
    // The file is finished inside the write that reached the limit, and the
    // recording dropped right after.
    ASSERT_TRUE(WaitFor([&] { return access((Root() + szName).c_str(), F_OK) == 0 && !IsProgRecording(&prog); },
                        20000));
    Rec a = Read(szName);
    EXPECT_TRUE(a.bOk);
    EXPECT_EQ(2, a.h.nEventType);
    // From the first key frame (one a second) to the limit.
    EXPECT_GE(a.h.uDuration, 900u);
    EXPECT_LE(a.h.uDuration, 2100u);

    // Pushed to this device's server: RECORDEX, and rivo.exe writes the file
    // pusher named, starting with the pre-record of its cache.
    prog.bLocalServer = 1;
    char szRemote[RECORD_FILENAME_SIZE];
    ASSERT_EQ(1, StartAlarmRecord(&prog, szRemote, 3));
    EXPECT_EQ(0u, std::string(szRemote).find(strDay + "/A"));
    EXPECT_FALSE(IsProgRecording(&prog)); // not written here
    ASSERT_TRUE(WaitFor([&] { return access((Root() + szRemote).c_str(), F_OK) == 0; }, 30000)) << rivo.Output();
    Rec x = Read(szRemote);
    EXPECT_TRUE(x.bOk);
    EXPECT_TRUE(x.bKeyFirst);
    EXPECT_EQ(2, x.h.nEventType);
    EXPECT_GE(x.h.uDuration, 3000u);
    EXPECT_LE(x.h.uDuration, 3000u + 2000u + 1500u);

    // Held off for the alarm's seconds + 10 after a RECORDEX, also locally.
    g_nElapsed += 20;
    EXPECT_EQ(0, StartAlarmRecord(&prog, szName, 30));
    EXPECT_STREQ("", szName);
    prog.bLocalServer = 0;
    EXPECT_EQ(0, StartAlarmRecord(&prog, szName, 30));
    g_nElapsed += 21;
    EXPECT_EQ(1, StartAlarmRecord(&prog, szName, 30));
    EXPECT_NE('\0', szName[0]);
    EXPECT_EQ(1, StopRecord(&prog, RECORD_TYPE_ALARM));

    // The schedule: the push loop starts it at 01:00:03 and ends it at its
    // first check after 01:00:08 (checks come every 2 s).
    EXPECT_TRUE(Files(strDay, 'S').empty());
    SetLocalTimeOfDay(3600);
    ASSERT_TRUE(WaitFor([&] { return Files(strDay, 'S').size() == 1; }, 60000)) << rivo.Output();
    {
        std::string strFile = Files(strDay, 'S')[0];
        Rec s = Read(strFile);
        EXPECT_TRUE(s.bOk);
        EXPECT_TRUE(s.bKeyFirst);
        EXPECT_EQ(1, s.h.nEventType);
        // 5 s between the checks that start and end it; a busy push loop
        // checks late.
        EXPECT_GE(s.h.uDuration, 1000u);
        EXPECT_LE(s.h.uDuration, 12000u);
        // Every picture written decodes; how many the capture gave on a busy
        // machine is not this module's to promise.
        EXPECT_GT(s.nVideo, 0);
        EXPECT_EQ(DecodedFrames(strFile), s.nVideo) << strFile;
    }

    // A full disk: the schedule's starts fail and are tried again (the push
    // loop checks every 2 s, the back-off runs on the module's clock); once
    // there is room the recording resumes.
    SetRecordSetting(3, 0); // no recording of the test is deleted for room
    g_bDiskFull = true;
    SeamFullDisk();
    ASSERT_EQ(1, write_profile_string("PROG_CHN0", "RecSchedule0", "127,7200,7600,1", kCfg));
    ASSERT_EQ(1, write_profile_string("PROG_CHN0", "RecScheduleCount", "1", kCfg));
    testing::internal::CaptureStdout();
    SetLocalTimeOfDay(7300);
    prog.bSchedulesChanged = 1;
    auto Ticking = [&](auto f) {
        return WaitFor([&] {
            g_nElapsed += 10;
            return f();
        }, 60000);
    };
    const bool bFailed = Ticking([&] { return RecordScheduleFails(&prog) >= 3; });
    g_bDiskFull = false;
    const bool bResumed = Ticking([&] { return RecordScheduleFails(&prog) == 0 && IsProgRecording(&prog); });
    SetLocalTimeOfDay(7700); // past its end
    const bool bEnded = WaitFor([&] { return !IsProgRecording(&prog); }, 30000);
    std::string strOut = testing::internal::GetCapturedStdout();
    StorageSetSeams(nullptr);
    SetRecordSetting(3, 1);
    ASSERT_TRUE(bFailed) << strOut;
    ASSERT_TRUE(bResumed) << strOut;
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(2u, Files(strDay, 'S').size());
    EXPECT_NE(std::string::npos, strOut.find("CheckRecordSchedule(ch1-s1): the schedule recording cannot start: stopped"))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("CheckRecordSchedule(ch1-s1): the schedule recording resumed after "))
        << strOut;

    // Closed at the end: UninitRecord finishes what runs.
    ASSERT_EQ(1, StartRecord(&prog, RECORD_TYPE_MANUAL, 0));
    ASSERT_TRUE(WaitKeySamples(2));
    UninitRecord();
    std::vector<std::string> all = Files(strDay, 'M');
    ASSERT_EQ(5u, all.size());
    for (const std::string &f : all)
        EXPECT_TRUE(Read(f).bOk) << f;

    // Disabled: an alarm is "started" without a file, nothing else starts.
    Init("RecordEnable=0\nRecordPath=/record");
    EXPECT_EQ(1, StartAlarmRecord(&prog, szName, 5));
    EXPECT_STREQ("", szName);
    EXPECT_EQ(0, StartRecord(&prog, RECORD_TYPE_MANUAL, 0));
}

} // namespace
