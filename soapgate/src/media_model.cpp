/*
 * Turns numbered sections of radazed.cfg into ONVIF media objects, and incoming tokens and
 * resolution names into numbers and sizes. A token passes through MediaTokenIndex first; the
 * number it gives selects the section a form function reads. The forms take names and the quality
 * level straight from the profile handle, but sizes, rates and use counts from a MediaRun, which
 * MediaCfg reads once and keeps. MediaProfileForm joins the separate forms into one profile, and
 * GetProfileUrl derives the stream URI from the same sections. Objects are allocated in the given
 * soap context and live as long as it keeps them.
 */
#include "media_model.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ptz.h"
#include "soapfault.h"
#include "soaprt.h"
#include "svcentry.h"
#include "sys/process.h"

namespace {

struct ResolutionRow {
    const char *pszName;
    // Second index 0 is the width, 1 the height. A width of 0 marks a name that the row does not
    // offer.
    int anSize[4][2]; // rows: SensorType 0/3 with InputNorm 0, 0/3 with another norm, 1, 2
};

const ResolutionRow kResolutions[] = {
    {"QCIF", {{176, 144}, {176, 144}, {160, 112}, {160, 112}}},
    {"CIF", {{352, 288}, {352, 240}, {320, 240}, {320, 240}}},
    {"2CIF", {{704, 288}, {704, 240}, {0, 0}, {0, 0}}}, // pusher's table: no 2CIF on CMOS
    {"4CIF", {{704, 576}, {704, 480}, {640, 480}, {640, 480}}},
    {"1.0MEGA", {{0, 0}, {0, 0}, {1280, 720}, {1280, 720}}},
    {"2.0MEGA", {{0, 0}, {0, 0}, {0, 0}, {1600, 1200}}},
};

// The table row of a video input, -1 for an unknown SensorType.
int ResolutionRowOf(int nSensorType, int nInputNorm)
{
    // InputNorm matters only for these two types: type 3 with norm 1 gives row 1, while type 1
    // gives row 2 whatever the norm.
    if (nSensorType == 0 || nSensorType == 3)
        return nInputNorm ? 1 : 0;
    if (nSensorType == 1)
        return 2;
    if (nSensorType == 2)
        return 3;
    return -1;
}

struct KindInfo {
    const char *pszPrefix;
    const char *pszCountKey;
};

// Indexed directly by MediaKind, so the entries must stay in the order of that enum.
const KindInfo kKinds[] = {
    {"PROG_CHN", "NumProgChns"}, {"VI_CHN_CFG", "NumViChnCfgs"}, {"VE_CFG", "NumVeCfgs"},
    {"AI_CHN_CFG", "NumAiChnCfgs"}, {"AE_CFG", "NumAeCfgs"},
};

std::string Str(const ProfileHandle *h, const std::string &strSec, const char *pszKey, const char *pszDefault)
{
    // Room for the longest storable name and its terminator. TargetURL may be longer, so
    // GetProfileUrl reads it into a buffer of its own.
    char sz[MEDIA_NAME_MAX + 1];
    ProfileGetStr(strSec.c_str(), pszKey, sz, sizeof sz, pszDefault, h);
    return sz;
}

int Int(const ProfileHandle *h, const std::string &strSec, const char *pszKey, int nDefault)
{
    return ProfileGetInt(strSec.c_str(), pszKey, nDefault, h);
}

// "x,y,w,h" as four ints; anything else is 0,0,0,0.
void ParseBounds(const char *psz, int an[4])
{
    // Parsed into a scratch array so that one bad field discards the whole rectangle:
    // "0,0,704,576" is taken as it stands, while "0,0,704" gives four zeros because its third
    // number is not followed by a comma.
    int av[4] = {0, 0, 0, 0};
    const char *p = psz;
    for (int i = 0; i < 4; i++) {
        char *pEnd = nullptr;
        long long v = strtoll(p, &pEnd, 10);
        // Rejects a field without digits, a value outside int and a wrong separator. strtoll
        // saturates on overflow, so even a huge number lands outside the int range and fails here.
        // The fourth number must end the string.
        if (pEnd == p || v < -2147483647LL - 1 || v > 2147483647LL || (i < 3 ? *pEnd != ',' : *pEnd != '\0')) {
            memset(an, 0, 4 * sizeof(int));
            return;
        }
        av[i] = (int)v;
        p = pEnd + 1;
    }
    memcpy(an, av, sizeof av);
}

// Fills the multicast part of both encoder forms with an unset address, port 0 and no automatic
// start. Each call allocates a new object, so two configurations never share one.
ns2__MulticastConfiguration *NeutralMulticast(struct soap *soap)
{
    ns2__MulticastConfiguration *m = soap_new_ns2__MulticastConfiguration(soap);
    m->Address = soap_new_ns2__IPAddress(soap);
    m->Address->Type = ns2__IPType__IPv4;
    m->Address->IPv4Address = soap_strdup(soap, "0.0.0.0");
    m->Port = 0;
    m->TTL = 0;
    m->AutoStart = false;
    return m;
}

bool IsLoopbackHost(const std::string &s)
{
    // The prefix test takes in the whole 127 block, not just one address of it.
    return s == "localhost" || s.compare(0, 4, "127.") == 0;
}

} // namespace

