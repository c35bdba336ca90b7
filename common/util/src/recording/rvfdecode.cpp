/*
 * Reads RVF recordings from a file or from memory, walks their records and checks the header
 * against them. Opening loads the head (header, index, SDP text, application data) and places the
 * walk at the first record behind it. Byte access goes through one fetch routine, which serves
 * memory directly and files through a single reused window, so a fetched address holds only until
 * the next fetch. A scan rewinds, walks the record heads and rebuilds counts and index; the check
 * then compares that result with what the head claims. The walk position and window belong to the
 * decoder, so one decoder cannot be used by two threads at once.
 */
#include "recording/rvfdecode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/devpath.h"

namespace {

// Read window of a file source: grows up to one whole record.
constexpr size_t WINDOW_START = 256 * 1024;
// Small requests are widened to this size, so that a walk over short records finds many of the
// following heads in the window without another read.
constexpr size_t WINDOW_MIN_READ = 64 * 1024;

} // namespace

// State of one open recording. The SDP text, application data and window are allocated and freed
// by RVFDecoderClose; pMem is borrowed, and fd is closed only when bOwnFd is set. A non-null pMem
// marks a memory source, which has no window. nWinStart and nWinLen say which file bytes pWin
// holds.
struct RVFDecoder {
    int fd;                         // -1 for a memory source
    int bOwnFd;
    const unsigned char *pMem;
    uint64_t nFileSize;
    RVFileHeader header;
    RVFIndexEntry aIdx[DEF_IDX_COUNT];
    int nIdx;
    char *pszSdp;
    unsigned char *pAppData;
    size_t nAppData;
    uint64_t nDataBegin;
    uint64_t nPos;                  // walk position
    unsigned char *pWin;            // file window
    size_t nWinCap;
    uint64_t nWinStart;
    size_t nWinLen;
    int bFixedWindow;               // the window never grows (RVFDecodeOptions.nReadBuffer)
    int bShortHeader;               // RVF_DECODE_SHORT_HEADER
    char szError[160];
};

