// RTP input of the RVF writer: SDP examination and the four depacketisers.
#include "recording/rvfrtp.h"

#include <ctype.h>
#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "recording/rvfile_priv.h"
#include "rtsp/jpegstd.h"
#include "sys/process.h"

namespace {

// First allocation for the frame buffer, in bytes. Reserve doubles it from here and holds it at
// RVF_MAX_PAYLOAD.
constexpr size_t FRAME_START = 128 * 1024;
// A 16-bit unit length counts its own two bytes.
constexpr size_t MAX_NAL = 65533;

enum VideoKind { VIDEO_NONE, VIDEO_H264, VIDEO_JPEG };
enum AudioKind { AUDIO_NONE, AUDIO_AMRNB, AUDIO_AMRWB, AUDIO_G711 };
// The order matters: these index aTime and the auClock list in RvfRtpOnSdp.
enum { TRACK_V, TRACK_A, TRACK_U, TRACK_COUNT };

// Storage frame sizes (header byte included) by frame type; 0 unknown.
// Type 15 (no data) is 1 and is skipped.
const unsigned char kAmrNbSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
// A frame's data after its header byte is one less than the entry: type 8 has 61 here, so 60 bytes
// of speech follow the header.
const unsigned char kAmrWbSize[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 0, 1};

// Time line of one channel's RTP clock.
struct TrackTime {
    uint32_t uClock;       // Hz; 0: the caller's ms are used
    int bHave;             // uLastTs and nTicks are set
    uint32_t uLastTs;
    // 64 bits wide, so it keeps growing when the 32-bit RTP timestamp wraps.
    int64_t nTicks;        // RTP time unwrapped
    int bSsrc;
    uint32_t uSsrc;        // of the channel's packets
    // Arrival mode: RTP time nAnchorTicks is nAnchorUs on the writer's line.
    int bAnchor;
    int bReported;         // the anchor is a sender report
    int64_t nAnchorTicks;
    int64_t nAnchorUs;
};

// One parsed RTP packet. pPayload points into the caller's buffer, so a Packet is good only as
// long as that buffer; whatever must outlast the call is copied into pFrame or pAudioOut.
struct Packet {
    const unsigned char *pPayload;
    size_t nPayload;
    int bMarker;
    uint16_t nSeq;
    uint32_t uTs;
    uint32_t uSsrc;
};

} // namespace

// What the RTP input keeps between packets, one per writer. It is allocated with calloc, so zero
// must stay a valid start for each field: no buffers, no frame open, no anchor, codec kinds NONE.
struct RvfRtpState {
    int nVideo;
    int nAudio;
    TrackTime aTime[TRACK_COUNT];
    // Arrival mode: the callers' arrival ms unwrapped, and the offset from
    // the sender's wall clock (its reports' NTP time) to that line.
    int bArrival;
    uint32_t uLastArrival;
    int64_t nArrivalMs;
    int bNtp;
    // Microseconds to add to a sender's NTP time to land on the writer's line. It is set once, by
    // the first report taken, and shared by the channels.
    int64_t nNtpToLineUs;

    // Frame assembly (video).
    unsigned char *pFrame;
    size_t nCap;
    size_t nBytes;
    // Packets of the frame with timestamp uFrameTs are being collected; nBytes of pFrame are
    // filled.
    int bInFrame;
    uint32_t uFrameTs;
    int bHaveSeq;
    uint16_t nLastSeq;
    int bDiscard;       // the rest of a dropped frame is passed over
    uint32_t uDiscardTs;
    // H.264: the fragmented unit being assembled.
    int bUnitOpen;
    // Offset in pFrame of the open unit's length word. It is an offset and not a pointer because
    // Reserve may move the buffer while the unit grows.
    size_t nUnitAt;
    // The unit header rebuilt from the first fragment; later fragments must give the same one.
    unsigned char bUnitHdr;
    // JPEG: the frame's description and the next expected fragment offset.
    int nJpegType, nJpegQ, nJpegW, nJpegH;
    // Counts the scan bytes received, without the JPEG headers built in front of them, to compare
    // with the offset each fragment carries.
    size_t nJpegNext;
    unsigned char *pQTables;    // Q 128..255: the last tables each sent (128 bytes)
    unsigned char abHaveQ[128];

    // RVF_RTP_MAX_PACKET bytes, allocated at the first AMR packet. That is enough, since the
    // frames written out take fewer bytes than the packet they came from.
    unsigned char *pAudioOut;

    // Once per recording.
    int bToldH264Mode, bToldJpeg, bToldAmr, bToldAmrCmr, bToldBig;
};

