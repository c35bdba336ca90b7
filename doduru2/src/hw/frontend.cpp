// Front-end chips: set-up requests and image controls through the device-I/O
// seam. The request numbers and records are the drivers' (devio_req.h).
#include "hw/frontend.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <mutex>

#include "devio.h"
#include "sys/process.h"

namespace {

const char kTvp5150Path[] = "/dev/tvp5150";
const char kMt9d131Path[] = "/dev/misc/mt9d131";
const char kTw2815aPath[] = "/dev/misc/tw2815adev";
const char kTw2815bPath[] = "/dev/misc/tw2815bdev";
const char kTlv320Path[] = "/dev/misc/tlv320aic31";

// Kept descriptors, -1 while closed; guarded by g_lock.
std::mutex g_lock;
int g_fd5150 = -1;
int g_fdMt9d131 = -1;
int g_fd2815a = -1;
int g_fd2815b = -1;

// Atomic because FrontendSetVfr writes it without taking g_lock. 0 asks for the fixed frame rate.
std::atomic<int> g_nVfr{0};

// Driver request per colour type 1..4 (contrast, brightness, hue, saturation).
const unsigned long g_aMt9d131Color[4] = {MT9D131_SET_CONTRAST, MT9D131_SET_BRIGHTNESS,
                                          MT9D131_SET_HUE, MT9D131_SET_SATURATION};
const unsigned long g_aTvp5150Color[4] = {TVP5150_SET_CONTRAST, TVP5150_SET_BRIGHTNESS,
                                          TVP5150_SET_HUE, TVP5150_SET_SATURATION};
const unsigned long g_aTw2815Color[4] = {TW2815_SET_CONTRAST, TW2815_SET_BRIGHTNESS, TW2815_SET_HUE,
                                         TW2815_SET_SATURATION};

// Setting -1 afterwards makes a repeated close harmless and lets the next use open the node again.
void CloseFd(int *pFd)
{
    if (*pFd >= 0)
        DevIoClose(*pFd);
    *pFd = -1;
}

// Opens a kept node once; 0 or -1 with pszFail printed.
int OpenKeptLocked(int *pFd, const char *pszPath, const char *pszFail)
{
    // The caller holds g_lock. A failed open leaves the descriptor at -1, so the next call tries
    // again.
    if (*pFd >= 0)
        return 0;
    int fd = DevIoOpen(pszPath, O_RDWR);
    if (fd < 0) {
        trace_print("%s", pszFail);
        return -1;
    }
    *pFd = fd;
    return 0;
}

int Open5150Locked() { return OpenKeptLocked(&g_fd5150, kTvp5150Path, "can't open 5150\n"); }
int OpenMt9d131Locked() { return OpenKeptLocked(&g_fdMt9d131, kMt9d131Path, "can't open mt9d131\n"); }

// Chip a is opened first. If b fails, a is closed again, so the two descriptors are either both
// open or both -1.
int OpenTw2815Locked()
{
    if (OpenKeptLocked(&g_fd2815a, kTw2815aPath, "can't open tw2815a\n") != 0)
        return -1;
    if (OpenKeptLocked(&g_fd2815b, kTw2815bPath, "can't open tw2815b\n") != 0) {
        // Both chips or neither: the set-up needs the pair.
        CloseFd(&g_fd2815a);
        return -1;
    }
    return 0;
}

// The common checks of the colour controls; the request of the type, or 0.
// Refuses before any node is opened.
unsigned long ColorRequest(const char *pszFunc, const unsigned long aReqs[4], int nChn, int nColorType,
                           int nValue)
{
    // Both upper limits are inclusive. The result 0 stands for a refusal, which callers test
    // before they take the lock or open a node.
    if (nChn < 0 || nChn > FRONTEND_MAX_CHN || nValue < 0 || nValue > FRONTEND_MAX_VALUE) {
        trace_print("%s: refused chn %d, value %d\n", pszFunc, nChn, nValue);
        return 0;
    }
    if (nColorType < FRONTEND_COLOR_CONTRAST || nColorType > FRONTEND_COLOR_SATURATION) {
        trace_print("Invalid color type: %d!\n", nColorType);
        return 0;
    }
    // Types count from 1 and the table from 0: hue, the third type, is at index 2.
    return aReqs[nColorType - 1];
}

// The caller holds g_lock and has opened the node.
int Mt9d131SizeLocked(int nChn, int nSizeCode)
{
    trace_print("mt9d131_SetImageSize(chn: %d, val: %x)\n", nChn, (unsigned int)nSizeCode);
    unsigned long nArg = (unsigned long)nSizeCode;
    // The frame-rate choice travels as an extra bit beside the size code, so it takes effect with
    // the next size request and not when FrontendSetVfr is called.
    if (g_nVfr.load() == 0)
        nArg |= MT9D131_SIZE_FIXED_RATE;
    return DevIoIoctlValue(g_fdMt9d131, MT9D131_SET_IMAGE_SIZE, nArg);
}

void Mt9d131WriteRegLocked(unsigned int nReg, unsigned int nValue)
{
    // Does nothing while the sensor is closed, so SetColorMode can be called on a board that does
    // not use it.
    if (g_fdMt9d131 < 0)
        return;
    // Register and value share one word passed by value. A failure is logged but not reported to
    // the caller.
    if (DevIoIoctlValue(g_fdMt9d131, MT9D131_WRITE_REG, MT9D131_REG_WORD(nReg, nValue)) != 0)
        trace_print("mt9d131_WriteReg(0x%x, 0x%x) errno %d\n", nReg, nValue, errno);
}

// One TW2815 pointer request; prints pszFail (one %d: errno) on failure.
int Tw2815Req(int fd, unsigned long nRequest, void *pArg, const char *pszFail)
{
    if (DevIoIoctl(fd, nRequest, pArg) == 0)
        return 0;
    // pszFail is itself the format, so it must be a fixed text with at most one %d; texts without
    // one just leave errno out.
    trace_print(pszFail, errno);
    return -1;
}

int Tw2815Word(int fd, unsigned long nRequest, unsigned int nValue, const char *pszFail)
{
    // The driver request takes a pointer, so the address of the parameter is passed; it lives as
    // long as the call.
    return Tw2815Req(fd, nRequest, &nValue, pszFail);
}

// ----- TLV320AIC31 control word

const unsigned int kBitsChip = TLV320_CHIP_MASK;                 // bits 0-2
// The masks below name bits of one word that all codec requests share. Some overlap: bits 7-10 and
// bit 8 lie inside the value field of bits 7-13.
const unsigned int kBit5 = TLV320_MUTE;                          // bit 5
const unsigned int kBit6 = TLV320_POWER;                         // bit 6
const unsigned int kBits7to13 = TLV320_VALUE_MASK;               // bits 7-13
// The low four bits of the value field, so setting them in a cleared field gives the value 15.
const unsigned int kBits7to10 = 0xFU << TLV320_VALUE_SHIFT;      // bits 7-10
// Inside the value field this bit counts as 2, since the field begins at bit 7.
const unsigned int kBit8 = 1U << 8;
const unsigned int kBits18to19 = TLV320_LENGTH_MASK;
const unsigned int kBit25 = TLV320_BYPASS;
const unsigned int kBits26to30 = TLV320_ROUTE_MASK;

// One codec request on the control word; prints pszFail (or a line naming the
// request) on failure.
int Tlv320Req(int fd, unsigned long nRequest, unsigned int *pWord, const char *pszFail = nullptr)
{
    // The same word goes from request to request, so a bit set for one step is still set in the
    // next. That is why the steps clear their fields before they fill them.
    if (DevIoIoctl(fd, nRequest, pWord) == 0)
        return 0;
    if (pszFail)
        trace_print("%s", pszFail);
    else
        trace_print("tlv320aic31 request 0x%lx failed, errno %d\n", nRequest, errno);
    return -1;
}

// Unlike the other chips, the codec node is opened for each configuration and not kept. The caller
// must close the descriptor.
int Tlv320Open()
{
    int fd = DevIoOpen(kTlv320Path, O_RDWR);
    if (fd < 0)
        trace_print("can't open tlv320,%s\n", kTlv320Path);
    return fd;
}

// -5 becomes 0 and 130 becomes 100, so the halved volume is at most 50 and fits the seven-bit
// value field.
int ClampVolume(int nVolume) { return nVolume < 0 ? 0 : (nVolume > 100 ? 100 : nVolume); }

// Input gain of both channels: half the volume (0..100) in the value field.
int Tlv320VolumeSteps(int fd, unsigned int *pWord, int nVolume)
{
    *pWord &= ~(kBits7to13 | kBit5);
    *pWord |= ((unsigned int)(nVolume / 2) << TLV320_VALUE_SHIFT) & kBits7to13;
    // Volume 75 gives 37 in the value field, the same for both channels. Bit 5 was cleared as
    // well, so a setting left from the DAC steps does not reach the input gain.
    if (Tlv320Req(fd, TLV320_SET_LEFT_INPUT_GAIN, pWord) != 0 ||
        Tlv320Req(fd, TLV320_SET_RIGHT_INPUT_GAIN, pWord) != 0)
        return -1;
    return 0;
}

// Input routing (0 line in, 1 and 2 the microphone routes), microphone bias
// and ADC power.
int Tlv320InputSteps(int fd, unsigned int *pWord, int nInputType)
{
    unsigned int &w = *pWord;
    // Line in sends 0 in the value field; any other type sets its low four bits.
    if (nInputType == 0) {
        w &= ~kBits7to13;
        trace_print("Input use LineIn\n");
    } else {
        w |= kBits7to10;
    }
    if (Tlv320Req(fd, TLV320_SET_LEFT_INPUT, pWord) != 0 || Tlv320Req(fd, TLV320_SET_RIGHT_INPUT, pWord) != 0)
        return -1;
    // The bias request needs its own value in the same field: 0 for line in, 2 for a microphone.
    // Line in then sets the low four bits again before the ADC requests.
    if (nInputType == 0) {
        w &= ~kBits7to13;
        if (Tlv320Req(fd, TLV320_SET_MIC_BIAS, pWord) != 0)
            return -1;
        w |= kBits7to10;
    } else {
        w &= ~kBits7to13;
        w |= kBit8;
        if (Tlv320Req(fd, TLV320_SET_MIC_BIAS, pWord) != 0)
            return -1;
        w &= ~kBits7to13;
        // Type 1 sets the bypass bit with the route bits clear, type 2 clears both. Any other
        // microphone type leaves these bits as they came in.
        if (nInputType == 1) {
            w &= ~kBits26to30;
            w |= kBit25;
        } else if (nInputType == 2) {
            w &= ~(kBit25 | kBits26to30);
        }
    }
    // Set here because Tlv320_CfgInput starts with an empty word, so the power bit cannot be
    // counted on from earlier steps.
    w |= kBit6;
    if (Tlv320Req(fd, TLV320_SET_LEFT_ADC_POWER, pWord) != 0 ||
        Tlv320Req(fd, TLV320_SET_RIGHT_ADC_POWER, pWord) != 0)
        return -1;
    return 0;
}

// Sample-rate code 0..4 to the codec's rate field; -1 for another code.
int Tlv320RateField(int nRate)
{
    static const int s_aFields[5] = {10, 4, 2, 1, 0};
    // -1 marks a bad code because 0 is a real field value, the one for code 4.
    return nRate >= 0 && nRate < 5 ? s_aFields[nRate] : -1;
}

} // namespace

