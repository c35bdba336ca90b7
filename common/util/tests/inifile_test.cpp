/*
 * Exercises the INI functions on real files under a temporary device root and, for reads and
 * removals, on the same texts held in memory. A static object creates the root before main runs;
 * the library then maps device paths into it, and Host does the same mapping for the tests' own
 * access. The table tests put a starting text in place, make a library call and compare the result
 * code and the exact bytes. Later tests cover handles, merges and batches, then use child
 * processes and threads to check that concurrent changes are all kept and that a failed write
 * leaves the old file.
 */
#include "ini/inifile.h"
#include "sys/devpath.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The device root must be set before the first mapped call of the process.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char tmpl[] = "/tmp/moru-ini-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        // Parents come before their children in the list, since mkdir creates one level at a time.
        for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/mnt", "/mnt/ramdisk0"})
            mkdir((strRoot + d).c_str(), 0755);
    }
} g_setup;

// A device path: the library gets it as it stands, while direct file access has to go through Host
// first.
const char *const kCfg = "/opt/app/cfg/test.cfg";

std::string Host(const char *pszDev) { return g_setup.strRoot + pszDev; }

// Binary mode keeps CR LF, lone CR and 0xFF bytes exactly as the cases spell them. The stream is
// closed on return, so the text is in the file before the library reads it.
void Put(const char *pszDev, const std::string &strText)
{
    std::ofstream f(Host(pszDev), std::ios::binary | std::ios::trunc);
    f << strText;
}

