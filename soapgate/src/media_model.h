// The media model of the ONVIF media service: radazed.cfg sections as
// sources, configurations and profiles (tokens are section names), the
// resolution tables and the configuration forms every media operation builds.
#ifndef SOAPGATE_MEDIA_MODEL_H
#define SOAPGATE_MEDIA_MODEL_H

#include <string>
#include <utility>
#include <vector>

#include "ini/inifile.h"
#include "soapH.h"

// Sections of each numbered kind that pusher builds programs from.
#define MEDIA_MAX_SECTIONS 4
// Longest profile or configuration name stored.
#define MEDIA_NAME_MAX 63
// pusher's G.711: kbit/s and kHz, as the schema counts them.
#define MEDIA_G711_KBPS 64
#define MEDIA_G711_KHZ 8
// Largest picture the video input bounds may cover.
#define MEDIA_MAX_WIDTH 1600
#define MEDIA_MAX_HEIGHT 1200

// ---- resolution tables ----
// The size of a resolution name (any case) for the video input's SensorType
// and InputNorm: 1 with *pnWidth x *pnHeight, 0 when the row has no such name.
int ResolutionNameToSize(int nSensorType, int nInputNorm, const char *pszName, int *pnWidth, int *pnHeight);
// The name of that size in the same row (a static text), "CUSTOM" when none fits.
const char *ResolutionSizeToName(int nSensorType, int nInputNorm, int nWidth, int nHeight);

// ---- tokens ----
enum MediaKind { MEDIA_PROFILE, MEDIA_VIDEO_SOURCE, MEDIA_VIDEO_ENCODER, MEDIA_AUDIO_SOURCE, MEDIA_AUDIO_ENCODER };
// The section name of number n ("PROG_CHN0", "VE_CFG1", ...).
std::string MediaSection(MediaKind k, int n);
// The number of a token of kind k: exactly the kind's prefix and a decimal
// number without sign or leading zero, below the kind's MAIN count (at most
// MEDIA_MAX_SECTIONS), whose section exists; an audio encoder only of
// G.711 (pusher's AMR has no name in the schema). -1 for anything else.
int MediaTokenIndex(const ProfileHandle *h, MediaKind k, const char *pszToken);
// MAIN count of a kind (default as given), cut to 0..MEDIA_MAX_SECTIONS.
int MediaCount(const ProfileHandle *h, MediaKind k, int nDefault);
// A name that may be stored: printable ASCII, at most MEDIA_NAME_MAX characters.
int MediaNameOk(const char *psz);

// ---- what pusher makes of the media model ----
// The sections as pusher reads them at start (its defaults, its checks), so
// that readings and options say what the device runs and a change is
// checked against the rules pusher applies.
struct MediaVi {
    bool bValid = false;    // below pusher's count, ViDev 0..3, ViChn 0..1
    int nSensor = 0, nNorm = 0;
    int nWidth = 0, nHeight = 0; // capture size (the sensor's default when 0 x 0)
    int nViChn = 1;
};
struct MediaVe {
    bool bValid = false;    // below pusher's count
    std::string strFormat = "H264", strResolution;
    int nWidth = 0, nHeight = 0; // CUSTOM only
    int nFps = 10, nBitrate = 512, nGop = 100;
};
struct MediaProg {
    bool bSection = false;  // below NumProgChns, with its section
    bool bEnabled = false;  // ProgEnable (below pusher's count)
    int nVi = -1, nVe = -1, nAi = -1, nAe = -1;
    bool bAiEnable = false;
    int nStreamIndex = 0;
    std::string strSupportRes;
};
struct MediaRun {
    int nVi = 0, nVe = 0, nAi = 0, nAe = 0, nProg = 0;
    MediaVi vi[MEDIA_MAX_SECTIONS];
    MediaVe ve[MEDIA_MAX_SECTIONS];
    MediaProg prog[MEDIA_MAX_SECTIONS];
    bool abAeG711[MEDIA_MAX_SECTIONS] = {};
};
// Reads the five kinds of sections.
void MediaRunRead(const ProfileHandle *h, MediaRun *pRun);
// The frame rate of an input (25 or 30).
int MediaInputFps(const MediaVi &vi);
// The picture of encoder nVe on input nVi: 1 with its size (CUSTOM: its own
// Width and Height), 0 when pusher would refuse it.
int MediaEncoderSize(const MediaRun &run, int nVe, int nVi, int *pnWidth, int *pnHeight);
// 1 when pusher pushes program k (enabled, an input, an encoder of a known
// format whose size it can make and that SupportRes lists); else 0 with the
// reason in *pWhy (may be null).
int MediaProgramRuns(const MediaRun &run, int k, std::string *pWhy);
// The frames per second encoder nVe runs at: its FPS under the caps pusher
// sets for large inputs, doubled for large MT9D131 pictures, never above the
// input's rate (the input of the first program it runs in, else VI_CHN_CFG0).
int MediaEncoderFps(const MediaRun &run, int nVe);
// The bit rate it runs at (kbit/s): an MJPEG encoder takes at least 1024.
int MediaEncoderBitrate(const MediaRun &run, int nVe);
// Its key-frame interval: GOP, at most 5 x FPS.
int MediaEncoderGop(const MediaRun &run, int nVe);
// The sizes encoder nVe can be given: those every enabled program that links
// it (and program nExtra, -1 for none) accepts on its input (SupportRes, the
// resolution table); VI_CHN_CFG0's row when no program links it. In table
// order, CUSTOM never.
std::vector<std::pair<int, int>> MediaEncoderSizes(const MediaRun &run, int nVe, int nExtra);
// The highest frame rate those programs' inputs give.
int MediaEncoderMaxFps(const MediaRun &run, int nVe, int nExtra);
// The profiles that link configuration n of kind k (an audio encoder only
// when the profile pushes audio).
int MediaUseCount(const MediaRun &run, MediaKind k, int n);
// The lowest stream index that no other program uses (for a new profile).
int MediaFreeStreamIndex(const MediaRun &run, int nProg);

