// Inside the RVF writer: the state that the sample writer (rvfile.cpp), its RTP
// input (rvfrtp.cpp) and the storage manager share. Not for other modules.
#ifndef MORU_RVFILE_PRIV_H
#define MORU_RVFILE_PRIV_H

#include <stdint.h>

#include "recording/rvfile.h"
#include "recording/rvformat.h"

struct RvfRtpState;

// The counters and index of the records that the file holds on disk. They
// follow every write that reached the file, so a write that fails part-way
// (a full disk) cuts the file back to its last whole record and the writer
// goes on from what the file really holds.
struct RvfDiskState {
    uint32_t uDuration, uVideo, uText, uUser, uSampleCount, uKeyFrames;
    int nCurIdxId;
    uint16_t nIdxInterval;
    RVFIndexEntry aIdx[DEF_IDX_COUNT];
};

struct RVFWriter {
    char *pszRoot;              // null for a writer made on a path
    char szName[32];            // program name
    char *pszFileName;          // full path with ".tm!"
    int fd;                     // the open file's descriptor, holding the lock; -1 none
    unsigned char *pIoBuf;      // whole records waiting for the file
    size_t nBuffered;
    uint64_t uDiskPos;          // bytes the file holds
    RvfDiskState disk;          // what those bytes hold
    int nWriteErrno;            // a write of this file failed (errno): nothing more is written to it

    // Per file.
    uint32_t uDuration, uVideo, uReserved, uText, uUser, uSampleCount;
    uint32_t nTimeStampBase;
    uint64_t uDataBeginOffset;
    uint64_t uWritePos;         // bytes written so far, the buffered ones too
    RVFileHeader header;
    RVFIndexEntry aIdx[DEF_IDX_COUNT];
    int nCurIdxId;
    uint32_t uKeyFrames;

    char *pszSdpText;           // the caller's text, kept for following files
    char *pszSdp;               // the block: text without range lines, NUL-padded
    size_t nSdpBlock;
    int bSdpEver;               // some file of this writer got an SDP

    uint16_t nAppDataBytes;
    unsigned char *pAppData;

    unsigned char *pAudio;      // RVF_MAX_AUDIO bytes, made at the first audio sample
    uint32_t nAudioDataBytes;
    uint32_t uAudioTime;
    uint16_t wAudioType;

    // Monotonic ms: limits never follow the wall clock.
    uint64_t uRecStartMs, uFileStartMs;
    int bRecStarted;
    uint32_t nFileLimitSec, nTotalLimitSec;
    uint32_t nReserveMiB;
    int bAllowDelete;

    int bPaused;
    uint32_t uPauseBase;

    // Free space of the file's folder, asked at most once a second.
    uint64_t uSpaceAskedMs;
    int bSpaceAsked;
    int nSpaceResult;

    char szVideoCodec[16], szAudioCodec[16];
    RvfRtpState *pRtp;          // RTP input, made by RVFWriterSetSdp
};

// RTP input hooks (rvfrtp.cpp): examine the SDP of a new file (codecs, clocks,
// depacketisers) and free the state with the writer.
void RvfRtpOnSdp(RVFWriter *pW, const char *pszSdp);
void RvfRtpFree(RVFWriter *pW);

#endif
