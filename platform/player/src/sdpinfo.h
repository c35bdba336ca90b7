// The session description of a device's stream: its tracks (media, payload
// type, encoding, clock rate, control URL, H.264 parameter sets) and the
// picture size from "a=framesize:" or "a=cliprect:". Bounded: at most
// SDP_MAX_BYTES of text and SDP_MAX_TRACKS tracks are read.
#ifndef VISTREL_SDPINFO_H
#define VISTREL_SDPINFO_H

#include <string>
#include <vector>

#define SDP_MAX_BYTES 16384
#define SDP_MAX_TRACKS 8

struct SdpTrack {
    std::string strMedia; // "video", "audio", "application"
    int nPayload = -1;
    std::string strEncoding; // "H264", "JPEG", "AMR", "PCMU", "PCMA", ...
    int nClockRate = 0;
    int nChannels = 1;
    std::string strControl;
    std::string strSpropSets; // sprop-parameter-sets
    int bOctetAlign = 0;      // AMR fmtp octet-align=1
    int nWidth = 0, nHeight = 0;
};

struct SdpInfo {
    std::vector<SdpTrack> tracks;
    std::string strBaseControl; // session-level a=control
};

// 1 parsed (at least one track), 0 otherwise.
int SdpParse(const std::string &strSdp, SdpInfo *pInfo);
// The track's URL for SETUP: its control made absolute against the base URL.
std::string SdpTrackUrl(const std::string &strBase, const std::string &strControl);

#endif
