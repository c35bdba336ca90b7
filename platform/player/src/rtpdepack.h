// RTP depacketisers of a viewer: H.264 (single NAL units, STAP-A, FU-A) into
// Annex B access units, RFC 2435 JPEG into whole JFIF pictures (the headers
// rebuilt from the type, Q and size), AMR (octet-aligned) into storage-format
// frames and G.711 as it is. Sequence numbers are compared wrap-safe; a gap
// drops the unit it broke. Everything is bounded (DEPACK_UNIT_MAX).
#ifndef VISTREL_RTPDEPACK_H
#define VISTREL_RTPDEPACK_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define DEPACK_UNIT_MAX (4 * 1024 * 1024)

// Speech bytes of an AMR-NB frame by its type (after the ToC byte); 0: none.
inline constexpr size_t AMR_FRAME_BYTES[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};

struct RtpPacket {
    int nPayloadType = 0;
    bool bMarker = false;
    uint16_t uSeq = 0;
    uint32_t uTimestamp = 0;
    uint32_t uSsrc = 0;
    const uint8_t *pPayload = nullptr;
    size_t nPayload = 0;
};

// Header, CSRCs, extension and padding taken off. 1 or 0 for a packet that
// is no RTP version 2 or does not hold what its header says.
int RtpParse(const uint8_t *pData, size_t nLen, RtpPacket *pPacket);

enum { DEPACK_H264 = 1, DEPACK_JPEG = 2, DEPACK_AMR = 3, DEPACK_G711 = 4 };

struct DepackUnit {
    std::vector<uint8_t> data;
    uint32_t uTimestamp = 0;
    bool bKey = false; // H.264: holds an IDR picture or SPS
};

struct Depacketizer {
    int nKind = 0;
    bool bHaveSeq = false;
    uint16_t uNextSeq = 0;
    bool bBroken = false; // the unit being gathered lost a packet
    bool bHaveTs = false;
    uint32_t uTs = 0;
    std::vector<uint8_t> unit;
    bool bKey = false;
    std::vector<uint8_t> prefix; // H.264 parameter sets from the description
    bool bPrefixSent = false;
    // JPEG: the scan gathered so far and its picture's header fields.
    int nJpegType = 0, nJpegQ = 0, nJpegWidth = 0, nJpegHeight = 0;
    unsigned nJpegRestart = 0;
    size_t nJpegScanStart = 0;
    uint8_t aLuma[64] = {}, aChroma[64] = {};
    uint32_t uLost = 0;
};

// nKind DEPACK_*; pszSprop: H.264 sprop-parameter-sets (may be null).
void DepackInit(Depacketizer *pD, int nKind, const char *pszSprop);
// One packet in; complete units are appended to *pOut.
void DepackPush(Depacketizer *pD, const RtpPacket &pkt, std::vector<DepackUnit> *pOut);

#endif
