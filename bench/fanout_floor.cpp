// fanout_floor: the cheapest RTSP server a fan-out can have, as the floor of
// the fan-out benchmark. It reads an H.264 clip (Annex B), packs every frame
// into RTP once (single NAL / STAP-A / FU-A, the packet sizes of rtsp-push),
// and at every frame time writes the frame once per playing viewer: over TCP
// one send of the interleaved frame, over UDP one segmented send
// (UDP_SEGMENT) per run of equal-sized packets (one per frame, two for a frame
// that starts with its parameter sets). It answers just enough RTSP (OPTIONS,
// DESCRIBE, SETUP, PLAY, TEARDOWN, keep-alives) for ffmpeg to play, reads
// nothing else and keeps no statistics. A viewer starts at the next key frame.
//
//     fanout_floor -p port -i clip.h264 [-fps 25] [-udp first-port] [-chunk 1458]
//
// Prints "ready" when it listens.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth/base64.h"

#ifndef UDP_SEGMENT
// Older system headers lack the name; 103 is the number Linux gives this socket option.
#define UDP_SEGMENT 103
#endif

namespace {

const int SEND_BUF = 163840;    // what rivo.exe gives its viewers' sockets
const size_t TCP_BACKLOG = 8u << 20; // bytes a slow TCP viewer may owe before frames are skipped
const size_t SEG_MAX_BYTES = 60000;  // one segmented send stays below the 64 KB datagram limit
// Caps the packets of one run. With the default 1472-byte packets the byte limit ends a run first:
// 40 packets make 58880 bytes, and a 41st would pass 60000.
const int SEG_MAX_COUNT = 64;
const uint32_t SSRC = 0x464C4F52;

// The handler does nothing but set this flag, which is all a signal handler may do without risk;
// the main loop tests it before each wait.
volatile sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

// One NAL unit without its start code; p[0] is the NAL header. It owns nothing and points into the
// clip's buffer, so that buffer must neither grow nor go away while units are in use.
struct Nal {
    const unsigned char *p;
    size_t n;
};

// A run of RTP packets of equal size (the last may be shorter) inside a
// frame's RTP buffer: one segmented datagram send.
struct Run {
    // nAt is an offset into Frame::rtp, nLen the bytes of the whole run and nSeg the size at which
    // the kernel cuts it into datagrams.
    size_t nAt, nLen, nSeg;
};

// One access unit, packed once at start and shared by all viewers. After loading, only the
// sequence number, time stamp, SSRC and, for the length of one send, the channel byte change in
// place.
struct Frame {
    std::vector<unsigned char> tcp;  // '$' frames, back to back
    std::vector<unsigned char> rtp;  // the same RTP packets without prefixes
    // Parallel arrays, one entry per packet. In the TCP copy the four prefix bytes sit just before
    // the offset, so the channel byte is at offset - 3.
    std::vector<size_t> atTcp, atRtp; // where each packet's RTP header is
    std::vector<Run> runs;
    int bKey = 0;
};

// State of one RTSP connection. It is created on accept, held in g_viewers and released only by
// CloseViewer, which also closes its sockets.
struct Viewer {
    int nFd = -1;
    // Bytes received but not parsed yet; may end in the middle of a request or of an interleaved
    // frame.
    std::string in;
    std::string out;      // replies and TCP media the socket did not take yet
    size_t nOutAt = 0;    // of which this much went out already
    int bPlaying = 0;
    int bStarted = 0;     // got its first key frame
    int bUdp = 0;
    int nChannel = 0;
    int nRtpFd = -1, nRtcpFd = -1;
    // Filled in by a UDP SETUP, so it has meaning only while bUdp is set.
    struct sockaddr_in rtpTo;
    unsigned uId = 0;
};

int g_nEpoll = -1;
std::vector<Viewer *> g_viewers;
// Global rather than local to main, so that CloseViewer can strike a deleted viewer from the rest
// of the batch.
struct epoll_event g_aEv[64]; // the events being served
int g_nEv = 0;
std::vector<Frame> g_frames;
// Base64 parameter sets and the hex profile for the SDP, set by LoadClip before the server
// listens.
std::string g_strSprop, g_strProfile;
// Next even port to try for an RTP/RTCP pair; it only moves forward.
int g_nUdpNext = 0;

// Annex B into access units, as rtsp-push splits them.
std::vector<std::vector<Nal>> SplitFrames(const std::vector<unsigned char> &data)
{
    // First pass: cut the buffer at each 00 00 01. The second pass below groups the units into
    // pictures.
    std::vector<Nal> nals;
    size_t i = 0, nStart = (size_t)-1;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (nStart != (size_t)-1) {
                size_t nEnd = i;
                // Zeros before a start code are not part of the unit. This also takes away the
                // first byte of a four-byte start code: in 65 88 00 00 00 01 the unit ends after
                // 88.
                while (nEnd > nStart && data[nEnd - 1] == 0)
                    nEnd--;
                nals.push_back({&data[nStart], nEnd - nStart});
            }
            nStart = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (nStart != (size_t)-1 && nStart < data.size())
        nals.push_back({&data[nStart], data.size() - nStart});
    std::vector<std::vector<Nal>> frames;
    std::vector<Nal> cur;
    int bPicture = 0;
    for (const Nal &nal : nals) {
        if (nal.n == 0)
            continue;
        int t = nal.p[0] & 0x1F;
        int bVcl = t >= 1 && t <= 5;
        // first_mb_in_slice is the first field after the NAL header, coded as Exp-Golomb. A
        // leading 1 bit means the value 0, so the slice begins a new picture; later slices of the
        // same picture start with a 0 bit.
        int bFirstSlice = bVcl && nal.n > 1 && (nal.p[1] & 0x80);
        // A picture ends at the next first slice or at the next non-slice unit, such as parameter
        // sets, which belong to the picture after them. For SPS, PPS, IDR, P the cut comes before
        // P, since no picture was open at the SPS or PPS.
        if ((bFirstSlice || (!bVcl && t != 9)) && bPicture) {
            frames.push_back(cur);
            cur.clear();
            bPicture = 0;
        }
        // Access unit delimiters are dropped; the RTP marker bit and time stamp already separate
        // the pictures.
        if (t == 9)
            continue;
        cur.push_back(nal);
        if (bVcl)
            bPicture = 1;
    }
    // Units at the end of the clip with no slice after them make no frame.
    if (bPicture)
        frames.push_back(cur);
    return frames;
}

// Packs one access unit the way rtsp-push does.
class Packer {
  public:
    // Keeps the frame pointer without owning it; the frame must outlive the packer. nChunk is the
    // largest piece of a NAL unit put into one fragment.
    Packer(Frame *pFrame, size_t nChunk) : m_pFrame(pFrame), m_nChunk(nChunk) {}

