/*
 * Tests the stripping of a configuration file for upload: certain sections and keys are cut, and
 * every other byte must stay. A second, deliberately plain rule set in MustGo and Expected works
 * out the wanted text line by line, and the real functions' output is compared with it. Python's
 * configparser then reads the uploaded body, and its section and key pairs must match those
 * PlainKeys finds in the wanted text. All device files live below a temporary root that a global
 * object makes before any test runs and removes at exit. The code under test gets device paths,
 * while the helpers and python get host paths.
 */
#include "config/uploadtext.h"

#include "config/cfgmodel.h"
#include "ini/inifile.h"
#include "sys/devpath.h"
#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The device root must be set before the first mapped call of the process.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/pmodel-upload-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        // Parents stand before their children, since mkdir makes one level at a time.
        for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/tmp", "/usr", "/usr/bin"})
            mkdir((strRoot + d).c_str(), 0755);
        // Spawned tools are looked up under the root: lend it the host's interpreter.
        if (symlink("/usr/bin/python3", (strRoot + "/usr/bin/python3").c_str()) != 0)
            perror("symlink");
    }
    ~RootSetup()
    {
        // FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS
        // keeps the walk from following links, so the python3 entry is taken as a link and the
        // host's interpreter stays untouched. At most 16 directories are held open at once.
        nftw(strRoot.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }
} g_setup;

// Maps a device path to its host path by plain joining, so strDev must begin with a slash:
// "/tmp/body.cfg" lands in the tmp directory below the root.
std::string Host(const std::string &strDev) { return g_setup.strRoot + strDev; }

std::string SourceDir()
{
    // The environment variable wins over the compiled-in path, which helps when the sources are no
    // longer where they were built.
    const char *p = getenv("MORU_SOURCE_DIR");
    if (p)
        return p;
    std::string s = __FILE__; // <source>/doduru2/tests/uploadtext_test.cpp
    // Cuts at the last "/doduru2/": "/src/doduru2/tests/uploadtext_test.cpp" gives "/src".
    // Searching from the end keeps a checkout that itself lies below a directory of that name
    // working.
    return s.substr(0, s.rfind("/doduru2/"));
}