namespace {

// The attribute lets the compiler check the arguments against the format text. A caller that wants
// no message may pass null or size 0.
void SetErr(char *pszErr, size_t nErr, const char *pszFmt, ...) __attribute__((format(printf, 3, 4)));
void SetErr(char *pszErr, size_t nErr, const char *pszFmt, ...)
{
    if (!pszErr || nErr == 0)
        return;
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(pszErr, nErr, pszFmt, ap);
    va_end(ap);
}

// Makes bytes [nOff, nOff + n) of the file available; their address or null
// (short read, failure, or a request past the end of the file).
const unsigned char *Fetch(RVFDecoder *pD, uint64_t nOff, size_t n)
{
    // Written as a subtraction, since nOff + n could wrap. It also bounds the memory source, which
    // has no other check.
    if (nOff > pD->nFileSize || n > pD->nFileSize - nOff)
        return nullptr;
    if (pD->pMem)
        return pD->pMem + nOff;
    if (nOff >= pD->nWinStart && nOff + n <= pD->nWinStart + pD->nWinLen)
        return pD->pWin + (nOff - pD->nWinStart);
    // Growing goes to the exact request. If realloc fails, the old window and its contents stay
    // valid and Close still frees them.
    if (n > pD->nWinCap) {
        if (pD->bFixedWindow)
            return nullptr;
        unsigned char *p = (unsigned char *)realloc(pD->pWin, n);
        if (!p)
            return nullptr;
        pD->pWin = p;
        pD->nWinCap = n;
    }
    // For an 8-byte head at offset 1000, 65536 bytes are asked for, then cut to the window's
    // capacity and to what the file still holds.
    size_t nWant = n < WINDOW_MIN_READ ? WINDOW_MIN_READ : n;
    if (nWant > pD->nWinCap)
        nWant = pD->nWinCap;
    if (nWant > pD->nFileSize - nOff)
        nWant = (size_t)(pD->nFileSize - nOff);
    size_t nGot = 0;
    while (nGot < nWant) {
        // pread leaves the descriptor's file position alone, which matters for a descriptor that
        // belongs to the caller.
        ssize_t r = pread(pD->fd, pD->pWin + nGot, nWant - nGot, (off_t)(nOff + nGot));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        nGot += (size_t)r;
    }
    // Recorded even after a short read: the old contents are overwritten by now, and a stale range
    // would hand out wrong bytes later.
    pD->nWinStart = nOff;
    pD->nWinLen = nGot;
    return nGot >= n ? pD->pWin : nullptr;
}

// A header of nHeaderSize bytes below 168: the fields it lacks read 0.
int ReadShortHeader(RVFDecoder *pD, char *pszErr, size_t nErr)
{
    const unsigned char *p = Fetch(pD, 0, 8);
    if (!p || memcmp(p, RVF_MAGIC, 4) != 0) {
        SetErr(pszErr, nErr, p ? "not an RVF file (magic)" : "shorter than a header (%llu bytes)",
               (unsigned long long)pD->nFileSize);
        return 0;
    }
    // The header's own size is stored high byte first: 0x00 0x64 is 100.
    unsigned nSize = (unsigned)p[4] << 8 | p[5];
    if (nSize < 8 || nSize > pD->nFileSize) {
        SetErr(pszErr, nErr, "header size %u outside 8..%llu", nSize, (unsigned long long)pD->nFileSize);
        return 0;
    }
    // A header of 100 bytes is copied over the zeroed array, so its last 68 bytes read 0. One
    // longer than RVF_HEADER_SIZE is cut here, while nHeaderSize still decides where the index
    // begins.
    size_t nRead = nSize < RVF_HEADER_SIZE ? nSize : RVF_HEADER_SIZE;
    unsigned char ab[RVF_HEADER_SIZE] = {0};
    p = Fetch(pD, 0, nRead);
    if (!p) {
        SetErr(pszErr, nErr, "header unreadable");
        return 0;
    }
    memcpy(ab, p, nRead);
    return RVFHeaderUnpack(ab, sizeof ab, &pD->header);
}

// Loads the parts of the head in file order and checks each size before it is used. On failure it
// returns 0 with a message and leaves what was already allocated to RVFDecoderClose, which
// OpenSource calls.
int ReadHead(RVFDecoder *pD, char *pszErr, size_t nErr)
{
    RVFileHeader &h = pD->header;
    if (pD->bShortHeader) {
        if (!ReadShortHeader(pD, pszErr, nErr))
            return 0;
    } else {
        const unsigned char *p = Fetch(pD, 0, RVF_HEADER_SIZE);
        if (!p) {
            SetErr(pszErr, nErr, "shorter than a header (%llu bytes)", (unsigned long long)pD->nFileSize);
            return 0;
        }
        if (!RVFHeaderUnpack(p, RVF_HEADER_SIZE, &pD->header)) {
            SetErr(pszErr, nErr, "not an RVF file (magic)");
            return 0;
        }
        // Without the short-header option a smaller size is refused, because the index would then
        // begin inside the fields just unpacked.
        if (h.nHeaderSize < RVF_HEADER_SIZE) {
            SetErr(pszErr, nErr, "header size %u below %u", h.nHeaderSize, RVF_HEADER_SIZE);
            return 0;
        }
    }
    const unsigned char *p;
    // An index entry takes 8 bytes in the file; a remainder would mean that the size field is
    // wrong.
    if (h.nIdxSize % 8) {
        SetErr(pszErr, nErr, "index size %u is not a multiple of 8", h.nIdxSize);
        return 0;
    }
    // Summed in 64 bits. A header of 168, an index of 1600, 300 bytes of SDP and no application
    // data put the first record at 2068.
    pD->nDataBegin = (uint64_t)h.nHeaderSize + h.nIdxSize + h.nSdpSize + h.nAppDataSize;
    if (pD->nDataBegin > pD->nFileSize) {
        SetErr(pszErr, nErr, "file of %llu bytes ends inside its head of %llu", (unsigned long long)pD->nFileSize,
               (unsigned long long)pD->nDataBegin);
        return 0;
    }
    int nSlots = h.nIdxSize / 8;
    if (nSlots > 0) {
        p = Fetch(pD, h.nHeaderSize, h.nIdxSize);
        if (!p) {
            SetErr(pszErr, nErr, "index unreadable");
            return 0;
        }
        // Offsets in the index count from the data begin and the first record should be a key
        // frame, so the first entry's offset must be 0.
        if (p[0] | p[1] | p[2] | p[3]) {
            SetErr(pszErr, nErr, "first index entry does not point at the data begin");
            return 0;
        }
        // Only this writer's 200 entries are kept; a larger foreign index is cut.
        RVFIndexEntry aAll[DEF_IDX_COUNT];
        int nUse = nSlots < DEF_IDX_COUNT ? nSlots : DEF_IDX_COUNT;
        RVFIndexUnpack(p, nUse, aAll);
        // Offset 0 is valid in the first slot but marks an unused one after it, so the key-frame
        // count decides whether slot 0 is in use. Offsets 0, 5000, 9000, 0 give 3 entries.
        if (h.uKeyFrames > 0) {
            pD->nIdx = 1;
            while (pD->nIdx < nUse && aAll[pD->nIdx].uOffset != 0)
                pD->nIdx++;
        }
        memcpy(pD->aIdx, aAll, sizeof(RVFIndexEntry) * (size_t)nUse);
    }
    // One byte more than the block, zeroed, so the text is terminated even if the file's is not;
    // without an SDP block it is an empty string.
    pD->pszSdp = (char *)calloc(1, (size_t)h.nSdpSize + 1);
    if (!pD->pszSdp) {
        SetErr(pszErr, nErr, "no memory");
        return 0;
    }
    if (h.nSdpSize > 0) {
        p = Fetch(pD, (uint64_t)h.nHeaderSize + h.nIdxSize, h.nSdpSize);
        if (!p) {
            SetErr(pszErr, nErr, "SDP block unreadable");
            return 0;
        }
        memcpy(pD->pszSdp, p, h.nSdpSize);
    }
    if (h.nAppDataSize > 0) {
        p = Fetch(pD, (uint64_t)h.nHeaderSize + h.nIdxSize + h.nSdpSize, h.nAppDataSize);
        // Either failure ends in the same message. A buffer allocated while the fetch failed is
        // already in pD and freed by Close.
        pD->pAppData = (unsigned char *)malloc(h.nAppDataSize);
        if (!p || !pD->pAppData) {
            SetErr(pszErr, nErr, "application data unreadable");
            return 0;
        }
        memcpy(pD->pAppData, p, h.nAppDataSize);
        pD->nAppData = h.nAppDataSize;
    }
    pD->nPos = pD->nDataBegin;
    return 1;
}

// Common end of the open functions. With bOwnFd set it takes over fd at once and closes it on
// failure too, so the caller must not close it again.
RVFDecoder *OpenSource(int fd, int bOwnFd, const unsigned char *pMem, uint64_t nSize, const RVFDecodeOptions *pOpt,
                       char *pszErr, size_t nErr)
{
    RVFDecoder *pD = (RVFDecoder *)calloc(1, sizeof(RVFDecoder));
    if (!pD) {
        // There is no decoder yet for RVFDecoderClose to work on, so an owned descriptor is closed
        // by hand.
        if (bOwnFd)
            close(fd);
        SetErr(pszErr, nErr, "no memory");
        return nullptr;
    }
    pD->fd = fd;
    pD->bOwnFd = bOwnFd;
    pD->pMem = pMem;
    pD->nFileSize = nSize;
    pD->bShortHeader = pOpt && (pOpt->uFlags & RVF_DECODE_SHORT_HEADER);
    if (!pMem) {
        size_t nWin = WINDOW_START;
        if (pOpt && pOpt->nReadBuffer > 0) {
            // Room for a head at least: the walk reads 8 bytes at a time.
            nWin = pOpt->nReadBuffer < RVF_HEADER_SIZE ? RVF_HEADER_SIZE : pOpt->nReadBuffer;
            // A fixed window bounds memory use; in return Fetch refuses larger requests, so an
            // index, SDP or application block bigger than the window makes the open fail.
            pD->bFixedWindow = 1;
        }
        pD->pWin = (unsigned char *)malloc(nWin);
        pD->nWinCap = pD->pWin ? nWin : 0;
    }
    // ReadHead runs only when the window exists, and it has already written its own message when
    // it fails.
    if ((!pMem && !pD->pWin) || !ReadHead(pD, pszErr, nErr)) {
        if (!pMem && !pD->pWin)
            SetErr(pszErr, nErr, "no memory");
        RVFDecoderClose(pD);
        return nullptr;
    }
    return pD;
}

// The channel letters a record may carry. A byte outside this set is the walk's sign that it has
// lost the record boundaries.
bool KnownChannel(char c)
{
    return c == 'v' || c == 'a' || c == 'u' || c == 't';
}

} // namespace

