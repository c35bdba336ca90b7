// Inside of the driver-node simulator: the node kinds, the request argument
// as the seam received it, the journal and the per-node backends.
#ifndef DEVSIM_H
#define DEVSIM_H

#include <string>
#include <utility>
#include <vector>

namespace devsim {

enum Kind {
    KIND_GPIO,
    KIND_RTC,
    KIND_MT9D131,
    KIND_TVP5150,
    KIND_TW2815A,
    KIND_TW2815B,
    KIND_TLV320,
    KIND_MEM,
    KIND_COUNT
};

// The node of a device path (already normalised); 0 when it is not simulated.
int KindOfPath(const std::string &strPath, Kind *pKind);
// Lexical clean-up: collapses "//", drops "." and resolves "..".
std::string NormalisePath(const char *pszPath);

// The request argument: a pointer (DevIoIoctl) or a value (DevIoIoctlValue).
struct Arg {
    bool bPointer;
    void *p;
    unsigned long nValue;
};

// What a backend reports about one request, for the journal.
struct Out {
    const char *pszName = nullptr;  // null: unknown request
    std::string strArgs;            // " key=value ..." after the call
    std::vector<std::pair<unsigned int, unsigned int>> vecRegs; // registers written
    bool bQuiet = false;            // leave this request out of the journal
};

// Argument checks shared by the backends: 0 or a negative errno.
int NeedValue(const Arg &arg, Out &out);
int NeedPointer(const Arg &arg, Out &out);

// printf into a std::string.
std::string Format(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

// ----- configuration and journal (devsim_journal.cpp) -----
std::string SimDir();      // DEVIO_SIM_DIR, "" when unset
bool JournalOn();
bool JournalAll();         // DEVIO_SIM_JOURNAL=all
void Journal(const std::string &strLine); // one line; the newline is added
bool PathAbsent(const std::string &strPath); // listed in $DEVIO_SIM_DIR/absent
void ResetConfig();

// ----- backends: 0 (or a result >= 0) done, a negative errno refused -----
int GpioIoctl(unsigned long nRequest, const Arg &arg, Out &out);
void GpioReset();

void RtcOnOpen();
int RtcIoctl(unsigned long nRequest, const Arg &arg, Out &out);
void RtcReset();

int ChipIoctl(Kind kind, unsigned long nRequest, const Arg &arg, Out &out);
int ChipReg(Kind kind, unsigned int nReg, unsigned int *pnValue);
void ChipsReset();

// A new descriptor on the simulated register space; -1 with errno.
int MemOpenFd();
// Size of the simulated physical address space.
constexpr unsigned long long kMemSpace = 1ULL << 32;
int MemRead32(unsigned long nPhys, unsigned int *pnValue);
void MemReset();

} // namespace devsim

#endif