// ---------------------------------------------------------------- colour controls

int mt9d131_SetImageColor(int nChn, int nColorType, int nValue)
{
    unsigned long nReq = ColorRequest("mt9d131_SetImageColor", g_aMt9d131Color, nChn, nColorType, nValue);
    if (!nReq)
        return -1;
    // Held over both the open and the request, so close_mt9d131 on another thread cannot take the
    // descriptor away between them.
    std::lock_guard<std::mutex> lk(g_lock);
    if (OpenMt9d131Locked() != 0) {
        trace_print("open_mt9d131() failed!\n");
        return -1;
    }
    trace_print("mt9d131_SetImageColor(chn: %d, type: %d, val: %x)\n", nChn, (int)nReq, (unsigned int)nValue);
    // The value itself is the argument, not a pointer. The channel is checked and logged but is
    // not part of the request.
    return DevIoIoctlValue(g_fdMt9d131, nReq, (unsigned long)nValue);
}

int tvp5150_SetImageColor(int nChn, int nColorType, int nValue)
{
    unsigned long nReq = ColorRequest("tvp5150_SetImageColor", g_aTvp5150Color, nChn, nColorType, nValue);
    if (!nReq)
        return -1;
    // The same lock as for the other chips, so front-end calls on different chips wait for each
    // other too.
    std::lock_guard<std::mutex> lk(g_lock);
    if (Open5150Locked() != 0) {
        trace_print("open_5150() failed!\n");
        return -1;
    }
    trace_print("tvp5150_SetImageColor(chn: %d, type: %d, val: %x)\n", nChn, (int)nReq, (unsigned int)nValue);
    return DevIoIoctlValue(g_fd5150, nReq, (unsigned long)nValue);
}

