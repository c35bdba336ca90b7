// Motion detection and on-screen display of the programs, over the media
// platform's detection (md_*) and overlay (osd_*) libraries. Per program slot
// the detector holds one channel record (the program's video encoder, its
// picture size and the watched areas of PROG_CHN<n> MDArea<i>); the overlay
// holds the shown items of PROG_CHN<n> OSDItem<i> for the program's encoder
// and its snapshot channel.
//
// Threads: the push threads feed the detector once per video frame through
// the push-session hooks that InitMd lends; the main thread (configuration
// merges) and the console thread change the areas. Each slot has a lock: a
// change holds it, and a push thread that finds it held skips that frame
// instead of waiting, so a push thread never blocks here. Motion reports come
// on the detection library's thread and go to the report sink that start-up
// sets (the alarms' PostMdAlarm, alarm.h): the alarms sit above this module
// and read its context (MdGetContext).
#ifndef PUSHER_MDOSD_H
#define PUSHER_MDOSD_H

#include "hi_md.h"
#include "hi_osd.h"
#include "ini/inifile.h"

#define MD_DEF_TESTFRAME 5
#define MD_DEF_SENSITIVITY 35
#define MD_AREA_TEXT_SIZE 64
#define OSD_ITEM_TEXT_SIZE 256 // OSDItem<i> is read with at most 255 characters

// Where motion reports go: pfnSink(encoder channel, area) on the detection
// library's thread, after the report's log line; NULL: reports are only
// logged. Set at start-up, before InitMd.
typedef void (*MdReportProc)(int nEncChn, MD_AREA_S *pArea);
void MdSetReportSink(MdReportProc pfnSink);

// Motion-detection areas of every program from the open configuration, the
// detector started (md_init, reports to the sink) and the push-session hooks set.
// Call after the programs' encoders exist and before the push threads start.
// 0, or -1 without programs or when the detector cannot start.
int InitMd(const ProfileHandle *pHandle);
// Reads every program's areas again from the configuration file (device
// path): the detector is ended and started again, each channel with areas
// enabled. 0, or -1 when the file cannot be read or the detector not started.
int UpdateMd(const char *pszCfgPath);
// The same for program slot nProg alone. 0, or -1 for a slot without video
// encoder or a file that cannot be read.
int MDChnUpdate(const char *pszCfgPath, int nProg);
// Overlay items of every program from the open configuration, then osd_init.
// 0, or -1 without programs, without the font or when osd_init fails.
int InitOsd(const ProfileHandle *pHandle);
// Replaces the items of program slot nProg by those of the configuration file.
// 0, or -1 for a slot without video encoder or a file that cannot be read.
int OSDChnUpdate(const char *pszCfgPath, int nProg);
// Ends motion detection (md_uninit, channel records freed) and the overlay. 0.
int UninitMdOsd(void);

// ALARM AlarmEnable as it runs: the detector is fed only while it is set.
// InitMd and the updates read it from the configuration; the configuration
// merge sets it at once.
void MdSetAlarmEnable(int bEnable);
int MdAlarmEnabled(void);

// The process's motion-detection context: its running flag and one channel
// record per program slot (chn_num 0 until InitMd fills them). Never NULL;
// the records stay valid until UninitMdOsd. Read or change the areas only
// between MdLockAreas and MdUnlockAreas (which hold every slot's lock).
MD_CTX_S *MdGetContext(void);
void MdLockAreas(void);
void MdUnlockAreas(void);

// ---------------------------------------------------------------- pure parts

// MDArea<i> text "x,y,width,height" (decimal numbers, spaces allowed around
// them). 1 with the rectangle, 0 when it is not four numbers that fit an int.
int MdParseArea(const char *pszText, MD_RECT_S *pRect);

#define MD_CLIP_X 1     // x was moved so that the area ends at the picture's edge
#define MD_CLIP_Y 2
#define MD_CLIP_EMPTY 4 // no width or no height: the area is not added
// Fits the area into a picture of nWidth x nHeight: a width or height larger
// than the picture is cut to it, an area reaching past the right (bottom)
// edge is moved left (up) to end there, and a negative x or y becomes 0.
// The MD_CLIP_* flags of what was done.
int MdClipArea(MD_RECT_S *pRect, int nWidth, int nHeight);
// Threshold of the area records: 100 - MDSensitivity, the sensitivity cut
// to 0..100.
int MdThreshold(int nSensitivity);

#define OSD_ITEM_OK 0
#define OSD_ITEM_FEW 1        // fewer than five numbers
#define OSD_ITEM_TYPE 2       // type outside 0..2
#define OSD_ITEM_POS 3        // position id outside 0..5
#define OSD_ITEM_NOCONTENT 4  // a text or bitmap item without content
// OSDItem<i> text "type,show,position,alpha,font[,content]": the content is
// everything after the fifth comma, cut to 63 characters. Fills the item's
// type, show, pos_id, alpha, font_type and content (the rest zeroed).
// OSD_ITEM_OK or the first fault found.
int OsdParseItem(const char *pszText, OSD_ITEM_S *pItem);
// "time", "text" or "bmp" for an item type ("?" otherwise).
const char *OsdTypeName(int nType);

#endif
