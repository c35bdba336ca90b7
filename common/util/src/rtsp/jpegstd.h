// Baseline JPEG as RTP/JPEG (RFC 2435) describes it: the standard Huffman
// tables, the quantization tables made from a Q factor, and the headers that turn
// an RTP/JPEG scan back into a whole image any decoder takes.
#ifndef MORU_JPEGSTD_H
#define MORU_JPEGSTD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// JPEG's standard Huffman tables (ITU T.81 Annex K.3): 16 code counts, then the
// symbols. RTP/JPEG receivers decode with these.
extern const unsigned char g_abJpegDcLuma[28];
extern const unsigned char g_abJpegAcLuma[178];
extern const unsigned char g_abJpegDcChroma[28];
extern const unsigned char g_abJpegAcChroma[178];

// 1 when a DHT table (class and id byte nTcTh, then counts and symbols, nLen
// bytes) is the standard table of its class and id; ids 2 and 3 always pass.
int JpegStandardHuffman(int nTcTh, const unsigned char *pTable, int nLen);

// The luma and chroma tables (64 bytes each, zigzag order) of a Q factor 1..99,
// scaled as RFC 2435 Appendix A does (Q outside is clamped).
void JpegMakeTables(int nQ, unsigned char *pLuma, unsigned char *pChroma);

// Largest header JpegBuildHeaders writes.
#define JPEG_HEADERS_MAX 600

// Writes SOI, one DQT with both tables (Lq 132), SOF0 (three components, luma
// sampled 2x2 for RTP/JPEG type 1 (4:2:0), 2x1 for type 0 (4:2:2)), the
// standard DHT, DRI when nRestart > 0, and a three-component SOS: everything an
// entropy-coded scan needs in front of it. nWidth and nHeight are in pixels
// (1..65535). Returns the bytes written, 0 when pOut is smaller than needed.
size_t JpegBuildHeaders(unsigned char *pOut, size_t nSize, int nType, int nWidth, int nHeight,
                        const unsigned char *pLuma, const unsigned char *pChroma, unsigned nRestart);

#ifdef __cplusplus
}
#endif

#endif