int tw2815_SetImageColor(int nChn, int nColorType, int nValue)
{
    unsigned long nReq = ColorRequest("tw2815_SetImageColor", g_aTw2815Color, nChn, nColorType, nValue);
    if (!nReq)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    if (OpenTw2815Locked() != 0) {
        trace_print("open_tw2815() failed!\n");
        return -1;
    }
    trace_print("tw2815_SetImageColor(chn: %d, type: %d, val: %x)\n", nChn, (int)nReq, (unsigned int)nValue);
    // This driver wants channel and value together, passed as a pointer to a record. The request
    // goes through chip a's node, though both nodes must open.
    Tw2815ChnArg arg = {(unsigned int)nChn, (unsigned int)nValue};
    return DevIoIoctl(g_fd2815a, nReq, &arg);
}

// Sends the control to the chip of the product type. The ranges are checked in the chip's own
// function, so a type without controls gives -1 whatever the values.
int SetImageColor(int nProductType, int nChn, int nColorType, int nValue)
{
    switch (nProductType) {
    case FRONTEND_CCD_5150:
        return tvp5150_SetImageColor(nChn, nColorType, nValue);
    case FRONTEND_CMOS_9D131:
        return mt9d131_SetImageColor(nChn, nColorType, nValue);
    case FRONTEND_CCD_2815:
        return tw2815_SetImageColor(nChn, nColorType, nValue);
    default:
        // Type 1's sensor has no driver controls.
        return -1;
    }
}

