// Media service: the configuration lists, single configurations, their
// changes and options. Options list what the linked programs can run, and a
// change is checked against the same rules before it goes to pusher's merge
// as a changes file (bounds and encoder settings alike).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "handler.h"
#include "media_model.h"
#include "sys/process.h"

namespace {

const char kNoProfileText[] = "The requested profile token ProfileToken does not exist.";
const char kNoConfigText[] = "The requested configuration indicated with ConfigurationToken does not exist.";
const char kNotPossible[] = "The configuration parameters are not possible to set";
const char kNotPossibleStop[] = "The configuration parameters are not possible to set.";
// The key-frame intervals the merge takes.
const int kGovLengthMax = 100;

void VideoSourceList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__VideoSourceConfiguration **pp)
{
    MediaRun run;
    MediaRunRead(h, &run);
    const int nCount = MediaCount(h, MEDIA_VIDEO_SOURCE, 0);
    *pp = soap_new_ns2__VideoSourceConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaVideoSourceForm(soap, h, run, n, false);
    *pnSize = nCount;
}

void VideoEncoderList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__VideoEncoderConfiguration **pp)
{
    MediaRun run;
    MediaRunRead(h, &run);
    const int nCount = MediaCount(h, MEDIA_VIDEO_ENCODER, 1);
    *pp = soap_new_ns2__VideoEncoderConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaVideoEncoderForm(soap, h, run, n);
    *pnSize = nCount;
}

void AudioSourceList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__AudioSourceConfiguration **pp)
{
    MediaRun run;
    MediaRunRead(h, &run);
    const int nCount = MediaCount(h, MEDIA_AUDIO_SOURCE, 0);
    *pp = soap_new_ns2__AudioSourceConfiguration(soap, nCount);
    for (int n = 0; n < nCount; n++)
        (*pp)[n] = *MediaAudioSourceForm(soap, h, run, n);
    *pnSize = nCount;
}

