// Session description (see sdpinfo.h).
#include "sdpinfo.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns a session description into a list of tracks and builds the URL for each track's SETUP.
// SdpParse goes through the text line by line: an "m=" line opens a track, and the "a=" lines
// after it fill that track in through the pointer t. Before the first "m=" line only the control
// address is kept, as the session's base. The helpers read numbers, picture sizes and fmtp values,
// and leave a field as it was when a size does not parse. SdpTrackUrl is separate and joins a
// control value to a base the caller chooses.
bool StartsWith(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

bool SameNoCase(const std::string &a, const char *b)
{
    if (a.size() != strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i]))
            return false;
    return true;
}

// A decimal number 0..nMax at p; *ppEnd after it. -1 when there is none.
long Number(const char *p, const char **ppEnd, long nMax)
{
    long n = 0;
    int nDigits = 0;
    // Reading stops at ten digits and ten are already refused, so nine is the longest number
    // accepted, leading zeros included.
    while (isdigit((unsigned char)*p) && nDigits < 10) {
        n = n * 10 + (*p - '0');
        p++;
        nDigits++;
    }
    // The end is set even when the result is -1, so callers can look at *ppEnd without checking
    // the number first.
    if (ppEnd)
        *ppEnd = p;
    return nDigits == 0 || nDigits >= 10 || n > nMax ? -1 : n;
}

// "96 640-480" gives width 640 and height 480. The track is written only after both have parsed
// and are above zero.
void ParseFramesize(SdpTrack *t, const char *p)
{
    // "<pt> <w>-<h>"
    const char *e;
    if (Number(p, &e, 127) < 0 || *e != ' ')
        return;
    long w = Number(e + 1, &e, 16384);
    if (w <= 0 || *e != '-')
        return;
    long h = Number(e + 1, &e, 16384);
    if (h <= 0)
        return;
    t->nWidth = (int)w;
    t->nHeight = (int)h;
}

void ParseCliprect(SdpTrack *t, const char *p)
{
    // "top,left,bottom,right": the height is the third, the width the fourth.
    long v[4];
    const char *e = p;
    for (int i = 0; i < 4; i++) {
        // Each number starts where the last one ended, past its comma. "0,0,480,640" gives v[2] =
        // 480 as the height and v[3] = 640 as the width.
        v[i] = Number(e, &e, 16384);
        if (v[i] < 0 || (i < 3 && *e != ','))
            return;
        e++;
    }
    if (v[2] > 0 && v[3] > 0) {
        t->nHeight = (int)v[2];
        t->nWidth = (int)v[3];
    }
}

std::string FmtpValue(const std::string &strFmtp, const char *pszKey)
{
    size_t n = strlen(pszKey);
    size_t pos = 0;
    while (pos < strFmtp.size()) {
        size_t e = strFmtp.find(';', pos);
        if (e == std::string::npos)
            e = strFmtp.size();
        std::string part = strFmtp.substr(pos, e - pos);
        size_t b = part.find_first_not_of(' ');
        if (b != std::string::npos)
            part = part.substr(b);
        // The '=' must follow the key directly, so a longer key with the same beginning does not
        // match. Only that first '=' is cut off, which keeps the padding at the end of Base64
        // parameter sets. Key names are compared with case.
        if (part.size() > n && part.compare(0, n, pszKey) == 0 && part[n] == '=')
            return part.substr(n + 1);
        pos = e + 1;
    }
    // A missing key and a key with an empty value look the same to the caller.
    return "";
}

} // namespace