RVFDecoder *RVFDecoderOpen(const char *pszPath, char *pszErr, size_t nErr)
{
    return RVFDecoderOpenEx(pszPath, nullptr, pszErr, nErr);
}

RVFDecoder *RVFDecoderOpenEx(const char *pszPath, const RVFDecodeOptions *pOpt, char *pszErr, size_t nErr)
{
    if (!pszPath) {
        SetErr(pszErr, nErr, "no path");
        return nullptr;
    }
    int fd = DevOpen(pszPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetErr(pszErr, nErr, "open failed: %s", strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Only a regular file has an st_size to rely on. The size is taken once, so data appended
    // after opening is not seen.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetErr(pszErr, nErr, "not a regular file");
        return nullptr;
    }
    return OpenSource(fd, 1, nullptr, (uint64_t)st.st_size, pOpt, pszErr, nErr);
}

RVFDecoder *RVFDecoderOpenFd(int fd, char *pszErr, size_t nErr)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetErr(pszErr, nErr, "not a regular file");
        return nullptr;
    }
    // The descriptor stays the caller's: Close leaves it open, and it must remain open as long as
    // the decoder is used.
    return OpenSource(fd, 0, nullptr, (uint64_t)st.st_size, nullptr, pszErr, nErr);
}

RVFDecoder *RVFDecoderOpenMemory(const void *pData, size_t nSize, char *pszErr, size_t nErr)
{
    // A null pData still needs a non-null pMem, or OpenSource would treat it as a file with fd -1.
    // With size 0 the open then fails as shorter than a header. The caller's memory is not copied
    // and must outlive the decoder.
    static const unsigned char s_empty = 0;
    return OpenSource(-1, 0, pData ? (const unsigned char *)pData : &s_empty, pData ? nSize : 0, nullptr, pszErr, nErr);
}

