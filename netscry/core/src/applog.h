// The tool's log: the lines of the log box (at most 5000, oldest dropped) and
// one file per day, Log/yyyymmdd.log under the tool's folder. A line is
// "[yyyy-mm-dd hh:nn:ss]->" and the text. Texts are UTF-8.
#ifndef NETSCRY_APPLOG_H
#define NETSCRY_APPLOG_H

#include <time.h>

#include <deque>
#include <string>
#include <vector>

#define APPLOG_MAX_LINES 5000

struct AppLog {
    std::string strFolder; // the Log folder (UTF-8 path)
    std::deque<std::string> lines;
};

// pszFolder: the Log folder beside the program.
void AppLogInit(AppLog *pLog, const char *pszFolder);
// Adds one line stamped with tNow's local time; returns the line. When the
// folder is missing and cannot be made, the box also gets "创建目录" + folder
// + "失败" and no file line is written. pBoxLines (when given) receives every
// line added to the box, in order: what a window shows.
std::string AddLog(AppLog *pLog, const std::string &strText, time_t tNow,
                   std::vector<std::string> *pBoxLines = nullptr);
// The file of tNow's day: <folder>/yyyymmdd.log.
std::string AppLogFileName(const AppLog *pLog, time_t tNow);
// The folder of the running program (UTF-8), "" when unknown.
std::string AppProgramFolder(const char *pszArgv0);

#endif
