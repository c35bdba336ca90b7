// RVF reader: plays a recording back record by record for the streaming
// server's file programs. It gives the recording's SDP (with a range line when
// the file has a duration and none), its duration and start time, positions
// the file at the key frame from which playing a given time starts, and steps
// from key frame to key frame. It reads through the one RVF decoder
// (rvfdecode.h), so damaged files are refused the same way everywhere: a file
// whose head does not hold together gives no reader; a damaged or cut record
// ends the reading there.
//
// Records handed out point into the reader's buffer: head (8 bytes) and
// payload, valid until the next call on the reader. A reader is used by one
// thread at a time.
#ifndef MORU_RVFREADER_H
#define MORU_RVFREADER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RVFReader RVFReader;

// The buffer the streaming server reads file programs with.
#define RVF_READER_BUFFER 204800

// Opens a recording (device path) with a read buffer of nBufSize bytes (a
// record longer than that ends the reading). Null when the file cannot be
// opened or its head is damaged: wrong magic, a header size below 8 or past
// the file, an index size that is not a multiple of 8 or past the file, a
// first index word that is not 0, an index entry outside the data, an SDP past
// the file or one without a media line ("m=" at a line start).
RVFReader *RVFReaderCreate(const char *pszPath, int nBufSize);
// Closes the file and frees the reader: 1, 0 for null.
int RVFReaderClose(RVFReader *pReader);

// The SDP text (owned by the reader); null for null.
const char *RVFReaderGetSdp(RVFReader *pReader);
// Copies the application data into pOut when it holds at most nSize bytes:
// its size; 0 when the file has none; -1 when it does not fit or for null.
// The reading position does not move.
int RVFReaderGetAppData(RVFReader *pReader, void *pOut, int nSize);
// Duration in ms from the header (0 for null).
uint32_t RVFReaderGetDuration(RVFReader *pReader);
// The header's start time (local time) in seconds since 1970; a start on
// 1970-01-01 counts as 1970-01-02. 0 for null or a text that is no time.
time_t RVFReaderGetStartTime(RVFReader *pReader);
// Time (ms) of the last record handed out, or of the key frame a seek found.
uint32_t RVFReaderGetPosition(RVFReader *pReader);

// Back to the first record: 1, 0 for null.
int RVFReaderRewind(RVFReader *pReader);
// The next record (head included) or null at the end of the file, at a
// damaged record or one larger than the buffer. *pnLength gets the record's
// length, 0 for a record that ends exactly at the end of the file (take the
// length from its head), -1 with null.
const unsigned char *RVFReaderReadSample(RVFReader *pReader, int *pnLength);
// The key-frame record from which playing uTimeMs starts: the last video key
// frame at or before that time (the first key frame when there is none). The reading
// position is then that record (the next RVFReaderReadSample hands it out)
// and *puTime its time. Null (the position unchanged, *puTime 0) for a time at
// or past the duration, the end of the file or a damaged file. A time past the
// last index entry is searched from that entry.
const unsigned char *RVFReaderSeek(RVFReader *pReader, uint32_t uTimeMs, uint32_t *puTime);

// Key-frame stepping (fast forward and rewind). nDirection > 0 forward, < 0
// backward (0 is a broken invariant). Builds the key-frame table when there is
// none (the index when it lists every key frame, else a scan of the file) and
// places the cursor: before the first key frame (forward) or after the last
// (backward) when nothing was read yet, else on the last key frame not after
// the position. 1, or 0 for null or a file without key frames.
int RVFReaderSetupKeyFrameMode(RVFReader *pReader, int nDirection);
// Moves the cursor nSteps key frames (clamped to the table) and reads the key
// frame there: the record (the position is after it) with *puTime its time.
// Null without a table, when stepping back from the first or on from the
// last key frame, or when the record there is no video key frame.
const unsigned char *RVFReaderSeek2KeyFrame(RVFReader *pReader, int nSteps, uint32_t *puTime);

#ifdef __cplusplus
}
#endif

#endif
