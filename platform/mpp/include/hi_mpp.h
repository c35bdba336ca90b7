/*
 * hi_mpp.h - call surface of the media platform (system, video buffers, video
 * input, pre-processing regions, video encoders and groups, audio input,
 * audio encoders, the audio/video encoder group, audio output and decoders).
 *
 * On a PC this is served by our own simulator (libmpp): video input is a
 * moving test pattern, the encoders produce real H.264, JPEG, AMR-NB and
 * G.711 streams paced in real time. Every call returns HI_SUCCESS (0) or one
 * of the HI_ERR_* codes below (negative as HI_S32; callers log them with
 * "0x%x"). Unless a call says otherwise, memory handed out by the platform
 * (stream packs, decoded audio) stays valid until the matching release call.
 *
 * Simulator controls (environment MPP_SIM_DIR): see mpp_sim.h.
 */
#ifndef HI_MPP_H
#define HI_MPP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ------------------------------------------------------ */
typedef unsigned char HI_U8;
typedef unsigned short HI_U16;
typedef unsigned int HI_U32;
typedef signed char HI_S8;
typedef short HI_S16;
typedef int HI_S32;
typedef unsigned long long HI_U64;
typedef long long HI_S64;
typedef char HI_CHAR;
typedef void HI_VOID;
typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)
#define HI_NULL 0

typedef HI_S32 VI_DEV;
typedef HI_S32 VI_CHN;
typedef HI_S32 VENC_GRP;
typedef HI_S32 VENC_CHN;
typedef HI_S32 AUDIO_DEV;
typedef HI_S32 AI_CHN;
typedef HI_S32 AO_CHN;
typedef HI_S32 AENC_CHN;
typedef HI_S32 ADEC_CHN;
typedef HI_S32 AVENC_GRP;
typedef HI_U32 REGION_HANDLE; /* never 0 for a live region */

/* ---- limits ----------------------------------------------------------- */
#define VB_MAX_COMM_POOLS 16
#define VB_MAX_POOL_CNT 256     /* largest u32MaxPoolCnt */
#define VIU_MAX_DEV_NUM 4
#define VIU_MAX_CHN_NUM_PER_DEV 2
#define VENC_MAX_GRP_NUM 16
#define VENC_MAX_CHN_NUM 16
#define VENC_MAX_PACKS_PER_FRAME 256
#define VPP_MAX_REGION_NUM 32
#define AIO_MAX_DEV_NUM 2
#define AIO_MAX_CHN_NUM 4
#define AENC_MAX_CHN_NUM 16
#define ADEC_MAX_CHN_NUM 8
#define AVENC_MAX_GRP_NUM 16
#define AVENC_MAX_VIDEO_FRAMES 4   /* video frames in one AVENC_STREAM_S */
#define AVENC_MAX_AUDIO_FRAMES 16  /* audio frames in one AVENC_STREAM_S */
#define MPP_VERSION_NAME_LEN 64

/* ---- error codes ------------------------------------------------------ */
/* 0xA0000000 | module << 16 | level 4 (error) << 13 | error number */
#define HI_MPP_DEF_ERR(mod, err) \
  ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | (4u << 13) | (HI_U32)(err)))

#define HI_ID_VB 0x01
#define HI_ID_SYS 0x02
#define HI_ID_VENC 0x06
#define HI_ID_VPP 0x07
#define HI_ID_VI 0x08
#define HI_ID_AI 0x15
#define HI_ID_AO 0x16
#define HI_ID_AENC 0x17
#define HI_ID_ADEC 0x18
#define HI_ID_AVENC 0x19

/* Error numbers, the same in every module:
 * 1 INVALID_DEVID   device number out of range
 * 2 INVALID_CHNID   channel (or group) number out of range
 * 3 ILLEGAL_PARAM   a value out of range or not consistent
 * 4 EXIST           already created / registered / bound
 * 5 UNEXIST         not created / registered / bound
 * 6 NULL_PTR        a required pointer is null
 * 7 NOT_CONFIG      attributes not set before enabling
 * 8 NOT_SUPPORT     type or feature not supported
 * 9 NOT_PERM        operation not permitted in this state
 * 12 NOMEM          out of memory
 * 13 NOBUF          buffer too small / no buffer pool fits
 * 14 BUF_EMPTY      nothing ready (non-blocking get or time-out)
 * 15 BUF_FULL       queue full
 * 16 SYS_NOTREADY   system (or video buffers) not initialised
 * 18 BUSY           resource in use (for example a stream not released)
 */
/* VB */
#define HI_ERR_VB_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_VB, 0x01)
#define HI_ERR_VB_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_VB, 0x02)
#define HI_ERR_VB_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_VB, 0x03)
#define HI_ERR_VB_EXIST HI_MPP_DEF_ERR(HI_ID_VB, 0x04)
#define HI_ERR_VB_UNEXIST HI_MPP_DEF_ERR(HI_ID_VB, 0x05)
#define HI_ERR_VB_NULL_PTR HI_MPP_DEF_ERR(HI_ID_VB, 0x06)
#define HI_ERR_VB_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_VB, 0x07)
#define HI_ERR_VB_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_VB, 0x08)
#define HI_ERR_VB_NOT_PERM HI_MPP_DEF_ERR(HI_ID_VB, 0x09)
#define HI_ERR_VB_NOMEM HI_MPP_DEF_ERR(HI_ID_VB, 0x0C)
#define HI_ERR_VB_NOBUF HI_MPP_DEF_ERR(HI_ID_VB, 0x0D)
#define HI_ERR_VB_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_VB, 0x0E)
#define HI_ERR_VB_BUF_FULL HI_MPP_DEF_ERR(HI_ID_VB, 0x0F)
#define HI_ERR_VB_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_VB, 0x10)
#define HI_ERR_VB_BUSY HI_MPP_DEF_ERR(HI_ID_VB, 0x12)

