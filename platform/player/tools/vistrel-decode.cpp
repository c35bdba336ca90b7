// vistrel-decode FILE.h264|FILE.mjpeg: runs a stream file through the player's
// decoder seam and prints "pictures N size WxH". H.264 is an Annex B byte
// stream (split into access units at the first slice of each picture); MJPEG
// is JPEG pictures one after the other.
// vistrel-decode FILE.ul|FILE.al|FILE.amr [OUT]: the sound seam; prints
// "samples N refused R" and writes the samples (16-bit little-endian, 8 kHz
// mono) to OUT. G.711 goes in 160-byte units as the device sends it; AMR is
// the storage format ("#!AMR\n", then frames with their ToC byte).
// Built for Linux and for Windows, so the same decoder is checked in both
// builds (under wine for the latter).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "rtpdepack.h"

namespace {

// Start of the next start code at or after i, or n.
size_t NextStart(const std::vector<uint8_t> &v, size_t i)
{
    for (; i + 3 <= v.size(); i++)
        if (v[i] == 0 && v[i + 1] == 0 && (v[i + 2] == 1 || (i + 3 < v.size() && v[i + 2] == 0 && v[i + 3] == 1)))
            return i;
    return v.size();
}

std::vector<std::vector<uint8_t>> H264Units(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> cur;
    bool bHaveSlice = false;
    size_t i = NextStart(v, 0);
    while (i < v.size()) {
        size_t nCode = v[i + 2] == 1 ? 3 : 4;
        size_t j = NextStart(v, i + nCode);
        if (i + nCode < v.size()) {
            uint8_t nType = v[i + nCode] & 0x1F;
            bool bSlice = nType == 1 || nType == 5;
            // A new picture starts with a non-slice unit after a slice, or with
            // a slice whose first_mb_in_slice is 0 (its first bit is 1).
            bool bFirstMb = bSlice && i + nCode + 1 < v.size() && (v[i + nCode + 1] & 0x80);
            if (bHaveSlice && (!bSlice || bFirstMb)) {
                units.push_back(cur);
                cur.clear();
                bHaveSlice = false;
            }
            bHaveSlice = bHaveSlice || bSlice;
        }
        cur.insert(cur.end(), v.begin() + (ptrdiff_t)i, v.begin() + (ptrdiff_t)j);
        i = j;
    }
    if (!cur.empty())
        units.push_back(cur);
    return units;
}

std::vector<std::vector<uint8_t>> JpegUnits(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> units;
    size_t nStart = 0;
    for (size_t i = 0; i + 1 < v.size(); i++) {
        if (v[i] == 0xFF && v[i + 1] == 0xD9) {
            units.emplace_back(v.begin() + (ptrdiff_t)nStart, v.begin() + (ptrdiff_t)i + 2);
            nStart = i + 2;
        }
    }
    return units;
}

bool EndsWith(const std::string &s, const char *pszTail)
{
    size_t n = strlen(pszTail);
    return s.size() > n && s.compare(s.size() - n, n, pszTail) == 0;
}

std::vector<std::vector<uint8_t>> G711Units(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < v.size(); i += 160)
        units.emplace_back(v.begin() + (ptrdiff_t)i, v.begin() + (ptrdiff_t)(i + 160 < v.size() ? i + 160 : v.size()));
    return units;
}

std::vector<std::vector<uint8_t>> AmrUnits(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> units;
    static const char kMagic[] = "#!AMR\n";
    size_t i = v.size() >= 6 && memcmp(v.data(), kMagic, 6) == 0 ? 6 : 0;
    while (i < v.size()) {
        size_t n = 1 + AMR_FRAME_BYTES[(v[i] >> 3) & 0x0F];
        if (i + n > v.size())
            break;
        units.emplace_back(v.begin() + (ptrdiff_t)i, v.begin() + (ptrdiff_t)(i + n));
        i += n;
    }
    return units;
}

int DecodeSound(const std::string &strName, const std::vector<uint8_t> &data, const char *pszOut)
{
    const char *pszCodec = EndsWith(strName, ".amr") ? "AMR" : EndsWith(strName, ".al") ? "PCMA" : "PCMU";
    AudioDecoder *pDec = AudioDecoderCreate(pszCodec);
    if (!pDec) {
        fprintf(stderr, "vistrel-decode: no %s decoder\n", pszCodec);
        return 1;
    }
    FILE *out = pszOut ? fopen(pszOut, "wb") : nullptr;
    if (pszOut && !out) {
        fprintf(stderr, "vistrel-decode: cannot write %s\n", pszOut);
        AudioDecoderRelease(pDec);
        return 1;
    }
    std::vector<int16_t> pcm(AUDIO_PCM_MAX);
    long nSamples = 0, nRefused = 0;
    bool bWritten = true;
    for (const auto &u : strcmp(pszCodec, "AMR") == 0 ? AmrUnits(data) : G711Units(data)) {
        int n = AudioDecoderDecode(pDec, u.data(), u.size(), pcm.data(), pcm.size());
        if (n < 0) {
            nRefused++;
            continue;
        }
        nSamples += n;
        for (int k = 0; out && k < n; k++) {
            uint8_t ab[2] = {(uint8_t)(pcm[k] & 0xFF), (uint8_t)((uint16_t)pcm[k] >> 8)};
            bWritten = fwrite(ab, 1, 2, out) == 2 && bWritten;
        }
    }
    AudioDecoderRelease(pDec);
    if (out && fclose(out) != 0)
        bWritten = false;
    printf("samples %ld refused %ld\n", nSamples, nRefused);
    return nSamples > 0 && bWritten ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: vistrel-decode FILE.h264|FILE.mjpeg | FILE.ul|FILE.al|FILE.amr [OUT]\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "vistrel-decode: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t aBuf[65536];
    size_t n;
    while ((n = fread(aBuf, 1, sizeof(aBuf), f)) > 0)
        data.insert(data.end(), aBuf, aBuf + n);
    fclose(f);
    std::string strName = argv[1];
    if (EndsWith(strName, ".ul") || EndsWith(strName, ".al") || EndsWith(strName, ".amr"))
        return DecodeSound(strName, data, argc == 3 ? argv[2] : nullptr);
    bool bJpeg = strName.size() > 6 && strName.compare(strName.size() - 6, 6, ".mjpeg") == 0;
    VideoDecoder *pDec = VideoDecoderCreate(bJpeg ? "JPEG" : "H264");
    if (!pDec) {
        fprintf(stderr, "vistrel-decode: no decoder\n");
        return 1;
    }
    int nPictures = 0, nWidth = 0, nHeight = 0, nRefused = 0;
    for (const auto &u : bJpeg ? JpegUnits(data) : H264Units(data)) {
        VideoPicture pic;
        int r = VideoDecoderDecode(pDec, u.data(), u.size(), &pic);
        if (r > 0) {
            nPictures++;
            nWidth = pic.nWidth;
            nHeight = pic.nHeight;
        } else if (r < 0) {
            nRefused++;
        }
    }
    VideoDecoderRelease(pDec);
    printf("pictures %d size %dx%d refused %d\n", nPictures, nWidth, nHeight, nRefused);
    return nPictures > 0 ? 0 : 1;
}
