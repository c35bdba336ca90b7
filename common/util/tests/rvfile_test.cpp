// RVF writer: what goes into a file and when a recording moves to the next
// file or ends, with the clocks and the free space steered through the seams.
#include "recording/rvfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include <string>
#include <vector>

#include "rvf_test_kit.h"

using namespace rvftest;

namespace {

class RvfWriter : public ::testing::Test {
protected:
    // Clocks, space mode and seams are set anew for each test, but the device root and the files
    // in it last for the whole process, so tests keep to paths of their own or depend on their
    // order. The wall clock starts at 14:30:05, which is where names such as A143005 come from.
    void SetUp() override
    {
        SteerSeams();
        g_uMonoMs = 5000000;
        g_tWall = Utc(2024, 3, 7, 14, 30, 5);
        g_spaceMode = SPACE_REAL;
    }
    void TearDown() override { StorageSetSeams(nullptr); }

    // Gives a writer that is ready for samples, or null if any step failed, so a test needs one
    // assertion. A writer that was created but could not be started is closed here, as the caller
    // never gets to see it.
    RVFWriter *Started(const char *pszPath, const char *pszSdp = kSdp)
    {
        RVFWriter *pW = RVFWriterCreate(pszPath, RVF_EVENT_MANUAL, "cam-1");
        if (pW && (!RVFWriterSetSdp(pW, pszSdp) || !RVFWriterStart(pW))) {
            RVFWriterClose(pW);
            return nullptr;
        }
        return pW;
    }
};

// Fills the packet with one byte value, so that a test can tell from a gathered record which
// packets went in and in what order.
int PutAudio(RVFWriter *pW, size_t n, uint32_t uMs, unsigned char b = 0x3C)
{
    std::vector<unsigned char> v(n, b);
    return RVFWriterWriteSample(pW, v.data(), (uint32_t)n, uMs, RVF_TYPE_AUDIO);
}

TEST_F(RvfWriter, FileBeginsAtTheFirstKeyFrameAndGathersAudio)
{
    RVFWriter *pW = Started("/w/gather.rvf");
    ASSERT_NE(nullptr, pW);
    // The three samples before the key frame are accepted with 1 and yet not stored. The key frame
    // at 300 becomes time 0 of the file, so the audio from 310 reads back as 10 and the last frame
    // from 340 as 40.
    EXPECT_EQ(1, PutAudio(pW, 200, 100));
    EXPECT_EQ(1, RVFWriterWriteSample(pW, (const unsigned char *)"NOTIFY x", 8, 150, RVF_TYPE_USER));
    EXPECT_EQ(1, PutFrame(pW, false, 200));
    EXPECT_EQ(1, PutFrame(pW, true, 300));
    EXPECT_EQ(1, PutAudio(pW, 200, 310, 1));
    EXPECT_EQ(1, PutAudio(pW, 200, 320, 2));
    EXPECT_EQ(1, PutAudio(pW, 200, 330, 3));
    EXPECT_EQ(1, RVFWriterWriteSample(pW, (const unsigned char *)"ALARM: x", 8, 335, RVF_TYPE_USER));
    EXPECT_EQ(1, PutFrame(pW, false, 340));
    EXPECT_EQ(1, RVFWriterClose(pW));
    FileView v = ReadRvf("/w/gather.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_EQ(4u, v.recs.size());
    EXPECT_EQ('v', v.recs[0].c);
    EXPECT_TRUE(v.recs[0].bKey);
    EXPECT_EQ(0u, v.recs[0].uTime);
    EXPECT_EQ(0x67, v.recs[0].data[2]);
    // The gathered audio goes out in front of the next video record; the text
    // goes when it comes.
    EXPECT_EQ('u', v.recs[1].c);
    EXPECT_EQ('a', v.recs[2].c);
    EXPECT_EQ(10u, v.recs[2].uTime);
    // Three packets of 200 bytes make one record that carries the time of the first. Bytes 0 and
    // 599 come from the first and the third packet, which shows that the order was kept.
    ASSERT_EQ(600u, v.recs[2].data.size());
    EXPECT_EQ(1, v.recs[2].data[0]);
    EXPECT_EQ(3, v.recs[2].data[599]);
    EXPECT_EQ(40u, v.recs[3].uTime);
    EXPECT_EQ(40u, v.h.uDuration);
    EXPECT_EQ(2u, v.h.uVideoCount);
    EXPECT_EQ(1u, v.h.uUserCount);
    EXPECT_EQ(0, strcmp(v.h.szDeviceId, "cam-1"));
    // Sixteen bytes take in the fifteen characters and the NUL that ends them.
    EXPECT_EQ(0, memcmp(v.h.szStartTime, "20240307-143005", 16));
    EXPECT_EQ(3, v.h.nEventType);
}

TEST_F(RvfWriter, AudioRecordsHoldAtMost32768Bytes)
{
    RVFWriter *pW = Started("/w/audio.rvf");
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // Three packets make 30000 bytes and a fourth would make 40000, over the limit of 32768, so
    // the record goes out with time 10. The packets sent at 13 and 14 gather into a second one of
    // 20000 bytes, which no later video pushes out: the close has to write it.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(1, PutAudio(pW, 10000, (uint32_t)(10 + i)));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/w/audio.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_EQ(3u, v.recs.size());
    EXPECT_EQ(30000u, v.recs[1].data.size());
    EXPECT_EQ(10u, v.recs[1].uTime);
    EXPECT_EQ(20000u, v.recs[2].data.size());
    EXPECT_EQ(13u, v.recs[2].uTime);
}

TEST_F(RvfWriter, PauseResumesTwentyMillisecondsAfterTheDurationReached)
{
    RVFWriter *pW = Started("/w/pause.rvf");
    ASSERT_NE(nullptr, pW);
    // Six frames bring the file to a duration of 5000 ms. After the pause the sample stamped
    // 370000 is placed at 5000 + 20, and the next one, 40 ms later, at 5060: the gap of 295 s is
    // taken out while the distances after it stay as they were. The first frame after the pause
    // need not be a key frame.
    for (uint32_t t = 0; t <= 5000; t += 1000)
        ASSERT_EQ(1, PutFrame(pW, t == 0, 70000 + t));
    ASSERT_EQ(1, PutAudio(pW, 100, 75000));
    ASSERT_EQ(1, RVFWriterPause(pW));
    ASSERT_EQ(1, PutFrame(pW, false, 70000 + 300000));
    ASSERT_EQ(1, PutFrame(pW, false, 70000 + 300040));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/w/pause.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_EQ(9u, v.recs.size());
    EXPECT_EQ('a', v.recs[6].c);  // written by the pause
    EXPECT_EQ(5020u, v.recs[7].uTime);
    EXPECT_EQ(5060u, v.recs[8].uTime);
}

TEST_F(RvfWriter, RelativeTimesAreSigned32BitDifferences)
{
    RVFWriter *pW = Started("/w/wrap.rvf");
    ASSERT_NE(nullptr, pW);
    const uint32_t uBase = 0xFFFFFF00u;
    ASSERT_EQ(1, PutFrame(pW, true, uBase));
    // The stamp wraps to 0x100, but the 32-bit subtraction from the base still gives 0x200. The
    // next stamp lies 50 before the base; read as signed that is -50, which is held at 0, where an
    // unsigned reading would give a time of some 49 days. The duration keeps the highest time, not
    // the last one.
    ASSERT_EQ(1, PutFrame(pW, false, uBase + 0x200));  // across the wrap
    ASSERT_EQ(1, PutFrame(pW, false, uBase - 50));     // before the base
    RVFWriterClose(pW);
    FileView v = ReadRvf("/w/wrap.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_EQ(3u, v.recs.size());
    EXPECT_EQ(0x200u, v.recs[1].uTime);
    EXPECT_EQ(0u, v.recs[2].uTime);
    EXPECT_EQ(0x200u, v.h.uDuration);
}

TEST_F(RvfWriter, SamplesThatCannotBeStoredAreDropped)
{
    RVFWriter *pW = Started("/w/drop.rvf");
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // Each limit is tried one byte above and exactly at the limit. A dropped sample also returns
    // 1, so the caller cannot tell it from a stored one and only the decoded file shows the
    // difference: the key frame and the samples at 20 and 40 remain.
    std::vector<unsigned char> big(RVF_MAX_PAYLOAD + 1, 0x41);
    EXPECT_EQ(1, RVFWriterWriteSample(pW, big.data(), (uint32_t)big.size(), 10, RVF_TYPE_VIDEO));
    EXPECT_EQ(1, RVFWriterWriteSample(pW, big.data(), RVF_MAX_PAYLOAD, 20, RVF_TYPE_VIDEO));
    EXPECT_EQ(1, PutAudio(pW, RVF_MAX_AUDIO + 1, 30));
    EXPECT_EQ(1, PutAudio(pW, RVF_MAX_AUDIO, 40));
    EXPECT_EQ(1, RVFWriterWriteSample(pW, big.data(), 5, 50, 0x7840));  // unknown channel
    RVFWriterClose(pW);
    FileView v = ReadRvf("/w/drop.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    ASSERT_EQ(3u, v.recs.size());
    EXPECT_EQ(RVF_MAX_PAYLOAD, v.recs[1].data.size());  // a record of 2^20 - 1 bytes
    EXPECT_EQ((size_t)RVF_MAX_AUDIO, v.recs[2].data.size());
    EXPECT_EQ(40u, v.recs[2].uTime);
}

TEST_F(RvfWriter, CloseWithoutSdpLeavesNothing)
{
    RVFWriter *pW = RVFWriterCreateEx("/mnt/sd", "ch1-s1", RVF_EVENT_ALARM, nullptr);
    ASSERT_NE(nullptr, pW);
    // The folder is the local date and the name is a letter for the event, A for an alarm, with
    // the time of day. The temporary suffix is there from creation on, before any sample.
    EXPECT_STREQ("/mnt/sd/ch1-s1/20240307/A143005.rvf.tm!", RVFWriterGetFileName(pW));
    EXPECT_TRUE(Exists("/mnt/sd/ch1-s1/20240307/A143005.rvf.tm!"));
    EXPECT_EQ(-1, PutFrame(pW, true, 0));  // not started
    EXPECT_EQ(1, RVFWriterClose(pW));
    // FilesBelow lists files and links only, so folders may stay behind. The whole of /mnt/sd is
    // looked at, and later tests leave recordings there, so this test and the next one have to run
    // before those, as they do in the order of definition.
    EXPECT_TRUE(FilesBelow("/mnt/sd").empty());
    EXPECT_EQ(0, RVFWriterClose(nullptr));
}

// An abandoned recording leaves no file, whatever it had written.
TEST_F(RvfWriter, AbandonLeavesNothing)
{
    const struct {
        const char *pszCase;
        bool bStart;
        int nFrames;
    } aCases[] = {{"not started", false, 0}, {"started", true, 0}, {"with frames", true, 3}};
    for (const auto &c : aCases) {
        // The cases share one path, so a file left by one of them would also fail the cases after
        // it.
        RVFWriter *pW = c.bStart ? Started("/mnt/sd/x.rvf") : RVFWriterCreate("/mnt/sd/x.rvf", RVF_EVENT_MANUAL, nullptr);
        ASSERT_NE(nullptr, pW) << c.pszCase;
        for (int i = 0; i < c.nFrames; ++i)
            EXPECT_EQ(1, PutFrame(pW, i == 0, (uint32_t)i * 40)) << c.pszCase;
        EXPECT_EQ(1, RVFWriterAbandon(pW)) << c.pszCase;
        EXPECT_TRUE(FilesBelow("/mnt/sd").empty()) << c.pszCase;
    }
    EXPECT_EQ(0, RVFWriterAbandon(nullptr));
}

TEST_F(RvfWriter, FinalNameAlwaysEndsWithANul)
{
    RVFWriter *pW = RVFWriterCreate("/w/final.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    char sz[8];
    // The filling shows that the NUL comes from the call and was not there by chance. The result
    // counts the characters copied without the NUL, so a cut name gives 7 for a buffer of 8, not
    // the full length of 12.
    memset(sz, 'z', sizeof sz);
    EXPECT_EQ(7, RVFWriterGetFinalFileName(pW, sz, sizeof sz));
    EXPECT_STREQ("/w/fina", sz);
    char szAll[64];
    EXPECT_EQ(12, RVFWriterGetFinalFileName(pW, szAll, sizeof szAll));
    EXPECT_STREQ("/w/final.rvf", szAll);
    EXPECT_EQ(-1, RVFWriterGetFinalFileName(nullptr, szAll, sizeof szAll));
    RVFWriterClose(pW);
}

TEST_F(RvfWriter, AppDataKeepsItsBlockSize)
{
    RVFWriter *pW = RVFWriterCreate("/w/app.rvf", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    // The 13 bytes are given a block of 16, and that size is fixed from then on: 17 bytes are
    // refused with 0, and the refusal leaves the earlier content in place.
    ASSERT_EQ(1, RVFWriterSetAppData(pW, 13, "first content"));
    EXPECT_EQ(0, RVFWriterSetAppData(pW, 17, "longer than block"));
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // Only six bytes are laid over the old content after the tail was cleared: "first content"
    // keeps its bytes 6 and 7, the "co", behind "second". The change reaches the file although a
    // frame has been written already.
    ASSERT_EQ(1, RVFWriterSetAppData(pW, 6, "second"));
    RVFWriterClose(pW);
    char szErr[200];
    RVFDecoder *pD = RVFDecoderOpen("/w/app.rvf", szErr, sizeof szErr);
    ASSERT_NE(nullptr, pD) << szErr;
    size_t n = 0;
    const unsigned char *p = RVFDecoderGetAppData(pD, &n);
    ASSERT_EQ(16u, n);
    // The content changed; the last 8 bytes of the block are cleared first.
    EXPECT_EQ(0, memcmp(p, "secondco\0\0\0\0\0\0\0\0", 16));
    RVFDecoderClose(pD);
}

// Per-file limit 60 s: a key frame after 60 s on the monotonic clock begins the
// next file; non-key frames never do; the wall clock has no say.
TEST_F(RvfWriter, PerFileLimitStartsTheNextFileAtAKeyFrame)
{
    RVFWriter *pW = RVFWriterCreateEx("/mnt/sd", "ch1-s1", RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 60, 0));
    ASSERT_EQ(1, RVFWriterStart(pW));
    uint32_t uMs = 1000;
    // Each round writes two frames and moves the monotonic clock by one second, so 60 s have
    // passed after the loop with uMs at 61000. The frame sent then still belongs to the first file
    // and makes 60 * 2 + 1 = 121 records and a duration of 61000 - 1000 = 60000. Every round also
    // offers a key frame, so a limit that followed the wall clock would split the file at one of
    // the steps.
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(1, PutFrame(pW, true, uMs));
        ASSERT_EQ(1, PutFrame(pW, false, uMs + 500));
        g_uMonoMs += 1000;
        uMs += 1000;
        g_tWall += 1;
        if (i == 20)
            g_tWall += 3600;  // the clock is stepped an hour ahead ...
        if (i == 40)
            g_tWall -= 3600;  // ... and back
    }
    ASSERT_EQ(1, PutFrame(pW, false, uMs));  // 60 s have passed: not a key frame
    // This key frame opens the second file and becomes its time 0. The two wall-clock steps cancel
    // out, so the new start time is 14:30:05 plus 60 s.
    ASSERT_EQ(1, PutFrame(pW, true, uMs + 40));
    ASSERT_EQ(1, PutFrame(pW, false, uMs + 80));
    RVFWriterClose(pW);
    std::vector<std::string> files = FilesBelow("/mnt/sd");
    ASSERT_EQ(2u, files.size()) << ::testing::PrintToString(files);
    EXPECT_EQ("/mnt/sd/ch1-s1/20240307/S143005.rvf", files[0]);
    FileView a = ReadRvf(files[0]), b = ReadRvf(files[1]);
    ASSERT_TRUE(a.bClean) << a.strWhy;
    ASSERT_TRUE(b.bClean) << b.strWhy;
    EXPECT_EQ(0, a.h.nFileSeq);
    EXPECT_EQ(121u, a.recs.size());
    EXPECT_EQ(60000u, a.h.uDuration);
    EXPECT_EQ(1, b.h.nFileSeq);
    ASSERT_EQ(2u, b.recs.size());
    EXPECT_TRUE(b.recs[0].bKey);
    EXPECT_EQ(0u, b.recs[0].uTime);
    EXPECT_EQ(40u, b.recs[1].uTime);
    EXPECT_EQ(1u, b.idx.size());
    EXPECT_EQ(0, memcmp(b.h.szStartTime, "20240307-143105", 16));
}

TEST_F(RvfWriter, TotalLimitEndsTheRecordingWithAFinishedFile)
{
    RVFWriter *pW = RVFWriterCreateEx("/mnt/sd", "ch1-s2", RVF_EVENT_ALARM, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 0, 10));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    g_tWall -= 3600;  // a wall-clock step back does not stretch it
    g_uMonoMs += 10000;
    ASSERT_EQ(1, PutFrame(pW, false, 10000));  // exactly 10 s: still within
    g_uMonoMs += 1;
    // The sample that finds the limit passed is still stored, hence three records and a duration
    // of 10001; 0 then reports that the recording is over. The file has its final name at this
    // point, before the close.
    EXPECT_EQ(0, PutFrame(pW, false, 10001));
    EXPECT_EQ(-1, PutFrame(pW, false, 10002));  // the recording has no file now
    EXPECT_TRUE(Exists("/mnt/sd/ch1-s2/20240307/A143005.rvf"));
    EXPECT_FALSE(Exists("/mnt/sd/ch1-s2/20240307/A143005.rvf.tm!"));
    RVFWriterClose(pW);
    FileView v = ReadRvf("/mnt/sd/ch1-s2/20240307/A143005.rvf");
    ASSERT_TRUE(v.bClean) << v.strWhy;
    EXPECT_EQ(3u, v.recs.size());
    EXPECT_EQ(10001u, v.h.uDuration);
}

TEST_F(RvfWriter, WallClockStepsNeitherEndNorStretchAFile)
{
    RVFWriter *pW = RVFWriterCreateEx("/mnt/sd", "ch1-s3", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 60, 100));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // The monotonic clock stands still in this test, so neither the limit of 60 s nor that of 100
    // s is reached. All three samples are key frames, so nothing but the clock in use keeps the
    // file from being split or ended.
    g_tWall += 3600;
    ASSERT_EQ(1, PutFrame(pW, true, 1000));
    g_tWall -= 7200;
    ASSERT_EQ(1, PutFrame(pW, true, 2000));
    RVFWriterClose(pW);
    std::vector<std::string> files = FilesBelow("/mnt/sd/ch1-s3");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(3u, ReadRvf(files[0]).recs.size());
}

// Rotation frees space first, then makes name and folder: today's folder is
// the oldest, is emptied (the previous file of this recording included) and
// goes; the next file is still written, in today's folder made again.
TEST_F(RvfWriter, RotationWhenTodaysFolderIsTheOldestStillWritesTheNextFile)
{
    const std::string strDay = "/mnt/rot/ch1-s1/20240307";
    // Three files of 1 MiB against a capacity of 3 MiB + 1024 bytes leave less than one block
    // free. With all three gone, 3 MiB + 1024 bytes less our own 2 KiB or so is still short of 3
    // MiB, which is why the first file of the recording has to go as well.
    for (int i = 0; i < 3; i++)
        PutFile(strDay + "/S10000" + std::to_string(i) + ".rvf", 1 << 20, Utc(2024, 3, 7, 10, 0, i));
    g_spaceMode = SPACE_CAPACITY;
    // Our first file (about 2 KiB) must go too before 3 MiB are free.
    g_uCapacity = (3u << 20) + 1024;
    g_strCapacityDir = "/mnt/rot";
    RVFWriter *pW = RVFWriterCreateEx("/mnt/rot", "ch1-s1", RVF_EVENT_SCHEDULE, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterSetReserveMinSpace(pW, 3, 1));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 600, 0));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // Two seconds, because free space is asked for at most once a second and the next frame has to
    // see the shortage. The wall clock moves along so that the new file gets a name of its own,
    // S143007.
    g_uMonoMs += 2000;
    g_tWall += 2;
    // Space is short: the next key frame moves on, freeing every file of the folder.
    ASSERT_EQ(1, PutFrame(pW, true, 2000));
    ASSERT_EQ(1, PutFrame(pW, false, 2040));
    EXPECT_STREQ("/mnt/rot/ch1-s1/20240307/S143007.rvf.tm!", RVFWriterGetFileName(pW));
    RVFWriterClose(pW);
    std::vector<std::string> files = FilesBelow("/mnt/rot");
    ASSERT_EQ(1u, files.size()) << ::testing::PrintToString(files);
    EXPECT_EQ(strDay + "/S143007.rvf", files[0]);
    FileView v = ReadRvf(files[0]);
    ASSERT_TRUE(v.bClean) << v.strWhy;
    // The sequence number goes on counting although the file numbered 0 was deleted.
    EXPECT_EQ(1, v.h.nFileSeq);
    EXPECT_EQ(2u, v.recs.size());
}

