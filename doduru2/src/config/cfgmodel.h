// pusher's media model: the video inputs, video encoders, audio inputs, audio
// encoders and programs of the configuration file, read once at start by
// GetConfigs, plus the rules that name a program on the streaming server and
// the frame-rate caps that large input pictures put on the encoders.
//
// Ownership: every table below is a process-wide global. The program records
// live for the life of the process (push threads keep pointers to them);
// g_pProgChns[n] points at record n for n below g_nNumProgChns and is null
// above. A record's links (pViChn, pVe, pAiChn, pAe) point into the four
// tables.
//
// Writers: GetConfigs fills the tables once, on the main thread, before any
// other thread uses the model. Later only the thread that runs a
// configuration change writes, under CfgMergeMutex and then the model lock
// (CfgModelMutex): the merge copies the encoder values (bit rate, rate, GOP,
// VBR, picture level, delay) and their change counts into g_VeCfgs and
// g_AeCfgs once the file is stored and applies the rate caps, all in one hold;
// a resize (PushSessionRestartResized) writes an encoder's resolution, width,
// height and rate and its caps in one hold, and sets its programs' restart
// flag after it. A program's schedules-changed flag is the merge's and the
// recorder's alone. The tables' shape (counts, links, g_pProgChns) never
// changes after GetConfigs.
//
// Readers: every other thread takes an encoder record whole with
// CfgModelCopyVe and works on its copy (encoder set-up and retuning, SDP, push
// buffers, MD and OSD sizes, the motion text's rescale); the media path copies
// when it sets up, retunes or starts waiting for a key frame, never per frame.
// The configuration-change thread, the only writer, reads without the lock.
// A reader sees the values of one change or of the next, never a mix; a
// resize it missed reaches it through the restart flag.
//
// Lock order: CfgMergeMutex, then the model lock. The model lock is the
// innermost of pusher: while it is held nothing else is locked or waited for
// (no platform call, no log line, no file, no client borrow or its wait on
// cvClient), so it cannot take part in a deadlock.
//
// Configuration errors (a device or channel out of range, too many cover
// regions, a link to a section that was not read, a push URL that does not
// fit) refuse the input or the program with a log line: a refused input has
// bValid 0 and its device and channel set to -1; a refused program keeps its
// slot with bProgEnable 0, so the numbering of the others does not change.
#ifndef PUSHER_CFGMODEL_H
#define PUSHER_CFGMODEL_H

#include "config/cfgschema.h"
#include "ini/inifile.h"

#include <stdint.h>

#include <mutex>

// Field sizes in bytes (each holds size - 1 characters); they match the
// widths of the schema rows they are read from.
#define CFG_NAME_SIZE 32    // Name, Resolution
#define CFG_FORMAT_SIZE 15  // VideoEncFormat, AudioEncFormat
#define CFG_ACCOUNT_SIZE 64 // AnnounceUser, AnnouncePwd, NickName, GroupName
#define CFG_URL_SIZE 128    // TargetURL, SnapPath, SupportRes
#define CFG_HOST_SIZE 64    // host part of a push URL

// Ranges the platform really has (checked before anything reaches it).
#define CFG_VI_DEVS 4 // ViDev 0..3
#define CFG_VI_CHNS 2 // ViChn 0..1
#define CFG_AI_DEVS 2 // AiDev 0..1
#define CFG_AI_CHNS 4 // AiChn 0..3
#define CFG_AO_DEVS 2 // AoDev 0..1
#define CFG_AO_CHNS 4 // AoChn 0..3
#define CFG_MAX_PICTURE_SIDE 4096 // largest CUSTOM width or height

// Payload types of a program's tracks.
#define CFG_PT_NONE 0 // unsupported VideoEncFormat: no video payload type
#define CFG_PT_H264 96
#define CFG_PT_JPEG 26
#define CFG_PT_DATA 98

// Audio codec of a program (chooses the audio packer).
#define CFG_ACODEC_NONE 0
#define CFG_ACODEC_AMR 1
#define CFG_ACODEC_G711 2

// Sensor types (front-end families) of VI_CHN_CFG SensorType.
#define CFG_SENSOR_TYPES 4