// Also used on a half-opened decoder: calloc has zeroed the pointers, and free accepts null.
// Addresses handed out by the getters and by RVFDecoderNext end here.
void RVFDecoderClose(RVFDecoder *pD)
{
    if (!pD)
        return;
    if (pD->bOwnFd && pD->fd >= 0)
        close(pD->fd);
    free(pD->pszSdp);
    free(pD->pAppData);
    free(pD->pWin);
    free(pD);
}

const RVFileHeader *RVFDecoderGetHeader(const RVFDecoder *pD)
{
    return pD ? &pD->header : nullptr;
}

int RVFDecoderGetIndex(const RVFDecoder *pD, const RVFIndexEntry **ppIdx)
{
    if (ppIdx)
        *ppIdx = pD ? pD->aIdx : nullptr;
    return pD ? pD->nIdx : 0;
}

const char *RVFDecoderGetSdp(const RVFDecoder *pD)
{
    return pD ? pD->pszSdp : nullptr;
}

// The block stays owned by the decoder. Null with size 0 stands for no application data.
const unsigned char *RVFDecoderGetAppData(const RVFDecoder *pD, size_t *pnSize)
{
    if (pnSize)
        *pnSize = pD ? pD->nAppData : 0;
    return pD ? pD->pAppData : nullptr;
}