int ResolutionNameToSize(int nSensorType, int nInputNorm, const char *pszName, int *pnWidth, int *pnHeight)
{
    // The output sizes are written only on success, so a caller's earlier values survive a return
    // of 0. For example, "4cif" with SensorType 1 uses row 2 and gives 640x480.
    const int nRow = ResolutionRowOf(nSensorType, nInputNorm);
    if (nRow < 0 || !pszName)
        return 0;
    for (const ResolutionRow &r : kResolutions) {
        if (strcasecmp(r.pszName, pszName) != 0)
            continue;
        // The name is known but not offered on this input, as with 2CIF for SensorType 1. Without
        // this test the caller would get 0x0 as a success.
        if (!r.anSize[nRow][0])
            return 0;
        *pnWidth = r.anSize[nRow][0];
        *pnHeight = r.anSize[nRow][1];
        return 1;
    }
    return 0;
}

const char *ResolutionSizeToName(int nSensorType, int nInputNorm, int nWidth, int nHeight)
{
    const int nRow = ResolutionRowOf(nSensorType, nInputNorm);
    // The positive-size test keeps 0x0 from matching the zero cells of the table; with SensorType
    // 1 it would otherwise be named 2CIF.
    if (nRow >= 0 && nWidth > 0 && nHeight > 0)
        for (const ResolutionRow &r : kResolutions)
            if (r.anSize[nRow][0] == nWidth && r.anSize[nRow][1] == nHeight)
                return r.pszName;
    return "CUSTOM";
}

std::string MediaSection(MediaKind k, int n) { return kKinds[k].pszPrefix + std::to_string(n); }

int MediaCount(const ProfileHandle *h, MediaKind k, int nDefault)
{
    int n = ProfileGetInt("MAIN", kKinds[k].pszCountKey, nDefault, h);
    // The limit matches the arrays in MediaRun, so an index below this count also fits them. A
    // negative count reads as 0.
    return n < 0 ? 0 : n > MEDIA_MAX_SECTIONS ? MEDIA_MAX_SECTIONS : n;
}

int MediaTokenIndex(const ProfileHandle *h, MediaKind k, const char *pszToken)
{
    const char *pszPrefix = kKinds[k].pszPrefix;
    const size_t nPrefix = strlen(pszPrefix);
    // SECURITY: only an exact section name of the kind reaches radazed.cfg.
    if (!pszToken || strncmp(pszToken, pszPrefix, nPrefix) != 0)
        return -1;
    // For "PROG_CHN1" this points at "1". "PROG_CHN01" fails the next test because a second
    // character follows the digit.
    const char *p = pszToken + nPrefix;
    // Accepting just one digit gives each section a single spelling and needs no overflow check.
    // Raising MEDIA_MAX_SECTIONS above 10 would make the higher sections unreachable here.
    if (p[0] < '0' || p[0] > '9' || p[1] != '\0') // MEDIA_MAX_SECTIONS is below 10
        return -1;
    const int n = p[0] - '0';
    // A missing count is taken as 1, so number 0 can still be valid, provided its section exists.
    if (n >= MediaCount(h, k, 1) || !ProfileIsSectionExisted(pszToken, h))
        return -1;
    // A missing AudioEncFormat reads as AMR, so an encoder section without that key is refused
    // too.
    if (k == MEDIA_AUDIO_ENCODER && strcasecmp(Str(h, pszToken, "AudioEncFormat", "AMR").c_str(), "G711") != 0)
        return -1;
    return n;
}

