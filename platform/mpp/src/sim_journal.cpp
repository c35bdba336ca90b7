// Journal, fault injection and control file of the media platform simulator.
#include "sim_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace mppsim {

// Gives the simulator's calls a journal line, a way to be failed on demand and a scripted motion
// table, all rooted in one directory named by the environment. A SimCall gathers its name and
// arguments in a fixed buffer, asks Injected whether the faults file overrides the outcome, and is
// written out by Ret or RetInt. S() opens the logs once, on first use; the fault and motion tables
// share one mutex and are re-read when the stamp of their file differs from the last one seen.
// Without the directory nothing is written, injected or scripted.
uint64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

namespace {

// Tells whether a file changed without reading it. Device and inode catch a file replaced by
// rename, size and mtime one rewritten in place. The default value equals the stamp of an absent
// file, so a file that never existed counts as unchanged.
struct FileStamp {
  bool bExists = false;
  dev_t nDev = 0;
  ino_t nIno = 0;
  off_t nSize = 0;
  long nSec = 0;
  long nNsec = 0;
  bool operator==(const FileStamp& o) const {
    return bExists == o.bExists && nDev == o.nDev && nIno == o.nIno && nSize == o.nSize &&
           nSec == o.nSec && nNsec == o.nNsec;
  }
};

FileStamp StampOf(const std::string& strPath) {
  FileStamp s;
  struct stat st;
  if (stat(strPath.c_str(), &st) == 0) {
    s.bExists = true;
    s.nDev = st.st_dev;
    s.nIno = st.st_ino;
    s.nSize = st.st_size;
    s.nSec = st.st_mtim.tv_sec;
    s.nNsec = st.st_mtim.tv_nsec;
  }
  return s;
}

// Reads a small text file whole; bounded so a stray huge file cannot hurt.
std::string ReadSmallFile(const std::string& strPath) {
  std::string str;
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return str;
  char buf[4096];
  // The limit is tested before each read, so the text can end up to 4095 bytes above 256 KiB.
  while (str.size() < 256 * 1024) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    str.append(buf, (size_t)n);
  }
  close(fd);
  return str;
}

struct Sim {
  std::once_flag once;
  std::string strDir;
  bool bHasDir = false;
  bool bJournalAll = false;
  int fdJournal = -1;
  int fdFrames = -1;

  std::mutex mtx;  // faults and control tables
  struct Fault {
    std::string strName;
    int nCode;
    long nLeft;  // -1 always
  };
  std::vector<Fault> vFaults;
  FileStamp stFaults;
  std::vector<MotionRect> vMotion;
  FileStamp stControl;
  uint32_t nControlGen = 0;
};

