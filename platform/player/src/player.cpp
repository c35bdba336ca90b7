// The player: the API of vistrel.h, the network thread that runs one RTSP
// viewer session, the notifier thread that calls the owner back, and the
// extension commands that reach the device (configuration transfer, camera
// commands, talk-back).
//
// Threads: the caller's (API calls), the network thread (all socket I/O of
// the stream, decoding), the notifier thread (callbacks) and, on Windows,
// the sound worker that owns the sound device (winaudio.h). The network
// thread never waits for the notifier, so an extension called from a
// callback cannot deadlock; one-shot requests (12, 13) run on a thread of
// their own, never on the notifier thread.
#include "vistrel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "netshim.h"
#include "rtpdepack.h"
#include "rtspinput.h"
#include "sdpinfo.h"
#include "talkvoice.h"
#include "viewerauth.h"
#include "winaudio.h"
#include "winvideo.h"

namespace {

const int CONNECT_MS = 5000;
const int ANSWER_MS = 10000;
// A device answers SETCFGDIRECT once its merge is done or has failed, within
// its own limit (10 s): waiting longer shows the device's status, not ours.
const int SET_CONFIG_ANSWER_MS = 20000;
const int SEND_MS = 5000;
const int POLL_MS = 50;
const int KEEPALIVE_MS = 20000;
const int EXT_WAIT_MS = 10000;
const size_t EXT_QUEUE_MAX = 32; // requests waiting for the device's answer
const int TALK_BLOCK_FRAMES = 10; // 200 ms of voice per PUTVOICE
const int TALK_BLOCK_MAX_FRAMES = 25; // a backlog goes in blocks of up to 500 ms
const int RECONNECT_FIRST_MS = 1000;
const int RECONNECT_MAX_MS = 10000;
// A playing stream that brings nothing for this long is gone (the device was
// unplugged: no reset comes): the player says so and connects again.
const int NO_DATA_MS = 5000;
const size_t LOGIN_MAX = 63;
const char kUserAgent[] = "vistrel/1.0";

struct Url {
    std::string strHost;
    unsigned short nPort = 554;
    std::string strPath; // with its leading '/'
    std::string Rtsp() const { return "rtsp://" + strHost + ":" + std::to_string(nPort) + strPath; }
};

// ltsp:// or rtsp://host[:port][/path]. SECURITY: the host and path go into
// request lines: no blanks or control bytes.
bool ParseUrl(const char *psz, Url *pUrl)
{
    if (!psz)
        return false;
    std::string s = psz;
    if (s.compare(0, 7, "ltsp://") != 0 && s.compare(0, 7, "rtsp://") != 0)
        return false;
    for (char c : s)
        if ((unsigned char)c <= 0x20 || c == 0x7F)
            return false;
    s = s.substr(7);
    size_t nSlash = s.find('/');
    std::string strHostPort = s.substr(0, nSlash);
    pUrl->strPath = nSlash == std::string::npos ? "/" : s.substr(nSlash);
    size_t nColon = strHostPort.rfind(':');
    pUrl->strHost = strHostPort.substr(0, nColon);
    if (nColon != std::string::npos) {
        std::string p = strHostPort.substr(nColon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long n = atol(p.c_str());
        if (n < 1 || n > 65535)
            return false;
        pUrl->nPort = (unsigned short)n;
    }
    if (pUrl->strHost.empty() || pUrl->strHost.find('@') != std::string::npos)
        return false;
    return true;
}

// A request an extension call hands to the network thread.
struct ExtRequest {
    std::string strMethod;
    std::string strHeaders; // lines after CSeq, each ending in CR LF
    std::string strBody;
    std::string strName;    // for the answer text: the action or info type
    long nCSeq = -1;
    bool bWritten = false, bDone = false, bFailed = false;
    int nStatus = 0;
    std::string strReason;
};

struct Track {
    SdpTrack sdp;
    int nChannel = 0;
    Depacketizer depack;
};

} // namespace

struct VistrelPlayer {
    // --- set by the caller, read by the network thread (under lock)
    std::mutex lock;
    std::string strUser, strPassword;
    std::string strDirectUrl;
    // host:port that proved it knows the password (a mutual Digest login of
    // the configuration transfer): only there does viewing send the password
    // itself, as Basic does.
    std::string strProven;
    Url url;
    std::atomic<bool> bPlayWanted{false};
    std::atomic<bool> bStop{false};
    std::atomic<bool> bDiscardAudio{true}, bDiscardVideo{false}; // the sound starts off
    int nZoom = 0, nLeft = 0, nTop = 0, nWidth = 0, nHeight = 0;
    uintptr_t hWnd = 0;
    WinVideo *pVideo = nullptr; // the pictures on screen (Windows), made with the player
    WinAudio *pAudio = nullptr; // the sound output (Windows), made with the player

    // --- the stream, written by the network thread (under lock)
    std::thread net;
    bool bSessionReady = false; // described and set up: extensions may go
    std::string strSdp;
    PlayerStreamFormat videoFmt = {}, audioFmt = {};
    bool bHaveVideoFmt = false, bHaveAudioFmt = false;
    std::deque<std::shared_ptr<ExtRequest>> ext;
    std::condition_variable extCv;
    std::atomic<bool> bTalking{false};
    std::string strLastError;
    // The voice source while talking: made by PLAYER_EXT_TALK, used by the
    // network thread, freed by whichever ends the talk (under talkLock).
    std::mutex talkLock;
    TalkVoice *pVoice = nullptr;

    // --- statistics and the last picture
    std::mutex statLock;
    uint64_t uBytes = 0;
    uint32_t uPackets = 0, uLost = 0, uFrames = 0, uDropped = 0, uAudioFrames = 0;
    uint32_t uPlayTick = 0;
    struct Sample {
        uint32_t uTick;
        uint64_t uBytes;
        uint32_t uFrames;
    };
    std::deque<Sample> samples;
    VideoPicture picture;

