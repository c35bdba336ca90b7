/* vistrel: the video player library of the Windows tool (our own, in place of
 * the closed one): plays a device's live stream over RTSP (interleaved TCP),
 * and carries the device's configuration transfer, camera commands and
 * talk-back.
 *
 * A player is made once with PlayerCreate and lives as long as the process
 * (there is no release call). Each player runs a network thread while a
 * stream is open and a notifier thread that calls the notification callback;
 * callbacks never run on the caller's thread and never on the network
 * thread. After PlayerSetNotify(h, NULL, NULL) returns, the callback is never
 * called again. Results: 1 success, 0 failure, unless said otherwise. */
#ifndef VISTREL_H
#define VISTREL_H

#include <stdint.h>

#ifdef _WIN32
#define PLAYER_CALL __stdcall
#ifdef VISTREL_BUILD
#define PLAYER_API __declspec(dllexport)
#else
#define PLAYER_API __declspec(dllimport)
#endif
#else
#define PLAYER_CALL
#define PLAYER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VistrelPlayer *HPLAYER;

/* Notification codes. */
#define PLAYER_NOTIFY_IDLE 0x10000
#define PLAYER_NOTIFY_STOPPED 0x10001      /* the stream ended; the text says why */
#define PLAYER_NOTIFY_CONNECTING 0x10002   /* PlayerOpen: connecting */
#define PLAYER_NOTIFY_PAUSED 0x10003
#define PLAYER_NOTIFY_BUFFERING 0x10004    /* PLAY sent */
#define PLAYER_NOTIFY_PLAYING 0x10005      /* first picture decoded */
#define PLAYER_NOTIFY_STREAM_READY 0x20001 /* session description read, format known */
#define PLAYER_NOTIFY_ANSWER 0x20010       /* the device answered a camera command: "METHOD name: status text" */
#define PLAYER_NOTIFY_SOUND_ERROR 0x20012  /* the sound output failed (the text says why); the video plays on */

/* Extension commands (PlayerExtProc). */
#define PLAYER_EXT_NAMED_CMD 1        /* name, argument: CAMCONTROL; returns once written */
#define PLAYER_EXT_GET_CAM_INFO 2     /* buffer holding the info type, size: GETCAMINFO */
#define PLAYER_EXT_GET_CONFIG 12      /* buffer, size: the whole configuration or 0 */
#define PLAYER_EXT_SET_CONFIG 13      /* NUL-terminated INI text, 0: 1 when the device took it */
/* 12 and 13 log in as the super user with a mutual Digest login (qop=auth):
 * the device's answer must prove that it knows the password, else the result
 * is 0 and LAST_ERROR says so. The UserAuth token is never sent. A host that
 * proved it is the device may then be sent the password itself when viewing
 * asks for a Basic login; anywhere else a Basic challenge ends the stream. */
#define PLAYER_EXT_LOGIN 101          /* user name, password */
#define PLAYER_EXT_GET_SDP 102        /* buffer, size: the session description */
#define PLAYER_EXT_OPTION 106         /* any, any: accepted, no effect */
#define PLAYER_EXT_SET_DIRECT_URL 107 /* URL, 0: where 12 and 13 go */
#define PLAYER_EXT_TALK 121           /* 1 on / 0 off, 0: 1 when talk-back runs: the sound input's
                                         voice goes to the device (Windows; a test tone elsewhere);
                                         0 when there is no input or the device refused (LAST_ERROR) */
#define PLAYER_EXT_SNAPSHOT 131       /* file path, 0: the last picture as a binary PPM */
#define PLAYER_EXT_LAST_ERROR 132     /* buffer, size: the text of the last failure */
#define PLAYER_EXT_SET_ALT_HANDLE 151

/* Media kinds. */
#define PLAYER_MEDIA_AUDIO 1
#define PLAYER_MEDIA_VIDEO 2

/* Stream format record: 32-bit integers; picture width at byte 24 and height
 * at byte 28. */