int SdpParse(const std::string &strSdpIn, SdpInfo *pInfo)
{
    *pInfo = SdpInfo();
    // Longer text is cut and not refused; the line at the cut is parsed with what is left of it.
    std::string strSdp = strSdpIn.substr(0, SDP_MAX_BYTES);
    SdpTrack *t = nullptr;
    bool bFramesize = false;
    size_t pos = 0;
    while (pos < strSdp.size()) {
        size_t e = strSdp.find('\n', pos);
        if (e == std::string::npos)
            e = strSdp.size();
        std::string line = strSdp.substr(pos, e - pos);
        pos = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (StartsWith(line, "m=")) {
            if (pInfo->tracks.size() >= SDP_MAX_TRACKS) {
                t = nullptr;
                continue;
            }
            pInfo->tracks.emplace_back();
            // Adding a track can move the vector's elements, so t is taken anew after each one and
            // no older pointer is kept.
            t = &pInfo->tracks.back();
            bFramesize = false;
            size_t sp = line.find(' ');
            t->strMedia = line.substr(2, sp == std::string::npos ? std::string::npos : sp - 2);
            // "m=video 0 RTP/AVP 96": the payload type is the fourth word.
            size_t p3 = line.rfind(' ');
            if (p3 != std::string::npos)
                t->nPayload = (int)Number(line.c_str() + p3 + 1, nullptr, 127);
            // Payload types 0, 8 and 26 have fixed meanings in the RTP audio/video profile, so a
            // device may leave out their rtpmap line. When one comes for the same type, it
            // replaces these values.
            if (t->nPayload == 0) {
                t->strEncoding = "PCMU";
                t->nClockRate = 8000;
            } else if (t->nPayload == 8) {
                t->strEncoding = "PCMA";
                t->nClockRate = 8000;
            } else if (t->nPayload == 26) {
                t->strEncoding = "JPEG";
                t->nClockRate = 90000;
            }
            continue;
        }
        if (!StartsWith(line, "a="))
            continue;
        if (!t) {
            if (StartsWith(line, "a=control:"))
                pInfo->strBaseControl = line.substr(10);
            continue;
        }
        if (StartsWith(line, "a=control:")) {
            t->strControl = line.substr(10);
        } else if (StartsWith(line, "a=rtpmap:")) {
            const char *e2;
            long nPt = Number(line.c_str() + 9, &e2, 127);
            // A mapping for another payload type than the one kept from the "m=" line is ignored.
            if (nPt != t->nPayload || *e2 != ' ')
                continue;
            std::string rest = e2 + 1;
            // "amr/8000/1" becomes encoding "AMR", clock rate 8000 and one channel. Without a
            // slash the whole rest is the encoding, and the rate stays as it was.
            size_t sl = rest.find('/');
            t->strEncoding = rest.substr(0, sl);
            for (char &c : t->strEncoding)
                c = (char)toupper((unsigned char)c);
            if (sl != std::string::npos) {
                const char *e3;
                long nRate = Number(rest.c_str() + sl + 1, &e3, 1000000);
                if (nRate > 0)
                    t->nClockRate = (int)nRate;
                if (*e3 == '/') {
                    long nCh = Number(e3 + 1, nullptr, 8);
                    if (nCh > 0)
                        t->nChannels = (int)nCh;
                }
            }
        } else if (StartsWith(line, "a=fmtp:")) {
            size_t sp = line.find(' ');
            if (sp == std::string::npos)
                continue;
            // Both fields are set from each fmtp line, so with several lines in a track the last
            // one counts, even where it lacks a key.
            std::string fmtp = line.substr(sp + 1);
            t->strSpropSets = FmtpValue(fmtp, "sprop-parameter-sets");
            t->bOctetAlign = FmtpValue(fmtp, "octet-align") == "1";
        } else if (StartsWith(line, "a=framesize:")) {
            int w = t->nWidth, h = t->nHeight;
            // The size is zeroed first so that a width other than zero proves the line parsed;
            // otherwise the old size is put back. With bFramesize set, a later cliprect is
            // ignored, and an earlier one is overwritten here, so framesize wins in either order.
            t->nWidth = t->nHeight = 0;
            ParseFramesize(t, line.c_str() + 12);
            if (t->nWidth)
                bFramesize = true;
            else
                t->nWidth = w, t->nHeight = h;
        } else if (StartsWith(line, "a=cliprect:") && !bFramesize) {
            ParseCliprect(t, line.c_str() + 11);
        }
    }
    // Done after the loop, because only then is it known that no rtpmap line gave AMR a rate.
    for (SdpTrack &tr : pInfo->tracks)
        if (SameNoCase(tr.strEncoding, "AMR") && tr.nClockRate == 0)
            tr.nClockRate = 8000;
    return pInfo->tracks.empty() ? 0 : 1;
}

std::string SdpTrackUrl(const std::string &strBase, const std::string &strControl)
{
    // An empty control or "*" stands for the whole presentation, whose URL is the base itself.
    if (strControl.empty() || strControl == "*")
        return strBase;
    if (StartsWith(strControl, "rtsp://") || StartsWith(strControl, "ltsp://"))
        return strControl;
    if (!strBase.empty() && strBase.back() == '/')
        return strBase + strControl;
    return strBase + "/" + strControl;
}