int MediaNameOk(const char *psz)
{
    if (!psz)
        return 0;
    // An empty name passes. The length test inside the loop fails at the 64th character, which
    // also ends the scan of an overlong string early.
    size_t n = 0;
    for (; psz[n]; n++) {
        // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and fail the upper limit;
        // UTF-8 text outside ASCII is therefore refused.
        const unsigned char c = (unsigned char)psz[n];
        if (c < 0x20 || c > 0x7e || n >= MEDIA_NAME_MAX)
            return 0;
    }
    return 1;
}

// A failed load leaves m_h null. Callers test the object with its bool operator before using
// Get().
MediaCfg::MediaCfg() : m_h(ProfileInit(SOAPGATE_CFG)) {}

MediaCfg::~MediaCfg()
{
    if (m_h)
        ProfileUninit(m_h);
}

const MediaRun &MediaCfg::Run() const
{
    // Reads the sections at the first call only; later calls return the same snapshot, even if the
    // configuration has changed since. Without a handle the default MediaRun is returned, whose
    // counts are all 0. The reference is valid only while this object lives.
    if (!m_bRun && m_h)
        MediaRunRead(m_h, &m_run);
    m_bRun = true;
    return m_run;
}

int MediaCriticalError(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:CriticalError", nullptr, "Critical Error",
                            "The device has encountered an error condition which it cannot recover by itself and "
                            "needs reset or power cycle.");
}

// This helper and the next two differ only in the subcode. They return what ArgFault returns, so
// an operation can end with the call itself.
int MediaNoProfile(struct soap *soap, const char *pszReason) { return ArgFault(soap, "ter:NoProfile", pszReason, nullptr); }

int MediaNoConfig(struct soap *soap, const char *pszReason) { return ArgFault(soap, "ter:NoConfig", pszReason, nullptr); }

int MediaConfigModify(struct soap *soap, const char *pszReason)
{
    return ArgFault(soap, "ter:ConfigModify", pszReason, nullptr);
}

int MediaWriteFailed(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                            "The device could not store the change.");
}

int MediaVideoAnalyticsNotSupported(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:VideoAnalyticsNotSupported",
                            "No video analytics capability", "NVT does not support video analytics");
}

// Case is ignored and any text not recognised counts as H264, so there is no error result.
// pszFormat must not be null, since strcasecmp reads it at once.
ns2__VideoEncoding MediaVideoEncoding(const char *pszFormat)
{
    if (!strcasecmp(pszFormat, "MPEG4"))
        return ns2__VideoEncoding__MPEG4;
    if (!strcasecmp(pszFormat, "JPEG") || !strcasecmp(pszFormat, "MJPEG"))
        return ns2__VideoEncoding__JPEG;
    return ns2__VideoEncoding__H264;
}

ns2__VideoSourceConfiguration *MediaVideoSourceForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                    int n, bool bProfile)
{
    const std::string strSec = MediaSection(MEDIA_VIDEO_SOURCE, n);
    ns2__VideoSourceConfiguration *c = soap_new_ns2__VideoSourceConfiguration(soap);
    c->token = soap_strdup(soap, strSec.c_str());
    // One section describes both the source and its configuration, so the two tokens are equal.
    c->SourceToken = c->token;
    c->Name = soap_strdup(soap, Str(h, strSec, "Name", "").c_str());
    c->UseCount = MediaUseCount(run, MEDIA_VIDEO_SOURCE, n);
    int an[4];
    ParseBounds(Str(h, strSec, "Bounds", "").c_str(), an);
    // The range test guards the access to run.vi. Width and height are filled separately: bounds
    // of "0,0,640,0" on a 704x576 input become 640x576. Without bProfile the stored zeros are
    // reported unchanged.
    if (bProfile && n < run.nVi) {
        // pusher captures the whole picture where the bounds give no size.
        if (an[2] == 0)
            an[2] = run.vi[n].nWidth;
        if (an[3] == 0)
            an[3] = run.vi[n].nHeight;
    }
    c->Bounds = soap_new_ns2__IntRectangle(soap);
    c->Bounds->x = an[0];
    c->Bounds->y = an[1];
    c->Bounds->width = an[2];
    c->Bounds->height = an[3];
    return c;
}