    // Walks the units in order and puts as many neighbours as fit into one packet. A unit alone
    // goes out as it is, or in fragments if it is too big. The marker bit is set only on the last
    // packet of the access unit.
    void H264(const std::vector<Nal> &nals)
    {
        // Single NAL unit and STAP-A payloads up to a fragment and its FU header.
        size_t nMax = m_nChunk + 2;
        size_t i = 0;
        while (i < nals.size()) {
            // A STAP-A costs one byte for its own header and two for the size of each unit. Units
            // of 20 and 4 bytes need 1 + 2 + 20 + 2 + 4 = 29 bytes.
            size_t nStap = 1 + 2 + nals[i].n, k = i + 1;
            while (k < nals.size() && nStap + 2 + nals[k].n <= nMax) {
                nStap += 2 + nals[k].n;
                k++;
            }
            int bLastGroup = k == nals.size();
            if (k - i == 1 && nals[i].n > nMax) {
                const Nal &nal = nals[i];
                unsigned char h = nal.p[0];
                // The NAL header byte is not sent as payload, since the two FU bytes carry its
                // bits. A 3000-byte unit with 1458-byte chunks goes out as 1458, 1458 and 83
                // bytes, 2999 in all.
                size_t nDone = 1;
                while (nDone < nal.n) {
                    size_t nPart = nal.n - nDone > m_nChunk ? m_nChunk : nal.n - nDone;
                    int bLast = nDone + nPart == nal.n;
                    // The indicator keeps the top three bits of the NAL header and takes type 28
                    // (FU-A). The second byte holds the unit's type with a start and an end bit.
                    // For header 0x65 this gives 0x7C, then 0x85 on the first fragment, 0x05
                    // between and 0x45 on the last.
                    unsigned char aFu[2] = {(unsigned char)((h & 0xE0) | 28),
                                            (unsigned char)((h & 0x1F) | (nDone == 1 ? 0x80 : 0) | (bLast ? 0x40 : 0))};
                    Packet(bLast && bLastGroup, aFu, 2, nal.p + nDone, nPart);
                    nDone += nPart;
                }
            } else if (k - i == 1) {
                Packet(bLastGroup, nullptr, 0, nals[i].p, nals[i].n);
            } else {
                std::vector<unsigned char> stap;
                // 0x18 is type 24, STAP-A; each unit follows behind its 16-bit big-endian size.
                stap.push_back(0x18);
                for (size_t m = i; m < k; m++) {
                    stap.push_back((unsigned char)(nals[m].n >> 8));
                    stap.push_back((unsigned char)nals[m].n);
                    stap.insert(stap.end(), nals[m].p, nals[m].p + nals[m].n);
                }
                Packet(bLastGroup, nullptr, 0, stap.data(), stap.size());
            }
            i = k;
        }
    }