TEST_F(RvfWriter, FreeSpaceIsAskedAtMostOnceASecond)
{
    g_spaceMode = SPACE_CAPACITY;
    g_uCapacity = 1ull << 40;
    g_strCapacityDir = "/w";
    RVFWriter *pW = Started("/w/asks.rvf");
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetReserveMinSpace(pW, 30, 1));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 600, 0));
    // Cleared after the set-up, so that only queries made while frames are written count.
    g_nSpaceQueries = 0;
    // A hundred frames 40 ms apart cover just under 4 s, which makes about four queries; the
    // bounds of 3 and 5 leave room for where the first one falls. All are key frames, the points
    // at which a recording can move on, so a query for every frame would show as a hundred.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(1, PutFrame(pW, true, (uint32_t)i * 40));
        g_uMonoMs += 40;
    }
    EXPECT_LE(g_nSpaceQueries, 5);
    EXPECT_GE(g_nSpaceQueries, 3);
    RVFWriterClose(pW);
}

TEST_F(RvfWriter, PathWriterContinuesUnderTheCutName)
{
    RVFWriter *pW = RVFWriterCreate("/rec/ch1-s1", RVF_EVENT_MANUAL, nullptr);
    ASSERT_NE(nullptr, pW);
    ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
    ASSERT_EQ(1, RVFWriterSetMaxDuration(pW, 1, 0));
    ASSERT_EQ(1, RVFWriterStart(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // Exactly the limit is enough for a key frame to begin the next file, whereas a total limit is
    // only over once it is exceeded. In the new name the part after the last dash, "s1", gives way
    // to date and time; the first file keeps the path it was created with.
    g_uMonoMs += 1000;
    g_tWall = Utc(2024, 3, 7, 14, 31, 0);
    ASSERT_EQ(1, PutFrame(pW, true, 1000));
    EXPECT_STREQ("/rec/ch1-20240307-143100.rvf.tm!", RVFWriterGetFileName(pW));
    RVFWriterClose(pW);
    EXPECT_TRUE(Exists("/rec/ch1-s1"));
    EXPECT_TRUE(Exists("/rec/ch1-20240307-143100.rvf"));
}

TEST_F(RvfWriter, TakenNamesAreNeverReplaced)
{
    PutFile("/taken/a.rvf", 10);
    RVFWriter *pW = Started("/taken/a.rvf");
    ASSERT_NE(nullptr, pW);
    EXPECT_STREQ("/taken/a_1.rvf.tm!", RVFWriterGetFileName(pW));
    ASSERT_EQ(1, PutFrame(pW, true, 0));
    // The name was free when the recording began, so it has to be tested again when the temporary
    // file gets its final name. A further "_1" is then added to the name in use, which gives
    // a_1_1.rvf, and both foreign files keep their 10 bytes.
    PutFile("/taken/a_1.rvf", 10);  // someone took the final name meanwhile
    RVFWriterClose(pW);
    EXPECT_EQ(10u, ReadText("/taken/a.rvf").size());
    EXPECT_EQ(10u, ReadText("/taken/a_1.rvf").size());
    EXPECT_TRUE(ReadRvf("/taken/a_1_1.rvf").bClean);
}

} // namespace

// A full disk, stood in for by a file-size limit: the write that reaches it
// is cut short, the next one fails (EFBIG for ENOSPC).
struct FullDiskAt {
    struct rlimit old;
    explicit FullDiskAt(rlim_t nBytes)
    {
        // By default SIGXFSZ ends the process; once it is ignored, the write returns an error that
        // the writer can handle. It stays ignored after the destructor.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit is lowered. The hard limit stays, because an ordinary process could
        // not raise it again and the destructor would fail to restore the old value.
        struct rlimit r = {nBytes, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FullDiskAt() { setrlimit(RLIMIT_FSIZE, &old); }
};

// Wherever the disk fills (records waiting in the buffer, the closing write,
// a frame larger than the buffer, after the index was thinned), the file ends
// with its last whole record, its head counts what it holds, and no later
// sample is written.
TEST_F(RvfWriter, ADiskThatFillsLeavesTheFileWhole)
{
    struct Case {
        const char *pszName;
        rlim_t nLimit;
        size_t nSlice;   // video payload per frame
        int nKeyEvery;   // every n-th frame is a key frame
        int nFrames;     // frames offered (the writing stops at the first -1)
        // False where the loss only shows at the close: 40 frames of about 3000 bytes come to some
        // 120000, above the limit of 100000, yet each is accepted because the last ones still wait
        // in the buffer. With 200 frames the buffer has to be written out in between, and a later
        // call returns -1.
        bool bFailsWhileWriting;
    } aCases[] = {
        {"buffered records", 100000, 3000, 10, 200, true},
        {"the closing write", 100000, 3000, 10, 40, false},
        {"a frame larger than the buffer", 400000, 300000, 1, 3, true},
        {"after the index was thinned", 450000, 2000, 1, 250, false},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Built from the numbers of the case, so each case must differ from the others in limit,
        // slice size or frame count to get a file of its own.
        const std::string strPath = std::string("/full/") + std::to_string(c.nLimit) + "-" +
                                    std::to_string(c.nSlice) + "-" + std::to_string(c.nFrames) + ".rvf";
        MakeDirs("/full");
        std::vector<uint32_t> written;
        int nLast = 1;
        {
            // The limit holds for the whole process, so it is kept to this block, which includes
            // the close: the closing write has to meet the full disk too.
            FullDiskAt full(c.nLimit);
            RVFWriter *pW = Started(strPath.c_str());
            ASSERT_NE(nullptr, pW);
            for (int i = 0; i < c.nFrames && nLast == 1; i++) {
                const uint32_t uMs = (uint32_t)i * 40;
                if (i % 2) {
                    // This packet is stamped 5 ms after the frame that follows it, and gathered
                    // audio is written in front of that frame. The last record therefore need not
                    // have the highest time, which is why uLast below is a maximum.
                    ASSERT_EQ(1, PutAudio(pW, 32, uMs + 5));
                }
                nLast = PutFrame(pW, i % c.nKeyEvery == 0, uMs, c.nSlice);
                if (nLast == 1)
                    written.push_back(uMs);
            }
            if (nLast != 1) {
                EXPECT_EQ(-1, PutFrame(pW, true, 100000)) << "a writer whose disk filled writes no more";
            }
            RVFWriterClose(pW);
        }
        EXPECT_EQ(c.bFailsWhileWriting ? -1 : 1, nLast);
        FileView v = ReadRvf(strPath);
        ASSERT_TRUE(v.bClean) << v.strWhy;
        std::vector<uint32_t> got;
        uint32_t uLast = 0;
        for (const Rec &r : v.recs) {
            uLast = std::max(uLast, r.uTime);
            if (r.c != 'v')
                continue;
            got.push_back(r.uTime);
            EXPECT_EQ(Frame(r.bKey, c.nSlice), r.data) << "video record at " << r.uTime << " ms";
        }
        ASSERT_FALSE(got.empty());
        // Accepted frames may be missing at the end, never in the middle. The size is asserted
        // first because std::equal reads as many elements from written as got holds. The times
        // compare directly, as the first frame has time 0.
        ASSERT_LE(got.size(), written.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), written.begin())) << "the records are the first ones written";
        EXPECT_EQ(uLast, v.h.uDuration);
        // Nothing but whole records after the head, and up to the limit.
        uint64_t nEnd = RVF_HEADER_SIZE + RVF_INDEX_SIZE + v.h.nSdpSize + v.h.nAppDataSize;
        for (const Rec &r : v.recs)
            nEnd += RVF_SAMPLE_HEADER + r.data.size();
        EXPECT_EQ(nEnd, ReadText(strPath).size());
        EXPECT_LE(nEnd, (uint64_t)c.nLimit);
        // Guards against throwing away too much: two more records of a full key frame, with 40
        // bytes each to spare for audio, would have gone past the limit.
        EXPECT_GT(nEnd + 2 * (RVF_SAMPLE_HEADER + Frame(true, c.nSlice).size() + 40), (uint64_t)c.nLimit)
            << "the records that fitted were kept";
        EXPECT_FALSE(Exists(strPath + RVF_TEMP_SUFFIX));
    }
}

// No room even for the head: nothing is left behind.
TEST_F(RvfWriter, ADiskWithoutRoomForTheHeadLeavesNoFile)
{
    MakeDirs("/nohead");
    {
        FullDiskAt full(1000);
        RVFWriter *pW = RVFWriterCreate("/nohead/a.rvf", RVF_EVENT_MANUAL, nullptr);
        ASSERT_NE(nullptr, pW);
        ASSERT_EQ(1, RVFWriterSetSdp(pW, kSdp));
        ASSERT_EQ(1, RVFWriterStart(pW));  // the head waits with the first records
        EXPECT_EQ(1, PutFrame(pW, true, 0));
        // Each call before this one succeeds because nothing has been written out yet. The close
        // is the first to meet the limit, and it has to remove the temporary file instead of
        // giving it the final name.
        RVFWriterClose(pW);
    }
    EXPECT_EQ(std::vector<std::string>(), FilesBelow("/nohead"));
}