int MediaEncoderInput(const MediaRun &run, int nVe)
{
    // A running program wins over an earlier one that merely links the encoder. If program 0 links
    // encoder 1 but cannot run, and program 1 runs it on input 1, the result is 1. This matters
    // because the input decides which size a resolution name stands for.
    for (int k = 0; k < run.nProg; k++)
        if (run.prog[k].nVe == nVe && MediaProgramRuns(run, k, nullptr))
            return run.prog[k].nVi;
    // Nothing runs the encoder, so an enabled link is enough; the input number is range-checked
    // here because MediaProgramRuns has not accepted the program.
    for (int k = 0; k < run.nProg; k++) {
        const MediaProg &p = run.prog[k];
        if (p.bSection && p.bEnabled && p.nVe == nVe && p.nVi >= 0 && p.nVi < run.nVi)
            return p.nVi;
    }
    return 0;
}

ns2__VideoEncoderConfiguration *MediaVideoEncoderForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                      int n, int nVi)
{
    const std::string strSec = MediaSection(MEDIA_VIDEO_ENCODER, n);
    ns2__VideoEncoderConfiguration *c = soap_new_ns2__VideoEncoderConfiguration(soap);
    c->token = soap_strdup(soap, strSec.c_str());
    c->Name = soap_strdup(soap, Str(h, strSec, "Name", "").c_str());
    c->UseCount = MediaUseCount(run, MEDIA_VIDEO_ENCODER, n);
    c->Encoding = MediaVideoEncoding(Str(h, strSec, "VideoEncFormat", "H264").c_str());
    c->Resolution = soap_new_ns2__VideoResolution(soap);
    int nWidth = 0, nHeight = 0;
    // A negative nVi means that the caller has no input of its own to measure against.
    if (!MediaEncoderSize(run, n, nVi >= 0 ? nVi : MediaEncoderInput(run, n), &nWidth, &nHeight)) {
        trace_print("Invalid [%s] config!\r\n", strSec.c_str());
        // A refused size is reported as 0x0 and the form is still built. The reset drops anything
        // written before the refusal.
        nWidth = nHeight = 0;
    }
    c->Resolution->Width = nWidth;
    c->Resolution->Height = nHeight;
    // Inverts the scale, as a lower PicLevel means better quality: level 0, also the default,
    // gives 6 and level 5 gives 1.
    c->Quality = (float)(6 - Int(h, strSec, "PicLevel", 0));
    // The rates the encoder runs at, not only those configured.
    c->RateControl = soap_new_ns2__VideoRateControl(soap);
    c->RateControl->FrameRateLimit = MediaEncoderFps(run, n);
    c->RateControl->EncodingInterval = 1;
    c->RateControl->BitrateLimit = MediaEncoderBitrate(run, n);
    // Filled only for H.264, so the key-frame interval does not appear for the other two
    // encodings.
    if (c->Encoding == ns2__VideoEncoding__H264) {
        c->H264 = soap_new_ns2__H264Configuration(soap);
        c->H264->GovLength = MediaEncoderGop(run, n);
        c->H264->H264Profile = ns2__H264Profile__Baseline;
    }
    c->Multicast = NeutralMulticast(soap);
    // An XML Schema duration of zero seconds.
    c->SessionTimeout = soap_strdup(soap, "PT0S");
    return c;
}

ns2__AudioSourceConfiguration *MediaAudioSourceForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                    int n)
{
    const std::string strSec = MediaSection(MEDIA_AUDIO_SOURCE, n);
    ns2__AudioSourceConfiguration *c = soap_new_ns2__AudioSourceConfiguration(soap);
    c->token = soap_strdup(soap, strSec.c_str());
    c->SourceToken = c->token;
    c->Name = soap_strdup(soap, Str(h, strSec, "Name", "").c_str());
    c->UseCount = MediaUseCount(run, MEDIA_AUDIO_SOURCE, n);
    return c;
}