/* SYS */
#define HI_ERR_SYS_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_SYS, 0x01)
#define HI_ERR_SYS_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_SYS, 0x02)
#define HI_ERR_SYS_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_SYS, 0x03)
#define HI_ERR_SYS_EXIST HI_MPP_DEF_ERR(HI_ID_SYS, 0x04)
#define HI_ERR_SYS_UNEXIST HI_MPP_DEF_ERR(HI_ID_SYS, 0x05)
#define HI_ERR_SYS_NULL_PTR HI_MPP_DEF_ERR(HI_ID_SYS, 0x06)
#define HI_ERR_SYS_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_SYS, 0x07)
#define HI_ERR_SYS_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_SYS, 0x08)
#define HI_ERR_SYS_NOT_PERM HI_MPP_DEF_ERR(HI_ID_SYS, 0x09)
#define HI_ERR_SYS_NOMEM HI_MPP_DEF_ERR(HI_ID_SYS, 0x0C)
#define HI_ERR_SYS_NOBUF HI_MPP_DEF_ERR(HI_ID_SYS, 0x0D)
#define HI_ERR_SYS_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_SYS, 0x0E)
#define HI_ERR_SYS_BUF_FULL HI_MPP_DEF_ERR(HI_ID_SYS, 0x0F)
#define HI_ERR_SYS_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_SYS, 0x10)
#define HI_ERR_SYS_BUSY HI_MPP_DEF_ERR(HI_ID_SYS, 0x12)

/* VENC */
#define HI_ERR_VENC_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_VENC, 0x01)
#define HI_ERR_VENC_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_VENC, 0x02)
#define HI_ERR_VENC_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_VENC, 0x03)
#define HI_ERR_VENC_EXIST HI_MPP_DEF_ERR(HI_ID_VENC, 0x04)
#define HI_ERR_VENC_UNEXIST HI_MPP_DEF_ERR(HI_ID_VENC, 0x05)
#define HI_ERR_VENC_NULL_PTR HI_MPP_DEF_ERR(HI_ID_VENC, 0x06)
#define HI_ERR_VENC_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_VENC, 0x07)
#define HI_ERR_VENC_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_VENC, 0x08)
#define HI_ERR_VENC_NOT_PERM HI_MPP_DEF_ERR(HI_ID_VENC, 0x09)
#define HI_ERR_VENC_NOMEM HI_MPP_DEF_ERR(HI_ID_VENC, 0x0C)
#define HI_ERR_VENC_NOBUF HI_MPP_DEF_ERR(HI_ID_VENC, 0x0D)
#define HI_ERR_VENC_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_VENC, 0x0E)
#define HI_ERR_VENC_BUF_FULL HI_MPP_DEF_ERR(HI_ID_VENC, 0x0F)
#define HI_ERR_VENC_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_VENC, 0x10)
#define HI_ERR_VENC_BUSY HI_MPP_DEF_ERR(HI_ID_VENC, 0x12)

/* VPP */
#define HI_ERR_VPP_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_VPP, 0x01)
#define HI_ERR_VPP_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_VPP, 0x02)
#define HI_ERR_VPP_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_VPP, 0x03)
#define HI_ERR_VPP_EXIST HI_MPP_DEF_ERR(HI_ID_VPP, 0x04)
#define HI_ERR_VPP_UNEXIST HI_MPP_DEF_ERR(HI_ID_VPP, 0x05)
#define HI_ERR_VPP_NULL_PTR HI_MPP_DEF_ERR(HI_ID_VPP, 0x06)
#define HI_ERR_VPP_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_VPP, 0x07)
#define HI_ERR_VPP_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_VPP, 0x08)
#define HI_ERR_VPP_NOT_PERM HI_MPP_DEF_ERR(HI_ID_VPP, 0x09)
#define HI_ERR_VPP_NOMEM HI_MPP_DEF_ERR(HI_ID_VPP, 0x0C)
#define HI_ERR_VPP_NOBUF HI_MPP_DEF_ERR(HI_ID_VPP, 0x0D)
#define HI_ERR_VPP_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_VPP, 0x0E)
#define HI_ERR_VPP_BUF_FULL HI_MPP_DEF_ERR(HI_ID_VPP, 0x0F)
#define HI_ERR_VPP_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_VPP, 0x10)
#define HI_ERR_VPP_BUSY HI_MPP_DEF_ERR(HI_ID_VPP, 0x12)

/* VI */
#define HI_ERR_VI_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_VI, 0x01)
#define HI_ERR_VI_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_VI, 0x02)
#define HI_ERR_VI_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_VI, 0x03)
#define HI_ERR_VI_EXIST HI_MPP_DEF_ERR(HI_ID_VI, 0x04)
#define HI_ERR_VI_UNEXIST HI_MPP_DEF_ERR(HI_ID_VI, 0x05)
#define HI_ERR_VI_NULL_PTR HI_MPP_DEF_ERR(HI_ID_VI, 0x06)
#define HI_ERR_VI_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_VI, 0x07)
#define HI_ERR_VI_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_VI, 0x08)
#define HI_ERR_VI_NOT_PERM HI_MPP_DEF_ERR(HI_ID_VI, 0x09)
#define HI_ERR_VI_NOMEM HI_MPP_DEF_ERR(HI_ID_VI, 0x0C)
#define HI_ERR_VI_NOBUF HI_MPP_DEF_ERR(HI_ID_VI, 0x0D)
#define HI_ERR_VI_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_VI, 0x0E)
#define HI_ERR_VI_BUF_FULL HI_MPP_DEF_ERR(HI_ID_VI, 0x0F)
#define HI_ERR_VI_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_VI, 0x10)
#define HI_ERR_VI_BUSY HI_MPP_DEF_ERR(HI_ID_VI, 0x12)

