// RTP depacketisers (see rtpdepack.h).
#include "rtpdepack.h"

#include <string.h>

#include "auth/base64.h"
#include "rtsp/jpegstd.h"

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void Append(std::vector<uint8_t> *v, const uint8_t *p, size_t n) { v->insert(v->end(), p, p + n); }

bool Room(const Depacketizer *pD, size_t n) { return pD->unit.size() + n <= DEPACK_UNIT_MAX; }

void StartUnit(Depacketizer *pD, uint32_t uTs)
{
    pD->unit.clear();
    pD->bBroken = false;
    pD->bKey = false;
    pD->bHaveTs = true;
    pD->uTs = uTs;
}

// Emits the buffered unit if it is intact and non-empty, then resets the buffer either way.
// Clearing bHaveTs makes the next packet open a new unit, even one with the same timestamp.
void Flush(Depacketizer *pD, std::vector<DepackUnit> *pOut)
{
    if (pD->bHaveTs && !pD->bBroken && !pD->unit.empty()) {
        DepackUnit u;
        // The parameter sets from DepackInit go out once, ahead of the first intact unit. A broken
        // unit does not use them up, since this runs only after the check above.
        if (pD->nKind == DEPACK_H264 && !pD->bPrefixSent && !pD->prefix.empty()) {
            u.data = pD->prefix;
            pD->bPrefixSent = true;
        }
        Append(&u.data, pD->unit.data(), pD->unit.size());
        if (pD->nKind == DEPACK_JPEG) {
            // The JPEG end-of-image marker is not looked for in the payload, so it is added here.
            // PushJpeg keeps two bytes free for it.
            static const uint8_t kEoi[2] = {0xFF, 0xD9};
            Append(&u.data, kEoi, 2);
        }
        u.uTimestamp = pD->uTs;
        u.bKey = pD->bKey || pD->nKind == DEPACK_JPEG;
        pOut->push_back(std::move(u));
    }
    pD->unit.clear();
    pD->bHaveTs = false;
    pD->bBroken = false;
}

void AddNal(Depacketizer *pD, const uint8_t *p, size_t n)
{
    if (n == 0)
        return;
    if (!Room(pD, n + 4)) {
        pD->bBroken = true;
        return;
    }
    int nType = p[0] & 0x1F;
    // Type 5 is an IDR slice and 7 a sequence parameter set; either marks the whole access unit as
    // key.
    if (nType == 5 || nType == 7)
        pD->bKey = true;
    Append(&pD->unit, kStartCode, 4);
    Append(&pD->unit, p, n);
}

void PushH264(Depacketizer *pD, const RtpPacket &pkt)
{
    const uint8_t *p = pkt.pPayload;
    size_t n = pkt.nPayload;
    if (n < 1)
        return;
    int nType = p[0] & 0x1F;
    if (nType >= 1 && nType <= 23) {
        AddNal(pD, p, n);
    } else if (nType == 24) { // STAP-A
        size_t i = 1;
        // Each NAL follows a two-byte big-endian length: bytes 01 02 mean 258 bytes. A zero length
        // or one running past the payload breaks the unit, while a single leftover byte ends the
        // loop quietly.
        while (i + 2 <= n) {
            size_t nNal = ((size_t)p[i] << 8) | p[i + 1];
            i += 2;
            if (nNal == 0 || i + nNal > n) {
                pD->bBroken = true;
                return;
            }
            AddNal(pD, p + i, nNal);
            i += nNal;
        }
    } else if (nType == 28) { // FU-A
        if (n < 2)
            return;
        const bool bStart = (p[1] & 0x80) != 0;
        if (bStart) {
            // The NAL header is rebuilt from the top three bits of the indicator and the type in
            // the FU header: 0x7C and 0x85 give 0x65, an IDR slice. Later fragments add only their
            // data after these two bytes.
            uint8_t nHeader = (uint8_t)((p[0] & 0xE0) | (p[1] & 0x1F));
            if (!Room(pD, n + 4)) {
                pD->bBroken = true;
                return;
            }
            int nNalType = nHeader & 0x1F;
            if (nNalType == 5 || nNalType == 7)
                pD->bKey = true;
            Append(&pD->unit, kStartCode, 4);
            pD->unit.push_back(nHeader);
        } else if (pD->unit.empty()) {
            pD->bBroken = true; // a fragment without its start
            return;
        }
        if (!Room(pD, n - 2)) {
            pD->bBroken = true;
            return;
        }
        Append(&pD->unit, p + 2, n - 2);
    }
    // Other types (STAP-B, MTAP, FU-B) are not sent by the device: ignored.
}

