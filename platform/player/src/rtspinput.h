// What a device sends on a viewer's RTSP connection, taken apart with bounds:
// answers (status line, head of at most RTSP_HEAD_MAX bytes, a body of at most
// RTSP_BODY_MAX bytes by Content-Length) and interleaved frames ('$', channel,
// 16-bit length). Bytes are appended as they come; complete units are taken
// one by one, and nothing is rescanned.
#ifndef VISTREL_RTSPINPUT_H
#define VISTREL_RTSPINPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define RTSP_HEAD_MAX 8192
#define RTSP_BODY_MAX 65536
#define RTSP_INPUT_MAX (RTSP_HEAD_MAX + RTSP_BODY_MAX + 4)

enum { RTSP_UNIT_NONE = 0, RTSP_UNIT_ANSWER = 1, RTSP_UNIT_FRAME = 2, RTSP_UNIT_ERROR = -1 };

struct RtspAnswer {
    int nStatus = 0;
    std::string strReason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string strBody;
    // Value of a header (case-insensitive name), or null.
    const std::string *Header(const char *pszName) const;
    // CSeq, or -1.
    long CSeq() const;
};

struct RtspInput {
    std::vector<uint8_t> buf;
    size_t nStart = 0; // first byte not yet taken
};

// Appends received bytes. 0 when the input would pass its bound (the
// connection is then unusable).
int RtspInputAppend(RtspInput *pIn, const void *pData, size_t nLen);
// Takes the next complete unit: RTSP_UNIT_ANSWER fills *pAnswer;
// RTSP_UNIT_FRAME gives the channel and the payload (valid until the next
// call); RTSP_UNIT_NONE wants more bytes; RTSP_UNIT_ERROR with *ppszWhy for
// input that is no RTSP (the connection is then ended).
int RtspInputTake(RtspInput *pIn, RtspAnswer *pAnswer, int *pnChannel, const uint8_t **ppPayload, size_t *pnLen,
                  const char **ppszWhy);

// One answer at the start of [pData, pData + nLen): RTSP_UNIT_ANSWER with the
// bytes it took in *pnUsed, RTSP_UNIT_NONE while incomplete, RTSP_UNIT_ERROR.
int RtspParseAnswer(const uint8_t *pData, size_t nLen, RtspAnswer *pAnswer, size_t *pnUsed, const char **ppszWhy);

#endif
