// What pusher makes of the media model (media_model.h): the same defaults,
// checks, caps and limits as its start-up and encoders apply.
#include <string.h>
#include <strings.h>

#include "media_model.h"

namespace {

// Works out from the stored configuration which programs run and with what size, rate, bitrate and
// GOP. MediaRunRead fills a MediaRun once; the other functions only read it, so a caller can
// change a copy and ask what would follow. MediaProgramRuns is the central test, and the capture
// size and the frame rate caps count only programs that pass it. The lists of possible sizes and
// rates use the looser test in Links, since they tell what an encoder could be set to.
const int kMjpegMinBitrate = 1024;
// The limit holds for each side of a CUSTOM picture, and 4096 itself is still accepted.
const int kCustomMaxSide = 4096;
// Pixel counts: 1280 x 720 is 921600 and 1600 x 1200 is 1920000. Both are compared with >=, so a
// picture of exactly that size already counts as large or huge.
const long long kLargePicture = 921600LL, kHugePicture = 1920000LL;
// MediaEncoderSizes tries the names in this order, which is therefore the order of its result.
const char *const kNames[] = {"QCIF", "CIF", "2CIF", "4CIF", "1.0MEGA", "2.0MEGA"};

// The buffer has room for 127 characters and the end mark, which also bounds a SupportRes list.
std::string Str(const ProfileHandle *h, const std::string &strSec, const char *pszKey, const char *pszDefault)
{
    char sz[128];
    ProfileGetStr(strSec.c_str(), pszKey, sz, sizeof sz, pszDefault, h);
    return sz;
}

int Int(const ProfileHandle *h, const std::string &strSec, const char *pszKey, int nDefault)
{
    return ProfileGetInt(strSec.c_str(), pszKey, nDefault, h);
}

// A name of a comma list (blanks around it ignored, any case), as pusher
// matches SupportRes.
bool NameInList(const std::string &strList, const std::string &strName)
{
    // Goes on while p <= size, so the piece after the last comma is looked at too; p = e + 1 then
    // passes the end and stops the loop.
    size_t p = 0;
    while (p <= strList.size()) {
        size_t e = strList.find(',', p);
        if (e == std::string::npos)
            e = strList.size();
        size_t a = p, b = e;
        while (a < b && (strList[a] == ' ' || strList[a] == '\t'))
            a++;
        while (b > a && (strList[b - 1] == ' ' || strList[b - 1] == '\t'))
            b--;
        // The lengths must agree first, so CIF does not match inside 4CIF, while " 4cif " matches
        // 4CIF once its blanks are cut. An empty name matches nothing, not even the empty piece in
        // "CIF,,4CIF".
        if (b - a == strName.size() && !strncasecmp(strList.c_str() + a, strName.c_str(), strName.size()) &&
            !strName.empty())
            return true;
        p = e + 1;
    }
    return false;
}

bool IsCustom(const std::string &s) { return !strcasecmp(s.c_str(), "CUSTOM"); }

bool KnownFormat(const std::string &s)
{
    return !strcasecmp(s.c_str(), "H264") || !strcasecmp(s.c_str(), "JPEG") || !strcasecmp(s.c_str(), "MJPEG");
}

bool IsMjpeg(const std::string &s) { return !strcasecmp(s.c_str(), "JPEG") || !strcasecmp(s.c_str(), "MJPEG"); }

// Capture size of an input; the MT9D131 captures at least what its
// running programs encode.
void CaptureSize(const MediaRun &run, int nVi, int *pnWidth, int *pnHeight)
{
    const MediaVi &vi = run.vi[nVi];
    int w = vi.nWidth, h = vi.nHeight;
    // Width and height grow separately: an input of 640 x 480 with programs of 1280 x 720 and 1024
    // x 768 captures 1280 x 768. The calls do not lead back here, as MediaEncoderSize goes by
    // sensor and norm and not by the capture size.
    if (vi.nSensor == 2) {
        for (int k = 0; k < run.nProg; k++) {
            int ew, eh;
            if (run.prog[k].nVi == nVi && MediaProgramRuns(run, k, nullptr) &&
                MediaEncoderSize(run, run.prog[k].nVe, nVi, &ew, &eh)) {
                w = ew > w ? ew : w;
                h = eh > h ? eh : h;
            }
        }
    }
    *pnWidth = w;
    *pnHeight = h;
}

// The programs an encoder serves now, or may be given: enabled, with an
// input that exists.
bool Links(const MediaRun &run, int k, int nVe)
{
    const MediaProg &p = run.prog[k];
    // Unlike MediaProgramRuns this does not look at the encoder's format or resolution, so a
    // program that fails over its present resolution still limits what can be offered instead.
    return nVe >= 0 && p.bSection && p.bEnabled && p.nVe == nVe && p.nVi >= 0 && p.nVi < run.nVi && run.vi[p.nVi].bValid;
}

} // namespace

