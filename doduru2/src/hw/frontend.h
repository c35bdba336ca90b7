// The board's video and audio front end: the TVP5150 decoder, the MT9D131
// sensor, the TW2815 pair and the TLV320AIC31 codec, reached only through the
// device-I/O seam (devio.h). Which chips a board has follows its product type,
// the SensorType of VI_CHN_CFG0.
//
// Descriptors: /dev/tvp5150, /dev/misc/mt9d131 and the two TW2815 nodes are
// opened on first use (or by the open_* calls) and kept until the close_*
// call; /dev/misc/tlv320aic31 is opened and closed inside each codec call.
// Every function is safe from any thread: one lock serialises the requests on
// the kept descriptors, so a close never races a request on the same node.
//
// Results: as the drivers give them, 0 done and -1 failed (refused argument,
// node that cannot be opened, request the driver refused), with a log line.
#ifndef PUSHER_FRONTEND_H
#define PUSHER_FRONTEND_H

// Product types (SensorType of VI_CHN_CFG0).
#define FRONTEND_CCD_5150   0 // TVP5150 decoder, TLV320AIC31 codec
#define FRONTEND_CMOS_QOND  1 // CMOS sensor without driver controls, TLV320AIC31
#define FRONTEND_CMOS_9D131 2 // MT9D131 sensor, TLV320AIC31
#define FRONTEND_CCD_2815   3 // TW2815 audio/video pair
#define FRONTEND_PRODUCT_TYPES 4

// Colour control types used by the whole program.
#define FRONTEND_COLOR_CONTRAST   1
#define FRONTEND_COLOR_BRIGHTNESS 2
#define FRONTEND_COLOR_HUE        3
#define FRONTEND_COLOR_SATURATION 4

#define FRONTEND_MAX_CHN   3   // channels 0..3
#define FRONTEND_MAX_VALUE 255 // colour values 0..255

// What the board's front-end set-up needs of the media model.
typedef struct FrontendCfg {
    int nProductType; // SensorType of VI_CHN_CFG0
    int nVfr;         // VFR of VI_CHN_CFG0
    int nAudioInType; // MAIN AudioInType
    int nAudioInVol;  // MAIN AudioInVol
    int nMaxWidth;    // largest Width over the video inputs
    int nMaxHeight;   // largest Height over the video inputs
} FrontendCfg;

// The image controls of one video input.
typedef struct FrontendImage {
    int nBrightness, nContrast, nHue, nSaturation;
} FrontendImage;

// ----- board set-up

// Sets up the chips of the product type: 0 opens the TVP5150; 2 opens the
// MT9D131 and sizes it for the largest input picture; 3 opens the TW2815 pair
// and sets their audio and video mode. Types 0 to 2 then configure the codec
// (master off, rate code 0, the input type and volume); a codec failure prints
// "Tlv320_CfgAudio() failed! NO AUDIO FUNCTION." and the board runs without
// audio. 0 done, -1 for a null or unknown product type or a video chip that
// could not be opened or set up.
int InitFrontend(const FrontendCfg *pCfg);

// Closes the kept chip descriptors of the product type.
void UninitFrontend(int nProductType);

// Applies an input's image controls in the order brightness, contrast, hue,
// saturation (each one tried). 0 all accepted, -1 otherwise (always -1 for
// product type 1, which has no controls).
int FrontendApplyImage(int nProductType, int nChn, const FrontendImage *pImage);

// ----- image controls

// Colour control of the chip of a product type: 0 TVP5150, 2 MT9D131,
// 3 TW2815. Product type 1 has no controls and other types none either: -1.
int SetImageColor(int nProductType, int nChn, int nColorType, int nValue);

// One colour control (type 1-4) of one chip. A channel outside 0..3 or a value
// outside 0..255 is refused before the node is opened; another colour type
// prints "Invalid color type: %d!". The TW2815 control goes to the "a" chip.
int mt9d131_SetImageColor(int nChn, int nColorType, int nValue);
int tvp5150_SetImageColor(int nChn, int nColorType, int nValue);
int tw2815_SetImageColor(int nChn, int nColorType, int nValue);

// ----- MT9D131 sensor

// The VI_CHN_CFG0 VFR value the sensor's size request follows (0, the default,
// asks for a fixed frame rate). A change of VFR restarts pusher, so start-up
// sets it once from the model before the sensor is sized.
void FrontendSetVfr(int nVfr);

// Picture size: channel 0..3, size code 1..5 (1 320x240, 2 640x480,
// 4 1280x720, 5 1600x1200). Opens the sensor on first use.
int mt9d131_SetImageSize(int nChn, int nSizeCode);

// Sizes the sensor for the largest input picture, only when the sensor is
// open (-1 otherwise). A size without a code is left alone: 0.
int mt9d131_SetResolution(int nWidth, int nHeight);

// Writes one sensor register (16-bit register and value); nothing when the
// sensor is not open.
void mt9d131_WriteReg(unsigned int nReg, unsigned int nValue);

// Grey (0) or colour (otherwise) picture of the sensor. Always 0; only a board
// with the sensor open sees the register write.
int SetColorMode(int bColor);

// ----- TVP5150 decoder

// Selects the decoder's video input 0 or 1; other inputs -1.
int SetVideoInputChn(int nInput);

// ----- opening and closing the kept descriptors

// 0 open (also when already open) or -1 with "can't open ..." printed.
// open_tw2815 opens both chips or neither.
int open_5150(void);
int open_tw2815(void);
int open_mt9d131(void);
void close_5150(void);
void close_tw2815(void);
void close_mt9d131(void);

// ----- TW2815 pair

// Video mode of channels 0 and 1 on both chips. 0 or -1.
int tw2815_set_mode(void);
// Audio of both chips: sample-rate code 0..1, bit-width code 0..1, the two
// output values (0..255). 0 or -1.
int tw2815_set_audio(int nRate, int nWidth, int nOut1, int nOut2);

// ----- TLV320AIC31 codec (opened per call)

// Full codec set-up: transfer mode, master flag (1 master), sample-rate code
// 0..4 (another code -1), input type (0 line in, 1, 2, ...), volume (clamped
// to 0..100). 0 or -1.
int Tlv320_CfgAudio(int nMode, int nMaster, int nRate, int nInputType, int nVolume);
// Input type and volume alone, after a configuration merge. 0 or -1.
int Tlv320_CfgInput(int nInputType, int nVolume);
// Volume alone (clamped to 0..100). 0 or -1.
int Tlv320_SetAudioVolume(int nVolume);

#endif
