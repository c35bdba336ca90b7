// RTSP client, pull mode: the session description of a DESCRIBE answer parsed
// into tracks, and the received RTP handed to the owner with its position.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
inline uint32_t Be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline void PutBe32(unsigned char *p, uint32_t n)
{
    p[0] = (unsigned char)(n >> 24);
    p[1] = (unsigned char)(n >> 16);
    p[2] = (unsigned char)(n >> 8);
    p[3] = (unsigned char)n;
}

// A decimal number of at most 9 digits at p (advanced past it). 1 read.
int TakeNumber(const char **pp, long *pnValue)
{
    // Reads through a copy, so a failed read leaves both the caller's pointer and value as they
    // were.
    const char *p = *pp;
    long n = 0;
    int nDigits = 0;
    while (*p >= '0' && *p <= '9') {
        // A tenth digit fails the read instead of cutting the number short. The largest result,
        // 999999999, fits a 32-bit long.
        if (++nDigits > 9)
            return 0;
        n = n * 10 + (*p++ - '0');
    }
    if (!nDigits)
        return 0;
    *pp = p;
    *pnValue = n;
    return 1;
}

int StartsWith(const std::string &s, const char *pszPrefix)
{
    // A line shorter than the prefix, even an empty one, compares unequal, so callers need no
    // length check.
    return s.compare(0, strlen(pszPrefix), pszPrefix) == 0;
}

int Refuse(const char *pszWhy)
{
    trace_print("%s", pszWhy);
    return 0;
}

// "npt=0-12.345": the number after the '-', in ms; 0 when there is none.
int RangeEndMs(const std::string &strLine)
{
    size_t nDash = strLine.find('-');
    if (nDash == std::string::npos)
        return 0;
    const char *p = strLine.c_str() + nDash + 1;
    long nSec = 0;
    // The cap keeps the result inside an int: 2000000 s becomes 2000000000 ms, plus at most 999.
    // An open range such as "npt=0-" gives 0, which RtspHandleMedia takes as no known end.
    if (!TakeNumber(&p, &nSec) || nSec > 2000000)
        return 0;
    int nMs = 0;
    if (*p == '.') {
        p++;
        // Digits count by place: ".5" adds 500 and ".345" adds 300 + 40 + 5. Digits after the
        // third are ignored.
        for (int nScale = 100; nScale > 0 && *p >= '0' && *p <= '9'; nScale /= 10)
            nMs += (*p++ - '0') * nScale;
    }
    return (int)(nSec * 1000 + nMs);
}

struct Block {
    std::vector<std::string> lines;  // the m= line first, up to the next m= line
};