// radazed.cfg loaded for one operation, released on every path; what
// pusher makes of it is read on first use.
class MediaCfg {
public:
    MediaCfg();
    ~MediaCfg();
    MediaCfg(const MediaCfg &) = delete;
    MediaCfg &operator=(const MediaCfg &) = delete;
    const ProfileHandle *Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    const MediaRun &Run() const;

private:
    ProfileHandle *m_h;
    mutable bool m_bRun = false;
    mutable MediaRun m_run;
};

// ---- faults shared by the media operations ----
// radazed.cfg could not be loaded.
int MediaCriticalError(struct soap *soap);
// Sender ter:InvalidArgVal ter:NoProfile / ter:NoConfig / ter:ConfigModify with the reason.
int MediaNoProfile(struct soap *soap, const char *pszReason);
int MediaNoConfig(struct soap *soap, const char *pszReason);
int MediaConfigModify(struct soap *soap, const char *pszReason);
// A direct write of radazed.cfg failed.
int MediaWriteFailed(struct soap *soap);
int MediaVideoAnalyticsNotSupported(struct soap *soap);

// ---- configuration forms ----
// They read as the device runs them (MediaRun): sizes, rates and use counts.
// Video source configuration of VI_CHN_CFG<n>; bProfile fills a zero width or
// height with the input's capture size.
ns2__VideoSourceConfiguration *MediaVideoSourceForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                    int n, bool bProfile);
// The input encoder n is seen on: the first program's that runs it, else the
// first enabled one's that links it, else VI_CHN_CFG0.
int MediaEncoderInput(const MediaRun &run, int nVe);
// Video encoder configuration of VE_CFG<n>, its size on input nVi (-1: the
// input of MediaEncoderInput).
ns2__VideoEncoderConfiguration *MediaVideoEncoderForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                      int n, int nVi = -1);
// Audio source configuration of AI_CHN_CFG<n> (source token: the section).
ns2__AudioSourceConfiguration *MediaAudioSourceForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                    int n);
// Audio encoder configuration of AE_CFG<n>: G.711 (the only codec of pusher's
// that the schema can name), 64 kbit/s at 8 kHz.
ns2__AudioEncoderConfiguration *MediaAudioEncoderForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                      int n);
// The profile of PROG_CHN<n> with the configurations it links (its audio
// encoder only while it pushes audio of a codec the schema names).
// With PTZ PtzEnable set the profile carries pPtz, or a PTZ configuration
// built here when pPtz is null.
ns2__Profile *MediaProfileForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run, int n,
                               ns2__PTZConfiguration *pPtz = nullptr);
// The Encoding a VideoEncFormat text stands for (pusher's MJPEG is JPEG).
ns2__VideoEncoding MediaVideoEncoding(const char *pszFormat);

// ---- stream URI ----
// The RTSP URI under which the streaming server serves the program of profile
// section pszSection: pusher's stream name (or its TargetURL) on SERVER
// ListenPort, with pszHost (empty: the device's interface address). 1 built.
int GetProfileUrl(const ProfileHandle *h, const char *pszSection, const char *pszHost, std::string *pUri);

#endif
