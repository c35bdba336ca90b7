// Session descriptions of programs.
#include "rtp/progsdp.h"

#include "base/rivolog.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A line of the SDP: [p, pEnd) without its line end.
struct Line {
    const char *p;
    const char *pEnd;
};

// The next line at *pPos (below pLimit); 0 at the end.
int NextLine(const char **pPos, const char *pLimit, Line *pLine)
{
    const char *p = *pPos;
    if (p >= pLimit)
        return 0;
    const char *q = p;
    while (q < pLimit && *q != '\n' && *q != '\0')
        q++;
    pLine->p = p;
    pLine->pEnd = (q > p && q[-1] == '\r') ? q - 1 : q;
    if (q < pLimit && *q == '\0')
        *pPos = pLimit;
    else
        *pPos = q < pLimit ? q + 1 : q;
    return 1;
}

// The rest of the line after the prefix (case-sensitive unless bNoCase), or null.
const char *After(const Line &line, const char *pszPrefix, int bNoCase = 0)
{
    size_t n = strlen(pszPrefix);
    if ((size_t)(line.pEnd - line.p) < n)
        return nullptr;
    if (bNoCase ? strncasecmp(line.p, pszPrefix, n) != 0 : strncmp(line.p, pszPrefix, n) != 0)
        return nullptr;
    return line.p + n;
}

// Decimal number of at most 9 digits at *pp (below pEnd); 1 with *pp past it.
int ReadNumber(const char **pp, const char *pEnd, uint32_t *pValue)
{
    const char *p = *pp;
    uint32_t v = 0;
    int nDigits = 0;
    while (p < pEnd && isdigit((unsigned char)*p)) {
        if (++nDigits > 9)
            return 0;
        v = v * 10 + (uint32_t)(*p - '0');
        p++;
    }
    if (nDigits == 0)
        return 0;
    *pp = p;
    *pValue = v;
    return 1;
}

