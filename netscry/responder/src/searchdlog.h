// searchd's lines in the start script's log (/opt/app/log/start.log, dated
// as the script's own, moved to start.log.1 past 200 KiB): every settings
// record that names the device and every malformed datagram, with its
// sender. A LAN host that sends many gets a few lines a minute and the rest
// are counted in one line a minute, so no flood fills the log.
#ifndef SEARCHD_SEARCHDLOG_H
#define SEARCHD_SEARCHDLOG_H

#include <stdint.h>

#define SEARCHD_LOG_FILE "/opt/app/log/start.log"
#define SEARCHD_LOG_MAX 204800

typedef struct SearchdLog SearchdLog;

// pszPath: device path of the log.
SearchdLog *SearchdLogCreate(const char *pszPath);
void SearchdLogRelease(SearchdLog *pLog);
// "searchd: <text>" about a datagram from uFrom (network order) at uNowMs
// (getTickCount()): written (and printed) within the budgets, else counted.
// 1 written.
int SearchdLogRecord(SearchdLog *pLog, uint32_t uFrom, uint32_t uNowMs, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// A line of the device's own (no budget).
void SearchdLogLine(SearchdLog *pLog, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
// Once a minute: how many lines were not written.
void SearchdLogTick(SearchdLog *pLog, uint32_t uNowMs);

#endif