/* AI */
#define HI_ERR_AI_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_AI, 0x01)
#define HI_ERR_AI_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_AI, 0x02)
#define HI_ERR_AI_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_AI, 0x03)
#define HI_ERR_AI_EXIST HI_MPP_DEF_ERR(HI_ID_AI, 0x04)
#define HI_ERR_AI_UNEXIST HI_MPP_DEF_ERR(HI_ID_AI, 0x05)
#define HI_ERR_AI_NULL_PTR HI_MPP_DEF_ERR(HI_ID_AI, 0x06)
#define HI_ERR_AI_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_AI, 0x07)
#define HI_ERR_AI_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_AI, 0x08)
#define HI_ERR_AI_NOT_PERM HI_MPP_DEF_ERR(HI_ID_AI, 0x09)
#define HI_ERR_AI_NOMEM HI_MPP_DEF_ERR(HI_ID_AI, 0x0C)
#define HI_ERR_AI_NOBUF HI_MPP_DEF_ERR(HI_ID_AI, 0x0D)
#define HI_ERR_AI_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_AI, 0x0E)
#define HI_ERR_AI_BUF_FULL HI_MPP_DEF_ERR(HI_ID_AI, 0x0F)
#define HI_ERR_AI_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_AI, 0x10)
#define HI_ERR_AI_BUSY HI_MPP_DEF_ERR(HI_ID_AI, 0x12)

/* AO */
#define HI_ERR_AO_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_AO, 0x01)
#define HI_ERR_AO_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_AO, 0x02)
#define HI_ERR_AO_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_AO, 0x03)
#define HI_ERR_AO_EXIST HI_MPP_DEF_ERR(HI_ID_AO, 0x04)
#define HI_ERR_AO_UNEXIST HI_MPP_DEF_ERR(HI_ID_AO, 0x05)
#define HI_ERR_AO_NULL_PTR HI_MPP_DEF_ERR(HI_ID_AO, 0x06)
#define HI_ERR_AO_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_AO, 0x07)
#define HI_ERR_AO_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_AO, 0x08)
#define HI_ERR_AO_NOT_PERM HI_MPP_DEF_ERR(HI_ID_AO, 0x09)
#define HI_ERR_AO_NOMEM HI_MPP_DEF_ERR(HI_ID_AO, 0x0C)
#define HI_ERR_AO_NOBUF HI_MPP_DEF_ERR(HI_ID_AO, 0x0D)
#define HI_ERR_AO_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_AO, 0x0E)
#define HI_ERR_AO_BUF_FULL HI_MPP_DEF_ERR(HI_ID_AO, 0x0F)
#define HI_ERR_AO_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_AO, 0x10)
#define HI_ERR_AO_BUSY HI_MPP_DEF_ERR(HI_ID_AO, 0x12)

/* AENC */
#define HI_ERR_AENC_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_AENC, 0x01)
#define HI_ERR_AENC_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_AENC, 0x02)
#define HI_ERR_AENC_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_AENC, 0x03)
#define HI_ERR_AENC_EXIST HI_MPP_DEF_ERR(HI_ID_AENC, 0x04)
#define HI_ERR_AENC_UNEXIST HI_MPP_DEF_ERR(HI_ID_AENC, 0x05)
#define HI_ERR_AENC_NULL_PTR HI_MPP_DEF_ERR(HI_ID_AENC, 0x06)
#define HI_ERR_AENC_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_AENC, 0x07)
#define HI_ERR_AENC_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_AENC, 0x08)
#define HI_ERR_AENC_NOT_PERM HI_MPP_DEF_ERR(HI_ID_AENC, 0x09)
#define HI_ERR_AENC_NOMEM HI_MPP_DEF_ERR(HI_ID_AENC, 0x0C)
#define HI_ERR_AENC_NOBUF HI_MPP_DEF_ERR(HI_ID_AENC, 0x0D)
#define HI_ERR_AENC_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_AENC, 0x0E)
#define HI_ERR_AENC_BUF_FULL HI_MPP_DEF_ERR(HI_ID_AENC, 0x0F)
#define HI_ERR_AENC_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_AENC, 0x10)
#define HI_ERR_AENC_BUSY HI_MPP_DEF_ERR(HI_ID_AENC, 0x12)

/* ADEC */
#define HI_ERR_ADEC_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_ADEC, 0x01)
#define HI_ERR_ADEC_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_ADEC, 0x02)
#define HI_ERR_ADEC_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_ADEC, 0x03)
#define HI_ERR_ADEC_EXIST HI_MPP_DEF_ERR(HI_ID_ADEC, 0x04)
#define HI_ERR_ADEC_UNEXIST HI_MPP_DEF_ERR(HI_ID_ADEC, 0x05)
#define HI_ERR_ADEC_NULL_PTR HI_MPP_DEF_ERR(HI_ID_ADEC, 0x06)
#define HI_ERR_ADEC_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_ADEC, 0x07)
#define HI_ERR_ADEC_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_ADEC, 0x08)
#define HI_ERR_ADEC_NOT_PERM HI_MPP_DEF_ERR(HI_ID_ADEC, 0x09)
#define HI_ERR_ADEC_NOMEM HI_MPP_DEF_ERR(HI_ID_ADEC, 0x0C)
#define HI_ERR_ADEC_NOBUF HI_MPP_DEF_ERR(HI_ID_ADEC, 0x0D)
#define HI_ERR_ADEC_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_ADEC, 0x0E)
#define HI_ERR_ADEC_BUF_FULL HI_MPP_DEF_ERR(HI_ID_ADEC, 0x0F)
#define HI_ERR_ADEC_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_ADEC, 0x10)
#define HI_ERR_ADEC_BUSY HI_MPP_DEF_ERR(HI_ID_ADEC, 0x12)

