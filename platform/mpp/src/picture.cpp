// Test-pattern pictures of the simulated video input.
#include "picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "font5x7.h"

namespace mppsim {

namespace {

inline uint8_t Clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// The front end's controls act on every captured pixel; the pattern is made
// of a few flat colours, so applying them per colour is enough.
void Adjust(const ColorAdj& a, uint8_t* py, uint8_t* pu, uint8_t* pv) {
  int y = *py, u = *pu - 128, v = *pv - 128;
  // 128 is neutral for contrast, brightness and saturation. Contrast scales the distance from
  // mid-grey, then brightness shifts it: y 235 with contrast 64 and brightness 138 gives 53 + 128
  // + 10 = 191.
  y = (y - 128) * a.nContrast / 128 + 128 + (a.nBrightness - 128);
  if (a.nHue != 0) {
    // 256 hue steps make a full turn, so 64 is 90 degrees and moves (100, 0) to (0, 100). Both
    // results are computed before u and v change, as each needs the old pair.
    double th = a.nHue * 2.0 * M_PI / 256.0;
    double c = cos(th), s = sin(th);
    int u2 = (int)lround(u * c - v * s);
    int v2 = (int)lround(u * s + v * c);
    u = u2;
    v = v2;
  }
  u = u * a.nSaturation / 128;
  v = v * a.nSaturation / 128;
  *py = Clamp8(y);
  *pu = Clamp8(u + 128);
  *pv = Clamp8(v + 128);
}

// Clips to the picture, so callers may pass boxes partly or wholly outside it; an empty or
// negative size draws nothing.
void FillRect(Yuv* p, int x, int y, int w, int h, uint8_t yy, uint8_t uu, uint8_t vv) {
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(p->nW, x + w), y1 = std::min(p->nH, y + h);
  if (x0 >= x1 || y0 >= y1) return;
  for (int r = y0; r < y1; r++) memset(p->Y() + (size_t)r * p->nW + x0, yy, (size_t)(x1 - x0));
  // Chroma is rounded outwards to whole 2x2 blocks: columns 3 to 4 touch chroma samples 1 and 2,
  // which colour pixels 2 to 5. Callers that must not tint their neighbours use even edges.
  int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
  int cw = p->nW / 2;
  for (int r = cy0; r < cy1; r++) {
    memset(p->U() + (size_t)r * cw + cx0, uu, (size_t)(cx1 - cx0));
    memset(p->V() + (size_t)r * cw + cx0, vv, (size_t)(cx1 - cx0));
  }
}

// Darkens the box towards black with opacity nAlpha/255.
void ShadeRect(Yuv* p, int x, int y, int w, int h, int nAlpha) {
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(p->nW, x + w), y1 = std::min(p->nH, y + h);
  if (x0 >= x1 || y0 >= y1) return;
  for (int r = y0; r < y1; r++) {
    uint8_t* py = p->Y() + (size_t)r * p->nW;
    // 16 is video black. Opacity 255 lands exactly on it, and 128 takes 235 to 126.
    for (int c = x0; c < x1; c++) py[c] = (uint8_t)(py[c] + (16 - py[c]) * nAlpha / 255);
  }
  int cw = p->nW / 2;
  for (int r = y0 / 2; r < (y1 + 1) / 2; r++) {
    uint8_t* pu = p->U() + (size_t)r * cw;
    uint8_t* pv = p->V() + (size_t)r * cw;
    for (int c = x0 / 2; c < (x1 + 1) / 2; c++) {
      // Chroma fades towards 128, which is neutral, so colour goes as the box darkens.
      pu[c] = (uint8_t)(pu[c] + (128 - pu[c]) * nAlpha / 255);
      pv[c] = (uint8_t)(pv[c] + (128 - pv[c]) * nAlpha / 255);
    }
  }
}

void PutBlock(Yuv* p, int x, int y, int s, uint8_t yy) {
  FillRect(p, x, y, s, s, yy, 128, 128);
}

int TextWidth(const char* psz, int s) {
  int n = (int)strlen(psz);
  // A character takes five columns and a gap of one, and the gap after the last is dropped: three
  // characters at scale 2 are 3 * 12 - 2 = 34 pixels wide.
  return n > 0 ? n * 6 * s - s : 0;
}

// Glyphs in light grey with a dark shadow so they read on any background.
void DrawText(Yuv* p, int x, int y, int s, const char* psz) {
  // The whole string's shadow is drawn before any light glyph, so a shadow can't cover the
  // neighbouring letter. The offset is half the scale rounded up: 1 at scale 1, 2 at scale 3.
  for (int pass = 0; pass < 2; pass++) {
    int off = pass == 0 ? (s + 1) / 2 : 0;
    uint8_t yy = pass == 0 ? 16 : 235;
    int cx = x;
    for (const char* q = psz; *q; q++, cx += 6 * s) {
      const unsigned char* g = Glyph5x7(*q);
      for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
          if (g[r] & (0x10 >> c)) PutBlock(p, cx + c * s + off, y + r * s + off, s, yy);
    }
  }
}

void DrawBitmap(Yuv* p, int x, int y, const OsdBitmap& b) {
  for (int r = 0; r < b.nH; r++) {
    int py = y + r;
    if (py < 0 || py >= p->nH) continue;
    for (int c = 0; c < b.nW; c++) {
      int px = x + c;
      if (px < 0 || px >= p->nW) continue;
      size_t i = (size_t)r * b.nW + c;
      p->Y()[(size_t)py * p->nW + px] = b.vY[i];
      // Chroma is taken from the bitmap pixel that lands on an even row and column, without
      // averaging. Bitmaps keep full-size chroma so this works at odd positions too.
      if (!(py & 1) && !(px & 1)) {
        size_t ci = (size_t)(py / 2) * (p->nW / 2) + px / 2;
        p->U()[ci] = b.vU[i];
        p->V()[ci] = b.vV[i];
      }
    }
  }
}

// One step per 240 lines, at least 1: a height of 1080 gives 4.
int BaseScale(int nH) { return std::max(1, nH / 240); }

}  // namespace

void RgbToYuv(uint32_t nRgb, uint8_t* pY, uint8_t* pU, uint8_t* pV) {
  // Integer BT.601 conversion to video range, with 128 added for rounding before the shift. White
  // gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235.
  int r = (int)((nRgb >> 16) & 0xFF), g = (int)((nRgb >> 8) & 0xFF), b = (int)(nRgb & 0xFF);
  *pY = Clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *pU = Clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *pV = Clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void RenderBackground(Yuv* pBg, int nViDev, int nViChn, const ColorAdj& adj) {
  const int w = pBg->nW, h = pBg->nH;
  // 75% colour bars over two thirds, a grey ramp below.
  static const uint32_t s_aBars[8] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00,
                                      0xBF00BF, 0xBF0000, 0x0000BF, 0x101010};
  // Kept even so that bars and ramp don't share a chroma row; height 1080 gives 720.
  int nBarsH = (h * 2 / 3) & ~1;
  for (int i = 0; i < 8; i++) {
    uint8_t y, u, v;
    RgbToYuv(s_aBars[i], &y, &u, &v);
    Adjust(adj, &y, &u, &v);
    // Both edges come from the same formula, so one bar ends where the next begins even when w is
    // not divisible by 8.
    int x0 = (w * i / 8) & ~1, x1 = (w * (i + 1) / 8) & ~1;
    FillRect(pBg, x0, 0, x1 - x0, nBarsH, y, u, v);
  }
  for (int x = 0; x < w; x += 2) {
    // Runs from 16 at the left towards 235 at the right, in two-pixel steps to match the chroma
    // grid.
    uint8_t y = (uint8_t)(16 + 219 * x / std::max(1, w - 1)), u = 128, v = 128;
    Adjust(adj, &y, &u, &v);
    FillRect(pBg, x, nBarsH, 2, h - nBarsH, y, u, v);
  }
  // The input's name, large, on a dark plate in the middle.
  char sz[32];
  snprintf(sz, sizeof sz, "VI %d-%d", nViDev, nViChn);
  // Starts at a sixtieth of the height, and the loop below shrinks the text until it takes at most
  // three quarters of the width.
  int s = std::max(2, h / 60);
  while (s > 1 && TextWidth(sz, s) > w * 3 / 4) s--;
  int tw = TextWidth(sz, s), th = 7 * s;
  int tx = (w - tw) / 2, ty = (nBarsH - th) / 2;
  uint8_t py = 16, pu = 128, pv = 128;
  // The plate follows the colour controls, but the text on it keeps its fixed levels.
  Adjust(adj, &py, &pu, &pv);
  FillRect(pBg, tx - 2 * s, ty - 2 * s, tw + 4 * s, th + 4 * s, py, pu, pv);
  DrawText(pBg, tx, ty, s, sz);
  snprintf(sz, sizeof sz, "%dX%d", w, h);
  int s2 = std::max(1, s / 3);
  DrawText(pBg, (w - TextWidth(sz, s2)) / 2, ty + th + 4 * s, s2, sz);
}

void RenderPicture(Yuv* pOut, const Yuv& bg, uint64_t u64PtsUs, uint32_t nSeq,
                   const SceneDraw& scene) {
  // Both pictures must have the same size: the length comes from bg alone. Everything below paints
  // over this copy, so later steps cover earlier ones.
  memcpy(pOut->vBuf.data(), bg.vBuf.data(), bg.vBuf.size());
  const int w = pOut->nW, h = pOut->nH;
  // A bar sweeping across every 4 s: motion the encoders have to code.
  uint64_t nMs = u64PtsUs / 1000;
  int nBarW = std::max(8, w / 32) & ~1;
  // Slides from just outside the left edge to the right edge. At width 1920 the bar is 60 wide: it
  // starts at -60, is at 930 after 2 s and near 1920 at the end.
  int nBarX = (int)((nMs % 4000) * (uint64_t)(w + nBarW) / 4000) - nBarW;
  uint8_t y = 235, u = 128, v = 128;
  Adjust(scene.adj, &y, &u, &v);
  FillRect(pOut, nBarX & ~1, 0, nBarW, h, y, u, v);
  // A patch of fresh noise: real cameras never give a codec a free ride, and
  // the rate control has something to work on.
  {
    // Seeded from the picture number, so the same number gives the same noise. The + 1 keeps
    // picture 0 from starting at zero, a state the xorshift steps below can't leave.
    uint32_t r = nSeq * 2654435761u + 1;
    int nx0 = w / 32 & ~1, ny0 = (h * 2 / 3 + h / 24) & ~1;
    int nw = w / 8 & ~1, nh = h / 6 & ~1;
    for (int yy = ny0; yy < ny0 + nh && yy < h; yy++) {
      uint8_t* py = pOut->Y() + (size_t)yy * w;
      for (int xx = nx0; xx < nx0 + nw && xx < w; xx++) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        // Only luma is written, within 64..191; the chroma of the ramp beneath stays.
        py[xx] = (uint8_t)(64 + (r & 127));
      }
    }
  }
  // The picture counter, so that lost or repeated pictures show.
  char sz[32];
  snprintf(sz, sizeof sz, "%06u", nSeq);
  int s = BaseScale(h);
  DrawText(pOut, (w - TextWidth(sz, s)) / 2, h * 2 / 3 + (h / 3 - 7 * s) / 2, s, sz);

