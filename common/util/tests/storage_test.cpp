// Recording storage: names, free space, oldest recordings, retention and the
// leftovers of a power loss, on a device root of the test's own.
#include "recording/storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <vector>

#include "rvf_test_kit.h"

using namespace rvftest;

namespace {

// The clock and space settings are globals shared by the tests, so SetUp gives each test the same
// start: a fixed wall time, which yields the 20240307 and 143005 seen in expected names, and real
// free space. TearDown takes the seams out again.
class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        SteerSeams();
        g_tWall = Utc(2024, 3, 7, 14, 30, 5);
        g_spaceMode = SPACE_REAL;
    }
    void TearDown() override { StorageSetSeams(nullptr); }
};

// A finished recording of nKeys one-second groups, written through the writer.
void Record(const std::string &strPath, int nKeys, int nPerKey = 25, size_t nSlice = 1000)
{
    RVFWriter *pW = RVFWriterCreate(strPath.c_str(), RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    uint32_t uMs = 0;
    // With 25 frames of 40 ms a group lasts 1000 ms. uMs runs on across groups, so times keep
    // rising: video at 0, audio at 5, video at 40, audio at 45. The first frame of each group is
    // passed to PutFrame with true.
    for (int k = 0; k < nKeys; k++)
        for (int i = 0; i < nPerKey; i++, uMs += 40) {
            ASSERT_EQ(1, PutFrame(pW, i == 0, uMs, nSlice));
            std::vector<unsigned char> a(32, 0x3C);
            ASSERT_EQ(1, RVFWriterWriteSample(pW, a.data(), 32, uMs + 5, RVF_TYPE_AUDIO));
        }
    RVFWriterClose(pW);
}

TEST_F(Storage, FileNamesAreDatedAndNeverTaken)
{
    char sz[STORAGE_PATH_MAX];
    // The event picks the first letter of the name (A, S or M), and the date folder is created on
    // the way. The root may end in a slash without doubling it in the result.
    ASSERT_EQ(1, GetFileName(sz, "/mnt/sd", "ch1-s1", RVF_EVENT_ALARM));
    EXPECT_STREQ("/mnt/sd/ch1-s1/20240307/A143005.rvf", sz);
    EXPECT_TRUE(IsDirExisted("/mnt/sd/ch1-s1/20240307"));
    ASSERT_EQ(1, GetFileName(sz, "/mnt/sd/", "ch1-s1", RVF_EVENT_SCHEDULE));
    EXPECT_STREQ("/mnt/sd/ch1-s1/20240307/S143005.rvf", sz);
    ASSERT_EQ(1, GetFileName(sz, "/mnt/sd", "ch1-s1", RVF_EVENT_MANUAL));
    EXPECT_STREQ("/mnt/sd/ch1-s1/20240307/M143005.rvf", sz);
    for (int nEvent : {0, 4})
        EXPECT_EQ(0, GetFileName(sz, "/mnt/none", "ch1-s1", nEvent)) << nEvent;
    // A refused event number must fail before any folder is made.
    EXPECT_FALSE(Exists("/mnt/none"));
    // Each of these is no plain folder name: empty, the folder itself, its parent, or a path of
    // two parts.
    for (const char *pszName : {"", "..", "a/b", "."})
        EXPECT_EQ(0, GetFileName(sz, "/mnt/sd", pszName, RVF_EVENT_ALARM)) << pszName;

    // Taken names are passed over, never deleted.
    PutFile("/mnt/sd/ch1-s1/20240307/A143005.rvf", 10);
    // A name counts as taken if its temporary form exists. A143005.rvf is taken outright and _1 by
    // its .tm! file, so the next free name is _2.
    PutFile("/mnt/sd/ch1-s1/20240307/A143005_1.rvf.tm!", 10);
    ASSERT_EQ(1, GetFileName(sz, "/mnt/sd", "ch1-s1", RVF_EVENT_ALARM));
    EXPECT_STREQ("/mnt/sd/ch1-s1/20240307/A143005_2.rvf", sz);
    EXPECT_TRUE(Exists("/mnt/sd/ch1-s1/20240307/A143005.rvf"));
}

TEST_F(Storage, TwoRecordingsInOneSecondKeepBoth)
{
    RVFWriter *apW[2];
    // Both writers are open at once within the same fixed second, so the second one has to notice
    // a name whose recording is not finished yet.
    for (RVFWriter *&pW : apW) {
        pW = RVFWriterCreateEx("/mnt/two", "ch2-s1", RVF_EVENT_ALARM, nullptr);
        ASSERT_NE(nullptr, pW);
        ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
        ASSERT_EQ(1, RVFWriterStart(pW));
        ASSERT_EQ(1, PutFrame(pW, true, 0));
    }
    EXPECT_STRNE(RVFWriterGetFileName(apW[0]), RVFWriterGetFileName(apW[1]));
    for (RVFWriter *pW : apW)
        RVFWriterClose(pW);
    std::vector<std::string> files = FilesBelow("/mnt/two");
    ASSERT_EQ(2u, files.size());
    // The files are expected in byte order, where '.' comes before '_'.
    EXPECT_EQ("/mnt/two/ch2-s1/20240307/A143005.rvf", files[0]);
    EXPECT_EQ("/mnt/two/ch2-s1/20240307/A143005_1.rvf", files[1]);
    for (const std::string &f : files)
        EXPECT_TRUE(ReadRvf(f).bClean) << f;
}

TEST_F(Storage, FreeSpaceIsAvailableBlocksTimesFragmentSize)
{
    // Free space is f_bavail times the fragment size, in MiB. 4096 blocks of 512 bytes are 2 MiB,
    // enough for 1 but not for 3. The limit is inclusive: 7680 blocks of 4096 bytes are exactly 30
    // MiB and pass, 7679 do not. The terabyte rows catch 32-bit arithmetic: 4 TiB and 16 MiB would
    // shrink to 16 MiB and miss the reserve of 30. A volume with no blocks counts as unmeasurable,
    // -1.
    struct {
        const char *pszName;
        unsigned long nBsize, nFrsize;
        uint64_t nBlocks, nAvail;
        unsigned nReserveMiB;
        int nWant;
    } const kCases[] = {
        {"512-byte blocks, 2 MiB", 512, 512, 1u << 20, 4096, 1, 1},
        {"512-byte blocks, short", 512, 512, 1u << 20, 4096, 3, 0},
        {"5 TiB", 4096, 4096, 5ull << 28, 5ull << 28, 30, 1},
        {"4 TiB and 16 MiB", 4096, 4096, 5ull << 28, (1ull << 30) + 4096, 30, 1},
        {"fragment size 0: block size", 4096, 0, 100, 8192, 32, 1},
        {"exactly the reserve", 4096, 4096, 100000, 7680, 30, 1},
        {"one block short", 4096, 4096, 100000, 7679, 30, 0},
        {"no blocks", 4096, 4096, 0, 0, 1, -1},
    };
    g_spaceMode = SPACE_FIXED;
    for (const auto &c : kCases) {
        memset(&g_fixedSpace, 0, sizeof g_fixedSpace);
        g_fixedSpace.f_bsize = c.nBsize;
        g_fixedSpace.f_frsize = c.nFrsize;
        g_fixedSpace.f_blocks = c.nBlocks;
        g_fixedSpace.f_bavail = c.nAvail;
        EXPECT_EQ(c.nWant, IsEnoughFreeDiskSpace("/mnt/sd", c.nReserveMiB)) << c.pszName;
    }
    EXPECT_EQ(-1, IsEnoughFreeDiskSpace(nullptr, 1));
    EXPECT_EQ(-1, IsEnoughFreeDiskSpace("", 1));
    g_spaceMode = SPACE_FAIL;
    EXPECT_EQ(-1, IsEnoughFreeDiskSpace("/mnt/sd", 1));
    // Storage that cannot be measured does not stop recording.
    EXPECT_EQ(1, CheckPathReserveSpace("/mnt/sd", "ch1-s1", 1, 30, 0));
    // A null root is refused, unlike storage whose size merely cannot be read.
    EXPECT_EQ(0, CheckPathReserveSpace(nullptr, "ch1-s1", 1, 30, 1));
}

TEST_F(Storage, ReserveFreesOldestDateFoldersPassingLiveAndPictureFolders)
{
    const std::string strProg = "/res/ch1-s1";
    // 20240301: a recording still being written; 20240302: pictures only;
    // 20240303 and 20240304: recordings of 1 MiB.
    RVFWriter *pLive = RVFWriterCreate((strProg + "/20240301/M000000.rvf").c_str(), RVF_EVENT_MANUAL, nullptr);
    // The writer stays open until the end of the test; that is what makes 20240301 a live folder.
    ASSERT_NE(nullptr, pLive);
    PutFile(strProg + "/20240301/S000000.rvf", 1 << 20, Utc(2024, 3, 1, 0, 0, 0));
    PutFile(strProg + "/20240302/pic.jpg", 1 << 20, Utc(2024, 3, 2, 0, 0, 0));
    for (int d : {3, 4})
        for (int i = 0; i < 2; i++)
            PutFile(strProg + "/2024030" + std::to_string(d) + "/S00000" + std::to_string(i) + ".rvf", 1 << 20,
                    Utc(2024, 3, d, 0, 0, i));
    g_spaceMode = SPACE_CAPACITY;
    g_strCapacityDir = "/res";
    g_uCapacity = 7u << 20;  // 6 MiB used, 1 MiB free
    // Run first, while everything is still in place, to show that a shortage without permission to
    // delete gives 0.
    EXPECT_EQ(0, CheckPathReserveSpace("/res", "ch1-s1", 1, 3, 0));  // deleting not allowed
    // The live folder is passed over, and the picture folder is renamed to .bad so that it no
    // longer counts as a date. Deleting the two recordings of 20240303 raises free space from 1 to
    // 3 MiB, which meets the reserve, so 20240304 survives.
    ASSERT_EQ(1, CheckPathReserveSpace("/res", "ch1-s1", 1, 3, 1));
    std::vector<std::string> files = FilesBelow("/res");
    std::vector<std::string> want = {strProg + "/20240301/M000000.rvf.tm!", strProg + "/20240301/S000000.rvf",
                                     strProg + "/20240302.bad/pic.jpg", strProg + "/20240304/S000000.rvf",
                                     strProg + "/20240304/S000001.rvf"};
    EXPECT_EQ(want, files);
    // Nothing more can go: the live folder is never emptied.
    EXPECT_EQ(0, CheckPathReserveSpace("/res", "ch1-s1", 1, 6, 1));
    // Clearing 20240304 as well would free 5 MiB at most, short of the 6 asked for; the last
    // finished recording shares a folder with the live one.
    EXPECT_TRUE(Exists(strProg + "/20240301/S000000.rvf"));
    RVFWriterClose(pLive);
}

TEST_F(Storage, FlatReserveDeletesOldestRecordings)
{
    PutFile("/flat/ch1/a.rvf", 1 << 20, Utc(2024, 1, 1, 0, 0, 2));
    PutFile("/flat/ch1/b.rvf", 1 << 20, Utc(2024, 1, 1, 0, 0, 1));
    PutFile("/flat/ch1/c.jpg", 1 << 20, Utc(2024, 1, 1, 0, 0, 0));
    g_spaceMode = SPACE_CAPACITY;
    g_strCapacityDir = "/flat";
    // Three files of 1 MiB leave 1 MiB free. A reserve of 2 costs one recording, and b.rvf goes
    // because it is a second older than a.rvf. The picture is older still but is no recording. A
    // reserve of 4 cannot be met: without a.rvf there would be 3 MiB.
    g_uCapacity = 4u << 20;
    ASSERT_EQ(1, CheckPathReserveSpace("/flat", "ch1", 0, 2, 1));
    EXPECT_FALSE(Exists("/flat/ch1/b.rvf"));
    EXPECT_TRUE(Exists("/flat/ch1/a.rvf"));
    EXPECT_EQ(0, CheckPathReserveSpace("/flat", "ch1", 0, 4, 1));
    EXPECT_TRUE(Exists("/flat/ch1/c.jpg"));
}

TEST_F(Storage, OldestFilesAndFolders)
{
    PutFile("/old/one/x.rvf", 5);
    // Removing the last file takes the emptied folder with it, so the second call finds nothing
    // and returns 0.
    EXPECT_EQ(1, RemoveTheOldestFileInDir("/old/one", 0));
    EXPECT_FALSE(Exists("/old/one"));
    EXPECT_EQ(0, RemoveTheOldestFileInDir("/old/one", 0));

    PutFile("/old/s/A000000.rvf", 5, Utc(2024, 1, 1, 0, 0, 0));
    PutFile("/old/s/S000001.rvf", 5, Utc(2024, 1, 1, 0, 0, 1));
    PutFile("/old/s/S000002.rvf.tm!", 5, Utc(2023, 1, 1, 0, 0, 0));
    // With the flag at 1 the A recording is passed over although it is older than both S names.
    // The temporary file has the oldest time of all and is passed over too, so once S000001 is
    // gone nothing is left to remove.
    EXPECT_EQ(1, RemoveTheOldestFileInDir("/old/s", 1));
    EXPECT_TRUE(Exists("/old/s/A000000.rvf"));
    EXPECT_FALSE(Exists("/old/s/S000001.rvf"));
    EXPECT_EQ(0, RemoveTheOldestFileInDir("/old/s", 1));

    // Times run against the numbers: p0 is the newest and p100 the oldest, so choosing by name
    // would pick the wrong file.
    for (int i = 0; i < 101; i++)
        PutFile("/old/pics/p" + std::to_string(i) + ".jpg", 5, Utc(2024, 1, 1, 0, 0, 0) + 100 - i);
    PutFile("/old/pics/.jpg", 5, Utc(2000, 1, 1, 0, 0, 0));  // not longer than its extension
    // Files are removed only while there are more than 100. The 101 pictures lose one, and the
    // next call returns 0. Counting the bare ".jpg" would make 102 and would also make it the
    // oldest.
    EXPECT_EQ(1, RemoveTheOldestFileInDirEx("/old/pics", ".jpg", 100));
    EXPECT_FALSE(Exists("/old/pics/p100.jpg"));
    EXPECT_EQ(0, RemoveTheOldestFileInDirEx("/old/pics", ".jpg", 100));
    EXPECT_TRUE(Exists("/old/pics/.jpg"));

    // Only the first two are valid dates. The others have seven digits, a year starting with 3, a
    // suffix, or no digits at all.
    for (const char *d : {"/old/prog/20240305", "/old/prog/20240302", "/old/prog/2024030", "/old/prog/30240301",
                          "/old/prog/20240301.bad", "/old/prog/x"})
        MakeDirs(d);
    PutFile("/old/prog/20240101", 5);  // a file, not a folder
    // A link to a folder is not a date folder; were it followed, 20230101 would be the oldest.
    symlink(Host("/old/prog/20240305").c_str(), Host("/old/prog/20230101").c_str());
    char sz[STORAGE_PATH_MAX];
    ASSERT_EQ(1, GetTheOldestDatePathInNameDir(sz, "/old/prog", nullptr));
    EXPECT_STREQ("/old/prog/20240302", sz);
    // The third argument is a lower bound that is itself excluded: after 20240302 comes 20240305.
    ASSERT_EQ(1, GetTheOldestDatePathInNameDir(sz, "/old/prog", "20240302"));
    EXPECT_STREQ("/old/prog/20240305", sz);
    EXPECT_EQ(0, GetTheOldestDatePathInNameDir(sz, "/old/none", nullptr));
    // On failure the result is emptied, so a caller cannot go on with the path from the call
    // before.
    EXPECT_STREQ("", sz);
}

TEST_F(Storage, ExpiredDateFoldersGoByLocalDate)
{
    // 30 days before 1 March 2024 is 31 January, as February has 29 days that year. 20240131
    // therefore goes and 20240201 stays. The look-back is limited as well: 20240124, a week before
    // that limit, still goes, while the older 20240123 is kept.
    g_tWall = Utc(2024, 3, 1, 9, 0, 0);
    const char *const kKept[] = {"20240201", "20240123", "20240301"};
    const char *const kGone[] = {"20240131", "20240130", "20240127", "20240124"};
    for (const char *pszProg : {"/exp/ch1-s1", "/exp/ch2-s1"}) {
        for (const char *d : kKept)
            PutFile(std::string(pszProg) + "/" + d + "/S000000.rvf", 5);
        for (const char *d : kGone)
            PutFile(std::string(pszProg) + "/" + d + "/S000000.rvf", 5);
    }
    ASSERT_EQ(1, CleanExpiredFiles(30, "/exp", nullptr));
    for (const char *pszProg : {"/exp/ch1-s1", "/exp/ch2-s1"}) {
        for (const char *d : kKept)
            EXPECT_TRUE(IsDirExisted((std::string(pszProg) + "/" + d).c_str())) << pszProg << d;
        for (const char *d : kGone)
            EXPECT_FALSE(IsDirExisted((std::string(pszProg) + "/" + d).c_str())) << pszProg << d;
    }
    // Without a root: the writer's own program folder only.
    PutFile("/exp/ch1-s1/20240131/S000000.rvf", 5);
    PutFile("/exp/ch2-s1/20240131/S000000.rvf", 5);
    RVFWriter *pW = RVFWriterCreateEx("/exp", "ch1-s1", RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, CleanExpiredFiles(30, nullptr, pW));
    EXPECT_FALSE(IsDirExisted("/exp/ch1-s1/20240131"));
    EXPECT_TRUE(IsDirExisted("/exp/ch2-s1/20240131"));
    RVFWriterClose(pW);
    // With neither a root nor a writer there is no folder to work on, which is a failure.
    EXPECT_EQ(0, CleanExpiredFiles(30, nullptr, nullptr));
}

TEST_F(Storage, LeftoversAreRepairedOrDeletedAndLiveOnesLeftAlone)
{
    Record("/tmp0/full.rvf", 4);
    std::string strFull = ReadText("/tmp0/full.rvf");
    ASSERT_GT(strFull.size(), 100000u);
    // A power loss: the head as it was at the start, the records cut mid-record.
    FileView whole = ReadRvf("/tmp0/full.rvf");
    // The cut at 70000 bytes falls among the records. The replacements below swap blocks of equal
    // length, so the record offsets stay the same.
    std::string strLeft = strFull.substr(0, 70000);
    RVFileHeader h;
    RVFHeaderUnpack((const unsigned char *)strFull.data(), strFull.size(), &h);
    // The totals and the index are only known once recording ends, so a file cut off by a power
    // loss has them as zero; repair has to rebuild them from the records.
    h.uDuration = h.uVideoCount = h.uKeyFrames = 0;
    h.nIdxInterval = 1;
    unsigned char abHead[RVF_HEADER_SIZE];
    RVFHeaderPack(&h, abHead);
    strLeft.replace(0, RVF_HEADER_SIZE, (const char *)abHead, RVF_HEADER_SIZE);
    strLeft.replace(RVF_HEADER_SIZE, RVF_INDEX_SIZE, std::string(RVF_INDEX_SIZE, '\0'));
    size_t nSdpAt = RVF_HEADER_SIZE + RVF_INDEX_SIZE;
    // The text is padded with zeros to its full reserved size, or the records behind it would
    // move.
    std::string strSdpBlock(h.nSdpSize, '\0');
    memcpy(&strSdpBlock[0], kSdp, strlen(kSdp));
    strLeft.replace(nSdpAt, h.nSdpSize, strSdpBlock);
    MakeDirs("/tmp1/ch1-s1/20240307/.hidden");
    {
        std::ofstream f(Host("/tmp1/ch1-s1/20240307/x.rvf.tm!"), std::ios::binary);
        f << strLeft;
    }
    // 100 bytes hold nothing to repair, so this file is expected to be deleted. The next two must
    // survive untouched: one lies in a hidden folder, the other is reachable only through a link.
    PutFile("/tmp1/ch1-s1/20240307/y.rvf.tm!", 100);
    PutFile("/tmp1/ch1-s1/20240307/.hidden/z.rvf.tm!", 100);
    PutFile("/tmp1/elsewhere/w.rvf.tm!", 100);
    symlink(Host("/tmp1/elsewhere").c_str(), Host("/tmp1/ch1-s1/link").c_str());
    // Its temporary file looks like a leftover by name, but it belongs to an open writer and must
    // keep its name.
    RVFWriter *pLive = RVFWriterCreate("/tmp1/ch1-s1/20240307/live.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pLive);

    ASSERT_EQ(1, HandleTempFilesRecursively("/tmp1/ch1-s1"));
    std::vector<std::string> files = FilesBelow("/tmp1");
    std::vector<std::string> want = {"/tmp1/ch1-s1/20240307/.hidden/z.rvf.tm!", "/tmp1/ch1-s1/20240307/live.rvf.tm!",
                                     "/tmp1/ch1-s1/20240307/x.rvf", "/tmp1/ch1-s1/link",
                                     "/tmp1/elsewhere/w.rvf.tm!"};
    EXPECT_EQ(want, files);
    FileView v = ReadRvf("/tmp1/ch1-s1/20240307/x.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_FALSE(v.recs.empty());
    EXPECT_LT(ReadText("/tmp1/ch1-s1/20240307/x.rvf").size(), 70000u);  // the cut record is gone
    // The repaired file has to be an unchanged beginning of the original, record by record.
    for (size_t i = 0; i < v.recs.size(); i++)
        EXPECT_EQ(whole.recs[i].data, v.recs[i].data) << i;
    // The duration is the time of the last record that survived, not that of the full recording.
    EXPECT_EQ(whole.recs[v.recs.size() - 1].uTime, v.h.uDuration);
    EXPECT_NE(std::string::npos, v.strSdp.find("a=range:npt=0-")) << v.strSdp;
    RVFWriterClose(pLive);
    EXPECT_EQ(0, HandleTempFilesRecursively("/tmp1/none"));
}

TEST_F(Storage, RepairCutsAtEveryKindOfPowerLoss)
{
    Record("/cut/src.rvf", 3, 25, 3000);
    std::string strFull = ReadText("/cut/src.rvf");
    FileView whole = ReadRvf("/cut/src.rvf");
    ASSERT_TRUE(whole.bClean);
    // Records start behind three blocks: header, index and session description. The last one's
    // size is read from the header.
    size_t nBegin = RVF_HEADER_SIZE + RVF_INDEX_SIZE + whole.h.nSdpSize;
    // Offsets of the record heads.
    std::vector<size_t> heads;
    // nLength covers the record head as well as the payload, so adding it lands on the next head.
    // heads[i] is then both the offset of record i and the point before which exactly i records
    // lie.
    for (size_t at = nBegin; at < strFull.size();) {
        heads.push_back(at);
        RVFSampleHeader s;
        RVFSampleHeaderUnpack((const unsigned char *)strFull.data() + at, &s);
        at += s.nLength;
    }
    // The expected count is the index of the head at or before the cut. Cutting at heads[40] keeps
    // records 0 to 39, which is 40; three bytes past heads[41] keeps 41 whole ones and drops the
    // torn head. A complete file must come through repair with all its records.
    struct {
        const char *pszName;
        size_t nCut;
        size_t nRecords;
    } const kCuts[] = {
        {"at a record boundary", heads[40], 40},
        {"inside a record head", heads[41] + 3, 41},
        {"inside a payload", heads[60] + 100, 60},
        {"the whole file", strFull.size(), heads.size()},
    };
    for (const auto &c : kCuts) {
        std::string strPath = "/cut/" + std::string(c.pszName) + ".rvf";
        {
            // The inner scope closes the stream, so the bytes are written out before the file is
            // opened again for repair.
            std::ofstream f(Host(strPath), std::ios::binary);
            f << strFull.substr(0, c.nCut);
        }
        int fd = DevOpen(strPath.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(1, RVFRepairFd(fd));
        close(fd);
        FileView v = ReadRvf(strPath);
        EXPECT_TRUE(v.bClean) << c.pszName << ": " << v.strWhy;
        EXPECT_EQ(c.nRecords, v.recs.size()) << c.pszName;
    }
    int fd = DevOpen("/cut/bad.rvf", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Five bytes are too few for a header, so repair has to refuse the file.
    ASSERT_EQ(5, write(fd, "hello", 5));
    EXPECT_EQ(0, RVFRepairFd(fd));
    close(fd);
}

TEST_F(Storage, RemoveFileDeletesLinksNotWhatTheyPointAt)
{
    PutFile("/rm/outside/keep.txt", 5);
    PutFile("/rm/tree/a/b/c.rvf", 5);
    symlink(Host("/rm/outside").c_str(), Host("/rm/tree/a/link").c_str());
    // Here 0 means that nothing failed, while CheckDir below answers 1 for success.
    EXPECT_EQ(0, RemoveFile("/rm/tree"));
    EXPECT_FALSE(Exists("/rm/tree"));
    EXPECT_TRUE(Exists("/rm/outside/keep.txt"));
    EXPECT_EQ(0, RemoveFile("/rm/tree"));  // nothing there: nothing failed
    EXPECT_EQ(0, RemoveAllFilesInDir(nullptr));
    // The first call creates the folder and the second finds it; both count as success. A plain
    // file at the path gives 0.
    EXPECT_EQ(1, CheckDir("/rm/new"));
    EXPECT_EQ(1, CheckDir("/rm/new"));
    EXPECT_EQ(0, CheckDir("/rm/outside/keep.txt"));
    EXPECT_EQ(1, IsFileExisted("/rm/outside/keep.txt"));
    EXPECT_EQ(0, IsFileExisted("/rm/none"));
}

} // namespace
