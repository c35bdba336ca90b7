// Media service: video and audio sources, profiles and the configurations
// they link. Profile changes go to pusher's merge as changes files, so the
// running programs follow them (the merge counts the restart they need): a
// profile with a video source and an encoder is a program pusher pushes, or
// the change is refused.
#include <string.h>

#include "handler.h"
#include "media_model.h"
#include "ptz.h"

namespace {

// Answers the requests that list sources and that list, make, delete or link profiles. The
// handlers that need the configuration open a MediaCfg and stop with MediaCriticalError if it does
// not open; those that change something ask NeedLevel before that. A link change goes through
// AddConfiguration or RemoveConfiguration, which turn tokens into section numbers, to EditLink,
// which tries it on a copy of the run model and commits only keys that differ. CreateProfile and
// DeleteProfile move the profile count by one at its end, so profile numbers stay contiguous. What
// a response points to belongs to the soap context.
const char kNoProfileText[] = "The requested profile token ProfileToken does not exist.";

// Wraps a reason from MediaProgramRuns, so strWhy has to be a clause with a small first letter and
// no full stop: "the program is switched off" becomes "The change cannot be made: the program is
// switched off." The joined string is a temporary that lives until the call has returned, which is
// long enough for its c_str().
int Conflict(struct soap *soap, const std::string &strWhy)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:ConfigurationConflict",
                            "The profile would not stream", ("The change cannot be made: " + strWhy + ".").c_str());
}

// Links configuration nLink (-1: none) of kind k to profile nProf. A profile
// with a video source and a video encoder is switched on, without either it
// is switched off: it streams exactly while it has both.
int EditLink(struct soap *soap, const MediaCfg &cfg, int nProf, MediaKind k, int nLink)
{
    const MediaRun &run = cfg.Run();
    // The change is made in a copy, so a refusal leaves the model as it was and run.prog[nProf]
    // still holds the old values to compare with below.
    MediaRun after = run;
    MediaProg &p = after.prog[nProf];
    // The key in the file and the field in the model are picked together, since both must name the
    // same link.
    const char *pszKey = nullptr;
    int *pnLink = nullptr;
    switch (k) {
    case MEDIA_VIDEO_SOURCE: pszKey = "ViChnCfg"; pnLink = &p.nVi; break;
    case MEDIA_VIDEO_ENCODER: pszKey = "VeCfg"; pnLink = &p.nVe; break;
    case MEDIA_AUDIO_SOURCE: pszKey = "AiChnCfg"; pnLink = &p.nAi; break;
    case MEDIA_AUDIO_ENCODER: pszKey = "AeCfg"; pnLink = &p.nAe; break;
    // Kinds that are no link of a profile have to leave here, because both pointers are still null
    // and the next step writes through pnLink.
    default: return MediaConfigModify(soap, "The configuration parameters are not possible to set");
    }
    *pnLink = nLink;
    // Linking an audio encoder also switches the audio on. Unlinking one leaves AiEnable as it
    // stands, so this function can only ever turn it on.
    if (k == MEDIA_AUDIO_ENCODER && nLink >= 0)
        p.bAiEnable = true;
    // Only a change of a video link works out the switch again; an audio change leaves a program
    // that is on or off as it was. With nVi 0 and nVe -1, linking encoder 2 gives nVe 2 and
    // switches the program on, while unlinking either one switches it off.
    if (k == MEDIA_VIDEO_SOURCE || k == MEDIA_VIDEO_ENCODER)
        p.bEnabled = p.nVi >= 0 && p.nVe >= 0;
    std::string strWhy;
    // A profile that is switched off is not checked, so one can be built up link by link in any
    // order. The check comes before the ChangesFile is filled, so a refused change commits
    // nothing. It also covers audio changes to a program that is on.
    if (p.bEnabled && !MediaProgramRuns(after, nProf, &strWhy))
        return Conflict(soap, strWhy);
    const std::string strSec = MediaSection(MEDIA_PROFILE, nProf);
    const MediaProg &before = run.prog[nProf];
    ChangesFile cf;
    // Picks the old value of the same link; the last branch can stand for the audio encoder
    // because other kinds have returned above. Setting the link the profile already has writes no
    // link key.
    if (nLink != (k == MEDIA_VIDEO_SOURCE ? before.nVi : k == MEDIA_VIDEO_ENCODER ? before.nVe
                  : k == MEDIA_AUDIO_SOURCE ? before.nAi : before.nAe))
        cf.SetInt(strSec.c_str(), pszKey, nLink);
    // The flag can differ only by having gone from off to on, hence the fixed 1.
    if (p.bAiEnable != before.bAiEnable)
        cf.SetInt(strSec.c_str(), "AiEnable", 1);
    if (p.bEnabled != before.bEnabled)
        cf.SetInt(strSec.c_str(), "ProgEnable", p.bEnabled ? 1 : 0);
    // The link and the switches go in one commit, so a new link and the ProgEnable that belongs to
    // it are handed over together.
    return cf.Commit(soap);
}