// ---------------------------------------------------------------- MT9D131

void FrontendSetVfr(int nVfr) { g_nVfr.store(nVfr); }

int mt9d131_SetImageSize(int nChn, int nSizeCode)
{
    // Takes all codes from 1 to 5, including 3, which the table in mt9d131_SetResolution does not
    // use.
    if (nChn < 0 || nChn > FRONTEND_MAX_CHN || nSizeCode < 1 || nSizeCode > 5) {
        trace_print("mt9d131_SetImageSize: refused chn %d, size %d\n", nChn, nSizeCode);
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    if (OpenMt9d131Locked() != 0) {
        trace_print("open_mt9d131() failed!\n");
        return -1;
    }
    return Mt9d131SizeLocked(nChn, nSizeCode);
}

int mt9d131_SetResolution(int nWidth, int nHeight)
{
    struct Size {
        int nWidth, nHeight, nCode;
    };
    // Only an exact pair matches: 1280 x 720 gives code 4, while 1280 x 719 gives none.
    static const Size s_aSizes[] = {{1280, 720, 4}, {1600, 1200, 5}, {640, 480, 2}, {320, 240, 1}};
    int nCode = 0;
    for (const Size &s : s_aSizes) {
        if (s.nWidth == nWidth && s.nHeight == nHeight)
            nCode = s.nCode;
    }
    // A size outside the table leaves the sensor as it is and still counts as success, so
    // InitFrontend goes on.
    if (!nCode)
        return 0;
    std::lock_guard<std::mutex> lk(g_lock);
    // This function does not open the node itself, so open_mt9d131 has to come first, as in
    // InitFrontend.
    if (g_fdMt9d131 < 0)
        return -1;
    return Mt9d131SizeLocked(0, nCode);
}

void mt9d131_WriteReg(unsigned int nReg, unsigned int nValue)
{
    std::lock_guard<std::mutex> lk(g_lock);
    Mt9d131WriteRegLocked(nReg, nValue);
}

// Returns 0 even if the sensor is closed or the write failed. CheckInfraredSwitch passes this on
// as its own result after a change.
int SetColorMode(int bColor)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (!bColor) {
        // The grey and colour values differ only in the lowest bit.
        Mt9d131WriteRegLocked(MT9D131_REG_COLOR_MODE, 0x6440);
        trace_print("mt9d131 Switch to GREY\n");
    } else {
        Mt9d131WriteRegLocked(MT9D131_REG_COLOR_MODE, 0x6441);
        trace_print("mt9d131 Switch to COLOR\n");
    }
    return 0;
}

