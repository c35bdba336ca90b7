// Media service: the configuration lists, single configurations, their
// changes and options. Video source bounds are written straight into
// radazed.cfg; video encoder changes go to pusher's merge as a changes file.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "handler.h"
#include "media_model.h"
#include "process.h"

namespace {

const char kNoProfileText[] = "The requested profile token ProfileToken does not exist.";
const char kNoConfigText[] = "The requested configuration indicated with ConfigurationToken does not exist.";
const char kNotPossible[] = "The configuration parameters are not possible to set";
const char kNotPossibleStop[] = "The configuration parameters are not possible to set.";
// SupportRes: names taken, and the longest name.
const int kMaxSupportRes = 16;
const size_t kMaxResName = 15;

void VideoSourceList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__VideoSourceConfiguration **pp)
{
    const int nCount = MediaCount(h, MEDIA_VIDEO_SOURCE, 0);
    *pp = soap_new_ns2__VideoSourceConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaVideoSourceForm(soap, h, n, false);
    *pnSize = nCount;
}

void VideoEncoderList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__VideoEncoderConfiguration **pp)
{
    const int nCount = MediaCount(h, MEDIA_VIDEO_ENCODER, 1);
    *pp = soap_new_ns2__VideoEncoderConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaVideoEncoderForm(soap, h, n, MediaSection(MEDIA_VIDEO_ENCODER, n).c_str(), 0);
    *pnSize = nCount;
}

void AudioSourceList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__AudioSourceConfiguration **pp)
{
    const int nCount = MediaCount(h, MEDIA_AUDIO_SOURCE, 0);
    *pp = soap_new_ns2__AudioSourceConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaAudioSourceForm(soap, h, n);
    *pnSize = nCount;
}

void AudioEncoderList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__AudioEncoderConfiguration **pp)
{
    const int nCount = MediaCount(h, MEDIA_AUDIO_ENCODER, 1);
    *pp = soap_new_ns2__AudioEncoderConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaAudioEncoderForm(soap, h, n);
    *pnSize = nCount;
}

// The options operations: a given profile token, then a given configuration
// token of kind k (MEDIA_PROFILE: there is none of that kind), must exist.
int CheckOptionTokens(struct soap *soap, const ProfileHandle *h, const char *pszProfile, const char *pszConfig,
                      MediaKind k, int *pnProfile)
{
    *pnProfile = -1;
    if (pszProfile) {
        *pnProfile = MediaTokenIndex(h, MEDIA_PROFILE, pszProfile);
        if (*pnProfile < 0)
            return MediaNoProfile(soap, "The requested profile token ProfileToken does not exist");
    }
    if (pszConfig && (k == MEDIA_PROFILE || MediaTokenIndex(h, k, pszConfig) < 0))
        return MediaNoConfig(soap, "The requested configuration does not exist");
    return SOAP_OK;
}

ns2__IntRange *Range(struct soap *soap, int nMin, int nMax)
{
    ns2__IntRange *r = soap_new_ns2__IntRange(soap);
    r->Min = nMin;
    r->Max = nMax;
    return r;
}

char **OneToken(struct soap *soap, const char *psz)
{
    char **pp = (char **)soap_malloc(soap, sizeof(char *));
    pp[0] = soap_strdup(soap, psz);
    return pp;
}

// A key of the changes file, only when the stored text differs.
void SetIfChanged(ChangesFile &cf, const ProfileHandle *h, const char *pszSec, const char *pszKey,
                  const std::string &strValue)
{
    char szNow[128];
    const int bFound = ProfileGetStr(pszSec, pszKey, szNow, sizeof szNow, "", h);
    if (!bFound || strValue != szNow)
        cf.Set(pszSec, pszKey, strValue.c_str());
}

} // namespace

// ---- lists ----

int __med__GetVideoSourceConfigurations(struct soap *soap, _med__GetVideoSourceConfigurations *,
                                        _med__GetVideoSourceConfigurationsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    VideoSourceList(soap, cfg.Get(), &r->__sizeConfigurations, &r->Configurations);
    return SOAP_OK;
}