// One media block into a track; 1, 0 refused, -1 skipped (unknown media).
int ParseBlock(const Block &b, RtspTrack *pT)
{
    // ParseRtspSdp starts a block only at an "m=" line, so lines[0] exists and a space in it
    // stands at index 2 or later.
    const std::string &strM = b.lines[0];
    size_t nSpace = strM.find(' ');
    if (nSpace == std::string::npos)
        return Refuse("bad SDP: invalid media line\n");
    std::string strMedia = strM.substr(2, nSpace - 2);
    char cMedia = strMedia == "audio" ? 'a' : strMedia == "video" ? 'v' : strMedia == "text" ? 't' : 0;
    if (!cMedia) {
        trace_print("ignore unknown media \"%s\"\n", strMedia.substr(0, 32).c_str());
        // Skipping comes before the other checks, so a malformed block of unknown media doesn't
        // fail the whole description.
        return -1;
    }
    // "m=<media> <port> <proto> <fmt> ...": this block's payload type.
    size_t nPort = strM.find_first_not_of(' ', nSpace);
    // Each step passes npos on, so one test at the end catches a line that stops early. In
    // "m=video 0 RTP/AVP 96" the positions run 7, 8, 9, 10, 17, 18, and the number at 18 is the
    // payload type. Further formats on the line are not read.
    size_t nProto = nPort == std::string::npos ? nPort : strM.find(' ', nPort);
    size_t nFmt = nProto == std::string::npos ? nProto : strM.find_first_not_of(' ', nProto);
    nFmt = nFmt == std::string::npos ? nFmt : strM.find(' ', nFmt);
    nFmt = nFmt == std::string::npos ? nFmt : strM.find_first_not_of(' ', nFmt);
    long nPt = -1;
    const char *p = nFmt == std::string::npos ? nullptr : strM.c_str() + nFmt;
    // An RTP payload type has 7 bits, hence the limit of 127.
    if (!p || !TakeNumber(&p, &nPt) || nPt > 127)
        return Refuse("bad SDP: invalid media line\n");

    long nTrackId = -1;
    const std::string *pRtpmap = nullptr;
    const std::string *pFrameSize = nullptr;
    const std::string *pClipRect = nullptr;
    // The first match of each attribute wins. The pointers refer to strings inside b, which stays
    // unchanged during the call.
    for (const std::string &s : b.lines) {
        size_t nAt = s.find("trackID=");
        if (nTrackId < 0 && nAt != std::string::npos) {
            const char *q = s.c_str() + nAt + 8;
            if (!TakeNumber(&q, &nTrackId))
                return Refuse("bad SDP: no trackID field\n");
        }
        if (!pRtpmap && StartsWith(s, "a=rtpmap:")) {
            const char *q = s.c_str() + 9;
            long n = -1;
            // A block may map several payload types; only the map for the one taken from the m=
            // line counts.
            if (TakeNumber(&q, &n) && n == nPt)
                pRtpmap = &s;
        }
        if (!pFrameSize && StartsWith(s, "a=framesize:"))
            pFrameSize = &s;
        if (!pClipRect && StartsWith(s, "a=cliprect:"))
            pClipRect = &s;
    }
    if (nTrackId < 0)
        return Refuse("bad SDP: no trackID field\n");
    if (!pRtpmap)
        return Refuse("bad SDP: no rtpmap field\n");

    // "a=rtpmap:<pt> <name>/<clock>[/<channels>]"
    size_t nName = pRtpmap->find(' ');
    if (nName == std::string::npos || nName + 1 >= pRtpmap->size() || (*pRtpmap)[nName + 1] == '/')
        return Refuse("bad SDP: no codec name field\n");
    size_t nSlash = pRtpmap->find('/', nName + 1);
    if (nSlash == std::string::npos)
        return Refuse("bad SDP: no timescale field\n");
    std::string strCodec = pRtpmap->substr(nName + 1, nSlash - nName - 1);
    p = pRtpmap->c_str() + nSlash + 1;
    long nClock = 0;
    // The clock must end the text or be followed by '/' or a space, so "90000x" is refused. p
    // stays on the '/' for the channel count below.
    if (!TakeNumber(&p, &nClock) || (*p && *p != '/' && *p != ' '))
        return Refuse("bad SDP: invalid timescale\n");
    // RtspHandleMedia divides by this clock.
    if (nClock == 0)
        return Refuse("bad SDP: timescale is zero\n");
    if (nClock > RTSP_SDP_CLOCK_MAX)
        return Refuse("bad SDP: invalid timescale\n");

    // Built locally and copied to the track after the last check, so a refused block leaves the
    // slot untouched.
    RtspTrackFormat fmt;
    memset(&fmt, 0, sizeof(fmt));
    fmt.cMedia = cMedia;
    snprintf(fmt.szCodec, sizeof(fmt.szCodec), "%s", strCodec.c_str());
    if (cMedia == 'a') {
        long nChannels = 2;  // without a count: two channels
        if (*p == '/') {
            p++;
            if (!TakeNumber(&p, &nChannels) || nChannels < 1)
                return Refuse("bad SDP: audio channels must be positive value\n");
            if (nChannels > RTSP_SDP_CHANNELS_MAX)
                return Refuse("bad SDP: too many audio channels\n");
        }
        // For audio the two size fields carry the channel count and the clock rate.
        fmt.nWidth = (int)nChannels;
        fmt.nHeight = (int)nClock;
    } else if (cMedia == 'v') {
        long nW = 0, nH = 0;
        if (pFrameSize) {
            // "a=framesize:<pt> <width>-<height>"
            size_t nSp = pFrameSize->find(' ');
            if (nSp == std::string::npos)
                return Refuse("bad SDP: invalid frame size line\n");
            size_t nDash = pFrameSize->find('-', nSp);
            if (nDash == std::string::npos)
                return Refuse("bad SDP: invalid frame size line(no height)\n");
            const char *q = pFrameSize->c_str() + nSp + 1;
            const char *r = pFrameSize->c_str() + nDash + 1;
            // The width must end exactly at the dash: in "a=framesize:96 320-240" q stops there
            // after 320. Text after the height is not checked.
            if (!TakeNumber(&q, &nW) || q != pFrameSize->c_str() + nDash || !TakeNumber(&r, &nH))
                return Refuse("bad SDP: invalid frame size line\n");
        } else if (pClipRect) {
            // "a=cliprect:<top>,<left>,<height>,<width>"
            long v[4];
            const char *q = pClipRect->c_str() + 11;
            int i = 0;
            // "a=cliprect:0,0,240,320" brings i to 4, giving height 240 and width 320. A missing
            // comma or number leaves i below 4, and the size stays 0 by 0.
            for (; i < 4 && TakeNumber(&q, &v[i]); i++)
                if (i < 3 && *q++ != ',')
                    break;
            if (i == 4) {
                nH = v[2];
                nW = v[3];
            }
        }
        // A video track without a known size passes as 0 by 0, but a framesize line must give a
        // size in range.
        if ((pFrameSize || nW || nH) && (nW < 1 || nW > RTSP_SDP_SIZE_MAX || nH < 1 || nH > RTSP_SDP_SIZE_MAX))
            return Refuse("bad SDP: invalid frame size\n");
        fmt.nWidth = (int)nW;
        fmt.nHeight = (int)nH;
    }
    pT->fmt = fmt;
    pT->nTrackId = (int)nTrackId;
    pT->nPayloadType = (int)nPt;
    pT->nTimescale = (int)nClock;
    pT->strSdp.clear();  // a pulled track
    // With -1, RtspHandleMedia expects the track on channel 2 * index.
    pT->nChannel = -1;
    pT->bFirstPacket = 1;
    pT->nBaseTs = 0;
    pT->nPosMs = 0;
    pT->bEnabled = 1;
    return 1;
}

}  // namespace