  private:
    // Appends one packet to both buffers of the frame and notes where it starts. Channel, sequence
    // number, time stamp and SSRC stay zero here; StampFrame and SendFrame write them in place
    // later.
    void Packet(int bMarker, const unsigned char *pHead, size_t nHead, const unsigned char *p, size_t n)
    {
        size_t nRtp = 12 + nHead + n;
        // Four bytes of interleaving prefix, then the 12-byte RTP header. Its last ten bytes are
        // zero because the initializer stops early. The length counts the RTP packet without the
        // prefix, and payload type 96 must match the SDP.
        unsigned char aHdr[16] = {'$', 0, (unsigned char)(nRtp >> 8), (unsigned char)nRtp,
                                  0x80, (unsigned char)(96 | (bMarker ? 0x80 : 0))};
        Frame &f = *m_pFrame;
        f.atTcp.push_back(f.tcp.size() + 4);
        f.atRtp.push_back(f.rtp.size());
        f.tcp.insert(f.tcp.end(), aHdr, aHdr + 16);
        // The UDP copy leaves out the prefix, so that its packets lie back to back as a segmented
        // send needs them.
        f.rtp.insert(f.rtp.end(), aHdr + 4, aHdr + 16);
        if (nHead) {
            f.tcp.insert(f.tcp.end(), pHead, pHead + nHead);
            f.rtp.insert(f.rtp.end(), pHead, pHead + nHead);
        }
        f.tcp.insert(f.tcp.end(), p, p + n);
        f.rtp.insert(f.rtp.end(), p, p + n);
    }
    Frame *m_pFrame;
    size_t m_nChunk;
};

// Cuts the frame's packets into segmented sends.
void MakeRuns(Frame *pFrame)
{
    std::vector<size_t> &at = pFrame->atRtp;
    size_t nPackets = at.size();
    size_t i = 0;
    while (i < nPackets) {
        // Packet sizes are not stored: each is the distance to the next offset or, for the last,
        // to the end of the buffer.
        size_t nSeg = (i + 1 < nPackets ? at[i + 1] : pFrame->rtp.size()) - at[i];
        size_t k = i + 1, nLen = nSeg;
        while (k < nPackets && (int)(k - i) < SEG_MAX_COUNT) {
            size_t nNext = (k + 1 < nPackets ? at[k + 1] : pFrame->rtp.size()) - at[k];
            // The kernel cuts at a fixed size, so a larger packet must open a new run. A 43-byte
            // parameter set packet before 1472-byte fragments is therefore a run of its own, while
            // 1472, 1472, 97 stays one run of 3041 bytes.
            if (nNext > nSeg || nLen + nNext > SEG_MAX_BYTES)
                break;
            nLen += nNext;
            k++;
            if (nNext < nSeg)
                break; // a shorter one ends the run
        }
        pFrame->runs.push_back({at[i], nLen, nSeg});
        i = k;
    }
}

// Reads the whole clip, packs every access unit into g_frames and takes the first SPS and PPS for
// the SDP. Returns 0 if the file can't be opened or lacks pictures or either parameter set.
int LoadClip(const char *pszPath, size_t nChunk, std::vector<unsigned char> *pData)
{
    FILE *f = fopen(pszPath, "rb");
    if (!f)
        return 0;
    unsigned char aBuf[65536];
    size_t n;
    while ((n = fread(aBuf, 1, sizeof aBuf, f)) > 0)
        pData->insert(pData->end(), aBuf, aBuf + n);
    fclose(f);
    const Nal *pSps = nullptr, *pPps = nullptr;
    // Must live to the end of the function: pSps and pPps point at elements inside it.
    std::vector<std::vector<Nal>> units = SplitFrames(*pData);
    for (const std::vector<Nal> &u : units) {
        Frame fr;
        Packer packer(&fr, nChunk);
        packer.H264(u);
        for (const Nal &nal : u) {
            int t = nal.p[0] & 0x1F;
            if (t == 5)
                fr.bKey = 1;
            // The profile string below reads bytes 1 to 3 of the SPS, so a shorter one is passed
            // over.
            if (t == 7 && !pSps && nal.n >= 4)
                pSps = &nal;
            if (t == 8 && !pPps)
                pPps = &nal;
        }
        MakeRuns(&fr);
        g_frames.push_back(std::move(fr));
    }
    if (g_frames.empty() || !pSps || !pPps)
        return 0;
    g_strSprop = Base64EncodeString(pSps->p, pSps->n) + "," + Base64EncodeString(pPps->p, pPps->n);
    char sz[8];
    // Profile, constraint flags and level follow the NAL header: an SPS that starts 67 42 C0 1E
    // gives "42C01E".
    snprintf(sz, sizeof sz, "%02X%02X%02X", pSps->p[1], pSps->p[2], pSps->p[3]);
    g_strProfile = sz;
    return 1;
}

// --- RTSP -------------------------------------------------------------------

std::string Header(const std::string &head, const char *pszName)
{
    size_t nName = strlen(pszName);
    size_t at = 0;
    // Looks only behind line ends, so the request line is never taken for a header. The name
    // matches in any case but must be followed directly by a colon. The head passed in keeps its
    // last CRLF, which ends the value of the last header.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, pszName, nName) == 0 && head[at + nName] == ':') {
            size_t b = at + nName + 1, e = head.find("\r\n", b);
            while (b < e && head[b] == ' ')
                b++;
            return head.substr(b, e - b);
        }
    }
    return std::string();
}

