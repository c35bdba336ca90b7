// Simulated audio: inputs play a tone, encoders make AMR-NB 12.2 or G.711
// frames on a worker thread each; outputs write what they play to a WAV
// file; decoders turn AMR-NB or G.711 back into samples.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

#include "hi_mpp.h"
#include "mpp_sim.h"
#include "sim_journal.h"
#include "sim_state.h"

namespace mppsim {

// Runs a simulated audio path in which each started encoder has a worker that synthesises a tone,
// packs it into 20 ms frames and puts them in a ring of slots. Readers take ready frames as
// pointers into that ring and give them back by sequence number, which frees the slots in order.
// Input and output devices share one set of configure, enable and channel routines, driven by a
// table of error codes and a switch function. The expected order is set attributes, enable the
// device, then enable its channels; disabling runs the other way. Device, output and decoder state
// is guarded by g_mtxApi and the frame rings by g_mtxStream, and where both are held g_mtxApi is
// taken first.
AudioDevState g_aAi[AIO_MAX_DEV_NUM];
AudioDevState g_aAo[AIO_MAX_DEV_NUM];

namespace {

// Length of the silent sync mark at every whole second (capture clock), ms.
constexpr uint64_t kSyncMarkMs = 40;
// The tone of every input, so that a test can tell inputs apart.
const int kToneHz[AIO_MAX_DEV_NUM][AIO_MAX_CHN_NUM] = {{1000, 1500, 700, 2000},
                                                       {1200, 800, 2500, 600}};
// The encoders and decoders work in this unit whatever number of samples per frame the input
// device is configured for; AudioWorker converts between the two.
const int kFrameSamples = 160;  // one AMR / G.711 frame: 20 ms at 8 kHz
// Room for the larger case, a G.711 frame: 4 header bytes plus one byte per sample, 164 in all.
const size_t kMaxAudioFrame = 4 + kFrameSamples;

// AI channel enabled flags the workers read without g_mtxApi.
std::atomic<bool> g_abAiOn[AIO_MAX_DEV_NUM][AIO_MAX_CHN_NUM];

// Adds the bias 0x84, takes the position of the highest set bit as exponent and the next four bits
// as mantissa, then inverts the byte. Example: 1000 becomes 1132, whose top bit is 0x400, so exp
// is 3 and mant is 1; ~0x31 gives 0xCE.
uint8_t LinearToUlaw(int16_t s) {
  const int kBias = 0x84, kClip = 32635;
  int sign = (s >> 8) & 0x80;
  int v = sign ? -(int)s : (int)s;
  // Clipping before the bias is added keeps the sum within 15 bits: 32635 + 132 = 32767. Without
  // it -32768 would carry past the highest bit the exponent search looks at.
  if (v > kClip) v = kClip;
  v += kBias;
  int exp = 7;
  for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) exp--;
  int mant = (v >> (exp + 3)) & 0x0F;
  return (uint8_t)~(sign | (exp << 4) | mant);
}

// Rebuilds the middle of the quantising step, then removes the bias. Example: 0xCE inverts to
// 0x31, t = 8 + 132 = 140, shifted left by 3 is 1120, minus 132 gives 988 for an original 1000.
int16_t UlawToLinear(uint8_t u) {
  u = (uint8_t)~u;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (int16_t)((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// Finds the segment by counting the bits above the low five of the 13-bit magnitude, then keeps
// four mantissa bits. Example: 1000 >> 3 = 125, 125 >> 5 = 3 gives seg 2, mant is 31 & 15 = 15,
// and 0xAF ^ 0x55 = 0xFA.
uint8_t LinearToAlaw(int16_t s) {
  int sign = s >= 0 ? 0x80 : 0;
  // Negative samples use -s - 1, so that -32768 maps to 32767 and still fits; -1 shares magnitude
  // 0 with the sample 0 and differs only in the sign bit.
  int v = s >= 0 ? s : -(int)s - 1;
  if (v > 32767) v = 32767;
  v >>= 3;  // 13-bit magnitude
  int seg = 0;
  for (int t = v >> 5; t && seg < 7; t >>= 1) seg++;
  // Segments 0 and 1 have the same step size, hence the shift by 1 in both.
  int mant = seg == 0 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
  return (uint8_t)((sign | (seg << 4) | mant) ^ 0x55);
}

// Undoes the 0x55 mask and returns the middle of the step. Example: 0xFA becomes 0xAF, t = 240,
// seg 2, so (240 + 264) << 1 = 1008 for an original 1000. Here a set sign bit means positive, the
// opposite of the mu-law decoder.
int16_t AlawToLinear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  // Half a step of 16. The other segments get it through 0x108, which is the implied leading 0x100
  // plus the same 8.
  if (seg == 0) t += 8;
  else t = (t + 0x108) << (seg - 1);
  return (int16_t)((a & 0x80) ? t : -t);
}

// One encoded frame in the ring. bHanded is set when a reader gets a pointer to aData, bReleased
// when the reader returns it; the slot is reused only once it has left the front of the ring.
struct AudioSlot {
  uint8_t aData[kMaxAudioFrame];
  uint32_t nLen = 0;
  uint64_t u64Ts = 0;
  uint32_t nSeq = 0;
  bool bHanded = false, bReleased = false;
};

// One encoder channel and its ring. Counting from nFirst, the first nHanded slots are out with
// readers and the rest up to nCount are ready to be taken, so 0 <= nHanded <= nCount <=
// vSlots.size() must hold. A negative nAvGrp means the channel belongs to no group.
struct AencState {
  bool bCreated = false;  // under g_mtxApi
  AENC_CHN_ATTR_S stAttr{};
  SimWorker worker;
  // under g_mtxStream:
  bool bOpen = false;
  std::vector<AudioSlot> vSlots;
  int nFirst = 0, nCount = 0, nHanded = 0;
  uint32_t nNextSeq = 0, nDropped = 0;
  int nAvGrp = -1;
};
AencState g_aAenc[AENC_MAX_CHN_NUM];

// Queues one frame; false (and a drop count) when the queue is full: the
// reader is behind, and the newest frame is lost.
bool AencPush(AencState& a, const uint8_t* p, uint32_t n, uint64_t u64Ts) {
  const int nSlots = (int)a.vSlots.size();
  // The caller holds g_mtxStream and n must not exceed kMaxAudioFrame. This test also covers an
  // empty ring, so the modulo below never divides by zero.
  if (a.nCount == nSlots) {
    a.nDropped++;
    return false;
  }
  AudioSlot& s = a.vSlots[(size_t)((a.nFirst + a.nCount) % nSlots)];
  memcpy(s.aData, p, n);
  s.nLen = n;
  s.u64Ts = u64Ts;
  // Only queued frames use up a number, so frames lost to a full queue show as a jump in the time
  // stamps and not in the sequence.
  s.nSeq = a.nNextSeq++;
  s.bHanded = s.bReleased = false;
  a.nCount++;
  return true;
}

// Thread body of one encoder. It sleeps until the next input frame would be complete, generates
// nPtPerFrm samples and encodes whenever 160 have collected. nPcm carries the remainder over: with
// 320 points each wake yields two frames, with 80 every second wake yields one.
void AudioWorker(int nAe, int nAiDev, int nAiChn, int nPtPerFrm) {
  AencState& a = g_aAenc[nAe];
  const bool bAmr = a.stAttr.enType == PT_AMR;
  const bool bUlaw = a.stAttr.enType == PT_G711U;
  void* pAmr = bAmr ? Encoder_Interface_init(0) : nullptr;
  // Phase advance per sample at 8 kHz; a 1000 Hz tone completes one cycle in 8 samples.
  const double fStep = 2.0 * M_PI * kToneHz[nAiDev][nAiChn] / 8000.0;
  double fPhase = 0;
  int16_t aPcm[kFrameSamples];
  int nPcm = 0;
  uint8_t aOut[kMaxAudioFrame];
  NameThread("mpp-aenc", nAe);
  JournalEvent("AENC chn=%d worker started (AI %d-%d, %d Hz)", nAe, nAiDev, nAiChn,
               kToneHz[nAiDev][nAiChn]);
  // Input frames arrive every nPtPerFrm samples; the time stamp is the
  // capture time of a frame's first sample.
  const uint64_t u64Start = NowUs();
  uint64_t nSamples = 0;
  uint64_t u64PcmTs = u64Start;
  uint32_t nDropsLogged = 0;
  while (!a.worker.bStop.load()) {
    // Computed from the start time and the total sample count, not by adding up periods, so
    // rounding does not accumulate. With 320 points the first wake is due 40000 us after the
    // start.
    uint64_t u64Due = u64Start + (nSamples + (uint64_t)nPtPerFrm) * 1000000u / 8000u;
    if (a.worker.SleepUntil(u64Due)) break;
    // Read once per input frame, so a channel switched on or off takes effect at the next wake.
    bool bOn = g_abAiOn[nAiDev][nAiChn].load();
    int nQueued = 0;
    bool bDropped = false;
    uint32_t nDropped = 0;
    for (int i = 0; i < nPtPerFrm; i++) {
      uint64_t u64SampleTs = u64Start + (nSamples + (uint64_t)i) * 1000000u / 8000u;
      // The frame's stamp is taken with its first sample, since a frame can span two wakes.
      if (nPcm == 0) u64PcmTs = u64SampleTs;
      // -10 dBFS, but digital silence for the first kSyncMarkMs of every
      // whole second of the capture clock: the mark a test lines up with the
      // sweeping bar of the pictures.
      bool bMark = u64SampleTs / 1000u % 1000u < kSyncMarkMs;
      aPcm[nPcm++] = bMark ? 0 : (int16_t)lround(9830.0 * sin(fPhase));
      // The phase advances during the silent mark and while the channel is off too, so the tone
      // resumes where it would have been. Wrapping at 2 pi keeps the value small and sin accurate
      // on long runs.
      fPhase += fStep;
      if (fPhase > 2 * M_PI) fPhase -= 2 * M_PI;
      if (nPcm < kFrameSamples) continue;
      nPcm = 0;
      // The samples are discarded only after a whole frame was collected, which keeps frame
      // boundaries on the same 160-sample grid across an off period.
      if (!bOn) continue;  // input channel off: nothing captured
      uint32_t nLen;
      if (bAmr) {
        int n = Encoder_Interface_Encode(pAmr, MR122, aPcm, aOut, 0);
        // Skips this frame alone when the encoder yields nothing usable; the loop goes on with the
        // next one.
        if (n <= 0 || (size_t)n > sizeof aOut) continue;
        nLen = (uint32_t)n;
      } else {
        // Frame header: 0x0100, then the payload length in 16-bit words.
        aOut[0] = 0x00;
        aOut[1] = 0x01;
        // 160 payload bytes are 80 words of 16 bits, which fits in the low length byte, so the
        // high byte stays 0.
        aOut[2] = kFrameSamples / 2;
        aOut[3] = 0x00;
        for (int k = 0; k < kFrameSamples; k++)
          aOut[4 + k] = bUlaw ? LinearToUlaw(aPcm[k]) : LinearToAlaw(aPcm[k]);
        nLen = 4 + kFrameSamples;
      }
      // Taken per frame and only after encoding, so readers are not blocked while the codec runs.
      std::lock_guard<std::mutex> lk(g_mtxStream);
      if (AencPush(a, aOut, nLen, u64PcmTs)) {
        nQueued++;
      } else {
        bDropped = true;
        nDropped = a.nDropped;
      }
    }
    // Logs the first drop of this run and then one line for each further 100 or more, so a stalled
    // reader does not flood the journal.
    if (bDropped && (nDropsLogged == 0 || nDropped - nDropsLogged >= 100)) {
      JournalEvent("AENC chn=%d frame dropped (queue full), dropped=%u", nAe, nDropped);
      nDropsLogged = nDropped;
    }
    nSamples += (uint64_t)nPtPerFrm;
    if (nQueued) {
      {
        std::lock_guard<std::mutex> lk(g_mtxStream);
        // The group must be brought up to date under g_mtxStream before waiters are woken,
        // otherwise they could wake and still see the old ready state.
        if (a.nAvGrp >= 0) AvencUpdateReady(a.nAvGrp);
      }
      g_cvStream.notify_all();
    }
    // Far behind (a stopped clock, a debugger): skip ahead instead of bursting.
    uint64_t u64Now = NowUs();
    uint64_t u64Played = u64Start + nSamples * 1000000u / 8000u;
    // Past 500 ms of lag the sample count is moved to the present. After a 2 s stall, for example,
    // the missed frames are never produced and the time stamps jump forward.
    if (u64Now > u64Played + 500000u) nSamples = (u64Now - u64Start) * 8000u / 1000000u;
  }
  if (pAmr) Encoder_Interface_exit(pAmr);
  JournalEvent("AENC chn=%d worker stopped", nAe);
}

// ---- audio output and decoders ----
struct AoChnOut {
  // fd is -1 while no file is open. nDataBytes counts the samples' bytes without the header and so
  // gives the next write position.
  int fd = -1;
  uint32_t nDataBytes = 0;
  uint32_t nRate = 8000;
};
AoChnOut g_aAoOut[AIO_MAX_DEV_NUM][AIO_MAX_CHN_NUM];  // under g_mtxApi

// Stores byte by byte, so the result is little-endian on any host, as WAV requires.
void Le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Fills the 44 bytes of a mono 16-bit PCM header; h must have room for all of them. The RIFF size
// is 36 + nData because it leaves out the first 8 bytes of the file. At 8000 Hz the byte rate is
// 16000.
void WavHeader(uint8_t* h, uint32_t nRate, uint32_t nData) {
  memcpy(h, "RIFF", 4);
  Le32(h + 4, 36 + nData);
  memcpy(h + 8, "WAVEfmt ", 8);
  Le32(h + 16, 16);
  h[20] = 1;  // PCM
  h[21] = 0;
  h[22] = 1;  // mono
  h[23] = 0;
  Le32(h + 24, nRate);
  Le32(h + 28, nRate * 2);
  h[32] = 2;
  h[33] = 0;
  h[34] = 16;
  h[35] = 0;
  memcpy(h + 36, "data", 4);
  Le32(h + 40, nData);
}

// Does nothing without a simulator directory or when the file is already open. Otherwise the file
// is truncated, so switching a channel off and on again starts the recording anew. A failure
// leaves fd at -1: the channel still works and its audio is discarded.
void AoOpen(int d, int c) {
  AoChnOut& o = g_aAoOut[d][c];
  const char* pszDir = SimDir();
  if (!pszDir || o.fd >= 0) return;
  char sz[512];
  snprintf(sz, sizeof sz, "%s/ao%d-%d.wav", pszDir, d, c);
  o.fd = open(sz, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  o.nDataBytes = 0;
  o.nRate = (uint32_t)g_aAo[d].stAttr.enSamplerate;
  if (o.fd < 0) return;
  uint8_t h[44];
  WavHeader(h, o.nRate, 0);
  if (write(o.fd, h, sizeof h) != (ssize_t)sizeof h) {
    close(o.fd);
    o.fd = -1;
  }
}

void AoClose(int d, int c) {
  AoChnOut& o = g_aAoOut[d][c];
  if (o.fd >= 0) close(o.fd);
  o.fd = -1;
}

// One decoder channel with a single buffer that moves from empty to pending (decoded, waiting for
// GetData) to held (the caller reads aPcm) and back on ReleaseData. bPending and bHeld are never
// both set. aPcm holds 32 frames, 5120 samples.
struct AdecState {
  bool bCreated = false;
  ADEC_CHN_ATTR_S stAttr{};
  void* pAmr = nullptr;
  int16_t aPcm[32 * kFrameSamples];
  uint32_t nSamples = 0;
  bool bPending = false, bHeld = false;
  uint32_t nSeq = 0;
};
AdecState g_aAdec[ADEC_MAX_CHN_NUM];  // under g_mtxApi

const int kAmrFrameBytes[9] = {13, 14, 16, 18, 20, 21, 27, 32, 6};

// Can be called on a channel that was never created. Clearing pAmr prevents a second exit on the
// same decoder; a pending or held frame is forgotten.
void AdecFree(AdecState& d) {
  if (d.pAmr) Decoder_Interface_exit(d.pAmr);
  d.pAmr = nullptr;
  d.bCreated = d.bPending = d.bHeld = false;
}

// Format mismatches are reported before range errors. The accepted 80 to 480 points are 10 to 60
// ms at 8 kHz, and the unsigned cast rejects negative work modes too.
HI_S32 CheckAioAttr(const AIO_ATTR_S& a, HI_S32 nIllegal, HI_S32 nNotSupport) {
  if (a.enSamplerate != AUDIO_SAMPLE_RATE_8000) return nNotSupport;
  if (a.enBitwidth != AUDIO_BIT_WIDTH_16) return nNotSupport;
  if (a.enSoundmode != AUDIO_SOUND_MODE_MONO) return nNotSupport;
  if ((unsigned)a.enWorkmode > 3 || a.u32PtNumPerFrm < 80 || a.u32PtNumPerFrm > 480)
    return nIllegal;
  return HI_SUCCESS;
}

// Called before any validation, so a null pointer must be tolerated; it simply adds nothing to the
// journal line.
void ArgAio(SimCall& c, const AIO_ATTR_S* p) {
  if (!p) return;
  c.Arg("enSamplerate=%d enBitwidth=%d enWorkmode=%d enSoundmode=%d u32EXFlag=%u u32FrmNum=%u "
        "u32PtNumPerFrm=%u u32ClkSel=%u",
        p->enSamplerate, p->enBitwidth, p->enWorkmode, p->enSoundmode, p->u32EXFlag,
        p->u32FrmNum, p->u32PtNumPerFrm, p->u32ClkSel);
}

// What tells audio inputs and outputs apart in the calls they share.
struct AioKind {
  // The Aio functions below contain no input or output specifics; everything that differs comes
  // from here. The initialisers of kAi and kAo are positional, so a new field has to be added to
  // both at the same place.
  const char* pszDev;  // argument names in the journal
  const char* pszChn;
  AudioDevState* aDev;  // under g_mtxApi
  HI_S32 nInvalidDev, nInvalidChn, nNullPtr, nSysNotReady, nIllegal, nNotSupport, nNotPerm,
      nNotConfig;
  // What a channel does when it is switched on or off (caller holds g_mtxApi).
  void (*pfnSwitch)(int nDev, int nChn, bool bOn);
};

// Input channels feed the encoder workers through their atomic flags.
void AiSwitch(int d, int c, bool bOn) { g_abAiOn[d][c] = bOn; }

// Output channels write a WAV file while on.
void AoSwitch(int d, int c, bool bOn) {
  if (bOn)
    AoOpen(d, c);
  else
    AoClose(d, c);
}

const AioKind kAi = {"AiDev", "AiChn", g_aAi,
                     HI_ERR_AI_INVALID_DEVID, HI_ERR_AI_INVALID_CHNID, HI_ERR_AI_NULL_PTR,
                     HI_ERR_AI_SYS_NOTREADY, HI_ERR_AI_ILLEGAL_PARAM, HI_ERR_AI_NOT_SUPPORT,
                     HI_ERR_AI_NOT_PERM, HI_ERR_AI_NOT_CONFIG, AiSwitch};
const AioKind kAo = {"AoDev", "AoChn", g_aAo,
                     HI_ERR_AO_INVALID_DEVID, HI_ERR_AO_INVALID_CHNID, HI_ERR_AO_NULL_PTR,
                     HI_ERR_AO_SYS_NOTREADY, HI_ERR_AO_ILLEGAL_PARAM, HI_ERR_AO_NOT_SUPPORT,
                     HI_ERR_AO_NOT_PERM, HI_ERR_AO_NOT_CONFIG, AoSwitch};

// A call on device nDev (its arguments already in c): fault injection,
// number check, then fnBody(dev) under g_mtxApi gives the result.
template <typename F>
HI_S32 AioCall(SimCall& c, const AioKind& k, int nDev, F fnBody) {
  // Injection comes first, so a planned fault wins even over a bad device number, and nothing has
  // been touched by then.
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (nDev < 0 || nDev >= AIO_MAX_DEV_NUM) return c.Ret(k.nInvalidDev);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  // fnBody runs with g_mtxApi held and must not lock it again, as std::mutex is not recursive.
  return c.Ret(fnBody(k.aDev[nDev]));
}

// The same on channel nChn of device nDev: fnBody(dev, chn flag).
template <typename F>
HI_S32 AioChnCall(SimCall& c, const AioKind& k, int nDev, int nChn, F fnBody) {
  return AioCall(c, k, nDev, [&](AudioDevState& d) -> HI_S32 {
    if (nChn < 0 || nChn >= AIO_MAX_CHN_NUM) return k.nInvalidChn;
    // The flag is passed by reference, so the body can change the channel's state directly.
    return fnBody(d, d.abChn[nChn]);
  });
}

HI_S32 AioSetPubAttr(const AioKind& k, const char* pszName, int nDev, const AIO_ATTR_S* pstAttr) {
  SimCall c(pszName);
  c.Arg("%s=%d", k.pszDev, nDev);
  ArgAio(c, pstAttr);
  return AioCall(c, k, nDev, [&](AudioDevState& d) -> HI_S32 {
    if (!pstAttr) return k.nNullPtr;
    if (!g_sys.bSysInit) return k.nSysNotReady;
    HI_S32 nErr = CheckAioAttr(*pstAttr, k.nIllegal, k.nNotSupport);
    if (nErr) return nErr;
    // Attributes stay fixed while the device is enabled, because AoOpen takes the sample rate from
    // them and AencStart the frame size. To change them, disable the device first.
    if (d.bEnabled) return k.nNotPerm;
    d.stAttr = *pstAttr;
    d.bPubAttr = true;
    return HI_SUCCESS;
  });
}

HI_S32 AioGetPubAttr(const AioKind& k, const char* pszName, int nDev, AIO_ATTR_S* pstAttr) {
  SimCall c(pszName);
  c.Arg("%s=%d", k.pszDev, nDev);
  return AioCall(c, k, nDev, [&](AudioDevState& d) -> HI_S32 {
    if (!pstAttr) return k.nNullPtr;
    if (!d.bPubAttr) return k.nNotConfig;
    *pstAttr = d.stAttr;
    return HI_SUCCESS;
  });
}

HI_S32 AioEnable(const AioKind& k, const char* pszName, int nDev) {
  SimCall c(pszName);
  c.Arg("%s=%d", k.pszDev, nDev);
  return AioCall(c, k, nDev, [&](AudioDevState& d) -> HI_S32 {
    if (!g_sys.bSysInit) return k.nSysNotReady;
    if (!d.bPubAttr) return k.nNotConfig;
    d.bEnabled = true;
    return HI_SUCCESS;
  });
}

HI_S32 AioDisable(const AioKind& k, const char* pszName, int nDev) {
  SimCall c(pszName);
  c.Arg("%s=%d", k.pszDev, nDev);
  return AioCall(c, k, nDev, [&](AudioDevState& d) -> HI_S32 {
    // A device with any channel on cannot be disabled, which keeps the rule that a channel is on
    // only while its device is enabled. Disabling a device that is already off succeeds.
    for (bool b : d.abChn)
      if (b) return k.nNotPerm;
    d.bEnabled = false;
    return HI_SUCCESS;
  });
}

HI_S32 AioEnableChn(const AioKind& k, const char* pszName, int nDev, int nChn) {
  SimCall c(pszName);
  c.Arg("%s=%d %s=%d", k.pszDev, nDev, k.pszChn, nChn);
  return AioChnCall(c, k, nDev, nChn, [&](AudioDevState& d, bool& bOn) -> HI_S32 {
    if (!d.bEnabled) return k.nNotPerm;
    // The switch runs only on a change from off to on; enabling a channel twice succeeds and has
    // no further effect.
    if (!bOn) k.pfnSwitch(nDev, nChn, true);
    bOn = true;
    return HI_SUCCESS;
  });
}

HI_S32 AioDisableChn(const AioKind& k, const char* pszName, int nDev, int nChn) {
  SimCall c(pszName);
  c.Arg("%s=%d %s=%d", k.pszDev, nDev, k.pszChn, nChn);
  return AioChnCall(c, k, nDev, nChn, [&](AudioDevState&, bool& bOn) -> HI_S32 {
    // Runs without looking at the current state: both switch functions accept a channel that is
    // already off, so repeated disabling succeeds. For an input, a running encoder worker keeps
    // going and merely stops queuing frames.
    k.pfnSwitch(nDev, nChn, false);
    bOn = false;
    return HI_SUCCESS;
  });
}

}  // namespace

// Reads the flag that g_mtxApi guards, so callers need that lock; out-of-range numbers count as
// off.
bool AiChnOn(int d, int c) {
  return d >= 0 && d < AIO_MAX_DEV_NUM && c >= 0 && c < AIO_MAX_CHN_NUM && g_aAi[d].abChn[c];
}

bool AencExists(int n) { return n >= 0 && n < AENC_MAX_CHN_NUM && g_aAenc[n].bCreated; }

// Starts the worker if it is not yet running. The numbers are not checked here, so the caller must
// pass valid ones. The input frame size is read once, and later attribute changes do not reach a
// running worker.
HI_S32 AencStart(int nAe, int nAiDev, int nAiChn) {
  AencState& a = g_aAenc[nAe];
  if (a.worker.Running()) return HI_SUCCESS;
  int nPt = (int)g_aAi[nAiDev].stAttr.u32PtNumPerFrm;
  {
    std::lock_guard<std::mutex> lk(g_mtxStream);
    // Frames left from before a stop are stale.
    while (a.nCount > a.nHanded) a.nCount--;
  }
  if (!a.worker.Start([=] { AudioWorker(nAe, nAiDev, nAiChn, nPt); })) return HI_ERR_AENC_NOMEM;
  return HI_SUCCESS;
}

void AencStop(int nAe) { g_aAenc[nAe].worker.Stop(); }

// Stops the encoder and empties its queue (caller holds g_mtxApi).
void AencFree(int nAe) {
  // The worker is stopped before g_mtxStream is taken, because it locks that mutex itself to queue
  // frames. Clearing the slots afterwards invalidates every pStream pointer that a reader still
  // holds.
  AencStop(nAe);
  AencState& a = g_aAenc[nAe];
  std::lock_guard<std::mutex> lk(g_mtxStream);
  a.bCreated = false;
  a.bOpen = false;
  a.vSlots.clear();
  a.nFirst = a.nCount = a.nHanded = 0;
  a.nAvGrp = -1;
}

// A negative nGrp detaches the channel. While a group is set, the worker updates that group after
// queuing and HI_MPI_AENC_DestroyChn answers busy. No lock is taken here, so the caller must hold
// g_mtxStream.
void AencSetAvGroup(int nAe, int nGrp) {
  if (nAe >= 0 && nAe < AENC_MAX_CHN_NUM) g_aAenc[nAe].nAvGrp = nGrp;
}

// True exactly when AencTakeReady with room for one frame would return one. The caller holds
// g_mtxStream.
bool AencHasReady(int nAe) {
  if (nAe < 0 || nAe >= AENC_MAX_CHN_NUM) return false;
  const AencState& a = g_aAenc[nAe];
  return a.bOpen && a.nHanded < a.nCount;
}

// Hands out up to nMax frames, oldest first, and returns how many. Nothing is copied: pStream
// points into the slot and stays valid until the frame is released or the channel is freed, so
// each frame needs its own AencReleaseSeq. The caller holds g_mtxStream.
int AencTakeReady(int nAe, AUDIO_STREAM_S* pOut, int nMax) {
  if (nAe < 0 || nAe >= AENC_MAX_CHN_NUM) return 0;
  AencState& a = g_aAenc[nAe];
  if (!a.bOpen) return 0;
  int n = 0;
  const int nSlots = (int)a.vSlots.size();
  while (n < nMax && a.nHanded < a.nCount) {
    AudioSlot& s = a.vSlots[(size_t)((a.nFirst + a.nHanded) % nSlots)];
    pOut[n].pStream = s.aData;
    pOut[n].u32Len = s.nLen;
    pOut[n].u64TimeStamp = s.u64Ts;
    pOut[n].u32Seq = s.nSeq;
    s.bHanded = true;
    a.nHanded++;
    n++;
  }
  return n;
}

// Returns 1 if the frame was out and is now released, 0 for an unknown number, a repeated release
// or a closed channel. Only handed-out slots are searched, so a frame that was never taken cannot
// be released. The caller holds g_mtxStream.
int AencReleaseSeq(int nAe, uint32_t nSeq) {
  if (nAe < 0 || nAe >= AENC_MAX_CHN_NUM) return 0;
  AencState& a = g_aAenc[nAe];
  if (!a.bOpen) return 0;
  const int nSlots = (int)a.vSlots.size();
  for (int i = 0; i < a.nHanded; i++) {
    AudioSlot& s = a.vSlots[(size_t)((a.nFirst + i) % nSlots)];
    if (s.nSeq != nSeq || s.bReleased) continue;
    s.bReleased = true;
    // Slots leave only from the front, so releases may come in any order. With 5, 6 and 7 out,
    // releasing 6 just marks it; releasing 5 then frees both 5 and 6 and leaves 7 at the front.
    while (a.nCount > 0 && a.vSlots[(size_t)a.nFirst].bReleased) {
      a.vSlots[(size_t)a.nFirst].bReleased = a.vSlots[(size_t)a.nFirst].bHanded = false;
      a.nFirst = (a.nFirst + 1) % nSlots;
      a.nCount--;
      a.nHanded--;
    }
    return 1;
  }
  return 0;
}

// Returns all audio to its initial state without the busy and permission checks of the single
// calls. As it uses AencFree, the caller must hold g_mtxApi and must not hold g_mtxStream.
void AudioDestroyAll() {
  for (int i = 0; i < AENC_MAX_CHN_NUM; i++) AencFree(i);
  // Wakes threads waiting for frames so that they notice the channels are gone.
  g_cvStream.notify_all();
  for (AdecState& d : g_aAdec) AdecFree(d);
  for (int d = 0; d < AIO_MAX_DEV_NUM; d++) {
    for (int c = 0; c < AIO_MAX_CHN_NUM; c++) {
      AoClose(d, c);
      g_abAiOn[d][c] = false;
    }
    g_aAi[d] = AudioDevState();
    g_aAo[d] = AudioDevState();
  }
}

}  // namespace mppsim

using namespace mppsim;

extern "C" {

// Needs no lock, since the table is constant; 0 stands for an invalid device or channel.
int MppSimToneHz(int nAiDev, int nAiChn) {
  if (nAiDev < 0 || nAiDev >= AIO_MAX_DEV_NUM || nAiChn < 0 || nAiChn >= AIO_MAX_CHN_NUM)
    return 0;
  return kToneHz[nAiDev][nAiChn];
}

// ---- AI --------------------------------------------------------------------

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AiDev, const AIO_ATTR_S* pstAttr) {
  return AioSetPubAttr(kAi, "HI_MPI_AI_SetPubAttr", AiDev, pstAttr);
}

HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV AiDev, AIO_ATTR_S* pstAttr) {
  return AioGetPubAttr(kAi, "HI_MPI_AI_GetPubAttr", AiDev, pstAttr);
}

HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AiDev) { return AioEnable(kAi, "HI_MPI_AI_Enable", AiDev); }