uint64_t RVFDecoderGetDataBegin(const RVFDecoder *pD)
{
    return pD ? pD->nDataBegin : 0;
}

uint64_t RVFDecoderGetFileSize(const RVFDecoder *pD)
{
    return pD ? pD->nFileSize : 0;
}

int RVFDecoderSeek(RVFDecoder *pD, uint64_t nOffset)
{
    // The end of the file is allowed and makes the next read report the end. Whether the offset is
    // the start of a record is not checked; RVFDecoderNext would read whatever lies there as a
    // head.
    if (!pD || nOffset < pD->nDataBegin || nOffset > pD->nFileSize)
        return 0;
    pD->nPos = nOffset;
    return 1;
}

uint64_t RVFDecoderTell(const RVFDecoder *pD)
{
    return pD ? pD->nPos : 0;
}

int RVFDecoderRewind(RVFDecoder *pD)
{
    return pD ? RVFDecoderSeek(pD, pD->nDataBegin) : 0;
}

// Returns 1 with a record, 0 at the end, -1 on damage or a failed read. The position moves only on
// success, so after an error a repeated call meets the same record, and RVFDecoderTell gives where
// it starts.
int RVFDecoderNext(RVFDecoder *pD, RVFRecord *pRec, int bPayload)
{
    if (!pD || !pRec)
        return -1;
    memset(pRec, 0, sizeof *pRec);
    if (pD->nPos >= pD->nFileSize)
        return 0;
    uint64_t nLeft = pD->nFileSize - pD->nPos;
    // Near the end only the remaining bytes are asked for, which keeps a failed read apart from a
    // head cut off by the end of the file.
    const unsigned char *p = Fetch(pD, pD->nPos, nLeft < RVF_SAMPLE_HEADER ? (size_t)nLeft : RVF_SAMPLE_HEADER);
    if (!p) {
        snprintf(pD->szError, sizeof pD->szError, "read failed at %llu", (unsigned long long)pD->nPos);
        return -1;
    }
    if (nLeft < RVF_SAMPLE_HEADER) {
        snprintf(pD->szError, sizeof pD->szError, "record head at %llu cut off by the end of the file",
                 (unsigned long long)pD->nPos);
        return -1;
    }
    RVFSampleHeaderUnpack(p, &pRec->head);
    pRec->nOffset = pD->nPos;
    const RVFSampleHeader &s = pRec->head;
    // The length includes the 8-byte head. A smaller one would wrap nDataLen, and a length of 0
    // would keep the walk on the same spot forever.
    if (s.nLength < RVF_SAMPLE_HEADER) {
        snprintf(pD->szError, sizeof pD->szError, "record at %llu: length %u below 8", (unsigned long long)pD->nPos,
                 s.nLength);
        return -1;
    }
    if (!KnownChannel(s.cChannel)) {
        snprintf(pD->szError, sizeof pD->szError, "record at %llu: unknown channel 0x%02x",
                 (unsigned long long)pD->nPos, (unsigned char)s.cChannel);
        return -1;
    }
    // Only the key flag is defined, and only video may carry it.
    if ((s.bFlags & ~RVF_FLAG_KEY) || ((s.bFlags & RVF_FLAG_KEY) && s.cChannel != 'v')) {
        snprintf(pD->szError, sizeof pD->szError, "record at %llu: bad flags 0x%02x", (unsigned long long)pD->nPos,
                 s.bFlags);
        return -1;
    }
    // Has to precede the payload fetch and the step forward, so that nPos never passes the end of
    // the file.
    if (s.nLength > nLeft) {
        snprintf(pD->szError, sizeof pD->szError, "record at %llu (%u bytes) cut off by the end of the file",
                 (unsigned long long)pD->nPos, s.nLength);
        return -1;
    }
    pRec->nDataLen = s.nLength - RVF_SAMPLE_HEADER;
    // Reported separately, as Fetch would return null here and the record would look like a failed
    // read. A walk without payload still gets past such a record.
    if (bPayload && pD->bFixedWindow && s.nLength > pD->nWinCap) {
        snprintf(pD->szError, sizeof pD->szError, "record at %llu (%u bytes) larger than the read buffer",
                 (unsigned long long)pD->nPos, s.nLength);
        return -1;
    }
    if (bPayload) {
        // The whole record is fetched again from its head, which may move or refill the window;
        // pData is therefore valid only until the next read from this decoder.
        p = Fetch(pD, pD->nPos, s.nLength);
        if (!p) {
            snprintf(pD->szError, sizeof pD->szError, "read failed at %llu", (unsigned long long)pD->nPos);
            return -1;
        }
        pRec->pData = p + RVF_SAMPLE_HEADER;
    }
    // A record of 108 bytes at 2068 has 100 bytes of data, and the next one starts at 2176.
    pD->nPos += s.nLength;
    return 1;
}