  for (const MotionDraw& m : scene.vMotion) {
    int cell = std::max(4, w / 80) & ~1;
    for (int yy = 0; yy < m.nH; yy += cell)
      for (int xx = 0; xx < m.nW; xx += cell) {
        // The picture number is part of the parity, so the checkerboard inverts from one picture
        // to the next and every cell changes.
        bool bOn = (((xx / cell) + (yy / cell) + (int)nSeq) & 1) != 0;
        FillRect(pOut, m.nX + xx, m.nY + yy, std::min(cell, m.nW - xx), std::min(cell, m.nH - yy),
                 bOn ? 235 : 16, 128, 128);
      }
  }
  for (const CoverDraw& c : scene.vCovers) {
    uint8_t cy, cu, cv;
    RgbToYuv(c.nRgb, &cy, &cu, &cv);
    if (c.bSolid) {
      FillRect(pOut, c.nX, c.nY, c.nW, c.nH, cy, cu, cv);
    } else {
      // A cover that isn't solid is a frame of four strips, each two pixels thick.
      FillRect(pOut, c.nX, c.nY, c.nW, 2, cy, cu, cv);
      FillRect(pOut, c.nX, c.nY + c.nH - 2, c.nW, 2, cy, cu, cv);
      FillRect(pOut, c.nX, c.nY, 2, c.nH, cy, cu, cv);
      FillRect(pOut, c.nX + c.nW - 2, c.nY, 2, c.nH, cy, cu, cv);
    }
  }
  // U and V lie one after the other, w * h / 4 bytes each, so one fill clears both. Coming before
  // the OSD, it turns covers grey but leaves bitmap items in colour.
  if (scene.bGrey) memset(pOut->U(), 128, (size_t)w * h / 2);