// Sensors 0 and 3 follow the norm, 25 for norm 0 and 30 for others; sensor 2 gives 30 and the
// remaining types 25.
int MediaInputFps(const MediaVi &vi)
{
    if (vi.nSensor == 0 || vi.nSensor == 3)
        return vi.nNorm == 0 ? 25 : 30;
    return vi.nSensor == 2 ? 30 : 25;
}

void MediaRunRead(const ProfileHandle *h, MediaRun *pRun)
{
    MediaRun &r = *pRun;
    // Starts from the defaults, so nothing of an earlier read stays in entries this one does not
    // fill.
    r = MediaRun();
    // As many as the tokens name; pusher's own counts (0 when missing) say
    // which of them it reads.
    r.nVi = MediaCount(h, MEDIA_VIDEO_SOURCE, 1);
    r.nVe = MediaCount(h, MEDIA_VIDEO_ENCODER, 1);
    r.nAi = MediaCount(h, MEDIA_AUDIO_SOURCE, 1);
    r.nAe = MediaCount(h, MEDIA_AUDIO_ENCODER, 1);
    r.nProg = MediaCount(h, MEDIA_PROFILE, 1);
    // Reads the same counts with 0 as the default. Without a stored count nVi is 1 but nViRead is
    // 0: source 0 is listed, yet not valid, and no program runs on it.
    const int nViRead = MediaCount(h, MEDIA_VIDEO_SOURCE, 0), nVeRead = MediaCount(h, MEDIA_VIDEO_ENCODER, 0);
    const int nProgRead = MediaCount(h, MEDIA_PROFILE, 0);
    for (int n = 0; n < r.nVi; n++) {
        const std::string s = MediaSection(MEDIA_VIDEO_SOURCE, n);
        MediaVi &v = r.vi[n];
        const int nDev = Int(h, s, "ViDev", 0);
        v.nViChn = Int(h, s, "ViChn", 1);
        const int nRgns = Int(h, s, "NumCoverRgns", 0);
        v.bValid = n < nViRead && nDev >= 0 && nDev <= 3 && v.nViChn >= 0 && v.nViChn <= 1 && nRgns >= 0 && nRgns <= 4;
        v.nSensor = Int(h, s, "SensorType", 0);
        v.nNorm = Int(h, s, "InputNorm", 0);
        v.nWidth = Int(h, s, "Width", 0);
        v.nHeight = Int(h, s, "Height", 0);
        // One stored side is enough to keep both as stored. An unlisted sensor type stays at 0 by
        // 0.
        if (v.nWidth == 0 && v.nHeight == 0) {
            if (v.nSensor == 0 || v.nSensor == 3) {
                v.nWidth = 704;
                v.nHeight = v.nNorm == 0 ? 288 : 240;
            } else if (v.nSensor == 1) {
                v.nWidth = 1280;
                v.nHeight = 720;
            } else if (v.nSensor == 2) {
                v.nWidth = 640;
                v.nHeight = 480;
            }
        }
    }
    for (int n = 0; n < r.nVe; n++) {
        const std::string s = MediaSection(MEDIA_VIDEO_ENCODER, n);
        MediaVe &e = r.ve[n];
        e.bValid = n < nVeRead;
        e.strFormat = Str(h, s, "VideoEncFormat", "H264");
        e.strResolution = Str(h, s, "Resolution", "");
        // Own sides are read for CUSTOM alone; the size of a named resolution depends on the input
        // and is worked out in MediaEncoderSize.
        if (IsCustom(e.strResolution)) {
            e.nWidth = Int(h, s, "Width", 0);
            e.nHeight = Int(h, s, "Height", 0);
        }
        e.nFps = Int(h, s, "FPS", 10);
        e.nBitrate = Int(h, s, "Bitrate", 512);
        e.nGop = Int(h, s, "GOP", 100);
    }
    for (int n = 0; n < r.nAe; n++)
        r.abAeG711[n] = !strcasecmp(Str(h, MediaSection(MEDIA_AUDIO_ENCODER, n), "AudioEncFormat", "AMR").c_str(), "G711");
    for (int n = 0; n < r.nProg; n++) {
        const std::string s = MediaSection(MEDIA_PROFILE, n);
        MediaProg &p = r.prog[n];
        // A profile without a section keeps its place with default values, so an index still
        // equals the number in the token.
        p.bSection = ProfileIsSectionExisted(s.c_str(), h) != 0;
        if (!p.bSection)
            continue;
        // A profile beyond pusher's own count is off, whatever its ProgEnable says.
        p.bEnabled = n < nProgRead && Int(h, s, "ProgEnable", 0) != 0;
        p.nVi = Int(h, s, "ViChnCfg", -1);
        p.nVe = Int(h, s, "VeCfg", -1);
        p.nAi = Int(h, s, "AiChnCfg", -1);
        p.nAe = Int(h, s, "AeCfg", -1);
        p.bAiEnable = Int(h, s, "AiEnable", 0) != 0;
        // Without a stored index a profile streams under its own number, which
        // MediaFreeStreamIndex then sees as taken.
        p.nStreamIndex = Int(h, s, "ChnStreamIndex", n);
        p.strSupportRes = Str(h, s, "SupportRes", "");
    }
}