HI_S32 HI_MPI_AI_Disable(AUDIO_DEV AiDev) { return AioDisable(kAi, "HI_MPI_AI_Disable", AiDev); }

HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AiDev, AI_CHN AiChn) {
  return AioEnableChn(kAi, "HI_MPI_AI_EnableChn", AiDev, AiChn);
}

HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV AiDev, AI_CHN AiChn) {
  return AioDisableChn(kAi, "HI_MPI_AI_DisableChn", AiDev, AiChn);
}

// ---- AENC ------------------------------------------------------------------

HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN AeChn, const AENC_CHN_ATTR_S* pstAttr) {
  // Sets up the channel and its empty ring but produces no frames until AencStart runs. All checks
  // come before the first change, so a refused call leaves the channel as it was.
  SimCall c("HI_MPI_AENC_CreateChn");
  c.Arg("AeChn=%d", AeChn);
  if (pstAttr) {
    c.Arg("enType=%d u32BufSize=%u", pstAttr->enType, pstAttr->u32BufSize);
    if (pstAttr->enType == PT_AMR)
      c.Arg("enFormat=%d enMode=%d s32Dtx=%d", pstAttr->stAmr.enFormat, pstAttr->stAmr.enMode,
            pstAttr->stAmr.s32Dtx);
  }
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AeChn < 0 || AeChn >= AENC_MAX_CHN_NUM) return c.Ret(HI_ERR_AENC_INVALID_CHNID);
  if (!pstAttr) return c.Ret(HI_ERR_AENC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_sys.bSysInit) return c.Ret(HI_ERR_AENC_SYS_NOTREADY);
  AencState& a = g_aAenc[AeChn];
  if (a.bCreated) return c.Ret(HI_ERR_AENC_EXIST);
  if (pstAttr->enType != PT_AMR && pstAttr->enType != PT_G711U && pstAttr->enType != PT_G711A)
    return c.Ret(HI_ERR_AENC_NOT_SUPPORT);
  // Only 12.2 kbit/s without DTX: what the device uses and the packer expects.
  if (pstAttr->enType == PT_AMR &&
      (pstAttr->stAmr.enMode != AMR_MODE_MR122 || pstAttr->stAmr.s32Dtx != 0 ||
       pstAttr->stAmr.enFormat != AMR_FORMAT_MMS))
    return c.Ret(HI_ERR_AENC_NOT_SUPPORT);
  // The size counts frames, not bytes: 64 slots hold 1280 ms of audio.
  if (pstAttr->u32BufSize < 2 || pstAttr->u32BufSize > 64) return c.Ret(HI_ERR_AENC_ILLEGAL_PARAM);
  // Second lock, always after g_mtxApi; taking the two in the opposite order elsewhere could
  // deadlock.
  std::lock_guard<std::mutex> lk2(g_mtxStream);
  a.stAttr = *pstAttr;
  a.vSlots.assign(pstAttr->u32BufSize, AudioSlot());
  a.nFirst = a.nCount = a.nHanded = 0;
  a.nNextSeq = a.nDropped = 0;
  a.nAvGrp = -1;
  a.bOpen = true;
  a.bCreated = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN AeChn) {
  SimCall c("HI_MPI_AENC_DestroyChn");
  c.Arg("AeChn=%d", AeChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AeChn < 0 || AeChn >= AENC_MAX_CHN_NUM) return c.Ret(HI_ERR_AENC_INVALID_CHNID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AencState& a = g_aAenc[AeChn];
  if (!a.bCreated) return c.Ret(HI_ERR_AENC_UNEXIST);
  {
    // Held only for this test, because AencFree locks the same mutex again. A channel still in a
    // group must be detached first.
    std::lock_guard<std::mutex> lk2(g_mtxStream);
    if (a.nAvGrp >= 0) return c.Ret(HI_ERR_AENC_BUSY);
  }
  AencFree(AeChn);
  return c.Ret(HI_SUCCESS);
}

// ---- AO --------------------------------------------------------------------

HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AoDev, const AIO_ATTR_S* pstAttr) {
  return AioSetPubAttr(kAo, "HI_MPI_AO_SetPubAttr", AoDev, pstAttr);
}

