// Video codecs of the simulator: H.264 (openh264) and JPEG (libjpeg).
#ifndef MPP_CODEC_VIDEO_H
#define MPP_CODEC_VIDEO_H

#include <cstddef>
#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace mppsim {

struct Yuv;

struct H264Params {
  int nWidth = 0, nHeight = 0;
  int nFps = 25;
  int nBitrateKbps = 1024;
  bool bCbr = true;
  int nGop = 50;
  int nMaxNalBytes = 0;  // 0: one slice per picture
};

struct Nal {
  const uint8_t* p;  // start code included (4 bytes)
  size_t n;
  int nType;
};

// One openh264 encoder. Not thread-safe; owned by one worker.
class H264Encoder {
 public:
  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // 1 ok, 0 failed. Re-opening replaces the encoder (next picture is IDR).
  int Open(const H264Params& par);
  void Close();
  // Rate, frame rate and GOP without a new encoder. 1 ok, 0 failed.
  int Retune(const H264Params& par);
  // Encodes one picture; *pvNals points into the encoder's memory until the
  // next call. SPS and PPS precede every IDR. 1 ok (0 NALs: skipped), 0 failed.
  int Encode(const Yuv& pic, uint64_t u64Ms, bool bIdr, std::vector<Nal>* pvNals);
  const H264Params& Params() const { return m_par; }
  bool IsOpen() const { return m_pEnc != nullptr; }

 private:
  ISVCEncoder* m_pEnc = nullptr;
  H264Params m_par;
  std::vector<uint8_t> m_vFix;  // NALs with a 3-byte start code widened to 4
};

// Baseline 4:2:0 JPEG with the standard Huffman tables, no restart markers
// and both quantisation tables in one DQT segment. nQuality 1..100.
// *pnHeaderEnd gets the offset just past the SOS segment. 1 ok, 0 failed.
int JpegEncode(const Yuv& pic, int nQuality, std::vector<uint8_t>* pvOut, size_t* pnHeaderEnd);

}  // namespace mppsim

#endif