/* AVENC */
#define HI_ERR_AVENC_INVALID_DEVID HI_MPP_DEF_ERR(HI_ID_AVENC, 0x01)
#define HI_ERR_AVENC_INVALID_CHNID HI_MPP_DEF_ERR(HI_ID_AVENC, 0x02)
#define HI_ERR_AVENC_ILLEGAL_PARAM HI_MPP_DEF_ERR(HI_ID_AVENC, 0x03)
#define HI_ERR_AVENC_EXIST HI_MPP_DEF_ERR(HI_ID_AVENC, 0x04)
#define HI_ERR_AVENC_UNEXIST HI_MPP_DEF_ERR(HI_ID_AVENC, 0x05)
#define HI_ERR_AVENC_NULL_PTR HI_MPP_DEF_ERR(HI_ID_AVENC, 0x06)
#define HI_ERR_AVENC_NOT_CONFIG HI_MPP_DEF_ERR(HI_ID_AVENC, 0x07)
#define HI_ERR_AVENC_NOT_SUPPORT HI_MPP_DEF_ERR(HI_ID_AVENC, 0x08)
#define HI_ERR_AVENC_NOT_PERM HI_MPP_DEF_ERR(HI_ID_AVENC, 0x09)
#define HI_ERR_AVENC_NOMEM HI_MPP_DEF_ERR(HI_ID_AVENC, 0x0C)
#define HI_ERR_AVENC_NOBUF HI_MPP_DEF_ERR(HI_ID_AVENC, 0x0D)
#define HI_ERR_AVENC_BUF_EMPTY HI_MPP_DEF_ERR(HI_ID_AVENC, 0x0E)
#define HI_ERR_AVENC_BUF_FULL HI_MPP_DEF_ERR(HI_ID_AVENC, 0x0F)
#define HI_ERR_AVENC_SYS_NOTREADY HI_MPP_DEF_ERR(HI_ID_AVENC, 0x10)
#define HI_ERR_AVENC_BUSY HI_MPP_DEF_ERR(HI_ID_AVENC, 0x12)
/* spelling as the device programs know it */
#define HI_ERR_VENC_NOT_SURPPORT HI_ERR_VENC_NOT_SUPPORT

/* ---- common structures ------------------------------------------------ */
typedef struct hiRECT_S {
  HI_S32 s32X;
  HI_S32 s32Y;
  HI_U32 u32Width;
  HI_U32 u32Height;
} RECT_S;

typedef enum hiPAYLOAD_TYPE_E {
  PT_G711A = 19,
  PT_G711U = 20,
  PT_JPEG = 26,   /* single pictures (snapshot encoder) */
  PT_H264 = 96,
  PT_AMR = 1001,
  PT_MJPEG = 1002 /* motion JPEG stream */
} PAYLOAD_TYPE_E;

typedef enum hiVIDEO_NORM_E {
  VIDEO_ENCODING_MODE_PAL = 0,  /* 25 pictures per second */
  VIDEO_ENCODING_MODE_NTSC = 1, /* 30 pictures per second */
  VIDEO_ENCODING_MODE_AUTO = 2  /* taken as PAL */
} VIDEO_NORM_E;

/* ---- SYS -------------------------------------------------------------- */
typedef struct hiMPP_VERSION_S {
  HI_CHAR aVersion[MPP_VERSION_NAME_LEN];
} MPP_VERSION_S;

typedef struct hiMPP_SYS_CONF_S {
  HI_U32 u32AlignWidth; /* stride alignment of picture buffers: 16, 32 or 64 */
} MPP_SYS_CONF_S;

HI_S32 HI_MPI_SYS_GetVersion(MPP_VERSION_S *pstVersion);
HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S *pstSysConf);
HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S *pstSysConf);
/* Needs HI_MPI_VB_Init and HI_MPI_SYS_SetConf first. */
HI_S32 HI_MPI_SYS_Init(HI_VOID);
/* Stops and destroys every channel, group and region of every module;
 * succeeds also when the system was not initialised. */
HI_S32 HI_MPI_SYS_Exit(HI_VOID);
/* Current time stamp of the platform clock (CLOCK_MONOTONIC, microseconds),
 * the clock of every u64PTS / u64TimeStamp below. */
HI_S32 HI_MPI_SYS_GetCurPts(HI_U64 *pu64CurPts);

/* ---- VB: video buffer pools ------------------------------------------ */
typedef struct hiVB_CONF_S {
  HI_U32 u32MaxPoolCnt; /* 1..VB_MAX_POOL_CNT */
  struct hiVB_CPOOL_S {
    HI_U32 u32BlkSize;  /* bytes per block; 0 leaves the pool unused */
    HI_U32 u32BlkCnt;
  } astCommPool[VB_MAX_COMM_POOLS];
} VB_CONF_S;

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S *pstConf); /* before HI_MPI_VB_Init */
HI_S32 HI_MPI_VB_GetConf(VB_CONF_S *pstConf);
HI_S32 HI_MPI_VB_Init(HI_VOID);
/* Refused with HI_ERR_VB_BUSY while the system is initialised. */
HI_S32 HI_MPI_VB_Exit(HI_VOID);

/* ---- VI: video input -------------------------------------------------- */
typedef enum hiVI_INPUT_MODE_E {
  VI_MODE_BT656 = 0,   /* digital video decoder (TVP5150, TW2815) */
  VI_MODE_BT601 = 1,
  VI_MODE_DIGITAL_CAMERA = 2 /* raw sensor port (MT9D131) */
} VI_INPUT_MODE_E;

typedef enum hiVI_WORK_MODE_E {
  VI_WORK_MODE_1D1 = 0, /* one picture stream per port */
  VI_WORK_MODE_2D1 = 1,
  VI_WORK_MODE_4HALFD1 = 2
} VI_WORK_MODE_E;

