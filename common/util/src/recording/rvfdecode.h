// The one decoder of RVF files: header, index, SDP and application data, then
// the record walk, every length checked against the file size. Recovery,
// rvftool and the recordings reader build on it. Files come from storage that
// may have lost power mid-write, so nothing in them is trusted.
#ifndef MORU_RVFDECODE_H
#define MORU_RVFDECODE_H

#include <stddef.h>
#include <stdint.h>

#include "recording/rvformat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RVFDecoder RVFDecoder;

typedef struct RVFRecord {
    uint64_t nOffset;           // file offset of the record head
    RVFSampleHeader head;
    const unsigned char *pData; // payload, valid until the next call; null when not asked for
    uint32_t nDataLen;          // head.nLength - 8
} RVFRecord;

// Opens a file (device path) and reads its head: header, index, SDP block and
// application data. Null with the reason in pszErr (may be null) when the file
// cannot be read, is shorter than its head, has the wrong magic, a header size
// below 168, an index size that is not a multiple of 8 or a first index word
// that is not 0.
RVFDecoder *RVFDecoderOpen(const char *pszPath, char *pszErr, size_t nErr);
// The same on an open descriptor (not closed by the decoder; read with pread).
RVFDecoder *RVFDecoderOpenFd(int fd, char *pszErr, size_t nErr);
// The same on bytes in memory (not copied: they must outlive the decoder).
RVFDecoder *RVFDecoderOpenMemory(const void *pData, size_t nSize, char *pszErr, size_t nErr);

// What a reader of recordings asks beyond RVFDecoderOpen.
#define RVF_DECODE_SHORT_HEADER 0x1 // header sizes 8..167 are taken; the fields they lack read 0
typedef struct RVFDecodeOptions {
    unsigned uFlags;      // RVF_DECODE_*
    // Bytes of the file window (a file source only): it never grows, and a
    // record longer than this is damaged for the walk. 0: the window grows to
    // any record.
    size_t nReadBuffer;
} RVFDecodeOptions;
// RVFDecoderOpen with options (null: none). With RVF_DECODE_SHORT_HEADER a
// header size below 8 or past the end of the file is refused instead of any
// size below 168.
RVFDecoder *RVFDecoderOpenEx(const char *pszPath, const RVFDecodeOptions *pOpt, char *pszErr, size_t nErr);
void RVFDecoderClose(RVFDecoder *pD);

const RVFileHeader *RVFDecoderGetHeader(const RVFDecoder *pD);
// The index entries in use: none when the header counts no key frame, else
// entry 0 and every following entry up to the first with offset 0.
int RVFDecoderGetIndex(const RVFDecoder *pD, const RVFIndexEntry **ppIdx);
// The SDP text as stored (up to its first NUL), always terminated.
const char *RVFDecoderGetSdp(const RVFDecoder *pD);
const unsigned char *RVFDecoderGetAppData(const RVFDecoder *pD, size_t *pnSize);
uint64_t RVFDecoderGetDataBegin(const RVFDecoder *pD);
uint64_t RVFDecoderGetFileSize(const RVFDecoder *pD);

// Record walk. RVFDecoderSeek places the walk at a file offset at or after the
// data begin (1, 0 outside the file); RVFDecoderRewind at the data begin.
int RVFDecoderSeek(RVFDecoder *pD, uint64_t nOffset);
int RVFDecoderRewind(RVFDecoder *pD);
// The file offset the walk stands at (0 for null).
uint64_t RVFDecoderTell(const RVFDecoder *pD);
// The next record: 1 with pRec filled (the payload read when bPayload), 0 at
// the end of the file, -1 when the record there is damaged (length below 8, an
// unknown channel or flag, or cut off by the end of the file; the reason in
// RVFDecoderGetError) or cannot be read. The walk stays at a damaged record.
int RVFDecoderNext(RVFDecoder *pD, RVFRecord *pRec, int bPayload);
const char *RVFDecoderGetError(const RVFDecoder *pD);

// What a walk over every record finds, with the index the writer would have
// built for them.
typedef struct RVFScan {
    uint32_t nRecords, nVideo, nAudio, nText, nUser, nKeyFrames;
    uint32_t uDuration;        // the largest record time
    int bStartsWithKey;        // the first record is a video key frame (or there is none)
    RVFIndexEntry aIdx[DEF_IDX_COUNT];
    int nIdx;
    uint16_t nInterval;
    uint64_t nValidEnd;        // file offset after the last whole record
    int bDamaged;
    char szError[160];
} RVFScan;

// Walks all records from the data begin. 1 when the walk reached the end of
// the file cleanly, 0 when it stopped at a damaged record (pScan tells where).
int RVFDecoderScan(RVFDecoder *pD, RVFScan *pScan);
// Compares the header with a clean scan: counts, key frames, interval and
// index equal, a duration not below the last record time (gathered audio is
// stamped with its first sample), a first record that is a video key frame.
// 1 when they agree; 0 with the first difference in pszWhy.
int RVFDecoderCheck(const RVFDecoder *pD, const RVFScan *pScan, char *pszWhy, size_t nWhy);

// Adds one key frame (at nDataOffset from the data begin, time uTime) to an
// index the way the writer does: when all entries are used and the frame is
// due an entry, the index is thinned first. *pnKeyFrames counts key frames.
// 1 when the index was thinned.
int RVFIndexAddKeyFrame(RVFIndexEntry *pIdx, int *pnIdx, uint16_t *pnInterval, uint32_t *pnKeyFrames,
                        uint32_t nDataOffset, uint32_t uTime);

#ifdef __cplusplus
}
#endif

#endif
