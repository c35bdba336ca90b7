// Simulator configuration (environment), the journal file and the list of
// absent nodes.
#include "devsim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "sys/process.h"

namespace devsim {

namespace {

// A journal that grows without end would fill the disk of a long demo run.
constexpr size_t kJournalMax = 64u << 20;

// A std::mutex cannot be taken twice by one thread, so code holding it calls LoadLocked directly;
// calling SimDir or JournalAll there would deadlock.
std::mutex g_lock;
bool g_bLoaded = false;
std::string g_strDir;
bool g_bAll = false;
int g_nJournalFd = -1;
// Stays set after a failed open, so the open is not retried and the trace not repeated for each
// line until ResetConfig.
bool g_bJournalFailed = false;
// Bytes this process has counted since the last reset; what the file already held is not included.
size_t g_nJournalBytes = 0;

// The caller holds g_lock. The environment is read once and cached, so a later change to it shows
// only after ResetConfig.
void LoadLocked()
{
    if (g_bLoaded)
        return;
    g_bLoaded = true;
    const char *p = getenv("DEVIO_SIM_DIR");
    g_strDir = (p && *p) ? p : "";
    // Programs the device tree starts without the simulator's environment
    // (the web pages under the web server) find its folder in the tree.
    const char *pRoot = getenv("DEVICE_ROOT");
    if (g_strDir.empty() && pRoot && *pRoot) {
        struct stat st;
        const std::string strTree = std::string(pRoot) + "/sim/devio";
        if (stat(strTree.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            g_strDir = strTree;
    }
    // "/tmp/sim//" becomes "/tmp/sim", while a lone "/" is kept, since an empty string means that
    // the simulator has no folder.
    while (g_strDir.size() > 1 && g_strDir.back() == '/')
        g_strDir.pop_back();
    p = getenv("DEVIO_SIM_JOURNAL");
    g_bAll = p && strcmp(p, "all") == 0;
}

// write may take only part of the data, so the loop goes on from where it stopped. Returns 0 on
// any error but EINTR.
int WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

} // namespace

std::string Format(const char *pszFormat, ...)
{
    char szBuf[512];
    va_list ap;
    va_start(ap, pszFormat);
    int n = vsnprintf(szBuf, sizeof szBuf, pszFormat, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    // The returned length leaves out the terminator: 511 characters still fit the buffer, 512 need
    // the second pass.
    if ((size_t)n < sizeof szBuf)
        return std::string(szBuf, (size_t)n);
    std::string s((size_t)n, '\0');
    // The first pass used up the argument list, so it is started afresh. The size of s plus one
    // lets the terminator land on the string's own.
    va_start(ap, pszFormat);
    vsnprintf(&s[0], s.size() + 1, pszFormat, ap);
    va_end(ap);
    return s;
}

// Returns a copy, because ResetConfig may replace the string once the lock is released.
std::string SimDir()
{
    std::lock_guard<std::mutex> lk(g_lock);
    LoadLocked();
    return g_strDir;
}

bool JournalOn()
{
    std::lock_guard<std::mutex> lk(g_lock);
    LoadLocked();
    return !g_strDir.empty() && !g_bJournalFailed;
}

bool JournalAll()
{
    std::lock_guard<std::mutex> lk(g_lock);
    LoadLocked();
    return g_bAll;
}

void Journal(const std::string &strLine)
{
    // Held across the append: a reset may close the descriptor meanwhile, and
    // one write per line keeps lines whole between processes (O_APPEND).
    std::lock_guard<std::mutex> lk(g_lock);
    LoadLocked();
    if (g_strDir.empty() || g_bJournalFailed)
        return;
    if (g_nJournalFd < 0) {
        std::string strPath = g_strDir + "/journal.log";
        g_nJournalFd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (g_nJournalFd < 0) {
            g_bJournalFailed = true;
            trace_print("devio: cannot open journal %s: %s\n", strPath.c_str(), strerror(errno));
            return;
        }
    }
    if (g_nJournalBytes >= kJournalMax)
        return;
    std::string s = strLine;
    s += '\n';
    g_nJournalBytes += s.size();
    // The line that reaches the limit is still written, with this notice behind it; the test above
    // then drops later ones.
    if (g_nJournalBytes >= kJournalMax)
        s += "journal full, later calls are not journalled\n";
    WriteAll(g_nJournalFd, s.data(), s.size());
}

// Reads the list again at each call, so an edit counts at once. Both sides must be in
// NormalisePath's form to match.
bool PathAbsent(const std::string &strPath)
{
    std::string strDir = SimDir();
    if (strDir.empty())
        return false;
    FILE *fp = fopen((strDir + "/absent").c_str(), "re");
    if (!fp)
        return false;
    bool bFound = false;
    char szLine[512];
    while (!bFound && fgets(szLine, sizeof szLine, fp)) {
        char *p = szLine;
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, "#\r\n");
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
            n--;
        p[n] = '\0';
        if (*p && NormalisePath(p) == strPath)
            bFound = true;
    }
    fclose(fp);
    return bFound;
}

// Closes the journal and loads the environment again at once; the next journalled line reopens the
// file, in the new folder if that changed.
void ResetConfig()
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_nJournalFd >= 0)
        close(g_nJournalFd);
    g_nJournalFd = -1;
    g_bJournalFailed = false;
    g_nJournalBytes = 0;
    g_bLoaded = false;
    LoadLocked();
}

} // namespace devsim