typedef struct hiVI_PUB_ATTR_S {
  VI_INPUT_MODE_E enInputMode;
  VI_WORK_MODE_E enWorkMode;
  /* HI_TRUE: one camera per port (single decoder or sensor); HI_FALSE: a
   * multi-channel chip interleaves its inputs on the port (TW2815). */
  HI_BOOL bSingleSource;
  VIDEO_NORM_E enViNorm;
} VI_PUB_ATTR_S;

typedef enum hiVI_CAPSEL_E {
  VI_CAPSEL_TOP = 0,
  VI_CAPSEL_BOTTOM = 1,
  VI_CAPSEL_BOTH = 2
} VI_CAPSEL_E;

typedef enum hiPIXEL_FORMAT_E {
  PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 18,
  PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 19
} PIXEL_FORMAT_E;

typedef struct hiVI_CHN_ATTR_S {
  RECT_S stCapRect;          /* captured window; width and height >= 16, even */
  VI_CAPSEL_E enCapSel;
  HI_BOOL bDownScale;        /* halves the captured width */
  PIXEL_FORMAT_E enViPixFormat;
} VI_CHN_ATTR_S;

HI_S32 HI_MPI_VI_SetPubAttr(VI_DEV ViDev, const VI_PUB_ATTR_S *pstPubAttr);
HI_S32 HI_MPI_VI_GetPubAttr(VI_DEV ViDev, VI_PUB_ATTR_S *pstPubAttr);
HI_S32 HI_MPI_VI_Enable(VI_DEV ViDev);     /* needs the public attributes */
HI_S32 HI_MPI_VI_Disable(VI_DEV ViDev);    /* refused while a channel is on */
HI_S32 HI_MPI_VI_SetChnAttr(VI_DEV ViDev, VI_CHN ViChn, const VI_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VI_GetChnAttr(VI_DEV ViDev, VI_CHN ViChn, VI_CHN_ATTR_S *pstAttr);
/* Needs the device enabled, the channel attributes and a video buffer pool
 * whose blocks hold one picture (width x height x 3 / 2), else HI_ERR_VI_NOBUF. */
HI_S32 HI_MPI_VI_EnableChn(VI_DEV ViDev, VI_CHN ViChn);
HI_S32 HI_MPI_VI_DisableChn(VI_DEV ViDev, VI_CHN ViChn);

/* ---- VPP: cover regions and group pre-processing --------------------- */
typedef enum hiREGION_TYPE_E {
  COVER_REGION = 0 /* solid rectangle over the captured picture */
} REGION_TYPE_E;

typedef struct hiCOVER_ATTR_S {
  VI_DEV ViDevId;
  VI_CHN ViChn;
  RECT_S stRect;     /* in captured-picture pixels */
  HI_U32 u32Color;   /* 0xRRGGBB */
  HI_U32 u32Layer;   /* 0..7, higher layers are drawn over lower ones */
  HI_BOOL bSolid;    /* HI_FALSE draws a 2-pixel frame only */
} COVER_ATTR_S;

/* A configured cover text "x,y,w,h,color,layer,solid" maps field by field
 * onto stRect, u32Color, u32Layer and bSolid. */
typedef struct hiREGION_ATTR_S {
  REGION_TYPE_E enType;
  union {
    COVER_ATTR_S stCover;
  } unAttr;
} REGION_ATTR_S;

typedef enum hiREGION_CRTL_CODE_E {
  REGION_SHOW = 0,
  REGION_HIDE = 1,
  REGION_SET_POSTION = 2, /* punParam->stPoint */
  REGION_SET_COLOR = 3,   /* punParam->u32Color */
  REGION_SET_LAYER = 4    /* punParam->u32Layer */
} REGION_CRTL_CODE_E;

typedef union hiREGION_CTRL_PARAM_U {
  struct { HI_S32 s32X; HI_S32 s32Y; } stPoint;
  HI_U32 u32Color;
  HI_U32 u32Layer;
} REGION_CTRL_PARAM_U;

/* A new region is hidden until REGION_SHOW. */
HI_S32 HI_MPI_VPP_CreateRegion(const REGION_ATTR_S *pstRegion, REGION_HANDLE *pHandle);
HI_S32 HI_MPI_VPP_DestroyRegion(REGION_HANDLE Handle);
/* punParam may be null for REGION_SHOW and REGION_HIDE. */
HI_S32 HI_MPI_VPP_ControlRegion(REGION_HANDLE Handle, REGION_CRTL_CODE_E enCtrl,
                                const REGION_CTRL_PARAM_U *punParam);

typedef struct hiVIDEO_PREPROC_CONF_S {
  HI_BOOL bColorToGrey;   /* pictures of the group are encoded grey */
  HI_U32 u32FilterLevel;  /* 0..7, kept and reported, not applied */
} VIDEO_PREPROC_CONF_S;

/* Per encoder group; the group must exist. */
HI_S32 HI_MPI_VPP_GetConf(VENC_GRP VeGroup, VIDEO_PREPROC_CONF_S *pstConf);
HI_S32 HI_MPI_VPP_SetConf(VENC_GRP VeGroup, const VIDEO_PREPROC_CONF_S *pstConf);

/* ---- VENC: video encoders --------------------------------------------- */
typedef struct hiVENC_ATTR_H264_S {
  HI_U32 u32PicWidth;        /* even, 16..2048 */
  HI_U32 u32PicHeight;       /* even, 16..2048 */
  HI_U32 u32ViFramerate;     /* pictures per second of the input, 1..30 */
  HI_U32 u32TargetFramerate; /* 1..u32ViFramerate */
  HI_BOOL bCBR;              /* HI_TRUE constant, HI_FALSE variable bitrate */
  HI_U32 u32Bitrate;         /* kbit/s, 16..20000 */
  HI_U32 u32Gop;             /* pictures from one IDR to the next, 1..1000 */
  HI_U32 u32MaxDelay;        /* kept and reported */
  HI_U32 u32PicLevel;        /* kept and reported */
  HI_U32 u32BufSize;         /* stream ring bytes, >= width x height */
} VENC_ATTR_H264_S;

typedef struct hiVENC_ATTR_MJPEG_S {
  HI_U32 u32PicWidth;
  HI_U32 u32PicHeight;
  HI_U32 u32ViFramerate;
  HI_U32 u32TargetFramerate;
  HI_U32 u32TargetBitrate;   /* kbit/s; the picture quality follows it */
  HI_U32 u32BufSize;
  HI_U32 u32MCUPerECS;       /* kept and reported (no restart markers) */
} VENC_ATTR_MJPEG_S;

typedef struct hiVENC_ATTR_JPEG_S {
  HI_U32 u32PicWidth;
  HI_U32 u32PicHeight;
  HI_U32 u32BufSize;
  HI_U32 u32MCUPerECS;       /* kept and reported (no restart markers) */
  HI_U32 u32ImageQuality;    /* 0 best .. 5 smallest (libjpeg 95, 85, 75, 65, 55, 45) */
  HI_BOOL bVIField;          /* kept and reported */
  HI_BOOL bByFrame;          /* kept and reported: packs are always per frame */
} VENC_ATTR_JPEG_S;

typedef struct hiVENC_CHN_ATTR_S {
  PAYLOAD_TYPE_E enType; /* PT_H264, PT_MJPEG or PT_JPEG; selects the member */
  union {
    VENC_ATTR_H264_S stAttrH264e;
    VENC_ATTR_MJPEG_S stAttrMjpeg;
    VENC_ATTR_JPEG_S stAttrJpeg;
  };
} VENC_CHN_ATTR_S;

typedef struct hiVENC_ATTR_H264_NALU_S {
  HI_BOOL bNaluSplitEnable; /* split pictures into slices */
  HI_U32 u32NaluSize;       /* largest NAL unit in bytes, start code included, 600..65535 */
} VENC_ATTR_H264_NALU_S;

typedef enum hiH264E_NALU_TYPE_E {
  H264E_NALU_PSLICE = 1,
  H264E_NALU_ISLICE = 5, /* IDR slice */
  H264E_NALU_SEI = 6,
  H264E_NALU_SPS = 7,
  H264E_NALU_PPS = 8
} H264E_NALU_TYPE_E;

typedef enum hiJPEGE_PACK_TYPE_E {
  JPEGE_PACK_HEADER = 1, /* marker segments up to and including SOS */
  JPEGE_PACK_ECS = 2     /* entropy-coded data */
} JPEGE_PACK_TYPE_E;

typedef union hiVENC_DATA_TYPE_U {
  H264E_NALU_TYPE_E enH264EType;
  JPEGE_PACK_TYPE_E enJPEGEType;
} VENC_DATA_TYPE_U;

/* One pack: one H.264 NAL unit (4-byte start code 00 00 00 01 first) or one
 * part of a JPEG picture. When the pack wraps around the channel's ring,
 * its bytes are pu8Addr[0] (u32Len[0]) followed by pu8Addr[1] (u32Len[1]);
 * otherwise u32Len[1] is 0 (pu8Addr[1] is still a valid address). */
typedef struct hiVENC_PACK_S {
  HI_U8 *pu8Addr[2];
  HI_U32 u32Len[2];
  HI_U64 u64PTS;          /* capture time, microseconds, HI_MPI_SYS_GetCurPts clock */
  HI_BOOL bFieldEnd;
  HI_BOOL bFrameEnd;      /* last pack of the picture */
  VENC_DATA_TYPE_U DataType;
} VENC_PACK_S;

/* One encoded picture. H.264: an IDR picture is SPS, PPS, slices; other
 * pictures are slices. PT_MJPEG: a whole JPEG file (FF D8 .. FF D9) in two
 * packs (headers, entropy-coded data with EOI). PT_JPEG (snapshots): the same
 * without the leading FF D8 and the trailing FF D9, which the caller writes.
 * Every JPEG has one DQT segment holding both tables, baseline 4:2:0 Huffman
 * coding with the standard tables and no restart markers. */
typedef struct hiVENC_STREAM_S {
  VENC_PACK_S *pstPack; /* in: caller array or null (platform array); out: packs */
  HI_U32 u32PackCount;  /* in: size of the caller array; out: packs */
  HI_U32 u32Seq;        /* picture number of the channel, from 0 */
} VENC_STREAM_S;

typedef struct hiVENC_CHN_STAT_S {
  HI_U32 u32LeftPics;        /* pictures ready and not yet taken */
  HI_U32 u32LeftStreamBytes; /* their bytes */
  HI_U32 u32CurPacks;        /* packs of the next picture to take, 0 when none */
  HI_U32 u32DroppedPics;     /* pictures lost because the ring was full */
} VENC_CHN_STAT_S;

HI_S32 HI_MPI_VENC_CreateGroup(VENC_GRP VeGroup);
HI_S32 HI_MPI_VENC_DestroyGroup(VENC_GRP VeGroup); /* refused while a channel is registered */
HI_S32 HI_MPI_VENC_BindInput(VENC_GRP VeGroup, VI_DEV ViDev, VI_CHN ViChn);
HI_S32 HI_MPI_VENC_UnbindInput(VENC_GRP VeGroup);
HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn); /* stops it; packs taken become invalid */
HI_S32 HI_MPI_VENC_RegisterChn(VENC_GRP VeGroup, VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_UnRegisterChn(VENC_CHN VeChn);
/* Starts encoding (the channel must be registered in a group bound to an
 * input). Pictures left from an earlier run and not yet taken are dropped;
 * the first H.264 picture is an IDR. Starting a started channel succeeds. */
HI_S32 HI_MPI_VENC_StartRecvPic(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN VeChn);
/* Attributes can change while running except type, size and buffer size
 * (HI_ERR_VENC_NOT_PERM). */
HI_S32 HI_MPI_VENC_SetChnAttr(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_SetH264eNaluPara(VENC_CHN VeChn, const VENC_ATTR_H264_NALU_S *pstNalu);
HI_S32 HI_MPI_VENC_GetH264eNaluPara(VENC_CHN VeChn, VENC_ATTR_H264_NALU_S *pstNalu);
/* The next picture is an IDR (SPS and PPS first). */
HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN VeChn);
/* A descriptor that is readable while a picture is ready (select/poll);
 * owned by the platform, valid until the channel is destroyed. Result: the
 * descriptor (>= 0) or an error code. */
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_Query(VENC_CHN VeChn, VENC_CHN_STAT_S *pstStat);
/* Takes the next picture. s32MilliSec: 0 do not wait (HI_ERR_VENC_BUF_EMPTY
 * when none is ready), > 0 wait at most that long, -1 wait until a picture
 * comes or the channel stops. With a caller array too small for the picture
 * the call fails with HI_ERR_VENC_NOBUF and the picture stays. Pictures
 * must be released (in any order) with HI_MPI_VENC_ReleaseStream. */
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, const VENC_STREAM_S *pstStream);

