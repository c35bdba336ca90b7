// Journal, fault injection and control file of the media platform simulator.
#ifndef MPP_SIM_JOURNAL_H
#define MPP_SIM_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mppsim {

// Platform clock: CLOCK_MONOTONIC in microseconds.
uint64_t NowUs();

// One call's journal line. Build it with Arg, check Injected first, finish
// with Ret (writes the line, gives the code back).
class SimCall {
 public:
  // bQuiet: a per-picture call, journalled only on failure (or with
  // MPP_SIM_JOURNAL=all).
  explicit SimCall(const char* pszName, bool bQuiet = false);
  void Arg(const char* pszFmt, ...) __attribute__((format(printf, 2, 3)));
  // 1 when the faults file makes this call fail; *pnCode gets the code.
  int Injected(int* pnCode);
  // Writes "NAME args -> 0xCODE"; nBenign is a failure code that a quiet
  // call does not journal (for example "nothing ready").
  int Ret(int nCode, int nBenign = 0);
  // For the md/osd libraries: "-> N" in decimal.
  int RetInt(int nResult);
  // For the GetFd calls: journals "fd=N -> 0x0" and gives fd back.
  int RetFd(int fd);

 private:
  bool Wanted(bool bFailed) const;  // whether the line is written
  void Finish(int nResult, bool bHex);
  const char* m_pszName;
  bool m_bQuiet;
  bool m_bInjected = false;
  size_t m_nLen = 0;
  char m_szLine[1024];
};

// "event ..." line (rate limiting is the caller's).
void JournalEvent(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Directory of MPP_SIM_DIR or null.
const char* SimDir();

// Names the calling thread pszPrefix followed by n (n < 0: no number), so
// that per-thread figures of the host process tell the workers apart.
void NameThread(const char* pszPrefix, int n);

// With MPP_SIM_FRAMES=1 (and MPP_SIM_DIR): one line per queued picture in
// $MPP_SIM_DIR/frames.log (capture time, the stamp its packs carry; time the
// encoder finished; both NowUs; bytes; key picture). Nothing otherwise.
void FrameLog(int nChn, uint64_t u64Pts, uint64_t u64EncodedUs, size_t nBytes, bool bKey);

struct MotionRect {
  int nChn, nX, nY, nW, nH, nLevel;
};
// Current motion rectangles of the control file; *pnGen changes whenever
// the file was re-read. Cheap: one stat when called.
void ControlMotion(std::vector<MotionRect>* pvOut, uint32_t* pnGen);
uint32_t ControlGeneration();

}  // namespace mppsim

#endif