HI_S32 HI_MPI_AO_GetPubAttr(AUDIO_DEV AoDev, AIO_ATTR_S* pstAttr) {
  return AioGetPubAttr(kAo, "HI_MPI_AO_GetPubAttr", AoDev, pstAttr);
}

HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AoDev) { return AioEnable(kAo, "HI_MPI_AO_Enable", AoDev); }

HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AoDev) { return AioDisable(kAo, "HI_MPI_AO_Disable", AoDev); }

HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AoDev, AO_CHN AoChn) {
  return AioEnableChn(kAo, "HI_MPI_AO_EnableChn", AoDev, AoChn);
}

HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AoDev, AO_CHN AoChn) {
  return AioDisableChn(kAo, "HI_MPI_AO_DisableChn", AoDev, AoChn);
}

HI_S32 HI_MPI_AO_SendFrame(AUDIO_DEV AoDev, AO_CHN AoChn, const AUDIO_FRAME_S* pstData,
                           HI_BOOL bBlock) {
  SimCall c("HI_MPI_AO_SendFrame", true);
  c.Arg("AoDev=%d AoChn=%d bBlock=%d", AoDev, AoChn, bBlock);
  if (pstData) c.Arg("u32Len=%u", pstData->u32Len);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AoDev < 0 || AoDev >= AIO_MAX_DEV_NUM) return c.Ret(HI_ERR_AO_INVALID_DEVID);
  if (AoChn < 0 || AoChn >= AIO_MAX_CHN_NUM) return c.Ret(HI_ERR_AO_INVALID_CHNID);
  if (!pstData || !pstData->pVirAddr) return c.Ret(HI_ERR_AO_NULL_PTR);
  // At most 8192 bytes, that is 4096 samples; an odd length would split a 16-bit sample.
  if (pstData->u32Len > 4096 * 2 || (pstData->u32Len & 1) ||
      pstData->enBitwidth != AUDIO_BIT_WIDTH_16)
    return c.Ret(HI_ERR_AO_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_aAo[AoDev].abChn[AoChn]) return c.Ret(HI_ERR_AO_NOT_PERM);
  AoChnOut& o = g_aAoOut[AoDev][AoChn];
  // Without an open file, or with an empty frame, the call succeeds and nothing is stored. bBlock
  // is only journalled: frames are written at once, not at playing speed.
  if (o.fd >= 0 && pstData->u32Len > 0) {
    ssize_t n = pwrite(o.fd, pstData->pVirAddr, pstData->u32Len, 44 + (off_t)o.nDataBytes);
    if (n > 0) {
      // Counts what was really written, so after a short write the next frame follows without a
      // gap.
      o.nDataBytes += (uint32_t)n;
      // Keep the header right after every frame so the file is always whole.
      uint8_t h[44];
      WavHeader(h, o.nRate, o.nDataBytes);
      if (pwrite(o.fd, h, sizeof h, 0) != (ssize_t)sizeof h) return c.Ret(HI_ERR_AO_BUSY);
    }
  }
  return c.Ret(HI_SUCCESS);
}