int __med__GetVideoEncoderConfigurations(struct soap *soap, _med__GetVideoEncoderConfigurations *,
                                         _med__GetVideoEncoderConfigurationsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    VideoEncoderList(soap, cfg.Get(), &r->__sizeConfigurations, &r->Configurations);
    return SOAP_OK;
}

int __med__GetAudioSourceConfigurations(struct soap *soap, _med__GetAudioSourceConfigurations *,
                                        _med__GetAudioSourceConfigurationsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    AudioSourceList(soap, cfg.Get(), &r->__sizeConfigurations, &r->Configurations);
    return SOAP_OK;
}

int __med__GetAudioEncoderConfigurations(struct soap *soap, _med__GetAudioEncoderConfigurations *,
                                         _med__GetAudioEncoderConfigurationsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    AudioEncoderList(soap, cfg.Get(), &r->__sizeConfigurations, &r->Configurations);
    return SOAP_OK;
}

int __med__GetVideoAnalyticsConfigurations(struct soap *soap, _med__GetVideoAnalyticsConfigurations *,
                                           _med__GetVideoAnalyticsConfigurationsResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

int __med__GetMetadataConfigurations(struct soap *, _med__GetMetadataConfigurations *,
                                     _med__GetMetadataConfigurationsResponse *)
{
    return SOAP_OK;
}

// ---- single configurations ----

int __med__GetVideoSourceConfiguration(struct soap *soap, _med__GetVideoSourceConfiguration *q,
                                       _med__GetVideoSourceConfigurationResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, q->ConfigurationToken);
    if (n < 0)
        return MediaNoConfig(soap, kNoConfigText);
    r->Configuration = MediaVideoSourceForm(soap, cfg.Get(), n, false);
    const std::string strSec = MediaSection(MEDIA_VIDEO_SOURCE, n);
    r->Configuration->SourceToken = Dup(
        soap, MediaSection(MEDIA_VIDEO_SOURCE, ProfileGetInt(strSec.c_str(), "SourceToken", 0, cfg.Get())));
    return SOAP_OK;
}

int __med__GetVideoEncoderConfiguration(struct soap *soap, _med__GetVideoEncoderConfiguration *q,
                                        _med__GetVideoEncoderConfigurationResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_ENCODER, q->ConfigurationToken);
    if (n < 0)
        return MediaNoConfig(soap, kNoConfigText);
    r->Configuration = MediaVideoEncoderForm(soap, cfg.Get(), n, MediaSection(MEDIA_VIDEO_ENCODER, n).c_str(), 0);
    return SOAP_OK;
}

int __med__GetAudioSourceConfiguration(struct soap *soap, _med__GetAudioSourceConfiguration *q,
                                       _med__GetAudioSourceConfigurationResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_AUDIO_SOURCE, q->ConfigurationToken);
    if (n < 0)
        return MediaNoConfig(soap, kNoConfigText);
    r->Configuration = MediaAudioSourceForm(soap, cfg.Get(), n);
    const std::string strSec = MediaSection(MEDIA_AUDIO_SOURCE, n);
    r->Configuration->SourceToken = Dup(
        soap, MediaSection(MEDIA_AUDIO_SOURCE, ProfileGetInt(strSec.c_str(), "SourceToken", 0, cfg.Get())));
    return SOAP_OK;
}

int __med__GetAudioEncoderConfiguration(struct soap *soap, _med__GetAudioEncoderConfiguration *q,
                                        _med__GetAudioEncoderConfigurationResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_AUDIO_ENCODER, q->ConfigurationToken);
    if (n < 0)
        return MediaNoConfig(soap, kNoConfigText);
    r->Configuration = MediaAudioEncoderForm(soap, cfg.Get(), n);
    return SOAP_OK;
}

