// The file-program side of playback: the packer that turns a recording's
// samples into RTP, the refill of a viewer's out queue with its play timer,
// seeking and resuming, and the RTP-Info of a file PLAY. Scheduler thread
// only.
#ifndef RIVO_FILEPLAY_H
#define RIVO_FILEPLAY_H

#include "media/program.h"
#include "sys/task.h"

#include <stddef.h>
#include <stdint.h>

// Over UDP the end-of-file BYE goes this long after the last media was due:
// players read a pending report before pending media (ffmpeg) and drop what
// they have not read once every stream said goodbye.
#define FILE_UDP_BYE_AFTER_MS 500
// Sample records read per refill of a file program.
#define FILE_SAMPLES_PER_REFILL 4

// Sets up the viewer's packer for its set-up tracks (SSRCs, sequence numbers).
void SetUpPacker(ProgramViewer *pViewer);
// Refills an empty out queue of a file-program viewer from the reader.
void FillBufferFromFile(ProgramViewer *pViewer);
// RTP-Info of a file program's PLAY: per track the next packet's sequence
// number and the RTP time of uPos, the npt start of the answer.
void BuildFileRtpInfo(ProgramViewer *pViewer, const char *pszUrl, uint32_t uPos, char *pszOut, size_t nSize);
// A viewer of the data track gets two packets without payload where playing
// starts (as a live viewer does), after every seek too: players that wait for
// every track (GStreamer's playbin) play then, whether the recording holds
// texts or not, and sync the data track with the others.
void QueueFileDataStart(ProgramViewer *pViewer, uint32_t uMs);
// Playing goes on from uPos now: pacing and sender reports start there (each
// track reports again after its next packet).
void FileRestartAt(ProgramViewer *pViewer, uint32_t uPos);
// Forgets what a resume would pass over.
void FileClearResume(ProgramViewer *pViewer);
// PLAY without Range after PAUSE: PAUSE dropped what was queued, so the reader
// goes back to the key frame before the last video sent and passes over
// every record that went out. 1 with *puPos; 0 when nothing was sent.
int FileResume(ProgramViewer *pViewer, uint32_t *puPos);
// The play timer of a file-program viewer (every 200 ms).
int OnSessionSendTimer(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue);

#endif