// Adds or changes a descriptor's epoll entry. The pointer comes back with each event and is how
// the main loop finds the viewer.
void Watch(int nFd, Viewer *pViewer, uint32_t uEvents, int nOp)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = uEvents;
    ev.data.ptr = pViewer;
    epoll_ctl(g_nEpoll, nOp, nFd, &ev);
}

// Writes what the viewer owes; 0 when the connection failed.
int FlushOut(Viewer *pViewer)
{
    while (pViewer->nOutAt < pViewer->out.size()) {
        ssize_t n = send(pViewer->nFd, pViewer->out.data() + pViewer->nOutAt, pViewer->out.size() - pViewer->nOutAt,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pViewer->nOutAt > (1u << 20)) { // what went out is let go now and then, not per send
                pViewer->out.erase(0, pViewer->nOutAt);
                pViewer->nOutAt = 0;
            }
            // The socket is full, so ask to be woken when it has room; the rest waits in out.
            Watch(pViewer->nFd, pViewer, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
            return 1;
        }
        if (n <= 0)
            return 0;
        pViewer->nOutAt += (size_t)n;
    }
    pViewer->out.clear();
    pViewer->nOutAt = 0;
    // Nothing is owed any more. Epoll is level-triggered here, so leaving EPOLLOUT on would wake
    // the loop without end on an idle socket.
    Watch(pViewer->nFd, pViewer, EPOLLIN, EPOLL_CTL_MOD);
    return 1;
}