int __med__GetVideoAnalyticsConfiguration(struct soap *soap, _med__GetVideoAnalyticsConfiguration *,
                                          _med__GetVideoAnalyticsConfigurationResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

// The device has no metadata configuration, so no token names one.
int __med__GetMetadataConfiguration(struct soap *soap, _med__GetMetadataConfiguration *,
                                    _med__GetMetadataConfigurationResponse *)
{
    return MediaNoConfig(soap, kNoConfigText);
}

// ---- compatible configurations: every one fits every profile ----

#define MEDIA_COMPATIBLE(op, fill)                                                                            \
    int __med__GetCompatible##op##Configurations(struct soap *soap, _med__GetCompatible##op##Configurations *q, \
                                                 _med__GetCompatible##op##ConfigurationsResponse *r)           \
    {                                                                                                          \
        MediaCfg cfg;                                                                                          \
        if (!cfg)                                                                                              \
            return MediaCriticalError(soap);                                                                   \
        if (MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken) < 0)                                    \
            return MediaNoProfile(soap, kNoProfileText);                                                       \
        fill(soap, cfg.Get(), &r->__sizeConfigurations, &r->Configurations);                                   \
        return SOAP_OK;                                                                                        \
    }

MEDIA_COMPATIBLE(VideoEncoder, VideoEncoderList)
MEDIA_COMPATIBLE(VideoSource, VideoSourceList)
MEDIA_COMPATIBLE(AudioEncoder, AudioEncoderList)
MEDIA_COMPATIBLE(AudioSource, AudioSourceList)

int __med__GetCompatibleVideoAnalyticsConfigurations(struct soap *soap, _med__GetCompatibleVideoAnalyticsConfigurations *,
                                                     _med__GetCompatibleVideoAnalyticsConfigurationsResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

int __med__GetCompatibleMetadataConfigurations(struct soap *soap, _med__GetCompatibleMetadataConfigurations *q,
                                               _med__GetCompatibleMetadataConfigurationsResponse *)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    if (MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken) < 0)
        return MediaNoProfile(soap, kNoProfileText);
    return SOAP_OK;
}

// ---- changes ----

int __med__SetVideoSourceConfiguration(struct soap *soap, _med__SetVideoSourceConfiguration *q,
                                       _med__SetVideoSourceConfigurationResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ns2__VideoSourceConfiguration *c = q->Configuration;
    const int n = c ? MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, c->token) : -1;
    if (n < 0)
        return MediaNoConfig(soap, "The configuration does not exist");
    if (MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, c->SourceToken) < 0)
        return MediaConfigModify(soap, kNotPossible);
    if (!c->Bounds)
        return MediaConfigModify(soap, kNotPossibleStop);
    const long long x = c->Bounds->x, y = c->Bounds->y, w = c->Bounds->width, hgt = c->Bounds->height;
    if (x < 0 || y < 0 || w <= 0 || hgt <= 0 || w % 8 != 0 || x + w > MEDIA_MAX_WIDTH || y + hgt > MEDIA_MAX_HEIGHT)
        return MediaConfigModify(soap, kNotPossibleStop);
    char szBounds[64];
    snprintf(szBounds, sizeof szBounds, "%lld,%lld,%lld,%lld", x, y, w, hgt);
    if (!write_profile_string(MediaSection(MEDIA_VIDEO_SOURCE, n).c_str(), "Bounds", szBounds, SOAPGATE_CFG))
        return MediaWriteFailed(soap);
    return SOAP_OK;
}