Sim& S() {
  static Sim* p = new Sim;  // never destroyed: workers may journal at exit
  // The environment is read here once; changing the variables later has no effect on a running
  // process.
  std::call_once(p->once, [] {
    const char* psz = getenv("MPP_SIM_DIR");
    if (psz && *psz) {
      p->strDir = psz;
      p->bHasDir = true;
      p->fdJournal = open((p->strDir + "/journal.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char* pszF = getenv("MPP_SIM_FRAMES");
    if (p->bHasDir && pszF && strcmp(pszF, "1") == 0)
      p->fdFrames = open((p->strDir + "/frames.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* pszJ = getenv("MPP_SIM_JOURNAL");
    p->bJournalAll = pszJ && strcmp(pszJ, "all") == 0;
  });
  return *p;
}

// One write per line: O_APPEND keeps lines of several threads whole.
void WriteLineTo(int fd, const char* psz, size_t n) {
  if (fd < 0) return;
  // Only an interrupted write is repeated. Any other error drops the line silently, so a journal
  // problem never alters the result of the simulated call.
  while (write(fd, psz, n) < 0 && errno == EINTR) {
  }
}

void WriteLine(const char* psz, size_t n) { WriteLineTo(S().fdJournal, psz, n); }

// Calls fnLine with every line of strText, its '#' comment cut off.
template <typename F>
void ForEachLine(const std::string& strText, F fnLine) {
  size_t nPos = 0;
  while (nPos < strText.size()) {
    size_t nEnd = strText.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strText.size();
    std::string strLine = strText.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    size_t nHash = strLine.find('#');
    if (nHash != std::string::npos) strLine.resize(nHash);
    fnLine(strLine);
  }
}

// A line reads NAME CODE [COUNT]: "HI_MPI_VB_Init 0x10 2" makes the next two calls return 16.
// Lines with fewer than two words or a malformed code are skipped.
void ParseFaults(const std::string& strText, std::vector<Sim::Fault>* pv) {
  pv->clear();
  ForEachLine(strText, [pv](const std::string& strLine) {
    char szName[128];
    char szCode[32];
    long nCount = -1;
    int n = sscanf(strLine.c_str(), "%127s %31s %ld", szName, szCode, &nCount);
    if (n < 2) return;
    char* pEnd = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x and octal codes. The 64-bit parse lets a code with the top bit set
    // through without a range error; 0xA0000000 is then stored as the int with the same bits,
    // -1610612736.
    long long llCode = strtoll(szCode, &pEnd, 0);
    if (errno || !pEnd || *pEnd) return;
    // A missing or negative count means no limit. A count of 0 is kept as an entry that never
    // fires.
    if (n < 3 || nCount < 0) nCount = -1;
    pv->push_back({szName, (int)(uint32_t)llCode, nCount});
  });
}

// Lines apply from top to bottom, so a later one overrides an earlier one. The forms are "motion
// CHN X Y W H on|off [LEVEL]" for one rectangle and "motion CHN off" for all of a channel.
void ParseControl(const std::string& strText, std::vector<MotionRect>* pv) {
  pv->clear();
  ForEachLine(strText, [pv](const std::string& strLine) {
    char szCmd[16], szOn[8];
    int nChn, nX, nY, nW, nH, nLevel = 100;
    if (sscanf(strLine.c_str(), "%15s", szCmd) != 1 || strcmp(szCmd, "motion") != 0) return;
    int n = sscanf(strLine.c_str(), "%15s %d %d %d %d %d %7s %d", szCmd, &nChn, &nX, &nY, &nW,
                   &nH, szOn, &nLevel);
    if (n >= 7) {
      if (nW <= 0 || nH <= 0) return;
      // An equal rectangle is removed first, so a repeated "on" replaces its level instead of
      // adding a duplicate, and "off" needs nothing more than this loop.
      for (size_t i = 0; i < pv->size();) {
        const MotionRect& r = (*pv)[i];
        if (r.nChn == nChn && r.nX == nX && r.nY == nY && r.nW == nW && r.nH == nH)
          pv->erase(pv->begin() + (long)i);
        else
          ++i;
      }
      if (strcmp(szOn, "on") == 0) {
        if (n < 8) nLevel = 100;
        pv->push_back({nChn, nX, nY, nW, nH, nLevel});
      }
      return;
    }
    if (sscanf(strLine.c_str(), "%15s %d %7s", szCmd, &nChn, szOn) == 3 &&
        strcmp(szOn, "off") == 0) {
      for (size_t i = 0; i < pv->size();) {
        if ((*pv)[i].nChn == nChn)
          pv->erase(pv->begin() + (long)i);
        else
          ++i;
      }
    }
  });
}

// 1 when strPath changed since *pstStamp (which is brought up to date);
// *pstrText gets its text then, empty when the file is gone.
int ReadIfChanged(const std::string& strPath, FileStamp* pstStamp, std::string* pstrText) {
  // The stamp is taken before the text is read: a write that lands in between gives a different
  // stamp next time and the file is read again.
  FileStamp st = StampOf(strPath);
  if (st == *pstStamp) return 0;
  *pstStamp = st;
  *pstrText = st.bExists ? ReadSmallFile(strPath) : std::string();
  return 1;
}

// Re-reads the two files when their stamps changed. Caller holds s.mtx.
void RefreshLocked(Sim& s) {
  std::string strText;
  // Parsing rebuilds the table, so touching the faults file also restores the counts already used
  // up.
  if (ReadIfChanged(s.strDir + "/faults", &s.stFaults, &strText)) ParseFaults(strText, &s.vFaults);
  if (ReadIfChanged(s.strDir + "/control", &s.stControl, &strText)) {
    ParseControl(strText, &s.vMotion);
    // Also raised when the file disappears, which empties the table, so that users of the
    // generation notice the loss too.
    s.nControlGen++;
  }
}

}  // namespace

const char* SimDir() {
  Sim& s = S();
  return s.bHasDir ? s.strDir.c_str() : nullptr;
}

SimCall::SimCall(const char* pszName, bool bQuiet) : m_pszName(pszName), m_bQuiet(bQuiet) {
  int n = snprintf(m_szLine, sizeof m_szLine, "%s", pszName);
  m_nLen = n > 0 ? (size_t)n : 0;
}

void SimCall::Arg(const char* pszFmt, ...) {
  // Arguments stop at 960 of the 1024 bytes. The longest ending, " -> 0xffffffff (injected)" with
  // its newline, takes 26 bytes and so still fits.
  if (m_nLen + 2 >= sizeof m_szLine - 64) return;  // keep room for the result
  m_szLine[m_nLen++] = ' ';
  va_list ap;
  va_start(ap, pszFmt);
  int n = vsnprintf(m_szLine + m_nLen, sizeof m_szLine - 64 - m_nLen, pszFmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored, so a cut argument must be clamped
  // or m_nLen would run past the text.
  if (n > 0) m_nLen += std::min((size_t)n, sizeof m_szLine - 64 - m_nLen - 1);
}

// The first entry of this name with a count left wins, and used-up entries are passed over. "X 1
// 2" followed by "X 5" thus yields 1, 1 and then 5 for good.
int SimCall::Injected(int* pnCode) {
  Sim& s = S();
  if (!s.bHasDir) return 0;
  std::lock_guard<std::mutex> lk(s.mtx);
  RefreshLocked(s);
  for (auto& f : s.vFaults) {
    if (f.strName != m_pszName || f.nLeft == 0) continue;
    if (f.nLeft > 0) f.nLeft--;
    *pnCode = f.nCode;
    m_bInjected = true;
    return 1;
  }
  return 0;
}

bool SimCall::Wanted(bool bFailed) const {
  Sim& s = S();
  return s.fdJournal >= 0 && (!m_bQuiet || s.bJournalAll || m_bInjected || bFailed);
}

void SimCall::Finish(int nResult, bool bHex) {
  char sz[24];
  if (bHex)
    snprintf(sz, sizeof sz, "0x%x", (unsigned)nResult);
  else
    snprintf(sz, sizeof sz, "%d", nResult);
  int n = snprintf(m_szLine + m_nLen, sizeof m_szLine - m_nLen, " -> %s%s\n", sz,
                   m_bInjected ? " (injected)" : "");
  if (n > 0) WriteLine(m_szLine, std::min(m_nLen + (size_t)n, sizeof m_szLine - 1));
}

// A benign code only keeps a quiet call out of the journal; the caller gets it back unchanged, and
// a call that is not quiet is journalled either way.
int SimCall::Ret(int nCode, int nBenign) {
  if (Wanted(nCode != 0 && nCode != nBenign)) Finish(nCode, true);
  return nCode;
}

int SimCall::RetInt(int nResult) {
  if (Wanted(nResult != 0)) Finish(nResult, false);
  return nResult;
}

int SimCall::RetFd(int fd) {
  Arg("fd=%d", fd);
  Ret(0);
  return fd;
}

void JournalEvent(const char* pszFmt, ...) {
  Sim& s = S();
  if (s.fdJournal < 0) return;
  char sz[512];
  int n = snprintf(sz, sizeof sz, "event ");
  va_list ap;
  va_start(ap, pszFmt);
  // The size passed leaves a byte for the newline, which overwrites the terminator; the line goes
  // out by length, not as a string.
  int m = vsnprintf(sz + n, sizeof sz - (size_t)n - 1, pszFmt, ap);
  va_end(ap);
  size_t nLen = (size_t)n + (m > 0 ? std::min((size_t)m, sizeof sz - (size_t)n - 2) : 0);
  sz[nLen++] = '\n';
  WriteLine(sz, nLen);
}

void NameThread(const char* pszPrefix, int n) {
  // Cutting the name here matters because pthread_setname_np refuses a longer one outright instead
  // of shortening it.
  char sz[16];  // the kernel keeps 15 characters
  if (n < 0)
    snprintf(sz, sizeof sz, "%s", pszPrefix);
  else
    snprintf(sz, sizeof sz, "%s%d", pszPrefix, n);
  pthread_setname_np(pthread_self(), sz);
}

void FrameLog(int nChn, uint64_t u64Pts, uint64_t u64EncodedUs, size_t nBytes, bool bKey) {
  Sim& s = S();
  if (s.fdFrames < 0) return;
  char sz[128];
  int n = snprintf(sz, sizeof sz, "chn=%d pts=%llu encoded=%llu bytes=%zu key=%d\n", nChn,
                   (unsigned long long)u64Pts, (unsigned long long)u64EncodedUs, nBytes, bKey ? 1 : 0);
  if (n > 0) WriteLineTo(s.fdFrames, sz, std::min((size_t)n, sizeof sz - 1));
}

// Either pointer may be null. The table is copied under the lock, so the caller's copy stays
// intact when a later call re-reads the file.
void ControlMotion(std::vector<MotionRect>* pvOut, uint32_t* pnGen) {
  Sim& s = S();
  if (!s.bHasDir) {
    if (pvOut) pvOut->clear();
    if (pnGen) *pnGen = 0;
    return;
  }
  std::lock_guard<std::mutex> lk(s.mtx);
  RefreshLocked(s);
  if (pvOut) *pvOut = s.vMotion;
  if (pnGen) *pnGen = s.nControlGen;
}

uint32_t ControlGeneration() {
  uint32_t n = 0;
  ControlMotion(nullptr, &n);
  return n;
}

}  // namespace mppsim