typedef struct CoverRgnCfg {
    int nX, nY, nWidth, nHeight;
    unsigned int nColor;
    int anParam[2];       // the last two numbers of the text, passed on as they are
    unsigned int hRegion; // the platform's region handle, 0 while none exists
} CoverRgnCfg;

// One VI_CHN_CFG section.
typedef struct ViChnRecord {
    char szName[CFG_NAME_SIZE];
    int nSensorType;
    int nInputNorm;  // 0: 25-frame norm; otherwise 30-frame norm
    int nInputMode;  // derived from the sensor type (2 for type 2, else 0)
    int nWorkMode;   // derived: 0
    int nViDev;      // 0..3, -1 when refused
    int nViChn;      // 0..1, -1 when refused
    int nWidth;      // capture size (defaults by sensor type when both are 0)
    int nHeight;
    int bDownScale;
    int nCapSel;
    int nYuvFormat;
    int bBounds;     // Bounds was given: the four values below hold it
    int nBoundsX, nBoundsY, nBoundsWidth, nBoundsHeight;
    int16_t nBrightness, nContrast, nHue, nSaturation;
    int nVfr;
    int nNumCoverRgns; // regions in aCoverRgns, at most CFG_MAX_COVER_RGNS
    CoverRgnCfg aCoverRgns[CFG_MAX_COVER_RGNS];
    int bValid;        // 1 read and usable, 0 refused or not read
} ViChnRecord;

// One VE_CFG section.
typedef struct VeRecord {
    char szVideoEncFormat[CFG_FORMAT_SIZE];
    char szResolution[CFG_NAME_SIZE];
    int nWidth;  // CUSTOM: as read; otherwise set when a program using it is read
    int nHeight;
    int nBitrate; // kbit/s
    int nFps;
    int nGop;     // at most 5 x FPS
    int bVbr;
    int nPicLevel; // 0 unless bVbr
    int nMaxDelay;
    int nChangeCount; // settings the last merge changed
} VeRecord;

// One AI_CHN_CFG section.
typedef struct AiChnRecord {
    char szName[CFG_NAME_SIZE];
    int nAiDev; // 0..1, -1 when refused
    int nAiChn; // 0..3, -1 when refused
    int bValid;
} AiChnRecord;

// One AE_CFG section.
typedef struct AeRecord {
    char szAudioEncFormat[CFG_FORMAT_SIZE];
    int nBitrate;
    int nSampleRate;
    int nChangeCount;
} AeRecord;

// PROG_CHN RecSchedule<i>: "%d,%d,%d,%d".
typedef struct RecScheduleCfg {
    int nWeekdays; // bit 0 Sunday .. bit 6 Saturday
    int nStart;    // second of the day
    int nEnd;
    int bEnabled;
} RecScheduleCfg;

// One PROG_CHN section: the configuration fields of a program.
typedef struct ProgRecord {
    int nIndex;          // section number
    int nChnStreamIndex; // second number of the default stream name
    int bProgEnable;     // pushed; cleared when the configuration proves invalid
    char szTargetURL[CFG_URL_SIZE]; // completed push URL; empty when none
    char szAnnounceUser[CFG_ACCOUNT_SIZE];
    char szAnnouncePwd[CFG_ACCOUNT_SIZE];
    char szNickName[CFG_ACCOUNT_SIZE];
    char szGroupName[CFG_ACCOUNT_SIZE];
    int nViChnCfg; // -1 none
    ViChnRecord *pViChn;
    int nVeCfg; // -1 none
    VeRecord *pVe;
    int nVideoPayloadType; // CFG_PT_H264, CFG_PT_JPEG or CFG_PT_NONE
    int bAiEnable;         // 0 unless an audio input and an audio encoder are linked
    int nAiChnCfg;         // -1 none
    AiChnRecord *pAiChn;
    int nAeCfg; // -1 none
    AeRecord *pAe;
    int nAudioCodec; // CFG_ACODEC_*
    int bAoEnable;   // talk-back; 0 when its device or channel is out of range
    int nAoDev;
    int nAoChn;
    int nDataPayloadType; // CFG_PT_DATA
    int bEnableDataTrack;
    int bEnableJpegSnap;
    char szSnapPath[CFG_URL_SIZE];
    int nNumRecSchedules; // 0..CFG_MAX_REC_SCHEDULES
    RecScheduleCfg aRecSchedules[CFG_MAX_REC_SCHEDULES];
    int bSchedulesChanged; // set by the merge, cleared by the recorder
    int bLocalServer;      // the push URL is the default or holds "127.0.0.1"
} ProgRecord;