void PushJpeg(Depacketizer *pD, const RtpPacket &pkt)
{
    const uint8_t *p = pkt.pPayload;
    size_t n = pkt.nPayload;
    if (n < 8) {
        pD->bBroken = true;
        return;
    }
    // The fragment offset is 24 bits, and sizes are in units of 8 pixels, so a width byte of 80
    // means 640.
    uint32_t uOffset = ((uint32_t)p[1] << 16) | (p[2] << 8) | p[3];
    int nType = p[4], nQ = p[5], nWidth = p[6] * 8, nHeight = p[7] * 8;
    size_t i = 8;
    unsigned nRestart = 0;
    // Types 64 to 127 carry a four-byte restart header and otherwise match the type 64 lower, so
    // 65 is handled as 1.
    if (nType >= 64 && nType <= 127) {
        if (n < i + 4) {
            pD->bBroken = true;
            return;
        }
        nRestart = ((unsigned)p[i] << 8) | p[i + 1];
        i += 4;
        nType -= 64;
    }
    if (nType > 1 || nWidth == 0 || nHeight == 0) {
        pD->bBroken = true; // types other than 4:2:2 and 4:2:0 are not defined
        return;
    }
    if (uOffset == 0) {
        // Q of 128 or more brings its tables in the packet; 1 to 99 and the rest below 128 go to
        // JpegMakeTables.
        if (nQ >= 128) {
            if (n < i + 4) {
                pD->bBroken = true;
                return;
            }
            int nPrecision = p[i + 1];
            size_t nLen = ((size_t)p[i + 2] << 8) | p[i + 3];
            i += 4;
            if (nPrecision != 0 || nLen < 64 || n < i + nLen) {
                pD->bBroken = true;
                return;
            }
            memcpy(pD->aLuma, p + i, 64);
            // With fewer than 128 table bytes the luma table serves for chroma too.
            memcpy(pD->aChroma, p + i + (nLen >= 128 ? 64 : 0), 64);
            i += nLen;
        } else if (nQ == 0) {
            pD->bBroken = true;
            return;
        } else {
            JpegMakeTables(nQ, pD->aLuma, pD->aChroma);
        }
        pD->nJpegType = nType;
        pD->nJpegQ = nQ;
        pD->nJpegWidth = nWidth;
        pD->nJpegHeight = nHeight;
        pD->nJpegRestart = nRestart;
        uint8_t aHead[JPEG_HEADERS_MAX];
        size_t nHead = JpegBuildHeaders(aHead, sizeof(aHead), nType, nWidth, nHeight, pD->aLuma, pD->aChroma, nRestart);
        if (nHead == 0) {
            pD->bBroken = true;
            return;
        }
        // An offset of 0 restarts the image, but a broken flag already set stays until the unit is
        // flushed.
        pD->unit.clear();
        Append(&pD->unit, aHead, nHead);
        pD->nJpegScanStart = nHead; // fragment offsets count from here
    } else if (pD->unit.empty() || nWidth != pD->nJpegWidth || nHeight != pD->nJpegHeight) {
        pD->bBroken = true;
        return;
    }
    size_t nScan = pD->unit.size() - pD->nJpegScanStart;
    // Fragments must arrive contiguously. With 600 header bytes and 1400 scan bytes buffered, the
    // next offset has to be 1400.
    if (uOffset != nScan || !Room(pD, n - i + 2)) {
        pD->bBroken = true;
        return;
    }
    Append(&pD->unit, p + i, n - i);
}

// Emits one unit per speech frame, straight from the packet. If the payload runs short, the frames
// already emitted stand and the rest are skipped.
void PushAmr(const RtpPacket &pkt, std::vector<DepackUnit> *pOut)
{
    const uint8_t *p = pkt.pPayload;
    size_t n = pkt.nPayload;
    if (n < 2)
        return;
    // CMR, then the table of contents (F bit: another entry follows).
    size_t nToc = 1, nEntries = 0;
    while (nToc + nEntries < n && (p[nToc + nEntries] & 0x80) && nEntries < 64)
        nEntries++;
    nEntries++;
    size_t nData = nToc + nEntries;
    if (nData > n)
        return;
    for (size_t e = 0; e < nEntries; e++) {
        uint8_t toc = p[nToc + e];
        int nFt = (toc >> 3) & 0x0F;
        size_t nBytes = AMR_FRAME_BYTES[nFt];
        if (nData + nBytes > n)
            return;
        DepackUnit u;
        // Keeps the frame type and quality bit but clears the F bit and padding, as each frame now
        // stands alone: 0xBC becomes 0x3C, type 7.
        u.data.push_back((uint8_t)(toc & 0x7C));
        Append(&u.data, p + nData, nBytes);
        // A frame lasts 20 ms, which is 160 ticks at 8 kHz, so the third frame is 320 after the
        // packet's timestamp.
        u.uTimestamp = pkt.uTimestamp + (uint32_t)(160 * e);
        pOut->push_back(std::move(u));
        nData += nBytes;
    }
}

} // namespace

