// RVF recording files: the byte layout shared by the writer, recovery, rvftool
// and the reader. A file is a 168-byte header, a key-frame index, the SDP block,
// an optional application-data block, then sample records back to back. Every
// number is big-endian in the file; the structures here hold host order.
#ifndef MORU_RVFORMAT_H
#define MORU_RVFORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RVF_MAGIC "rvf@"
#define RVF_HEADER_SIZE 168
#define RVF_VERSION 100
#define DEF_IDX_COUNT 200
#define RVF_INDEX_SIZE (DEF_IDX_COUNT * 8)
#define RVF_SAMPLE_HEADER 8
// A record's length field has 20 bits.
#define RVF_MAX_RECORD ((1u << 20) - 1)
#define RVF_MAX_PAYLOAD (RVF_MAX_RECORD - RVF_SAMPLE_HEADER)
// Audio is gathered into records of at most this many payload bytes.
#define RVF_MAX_AUDIO 32768
#define RVF_FLAG_KEY 0x40
#define RVF_TEMP_SUFFIX ".tm!"
// Leftover temporary files this large are kept (repaired); smaller ones deleted.
#define RVF_RECOVER_MIN 65536

enum RVFEventType { RVF_EVENT_SCHEDULE = 1, RVF_EVENT_ALARM = 2, RVF_EVENT_MANUAL = 3 };

typedef struct RVFileHeader {
    char szMagic[4];            // "rvf@", not terminated
    uint16_t nHeaderSize;       // 168
    uint16_t nVersion;          // 100
    uint16_t nIdxSize;          // bytes, a multiple of 8
    uint16_t nSdpSize;          // SDP block bytes
    uint16_t nAppDataSize;      // application-data block bytes
    uint16_t nReserved1;
    uint32_t uReserved2;
    char szStartTime[16];       // "%04d%02d%02d-%02d%02d%02d", local time
    uint16_t nEventType;        // RVFEventType
    uint16_t nReserved3;
    uint32_t uDuration;         // ms: the largest relative time of a record
    uint32_t uVideoCount;
    uint32_t uReservedCount;
    uint32_t uTextCount;        // 't' records
    uint32_t uUserCount;        // 'u' records
    char szDeviceId[32];        // NUL-padded; 32 characters fill it unterminated
    unsigned char abReserved4[36];
    uint32_t uKeyFrames;
    uint16_t nIdxInterval;      // a key frame whose ordinal is a multiple gets an entry
    uint16_t nFileSeq;          // 0 for a recording's first file
    unsigned char abReserved5[32];
} RVFileHeader;

typedef struct RVFIndexEntry {
    uint32_t uOffset;   // from the data begin
    uint32_t uTime;     // relative ms
} RVFIndexEntry;

typedef struct RVFSampleHeader {
    uint32_t nLength;   // record length, payload + 8 (20 bits)
    char cChannel;      // 'v', 'a', 'u', 't'
    unsigned char bFlags; // without the length bits: RVF_FLAG_KEY
    uint32_t uTime;     // relative ms
} RVFSampleHeader;

// Zeroed header with magic, sizes, version 100, index size 1600 and interval 1.
void RVFHeaderInit(RVFileHeader *pH);
void RVFHeaderPack(const RVFileHeader *pH, unsigned char *pOut /* RVF_HEADER_SIZE */);
// Reads the first 168 bytes of p (n of them available). 1 when there are enough
// bytes and the magic is right; the fields are filled as far as they were read.
int RVFHeaderUnpack(const unsigned char *p, size_t n, RVFileHeader *pH);

// nCount entries, then zeros up to nSlots entries (nSlots * 8 bytes written).
void RVFIndexPack(const RVFIndexEntry *pIdx, int nCount, int nSlots, unsigned char *pOut);
void RVFIndexUnpack(const unsigned char *p, int nSlots, RVFIndexEntry *pIdx);
// Keeps entries 0, 2, 4, ... in the first half and doubles the interval:
// returns the new count (nCount / 2 rounded up).
int RVFIndexThin(RVFIndexEntry *pIdx, int nCount, uint16_t *pnInterval);

// Packs a record head; nLength is the whole record length (below 2^20).
void RVFSampleHeaderPack(uint32_t nLength, char cChannel, unsigned char bFlags, uint32_t uTime,
                         unsigned char *pOut /* 8 */);
void RVFSampleHeaderUnpack(const unsigned char *p, RVFSampleHeader *pS);

// SDP block size for a text of nTextLen bytes: rounded up to the next multiple
// of 8 (a multiple still gains 8), plus 32, or plus 16 when a range line was
// taken out of it. 0 when the block would not fit the 16-bit size field.
size_t RVFSdpBlockSize(size_t nTextLen, int bRangeRemoved);
// Copies pszSdp into pOut (nOutSize bytes, NUL-terminated) without its
// "a=range:" / "a=Range:" lines. Returns the copied length; *pbRemoved tells
// whether a line was taken out. The copy is cut when pOut is too small.
size_t RVFSdpStripRange(const char *pszSdp, char *pOut, size_t nOutSize, int *pbRemoved);
// Puts "a=range:npt=0-%.3f\r\n" in front of the first media line of the text in
// pBlock (nBlock bytes, NUL-padded) when the spare bytes hold it and a NUL.
// 1 inserted; 0 when there is no room or no "m=" line (the reader adds it).
int RVFSdpInsertRange(char *pBlock, size_t nBlock, uint32_t uDurationMs);

// The range line of a duration ("a=range:npt=0-12.345\r\n"); its length.
int RVFRangeLine(uint32_t uDurationMs, char *pszOut, size_t nSize);

#ifdef __cplusplus
}
#endif

#endif
