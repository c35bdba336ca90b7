// Simulated GPIO driver: direction and output level per line; input levels
// come from the control file $DEVIO_SIM_DIR/gpio.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "devio_req.h"
#include "devsim.h"

namespace devsim {

namespace {

struct Line {
    unsigned char nDir = HIGPIO_DIR_IN;
    unsigned char nLatch = 0;
    signed char nLastRead = -1; // level of the last journalled read
    bool bSet = false;          // this process set its direction or level
};

// What the control file says; the stat fields tell when to read it again.
struct Control {
    bool bHave = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t nSize = 0;
    struct timespec mtim = {0, 0};
    struct timespec parsed = {0, 0};
    signed char aLevel[HIGPIO_GROUPS][HIGPIO_BITS]; // -1: not listed, reads 0
    Control() { memset(aLevel, -1, sizeof aLevel); }
};

std::mutex g_lock;
Line g_aLines[HIGPIO_GROUPS][HIGPIO_BITS];
bool g_bEnableA = false;
bool g_bEnableB = false;
Control g_control;

constexpr size_t kControlMax = 64 * 1024;
// File times come from a coarse clock: a file changed again within this window
// after our last read may show the same time and size, so it is read again.
constexpr long long kRacyNs = 100LL * 1000 * 1000;

long long Ns(const struct timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

void ClearLevels() { memset(g_control.aLevel, -1, sizeof g_control.aLevel); }

int ParseUnsigned(const char *&p, unsigned long *pn)
{
    if (*p < '0' || *p > '9')
        return 0;
    char *pEnd;
    errno = 0;
    unsigned long n = strtoul(p, &pEnd, 10);
    if (errno)
        return 0;
    *pn = n;
    p = pEnd;
    return 1;
}

void SkipBlanks(const char *&p)
{
    while (*p == ' ' || *p == '\t')
        p++;
}

// "GROUP,BIT LEVEL" or "GROUP BIT LEVEL"; anything else is skipped.
void ParseLine(const char *p)
{
    unsigned long g, b, v;
    SkipBlanks(p);
    if (!ParseUnsigned(p, &g))
        return;
    SkipBlanks(p);
    if (*p == ',')
        p++;
    SkipBlanks(p);
    if (!ParseUnsigned(p, &b))
        return;
    if (*p != ' ' && *p != '\t')
        return;
    SkipBlanks(p);
    if (!ParseUnsigned(p, &v))
        return;
    SkipBlanks(p);
    if (*p != '\0' || g >= HIGPIO_GROUPS || b >= HIGPIO_BITS || v > 1)
        return;
    g_control.aLevel[g][b] = (signed char)v;
}

void ParseControl(int fd)
{
    ClearLevels();
    std::string strText;
    char szBuf[4096];
    ssize_t n;
    while (strText.size() < kControlMax && (n = read(fd, szBuf, sizeof szBuf)) > 0)
        strText.append(szBuf, (size_t)n);
    if (strText.size() > kControlMax)
        strText.resize(kControlMax);
    size_t nPos = 0;
    while (nPos < strText.size()) {
        size_t nEnd = strText.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        std::string strLine = strText.substr(nPos, nEnd - nPos);
        size_t nCut = strLine.find_first_of("#\r");
        if (nCut != std::string::npos)
            strLine.resize(nCut);
        while (!strLine.empty() && (strLine.back() == ' ' || strLine.back() == '\t'))
            strLine.pop_back();
        ParseLine(strLine.c_str());
        nPos = nEnd + 1;
    }
}

// Called under g_lock before an input is read: one stat when nothing changed.
void RefreshControl()
{
    std::string strDir = SimDir();
    if (strDir.empty()) {
        if (g_control.bHave)
            ClearLevels();
        g_control.bHave = false;
        return;
    }
    std::string strPath = strDir + "/gpio";
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
        ClearLevels();
        g_control.bHave = false;
        return;
    }
    bool bSame = g_control.bHave && st.st_dev == g_control.dev && st.st_ino == g_control.ino &&
                 st.st_size == g_control.nSize && Ns(st.st_mtim) == Ns(g_control.mtim);
    if (bSame && Ns(g_control.parsed) - Ns(st.st_mtim) > kRacyNs)
        return;
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ClearLevels();
        g_control.bHave = false;
        return;
    }
    // Stat first, read after: a write racing the read leaves a newer time.
    clock_gettime(CLOCK_REALTIME, &g_control.parsed);
    if (fstat(fd, &st) == 0) {
        g_control.dev = st.st_dev;
        g_control.ino = st.st_ino;
        g_control.nSize = st.st_size;
        g_control.mtim = st.st_mtim;
    }
    ParseControl(fd);
    close(fd);
    g_control.bHave = true;
}

// The driver's lines are one for every process: the output lines a process
// drives are kept in $DEVIO_SIM_DIR/gpio-out ("GROUP,BIT LEVEL" lines), where
// another process that reads such a line without driving it finds its level.
void SaveOutputs()
{
    const std::string strDir = SimDir();
    if (strDir.empty())
        return;
    std::string s;
    for (unsigned g = 0; g < HIGPIO_GROUPS; g++)
        for (unsigned b = 0; b < HIGPIO_BITS; b++)
            if (g_aLines[g][b].bSet && g_aLines[g][b].nDir == HIGPIO_DIR_OUT)
                s += Format("%u,%u %u\n", g, b, (unsigned)g_aLines[g][b].nLatch);
    const std::string strTmp = strDir + Format("/gpio-out.%d", (int)getpid()), strPath = strDir + "/gpio-out";
    const int fd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool bOk = write(fd, s.data(), s.size()) == (ssize_t)s.size();
    close(fd);
    if (!bOk || rename(strTmp.c_str(), strPath.c_str()) != 0)
        unlink(strTmp.c_str());
}

// The level another process drives the line at, or -1.
int SharedOutput(unsigned nGroup, unsigned nBit)
{
    const std::string strDir = SimDir();
    if (strDir.empty())
        return -1;
    const int fd = open((strDir + "/gpio-out").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const std::string strWant = Format("%u,%u ", nGroup, nBit);
    for (const char *p = buf; *p;) {
        const char *e = strchr(p, '\n');
        const std::string line(p, e ? (size_t)(e - p) : strlen(p));
        if (line.compare(0, strWant.size(), strWant) == 0 && line.size() == strWant.size() + 1 &&
            (line.back() == '0' || line.back() == '1'))
            return line.back() - '0';
        if (!e)
            break;
        p = e + 1;
    }
    return -1;
}

int LineArgs(const Arg &arg, Out &out, HiGpioLine *pLine)
{
    int r = NeedPointer(arg, out);
    if (r)
        return r;
    memcpy(pLine, arg.p, sizeof *pLine);
    out.strArgs = Format(" group=%u bit=%u value=%u", pLine->nGroup, pLine->nBit, pLine->nValue);
    if (pLine->nGroup >= HIGPIO_GROUPS || pLine->nBit >= HIGPIO_BITS)
        return -EINVAL;
    return 0;
}

// Stores the result into the caller's record and the journal text.
void LineResult(const Arg &arg, Out &out, HiGpioLine *pLine, unsigned int nValue)
{
    pLine->nValue = nValue;
    memcpy(arg.p, pLine, sizeof *pLine);
    out.strArgs = Format(" group=%u bit=%u value=%u", pLine->nGroup, pLine->nBit, nValue);
}

} // namespace

int GpioIoctl(unsigned long nRequest, const Arg &arg, Out &out)
{
    HiGpioLine line;
    int r;
    std::lock_guard<std::mutex> lk(g_lock);
    switch (nRequest) {
    case HIGPIO_SET_DIR:
        out.pszName = "HIGPIO_SET_DIR";
        if ((r = LineArgs(arg, out, &line)) != 0)
            return r;
        if (line.nValue != HIGPIO_DIR_IN && line.nValue != HIGPIO_DIR_OUT)
            return -EINVAL;
        g_aLines[line.nGroup][line.nBit].nDir = (unsigned char)line.nValue;
        g_aLines[line.nGroup][line.nBit].bSet = true;
        SaveOutputs();
        return 0;
    case HIGPIO_GET_DIR:
        out.pszName = "HIGPIO_GET_DIR";
        if ((r = LineArgs(arg, out, &line)) != 0)
            return r;
        LineResult(arg, out, &line, g_aLines[line.nGroup][line.nBit].nDir);
        return 0;
    case HIGPIO_READ_BIT: {
        out.pszName = "HIGPIO_READ_BIT";
        if ((r = LineArgs(arg, out, &line)) != 0)
            return r;
        Line &l = g_aLines[line.nGroup][line.nBit];
        unsigned int nLevel;
        const int nShared = l.bSet ? -1 : SharedOutput(line.nGroup, line.nBit);
        if (l.nDir == HIGPIO_DIR_OUT) {
            nLevel = l.nLatch;
        } else if (nShared >= 0) {
            nLevel = (unsigned int)nShared;
        } else {
            RefreshControl();
            signed char v = g_control.aLevel[line.nGroup][line.nBit];
            nLevel = v < 0 ? 0 : (unsigned int)v;
        }
        LineResult(arg, out, &line, nLevel);
        // Watch loops read every few milliseconds: journal the changes only.
        out.bQuiet = l.nLastRead == (signed char)nLevel && !JournalAll();
        l.nLastRead = (signed char)nLevel;
        return 0;
    }
    case HIGPIO_WRITE_BIT:
        out.pszName = "HIGPIO_WRITE_BIT";
        if ((r = LineArgs(arg, out, &line)) != 0)
            return r;
        if (line.nValue > 1)
            return -EINVAL;
        g_aLines[line.nGroup][line.nBit].nLatch = (unsigned char)line.nValue;
        g_aLines[line.nGroup][line.nBit].bSet = true;
        SaveOutputs();
        return 0;
    case HIGPIO_ENABLE_A:
        out.pszName = "HIGPIO_ENABLE_A";
        g_bEnableA = true;
        return 0;
    case HIGPIO_DISABLE_A:
        out.pszName = "HIGPIO_DISABLE_A";
        g_bEnableA = false;
        return 0;
    case HIGPIO_ENABLE_B:
        out.pszName = "HIGPIO_ENABLE_B";
        g_bEnableB = true;
        return 0;
    case HIGPIO_DISABLE_B:
        out.pszName = "HIGPIO_DISABLE_B";
        g_bEnableB = false;
        return 0;
    default:
        return -EINVAL;
    }
}

void GpioReset()
{
    std::lock_guard<std::mutex> lk(g_lock);
    for (auto &row : g_aLines)
        for (Line &l : row)
            l = Line();
    g_bEnableA = g_bEnableB = false;
    g_control.bHave = false;
    ClearLevels();
}

} // namespace devsim