// Returns 1 with the size, or 0 when there is none; callers must check this before they use the
// numbers. The input has to exist even for a CUSTOM size, which does not depend on it.
int MediaEncoderSize(const MediaRun &run, int nVe, int nVi, int *pnWidth, int *pnHeight)
{
    if (nVe < 0 || nVe >= run.nVe || nVi < 0 || nVi >= run.nVi)
        return 0;
    const MediaVe &e = run.ve[nVe];
    if (IsCustom(e.strResolution)) {
        if (e.nWidth <= 0 || e.nHeight <= 0 || e.nWidth > kCustomMaxSide || e.nHeight > kCustomMaxSide)
            return 0;
        *pnWidth = e.nWidth;
        *pnHeight = e.nHeight;
        return 1;
    }
    return ResolutionNameToSize(run.vi[nVi].nSensor, run.vi[nVi].nNorm, e.strResolution.c_str(), pnWidth, pnHeight);
}

// The first check that fails gives the reason; pWhy may be null when only the answer counts. The
// order matters, as each index is checked before it is used.
int MediaProgramRuns(const MediaRun &run, int k, std::string *pWhy)
{
    auto no = [pWhy](const char *psz) {
        if (pWhy)
            *pWhy = psz;
        return 0;
    };
    if (k < 0 || k >= run.nProg || !run.prog[k].bSection)
        return no("no such program");
    const MediaProg &p = run.prog[k];
    if (p.nVi < 0)
        return no("the profile has no video source");
    if (p.nVe < 0)
        return no("the profile has no video encoder");
    if (!p.bEnabled)
        return no("the program is switched off");
    if (p.nVi >= run.nVi || !run.vi[p.nVi].bValid)
        return no("the video source cannot be used");
    if (p.nVe >= run.nVe || !run.ve[p.nVe].bValid)
        return no("the video encoder does not exist");
    const MediaVe &e = run.ve[p.nVe];
    // An empty list allows every resolution. An encoder set to CUSTOM passes a filled list only if
    // the list holds that word.
    if (!p.strSupportRes.empty() && !NameInList(p.strSupportRes, e.strResolution))
        return no("the program does not support the encoder's resolution");
    if (!KnownFormat(e.strFormat))
        return no("the encoder's format is not supported");
    int w, h;
    if (!MediaEncoderSize(run, p.nVe, p.nVi, &w, &h))
        return no("the encoder's resolution does not fit the video source");
    return 1;
}