/* ---- AI: audio input -------------------------------------------------- */
typedef enum hiAUDIO_SAMPLE_RATE_E {
  AUDIO_SAMPLE_RATE_8000 = 8000
} AUDIO_SAMPLE_RATE_E;

typedef enum hiAUDIO_BIT_WIDTH_E {
  AUDIO_BIT_WIDTH_8 = 0,
  AUDIO_BIT_WIDTH_16 = 1,
  AUDIO_BIT_WIDTH_32 = 2
} AUDIO_BIT_WIDTH_E;

typedef enum hiAIO_MODE_E {
  AIO_MODE_I2S_SLAVE = 0,
  AIO_MODE_I2S_MASTER = 1,
  AIO_MODE_PCM_SLAVE_STD = 2,
  AIO_MODE_PCM_SLAVE_NSTD = 3
} AIO_MODE_E;

typedef enum hiAUDIO_SOUND_MODE_E {
  AUDIO_SOUND_MODE_MONO = 0,
  AUDIO_SOUND_MODE_STEREO = 1
} AUDIO_SOUND_MODE_E;

/* Audio input and output port attributes. The simulator supports 8000 Hz,
 * 16-bit samples and 80..480 samples per frame. */
typedef struct hiAIO_ATTR_S {
  AUDIO_SAMPLE_RATE_E enSamplerate;
  AUDIO_BIT_WIDTH_E enBitwidth;
  AIO_MODE_E enWorkmode;
  AUDIO_SOUND_MODE_E enSoundmode;
  HI_U32 u32EXFlag;      /* kept and reported */
  HI_U32 u32FrmNum;      /* buffered frames, kept and reported */
  HI_U32 u32PtNumPerFrm; /* samples per frame */
  HI_U32 u32ClkSel;      /* kept and reported */
} AIO_ATTR_S;