// Add*Configuration: links configuration ConfigurationToken of kind k to the profile.
int AddConfiguration(struct soap *soap, const char *pszProfile, const char *pszConfig, MediaKind k,
                     const char *pszNoConfig)
{
    // A result other than 0 is the answer to the request and is passed on as it is.
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    // The profile is looked up before the configuration: when both tokens are unknown, the caller
    // is told about the profile.
    const int nProf = MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, pszProfile);
    if (nProf < 0)
        return MediaNoProfile(soap, kNoProfileText);
    // The section number found here is the very value EditLink stores in the profile as its link.
    const int n = MediaTokenIndex(cfg.Get(), k, pszConfig);
    if (n < 0)
        return MediaNoConfig(soap, pszNoConfig);
    return EditLink(soap, cfg, nProf, k, n);
}

// Unlinks by setting the link to -1, without asking whether there was one. Taking the encoder from
// a profile with nVi 0 and nVe 0 writes VeCfg -1 and ProgEnable 0; since the program is then off,
// the check for a conflict does not come into play.
int RemoveConfiguration(struct soap *soap, const char *pszProfile, MediaKind k)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int nProf = MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, pszProfile);
    if (nProf < 0)
        return MediaNoProfile(soap, kNoProfileText);
    return EditLink(soap, cfg, nProf, k, -1);
}

// Shared by the add and remove requests for PTZ, which are answered without opening the
// configuration or looking up a token.
int PtzNotSupported(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:PTZNotSupported", "PTZ not supported",
                            "PTZ is not supported by the NVT");
}

} // namespace

int __med__GetVideoSources(struct soap *soap, _med__GetVideoSources *, _med__GetVideoSourcesResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ProfileHandle *h = cfg.Get();
    // The last argument is the count taken when the file has none, so a configuration without a
    // count still shows one source.
    const int nCount = MediaCount(h, MEDIA_VIDEO_SOURCE, 1);
    // The array comes from the soap context, because it must last until the response has been
    // written and is released along with the context.
    r->VideoSources = soap_new_ns2__VideoSource(soap, nCount);
    r->__sizeVideoSources = nCount;
    for (int n = 0; n < nCount; n++) {
        const std::string strSec = MediaSection(MEDIA_VIDEO_SOURCE, n);
        const char *pszSec = strSec.c_str();
        ns2__VideoSource &v = r->VideoSources[n];
        v.token = soap_strdup(soap, pszSec);
        const int nNorm = ProfileGetInt(pszSec, "InputNorm", 0, h);
        const int nSensor = ProfileGetInt(pszSec, "SensorType", 0, h);
        // MediaInputFps looks only at the sensor type and the norm, so the other fields can keep
        // their defaults. Sensor 0 with norm 0 gives 25, with another norm 30.
        MediaVi vi;
        vi.nSensor = nSensor;
        vi.nNorm = nNorm;
        v.Framerate = (float)MediaInputFps(vi);
        v.Resolution = soap_new_ns2__VideoResolution(soap);
        int nWidth = ProfileGetInt(pszSec, "Width", 0, h), nHeight = ProfileGetInt(pszSec, "Height", 0, h);
        // The defaults apply only when both sides are 0; one stored side is reported as it stands,
        // next to a 0. They are the ones MediaRunRead uses, so the two have to change together. A
        // sensor type not named here stays at 0 by 0.
        if (nWidth == 0 && nHeight == 0) {
            if (nSensor == 1) {
                nWidth = 1280;
                nHeight = 720;
            } else if (nSensor == 2) {
                nWidth = 640;
                nHeight = 480;
            } else if (nSensor == 0 || nSensor == 3) {
                nWidth = 704;
                nHeight = nNorm ? 240 : 288;
            }
        }
        v.Resolution->Width = nWidth;
        v.Resolution->Height = nHeight;
        v.Imaging = soap_new_ns2__ImagingSettings(soap);
        // The imaging fields are pointers to optional values. One block from the soap context
        // holds all three, since locals would be gone by the time the response is written.
        float *pf = (float *)soap_malloc(soap, 3 * sizeof(float));
        pf[0] = (float)ProfileGetInt(pszSec, "Brightness", 128, h);
        pf[1] = (float)ProfileGetInt(pszSec, "Saturation", 128, h);
        pf[2] = (float)ProfileGetInt(pszSec, "Contrast", 128, h);
        v.Imaging->Brightness = &pf[0];
        v.Imaging->ColorSaturation = &pf[1];
        v.Imaging->Contrast = &pf[2];
    }
    return SOAP_OK;
}

