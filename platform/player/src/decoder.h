// The decoder seam of the player: compressed pictures in, RGB pictures out.
// One implementation over libavcodec and libswscale (decoder_av.cpp); the
// rest of the player knows only this file.
#ifndef VISTREL_DECODER_H
#define VISTREL_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct VideoDecoder;

struct VideoPicture {
    int nWidth = 0, nHeight = 0;
    std::vector<uint8_t> rgb; // nWidth * nHeight * 3, top row first
};

// "H264" or "JPEG"; null when the codec is not there.
VideoDecoder *VideoDecoderCreate(const char *pszCodec);
// One access unit: 1 a picture came out (into *pPicture), 0 none yet, -1
// the decoder refused the unit.
int VideoDecoderDecode(VideoDecoder *pDec, const uint8_t *pData, size_t nLen, VideoPicture *pPicture);
void VideoDecoderRelease(VideoDecoder *pDec);

#endif
