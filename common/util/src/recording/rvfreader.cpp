/*
 * Opens a recording through the decoder and hands out its records, head included, in file order,
 * from a point in time or by stepping between key frames. Opening copies the header, turns index
 * entries into file offsets and completes the SDP. All reads and seeks share the decoder's single
 * walk position, so lookups that must not disturb sequential reading save it and put it back.
 * Stepping needs a successful RVFReaderSetupKeyFrameMode first, which builds the key-frame table
 * and places the cursor.
 */
#include "recording/rvfreader.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "recording/rvfdecode.h"
#include "sys/process.h"

namespace {

// Smallest buffer: a record head and a little payload.
constexpr int MIN_BUFFER = 4096;

// Serves both the index and the key-frame table. The offset is absolute and 64 bits wide, unlike
// the 32-bit index offsets in the file, which count from the data begin.
struct KeyFrame {
    uint64_t nOffset; // file offset of the record
    uint32_t uTime;
};

} // namespace

// Owns the decoder, which RVFReaderClose releases before the structure itself. The table is built
// once and kept; bTable stays 0 while no key frame has been found, so the next setup tries again.
struct RVFReader {
    std::string strPath;
    RVFDecoder *pDecoder = nullptr;
    RVFileHeader header;
    uint64_t nDataBegin = 0;
    uint64_t nFileSize = 0;
    std::vector<KeyFrame> index;   // index entries as file offsets
    std::string strSdp;
    uint32_t nRead = 0;            // records handed out
    uint32_t uLastTime = 0;        // of the last record handed out or found
    std::vector<KeyFrame> table;   // key-frame mode
    int bTable = 0;
    long nCursor = 0;              // -1 before the first key frame, table.size() after the last
};

namespace {

bool LineStart(const std::string &s, size_t n)
{
    return n == 0 || s[n - 1] == '\n' || s[n - 1] == '\r';
}

// First occurrence of pszWhat at a line start, or npos.
size_t FindAtLineStart(const std::string &s, const char *pszWhat)
{
    // A plain search is not enough: "s=team=1" contains "m=" without being a media line, so a hit
    // inside a line is skipped and the search goes on one character later.
    for (size_t n = s.find(pszWhat); n != std::string::npos; n = s.find(pszWhat, n + 1))
        if (LineStart(s, n))
            return n;
    return std::string::npos;
}

// The stored SDP, with the range line a finished file has in front of its
// first media line when the writer could not put it there. 0 when the text
// has no media line.
int MakeSdp(RVFReader *pR, const char *pszStored)
{
    pR->strSdp = pszStored ? pszStored : "";
    size_t nMedia = FindAtLineStart(pR->strSdp, "m=");
    if (nMedia == std::string::npos)
        return 0;
    uint32_t uDuration = pR->header.uDuration;
    // A duration of 0 adds no line, and a range line already in the text, in either spelling, is
    // left as it is.
    if (uDuration > 0 && FindAtLineStart(pR->strSdp, "a=range:") == std::string::npos &&
        FindAtLineStart(pR->strSdp, "a=Range:") == std::string::npos) {
        char szLine[64];
        if (RVFRangeLine(uDuration, szLine, sizeof szLine) > 0)
            pR->strSdp.insert(nMedia, szLine);
    }
    return 1;
}

// A pointer to the record head of a record read with its payload.
const unsigned char *RecordBytes(const RVFRecord &rec)
{
    // The payload directly follows its 8-byte head, so stepping back gives the caller the whole
    // record, matching a length that counts the head too.
    return rec.pData ? rec.pData - RVF_SAMPLE_HEADER : nullptr;
}

bool IsVideoKey(const RVFSampleHeader &s)
{
    return s.cChannel == 'v' && (s.bFlags & RVF_FLAG_KEY);
}

// Reads the record at nOffset with its payload; the walk is then after it.
int ReadAt(RVFReader *pR, uint64_t nOffset, RVFRecord *pRec)
{
    // A failed seek becomes -1, so callers need only compare the result with 1.
    return RVFDecoderSeek(pR->pDecoder, nOffset) ? RVFDecoderNext(pR->pDecoder, pRec, 1) : -1;
}

int BuildTable(RVFReader *pR)
{
    const RVFileHeader &h = pR->header;
    unsigned nInterval = h.nIdxInterval;
    // Without a stored interval, a sparsely filled index is taken as complete. With 1600 index
    // bytes the bound is 100 entries, the number that thinning a full index of 200 leaves, so
    // fewer than that do not come from such a thinning.
    if (nInterval == 0 && !pR->index.empty() && pR->index.size() < (size_t)(h.nIdxSize / 16))
        nInterval = 1;
    pR->table.clear();
    // At interval 1 the index has an entry for each key frame and can serve as the table; at a
    // larger interval it skips some, and the records have to be walked.
    if (nInterval == 1 && !pR->index.empty()) {
        pR->table = pR->index;
    } else {
        // Header counts are not trusted: the table holds what the file holds.
        uint64_t nBack = RVFDecoderTell(pR->pDecoder);
        uint64_t nFrom = pR->index.empty() ? pR->nDataBegin : pR->index[0].nOffset;
        RVFRecord rec;
        if (RVFDecoderSeek(pR->pDecoder, nFrom))
            while (RVFDecoderNext(pR->pDecoder, &rec, 0) == 1)
                if (IsVideoKey(rec.head))
                    pR->table.push_back({rec.nOffset, rec.head.uTime});
        // Puts the walk back, so building the table does not change which record the next
        // sequential read returns.
        RVFDecoderSeek(pR->pDecoder, nBack);
    }
    pR->bTable = !pR->table.empty();
    return pR->bTable;
}

} // namespace