// ---------------------------------------------------------------- the model

extern int g_nNumViChnCfgs; // MAIN counts as used: 0..4
extern int g_nNumVeCfgs;
extern int g_nNumAiChnCfgs;
extern int g_nNumAeCfgs;
extern int g_nNumProgChns;
extern int g_nNumEnabledProgChns; // programs read with ProgEnable nonzero (also refused ones)

extern ViChnRecord g_ViChnCfgs[CFG_MAX_VI_CHN_CFGS];
extern VeRecord g_VeCfgs[CFG_MAX_VE_CFGS];
extern AiChnRecord g_AiChnCfgs[CFG_MAX_AI_CHN_CFGS];
extern AeRecord g_AeCfgs[CFG_MAX_AE_CFGS];
extern ProgRecord *g_pProgChns[CFG_MAX_PROG_CHNS]; // the program table

extern int g_nMaxThreshold; // TRANSFER, milliseconds
extern int g_nMinThreshold;

// The model lock (see Lock order above). Writers hold it across a change of
// encoder records and CfgModelCapFps.
std::mutex &CfgModelMutex(void);

// 1 and a copy of the program's encoder record taken under the model lock; 0
// (the copy cleared) for a null program or one without an encoder.
int CfgModelCopyVe(const ProgRecord *pProg, VeRecord *pOut);

// Clears the counts and the tables (the program table to nulls).
void CfgModelReset(void);

// Builds the model from an open profile of the configuration file. The number
// of program records built (NumProgChns cut to 0..4), or -1 for a null handle.
// Prints its progress and every configuration error.
int GetConfigs(const ProfileHandle *pHandle);

// Resolution table: 1 and the size for a name (compared without regard to
// case) listed for the sensor type and norm; 0 otherwise ("CUSTOM", unknown
// names and sensor types outside 0..3 are never found). Outputs untouched on 0.
int LookupResolution(int nSensorType, int nNorm, const char *pszName, int *pnWidth,
                     int *pnHeight);

// How default push URLs are made (SERVER EnableRtsp, ListenPort, MAIN HttpPort).
typedef struct PushUrlRules {
    int bEnableRtsp;
    int nListenPort;
    int nHttpPort;
} PushUrlRules;

// Completes program nProgIndex's TargetURL. pszRaw is the text of the key, or
// NULL when it is missing. A missing key or a text that is not "rtsp://..." or
// "http://..." gives the default URL on 127.0.0.1. 1 with the URL in pszOut
// (nSize bytes) and *pbLocal set; 0 when refused (log line): an empty or too
// long host, an empty stream name, a port outside 1..65535, or a result that
// does not fit in nSize (never cut).
int CompleteTargetUrl(const char *pszRaw, const PushUrlRules *pRules, int nViChn,
                      int nStreamIndex, int nProgIndex, char *pszOut, int nSize, int *pbLocal);

// 1 when pszName is one of the comma-separated names of pszList, compared
// without regard to case and surrounding blanks.
int CfgNameInList(const char *pszList, const char *pszName);

// Large inputs cannot be encoded at full rate on every program: caps the FPS
// of every enabled program's encoder (in memory only) for a largest input
// picture of nPixels; nothing below 921,600 pixels (1280 x 720).
void CfgModelCapFpsFor(long long nPixels);
// The largest width and the largest height of the valid video inputs (0 and
// 0 without one).
void CfgModelLargestInput(long long *pnWidth, long long *pnHeight);
// The FPS caps for the largest valid video input, as at start-up (again after a
// merge changed encoder values or a resize). Once other threads run, the
// caller holds the model lock.
void CfgModelCapFps(void);

#endif