int __med__SetVideoEncoderConfiguration(struct soap *soap, _med__SetVideoEncoderConfiguration *q,
                                        _med__SetVideoEncoderConfigurationResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ProfileHandle *h = cfg.Get();
    const ns2__VideoEncoderConfiguration *c = q->Configuration;
    const int n = c ? MediaTokenIndex(h, MEDIA_VIDEO_ENCODER, c->token) : -1;
    if (n < 0)
        return MediaNoConfig(soap, "The configuration does not exist");
    const std::string strSec = MediaSection(MEDIA_VIDEO_ENCODER, n);
    const char *pszSec = strSec.c_str();

    // Everything is checked before the first key is written.
    const char *pszName = c->Name ? c->Name : "";
    if (!MediaNameOk(pszName))
        return MediaConfigModify(soap, kNotPossible);
    char szFormat[32];
    ProfileGetStr(pszSec, "VideoEncFormat", szFormat, sizeof szFormat, "", h);
    const char *pszFormat = nullptr;
    if (c->Encoding == ns2__VideoEncoding__H264)
        pszFormat = "H264";
    else if (c->Encoding == ns2__VideoEncoding__JPEG)
        // pusher's MJPEG is this encoding already: no needless restart.
        pszFormat = MediaVideoEncoding(szFormat) == ns2__VideoEncoding__JPEG && szFormat[0] ? szFormat : "JPEG";
    else
        return MediaConfigModify(soap, kNotPossible);
    const char *pszRes = nullptr;
    if (c->Resolution) {
        const int nSensor = ProfileGetInt("VI_CHN_CFG0", "SensorType", 0, h);
        const int nNorm = ProfileGetInt("VI_CHN_CFG0", "InputNorm", 0, h);
        const int w = c->Resolution->Width, hh = c->Resolution->Height;
        pszRes = w % 8 == 0 && hh % 8 == 0 ? ResolutionSizeToName(nSensor, nNorm, w, hh) : "CUSTOM";
        if (!strcmp(pszRes, "CUSTOM"))
            return MediaConfigModify(soap, kNotPossibleStop);
    }
    if (c->Encoding == ns2__VideoEncoding__H264 && c->H264 && c->H264->H264Profile != ns2__H264Profile__Baseline)
        return MediaConfigModify(soap, kNotPossible);

    ChangesFile cf;
    SetIfChanged(cf, h, pszSec, "Name", pszName);
    SetIfChanged(cf, h, pszSec, "VideoEncFormat", pszFormat);
    if (pszRes)
        SetIfChanged(cf, h, pszSec, "Resolution", pszRes);
    if (c->Quality >= 1.0f && c->Quality <= 6.0f)
        SetIfChanged(cf, h, pszSec, "PicLevel", std::to_string(6 - (int)c->Quality));
    if (c->RateControl) {
        if (c->RateControl->BitrateLimit >= 32 && c->RateControl->BitrateLimit <= 8000)
            SetIfChanged(cf, h, pszSec, "Bitrate", std::to_string(c->RateControl->BitrateLimit));
        if (c->RateControl->FrameRateLimit > 1)
            SetIfChanged(cf, h, pszSec, "FPS", std::to_string(c->RateControl->FrameRateLimit));
    }
    if (c->Encoding == ns2__VideoEncoding__H264 && c->H264 && c->H264->GovLength > 4)
        SetIfChanged(cf, h, pszSec, "GOP", std::to_string(c->H264->GovLength));
    return cf.Commit(soap);
}

int __med__SetAudioSourceConfiguration(struct soap *soap, _med__SetAudioSourceConfiguration *,
                                       _med__SetAudioSourceConfigurationResponse *)
{
    return MediaConfigModify(soap, kNotPossible);
}

int __med__SetAudioEncoderConfiguration(struct soap *soap, _med__SetAudioEncoderConfiguration *q,
                                        _med__SetAudioEncoderConfigurationResponse *)
{
    if (q->Configuration && q->Configuration->Encoding == ns2__AudioEncoding__G711)
        return SOAP_OK;
    return MediaConfigModify(soap, kNotPossible);
}

