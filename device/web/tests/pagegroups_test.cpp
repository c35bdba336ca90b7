// The settings pages' tables against the configuration merge: every field is
// a key the merge takes, with the merge's own range, and a value of each kind
// typed on a page merges and reads back; labels are words.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "merge/cfgmerge.h"
#include "pagegroups.h"

namespace {

namespace fs = std::filesystem;

// The constructor, not SetUp, sets DEVICE_ROOT, so the variable is in place before main runs the
// first test. If mkdtemp fails, m_strRoot stays empty and the assertion in Pages::SetUp stops each
// test of that fixture. The folder is removed once, after all tests.
class RootEnv : public ::testing::Environment {
public:
    std::string m_strRoot;
    RootEnv()
    {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        std::string s = (fs::temp_directory_path() / "pagegroups-root-XXXXXX").string();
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
// GoogleTest owns the environment and deletes it; this pointer only lets the helpers read the root
// and must not be deleted.
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

// These are paths as the device sees them. The code under test gets them unchanged, while the
// test's own file access goes through Host.
const char kCfg[] = "/opt/app/cfg/radazed.cfg";
const char kChanges[] = "/mnt/ramdisk0/tmp1-2.cfg";

// One program of 704 x 576 with its encoders, two accounts, two inputs.
const char kModel[] = "[MAIN]\nNumProgChns=1\nNumVeCfgs=1\nNumAeCfgs=1\nNumViChnCfgs=1\nTimezone=0\nHttpPort=80\n"
                      "FtpPort=21\nAudioInType=0\n"
                      "[SERVER]\nListenPort=554\n"
                      "[NETWORK]\nHostName=cam\nAutoFetchIp=0\nIpAddr=10.0.0.5\nNetmask=255.255.255.0\n"
                      "Gateway=10.0.0.1\nDnsServer=10.0.0.2\n"
                      "[USERS]\nSuperUser=admin\nSuperPwd=admin\nNumUsers=2\nUserName0=ann\nUserPwd0=a\nUserLevel0=1\n"
                      "UserName1=bob\nUserPwd1=b\nUserLevel1=2\n"
                      "[ALARM]\nNumGPIns=2\nNumGPOuts=1\n"
                      "[VI_CHN_CFG0]\nViChn=0\nSensorType=0\nInputNorm=0\n"
                      "[VE_CFG0]\nVideoEncFormat=H264\nResolution=D1\nFPS=25\nBitrate=512\nGOP=50\n"
                      "[AE_CFG0]\nAudioEncFormat=AMR\n"
                      "[PROG_CHN0]\nProgEnable=1\nNickName=front\nViChnCfg=0\nVeCfg=0\nAeCfg=0\nChnStreamIndex=0\n"
                      "SupportRes=D1,CIF\nMDCount=1\nMDArea0=0,0,176,144\nRecScheduleCount=0\nOSDCount=4\n"
                      "[STORAGE]\nRecordEnable=0\n";

std::string Host(const std::string &strDev) { return g_pEnv->m_strRoot + strDev; }

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the caller goes on to merge it.
void WriteFile(const std::string &strPath, const std::string &strText)
{
    fs::create_directories(fs::path(strPath).parent_path());
    std::ofstream(strPath, std::ios::binary) << strText;
}

// Reads the configuration by its device path, without Host. "(missing)" keeps a failed read apart
// from a key that is there but empty.
std::string Get(const std::string &strSec, const std::string &strKey)
{
    char sz[1100] = "";
    if (!read_profile_string(strSec.c_str(), strKey.c_str(), sz, sizeof sz, NULL, kCfg))
        return "(missing)";
    return sz;
}

// What an owner would type into a text field.
std::string TextSample(const PageField &f)
{
    // Samples are found by key alone, whatever the section. A new text field needs an entry here
    // or a rule below, or EveryFieldMergesAndReadsBack stops with "no sample".
    static const std::map<std::string, std::string> samples = {
        {"HostName", "cam-7"},          {"IpAddr", "10.0.0.6"},         {"Netmask", "255.255.255.0"},
        {"Gateway", "10.0.0.1"},        {"DnsServer", "10.0.0.2"},      {"DnsServer2", "10.0.0.3"},
        {"DomainName", "cams.example"}, {"NickName", "Front door"},     {"NtpServerAddr", "pool.ntp.org"},
        {"NtpServerAddr2", "10.0.0.4"}, {"SuperUser", "admin"},         {"SmtpServer", "mail.example:587"},
        {"Sender", "cam@example.com"},  {"Receiver", "ops@example.com"}, {"FtpServer", "ftp.example"},
        {"RemotePath", "/alarms"},      {"PppUser", "dsl-user"},        {"TunloServerAddr", "relay.example"},
        {"TunloServerPort", "6323"},    {"Ssid", "cafe net"},
    };
    // The key's number is carried over, so accounts get different names: UserName0 becomes user0
    // and UserName1 becomes user1.
    if (f.strKey.compare(0, 8, "UserName") == 0)
        return f.strSection == "USERS" ? "user" + f.strKey.substr(8) : "mailer";
    if (f.strKey.compare(0, 11, "RecSchedule") == 0)
        return "62,28800,64800,1"; // weekdays, 8:00 to 18:00
    if (f.strKey.compare(0, 6, "MDArea") == 0)
        return "0,0,352,288";
    // The sum is 63, the six lowest bits.
    if (f.nKind == PAGE_F_MASK) // every bit the page offers
        return std::to_string(0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20);
    // The tail of the key after its first seven characters goes into the text, so that items can
    // be told apart when read back.
    if (f.nKind == PAGE_F_OSD)
        return PageOsdValue("text", "2", "Gate " + f.strKey.substr(7), "");
    auto it = samples.find(f.strKey);
    return it == samples.end() ? "" : it->second;
}

// Each test starts from a fresh kModel file and a model in memory filled by hand to match it.
// Merge changes only the file, and several merges within one test build on each other.
class Pages : public ::testing::Test {
protected:
    VeRecord m_ve{};
    ProgRecord m_prog{};

    void SetUp() override
    {
        ASSERT_FALSE(g_pEnv->m_strRoot.empty());
        std::error_code ec;
        // Drops the configuration an earlier test merged into; the changes file needs no such
        // care, as Merge overwrites it.
        fs::remove_all(Host("/opt"), ec);
        fs::create_directories(Host("/mnt/ramdisk0"));
        fs::create_directories(Host("/etc"));
        WriteFile(Host(kCfg), kModel);
        // The reset has to come before the assignments below, which it would otherwise undo. The
        // values repeat kModel: input 0 and an encoder of 704 x 576.
        CfgModelReset();
        g_ViChnCfgs[0].nSensorType = 0;
        g_ViChnCfgs[0].nInputNorm = 0;
        g_ViChnCfgs[0].bValid = 1;
        g_VeCfgs[0].nWidth = 704;
        g_VeCfgs[0].nHeight = 576;
        m_prog.nIndex = 0;
        m_prog.bProgEnable = 1;
        m_prog.pViChn = &g_ViChnCfgs[0];
        m_prog.pVe = &g_VeCfgs[0];
        // The global table now points into this fixture object, so TearDown resets the model while
        // the object still exists.
        g_pProgChns[0] = &m_prog;
        g_nNumViChnCfgs = g_nNumVeCfgs = g_nNumProgChns = 1;
    }
    void TearDown() override { CfgModelReset(); }

    // Every field of every group, as the pages show them for the model.
    std::vector<PageField> Fields()
    {
        // The fields are worked out from kModel and not from the merged file, so the list stays
        // the same after a Merge. Headings are skipped because the tests look up every entry as a
        // key.
        std::vector<PageField> v;
        for (const PageGroup &g : PageGroups())
            for (const PageField &f : PageGroupFields(g.pszId, kModel))
                if (f.nKind != PAGE_F_HEADING)
                    v.push_back(f);
        return v;
    }

    // Merges "section -> key=value" lines as one changes file.
    MergeResult Merge(const std::vector<std::pair<PageField, std::string>> &values)
    {
        // Fields of one section may come from different groups; collecting them first gives each
        // section a single header in the changes file. Keys keep their order within a section.
        std::map<std::string, std::string> bySection;
        for (const auto &fv : values)
            bySection[fv.first.strSection] += fv.first.strKey + "=" + fv.second + "\n";
        std::string strText;
        for (const auto &s : bySection)
            strText += "[" + s.first + "]\n" + s.second;
        WriteFile(Host(kChanges), strText);
        MergeResult r;
        // A failed merge is recorded but does not end the test, so the caller still gets the
        // report to print.
        EXPECT_GE(MergeConfigFileEx(kCfg, kChanges, &r), 0);
        return r;
    }
};

TEST_F(Pages, EveryFieldIsAKeyTheMergeTakesWithItsRange)
{
    const std::vector<PageField> fields = Fields();
    // Guards the loop below: with an empty or badly shortened list it would pass without checking
    // much.
    ASSERT_GT(fields.size(), 40u);
    for (const PageField &f : fields) {
        SCOPED_TRACE("[" + f.strSection + "] " + f.strKey);
        const CfgKeyDef *pDef = CfgSchemaFind(f.strSection.c_str(), f.strKey.c_str());
        // This must be an assertion that ends the test, since the next checks read through pDef.
        ASSERT_NE(pDef, nullptr);
        EXPECT_TRUE(pDef->nFlags & CFG_F_MERGE);
        if (f.nKind == PAGE_F_PASSWORD) {
            EXPECT_TRUE(pDef->nFlags & CFG_F_SECRET);
        }
        if (f.nKind == PAGE_F_SELECT) {
            EXPECT_FALSE(f.options.empty());
        }
    }
}

TEST_F(Pages, LabelsAreWords)
{
    for (const PageField &f : Fields()) {
        SCOPED_TRACE("[" + f.strSection + "] " + f.strKey + ": " + f.strLabel);
        // The checks below depend on this order: the label must be known not to be empty before
        // its first letter is looked at.
        const std::string &l = PageKeyLabel(f.strSection, f.strKey);
        ASSERT_FALSE(l.empty());
        EXPECT_TRUE(isupper((unsigned char)l[0]));
        EXPECT_EQ(l.find_first_of("[]_="), std::string::npos);
        // No key name written as one word (RecordEnable, GPIn0_Actions).
        bool bJoined = false;
        // A key counts as joined when a small letter is followed by a capital or a digit, as "dE"
        // in RecordEnable or "n0" in GPIn0_Actions. Keys such as FPS or Resolution have no such
        // place, and their labels may contain the key itself.
        for (size_t i = 1; i < f.strKey.size(); i++)
            bJoined = bJoined || (islower((unsigned char)f.strKey[i - 1]) &&
                                  (isupper((unsigned char)f.strKey[i]) || isdigit((unsigned char)f.strKey[i])));
        if (bJoined) {
            EXPECT_EQ(l.find(f.strKey), std::string::npos);
        }
        EXPECT_EQ(l.find(f.strSection), std::string::npos);
    }
    EXPECT_EQ(PageKeyLabel("USERS", "NumUsers"), "Users: number of accounts");
    // Keys no page shows still get words.
    EXPECT_EQ(PageKeyLabel("NETWORK", "DdnsPwd"), "Network: dynamic DNS password");
    EXPECT_EQ(PageKeyLabel("RMASSIST", "CLI_PwdHash"), "Remote assistance: CLI password hash");
    // Sections count from 0 and labels from 1, so PROG_CHN1 is "Program 2" and VE_CFG0 is "Video
    // encoder 1".
    EXPECT_EQ(PageKeyLabel("PROG_CHN1", "TargetURL"), "Program 2: target URL");
    EXPECT_EQ(PageKeyLabel("MAIN", "AnnouncePwd"), "Device: announce password");
    EXPECT_EQ(PageKeyLabel("VE_CFG0", "MaxDelay"), "Video encoder 1: max delay");
    // An unknown section gives an empty label, not the raw key.
    EXPECT_EQ(PageKeyLabel("NOPE", "Key"), "");
}

// A value of every field at once, numbers at the top of their range, then
// every number at the bottom: nothing is refused and all reads back.
TEST_F(Pages, EveryFieldMergesAndReadsBack)
{
    std::vector<std::pair<PageField, std::string>> values;
    for (const PageField &f : Fields()) {
        std::string v;
        switch (f.nKind) {
        case PAGE_F_NUMBER: v = std::to_string(f.nMax); break;
        case PAGE_F_CHECK: v = "1"; break;
        case PAGE_F_SELECT: v = f.options.empty() ? "" : f.options[0].first; break;
        // The key is part of the password, so a value stored under the wrong key shows up when
        // read back.
        case PAGE_F_PASSWORD: v = "s3cret-" + f.strKey; break;
        default: v = TextSample(f); break;
        }
        // Also catches a select field without options, which gets an empty value above.
        ASSERT_FALSE(v.empty()) << "no sample for [" << f.strSection << "] " << f.strKey;
        values.push_back({f, v});
    }
    // All values go in as one changes file, so they must also be acceptable together, not just one
    // by one.
    MergeResult r = Merge(values);
    EXPECT_EQ(r.nRefused, 0) << r.strReport;
    EXPECT_EQ(r.nKept, 0) << r.strReport;
    for (const auto &fv : values)
        EXPECT_EQ(Get(fv.first.strSection, fv.first.strKey), fv.second)
            << "[" << fv.first.strSection << "] " << fv.first.strKey << "\n"
            << r.strReport;

    // The second round merges into the result of the first: numbers go from their top to their
    // bottom and ticks from 1 to 0, while texts, choices and passwords stay as they were.
    values.clear();
    for (const PageField &f : Fields())
        if (f.nKind == PAGE_F_NUMBER || f.nKind == PAGE_F_CHECK)
            values.push_back({f, std::to_string(f.nKind == PAGE_F_CHECK ? 0 : f.nMin)});
    r = Merge(values);
    EXPECT_EQ(r.nRefused, 0) << r.strReport;
    for (const auto &fv : values)
        EXPECT_EQ(Get(fv.first.strSection, fv.first.strKey), fv.second)
            << "[" << fv.first.strSection << "] " << fv.first.strKey << "\n"
            << r.strReport;
}

// Past either end a number is refused by the merge, with the range in words.
TEST_F(Pages, NumbersPastTheirRangeAreRefused)
{
    for (const PageField &f : Fields()) {
        if (f.nKind != PAGE_F_NUMBER)
            continue;
        SCOPED_TRACE("[" + f.strSection + "] " + f.strKey);
        // May be "(missing)" for a field that kModel does not set; a refused value must then leave
        // it missing.
        const std::string strBefore = Get(f.strSection, f.strKey);
        // The bounds are widened before the step, so that going one past the limit of an int
        // cannot overflow. A range of 1 to 65535 is tried with 0 and 65536, and the report must
        // contain "1 to 65535".
        for (long long n : {(long long)f.nMin - 1, (long long)f.nMax + 1}) {
            // The field is merged alone, so exactly one refusal is expected and the report can
            // only be about this value.
            MergeResult r = Merge({{f, std::to_string(n)}});
            EXPECT_EQ(r.nRefused, 1) << n << ": " << r.strReport;
            EXPECT_NE(r.strReport.find(std::to_string(f.nMin) + " to " + std::to_string(f.nMax)), std::string::npos)
                << r.strReport;
            EXPECT_EQ(Get(f.strSection, f.strKey), strBefore);
        }
    }
}

// The tick boxes of an action mask add up, keep the bits the page does not
// show, and refuse a value that is no box; overlay items keep what the
// page does not offer (alpha, font) and are switched off without losing it.
TEST(PageParts, MaskAndOverlayValues)
{
    // The boxes cover bits 1, 2 and 65536. Ticking only 2 over a stored 65537 clears both of its
    // bits and gives 2. Ticking 1 over 262148 (0x40004) leaves those two bits and gives 262149. An
    // empty stored value counts as 0.
    PageField f;
    f.nKind = PAGE_F_MASK;
    f.options = {{"1", "text"}, {"2", "snapshot"}, {"65536", "output 1"}};
    struct {
        std::vector<std::string> ticked;
        const char *pszStored, *pszWant;
    } cases[] = {
        {{}, "0", "0"},           {{"1", "65536"}, "0", "65537"}, {{"2"}, "65537", "2"},
        {{"1"}, "262148", "262149"}, // 0x40004: bits no box shows stay
        {{}, "", "0"},
    };
    for (const auto &c : cases) {
        std::string v;
        ASSERT_EQ(PageMaskValue(f, c.ticked, c.pszStored, &v), 1);
        EXPECT_EQ(v, c.pszWant) << c.pszStored;
    }
    std::string v;
    // 4 is a single bit but not among the options, so the call returns 0.
    EXPECT_EQ(PageMaskValue(f, {"4"}, "0", &v), 0);

    // As the rows show, a value starts with 1 for text or 0 for time, then on or off, the position
    // and two numbers taken over from the stored value. The rest is the text, commas included, as
    // in "a,b". Switching off changes only the second number and ignores the position passed in;
    // with nothing stored it stays empty.
    struct {
        const char *pszKind, *pszPos, *pszText, *pszStored, *pszWant;
    } osd[] = {
        {"time", "1", "ignored", "", "0,1,1,0,0,"},
        {"text", "5", "Gate 2", "0,1,1,128,2,", "1,1,5,128,2,Gate 2"},
        {"off", "0", "", "1,1,5,128,2,Gate 2", "1,0,5,128,2,Gate 2"},
        {"off", "0", "", "", ""},
        {"text", "0", "a,b", "", "1,1,0,0,0,a,b"},
    };
    for (const auto &o : osd) {
        EXPECT_EQ(PageOsdValue(o.pszKind, o.pszPos, o.pszText, o.pszStored), o.pszWant) << o.pszStored;
        std::string k, pos, text;
        // The expected value is also taken apart again and must give the same kind; an empty one
        // reads as "off".
        PageOsdParts(o.pszWant, &k, &pos, &text);
        EXPECT_EQ(k, *o.pszWant ? o.pszKind : "off");
    }
}

} // namespace