const char *RVFDecoderGetError(const RVFDecoder *pD)
{
    return pD ? pD->szError : "";
}

// Enters every nInterval-th key frame: with interval 4 those numbered 0, 4 and 8 get an entry,
// while all are counted. pIdx needs room for DEF_IDX_COUNT entries. Returns 1 when the full index
// was thinned to make room.
int RVFIndexAddKeyFrame(RVFIndexEntry *pIdx, int *pnIdx, uint16_t *pnInterval, uint32_t *pnKeyFrames,
                        uint32_t nDataOffset, uint32_t uTime)
{
    int bThinned = 0;
    // An interval of 0 counts as 1, since the modulo below would otherwise divide by zero.
    uint16_t nInterval = *pnInterval ? *pnInterval : 1;
    if (*pnKeyFrames % nInterval == 0) {
        if (*pnIdx >= DEF_IDX_COUNT) {
            *pnIdx = RVFIndexThin(pIdx, *pnIdx, &nInterval);
            bThinned = 1;
        }
        // Tested again because thinning is handed the interval and may change it; this key frame
        // may no longer fall on the new spacing.
        if (*pnKeyFrames % nInterval == 0 && *pnIdx < DEF_IDX_COUNT) {
            pIdx[*pnIdx].uOffset = nDataOffset;
            pIdx[*pnIdx].uTime = uTime;
            (*pnIdx)++;
        }
    }
    *pnInterval = nInterval;
    (*pnKeyFrames)++;
    return bThinned;
}

