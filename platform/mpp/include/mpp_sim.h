/*
 * mpp_sim.h - what only the PC simulator of the media platform has.
 *
 * Environment:
 *   MPP_SIM_DIR      directory for the files below; unset: no journal, no
 *                    faults, no control, audio output discarded.
 *   MPP_SIM_JOURNAL  "all" also journals the per-picture calls (stream get
 *                    and release, GetFd, query, detecting, audio send/get); by
 *                    default those are journalled only when they fail with
 *                    something other than "nothing ready".
 *   MPP_SIM_FRAMES   "1": every queued picture adds a line to frames.log
 *                    (channel, capture and encode-finished times, bytes, key).
 *
 * $MPP_SIM_DIR/journal.log (appended, one line per call):
 *   NAME arg=value ... -> 0xCODE            HI_MPI_* calls
 *   NAME arg=value ... -> 0xCODE (injected) a fault from the faults file
 *   md_... / osd_... / VIDEO_FontInit ... -> N
 *   event WHAT ...                          platform events (dropped
 *                                           pictures, motion reports, ...)
 * $MPP_SIM_DIR/faults (re-read when it changes), one rule a line:
 *   FUNCTION_NAME 0xERRCODE [count]
 *   the named call fails with that code without doing anything, count times
 *   (always without count); '#' starts a comment. Rewriting the file starts
 *   the counts again.
 * $MPP_SIM_DIR/control (re-read when it changes), one command a line, in
 * order:
 *   motion CHN x y w h on [level]   motion in that rectangle (encoded
 *                                   picture pixels) of encoder channel CHN
 *   motion CHN x y w h off          ends that rectangle's motion
 *   motion CHN off                  ends all motion of the channel
 *   The rectangle is also drawn into the channel's pictures as a flashing
 *   checkerboard while its motion lasts.
 * $MPP_SIM_DIR/ao<dev>-<chn>.wav: what an audio output channel played.
 * $MPP_SIM_DIR/frames.log (with MPP_SIM_FRAMES=1), one line a picture:
 *   chn=N pts=US encoded=US bytes=N key=0|1   (CLOCK_MONOTONIC microseconds)
 */
#ifndef MPP_SIM_H
#define MPP_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Image controls of the front end of video input device ViDev (what the
 * decoder/sensor drivers do on the device): nType 1 contrast, 2 brightness,
 * 3 hue, 4 saturation; nValue 0..255 (defaults 128, 128, 0, 128).
 * Result 0, or -1 for a bad device, type or value. */
int MppSimSetImageColor(int nViDev, int nType, int nValue);
/* Front-end colour mode of ViDev: 0 grey, otherwise colour. 0 or -1. */
int MppSimSetColorMode(int nViDev, int bColor);
/* Frequency in Hz of the tone of audio input channel nAiChn of nAiDev. */
int MppSimToneHz(int nAiDev, int nAiChn);

#ifdef __cplusplus
}
#endif

#endif /* MPP_SIM_H */