ns2__AudioEncoderConfiguration *MediaAudioEncoderForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run,
                                                      int n)
{
    const std::string strSec = MediaSection(MEDIA_AUDIO_ENCODER, n);
    ns2__AudioEncoderConfiguration *c = soap_new_ns2__AudioEncoderConfiguration(soap);
    c->token = soap_strdup(soap, strSec.c_str());
    // An unnamed audio encoder gets a name from its number, such as "AE0"; the other forms leave a
    // missing name empty. The temporary strings last until soap_strdup has made its copy.
    c->Name = soap_strdup(soap, Str(h, strSec, "Name", ("AE" + std::to_string(n)).c_str()).c_str());
    c->UseCount = MediaUseCount(run, MEDIA_AUDIO_ENCODER, n);
    // pusher's G.711 is mu-law at 8 kHz: 64 kbit/s (the schema counts kbit/s and kHz).
    c->Encoding = ns2__AudioEncoding__G711;
    c->Bitrate = MEDIA_G711_KBPS;
    c->SampleRate = MEDIA_G711_KHZ;
    c->Multicast = NeutralMulticast(soap);
    c->SessionTimeout = soap_strdup(soap, "PT0S");
    return c;
}

ns2__Profile *MediaProfileForm(struct soap *soap, const ProfileHandle *h, const MediaRun &run, int n,
                               ns2__PTZConfiguration *pPtz)
{
    const std::string strSec = MediaSection(MEDIA_PROFILE, n);
    ns2__Profile *p = soap_new_ns2__Profile(soap);
    p->token = soap_strdup(soap, strSec.c_str());
    p->Name = soap_strdup(soap, Str(h, strSec, "NickName", "").c_str());
    // A profile without the Fixed key counts as fixed.
    p->fixed = Int(h, strSec, "Fixed", 1) != 0;
    // Each link stands on its own: a profile may carry audio without video.
    const MediaProg &g = run.prog[n];
    // The link is -1 when unset and may also point past the count, so it is checked on both sides
    // before it is used as an index.
    if (g.nVi >= 0 && g.nVi < run.nVi)
        p->VideoSourceConfiguration = MediaVideoSourceForm(soap, h, run, g.nVi, true);
    // The profile's own input is passed on, so a shared encoder shows the size it has in this
    // profile. With no usable input, -1 lets the form choose one through MediaEncoderInput.
    if (g.nVe >= 0 && g.nVe < run.nVe)
        p->VideoEncoderConfiguration =
            MediaVideoEncoderForm(soap, h, run, g.nVe, g.nVi >= 0 && g.nVi < run.nVi ? g.nVi : -1);
    // Must come before the audio encoder step, which tests the pointer set here.
    if (g.nAi >= 0 && g.nAi < run.nAi)
        p->AudioSourceConfiguration = MediaAudioSourceForm(soap, h, run, g.nAi);
    // pusher pushes audio only with both links; its AMR has no name here.
    if (g.nAe >= 0 && g.nAe < run.nAe && g.bAiEnable && p->AudioSourceConfiguration && run.abAeG711[g.nAe])
        p->AudioEncoderConfiguration = MediaAudioEncoderForm(soap, h, run, g.nAe);
    // A pPtz from the caller is linked, not copied, so it must stay valid as long as the profile.
    // It is ignored while PtzEnable is 0.
    if (ProfileGetInt("PTZ", "PtzEnable", 0, h))
        p->PTZConfiguration = pPtz ? pPtz : BuildPtzConfiguration(soap, h);
    return p;
}

