// Helpers of the recording tests: a device root of the test's own (DEVICE_ROOT,
// local time in UTC), clocks and free space the test steers through the
// storage seams, and a reading of written files through the decoder.
#ifndef MORU_RVF_TEST_KIT_H
#define MORU_RVF_TEST_KIT_H

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording/rvfdecode.h"
#include "recording/rvfile.h"
#include "recording/storage.h"
#include "sys/devpath.h"

namespace rvftest {

// The device root is read once per process: set before the first mapped call.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        // mkdtemp writes the chosen name over the six X characters, so the template must be a
        // writable array, not a pointer to a literal. g_root runs this constructor at start-up,
        // before the tests.
        char tmpl[] = "/tmp/moru-rvf-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~RootSetup()
    {
        // FTW_DEPTH hands over the contents before their folder, since remove fails on a folder
        // that still holds something. FTW_PHYS removes a symbolic link itself instead of following
        // it.
        nftw(strRoot.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};
inline RootSetup g_root;

inline std::string Host(const std::string &strDev) { return g_root.strRoot + strDev; }

// --- steered clocks and free space ------------------------------------------

inline uint64_t g_uMonoMs = 1000000;
inline time_t g_tWall = 0;

enum SpaceMode { SPACE_REAL, SPACE_FIXED, SPACE_CAPACITY, SPACE_FAIL };
inline SpaceMode g_spaceMode = SPACE_REAL;
inline struct statvfs g_fixedSpace;
inline uint64_t g_uCapacity = 0;   // SPACE_CAPACITY: bytes minus what the folder holds
inline std::string g_strCapacityDir = "/";
inline int g_nSpaceQueries = 0;

inline uint64_t FakeMono() { return g_uMonoMs; }
inline time_t FakeWall() { return g_tWall; }

inline uint64_t BytesBelow(const std::string &strHost)
{
    // nftw passes no context pointer to its callback, and a lambda with captures would not convert
    // to one, so the sum is a static, cleared at each call. It adds file lengths, not disk blocks.
    static uint64_t s_n;
    s_n = 0;
    nftw(strHost.c_str(),
         [](const char *, const struct stat *st, int nType, struct FTW *) {
             if (nType == FTW_F)
                 s_n += (uint64_t)st->st_size;
             return 0;
         },
         16, FTW_PHYS);
    return s_n;
}

inline int FakeStatvfs(const char *pszPath, struct statvfs *pSt)
{
    g_nSpaceQueries++;
    switch (g_spaceMode) {
    case SPACE_REAL: return DevStatvfs(pszPath, pSt);
    case SPACE_FAIL: return -1;
    case SPACE_FIXED: *pSt = g_fixedSpace; return 0;
    case SPACE_CAPACITY: break;
    }
    memset(pSt, 0, sizeof *pSt);
    uint64_t nUsed = BytesBelow(Host(g_strCapacityDir));
    pSt->f_bsize = pSt->f_frsize = 4096;
    pSt->f_blocks = g_uCapacity / 4096;
    // Both figures are whole blocks, rounded down: with 3 MiB + 1024 bytes of capacity and 3 MiB
    // of files, 1024 bytes remain and f_bavail is 0. The comparison keeps the unsigned difference
    // from wrapping once the files outgrow the capacity.
    pSt->f_bavail = pSt->f_bfree = nUsed >= g_uCapacity ? 0 : (g_uCapacity - nUsed) / 4096;
    return 0;
}

// Wall time of a UTC date and time.
inline time_t Utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

inline void SteerSeams()
{
    StorageSeams s = {FakeMono, FakeWall, FakeStatvfs};
    StorageSetSeams(&s);
}

// --- files ------------------------------------------------------------------

inline void MakeDirs(const std::string &strDev)
{
    std::string s = Host(strDev);
    // Makes each prefix of the path, parents first. The result of mkdir is ignored because the
    // upper folders usually exist already; starting at 1 skips the empty prefix before the leading
    // slash.
    for (size_t i = 1; i <= s.size(); i++)
        if (i == s.size() || s[i] == '/')
            mkdir(s.substr(0, i).c_str(), 0755);
}

inline void PutFile(const std::string &strDev, size_t nBytes, time_t tMtime = 0)
{
    MakeDirs(strDev.substr(0, strDev.rfind('/')));
    std::ofstream f(Host(strDev), std::ios::binary | std::ios::trunc);
    std::string s(nBytes, 'x');
    f << s;
    // Closed before the time is set, because bytes flushed later would move the modification time
    // to now. A tMtime of 0 keeps the time of writing.
    f.close();
    if (tMtime) {
        struct timespec a[2] = {{tMtime, 0}, {tMtime, 0}};
        utimensat(AT_FDCWD, Host(strDev).c_str(), a, 0);
    }
}

inline bool Exists(const std::string &strDev)
{
    struct stat st;
    return lstat(Host(strDev).c_str(), &st) == 0;
}

// Device paths of every file below a device folder, sorted.
inline std::vector<std::string> FilesBelow(const std::string &strDev)
{
    static std::vector<std::string> s_v;
    s_v.clear();
    nftw(Host(strDev).c_str(),
         [](const char *p, const struct stat *, int nType, struct FTW *) {
             if (nType == FTW_F || nType == FTW_SL)
                 s_v.push_back(p + g_root.strRoot.size());
             return 0;
         },
         16, FTW_PHYS);
    std::vector<std::string> v = s_v;
    std::sort(v.begin(), v.end());
    return v;
}

struct Rec {
    char c;
    bool bKey;
    uint32_t uTime;
    std::vector<unsigned char> data;
};

// A copy that outlives the decoder. When the open fails only strWhy is filled, so tests assert
// bClean, which then stays false, before they look at the rest.
struct FileView {
    bool bOpened = false;
    bool bClean = false;       // walk and header agree
    std::string strWhy;
    RVFileHeader h;
    std::string strSdp;
    std::vector<RVFIndexEntry> idx;
    std::vector<Rec> recs;
};

inline FileView ReadRvf(const std::string &strDev)
{
    FileView v;
    char szErr[200];
    RVFDecoder *pD = RVFDecoderOpen(strDev.c_str(), szErr, sizeof szErr);
    if (!pD) {
        v.strWhy = szErr;
        return v;
    }
    v.bOpened = true;
    v.h = *RVFDecoderGetHeader(pD);
    v.strSdp = RVFDecoderGetSdp(pD);
    const RVFIndexEntry *p = nullptr;
    int n = RVFDecoderGetIndex(pD, &p);
    v.idx.assign(p, p + n);
    RVFRecord r;
    // Any result but 1 ends the loop, so the end of the file and a failed read look alike here;
    // the check of the scan below decides bClean.
    while (RVFDecoderNext(pD, &r, 1) == 1)
        v.recs.push_back({r.head.cChannel, (r.head.bFlags & RVF_FLAG_KEY) != 0, r.head.uTime,
                          std::vector<unsigned char>(r.pData, r.pData + r.nDataLen)});
    RVFScan scan;
    RVFDecoderScan(pD, &scan);
    char szWhy[200] = "";
    v.bClean = RVFDecoderCheck(pD, &scan, szWhy, sizeof szWhy) == 1;
    v.strWhy = szWhy;
    RVFDecoderClose(pD);
    return v;
}

inline std::string ReadText(const std::string &strDev)
{
    std::ifstream f(Host(strDev), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline const char kSdp[] = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
                           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=control:trackID=2\r\n";

// An access unit: SPS first for a key frame, else one slice.
inline std::vector<unsigned char> Frame(bool bKey, size_t nSlice = 100)
{
    std::vector<unsigned char> v;
    auto add = [&v](const std::vector<unsigned char> &nal) {
        // Each NAL unit gets a two-byte big-endian length that counts itself: the four-byte SPS
        // becomes 00 06 67 42 C0 1E, which puts its first byte at index 2.
        v.push_back((unsigned char)((nal.size() + 2) >> 8));
        v.push_back((unsigned char)(nal.size() + 2));
        v.insert(v.end(), nal.begin(), nal.end());
    };
    if (bKey) {
        add({0x67, 0x42, 0xC0, 0x1E});
        add({0x68, 0xCE, 0x3C, 0x80});
        // nSlice includes the NAL header byte and must be at least 1, as element 0 is written. A
        // key frame comes to nSlice + 14 bytes and another frame to nSlice + 2, so 114 and 102 by
        // default.
        std::vector<unsigned char> idr(nSlice, 0x55);
        idr[0] = 0x65;
        add(idr);
    } else {
        std::vector<unsigned char> slice(nSlice, 0x33);
        slice[0] = 0x41;
        add(slice);
    }
    return v;
}

// Hands on the writer's result: the tests expect 1 for an accepted sample, 0 for the one that ends
// the recording and -1 when nothing can be written.
inline int PutFrame(RVFWriter *pW, bool bKey, uint32_t uMs, size_t nSlice = 100)
{
    std::vector<unsigned char> f = Frame(bKey, nSlice);
    return RVFWriterWriteSample(pW, f.data(), (uint32_t)f.size(), uMs, bKey ? RVF_TYPE_VIDEO_KEY : RVF_TYPE_VIDEO);
}

} // namespace rvftest

#endif