// Reads in binary, so CR LF endings and NUL bytes come through unchanged. A file that cannot be
// opened gives an empty string.
std::string ReadHost(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole file. The length comes from the string object, so NUL bytes inside the text
// are written too, which the failure cases rely on.
void WriteHost(const std::string &strPath, const std::string &strText)
{
    std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
    f << strText;
}

// ---------------------------------------------------------------- what must go, written out

const std::set<std::string> kWholeSections = {"UPDATE", "RMASSIST", "TRANSFER"};

// Says whether one key line is to be cut. Names are compared exactly and with case, so DeviceGuidX
// stays although DeviceGuid goes. Sections that vanish whole are not handled here; Expected drops
// them before asking.
bool MustGo(const std::string &strSec, const std::string &strKey, const CfgUploadCounts &c)
{
    static const std::map<std::string, std::set<std::string>> s_fixed = {
        {"MAIN", {"DeviceGuid"}},
        {"NETWORK", {"Interface", "DdnsPwd"}},
        {"STORAGE", {"StorageType", "RecordPath", "SnapPath"}},
        {"SERVER",
         {"AuthType", "SessionBufSize", "ConnectLimit", "UdpStartPort", "UdpEndPort",
          "HttpProxyTargetIp", "HttpProxyTargetPort", "HttpProxyListenPort", "EnableUnet",
          "EnableFilePrg", "EnableLowEnergy"}},
        {"VIPUBLIC", {"InputMode", "WorkMode"}},
        {"ALARM", {"WorkSignalOut", "HWResetIO", "IredSwitchIO"}},
        {"PPPOE", {"PppPwd"}},
        {"WIFI", {"WpaKey", "WepKey0", "WepKey1", "WepKey2", "WepKey3"}},
    };
    auto it = s_fixed.find(strSec);
    // For a section in the table the answer is final, and the counts play no part.
    if (it != s_fixed.end())
        return it->second.count(strKey) > 0;
    // Holds for any counts, even 0. It has to come before the loop, which would answer false for
    // this key.
    if (strSec == "VI_CHN_CFG0" && strKey == "YuvFormat")
        return true;
    const std::set<std::string> prog = {"ViDev", "ViChn", "ChnStreamIndex", "AiDev", "AiChn",
                                        "AudioEncFormat", "EnableDataTrack", "AoDev", "AoChn",
                                        "MDTestFrame"};
    // A numbered section loses its keys only when its number is below the matching count. With
    // nProgChns 2, PROG_CHN0 and PROG_CHN1 lose ViDev, while PROG_CHN2 and PROG_CHN3 keep it.
    for (int n = 0; n < 4; n++) {
        std::string s = std::to_string(n);
        if (strSec == "VI_CHN_CFG" + s)
            return n < c.nViChnCfgs && (strKey == "ViDev" || strKey == "ViChn");
        if (strSec == "AI_CHN_CFG" + s)
            return n < c.nAiChnCfgs && (strKey == "AiDev" || strKey == "AiChn");
        if (strSec == "PROG_CHN" + s)
            return n < c.nProgChns && prog.count(strKey) > 0;
    }
    return false;
}

// The text with every line that must go taken out, line by line.
std::string Expected(const std::string &strText, const CfgUploadCounts &c)
{
    std::string strOut, strSec;
    size_t i = 0;
    while (i < strText.size()) {
        size_t e = strText.find('\n', i);
        // The line keeps its LF, and any CR before it, so kept lines are copied byte for byte. A
        // last line without LF runs to the end of the text.
        e = e == std::string::npos ? strText.size() : e + 1;
        std::string strLine = strText.substr(i, e - i);
        i = e;
        if (strLine[0] == '[') {
            // The name ends at the first ']', so "[SERVER]\r\n" gives SERVER.
            strSec = strLine.substr(1, strLine.find(']') - 1);
            if (!kWholeSections.count(strSec))
                strOut += strLine;
            continue;
        }
        // Everything up to the next header goes with the section, its comments and blank lines
        // included.
        if (kWholeSections.count(strSec))
            continue;
        size_t nEq = strLine.find('=');
        // Comments and lines without '=' hold no key and are kept.
        if (strLine[0] != ';' && nEq != std::string::npos) {
            std::string strKey = strLine.substr(0, nEq);
            // Blanks before '=' are not part of the key: "DeviceGuid = spaced" is looked up as
            // DeviceGuid.
            while (!strKey.empty() && (strKey.back() == ' ' || strKey.back() == '\t'))
                strKey.pop_back();
            if (MustGo(strSec, strKey, c))
                continue;
        }
        strOut += strLine;
    }
    return strOut;
}

// "section<TAB>key" of every key python's configparser reads from a file.
std::vector<std::string> ConfigParserKeys(const std::string &strHostPath, int *pnExit)
{
    // The parser is set up to take the file as it is: strict=False merges repeated sections and
    // keys instead of raising an error, no interpolation leaves '%' in values alone,
    // optionxform=str keeps the case of keys that would otherwise be lowered, and latin-1 can
    // decode any byte.
    static const char kScript[] =
        "import configparser, sys\n"
        "cp = configparser.ConfigParser(strict=False, interpolation=None)\n"
        "cp.optionxform = str\n"
        "cp.read(sys.argv[1], encoding='latin-1')\n"
        "for s in cp.sections():\n"
        "    for k in cp[s]:\n"
        "        print(s + '\\t' + k)\n";
    // The interpreter's path is looked up below the device root, where RootSetup put the link.
    // Python itself knows nothing of that root, so the file is passed by its host path.
    const char *argv[] = {"/usr/bin/python3", "-c", kScript, strHostPath.c_str(), NULL};
    std::vector<char> buf(1 << 20);
    size_t nLen = 0;
    *pnExit = -1;
    std::vector<std::string> v;
    // A failed run gives an empty list; callers tell that from an empty file by the exit code and
    // the number of keys.
    if (!SpawnCapture(argv, 60000, buf.data(), buf.size(), &nLen, pnExit))
        return v;
    std::istringstream ss(std::string(buf.data(), nLen));
    std::string strLine;
    while (std::getline(ss, strLine))
        v.push_back(strLine);
    return v;
}

// The same pairs, read from the expected text (sections in first-seen order).
std::vector<std::string> PlainKeys(const std::string &strText)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> keys;
    std::istringstream ss(strText);
    std::string strLine, strSec;
    while (std::getline(ss, strLine)) {
        // getline takes off only the LF, so the CR of a CR LF line is dropped here.
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        if (!strLine.empty() && strLine[0] == '[') {
            strSec = strLine.substr(1, strLine.find(']') - 1);
            if (!keys.count(strSec))
                order.push_back(strSec);
            // Makes an entry even for a section without keys, so a second header of the same name
            // is not put in the order again. Keys of a repeated section join those of its first
            // occurrence, as in configparser with strict=False.
            keys[strSec];
        } else if (!strLine.empty() && strLine[0] != ';' && strLine.find('=') != std::string::npos) {
            std::string k = strLine.substr(0, strLine.find('='));
            while (!k.empty() && k.back() == ' ')
                k.pop_back();
            auto &v = keys[strSec];
            bool bSeen = false;
            // A repeated key is listed once, at its first place, because python's dictionaries
            // keep the first position when a value is overwritten.
            for (const std::string &x : v)
                bSeen = bSeen || x == k;
            if (!bSeen)
                v.push_back(k);
        }
    }
    std::vector<std::string> out;
    for (const std::string &s : order)
        for (const std::string &k : keys[s])
            out.push_back(s + "\t" + k);
    return out;
}

