// RVF writer: turns a program's timed samples into RVF recording files. One
// RVFWriter is one recording; it may span several files: a new file begins at a
// video key frame once the file's duration limit has passed or free space runs
// short, and the recording ends when its total limit has passed.
//
// Order of use: create, any setters, RVFWriterSetSdp, RVFWriterStart, sample
// writes and pauses, RVFWriterClose. A writer is used by one thread at a time.
//
// Sample writes give 1 (written, gathered or passed over; a sample that cannot
// be stored is dropped with a log line and also gives 1), 0 when the recording
// has ended (total limit reached, or no room for a following file and deleting
// not allowed), -1 on failure (no open file, no memory, an I/O error, a
// following file that cannot be made). The caller closes the writer below 1.
//
// Limits run on the monotonic clock; the wall clock only names files and fills
// the start text. Files are written under their name + ".tm!", locked
// (flock LOCK_EX) until they are finished and renamed, never over another file.
#ifndef MORU_RVFILE_H
#define MORU_RVFILE_H

#include <stddef.h>
#include <stdint.h>

#include "recording/rvformat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RVFWriter RVFWriter;

// Sample type words: channel letter in the high byte, flags in the low byte.
#define RVF_TYPE_VIDEO_KEY 0x7640
#define RVF_TYPE_VIDEO 0x7600
#define RVF_TYPE_AUDIO 0x6100
#define RVF_TYPE_USER 0x7500
#define RVF_TYPE_TEXT 0x7400

// A writer whose first file is named by GetFileName under root/name/<date>/.
// Event type 1 to 3; device id may be null. Null when memory runs out, the
// name cannot be made or the file cannot be created.
RVFWriter *RVFWriterCreateEx(const char *pszRoot, const char *pszName, int nEventType, const char *pszDeviceId);
// A writer on an explicit path (at most 251 characters); when the path is taken
// the first free of path_1, path_2, ... (before the extension) is used.
RVFWriter *RVFWriterCreate(const char *pszPath, int nEventType, const char *pszDeviceId);
int RVFWriterSetDeviceId(RVFWriter *pW, const char *pszDeviceId);
// Per-file and total seconds (0 = none). 1, 0 for a null writer.
int RVFWriterSetMaxDuration(RVFWriter *pW, unsigned nFileSeconds, unsigned nTotalSeconds);
// Free space to keep (MiB, above 0) and whether the oldest recordings may go.
int RVFWriterSetReserveMinSpace(RVFWriter *pW, unsigned nMiB, int bAllowDelete);
// Application data: the first call fixes the block size (count rounded up to 8);
// later calls replace the content and may not pass that size. 1 or 0.
int RVFWriterSetAppData(RVFWriter *pW, uint16_t nBytes, const void *pData);
// Stores the SDP of the current file (range lines left out) and examines its
// codecs for the RTP input. 0 for an empty text, a text too long for the block
// or no memory.
int RVFWriterSetSdp(RVFWriter *pW, const char *pszSdp);
// Writes the file's head. 1, 0 without an SDP or on a write failure.
int RVFWriterStart(RVFWriter *pW);
// One sample: data, length, time stamp (ms on any monotonic scale of the
// caller; differences are taken as signed 32-bit), type word.
int RVFWriterWriteSample(RVFWriter *pW, const unsigned char *pData, uint32_t nLen, uint32_t uTimeStamp,
                         uint16_t wType);
// Writes gathered audio and marks the writer paused: the next sample continues
// at the duration reached + 20 ms. 1, 0 for a null writer or a write failure.
int RVFWriterPause(RVFWriter *pW);
// Continues in a new file (the current one must be finished). 1, 0 no room and
// deleting not allowed, -1 failure.
int RVFWriterCreateNextFile(RVFWriter *pW);
// Finishes the open file (deleted instead when no SDP was ever set) and frees
// the writer. 1, 0 for a null writer.
int RVFWriterClose(RVFWriter *pW);
// For a recording that is not wanted after all: closes the writer and deletes
// its current file. 1, 0 for a null writer.
int RVFWriterAbandon(RVFWriter *pW);

unsigned RVFWriterGetCurDuration(RVFWriter *pW);    // seconds of the current file
uint64_t RVFWriterGetCurFileSize(RVFWriter *pW);    // bytes written to the open file
int RVFWriterGetEventType(RVFWriter *pW);
const char *RVFWriterGetFileName(RVFWriter *pW);    // current name with ".tm!"
// The current name without ".tm!" into pszBuf (nSize bytes, always terminated):
// the length copied; 0 when the name does not end so (empty buffer); -1 for null.
int RVFWriterGetFinalFileName(RVFWriter *pW, char *pszBuf, int nSize);

#ifdef __cplusplus
}
#endif

#endif