// Returns 0 only for a null argument. Otherwise *pUri is set: to a URI based on TargetURL when
// that is usable, else to the default built from channel and stream numbers.
int GetProfileUrl(const ProfileHandle *h, const char *pszSection, const char *pszHost, std::string *pUri)
{
    if (!h || !pszSection || !pUri)
        return 0;
    const std::string strSec = pszSection;
    // pusher's naming: the video input's ViChn and the stream index (its
    // default is the program's number).
    int nProg = 0;
    // Takes the program number from the end of the section name: in "PROG_CHN2" the last non-digit
    // is at 7, so the number is 2. At most three digits are accepted, which keeps atoi in range;
    // otherwise nProg stays 0.
    size_t nDigits = strSec.find_last_not_of("0123456789");
    if (nDigits != std::string::npos && nDigits + 1 < strSec.size() && strSec.size() - nDigits <= 4)
        nProg = atoi(strSec.c_str() + nDigits + 1);
    // Stream names count from 1, the configuration from 0: ViChn 0 with stream index 0 gives
    // "ch1-s1". A missing ViChnCfg gives channel 0. The sums use long long so that adding 1 to the
    // largest int cannot overflow.
    const int nVi = Int(h, strSec, "ViChnCfg", -1);
    const long long llCh =
        nVi >= 0 ? (long long)Int(h, MediaSection(MEDIA_VIDEO_SOURCE, nVi), "ViChn", 1) + 1 : (long long)nVi + 1;
    const long long llS = (long long)Int(h, strSec, "ChnStreamIndex", nProg) + 1;
    int nPort = ProfileGetInt("SERVER", "ListenPort", 554, h);
    if (nPort < 1 || nPort > 65535)
        nPort = 554;

    char szHost[SOAPGATE_HOST_MAX] = "";
    if (pszHost && *pszHost)
        snprintf(szHost, sizeof szHost, "%s", pszHost);
    else
        GetDeviceIpAddr(nullptr, szHost, nullptr);
    const std::string strHost = szHost;
    auto Name = [](long long a, long long b) { return "ch" + std::to_string(a) + "-s" + std::to_string(b); };
    const std::string strDefault = "rtsp://" + strHost + ":" + std::to_string(nPort) + "/" + Name(llCh, llS);

    // Larger than the 127-character limit tested below, so that an overlong value can be
    // recognised by its length.
    char szTarget[1024] = "";
    ProfileGetStr(strSec.c_str(), "TargetURL", szTarget, sizeof szTarget, "", h);
    const std::string strTarget = szTarget;
    // An empty or missing TargetURL also fails here and gets the default.
    if (strTarget.size() > 127 || (strTarget.compare(0, 7, "rtsp://") != 0 && strTarget.compare(0, 7, "http://") != 0)) {
        *pUri = strDefault;
        return 1;
    }
    const size_t nAuth = 7;
    const size_t nSlash = strTarget.find('/', nAuth);
    const std::string strAuth = strTarget.substr(nAuth, nSlash == std::string::npos ? std::string::npos : nSlash - nAuth);
    if (strAuth.empty() || strAuth.size() > 31) {
        *pUri = strDefault;
        return 1;
    }
    std::string strName;
    if (nSlash == std::string::npos)
        strName = Name(llCh, (long long)nProg + 1); // pusher names a bare host's stream by the program
    else if (strTarget.compare(nSlash, std::string::npos, "/default") == 0)
        strName = Name(llCh, llS);
    else
        strName = strTarget.substr(nSlash + 1);
    // Covers a target that ends right after its authority's slash, where the name is empty, and a
    // path that ends in a slash.
    if (strName.empty() || strName.back() == '/') { // pusher pushes nothing there
        *pUri = strDefault;
        return 1;
    }
    const size_t nColon = strAuth.find(':');
    std::string strAuthHost = strAuth.substr(0, nColon);
    // The port keeps its colon, so it can be appended as it is. A target on localhost with path
    // /live/a and no port, with ListenPort 8554, ends up as the device's host, then :8554/live/a.
    // The target's scheme is kept, and a host that is not loopback stays unchanged.
    const std::string strAuthPort = nColon == std::string::npos ? ":" + std::to_string(nPort) : strAuth.substr(nColon);
    // A program pushed to this device's own server is viewed at the device's address.
    if (IsLoopbackHost(strAuthHost))
        strAuthHost = strHost;
    *pUri = strTarget.substr(0, nAuth) + strAuthHost + strAuthPort + "/" + strName;
    return 1;
}