// The upload text of a device path: checks its form and gives the body.
std::string Upload(const char *pszDev, const CfgUploadCounts *pCounts)
{
    int nLen = -1;
    // Without counts the plain call is used, which has to find the counts by itself.
    char *p = pCounts ? GetCfgFileContentEx(pszDev, pCounts, &nLen) : GetCfgFileContent(pszDev, &nLen);
    EXPECT_NE(p, nullptr);
    // Checked by hand because gtest's ASSERT macros return without a value and so cannot be used
    // in a function that returns a string.
    if (!p)
        return std::string();
    EXPECT_EQ(strncmp(p, "inmem:", 6), 0);
    // The length covers the "inmem:" prefix, the text and the closing NUL. Equality with strlen
    // also shows that no NUL lies inside the text.
    EXPECT_EQ((size_t)nLen, strlen(p) + 1);
    std::string s(p + 6);
    // The buffer belongs to the caller and is released with free, after the body has been copied.
    free(p);
    return s;
}

// ---------------------------------------------------------------- cases

TEST(CfgUpload, CutsEveryOccurrenceAndKeepsTheRest)
{
    // '-' lines go, ' ' lines stay byte for byte.
    const std::vector<std::pair<char, const char *>> lines = {
        {' ', "; device configuration\n"},
        {' ', "[MAIN]\n"},
        {'-', "DeviceGuid=abc\n"},
        {' ', "Version=1.0\n"},
        {'-', "DeviceGuid = spaced\n"},
        {' ', "DeviceGuidX=kept\n"},
        {'-', "DeviceGuid=duplicate\n"},
        {'-', "[UPDATE]\n"},
        {'-', "UpdateServer=x\n"},
        {'-', "; a comment of the section goes with it\n"},
        {' ', "[NETWORK]\n"},
        {'-', "Interface=eth0\n"},
        {'-', "DdnsPwd=ddns\n"},
        {' ', "DdnsUser=me\n"},
        {' ', "[STORAGE]\n"},
        {'-', "StorageType=0\n"},
        {'-', "RecordPath=/record\n"},
        {' ', "RecordEnable=1\n"},
        {'-', "SnapPath=/snapshot\n"},
        {' ', "[SERVER]\r\n"},
        {'-', "AuthType=1\r\n"},
        {'-', "SessionBufSize=1\r\n"},
        {'-', "ConnectLimit=1\r\n"},
        {'-', "UdpStartPort=1\r\n"},
        {'-', "UdpEndPort=1\r\n"},
        {'-', "HttpProxyTargetIp=1\r\n"},
        {'-', "HttpProxyTargetPort=1\r\n"},
        {'-', "HttpProxyListenPort=1\r\n"},
        {'-', "EnableUnet=1\r\n"},
        {'-', "EnableFilePrg=1\r\n"},
        {'-', "EnableLowEnergy=1\r\n"},
        {' ', "ListenPort=554\r\n"},
        {' ', "[VIPUBLIC]\n"},
        {'-', "InputMode=0\n"},
        {'-', "WorkMode=0\n"},
        {' ', "DualInput=0\n"},
        {' ', "[VI_CHN_CFG0]\n"},
        {'-', "YuvFormat=19\n"},
        {'-', "ViDev=0\n"},
        {'-', "ViChn=0\n"},
        {' ', "Name=v0\n"},
        {' ', "[VI_CHN_CFG1]\n"},
        {' ', "YuvFormat=19\n"},
        {' ', "ViDev=1\n"},
        {' ', "ViChn=1\n"},
        {' ', "[AI_CHN_CFG0]\n"},
        {'-', "AiDev=0\n"},
        {'-', "AiChn=0\n"},
        {' ', "Name=a0\n"},
        {' ', "[PROG_CHN0]\n"},
        {'-', "ViDev=0\n"},
        {'-', "ViChn=0\n"},
        {'-', "ChnStreamIndex=0\n"},
        {'-', "AiDev=0\n"},
        {'-', "AiChn=0\n"},
        {'-', "AudioEncFormat=AMR\n"},
        {'-', "EnableDataTrack=1\n"},
        {'-', "AoDev=0\n"},
        {'-', "AoChn=0\n"},
        {'-', "MDTestFrame=5\n"},
        {' ', "ProgEnable=1\n"},
        {' ', "TargetURL=rtsp://10.0.0.5/x\n"},
        {' ', "[PROG_CHN1]\n"},
        {' ', "ViDev=0\n"},
        {' ', "ChnStreamIndex=1\n"},
        {'-', "[RMASSIST]\n"},
        {'-', "RmAssistEnable=1\n"},
        {' ', "[ALARM]\n"},
        {'-', "WorkSignalOut=2,1,0\n"},
        {'-', "HWResetIO=2,0\n"},
        {'-', "IredSwitchIO=-1,-1,1\n"},
        {' ', "AlarmEnable=0\n"},
        {' ', "[USERS]\n"},
        {' ', "SuperPwd=admin\n"},
        {' ', "UserPwd0=pw0\n"},
        {' ', "[SMTP]\n"},
        {' ', "Password=mail\n"},
        {' ', "[PPPOE]\n"},
        {' ', "PppUser=u\n"},
        {'-', "PppPwd=p\n"},
        {' ', "[WIFI]\n"},
        {' ', "Ssid=lab\n"},
        {'-', "WpaKey=k\n"},
        {'-', "WepKey0=w0\n"},
        {'-', "WepKey3=w3\n"},
        {' ', "WepKeyID=1\n"},
        {'-', "[TRANSFER]\n"},
        {'-', "MaxThreshold=6000\n"},
        {'-', "[UPDATE]\n"},
        {'-', "UpdateFile=/tmp/img\n"},
        {' ', "[MAIN]\n"},
        {'-', "DeviceGuid=last line without LF"},
    };
    // Input and wanted output come from the same table, so a line's mark is the only thing that
    // decides whether it is expected back.
    std::string strIn, strWant;
    for (const auto &l : lines) {
        strIn += l.second;
        if (l.first == ' ')
            strWant += l.second;
    }
    // With counts of 1 only sections numbered 0 lose their keys, which is why the table keeps
    // ViDev in VI_CHN_CFG1 and PROG_CHN1.
    const CfgUploadCounts counts = {1, 1, 1, 1, 1};
    EXPECT_EQ(Expected(strIn, counts), strWant); // the written-out rule agrees with the table

    std::string s = strIn;
    // The text is changed in place, and a result above 0 tells that something was cut.
    EXPECT_GT(CfgUploadStrip(s, &counts), 0);
    EXPECT_EQ(s, strWant);
    EXPECT_EQ(CfgUploadStrip(s, &counts), 0); // nothing is left to cut

    // A kept last line without LF stays as it is.
    s = "[UPDATE]\nUpdateServer=x\n[MAIN]\nVersion=2";
    CfgUploadStrip(s, &counts);
    EXPECT_EQ(s, "[MAIN]\nVersion=2");

    // Counts of 0: no numbered section is in the model, so none loses a key but VI_CHN_CFG0's YuvFormat.
    const CfgUploadCounts none = {0, 0, 0, 0, 0};
    s = "[VI_CHN_CFG0]\nViDev=0\nYuvFormat=19\n[PROG_CHN0]\nAoDev=0\n";
    CfgUploadStrip(s, &none);
    EXPECT_EQ(s, "[VI_CHN_CFG0]\nViDev=0\n[PROG_CHN0]\nAoDev=0\n");
}