int MediaEncoderFps(const MediaRun &run, int nVe)
{
    if (nVe < 0 || nVe >= run.nVe)
        return 0;
    int nFps = run.ve[nVe].nFps;
    int nFirst = -1, nRunning = 0;
    // Counts the running programs of all encoders, not just of this one, because the caps below
    // depend on the total.
    for (int k = 0; k < run.nProg; k++)
        nRunning += MediaProgramRuns(run, k, nullptr);
    // The largest input picture decides the caps; they hold for every
    // program the encoder serves.
    long long llMax = 0;
    for (int n = 0; n < run.nVi; n++) {
        if (!run.vi[n].bValid)
            continue;
        int w, h;
        CaptureSize(run, n, &w, &h);
        // Widened before the multiplication, so the product is not formed in int.
        llMax = (long long)w * h > llMax ? (long long)w * h : llMax;
    }
    for (int k = 0; k < run.nProg; k++) {
        if (run.prog[k].nVe != nVe || !MediaProgramRuns(run, k, nullptr))
            continue;
        if (nFirst < 0)
            nFirst = k;
        if (llMax < kLargePicture)
            continue;
        const bool bHuge = llMax >= kHugePicture;
        int w = 0, h = 0;
        MediaEncoderSize(run, nVe, run.prog[k].nVi, &w, &h);
        const long long llEnc = (long long)w * h;
        // With a huge input the cap is 15, or 10 when two or more programs run and this one
        // encodes a huge picture itself; with a large input it is 25 or 20. Two programs on a 1600
        // x 1200 input, one encoding that size and the other 640 x 480, get 10 and 15.
        const int nCap = (nRunning < 2 || llEnc < (bHuge ? kHugePicture : kLargePicture)) ? (bHuge ? 15 : 25)
                                                                                           : (bHuge ? 10 : 20);
        // An encoder that serves several programs ends up with the lowest of their caps.
        nFps = nFps > nCap ? nCap : nFps;
    }
    // The first running program decides which input limits the rate; without one it is input 0.
    const int nVi = nFirst >= 0 ? run.prog[nFirst].nVi : 0;
    if (nVi >= run.nVi)
        return nFps < 1 ? 1 : nFps;
    const MediaVi &vi = run.vi[nVi];
    int w, h;
    CaptureSize(run, nVi, &w, &h);
    // The doubling has to follow the caps: a stored 25 capped to 15 becomes 30, while doubling
    // first would end at 15.
    if (vi.nSensor == 2 && (long long)w * h >= kHugePicture)
        nFps = nFps * 2 > 30 ? 30 : nFps * 2;
    const int nInput = MediaInputFps(vi);
    nFps = nFps > nInput ? nInput : nFps;
    // The rate never falls below 1 for an encoder that exists, even when 0 is stored.
    return nFps < 1 ? 1 : nFps;
}

int MediaEncoderBitrate(const MediaRun &run, int nVe)
{
    if (nVe < 0 || nVe >= run.nVe)
        return 0;
    const MediaVe &e = run.ve[nVe];
    // Only the two JPEG names have the lower limit: a stored 512 becomes 1024 for them and stays
    // 512 for H264.
    return IsMjpeg(e.strFormat) && e.nBitrate < kMjpegMinBitrate ? kMjpegMinBitrate : e.nBitrate;
}

int MediaEncoderGop(const MediaRun &run, int nVe)
{
    if (nVe < 0 || nVe >= run.nVe)
        return 0;
    const MediaVe &e = run.ve[nVe];
    // At most five seconds of the stored rate, not of the capped one: FPS 10 with GOP 100 gives
    // 50. A rate of 0 sets no limit.
    return e.nFps != 0 && e.nGop > 5 * e.nFps ? 5 * e.nFps : e.nGop;
}

