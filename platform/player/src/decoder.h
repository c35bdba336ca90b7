// The decoder seam of the player: compressed pictures in, RGB pictures out;
// compressed sound in, 16-bit PCM out. One implementation over libavcodec and
// libswscale (decoder_av.cpp); the rest of the player knows only this file.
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

struct AudioDecoder;

#define AUDIO_RATE 8000         // the device's sound: 8 kHz mono
#define AUDIO_UNIT_MAX 4096     // bytes of one unit the decoder takes
#define AUDIO_PCM_MAX 4096      // samples one unit can give

// "PCMU", "PCMA" or "AMR" (AMR-NB); null when the codec is not there.
AudioDecoder *AudioDecoderCreate(const char *pszCodec);
// One unit: G.711 bytes, or one AMR frame in storage format (its ToC byte
// first). The samples go to pPcm (room for nMax); the count (0: none), or
// -1 when the decoder refused the unit or it does not fit. The decoder's
// buffers are kept from unit to unit.
int AudioDecoderDecode(AudioDecoder *pDec, const uint8_t *pData, size_t nLen, int16_t *pPcm, size_t nMax);
void AudioDecoderRelease(AudioDecoder *pDec);

#endif
