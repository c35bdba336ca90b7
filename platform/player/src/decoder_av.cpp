// Decoder seam over libavcodec and libswscale.
#include "decoder.h"

#include <math.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

// Decodes compressed pictures to RGB24 and compressed sound to 16-bit samples through libavcodec's
// send and receive calls. Each decoder owns a codec context, a packet and a frame, made once and
// used again for every unit. A decode call feeds one unit and then drains the frames the codec has
// ready, so the next unit finds room. The release functions also clean up a decoder that was only
// partly built. Nothing here takes a lock, so calls on one decoder must not overlap.
struct VideoDecoder {
    AVCodecContext *pCtx = nullptr;
    AVPacket *pPacket = nullptr;
    AVFrame *pFrame = nullptr;
    SwsContext *pSws = nullptr;
    // Size and pixel format that pSws was built for; a frame that differs in one of them makes the
    // decoder rebuild it.
    int nSwsW = 0, nSwsH = 0, nSwsFmt = -1;
};

VideoDecoder *VideoDecoderCreate(const char *pszCodec)
{
    // The log level belongs to the whole process, not to this decoder.
    av_log_set_level(AV_LOG_QUIET);
    AVCodecID id = AV_CODEC_ID_NONE;
    if (strcmp(pszCodec, "H264") == 0)
        id = AV_CODEC_ID_H264;
    else if (strcmp(pszCodec, "JPEG") == 0)
        id = AV_CODEC_ID_MJPEG;
    const AVCodec *pCodec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!pCodec)
        return nullptr;
    VideoDecoder *pDec = new VideoDecoder;
    pDec->pCtx = avcodec_alloc_context3(pCodec);
    pDec->pPacket = av_packet_alloc();
    pDec->pFrame = av_frame_alloc();
    // Release copes with members that are still null, so one path serves whichever allocation
    // failed.
    if (!pDec->pCtx || !pDec->pPacket || !pDec->pFrame) {
        VideoDecoderRelease(pDec);
        return nullptr;
    }
    pDec->pCtx->thread_count = 1; // the network thread decodes; no threads of its own
    if (avcodec_open2(pDec->pCtx, pCodec, nullptr) < 0) {
        VideoDecoderRelease(pDec);
        return nullptr;
    }
    return pDec;
}