std::vector<std::pair<int, int>> MediaEncoderSizes(const MediaRun &run, int nVe, int nExtra)
{
    std::vector<std::pair<int, int>> out;
    std::vector<int> progs;
    // nExtra is a program that is to get the encoder but need not be linked yet. If it is linked
    // already it is still taken only once.
    for (int k = 0; k < run.nProg; k++)
        if (k == nExtra || Links(run, k, nVe))
            progs.push_back(k);
    for (const char *pszName : kNames) {
        int w0 = 0, h0 = 0;
        bool bAll = true;
        // An encoder without programs is judged by input 0 alone; with no input the list stays
        // empty.
        if (progs.empty()) {
            bAll = run.nVi > 0 && ResolutionNameToSize(run.vi[0].nSensor, run.vi[0].nNorm, pszName, &w0, &h0);
        }
        for (size_t i = 0; i < progs.size() && bAll; i++) {
            const MediaProg &p = run.prog[progs[i]];
            int w = 0, h = 0;
            // A program without a usable source is judged by input 0 as well, which can happen for
            // nExtra.
            const int nVi = p.nVi >= 0 && p.nVi < run.nVi ? p.nVi : 0;
            // A name is offered only if every program supports it and gets the same size from it.
            // If two inputs turn one name into different sizes, it is left out; the first program
            // sets the size to compare with.
            bAll = nVi < run.nVi && (p.strSupportRes.empty() || NameInList(p.strSupportRes, pszName)) &&
                   ResolutionNameToSize(run.vi[nVi].nSensor, run.vi[nVi].nNorm, pszName, &w, &h) &&
                   (i == 0 || (w == w0 && h == h0));
            if (i == 0) {
                w0 = w;
                h0 = h;
            }
        }
        if (bAll)
            out.emplace_back(w0, h0);
    }
    return out;
}

int MediaEncoderMaxFps(const MediaRun &run, int nVe, int nExtra)
{
    int nMax = 0;
    for (int k = 0; k < run.nProg; k++) {
        if (k != nExtra && !Links(run, k, nVe))
            continue;
        const int nVi = run.prog[k].nVi >= 0 && run.prog[k].nVi < run.nVi ? run.prog[k].nVi : 0;
        if (nVi >= run.nVi)
            continue;
        const int n = MediaInputFps(run.vi[nVi]);
        // Keeps the lowest input rate, with 0 meaning none seen yet: programs on inputs of 25 and
        // 30 give 25.
        nMax = nMax == 0 || n < nMax ? n : nMax;
    }
    // No program with an input was found, so input 0 decides, or 25 when there are no inputs at
    // all.
    if (nMax == 0)
        nMax = run.nVi > 0 ? MediaInputFps(run.vi[0]) : 25;
    return nMax;
}

int MediaUseCount(const MediaRun &run, MediaKind k, int n)
{
    int nCount = 0;
    for (int i = 0; i < run.nProg; i++) {
        const MediaProg &p = run.prog[i];
        if (!p.bSection)
            continue;
        switch (k) {
        case MEDIA_VIDEO_SOURCE: nCount += p.nVi == n; break;
        case MEDIA_VIDEO_ENCODER: nCount += p.nVe == n; break;
        case MEDIA_AUDIO_SOURCE: nCount += p.nAi == n; break;
        // An audio encoder counts as used only if the audio is switched on and has a source. For
        // no kind does it matter whether the program itself is enabled.
        case MEDIA_AUDIO_ENCODER: nCount += p.nAe == n && p.bAiEnable && p.nAi >= 0; break;
        default: break;
        }
    }
    return nCount;
}

int MediaFreeStreamIndex(const MediaRun &run, int nProg)
{
    // The loop needs no upper bound: each program holds at most one index, so a free one turns up
    // by run.nProg at the latest. With 0, 1 and 3 taken by others the result is 2.
    for (int nIndex = 0;; nIndex++) {
        bool bUsed = false;
        for (int k = 0; k < run.nProg && !bUsed; k++)
            bUsed = k != nProg && run.prog[k].bSection && run.prog[k].nStreamIndex == nIndex;
        if (!bUsed)
            return nIndex;
    }
}