int __med__GetAudioSources(struct soap *soap, _med__GetAudioSources *, _med__GetAudioSourcesResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    // As with the video sources, one audio source is assumed when no count is stored.
    const int nCount = MediaCount(cfg.Get(), MEDIA_AUDIO_SOURCE, 1);
    r->AudioSources = soap_new_ns2__AudioSource(soap, nCount);
    r->__sizeAudioSources = nCount;
    for (int n = 0; n < nCount; n++) {
        r->AudioSources[n].token = Dup(soap, MediaSection(MEDIA_AUDIO_SOURCE, n));
        // The channel number is fixed and not read from the configuration.
        r->AudioSources[n].Channels = 1;
    }
    return SOAP_OK;
}

int __med__GetProfile(struct soap *soap, _med__GetProfile *q, _med__GetProfileResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken);
    if (n < 0)
        return FillSoapFaultMsg(soap, 0, "ter:InvalidArgVal", "ter:NoProfile", "Profile token does not exist",
                                "The requested profile token ProfileToken does not exist");
    // The index is valid from here on, and the stored sections and the run model handed over come
    // from the same MediaCfg.
    r->Profile = MediaProfileForm(soap, cfg.Get(), cfg.Run(), n);
    return SOAP_OK;
}

int __med__GetProfiles(struct soap *soap, _med__GetProfiles *, _med__GetProfilesResponse *r)
{
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const ProfileHandle *h = cfg.Get();
    const int nCount = MediaCount(h, MEDIA_PROFILE, 1);
    // The array has room for the full count, while the size starts at 0 and grows only with the
    // profiles found.
    r->Profiles = soap_new_ns2__Profile(soap, nCount);
    r->__sizeProfiles = 0;
    // One PTZ configuration shared by every profile.
    ns2__PTZConfiguration *pPtz = ProfileGetInt("PTZ", "PtzEnable", 0, h) ? BuildPtzConfiguration(soap, h) : nullptr;
    // A number without a section is skipped and leaves no gap in the answer: with a count of 3 and
    // section 1 missing, profiles 0 and 2 fill slots 0 and 1 and the size becomes 2. Only the
    // outer struct is copied, so its pointers still lead to what MediaProfileForm built.
    for (int n = 0; n < nCount; n++)
        if (ProfileIsSectionExisted(MediaSection(MEDIA_PROFILE, n).c_str(), h))
            r->Profiles[r->__sizeProfiles++] = *MediaProfileForm(soap, h, cfg.Run(), n, pPtz);
    return SOAP_OK;
}