int __med__SetVideoAnalyticsConfiguration(struct soap *soap, _med__SetVideoAnalyticsConfiguration *,
                                          _med__SetVideoAnalyticsConfigurationResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

int __med__SetMetadataConfiguration(struct soap *, _med__SetMetadataConfiguration *,
                                    _med__SetMetadataConfigurationResponse *)
{
    return SOAP_OK;
}

// ---- options ----

int __med__GetVideoSourceConfigurationOptions(struct soap *soap, _med__GetVideoSourceConfigurationOptions *q,
                                              _med__GetVideoSourceConfigurationOptionsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    int nProfile;
    if (int e = CheckOptionTokens(soap, cfg.Get(), q->ProfileToken, q->ConfigurationToken, MEDIA_VIDEO_SOURCE,
                                  &nProfile))
        return e;
    const int nSensor = ProfileGetInt("VI_CHN_CFG0", "SensorType", 0, cfg.Get());
    const int nNorm = ProfileGetInt("VI_CHN_CFG0", "InputNorm", 0, cfg.Get());
    ns2__VideoSourceConfigurationOptions *o = soap_new_ns2__VideoSourceConfigurationOptions(soap);
    o->BoundsRange = soap_new_ns2__IntRectangleRange(soap);
    o->BoundsRange->XRange = Range(soap, 0, 0);
    o->BoundsRange->YRange = Range(soap, 0, 0);
    if (nSensor == 2) {
        o->BoundsRange->WidthRange = Range(soap, 320, 1600);
        o->BoundsRange->HeightRange = Range(soap, 240, 1200);
    } else if (nNorm) {
        o->BoundsRange->WidthRange = Range(soap, 160, 704);
        o->BoundsRange->HeightRange = Range(soap, 120, 480);
    } else {
        o->BoundsRange->WidthRange = Range(soap, 176, 704);
        o->BoundsRange->HeightRange = Range(soap, 144, 576);
    }
    o->__sizeVideoSourceTokensAvailable = 1;
    o->VideoSourceTokensAvailable = OneToken(soap, "VI_CHN_CFG0");
    r->Options = o;
    return SOAP_OK;
}

int __med__GetVideoEncoderConfigurationOptions(struct soap *soap, _med__GetVideoEncoderConfigurationOptions *q,
                                               _med__GetVideoEncoderConfigurationOptionsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ProfileHandle *h = cfg.Get();
    int nProfile;
    if (int e = CheckOptionTokens(soap, h, q->ProfileToken, q->ConfigurationToken, MEDIA_VIDEO_ENCODER, &nProfile))
        return e;
    const std::string strProf = MediaSection(MEDIA_PROFILE, nProfile < 0 ? 0 : nProfile);
    int nVi = nProfile < 0 ? 0 : ProfileGetInt(strProf.c_str(), "ViChnCfg", -1, h);
    if (nVi < 0)
        nVi = 0;
    const std::string strVi = MediaSection(MEDIA_VIDEO_SOURCE, nVi);
    const int nSensor = ProfileGetInt(strVi.c_str(), "SensorType", 0, h);
    const int nNorm = ProfileGetInt(strVi.c_str(), "InputNorm", 0, h);

    char szList[128];
    ProfileGetStr(strProf.c_str(), "SupportRes", szList, sizeof szList, "", h);
    std::vector<std::pair<int, int>> sizes;
    int nNames = 0;
    for (char *p = szList; *p && nNames < kMaxSupportRes; nNames++) {
        char *pEnd = strchr(p, ',');
        const std::string strName(p, pEnd ? (size_t)(pEnd - p) : strlen(p));
        p = pEnd ? pEnd + 1 : p + strlen(p);
        int w = 0, hh = 0;
        if (!strcasecmp(strName.c_str(), "CUSTOM")) {
            w = ProfileGetInt(strProf.c_str(), "Width", 0, h);
            hh = ProfileGetInt(strProf.c_str(), "Height", 0, h);
        } else if (strName.size() > kMaxResName || !ResolutionNameToSize(nSensor, nNorm, strName.c_str(), &w, &hh)) {
            trace_print("Invalid Resolution name[%s]!\r\n", strName.c_str());
        }
        if (w > 0 && hh > 0)
            sizes.emplace_back(w, hh);
    }
    const int nMaxFps = nSensor == 2 || nNorm ? 30 : 25;
    ns2__VideoEncoderConfigurationOptions *o = soap_new_ns2__VideoEncoderConfigurationOptions(soap);
    o->QualityRange = Range(soap, 1, 6);
    // Without a resolution to offer, the encodings' options are left out.
    if (!sizes.empty()) {
        const int nSizes = (int)sizes.size();
        ns2__VideoResolution *pRes = soap_new_ns2__VideoResolution(soap, nSizes);
        for (int i = 0; i < nSizes; i++) {
            pRes[i].Width = sizes[(size_t)i].first;
            pRes[i].Height = sizes[(size_t)i].second;
        }
        o->H264 = soap_new_ns2__H264Options(soap);
        o->H264->__sizeResolutionsAvailable = nSizes;
        o->H264->ResolutionsAvailable = pRes;
        o->H264->GovLengthRange = Range(soap, 1, 32767);
        o->H264->FrameRateRange = Range(soap, 1, nMaxFps);
        o->H264->EncodingIntervalRange = Range(soap, 0, 0);
        o->H264->__sizeH264ProfilesSupported = 1;
        o->H264->H264ProfilesSupported = (ns2__H264Profile *)soap_malloc(soap, sizeof(ns2__H264Profile));
        o->H264->H264ProfilesSupported[0] = ns2__H264Profile__Baseline;
        o->JPEG = soap_new_ns2__JpegOptions(soap);
        o->JPEG->__sizeResolutionsAvailable = nSizes;
        o->JPEG->ResolutionsAvailable = pRes;
        o->JPEG->FrameRateRange = Range(soap, 1, nMaxFps);
        o->JPEG->EncodingIntervalRange = Range(soap, 0, 0);
    }
    r->Options = o;
    return SOAP_OK;
}

int __med__GetAudioSourceConfigurationOptions(struct soap *soap, _med__GetAudioSourceConfigurationOptions *q,
                                              _med__GetAudioSourceConfigurationOptionsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    int nProfile;
    if (int e = CheckOptionTokens(soap, cfg.Get(), q->ProfileToken, q->ConfigurationToken, MEDIA_AUDIO_SOURCE,
                                  &nProfile))
        return e;
    r->Options = soap_new_ns2__AudioSourceConfigurationOptions(soap);
    r->Options->__sizeInputTokensAvailable = 1;
    r->Options->InputTokensAvailable = OneToken(soap, "AI_CHN_CFG0");
    return SOAP_OK;
}

int __med__GetAudioEncoderConfigurationOptions(struct soap *soap, _med__GetAudioEncoderConfigurationOptions *q,
                                               _med__GetAudioEncoderConfigurationOptionsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    int nProfile;
    if (int e = CheckOptionTokens(soap, cfg.Get(), q->ProfileToken, q->ConfigurationToken, MEDIA_AUDIO_ENCODER,
                                  &nProfile))
        return e;
    ns2__AudioEncoderConfigurationOption *opt = soap_new_ns2__AudioEncoderConfigurationOption(soap);
    opt->Encoding = ns2__AudioEncoding__G711;
    int *pn = (int *)soap_malloc(soap, 2 * sizeof(int));
    pn[0] = 64000;
    pn[1] = 8000;
    opt->BitrateList = soap_new_ns2__IntList(soap);
    opt->BitrateList->__sizeItems = 1;
    opt->BitrateList->Items = &pn[0];
    opt->SampleRateList = soap_new_ns2__IntList(soap);
    opt->SampleRateList->__sizeItems = 1;
    opt->SampleRateList->Items = &pn[1];
    r->Options = soap_new_ns2__AudioEncoderConfigurationOptions(soap);
    r->Options->__sizeOptions = 1;
    r->Options->Options = opt;
    return SOAP_OK;
}

int __med__GetMetadataConfigurationOptions(struct soap *soap, _med__GetMetadataConfigurationOptions *q,
                                           _med__GetMetadataConfigurationOptionsResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    int nProfile;
    if (int e = CheckOptionTokens(soap, cfg.Get(), q->ProfileToken, q->ConfigurationToken, MEDIA_PROFILE, &nProfile))
        return e;
    r->Options = soap_new_ns2__MetadataConfigurationOptions(soap);
    r->Options->PTZStatusFilterOptions = soap_new_ns2__PTZStatusFilterOptions(soap);
    r->Options->PTZStatusFilterOptions->PanTiltStatusSupported = false;
    r->Options->PTZStatusFilterOptions->ZoomStatusSupported = false;
    return SOAP_OK;
}

int __med__GetGuaranteedNumberOfVideoEncoderInstances(struct soap *soap,
                                                      _med__GetGuaranteedNumberOfVideoEncoderInstances *q,
                                                      _med__GetGuaranteedNumberOfVideoEncoderInstancesResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    // The token names a video source configuration; an encoder's is taken too.
    if (MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, q->ConfigurationToken) < 0 &&
        MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_ENCODER, q->ConfigurationToken) < 0)
        return MediaNoConfig(soap, kNoConfigText);
    int *pn = (int *)soap_malloc(soap, 3 * sizeof(int));
    pn[0] = 1;
    pn[1] = 1;
    pn[2] = 0;
    r->TotalNumber = 2;
    r->JPEG = &pn[0];
    r->H264 = &pn[1];
    r->MPEG4 = &pn[2];
    return SOAP_OK;
}
