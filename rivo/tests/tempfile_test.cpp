/*
 * Checks that temporary files are created under the device root with unused names, and that bad
 * arguments are refused. The root is a new directory named in DEVICE_ROOT, set while the globals
 * are initialised and removed after the last test. The calls return device paths without the root,
 * and HostPath puts it in front to reach the real file. The tests share this directory and depend
 * on their order: the first needs the ramdisk directory absent, the second creates it, and the
 * third puts a file there.
 */
#include "base/tempfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

// The device root must be in place before the first device-path call.
std::string MakeRoot()
{
    // Must be an array and not a pointer to a literal, because mkdtemp writes the final name into
    // it. The return makes a std::string copy before the array goes away.
    char szTemplate[] = "/tmp/rivo_tempfile_XXXXXX";
    const char *p = mkdtemp(szTemplate);
    if (!p)
        abort();
    setenv("DEVICE_ROOT", p, 1);
    mkdir((std::string(p) + "/tmp").c_str(), 0700);
    return p;
}
const std::string g_strRoot = MakeRoot();

class RootCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        // FTW_DEPTH visits the contents before their directory, since remove fails on a directory
        // that isn't empty. FTW_PHYS keeps the walk from following symbolic links out of the root.
        nftw(g_strRoot.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};
// The variable exists to run the registration before main. The test framework owns the object and
// deletes it.
const auto *g_pEnv = ::testing::AddGlobalTestEnvironment(new RootCleanup);

bool Matches(const char *pszText, const char *pszPattern)
{
    regex_t re;
    EXPECT_EQ(regcomp(&re, pszPattern, REG_EXTENDED | REG_NOSUB), 0);
    bool b = regexec(&re, pszText, 0, nullptr, 0) == 0;
    regfree(&re);
    return b;
}

std::string HostPath(const char *pszDevice) { return g_strRoot + pszDevice; }

std::string Read(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    // A text of its own, so that a missing file is not taken for an empty one.
    if (!f)
        return "(missing)";
    char buf[64] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n);
}

unsigned int FixedTick() { return 1234; }
// Set to 0 before Sequence is used, so that its answers start with the three fives.
int g_nCall;
unsigned int Sequence()
{
    static const unsigned int a[] = {5, 5, 5, 6};
    return a[g_nCall++ % 4];
}
unsigned int Always5() { return 5; }

} // namespace

// Runs first (alphabetically and by definition order): /mnt/ramdisk0 is absent.
TEST(TempFile, NamesUnderTmpWithoutRamdisk)
{
    char name[128];
    ASSERT_EQ(MakeTempFileName(name, sizeof name, ".cfg"), 1);
    EXPECT_TRUE(Matches(name, "^/tmp/tmp[0-9]+-[0-9]+\\.cfg$")) << name;
    struct stat st;
    ASSERT_EQ(stat(HostPath(name).c_str(), &st), 0) << "created under the device root";
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TempFile, NamesUnderRamdisk)
{
    mkdir(HostPath("/mnt").c_str(), 0700);
    mkdir(HostPath("/mnt/ramdisk0").c_str(), 0700);
    char name[128];
    ASSERT_EQ(MakeTempFileName(name, sizeof name, nullptr), 1);
    EXPECT_TRUE(Matches(name, "^/mnt/ramdisk0/tmp[0-9]+-[0-9]+$")) << name;

    // The 500 files are left in place, so a repeated name would also meet an existing file.
    std::set<std::string> names;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(MakeTempFileName(name, sizeof name, ".cfg"), 1);
        EXPECT_TRUE(names.insert(name).second) << "repeated " << name;
        EXPECT_EQ(access(HostPath(name).c_str(), F_OK), 0);
    }

    int fd = MakeTempFileOpen(name, sizeof name, ".cfg");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "[MAIN]\n", 7), 7);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(Read(HostPath(name)), "[MAIN]\n");
}

TEST(TempFile, NeverOverwritesAnExistingFile)
{
    FILE *f = fopen(HostPath("/mnt/ramdisk0/tmp1234-5.cfg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep", f);
    fclose(f);

    g_nCall = 0;
    MakeTempFileSetSources(FixedTick, Sequence);
    char name[128];
    // The sources give tmp1234-5 three times, which is taken, and then tmp1234-6. The call has to
    // try again until it finds the free name.
    ASSERT_EQ(MakeTempFileName(name, sizeof name, ".cfg"), 1);
    EXPECT_STREQ(name, "/mnt/ramdisk0/tmp1234-6.cfg");
    EXPECT_EQ(Read(HostPath("/mnt/ramdisk0/tmp1234-5.cfg")), "keep");

    // Every name taken: a failure, not an overwrite.
    MakeTempFileSetSources(FixedTick, Always5);
    // With 5 as the constant answer no free name can come up, so the tries must end at some point
    // with 0 and an empty name.
    EXPECT_EQ(MakeTempFileName(name, sizeof name, ".cfg"), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(Read(HostPath("/mnt/ramdisk0/tmp1234-5.cfg")), "keep");
    // Takes the fixed sources out again; with them the next test could get no other name than the
    // one taken here.
    MakeTempFileSetSources(nullptr, nullptr);
}

TEST(TempFile, LeavesRandAloneAndRefusesBadArguments)
{
    srand(77);
    int a = rand();
    // The same seed gives the same first number, so the rand below equals a only if nobody drew or
    // reseeded in between.
    srand(77);
    char name[128];
    ASSERT_EQ(MakeTempFileName(name, sizeof name, ".cfg"), 1);
    EXPECT_EQ(rand(), a) << "the process-wide generator was reseeded";

    EXPECT_EQ(MakeTempFileName(name, sizeof name, "/../../etc/x"), 0);
    char tiny[12];
    // Even the short "/tmp/tmp1-1.cfg" has 15 characters, so no name fits into 12 bytes.
    EXPECT_EQ(MakeTempFileName(tiny, sizeof tiny, ".cfg"), 0);
    EXPECT_EQ(MakeTempFileName(nullptr, 0, ".cfg"), 0);
}