int __med__CreateProfile(struct soap *soap, _med__CreateProfile *q, _med__CreateProfileResponse *r)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    // Numbers start at 0, so the present count is also the number of the new profile.
    const int n = ProfileGetInt("MAIN", "NumProgChns", 1, cfg.Get());
    // The stored maximum is cut to MEDIA_MAX_SECTIONS, which keeps n below that bound where it
    // indexes run.prog further down.
    int nMax = ProfileGetInt("MAIN", "MaxProgChns", 1, cfg.Get());
    if (nMax > MEDIA_MAX_SECTIONS)
        nMax = MEDIA_MAX_SECTIONS;
    // With neither key stored both values are 1, and 1 >= 1 refuses the request. A negative count
    // is refused too, as it would become an index.
    if (n < 0 || n >= nMax)
        return FillSoapFaultMsg(soap, 0, "ter:Action", "ter:MaxNVTProfiles", "Maximum number of profiles reached",
                                "The maximum number of supported profiles has been reached.");
    // A profile is known to its users by its name: one without is refused.
    const char *pszName = q->Name ? q->Name : "";
    // A missing name has been turned into an empty one above, so both get the same fault.
    if (!*pszName || !MediaNameOk(pszName))
        return ArgFault(soap, nullptr, "The profile name is not valid",
                        "A profile name is printable text of at most 63 characters.");
    // Through the merge: the new profile links nothing (a section left over
    // from before starts afresh) and has a stream name of its own.
    MediaRun run = cfg.Run();
    // This copy serves only to find a free stream index; what is stored is listed key by key in
    // the changes file.
    run.nProg = n + 1;
    run.prog[n] = MediaProg();
    run.prog[n].bSection = true;
    // The search passes over profile n itself, so -1 merely says that no index has been given yet.
    run.prog[n].nStreamIndex = -1;
    const std::string strSec = MediaSection(MEDIA_PROFILE, n);
    ChangesFile cf;
    cf.SetInt("MAIN", "NumProgChns", n + 1);
    cf.Set(strSec.c_str(), "NickName", pszName);
    cf.SetInt(strSec.c_str(), "Fixed", 0);
    cf.SetInt(strSec.c_str(), "ProgEnable", 0);
    // The links are written as -1 rather than left out, because a leftover section could still
    // hold old numbers under these keys.
    for (const char *pszKey : {"ViChnCfg", "VeCfg", "AiChnCfg", "AeCfg"})
        cf.SetInt(strSec.c_str(), pszKey, -1);
    cf.SetInt(strSec.c_str(), "AiEnable", 0);
    cf.SetInt(strSec.c_str(), "ChnStreamIndex", MediaFreeStreamIndex(run, n));
    cf.Set(strSec.c_str(), "TargetURL", "");
    // The response is filled only once the commit has gone through, so a failed one names no
    // profile.
    if (int e = cf.Commit(soap))
        return e;
    // The new profile links nothing, so token, name and the fixed flag are all there is to report.
    // The token is the section name.
    r->Profile = soap_new_ns2__Profile(soap);
    r->Profile->token = Dup(soap, strSec);
    r->Profile->Name = soap_strdup(soap, pszName);
    r->Profile->fixed = false;
    return SOAP_OK;
}

int __med__DeleteProfile(struct soap *soap, _med__DeleteProfile *q, _med__DeleteProfileResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken);
    if (n < 0)
        return MediaNoProfile(soap, kNoProfileText);
    const std::string strSec = MediaSection(MEDIA_PROFILE, n);
    // A profile without the key counts as fixed. Only a stored 0, as CreateProfile writes it,
    // allows the deletion.
    if (ProfileGetInt(strSec.c_str(), "Fixed", 1, cfg.Get()))
        return FillSoapFaultMsg(soap, 0, "ter:Action", "ter:DeletionOfFixedProfile", "The fixed Profile cannot be deleted.",
                                nullptr);
    // Only the last one goes, so the numbers stay without a hole.
    const int nCount = ProfileGetInt("MAIN", "NumProgChns", 1, cfg.Get());
    // With a count of 4 only profile 3 can go; to delete profile 2, profile 3 has to be deleted
    // first.
    if (n != nCount - 1)
        return FillSoapFaultMsg(soap, 0, "ter:OperationProhibited", nullptr, "Only the last profile can be deleted",
                                "Only the profile with the highest number can be deleted.");
    // The merge removes the section and stops its program.
    ChangesFile cf;
    // The number of the last profile is also the count without it: deleting 3 out of 4 stores 3,
    // which leaves 0 to 2.
    cf.SetInt("MAIN", "NumProgChns", n);
    return cf.Commit(soap);
}

// On a profile that already has a video source this also switches the program on, or is refused
// when the encoder does not suit the source.
int __med__AddVideoEncoderConfiguration(struct soap *soap, _med__AddVideoEncoderConfiguration *q,
                                        _med__AddVideoEncoderConfigurationResponse *)
{
    return AddConfiguration(soap, q->ProfileToken, q->ConfigurationToken, MEDIA_VIDEO_ENCODER,
                            "The VideoEncoderConfiguration indicated by the ConfigurationToken does not exist.");
}

// The counterpart for the source: whichever of the two video links comes second starts the
// program. Replacing the source of a running profile is checked against its encoder again.
int __med__AddVideoSourceConfiguration(struct soap *soap, _med__AddVideoSourceConfiguration *q,
                                       _med__AddVideoSourceConfigurationResponse *)
{
    return AddConfiguration(soap, q->ProfileToken, q->ConfigurationToken, MEDIA_VIDEO_SOURCE,
                            "The VideoSourceConfiguration indicated by the ConfigurationToken does not exist.");
}