// Only the encoders whose codec the schema can name (pusher's G.711).
void AudioEncoderList(struct soap *soap, const ProfileHandle *h, int *pnSize, ns2__AudioEncoderConfiguration **pp)
{
    MediaRun run;
    MediaRunRead(h, &run);
    const int nCount = MediaCount(h, MEDIA_AUDIO_ENCODER, 1);
    *pp = soap_new_ns2__AudioEncoderConfiguration(soap, nCount);
    *pnSize = 0;
    for (int n = 0; n < nCount; n++)
        if (MediaTokenIndex(h, MEDIA_AUDIO_ENCODER, MediaSection(MEDIA_AUDIO_ENCODER, n).c_str()) == n)
            (*pp)[(*pnSize)++] = *MediaAudioEncoderForm(soap, h, run, n);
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
    r->Configuration = MediaVideoSourceForm(soap, cfg.Get(), cfg.Run(), n, false);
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
    r->Configuration = MediaVideoEncoderForm(soap, cfg.Get(), cfg.Run(), n);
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
    r->Configuration = MediaAudioSourceForm(soap, cfg.Get(), cfg.Run(), n);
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
    r->Configuration = MediaAudioEncoderForm(soap, cfg.Get(), cfg.Run(), n);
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

namespace {

// The window an input's bounds may give: at least the smallest picture of the
// input's kind, inside its capture size.
struct BoundsRule {
    int nMinW, nMinH, nMaxW, nMaxH;
};

BoundsRule BoundsOf(const MediaRun &run, int nVi)
{
    const MediaVi &vi = nVi >= 0 && nVi < run.nVi ? run.vi[nVi] : MediaVi();
    BoundsRule b = {176, 144, vi.nWidth, vi.nHeight};
    if (vi.nSensor == 2) {
        b.nMinW = 320;
        b.nMinH = 240;
    } else if (vi.nNorm) {
        b.nMinW = 160;
        b.nMinH = 120;
    }
    if (b.nMaxW < b.nMinW)
        b.nMaxW = b.nMinW;
    if (b.nMaxH < b.nMinH)
        b.nMaxH = b.nMinH;
    return b;
}

// The frame rate to store so that the encoder runs at nWant: the stored one
// when it already does, else nWant, else half of it (a large MT9D131 picture
// doubles it). -1 when none does.
int FpsFor(MediaRun run, int nVe, int nWant)
{
    for (int nFps : {run.ve[nVe].nFps, nWant, (nWant + 1) / 2}) {
        run.ve[nVe].nFps = nFps;
        if (nFps >= 1 && MediaEncoderFps(run, nVe) == nWant)
            return nFps;
    }
    return -1;
}

} // namespace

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
    if (!c->Bounds || (c->Name && !MediaNameOk(c->Name)))
        return MediaConfigModify(soap, kNotPossibleStop);
    // The options' ranges: inside the capture, as pusher captures it.
    const BoundsRule b = BoundsOf(cfg.Run(), n);
    const long long x = c->Bounds->x, y = c->Bounds->y, w = c->Bounds->width, hgt = c->Bounds->height;
    if (x < 0 || y < 0 || w < b.nMinW || hgt < b.nMinH || w % 8 != 0 || x + w > b.nMaxW || y + hgt > b.nMaxH)
        return MediaConfigModify(soap, kNotPossibleStop);
    char szBounds[64];
    snprintf(szBounds, sizeof szBounds, "%lld,%lld,%lld,%lld", x, y, w, hgt);
    const std::string strSec = MediaSection(MEDIA_VIDEO_SOURCE, n);
    ChangesFile cf;
    SetIfChanged(cf, cfg.Get(), strSec.c_str(), "Bounds", szBounds);
    if (c->Name && *c->Name)
        SetIfChanged(cf, cfg.Get(), strSec.c_str(), "Name", c->Name);
    return cf.Commit(soap);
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
    const MediaRun &run = cfg.Run();

    // Everything is checked, on the encoder as it would run after the
    // change, before the first key is written.
    const char *pszName = c->Name ? c->Name : "";
    if (!MediaNameOk(pszName))
        return MediaConfigModify(soap, kNotPossible);
    char szFormat[32];
    ProfileGetStr(pszSec, "VideoEncFormat", szFormat, sizeof szFormat, "H264", h);
    const char *pszFormat = nullptr;
    if (c->Encoding == ns2__VideoEncoding__H264)
        pszFormat = "H264";
    else if (c->Encoding == ns2__VideoEncoding__JPEG)
        // pusher's MJPEG is this encoding already: no needless restart.
        pszFormat = MediaVideoEncoding(szFormat) == ns2__VideoEncoding__JPEG ? szFormat : "JPEG";
    else
        return MediaConfigModify(soap, kNotPossible);
    MediaRun after = run;
    MediaVe &ve = after.ve[n];
    ve.strFormat = pszFormat;
    const int nVi = MediaEncoderInput(run, n);
    int nCurW = 0, nCurH = 0;
    MediaEncoderSize(run, n, nVi, &nCurW, &nCurH);
    if (c->Resolution && (c->Resolution->Width != nCurW || c->Resolution->Height != nCurH)) {
        const std::vector<std::pair<int, int>> sizes = MediaEncoderSizes(run, n, -1);
        const std::pair<int, int> want(c->Resolution->Width, c->Resolution->Height);
        if (std::find(sizes.begin(), sizes.end(), want) == sizes.end())
            return MediaConfigModify(soap, "The resolution is not one the encoder's programs can run");
        const MediaVi &vi = nVi < run.nVi ? run.vi[nVi] : MediaVi();
        ve.strResolution = ResolutionSizeToName(vi.nSensor, vi.nNorm, want.first, want.second);
    }
    if (!(c->Quality >= 1.0f && c->Quality <= 6.0f))
        return MediaConfigModify(soap, "The quality is outside the range the options give");
    // The encoder has whole quality steps: a value between two is not kept.
    if (c->Quality != (float)(int)c->Quality)
        return MediaConfigModify(soap, "The quality is not one of the encoder's whole steps");
    int nFps = ve.nFps;
    if (c->RateControl) {
        const ns2__VideoRateControl *rc = c->RateControl;
        if (rc->EncodingInterval < 0 || rc->EncodingInterval > 1)
            return MediaConfigModify(soap, "The device encodes every picture");
        const bool bJpeg = MediaVideoEncoding(pszFormat) == ns2__VideoEncoding__JPEG;
        if (rc->BitrateLimit < (bJpeg ? 1024 : 32) || rc->BitrateLimit > 8000)
            return MediaConfigModify(soap, "The bit rate is outside what the encoder takes");
        if (rc->BitrateLimit != MediaEncoderBitrate(run, n))
            ve.nBitrate = rc->BitrateLimit;
        if (rc->FrameRateLimit < 1 || rc->FrameRateLimit > MediaEncoderMaxFps(run, n, -1))
            return MediaConfigModify(soap, "The frame rate is outside the range the options give");
        nFps = FpsFor(after, n, rc->FrameRateLimit);
        if (nFps < 0)
            return MediaConfigModify(soap, "The encoder does not run at that frame rate with this picture size");
    } else if (MediaEncoderFps(after, n) != MediaEncoderFps(run, n)) {
        return MediaConfigModify(soap, "The encoder's frame rate cannot be kept with this picture size");
    }
    ve.nFps = nFps;
    int nGop = -1;
    if (c->Encoding == ns2__VideoEncoding__H264 && c->H264) {
        if (c->H264->H264Profile != ns2__H264Profile__Baseline)
            return MediaConfigModify(soap, kNotPossible);
        const int g = c->H264->GovLength;
        if (g < 1 || g > kGovLengthMax || g > 5 * nFps)
            return MediaConfigModify(soap, "The key-frame interval is outside what the encoder takes");
        if (g != MediaEncoderGop(run, n))
            nGop = g;
    }

    ChangesFile cf;
    SetIfChanged(cf, h, pszSec, "Name", pszName);
    SetIfChanged(cf, h, pszSec, "VideoEncFormat", pszFormat);
    if (ve.strResolution != run.ve[n].strResolution)
        cf.Set(pszSec, "Resolution", ve.strResolution.c_str());
    SetIfChanged(cf, h, pszSec, "PicLevel", std::to_string(6 - (int)c->Quality));
    if (ve.nBitrate != run.ve[n].nBitrate)
        cf.SetInt(pszSec, "Bitrate", ve.nBitrate);
    if (ve.nFps != run.ve[n].nFps)
        cf.SetInt(pszSec, "FPS", ve.nFps);
    if (nGop >= 0)
        cf.SetInt(pszSec, "GOP", nGop);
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
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ns2__AudioEncoderConfiguration *c = q->Configuration;
    const int n = c ? MediaTokenIndex(cfg.Get(), MEDIA_AUDIO_ENCODER, c->token) : -1;
    if (n < 0)
        return MediaNoConfig(soap, "The configuration does not exist");
    // G.711 is what the encoder is, at the one rate it runs.
    if (c->Encoding != ns2__AudioEncoding__G711 || c->Bitrate != MEDIA_G711_KBPS || c->SampleRate != MEDIA_G711_KHZ ||
        (c->Name && !MediaNameOk(c->Name)))
        return MediaConfigModify(soap, kNotPossible);
    ChangesFile cf;
    if (c->Name && *c->Name)
        SetIfChanged(cf, cfg.Get(), MediaSection(MEDIA_AUDIO_ENCODER, n).c_str(), "Name", c->Name);
    return cf.Commit(soap);
}