// Returns 1 when the walk reaches the end of the file. On damage it returns 0, but the counts and
// index gathered up to that point stay in *pScan.
int RVFDecoderScan(RVFDecoder *pD, RVFScan *pScan)
{
    if (!pScan)
        return 0;
    memset(pScan, 0, sizeof *pScan);
    pScan->nInterval = 1;
    // Preset so that a recording without records is not blamed for lacking a key frame at its
    // start.
    pScan->bStartsWithKey = 1;
    if (!pD)
        return 0;
    // The caller's walk position is lost: afterwards it stands at the end or at the damaged
    // record.
    RVFDecoderRewind(pD);
    pScan->nValidEnd = pD->nDataBegin;
    RVFRecord rec;
    int r;
    // Heads only, so payloads are neither checked nor held to the size of a fixed window.
    while ((r = RVFDecoderNext(pD, &rec, 0)) == 1) {
        const RVFSampleHeader &s = rec.head;
        if (pScan->nRecords == 0)
            pScan->bStartsWithKey = s.cChannel == 'v' && (s.bFlags & RVF_FLAG_KEY);
        pScan->nRecords++;
        switch (s.cChannel) {
        case 'v': pScan->nVideo++; break;
        case 'a': pScan->nAudio++; break;
        case 't': pScan->nText++; break;
        default: pScan->nUser++; break;
        }
        if (s.cChannel == 'v' && (s.bFlags & RVF_FLAG_KEY))
            RVFIndexAddKeyFrame(pScan->aIdx, &pScan->nIdx, &pScan->nInterval, &pScan->nKeyFrames,
                                (uint32_t)(rec.nOffset - pD->nDataBegin), s.uTime);
        // The largest time is kept, not the last, as records need not come in order of time.
        if (s.uTime > pScan->uDuration)
            pScan->uDuration = s.uTime;
        // Moves on only after a complete record, so after damage it marks where the intact part
        // ends.
        pScan->nValidEnd = rec.nOffset + s.nLength;
    }
    if (r < 0) {
        pScan->bDamaged = 1;
        snprintf(pScan->szError, sizeof pScan->szError, "%s", pD->szError);
        return 0;
    }
    return 1;
}

// Returns 1 when head and scan agree, else 0 with the first difference in pszWhy. It reads nothing
// from the file, so *pScan must come from a scan of the same decoder.
int RVFDecoderCheck(const RVFDecoder *pD, const RVFScan *pScan, char *pszWhy, size_t nWhy)
{
    if (!pD || !pScan)
        return 0;
    const RVFileHeader &h = pD->header;
    // Tested first: the counts of a scan that broke off would differ from the header anyway and
    // hide the real cause.
    if (pScan->bDamaged) {
        SetErr(pszWhy, nWhy, "%s", pScan->szError);
        return 0;
    }
    if (!pScan->bStartsWithKey) {
        SetErr(pszWhy, nWhy, "the first record is not a video key frame");
        return 0;
    }
    struct {
        const char *pszName;
        uint32_t uHeader, uScan;
    } aCounts[] = {
        {"video records", h.uVideoCount, pScan->nVideo},
        {"text records", h.uTextCount, pScan->nText}, {"user-data records", h.uUserCount, pScan->nUser},
        {"key frames", h.uKeyFrames, pScan->nKeyFrames}, {"index interval", h.nIdxInterval, pScan->nInterval},
    };
    // Gathered audio is stamped with its first sample: the duration may pass
    // the last record's time, never fall short of it.
    if (h.uDuration < pScan->uDuration) {
        SetErr(pszWhy, nWhy, "header duration %u ms, a record at %u ms", h.uDuration, pScan->uDuration);
        return 0;
    }
    for (const auto &c : aCounts)
        if (c.uHeader != c.uScan) {
            SetErr(pszWhy, nWhy, "header has %u %s, the records %u", c.uHeader, c.pszName, c.uScan);
            return 0;
        }
    // Must come before the loop below, which runs over the scan's entries and takes for granted
    // that the head has equally many.
    if (pD->nIdx != pScan->nIdx) {
        SetErr(pszWhy, nWhy, "index has %d entries, the records make %d", pD->nIdx, pScan->nIdx);
        return 0;
    }
    for (int i = 0; i < pScan->nIdx; i++)
        if (pD->aIdx[i].uOffset != pScan->aIdx[i].uOffset || pD->aIdx[i].uTime != pScan->aIdx[i].uTime) {
            SetErr(pszWhy, nWhy, "index entry %d is (%u, %u ms), the key frame is at (%u, %u ms)", i,
                   pD->aIdx[i].uOffset, pD->aIdx[i].uTime, pScan->aIdx[i].uOffset, pScan->aIdx[i].uTime);
            return 0;
        }
    return 1;
}
