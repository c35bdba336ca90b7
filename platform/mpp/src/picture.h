// Test-pattern pictures of the simulated video input, with what the
// platform draws over them (cover regions, OSD, motion marks, grey).
#ifndef MPP_PICTURE_H
#define MPP_PICTURE_H

#include <cstdint>
#include <memory>
#include <vector>

namespace mppsim {

// Planar YUV 4:2:0 (I420), strides w and w/2; w and h even.
struct Yuv {
  int nW = 0, nH = 0;
  std::vector<uint8_t> vBuf;
  void Resize(int w, int h) {
    nW = w;
    nH = h;
    vBuf.assign((size_t)w * h * 3 / 2, 0);
  }
  uint8_t* Y() { return vBuf.data(); }
  uint8_t* U() { return vBuf.data() + (size_t)nW * nH; }
  uint8_t* V() { return vBuf.data() + (size_t)nW * nH * 5 / 4; }
  const uint8_t* Y() const { return vBuf.data(); }
  const uint8_t* U() const { return vBuf.data() + (size_t)nW * nH; }
  const uint8_t* V() const { return vBuf.data() + (size_t)nW * nH * 5 / 4; }
};

// Front-end image controls (0..255; neutral 128, 128, 0, 128).
struct ColorAdj {
  int nContrast = 128, nBrightness = 128, nHue = 0, nSaturation = 128;
  bool operator==(const ColorAdj& o) const {
    return nContrast == o.nContrast && nBrightness == o.nBrightness && nHue == o.nHue &&
           nSaturation == o.nSaturation;
  }
  bool operator!=(const ColorAdj& o) const { return !(*this == o); }
};

// A cover region already scaled to the picture.
struct CoverDraw {
  int nX, nY, nW, nH;
  uint32_t nRgb;
  int nLayer;
  bool bSolid;
};

// A loaded OSD bitmap (4:4:4 YUV, opaque).
struct OsdBitmap {
  int nW = 0, nH = 0;
  std::vector<uint8_t> vY, vU, vV;
};

struct OsdDraw {
  int nType;  // 0 time, 1 text, 2 bmp
  int nPos;   // 0..5
  int nAlpha;
  int nFont;
  char szText[64];
  std::shared_ptr<const OsdBitmap> pBmp;
};

struct MotionDraw {
  int nX, nY, nW, nH;
};

// What a worker needs to draw one picture of its channel.
struct SceneDraw {
  int nViDev = 0, nViChn = 0;
  ColorAdj adj;
  bool bGrey = false;
  std::vector<CoverDraw> vCovers;  // sorted by layer
  std::vector<OsdDraw> vOsd;
  std::vector<MotionDraw> vMotion;
};

// The still part of the pattern: colour bars, ramp and the input's name.
void RenderBackground(Yuv* pBg, int nViDev, int nViChn, const ColorAdj& adj);
// One picture: background, moving bar, picture counter, then motion marks,
// covers, grey and OSD.
void RenderPicture(Yuv* pOut, const Yuv& bg, uint64_t u64PtsUs, uint32_t nSeq,
                   const SceneDraw& scene);

// Loads an uncompressed 24/32-bit BMP (at most 512x512); null on failure.
std::shared_ptr<const OsdBitmap> LoadBmp(const char* pszPath);

void RgbToYuv(uint32_t nRgb, uint8_t* pY, uint8_t* pU, uint8_t* pV);

}  // namespace mppsim

#endif