int ParseRtspSdp(RtspClient *pC, const char *pSdp, int nLen)
{
    // A null pointer or a length of 0 or less gives an empty text, which ends in the "no track
    // recognizable" refusal.
    std::string strSdp(pSdp ? pSdp : "", pSdp && nLen > 0 ? (size_t)nLen : 0);
    // Lines without their CR LF; blocks from each "m=" line to the next.
    std::vector<std::string> session;
    std::vector<Block> blocks;
    size_t nPos = 0;
    while (nPos < strSdp.size()) {
        size_t nEnd = strSdp.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = strSdp.size();
        std::string strLine = strSdp.substr(nPos, nEnd - nPos);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        nPos = nEnd + 1;
        if (StartsWith(strLine, "m="))
            blocks.push_back(Block());
        if (blocks.empty())
            session.push_back(strLine);
        else
            blocks.back().lines.push_back(strLine);
    }
    int nRangeEnd = 0;
    // The first range attribute of the description, wherever it stands.
    for (size_t i = 0, nFound = 0; !nFound && i <= blocks.size(); i++) {
        // Index 0 is the session part and i is block i - 1. The search ends at the first range
        // line even if its end can't be read.
        const std::vector<std::string> &lines = i == 0 ? session : blocks[i - 1].lines;
        for (const std::string &s : lines) {
            if (StartsWith(s, "a=range:") || StartsWith(s, "a=Range:")) {
                nRangeEnd = RangeEndMs(s);
                nFound = 1;
                break;
            }
        }
    }
    pC->nRangeEndMs = nRangeEnd;

    int nTracks = 0;
    int bOk = 1;
    for (const Block &b : blocks) {
        if (nTracks >= RTSP_MAX_TRACKS) {
            trace_print("ParseRtspSdp(): more than %d tracks; \"%s\" skipped\n", RTSP_MAX_TRACKS,
                        b.lines[0].substr(0, 40).c_str());
            continue;
        }
        // The slot index moves on only for an accepted block, so a skipped one leaves no gap and
        // its slot is used by the next.
        int r = ParseBlock(b, &pC->tracks[nTracks]);
        if (r == 0) {
            bOk = 0;
            break;
        }
        if (r > 0)
            nTracks++;
    }
    for (int i = nTracks; i < RTSP_MAX_TRACKS; i++)
        pC->tracks[i].bEnabled = 0;
    // The release store pairs with the acquire load in RtspHandleMedia: a thread that sees this
    // count also sees the tracks filled in above. After a refusal it counts the tracks accepted
    // before it.
    pC->nTrackCount.store(nTracks, std::memory_order_release);
    if (bOk && nTracks == 0)
        return Refuse("bad SDP: no track recognizable\n");
    return bOk;
}

void RtspResetPositions(RtspClient *pC, int nStartOffsetMs)
{
    // Covers every slot, not just those counted. nLastTs needs no reset because the next first
    // packet sets it.
    for (RtspTrack &t : pC->tracks) {
        t.bFirstPacket = 1;
        t.nBaseTs = 0;
        t.nStartOffsetMs = nStartOffsetMs;
        t.nExtTs = 0;
        t.nTsStep = 0;
    }
    // Lets the finished event be raised again for the new run.
    pC->bFinished = 0;
}