// ---- ADEC ------------------------------------------------------------------

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S* pstAttr) {
  SimCall c("HI_MPI_ADEC_CreateChn");
  c.Arg("AdChn=%d", AdChn);
  if (pstAttr)
    c.Arg("enType=%d u32BufSize=%u enMode=%d", pstAttr->enType, pstAttr->u32BufSize,
          pstAttr->enMode);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM) return c.Ret(HI_ERR_ADEC_INVALID_CHNID);
  if (!pstAttr) return c.Ret(HI_ERR_ADEC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  if (!g_sys.bSysInit) return c.Ret(HI_ERR_ADEC_SYS_NOTREADY);
  AdecState& d = g_aAdec[AdChn];
  if (d.bCreated) return c.Ret(HI_ERR_ADEC_EXIST);
  if (pstAttr->enType != PT_AMR && pstAttr->enType != PT_G711U && pstAttr->enType != PT_G711A)
    return c.Ret(HI_ERR_ADEC_NOT_SUPPORT);
  if ((unsigned)pstAttr->enMode > 1) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
  if (pstAttr->enType == PT_AMR) {
    // Only AMR needs a decoder object; G.711 is converted sample by sample without state. If this
    // fails, bCreated is still false and the channel can be created again.
    d.pAmr = Decoder_Interface_init();
    if (!d.pAmr) return c.Ret(HI_ERR_ADEC_NOMEM);
  }
  d.stAttr = *pstAttr;
  d.bPending = d.bHeld = false;
  d.nSeq = 0;
  d.bCreated = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn) {
  SimCall c("HI_MPI_ADEC_DestroyChn");
  c.Arg("AdChn=%d", AdChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM) return c.Ret(HI_ERR_ADEC_INVALID_CHNID);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AdecState& d = g_aAdec[AdChn];
  if (!d.bCreated) return c.Ret(HI_ERR_ADEC_UNEXIST);
  AdecFree(d);
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S* pstStream, HI_BOOL bBlock) {
  SimCall c("HI_MPI_ADEC_SendStream", true);
  c.Arg("AdChn=%d bBlock=%d", AdChn, bBlock);
  if (pstStream) c.Arg("u32Len=%u", pstStream->u32Len);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM) return c.Ret(HI_ERR_ADEC_INVALID_CHNID);
  if (!pstStream || !pstStream->pStream) return c.Ret(HI_ERR_ADEC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AdecState& d = g_aAdec[AdChn];
  if (!d.bCreated) return c.Ret(HI_ERR_ADEC_UNEXIST);
  // There is one buffer, and a held frame is still being read from it. Each SendStream must
  // therefore be followed by GetData and ReleaseData before the next one is accepted.
  if (d.bPending || d.bHeld) return c.Ret(HI_ERR_ADEC_BUF_FULL);
  const uint8_t* p = pstStream->pStream;
  const uint32_t nLen = pstStream->u32Len;
  if (nLen == 0) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
  uint32_t nOut = 0;
  if (d.stAttr.enType == PT_AMR) {
    // A first pass only walks the frame headers, so a damaged buffer is refused as a whole before
    // the decoder's state or aPcm has changed. Example: 64 bytes starting with 0x3C give type
    // (0x3C >> 3) & 15 = 7 and size 32; a second such frame makes 320 samples.
    uint32_t nPos = 0;
    while (nPos < nLen) {
      int nType = (p[nPos] >> 3) & 0x0F;
      if (nType > 8) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
      uint32_t nSize = (uint32_t)kAmrFrameBytes[nType];
      if (nPos + nSize > nLen) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);  // cut frame
      // Refuses a 33rd frame, which would run past the end of aPcm.
      if (nOut + kFrameSamples > sizeof d.aPcm / sizeof d.aPcm[0])
        return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
      nPos += nSize;
      nOut += kFrameSamples;
    }
    nPos = 0;
    nOut = 0;
    // The second pass needs no checks, as the first one has proved that every frame is complete
    // and fits.
    while (nPos < nLen) {
      int nType = (p[nPos] >> 3) & 0x0F;
      Decoder_Interface_Decode(d.pAmr, p + nPos, d.aPcm + nOut, 0);
      nPos += (uint32_t)kAmrFrameBytes[nType];
      nOut += kFrameSamples;
    }
  } else {
    // In G.711 each byte becomes one sample and no frame header is interpreted, so up to 5120
    // bytes are accepted.
    if (nLen > sizeof d.aPcm / sizeof d.aPcm[0]) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
    for (uint32_t i = 0; i < nLen; i++)
      d.aPcm[i] = d.stAttr.enType == PT_G711U ? UlawToLinear(p[i]) : AlawToLinear(p[i]);
    nOut = nLen;
  }
  d.nSamples = nOut;
  d.bPending = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_GetData(ADEC_CHN AdChn, AUDIO_FRAME_S* pstData) {
  SimCall c("HI_MPI_ADEC_GetData", true);
  c.Arg("AdChn=%d", AdChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM) return c.Ret(HI_ERR_ADEC_INVALID_CHNID);
  if (!pstData) return c.Ret(HI_ERR_ADEC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AdecState& d = g_aAdec[AdChn];
  if (!d.bCreated) return c.Ret(HI_ERR_ADEC_UNEXIST);
  if (!d.bPending) return c.Ret(HI_ERR_ADEC_BUF_EMPTY, HI_ERR_ADEC_BUF_EMPTY);
  memset(pstData, 0, sizeof *pstData);
  pstData->enBitwidth = AUDIO_BIT_WIDTH_16;
  pstData->enSoundmode = AUDIO_SOUND_MODE_MONO;
  // Points into the channel's own buffer, which stays unchanged until ReleaseData because
  // SendStream is refused while the frame is held.
  pstData->pVirAddr = d.aPcm;
  // Length in bytes: one 160-sample frame gives 320.
  pstData->u32Len = d.nSamples * 2;
  // The time of this call; the time stamp of the stream passed to SendStream is not carried over.
  pstData->u64TimeStamp = NowUs();
  pstData->u32Seq = d.nSeq++;
  d.bPending = false;
  d.bHeld = true;
  return c.Ret(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_ReleaseData(ADEC_CHN AdChn, const AUDIO_FRAME_S* pstData) {
  SimCall c("HI_MPI_ADEC_ReleaseData", true);
  c.Arg("AdChn=%d", AdChn);
  int nCode;
  if (c.Injected(&nCode)) return c.Ret(nCode);
  if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM) return c.Ret(HI_ERR_ADEC_INVALID_CHNID);
  if (!pstData) return c.Ret(HI_ERR_ADEC_NULL_PTR);
  std::lock_guard<std::mutex> lk(g_mtxApi);
  AdecState& d = g_aAdec[AdChn];
  if (!d.bCreated) return c.Ret(HI_ERR_ADEC_UNEXIST);
  // The frame is recognised by its data pointer alone, so a copy of the structure is accepted too.
  // A second release, or one without GetData, fails.
  if (!d.bHeld || pstData->pVirAddr != d.aPcm) return c.Ret(HI_ERR_ADEC_ILLEGAL_PARAM);
  d.bHeld = false;
  return c.Ret(HI_SUCCESS);
}

}  // extern "C"
