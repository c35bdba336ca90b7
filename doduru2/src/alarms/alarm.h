// Alarms and their actions. Motion areas (the detection library's thread,
// through the report sink start-up sets in mdosd.h) and alarm inputs (the
// watch thread here, a GPIO signal thread) raise alarms; each becomes an
// AlarmItem run by the alarm executor on the event task thread: the ALARM
// text on the data track, a snapshot, a recording, an e-mail, FTP uploads and
// alarm outputs. The alarms of the last seconds stay in a short list for
// "getalarmlist". Alarms sit above the GPIO lines (gpio.h), motion detection
// (mdosd.h), the recorders and the data track, and below the configuration
// merge and camera control.
//
// Settings: ALARM is read at start; the enable flag, the action masks and the
// intervals change at run time through AlarmSetLive (atomics). The SMTP and
// SEND2FTP accounts are read again by the merge, under a lock; the argument
// builders work on copies. The inputs and outputs are read at start only.
#ifndef PUSHER_ALARM_H
#define PUSHER_ALARM_H

#include <stdint.h>

#include "config/cfgmodel.h"
#include "containers/linkedlist.h"
#include "hi_md.h"
#include "ini/inifile.h"

#define ALARM_KIND_UNKNOWN 0
#define ALARM_KIND_MD 1
#define ALARM_KIND_GPIO 2
#define ALARM_KIND_FAULT 3

#define ALARM_ACTION_DATA_TRACK 0x1
#define ALARM_ACTION_SNAPSHOT 0x2
#define ALARM_ACTION_RECORD 0x4
#define ALARM_ACTION_MAIL 0x8
#define ALARM_ACTION_FTP_SNAPSHOT 0x10
#define ALARM_ACTION_FTP_RECORD 0x20
#define ALARM_ACTION_OUT0 0x10000
#define ALARM_ACTION_OUT1 0x20000

#define ALARM_MAX_IOS 4          // inputs, outputs
#define ALARM_WATCH_MS 50        // between two sweeps of the alarm inputs
#define ALARM_TEXT_MAX 512       // ALARM text with its zero byte
#define ALARM_LIST_TEXT_MAX 1024 // getalarmlist text with its zero byte
#define ALARM_DESC_SIZE 128
#define ALARM_ACCOUNT_SIZE 64
#define ALARM_RECENT_S 5         // items older than this leave the list at the next alarm
#define ALARM_FILE_WAIT_TRIES 10 // an upload waits up to 10 x 100 ms for its file
#define ALARM_MAIL_SUBJECT "This is a alarm message from ipcam"
#define ALARM_MAIL_PROGRAM "/opt/app/bin/sendmail"
#define ALARM_FTP_PROGRAM "/usr/bin/ftpput"

// An alarm input or output line: "GPIn%d" / "GPOut%d" = group,bit,level.
typedef struct AlarmIoItem {
    int32_t nGroup;
    int32_t nBit;
    int32_t nLevel;   // alarm level (input) or active level (output)
    int32_t nOther;   // input: last level read; output: idle level
    int32_t nActions; // input: GPIn%d_Actions
    int32_t nNumber;  // the configured number i of GPIn<i> / GPOut<i>
} AlarmIoItem;

// One alarm, its own node in the recent-alarm list.
typedef struct AlarmItem {
    ListNode node;
    int32_t nKind;     // ALARM_KIND_*
    int32_t nId;       // motion area id, or input number
    int32_t nKey;      // encoder channel of the raising program, -1 for inputs
    uint32_t nSeq;     // set by the executor, from 1
    uint32_t nTime;    // seconds since 1970 when raised
    char szDesc[ALARM_DESC_SIZE];
} AlarmItem;

// Reads ALARM, SMTP and SEND2FTP, starts the alarm task scheduler. 1, or 0
// when the scheduler cannot be created (alarms are then never raised).
int InitAlarm(const ProfileHandle *pHandle);
// Stops the scheduler (queued actions are dropped without running) and frees
// the recent alarms. Raisers calling in later are ignored.
void UninitAlarm(void);
// The accounts read again from the configuration file (device path). 1, or
// 0 when it cannot be opened (the account stays).
int ReloadSmtpConfigs(const char *pszCfgPath);
int ReloadSend2FtpConfigs(const char *pszCfgPath);
// One running ALARM setting changed by a merge: AlarmEnable, MDActions,
// FaultActions, MDAlarmInterval, RecordInSeconds, GPOutInterval, or
// GPIn%d_Actions with nIndex the input number. Other keys are ignored.
void AlarmSetLive(const char *pszKey, int nIndex, int nValue);

