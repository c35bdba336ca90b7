// Tool log (see applog.h).
#include "applog.h"

#include <stdio.h>

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Stamps log texts with local time, keeps them in memory and appends them to a file chosen by the
// day. AddLog goes through AddLine for the memory side first, so a line stays in the box even when
// the folder or file fails. AppLogInit must set the folder before the first AddLog.
struct tm LocalTime(time_t t)
{
    struct tm tmNow = {};
#ifdef _WIN32
    localtime_s(&tmNow, &t);
#else
    localtime_r(&t, &tmNow);
#endif
    return tmNow;
}

fs::path Utf8Path(const std::string &s)
{
    return fs::u8path(s);
}

void AddLine(AppLog *pLog, const std::string &strLine, std::vector<std::string> *pBoxLines)
{
    if (pBoxLines)
        pBoxLines->push_back(strLine);
    pLog->lines.push_back(strLine);
    while (pLog->lines.size() > APPLOG_MAX_LINES)
        pLog->lines.pop_front();
}

} // namespace

void AppLogInit(AppLog *pLog, const char *pszFolder)
{
    pLog->strFolder = pszFolder ? pszFolder : "Log";
    pLog->lines.clear();
}

std::string AppLogFileName(const AppLog *pLog, time_t tNow)
{
    struct tm t = LocalTime(tNow);
    char szName[32];
    snprintf(szName, sizeof(szName), "%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return pLog->strFolder + "/" + szName;
}

std::string AddLog(AppLog *pLog, const std::string &strText, time_t tNow, std::vector<std::string> *pBoxLines)
{
    struct tm t = LocalTime(tNow);
    char szStamp[40];
    snprintf(szStamp, sizeof(szStamp), "[%04d-%02d-%02d %02d:%02d:%02d]->", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string strLine = szStamp + strText;
    AddLine(pLog, strLine, pBoxLines);
    std::error_code ec;
    fs::path folder = Utf8Path(pLog->strFolder);
    // The folder is tested first because create_directories also returns false for one that
    // already exists. As this runs for each line, a folder deleted meanwhile is made again.
    if (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec)) {
        AddLine(pLog, "创建目录" + pLog->strFolder + "失败", pBoxLines);
        return strLine;
    }
    fs::path file = Utf8Path(AppLogFileName(pLog, tNow));
#ifdef _WIN32
    FILE *f = _wfopen(file.wstring().c_str(), L"ab");
#else
    FILE *f = fopen(file.c_str(), "ab");
#endif
    // Opening and closing per line lets the next line after midnight go to the new day's file.
    if (f) {
        fprintf(f, "%s\r\n", strLine.c_str());
        fclose(f);
    }
    return strLine;
}

std::string AppProgramFolder(const char *pszArgv0)
{
#ifdef _WIN32
    (void)pszArgv0;
    wchar_t szPath[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    // A result of MAX_PATH means that the path was cut off, so it counts as unknown.
    if (n == 0 || n >= MAX_PATH)
        return "";
    return fs::path(szPath).parent_path().u8string();
#else
    char szPath[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n > 0) {
        szPath[n] = 0;
        return fs::path(szPath).parent_path().string();
    }
    if (pszArgv0 && *pszArgv0) {
        std::error_code ec;
        // A relative name is resolved against the current directory: "bin/tool" started in /opt
        // gives /opt/bin.
        fs::path p = fs::absolute(pszArgv0, ec);
        return ec ? "" : p.parent_path().string();
    }
    return "";
#endif
}
