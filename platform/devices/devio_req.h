// Request numbers and argument records of the board's driver nodes, as pusher
// passes them through the device-I/O seam (devio.h). One group per node.
//
// Argument kinds: "value" requests take the number itself (DevIoIoctlValue);
// "pointer" requests take the address of the record or word named
// (DevIoIoctl); "none" requests take a null pointer (DevIoIoctl(fd, req, NULL)).
#ifndef DEVIO_REQ_H
#define DEVIO_REQ_H

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// /dev/misc/hi_gpio: general-purpose I/O lines, named by group and bit.
// Every line request is a pointer to a HiGpioLine. For reads the caller presets
// nValue to HIGPIO_VALUE_UNSET and the driver writes the result into it.
typedef struct HiGpioLine {
    unsigned int nGroup;
    unsigned int nBit;
    unsigned int nValue;
} HiGpioLine;

#define HIGPIO_SET_DIR     1UL  // pointer: nValue HIGPIO_DIR_IN or HIGPIO_DIR_OUT
#define HIGPIO_GET_DIR     2UL  // pointer: direction written into nValue
#define HIGPIO_READ_BIT    3UL  // pointer: level 0/1 written into nValue
#define HIGPIO_WRITE_BIT   4UL  // pointer: nValue level 0 or 1
#define HIGPIO_ENABLE_A    7UL  // none: issued after open
#define HIGPIO_DISABLE_A   8UL  // none: issued before close
#define HIGPIO_ENABLE_B    9UL  // none: issued after open
#define HIGPIO_DISABLE_B   10UL // none: issued before close

#define HIGPIO_DIR_IN      0U
#define HIGPIO_DIR_OUT     1U
#define HIGPIO_VALUE_UNSET 65535U
#define HIGPIO_GROUPS      12U // groups 0..11
#define HIGPIO_BITS        8U  // bits 0..7 per group

// ---------------------------------------------------------------------------
// /dev/misc/hi_rtc: the board's real-time clock, opened per access.
// Both requests take a pointer to an HiRtcTime (28 bytes). The clock holds a
// zone-less calendar time; the writer decides which zone it means.
typedef struct HiRtcTime {
    int nYear;    // four digits
    int nMonth;   // 0-11
    int nDay;     // 1-31
    int nHour;    // 0-23
    int nMinute;  // 0-59
    int nSecond;  // 0-59
    int nWeekday; // 0-6, Sunday 0; ignored on write
} HiRtcTime;

#define HIRTC_SET_TIME 0x401C700AUL // pointer: HiRtcTime to set
#define HIRTC_RD_TIME  0x801C7009UL // pointer: HiRtcTime filled

// ---------------------------------------------------------------------------
// /dev/misc/mt9d131: CMOS sensor. All requests are "value" requests.
#define MT9D131_SET_IMAGE_SIZE  0x02UL // size code 1-5, OR MT9D131_SIZE_FIXED_RATE
#define MT9D131_SET_BRIGHTNESS  0x05UL // 0-255
#define MT9D131_SET_CONTRAST    0x06UL // 0-255
#define MT9D131_SET_HUE         0x07UL // 0-255
#define MT9D131_SET_SATURATION  0x08UL // 0-255
#define MT9D131_WRITE_REG       0x82UL // MT9D131_REG_WORD(register, data)

#define MT9D131_SIZE_FIXED_RATE 0x100U // set when variable frame rate is off
#define MT9D131_REG_WORD(reg, val) \
    ((((unsigned long)(reg) & 0xFFFFUL) << 16) | ((unsigned long)(val) & 0xFFFFUL))
// Sensor register of the grey/colour switch: 0x6440 grey, 0x6441 colour.
#define MT9D131_REG_COLOR_MODE  0x1A4U

// ---------------------------------------------------------------------------
// /dev/tvp5150: video decoder. All requests are "value" requests.
#define TVP5150_SET_BRIGHTNESS  0x03UL // 0-255
#define TVP5150_SET_CONTRAST    0x04UL // 0-255
#define TVP5150_SET_HUE         0x05UL // 0-255
#define TVP5150_SET_SATURATION  0x06UL // 0-255
#define TVP5150_SELECT_INPUT    0x08UL // TVP5150_INPUT_*

#define TVP5150_INPUT_AIP1A     0U // video input 0
#define TVP5150_INPUT_SVIDEO    1U
#define TVP5150_INPUT_AIP1B     2U // video input 1
// Decoder registers these requests land in.
#define TVP5150_REG_INPUT       0x00U
#define TVP5150_REG_BRIGHTNESS  0x09U
#define TVP5150_REG_SATURATION  0x0AU
#define TVP5150_REG_HUE         0x0BU
#define TVP5150_REG_CONTRAST    0x0CU

// ---------------------------------------------------------------------------
// /dev/misc/tw2815adev, /dev/misc/tw2815bdev: the two TW2815 audio/video chips
// (same request set, one register file each). All requests are "pointer"
// requests: a Tw2815ChnArg, a Tw2815RegArg or an unsigned int, as noted;
// TW2815_SET_CASCADE is "none".
typedef struct Tw2815ChnArg {
    unsigned int nChn;   // 0-3
    unsigned int nValue; // 0-255 (video mode 0-3)
} Tw2815ChnArg;