// Returns the file byte for byte. A file that cannot be opened also gives an empty string, so a
// test that must tell missing from empty uses Exists.
std::string Get(const char *pszDev)
{
    std::ifstream f(Host(pszDev), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const char *pszDev)
{
    struct stat st;
    return stat(Host(pszDev).c_str(), &st) == 0;
}

// Names in the configuration directory that are neither files nor their locks.
std::vector<std::string> Leftovers()
{
    std::vector<std::string> v;
    DIR *d = opendir(Host("/opt/app/cfg").c_str());
    // A name counts when it contains ".tmp" anywhere, so configurations left by other tests, such
    // as link.cfg or dir.cfg, do not disturb the check.
    while (struct dirent *e = readdir(d))
        if (strstr(e->d_name, ".tmp"))
            v.push_back(e->d_name);
    closedir(d);
    return v;
}

class IniTest : public ::testing::Test {
  protected:
    // Each test starts without the shared configuration file, so neither its text nor its mode
    // carries over from the test before.
    void SetUp() override
    {
        DevUnlink(kCfg);
    }
};

// ---- reads ----

struct ReadCase {
    const char *pszName;
    std::string strText;
    const char *pszSection, *pszKey;
    int nSize;
    // 1 when the key is found, even with an empty value; 0 when the default is used.
    // check_profile_key must give the same number.
    int nResult;
    const char *pszValue; // expected buffer ("d" is the default)
};

TEST_F(IniTest, ReadCases)
{
    // Each text pairs a section name with a longer one that begins with it. In kPtz the longer
    // name comes first, so a prefix match would answer "node" for PTZ instead of "dome".
    const std::string kProg = "[PROG_CHN1]\nA=1\n[PROG_CHN10]\nX=5\n";
    const std::string kPtz = "[PTZNODE1]\nName=node\n[PTZ]\nName=dome\n";
    // A size counts the terminator: V=abcdef read with size 4 gives "abc". A repeated section is
    // searched further when its first body lacks the key, but the first match wins when both have
    // it.
    const ReadCase aCases[] = {
        {"exact section, not a prefix", kProg, "PROG_CHN1", "X", 32, 0, "d"},
        {"own key", kProg, "PROG_CHN1", "A", 32, 1, "1"},
        {"longer name", kProg, "PROG_CHN10", "X", 32, 1, "5"},
        {"PTZ does not read PTZNODE1", kPtz, "PTZ", "Name", 32, 1, "dome"},
        {"PTZNODE1 own value", kPtz, "PTZNODE1", "Name", 32, 1, "node"},
        {"blanks around = are part of the key", "[S]\nKey = 5\n", "S", "Key", 32, 0, "d"},
        {"key with its blank", "[S]\nKey = 5\n", "S", "Key ", 32, 1, " 5"},
        {"trailing blanks kept, CR dropped", "[S]\r\nPort=554  \r\n", "S", "Port", 32, 1, "554  "},
        {"empty value", "[S]\r\nPort=\r\n", "S", "Port", 32, 1, ""},
        {"value cut to size-1", "[S]\nV=abcdef\n", "S", "V", 4, 1, "abc"},
        {"size 1 gives empty", "[S]\nV=abcdef\n", "S", "V", 1, 1, ""},
        {"0xFF hides the rest", "[A]\nx=1\n\xff\n[B]\ny=2\n", "B", "y", 32, 0, "d"},
        {"text before 0xFF", "[A]\nx=1\xff\n[B]\ny=2\n", "A", "x", 32, 1, "1"},
        {"comment line", "[S]\n;x=1\n", "S", ";x", 32, 0, "d"},
        {"# is a key", "[S]\n#x=1\n", "S", "#x", 32, 1, "1"},
        {"lines before a header", "x=1\n[S]\ny=2\n", "S", "x", 32, 0, "d"},
        // A CR alone ends no line: it stays in the value, and after a header
        // it makes the line no header.
        {"CR alone ends no value", "[A]\nx=1\ry=2\n", "A", "y", 32, 0, "d"},
        {"CR alone inside the value", "[A]\nx=1\ry=2\n", "A", "x", 32, 1, "1\ry=2"},
        {"CR alone at the end", "[A]\nx=1\r", "A", "x", 32, 1, "1\r"},
        {"CR-only lines are one line", "[A]\rx=1\ry=2\r", "A", "y", 32, 0, "d"},
        {"CR LF ends the value", "[A]\r\nx=1\r\ny=2\r\n", "A", "y", 32, 1, "2"},
        // A header is "[name]" and blanks, nothing else on its line.
        {"header with a second ]", "[USERS]]\nSuperPwd=\n", "USERS", "SuperPwd", 32, 0, "d"},
        {"header with text after", "[USERS] x\nSuperPwd=\n", "USERS", "SuperPwd", 32, 0, "d"},
        {"header with a key on its line", "[USERS]SuperPwd=1\n", "USERS", "SuperPwd", 32, 0, "d"},
        {"header with blanks after", "[USERS] \t\r\nSuperPwd=1\r\n", "USERS", "SuperPwd", 32, 1, "1"},
        {"header ends the body before it", "[A]\nx=1\n[A]]\ny=2\n", "A", "y", 32, 0, "d"},
        {"case sensitive", "[S]\nKey=1\n", "S", "key", 32, 0, "d"},
        {"first occurrence wins", "[S]\nk=1\n[T]\n[S]\nk=2\n", "S", "k", 32, 1, "1"},
        {"later same-name section", "[S]\na=1\n[T]\n[S]\nk=2\n", "S", "k", 32, 1, "2"},
        {"= inside the value", "[S]\nurl=a=b\n", "S", "url", 32, 1, "a=b"},
        {"header without ]", "[S\nk=1\n", "S", "k", 32, 0, "d"},
        {"empty section then next", "[S]\n[T]\nk=1\n", "S", "k", 32, 0, "d"},
    };
    for (const ReadCase &c : aCases) {
        SCOPED_TRACE(c.pszName);
        Put(kCfg, c.strText);
        char szBuf[32];
        // Filled with a visible byte so the loop below can tell cleared bytes from untouched ones.
        memset(szBuf, 'z', sizeof szBuf);
        EXPECT_EQ(read_profile_string(c.pszSection, c.pszKey, szBuf, c.nSize, "d", kCfg), c.nResult);
        EXPECT_STREQ(szBuf, c.pszValue);
        // For a found key, every byte from the terminator up to nSize must be zero: a value "1"
        // with size 32 has bytes 1 to 31 checked. The default path is not held to this.
        for (int i = int(strlen(szBuf)); c.nResult == 1 && i < c.nSize; i++)
            EXPECT_EQ(szBuf[i], '\0') << "rest of the buffer cleared";
        EXPECT_EQ(check_profile_key(c.pszSection, c.pszKey, kCfg), c.nResult);
        // The same text in memory.
        std::string strMem = "inmem:" + c.strText;
        // Only the result code is compared for the in-memory form; the value itself was checked on
        // the file above.
        char szMem[32];
        EXPECT_EQ(read_profile_string(c.pszSection, c.pszKey, szMem, c.nSize, "d", strMem.c_str()), c.nResult);
    }
}

TEST_F(IniTest, ReadIntAndDefaults)
{
    Put(kCfg, "[S]\r\nPort=\r\nN= -42x\r\nBig=99999999999\r\nW=abc\r\n");
    EXPECT_EQ(read_profile_int("S", "Port", 7, kCfg), 0); // present and empty: 0, not the default
    // Leading blanks are skipped and conversion stops at the first character that is no digit, so
    // " -42x" gives -42. By the same rule "abc" gives 0, not the default, because the key is
    // there.
    EXPECT_EQ(read_profile_int("S", "N", 7, kCfg), -42);
    EXPECT_EQ(read_profile_int("S", "W", 7, kCfg), 0);
    // A number too large for int is held at the int maximum instead of wrapping.
    EXPECT_EQ(read_profile_int("S", "Big", 7, kCfg), 2147483647);
    EXPECT_EQ(read_profile_int("S", "Missing", 7, kCfg), 7);
    EXPECT_EQ(read_profile_int("S", "N", 7, "/opt/app/cfg/none.cfg"), 7);
    // A null default leaves the buffer alone.
    char szBuf[8] = "keep";
    EXPECT_EQ(read_profile_string("S", "Missing", szBuf, sizeof szBuf, nullptr, kCfg), 0);
    EXPECT_STREQ(szBuf, "keep");
    // The default obeys the size as well: "default" into 3 bytes leaves "de" and the terminator,
    // and the result is still 0.
    EXPECT_EQ(read_profile_string("S", "Missing", szBuf, 3, "default", kCfg), 0);
    EXPECT_STREQ(szBuf, "de");
}

// ---- writes ----

struct WriteCase {
    const char *pszName;
    // Leaves the file out before the write, in which case strText is not used.
    bool bMissing;
    std::string strText;
    const char *pszSection, *pszKey, *pszValue;
    std::string strExpect;
};

TEST_F(IniTest, WriteCases)
{
    // The expected texts fix the layout rules. A new key goes directly below its header and ends
    // in LF even in a CR LF file, while a replaced value keeps the line end it had. A new section
    // goes to the end after a blank line, except in an empty file, where it starts at the top.
    const WriteCase aCases[] = {
        {"missing file is created", true, "", "S", "K", "V", "[S]\nK=V\n"},
        {"empty file", false, "", "S", "K", "V", "[S]\nK=V\n"},
        {"appended after a CR LF line", false, "x=1\r\n", "S", "K", "V", "x=1\r\n\n[S]\nK=V\n"},
        {"value replaced, CR LF kept", false, "[S]\r\nK=old\r\nZ=1\r\n", "S", "K", "new",
         "[S]\r\nK=new\r\nZ=1\r\n"},
        {"new key first in its section", false, "[S]\r\nZ=1\r\n", "S", "K", "V", "[S]\r\nK=V\nZ=1\r\n"},
        {"PTZ C lands in PTZ", false, "[PTZ]\nA=1\n[PTZNODE1]\nB=2\n", "PTZ", "C", "3",
         "[PTZ]\nC=3\nA=1\n[PTZNODE1]\nB=2\n"},
        {"PTZ Name is not PTZNODE1 Name", false, "[PTZNODE1]\nName=a\n[PTZ]\nName=b\n", "PTZ", "Name",
         "z", "[PTZNODE1]\nName=a\n[PTZ]\nName=z\n"},
        {"header without line end", false, "[S]", "S", "K", "V", "[S]\nK=V\n"},
        {"empty value", false, "[S]\nK=old\n", "S", "K", "", "[S]\nK=\n"},
        {"0xFF and the rest dropped", false, "[S]\nK=1\n\xffjunk", "S", "K", "2", "[S]\nK=2\n"},
        {"new key of a later section", false, "[A]\nx=1\n[B]\ny=2\n", "A", "k", "v",
         "[A]\nk=v\nx=1\n[B]\ny=2\n"},
    };
    for (const WriteCase &c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Removes the previous case's file, so a case with bMissing set really finds none.
        DevUnlink(kCfg);
        if (!c.bMissing)
            Put(kCfg, c.strText);
        EXPECT_EQ(write_profile_string(c.pszSection, c.pszKey, c.pszValue, kCfg), 1);
        EXPECT_EQ(Get(kCfg), c.strExpect);
        char szBuf[32];
        // With a null default a missing key would leave szBuf unset, so the result of 1 is what
        // makes the comparison after it meaningful.
        EXPECT_EQ(read_profile_string(c.pszSection, c.pszKey, szBuf, sizeof szBuf, nullptr, kCfg), 1);
        EXPECT_STREQ(szBuf, c.pszValue);
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(IniTest, WriteIntModesAndDevicePaths)
{
    EXPECT_EQ(write_profile_int("MAIN", "Timezone", -60, kCfg), 1);
    EXPECT_EQ(read_profile_int("MAIN", "Timezone", 0, kCfg), -60);
    struct stat st;
    ASSERT_EQ(stat(Host(kCfg).c_str(), &st), 0); // under DEVICE_ROOT, not the host's /opt
    // A newly created file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file keeps its mode across the rename.
    chmod(Host(kCfg).c_str(), 0640);
    EXPECT_EQ(write_profile_int("MAIN", "Timezone", 1, kCfg), 1);
    ASSERT_EQ(stat(Host(kCfg).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A symbolic link stays a link; its target is replaced.
    const char *pszLink = "/opt/app/cfg/link.cfg";
    DevUnlink(pszLink);
    // The link target is given as a host path, because the kernel resolves it and knows nothing of
    // DEVICE_ROOT.
    ASSERT_EQ(symlink(Host(kCfg).c_str(), Host(pszLink).c_str()), 0);
    EXPECT_EQ(write_profile_string("MAIN", "Brand", "x", pszLink), 1);
    // lstat looks at the link itself; stat would follow it and could not show whether the link had
    // been replaced by a plain file.
    ASSERT_EQ(lstat(Host(pszLink).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Timezone was last written as 1 under kCfg, so reading it through the link shows that the
    // write kept the target's other keys. The next check finds the new Brand under the real name.
    EXPECT_EQ(read_profile_int("MAIN", "Timezone", 0, pszLink), 1);
    EXPECT_EQ(check_profile_key("MAIN", "Brand", kCfg), 1);
    // A missing directory: nothing to write into.
    EXPECT_EQ(write_profile_string("S", "K", "V", "/opt/app/nodir/x.cfg"), 0);
}

TEST_F(IniTest, InjectionRefusedFileUnchanged)
{
    const std::string kText = "[S]\r\nK=1\r\n";
    // Each entry would change the structure of the file if stored as given. A line break adds a
    // line, "=" shortens the key, a leading "[" or ";" turns the entry into a header or comment,
    // and 0xFF hides what follows. The literal "a\xff" "b" is split because a hex escape would
    // otherwise take the b as another digit.
    struct {
        const char *pszSection, *pszKey, *pszValue;
    } const aBad[] = {
        {"S", "K", "1\nEvil=1"}, {"S", "K", "1\r"},  {"S\n[USERS]", "K", "1"}, {"S", "K\r\nX", "1"},
        {"S", "a=b", "1"},       {"S", "[USERS", "1"}, {"S", ";K", "1"},       {"S]", "K", "1"},
        {"S", " K", "1"},        {"S", "K", "a\xff" "b"},
    };
    Put(kCfg, kText);
    for (const auto &b : aBad) {
        SCOPED_TRACE(std::string(b.pszSection) + "/" + b.pszKey + "/" + b.pszValue);
        EXPECT_EQ(write_profile_string(b.pszSection, b.pszKey, b.pszValue, kCfg), 0);
        EXPECT_EQ(Get(kCfg), kText);
    }
    // A text argument is no file name.
    EXPECT_EQ(write_profile_string("S", "K", "1", "inmem:[S]\nK=1\n"), 0);
}

TEST_F(IniTest, UnreadableFileIsLeftAlone)
{
    // A directory in place of the file: it exists and cannot be read (also as root).
    const char *pszDir = "/opt/app/cfg/dir.cfg";
    DevMkdir(pszDir, 0700);
    // A missing file would be created here, but one that exists and cannot be read must not be
    // taken for empty and replaced.
    EXPECT_EQ(write_profile_string("S", "K", "V", pszDir), 0);
    struct stat st;
    ASSERT_EQ(DevStat(pszDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char szBuf[8];
    EXPECT_EQ(read_profile_string("S", "K", szBuf, sizeof szBuf, "d", pszDir), 0);
    EXPECT_STREQ(szBuf, "d");
}

// ---- removals ----

struct RemoveCase {
    const char *pszName;
    std::string strText;
    const char *pszSection;
    const char *pszKey; // null: remove the section
    // 1 when something was removed, 0 when the name was not found and the text must stay as it
    // was.
    int nResult;
    std::string strExpect;
};

TEST_F(IniTest, RemoveCases)
{
    // Removal accepts blanks before "=", so Key removes "Key = 5" although a read of Key does not
    // find that line. Removing a section takes its comments and blank lines up to the next header,
    // and does so for each section of that name.
    const RemoveCase aCases[] = {
        {"Key = 5 removed by Key", "[S]\nKey = 5\nB=1\n", "S", "Key", 1, "[S]\nB=1\n"},
        {"last line without line end", "[A]\nx=1\nk=2", "A", "k", 1, "[A]\nx=1\n"},
        {"CR LF line", "[A]\r\nk=1\r\nx=2\r\n", "A", "k", 1, "[A]\r\nx=2\r\n"},
        {"CR alone in the line", "[A]\nk=1\rx=2\ny=3\n", "A", "k", 1, "[A]\ny=3\n"},
        {"CR alone is no second line", "[A]\nk=1\rx=2\n", "A", "x", 0, "[A]\nk=1\rx=2\n"},
        {"LF line", "[A]\nk=1\nx=2\n", "A", "k", 1, "[A]\nx=2\n"},
        {"not a longer key", "[A]\nkk=1\n", "A", "k", 0, "[A]\nkk=1\n"},
        {"exact section", "[P1]\nk=1\n[P10]\nk=2\n", "P10", "k", 1, "[P1]\nk=1\n[P10]\n"},
        {"name inside a value first", "[A]\nv=[B]\n[B]\nk=1\n", "B", "k", 1, "[A]\nv=[B]\n[B]\n"},
        {"missing key", "[A]\nx=1\n", "A", "k", 0, "[A]\nx=1\n"},
        {"last section cut at its header", "[A]\nx=1\n[B]\ny=2\n", "B", nullptr, 1, "[A]\nx=1\n"},
        {"first section with comments", "[A]\n;c\n\nx=1\n[B]\ny=2\n", "A", nullptr, 1, "[B]\ny=2\n"},
        {"exact section removed", "[P1]\na=1\n[P10]\nb=2\n", "P1", nullptr, 1, "[P10]\nb=2\n"},
        {"every header of the name", "[A]\nx=1\n[B]\n[A]\ny=2\n", "A", nullptr, 1, "[B]\n"},
        {"missing section", "[A]\nx=1\n", "B", nullptr, 0, "[A]\nx=1\n"},
    };
    for (const RemoveCase &c : aCases) {
        SCOPED_TRACE(c.pszName);
        Put(kCfg, c.strText);
        int r = c.pszKey ? remove_profile_key(c.pszSection, c.pszKey, kCfg)
                         : remove_profile_section(c.pszSection, kCfg);
        EXPECT_EQ(r, c.nResult);
        EXPECT_EQ(Get(kCfg), c.strExpect);
        // In memory: the caller's string is shortened after the prefix.
        std::string strMem = "inmem:" + c.strText;
        // Removal edits the text in place, so it gets a writable copy with its own terminator
        // instead of the string's constant buffer.
        std::vector<char> buf(strMem.begin(), strMem.end());
        buf.push_back('\0');
        r = c.pszKey ? remove_profile_key(c.pszSection, c.pszKey, buf.data())
                     : remove_profile_section(c.pszSection, buf.data());
        EXPECT_EQ(r, c.nResult);
        // Building the string from the pointer stops at the new terminator, so leftover bytes
        // behind the shortened text do not count.
        EXPECT_EQ(std::string(buf.data()), "inmem:" + c.strExpect);
    }
    // Unlike a write, a removal does not create a missing file.
    EXPECT_EQ(remove_profile_key("A", "k", "/opt/app/cfg/none.cfg"), 0);
    EXPECT_FALSE(Exists("/opt/app/cfg/none.cfg"));
}

// ---- handles ----

TEST_F(IniTest, Handle)
{
    Put(kCfg, "[PTZNODE1]\nName=a\n[PTZ]\nName=b\nN=12\n[END]");
    ProfileHandle *h = ProfileInit(kCfg);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->szFileName, kCfg);
    // The length counts every byte of the text: 18 for the first section, 18 for [PTZ] with its
    // two keys and 5 for "[END]" without a line end.
    EXPECT_EQ(h->nLength, 41);
    char szBuf[16];
    EXPECT_EQ(ProfileGetStr("PTZ", "Name", szBuf, sizeof szBuf, "d", h), 1);
    EXPECT_STREQ(szBuf, "b");
    EXPECT_EQ(ProfileGetStr("PTZ", "X", szBuf, sizeof szBuf, "d", h), 0);
    EXPECT_STREQ(szBuf, "d");
    int n = 0;
    EXPECT_EQ(ProfileGetVal("PTZ", "N", &n, 5, h), 1);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(ProfileGetVal("PTZ", "X", &n, 5, h), 0);
    EXPECT_EQ(n, 5);
    // N exists in PTZ alone, so asking the earlier section must give the default 9 and not run on
    // into the next body.
    EXPECT_EQ(ProfileGetInt("PTZNODE1", "N", 9, h), 9);
    EXPECT_EQ(ProfileIsSectionExisted("PTZ", h), 1);
    EXPECT_EQ(ProfileIsSectionExisted("PTZN", h), 0);
    EXPECT_EQ(ProfileIsSectionExisted("END", h), 1); // a header at the end of the text is a section
    ProfileUninit(h);
    ProfileUninit(nullptr);

    Put(kCfg, "");
    // An empty file yields no handle, the same result as a missing one, so callers have to test
    // for null in both cases.
    EXPECT_EQ(ProfileInit(kCfg), nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ProfileInit("/opt/app/cfg/none.cfg"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fopen(/opt/app/cfg/none.cfg) failed!\n");
}

TEST_F(IniTest, ContractViolationsAbortWithTheCondition)
{
    char szBuf[8];
    // Each call runs in a child process whose error output must match the pattern. The patterns
    // are regular expressions, hence the escaped parentheses, and the uneven spacing in the last
    // one is part of the match.
    EXPECT_DEATH(read_profile_string("", "k", szBuf, 8, nullptr, kCfg),
                 "section != \\(\\(void \\*\\)0\\) && strlen\\(section\\)");
    EXPECT_DEATH(read_profile_string("s", "k", szBuf, 0, nullptr, kCfg), "size > 0");
    EXPECT_DEATH(write_profile_string("s", nullptr, "v", kCfg), "key != \\(\\(void \\*\\)0\\) && strlen\\(key\\)");
    EXPECT_DEATH(ProfileGetStr("s", "k", szBuf, 8, nullptr, nullptr), "pHandle !=\\(\\(void \\*\\)0\\) &&strlen\\(key\\)");
}

// ---- sizes ----

std::string BigConfig(size_t nAtLeast)
{
    std::string t = "[MAIN]\r\nName=dev\r\n";
    // Adds whole sections until the size is reached, so the text can run past nAtLeast by up to
    // one section. The letter repeats every 26 sections, which lets a reader compute the value for
    // a given number.
    for (int i = 0; t.size() < nAtLeast; i++)
        t += "[PTZ" + std::to_string(i) + "]\r\nPreset1=" + std::string(60, 'a' + i % 26) + "\r\n";
    return t;
}

TEST_F(IniTest, LargeTexts)
{
    // Exactly the classic limit, read whole: the last key is at the very end.
    std::string t = "[S]\nk=";
    // The 6 characters already in t and the closing LF are subtracted, so t ends exactly on the
    // limit. [T] is then added behind it and is found only if reading goes on past that point.
    t += std::string(INI_BASE_TEXT_MORU - t.size() - 1, 'x') + "\n";
    ASSERT_EQ(t.size(), size_t(INI_BASE_TEXT_MORU));
    Put(kCfg, t + "[T]\nz=1\n");
    EXPECT_EQ(read_profile_int("T", "z", 0, kCfg), 1);

    // 40 KB: read, changed at both ends, nothing lost.
    std::string big = BigConfig(40000);
    Put(kCfg, big);
    EXPECT_EQ(write_profile_string("MAIN", "Name", "cam", kCfg), 1);
    EXPECT_EQ(write_profile_string("ZZZ", "Last", "1", kCfg), 1);
    std::string strAfter = Get(kCfg);
    // "dev" and "cam" have the same length, so the growth is the appended section alone: a blank
    // line (1), "[ZZZ]" with LF (6) and "Last=1" with LF (7).
    EXPECT_EQ(strAfter.size(), big.size() + 14);
    char szBuf[128];
    EXPECT_EQ(read_profile_string("MAIN", "Name", szBuf, sizeof szBuf, nullptr, kCfg), 1);
    EXPECT_STREQ(szBuf, "cam");
    EXPECT_EQ(read_profile_int("ZZZ", "Last", 0, kCfg), 1);
    // PTZ500 is the last but one generated section, close to the end of the 40,068 bytes. Its
    // letter is 'a' + 6, since 500 % 26 is 6.
    EXPECT_EQ(read_profile_string("PTZ500", "Preset1", szBuf, sizeof szBuf, nullptr, kCfg), 1);
    EXPECT_EQ(std::string(szBuf), std::string(60, 'a' + 500 % 26));
    EXPECT_EQ(remove_profile_section("PTZ3", kCfg), 1);
    EXPECT_EQ(check_profile_key("PTZ4", "Preset1", kCfg), 1);

    // Above the cap: reads give the default, changes are refused, the file stays.
    std::string huge = BigConfig(INI_MAX_TEXT + 10);
    Put(kCfg, huge);
    // Name stands at the very start, yet a text above the cap is refused as a whole. The 3 proves
    // it is the default, because "dev" converted to a number would give 0.
    EXPECT_EQ(read_profile_int("MAIN", "Name", 3, kCfg), 3);
    EXPECT_EQ(write_profile_string("MAIN", "Name", "x", kCfg), 0);
    EXPECT_EQ(remove_profile_section("PTZ1", kCfg), 0);
    EXPECT_EQ(Get(kCfg), huge);
    EXPECT_EQ(ProfileInit(kCfg), nullptr);
}

// ---- merges ----

TEST_F(IniTest, Merges)
{
    const char *pszSrc = "/mnt/ramdisk0/tmp1-2.cfg";
    Put(kCfg, "[A]\r\nx=1\r\n");
    Put(pszSrc, "[A]\r\ny=2\r\nx=9\r\n[B]\r\nSuperPwd=s3cret\r\n[C]\nlf=1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MergeIniFile(kCfg, pszSrc), 1);
    std::string strOut = ::testing::internal::GetCapturedStdout();
    // The printed copy shows the password masked and uses CR LF throughout, with a blank line
    // after each section. The file compared next holds the real value and keeps its own line ends.
    EXPECT_EQ(strOut, "[A]\r\ny=2\r\nx=9\r\n\r\n[B]\r\nSuperPwd=***\r\n\r\n[C]\r\nlf=1\r\n\r\n");
    // y is new and goes below the header with LF; x is replaced and keeps its CR LF. [B] and [C]
    // did not exist and are appended, each after a blank line.
    EXPECT_EQ(Get(kCfg), "[A]\r\ny=2\nx=9\r\n\n[B]\nSuperPwd=s3cret\n\n[C]\nlf=1\n");
    EXPECT_EQ(MergeIniFile(kCfg, "/mnt/ramdisk0/none.cfg"), 0);

    // Update2IniFile takes CR LF lines only; a line without "=" ends the walk;
    // a last line without line end is not applied.
    Put(kCfg, "");
    ::testing::internal::CaptureStdout();
    // The result is 1 although nothing was applied, so it does not tell a caller that the file
    // changed.
    EXPECT_EQ(Update2IniFile(kCfg, "[A]\nx=1\ny=2\n"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "A\r\n\r\n");
    EXPECT_EQ(Get(kCfg), "");
    ::testing::internal::CaptureStdout();
    // The walk stops at "noequals", so neither y nor the whole of [B] reaches the file.
    EXPECT_EQ(Update2IniFile(kCfg, "[A]\r\nx=1\r\nnoequals\r\ny=2\r\n[B]\r\nz=1\r\n"), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Get(kCfg), "[A]\nx=1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Update2IniFile(kCfg, "[A]\r\nx=2\r\ny=3"), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Get(kCfg), "[A]\nx=2\n");
    // Injected entries in a changes text are passed over.
    ::testing::internal::CaptureStdout();
    // The comment key and the value with a CR inside are refused one by one and the walk goes on:
    // w=4 is stored above x, which keeps its 2.
    EXPECT_EQ(Update2IniFile(kCfg, "[A]\r\n;c=1\r\nx=3\rEvil=1\r\nw=4\r\n"), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Get(kCfg), "[A]\nw=4\nx=2\n");
}

TEST_F(IniTest, BatchReplaysOnTheCurrentFile)
{
    Put(kCfg, "[USERS]\r\nUserName0=a\r\nUserPwd0=p\r\n[OLD]\r\nk=1\r\n");
    IniBatch *b = IniBatchOpen(&g_IniMoru, kCfg);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(IniBatchSet(b, "USERS", "NumUsers", "2"), 1);
    EXPECT_EQ(IniBatchSetInt(b, "USERS", "UserLevel1", 4), 1);
    // A refused value and the removal of a missing key return 0 and are not recorded, which is why
    // four changes are pending below and not six.
    EXPECT_EQ(IniBatchSet(b, "USERS", "UserName1", "x\ny"), 0);
    EXPECT_EQ(IniBatchRemoveKey(b, "USERS", "UserPwd0"), 1);
    EXPECT_EQ(IniBatchRemoveKey(b, "USERS", "Nope"), 0);
    EXPECT_EQ(IniBatchRemoveSection(b, "OLD"), 1);
    char szBuf[8];
    // Reads through the batch see its own changes before the commit, while the file does not have
    // them yet.
    EXPECT_EQ(IniBatchGet(b, "USERS", "NumUsers", szBuf, sizeof szBuf, nullptr), 1);
    EXPECT_STREQ(szBuf, "2");
    EXPECT_EQ(IniBatchPending(b), 4);
    // Nothing stored yet; another writer changes the file meanwhile.
    EXPECT_EQ(check_profile_key("USERS", "NumUsers", kCfg), 0);
    EXPECT_EQ(write_profile_string("MAIN", "Brand", "other", kCfg), 1);
    EXPECT_EQ(IniBatchCommit(b), 1);
    EXPECT_EQ(IniBatchPending(b), 0);
    // The changes are replayed in order: NumUsers goes below the header, then UserLevel1 above it.
    // The other writer had added [MAIN] after [OLD] with a blank line between them, and that line
    // goes away with [OLD]. Brand survives because the commit starts from the file as it is now,
    // not as it was opened.
    EXPECT_EQ(Get(kCfg), "[USERS]\r\nUserLevel1=4\nNumUsers=2\nUserName0=a\r\n[MAIN]\nBrand=other\n");
    IniBatchRelease(b);
    IniBatchRelease(nullptr);
}

// ---- processes ----

TEST_F(IniTest, ParallelWritersKeepEveryKey)
{
    Put(kCfg, "[MAIN]\nName=dev\n");
    const int kWriters = 50;
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string strKey = "K" + std::to_string(i);
            // Odd and even numbers go to two sections, both missing at the start, so the writers
            // also compete to create them.
            int ok = write_profile_int(i % 2 ? "ODD" : "EVEN", strKey.c_str(), i, kCfg);
            // Readers never see a half-written file.
            ok = ok && read_profile_int("MAIN", "Name", -1, kCfg) == 0;
            // _exit ends the child at once, without running the test program's own exit handlers a
            // second time.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int i = 0; i < kWriters; i++) {
        std::string strKey = "K" + std::to_string(i);
        // A writer that stored its change over an older copy of the file would erase another's
        // key, which would then read as -1 here.
        EXPECT_EQ(read_profile_int(i % 2 ? "ODD" : "EVEN", strKey.c_str(), -1, kCfg), i) << strKey;
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(IniTest, ThreadsOfOneProcessAreSerialisedToo)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            // Thread t writes K(10t) to K(10t+9) with the values 0 to 9: thread 3 stores K34=4.
            // That is why the check below expects k % 10.
            for (int i = 0; i < 10; i++)
                write_profile_int("T", ("K" + std::to_string(t * 10 + i)).c_str(), i, kCfg);
        });
    for (auto &th : threads)
        th.join();
    // Opened after all threads have joined, so one handle holds the final text for all 80 lookups.
    ProfileHandle *h = ProfileInit(kCfg);
    ASSERT_NE(h, nullptr);
    for (int k = 0; k < 80; k++)
        EXPECT_EQ(ProfileGetInt("T", ("K" + std::to_string(k)).c_str(), -1, h), k % 10);
    ProfileUninit(h);
}

TEST_F(IniTest, WriteFailingHalfWayKeepsTheOldFile)
{
    std::string strOld = BigConfig(20000);
    Put(kCfg, strOld);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The store runs out of file size part way through the temporary file.
        signal(SIGXFSZ, SIG_IGN);
        // The text is over 20,000 bytes, so 8192 cuts the store off part way. The limit is set in
        // the child and does not touch the parent.
        struct rlimit rl = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &rl);
        int r = write_profile_string("MAIN", "Name", "changed", kCfg);
        _exit(r == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the write must report failure";
    // The old bytes must be complete, and the next check wants the partly written temporary file
    // gone as well.
    EXPECT_EQ(Get(kCfg), strOld);
    EXPECT_TRUE(Leftovers().empty());
}

} // namespace
