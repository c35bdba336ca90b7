// Local recording and storage mounting: pusher records its programs into RVF
// files under STORAGE RecordPath (a folder, an SD card or a USB disk that is
// mounted on the folder holding RecordPath), started by a program's time
// schedules, by alarms or by hand (beginrecord / endrecord). An alarm of a
// program pushed to the streaming server on this device is recorded by that
// server instead (RECORDEX), which has the seconds before it in its cache.
//
// Threads: StartRecord and StartAlarmRecord run on the alarm, push and
// command threads; samples are written on the push threads. RecordMutex
// guards every program's writer array and is never held across file work;
// each program has a write lock of its own, held while a sample goes to its
// writers and while one of them is closed, so a slow card stalls only that
// program's push thread.
#ifndef PUSHER_RECORD_H
#define PUSHER_RECORD_H

#include <stdint.h>
#include <time.h>

#include "config/cfgmodel.h"
#include "ini/inifile.h"

#define RECORD_TYPE_SCHEDULE 1 // event types of the recordings (RVFEventType)
#define RECORD_TYPE_ALARM 2
#define RECORD_TYPE_MANUAL 3   // recordings asked for by a viewer
#define RECORD_MAX_WRITERS 4   // active recordings of one program
#define RECORD_FILENAME_SIZE 256
#define RECORD_RESERVE_START_MIB 50 // free before a recording starts
#define RECORD_RESERVE_MIB 30       // kept free while it runs
#define RECORD_RETRY_FIRST_S 2  // a failed schedule start is tried again after this,
#define RECORD_RETRY_MAX_S 60   // doubled per failure up to this, while the schedule holds
#define RECORD_STORAGE_KEEP_S 10     // a storage check holds this long
#define RECORD_MOUNT_WAIT_MS 20000
#define RECORD_SNAP_KEEP 4        // older snapshots kept in a folder
#define RECORD_SNAP_KEEP_FOLDER 2 // the same on a plain folder or unusable storage
#define RECORD_SNAP_MAX_SUFFIX 99 // "-1" .. "-99" for names taken in one second

// Reads the recording settings (logs "RecordEnable=%d"), finishes the files
// an earlier run left under RecordPath, notes the start time and lends the
// push sessions the recording hooks. 1.
int InitRecord(const ProfileHandle *pHandle);
// Closes (finishes) every recording and clears the failure count. Call after
// the push threads stopped.
void UninitRecord(void);
// Run-time settings of the configuration merge: 1 PreRecordLen,
// 2 MinutePerFile, 3 AutoDelOldFile; others are ignored.
void SetRecordSetting(int nWhich, int nValue);
int GetStorageType(void);
// 1 when the storage takes files: type 0 always; types 1 (SD card) and 2
// (USB disk) when the first device node present was mounted on the folder
// holding RecordPath, that folder is listed in /proc/mounts and a probe file
// can be made and removed there (remounted read-write once when it is read
// only). A RecordPath directly below "/" is refused. The result holds for
// RECORD_STORAGE_KEEP_S seconds.
int CheckStorage(void);

// Starts a recording of the program of type nType (RECORD_TYPE_*), ending
// after nLimitS seconds (0: no limit). 1 started, 0 not (disabled, four
// running, no storage, no room, no session description, a file that cannot
// be made).
int StartRecord(ProgRecord *pProg, int nType, int nLimitS);
// Ends the program's first recording of type nType. 1, or 0 when none ran.
int StopRecord(ProgRecord *pProg, int nType);
// One sample to every recording of the program (nType: the sample type word,
// low 16 bits); a recording whose write gives less than 1 is closed.
void WriteRecordSample(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs, int nType);
// Alarm recording of nSeconds, locally or, for a program pushed to this
// device's server, by RECORDEX with a dated alarm file name. 1 started, with
// the file's name in pszFileName (RECORD_FILENAME_SIZE bytes); 1 with an
// empty name when recording is disabled; 0 (empty name) when nothing was
// started, also within nSeconds + 10 s of the program's last RECORDEX.
int StartAlarmRecord(ProgRecord *pProg, char *pszFileName, int nSeconds);
// Reads the program's RecScheduleCount and RecSchedule<i> again.
void UpdateProgRecordSchdules(ProgRecord *pProg, const char *pszCfgPath);
// Starts or ends the program's schedule recording by its schedules. A start
// that fails (a full disk, no storage) is tried again with a back-off
// (RecordScheduleRetryS) for as long as an entry holds; the first failure of
// a run is logged as the stop, the start after it as the resume. Reading the
// schedules again (a merge) tries at once.
void CheckRecordSchedule(ProgRecord *pProg);
// Seconds before the next try after nFails failed starts in a row (>= 1):
// RECORD_RETRY_FIRST_S, doubled per failure, at most RECORD_RETRY_MAX_S.
int RecordScheduleRetryS(int nFails);
// Failed schedule starts of the program in a row: 0 after a start and once no
// entry holds.
int RecordScheduleFails(const ProgRecord *pProg);
// When a schedule entry starts and ends on the day of tLocal (local seconds
// since 1970): 0 when the entry's weekdays leave that day out; the start is
// also 0 before 1970-01-02 and once the day's end second has passed.
time_t ScheduleStartTime(const RecScheduleCfg *pEntry, time_t tLocal);
time_t ScheduleEndTime(const RecScheduleCfg *pEntry, time_t tLocal);
// Local time as seconds since 1970 (time + the zone's offset), 0 when not
// positive.
time_t GetLocalSeconds(void);
// 1 while the program has a recording.
int IsProgRecording(const ProgRecord *pProg);
// Writes one JPEG picture of the program's snapshot channel to pszPath (a
// device path; an existing file is replaced), or, when pszPath is NULL, to a
// new file named by SnapProgPath. Before that the oldest ".jpg" files of the
// file's folder are deleted down to RECORD_SNAP_KEEP (RECORD_SNAP_KEEP_FOLDER
// with storage type 0 or unusable storage) and the folders along the path are
// made. A failed picture leaves no file. 1 written, 0 not.
int SnapProgPicture(ProgRecord *pProg, const char *pszPath);
// As SnapProgPicture; with bUnique the file is created new (O_EXCL): when the
// name is taken, "-1", "-2", ... go before ".jpg". The device path written is
// copied to pszTaken (nTakenSize bytes) when given.
int SnapProgPictureEx(ProgRecord *pProg, const char *pszPath, int bUnique, char *pszTaken, int nTakenSize);
// The program's snapshot name for now: "%s/%s-%04d%02d%02d-%02d%02d%02d.jpg"
// with its snapshot folder (STORAGE SnapPath, "/snapshot" when empty), its
// NickName made safe by SnapSafeName and the local date and time. 1, or 0
// when it does not fit.
int SnapProgPath(const ProgRecord *pProg, char *pszOut, int nSize);
// A NickName as one file-name element: '/', '\\' and control characters
// removed, leading dots dropped; pszFallback when nothing is left. 1, or 0
// when it does not fit.
int SnapSafeName(const char *pszNick, const char *pszFallback, char *pszOut, int nSize);

// For tests: replaces the clocks (seconds since boot, wall time); null
// restores the system's.
void RecordSetClocks(int (*pfnElapsed)(void), time_t (*pfnWallTime)(void));

#endif