int VideoDecoderDecode(VideoDecoder *pDec, const uint8_t *pData, size_t nLen, VideoPicture *pPicture)
{
    // libavcodec takes the size as an int and adds its padding to it, so the sum must not
    // overflow.
    if (!pDec || nLen == 0 || nLen > (size_t)INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    if (av_new_packet(pDec->pPacket, (int)nLen) < 0)
        return -1;
    memcpy(pDec->pPacket->data, pData, nLen);
    int r = avcodec_send_packet(pDec->pCtx, pDec->pPacket);
    // Drops only this reference; the codec holds its own if it still needs the data.
    av_packet_unref(pDec->pPacket);
    if (r < 0 && r != AVERROR(EAGAIN))
        return -1;
    int nGot = 0;
    // When one unit yields several frames, each overwrites *pPicture and the caller gets the last.
    while (avcodec_receive_frame(pDec->pCtx, pDec->pFrame) == 0) {
        AVFrame *f = pDec->pFrame;
        // The limit keeps the buffer arithmetic small: 8192 x 8192 x 3 is 201,326,592 bytes at
        // most.
        if (f->width <= 0 || f->height <= 0 || f->width > 8192 || f->height > 8192) {
            av_frame_unref(f);
            continue;
        }
        // Building a converter is costly, so it is kept while the stream's geometry stays the
        // same. If building fails, pSws stays null, the frame gives no picture and the next frame
        // tries again.
        if (!pDec->pSws || pDec->nSwsW != f->width || pDec->nSwsH != f->height || pDec->nSwsFmt != f->format) {
            sws_freeContext(pDec->pSws);
            pDec->pSws = sws_getContext(f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            pDec->nSwsW = f->width;
            pDec->nSwsH = f->height;
            pDec->nSwsFmt = f->format;
        }
        if (pDec->pSws) {
            pPicture->nWidth = f->width;
            pPicture->nHeight = f->height;
            pPicture->rgb.resize((size_t)f->width * f->height * 3);
            uint8_t *apDst[4] = {pPicture->rgb.data(), nullptr, nullptr, nullptr};
            // Rows are packed without padding: a width of 640 gives 1920 bytes per row.
            int anStride[4] = {f->width * 3, 0, 0, 0};
            sws_scale(pDec->pSws, f->data, f->linesize, 0, f->height, apDst, anStride);
            nGot = 1;
        }
        av_frame_unref(f);
    }
    return nGot;
}

void VideoDecoderRelease(VideoDecoder *pDec)
{
    if (!pDec)
        return;
    sws_freeContext(pDec->pSws);
    av_frame_free(&pDec->pFrame);
    av_packet_free(&pDec->pPacket);
    avcodec_free_context(&pDec->pCtx);
    delete pDec;
}

struct AudioDecoder {
    AVCodecContext *pCtx = nullptr;
    AVPacket *pPacket = nullptr;
    AVFrame *pFrame = nullptr;
    // The unit with the zeroed tail the decoders may read past its end.
    uint8_t aIn[AUDIO_UNIT_MAX + AV_INPUT_BUFFER_PADDING_SIZE] = {};
};

AudioDecoder *AudioDecoderCreate(const char *pszCodec)
{
    av_log_set_level(AV_LOG_QUIET);
    AVCodecID id = AV_CODEC_ID_NONE;
    if (strcmp(pszCodec, "PCMU") == 0)
        id = AV_CODEC_ID_PCM_MULAW;
    else if (strcmp(pszCodec, "PCMA") == 0)
        id = AV_CODEC_ID_PCM_ALAW;
    else if (strcmp(pszCodec, "AMR") == 0)
        id = AV_CODEC_ID_AMR_NB;
    const AVCodec *pCodec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!pCodec)
        return nullptr;
    AudioDecoder *pDec = new AudioDecoder;
    pDec->pCtx = avcodec_alloc_context3(pCodec);
    pDec->pPacket = av_packet_alloc();
    pDec->pFrame = av_frame_alloc();
    if (!pDec->pCtx || !pDec->pPacket || !pDec->pFrame) {
        AudioDecoderRelease(pDec);
        return nullptr;
    }
    // G.711 carries no header: the rate and the channel count come from here.
    pDec->pCtx->sample_rate = AUDIO_RATE;
    av_channel_layout_default(&pDec->pCtx->ch_layout, 1);
    pDec->pCtx->thread_count = 1;
    if (avcodec_open2(pDec->pCtx, pCodec, nullptr) < 0) {
        AudioDecoderRelease(pDec);
        return nullptr;
    }
    return pDec;
}

namespace {

// Scales by 32767 and clamps at both ends: 0.5 gives 16383.5, which lrintf rounds to 16384 in the
// default rounding mode.
int16_t FloatToS16(float f)
{
    // The negated test also catches NaN, which then fails f < 0 and becomes silence.
    if (!(f > -1.0f)) // also NaN
        return f < 0 ? -32768 : 0;
    if (f >= 1.0f)
        return 32767;
    return (int16_t)lrintf(f * 32767.0f);
}

} // namespace

int AudioDecoderDecode(AudioDecoder *pDec, const uint8_t *pData, size_t nLen, int16_t *pPcm, size_t nMax)
{
    if (!pDec || !pData || nLen == 0 || nLen > AUDIO_UNIT_MAX)
        return -1;
    memcpy(pDec->aIn, pData, nLen);
    // An earlier, longer unit may have left bytes here, so the tail is cleared each time.
    memset(pDec->aIn + nLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pDec->pPacket->data = pDec->aIn;
    pDec->pPacket->size = (int)nLen;
    int r = avcodec_send_packet(pDec->pCtx, pDec->pPacket);
    // The packet only borrowed aIn and must not keep pointing into it.
    pDec->pPacket->data = nullptr;
    pDec->pPacket->size = 0;
    if (r < 0 && r != AVERROR(EAGAIN))
        return -1;
    size_t nOut = 0;
    bool bRefused = false;
    while (avcodec_receive_frame(pDec->pCtx, pDec->pFrame) == 0) {
        AVFrame *f = pDec->pFrame;
        const int nCh = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 1;
        const size_t n = f->nb_samples > 0 ? (size_t)f->nb_samples : 0;
        const AVSampleFormat fmt = (AVSampleFormat)f->format;
        // Planar data (or one channel) steps by one sample, packed by nCh;
        // only the first channel is kept.
        const size_t nStep = av_sample_fmt_is_planar(fmt) ? 1 : (size_t)nCh;
        // A frame is taken whole or not at all: with 4000 samples out and room for 4096, a frame
        // of 160 is refused. The loop goes on, so the codec is still drained.
        if (nOut + n > nMax || !f->data[0]) {
            bRefused = true;
        } else if (fmt == AV_SAMPLE_FMT_S16 || fmt == AV_SAMPLE_FMT_S16P) {
            const int16_t *s = (const int16_t *)f->data[0];
            for (size_t i = 0; i < n; i++)
                pPcm[nOut++] = s[i * nStep];
        } else if (fmt == AV_SAMPLE_FMT_FLT || fmt == AV_SAMPLE_FMT_FLTP) {
            const float *s = (const float *)f->data[0];
            for (size_t i = 0; i < n; i++)
                pPcm[nOut++] = FloatToS16(s[i * nStep]);
        } else {
            bRefused = true;
        }
        av_frame_unref(f);
    }
    // Samples already written outweigh a refused frame; -1 is returned only when there are none.
    if (bRefused && nOut == 0)
        return -1;
    return (int)nOut;
}

void AudioDecoderRelease(AudioDecoder *pDec)
{
    if (!pDec)
        return;
    av_frame_free(&pDec->pFrame);
    av_packet_free(&pDec->pPacket);
    avcodec_free_context(&pDec->pCtx);
    delete pDec;
}