// The shipped file and the maximal one: the body is the file less exactly the
// lines that must go, and python's configparser reads it with the same keys.
TEST(CfgUpload, ShippedAndMaximalFilesReadByConfigParser)
{
    // A missing interpreter fails the test instead of skipping it, so the comparison cannot drop
    // out unnoticed.
    if (access("/usr/bin/python3", X_OK) != 0)
        FAIL() << "cannot run: /usr/bin/python3 is not installed";
    WriteHost(Host("/opt/app/cfg/radazed.cfg"), ReadHost(SourceDir() + "/device/cfg/radazed.cfg"));
    std::string strGen = SourceDir() + "/tests/kit/gen-max-cfg.py";
    std::string strMax = Host("/opt/app/cfg/max.cfg");
    const char *argv[] = {"/usr/bin/python3", strGen.c_str(), strMax.c_str(), NULL};
    int nExit = -1;
    // The generator writes the maximal file straight to its host path below the root. Both the run
    // and the script's own exit code must be good before the file is used.
    ASSERT_EQ(SpawnRun(argv, 60000, &nExit), 1);
    ASSERT_EQ(nExit, 0);

    // The shipped file with the counts of its own running model.
    ProfileHandle *h = ProfileInit("/opt/app/cfg/radazed.cfg");
    ASSERT_NE(h, nullptr);
    // Holds back what GetConfigs prints, to keep it out of the test's output.
    testing::internal::CaptureStdout();
    ASSERT_EQ(GetConfigs(h), 2);
    testing::internal::GetCapturedStdout();
    ProfileUninit(h);
    CfgUploadCounts model;
    // Read after GetConfigs, so that the counts describe the shipped file just loaded.
    CfgUploadModelCounts(&model);
    EXPECT_EQ(model.nViChnCfgs, 1);
    EXPECT_EQ(model.nProgChns, 2);

    struct Case {
        const char *pszDev;
        CfgUploadCounts counts;
        // When true, Upload gets no counts and the code under test must use the model's; the
        // counts field then serves only to work out the wanted text.
        bool bModel;
    } cases[] = {
        {"/opt/app/cfg/radazed.cfg", model, true},
        {"/opt/app/cfg/max.cfg", {4, 4, 4, 4, 4}, false},
        {"/opt/app/cfg/max.cfg", {4, 4, 4, 4, 2}, false}, // PROG_CHN2, 3 keep their keys
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszDev + std::string(" programs ") + std::to_string(c.counts.nProgChns));
        std::string strFile = ReadHost(Host(c.pszDev));
        std::string strBody = Upload(c.pszDev, c.bModel ? NULL : &c.counts);
        std::string strWant = Expected(strFile, c.counts);
        EXPECT_EQ(strBody, strWant);
        EXPECT_LT(strBody.size(), strFile.size());
        EXPECT_EQ(strBody.find("[UPDATE]"), std::string::npos);
        EXPECT_EQ(strBody.find("[RMASSIST]"), std::string::npos);
        EXPECT_EQ(strBody.find("[TRANSFER]"), std::string::npos);
        EXPECT_NE(strBody.find("[USERS]"), std::string::npos);

        std::string strTmp = Host("/tmp/body.cfg");
        WriteHost(strTmp, strBody);
        int nPyExit = -1;
        std::vector<std::string> got = ConfigParserKeys(strTmp, &nPyExit);
        EXPECT_EQ(nPyExit, 0);
        EXPECT_EQ(got, PlainKeys(strWant));
        // Guards the comparison above: two empty lists would also be equal, so python must really
        // have read a long list.
        EXPECT_GT(got.size(), 100u);
        unlink(strTmp.c_str());
    }

    // The maximal file's own edge cases, through python's eyes.
    std::string strBody = Upload("/opt/app/cfg/max.cfg", &cases[2].counts);
    std::string strTmp = Host("/tmp/body.cfg");
    WriteHost(strTmp, strBody);
    int nPyExit = -1;
    std::vector<std::string> got = ConfigParserKeys(strTmp, &nPyExit);
    std::set<std::string> keys(got.begin(), got.end());
    unlink(strTmp.c_str());
    // YuvFormat goes only from section 0, even though the counts take in section 1 as well.
    EXPECT_TRUE(keys.count("VI_CHN_CFG1\tYuvFormat"));
    EXPECT_FALSE(keys.count("VI_CHN_CFG0\tYuvFormat"));
    EXPECT_FALSE(keys.count("VI_CHN_CFG3\tViDev"));
    EXPECT_FALSE(keys.count("PROG_CHN1\tViDev"));
    EXPECT_TRUE(keys.count("PROG_CHN2\tViDev"));
    EXPECT_TRUE(keys.count("USERS\tUserPwd9"));
    EXPECT_TRUE(keys.count("SEND2FTP\tPassword"));
    EXPECT_TRUE(keys.count("WIFI\tSsid"));
    EXPECT_FALSE(keys.count("WIFI\tWepKey2"));
    EXPECT_FALSE(keys.count("NETWORK\tDdnsPwd"));
    EXPECT_FALSE(keys.count("PPPOE\tPppPwd"));
    unlink(strMax.c_str());
}