// ---------------------------------------------------------------- TVP5150

int SetVideoInputChn(int nInput)
{
    trace_print("SetVideoInputChn(InputChnId=%d)\n", nInput);
    // An input other than 0 or 1 is refused before the lock is taken and the node opened.
    unsigned long nArg;
    if (nInput == 0)
        nArg = TVP5150_INPUT_AIP1A;
    else if (nInput == 1)
        nArg = TVP5150_INPUT_AIP1B;
    else
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    if (Open5150Locked() != 0) {
        trace_print("open_5150() failed!\n");
        return -1;
    }
    return DevIoIoctlValue(g_fd5150, TVP5150_SELECT_INPUT, nArg);
}

// ---------------------------------------------------------------- open / close

int open_5150(void)
{
    // std::mutex cannot be taken twice by one thread, so code that already holds g_lock must call
    // the Locked function instead of this one.
    std::lock_guard<std::mutex> lk(g_lock);
    return Open5150Locked();
}

int open_tw2815(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return OpenTw2815Locked();
}

int open_mt9d131(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return OpenMt9d131Locked();
}

void close_5150(void)
{
    // Closing is not final: the next colour or input call for this chip opens the node again.
    std::lock_guard<std::mutex> lk(g_lock);
    CloseFd(&g_fd5150);
}

void close_tw2815(void)
{
    // The two nodes are closed under one lock, so no other call finds only one of them open.
    std::lock_guard<std::mutex> lk(g_lock);
    CloseFd(&g_fd2815a);
    CloseFd(&g_fd2815b);
}

void close_mt9d131(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    CloseFd(&g_fdMt9d131);
}

// ---------------------------------------------------------------- TW2815

int tw2815_set_mode(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (OpenTw2815Locked() != 0) {
        trace_print("open_tw2815() failed!\n");
        return -1;
    }
    // Both chips get the same pair of settings: channel 0 with mode 2 and channel 1 with mode 3.
    // The first failure ends the set-up, and what was set before it stays.
    for (int fd : {g_fd2815a, g_fd2815b}) {
        Tw2815ChnArg m0 = {0, 2}, m1 = {1, 3};
        if (Tw2815Req(fd, TW2815_SET_VIDEO_MODE, &m0, "2815 errno %d\r\n") != 0 ||
            Tw2815Req(fd, TW2815_SET_VIDEO_MODE, &m1, "2815 errno %d\r\n") != 0)
            return -1;
    }
    return 0;
}

