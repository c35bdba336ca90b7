// rtsp-push: pushes an H.264 elementary stream (Annex B) and optionally a
// G.711 mu-law file to an RTSP server the way pusher does: REGISTER when the
// URL ends in /getname, ANNOUNCE of the program SDP, SETUP of every track,
// PLAY, then interleaved RTP paced in real time (H.264 on a 1000 Hz clock,
// single NAL / STAP-A / FU-A packing). It follows SLEEP (no media, OPTIONS
// keep-alives) and WAKE (the clip starts again at its first key frame).
//
// Lines on standard output tell a test what happens: "announced", "playing",
// "sleep", "wake", "broken", "done".
#include "auth/base64.h"
#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"
#include "sys/process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Filled by main from the command line and not changed after that. The defaults apply to options
// left out; a negative -silent time means that option is off.
struct Options {
    std::string strUrl;
    std::string strVideo;
    std::string strAudio; // mu-law, 8000 Hz
    std::string strUser, strPwd;
    std::string strGuid;
    int nFps = 25;
    int nWidth = 1280, nHeight = 720;
    int nBitrate = 3000;
    double dSeconds = 0;      // 0: until the clip ends (or for ever with -loop)
    double dSilentAfter = -1; // stop sending anything at all after this many seconds
    double dSilentInSleep = -1; // the same, counted from the first SLEEP
    int nKeepAlive = 20;      // OPTIONS period while sleeping
    int bLoop = 0;
    int bData = 0;
};

// This and the two flags below are set in the client's callbacks and polled by main's loops.
std::atomic<int> g_nState{0};    // 4 playing, 7 announced
// Main takes the value with exchange(0), so each request is acted on once, and a newer request
// replaces one not yet taken.
std::atomic<int> g_nSleep{0};    // 1 sleep asked, 2 wake asked
std::atomic<int> g_bError{0};
volatile sig_atomic_t g_bStop = 0;

void OnSignal(int) { g_bStop = 1; }

// Flushes after each line, because standard output into a pipe is block buffered and a waiting
// test would otherwise see the lines only much later.
void Say(const char *pszText)
{
    printf("%s\n", pszText);
    fflush(stdout);
}

// Only records what happened; main reacts on its next pass. An error is never cleared, so a single
// one ends both the wait for playing and the send loop.
int OnState(uintptr_t, const RtspEvent *pEvent, RtspClient *)
{
    if (pEvent->nKind == RTSP_EVENT_STATE) {
        g_nState = pEvent->nCode;
    } else if (pEvent->nKind == RTSP_EVENT_ERROR) {
        fprintf(stderr, "rtsp-push: error %d: %s\n", pEvent->nCode, pEvent->pData ? pEvent->pData : "");
        g_bError = 1;
    }
    return 0;
}

// Matches the method name together with the blank behind it, so a longer name that merely begins
// with SLEEP or WAKE is not taken. Returns 1 for the two requests it handles and 0 for anything
// else.
int OnServerRequest(uintptr_t, const char *pszMsg, int)
{
    if (strncmp(pszMsg, "SLEEP ", 6) == 0) {
        g_nSleep = 1;
        return 1;
    }
    if (strncmp(pszMsg, "WAKE ", 5) == 0) {
        g_nSleep = 2;
        return 1;
    }
    return 0;
}