// A bound UDP pair from the configured range.
int OpenUdpPair(int *pnRtp, int *pnRtcp, int *pnPort)
{
    for (int nTry = 0; nTry < 500; nTry++) {
        int nPort = g_nUdpNext;
        // Moves on before the outcome is known, so a taken pair is not tried again. Steps of two
        // from an even start keep RTP on the even port and RTCP on the odd one above it.
        g_nUdpNext += 2;
        int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)nPort);
        int bOk = a >= 0 && b >= 0 && bind(a, (struct sockaddr *)&sa, sizeof sa) == 0;
        sa.sin_port = htons((uint16_t)(nPort + 1));
        bOk = bOk && bind(b, (struct sockaddr *)&sa, sizeof sa) == 0;
        if (bOk) {
            setsockopt(a, SOL_SOCKET, SO_SNDBUF, &SEND_BUF, sizeof SEND_BUF);
            *pnRtp = a;
            *pnRtcp = b;
            *pnPort = nPort;
            return 1;
        }
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    return 0;
}

// Only appends to the viewer's output; OnInput flushes after the last request it could parse.
// Content-Length is added only when there is a body, after the caller's own header lines.
void Reply(Viewer *pViewer, const std::string &strCseq, const std::string &strMore, const std::string &strBody = "")
{
    char sz[160];
    snprintf(sz, sizeof sz, "RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %08X;timeout=60\r\n", strCseq.c_str(),
             pViewer->uId);
    pViewer->out += sz;
    pViewer->out += strMore;
    if (!strBody.empty()) {
        snprintf(sz, sizeof sz, "Content-Length: %zu\r\n", strBody.size());
        pViewer->out += sz;
    }
    pViewer->out += "\r\n";
    pViewer->out += strBody;
}

// One request; 0 ends the connection.
int Handle(Viewer *pViewer, const std::string &head)
{
    size_t nSp = head.find(' ');
    std::string method = head.substr(0, nSp), uri = head.substr(nSp + 1, head.find(' ', nSp + 1) - nSp - 1);
    std::string cseq = Header(head, "CSeq");
    if (method == "DESCRIBE") {
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=floor\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                          "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1;profile-level-id=" +
                          g_strProfile + ";sprop-parameter-sets=" + g_strSprop + "\r\na=control:trackID=1\r\n";
        Reply(pViewer, cseq, "Content-Base: " + uri + "/\r\nContent-Type: application/sdp\r\n", sdp);
    } else if (method == "SETUP") {
        std::string t = Header(head, "Transport");
        char sz[200];
        // Any transport that does not begin with RTP/AVP/TCP is handled as UDP in the other
        // branch.
        if (strncasecmp(t.c_str(), "RTP/AVP/TCP", 11) == 0) {
            size_t at = t.find("interleaved=");
            // atoi stops at the dash, so "interleaved=2-3" gives 2; the RTCP channel is taken to
            // be the next one.
            pViewer->nChannel = at == std::string::npos ? 0 : atoi(t.c_str() + at + 12);
            snprintf(sz, sizeof sz, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n", pViewer->nChannel,
                     pViewer->nChannel + 1);
        } else {
            size_t at = t.find("client_port=");
            int nPort = 0;
            // A viewer gets one UDP pair at most. A second SETUP is refused before OpenUdpPair
            // runs, which would otherwise overwrite descriptors still open. The connection goes on
            // after the 461.
            if (at == std::string::npos || pViewer->nRtpFd >= 0 ||
                !OpenUdpPair(&pViewer->nRtpFd, &pViewer->nRtcpFd, &nPort)) {
                pViewer->out += "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq + "\r\n\r\n";
                return 1;
            }
            int nClient = atoi(t.c_str() + at + 12);
            memset(&pViewer->rtpTo, 0, sizeof pViewer->rtpTo);
            pViewer->rtpTo.sin_family = AF_INET;
            pViewer->rtpTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            pViewer->rtpTo.sin_port = htons((uint16_t)nClient);
            pViewer->bUdp = 1;
            snprintf(sz, sizeof sz, "Transport: RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d\r\n", nClient,
                     nClient + 1, nPort, nPort + 1);
        }
        Reply(pViewer, cseq, sz);
    } else if (method == "PLAY") {
        Reply(pViewer, cseq, "Range: npt=now-\r\n");
        // Media starts at a later timer tick, so the reply is queued before the first frame.
        pViewer->bPlaying = 1;
    } else if (method == "TEARDOWN") {
        Reply(pViewer, cseq, "");
        pViewer->bPlaying = 0;
    } else if (method == "OPTIONS") {
        Reply(pViewer, cseq, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, OPTIONS\r\n");
    } else {
        // Other methods get a bare 200, which is all that a GET_PARAMETER keep-alive needs.
        Reply(pViewer, cseq, "");
    }
    return 1;
}

// Reads requests (and skips the RTCP the viewer sends interleaved). 0: closed.
int OnInput(Viewer *pViewer)
{
    char aBuf[16384];
    for (;;) {
        ssize_t n = recv(pViewer->nFd, aBuf, sizeof aBuf, MSG_DONTWAIT);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return 0;
        }
        pViewer->in.append(aBuf, (size_t)n);
    }
    for (;;) {
        std::string &in = pViewer->in;
        if (in.empty())
            break;
        // An interleaved frame is '$', a channel and a 16-bit length. '$', 1, 0, 28 drops 32
        // bytes: the prefix of four and the 28 it announces.
        if (in[0] == '$') {
            if (in.size() < 4)
                break;
            size_t nFrame = 4 + ((size_t)(unsigned char)in[2] << 8 | (unsigned char)in[3]);
            if (in.size() < nFrame)
                break;
            in.erase(0, nFrame);
            continue;
        }
        size_t nEnd = in.find("\r\n\r\n");
        if (nEnd == std::string::npos) {
            // Without an end of headers in 64 KB the viewer is dropped, which bounds this buffer.
            if (in.size() >= 65536)
                return 0;
            break;
        }
        // Keeps the CRLF of the last header line, which Header needs to find the end of its value.
        std::string head = in.substr(0, nEnd + 2);
        size_t nBody = (size_t)atoi(Header(head, "Content-Length").c_str());
        // The request is handled only when its body is here too. The body is then skipped unread,
        // so that the next request starts at the front of the buffer.
        if (in.size() < nEnd + 4 + nBody)
            break;
        in.erase(0, nEnd + 4 + nBody);
        if (!Handle(pViewer, head))
            return 0;
    }
    return FlushOut(pViewer);
}