    // --- notifications
    std::mutex notifyLock;
    std::condition_variable notifyCv;
    std::deque<std::pair<int, std::string>> events;
    PlayerNotifyProc pfnNotify = nullptr;
    void *pNotifyUser = nullptr;
    bool bInCallback = false;
    bool bNotifierStop = false;
    std::thread notifier;
    std::thread::id notifierId;
};

namespace {

std::mutex g_playersLock;
std::vector<std::unique_ptr<VistrelPlayer>> *g_pPlayers = nullptr;

void Notify(VistrelPlayer *p, int nCode, const std::string &strText)
{
    std::lock_guard<std::mutex> g(p->notifyLock);
    p->events.emplace_back(nCode, strText);
    p->notifyCv.notify_all();
}

void NotifierMain(VistrelPlayer *p)
{
    std::unique_lock<std::mutex> g(p->notifyLock);
    for (;;) {
        p->notifyCv.wait(g, [p] { return p->bNotifierStop || !p->events.empty(); });
        if (p->events.empty() && p->bNotifierStop)
            return;
        std::pair<int, std::string> e = std::move(p->events.front());
        p->events.pop_front();
        PlayerNotifyProc pfn = p->pfnNotify;
        void *pUser = p->pNotifyUser;
        if (!pfn)
            continue;
        p->bInCallback = true;
        g.unlock();
        pfn(pUser, e.first, e.second.c_str());
        g.lock();
        p->bInCallback = false;
        p->notifyCv.notify_all();
    }
}

void SetError(VistrelPlayer *p, const std::string &s)
{
    std::lock_guard<std::mutex> g(p->lock);
    p->strLastError = s;
}

// Ends the talk: the voice source is closed.
void EndTalk(VistrelPlayer *p)
{
    p->bTalking = false;
    std::lock_guard<std::mutex> g(p->talkLock);
    TalkVoiceRelease(p->pVoice);
    p->pVoice = nullptr;
}

// --- one viewer session on the network thread -------------------------------

struct Session {
    VistrelPlayer *p;
    Url url;
    std::string strUser, strPassword;
    NetSocket s = NET_INVALID_SOCKET;
    RtspInput in;
    long nCSeq = 0;
    std::string strSession;
    ViewerAuth auth;
    SdpInfo sdp;
    std::vector<Track> tracks;
    VideoDecoder *pDecoder = nullptr;
    AudioDecoder *pAudioDecoder = nullptr;
    int16_t aPcm[AUDIO_PCM_MAX]; // one decoded sound unit
    bool bPlaying = false, bFirstPicture = false;
    uint32_t uLastSend = 0, uLastSample = 0;
    uint32_t uLastInput = 0; // when the device last sent anything
    std::shared_ptr<ExtRequest> talkReq; // the voice block in flight
    std::string strVoice; // voice frames waiting for a whole block
    int nVoiceFrames = 0;
    bool bPlayed = false; // PLAY was answered 200
    bool bFinal = false;  // the device refused us: connecting again is no use
    std::string strEnd;   // why the session ended
    std::vector<DepackUnit> units;
};

std::string RequestText(Session *ss, const char *pszMethod, const std::string &strUri, const std::string &strHeaders,
                        const std::string &strBody)
{
    std::string t = std::string(pszMethod) + " " + strUri + " RTSP/1.0\r\nCSeq: " + std::to_string(++ss->nCSeq) +
                    "\r\nUser-Agent: " + kUserAgent + "\r\n";
    t += ViewerAuthLine(ss->auth, ss->strUser, ss->strPassword, pszMethod, strUri);
    if (!ss->strSession.empty())
        t += "Session: " + ss->strSession + "\r\n";
    t += strHeaders;
    if (!strBody.empty())
        t += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
    t += "\r\n";
    t += strBody;
    return t;
}

bool Send(Session *ss, const std::string &t)
{
    if (!NetSendAll(ss->s, t.data(), t.size(), SEND_MS)) {
        ss->strEnd = "the connection failed while sending";
        return false;
    }
    ss->uLastSend = NetTickMs();
    return true;
}

void HandleFrame(Session *ss, int nChannel, const uint8_t *pData, size_t nLen);
void HandleAnswer(Session *ss, const RtspAnswer &a);

// Reads what is there into the input and handles complete units; when
// pWant is given, returns once the answer with CSeq nWant is in *pWant.
// 1 fine (or the answer came), 0 the session must end (strEnd says why).
int Pump(Session *ss, int nTimeoutMs, long nWant, RtspAnswer *pWant)
{
    uint32_t uStart = NetTickMs();
    for (;;) {
        for (;;) {
            RtspAnswer a;
            int nCh = 0;
            const uint8_t *pPayload = nullptr;
            size_t nLen = 0;
            const char *pszWhy = "";
            int r = RtspInputTake(&ss->in, &a, &nCh, &pPayload, &nLen, &pszWhy);
            if (r == RTSP_UNIT_NONE)
                break;
            if (r == RTSP_UNIT_ERROR) {
                ss->strEnd = std::string("bad input from the device: ") + pszWhy;
                return 0;
            }
            if (r == RTSP_UNIT_FRAME) {
                HandleFrame(ss, nCh, pPayload, nLen);
                continue;
            }
            if (pWant && a.CSeq() == nWant) {
                *pWant = std::move(a);
                return 1;
            }
            HandleAnswer(ss, a);
        }
        if (ss->p->bStop.load()) {
            ss->strEnd = "stopped";
            return 0;
        }
        int nLeft = nTimeoutMs - NetTickDiff(NetTickMs(), uStart);
        if (nLeft <= 0) {
            if (pWant) {
                ss->strEnd = "no answer from the device";
                return 0;
            }
            return 1;
        }
        uint8_t aBuf[16384];
        int n = NetRecv(ss->s, aBuf, sizeof(aBuf), nLeft < POLL_MS ? nLeft : POLL_MS);
        if (n == -2)
            continue;
        if (n <= 0) {
            ss->strEnd = n == 0 ? "the device closed the connection" : "the connection failed";
            return 0;
        }
        ss->uLastInput = NetTickMs();
        if (!RtspInputAppend(&ss->in, aBuf, (size_t)n)) {
            ss->strEnd = "too much unread input from the device";
            return 0;
        }
    }
}

bool HostProven(Session *ss)
{
    std::lock_guard<std::mutex> g(ss->p->lock);
    return ss->p->strProven == ss->url.strHost + ":" + std::to_string(ss->url.nPort);
}

// A request and its answer, with one retry after a 401 challenge.
int Exchange(Session *ss, const char *pszMethod, const std::string &strUri, const std::string &strHeaders,
             RtspAnswer *pAnswer)
{
    for (int nTry = 0; nTry < 2; nTry++) {
        if (!Send(ss, RequestText(ss, pszMethod, strUri, strHeaders, "")))
            return 0;
        if (!Pump(ss, ANSWER_MS, ss->nCSeq, pAnswer))
            return 0;
        if (pAnswer->nStatus != 401 || nTry > 0)
            return 1;
        const std::string *pChallenge = pAnswer->Header("WWW-Authenticate");
        if (!pChallenge || !ViewerAuthChallenge(&ss->auth, *pChallenge))
            return 1;
        if (ss->auth.nScheme == 1 && !HostProven(ss)) {
            // SECURITY: Basic hands over the password itself.
            ss->strEnd = "the device asks for the password itself (Basic login) and has not proven that it is the "
                         "device: the password was not sent";
            ss->bFinal = true;
            return 0;
        }
        if (ss->auth.bQopAuth && !ViewerAuthCnonce(&ss->auth.strCnonce)) {
            ss->strEnd = "no random numbers for the login";
            return 0;
        }
    }
    return 1;
}

void Sample(Session *ss)
{
    VistrelPlayer *p = ss->p;
    uint32_t uNow = NetTickMs();
    if (NetTickDiff(uNow, ss->uLastSample) < 250)
        return;
    ss->uLastSample = uNow;
    std::lock_guard<std::mutex> g(p->statLock);
    p->samples.push_back({uNow, p->uBytes, p->uFrames});
    while (p->samples.size() > 2 && NetTickDiff(uNow, p->samples.front().uTick) > 2000)
        p->samples.pop_front();
}

// One sound unit: decoded on this thread, handed to the sound output (which
// never waits for the device). A device that cannot be opened costs the
// sound only; the reason is kept as the last error.
void HandleSound(Session *ss, const DepackUnit &u)
{
    VistrelPlayer *p = ss->p;
    if (!ss->pAudioDecoder)
        return; // a codec this build has no decoder for
    int n = AudioDecoderDecode(ss->pAudioDecoder, u.data.data(), u.data.size(), ss->aPcm, AUDIO_PCM_MAX);
    {
        std::lock_guard<std::mutex> g(p->statLock);
        if (n < 0)
            p->uDropped++;
        else
            p->uAudioFrames++;
    }
    if (n > 0 && !WinAudioPlay(p->pAudio, ss->aPcm, (size_t)n)) {
        std::string strError;
        if (WinAudioTakeError(p->pAudio, &strError)) {
            SetError(p, strError);
            Notify(p, PLAYER_NOTIFY_SOUND_ERROR, strError);
        }
    }
}

void HandleFrame(Session *ss, int nChannel, const uint8_t *pData, size_t nLen)
{
    VistrelPlayer *p = ss->p;
    Track *t = nullptr;
    for (Track &tr : ss->tracks)
        if (tr.nChannel == nChannel)
            t = &tr;
    {
        std::lock_guard<std::mutex> g(p->statLock);
        p->uBytes += nLen;
        p->uPackets++;
    }
    RtpPacket pkt;
    if (!t || !RtpParse(pData, nLen, &pkt))
        return; // RTCP (odd channels) and unknown channels
    const bool bVideo = t->sdp.strMedia == "video";
    if (bVideo && p->bDiscardVideo.load())
        return;
    if (!bVideo && p->bDiscardAudio.load()) {
        t->depack.bHaveSeq = false; // no gap counted across the time off
        return;
    }
    ss->units.clear();
    uint32_t uLostBefore = t->depack.uLost;
    DepackPush(&t->depack, pkt, &ss->units);
    if (t->depack.uLost != uLostBefore) {
        std::lock_guard<std::mutex> g(p->statLock);
        p->uLost += t->depack.uLost - uLostBefore;
    }
    for (DepackUnit &u : ss->units) {
        if (!bVideo) {
            HandleSound(ss, u);
            continue;
        }
        if (!ss->pDecoder)
            continue;
        VideoPicture pic;
        int r = VideoDecoderDecode(ss->pDecoder, u.data.data(), u.data.size(), &pic);
        if (r < 0) {
            std::lock_guard<std::mutex> g(p->statLock);
            p->uDropped++;
        } else if (r > 0) {
            WinVideoShow(p->pVideo, pic);
            {
                std::lock_guard<std::mutex> g(p->statLock);
                p->uFrames++;
                p->picture = std::move(pic);
            }
            if (!ss->bFirstPicture) {
                ss->bFirstPicture = true;
                Notify(p, PLAYER_NOTIFY_PLAYING, "Playing");
            }
        }
    }
}

// An answer that no exchange waits for: a camera command's or a voice block's.
void HandleAnswer(Session *ss, const RtspAnswer &a)
{
    VistrelPlayer *p = ss->p;
    long nCSeq = a.CSeq();
    std::shared_ptr<ExtRequest> done;
    {
        std::lock_guard<std::mutex> g(p->lock);
        for (auto &r : p->ext) {
            if (r->bWritten && !r->bDone && r->nCSeq == nCSeq) {
                r->bDone = true;
                r->nStatus = a.nStatus;
                r->strReason = a.strReason;
                done = r;
                break;
            }
        }
        if (done) {
            for (auto it = p->ext.begin(); it != p->ext.end(); ++it)
                if (*it == done) {
                    p->ext.erase(it);
                    break;
                }
        }
        p->extCv.notify_all();
    }
    if (!done)
        return;
    if (done->strMethod == "PUTVOICE") {
        if (a.nStatus != 602) {
            SetError(p, "the device answered " + std::to_string(a.nStatus) + " " + a.strReason);
            EndTalk(p);
        }
        ss->talkReq.reset();
    }
    Notify(p, PLAYER_NOTIFY_ANSWER,
           done->strMethod + " " + done->strName + ": " + std::to_string(a.nStatus) + " " + a.strReason);
}

// Writes the requests the extension calls queued.
bool WriteExtRequests(Session *ss)
{
    VistrelPlayer *p = ss->p;
    for (;;) {
        std::shared_ptr<ExtRequest> r;
        {
            std::lock_guard<std::mutex> g(p->lock);
            for (auto &e : p->ext)
                if (!e->bWritten) {
                    r = e;
                    break;
                }
        }
        if (!r)
            return true;
        std::string t = RequestText(ss, r->strMethod.c_str(), ss->url.Rtsp(), r->strHeaders, r->strBody);
        bool bOk = Send(ss, t);
        {
            std::lock_guard<std::mutex> g(p->lock);
            r->nCSeq = ss->nCSeq;
            r->bWritten = true;
            if (!bOk) {
                r->bFailed = r->bDone = true;
                r->strReason = "not written";
            }
            p->extCv.notify_all();
        }
        if (!bOk)
            return false;
    }
}

// The next voice block, once 200 ms of voice are there and the block before
// was answered (so a slow device is never flooded).
void QueueVoice(Session *ss)
{
    VistrelPlayer *p = ss->p;
    if (!p->bTalking.load() || ss->talkReq)
        return;
    auto r = std::make_shared<ExtRequest>();
    {
        std::lock_guard<std::mutex> g(p->talkLock);
        if (!p->pVoice)
            return;
        std::string strBody;
        int nFrames = TalkVoiceFrames(p->pVoice, TALK_BLOCK_MAX_FRAMES - ss->nVoiceFrames, &strBody);
        // Fewer than 200 ms wait here for the next call.
        ss->strVoice += strBody;
        ss->nVoiceFrames += nFrames;
        if (ss->nVoiceFrames < TALK_BLOCK_FRAMES)
            return;
        r->strBody = ss->strVoice;
        ss->strVoice.clear();
        ss->nVoiceFrames = 0;
    }
    r->strMethod = "PUTVOICE";
    r->strName = "talk";
    r->strHeaders = "Content-Type: audio/amr\r\n";
    ss->talkReq = r;
    std::lock_guard<std::mutex> g(p->lock);
    p->ext.push_back(r);
}

void FillFormat(PlayerStreamFormat *f, const SdpTrack &t, int nMedia)
{
    memset(f, 0, sizeof(*f));
    f->nSize = (int32_t)sizeof(*f);
    f->nMedia = nMedia;
    f->nCodec = t.nPayload;
    f->nClockRate = t.nClockRate;
    f->nChannels = t.nChannels;
    f->nWidth = t.nWidth;
    f->nHeight = t.nHeight;
    snprintf(f->szCodec, sizeof(f->szCodec), "%s", t.strEncoding.c_str());
}

int DepackKind(const std::string &strEncoding)
{
    if (strEncoding == "H264")
        return DEPACK_H264;
    if (strEncoding == "JPEG")
        return DEPACK_JPEG;
    if (strEncoding == "AMR")
        return DEPACK_AMR;
    if (strEncoding == "PCMU" || strEncoding == "PCMA")
        return DEPACK_G711;
    return 0;
}

// Connects, describes and sets up; 1 ready for PLAY.
int Prepare(Session *ss)
{
    VistrelPlayer *p = ss->p;
    ss->s = NetTcpConnect(ss->url.strHost.c_str(), ss->url.nPort, CONNECT_MS);
    if (ss->s == NET_INVALID_SOCKET) {
        ss->strEnd = "cannot connect to " + ss->url.strHost + ":" + std::to_string(ss->url.nPort);
        return 0;
    }
    RtspAnswer a;
    if (!Exchange(ss, "DESCRIBE", ss->url.Rtsp(), "Accept: application/sdp\r\n", &a))
        return 0;
    if (a.nStatus != 200) {
        ss->strEnd = "DESCRIBE: " + std::to_string(a.nStatus) + " " + a.strReason;
        ss->bFinal = a.nStatus == 401 || a.nStatus == 403;
        return 0;
    }
    if (a.strBody.size() > SDP_MAX_BYTES || !SdpParse(a.strBody, &ss->sdp)) {
        ss->strEnd = "DESCRIBE: no usable session description";
        return 0;
    }
    const std::string strSdpText = a.strBody;
    const std::string *pBase = a.Header("Content-Base");
    std::string strBase = pBase && !pBase->empty() ? *pBase : ss->url.Rtsp();
    if (!ss->sdp.strBaseControl.empty() && ss->sdp.strBaseControl != "*")
        strBase = SdpTrackUrl(strBase, ss->sdp.strBaseControl);
    PlayerStreamFormat videoFmt = {}, audioFmt = {};
    bool bVideo = false, bAudio = false;
    std::string strText;
    for (const SdpTrack &t : ss->sdp.tracks) {
        int nKind = DepackKind(t.strEncoding);
        bool bIsVideo = t.strMedia == "video", bIsAudio = t.strMedia == "audio";
        if (!nKind || (bIsVideo && bVideo) || (bIsAudio && bAudio) || (!bIsVideo && !bIsAudio))
            continue;
        Track tr;
        tr.sdp = t;
        tr.nChannel = 2 * (int)ss->tracks.size();
        DepackInit(&tr.depack, nKind, t.strSpropSets.c_str());
        std::string strTrackUrl = SdpTrackUrl(strBase, t.strControl);
        for (char c : strTrackUrl)
            if ((unsigned char)c <= 0x20) {
                ss->strEnd = "SETUP: bad control URL";
                return 0;
            }
        std::string strTransport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(tr.nChannel) + "-" +
                                   std::to_string(tr.nChannel + 1) + "\r\n";
        if (!Exchange(ss, "SETUP", strTrackUrl, strTransport, &a))
            return 0;
        if (a.nStatus != 200) {
            ss->strEnd = "SETUP: " + std::to_string(a.nStatus) + " " + a.strReason;
            return 0;
        }
        const std::string *pSession = a.Header("Session");
        if (pSession) {
            std::string sid = pSession->substr(0, pSession->find(';'));
            if (sid.find_first_of("\r\n ") == std::string::npos && sid.size() < 128)
                ss->strSession = sid;
        }
        const std::string *pTransport = a.Header("Transport");
        size_t nAt = pTransport ? pTransport->find("interleaved=") : std::string::npos;
        if (nAt != std::string::npos)
            tr.nChannel = atoi(pTransport->c_str() + nAt + 12);
        if (bIsVideo) {
            FillFormat(&videoFmt, t, PLAYER_MEDIA_VIDEO);
            bVideo = true;
            ss->pDecoder = VideoDecoderCreate(t.strEncoding.c_str());
        } else {
            FillFormat(&audioFmt, t, PLAYER_MEDIA_AUDIO);
            bAudio = true;
            ss->pAudioDecoder = AudioDecoderCreate(t.strEncoding.c_str());
        }
        strText += (strText.empty() ? "" : ", ") + t.strEncoding;
        if (bIsVideo && t.nWidth > 0)
            strText += " " + std::to_string(t.nWidth) + "x" + std::to_string(t.nHeight);
        ss->tracks.push_back(tr);
    }
    if (ss->tracks.empty()) {
        ss->strEnd = "the stream has no track this player plays";
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->strSdp = strSdpText;
        p->videoFmt = videoFmt;
        p->audioFmt = audioFmt;
        p->bHaveVideoFmt = bVideo;
        p->bHaveAudioFmt = bAudio;
        p->bSessionReady = true;
    }
    Notify(p, PLAYER_NOTIFY_STREAM_READY, strText);
    return 1;
}

// One viewer session from the connection to its end (ss->strEnd says why).
void RunSession(Session *ss)
{
    VistrelPlayer *p = ss->p;
    Notify(p, PLAYER_NOTIFY_CONNECTING, "Connecting...");
    if (Prepare(ss)) {
        // Wait for PlayerPlay, serving camera commands meanwhile.
        bool bOk = true;
        while (bOk && !p->bPlayWanted.load() && !p->bStop.load())
            bOk = WriteExtRequests(ss) && Pump(ss, POLL_MS, -1, nullptr);
        RtspAnswer a;
        if (bOk && !p->bStop.load() && Exchange(ss, "PLAY", ss->url.Rtsp(), "Range: npt=0.000-\r\n", &a)) {
            if (a.nStatus != 200) {
                ss->strEnd = "PLAY: " + std::to_string(a.nStatus) + " " + a.strReason;
                ss->bFinal = a.nStatus == 401 || a.nStatus == 403;
            } else {
                ss->bPlayed = true;
                {
                    std::lock_guard<std::mutex> g(p->statLock);
                    p->uPlayTick = NetTickMs();
                }
                Notify(p, PLAYER_NOTIFY_BUFFERING, "PLAY sent");
                ss->uLastInput = NetTickMs();
                while (true) {
                    QueueVoice(ss);
                    if (!WriteExtRequests(ss) || !Pump(ss, POLL_MS, -1, nullptr))
                        break;
                    if (NetTickDiff(NetTickMs(), ss->uLastInput) >= NO_DATA_MS) {
                        ss->strEnd = "no data from the device for " + std::to_string(NO_DATA_MS / 1000) + " s";
                        break;
                    }
                    Sample(ss);
                    if (NetTickDiff(NetTickMs(), ss->uLastSend) > KEEPALIVE_MS &&
                        !Send(ss, RequestText(ss, "OPTIONS", ss->url.Rtsp(), "", "")))
                        break;
                }
            }
        }
        if (p->bStop.load() && ss->s != NET_INVALID_SOCKET) {
            std::string t = RequestText(ss, "TEARDOWN", ss->url.Rtsp(), "", "");
            NetSendAll(ss->s, t.data(), t.size(), 1000);
        }
    }
    NetClose(ss->s);
    ss->s = NET_INVALID_SOCKET;
    WinAudioClose(p->pAudio);
    VideoDecoderRelease(ss->pDecoder);
    AudioDecoderRelease(ss->pAudioDecoder);
    ss->pDecoder = nullptr;
    ss->pAudioDecoder = nullptr;
    EndTalk(p);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->bSessionReady = false;
        p->strLastError = ss->strEnd;
        for (auto &r : p->ext) {
            r->bDone = r->bFailed = true;
            r->bWritten = true;
            r->strReason = ss->strEnd;
        }
        p->ext.clear();
        p->extCv.notify_all();
    }
    {
        // No rates from a stream that is gone.
        std::lock_guard<std::mutex> g(p->statLock);
        p->samples.clear();
        p->uPlayTick = 0;
    }
}

void NetMain(VistrelPlayer *p)
{
    Url url;
    std::string strUser, strPassword;
    {
        std::lock_guard<std::mutex> g(p->lock);
        url = p->url;
        strUser = p->strUser;
        strPassword = p->strPassword;
    }
    std::string strEnd;
    bool bPlayedOnce = false;
    int nDelayMs = RECONNECT_FIRST_MS;
    for (;;) {
        Session ss;
        ss.p = p;
        ss.url = url;
        ss.strUser = strUser;
        ss.strPassword = strPassword;
        RunSession(&ss);
        strEnd = ss.strEnd;
        if (ss.bPlayed) {
            bPlayedOnce = true;
            nDelayMs = RECONNECT_FIRST_MS;
        }
        // A stream that played comes back when the device does.
        if (p->bStop.load() || !bPlayedOnce || ss.bFinal)
            break;
        // No frozen picture while the stream is away.
        WinVideoClear(p->pVideo);
        Notify(p, PLAYER_NOTIFY_CONNECTING, "Connecting again (" + strEnd + ")");
        for (int nWaited = 0; nWaited < nDelayMs && !p->bStop.load(); nWaited += POLL_MS)
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        if (p->bStop.load())
            break;
        nDelayMs = nDelayMs * 2 > RECONNECT_MAX_MS ? RECONNECT_MAX_MS : nDelayMs * 2;
    }
    // The stream ended: its last picture does not stay as if it played on.
    WinVideoClear(p->pVideo);
    Notify(p, PLAYER_NOTIFY_STOPPED, strEnd.empty() ? "stopped" : strEnd);
}

void StopNet(VistrelPlayer *p)
{
    if (!p->net.joinable())
        return;
    p->bStop = true;
    p->net.join();
    p->bStop = false;
}

// --- extensions -----------------------------------------------------------------

// Queues a request on the viewer's session; waits until it was written
// (bWaitAnswer: answered). The request, or null when no session is ready.
std::shared_ptr<ExtRequest> Enqueue(VistrelPlayer *p, std::shared_ptr<ExtRequest> r, bool bWaitWritten,
                                    bool bWaitAnswer)
{
    std::unique_lock<std::mutex> g(p->lock);
    if (!p->bSessionReady || p->ext.size() >= EXT_QUEUE_MAX)
        return nullptr;
    p->ext.push_back(r);
    if (bWaitWritten || bWaitAnswer) {
        p->extCv.wait_for(g, std::chrono::milliseconds(EXT_WAIT_MS),
                          [&] { return bWaitAnswer ? r->bDone : r->bWritten; });
    }
    return r;
}

// SECURITY: values of camera commands go into header lines.
bool HeaderValueOk(const char *psz, size_t nMax)
{
    if (!psz || !*psz || strlen(psz) > nMax)
        return false;
    for (const char *q = psz; *q; q++)
        if ((unsigned char)*q < 0x20 || *q == 0x7F)
            return false;
    return true;
}

// A one-shot request of its own connection (GETCFGDIRECT, SETCFGDIRECT).
struct DirectResult {
    int nStatus = 0;
    std::string strBody;
    std::string strInfo; // Authentication-Info of the answer
    std::string strChallenge; // WWW-Authenticate of a 401
    std::string strError;
};

// Writes one request on the connection and reads its answer.
DirectResult DirectExchange(NetSocket s, const std::string &strText, int nAnswerMs)
{
    DirectResult res;
    if (!NetSendAll(s, strText.data(), strText.size(), SEND_MS)) {
        res.strError = "the request was not written";
        return res;
    }
    std::vector<uint8_t> buf;
    uint32_t uStart = NetTickMs();
    for (;;) {
        RtspAnswer a;
        size_t nUsed = 0;
        const char *pszWhy = "";
        int r = buf.empty() ? RTSP_UNIT_NONE : RtspParseAnswer(buf.data(), buf.size(), &a, &nUsed, &pszWhy);
        if (r == RTSP_UNIT_ANSWER) {
            res.nStatus = a.nStatus;
            res.strBody = a.strBody;
            if (const std::string *pInfo = a.Header("Authentication-Info"))
                res.strInfo = *pInfo;
            if (const std::string *pChallenge = a.Header("WWW-Authenticate"))
                res.strChallenge = *pChallenge;
            return res;
        }
        if (r == RTSP_UNIT_ERROR) {
            res.strError = std::string("bad answer: ") + pszWhy;
            return res;
        }
        int nLeft = nAnswerMs - NetTickDiff(NetTickMs(), uStart);
        uint8_t aBuf[8192];
        int n = nLeft > 0 ? NetRecv(s, aBuf, sizeof(aBuf), nLeft) : -2;
        if (n <= 0) {
            res.strError = n == -2 ? "no answer from the device" : "the device closed the connection";
            return res;
        }
        if (buf.size() + (size_t)n > RTSP_INPUT_MAX) {
            res.strError = "answer too long";
            return res;
        }
        buf.insert(buf.end(), aBuf, aBuf + n);
    }
}

std::string DirectText(const char *pszMethod, const Url &url, int nCSeq, const std::string &strAuthLine,
                       const std::string &strBody)
{
    std::string t = std::string(pszMethod) + " " + url.Rtsp() + " RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) +
                    "\r\nUser-Agent: " + kUserAgent + "\r\n" + strAuthLine;
    if (!strBody.empty())
        t += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n";
    return t + "\r\n" + strBody;
}

// SECURITY: the super user's requests go with a mutual Digest login: first
// without any credential, then with the answer to the device's challenge of
// this connection; the device's answer must prove that it knows the password
// too. The UserAuth token (which opens the configuration to whoever holds it)
// and a Basic password are never sent: a host that only says it is the device
// (a forged search record points the tool at it) learns nothing it can use.
DirectResult DirectRequest(const Url &url, const char *pszMethod, const std::string &strBody, int nAnswerMs,
                           const std::string &strUser, const std::string &strPassword)
{
    DirectResult res;
    const std::string strWhere = url.strHost + ":" + std::to_string(url.nPort);
    NetSocket s = NetTcpConnect(url.strHost.c_str(), url.nPort, CONNECT_MS);
    if (s == NET_INVALID_SOCKET) {
        res.strError = "cannot connect to " + strWhere;
        return res;
    }
    // The body waits for the login: the first request only asks for the challenge.
    res = DirectExchange(s, DirectText(pszMethod, url, 1, "", ""), ANSWER_MS);
    if (!res.strError.empty()) {
        NetClose(s);
        return res;
    }
    ViewerAuth auth;
    if (res.nStatus != 401 || !ViewerAuthChallenge(&auth, res.strChallenge) || auth.nScheme != 2 || !auth.bQopAuth) {
        NetClose(s);
        DirectResult r;
        r.nStatus = res.nStatus;
        if (res.nStatus == 200)
            r.strError = strWhere + " answered without a login: it is not the device (a device asks for the "
                                    "super user's login); nothing was sent to it";
        else if (res.nStatus == 401)
            r.strError = "the device at " + strWhere + " cannot prove that it knows the password (it offers no "
                         "mutual Digest login; older firmware?): its login was not sent. Update its firmware, "
                         "or use its web pages";
        else
            r.strError = "the device at " + strWhere + " answered " + std::to_string(res.nStatus) +
                         " before any login was sent";
        return r;
    }
    if (!ViewerAuthCnonce(&auth.strCnonce)) {
        NetClose(s);
        res = DirectResult();
        res.strError = "no random numbers for the login";
        return res;
    }
    std::string strLine = ViewerAuthLine(auth, strUser, strPassword, pszMethod, url.Rtsp());
    if (strLine.empty()) {
        NetClose(s);
        res = DirectResult();
        res.strError = "the user name or password cannot be sent (line breaks or quotes in them)";
        return res;
    }
    res = DirectExchange(s, DirectText(pszMethod, url, 2, strLine, strBody), nAnswerMs);
    NetClose(s);
    if (!res.strError.empty())
        return res;
    if (res.nStatus == 401) {
        res.strError = "wrong user name or password (the device answered 401)";
    } else if (res.nStatus == 403 && ViewerAuthProven(auth, strUser, strPassword, url.Rtsp(), res.strInfo)) {
        res.strError = "the account's level is too low (only the super user may read or change the configuration; "
                       "the device answered 403)";
    } else if (res.nStatus == 403) {
        res.strError = "the device refused the request (it takes it only at its own address, from the super user; "
                       "the device answered 403)";
    } else if (res.nStatus == 507) {
        res.strError = "the device has no room for the changes (its temporary storage is full; the device answered "
                       "507)";
    } else if (res.nStatus == 200 && !ViewerAuthProven(auth, strUser, strPassword, url.Rtsp(), res.strInfo)) {
        res.strError = strWhere + " did not prove that it knows the password (" +
                       (res.strInfo.empty() ? std::string("no proof in its answer") : std::string("a wrong proof")) +
                       "): it may not be the device, and its answer was not taken";
        res.strBody.clear();
    }
    return res;
}

// Runs a one-shot request on a thread of its own (never I/O on the caller's,
// which may be the notifier thread).
DirectResult DirectOnThread(const Url &url, const char *pszMethod, const std::string &strBody, int nAnswerMs,
                            const std::string &strUser, const std::string &strPassword)
{
    DirectResult res;
    std::thread t([&] { res = DirectRequest(url, pszMethod, strBody, nAnswerMs, strUser, strPassword); });
    t.join();
    return res;
}

intptr_t ExtConfig(VistrelPlayer *p, int nCmd, intptr_t nArg1, intptr_t nArg2)
{
    std::string strDirect, strUser, strPassword;
    {
        std::lock_guard<std::mutex> g(p->lock);
        strDirect = p->strDirectUrl;
        strUser = p->strUser;
        strPassword = p->strPassword;
    }
    Url url;
    if (!ParseUrl(strDirect.c_str(), &url)) {
        SetError(p, "no usable URL for the configuration transfer");
        return 0;
    }
    std::string strBody;
    if (nCmd == PLAYER_EXT_SET_CONFIG) {
        if (!nArg1 || !*(const char *)nArg1)
            return 0;
        strBody = (const char *)nArg1;
    } else if (!nArg1 || nArg2 <= 0) {
        return 0;
    }
    DirectResult res = DirectOnThread(url, nCmd == PLAYER_EXT_GET_CONFIG ? "GETCFGDIRECT" : "SETCFGDIRECT", strBody,
                                      nCmd == PLAYER_EXT_SET_CONFIG ? SET_CONFIG_ANSWER_MS : ANSWER_MS, strUser,
                                      strPassword);
    if (!res.strError.empty() || res.nStatus != 200) {
        SetError(p, res.strError.empty() ? "the device answered " + std::to_string(res.nStatus) : res.strError);
        return 0;
    }
    {
        // Viewing may now log in here with the password itself (Basic).
        std::lock_guard<std::mutex> g(p->lock);
        p->strProven = url.strHost + ":" + std::to_string(url.nPort);
    }
    if (nCmd == PLAYER_EXT_SET_CONFIG)
        return 1;
    // The whole configuration or nothing: never cut.
    if (res.strBody.empty() || res.strBody.size() + 1 > (size_t)nArg2) {
        SetError(p, res.strBody.empty() ? "the device sent no configuration"
                                        : "the configuration (" + std::to_string(res.strBody.size()) +
                                              " bytes) does not fit the buffer");
        return 0;
    }
    memcpy((char *)nArg1, res.strBody.data(), res.strBody.size());
    ((char *)nArg1)[res.strBody.size()] = 0;
    return 1;
}

int WriteSnapshot(VistrelPlayer *p, const char *pszPath)
{
    if (!pszPath)
        return 0;
    std::lock_guard<std::mutex> g(p->statLock);
    if (p->picture.rgb.empty())
        return 0;
    FILE *f = fopen(pszPath, "wb");
    if (!f)
        return 0;
    fprintf(f, "P6\n%d %d\n255\n", p->picture.nWidth, p->picture.nHeight);
    bool bOk = fwrite(p->picture.rgb.data(), 1, p->picture.rgb.size(), f) == p->picture.rgb.size();
    return fclose(f) == 0 && bOk ? 1 : 0;
}

} // namespace