RVFReader *RVFReaderCreate(const char *pszPath, int nBufSize)
{
    if (!pszPath)
        return nullptr;
    RVFReader *pR = new (std::nothrow) RVFReader;
    if (!pR)
        return nullptr;
    // The comparison is made on the signed value, so a negative size also becomes 4096 instead of
    // a huge size_t.
    RVFDecodeOptions opt = {RVF_DECODE_SHORT_HEADER, (size_t)(nBufSize < MIN_BUFFER ? MIN_BUFFER : nBufSize)};
    char szErr[160] = "";
    pR->strPath = pszPath;
    pR->pDecoder = RVFDecoderOpenEx(pszPath, &opt, szErr, sizeof szErr);
    if (!pR->pDecoder) {
        trace_print("RVFReaderCreate(%s): %s\r\n", pszPath, szErr);
        delete pR;
        return nullptr;
    }
    pR->header = *RVFDecoderGetHeader(pR->pDecoder);
    pR->nDataBegin = RVFDecoderGetDataBegin(pR->pDecoder);
    pR->nFileSize = RVFDecoderGetFileSize(pR->pDecoder);
    const RVFIndexEntry *pIdx = nullptr;
    int nIdx = RVFDecoderGetIndex(pR->pDecoder, &pIdx);
    for (int i = 0; i < nIdx; i++) {
        // The sum is made in 64 bits and cannot wrap. With data from 2000 and an entry of 500, a
        // file of 2505 bytes is refused, since the head would end at 2508.
        uint64_t nOffset = pR->nDataBegin + pIdx[i].uOffset;
        // An entry must point at a record head inside the data.
        if (nOffset + RVF_SAMPLE_HEADER > pR->nFileSize) {
            trace_print("RVFReaderCreate(%s): index entry %d outside the data\r\n", pszPath, i);
            RVFReaderClose(pR);
            return nullptr;
        }
        pR->index.push_back({nOffset, pIdx[i].uTime});
    }
    if (!MakeSdp(pR, RVFDecoderGetSdp(pR->pDecoder))) {
        trace_print("RVFReaderCreate(%s): no media line in the SDP\r\n", pszPath);
        RVFReaderClose(pR);
        return nullptr;
    }
    return pR;
}

