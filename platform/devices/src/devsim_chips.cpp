// Simulated front-end chips: the MT9D131 sensor, the TVP5150 decoder, the two
// TW2815 chips and the TLV320AIC31 codec. Each keeps one register file; a
// request either writes chip registers or, without a register of its own,
// keeps its argument at DEVIO_SIM_REQ_REG(request).
#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>

#include "devio.h"
#include "devsim.h"
#include "mpp_sim.h"

namespace devsim {

namespace {

// Checks front-end chip requests and records them as register values that tests can read back.
// ChipIoctl picks the chip by node kind, takes its lock and calls the chip's handler, which names
// the request, checks its argument and stores the result through Put. Accepted colour controls
// also go to the media simulator, so that the picture follows them. Handlers return 0 or a
// negative errno, and fill an Out record with the text and register writes that the caller
// journals. The handlers copy argument records out of raw pointers, so the record sizes are pinned
// here.
static_assert(sizeof(Tw2815ChnArg) == 8 && sizeof(Tw2815RegArg) == 8, "TW2815 records");

// The lock guards mapRegs. A register that was not written has no entry, which keeps "not written
// yet" distinct from a written 0.
struct Chip {
    std::mutex lock;
    std::map<unsigned int, unsigned int> mapRegs;
};

// Indexed by Kind, so the two TW2815 chips keep separate registers although they share a handler.
// Slots of kinds that are not chips stay empty, and ChipReg therefore finds nothing there.
Chip g_aChips[KIND_COUNT];

// What the chip does to the picture: the media stand-in draws the input with
// the controls the driver was given. The request name ends in the control.
void ShowColour(int nViDev, const char *pszName, unsigned int nValue)
{
    // No suffix here is the end of another, so the order of the rows does not matter. A new colour
    // request must end in one of these words to reach the picture; a name that matches none is
    // ignored.
    static const struct {
        const char *pszSuffix;
        int nType;
    } s_aTypes[] = {{"CONTRAST", 1}, {"BRIGHTNESS", 2}, {"HUE", 3}, {"SATURATION", 4}};
    size_t nLen = strlen(pszName);
    for (const auto &t : s_aTypes) {
        size_t n = strlen(t.pszSuffix);
        // The length test comes first, since a name shorter than the suffix would make the pointer
        // start before the string.
        if (nLen >= n && strcmp(pszName + nLen - n, t.pszSuffix) == 0) {
            MppSimSetImageColor(nViDev, t.nType, (int)nValue);
            return;
        }
    }
}

// One register write, noted for the journal when it is a chip register.
void Put(Chip &c, Out &out, unsigned int nReg, unsigned int nValue)
{
    // The caller holds the chip's lock. A repeated write replaces the earlier value.
    c.mapRegs[nReg] = nValue;
    // DEVIO_SIM_REQ_REG(0) is 0x10000, above every chip register used here, so the two ranges
    // cannot collide. TVP5150 contrast at 0x0C is reported as a register write, while MT9D131
    // brightness, kept at 0x10005, is not.
    if (nReg < DEVIO_SIM_REQ_REG(0))
        out.vecRegs.emplace_back(nReg, nValue);
}

// Each known request sets out.pszName before any check, so a refused one is still journalled by
// name. An unknown request leaves the name null and is refused.
int Mt9d131(Chip &c, unsigned long nRequest, const Arg &arg, Out &out)
{
    // Indexed by request number minus MT9D131_SET_BRIGHTNESS, so the order must follow the
    // consecutive requests 5 to 8.
    static const char *const s_apColour[] = {"MT9D131_SET_BRIGHTNESS", "MT9D131_SET_CONTRAST",
                                             "MT9D131_SET_HUE", "MT9D131_SET_SATURATION"};
    int r;
    switch (nRequest) {
    case MT9D131_SET_IMAGE_SIZE: {
        out.pszName = "MT9D131_SET_IMAGE_SIZE";
        if ((r = NeedValue(arg, out)) != 0)
            return r;
        out.strArgs = Format(" value=0x%lx", arg.nValue);
        // The low byte is the size code and bit 8 the fixed-rate flag; any higher bit is refused.
        // 0x103 is code 3 with the flag and is stored whole, 0x106 fails on the code and 0x203 on
        // the extra bit.
        unsigned long nCode = arg.nValue & 0xFF;
        if (nCode < 1 || nCode > 5 || (arg.nValue & ~0x1FFUL))
            return -EINVAL;
        Put(c, out, DEVIO_SIM_REQ_REG(nRequest), (unsigned int)arg.nValue);
        return 0;
    }
    case MT9D131_SET_BRIGHTNESS:
    case MT9D131_SET_CONTRAST:
    case MT9D131_SET_HUE:
    case MT9D131_SET_SATURATION:
        out.pszName = s_apColour[nRequest - MT9D131_SET_BRIGHTNESS];
        if ((r = NeedValue(arg, out)) != 0)
            return r;
        out.strArgs = Format(" value=0x%lx", arg.nValue);
        // The argument text is already filled in at this point, so the journal shows the value
        // that was refused.
        if (arg.nValue > 255)
            return -EINVAL;
        Put(c, out, DEVIO_SIM_REQ_REG(nRequest), (unsigned int)arg.nValue);
        // The sensor has a single picture, shown as video device 0.
        ShowColour(0, out.pszName, (unsigned int)arg.nValue);
        return 0;
    case MT9D131_WRITE_REG:
        out.pszName = "MT9D131_WRITE_REG";
        if ((r = NeedValue(arg, out)) != 0)
            return r;
        out.strArgs = Format(" reg=0x%lX data=0x%lX", (arg.nValue >> 16) & 0xFFFF, arg.nValue & 0xFFFF);
        // Register and data share 32 bits, so anything above them is refused. 0x01A46440 writes
        // 0x6440 to register 0x1A4.
        if (arg.nValue >> 32)
            return -EINVAL;
        Put(c, out, (unsigned int)(arg.nValue >> 16) & 0xFFFF, (unsigned int)arg.nValue & 0xFFFF);
        return 0;
    default:
        return -EINVAL;
    }
}

// Unlike the sensor's colour requests, these land in real chip registers, so an accepted request
// also appears in the journal as a register write.
int Tvp5150(Chip &c, unsigned long nRequest, const Arg &arg, Out &out)
{
    struct Colour {
        const char *pszName;
        unsigned int nReg;
    };
    static const Colour s_aColour[] = {{"TVP5150_SET_BRIGHTNESS", TVP5150_REG_BRIGHTNESS},
                                       {"TVP5150_SET_CONTRAST", TVP5150_REG_CONTRAST},
                                       {"TVP5150_SET_HUE", TVP5150_REG_HUE},
                                       {"TVP5150_SET_SATURATION", TVP5150_REG_SATURATION}};
    int r;
    switch (nRequest) {
    case TVP5150_SET_BRIGHTNESS:
    case TVP5150_SET_CONTRAST:
    case TVP5150_SET_HUE:
    case TVP5150_SET_SATURATION: {
        // The table follows request order, 3 to 6, while the registers do not: contrast is request
        // 4, row 1, register 0x0C.
        const Colour &col = s_aColour[nRequest - TVP5150_SET_BRIGHTNESS];
        out.pszName = col.pszName;
        if ((r = NeedValue(arg, out)) != 0)
            return r;
        out.strArgs = Format(" value=0x%lx", arg.nValue);
        if (arg.nValue > 255)
            return -EINVAL;
        Put(c, out, col.nReg, (unsigned int)arg.nValue);
        ShowColour(0, out.pszName, (unsigned int)arg.nValue);
        return 0;
    }
    case TVP5150_SELECT_INPUT:
        out.pszName = "TVP5150_SELECT_INPUT";
        if ((r = NeedValue(arg, out)) != 0)
            return r;
        out.strArgs = Format(" value=%lu", arg.nValue);
        // The input codes run from 0 to 2 without a gap, so one upper bound is enough.
        if (arg.nValue > TVP5150_INPUT_AIP1B)
            return -EINVAL;
        Put(c, out, TVP5150_REG_INPUT, (unsigned int)arg.nValue);
        return 0;
    default:
        return -EINVAL;
    }
}

// The raw register write and the cascade request are handled first; the rest are looked up in two
// tables by argument type. A request in neither table is refused without a name.
int Tw2815(Chip &c, unsigned long nRequest, const Arg &arg, Out &out)
{
    // Requests on one unsigned int, with the largest value each takes.
    struct Word {
        unsigned long nRequest;
        const char *pszName;
        unsigned int nMax;
    };
    static const Word s_aWords[] = {
        {TW2815_SET_CASCADE_RATE, "TW2815_SET_CASCADE_RATE", 1},
        {TW2815_SET_CASCADE_WIDTH, "TW2815_SET_CASCADE_WIDTH", 1},
        {TW2815_SET_AUDIO_OUTPUT, "TW2815_SET_AUDIO_OUTPUT", 255},
        {TW2815_SET_RECORD_CHN, "TW2815_SET_RECORD_CHN", 3},
        {TW2815_SET_SAMPLE_RATE, "TW2815_SET_SAMPLE_RATE", 1},
        {TW2815_SET_BIT_WIDTH, "TW2815_SET_BIT_WIDTH", 1},
        {TW2815_SET_MIX_OUTPUT, "TW2815_SET_MIX_OUTPUT", 255},
    };
    // Requests on a (channel, value) record and the channel register they set.
    struct Chn {
        unsigned long nRequest;
        const char *pszName;
        unsigned int nOffset;
        unsigned int nMax;
    };
    static const Chn s_aChns[] = {
        {TW2815_SET_VIDEO_MODE, "TW2815_SET_VIDEO_MODE", TW2815_REG_VIDEO_MODE, 3},
        {TW2815_SET_HUE, "TW2815_SET_HUE", TW2815_REG_HUE, 255},
        {TW2815_SET_SATURATION, "TW2815_SET_SATURATION", TW2815_REG_SATURATION, 255},
        {TW2815_SET_CONTRAST, "TW2815_SET_CONTRAST", TW2815_REG_CONTRAST, 255},
        {TW2815_SET_BRIGHTNESS, "TW2815_SET_BRIGHTNESS", TW2815_REG_BRIGHTNESS, 255},
    };
    int r;
    if (nRequest == TW2815_WRITE_REG) {
        out.pszName = "TW2815_WRITE_REG";
        if ((r = NeedPointer(arg, out)) != 0)
            return r;
        Tw2815RegArg a;
        // Copied rather than read through a cast, so the caller's address needs no particular
        // alignment.
        memcpy(&a, arg.p, sizeof a);
        out.strArgs = Format(" addr=0x%X value=0x%X", a.nAddr, a.nValue);
        if (a.nAddr > 255 || a.nValue > 255)
            return -EINVAL;
        // Uses the same register numbers as the channel requests below, so a raw write to 0x23
        // replaces the contrast of channel 2.
        Put(c, out, a.nAddr, a.nValue);
        return 0;
    }
    if (nRequest == TW2815_SET_CASCADE) {
        out.pszName = "TW2815_SET_CASCADE";
        // This request carries no argument, so none is checked. The stored 1 only marks that it
        // was issued.
        Put(c, out, DEVIO_SIM_REQ_REG(nRequest), 1);
        return 0;
    }
    for (const Chn &d : s_aChns) {
        if (d.nRequest != nRequest)
            continue;
        out.pszName = d.pszName;
        if ((r = NeedPointer(arg, out)) != 0)
            return r;
        Tw2815ChnArg a;
        memcpy(&a, arg.p, sizeof a);
        out.strArgs = Format(" chn=%u value=0x%X", a.nChn, a.nValue);
        // The channel is bounded before it enters the register address; otherwise channel 4 would
        // land at 0x40, outside the four channel blocks.
        if (a.nChn > 3 || a.nValue > d.nMax)
            return -EINVAL;
        // Channel 2 contrast is 2 * 0x10 + 3, register 0x23.
        Put(c, out, TW2815_REG_CHN(a.nChn) + d.nOffset, a.nValue);
        // Video mode is not a colour control. For the others the channel number serves as the
        // video device.
        if (d.nRequest != TW2815_SET_VIDEO_MODE)
            ShowColour((int)a.nChn, out.pszName, a.nValue);
        return 0;
    }
    for (const Word &d : s_aWords) {
        if (d.nRequest != nRequest)
            continue;
        out.pszName = d.pszName;
        if ((r = NeedPointer(arg, out)) != 0)
            return r;
        unsigned int nValue;
        memcpy(&nValue, arg.p, sizeof nValue);
        out.strArgs = Format(" value=%u", nValue);
        if (nValue > d.nMax)
            return -EINVAL;
        // These have no chip register in the simulator: a sample rate code is kept at 0x10014 and
        // does not show as a register write.
        Put(c, out, DEVIO_SIM_REQ_REG(nRequest), nValue);
        return 0;
    }
    return -EINVAL;
}

// The requests differ only in name: each takes one control word and is stored under its own
// number, so setting the left volume does not disturb the right.
int Tlv320(Chip &c, unsigned long nRequest, const Arg &arg, Out &out)
{
    struct Req {
        unsigned long nRequest;
        const char *pszName;
    };
    static const Req s_aReqs[] = {
        {TLV320_SET_LEFT_INPUT, "TLV320_SET_LEFT_INPUT"},
        {TLV320_SET_RIGHT_INPUT, "TLV320_SET_RIGHT_INPUT"},
        {TLV320_SET_LEFT_ADC_POWER, "TLV320_SET_LEFT_ADC_POWER"},
        {TLV320_SET_RIGHT_ADC_POWER, "TLV320_SET_RIGHT_ADC_POWER"},
        {TLV320_SET_LEFT_DAC_VOL, "TLV320_SET_LEFT_DAC_VOL"},
        {TLV320_SET_LEFT_LINEOUT, "TLV320_SET_LEFT_LINEOUT"},
        {TLV320_SET_RIGHT_DAC_VOL, "TLV320_SET_RIGHT_DAC_VOL"},
        {TLV320_SET_RIGHT_LINEOUT, "TLV320_SET_RIGHT_LINEOUT"},
        {TLV320_SET_DAC_SAMPLE, "TLV320_SET_DAC_SAMPLE"},
        {TLV320_SET_ADC_SAMPLE, "TLV320_SET_ADC_SAMPLE"},
        {TLV320_SET_DATA_LENGTH, "TLV320_SET_DATA_LENGTH"},
        {TLV320_SET_CTRL_MODE, "TLV320_SET_CTRL_MODE"},
        {TLV320_SET_LEFT_DAC_ROUTE, "TLV320_SET_LEFT_DAC_ROUTE"},
        {TLV320_SET_RIGHT_DAC_ROUTE, "TLV320_SET_RIGHT_DAC_ROUTE"},
        {TLV320_SET_LEFT_DAC_POWER, "TLV320_SET_LEFT_DAC_POWER"},
        {TLV320_SET_RIGHT_DAC_POWER, "TLV320_SET_RIGHT_DAC_POWER"},
        {TLV320_SET_LEFT_INPUT_GAIN, "TLV320_SET_LEFT_INPUT_GAIN"},
        {TLV320_SET_RIGHT_INPUT_GAIN, "TLV320_SET_RIGHT_INPUT_GAIN"},
        {TLV320_SET_TRANSFER_MODE, "TLV320_SET_TRANSFER_MODE"},
        {TLV320_SET_MIC_BIAS, "TLV320_SET_MIC_BIAS"},
    };
    for (const Req &d : s_aReqs) {
        if (d.nRequest != nRequest)
            continue;
        out.pszName = d.pszName;
        int r = NeedPointer(arg, out);
        if (r)
            return r;
        unsigned int w;
        memcpy(&w, arg.p, sizeof w);
        // The fields are decoded for the journal only. Word 0x940, for example, shows power=1,
        // mute=0 and value=0x12. This comes before the chip check, so a refused word is shown as
        // well.
        out.strArgs = Format(" word=0x%08X mute=%u power=%u value=0x%02X rate=%u length=%u master=%u"
                             " mode=%u bypass=%u route=%u",
                             w, !!(w & TLV320_MUTE), !!(w & TLV320_POWER),
                             (w & TLV320_VALUE_MASK) >> TLV320_VALUE_SHIFT,
                             (w & TLV320_RATE_MASK) >> TLV320_RATE_SHIFT,
                             (w & TLV320_LENGTH_MASK) >> TLV320_LENGTH_SHIFT, !!(w & TLV320_MASTER),
                             (w & TLV320_MODE_MASK) >> TLV320_MODE_SHIFT, !!(w & TLV320_BYPASS),
                             (w & TLV320_ROUTE_MASK) >> TLV320_ROUTE_SHIFT);
        // One codec on the board: chip number 0.
        if (w & TLV320_CHIP_MASK)
            return -EINVAL;
        // The word is kept undivided, so a test reads back exactly what was passed.
        Put(c, out, DEVIO_SIM_REQ_REG(nRequest), w);
        return 0;
    }
    return -EINVAL;
}

} // namespace

int ChipIoctl(Kind kind, unsigned long nRequest, const Arg &arg, Out &out)
{
    // Checked before kind is used as an array index.
    if (kind < 0 || kind >= KIND_COUNT)
        return -EINVAL;
    Chip &c = g_aChips[kind];
    // Held through the check, the register write and the picture update, so concurrent requests on
    // one chip reach both in the same order. The handlers must not call ChipIoctl or ChipReg for
    // the same chip, as this mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lk(c.lock);
    switch (kind) {
    case KIND_MT9D131:
        return Mt9d131(c, nRequest, arg, out);
    case KIND_TVP5150:
        return Tvp5150(c, nRequest, arg, out);
    case KIND_TW2815A:
    case KIND_TW2815B:
        return Tw2815(c, nRequest, arg, out);
    case KIND_TLV320:
        return Tlv320(c, nRequest, arg, out);
    default:
        return -EINVAL;
    }
}

// pnValue is not checked here; DevIoSimChipReg rejects null before calling. On a 0 return it is
// left unchanged.
int ChipReg(Kind kind, unsigned int nReg, unsigned int *pnValue)
{
    if (kind < 0 || kind >= KIND_COUNT)
        return 0;
    Chip &c = g_aChips[kind];
    std::lock_guard<std::mutex> lk(c.lock);
    auto it = c.mapRegs.find(nReg);
    if (it == c.mapRegs.end())
        return 0;
    *pnValue = it->second;
    return 1;
}

void ChipsReset()
{
    for (Chip &c : g_aChips) {
        // Chips are cleared one at a time, each under its own lock, so a request running in
        // parallel may already write to a cleared chip while later ones still hold old values.
        std::lock_guard<std::mutex> lk(c.lock);
        c.mapRegs.clear();
    }
}

} // namespace devsim