// Returns 1 on success, or 0 with pPkt untouched. The payload pointer refers into the caller's
// buffer, which must outlive the packet's use.
int RtpParse(const uint8_t *p, size_t n, RtpPacket *pPkt)
{
    if (n < 12 || (p[0] >> 6) != 2)
        return 0;
    size_t nHead = 12 + 4 * (size_t)(p[0] & 0x0F);
    if (n < nHead)
        return 0;
    if (p[0] & 0x10) {
        if (n < nHead + 4)
            return 0;
        // The extension length counts 32-bit words after its own four bytes. With no CSRC entries
        // and a length of 1, the payload starts at 12 + 4 + 4 = 20.
        nHead += 4 + 4 * (((size_t)p[nHead + 2] << 8) | p[nHead + 3]);
        if (n < nHead)
            return 0;
    }
    size_t nEnd = n;
    if (p[0] & 0x20) {
        size_t nPad = p[n - 1];
        // The last byte gives the padding size, itself included, so zero is invalid. Padding may
        // fill the whole payload, leaving it empty.
        if (nPad == 0 || nPad > n - nHead)
            return 0;
        nEnd -= nPad;
    }
    pPkt->bMarker = (p[1] & 0x80) != 0;
    pPkt->nPayloadType = p[1] & 0x7F;
    pPkt->uSeq = (uint16_t)((p[2] << 8) | p[3]);
    pPkt->uTimestamp = ((uint32_t)p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    pPkt->uSsrc = ((uint32_t)p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
    pPkt->pPayload = p + nHead;
    pPkt->nPayload = nEnd - nHead;
    return 1;
}

void DepackInit(Depacketizer *pD, int nKind, const char *pszSprop)
{
    *pD = Depacketizer();
    pD->nKind = nKind;
    if (nKind == DEPACK_H264 && pszSprop && *pszSprop) {
        std::string s = pszSprop;
        size_t pos = 0;
        // Each comma-separated set is decoded by itself, so one that is rejected does not stop
        // those after it.
        while (pos <= s.size()) {
            size_t e = s.find(',', pos);
            if (e == std::string::npos)
                e = s.size();
            std::string strSet = s.substr(pos, e - pos);
            // A set is Base64 up to a '=' (what follows it is not read) or its
            // end; any other character leaves the set out.
            size_t nValid = Base64ValidLength(strSet.c_str());
            if (nValid == strSet.size() || (nValid > 0 && strSet[nValid - 1] == '=')) {
                std::vector<uint8_t> nal(Base64DecodedLength(strSet.c_str()));
                long n = Base64DecodeBinary(nal.data(), nal.size(), strSet.c_str());
                if (n > 0 && pD->prefix.size() + (size_t)n < 4096) {
                    Append(&pD->prefix, kStartCode, 4);
                    Append(&pD->prefix, nal.data(), (size_t)n);
                }
            }
            pos = e + 1;
        }
    }
}

void DepackPush(Depacketizer *pD, const RtpPacket &pkt, std::vector<DepackUnit> *pOut)
{
    if (pD->bHaveSeq) {
        // The signed 16-bit difference survives wraparound: expecting 65534 and getting 1 gives 3
        // lost packets. Negative values are dropped, so packets are not reordered.
        int16_t d = (int16_t)(uint16_t)(pkt.uSeq - pD->uNextSeq);
        if (d < 0)
            return; // late or repeated
        if (d > 0) {
            pD->uLost += (uint32_t)d;
            pD->bBroken = true;
        }
    }
    pD->bHaveSeq = true;
    pD->uNextSeq = (uint16_t)(pkt.uSeq + 1);
    if (pD->nKind == DEPACK_AMR) {
        PushAmr(pkt, pOut);
        return;
    }
    if (pD->nKind == DEPACK_G711) {
        DepackUnit u;
        Append(&u.data, pkt.pPayload, pkt.nPayload);
        u.uTimestamp = pkt.uTimestamp;
        pOut->push_back(std::move(u));
        return;
    }
    if (pD->bHaveTs && pkt.uTimestamp != pD->uTs)
        Flush(pD, pOut); // the marker of the last unit was lost
    // A gap seen here broke the unit flushed above; the new one starts clean
    // (a JPEG one must begin at offset 0, an FU-A one with its start bit).
    if (!pD->bHaveTs)
        StartUnit(pD, pkt.uTimestamp);
    if (pD->nKind == DEPACK_H264)
        PushH264(pD, pkt);
    else if (pD->nKind == DEPACK_JPEG)
        PushJpeg(pD, pkt);
    // The marker ends the unit without waiting for the next timestamp.
    if (pkt.bMarker)
        Flush(pD, pOut);
}