// The monotonic clock keeps the pacing steady when the wall clock is set during a run.
double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Returns at once when the time has passed. A signal cuts the sleep short and the rest is not
// slept, so callers must loop and look at the clock again. A wait of 0.25 s becomes 0 s and
// 250000000 ns.
void SleepUntil(double dAt)
{
    double d = dAt - Now();
    if (d <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = (time_t)d;
    ts.tv_nsec = (long)((d - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

// Appends the file to pData and returns 0 only when it cannot be opened. An empty file counts as
// read: main then finds no pictures in a video, or adds no audio track.
int ReadFile(const std::string &strPath, std::vector<unsigned char> *pData)
{
    FILE *f = fopen(strPath.c_str(), "rb");
    if (!f)
        return 0;
    unsigned char aBuf[65536];
    size_t n;
    while ((n = fread(aBuf, 1, sizeof aBuf, f)) > 0)
        pData->insert(pData->end(), aBuf, aBuf + n);
    fclose(f);
    return 1;
}

// Points into the buffer given to SplitFrames and owns nothing, so that buffer must stay alive and
// unchanged as long as the frames are used.
struct Nal {
    const unsigned char *p;
    size_t n;
};
typedef std::vector<Nal> Frame;

// Splits an Annex B stream into access units: a picture starts at a slice
// whose first_mb_in_slice is 0; parameter sets and SEI join the next picture.
std::vector<Frame> SplitFrames(const std::vector<unsigned char> &data)
{
    std::vector<Nal> nals;
    size_t i = 0, nStart = (size_t)-1;
    // Written as i + 3 <= size because size - 3 would wrap around for data shorter than three
    // bytes.
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (nStart != (size_t)-1) {
                size_t nEnd = i;
                // Zeros before a start code are not part of the NAL, whose last byte is never
                // zero. With the four-byte code 00 00 00 01 the match begins at the second zero,
                // and the first one is cut off here.
                while (nEnd > nStart && data[nEnd - 1] == 0)
                    nEnd--;
                nals.push_back({&data[nStart], nEnd - nStart});
            }
            nStart = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (nStart != (size_t)-1 && nStart < data.size())
        nals.push_back({&data[nStart], data.size() - nStart});
    std::vector<Frame> frames;
    Frame cur;
    int bPicture = 0;
    for (const Nal &nal : nals) {
        if (nal.n == 0)
            continue;
        int t = nal.p[0] & 0x1F;
        int bVcl = t >= 1 && t <= 5;
        // first_mb_in_slice is an Exp-Golomb number, and 0 is coded as a single 1 bit. The top bit
        // of the byte after the NAL header is therefore set exactly when the slice begins a
        // picture.
        int bFirstSlice = bVcl && nal.n > 1 && (nal.p[1] & 0x80);
        // Closes the frame only once it holds a slice, so leading parameter sets stay with the
        // picture after them. The sequence SPS, PPS, IDR, P gives the frames {SPS, PPS, IDR} and
        // {P}; further slices of the same picture have the bit clear and join it.
        if ((bFirstSlice || (!bVcl && t != 9)) && bPicture) {
            frames.push_back(cur);
            cur.clear();
            bPicture = 0;
        }
        if (t == 9)
            continue; // access unit delimiters are not sent
        cur.push_back(nal);
        if (bVcl)
            bPicture = 1;
    }
    // Parameter sets at the end with no picture after them are dropped.
    if (bPicture)
        frames.push_back(cur);
    return frames;
}

// Pusher's packet size: every RTP packet fits one viewer datagram on a
// 1500-byte Ethernet MTU (1472 bytes with its 12-byte header).
const size_t MAX_PAYLOAD = 1472 - 12;

// Interleaved packets of one frame, handed over in blocks of about 16 KB.
class Packer {
  public:
    Packer(RtspClient *pClient, int nTrack) : m_pClient(pClient), m_nTrack(nTrack) {}

    // Walks the frame and gathers as many consecutive NALs as fit one payload. A group of several
    // becomes a STAP-A, a lone NAL goes as it is or, above MAX_PAYLOAD, as fragments. Returns 0 as
    // soon as a block cannot be sent; the rest of the frame is then not packed.
    int H264(const Frame &frame, uint32_t uTs)
    {
        size_t i = 0;
        while (i < frame.size()) {
            // Size of a STAP-A: one header byte, then two size bytes and the data for each NAL.
            // NALs of 20, 8 and 1000 bytes give 23, 33 and 1035, which fits 1460, so all three
            // share one packet.
            size_t nStap = 1 + 2 + frame[i].n, k = i + 1;
            while (k < frame.size() && nStap + 2 + frame[k].n <= MAX_PAYLOAD) {
                nStap += 2 + frame[k].n;
                k++;
            }
            // The RTP marker belongs on the last packet of a picture only, so it depends on
            // whether this group ends the frame.
            int bLastGroup = k == frame.size();
            if (k - i == 1 && frame[i].n > MAX_PAYLOAD) {
                if (!Fragments(frame[i], uTs, bLastGroup))
                    return 0;
            } else if (k - i == 1) {
                unsigned char *p = Begin(uTs, bLastGroup);
                memcpy(p, frame[i].p, frame[i].n);
                End(frame[i].n);
            } else {
                unsigned char *p = Begin(uTs, bLastGroup);
                size_t n = 0;
                // 0x18 is NAL type 24, STAP-A. Each NAL follows behind its length as a big-endian
                // 16-bit number.
                p[n++] = 0x18;
                for (size_t m = i; m < k; m++) {
                    p[n++] = (unsigned char)(frame[m].n >> 8);
                    p[n++] = (unsigned char)frame[m].n;
                    memcpy(p + n, frame[m].p, frame[m].n);
                    n += frame[m].n;
                }
                End(n);
            }
            if (!MaybeFlush(16384))
                return 0;
            i = k;
        }
        // Sends the remainder, so that the end of a frame does not wait in the buffer for the next
        // one.
        return MaybeFlush(0);
    }

    // Sends one packet at once, without gathering. The size is not checked here: n has to fit one
    // payload, and main passes 160.
    int G711(const unsigned char *p, size_t n, uint32_t uTs)
    {
        unsigned char *q = Begin(uTs, 1);
        memcpy(q, p, n);
        End(n);
        return MaybeFlush(0);
    }

    int Raw(const unsigned char *p, size_t n, uint32_t uTs)
    {
        unsigned char *q = Begin(uTs, 1);
        memcpy(q, p, n);
        End(n);
        return MaybeFlush(0);
    }

  private:
    // Splits one NAL into FU-A packets. The NAL's header byte is not copied but rebuilt from the
    // two bytes before each chunk, so nDone starts at 1. A NAL of 3000 bytes has 2999 left to
    // send, in chunks of 1458, 1458 and 83.
    int Fragments(const Nal &nal, uint32_t uTs, int bLastGroup)
    {
        unsigned char h = nal.p[0];
        size_t nDone = 1;
        while (nDone < nal.n) {
            size_t nChunk = nal.n - nDone > MAX_PAYLOAD - 2 ? MAX_PAYLOAD - 2 : nal.n - nDone;
            int bLast = nDone + nChunk == nal.n;
            unsigned char *p = Begin(uTs, bLast && bLastGroup);
            // The first byte keeps the top three bits of the NAL header with type 28; the second
            // holds the start bit, the end bit and the real type. For an IDR header of 0x65 the
            // first byte is 0x7C, and the second is 0x85, 0x05 and 0x45 for the first, middle and
            // last chunk.
            p[0] = (unsigned char)((h & 0xE0) | 28);
            p[1] = (unsigned char)((h & 0x1F) | (nDone == 1 ? 0x80 : 0) | (bLast ? 0x40 : 0));
            memcpy(p + 2, nal.p + nDone, nChunk);
            End(nChunk + 2);
            nDone += nChunk;
            if (!MaybeFlush(16384))
                return 0;
        }
        return 1;
    }
    // Opens a packet at the end of the used part and returns where its payload goes: 4 bytes of
    // interleaving prefix and 12 of RTP header come before it. The length is not known yet, so
    // each Begin needs its End before the next Begin or flush.
    unsigned char *Begin(uint32_t uTs, int bMarker)
    {
        m_nPacket = m_nUsed;
        unsigned char *p = m_aBuf + m_nUsed;
        p[0] = '$';
        p[1] = (unsigned char)(2 * m_nTrack);
        SetRtpHeader(m_pClient, p + 4, m_nTrack, uTs, bMarker);
        return p + 16;
    }
    // Fills in the length that Begin left open; it counts the RTP header but not the 4-byte
    // prefix. A 160-byte payload gives 172, and the used part grows by 176.
    void End(size_t nPayload)
    {
        size_t nRtp = 12 + nPayload;
        m_aBuf[m_nPacket + 2] = (unsigned char)(nRtp >> 8);
        m_aBuf[m_nPacket + 3] = (unsigned char)nRtp;
        m_nUsed += 4 + nRtp;
    }
    // Sends the gathered packets when they exceed nAbove bytes; 0 sends whatever there is. Having
    // nothing to send counts as success. The buffer is emptied even when sending fails, so a
    // failed block is not tried again.
    int MaybeFlush(size_t nAbove)
    {
        if (m_nUsed == 0 || m_nUsed <= nAbove)
            return 1;
        int bOk = SendRtpMediaData(m_pClient, m_nTrack, m_aBuf, (int)m_nUsed);
        m_nUsed = 0;
        return bOk;
    }
    RtspClient *m_pClient;
    int m_nTrack;
    // At most 16384 bytes remain after a flush check, and one more full packet takes 16 + 1460,
    // which makes 17860. This holds only because the check follows each packet.
    unsigned char m_aBuf[18432 + 2048];
    size_t m_nUsed = 0;
    size_t m_nPacket = 0;
};

int Usage()
{
    fprintf(stderr,
            "usage: rtsp-push -u rtsp://host:port/name -i clip.h264 [-fps 25] [-w 1280 -h 720] [-b kbit/s]\n"
            "                 [-a audio.ulaw] [-data] [-t seconds] [-loop] [-user U -pwd P] [-guid G]\n"
            "                 [-keepalive s] [-silent-after s] [-silent-in-sleep s]\n");
    return 2;
}

} // namespace

// Reads the input, registers if asked, announces the tracks, waits for playing and then sends in
// real time from one loop. Returns 0 when the run ended normally, 2 for bad arguments or input
// files, and 3 when the server or the connection failed.
int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-loop") {
            o.bLoop = 1;
            continue;
        }
        if (a == "-data") {
            o.bData = 1;
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v)
            return Usage();
        if (a == "-u") o.strUrl = v;
        else if (a == "-i") o.strVideo = v;
        else if (a == "-a") o.strAudio = v;
        else if (a == "-fps") o.nFps = atoi(v);
        else if (a == "-w") o.nWidth = atoi(v);
        else if (a == "-h") o.nHeight = atoi(v);
        else if (a == "-b") o.nBitrate = atoi(v);
        else if (a == "-t") o.dSeconds = atof(v);
        else if (a == "-user") o.strUser = v;
        else if (a == "-pwd") o.strPwd = v;
        else if (a == "-guid") o.strGuid = v;
        else if (a == "-keepalive") o.nKeepAlive = atoi(v);
        else if (a == "-silent-after") o.dSilentAfter = atof(v);
        else if (a == "-silent-in-sleep") o.dSilentInSleep = atof(v);
        else return Usage();
        i++;
    }
    // The frame rate divides both the due times and the timestamps below, so it must not be 0.
    if (o.strUrl.empty() || o.strVideo.empty() || o.nFps <= 0 || o.nFps > 120 || o.nKeepAlive <= 0)
        return Usage();
    // Writing to a connection the server has closed would otherwise kill the process instead of
    // giving an error.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    std::vector<unsigned char> video, audio;
    if (!ReadFile(o.strVideo, &video)) {
        fprintf(stderr, "rtsp-push: cannot read %s\n", o.strVideo.c_str());
        return 2;
    }
    if (!o.strAudio.empty() && !ReadFile(o.strAudio, &audio)) {
        fprintf(stderr, "rtsp-push: cannot read %s\n", o.strAudio.c_str());
        return 2;
    }
    std::vector<Frame> frames = SplitFrames(video);
    // These point at elements inside frames, which must not be changed from here on. An SPS needs
    // at least 4 bytes because bytes 1 to 3 become the profile-level-id.
    const Nal *pSps = nullptr, *pPps = nullptr;
    for (const Frame &f : frames)
        for (const Nal &n : f) {
            if ((n.p[0] & 0x1F) == 7 && !pSps && n.n >= 4)
                pSps = &n;
            if ((n.p[0] & 0x1F) == 8 && !pPps)
                pPps = &n;
        }
    if (frames.empty() || !pSps || !pPps) {
        fprintf(stderr, "rtsp-push: %s holds no H.264 pictures with parameter sets\n", o.strVideo.c_str());
        return 2;
    }

    // A URL ending in /getname asks the server for a name first.
    std::string strUrl = o.strUrl;
    size_t nGet = strUrl.rfind("/getname");
    if (nGet != std::string::npos && nGet + 8 == strUrl.size()) {
        char szName[32];
        int r = RegisterServerGetName(strUrl.c_str(), o.strUser.c_str(), o.strPwd.c_str(),
                                      o.strGuid.empty() ? nullptr : o.strGuid.c_str(), szName);
        if (r != 1) {
            fprintf(stderr, "rtsp-push: REGISTER failed (%d)\n", r);
            return 3;
        }
        strUrl = strUrl.substr(0, nGet + 1) + szName;
        printf("registered %s\n", szName);
        fflush(stdout);
    }
    std::string strName = strUrl.substr(strUrl.rfind('/') + 1);

    RtspClient *pClient = RtspCreate(OnState, 0, nullptr, 1);
    if (!pClient)
        return 3;
    RtspSetExtCmdHandler(pClient, OnServerRequest);
    if (!o.strUser.empty())
        RtspSetUserAndPassword(pClient, o.strUser.c_str(), o.strPwd.c_str());
    if (!RtspConnect2Server(pClient, strUrl.c_str())) {
        RtspRelease(pClient);
        Say("broken");
        return 3;
    }
    char szSps[512], szPps[256], szMedia[1600];
    // Base64 turns 3 bytes into 4 characters; the 8 extra cover rounding, padding and the
    // terminator. The largest SPS accepted is 378 bytes, 504 + 8 = 512.
    if (pSps->n * 4 / 3 + 8 > sizeof szSps || pPps->n * 4 / 3 + 8 > sizeof szPps) {
        RtspRelease(pClient);
        return 2;
    }
    Base64EncodeBinary(szSps, pSps->p, pSps->n);
    Base64EncodeBinary(szPps, pPps->p, pPps->n);
    snprintf(szMedia, sizeof szMedia,
             "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
             "a=fmtp:96 profile-level-id=%02X%02X%02X; sprop-parameter-sets=%s,%s; packetization-mode=1\r\n"
             "b=AS:%d\r\na=framesize:96 %d-%d\r\na=cliprect:0,0,%d,%d\r\na=framerate:%d\r\n",
             pSps->p[1], pSps->p[2], pSps->p[3], szSps, szPps, o.nBitrate, o.nWidth, o.nHeight, o.nHeight,
             o.nWidth, o.nFps);
    RtspAddTrack(pClient, szMedia, 96, 1000);
    // Indexes count from 0 while the trackID in the SDP counts from 1. An index is given out only
    // when the track was added, so without audio the data track gets index 1 and trackID=2.
    int nAudioTrack = -1, nDataTrack = -1, nTracks = 1;
    if (!audio.empty()) {
        snprintf(szMedia, sizeof szMedia,
                 "m=audio 0 RTP/AVP 0\r\na=control:trackID=%d\r\na=rtpmap:0 PCMU/8000/1\r\n"
                 "a=fmtp:0 octet-align=1\r\nb=AS:64\r\n",
                 nTracks + 1);
        if (RtspAddTrack(pClient, szMedia, 0, 8000))
            nAudioTrack = nTracks++;
    }
    if (o.bData) {
        snprintf(szMedia, sizeof szMedia,
                 "m=data 0 RTP/AVP 98\r\na=control:trackID=%d\r\na=rtpmap:98 X-PLIM/1000\r\n"
                 "a=fmtp:98 octet-align=1\r\nb=AS:2\r\n",
                 nTracks + 1);
        if (RtspAddTrack(pClient, szMedia, 98, 1000))
            nDataTrack = nTracks++;
    }
    RtspAnnounce(pClient, strName.c_str(),
                 "a=DevVer:doduru2\r\na=GroupName:OrvexShow\r\na=NickName:rtsp-push\r\n"
                 "a=CfgSection:PROG_CHN0\r\na=voiceout:0\r\n");
    RtspSetBufferThreshold(pClient, 6000, 2000);
    RtspPlay(pClient);
    double dStart = Now();
    while (g_nState != RTSP_STATE_PLAYING && !g_bError && !g_bStop && Now() - dStart < 20)
        SleepUntil(Now() + 0.01);
    if (g_nState != RTSP_STATE_PLAYING) {
        Say("broken");
        RtspRelease(pClient);
        return 3;
    }
    Say("announced");
    Say("playing");

    // The fallback indexes only give the packers a valid number; a packer whose track is absent is
    // never used.
    Packer video_packer(pClient, 0), audio_packer(pClient, nAudioTrack < 0 ? 1 : nAudioTrack),
        data_packer(pClient, nDataTrack < 0 ? 2 : nDataTrack);
    double dBase = Now();       // stream time 0
    // Unlike dBase this does not move on a wake, so time spent sleeping counts towards -t.
    double dBegin = dBase;      // for -t and -silent-after
    size_t nFrame = 0, nAudioPos = 0;
    uint64_t nFramesSent = 0, nAudioPackets = 0;
    int bSleeping = 0, bSilent = 0;
    double dLastKeepAlive = 0;
    double dFirstSleep = -1;
    int nResult = 0;
    while (!g_bStop) {
        double dNow = Now();
        if (o.dSeconds > 0 && dNow - dBegin >= o.dSeconds)
            break;
        if (RtspIsInBroken(pClient) || g_bError) {
            Say("broken");
            nResult = 3;
            break;
        }
        // Once silent, the program stays so, even after a wake. The loop keeps running to notice a
        // stop, a broken connection or the end of -t.
        if (!bSilent && ((o.dSilentAfter >= 0 && dNow - dBegin >= o.dSilentAfter) ||
                         (o.dSilentInSleep >= 0 && dFirstSleep >= 0 && dNow - dFirstSleep >= o.dSilentInSleep))) {
            bSilent = 1;
            Say("silent");
        }
        int nSleep = g_nSleep.exchange(0);
        if (nSleep == 1 && !bSleeping) {
            bSleeping = 1;
            dLastKeepAlive = dNow;
            if (dFirstSleep < 0)
                dFirstSleep = dNow;
            Say("sleep");
        } else if (nSleep == 2 && bSleeping) {
            bSleeping = 0;
            RtspBufferReset(pClient);
            // After a wake the stream starts again at 0 with a key frame.
            dBase = dNow;
            // The counters must go back together with dBase, since due times are computed from
            // them. With 500 frames already sent at 25 fps, the next one would otherwise be due 20
            // s after the wake.
            nFrame = 0;
            nAudioPos = 0;
            nFramesSent = 0;
            nAudioPackets = 0;
            Say("wake");
        }
        if (bSilent) {
            SleepUntil(dNow + 0.05);
            continue;
        }
        if (bSleeping) {
            if (dNow - dLastKeepAlive >= o.nKeepAlive) {
                RtspSendExtCmd(pClient, "OPTIONS", nullptr, nullptr, 0);
                dLastKeepAlive = dNow;
            }
            SleepUntil(dNow + 0.05);
            continue;
        }
        // The next item due: a video frame or a 20 ms audio packet.
        double dVideoAt = dBase + (double)nFramesSent / o.nFps;
        // Due times come from the count and not from the previous send, so small delays do not add
        // up and a late loop catches up without sleeping. Without audio, 1e300 is never reached
        // and video is always chosen.
        double dAudioAt = nAudioTrack >= 0 ? dBase + nAudioPackets * 0.02 : 1e300;
        double dAt = dVideoAt < dAudioAt ? dVideoAt : dAudioAt;
        if (dAt > dNow) {
            // Sleeps at most 50 ms at a time, so that stop, sleep requests and a broken connection
            // are noticed even when the next item is far off.
            SleepUntil(dAt < dNow + 0.05 ? dAt : dNow + 0.05);
            continue;
        }
        if (dVideoAt <= dAudioAt) {
            // The end of the clip ends the run, whatever audio is left. With -loop only the
            // position goes back; nFramesSent runs on, so the timestamps keep rising.
            if (nFrame >= frames.size()) {
                if (!o.bLoop)
                    break;
                nFrame = 0;
            }
            // Milliseconds, to match the 1000 Hz clock in the SDP. Computed from the total, so
            // rounding does not build up: at 30 fps the frames get 0, 33, 66, 100.
            uint32_t uTs = (uint32_t)(nFramesSent * 1000 / (uint64_t)o.nFps);
            video_packer.H264(frames[nFrame], uTs);
            // Sent once per nFps frames, about every second, with the timestamp of the picture
            // just packed.
            if (nDataTrack >= 0 && nFramesSent % (uint64_t)o.nFps == 0) {
                char szText[64];
                int n = snprintf(szText, sizeof szText, "NOTIFY frame=%llu\r\n", (unsigned long long)nFramesSent);
                data_packer.Raw(reinterpret_cast<unsigned char *>(szText), (size_t)n, uTs);
            }
            nFrame++;
            nFramesSent++;
        } else {
            if (nAudioPos + 160 > audio.size())
                nAudioPos = 0;
            // Mu-law has one byte per sample, so 160 bytes are 20 ms at 8000 Hz and the timestamp
            // advances by 160 per packet.
            audio_packer.G711(&audio[nAudioPos], 160, (uint32_t)(nAudioPackets * 160));
            nAudioPos += 160;
            nAudioPackets++;
        }
    }
    RtspRelease(pClient);
    if (nResult == 0)
        Say("done");
    return nResult;
}
