// Video codecs of the simulator: H.264 (openh264) and JPEG (libjpeg).
#include "codec_video.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

#include "picture.h"

namespace mppsim {

H264Encoder::~H264Encoder() { Close(); }

// Does nothing without an encoder, so Open, the destructor and outside callers may each call it at
// any time. Uninitialize has to come before the destroy call, which frees the object. The null
// pointer left behind is what IsOpen, Retune and Encode test.
void H264Encoder::Close() {
  if (!m_pEnc) return;
  m_pEnc->Uninitialize();
  WelsDestroySVCEncoder(m_pEnc);
  m_pEnc = nullptr;
}

int H264Encoder::Open(const H264Params& par) {
  // The old encoder goes first, so a failed Open leaves none at all, even if one was working
  // before.
  Close();
  if (WelsCreateSVCEncoder(&m_pEnc) != 0 || !m_pEnc) {
    m_pEnc = nullptr;
    return 0;
  }
  int nLevel = WELS_LOG_ERROR;
  m_pEnc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &nLevel);
  SEncParamExt p;
  // Fills the whole structure, so the assignments below must follow it; fields they don't name
  // keep the library's defaults.
  m_pEnc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = par.nWidth;
  p.iPicHeight = par.nHeight;
  p.iTargetBitrate = par.nBitrateKbps * 1000;
  p.iMaxBitrate = par.bCbr ? par.nBitrateKbps * 1000 : UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = (float)par.nFps;
  p.uiIntraPeriod = (unsigned)par.nGop;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  // Frame skipping would leave holes in a stream that pusher times by
  // picture; the rate controller has to live with QP alone.
  p.bEnableFrameSkip = false;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.iEntropyCodingModeFlag = 0;
  p.bPrefixNalAddingCtrl = false;
  // The single spatial layer has its own size, rate and slice settings, which have to agree with
  // the picture-wide ones above.
  SSpatialLayerConfig& L = p.sSpatialLayers[0];
  L.iVideoWidth = par.nWidth;
  L.iVideoHeight = par.nHeight;
  L.fFrameRate = (float)par.nFps;
  L.iSpatialBitrate = p.iTargetBitrate;
  L.iMaxSpatialBitrate = p.iMaxBitrate;
  // A limit of 1400 gives slices of at most 1336 bytes and a NAL limit of 1396; zero or less codes
  // the picture as one slice.
  if (par.nMaxNalBytes > 0) {
    L.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    // openh264 counts without the start code; keep a margin for it.
    L.sSliceArgument.uiSliceSizeConstraint = (unsigned)std::max(500, par.nMaxNalBytes - 64);
    p.uiMaxNalSize = (unsigned)par.nMaxNalBytes - 4;
  } else {
    L.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  if (m_pEnc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(m_pEnc);
    m_pEnc = nullptr;
    return 0;
  }
  int nFmt = videoFormatI420;
  m_pEnc->SetOption(ENCODER_OPTION_DATAFORMAT, &nFmt);
  // Stored only after success, because Retune compares new rates with these values.
  m_par = par;
  return 1;
}

int H264Encoder::Retune(const H264Params& par) {
  if (!m_pEnc) return 0;
  SBitrateInfo br;
  memset(&br, 0, sizeof br);
  br.iLayer = SPATIAL_LAYER_ALL;
  br.iBitrate = par.nBitrateKbps * 1000;
  // Results are OR-ed and the calls go on after a failure, so a return of 0 can still mean that
  // some settings took effect.
  int rc = 0;
  // openh264 refuses a target above the current maximum: raise the maximum
  // first when going up.
  SBitrateInfo mx = br;
  // Without CBR the peak may reach four times the target: 1024 kbps gives a maximum of 4096 kbps.
  mx.iBitrate = par.bCbr ? br.iBitrate : br.iBitrate * 4;
  if (br.iBitrate > m_par.nBitrateKbps * 1000) {
    rc |= m_pEnc->SetOption(ENCODER_OPTION_MAX_BITRATE, &mx);
    rc |= m_pEnc->SetOption(ENCODER_OPTION_BITRATE, &br);
  } else {
    // Going down, the target drops first so that the maximum is not pulled below it. In CBR from
    // 1024 to 512 kbps, 512 is set under the old maximum of 1024, then the maximum follows.
    rc |= m_pEnc->SetOption(ENCODER_OPTION_BITRATE, &br);
    rc |= m_pEnc->SetOption(ENCODER_OPTION_MAX_BITRATE, &mx);
  }
  float fFps = (float)par.nFps;
  rc |= m_pEnc->SetOption(ENCODER_OPTION_FRAME_RATE, &fFps);
  int nGop = par.nGop;
  rc |= m_pEnc->SetOption(ENCODER_OPTION_IDR_INTERVAL, &nGop);
  // The slice limit takes effect only in Open, so m_par keeps the value the running encoder was
  // opened with.
  int nMaxNal = m_par.nMaxNalBytes;
  m_par = par;
  m_par.nMaxNalBytes = nMaxNal;
  return rc == 0;
}

int H264Encoder::Encode(const Yuv& pic, uint64_t u64Ms, bool bIdr, std::vector<Nal>* pvNals) {
  pvNals->clear();
  if (!m_pEnc) return 0;
  // Forces this very picture to be an IDR, so it must come before EncodeFrame.
  if (bIdr) m_pEnc->ForceIntraFrame(true);
  SSourcePicture src;
  memset(&src, 0, sizeof src);
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = pic.nW;
  src.iPicHeight = pic.nH;
  // The planes are tightly packed: a luma row is nW bytes and a chroma row half of that, with no
  // padding. The casts below only satisfy openh264's non-const pointers.
  src.iStride[0] = pic.nW;
  src.iStride[1] = src.iStride[2] = pic.nW / 2;
  src.pData[0] = const_cast<uint8_t*>(pic.Y());
  src.pData[1] = const_cast<uint8_t*>(pic.U());
  src.pData[2] = const_cast<uint8_t*>(pic.V());
  src.uiTimeStamp = (long long)u64Ms;
  SFrameBSInfo bs;
  memset(&bs, 0, sizeof bs);
  if (m_pEnc->EncodeFrame(&src, &bs) != cmResultSuccess) return 0;
  // A skipped picture counts as success with an empty list, so callers must check the list as well
  // as the result.
  if (bs.eFrameType == videoFrameTypeSkip || bs.eFrameType == videoFrameTypeInvalid) return 1;
  // First pass: do all NALs carry 4-byte start codes (openh264 does so)?
  bool bNeedFix = false;
  for (int l = 0; l < bs.iLayerNum; l++) {
    const SLayerBSInfo& L = bs.sLayerInfo[l];
    const uint8_t* b = L.pBsBuf;
    // NALs of a layer lie back to back in one buffer, so b moves on by each length. A 1 in the
    // third byte marks the short start code 00 00 01. One such NAL sends the whole picture through
    // m_vFix.
    for (int n = 0; n < L.iNalCount; b += L.pNalLengthInByte[n], n++)
      if (L.pNalLengthInByte[n] < 5 || b[2] == 1) bNeedFix = true;
  }
  if (bNeedFix) m_vFix.clear();
  for (int l = 0; l < bs.iLayerNum; l++) {
    const SLayerBSInfo& L = bs.sLayerInfo[l];
    const uint8_t* b = L.pBsBuf;
    for (int n = 0; n < L.iNalCount; b += L.pNalLengthInByte[n], n++) {
      size_t nLen = (size_t)L.pNalLengthInByte[n];
      if (nLen < 4) continue;
      size_t nSc = b[2] == 1 ? 3 : 4;
      if (nLen <= nSc) continue;
      // The low five bits of the byte after the start code are the H.264 NAL type: 0x67 gives 7,
      // an SPS.
      int nType = b[nSc] & 0x1F;
      if (!bNeedFix) {
        pvNals->push_back({b, nLen, nType});
      } else {
        // Offsets first; pointers once the buffer stops growing.
        size_t nAt = m_vFix.size();
        static const uint8_t kSc[4] = {0, 0, 0, 1};
        m_vFix.insert(m_vFix.end(), kSc, kSc + 4);
        m_vFix.insert(m_vFix.end(), b + nSc, b + nLen);
        // Until the loop ends, p holds an offset and not an address, since growing m_vFix may move
        // its memory. A 10-byte NAL with a short start code becomes 10 - 3 + 4 = 11 bytes, so the
        // next one starts 11 further on.
        pvNals->push_back({reinterpret_cast<const uint8_t*>(nAt), nLen - nSc + 4, nType});
      }
    }
  }
  if (bNeedFix)
    for (Nal& nal : *pvNals) nal.p = m_vFix.data() + reinterpret_cast<size_t>(nal.p);
  return 1;
}

// ---- JPEG ----------------------------------------------------------------

namespace {

// mgr must stay the first member: libjpeg knows only its address, and OnJpegError casts that back
// to the whole structure.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jb;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands in JpegEncode's setjmp.
void OnJpegError(j_common_ptr c) {
  JpegErr* e = reinterpret_cast<JpegErr*>(c->err);
  longjmp(e->jb, 1);
}
void OnJpegMessage(j_common_ptr, int) {}

// As in JpegErr, mgr must stay first for the casts in the three callbacks.
struct VecDest {
  jpeg_destination_mgr mgr;
  std::vector<uint8_t>* pv;
};

void DestInit(j_compress_ptr c) {
  VecDest* d = reinterpret_cast<VecDest*>(c->dest);
  // Uses all the capacity the caller's vector already has, so a vector kept between pictures
  // seldom needs to grow.
  d->pv->resize(std::max<size_t>(d->pv->capacity(), 65536));
  d->mgr.next_output_byte = d->pv->data();
  d->mgr.free_in_buffer = d->pv->size();
}
// Called when the buffer is completely full, so writing resumes at the old size: 65536 bytes
// become 131072 and output continues at 65536. The pointer is taken anew because resize may move
// the data.
boolean DestEmpty(j_compress_ptr c) {
  VecDest* d = reinterpret_cast<VecDest*>(c->dest);
  size_t nOld = d->pv->size();
  d->pv->resize(nOld * 2);
  d->mgr.next_output_byte = d->pv->data() + nOld;
  d->mgr.free_in_buffer = d->pv->size() - nOld;
  return TRUE;
}
void DestTerm(j_compress_ptr c) {
  VecDest* d = reinterpret_cast<VecDest*>(c->dest);
  // Cuts the unused tail: 65536 bytes with 60000 free leave a 5536-byte JPEG.
  d->pv->resize(d->pv->size() - d->mgr.free_in_buffer);
}

// Zig-zag order: position k of the coded table holds natural index kZig[k].
const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

int JpegEncode(const Yuv& pic, int nQuality, std::vector<uint8_t>* pvOut, size_t* pnHeaderEnd) {
  jpeg_compress_struct c;
  JpegErr err;
  VecDest dest;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  err.mgr.emit_message = OnJpegMessage;
  // Must be set before the first libjpeg call that can fail. On this path *pnHeaderEnd is not
  // written, so read it only after a return of 1.
  if (setjmp(err.jb)) {
    jpeg_destroy_compress(&c);
    return 0;
  }
  jpeg_create_compress(&c);
  dest.mgr.init_destination = DestInit;
  dest.mgr.empty_output_buffer = DestEmpty;
  dest.mgr.term_destination = DestTerm;
  dest.pv = pvOut;
  c.dest = &dest.mgr;
  c.image_width = (JDIMENSION)pic.nW;
  c.image_height = (JDIMENSION)pic.nH;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  // TRUE caps the table entries at 255, which lets them fit the one-byte cells of aDqt below.
  jpeg_set_quality(&c, std::max(1, std::min(100, nQuality)), TRUE);  // baseline tables
  // The picture is already 4:2:0 YCbCr, so libjpeg's colour conversion and downsampling are
  // bypassed. The sampling factors below must then describe the planes exactly.
  c.raw_data_in = TRUE;
  c.optimize_coding = FALSE;  // the standard Huffman tables
  c.restart_interval = 0;
  c.restart_in_rows = 0;
  c.dct_method = JDCT_ISLOW;
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
  c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  // The RTP JPEG packer reads both tables from the first DQT segment: write
  // them together and keep libjpeg from writing its one-table segments.
  uint8_t aDqt[2 * 65];
  // Has to sit between jpeg_start_compress, which marks all tables as unsent and writes the SOI,
  // and the first jpeg_write_raw_data, which writes the frame and scan headers.
  for (int t = 0; t < 2; t++) {
    JQUANT_TBL* q = c.quant_tbl_ptrs[t];
    aDqt[t * 65] = (uint8_t)t;
    // quantval is in natural order but the segment is in zig-zag order: position 2 takes entry 8.
    for (int k = 0; k < 64; k++) aDqt[t * 65 + 1 + k] = (uint8_t)q->quantval[kZig[k]];
    q->sent_table = TRUE;
  }
  jpeg_write_marker(&c, 0xDB, aDqt, sizeof aDqt);

  const int w = pic.nW, h = pic.nH;
  JSAMPROW aY[16], aU[8], aV[8];
  JSAMPARRAY planes[3] = {aY, aU, aV};
  // Each call takes 16 luma and 8 chroma rows. Past the bottom the last row repeats: at height
  // 1080 the band from 1072 uses luma row 1079 for rows 8 to 15 and chroma row 539 for rows 4 to
  // 7.
  for (int y = 0; y < h; y += 16) {
    for (int i = 0; i < 16; i++) {
      int r = std::min(y + i, h - 1);
      aY[i] = const_cast<JSAMPROW>(pic.Y() + (size_t)r * w);
    }
    for (int i = 0; i < 8; i++) {
      int r = std::min(y / 2 + i, h / 2 - 1);
      aU[i] = const_cast<JSAMPROW>(pic.U() + (size_t)r * (w / 2));
      aV[i] = const_cast<JSAMPROW>(pic.V() + (size_t)r * (w / 2));
    }
    jpeg_write_raw_data(&c, planes, 16);
  }
  // Runs DestTerm, so the vector has its final length only from here on.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);

  // Header end: just past the SOS segment.
  const std::vector<uint8_t>& v = *pvOut;
  // Starts after the two SOI bytes and hops from segment to segment. A length counts its own two
  // bytes but not the marker: the DQT has length 132 and takes 134 bytes.
  size_t i = 2;
  *pnHeaderEnd = 0;
  while (i + 4 <= v.size() && v[i] == 0xFF) {
    uint8_t m = v[i + 1];
    size_t nSeg = (size_t)v[i + 2] << 8 | v[i + 3];
    if (m == 0xDA) {
      *pnHeaderEnd = i + 2 + nSeg;
      break;
    }
    i += 2 + nSeg;
  }
  // Success also needs an SOS segment, two more bytes after it, and the EOI marker FF D9 at the
  // very end.
  return *pnHeaderEnd > 0 && *pnHeaderEnd + 2 <= v.size() && v[v.size() - 2] == 0xFF &&
         v[v.size() - 1] == 0xD9;
}

}  // namespace mppsim