// Sets AiEnable along with the link; the program's own switch does not change.
int __med__AddAudioEncoderConfiguration(struct soap *soap, _med__AddAudioEncoderConfiguration *q,
                                        _med__AddAudioEncoderConfigurationResponse *)
{
    return AddConfiguration(soap, q->ProfileToken, q->ConfigurationToken, MEDIA_AUDIO_ENCODER,
                            "The AudioEncoderConfiguration indicated by the ConfigurationToken does not exist.");
}

// Links the source alone. AiEnable is left to the request that adds the audio encoder.
int __med__AddAudioSourceConfiguration(struct soap *soap, _med__AddAudioSourceConfiguration *q,
                                       _med__AddAudioSourceConfigurationResponse *)
{
    return AddConfiguration(soap, q->ProfileToken, q->ConfigurationToken, MEDIA_AUDIO_SOURCE,
                            "The AudioSourceConfiguration indicated by the ConfigurationToken does not exist.");
}

// Always leaves the program switched off, since one of its two video links is gone; the link to
// the source stays.
int __med__RemoveVideoEncoderConfiguration(struct soap *soap, _med__RemoveVideoEncoderConfiguration *q,
                                           _med__RemoveVideoEncoderConfigurationResponse *)
{
    return RemoveConfiguration(soap, q->ProfileToken, MEDIA_VIDEO_ENCODER);
}

// Switches the program off in the same way and keeps the encoder link, so adding a source again is
// enough to switch it on.
int __med__RemoveVideoSourceConfiguration(struct soap *soap, _med__RemoveVideoSourceConfiguration *q,
                                          _med__RemoveVideoSourceConfigurationResponse *)
{
    return RemoveConfiguration(soap, q->ProfileToken, MEDIA_VIDEO_SOURCE);
}

// AiEnable keeps its value, but with the link at -1 MediaUseCount no longer counts this profile
// for the encoder.
int __med__RemoveAudioEncoderConfiguration(struct soap *soap, _med__RemoveAudioEncoderConfiguration *q,
                                           _med__RemoveAudioEncoderConfigurationResponse *)
{
    return RemoveConfiguration(soap, q->ProfileToken, MEDIA_AUDIO_ENCODER);
}

// The audio encoder stays linked, yet MediaUseCount stops counting it, because it asks for an
// audio source as well.
int __med__RemoveAudioSourceConfiguration(struct soap *soap, _med__RemoveAudioSourceConfiguration *q,
                                          _med__RemoveAudioSourceConfigurationResponse *)
{
    return RemoveConfiguration(soap, q->ProfileToken, MEDIA_AUDIO_SOURCE);
}

int __med__AddPTZConfiguration(struct soap *soap, _med__AddPTZConfiguration *, _med__AddPTZConfigurationResponse *)
{
    return PtzNotSupported(soap);
}

int __med__RemovePTZConfiguration(struct soap *soap, _med__RemovePTZConfiguration *,
                                  _med__RemovePTZConfigurationResponse *)
{
    return PtzNotSupported(soap);
}

int __med__AddVideoAnalyticsConfiguration(struct soap *soap, _med__AddVideoAnalyticsConfiguration *,
                                          _med__AddVideoAnalyticsConfigurationResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

int __med__RemoveVideoAnalyticsConfiguration(struct soap *soap, _med__RemoveVideoAnalyticsConfiguration *,
                                             _med__RemoveVideoAnalyticsConfigurationResponse *)
{
    return MediaVideoAnalyticsNotSupported(soap);
}

// The device has no metadata configuration: none to add, none to remove.
int __med__AddMetadataConfiguration(struct soap *soap, _med__AddMetadataConfiguration *,
                                    _med__AddMetadataConfigurationResponse *)
{
    // An add request names a configuration, so the answer is that it does not exist; the remove
    // request below is answered as an action that is not supported.
    return MediaNoConfig(soap, "The device has no metadata configuration.");
}

int __med__RemoveMetadataConfiguration(struct soap *soap, _med__RemoveMetadataConfiguration *,
                                       _med__RemoveMetadataConfigurationResponse *)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "No metadata configuration",
                            "The device has no metadata configuration.");
}