int tw2815_set_audio(int nRate, int nWidth, int nOut1, int nOut2)
{
    // Rate and width are codes, 0 or 1, not hertz or bits. They are checked before the lock, so a
    // bad one leaves the chips untouched.
    if (nRate < 0 || nRate > 1) {
        trace_print("s32Samplerate error\n");
        return -1;
    }
    if (nWidth < 0 || nWidth > 1) {
        trace_print("s32Bitwidth error\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    if (OpenTw2815Locked() != 0) {
        trace_print("open_tw2815() failed!\n");
        return -1;
    }
    int a = g_fd2815a, b = g_fd2815b;
    // Chip a gets rate, width and its two outputs; the || chain stops at the first request that
    // fails.
    if (Tw2815Word(a, TW2815_SET_SAMPLE_RATE, (unsigned int)nRate, "2815 sample errno:%d\n") != 0 ||
        Tw2815Word(a, TW2815_SET_BIT_WIDTH, (unsigned int)nWidth, "2815 s32Bitwidth errno\n") != 0 ||
        Tw2815Word(a, TW2815_SET_AUDIO_OUTPUT, (unsigned int)nOut1, "2815 output errno\n") != 0 ||
        Tw2815Word(a, TW2815_SET_MIX_OUTPUT, (unsigned int)nOut2, "2815 output errno\n") != 0)
        return -1;
    // The "b" chip is the cascade master: its audio register, rate, width,
    // the four record channels, then cascade on.
    Tw2815RegArg reg = {0x6C, 0x42};
    // Chip b gets the same rate and width codes as chip a, through its cascade requests.
    if (Tw2815Req(b, TW2815_WRITE_REG, &reg, "2815 errno %d\r\n") != 0 ||
        Tw2815Word(b, TW2815_SET_CASCADE_RATE, (unsigned int)nRate, "2815 errno %d\r\n") != 0 ||
        Tw2815Word(b, TW2815_SET_CASCADE_WIDTH, (unsigned int)nWidth, "2815 errno %d\r\n") != 0)
        return -1;
    for (unsigned int i = 0; i < 4; i++) {
        if (Tw2815Word(b, TW2815_SET_RECORD_CHN, i, "2815 errno %d\r\n") != 0)
            return -1;
    }
    // Cascade is switched on last, after rate, width and record channels are in place. The request
    // takes no argument.
    return Tw2815Req(b, TW2815_SET_CASCADE, nullptr, "2815 errno %d\r\n");
}

// ---------------------------------------------------------------- TLV320AIC31

int Tlv320_CfgAudio(int nMode, int nMaster, int nRate, int nInputType, int nVolume)
{
    trace_print("Tlv320_CfgAudio(%d, %d, %d, %d, %d)\n", nMode, nMaster, nRate, nInputType, nVolume);
    nVolume = ClampVolume(nVolume);
    // Checked before the node is opened, so a bad code costs no descriptor.
    int nRateField = Tlv320RateField(nRate);
    if (nRateField < 0) {
        trace_print("Tlv320_CfgAudio: invalid sample rate code %d\n", nRate);
        return -1;
    }
    // Only the value 1 makes the codec master; every other value means slave.
    bool bMaster = nMaster == 1;
    int fd = Tlv320Open();
    if (fd < 0)
        return -1;

    // Starts as failure, so each jump to done reports -1 without setting it. C++ also forbids a
    // goto that skips an initialised variable, so these stand before the first one.
    int nResult = -1;
    unsigned int w = 0;
    // 1. transfer mode
    w &= ~kBitsChip;
    // Only the low two bits of nMode are used, so 5 would be sent as 1.
    w = (w & ~TLV320_MODE_MASK) | (((unsigned int)nMode & 3U) << TLV320_MODE_SHIFT);
    if (Tlv320Req(fd, TLV320_SET_TRANSFER_MODE, &w, "set tlv320aic31 trans_mode err\n") != 0)
        goto done;
    // 2. sample rate, only the master drives the clocks
    if (bMaster) {
        // Rate code 1 puts 4 in the rate field. A slave skips this block, so its rate bits stay 0,
        // though the code must be valid even then.
        w = (w & ~TLV320_RATE_MASK) | (((unsigned int)nRateField << TLV320_RATE_SHIFT) & TLV320_RATE_MASK);
        if (Tlv320Req(fd, TLV320_SET_ADC_SAMPLE, &w, "ioctl err1\n") != 0 ||
            Tlv320Req(fd, TLV320_SET_DAC_SAMPLE, &w, "ioctl err2\n") != 0)
            goto done;
        trace_print("set tlv320aic31 sample 0x%x\n", (unsigned int)nRateField);
    }
    // 3. DAC routes and power, master/slave, data length
    w &= ~(kBitsChip | kBit5 | kBits7to13);
    // The routes are sent with an empty value field and before the power bit is set for the next
    // pair of requests.
    if (Tlv320Req(fd, TLV320_SET_LEFT_DAC_ROUTE, &w) != 0 || Tlv320Req(fd, TLV320_SET_RIGHT_DAC_ROUTE, &w) != 0)
        goto done;
    w |= kBit6;
    if (Tlv320Req(fd, TLV320_SET_LEFT_DAC_POWER, &w) != 0 || Tlv320Req(fd, TLV320_SET_RIGHT_DAC_POWER, &w) != 0)
        goto done;
    // Clears the bit before it sets it, so the result depends on bMaster alone.
    w = (w & ~TLV320_MASTER) | (bMaster ? TLV320_MASTER : 0U);
    if (Tlv320Req(fd, TLV320_SET_CTRL_MODE, &w) != 0)
        goto done;
    trace_print("set tlv320aic31 master:%d\n", bMaster ? 1 : 0);
    // The length field stays 0 for every caller; there is no parameter for it.
    w &= ~kBits18to19;
    if (Tlv320Req(fd, TLV320_SET_DATA_LENGTH, &w) != 0)
        goto done;
    // 4. DAC volume and line outputs
    w &= ~kBits7to13;
    w |= kBit5;
    if (Tlv320Req(fd, TLV320_SET_LEFT_DAC_VOL, &w) != 0 || Tlv320Req(fd, TLV320_SET_RIGHT_DAC_VOL, &w) != 0)
        goto done;
    w |= kBit5 | kBit6;
    if (Tlv320Req(fd, TLV320_SET_LEFT_LINEOUT, &w) != 0 || Tlv320Req(fd, TLV320_SET_RIGHT_LINEOUT, &w) != 0)
        goto done;
    // 5., 6. input gain and input
    if (Tlv320VolumeSteps(fd, &w, nVolume) != 0 || Tlv320InputSteps(fd, &w, nInputType) != 0)
        goto done;
    // Reached only when each request before it succeeded.
    nResult = 0;
done:
    // Success and failure both come through here, so the descriptor is closed once on either way.
    // Settings made before a failure stay in the codec.
    DevIoClose(fd);
    return nResult;
}

int Tlv320_CfgInput(int nInputType, int nVolume)
{
    trace_print("Tlv320_CfgInput(%d, %d)\n", nInputType, nVolume);
    nVolume = ClampVolume(nVolume);
    int fd = Tlv320Open();
    if (fd < 0)
        return -1;
    unsigned int w = 0;
    // Gain first, then input, on the same word; if the gain fails, the input is not touched.
    int nResult = Tlv320VolumeSteps(fd, &w, nVolume) == 0 && Tlv320InputSteps(fd, &w, nInputType) == 0 ? 0 : -1;
    DevIoClose(fd);
    return nResult;
}

int Tlv320_SetAudioVolume(int nVolume)
{
    trace_print("Tlv320_SetAudioVolume(%d)\n", nVolume);
    nVolume = ClampVolume(nVolume);
    int fd = Tlv320Open();
    if (fd < 0)
        return -1;
    // Starts from an empty word, so the gain requests carry the new value and no routing or power
    // bits.
    unsigned int w = 0;
    int nResult = Tlv320VolumeSteps(fd, &w, nVolume);
    DevIoClose(fd);
    return nResult;
}

// ---------------------------------------------------------------- board set-up

int InitFrontend(const FrontendCfg *pCfg)
{
    if (!pCfg)
        return -1;
    // Has to come before the sensor branch, because the size request made there already reads it.
    FrontendSetVfr(pCfg->nVfr);
    switch (pCfg->nProductType) {
    case FRONTEND_CCD_5150:
        if (open_5150() != 0)
            return -1;
        break;
    case FRONTEND_CMOS_QOND:
        // No node to open for this sensor; the set-up goes straight on to the codec.
        break;
    case FRONTEND_CMOS_9D131:
        // The order matters: mt9d131_SetResolution fails while the node is closed.
        if (open_mt9d131() != 0 || mt9d131_SetResolution(pCfg->nMaxWidth, pCfg->nMaxHeight) != 0)
            return -1;
        break;
    case FRONTEND_CCD_2815:
        // The pair carries the audio too: no codec on this board.
        if (open_tw2815() != 0)
            return -1;
        trace_print("tw2815_set_audio()\n");
        // Rate code 0 and width code 0, with 8 and 1 for the two outputs of chip a. If a step
        // fails here the nodes stay open until UninitFrontend closes them.
        if (tw2815_set_audio(0, 0, 8, 1) != 0)
            return -1;
        if (tw2815_set_mode() != 0) {
            trace_print("tw2815_set_mode() failed!\n");
            return -1;
        }
        // Returns here and not with break, which would lead on to the codec set-up below.
        return 0;
    default:
        return -1;
    }
    // A codec failure costs only the sound: it is logged and the set-up still returns 0. The codec
    // runs as slave here, so rate code 0 is checked but not sent.
    if (Tlv320_CfgAudio(0, 0, 0, pCfg->nAudioInType, pCfg->nAudioInVol) != 0)
        trace_print("Tlv320_CfgAudio() failed! NO AUDIO FUNCTION.\n");
    return 0;
}

void UninitFrontend(int nProductType)
{
    // Needs the same product type that InitFrontend was given, or the node opened there stays
    // open. The codec needs nothing here, as its node is closed after each configuration.
    switch (nProductType) {
    case FRONTEND_CCD_5150:
        close_5150();
        break;
    case FRONTEND_CMOS_9D131:
        close_mt9d131();
        break;
    case FRONTEND_CCD_2815:
        close_tw2815();
        break;
    default:
        break;
    }
}

int FrontendApplyImage(int nProductType, int nChn, const FrontendImage *pImage)
{
    if (!pImage)
        return -1;
    const struct {
        int nType, nValue;
    } aControls[] = {{FRONTEND_COLOR_BRIGHTNESS, pImage->nBrightness},
                     {FRONTEND_COLOR_CONTRAST, pImage->nContrast},
                     {FRONTEND_COLOR_HUE, pImage->nHue},
                     {FRONTEND_COLOR_SATURATION, pImage->nSaturation}};
    int nResult = 0;
    // Every control is tried even after one has failed, so one bad value does not keep the others
    // from being set. A single failure still makes the result -1.
    for (const auto &c : aControls) {
        if (SetImageColor(nProductType, nChn, c.nType, c.nValue) != 0)
            nResult = -1;
    }
    return nResult;
}