// Takes the viewer out of the event batch and the list, closes its sockets and deletes it. The
// last viewer moves into the free place, so this must not run inside a loop over g_viewers.
void CloseViewer(Viewer *pViewer)
{
    // Events of this batch not served yet may name it.
    for (int i = 0; i < g_nEv; i++)
        if (g_aEv[i].data.ptr == pViewer)
            g_aEv[i].data.ptr = nullptr;
    for (size_t i = 0; i < g_viewers.size(); i++) {
        if (g_viewers[i] == pViewer) {
            g_viewers[i] = g_viewers.back();
            g_viewers.pop_back();
            break;
        }
    }
    close(pViewer->nFd);
    if (pViewer->nRtpFd >= 0)
        close(pViewer->nRtpFd);
    if (pViewer->nRtcpFd >= 0)
        close(pViewer->nRtcpFd);
    delete pViewer;
}

// --- sending ----------------------------------------------------------------

// 0: the viewer's connection failed.
int SendFrame(Viewer *pViewer, Frame &f)
{
    if (pViewer->bUdp) {
        struct mmsghdr aMsg[8];
        struct iovec aIov[8];
        // The union gives the control buffer the alignment that a cmsghdr needs.
        union {
            char aBuf[CMSG_SPACE(sizeof(uint16_t))];
            struct cmsghdr align;
        } aCtl[8];
        unsigned n = 0;
        for (const Run &r : f.runs) {
            if (n == 8)
                break;
            memset(&aMsg[n], 0, sizeof aMsg[n]);
            aIov[n].iov_base = f.rtp.data() + r.nAt;
            aIov[n].iov_len = r.nLen;
            struct msghdr &m = aMsg[n].msg_hdr;
            m.msg_name = &pViewer->rtpTo;
            m.msg_namelen = sizeof pViewer->rtpTo;
            m.msg_iov = &aIov[n];
            m.msg_iovlen = 1;
            // A run of one packet is a plain datagram and goes without the segment option.
            if (r.nLen > r.nSeg) {
                m.msg_control = aCtl[n].aBuf;
                m.msg_controllen = sizeof aCtl[n].aBuf;
                struct cmsghdr *c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t uSeg = (uint16_t)r.nSeg;
                memcpy(CMSG_DATA(c), &uSeg, sizeof uSeg);
            }
            n++;
        }
        // A datagram that does not fit is lost, as on any network.
        sendmmsg(pViewer->nRtpFd, aMsg, n, MSG_DONTWAIT);
        return 1;
    }
    // The RTP channel is the viewer's: the packed frame carries channel 0.
    if (pViewer->nChannel != 0)
        for (size_t at : f.atTcp)
            f.tcp[at - 3] = (unsigned char)pViewer->nChannel;
    int bOk = 1;
    // While older bytes are still owed, new media has to queue behind them; a direct send would
    // land in the middle of a half-sent frame or reply.
    if (!pViewer->out.empty()) {
        // Frames are queued or skipped whole, so the interleaved stream stays in step. The limit
        // is tested before the append, so the debt may pass it by one frame.
        if (pViewer->out.size() - pViewer->nOutAt < TCP_BACKLOG)
            pViewer->out.append(reinterpret_cast<const char *>(f.tcp.data()), f.tcp.size());
        else
            pViewer->bStarted = 0; // skips to the next key frame
        bOk = FlushOut(pViewer);
    } else {
        ssize_t n;
        do {
            n = send(pViewer->nFd, f.tcp.data(), f.tcp.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            bOk = 0;
        } else if ((size_t)(n < 0 ? 0 : n) < f.tcp.size()) {
            // The socket took only a part, or nothing. The rest is copied, since the frame's
            // buffer is shared and stamped anew later, and FlushOut arms the wake-up.
            pViewer->out.assign(reinterpret_cast<const char *>(f.tcp.data()) + (n < 0 ? 0 : n),
                                f.tcp.size() - (size_t)(n < 0 ? 0 : n));
            bOk = FlushOut(pViewer);
        }
    }
    if (pViewer->nChannel != 0)
        for (size_t at : f.atTcp)
            f.tcp[at - 3] = 0;
    return bOk;
}

// Writes bytes 2 to 11 of every RTP header in both copies: sequence number, time stamp and SSRC,
// big-endian. It must run once per frame time before any viewer is served. Both transports then
// carry the same numbers, and the 16-bit counter wraps by itself from 65535 to 0.
void StampFrame(Frame &f, uint16_t *puSeq, uint32_t uTs)
{
    for (size_t i = 0; i < f.atRtp.size(); i++) {
        unsigned char aHdr[10] = {(unsigned char)(*puSeq >> 8), (unsigned char)*puSeq, (unsigned char)(uTs >> 24),
                                  (unsigned char)(uTs >> 16), (unsigned char)(uTs >> 8), (unsigned char)uTs,
                                  (unsigned char)(SSRC >> 24), (unsigned char)(SSRC >> 16),
                                  (unsigned char)(SSRC >> 8), (unsigned char)SSRC};
        memcpy(f.rtp.data() + f.atRtp[i] + 2, aHdr, sizeof aHdr);
        memcpy(f.tcp.data() + f.atTcp[i] + 2, aHdr, sizeof aHdr);
        (*puSeq)++;
    }
}

int Usage()
{
    fprintf(stderr, "usage: fanout_floor -p port -i clip.h264 [-fps 25] [-udp first-port] [-chunk 1458]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int nPort = 0, nFps = 25;
    // The fragment of 1458 bytes, two FU bytes and 12 of RTP header make 1472.
    size_t nChunk = 1458; // 1472-byte RTP packets, as pusher's
    const char *pszClip = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-p"))
            nPort = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-i"))
            pszClip = argv[i + 1];
        else if (!strcmp(argv[i], "-fps"))
            nFps = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-udp"))
            g_nUdpNext = atoi(argv[i + 1]) & ~1;
        else if (!strcmp(argv[i], "-chunk"))
            nChunk = (size_t)atoi(argv[i + 1]);
        else
            return Usage();
    }
    if (nPort <= 0 || !pszClip || nFps <= 0 || nFps > 120 || nChunk < 100 || nChunk > 8000)
        return Usage();
    if (g_nUdpNext <= 0)
        g_nUdpNext = 40000;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    std::vector<unsigned char> clip;
    if (!LoadClip(pszClip, nChunk, &clip)) {
        fprintf(stderr, "fanout_floor: %s holds no H.264 pictures with parameter sets\n", pszClip);
        return 2;
    }

    int nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nOne = 1;
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)nPort);
    if (nListen < 0 || bind(nListen, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(nListen, 512) != 0) {
        fprintf(stderr, "fanout_floor: cannot listen on port %d\n", nPort);
        return 1;
    }
    g_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    int nTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    it.it_interval.tv_nsec = 1000000000L / nFps;
    it.it_value = it.it_interval;
    timerfd_settime(nTimer, 0, &it, nullptr);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    // The addresses of these two locals serve as marks in the event data. They tell the listener
    // and the timer from viewers, whose entries hold a Viewer pointer.
    ev.data.ptr = &nListen;
    epoll_ctl(g_nEpoll, EPOLL_CTL_ADD, nListen, &ev);
    ev.data.ptr = &nTimer;
    epoll_ctl(g_nEpoll, EPOLL_CTL_ADD, nTimer, &ev);
    printf("ready\n");
    fflush(stdout);

    size_t nFrame = 0;
    uint64_t nFrames = 0;
    uint16_t uSeq = 1;
    unsigned uNextId = 0x10000;
    // Viewers whose send failed are gathered here and closed after the loop, because CloseViewer
    // changes g_viewers.
    std::vector<Viewer *> dead;
    while (!g_bStop) {
        int n = epoll_wait(g_nEpoll, g_aEv, 64, 1000);
        // A wait cut short by a signal returns -1; the batch then counts as empty.
        g_nEv = n > 0 ? n : 0;
        struct epoll_event *aEv = g_aEv;
        for (int i = 0; i < n; i++) {
            // Cleared by CloseViewer earlier in this batch: the viewer is already deleted.
            if (!aEv[i].data.ptr)
                continue;
            if (aEv[i].data.ptr == &nListen) {
                int nFd;
                while ((nFd = accept4(nListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    setsockopt(nFd, SOL_SOCKET, SO_SNDBUF, &SEND_BUF, sizeof SEND_BUF);
                    Viewer *pViewer = new Viewer;
                    pViewer->nFd = nFd;
                    pViewer->uId = uNextId++;
                    g_viewers.push_back(pViewer);
                    Watch(nFd, pViewer, EPOLLIN, EPOLL_CTL_ADD);
                }
            } else if (aEv[i].data.ptr == &nTimer) {
                uint64_t uTicks = 0;
                if (read(nTimer, &uTicks, sizeof uTicks) != (ssize_t)sizeof uTicks)
                    continue;
                // If the loop fell behind, the timer reports several ticks at once. Each still
                // sends its own frame, so the stream keeps its average rate.
                for (uint64_t t = 0; t < uTicks; t++) {
                    Frame &f = g_frames[nFrame];
                    // Multiplying before dividing keeps rounding errors from adding up. At 25 fps
                    // the step is 3600; at 7 fps frame 7 lands exactly on 90000, where steps of
                    // 12857 would give 89999. nFrames runs on when the clip starts over, so the
                    // time stamps do not jump back.
                    StampFrame(f, &uSeq, (uint32_t)(nFrames * 90000 / (uint64_t)nFps));
                    dead.clear();
                    for (Viewer *pViewer : g_viewers) {
                        if (!pViewer->bPlaying)
                            continue;
                        // Holds for a new viewer and for one that SendFrame reset for owing too
                        // much: both wait for a frame they can decode from.
                        if (!pViewer->bStarted && !f.bKey)
                            continue;
                        pViewer->bStarted = 1;
                        if (!SendFrame(pViewer, f))
                            dead.push_back(pViewer);
                    }
                    for (Viewer *pViewer : dead)
                        CloseViewer(pViewer);
                    nFrame = (nFrame + 1) % g_frames.size();
                    nFrames++;
                }
            } else {
                Viewer *pViewer = static_cast<Viewer *>(aEv[i].data.ptr);
                int bOk = 1;
                // Hang-ups and errors take the read path too, where recv reports the end or the
                // error and the viewer is closed.
                if (aEv[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    bOk = OnInput(pViewer);
                if (bOk && (aEv[i].events & EPOLLOUT))
                    bOk = FlushOut(pViewer);
                if (!bOk)
                    CloseViewer(pViewer);
            }
        }
    }
    while (!g_viewers.empty())
        CloseViewer(g_viewers.back());
    close(nTimer);
    close(nListen);
    close(g_nEpoll);
    return 0;
}