typedef struct PlayerStreamFormat {
    int32_t nSize;       /* sizeof(PlayerStreamFormat) */
    int32_t nMedia;      /* PLAYER_MEDIA_* */
    int32_t nCodec;      /* RTP payload type */
    int32_t nClockRate;
    int32_t nChannels;
    int32_t nReserved;
    int32_t nWidth;      /* byte 24 */
    int32_t nHeight;     /* byte 28 */
    char szCodec[32];    /* encoding name of the rtpmap line */
} PlayerStreamFormat;

/* Statistics record: 52 bytes; bit rate in bit/s at byte 24, frame rate x 100
 * at byte 32. */
typedef struct PlayerStatistics {
    uint32_t uPackets;      /* 0 */
    uint32_t uLost;         /* 4 */
    uint32_t uFrames;       /* 8: pictures decoded */
    uint32_t uBytesLow;     /* 12 */
    uint32_t uBytesHigh;    /* 16 */
    uint32_t uDropped;      /* 20: units a decoder refused */
    uint32_t uBitRate;      /* 24 */
    uint32_t uAudioFrames;  /* 28: sound units decoded */
    uint32_t uFrameRate100; /* 32 */
    uint32_t uWidth;        /* 36 */
    uint32_t uHeight;       /* 40 */
    uint32_t uSeconds;      /* 44: since PLAY */
    uint32_t uReserved;     /* 48 */
} PlayerStatistics;

typedef void(PLAYER_CALL *PlayerNotifyProc)(void *pUser, int nCode, const char *pszText);

/* A player drawing into the window hWnd (0: no window). */
PLAYER_API HPLAYER PLAYER_CALL PlayerCreate(int nFlags, uintptr_t hWnd, int nReserved1, int nReserved2);
PLAYER_API int PLAYER_CALL PlayerSetNotify(HPLAYER h, PlayerNotifyProc pfn, void *pUser);
/* Starts connecting to the URL (ltsp:// or rtsp://): 1 when the URL is usable
 * and the network thread runs; the rest is told by notifications. A stream
 * that played and then broke (the device rebooted, the network went away) is
 * connected again, every 1 s to 10 s (CONNECTING again, its text says why),
 * until PlayerStop; a playing stream that brings no data for 5 s counts as
 * broken;
 * one the device refuses (401, 403) or that never played ends with
 * STOPPED, whose text says why. */
PLAYER_API int PLAYER_CALL PlayerOpen(HPLAYER h, const char *pszUrl);
/* PLAY once the tracks are set up. */
PLAYER_API int PLAYER_CALL PlayerPlay(HPLAYER h);
/* Ends the stream (TEARDOWN); the network thread is joined. */
PLAYER_API int PLAYER_CALL PlayerStop(HPLAYER h);
PLAYER_API int PLAYER_CALL PlayerSetVideoPos(HPLAYER h, int nLeft, int nTop);
PLAYER_API int PLAYER_CALL PlayerZoomVideo(HPLAYER h, int nMode);
PLAYER_API int PLAYER_CALL PlayerResizeVideo(HPLAYER h, int nWidth, int nHeight);
/* Media kind PLAYER_MEDIA_AUDIO or _VIDEO dropped (1) or played (0). The
 * sound starts dropped. Played sound (G.711 or AMR-NB, 8 kHz mono) goes out
 * through waveOut on Windows, the device opened on its first unit and closed
 * when the sound is dropped again or the stream stops; a device that cannot
 * be opened costs the sound only (PLAYER_EXT_LAST_ERROR tells why). Elsewhere
 * the sound is decoded (PlayerStatistics.uAudioFrames) and not played. */
PLAYER_API int PLAYER_CALL PlayerDiscardMedia(HPLAYER h, int nMedia, int bDiscard);
/* Copies the format of the media kind's track into pFormat (nSize bytes). */
PLAYER_API int PLAYER_CALL PlayerGetStreamFormat(HPLAYER h, int nMedia, void *pFormat, int nSize);
/* Fills a 52-byte PlayerStatistics record. */
PLAYER_API int PLAYER_CALL PlayerGetStatistics(HPLAYER h, void *pStatistics);
PLAYER_API intptr_t PLAYER_CALL PlayerExtProc(HPLAYER h, int nCmd, intptr_t nArg1, intptr_t nArg2);

#ifdef __cplusplus
}
#endif

#endif