int RVFReaderClose(RVFReader *pReader)
{
    if (!pReader)
        return 0;
    RVFDecoderClose(pReader->pDecoder);
    delete pReader;
    return 1;
}

// The text belongs to the reader and does not change after opening, so the pointer holds until
// RVFReaderClose.
const char *RVFReaderGetSdp(RVFReader *pReader)
{
    return pReader ? pReader->strSdp.c_str() : nullptr;
}

int RVFReaderGetAppData(RVFReader *pReader, void *pOut, int nSize)
{
    if (!pReader)
        return -1;
    size_t n = 0;
    const unsigned char *p = RVFDecoderGetAppData(pReader->pDecoder, &n);
    if (n == 0)
        return 0;
    // Data that does not fit is refused whole with -1, never cut; 0 is kept for a file without
    // application data.
    if (!p || !pOut || nSize < 0 || n > (size_t)nSize)
        return -1;
    memcpy(pOut, p, n);
    return (int)n;
}

uint32_t RVFReaderGetDuration(RVFReader *pReader)
{
    return pReader ? pReader->header.uDuration : 0;
}

time_t RVFReaderGetStartTime(RVFReader *pReader)
{
    if (!pReader)
        return 0;
    // The stored field may fill all 16 bytes without a NUL, so it is copied into a longer,
    // terminated buffer before sscanf reads it.
    char sz[17];
    memcpy(sz, pReader->header.szStartTime, 16);
    sz[16] = '\0';
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (sscanf(sz, "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return 0;
    // West of Greenwich the local 1970-01-01 may lie before the epoch.
    if (tm.tm_year == 1970 && tm.tm_mon == 1 && tm.tm_mday == 1)
        tm.tm_mday = 2;
    // mktime counts years from 1900 and months from 0, and with tm_isdst at -1 it works out
    // daylight saving itself.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == (time_t)-1 ? 0 : t;
}

uint32_t RVFReaderGetPosition(RVFReader *pReader)
{
    return pReader ? pReader->uLastTime : 0;
}

int RVFReaderRewind(RVFReader *pReader)
{
    if (!pReader)
        return 0;
    RVFDecoderRewind(pReader->pDecoder);
    // With both values at 0, RVFReaderSetupKeyFrameMode sees an unread recording again and places
    // the cursor by direction. The cursor itself is not touched here.
    pReader->nRead = 0;
    pReader->uLastTime = 0;
    return 1;
}

const unsigned char *RVFReaderReadSample(RVFReader *pReader, int *pnLength)
{
    if (pnLength)
        *pnLength = -1;
    if (!pReader)
        return nullptr;
    RVFRecord rec;
    if (RVFDecoderNext(pReader->pDecoder, &rec, 1) != 1)
        return nullptr;
    const RVFSampleHeader &s = rec.head;
    if (s.nLength >= 65536)
        trace_print("******Get big video frame=%dBytes*******\r\n", (int)s.nLength);
    pReader->nRead++;
    pReader->uLastTime = s.uTime;
    if (pnLength)
        *pnLength = rec.nOffset + s.nLength == pReader->nFileSize ? 0 : (int)s.nLength;
    return RecordBytes(rec);
}

const unsigned char *RVFReaderSeek(RVFReader *pReader, uint32_t uTimeMs, uint32_t *puTime)
{
    if (puTime)
        *puTime = 0;
    if (!pReader || uTimeMs >= pReader->header.uDuration)
        return nullptr;
    RVFReader &r = *pReader;
    uint64_t nFrom = r.nDataBegin;
    // Starts from the last entry strictly before the time. With entries at 0, 4000 and 8000 ms, a
    // seek to 8000 walks from 4000 and still meets the key frame at 8000.
    if (!r.index.empty()) {
        size_t i = 0;
        while (i < r.index.size() && r.index[i].uTime < uTimeMs)
            i++;
        // Past the last entry: from the last one.
        if (i > 0)
            nFrom = r.index[i - 1].nOffset;
    }
    uint64_t nBack = RVFDecoderTell(r.pDecoder);
    if (!RVFDecoderSeek(r.pDecoder, nFrom))
        return nullptr;
    RVFRecord rec;
    int bKey = 0;
    KeyFrame key = {0, 0};
    int n;
    // The last key frame at or before the time (the first one when none is):
    // found once a later record shows up.
    while ((n = RVFDecoderNext(r.pDecoder, &rec, 0)) == 1) {
        if (IsVideoKey(rec.head) && (!bKey || rec.head.uTime <= uTimeMs)) {
            key = {rec.nOffset, rec.head.uTime};
            bKey = 1;
            if (rec.head.uTime > uTimeMs)
                break;
        } else if (bKey && rec.head.uTime > uTimeMs) {
            break;
        }
    }
    // The walk read heads only, so the chosen record is read again with its payload. Both breaks
    // need a key frame, so if none was found n is not 1 and the empty offset is never used.
    if (n != 1 || ReadAt(pReader, key.nOffset, &rec) != 1 || !IsVideoKey(rec.head)) {
        RVFDecoderSeek(r.pDecoder, nBack);
        return nullptr;
    }
    // The next read hands the key frame out again.
    RVFDecoderSeek(r.pDecoder, key.nOffset);
    r.uLastTime = key.uTime;
    if (puTime)
        *puTime = key.uTime;
    // Keeps key-frame stepping in line with the new position: the table is in file order, so the
    // last match is the entry at or just before this key frame.
    if (r.bTable) {
        for (size_t i = 0; i < r.table.size(); i++)
            if (r.table[i].nOffset <= key.nOffset)
                r.nCursor = (long)i;
    }
    return RecordBytes(rec);
}

int RVFReaderSetupKeyFrameMode(RVFReader *pReader, int nDirection)
{
    assert(nDirection != 0 || !"nMoveKeyFrames != 0");
    if (!pReader)
        return 0;
    RVFReader &r = *pReader;
    if (!r.bTable && !BuildTable(pReader))
        return 0;
    long nCount = (long)r.table.size();
    // On an unread recording the cursor is put outside the table, so the first step of +1 gives
    // the first key frame and a step of -1 the last. Otherwise it goes to the last key frame not
    // later than the current time, and the direction has no effect.
    if (r.nRead == 0 && r.uLastTime == 0) {
        r.nCursor = nDirection < 0 ? nCount : -1;
    } else {
        r.nCursor = 0;
        for (long i = 0; i < nCount; i++)
            if ((int32_t)(r.table[(size_t)i].uTime - r.uLastTime) <= 0)
                r.nCursor = i;
    }
    return 1;
}

const unsigned char *RVFReaderSeek2KeyFrame(RVFReader *pReader, int nSteps, uint32_t *puTime)
{
    if (puTime)
        *puTime = 0;
    if (!pReader || !pReader->bTable)
        return nullptr;
    RVFReader &r = *pReader;
    long nCount = (long)r.table.size();
    // At either end a further step outward gives null and moves nothing. A step that is merely too
    // long is cut instead: from entry 3 of 10, +20 lands on entry 9.
    if ((nSteps < 0 && r.nCursor <= 0) || (nSteps > 0 && r.nCursor >= nCount - 1))
        return nullptr;
    long nAt = r.nCursor + nSteps;
    if (nAt < 0)
        nAt = 0;
    if (nAt > nCount - 1)
        nAt = nCount - 1;
    RVFRecord rec;
    uint64_t nBack = RVFDecoderTell(r.pDecoder);
    if (ReadAt(pReader, r.table[(size_t)nAt].nOffset, &rec) != 1 || !IsVideoKey(rec.head)) {
        RVFDecoderSeek(r.pDecoder, nBack);
        return nullptr;
    }
    // The cursor moves only after a successful read, so a failed step can be repeated from the
    // same place. The walk now stands after this key frame, and RVFReaderReadSample continues with
    // the record that follows.
    r.nCursor = nAt;
    r.nRead++;
    r.uLastTime = rec.head.uTime;
    if (puTime)
        *puTime = rec.head.uTime;
    return RecordBytes(rec);
}
