// The media model of the ONVIF media service: radazed.cfg sections as
// sources, configurations and profiles (tokens are section names), the
// resolution tables and the configuration forms every media operation builds.
#ifndef SOAPGATE_MEDIA_MODEL_H
#define SOAPGATE_MEDIA_MODEL_H

#include <string>

#include "inifile.h"
#include "soapH.h"

// Sections of each numbered kind that pusher builds programs from.
#define MEDIA_MAX_SECTIONS 4
// Longest profile or configuration name stored.
#define MEDIA_NAME_MAX 63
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
// MEDIA_MAX_SECTIONS), whose section exists. -1 for anything else.
int MediaTokenIndex(const ProfileHandle *h, MediaKind k, const char *pszToken);
// MAIN count of a kind (default as given), cut to 0..MEDIA_MAX_SECTIONS.
int MediaCount(const ProfileHandle *h, MediaKind k, int nDefault);
// A name that may be stored: printable ASCII, at most MEDIA_NAME_MAX characters.
int MediaNameOk(const char *psz);

// radazed.cfg loaded for one operation, released on every path.
class MediaCfg {
public:
    MediaCfg();
    ~MediaCfg();
    MediaCfg(const MediaCfg &) = delete;
    MediaCfg &operator=(const MediaCfg &) = delete;
    const ProfileHandle *Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }

private:
    ProfileHandle *m_h;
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
// Video source configuration of VI_CHN_CFG<n>; bProfile fills a zero width or
// height with the input's full picture.
ns2__VideoSourceConfiguration *MediaVideoSourceForm(struct soap *soap, const ProfileHandle *h, int n, bool bProfile);
// Video encoder configuration of VE_CFG<n>: a CUSTOM size from section
// pszCustomSec, other names looked up for video input VI_CHN_CFG<nVi>.
ns2__VideoEncoderConfiguration *MediaVideoEncoderForm(struct soap *soap, const ProfileHandle *h, int n,
                                                      const char *pszCustomSec, int nVi);
// Audio source configuration of AI_CHN_CFG<n> (source token: the section).
ns2__AudioSourceConfiguration *MediaAudioSourceForm(struct soap *soap, const ProfileHandle *h, int n);
// Audio encoder configuration of AE_CFG<n>.
ns2__AudioEncoderConfiguration *MediaAudioEncoderForm(struct soap *soap, const ProfileHandle *h, int n);
// The profile of PROG_CHN<n> with the configurations it links.
// With PTZ PtzEnable set the profile carries pPtz, or a PTZ configuration
// built here when pPtz is null.
ns2__Profile *MediaProfileForm(struct soap *soap, const ProfileHandle *h, int n, ns2__PTZConfiguration *pPtz = nullptr);
// The Encoding a VideoEncFormat text stands for (pusher's MJPEG is JPEG).
ns2__VideoEncoding MediaVideoEncoding(const char *pszFormat);

// ---- stream URI ----
// The RTSP URI under which the streaming server serves the program of profile
// section pszSection: pusher's stream name (or its TargetURL) on SERVER
// ListenPort, with pszHost (empty: the device's interface address). 1 built.
int GetProfileUrl(const ProfileHandle *h, const char *pszSection, const char *pszHost, std::string *pUri);

#endif