const char *SkipBlanks(const char *p, const char *pEnd)
{
    while (p < pEnd && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

// A token up to a blank.
const char *TokenEnd(const char *p, const char *pEnd)
{
    while (p < pEnd && *p != ' ' && *p != '\t')
        p++;
    return p;
}

int TokenIs(const char *p, const char *pEnd, const char *pszWord)
{
    size_t n = strlen(pszWord);
    return (size_t)(pEnd - p) == n && strncmp(p, pszWord, n) == 0;
}

int EncodingIs(const char *pszName, const char *pszWord)
{
    return strcasecmp(pszName, pszWord) == 0;
}

// Static payload types known without an rtpmap.
int StaticPayload(uint32_t nPt, char *pszName, size_t nSize, uint32_t *pRate, int *pnChannels)
{
    const char *pszFound = nullptr;
    switch (nPt) {
    case 0:
        pszFound = "PCMU";
        *pRate = 8000;
        *pnChannels = 1;
        break;
    case 8:
        pszFound = "PCMA";
        *pRate = 8000;
        *pnChannels = 1;
        break;
    case 26:
        pszFound = "JPEG";
        *pRate = 90000;
        break;
    default:
        return 0;
    }
    snprintf(pszName, nSize, "%s", pszFound);
    return 1;
}

// The range end of "a=range:npt=0-12.345" in ms; 0 when absent or unreadable.
uint32_t RangeEndMs(const char *p, const char *pEnd)
{
    const char *pDash = static_cast<const char *>(memchr(p, '-', (size_t)(pEnd - p)));
    if (!pDash)
        return 0;
    const char *q = pDash + 1;
    uint32_t uSec = 0;
    if (!ReadNumber(&q, pEnd, &uSec) || uSec > 4000000)
        return 0;
    uint32_t uMs = 0;
    if (q < pEnd && *q == '.') {
        q++;
        uint32_t uScale = 100;
        while (q < pEnd && isdigit((unsigned char)*q)) {
            uMs += (uint32_t)(*q - '0') * uScale;
            uScale /= 10;
            q++;
        }
    }
    return uSec * 1000 + uMs;
}

// What a media block's attributes say, before the track is made of it.
struct MediaAttrs {
    int bRtpmap = 0, bFramesize = 0, bCliprect = 0, nChannels = 0;
    uint32_t uRate = 0;
    char szName[64] = "";
    int nWidth = 0, nHeight = 0;
};

// "a=control:": any control value ending in "=N" gives the track id.
void TakeControl(const Line &line, const char *p, ProgramTrack *pTrack)
{
    const char *q = line.pEnd;
    while (q > p && isdigit((unsigned char)q[-1]))
        q--;
    if (q > p && q < line.pEnd && q[-1] == '=') {
        uint32_t uId = 0;
        if (ReadNumber(&q, line.pEnd, &uId) && q == line.pEnd && uId < 1000000)
            pTrack->nTrackId = (int)uId;
    }
}

// "a=rtpmap:" of the block's first format: name, clock and (audio) channels.
// 0 fails the parse; a map of another format is passed over.
int TakeRtpmap(const char *pszBase, const Line &line, const char *p, uint32_t nFirstPt, uint32_t uType,
               ProgramTrack *pTrack, MediaAttrs *pA)
{
    uint32_t uPt = 0;
    if (!ReadNumber(&p, line.pEnd, &uPt))
        return 0;
    if (uPt != nFirstPt)
        return 1;
    if (p >= line.pEnd || (*p != ' ' && *p != '\t'))
        return 0;
    p = SkipBlanks(p, line.pEnd);
    const char *pSlash = p;
    while (pSlash < line.pEnd && *pSlash != '/')
        pSlash++;
    size_t nName = (size_t)(pSlash - p);
    if (nName == 0 || pSlash >= line.pEnd || nName >= sizeof(pA->szName))
        return 0;
    memcpy(pA->szName, p, nName);
    pA->szName[nName] = '\0';
    p = pSlash + 1;
    const char *pClock = p;
    if (!ReadNumber(&p, line.pEnd, &pA->uRate) || pA->uRate == 0)
        return 0;
    pTrack->nRtpmapClockAt = (uint32_t)(pClock - pszBase);
    pTrack->nRtpmapClockLen = (uint32_t)(p - pClock);
    if (p < line.pEnd && *p == '/' && (uType & TRACK_AUDIO)) {
        p++;
        uint32_t uCh = 0;
        if (!ReadNumber(&p, line.pEnd, &uCh) || uCh < 1 || uCh > 255)
            return 0;
        pA->nChannels = (int)uCh;
    }
    pA->bRtpmap = 1;
    return 1;
}

// "a=framesize:PT W-H". 0 fails the parse.
int TakeFramesize(const Line &line, const char *p, MediaAttrs *pA)
{
    uint32_t uPt = 0, uW = 0, uH = 0;
    if (!ReadNumber(&p, line.pEnd, &uPt) || p >= line.pEnd || *p != ' ')
        return 0;
    p = SkipBlanks(p, line.pEnd);
    if (!ReadNumber(&p, line.pEnd, &uW) || p >= line.pEnd || *p != '-')
        return 0;
    p++;
    if (!ReadNumber(&p, line.pEnd, &uH) || uW > 65535 || uH > 65535)
        return 0;
    pA->nWidth = (int)uW;
    pA->nHeight = (int)uH;
    pA->bFramesize = 1;
    return 1;
}

// "a=cliprect:T,L,B,R": the picture size where no framesize gives it; a
// malformed one is passed over.
void TakeCliprect(const Line &line, const char *p, MediaAttrs *pA)
{
    uint32_t a[4];
    int n = 0;
    for (; n < 4; n++) {
        if (!ReadNumber(&p, line.pEnd, &a[n]))
            break;
        if (n < 3) {
            if (p >= line.pEnd || *p != ',')
                break;
            p++;
        }
    }
    if (n == 4 && a[2] <= 65535 && a[3] <= 65535) {
        pA->nHeight = (int)a[2];
        pA->nWidth = (int)a[3];
        pA->bCliprect = 1;
    }
}

// The track's kind and encoding name from what the attributes said.
void NameTrack(uint32_t uType, MediaAttrs *pA, ProgramTrack *pTrack)
{
    char *szName = pA->szName;
    if (uType == TRACK_AUDIO) {
        pTrack->nKindConst = 16;
        pTrack->nChannels = pA->nChannels ? pA->nChannels : 2;
        pTrack->uSampleRate = pA->uRate;
        if (EncodingIs(szName, "AMR") || EncodingIs(szName, "SAMR")) {
            pTrack->uType = TRACK_AMR_NB;
            snprintf(szName, sizeof(pA->szName), "AMR-NB");
        } else if (EncodingIs(szName, "AMR-WB") || EncodingIs(szName, "SAWB")) {
            pTrack->uType = TRACK_AMR_WB;
            snprintf(szName, sizeof(pA->szName), "AMR-WB");
        } else if (EncodingIs(szName, "PCMU") || EncodingIs(szName, "PCMA") ||
                   strncasecmp(szName, "G711", 4) == 0) {
            pTrack->uType = TRACK_G711;
        }
    } else if (uType == TRACK_VIDEO) {
        pTrack->nKindConst = 10000;
        pTrack->nWidth = pA->nWidth;
        pTrack->nHeight = pA->nHeight;
        if (EncodingIs(szName, "H264") || EncodingIs(szName, "AVC")) {
            pTrack->uType = TRACK_H264;
            snprintf(szName, sizeof(pA->szName), "H264");
        } else if (EncodingIs(szName, "JPEG") || EncodingIs(szName, "MJPEG")) {
            pTrack->uType = TRACK_JPEG;
            snprintf(szName, sizeof(pA->szName), "JPEG");
        } else {
            LogPrintf("Unsupported video format: %s!\r\n", szName);
        }
    }
    // Longer names are cut to the field.
    snprintf(pTrack->szEncoding, sizeof(pTrack->szEncoding), "%.*s", (int)sizeof(pTrack->szEncoding) - 1, szName);
    // ffmpeg times every stream that is neither audio nor video at 90 kHz,
    // whatever the rtpmap says, and bases the other streams on the offset of
    // the first sender report it reads: the data track is served at 90 kHz.
    if (pTrack->uType == TRACK_H264)
        pTrack->uViewClockRate = SDP_H264_CLOCK;
    else if (uType == TRACK_DATA)
        pTrack->uViewClockRate = SDP_DATA_CLOCK;
    else
        pTrack->uViewClockRate = pA->uRate;
}

// Parses one media block [pBlock, pBlockEnd) whose m-line is mline into pTrack.
// 1 good, 0 fails the whole parse.
int ParseMediaBlock(const char *pszBase, const char *pBlock, const char *pBlockEnd, uint32_t uType,
                    uint32_t nFirstPt, int nIndex, int bLive, ProgramTrack *pTrack)
{
    memset(pTrack, 0, sizeof(*pTrack));
    pTrack->uType = uType;
    pTrack->nTrackId = -1;
    pTrack->nRtpChannel = 2 * nIndex;
    pTrack->nRtcpChannel = 2 * nIndex + 1;
    pTrack->nPayloadType = (int)nFirstPt;
    MediaAttrs attrs;

    const char *pPos = pBlock;
    Line line;
    while (NextLine(&pPos, pBlockEnd, &line)) {
        const char *p;
        if ((p = After(line, "a=control:")) != nullptr) {
            TakeControl(line, p, pTrack);
        } else if ((p = After(line, "a=rtpmap:")) != nullptr && !attrs.bRtpmap) {
            if (!TakeRtpmap(pszBase, line, p, nFirstPt, uType, pTrack, &attrs))
                return 0;
        } else if ((p = After(line, "a=framesize:")) != nullptr) {
            if (!TakeFramesize(line, p, &attrs))
                return 0;
        } else if ((p = After(line, "a=cliprect:")) != nullptr && !attrs.bFramesize && !attrs.bCliprect) {
            TakeCliprect(line, p, &attrs);
        }
    }
    if (!attrs.bRtpmap) {
        if (!StaticPayload(nFirstPt, attrs.szName, sizeof(attrs.szName), &attrs.uRate, &attrs.nChannels))
            return 0;
    }
    if (!bLive && attrs.uRate % 1000 != 0)
        return 0; // the packers serve only whole kHz clocks
    pTrack->uClockRate = attrs.uRate;
    if (pTrack->nTrackId < 0)
        pTrack->nTrackId = nIndex + 1;
    NameTrack(uType, &attrs, pTrack);
    return 1;
}

} // namespace

int SdpParseTracks(const char *pszSdp, size_t nLen, int bLive, uint32_t uDurationMs,
                   ProgramSdpInfo *pInfo)
{
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->nVideoTrack = pInfo->nAudioTrack = pInfo->nDataTrack = -1;
    if (!pszSdp)
        return 0;
    const char *pLimit = pszSdp + nLen;
    const char *pNul = static_cast<const char *>(memchr(pszSdp, '\0', nLen));
    if (pNul)
        pLimit = pNul;

    // Session part: the range, for file programs without a duration of their own.
    const char *pPos = pszSdp;
    Line line;
    const char *pFirstMedia = pLimit;
    while (NextLine(&pPos, pLimit, &line)) {
        if (After(line, "m=")) {
            pFirstMedia = line.p;
            break;
        }
        const char *p;
        if (!bLive && uDurationMs == 0 &&
            ((p = After(line, "a=range:")) != nullptr || (p = After(line, "a=Range:")) != nullptr))
            uDurationMs = RangeEndMs(p, line.pEnd);
    }
    pInfo->uDurationMs = bLive ? 0 : uDurationMs;

    pPos = pFirstMedia;
    while (pPos < pLimit && pInfo->nTracks < PROGRAM_MAX_TRACKS) {
        if (!NextLine(&pPos, pLimit, &line))
            break;
        const char *p = After(line, "m=");
        if (!p)
            continue;
        // The block runs to the next m-line.
        const char *pBlock = pPos, *pBlockEnd = pPos;
        {
            const char *q = pPos;
            Line l2;
            pBlockEnd = pLimit;
            while (NextLine(&q, pLimit, &l2)) {
                if (After(l2, "m=")) {
                    pBlockEnd = l2.p;
                    break;
                }
            }
        }
        // media port proto fmt
        const char *aTok[4], *aTokEnd[4];
        const char *q = p;
        int n = 0;
        for (; n < 4; n++) {
            q = SkipBlanks(q, line.pEnd);
            if (q >= line.pEnd)
                break;
            aTok[n] = q;
            q = TokenEnd(q, line.pEnd);
            aTokEnd[n] = q;
        }
        if (n < 4) {
            LogPrintf("bad SDP:\r\n%.*s\r\n", (int)(pLimit - pszSdp), pszSdp);
            break;
        }
        uint32_t uType;
        int *pnIndex = nullptr;
        if (TokenIs(aTok[0], aTokEnd[0], "video")) {
            uType = TRACK_VIDEO;
            pnIndex = &pInfo->nVideoTrack;
        } else if (TokenIs(aTok[0], aTokEnd[0], "audio")) {
            uType = TRACK_AUDIO;
            pnIndex = &pInfo->nAudioTrack;
        } else if (TokenIs(aTok[0], aTokEnd[0], "data") || TokenIs(aTok[0], aTokEnd[0], "application")) {
            uType = TRACK_DATA;
            pnIndex = &pInfo->nDataTrack;
        } else if (TokenIs(aTok[0], aTokEnd[0], "text")) {
            uType = TRACK_TEXT;
        } else {
            LogPrintf("ignore unknown media \"%.*s\"\n", (int)(aTokEnd[0] - aTok[0]), aTok[0]);
            pPos = pBlockEnd;
            continue;
        }
        uint32_t uPt = 0;
        const char *pFmt = aTok[3];
        if (!ReadNumber(&pFmt, aTokEnd[3], &uPt) || pFmt != aTokEnd[3] || uPt > 127)
            return 0;
        int nIndex = pInfo->nTracks;
        if (!ParseMediaBlock(pszSdp, pBlock, pBlockEnd, uType, uPt, nIndex, bLive, &pInfo->aTracks[nIndex]))
            return 0;
        pInfo->aTracks[nIndex].uDurationMs = pInfo->uDurationMs;
        if (pnIndex && *pnIndex < 0)
            *pnIndex = nIndex;
        pInfo->nTracks++;
        pPos = pBlockEnd;
    }
    // Two tracks with one id could not be told apart by SETUP.
    for (int i = 0; i < pInfo->nTracks; i++)
        for (int k = i + 1; k < pInfo->nTracks; k++)
            if (pInfo->aTracks[i].nTrackId == pInfo->aTracks[k].nTrackId)
                return 0;
    return pInfo->nTracks > 0;
}

int SdpGetSessionAttr(const char *pszSdp, const char *pszAttr, char *pszOut, size_t nSize)
{
    if (nSize == 0)
        return 0;
    pszOut[0] = '\0';
    if (!pszSdp)
        return 0;
    char szPrefix[64];
    snprintf(szPrefix, sizeof(szPrefix), "a=%s:", pszAttr);
    const char *pPos = pszSdp, *pLimit = pszSdp + strlen(pszSdp);
    Line line;
    while (NextLine(&pPos, pLimit, &line)) {
        if (After(line, "m="))
            break;
        const char *p = After(line, szPrefix);
        if (!p)
            continue;
        size_t n = (size_t)(line.pEnd - p);
        if (n > nSize - 1)
            n = nSize - 1;
        memcpy(pszOut, p, n);
        pszOut[n] = '\0';
        return 1;
    }
    return 0;
}

namespace {

// One change of the viewers' copy: nLen bytes at nAt become pszText (or the
// clock number uClock when pszText is null).
struct SdpEdit {
    size_t nAt;
    size_t nLen;
    const char *pszText;
    uint32_t uClock;
};

// Where "t=0 0" goes when the session part [pszBase, pEnd) has no "t=" line
// (RFC 4566 requires one, after v o s i u e p c b and before the rest): 1 with
// its offset in *pnAt; 0 when a "t=" line is there (or no line can take it).
int FindTimingGap(const char *pszBase, const char *pEnd, size_t *pnAt)
{
    const char *pPos = pszBase;
    const char *pAt = pEnd;
    Line line;
    while (NextLine(&pPos, pEnd, &line)) {
        if (line.pEnd - line.p < 2 || line.p[1] != '=')
            continue;
        if (line.p[0] == 't')
            return 0;
        if (pAt == pEnd && !strchr("vosiuepcb", line.p[0]))
            pAt = line.p;
    }
    if (pAt == pszBase || pAt[-1] != '\n')
        return 0;
    *pnAt = (size_t)(pAt - pszBase);
    return 1;
}

} // namespace

namespace {

// Place of a line's type in its part, in the order of RFC 4566 5: the session
// part v o s i u e p c b, the time lines, z k a; a media part m i c b k a.
// Lines of one place keep their order (a t= line keeps its r= lines).
int SdpLineRank(char cType, int bMedia)
{
    static const char s_szSession[] = "vosiuepcbtrzka";
    static const char s_szMedia[] = "micbka";
    const char *pszOrder = bMedia ? s_szMedia : s_szSession;
    if (!bMedia && cType == 'r')
        cType = 't';
    const char *p = cType ? strchr(pszOrder, cType) : nullptr;
    return p ? (int)(p - pszOrder) : (int)strlen(pszOrder);
}

// Puts the lines of each part of the SDP text (nLen bytes, changed in place)
// in the order of RFC 4566: pushers write "b=" after their "a=" lines, which
// strict parsers refuse.
void SdpOrderLines(char *pszText, size_t nLen)
{
    struct Entry {
        int nRank;
        size_t nAt, nLen; // the line with its line end
    };
    std::vector<Entry> part;
    std::string strOut;
    strOut.reserve(nLen);
    auto flush = [&]() {
        std::stable_sort(part.begin(), part.end(), [](const Entry &a, const Entry &b) { return a.nRank < b.nRank; });
        for (const Entry &e : part)
            strOut.append(pszText + e.nAt, e.nLen);
        part.clear();
    };
    int bMedia = 0;
    for (size_t nAt = 0; nAt < nLen;) {
        const char *pEol = static_cast<const char *>(memchr(pszText + nAt, '\n', nLen - nAt));
        size_t nLine = pEol ? (size_t)(pEol - (pszText + nAt)) + 1 : nLen - nAt;
        char cType = (nLine >= 2 && pszText[nAt + 1] == '=') ? pszText[nAt] : '\0';
        if (cType == 'm') {
            flush();
            bMedia = 1;
        }
        part.push_back(Entry{SdpLineRank(cType, bMedia), nAt, nLine});
        nAt += nLine;
    }
    flush();
    if (strOut.size() == nLen)
        memcpy(pszText, strOut.data(), nLen);
}

} // namespace

size_t SdpBuildViewerSdp(const char *pszSdp, const ProgramSdpInfo *pInfo, char *pszOut, size_t nSize)
{
    if (!pszSdp || nSize == 0)
        return 0;
    size_t nServed = SdpServedLength(pszSdp);
    const char *pLimit = pszSdp + nServed;
    // The edits, in the order they stand in the text: every rtpmap clock that
    // viewers get on another clock, a missing "t=" line, and the media name
    // "data" of a data track, which RFC 4566 calls "application".
    SdpEdit aEdits[PROGRAM_MAX_TRACKS * 2 + 1];
    int nEdits = 0;
    for (int i = 0; i < pInfo->nTracks && i < PROGRAM_MAX_TRACKS; i++) {
        const ProgramTrack &t = pInfo->aTracks[i];
        if (t.nRtpmapClockLen && t.uViewClockRate != t.uClockRate &&
            (size_t)t.nRtpmapClockAt + t.nRtpmapClockLen <= nServed)
            aEdits[nEdits++] = SdpEdit{t.nRtpmapClockAt, t.nRtpmapClockLen, nullptr, t.uViewClockRate};
    }
    const char *pFirstMedia = pLimit;
    {
        const char *pPos = pszSdp;
        Line line;
        while (NextLine(&pPos, pLimit, &line)) {
            if (!After(line, "m="))
                continue;
            if (pFirstMedia == pLimit)
                pFirstMedia = line.p;
            const char *pEnd = TokenEnd(line.p + 2, line.pEnd);
            if (TokenIs(line.p + 2, pEnd, "data") && nEdits < (int)(sizeof aEdits / sizeof aEdits[0]) - 1)
                aEdits[nEdits++] = SdpEdit{(size_t)(line.p + 2 - pszSdp), 4, "application", 0};
        }
    }
    size_t nTimingAt = 0;
    const char *pszTiming = nullptr;
    if (FindTimingGap(pszSdp, pFirstMedia, &nTimingAt)) {
        const char *pEol = static_cast<const char *>(memchr(pszSdp, '\n', nServed));
        pszTiming = (pEol && pEol > pszSdp && pEol[-1] == '\r') ? "t=0 0\r\n" : "t=0 0\n";
        aEdits[nEdits++] = SdpEdit{nTimingAt, 0, pszTiming, 0};
    }
    for (int i = 1; i < nEdits; i++)
        for (int k = i; k > 0 && aEdits[k - 1].nAt > aEdits[k].nAt; k--) {
            SdpEdit e = aEdits[k];
            aEdits[k] = aEdits[k - 1];
            aEdits[k - 1] = e;
        }
    size_t nOut = 0, nAt = 0;
    for (int i = 0; i <= nEdits; i++) {
        size_t nUpTo = i < nEdits ? aEdits[i].nAt : nServed;
        if (nUpTo < nAt || nOut + (nUpTo - nAt) >= nSize)
            return 0;
        memcpy(pszOut + nOut, pszSdp + nAt, nUpTo - nAt);
        nOut += nUpTo - nAt;
        if (i == nEdits)
            break;
        int n = aEdits[i].pszText ? snprintf(pszOut + nOut, nSize - nOut, "%s", aEdits[i].pszText)
                                  : snprintf(pszOut + nOut, nSize - nOut, "%u", (unsigned)aEdits[i].uClock);
        if (n < 0 || (size_t)n >= nSize - nOut)
            return 0;
        nOut += (size_t)n;
        nAt = nUpTo + aEdits[i].nLen;
    }
    pszOut[nOut] = '\0';
    SdpOrderLines(pszOut, nOut);
    return nOut;
}

size_t SdpServedLength(const char *pszSdp)
{
    if (!pszSdp)
        return 0;
    const char *p = strstr(pszSdp, "a=ProgramAuth");
    return p ? (size_t)(p - pszSdp) : strlen(pszSdp);
}

const char *GetProgramName(const char *pszUri)
{
    if (!pszUri)
        return "";
    const char *p = strstr(pszUri, "://");
    if (!p)
        return pszUri;
    const char *pSlash = strchr(p + 3, '/');
    return pSlash ? pSlash : "";
}

int IsValidProgramName(const char *pszName)
{
    if (!pszName || pszName[0] != '/')
        return 0;
    size_t n = strlen(pszName);
    if (n < 2 || n > PROGRAM_NAME_MAX)
        return 0;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = (unsigned char)pszName[i];
        if (!isalnum(c) && c != '.' && c != '_' && c != '-' && c != '/')
            return 0;
        if (c == '/' && pszName[i - 1] == '/')
            return 0;
    }
    if (strstr(pszName, "..") || pszName[n - 1] == '/')
        return 0;
    // A "." element names the same place as none (/./ch1-s1 is /ch1-s1 to a
    // client that resolves it): such look-alikes are no names.
    for (const char *p = pszName; (p = strstr(p, "/.")) != nullptr; ++p) {
        if (p[2] == '/' || p[2] == '\0')
            return 0;
    }
    return 1;
}

int IsFileProgramName(const char *pszName)
{
    size_t n = pszName ? strlen(pszName) : 0;
    return n > 5 && strcasecmp(pszName + n - 4, ".rvf") == 0;
}