  // OSD: items of one position are stacked from the edge inwards.
  int aStack[6] = {0, 0, 0, 0, 0, 0};
  // An item's place depends on its order in the list: the first at a position sits nearest the
  // edge.
  for (const OsdDraw& o : scene.vOsd) {
    if (o.nPos < 0 || o.nPos > 5) continue;
    // The font number only enlarges the same glyphs by 0 to 3 scale steps.
    int fs = BaseScale(h) + std::max(0, std::min(3, o.nFont));
    char szTime[32];
    const char* pszText = o.szText;
    int iw, ih;
    if (o.nType == 2) {
      if (!o.pBmp) continue;
      iw = o.pBmp->nW;
      ih = o.pBmp->nH;
    } else {
      if (o.nType == 0) {
        // The clock item shows local wall time at the moment of drawing, not the picture's
        // timestamp.
        time_t t = time(nullptr);
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &tmv);
        pszText = szTime;
      }
      iw = TextWidth(pszText, fs);
      ih = 7 * fs;
    }
    int m = 4 * BaseScale(h);
    int x = o.nPos == 0 || o.nPos == 2 ? m : o.nPos == 1 || o.nPos == 3 ? w - m - iw : (w - iw) / 2;
    bool bTop = o.nPos == 0 || o.nPos == 1 || o.nPos == 4;
    int yy = bTop ? m + aStack[o.nPos] : h - m - ih - aStack[o.nPos];
    aStack[o.nPos] += ih + m;
    if (o.nType == 2) {
      DrawBitmap(pOut, x, yy, *o.pBmp);
    } else {
      // The shade reaches one font pixel beyond the text on each side, which also takes in the
      // letters' shadow.
      if (o.nAlpha > 0)
        ShadeRect(pOut, x - fs, yy - fs, iw + 2 * fs, ih + 2 * fs, std::min(255, o.nAlpha));
      DrawText(pOut, x, yy, fs, pszText);
    }
  }
}

