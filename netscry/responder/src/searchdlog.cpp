// searchd's start.log lines (see searchdlog.h).
#include "searchdlog.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "srclimit.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

const int PER_SENDER_PER_MIN = 5;
const int ALL_PER_MIN = 60;
const uint32_t MINUTE_MS = 60000;

} // namespace

// Owns both limiters. uHeld counts the records dropped since the last summary, and uSummaryMs is
// the tick at which the current summary interval began.
struct SearchdLog {
    std::string strPath;
    SrcLimit *pSender = nullptr;
    SrcLimit *pAll = nullptr;
    uint32_t uHeld = 0;
    uint32_t uSummaryMs = 0;
};

SearchdLog *SearchdLogCreate(const char *pszPath)
{
    SearchdLog *pLog = new SearchdLog;
    pLog->strPath = pszPath;
    pLog->pSender = SrcLimitCreate(64, PER_SENDER_PER_MIN, MINUTE_MS);
    pLog->pAll = SrcLimitCreate(1, ALL_PER_MIN, MINUTE_MS);
    // Starts the first interval now, so the uNowMs passed in later must come from the same tick
    // counter.
    pLog->uSummaryMs = getTickCount();
    return pLog;
}

void SearchdLogRelease(SearchdLog *pLog)
{
    if (!pLog)
        return;
    SrcLimitRelease(pLog->pSender);
    SrcLimitRelease(pLog->pAll);
    delete pLog;
}

// Common end of all the logging calls; it applies no budget itself. The caller does va_start and
// va_end.
static void Write(SearchdLog *pLog, const char *pszFormat, va_list ap)
{
    char szText[512];
    vsnprintf(szText, sizeof(szText), pszFormat, ap);
    // One line: the texts come partly from the datagram.
    for (char *p = szText; *p; p++)
        if ((unsigned char)*p < 0x20 || (unsigned char)*p == 0x7F)
            *p = ' ';
    char szDate[32];
    time_t t = time(nullptr);
    struct tm tmNow;
    localtime_r(&t, &tmNow);
    strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M:%S", &tmNow);
    char szLine[600];
    int n = snprintf(szLine, sizeof(szLine), "%s searchd: %s\n", szDate, szText);
    if (n <= 0)
        return;
    // snprintf returns the length it wanted, not what it stored; without this cut, write could
    // read past szLine.
    if ((size_t)n >= sizeof(szLine))
        n = (int)sizeof(szLine) - 1;
    trace_print("searchd: %s\n", szText);
    struct stat st;
    // The size is checked before the append, so the file can pass SEARCHD_LOG_MAX by about a line.
    // After the rename, O_CREAT below starts a new file.
    if (DevStat(pLog->strPath.c_str(), &st) == 0 && st.st_size > SEARCHD_LOG_MAX)
        DevRename(pLog->strPath.c_str(), (pLog->strPath + ".1").c_str());
    int fd = DevOpen(pLog->strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return; // no log directory: the terminal has it
    if (write(fd, szLine, (size_t)n) != n)
        trace_print("searchd: %s: short write\n", pLog->strPath.c_str());
    close(fd);
}

static void WriteF(SearchdLog *pLog, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
static void WriteF(SearchdLog *pLog, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    Write(pLog, pszFormat, ap);
    va_end(ap);
}

int SearchdLogRecord(SearchdLog *pLog, uint32_t uFrom, uint32_t uNowMs, const char *pszFormat, ...)
{
    // Runs first so that a due summary is written ahead of this record.
    SearchdLogTick(pLog, uNowMs);
    // The sender's budget first: one noisy host does not spend the others'.
    if (!SrcLimitTake(pLog->pSender, uFrom, uNowMs) || !SrcLimitTake(pLog->pAll, 0, uNowMs)) {
        // A sender over its own limit never reaches the second SrcLimitTake, so it uses nothing of
        // the shared budget, which is kept under the fixed key 0.
        pLog->uHeld++;
        return 0;
    }
    va_list ap;
    va_start(ap, pszFormat);
    Write(pLog, pszFormat, ap);
    va_end(ap);
    return 1;
}

// Draws on neither budget and is never held, so callers must keep its use rare themselves.
void SearchdLogLine(SearchdLog *pLog, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    Write(pLog, pszFormat, ap);
    va_end(ap);
}

void SearchdLogTick(SearchdLog *pLog, uint32_t uNowMs)
{
    if ((uint32_t)(uNowMs - pLog->uSummaryMs) < MINUTE_MS)
        return;
    // The interval restarts even when nothing was held, so a later summary covers only records
    // dropped since this tick.
    pLog->uSummaryMs = uNowMs;
    if (pLog->uHeld == 0)
        return;
    // Goes through WriteF, not SearchdLogRecord, so the summary cannot itself be held back or call
    // this function again.
    WriteF(pLog, "%u more records not logged in the last minute (too many)", pLog->uHeld);
    pLog->uHeld = 0;
}