/* Input channel n of device d plays a sine tone of MppSimToneHz(d, n)
 * (1000 Hz on device 0 channel 0, see mpp_sim.h). */
HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AiDev, const AIO_ATTR_S *pstAttr);
HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV AiDev, AIO_ATTR_S *pstAttr);
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AiDev);
HI_S32 HI_MPI_AI_Disable(AUDIO_DEV AiDev); /* refused while a channel is on */
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AiDev, AI_CHN AiChn);
HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV AiDev, AI_CHN AiChn);

/* ---- AENC: audio encoders --------------------------------------------- */
typedef enum hiAMR_MODE_E {
  AMR_MODE_MR475 = 0,
  AMR_MODE_MR515,
  AMR_MODE_MR59,
  AMR_MODE_MR67,
  AMR_MODE_MR74,
  AMR_MODE_MR795,
  AMR_MODE_MR102,
  AMR_MODE_MR122 = 7
} AMR_MODE_E;

typedef enum hiAMR_FORMAT_E {
  AMR_FORMAT_MMS = 0 /* storage format: header byte, then speech bits */
} AMR_FORMAT_E;

typedef struct hiAENC_ATTR_AMR_S {
  AMR_FORMAT_E enFormat;
  AMR_MODE_E enMode;
  HI_S32 s32Dtx; /* 0: no discontinuous transmission */
} AENC_ATTR_AMR_S;

typedef struct hiAENC_ATTR_G711_S {
  HI_U32 resv;
} AENC_ATTR_G711_S;

typedef struct hiAENC_CHN_ATTR_S {
  PAYLOAD_TYPE_E enType; /* PT_AMR, PT_G711U or PT_G711A */
  HI_U32 u32BufSize;     /* frames kept for the reader, 2..64 */
  union {
    AENC_ATTR_AMR_S stAmr;
    AENC_ATTR_G711_S stG711;
  };
} AENC_CHN_ATTR_S;

/* Encoded audio frame. AMR: one frame in storage format (12.2 kbit/s: 32
 * bytes, header byte 0x3C), one per 160 input samples. G.711: a 4-byte
 * header 00 01 50 00 (two little-endian 16-bit words: 0x0100 and the
 * payload length in 16-bit words, 80) then 160 bytes of mu-law or a-law
 * samples; an input frame of 320 samples gives two such frames. */
typedef struct hiAUDIO_STREAM_S {
  HI_U8 *pStream;
  HI_U32 u32Len;
  HI_U64 u64TimeStamp; /* capture time of the first sample, microseconds */
  HI_U32 u32Seq;
} AUDIO_STREAM_S;

HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN AeChn, const AENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN AeChn); /* refused while in an AVENC group */

/* ---- AVENC: the audio/video encoder group ----------------------------- */
/* A group joins one video encoder channel and one audio encoder channel
 * (fed by one audio input channel) and hands out their output together. */
typedef enum hiAVENC_KIND_E {
  AVENC_KIND_AV = 0,    /* audio and video */
  AVENC_KIND_AUDIO = 1, /* audio only */
  AVENC_KIND_VIDEO = 2  /* video only */
} AVENC_KIND_E;

typedef struct hiAVENC_STREAM_S {
  HI_U32 u32VideoFrames;                          /* pictures, oldest first */
  VENC_STREAM_S astVideo[AVENC_MAX_VIDEO_FRAMES]; /* pstPack: platform arrays */
  HI_U32 u32AudioFrames;                          /* audio frames, oldest first */
  AUDIO_STREAM_S astAudio[AVENC_MAX_AUDIO_FRAMES];
} AVENC_STREAM_S;

/* Any of AiDev/AiChn/AeChn or VeChn may be -1 when the program lacks it;
 * the channels must exist. */
HI_S32 HI_MPI_AVENC_CreateGroup(AUDIO_DEV AiDev, AI_CHN AiChn, VENC_CHN VeChn, AENC_CHN AeChn,
                                AVENC_GRP *pAvGroup);
HI_S32 HI_MPI_AVENC_DestroyGroup(AVENC_GRP AvGroup); /* stops it first */
/* Starts the members the kind names: the video encoder receives pictures,
 * the audio encoder its input. Audio needs the input channel enabled. */
HI_S32 HI_MPI_AVENC_Start(AVENC_GRP AvGroup, AVENC_KIND_E enKind);
HI_S32 HI_MPI_AVENC_Stop(AVENC_GRP AvGroup);
/* Readable while output is ready; owned by the platform. */
HI_S32 HI_MPI_AVENC_GetFd(AVENC_GRP AvGroup);
/* Takes every ready picture and audio frame (up to the array sizes).
 * s32MilliSec as for HI_MPI_VENC_GetStream; nothing ready gives
 * HI_ERR_AVENC_BUF_EMPTY. One output at a time: the next get before the
 * release gives HI_ERR_AVENC_BUSY. */
HI_S32 HI_MPI_AVENC_GetStream(AVENC_GRP AvGroup, AVENC_STREAM_S *pstStream, HI_S32 s32MilliSec);
HI_S32 HI_MPI_AVENC_ReleaseStream(AVENC_GRP AvGroup, const AVENC_STREAM_S *pstStream);

/* ---- AO and ADEC: audio output (talk-back) --------------------------- */
/* Decoded PCM, 16-bit mono. */
typedef struct hiAUDIO_FRAME_S {
  AUDIO_BIT_WIDTH_E enBitwidth;
  AUDIO_SOUND_MODE_E enSoundmode;
  HI_VOID *pVirAddr;
  HI_U32 u32Len;       /* bytes */
  HI_U64 u64TimeStamp;
  HI_U32 u32Seq;
} AUDIO_FRAME_S;

typedef struct hiADEC_ATTR_AMR_S {
  AMR_FORMAT_E enFormat;
} ADEC_ATTR_AMR_S;

typedef struct hiADEC_ATTR_G711_S {
  HI_U32 resv;
} ADEC_ATTR_G711_S;

typedef enum hiADEC_MODE_E {
  ADEC_MODE_PACK = 0,  /* every send holds whole frames */
  ADEC_MODE_STREAM = 1 /* taken as pack mode */
} ADEC_MODE_E;

typedef struct hiADEC_CHN_ATTR_S {
  PAYLOAD_TYPE_E enType; /* PT_AMR, PT_G711U or PT_G711A */
  HI_U32 u32BufSize;     /* kept and reported */
  ADEC_MODE_E enMode;
  union {
    ADEC_ATTR_AMR_S stAmr;
    ADEC_ATTR_G711_S stG711;
  };
} ADEC_CHN_ATTR_S;

/* Audio output channel d/c writes what it plays to
 * $MPP_SIM_DIR/ao<d>-<c>.wav (8000 Hz, 16-bit mono), created when the
 * channel is enabled; without MPP_SIM_DIR the samples are discarded. */
HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AoDev, const AIO_ATTR_S *pstAttr);
HI_S32 HI_MPI_AO_GetPubAttr(AUDIO_DEV AoDev, AIO_ATTR_S *pstAttr);
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AoDev);
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AoDev); /* refused while a channel is on */
HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AoDev, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AoDev, AO_CHN AoChn);
/* Plays one frame (at most 4096 samples); bBlock is accepted and ignored:
 * the simulated output never fills. */
HI_S32 HI_MPI_AO_SendFrame(AUDIO_DEV AoDev, AO_CHN AoChn, const AUDIO_FRAME_S *pstData,
                           HI_BOOL bBlock);

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn);
/* Decodes whole frames at once: AMR storage-format frames (each with its
 * header byte, up to 32 frames per call) or G.711 bytes (up to 4096). A
 * frame of an unknown type, a cut frame or undecoded data not yet taken
 * fails the call (HI_ERR_ADEC_ILLEGAL_PARAM / HI_ERR_ADEC_BUF_FULL). */
HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S *pstStream, HI_BOOL bBlock);
/* The samples decoded by the last send; HI_ERR_ADEC_BUF_EMPTY when none. */
HI_S32 HI_MPI_ADEC_GetData(ADEC_CHN AdChn, AUDIO_FRAME_S *pstData);
HI_S32 HI_MPI_ADEC_ReleaseData(ADEC_CHN AdChn, const AUDIO_FRAME_S *pstData);

#ifdef __cplusplus
}
#endif

#endif /* HI_MPP_H */
