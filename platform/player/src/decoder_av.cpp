// Decoder seam over libavcodec and libswscale.
#include "decoder.h"

#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

struct VideoDecoder {
    AVCodecContext *pCtx = nullptr;
    AVPacket *pPacket = nullptr;
    AVFrame *pFrame = nullptr;
    SwsContext *pSws = nullptr;
    int nSwsW = 0, nSwsH = 0, nSwsFmt = -1;
};

VideoDecoder *VideoDecoderCreate(const char *pszCodec)
{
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
    if (!pDec || nLen == 0 || nLen > (size_t)INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    if (av_new_packet(pDec->pPacket, (int)nLen) < 0)
        return -1;
    memcpy(pDec->pPacket->data, pData, nLen);
    int r = avcodec_send_packet(pDec->pCtx, pDec->pPacket);
    av_packet_unref(pDec->pPacket);
    if (r < 0 && r != AVERROR(EAGAIN))
        return -1;
    int nGot = 0;
    while (avcodec_receive_frame(pDec->pCtx, pDec->pFrame) == 0) {
        AVFrame *f = pDec->pFrame;
        if (f->width <= 0 || f->height <= 0 || f->width > 8192 || f->height > 8192) {
            av_frame_unref(f);
            continue;
        }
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