namespace {

uint16_t Be16(const unsigned char *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t Be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// pszOut must hold 16 bytes: a longer name is cut to 15 characters and the terminator is added.
void CopyName(char *pszOut, const char *p, size_t n)
{
    if (n > 15)
        n = 15;
    memcpy(pszOut, p, n);
    pszOut[n] = '\0';
}

bool StartsNoCase(const char *psz, const char *pszPre)
{
    return strncasecmp(psz, pszPre, strlen(pszPre)) == 0;
}

// Rewrites the spellings of one codec to a single name in place, so RvfRtpOnSdp can compare with
// strcmp. Other names stay as they were and show up in its trace. The buffer needs room for
// "AMR-NB" and its terminator, even when the name that came in was shorter.
void NormaliseAudio(char *psz)
{
    const char *pszTo = nullptr;
    if (!strcasecmp(psz, "AMR") || !strcasecmp(psz, "SAMR") || !strcasecmp(psz, "AMR-NB"))
        pszTo = "AMR-NB";
    else if (!strcasecmp(psz, "AMR-WB") || !strcasecmp(psz, "SAWB"))
        pszTo = "AMR-WB";
    else if (!strcasecmp(psz, "PCMU") || StartsNoCase(psz, "G.711 mu") || StartsNoCase(psz, "G.711 u"))
        pszTo = "PCMU";
    else if (!strcasecmp(psz, "PCMA") || StartsNoCase(psz, "G.711 ma") || StartsNoCase(psz, "G.711 a"))
        pszTo = "PCMA";
    if (pszTo)
        strcpy(psz, pszTo);
}

void NormaliseVideo(char *psz)
{
    if (!strcasecmp(psz, "H264") || !strcasecmp(psz, "AVC"))
        strcpy(psz, "H264");
    else if (!strcasecmp(psz, "JPEG"))
        strcpy(psz, "JPEG");
}

// Start of the next line after p (or the end of the text).
const char *NextLine(const char *p)
{
    const char *pNl = strchr(p, '\n');
    return pNl ? pNl + 1 : p + strlen(p);
}

// The next "m=" at a line start from p, or null.
const char *FindMedia(const char *pszText, const char *p)
{
    while (*p) {
        if ((p == pszText || p[-1] == '\n') && p[0] == 'm' && p[1] == '=')
            return p;
        p = NextLine(p);
    }
    return nullptr;
}

// a=rtpmap:<pt> inside [p, pEnd): encoding name and clock. 1 found and well
// formed, 0 absent, -1 malformed.
int FindRtpmap(const char *p, const char *pEnd, int nPt, char *pszName, uint32_t *puClock)
{
    // p has to be at a line start, since the search goes on in whole lines. Attributes of the next
    // medium are kept out by pEnd.
    for (; p < pEnd; p = NextLine(p)) {
        if (strncmp(p, "a=rtpmap:", 9) != 0)
            continue;
        char *pNum = nullptr;
        long nFound = strtol(p + 9, &pNum, 10);
        if (pNum == p + 9 || nFound != nPt)
            continue;
        const char *pLineEnd = NextLine(p);
        // The line end is taken off so that the search for the slash cannot run into the following
        // line.
        while (pLineEnd > p && (pLineEnd[-1] == '\n' || pLineEnd[-1] == '\r'))
            pLineEnd--;
        const char *pName = pNum;
        if (pName >= pLineEnd || *pName != ' ')
            return -1;
        while (pName < pLineEnd && *pName == ' ')
            pName++;
        const char *pSlash = (const char *)memchr(pName, '/', (size_t)(pLineEnd - pName));
        if (!pSlash || pSlash == pName)
            return -1;
        CopyName(pszName, pName, (size_t)(pSlash - pName));
        // The number stops at a second slash: "AMR/8000/1" gives 8000. A clock that does not fit
        // 32 bits becomes 0, which means that the channel has no usable RTP clock.
        unsigned long uClock = strtoul(pSlash + 1, nullptr, 10);
        *puClock = uClock <= 0xFFFFFFFFul ? (uint32_t)uClock : 0;
        return 1;
    }
    return 0;
}

// --- times ------------------------------------------------------------------

// Floor of a / b for b > 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    // Division in C++ rounds towards zero, which would shift times before an anchor the other way
    // from times after it. For -7 / 2 the quotient is -3 with remainder -1, so the result is
    // corrected to -4.
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Unwraps an RTP timestamp by adding the signed 32-bit difference from the last one. From
// 0xFFFFFF00 to 0x00000100 that is +512 and not a jump back; a packet that comes late gives a
// negative step. This holds while neighbouring timestamps are less than 2^31 ticks apart.
int64_t Extend(TrackTime *pT, uint32_t uTs)
{
    if (!pT->bHave) {
        pT->nTicks = uTs;
        pT->bHave = 1;
    } else {
        pT->nTicks += (int32_t)(uTs - pT->uLastTs);
    }
    pT->uLastTs = uTs;
    return pT->nTicks;
}

// The arrival on the writer's line, in microseconds.
int64_t ArrivalUs(RvfRtpState *s, uint32_t uArrivalMs)
{
    // Packets and sender reports of all channels pass through this one unwrapped clock, which is
    // what makes their arrival times comparable. The first arrival is taken as it is; later ones
    // add their signed difference, so the caller's ms counter may wrap.
    if (!s->bArrival) {
        s->nArrivalMs = uArrivalMs;
        s->bArrival = 1;
    } else {
        s->nArrivalMs += (int32_t)(uArrivalMs - s->uLastArrival);
    }
    s->uLastArrival = uArrivalMs;
    return s->nArrivalMs * 1000;
}

int64_t MapUs(const TrackTime *pT, int64_t nTicks)
{
    // With a 90000 Hz clock, a packet 9000 ticks after the anchor lies 9000 * 1000000 / 90000 =
    // 100000 us after it. uClock must not be 0; both callers return before this for a channel
    // without a clock.
    return pT->nAnchorUs + FloorDiv((nTicks - pT->nAnchorTicks) * 1000000, pT->uClock);
}

// Media time of a packet in ms. With the caller's time (bArrival 0) that is
// uMs: its line is common to every channel already. Otherwise uMs is the
// arrival, and the packet's RTP time is placed on the line through the
// channel's anchor: its latest sender report, before the first one its first
// packet at its arrival.
uint32_t MediaMs(RvfRtpState *s, TrackTime *pT, const Packet &k, uint32_t uMs, int bArrival)
{
    // The first packet's SSRC is kept, and TakeSenderReport then refuses reports that carry
    // another one.
    if (!pT->bSsrc) {
        pT->uSsrc = k.uSsrc;
        pT->bSsrc = 1;
    }
    if (!bArrival)
        return uMs;
    // Done before the clock test, because a channel without a clock is timed by the unwrapped
    // arrival this updates.
    int64_t nArrivalUs = ArrivalUs(s, uMs);
    if (pT->uClock == 0)
        return (uint32_t)s->nArrivalMs;
    int64_t nTicks = Extend(pT, k.uTs);
    // Only the first packet of a channel without an anchor is placed by its own arrival. The ones
    // after it follow their RTP time, so network jitter does not reach the recorded times.
    if (!pT->bAnchor) {
        pT->bAnchor = 1;
        pT->nAnchorTicks = nTicks;
        pT->nAnchorUs = nArrivalUs;
    }
    return (uint32_t)FloorDiv(MapUs(pT, nTicks), 1000);
}

// One sender report of a channel: its RTP time is its NTP time. The first
// report of the session fixes the offset from the NTP clock to the line
// (keeping the reporting channel where it was), so every channel that
// reports lands on the sender's one clock.
void TakeSenderReport(RvfRtpState *s, TrackTime *pT, uint32_t uSsrc, uint32_t uNtpSec, uint32_t uNtpFrac,
                      uint32_t uRtp, uint32_t uArrivalMs)
{
    // A channel without a clock cannot be mapped, and a report from another source would tie this
    // channel to a foreign RTP time line. Before the channel's first packet the SSRC is not known
    // yet and the report is taken.
    if (pT->uClock == 0 || (pT->bSsrc && pT->uSsrc != uSsrc))
        return;
    int64_t nArrivalUs = ArrivalUs(s, uArrivalMs);
    // The fraction counts units of 2^-32 s: 0x80000000 becomes 500000 us. The product is formed in
    // 64 bits, where it fits.
    int64_t nNtpUs = (int64_t)uNtpSec * 1000000 + (int64_t)(((uint64_t)uNtpFrac * 1000000) >> 32);
    int64_t nTicks = Extend(pT, uRtp);
    if (!s->bNtp) {
        // A channel that already has an anchor keeps its current place on the line; one without
        // packets so far is placed at the report's arrival. This must be worked out before the
        // anchor is replaced below, since MapUs reads the old one.
        s->nNtpToLineUs = (pT->bAnchor ? MapUs(pT, nTicks) : nArrivalUs) - nNtpUs;
        s->bNtp = 1;
    }
    pT->bAnchor = 1;
    pT->bReported = 1;
    // Each further report moves the anchor again, so a sender's RTP clock that drifts against its
    // NTP clock is pulled back at every report.
    pT->nAnchorTicks = nTicks;
    pT->nAnchorUs = nNtpUs + s->nNtpToLineUs;
}

// --- frames -----------------------------------------------------------------

void DropFrame(RvfRtpState *s, uint32_t uTs)
{
    // The buffer itself is kept for the next frame. From here VideoPacketStart passes over packets
    // with timestamp uTs until another timestamp arrives, so the tail of a broken frame is not
    // taken for a new one.
    s->nBytes = 0;
    s->bInFrame = 0;
    s->bUnitOpen = 0;
    s->bDiscard = 1;
    s->uDiscardTs = uTs;
}

// Room for n more bytes; 0 (frame dropped) when the record limit would pass.
int Reserve(RvfRtpState *s, size_t n)
{
    // Gives 1 for room, 0 for a frame that is too large and -1 for no memory. It does not drop the
    // frame itself: callers hand the result to Bad, which does and which keeps the last two apart.
    if (s->nBytes + n <= s->nCap)
        return 1;
    if (s->nBytes + n > RVF_MAX_PAYLOAD) {
        if (!s->bToldBig) {
            trace_print("RVFWriterWriteRtpSample(): frame over %u bytes dropped\r\n", (unsigned)RVF_MAX_PAYLOAD);
            s->bToldBig = 1;
        }
        return 0;
    }
    size_t nCap = s->nCap ? s->nCap : FRAME_START;
    // Doubling keeps the number of reallocations low. With 100000 bytes held and 50000 more
    // wanted, 131072 is too small and becomes 262144, subject to the limit below. The limit still
    // leaves enough room, as larger requests were turned away above.
    while (nCap < s->nBytes + n)
        nCap *= 2;
    if (nCap > RVF_MAX_PAYLOAD)
        nCap = RVF_MAX_PAYLOAD;
    // The result goes to a local first: when realloc fails, pFrame still owns the old block and
    // RvfRtpFree can release it.
    unsigned char *p = (unsigned char *)realloc(s->pFrame, nCap);
    if (!p)
        return -1;
    s->pFrame = p;
    s->nCap = nCap;
    return 1;
}

// Common start of a video packet: sequence gaps, a timestamp that changed
// before the marker, and the rest of a dropped frame. 1 go on, 0 pass over.
int VideoPacketStart(RvfRtpState *s, const Packet &k)
{
    // The cast makes the sequence wrap: after 65535 the expected number is 0. A repeated or late
    // packet counts as a gap too.
    if (s->bHaveSeq && k.nSeq != (uint16_t)(s->nLastSeq + 1)) {
        trace_print("CurSeq=%d, thisSeq=%d, lost=%d!\r\n", s->nLastSeq, k.nSeq,
                    (int)(uint16_t)(k.nSeq - s->nLastSeq - 1));
        // The open frame's timestamp is given, not the packet's, so a packet that already belongs
        // to another frame is still accepted below.
        if (s->bInFrame)
            DropFrame(s, s->uFrameTs);
    }
    s->bHaveSeq = 1;
    s->nLastSeq = k.nSeq;
    if (s->bDiscard) {
        if (k.uTs == s->uDiscardTs)
            return 0;
        s->bDiscard = 0;
    }
    if (s->bInFrame && k.uTs != s->uFrameTs)
        s->nBytes = 0, s->bInFrame = 0, s->bUnitOpen = 0;  // lost marker: the merged frame goes
    if (!s->bInFrame) {
        s->bInFrame = 1;
        s->uFrameTs = k.uTs;
        s->nBytes = 0;
        s->bUnitOpen = 0;
    }
    return 1;
}

// Returns Reserve's result unchanged when there is no room. p must not point into pFrame, which
// Reserve may move.
int Append(RvfRtpState *s, const unsigned char *p, size_t n)
{
    int r = Reserve(s, n);
    if (r <= 0)
        return r;
    memcpy(s->pFrame + s->nBytes, p, n);
    s->nBytes += n;
    return 1;
}

int AppendLen16(RvfRtpState *s, size_t n)
{
    unsigned char ab[2] = {(unsigned char)(n >> 8), (unsigned char)n};
    return Append(s, ab, 2);
}

// Closes the frame before writing, so the next packet starts a new one even when the write fails.
// The bytes stay in pFrame for the writer; only the count is cleared.
int EndFrame(RVFWriter *pW, RvfRtpState *s, uint32_t uMs, uint16_t wType)
{
    size_t n = s->nBytes;
    s->nBytes = 0;
    s->bInFrame = 0;
    s->bUnitOpen = 0;
    return RVFWriterWriteSample(pW, s->pFrame, (uint32_t)n, uMs, wType);
}

// Bad input inside a frame: the frame goes, the result stays 1 (-1 for no memory).
int Bad(RvfRtpState *s, const Packet &k, int r = 0)
{
    DropFrame(s, k.uTs);
    return r < 0 ? -1 : 1;
}

// Senders may put SEI or a delimiter in front of the parameter sets of a key
// frame (ffmpeg does): the run of SPS and PPS units moves to the front, so the
// record begins with its SPS as every key record does. Units in front of a
// slice stay as they are.
void LeadWithParameterSets(RvfRtpState *s)
{
    // nSps is the offset of the first SPS, SIZE_MAX until one is seen, and nEnd the end of the
    // last unit accepted so far. Once the run has begun, nEnd therefore stops at its last SPS or
    // PPS.
    size_t nAt = 0, nSps = SIZE_MAX, nEnd = 0;
    while (nAt + 3 <= s->nBytes) {
        size_t nUnit = (size_t)(s->pFrame[nAt] << 8 | s->pFrame[nAt + 1]);
        int nType = s->pFrame[nAt + 2] & 0x1F;
        // The shortest unit is two length bytes and a header byte. Lengths that do not add up
        // leave the frame untouched.
        if (nUnit < 3 || nAt + nUnit > s->nBytes)
            return;
        if (nSps == SIZE_MAX) {
            if (nType == 7)
                nSps = nAt;
            else if (nType >= 1 && nType <= 5)
                return;
        } else if (nType != 7 && nType != 8) {
            break;
        }
        nAt += nUnit;
        nEnd = nAt;
    }
    // Delimiter, SEI, SPS, PPS, slice becomes SPS, PPS, delimiter, SEI, slice: the range up to
    // nEnd is rotated in place, and the slice behind it does not move.
    if (nSps != SIZE_MAX && nSps > 0)
        std::rotate(s->pFrame, s->pFrame + nSps, s->pFrame + nEnd);
}

// Turns RTP payloads into a record of units, each behind a 16-bit big-endian length. Types 1 to 23
// are one whole unit, 24 packs several units, 28 is a fragment of one; any other type drops the
// frame. The record is written at the packet with the marker, with that packet's time.
int WriteH264RtpData(RVFWriter *pW, RvfRtpState *s, const Packet &k, uint32_t uMs)
{
    if (!VideoPacketStart(s, k))
        return 1;
    const unsigned char *p = k.pPayload;
    size_t n = k.nPayload;
    if (n < 1)
        return Bad(s, k);
    int nType = p[0] & 0x1F;
    int r = 1;
    if (nType >= 1 && nType <= 23) {
        if (s->bUnitOpen || n > MAX_NAL)
            return Bad(s, k);
        // The stored length counts itself: a 10-byte unit is written as 00 0C and then its 10
        // bytes.
        if ((r = AppendLen16(s, n + 2)) <= 0 || (r = Append(s, p, n)) <= 0)
            return Bad(s, k, r);
    } else if (nType == 24) {
        if (s->bUnitOpen)
            return Bad(s, k);
        size_t nAt = 1;
        while (nAt < n) {
            if (nAt + 2 > n)
                return Bad(s, k);
            size_t nUnit = Be16(p + nAt);
            // Both the unit and its size field must lie inside the packet. A bad size loses the
            // whole frame, including units already appended, because the position of the next unit
            // is unknown.
            if (nUnit == 0 || nAt + 2 + nUnit > n || nUnit > MAX_NAL)
                return Bad(s, k);
            if ((r = AppendLen16(s, nUnit + 2)) <= 0 || (r = Append(s, p + nAt + 2, nUnit)) <= 0)
                return Bad(s, k, r);
            nAt += 2 + nUnit;
        }
    } else if (nType == 28) {
        if (n < 2)
            return Bad(s, k);
        // A fragment carries no unit header of its own. The top three bits come from the first
        // byte and the type from the second: 7C 85 gives 0x60 | 0x05 = 0x65, and the 0x80 in 85
        // marks the start.
        unsigned char bHdr = (unsigned char)((p[0] & 0xE0) | (p[1] & 0x1F));
        int bStart = p[1] & 0x80, bEnd = p[1] & 0x40;
        if (bStart) {
            if (bEnd || s->bUnitOpen)
                return Bad(s, k);
            s->nUnitAt = s->nBytes;
            // The length is not known until the last fragment, so two zero bytes hold its place at
            // nUnitAt.
            if ((r = AppendLen16(s, 0)) <= 0 || (r = Append(s, &bHdr, 1)) <= 0 || (r = Append(s, p + 2, n - 2)) <= 0)
                return Bad(s, k, r);
            s->bUnitOpen = 1;
            s->bUnitHdr = bHdr;
            return 1;  // a marker here is ignored: the unit is not complete
        }
        // A continuation needs an open unit with the same header. A marker on a fragment that is
        // not the last would end the frame inside a unit, so that frame is dropped as well.
        if (!s->bUnitOpen || bHdr != s->bUnitHdr || (!bEnd && k.bMarker))
            return Bad(s, k);
        if ((r = Append(s, p + 2, n - 2)) <= 0)
            return Bad(s, k, r);
        // The rebuilt header byte is counted, the two length bytes are not. Testing at every
        // fragment stops an oversized unit before its end arrives.
        size_t nUnit = s->nBytes - s->nUnitAt - 2;
        if (nUnit > MAX_NAL)
            return Bad(s, k);
        if (bEnd) {
            // The length is filled in now: for nUnit 1000 the stored value is 1002, bytes 03 EA.
            s->pFrame[s->nUnitAt] = (unsigned char)((nUnit + 2) >> 8);
            s->pFrame[s->nUnitAt + 1] = (unsigned char)(nUnit + 2);
            s->bUnitOpen = 0;
        }
    } else {
        if (!s->bToldH264Mode) {
            trace_print("unsupported packetize mode: %d\n", nType);
            s->bToldH264Mode = 1;
        }
        return Bad(s, k);
    }
    if (!k.bMarker || s->bUnitOpen)
        return 1;
    LeadWithParameterSets(s);
    // Must come after the reordering. Byte 2 is the header of the first unit, behind its length,
    // and a frame counts as a key frame when that unit is an SPS (type 7).
    int bKey = s->nBytes > 2 && (s->pFrame[2] & 0x1F) == 7;
    return EndFrame(pW, s, uMs, bKey ? RVF_TYPE_VIDEO_KEY : RVF_TYPE_VIDEO);
}

void TellJpeg(RvfRtpState *s, const char *pszWhy)
{
    if (!s->bToldJpeg) {
        trace_print("WriteJpegRtpData(): frame dropped: %s\r\n", pszWhy);
        s->bToldJpeg = 1;
    }
}

// Rebuilds a whole JPEG file image from RTP pieces. The piece at offset 0 supplies what the file
// headers need; the following ones only add scan data and must match it in type, Q and size. A
// piece missing at any point costs the frame.
int WriteJpegRtpData(RVFWriter *pW, RvfRtpState *s, const Packet &k, uint32_t uMs)
{
    if (!VideoPacketStart(s, k))
        return 1;
    const unsigned char *p = k.pPayload;
    size_t n = k.nPayload;
    if (n < 8)
        return Bad(s, k);
    size_t nOffset = (size_t)p[1] << 16 | (size_t)p[2] << 8 | p[3];
    // Width and height travel in units of 8 pixels: a byte of 80 means 640, and 2040 is the
    // largest size that can be expressed.
    int nType = p[4], nQ = p[5], nW = p[6] * 8, nH = p[7] * 8;
    size_t nAt = 8;
    unsigned nRestart = 0;
    if (nType >= 64 && nType <= 127) {
        if (n < 12)
            return Bad(s, k);
        // These types carry four more bytes in front of the data, the first two being the restart
        // interval. Apart from that they equal the type 64 lower.
        nRestart = Be16(p + 8);
        nAt = 12;
        nType -= 64;
    }
    if (nType != 0 && nType != 1) {
        TellJpeg(s, "type other than 0, 1, 64 or 65");
        return Bad(s, k);
    }
    if (nW == 0 || nH == 0) {
        TellJpeg(s, "no size");
        return Bad(s, k);
    }
    if (nOffset == 0) {
        if (s->nBytes) {
            s->nBytes = 0;  // a second start in one frame: begin again from it
        }
        unsigned char abLuma[64], abChroma[64];
        if (nQ == 0 || (nQ >= 100 && nQ < 128)) {
            TellJpeg(s, "reserved Q");
            return Bad(s, k);
        }
        if (nQ >= 128) {
            if (nAt + 4 > n)
                return Bad(s, k);
            int nPrecision = p[nAt + 1];
            // The table header is four bytes, with the precision in the second and the table
            // length in the last two. The tables, if any, follow directly.
            size_t nLen = Be16(p + nAt + 2);
            nAt += 4;
            if (nPrecision != 0) {
                TellJpeg(s, "16-bit quantization tables");
                return Bad(s, k);
            }
            if (!s->pQTables) {
                s->pQTables = (unsigned char *)malloc(128 * 128);
                if (!s->pQTables)
                    return -1;
            }
            // One 128-byte slot per Q value, luma first and then chroma: Q 255 uses offset 127 *
            // 128 = 16256, the last slot of the 16384 bytes.
            unsigned char *pCache = s->pQTables + (size_t)(nQ - 128) * 128;
            // Length 0 means that the tables sent earlier for this Q still hold, so the frame can
            // be decoded only if they are in the cache.
            if (nLen == 0) {
                if (!s->abHaveQ[nQ - 128]) {
                    TellJpeg(s, "no tables for Q yet");
                    return Bad(s, k);
                }
            } else {
                // Two tables, or one that luma and chroma share.
                if ((nLen != 128 && nLen != 64) || nAt + nLen > n) {
                    TellJpeg(s, "tables other than one or two 8-bit ones");
                    return Bad(s, k);
                }
                memcpy(pCache, p + nAt, 64);
                // Takes the last 64 bytes of the tables: with length 128 that is the second table,
                // with length 64 the first one again, so chroma shares it.
                memcpy(pCache + 64, p + nAt + nLen - 64, 64);
                s->abHaveQ[nQ - 128] = 1;
                nAt += nLen;
            }
            memcpy(abLuma, pCache, 64);
            memcpy(abChroma, pCache + 64, 64);
        } else {
            JpegMakeTables(nQ, abLuma, abChroma);
        }
        // The headers are written straight into pFrame, so the room must exist before the call;
        // nBytes is 0 here and the whole amount counts from the start of the buffer.
        int r = Reserve(s, JPEG_HEADERS_MAX);
        if (r <= 0)
            return Bad(s, k, r);
        s->nBytes = JpegBuildHeaders(s->pFrame, s->nCap, nType, nW, nH, abLuma, abChroma, nRestart);
        s->nJpegType = nType;
        s->nJpegQ = nQ;
        s->nJpegW = nW;
        s->nJpegH = nH;
        s->nJpegNext = 0;
    } else if (s->nBytes == 0 || nType != s->nJpegType || nQ != s->nJpegQ || nW != s->nJpegW || nH != s->nJpegH) {
        return Bad(s, k);  // the first piece was lost, or pieces of another frame
    }
    // Pieces must join without a hole or an overlap: after a first piece with 1400 scan bytes the
    // next offset has to be 1400.
    if (nOffset != s->nJpegNext)
        return Bad(s, k);
    int r = Append(s, p + nAt, n - nAt);
    if (r <= 0)
        return Bad(s, k, r);
    s->nJpegNext += n - nAt;
    if (!k.bMarker)
        return 1;
    // The end-of-image marker is added only when the sender's data does not already end with it,
    // so the record holds it once.
    if (!(s->nBytes >= 2 && s->pFrame[s->nBytes - 2] == 0xFF && s->pFrame[s->nBytes - 1] == 0xD9)) {
        static const unsigned char abEoi[2] = {0xFF, 0xD9};
        if ((r = Append(s, abEoi, 2)) <= 0)
            return Bad(s, k, r);
    }
    // Each JPEG picture decodes without the ones before it, so every record is a key frame.
    return EndFrame(pW, s, uMs, RVF_TYPE_VIDEO_KEY);
}

void TellAmr(RvfRtpState *s, int nType)
{
    if (!s->bToldAmr) {
        trace_print("WriteAmrRtpData(): packet with frame type %d dropped\r\n", nType);
        s->bToldAmr = 1;
    }
}

// Converts one AMR packet to storage format, each frame behind its own header byte, and writes all
// its frames as one record. The first byte selects the layout: 0xF0 has a table of contents in
// front of the data, 0x70 has each header directly before its frame. A packet that does not add up
// is passed over whole, frames already copied included.
int WriteAmrRtpData(RVFWriter *pW, RvfRtpState *s, const Packet &k, uint32_t uMs)
{
    const unsigned char *p = k.pPayload;
    size_t n = k.nPayload;
    if (n < 2)
        return 1;
    const unsigned char *pSizes = s->nAudio == AUDIO_AMRWB ? kAmrWbSize : kAmrNbSize;
    if (!s->pAudioOut) {
        s->pAudioOut = (unsigned char *)malloc(RVF_RTP_MAX_PACKET);
        if (!s->pAudioOut)
            return -1;
    }
    unsigned char *pOut = s->pAudioOut;
    size_t nOut = 0;
    if (p[0] == 0xF0) {
        // Table of contents, then the frames' bytes in the same order.
        size_t nToc = 1;
        // The top bit says that another entry follows, so nToc ends on the last entry. F0 BC 3C
        // gives nToc 2 and data from byte 3: two frames of type 7, 31 bytes each in AMR-NB, for a
        // packet of 65 bytes.
        while (nToc < n && (p[nToc] & 0x80))
            nToc++;
        if (nToc >= n)
            return 1;  // the table runs past the packet
        size_t nData = nToc + 1;
        for (size_t i = 1; i <= nToc; i++) {
            int nType = (p[i] >> 3) & 0x0F;
            size_t nSize = pSizes[nType];
            // Without a size the place of the frames behind it cannot be found, so the rest of the
            // packet is of no use either.
            if (nSize == 0) {
                TellAmr(s, nType);
                return 1;
            }
            if (nType == 15)
                continue;
            if (nData + nSize - 1 > n)
                return 1;
            // Keeps the frame type and the quality bit and clears the follow bit and the padding,
            // which have no meaning in storage format.
            pOut[nOut++] = (unsigned char)(p[i] & 0x7C);
            memcpy(pOut + nOut, p + nData, nSize - 1);
            nOut += nSize - 1;
            nData += nSize - 1;
        }
    } else if (p[0] == 0x70) {
        // Frames each with their own header byte.
        for (size_t nAt = 1; nAt < n;) {
            int nType = (p[nAt] >> 3) & 0x0F;
            size_t nSize = pSizes[nType];
            if (nSize == 0) {
                TellAmr(s, nType);
                return 1;
            }
            // Here nSize covers the header byte as well, since it sits in front of its frame; in
            // the other layout it was already counted in the table.
            if (nAt + nSize > n)
                return 1;
            if (nType != 15) {
                pOut[nOut++] = (unsigned char)(p[nAt] & 0x7C);
                memcpy(pOut + nOut, p + nAt + 1, nSize - 1);
                nOut += nSize - 1;
            }
            // A frame without data has size 1, so the loop still moves on past its header.
            nAt += nSize;
        }
    } else {
        if (!s->bToldAmrCmr) {
            trace_print("WriteAmrRtpData(): payloads beginning 0x%02x passed over\r\n", p[0]);
            s->bToldAmrCmr = 1;
        }
        return 1;
    }
    // A packet with nothing but no-data frames leaves no record.
    if (nOut == 0)
        return 1;
    return RVFWriterWriteSample(pW, pOut, (uint32_t)nOut, uMs, RVF_TYPE_AUDIO);
}

// The samples need no repacking: the payload goes to the writer straight from the packet, and an
// empty one is passed over.
int WriteG711RtpData(RVFWriter *pW, RvfRtpState *, const Packet &k, uint32_t uMs)
{
    if (k.nPayload == 0)
        return 1;
    return RVFWriterWriteSample(pW, k.pPayload, (uint32_t)k.nPayload, uMs, RVF_TYPE_AUDIO);
}

// The header as RFC 3550 has it. 1 with the payload found, 0 for a packet
// that is not well-formed RTP.
int ParseRtp(const unsigned char *p, size_t n, Packet *pK)
{
    if (n < 12 || (p[0] >> 6) != 2)
        return 0;
    // Up to 15 contributing sources of four bytes each may follow the fixed 12 bytes. Their
    // presence is checked at the end, together with the extension.
    size_t nHead = 12 + 4 * (size_t)(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (nHead + 4 > n)
            return 0;
        // The extension's length counts 32-bit words without its own four-byte head: a value of 2
        // adds 4 + 8 = 12 bytes.
        nHead += 4 + 4 * (size_t)Be16(p + nHead + 2);
    }
    size_t nEnd = n;
    if (p[0] & 0x20) {
        // The last byte tells how many bytes of padding there are, itself included, so 0 is not
        // valid.
        size_t nPad = p[n - 1];
        if (nPad == 0 || nPad > n)
            return 0;
        nEnd -= nPad;
    }
    // Header and padding may meet, which gives an empty payload, but not overlap. This test also
    // keeps nPayload from going below zero.
    if (nHead > nEnd)
        return 0;
    pK->pPayload = p + nHead;
    pK->nPayload = nEnd - nHead;
    pK->bMarker = p[1] & 0x80;
    pK->nSeq = Be16(p + 2);
    pK->uTs = Be32(p + 4);
    pK->uSsrc = Be32(p + 8);
    return 1;
}

} // namespace

int RvfExamineSdp(const char *pszSdp, RvfSdpInfo *pInfo)
{
    if (!pInfo)
        return 0;
    memset(pInfo, 0, sizeof *pInfo);
    // Absent is -1, because 0 is a real payload type (PCMU).
    pInfo->nVideoPt = pInfo->nAudioPt = pInfo->nDataPt = -1;
    if (!pszSdp)
        return 0;
    const char *p = pszSdp;
    // At most four media lines are looked at, and those passed over count too.
    for (int nSeen = 0; nSeen < 4; nSeen++) {
        const char *pM = FindMedia(pszSdp, p);
        if (!pM)
            break;
        const char *pLineEnd = NextLine(pM);
        const char *pBlockEnd = FindMedia(pszSdp, pLineEnd);
        if (!pBlockEnd)
            pBlockEnd = pLineEnd + strlen(pLineEnd);
        // Moved on before any of the checks, so that a medium passed over with continue is not
        // found again.
        p = pLineEnd;
        // Media name, port, protocol, first format.
        char aWords[4][32];
        int nWords = 0;
        const char *q = pM + 2;
        while (nWords < 4) {
            while (q < pLineEnd && (*q == ' ' || *q == '\t'))
                q++;
            const char *pWord = q;
            while (q < pLineEnd && !isspace((unsigned char)*q))
                q++;
            if (q == pWord)
                break;
            // Longer words are cut to 31 characters so that they fit with their terminator.
            size_t nLen = (size_t)(q - pWord) < sizeof aWords[0] - 1 ? (size_t)(q - pWord) : sizeof aWords[0] - 1;
            memcpy(aWords[nWords], pWord, nLen);
            aWords[nWords][nLen] = '\0';
            nWords++;
        }
        // Needs all four words, as in "m=video 0 RTP/AVP 96". A shorter line ends the examination,
        // and the media found before it are still returned.
        if (nWords < 4) {
            trace_print("bad SDP:\r\n%s\r\n", pszSdp);
            break;
        }
        const char *pszMedia = aWords[0];
        int nKind = !strcasecmp(pszMedia, "video")   ? TRACK_V
                    : !strcasecmp(pszMedia, "audio") ? TRACK_A
                    : (!strcasecmp(pszMedia, "data") || !strcasecmp(pszMedia, "application") ||
                       !strcasecmp(pszMedia, "text"))
                        ? TRACK_U
                        : -1;
        char *pNum = nullptr;
        long nPt = strtol(aWords[3], &pNum, 10);
        // The format must be a plain number that fits RTP's 7-bit payload type. Only the first
        // format of the line is considered.
        if (nKind < 0 || *pNum || nPt < 0 || nPt > 127) {
            trace_print("ignore unknown media \"%s\"\n", pszMedia);
            continue;
        }
        char szName[16] = "";
        uint32_t uClock = 0;
        int nMap = FindRtpmap(pLineEnd, pBlockEnd, (int)nPt, szName, &uClock);
        // Payload types 0, 8 and 26 have a fixed meaning in the RTP audio/video profile and may
        // come without an rtpmap. A malformed rtpmap does not get this treatment and rules the
        // medium out.
        if (nMap == 0) {
            if (nPt == 0 && nKind == TRACK_A)
                strcpy(szName, "PCMU"), uClock = 8000;
            else if (nPt == 8 && nKind == TRACK_A)
                strcpy(szName, "PCMA"), uClock = 8000;
            else if (nPt == 26 && nKind == TRACK_V)
                strcpy(szName, "JPEG"), uClock = 90000;
            else
                nMap = -1;
        }
        if (nMap < 0) {
            trace_print("bad SDP: no rtpmap field\n");
            trace_print("ignore unknown media \"%s\"\n", pszMedia);
            continue;
        }
        // Counts every usable medium, while only the first of each kind is described in pInfo, so
        // the result can exceed the number of payload types set.
        pInfo->nMedia++;
        if (nKind == TRACK_V && pInfo->nVideoPt < 0) {
            NormaliseVideo(szName);
            strcpy(pInfo->szVideoCodec, szName);
            pInfo->uVideoClock = uClock;
            pInfo->nVideoPt = (int)nPt;
        } else if (nKind == TRACK_A && pInfo->nAudioPt < 0) {
            NormaliseAudio(szName);
            strcpy(pInfo->szAudioCodec, szName);
            pInfo->uAudioClock = uClock;
            pInfo->nAudioPt = (int)nPt;
        } else if (nKind == TRACK_U && pInfo->nDataPt < 0) {
            pInfo->uDataClock = uClock;
            pInfo->nDataPt = (int)nPt;
        }
    }
    return pInfo->nMedia;
}

// A null writer is allowed and just gives the count. The RTP state is left alone, so this does not
// choose a depacketiser; RvfRtpOnSdp does.
int ParseRvfSdp(RVFWriter *pW, const char *pszSdp)
{
    RvfSdpInfo info;
    int n = RvfExamineSdp(pszSdp, &info);
    if (pW) {
        strcpy(pW->szVideoCodec, info.szVideoCodec);
        strcpy(pW->szAudioCodec, info.szAudioCodec);
    }
    return n;
}

void RvfRtpOnSdp(RVFWriter *pW, const char *pszSdp)
{
    RvfSdpInfo info;
    int nMedia = RvfExamineSdp(pszSdp, &info);
    strcpy(pW->szVideoCodec, info.szVideoCodec);
    strcpy(pW->szAudioCodec, info.szAudioCodec);
    // A second SDP reuses the state with its buffers and time lines; only the codec choice is made
    // afresh.
    if (!pW->pRtp) {
        pW->pRtp = (RvfRtpState *)calloc(1, sizeof(RvfRtpState));
        if (!pW->pRtp)
            return;  // the RTP input then passes every packet over
    }
    RvfRtpState *s = pW->pRtp;
    s->nVideo = VIDEO_NONE;
    s->nAudio = AUDIO_NONE;
    // The codec kinds are already NONE here, so audio and video packets are passed over until a
    // usable SDP comes.
    if (nMedia == 0) {
        trace_print("Invalid SDP!\r\n");
        return;
    }
    if (!strcmp(info.szVideoCodec, "H264"))
        s->nVideo = VIDEO_H264;
    else if (!strcmp(info.szVideoCodec, "JPEG"))
        s->nVideo = VIDEO_JPEG;
    else if (info.nVideoPt >= 0)
        trace_print("Unsupport Video Codec \"%s\"!\r\n", info.szVideoCodec);
    if (!strcmp(info.szAudioCodec, "AMR-NB"))
        s->nAudio = AUDIO_AMRNB;
    else if (!strcmp(info.szAudioCodec, "AMR-WB"))
        s->nAudio = AUDIO_AMRWB;
    else if (!strcmp(info.szAudioCodec, "PCMU") || !strcmp(info.szAudioCodec, "PCMA"))
        s->nAudio = AUDIO_G711;
    else if (info.nAudioPt >= 0)
        trace_print("Unsupport Audio Codec \"%s\"!\r\n", info.szAudioCodec);
    // Listed in the order of the TRACK values. A channel whose clock is unchanged keeps its anchor
    // and runs on; for a new clock the old tick counts mean nothing, so its time line starts
    // again.
    const uint32_t auClock[TRACK_COUNT] = {info.uVideoClock, info.uAudioClock, info.uDataClock};
    for (int i = 0; i < TRACK_COUNT; i++)
        if (s->aTime[i].uClock != auClock[i]) {
            s->aTime[i].uClock = auClock[i];
            s->aTime[i].bHave = 0;
            s->aTime[i].bAnchor = 0;
            s->aTime[i].bReported = 0;
        }
}

// pRtp becomes null at the end, so a second call does nothing and later packets find no state and
// are passed over.
void RvfRtpFree(RVFWriter *pW)
{
    if (!pW->pRtp)
        return;
    free(pW->pRtp->pFrame);
    free(pW->pRtp->pQTables);
    free(pW->pRtp->pAudioOut);
    free(pW->pRtp);
    pW->pRtp = nullptr;
}

namespace {

int TrackOf(char cChannel)
{
    // 'u' and 't' share one track and so one time line; WriteRtp tells them apart only by the type
    // of the record.
    return cChannel == 'v' ? TRACK_V : cChannel == 'a' ? TRACK_A : (cChannel == 'u' || cChannel == 't') ? TRACK_U : -1;
}

int WriteRtp(RVFWriter *pW, const unsigned char *pRtp, size_t nLen, char cChannel, uint32_t uMs, int bArrival)
{
    if (!pW)
        return -1;
    RvfRtpState *s = pW->pRtp;
    Packet k;
    // A packet that cannot be parsed has no usable timestamp or sequence number. On the video
    // channel it may have been part of the open frame, so that frame is given up.
    if (!pRtp || nLen > RVF_RTP_MAX_PACKET || !ParseRtp(pRtp, nLen, &k)) {
        if (s && cChannel == 'v' && s->bInFrame)
            DropFrame(s, s->uFrameTs);
        return 1;
    }
    int nTrack = TrackOf(cChannel);
    if (!s || nTrack < 0)
        return 1;  // no SDP: no codec to follow
    // Runs before the codec is looked at, so the channel's clock and the shared arrival line
    // advance even for packets that are not recorded.
    uint32_t uAt = MediaMs(s, &s->aTime[nTrack], k, uMs, bArrival);
    if (cChannel == 'v') {
        if (s->nVideo == VIDEO_H264)
            return WriteH264RtpData(pW, s, k, uAt);
        if (s->nVideo == VIDEO_JPEG)
            return WriteJpegRtpData(pW, s, k, uAt);
        return 1;
    }
    if (cChannel == 'a') {
        if (s->nAudio == AUDIO_AMRNB || s->nAudio == AUDIO_AMRWB)
            return WriteAmrRtpData(pW, s, k, uAt);
        if (s->nAudio == AUDIO_G711)
            return WriteG711RtpData(pW, s, k, uAt);
        return 1;
    }
    // On the data channels only payloads that begin with "ALARM:" are kept, and that prefix stays
    // in the record.
    if (k.nPayload < 6 || memcmp(k.pPayload, "ALARM:", 6) != 0)
        return 1;
    return RVFWriterWriteSample(pW, k.pPayload, (uint32_t)k.nPayload, uAt,
                                cChannel == 'u' ? RVF_TYPE_USER : RVF_TYPE_TEXT);
}

} // namespace

int RVFWriterWriteRtpSample(RVFWriter *pW, const unsigned char *pRtp, size_t nLen, char cChannel,
                            uint32_t uTimeStamp)
{
    return WriteRtp(pW, pRtp, nLen, cChannel, uTimeStamp, 0);
}

int RVFWriterWriteRtpArrival(RVFWriter *pW, const unsigned char *pRtp, size_t nLen, char cChannel,
                             uint32_t uArrivalMs)
{
    return WriteRtp(pW, pRtp, nLen, cChannel, uArrivalMs, 1);
}

int RVFWriterWriteRtcp(RVFWriter *pW, const unsigned char *pRtcp, size_t nLen, char cChannel, uint32_t uArrivalMs)
{
    if (!pW)
        return -1;
    RvfRtpState *s = pW->pRtp;
    int nTrack = TrackOf(cChannel);
    if (!s || !pRtcp || nTrack < 0)
        return 1;
    // A compound packet: sender reports (type 200) among the others.
    while (nLen >= 4 && (pRtcp[0] >> 6) == 2) {
        // The length field counts 32-bit words less one: 6 stands for 28 bytes. The result is at
        // least 4, so the loop always moves on.
        size_t nPacket = ((size_t)Be16(pRtcp + 2) + 1) * 4;
        if (nPacket > nLen)
            break;
        // 28 bytes cover a sender report without report blocks: header, SSRC, NTP seconds and
        // fraction, RTP time and two counters. A shorter one is skipped, so the reads stay inside
        // the packet.
        if (pRtcp[1] == 200 && nPacket >= 28)
            TakeSenderReport(s, &s->aTime[nTrack], Be32(pRtcp + 4), Be32(pRtcp + 8), Be32(pRtcp + 12),
                             Be32(pRtcp + 16), uArrivalMs);
        pRtcp += nPacket;
        nLen -= nPacket;
    }
    return 1;
}