// Checks the returned length, where the text ends, and what counts as failure. An empty source
// file fails with a null result, whereas a file that becomes empty through the cutting succeeds
// with just the prefix.
TEST(CfgUpload, LengthsAndFailures)
{
    const CfgUploadCounts counts = {0, 0, 0, 0, 0};

    // A 1000-character text: 1006 characters with "inmem:", length 1007, body 1001 with its NUL.
    std::string strText = "[MAIN]\n";
    // The header's 7 characters and 992 letters make 999, and the LF makes 1000. The long line has
    // no '=', so nothing is cut.
    while (strText.size() < 999)
        strText += "A";
    strText += "\n";
    ASSERT_EQ(strText.size(), 1000u);
    WriteHost(Host("/opt/app/cfg/k.cfg"), strText);
    int nLen = -1;
    char *p = GetCfgFileContentEx("/opt/app/cfg/k.cfg", &counts, &nLen);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nLen, 1007);
    EXPECT_EQ(nLen - 6, 1001);
    EXPECT_EQ(p[6 + 1000], '\0');
    EXPECT_EQ(std::string(p + 6), strText);
    free(p);

    // The text ends where the INI functions end it.
    WriteHost(Host("/opt/app/cfg/k.cfg"), std::string("[MAIN]\nA=1\n\0[UPDATE]\n", 21));
    // The explicit 21 takes in 11 bytes of text, the NUL and the 9 bytes after it. The part behind
    // the NUL must not reach the upload.
    p = GetCfgFileContentEx("/opt/app/cfg/k.cfg", &counts, &nLen);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "inmem:[MAIN]\nA=1\n");
    free(p);

    // A file holding only removed sections gives an empty body, not a failure.
    WriteHost(Host("/opt/app/cfg/k.cfg"), "[UPDATE]\nUpdateServer=x\n");
    p = GetCfgFileContentEx("/opt/app/cfg/k.cfg", &counts, &nLen);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "inmem:");
    // Six characters of prefix and the NUL.
    EXPECT_EQ(nLen, 7);
    free(p);

    struct Fail {
        const char *pszDev;
        std::string strContent; // written when not empty-named
        const char *pszLog;
    } fails[] = {
        {"/opt/app/cfg/none.cfg", "", "fopen(/opt/app/cfg/none.cfg) failed!\n"},
        {"/opt/app/cfg/empty.cfg", "", ""},
        {"/opt/app/cfg/nul.cfg", std::string("\0[MAIN]\n", 8), ""},
        {"/opt/app/cfg/big.cfg", std::string(INI_MAX_TEXT + 1, 'x'), "larger than"},
    };
    for (const Fail &f : fails) {
        SCOPED_TRACE(f.pszDev);
        // This one file is never made, so that opening it fails. empty.cfg has no content either
        // but is written, which makes it an existing file of 0 bytes.
        if (strcmp(f.pszDev, "/opt/app/cfg/none.cfg") != 0)
            WriteHost(Host(f.pszDev), f.strContent);
        // Starts at -1, so the 0 expected below proves that the failing call set the length
        // itself.
        nLen = -1;
        testing::internal::CaptureStdout();
        p = GetCfgFileContentEx(f.pszDev, &counts, &nLen);
        std::string strLog = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(nLen, 0);
        // An empty pszLog is found in any output, so those two cases put no demand on the log.
        EXPECT_NE(strLog.find(f.pszLog), std::string::npos) << strLog;
        free(p);
    }
    // Both a null path and a null length pointer must be borne, with a null result.
    EXPECT_EQ(GetCfgFileContentEx(NULL, &counts, NULL), nullptr);
}

} // namespace