typedef struct Tw2815RegArg {
    unsigned int nAddr;  // 0-255
    unsigned int nValue; // 0-255
} Tw2815RegArg;

#define TW2815_WRITE_REG          0x01UL // Tw2815RegArg
#define TW2815_SET_CASCADE_RATE   0x02UL // unsigned int: sample-rate code 0-1
#define TW2815_SET_CASCADE_WIDTH  0x03UL // unsigned int: bit-width code 0-1
#define TW2815_SET_VIDEO_MODE     0x06UL // Tw2815ChnArg: channel, mode 0-3
#define TW2815_SET_AUDIO_OUTPUT   0x09UL // unsigned int: 0-255
#define TW2815_SET_RECORD_CHN     0x12UL // unsigned int: 0-3
#define TW2815_SET_SAMPLE_RATE    0x14UL // unsigned int: sample-rate code 0-1
#define TW2815_SET_BIT_WIDTH      0x15UL // unsigned int: bit-width code 0-1
#define TW2815_SET_CASCADE        0x34UL // none
#define TW2815_SET_MIX_OUTPUT     0x35UL // unsigned int: 0-255
#define TW2815_SET_HUE            0x37UL // Tw2815ChnArg
#define TW2815_SET_SATURATION     0x38UL // Tw2815ChnArg
#define TW2815_SET_CONTRAST       0x39UL // Tw2815ChnArg
#define TW2815_SET_BRIGHTNESS     0x40UL // Tw2815ChnArg

// Per-channel registers: channel n at n * 0x10 plus the offset.
#define TW2815_REG_CHN(n)         ((unsigned int)(n) * 0x10U)
#define TW2815_REG_VIDEO_MODE     0x00U
#define TW2815_REG_HUE            0x01U
#define TW2815_REG_SATURATION     0x02U
#define TW2815_REG_CONTRAST       0x03U
#define TW2815_REG_BRIGHTNESS     0x04U

// ---------------------------------------------------------------------------
// /dev/misc/tlv320aic31: audio codec, opened per configuration call. Every
// request is a "pointer" request on one 32-bit control word (unsigned int):
//   bits 0-2 chip number (0), bit 5 mute, bit 6 power, bits 7-13 a 7-bit value,
//   bits 14-17 sample rate, bits 18-19 data length, bit 20 master,
//   bits 23-24 transfer mode, bit 25 input bypass, bits 26-30 input route.
#define TLV320_CHIP_MASK     0x7U
#define TLV320_MUTE          (1U << 5)
#define TLV320_POWER         (1U << 6)
#define TLV320_VALUE_SHIFT   7
#define TLV320_VALUE_MASK    (0x7FU << TLV320_VALUE_SHIFT)
#define TLV320_RATE_SHIFT    14
#define TLV320_RATE_MASK     (0xFU << TLV320_RATE_SHIFT)
#define TLV320_LENGTH_SHIFT  18
#define TLV320_LENGTH_MASK   (0x3U << TLV320_LENGTH_SHIFT)
#define TLV320_MASTER        (1U << 20)
#define TLV320_MODE_SHIFT    23
#define TLV320_MODE_MASK     (0x3U << TLV320_MODE_SHIFT)
#define TLV320_BYPASS        (1U << 25)
#define TLV320_ROUTE_SHIFT   26
#define TLV320_ROUTE_MASK    (0x1FU << TLV320_ROUTE_SHIFT)

#define TLV320_SET_LEFT_INPUT       0x00UL
#define TLV320_SET_RIGHT_INPUT      0x01UL
#define TLV320_SET_LEFT_ADC_POWER   0x02UL
#define TLV320_SET_RIGHT_ADC_POWER  0x03UL
#define TLV320_SET_LEFT_DAC_VOL     0x16UL
#define TLV320_SET_LEFT_LINEOUT     0x17UL
#define TLV320_SET_RIGHT_DAC_VOL    0x19UL
#define TLV320_SET_RIGHT_LINEOUT    0x20UL
#define TLV320_SET_DAC_SAMPLE       0x21UL
#define TLV320_SET_ADC_SAMPLE       0x22UL
#define TLV320_SET_DATA_LENGTH      0x23UL
#define TLV320_SET_CTRL_MODE        0x24UL
#define TLV320_SET_LEFT_DAC_ROUTE   0x25UL
#define TLV320_SET_RIGHT_DAC_ROUTE  0x26UL
#define TLV320_SET_LEFT_DAC_POWER   0x27UL
#define TLV320_SET_RIGHT_DAC_POWER  0x28UL
#define TLV320_SET_LEFT_INPUT_GAIN  0x30UL
#define TLV320_SET_RIGHT_INPUT_GAIN 0x31UL
#define TLV320_SET_TRANSFER_MODE    0x34UL
#define TLV320_SET_MIC_BIAS         0x35UL

#ifdef __cplusplus
}
#endif

#endif