int __med__SetVideoAnalyticsConfiguration(struct soap *soap, _med__SetVideoAnalyticsConfiguration *,
                                          _med__SetVideoAnalyticsConfigurationResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

// The device has no metadata configuration, so no token names one.
int __med__SetMetadataConfiguration(struct soap *soap, _med__SetMetadataConfiguration *,
                                    _med__SetMetadataConfigurationResponse *)
{
    return MediaNoConfig(soap, kNoConfigText);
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
    const MediaRun &run = cfg.Run();
    int nVi = q->ConfigurationToken ? MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, q->ConfigurationToken)
                                    : nProfile >= 0 ? run.prog[nProfile].nVi : 0;
    if (nVi < 0 || nVi >= run.nVi)
        nVi = 0;
    const BoundsRule b = BoundsOf(run, nVi);
    ns2__VideoSourceConfigurationOptions *o = soap_new_ns2__VideoSourceConfigurationOptions(soap);
    o->BoundsRange = soap_new_ns2__IntRectangleRange(soap);
    o->BoundsRange->XRange = Range(soap, 0, b.nMaxW - b.nMinW);
    o->BoundsRange->YRange = Range(soap, 0, b.nMaxH - b.nMinH);
    o->BoundsRange->WidthRange = Range(soap, b.nMinW, b.nMaxW);
    o->BoundsRange->HeightRange = Range(soap, b.nMinH, b.nMaxH);
    o->VideoSourceTokensAvailable = (char **)soap_malloc(soap, MEDIA_MAX_SECTIONS * sizeof(char *));
    for (int n = 0; n < run.nVi; n++)
        if (MediaTokenIndex(cfg.Get(), MEDIA_VIDEO_SOURCE, MediaSection(MEDIA_VIDEO_SOURCE, n).c_str()) == n)
            o->VideoSourceTokensAvailable[o->__sizeVideoSourceTokensAvailable++] =
                Dup(soap, MediaSection(MEDIA_VIDEO_SOURCE, n));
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
    const MediaRun &run = cfg.Run();
    // Only what the programs that would run the encoder can run: the ones
    // linking it, and the profile asked about.
    if (nProfile < 0 && !q->ConfigurationToken)
        nProfile = 0;
    int nVe = q->ConfigurationToken ? MediaTokenIndex(h, MEDIA_VIDEO_ENCODER, q->ConfigurationToken)
                                    : nProfile < run.nProg ? run.prog[nProfile].nVe : -1;
    if (nVe >= run.nVe)
        nVe = -1;
    const std::vector<std::pair<int, int>> sizes = MediaEncoderSizes(run, nVe, nProfile);
    int nMaxFps = MediaEncoderMaxFps(run, nVe, nProfile);
    int nMaxGov = kGovLengthMax;
    // The ranges are those SetVideoEncoderConfiguration takes: a frame rate
    // offered runs at every size offered, and the key-frame interval is
    // bound by the frame rate the encoder keeps now.
    if (nVe >= 0) {
        const int nVi = MediaEncoderInput(run, nVe);
        const MediaVi &vi = nVi < run.nVi ? run.vi[nVi] : MediaVi();
        auto RunsEverywhere = [&](int nFps) {
            for (const auto &sz : sizes) {
                MediaRun after = run;
                const char *pszRes = ResolutionSizeToName(vi.nSensor, vi.nNorm, sz.first, sz.second);
                if (pszRes)
                    after.ve[nVe].strResolution = pszRes;
                if (FpsFor(after, nVe, nFps) < 0)
                    return false;
            }
            return true;
        };
        while (nMaxFps > 1 && !RunsEverywhere(nMaxFps))
            nMaxFps--;
        const int nKept = FpsFor(run, nVe, MediaEncoderFps(run, nVe));
        if (nKept > 0 && 5 * nKept < nMaxGov)
            nMaxGov = 5 * nKept;
    }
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
        o->H264->GovLengthRange = Range(soap, 1, nMaxGov);
        o->H264->FrameRateRange = Range(soap, 1, nMaxFps);
        o->H264->EncodingIntervalRange = Range(soap, 1, 1);
        o->H264->__sizeH264ProfilesSupported = 1;
        o->H264->H264ProfilesSupported = (ns2__H264Profile *)soap_malloc(soap, sizeof(ns2__H264Profile));
        o->H264->H264ProfilesSupported[0] = ns2__H264Profile__Baseline;
        o->JPEG = soap_new_ns2__JpegOptions(soap);
        o->JPEG->__sizeResolutionsAvailable = nSizes;
        o->JPEG->ResolutionsAvailable = pRes;
        o->JPEG->FrameRateRange = Range(soap, 1, nMaxFps);
        o->JPEG->EncodingIntervalRange = Range(soap, 1, 1);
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
    pn[0] = MEDIA_G711_KBPS;
    pn[1] = MEDIA_G711_KHZ;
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
