// The configuration merge: value checks, URL splitting, the getname rule,
// area scaling, the PPP file edits, and whole merges of changes files into a
// configuration on a device root with recording stand-ins of the outside
// programs (hostname, killall, ntpclient, ferryd).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfgmodel.h"
#include "control/swupdate.h"
#include "ini/inifile.h"
#include "merge/cfgchange.h"
#include "merge/cfgmerge.h"

namespace {

namespace fs = std::filesystem;

class RootEnv : public ::testing::Environment {
public:
    std::string m_strRoot;
    RootEnv()
    {
        std::string s = (fs::temp_directory_path() / "cfgmerge-root-XXXXXX").string();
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
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &strPath, const std::string &strText)
{
    fs::create_directories(fs::path(strPath).parent_path());
    std::ofstream(strPath, std::ios::binary) << strText;
}

void WriteRecorder(const std::string &strDev)
{
    const std::string strPath = Host(strDev);
    WriteFile(strPath, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$DEVICE_ROOT/tool.log\"\n");
    chmod(strPath.c_str(), 0755);
}

// Waits (bounded) for a line in tool.log; detached tools log a little later.
bool WaitTool(const std::string &strLine)
{
    for (int i = 0; i < 1000; ++i) {
        if (ReadFile(Host("/tool.log")).find(strLine + "\n") != std::string::npos)
            return true;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

const char kCfg[] = "/opt/app/cfg/radazed.cfg";
const char kChanges[] = "/mnt/ramdisk0/tmp1-2.cfg";

std::string Get(const char *pszSec, const char *pszKey)
{
    char sz[256] = "";
    if (!read_profile_string(pszSec, pszKey, sz, sizeof sz, NULL, kCfg))
        return "(missing)";
    return sz;
}

class Merge : public ::testing::Test {
protected:
    VeRecord m_ve{};
    ViChnRecord m_vi{};
    ProgRecord m_prog{};

    void SetUp() override
    {
        ASSERT_FALSE(g_pEnv->m_strRoot.empty());
        std::error_code ec;
        for (const char *d : {"/opt", "/etc", "/bin", "/mnt", "/tool.log", "/ftproot"})
            fs::remove_all(Host(d), ec);
        for (const char *t : {"/bin/killall", "/bin/hostname", "/bin/route", "/opt/app/bin/ntpclient", "/opt/app/bin/ferryd"})
            WriteRecorder(t);
        fs::create_directories(Host("/mnt/ramdisk0"));
        fs::create_directories(Host("/etc"));
        WriteFile(Host(kCfg), "[MAIN]\nTimezone=480\nFtpPort=21\n[USERS]\nSuperUser=admin\nSuperPwd=admin\n"
                              "UserName2=bob\nUserPwd2=pw\nUserLevel2=1\n[NETWORK]\nIpAddr=10.0.0.5\nNetmask=255.255.255.0\n"
                              "Gateway=10.0.0.1\n"
                              "DnsServer=10.0.0.2\n[PROG_CHN0]\nMDCount=1\nMDArea0=352,288,352,288\n"
                              "OSDCount=2\n[WIFI]\nUseWirelessLan=1\n");
        // One program pushing 704 x 576 from a sensor of type 0, norm 0.
        CfgModelReset();
        m_vi.nSensorType = 0;
        m_vi.nInputNorm = 0;
        m_vi.bValid = 1;
        g_ViChnCfgs[0] = m_vi;
        g_VeCfgs[0].nWidth = 704;
        g_VeCfgs[0].nHeight = 576;
        g_VeCfgs[0].nBitrate = 512;
        m_prog.nIndex = 0;
        m_prog.bProgEnable = 1;
        m_prog.pViChn = &g_ViChnCfgs[0];
        m_prog.nViChnCfg = 0;
        m_prog.pVe = &g_VeCfgs[0];
        m_prog.nVeCfg = 0;
        snprintf(m_prog.szTargetURL, sizeof m_prog.szTargetURL, "rtsp://127.0.0.1:554/cam3");
        g_pProgChns[0] = &m_prog;
        g_nNumViChnCfgs = g_nNumVeCfgs = g_nNumProgChns = 1;
    }
    void TearDown() override { CfgModelReset(); }

    int Run(const std::string &strChanges, MergeResult *pRes = nullptr)
    {
        WriteFile(Host(kChanges), strChanges);
        return MergeConfigFileEx(kCfg, kChanges, pRes);
    }
};

TEST(MergeChecks, ValuesRefusedAndAccepted)
{
    const std::string strLongName(64, 'a');
    struct Case {
        const char *pszSec, *pszKey, *pszValue;
        int bOk;
    } aCases[] = {
        {"NETWORK", "HostName", "cam-1.lan", 1},
        {"NETWORK", "HostName", "", 1},
        {"NETWORK", "HostName", "-cam", 0},
        {"NETWORK", "HostName", "cam_1", 0},
        {"NETWORK", "HostName", "a..b", 0},
        {"NETWORK", "HostName", "cam;reboot", 0},
        {"NETWORK", "HostName", strLongName.c_str(), 0},
        {"MAIN", "NtpServerAddr", "pool.ntp.org", 1},
        {"MAIN", "NtpServerAddr", "-d", 0},
        {"MAIN", "NtpServerAddr2", "a b", 0},
        {"PPPOE", "PppUser", "user@isp", 1},
        {"PPPOE", "PppUser", "a b", 0},
        {"PPPOE", "PppPwd", "p\"w", 0},
        {"PPPOE", "PppPwd", "p\\w", 0},
        {"PPPOE", "PppPwd", "p'w", 0},
        {"PPPOE", "PppNum", "*99#", 1},
        {"PPPOE", "PppNum", "99;x", 0},
        {"PPPOE", "PppApn", "internet", 1},
        {"PPPOE", "PppApn", "in ternet", 0},
        {"NETWORK", "DnsServer", "8.8.8.8", 1},
        {"NETWORK", "DnsServer2", "8.8.8", 0},
        {"NETWORK", "Gateway", "gw.lan", 0},
        {"MAIN", "HttpPort", "0", 0},
        {"MAIN", "HttpPort", "65536", 0},
        {"MAIN", "HttpPort", "8080", 1},
        {"SEND2FTP", "FtpPort", "70000", 0},
        {"USERS", "NumUsers", "10", 1},
        {"USERS", "NumUsers", "11", 0},
        {"USERS", "SuperPwd", "", 0},
        {"USERS", "SuperPwd", "n3w", 1},
        {"MAIN", "Timezone", "-60", 1},
        {"MAIN", "Timezone", "-1440", 0},
        {"MAIN", "Timezone", "1440", 0},
        {"MAIN", "FtpPort", "2121", 1},
        {"MAIN", "FtpPort", "10000", 0},
        {"SMTP", "Sender", "a\tb", 0},
        {"SMTP", "Sender", "a\x7f", 0},
        {"SMTP", "Sender", "a\xff", 0},
        {"UPDATE", "UpdateFile", "/ftproot//firmware.tar.gz", 1},
        {"UPDATE", "UpdateFile", "/mnt/ramdisk0/fw.tgz", 1},
        {"UPDATE", "UpdateFile", "/ftproot/../opt/app/cfg/radazed.cfg", 0},
        {"UPDATE", "UpdateFile", "/etc/passwd", 0},
        {"UPDATE", "UpdateFile", "/ftprootx/fw", 0},
        {"UPDATE", "UpdateFile", "fw.tgz", 0},
    };
    for (const Case &c : aCases) {
        std::string strWhy;
        EXPECT_EQ(CfgMergeValueOk(c.pszSec, c.pszKey, c.pszValue, &strWhy), c.bOk)
            << c.pszSec << " " << c.pszKey << "=" << c.pszValue;
    }
}

TEST(MergeChecks, ParseUrl)
{
    struct Case {
        const char *pszUrl;
        int r;
        const char *pszHost;
        int nPort;
        const char *pszPath;
    } aCases[] = {
        {"rtsp://10.1.1.1/cam3", 1, "10.1.1.1", 0, "cam3"},
        {"rtsp://h:8554/a/b", 1, "h", 8554, "a/b"},
        {"http://h", 1, "h", 0, ""},
        {"rtsp://h:/x", 0, "", 0, ""},
        {"rtsp://h:0/x", 0, "", 0, ""},
        {"rtsp://h:abc/x", 0, "", 0, ""},
        {"rtsp://h:65536/x", 0, "", 0, ""},
        {"abc", 0, "", 0, ""},
        {"rtsp://h/0123456789012345678901234567890123", 0, "", 0, ""}, // path past its field
    };
    for (const Case &c : aCases) {
        char szHost[MERGE_HOST_SIZE] = "", szPath[MERGE_PATH_SIZE] = "x";
        uint16_t nPort = 7;
        ASSERT_EQ(ParseUrl(c.pszUrl, szHost, &nPort, szPath), c.r) << c.pszUrl;
        if (c.r) {
            EXPECT_STREQ(szHost, c.pszHost);
            EXPECT_EQ(nPort, c.nPort);
            EXPECT_STREQ(szPath, c.pszPath);
        } else {
            EXPECT_STREQ(szPath, "") << c.pszUrl;
        }
    }
    const std::string strLong = "rtsp://" + std::string(64, 'h') + "/x";
    EXPECT_EQ(ParseUrl(strLong.c_str(), nullptr, nullptr, nullptr), 0);
}

TEST(MergeChecks, TargetUrlAsksTheNewServerForAName)
{
    struct Case {
        const char *pszNew, *pszCur;
        int r;
        const char *pszOut;
    } aCases[] = {
        {"rtsp://10.1.1.1/cam3", "rtsp://127.0.0.1:554/cam3", 1, "rtsp://10.1.1.1/getname"},
        {"rtsp://10.1.1.1/a/cam3", "rtsp://127.0.0.1/x", 1, "rtsp://10.1.1.1/a/cam3"}, // path not "cam..."
        {"rtsp://127.0.0.1/cam4", "rtsp://127.0.0.1:554/cam3", 1, "rtsp://127.0.0.1/cam4"}, // same host
        {"rtsp://10.1.1.1/cam3", "", 1, "rtsp://10.1.1.1/cam3"},
        {"", "rtsp://127.0.0.1/cam3", 1, ""},
        {"abc", "rtsp://127.0.0.1/cam3", 0, ""},
    };
    for (const Case &c : aCases) {
        std::string strOut;
        ASSERT_EQ(MergeTargetUrl(c.pszNew, c.pszCur, &strOut), c.r) << c.pszNew;
        if (c.r) {
            EXPECT_EQ(strOut, c.pszOut) << c.pszNew;
        }
    }
}

TEST(MergeChecks, AreaScaling)
{
    struct Case {
        const char *pszArea;
        unsigned int ow, oh, nw, nh;
        int r;
        const char *pszOut;
    } aCases[] = {
        {"352,288,352,288", 704, 576, 352, 288, 1, "176,144,176,144"},
        {"0,0,704,576", 704, 576, 1280, 720, 1, "0,0,1280,720"},
        {"600,500,200,200", 704, 576, 704, 576, 1, "600,500,104,76"}, // cut to the picture
        {"1,1,1,1", 0, 576, 352, 288, 0, ""},                         // old size unknown
        {"1,1,1,1", 704, 0, 352, 288, 0, ""},
        {"1,1,1", 704, 576, 352, 288, 0, ""},
        {"1,1,1,1x", 704, 576, 352, 288, 0, ""},
    };
    for (const Case &c : aCases) {
        std::string strOut;
        ASSERT_EQ(MergeScaleArea(c.pszArea, c.ow, c.oh, c.nw, c.nh, &strOut), c.r) << c.pszArea;
        if (c.r) {
            EXPECT_EQ(strOut, c.pszOut);
        }
    }
}

TEST(MergeChecks, PppFiles)
{
    std::string s = "noauth\nuser old\nname x\n";
    EXPECT_EQ(MergePppEdit(s, 0, "new@isp"), 1);
    EXPECT_EQ(s, "noauth\nuser new@isp\nname x\n");
    s = "ABORT BUSY\n'' ATE0\nOK AT+CGDCONT=1,\"IP\",\"old\"\nOK ATDT*99#\r\nCONNECT";
    EXPECT_EQ(MergePppEdit(s, 1, "*98#"), 1);
    EXPECT_EQ(MergePppEdit(s, 2, "AT+CGDCONT=1,\"IP\",\"new\""), 1);
    EXPECT_EQ(s, "ABORT BUSY\n'' ATE0\nOK AT+CGDCONT=1,\"IP\",\"new\"\nOK ATDT*98#\r\nCONNECT");
    s = "OK ATDT1\n"; // the marker needs its line feed
    EXPECT_EQ(MergePppEdit(s, 1, "2"), 0);
    EXPECT_EQ(s, "OK ATDT1\n");
    EXPECT_EQ(MergePapSecrets("u", "p"), "#client    server    secret    IP addresses\n\"u\"\t\t*\t\t\"p\"\t\t*");
}

TEST_F(Merge, ListenPortCountsBothRestarts)
{
    MergeResult r;
    EXPECT_EQ(Run("[SERVER]\nListenPort=8554\n", &r), 1);
    EXPECT_EQ(Get("SERVER", "ListenPort"), "8554");
    EXPECT_EQ(g_n_restart_rivo, 1);
    EXPECT_EQ(g_n_rerun, 1);
    EXPECT_EQ(g_n_reboot, 0);
    EXPECT_EQ(r.nStores, 1);
    EXPECT_FALSE(fs::exists(Host(std::string(kCfg) + ".bak")));
}

TEST_F(Merge, RefusedValuesAreSkippedAndTheRestMerges)
{
    MergeResult r;
    EXPECT_EQ(Run("[MAIN]\nTimezone=-60\nHttpPort=0\n[NETWORK]\nHostName=bad_name\nDnsServer=x\n"
                  "[PROG_CHN0]\nTargetURL=abc\nNickName=cam\n",
                  &r),
              3);
    EXPECT_EQ(Get("MAIN", "Timezone"), "-60"); // west zones as the ONVIF service writes them
    EXPECT_EQ(Get("MAIN", "HttpPort"), "(missing)");
    EXPECT_EQ(Get("NETWORK", "HostName"), "(missing)");
    EXPECT_EQ(Get("NETWORK", "DnsServer"), "10.0.0.2");
    EXPECT_EQ(Get("PROG_CHN0", "TargetURL"), "(missing)");
    EXPECT_EQ(Get("PROG_CHN0", "NickName"), "cam");
    EXPECT_EQ(r.nRefused, 4);
    EXPECT_NE(r.strReport.find("Refused: [PROG_CHN0] TargetURL: not a URL of a streaming server"), std::string::npos)
        << r.strReport;
    EXPECT_EQ(g_n_reboot, 0);
    EXPECT_EQ(g_n_rerun, 1); // NickName
    EXPECT_EQ(ReadFile(Host("/tool.log")).find("hostname"), std::string::npos);
}

TEST_F(Merge, UsersAndAccounts)
{
    EXPECT_EQ(Run("[USERS]\nUserLevel2=3\nUserName3=amy\nUserPwd3=x\nUserLevel3=2\n"), 1);
    EXPECT_EQ(Get("USERS", "UserName2"), "(missing)");
    EXPECT_EQ(Get("USERS", "UserPwd2"), "(missing)");
    EXPECT_EQ(Get("USERS", "UserLevel2"), "(missing)");
    EXPECT_EQ(Get("USERS", "UserName3"), "amy");
    EXPECT_EQ(Get("USERS", "UserLevel3"), "2");
    // An empty name removes the whole account.
    EXPECT_EQ(Run("[USERS]\nUserName3=\n"), 1);
    EXPECT_EQ(Get("USERS", "UserName3"), "(missing)");
    EXPECT_EQ(Get("USERS", "UserPwd3"), "(missing)");
    EXPECT_EQ(Get("USERS", "UserLevel3"), "(missing)");
    EXPECT_EQ(g_n_rerun + g_n_reboot + g_n_restart_rivo, 0);
}

// What would lock the super account out or leave nothing to push through is
// refused; headers and line ends are read strictly.
TEST_F(Merge, LockOutsAndStrictText)
{
    struct Case {
        const char *pszName;
        std::string strChanges;
        const char *pszSec, *pszKey, *pszValue; // what the file then holds
        int nRefused;
    } aCases[] = {
        {"empty SuperPwd: kept", "[USERS]\nSuperPwd=\nNumUsers=3\n", "USERS", "SuperPwd", "admin", 0},
        {"SuperPwd changed", "[USERS]\nSuperPwd=n3w\n", "USERS", "SuperPwd", "n3w", 0},
        {"no header [USERS]]", "[USERS]]\nSuperPwd=x\n", "USERS", "SuperPwd", "n3w", 0},
        {"no header [USERS] x", "[USERS] x\nSuperPwd=x\n", "USERS", "SuperPwd", "n3w", 0},
        {"a CR alone ends no value", "[USERS]\nUserName2=eve\rSuperPwd=x\n", "USERS", "SuperPwd", "n3w", 1},
        {"that value is refused whole", "[USERS]\nUserName2=eve\rSuperPwd=x\n", "USERS", "UserName2", "bob", 1},
        {"CR LF lines", "[USERS]\r\nUserName2=eve\r\n", "USERS", "UserName2", "eve", 0},
        {"EnableRtsp=0 without the proxy", "[SERVER]\nEnableRtsp=0\n", "SERVER", "EnableRtsp", "(missing)", 1},
        {"both off", "[SERVER]\nEnableRtsp=0\nEnableHttpProxy=0\n", "SERVER", "EnableHttpProxy", "(missing)", 2},
        {"off with the proxy on", "[SERVER]\nEnableRtsp=0\nEnableHttpProxy=1\n", "SERVER", "EnableRtsp", "0", 0},
        {"the proxy off while RTSP is", "[SERVER]\nEnableHttpProxy=0\n", "SERVER", "EnableHttpProxy", "1", 1},
        {"RTSP on, the proxy off", "[SERVER]\nEnableRtsp=1\nEnableHttpProxy=0\n", "SERVER", "EnableHttpProxy",
         "0", 0},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        MergeResult r;
        Run(c.strChanges, &r);
        EXPECT_EQ(Get(c.pszSec, c.pszKey), c.pszValue);
        EXPECT_EQ(r.nRefused, c.nRefused);
    }
    EXPECT_EQ(Get("USERS", "NumUsers"), "3"); // the rest of a change merges
}

TEST_F(Merge, TargetUrlGetnameAndAreaScaling)
{
    EXPECT_EQ(Run("[PROG_CHN0]\nTargetURL=rtsp://10.1.1.1/cam3\nResolution=CIF\nOSDCount=2\n"), 1);
    EXPECT_EQ(Get("PROG_CHN0", "TargetURL"), "rtsp://10.1.1.1/getname");
    EXPECT_EQ(Get("PROG_CHN0", "MDArea0"), "176,144,176,144");
    EXPECT_EQ(g_n_rerun, 2);
    // OSDCount equal to the stored one is not written: the file shows one OSDCount line.
    const std::string strText = ReadFile(Host(kCfg));
    EXPECT_EQ(strText.find("OSDCount"), strText.rfind("OSDCount"));
}

TEST_F(Merge, EffectsRunThroughTheOutsidePrograms)
{
    EXPECT_EQ(Run("[MAIN]\nNtpServerAddr=pool.ntp.org\nFtpPort=2121\n[NETWORK]\nHostName=cam1\n"
                  "DnsServer=8.8.8.8\n"),
              2);
    EXPECT_TRUE(WaitTool("hostname cam1"));
    EXPECT_TRUE(WaitTool("killall -9 ntpclient"));
    EXPECT_TRUE(WaitTool("ntpclient pool.ntp.org -t 480"));
    EXPECT_TRUE(WaitTool("ferryd -p 2121 -c /ftproot/ -d"));
    EXPECT_EQ(ReadFile(Host("/etc/resolv.conf")), "nameserver  8.8.8.8\nnameserver  10.0.0.1\nsearch localdomain\n");
    EXPECT_EQ(ReadFile(Host("/opt/app/cfg/ferryd.cfg")), "[USER]\nadmin=admin\n");
}

TEST_F(Merge, ResolverAndRouteTakeEffectAtOnce)
{
    // The route and the resolver file change now: nothing restarts.
    EXPECT_EQ(Run("[NETWORK]\nGateway=10.0.0.9\nDomainName=cams.example\n"), 1);
    EXPECT_EQ(g_n_reboot + g_n_rerun + g_n_restart_rivo, 0);
    EXPECT_EQ(ReadFile(Host("/tool.log")), "route del default\nroute add default gw 10.0.0.9 dev eth0\n");
    EXPECT_EQ(ReadFile(Host("/etc/resolv.conf")), "nameserver  10.0.0.2\nnameserver  10.0.0.9\nsearch cams.example\n");
    // With DHCP the server gives the route; the address keys still reboot.
    EXPECT_EQ(Run("[NETWORK]\nAutoFetchIp=1\n"), 1);
    EXPECT_EQ(g_n_reboot, 1);
    fs::remove(Host("/tool.log"));
    EXPECT_EQ(Run("[NETWORK]\nGateway=10.0.0.8\nDomainName=\n"), 1);
    EXPECT_EQ(g_n_reboot, 0);
    EXPECT_EQ(ReadFile(Host("/tool.log")), "");
    EXPECT_EQ(ReadFile(Host("/etc/resolv.conf")), "nameserver  10.0.0.2\nnameserver  10.0.0.8\nsearch localdomain\n");
}

TEST_F(Merge, ProgramsAddedAndRemoved)
{
    // A section beyond the running model's count is merged once the count grows.
    EXPECT_EQ(Run("[PROG_CHN1]\nNickName=early\n"), 0);
    EXPECT_EQ(Get("PROG_CHN1", "NickName"), "(missing)");
    EXPECT_EQ(Run("[MAIN]\nNumProgChns=2\n[PROG_CHN1]\nNickName=extra\nFixed=0\nProgEnable=0\nChnStreamIndex=1\n"), 2);
    EXPECT_EQ((std::vector<std::string>{Get("MAIN", "NumProgChns"), Get("PROG_CHN1", "NickName"), Get("PROG_CHN1", "Fixed"),
                                        Get("PROG_CHN1", "ChnStreamIndex")}),
              (std::vector<std::string>{"2", "extra", "0", "1"}));
    // A program that stays off needs no restart; switched on, pusher starts again.
    EXPECT_EQ(g_n_rerun, 0);
    EXPECT_EQ(Run("[PROG_CHN1]\nViChnCfg=0\n"), 1);
    EXPECT_EQ(g_n_rerun, 0);
    EXPECT_EQ(Run("[PROG_CHN1]\nVeCfg=0\nProgEnable=1\n"), 1);
    EXPECT_GT(g_n_rerun, 0);
    EXPECT_EQ(Run("[MAIN]\nNumProgChns=5\n"), 1);
    EXPECT_EQ(Get("MAIN", "NumProgChns"), "2");
    // Fewer: the sections above go; only a program pusher runs needs it to start again.
    EXPECT_EQ(Run("[MAIN]\nNumProgChns=1\n"), 1);
    EXPECT_EQ(Get("PROG_CHN1", "NickName"), "(missing)");
    EXPECT_EQ(g_n_rerun, 0);
    EXPECT_EQ(Run("[MAIN]\nNumProgChns=0\n"), 1);
    EXPECT_EQ(Get("PROG_CHN0", "MDCount"), "(missing)");
    EXPECT_EQ(g_n_rerun, 1);
}

TEST_F(Merge, PppFilesAndSecrets)
{
    WriteFile(Host("/etc/ppp/peers/dial-ppp"), "noauth\nuser old\n");
    EXPECT_EQ(Run("[PPPOE]\nPppUser=me\nPppPwd=secret\nPppNum=bad;\n"), 1);
    EXPECT_EQ(ReadFile(Host("/etc/ppp/peers/dial-ppp")), "noauth\nuser me\n");
    const std::string strSecrets = "#client    server    secret    IP addresses\n\"me\"\t\t*\t\t\"secret\"\t\t*";
    EXPECT_EQ(ReadFile(Host("/etc/ppp/pap-secrets")), strSecrets);
    EXPECT_EQ(ReadFile(Host("/etc/ppp/chap-secrets")), strSecrets);
    struct stat st;
    ASSERT_EQ(stat(Host("/etc/ppp/pap-secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Get("PPPOE", "PppNum"), "(missing)");
    EXPECT_EQ(g_n_reboot, 2);
}

TEST_F(Merge, EncoderAloneAndWifi)
{
    EXPECT_EQ(Run("[VE_CFG0]\nBitrate=20\n"), 1);
    EXPECT_EQ(g_VeCfgs[0].nBitrate, 512);
    EXPECT_EQ(Run("[VE_CFG0]\nBitrate=2000\nFPS=25\n"), 1);
    EXPECT_EQ(g_VeCfgs[0].nBitrate, 2000);
    EXPECT_EQ(g_VeCfgs[0].nFps, 25);
    EXPECT_EQ(g_VeCfgs[0].nChangeCount, 2);
    EXPECT_EQ(g_n_rerun + g_n_reboot, 0);
    EXPECT_EQ(Run("[WIFI]\nSsid=x\n"), 1);
    EXPECT_EQ(g_n_reboot, 1);
}

TEST_F(Merge, OneStoreForManyKeys)
{
    std::string strChanges = "[SMTP]\nSmtpServer=mail.example\nUserName=cam\nPassword=pw\nSender=cam@example.com\n"
                             "Receiver=me@example.com\n";
    strChanges += "[PTZ]\nPtzEnable=1\nAutoNavigate=0\nPreset1=a\nPreset2=b\n[RES_SPEC]\nCIF.fps=25\n";
    MergeResult r;
    EXPECT_EQ(Run(strChanges, &r), 1); // PTZ and RES_SPEC are not counted
    EXPECT_EQ(r.nStores, 1);
    EXPECT_EQ(r.nWritten, 9);
    EXPECT_EQ(Get("PTZ", "AutoNavigate"), "(missing)");
}

TEST_F(Merge, FailuresLeaveTheFile)
{
    const std::string strBefore = ReadFile(Host(kCfg));
    EXPECT_EQ(MergeConfigFile(kCfg, ""), -1);
    EXPECT_EQ(MergeConfigFile(kCfg, "/mnt/ramdisk0/none.cfg"), -1);
    // A target the INI engine cannot take whole.
    WriteFile(Host(kCfg), strBefore + std::string(INI_MAX_TEXT, ';'));
    const std::string strBig = ReadFile(Host(kCfg));
    EXPECT_EQ(Run("[MAIN]\nFtpPort=2121\n"), -1);
    EXPECT_EQ(ReadFile(Host(kCfg)), strBig);
    EXPECT_EQ(g_n_rerun + g_n_reboot + g_n_restart_rivo, 0);
}

TEST_F(Merge, RestartChoiceFromTheCounters)
{
    struct Case {
        int nReboot, nRivo, nRerun, nKind;
    } aCases[] = {{1, 1, 1, RESTART_REBOOT}, {0, 1, 0, RESTART_RIVO}, {0, 0, 0, -1}};
    for (const Case &c : aCases) {
        g_n_reboot = c.nReboot;
        g_n_restart_rivo = c.nRivo;
        g_n_rerun = c.nRerun;
        EXPECT_EQ(RestartAfterConfig(nullptr, 0), c.nKind >= 0 ? 1 : 0);
        EXPECT_EQ(PendingRestart(), c.nKind);
        RunPendingRestart(); // kinds 0 and 2 leave pusher running
        EXPECT_EQ(PendingRestart(), -1);
    }
    g_n_reboot = 0;
    g_n_restart_rivo = 1;
    g_n_rerun = 1;
    EXPECT_EQ(RestartAfterConfig(nullptr, 0), 1);
    EXPECT_EQ(PendingRestart(), RESTART_APPS);
}

TEST_F(Merge, ChangesFilesAndFactoryPath)
{
    std::string strPath;
    ASSERT_EQ(MakeChangesFile("[A]\nb=c\n", 8, &strPath), 1);
    EXPECT_EQ(strPath.rfind("/mnt/ramdisk0/tmp", 0), 0u);
    EXPECT_EQ(ReadFile(Host(strPath)), "[A]\nb=c\n");
    struct stat st;
    ASSERT_EQ(stat(Host(strPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SaveContentToFile("x", 1, strPath.c_str()), -1); // never over an existing file
    EXPECT_EQ(SaveContentToFile("", 0, "/mnt/ramdisk0/empty.cfg"), 0);
    EXPECT_TRUE(fs::exists(Host("/mnt/ramdisk0/empty.cfg")));
    fs::create_symlink(Host("/etc/victim"), Host("/mnt/ramdisk0/link.cfg"));
    EXPECT_EQ(SaveContentToFile("x", 1, "/mnt/ramdisk0/link.cfg"), -1);
    EXPECT_FALSE(fs::exists(Host("/etc/victim")));
    EXPECT_EQ(SaveContentToFile(nullptr, 1, "/mnt/ramdisk0/x"), -1);

    std::string strOri;
    EXPECT_EQ(FactoryPath("/opt/app/cfg/radazed.cfg", &strOri), 1);
    EXPECT_EQ(strOri, "/opt/app/cfg/radazed.ori");
    EXPECT_EQ(FactoryPath("/opt/app.d/cfg", &strOri), 0);
}

} // namespace

namespace {

bool Reports(const MergeResult &r, const std::string &strLine)
{
    return ("\r\n" + r.strReport).find("\r\n" + strLine + "\r\n") != std::string::npos;
}

// The address keys are taken together: one bad value refuses them all, and
// the stored ones are what the given ones must fit.
TEST_F(Merge, AddressKeysGoTogether)
{
    MergeResult r;
    EXPECT_EQ(Run("[NETWORK]\nIpAddr=10.0.1.7\nNetmask=255.0.255.0\nDnsServer=10.0.0.3\n", &r), 1);
    EXPECT_EQ(Get("NETWORK", "IpAddr"), "10.0.0.5");
    EXPECT_EQ(Get("NETWORK", "Netmask"), "255.255.255.0");
    EXPECT_EQ(Get("NETWORK", "DnsServer"), "10.0.0.3");
    EXPECT_EQ(r.nRefused, 2);
    EXPECT_TRUE(Reports(r, "Refused: [NETWORK] Netmask: not a netmask: its one bits must all come first, as in 255.255.255.0 or 255.255.0.0"))
        << r.strReport;
    EXPECT_TRUE(Reports(r, "Refused: [NETWORK] IpAddr: not taken: the address settings go together, and the netmask "
                           "was refused"))
        << r.strReport;
    EXPECT_EQ(g_n_reboot, 0);

    // A host address the stored netmask makes a broadcast one.
    Run("[NETWORK]\nIpAddr=10.0.0.255\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(Get("NETWORK", "IpAddr"), "10.0.0.5");
    EXPECT_NE(r.strReport.find("Refused: [NETWORK] IpAddr: "), std::string::npos) << r.strReport;
    EXPECT_NE(r.strReport.find("broadcast"), std::string::npos) << r.strReport;

    // A gateway given outside the subnet refuses the address with it.
    Run("[NETWORK]\nIpAddr=10.0.0.6\nGateway=10.9.9.1\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(Get("NETWORK", "IpAddr"), "10.0.0.5");
    EXPECT_EQ(Get("NETWORK", "Gateway"), "10.0.0.1");
    EXPECT_EQ(r.nRefused, 2);
    EXPECT_NE(r.strReport.find("Refused: [NETWORK] Gateway: "), std::string::npos) << r.strReport;
    EXPECT_EQ(ReadFile(Host("/tool.log")).find("route"), std::string::npos);

    // A whole new subnet with its gateway reboots; the route follows then.
    EXPECT_EQ(Run("[NETWORK]\nIpAddr=192.168.7.20\nNetmask=255.255.255.0\nGateway=192.168.7.1\n", &r), 1);
    EXPECT_EQ(Get("NETWORK", "IpAddr"), "192.168.7.20");
    EXPECT_EQ(Get("NETWORK", "Gateway"), "192.168.7.1");
    EXPECT_GE(g_n_reboot, 1);
    EXPECT_EQ(ReadFile(Host("/tool.log")).find("route"), std::string::npos);
}

TEST_F(Merge, StoredGatewayOutsideTheNewSubnetIsEmptied)
{
    MergeResult r;
    EXPECT_EQ(Run("[NETWORK]\nIpAddr=172.16.0.9\nNetmask=255.255.0.0\n", &r), 1);
    EXPECT_EQ(Get("NETWORK", "IpAddr"), "172.16.0.9");
    EXPECT_EQ(Get("NETWORK", "Netmask"), "255.255.0.0");
    EXPECT_EQ(Get("NETWORK", "Gateway"), "");
    EXPECT_TRUE(Reports(r, "Merged: [NETWORK] Gateway: emptied: it lies outside the new subnet")) << r.strReport;
    EXPECT_EQ(r.nRefused, 0);
    EXPECT_GE(g_n_reboot, 1);
    // An address that is none refuses DHCP given with it too; alone DHCP
    // is taken.
    Run("[NETWORK]\nAutoFetchIp=1\nIpAddr=0.0.0.0\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(r.nRefused, 2);
    EXPECT_EQ(Run("[NETWORK]\nAutoFetchIp=1\n", &r), 1);
    EXPECT_EQ(Get("NETWORK", "AutoFetchIp"), "1");
}

TEST_F(Merge, SecretsLeftEmptyKeepTheStoredOnes)
{
    MergeResult r;
    EXPECT_EQ(Run("[USERS]\nSuperPwd=\nUserPwd2=*****\nUserName2=bobby\n[SMTP]\nPassword=\n", &r), 2);
    EXPECT_EQ(Get("USERS", "SuperPwd"), "admin");
    EXPECT_EQ(Get("USERS", "UserPwd2"), "pw");
    EXPECT_EQ(Get("USERS", "UserName2"), "bobby");
    EXPECT_EQ(r.nKept, 3);
    EXPECT_EQ(r.nRefused, 0);
    EXPECT_TRUE(Reports(r, "Kept: [USERS] SuperPwd: empty or masked, the stored one stays")) << r.strReport;
    // A new account gets no empty password.
    EXPECT_EQ(Run("[USERS]\nUserName4=dan\nUserPwd4=\nUserLevel4=1\n", &r), 1);
    EXPECT_EQ(Get("USERS", "UserPwd4"), "(missing)");
    EXPECT_TRUE(Reports(r, "Refused: [USERS] UserPwd4: empty: an account needs a password")) << r.strReport;
    EXPECT_EQ(Get("USERS", "UserName4"), "(missing)");
    // Nor one without a password at all, and the count stays.
    EXPECT_EQ(Run("[USERS]\nNumUsers=4\nUserName3=eve\nUserLevel3=2\n", &r), 1);
    EXPECT_EQ(Get("USERS", "UserName3"), "(missing)");
    EXPECT_EQ(Get("USERS", "NumUsers"), "(missing)");
    EXPECT_TRUE(Reports(r, "Refused: [USERS] UserName3: a new account needs a password, and none was given"))
        << r.strReport;
    EXPECT_TRUE(Reports(r, "Refused: [USERS] NumUsers: not taken: the new account was refused")) << r.strReport;
    EXPECT_EQ(Run("[USERS]\nNumUsers=4\nUserName3=eve\nUserPwd3=e\nUserLevel3=2\n", &r), 1);
    EXPECT_EQ(Get("USERS", "UserName3"), "eve");
    EXPECT_EQ(Get("USERS", "NumUsers"), "4");
}

TEST_F(Merge, NulLinesAndKeysGivenTwiceAreNamed)
{
    MergeResult r;
    EXPECT_EQ(Run(std::string("[NETWORK]\nHostName=ca\0m\nDnsServer=10.0.0.3\nDnsServer=10.0.0.4\n", 57), &r), 1);
    EXPECT_EQ(Get("NETWORK", "HostName"), "(missing)");
    EXPECT_EQ(Get("NETWORK", "DnsServer"), "10.0.0.3");
    EXPECT_TRUE(Reports(r, "Refused: [NETWORK] HostName: holds a NUL byte (the text would end there)")) << r.strReport;
    EXPECT_TRUE(Reports(r, "Refused: [NETWORK] DnsServer: given twice in the file: the first value counts"))
        << r.strReport;
    EXPECT_EQ(r.nRefused, 2);
}

TEST_F(Merge, RecordingSwitchesOn)
{
    MergeResult r;
    EXPECT_EQ(Run("[STORAGE]\nRecordEnable=1\n", &r), 1);
    EXPECT_EQ(Get("STORAGE", "RecordEnable"), "1");
    EXPECT_EQ(g_n_restart_rivo, 1);
    EXPECT_EQ(g_n_rerun, 1);
    Run("[STORAGE]\nRecordEnable=yes\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_TRUE(Reports(r, "Refused: [STORAGE] RecordEnable: not a number")) << r.strReport;
    Run("[STORAGE]\nRecordEnable=2\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_TRUE(Reports(r, "Refused: [STORAGE] RecordEnable: out of range: 0 to 1")) << r.strReport;
    EXPECT_EQ(Get("STORAGE", "RecordEnable"), "1");
}

TEST_F(Merge, AreasInsideThePictureAndCountedRows)
{
    MergeResult r;
    Run("[PROG_CHN0]\nMDArea0=600,500,200,200\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(Get("PROG_CHN0", "MDArea0"), "352,288,352,288");
    EXPECT_NE(r.strReport.find("Refused: [PROG_CHN0] MDArea0: "), std::string::npos) << r.strReport;
    EXPECT_NE(r.strReport.find("704x576"), std::string::npos) << r.strReport;
    Run("[PROG_CHN0]\nMDArea0=left half\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_NE(r.strReport.find("Refused: [PROG_CHN0] MDArea0: "), std::string::npos) << r.strReport;
    // A row at or past its count is not taken.
    Run("[PROG_CHN0]\nMDArea3=0,0,10,10\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(Get("PROG_CHN0", "MDArea3"), "(missing)");
    EXPECT_TRUE(Reports(r, "Refused: [PROG_CHN0] MDArea3: not taken: MDCount is 1")) << r.strReport;
    // With the count raised in the same file it is.
    EXPECT_EQ(Run("[PROG_CHN0]\nMDCount=4\nMDArea3=0,0,10,10\n", &r), 1);
    EXPECT_EQ(Get("PROG_CHN0", "MDArea3"), "0,0,10,10");
}

TEST_F(Merge, ValuesAreNeverCut)
{
    MergeResult r;
    Run("[NETWORK]\nHostName=" + std::string(300, 'a') + "\n[PROG_CHN0]\nNickName=<b>cam</b>\n", &r);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(Get("NETWORK", "HostName"), "(missing)");
    EXPECT_EQ(r.nRefused, 2);
    EXPECT_NE(r.strReport.find("Refused: [NETWORK] HostName: "), std::string::npos) << r.strReport;
    EXPECT_NE(r.strReport.find("Refused: [PROG_CHN0] NickName: "), std::string::npos) << r.strReport;
    EXPECT_NE(r.strReport.find("'<'"), std::string::npos) << r.strReport;
}

// A value the file holds already is not written again and restarts nothing.
TEST_F(Merge, ValuesHeldAlreadyAreUnchanged)
{
    MergeResult r;
    EXPECT_EQ(Run("[PROG_CHN0]\nTargetURL=rtsp://127.0.0.1:554/cam3\n"), 1);
    g_n_reboot = g_n_rerun = g_n_restart_rivo = 0;
    fs::remove(Host("/tool.log"));
    EXPECT_EQ(Run("[MAIN]\nFtpPort=21\nTimezone=480\n[NETWORK]\nDnsServer=10.0.0.2\nGateway=10.0.0.1\n"
                  "[PROG_CHN0]\nTargetURL=rtsp://127.0.0.1:554/cam3\nOSDCount=2\n",
                  &r),
              3);
    EXPECT_EQ(r.nWritten, 0);
    EXPECT_EQ(r.nUnchanged, 6) << r.strReport;
    EXPECT_TRUE(Reports(r, "Unchanged: [MAIN] FtpPort")) << r.strReport;
    EXPECT_TRUE(Reports(r, "Unchanged: [PROG_CHN0] TargetURL")) << r.strReport;
    EXPECT_EQ(g_n_reboot + g_n_rerun + g_n_restart_rivo, 0);
    EXPECT_FALSE(fs::exists(Host("/tool.log")));
    Run("[PROG_CHN0]\nOSDCount=99\n", &r);
    EXPECT_NE(r.strReport.find("Refused: [PROG_CHN0] OSDCount: out of range"), std::string::npos) << r.strReport;
}

TEST(MergeReport, CountedAndOrderedAndCutWhole)
{
    const std::string strReport = "Merged: [MAIN] A\r\nRefused: [MAIN] B: not a number\r\nKept: [USERS] SuperPwd: k\r\n"
                                  "Removed: [USERS] UserName3\r\nIgnored: [NOPE] X\r\nUnchanged: [MAIN] C\r\n"
                                  "Restart: rivo\r\n";
    const std::string strAll = CfgReportFit(strReport, 4096);
    EXPECT_EQ(strAll, "Counts: merged 2, refused 1, ignored 1, kept 1, unchanged 1\r\nRestart: rivo\r\n"
                      "Refused: [MAIN] B: not a number\r\nIgnored: [NOPE] X\r\nKept: [USERS] SuperPwd: k\r\n"
                      "Removed: [USERS] UserName3\r\nMerged: [MAIN] A\r\nUnchanged: [MAIN] C\r\n");
    const std::string strCut = CfgReportFit(strReport, 130);
    EXPECT_LE(strCut.size(), 130u);
    EXPECT_EQ(strCut.rfind("Counts: merged 2, refused 1, ignored 1, kept 1, unchanged 1\r\n", 0), 0u) << strCut;
    EXPECT_NE(strCut.find("Refused: [MAIN] B: not a number\r\n"), std::string::npos) << strCut;
    EXPECT_NE(strCut.find("\r\nMore: "), std::string::npos) << strCut;
}

TEST(UpdateChecks, VersionsNamesAndServers)
{
    struct V {
        const char *pszOffered, *pszCurrent;
        int bNewer;
    } aVersions[] = {
        {"2.3.1.10", "2.3.1.9", 1}, {"2.3.1.9", "2.3.1.10", 0}, {"2.3.1.9", "2.3.1.9", 0},
        {"2.4", "2.3.9.9", 1},      {"2.3.1", "2.3.1.0", 0},    {"2.3.1.1", "2.3.1", 1},
        {"1", "", 1},               {"", "1", 0},               {"", "", 0},
        {"2.3.1b", "2.3.1a", 1},
    };
    for (const V &v : aVersions)
        EXPECT_EQ(UpdateVersionNewer(v.pszOffered, v.pszCurrent), v.bNewer) << v.pszOffered << " " << v.pszCurrent;
    for (const char *psz : {"fw.bin", "hi3512", "a-b_c.1.tar.gz"})
        EXPECT_EQ(UpdateNameOk(psz), 1) << psz;
    const std::string strLong(32, 'a');
    for (const char *psz : {"", ".hidden", "../cfg/radazed.cfg", "a/b", "a b", "..", strLong.c_str()})
        EXPECT_EQ(UpdateNameOk(psz), 0) << psz;
    for (const char *psz : {"10.0.0.1", "ftp.example.com:2121", "h:1"})
        EXPECT_EQ(UpdateServerOk(psz), 1) << psz;
    for (const char *psz : {"", "-x", "h:0", "h:65536", "h:", "h/x", "u@h", "h:21x", ":21"})
        EXPECT_EQ(UpdateServerOk(psz), 0) << psz;
}

} // namespace