// 1 while alarms are enabled.
int AlarmIsEnabled(void);
// The action mask of an alarm of nKind with nId (input number for inputs).
int GetAlarmActions(int nKind, int nId);
// Copies of the configured inputs / outputs into pOut (at most nMax). The count.
int AlarmGetInputs(AlarmIoItem *pOut, int nMax);
int AlarmGetOutputs(AlarmIoItem *pOut, int nMax);

// Starts the alarm inputs' watch thread (GPIO_THREAD_WATCH; GpioClose stops
// it): directions and idle output levels first, then an alarm for each input
// that changes into its alarm level while alarms are enabled. 1 started (or
// running), 0 not: no inputs and no outputs, or the thread could not be
// created.
int StartGpioWatchThread(void);
// Alarm output nIndex to its active level / to nLevel (1, or 0 for an index
// that is not configured).
void SetAlarmOut(int nIndex);
int SetAlarmOutLevel(int nIndex, int nLevel);
// "setiostate": drives a configured alarm output or the relay line 5,7
// (direction set to output first) to level 0 or 1. 1 set, 0 refused or failed.
int SetGpioLevel(int nGroup, int nBit, int nLevel);

// Motion report sink (MdSetReportSink, mdosd.h): runs on the detection
// library's thread. Keeps the area's last_alarm for the MDAlarmInterval check.
void PostMdAlarm(int nEncChn, MD_AREA_S *pArea);
// An alarm input changed into its alarm level (GPIO watch thread).
void PostGpioAlarm(int nInput, int nGroup, int nBit, int nLevel);
// The recent alarms as text into pszOut (nSize bytes, zero-terminated; empty
// when there are none). 1, or 0 for no buffer.
int GetAlarmList(char *pszOut, int nSize);

// Starts the mail program with the ALARM text and the attachment (or none),
// and the upload of a local file (device path) to the FTP account. Neither
// waits for the program. 1 started, 0 not.
int SendAlarmMail(const char *pszText, const char *pszAttach);
int FtpPutFile(const char *pszLocalPath);

// ---------------------------------------------------------------- pure parts

// The ALARM text of the item with the recording and snapshot paths (null or
// empty: no line) into pszOut (nSize bytes; at most ALARM_TEXT_MAX - 1
// characters are kept). The length kept.
int FormatAlarmMsg(const AlarmItem *pItem, const char *pszRecFile, const char *pszSnapFile,
                   char *pszOut, int nSize);
// Copy of pszText with "Area={l,t,w,h}" converted from a W x H picture to a
// W2 x H2 one (clipped at the right and bottom edges). 1, or 0 when the text
// has no such area or the result does not fit (pszOut then holds the text).
int RescaleAlarmArea(const char *pszText, unsigned int nW, unsigned int nH, unsigned int nW2,
                     unsigned int nH2, char *pszOut, int nSize);
// RemotePath joined with the last element of the local path. 1, or 0 when it
// does not fit.
int FtpRemoteName(const char *pszRemotePath, const char *pszLocalPath, char *pszOut, int nSize);
// Parses "group,bit,level" of an input or output item (missing numbers 0). 1
// when at least one number was read and all are within range (group 0..255,
// bit 0..31, level 0..1 for an input), else 0.
int ParseAlarmIoItem(const char *pszText, int bOutput, AlarmIoItem *pItem);
// A NickName fit for a file name: '/', '\' and control characters removed,
// leading dots dropped; empty: pszFallback. Into pszOut (nSize bytes).
void AlarmSafeName(const char *pszNick, const char *pszFallback, char *pszOut, int nSize);
// 1 when a motion alarm of an area last raised at uLast may be raised at
// uNow with the interval nInterval (seconds, unsigned difference).
int MdAlarmDue(unsigned int uLast, unsigned int uNow, int nInterval);

// One read nLevel of an input (nOther holds the last level read): 1 when it
// changed into the alarm level. Stores nLevel as the last level.
int GpioInputEdge(AlarmIoItem *pInput, int nLevel);

#endif