void RtspHandleMedia(RtspClient *pC, int nChannel, unsigned char *pData, int nLen)
{
    // Odd channels carry RTCP, which is only logged; channel 5 belongs to track 2.
    if (nChannel & 1) {
        trace_print("\nRTCP packet on track %d, %d bytes\n", nChannel / 2, nLen);
        return;
    }
    if (!pC->bPlaying.load() || !pC->pfnEvent)
        return;
    int nCount = pC->nTrackCount.load(std::memory_order_acquire);
    int nTrack = -1;
    for (int i = 0; i < nCount; i++) {
        const RtspTrack &t = pC->tracks[i];
        if (t.bEnabled && (t.nChannel >= 0 ? t.nChannel : 2 * i) == nChannel) {
            nTrack = i;
            break;
        }
    }
    if (nTrack < 0)
        return;
    RtspTrack *pT = &pC->tracks[nTrack];
    if (!pT->strSdp.empty()) {
        // A push track: what the server sends on it is passed on as it came.
        RtspRaise(pC, RTSP_EVENT_MEDIA, nLen, nTrack, (const char *)pData, 0);
        return;
    }
    // 12 bytes is the fixed RTP header, with the timestamp in bytes 4 to 7. The timescale test
    // guards the divisions below.
    if (nLen < 12 || pT->nTimescale <= 0)
        return;
    uint32_t nTs = Be32(pData + 4);
    if (pT->bFirstPacket) {
        trace_print("init timestamp for track %d (%08x)\n", nTrack, nTs);
        pT->bFirstPacket = 0;
        pT->nBaseTs = nTs;
        // Makes the first distance 0, so positions count from this packet.
        pT->nLastTs = nTs;
        pT->nExtTs = 0;
        pT->nTsStep = 0;
    }
    // Timestamps wrap: each one is taken by its signed distance from the last.
    int32_t nDelta = (int32_t)(nTs - pT->nLastTs);
    // From 0xFFFFFF00 to 0x00000100 the signed distance is 512, so the 64-bit count runs on across
    // the wrap.
    uint64_t nExt;
    if (nDelta >= 0) {
        nExt = pT->nExtTs + (uint32_t)nDelta;
    } else {
        // Widened before the negation, since the lowest 32-bit value has no positive counterpart.
        // A packet older than the first is held at 0.
        uint64_t nBack = (uint64_t)(-(int64_t)nDelta);
        nExt = pT->nExtTs > nBack ? pT->nExtTs - nBack : 0;
    }
    // Only forward steps move the reference. A late packet gets its own earlier position, and
    // packets sharing a timestamp keep the last step.
    if (nDelta > 0) {
        pT->nTsStep = (uint32_t)nDelta;
        pT->nExtTs = nExt;
        pT->nLastTs = nTs;
    }
    uint64_t nPos = nExt * 1000 / (uint64_t)pT->nTimescale;
    pT->nPosMs = (int64_t)nPos;
    // Overwrites the timestamp in the caller's buffer with the position in ms, so the owner must
    // not read it as clock units. At 90000 Hz, a count of 180000 becomes 2000.
    PutBe32(pData + 4, (uint32_t)nPos);
    RtspRaise(pC, RTSP_EVENT_MEDIA, nLen, nTrack, (const char *)pData, 0);

    int nEnd = pC->nRangeEndMs.load();
    if (nEnd > 0 && !pC->bFinished) {
        // Where this packet's media end: its position plus one step of the
        // track (a frame's or packet's duration), so that the last frame of
        // a file reaches the range's end.
        uint64_t nReach = nPos + (uint64_t)pT->nTsStep * 1000 / (uint64_t)pT->nTimescale +
                          (uint64_t)(pT->nStartOffsetMs > 0 ? pT->nStartOffsetMs : 0);
        // The 10 ms allow for rounding. With an end of 12345, a packet at 12300 and a step of 40
        // ms reach 12340, past the 12335 needed. The start offset is added because positions
        // restart at 0 after a reset.
        if ((int64_t)nReach >= (int64_t)nEnd - 10) {
            // Set before the event, which is then raised once until RtspResetPositions clears the
            // flag. The first track to reach the end triggers it for the whole session.
            pC->bFinished = 1;
            RtspRaise(pC, RTSP_EVENT_STATE, RTSP_STATE_FINISHED, -1, "media transfer is finished",
                      (uint32_t)pC->tracks[0].nStartOffsetMs);
        }
    }
}
