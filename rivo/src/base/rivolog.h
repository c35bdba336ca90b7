// Console log, dated event log (rivo.log), the process-wide signal handler
// and thin mutex forwarders of the streaming server.
//
// The flags and paths are set once by main before any other thread starts.
#ifndef RIVO_RIVOLOG_H
#define RIVO_RIVOLOG_H

#include <pthread.h>

// Size past which rivo.log is cut back, and the part dropped from its head.
#define RIVO_LOG_MAX_SIZE 204800
#define RIVO_LOG_CUT_SIZE 51200
// Longest message text of one event-log entry.
#define RIVO_LOG_MAX_MSG 279

// Daemon flag: while set, LogPrintf (and OnSignal) print nothing.
void LogSetDaemon(int nDaemon);
int LogIsDaemon(void);
// Event-log flag (SERVER LogFile): while 0, WriteEventLog writes nothing.
void LogSetEventLog(int nOn);
int LogIsEventLog(void);
// Sets both paths below <parent>/log of the executable (device paths):
// rivo.log and rivostate.cur. 1 done, 0 when the parent directory is unknown.
int LogInitPaths(void);
// Replaces the event-log path (a device path); 1, or 0 when it does not fit.
int LogSetFile(const char *pszPath);
// The event-log and status-file paths ("" before LogInitPaths).
const char *LogFilePath(void);
const char *LogStatusPath(void);
// Forgets the last day written, as a restart does: the next entry repeats
// the day line.
void LogResetDay(void);

// printf-style console line unless the daemon flag is set.
void LogPrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// One dated entry "hh:mm:ss: <message>\r\n" in rivo.log, preceded by the day
// line "\r\nYYYY-MM-DD\r\n" when the day changed since the last entry. The file
// is cut back by about RIVO_LOG_CUT_SIZE bytes, to a line boundary, once it is
// larger than RIVO_LOG_MAX_SIZE. Serialised between threads; control
// characters of the message are written as '?'. Failures leave the file as it
// is and the server carries on.
void WriteEventLog(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Handler of SIGINT, SIGCHLD and SIGPIPE (logged, the process goes on) and of
// SIGSEGV (logged with the thread id, the process ends with status -1). Only
// write(2) and _exit are used.
void OnSignal(int nSignal);
// Installs OnSignal for those four signals with sigaction; 1, or 0 on failure.
int InstallSignalHandlers(void);

// Forwarders of the pthread calls; results as those.
int MutexInit(pthread_mutex_t *pMutex);
int MutexLock(pthread_mutex_t *pMutex);
int MutexUnlock(pthread_mutex_t *pMutex);
int MutexDestroy(pthread_mutex_t *pMutex);

#endif
