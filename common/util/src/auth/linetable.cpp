// Locked line tables of the temporary directory (see linetable.h).
#include "auth/linetable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/devpath.h"
#include "sys/process.h"

std::string LineTablePath(const char *pszName)
{
    struct stat st;
    const char *pszDir = DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
    return std::string(pszDir) + "/" + pszName;
}

int LineTableOpen(const char *pszName, LineTable *pTable, std::vector<std::string> *pLines)
{
    pTable->fd = -1;
    pTable->nSize = 0;
    pTable->strPath = LineTablePath(pszName);
    pLines->clear();
    // SECURITY: our own regular file (no link followed), readable by us only.
    int fd = DevOpen(pTable->strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        trace_print("LineTableOpen(): %s cannot be opened\n", pTable->strPath.c_str());
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    std::string strText;
    char buf[4096];
    ssize_t n;
    while (strText.size() < LINETABLE_TEXT_MAX && (n = read(fd, buf, sizeof buf)) > 0)
        strText.append(buf, (size_t)n);
    size_t p = 0;
    while (p < strText.size()) {
        const size_t e = strText.find('\n', p);
        if (e == std::string::npos)
            break; // a cut line: a writer ended early
        pLines->push_back(strText.substr(p, e - p));
        p = e + 1;
    }
    pTable->fd = fd;
    pTable->nSize = (long long)st.st_size;
    return 1;
}

int LineTableStore(LineTable *pTable, const std::string &strText)
{
    if (pTable->fd < 0)
        return 0;
    // Written in place: a full RAM disk still takes a table no larger than
    // the file.
    bool bOk = pwrite(pTable->fd, strText.data(), strText.size(), 0) == (ssize_t)strText.size() &&
               (pTable->nSize <= (long long)strText.size() || ftruncate(pTable->fd, (off_t)strText.size()) == 0);
    if (!bOk)
        trace_print("LineTableStore(): %s not written\n", pTable->strPath.c_str());
    pTable->nSize = bOk ? (long long)strText.size() : pTable->nSize;
    return bOk ? 1 : 0;
}

void LineTableClose(LineTable *pTable)
{
    if (pTable->fd >= 0)
        close(pTable->fd);
    pTable->fd = -1;
}