// Reads an uncompressed 24 or 32 bit BMP of at most 512x512 and returns null when it can't be
// opened or fails a check.
std::shared_ptr<const OsdBitmap> LoadBmp(const char* pszPath) {
  std::string strPath = pszPath;
  const char* pszRoot = getenv("DEVICE_ROOT");
  // Only absolute paths are moved under DEVICE_ROOT; relative ones depend on the working
  // directory.
  if (pszRoot && *pszRoot && !strPath.empty() && strPath[0] == '/') strPath = pszRoot + strPath;
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<uint8_t> v;
  uint8_t buf[8192];
  // Room for the 54 header bytes, the largest accepted picture at 4 bytes a pixel, and some extra
  // header data. Reading stops once this is passed, so a huge file doesn't fill memory.
  const size_t kMax = 54 + 512 * 512 * 4 + 4096;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read error ends the loop like the end of the file; a picture cut short is caught by the
    // size checks below.
    if (n <= 0) break;
    v.insert(v.end(), buf, buf + n);
    if (v.size() > kMax) break;
  }
  close(fd);
  // BMP numbers are little-endian. These helpers don't check bounds, so they are used only after
  // the 54-byte test.
  auto rd16 = [&](size_t o) { return (uint32_t)v[o] | (uint32_t)v[o + 1] << 8; };
  auto rd32 = [&](size_t o) { return rd16(o) | rd16(o + 2) << 16; };
  if (v.size() < 54 || v.size() > kMax || v[0] != 'B' || v[1] != 'M') return nullptr;
  uint32_t nOff = rd32(10);
  int32_t nW = (int32_t)rd32(18), nH = (int32_t)rd32(22);
  uint32_t nBpp = rd16(28), nCompr = rd32(30);
  // A negative height means the rows are stored from the top down.
  bool bTopDown = nH < 0;
  if (bTopDown) nH = -nH;
  if ((nBpp != 24 && nBpp != 32) || (nCompr != 0 && nCompr != 3) || nW <= 0 || nH <= 0 ||
      nW > 512 || nH > 512)
    return nullptr;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
  size_t nStride = ((size_t)nW * (nBpp / 8) + 3) & ~(size_t)3;
  // nOff is compared first so that the subtraction can't wrap below zero.
  if (nOff > v.size() || v.size() - nOff < nStride * (size_t)nH) return nullptr;
  auto p = std::make_shared<OsdBitmap>();
  p->nW = nW;
  p->nH = nH;
  p->vY.resize((size_t)nW * nH);
  p->vU.resize((size_t)nW * nH);
  p->vV.resize((size_t)nW * nH);
  for (int r = 0; r < nH; r++) {
    // BMP rows normally run from the bottom up, so output row 0 comes from the last stored row.
    const uint8_t* row = v.data() + nOff + nStride * (size_t)(bTopDown ? r : nH - 1 - r);
    for (int c = 0; c < nW; c++) {
      const uint8_t* px = row + (size_t)c * (nBpp / 8);
      // Pixels are stored as blue, green, red; the fourth byte of a 32-bit pixel is ignored, so
      // bitmaps are drawn opaque.
      uint32_t rgb = (uint32_t)px[2] << 16 | (uint32_t)px[1] << 8 | px[0];
      size_t i = (size_t)r * nW + c;
      RgbToYuv(rgb, &p->vY[i], &p->vU[i], &p->vV[i]);
    }
  }
  return p;
}

}  // namespace mppsim