// --- API ---------------------------------------------------------------------------

extern "C" {

PLAYER_API HPLAYER PLAYER_CALL PlayerCreate(int, uintptr_t hWnd, int, int)
{
    if (!NetStartup())
        return nullptr;
    std::unique_ptr<VistrelPlayer> p(new VistrelPlayer);
    p->hWnd = hWnd;
    p->pVideo = WinVideoCreate(hWnd);
    p->pAudio = WinAudioCreate();
    VistrelPlayer *pRaw = p.get();
    p->notifier = std::thread(NotifierMain, pRaw);
    p->notifierId = p->notifier.get_id();
    std::lock_guard<std::mutex> g(g_playersLock);
    if (!g_pPlayers)
        g_pPlayers = new std::vector<std::unique_ptr<VistrelPlayer>>;
    g_pPlayers->push_back(std::move(p));
    return pRaw;
}

PLAYER_API int PLAYER_CALL PlayerSetNotify(HPLAYER p, PlayerNotifyProc pfn, void *pUser)
{
    if (!p)
        return 0;
    std::unique_lock<std::mutex> g(p->notifyLock);
    p->pfnNotify = pfn;
    p->pNotifyUser = pUser;
    // A callback running on the notifier thread finishes before this
    // returns (unless this is called from that callback).
    if (std::this_thread::get_id() != p->notifierId)
        p->notifyCv.wait(g, [p] { return !p->bInCallback; });
    if (!pfn)
        p->events.clear();
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerOpen(HPLAYER p, const char *pszUrl)
{
    Url url;
    if (!p || !ParseUrl(pszUrl, &url))
        return 0;
    StopNet(p);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->url = url;
        p->strSdp.clear();
        p->bHaveVideoFmt = p->bHaveAudioFmt = false;
        p->strLastError.clear();
    }
    {
        std::lock_guard<std::mutex> g(p->statLock);
        p->uBytes = 0;
        p->uPackets = p->uLost = p->uFrames = p->uDropped = p->uAudioFrames = 0;
        p->samples.clear();
        p->picture = VideoPicture();
    }
    p->bPlayWanted = false;
    p->bStop = false;
    p->net = std::thread(NetMain, p);
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerPlay(HPLAYER p)
{
    if (!p || !p->net.joinable())
        return 0;
    p->bPlayWanted = true;
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerStop(HPLAYER p)
{
    if (!p)
        return 0;
    StopNet(p);
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerSetVideoPos(HPLAYER p, int nLeft, int nTop)
{
    if (!p)
        return 0;
    std::lock_guard<std::mutex> g(p->lock);
    p->nLeft = nLeft;
    p->nTop = nTop;
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerZoomVideo(HPLAYER p, int nMode)
{
    if (!p)
        return 0;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->nZoom = nMode;
    }
    WinVideoSetZoom(p->pVideo, nMode);
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerResizeVideo(HPLAYER p, int nWidth, int nHeight)
{
    if (!p)
        return 0;
    int nLeft, nTop;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->nWidth = nWidth;
        p->nHeight = nHeight;
        nLeft = p->nLeft;
        nTop = p->nTop;
    }
    WinVideoPlace(p->pVideo, nLeft, nTop, nWidth, nHeight);
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerDiscardMedia(HPLAYER p, int nMedia, int bDiscard)
{
    if (!p)
        return 0;
    if (nMedia == PLAYER_MEDIA_AUDIO) {
        // Off: the output drops what is still on its way and closes the
        // device before this returns. On: the output takes the next unit.
        if (bDiscard) {
            p->bDiscardAudio = true;
            WinAudioEnable(p->pAudio, 0);
        } else {
            WinAudioEnable(p->pAudio, 1);
            p->bDiscardAudio = false;
        }
    } else if (nMedia == PLAYER_MEDIA_VIDEO)
        p->bDiscardVideo = bDiscard != 0;
    else
        return 0;
    return 1;
}

PLAYER_API int PLAYER_CALL PlayerGetStreamFormat(HPLAYER p, int nMedia, void *pFormat, int nSize)
{
    if (!p || !pFormat || nSize < (int)sizeof(PlayerStreamFormat))
        return 0;
    std::lock_guard<std::mutex> g(p->lock);
    if (nMedia == PLAYER_MEDIA_VIDEO && p->bHaveVideoFmt) {
        memcpy(pFormat, &p->videoFmt, sizeof(PlayerStreamFormat));
        return 1;
    }
    if (nMedia == PLAYER_MEDIA_AUDIO && p->bHaveAudioFmt) {
        memcpy(pFormat, &p->audioFmt, sizeof(PlayerStreamFormat));
        return 1;
    }
    return 0;
}

PLAYER_API int PLAYER_CALL PlayerGetStatistics(HPLAYER p, void *pStatistics)
{
    if (!p || !pStatistics)
        return 0;
    PlayerStatistics st;
    memset(&st, 0, sizeof(st));
    std::lock_guard<std::mutex> g(p->statLock);
    st.uPackets = p->uPackets;
    st.uLost = p->uLost;
    st.uFrames = p->uFrames;
    st.uBytesLow = (uint32_t)p->uBytes;
    st.uBytesHigh = (uint32_t)(p->uBytes >> 32);
    st.uDropped = p->uDropped;
    st.uAudioFrames = p->uAudioFrames;
    st.uWidth = (uint32_t)p->picture.nWidth;
    st.uHeight = (uint32_t)p->picture.nHeight;
    if (p->uPlayTick)
        st.uSeconds = (uint32_t)(NetTickDiff(NetTickMs(), p->uPlayTick) / 1000);
    if (p->samples.size() >= 2) {
        const auto &a = p->samples.front(), &b = p->samples.back();
        int32_t dt = NetTickDiff(b.uTick, a.uTick);
        if (dt > 0) {
            st.uBitRate = (uint32_t)((b.uBytes - a.uBytes) * 8 * 1000 / (uint64_t)dt);
            st.uFrameRate100 = (uint32_t)((uint64_t)(b.uFrames - a.uFrames) * 100000 / (uint64_t)dt);
        }
    }
    static_assert(sizeof(PlayerStatistics) == 52, "statistics record");
    memcpy(pStatistics, &st, sizeof(st));
    return 1;
}

PLAYER_API intptr_t PLAYER_CALL PlayerExtProc(HPLAYER p, int nCmd, intptr_t nArg1, intptr_t nArg2)
{
    if (!p)
        return 0;
    switch (nCmd) {
    case PLAYER_EXT_LOGIN: {
        const char *pszUser = (const char *)nArg1, *pszPwd = (const char *)nArg2;
        std::lock_guard<std::mutex> g(p->lock);
        p->strUser = pszUser ? std::string(pszUser).substr(0, LOGIN_MAX) : "";
        p->strPassword = pszPwd ? std::string(pszPwd).substr(0, LOGIN_MAX) : "";
        return 1;
    }
    case PLAYER_EXT_SET_DIRECT_URL: {
        std::lock_guard<std::mutex> g(p->lock);
        p->strDirectUrl = nArg1 ? (const char *)nArg1 : "";
        return 1;
    }
    case PLAYER_EXT_GET_CONFIG:
    case PLAYER_EXT_SET_CONFIG:
        return ExtConfig(p, nCmd, nArg1, nArg2);
    case PLAYER_EXT_GET_SDP: {
        char *pBuf = (char *)nArg1;
        std::lock_guard<std::mutex> g(p->lock);
        if (!pBuf || nArg2 <= 0 || p->strSdp.empty() || p->strSdp.size() + 1 > (size_t)nArg2)
            return 0;
        memcpy(pBuf, p->strSdp.c_str(), p->strSdp.size() + 1);
        return 1;
    }
    case PLAYER_EXT_NAMED_CMD: {
        const char *pszName = (const char *)nArg1, *pszParam = (const char *)nArg2;
        if (!HeaderValueOk(pszName, 64) || (pszParam && *pszParam && !HeaderValueOk(pszParam, 1024)))
            return 0;
        auto r = std::make_shared<ExtRequest>();
        r->strMethod = "CAMCONTROL";
        r->strName = pszName;
        r->strHeaders = std::string("CamAction: ") + pszName + "\r\nActionParam: " +
                        (pszParam && *pszParam ? pszParam : "none") + "\r\n";
        r = Enqueue(p, r, true, false);
        std::lock_guard<std::mutex> g(p->lock);
        return r && r->bWritten && !r->bFailed ? 1 : 0;
    }
    case PLAYER_EXT_GET_CAM_INFO: {
        const char *pszType = (const char *)nArg1;
        if (!pszType || nArg2 <= 0 || strnlen(pszType, (size_t)nArg2) >= (size_t)nArg2 || !HeaderValueOk(pszType, 64))
            return 0;
        auto r = std::make_shared<ExtRequest>();
        r->strMethod = "GETCAMINFO";
        r->strName = pszType;
        r->strHeaders = std::string("GetInfoType: ") + pszType + "\r\n";
        return Enqueue(p, r, false, false) ? 1 : 0;
    }
    case PLAYER_EXT_TALK: {
        if (nArg1 == 0) {
            EndTalk(p);
            return 1;
        }
        if (p->bTalking.load())
            return 1;
        // Without a sound input there is nothing to send; it is opened only
        // once the device takes the talk.
        std::string strError;
        if (!TalkVoiceThere(&strError)) {
            SetError(p, "no sound input: " + strError);
            return 0;
        }
        // The first block asks the device; its answer says whether
        // talk-back runs (602) or not (601 no voice output, 603 another
        // client talks). It carries no voice: the device drops it.
        auto r = std::make_shared<ExtRequest>();
        r->strMethod = "PUTVOICE";
        r->strName = "talk";
        r->strHeaders = "Content-Type: audio/amr\r\n";
        TalkVoiceSilence(TALK_BLOCK_FRAMES, &r->strBody);
        r = Enqueue(p, r, false, true);
        int nStatus = 0;
        std::string strReason;
        bool bAnswered = false;
        {
            std::lock_guard<std::mutex> g(p->lock);
            if (r) {
                bAnswered = r->bDone && !r->bFailed;
                nStatus = r->nStatus;
                strReason = r->strReason;
            }
        }
        if (!r || !bAnswered || nStatus != 602) {
            SetError(p, !r ? "not connected" : !bAnswered ? "no answer from the device"
                                                          : "the device answered " + std::to_string(nStatus) + " " +
                                                                strReason);
            EndTalk(p);
            return 0;
        }
        TalkVoice *pVoice = TalkVoiceCreate(&strError);
        if (!pVoice) {
            // The device stops waiting for the voice by itself (3 s).
            SetError(p, "no sound input: " + strError);
            return 0;
        }
        {
            std::lock_guard<std::mutex> g(p->talkLock);
            TalkVoiceRelease(p->pVoice);
            p->pVoice = pVoice;
        }
        p->bTalking = true;
        return 1;
    }
    case PLAYER_EXT_SNAPSHOT:
        return WriteSnapshot(p, (const char *)nArg1);
    case PLAYER_EXT_LAST_ERROR: {
        char *pBuf = (char *)nArg1;
        if (!pBuf || nArg2 <= 0)
            return 0;
        std::lock_guard<std::mutex> g(p->lock);
        snprintf(pBuf, (size_t)nArg2, "%s", p->strLastError.c_str());
        return 1;
    }
    case PLAYER_EXT_OPTION:
    case PLAYER_EXT_SET_ALT_HANDLE:
        return 1;
    default:
        return 0;
    }
}

} // extern "C"

namespace {

// At the end of the process every player's threads are stopped and joined.
// A Windows DLL must not join threads while it is unloaded (the loader lock
// is held): there the process ends them.
struct PlayersAtExit {
    ~PlayersAtExit()
    {
#ifndef _WIN32
        std::vector<std::unique_ptr<VistrelPlayer>> *pPlayers;
        {
            std::lock_guard<std::mutex> g(g_playersLock);
            pPlayers = g_pPlayers;
            g_pPlayers = nullptr;
        }
        if (!pPlayers)
            return;
        for (auto &p : *pPlayers) {
            StopNet(p.get());
            {
                std::lock_guard<std::mutex> g(p->notifyLock);
                p->bNotifierStop = true;
                p->pfnNotify = nullptr;
                p->notifyCv.notify_all();
            }
            if (p->notifier.joinable())
                p->notifier.join();
        }
        delete pPlayers;
#endif
    }
} g_atExit;

} // namespace
