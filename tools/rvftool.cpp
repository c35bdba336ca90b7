// rvftool: RVF recordings through libmoru's writer, decoder and storage
// functions, for people and tests. File and folder arguments are device paths
// (DEVICE_ROOT applies).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth/base64.h"
#include "recording/rvfdecode.h"
#include "recording/rvfile.h"
#include "recording/rvfrtp.h"
#include "recording/storage.h"
#include "sys/devpath.h"

namespace {

// Goes to stdout with status 0 when help is asked for and to stderr with status 1 on bad usage.
// The commands described here are kept by hand in step with the table in main.
const char kUsage[] =
    "usage: rvftool COMMAND ARGS...\n"
    "  write-h264 IN.h264 OUT.rvf [--fps N]    record an Annex B H.264 stream (default 25 fps)\n"
    "  rtp-rec SDPFILE OUT.rvf [--seconds N]   record the RTP arriving on the SDP's ports (RTCP\n"
    "                                          sender reports on each port + 1 line the tracks up)\n"
    "                                          until N seconds have passed or SIGINT/SIGTERM\n"
    "  dump FILE [--records]                   show a file; exit 1 when it is damaged\n"
    "  export FILE DIR                         video.h264 or jpeg/NNNNNN.jpg, audio.amr, audio.awb,\n"
    "                                          audio.ul or audio.al, data.txt\n"
    "  getname ROOT NAME EVENT                 print the next file name (event 1, 2 or 3)\n"
    "  reserve ROOT NAME MIB                   free MIB under ROOT/NAME (oldest date folders first)\n"
    "  fixtemp DIR                             finish the leftover .tm! files below DIR\n"
    "Exit status: 0 success, 1 failure or bad usage.\n";

// The one thing the signal handler touches: volatile sig_atomic_t is a type a handler may store to
// while the main loop reads it.
volatile sig_atomic_t g_bStop = 0;

void OnStop(int)
{
    g_bStop = 1;
}

// Returns the exit status, so a command can reject its arguments in one return statement. A null
// reason prints the usage text alone.
int Usage(const char *pszWhy)
{
    if (pszWhy)
        fprintf(stderr, "rvftool: %s\n", pszWhy);
    fputs(kUsage, stderr);
    return 1;
}

// The format is given two strings, so it may hold at most two %s. Callers with a single argument
// end theirs in %s, which prints the empty default.
int Fail(const char *pszFmt, const char *pszArg, const char *pszMore = "")
{
    fprintf(stderr, "rvftool: ");
    fprintf(stderr, pszFmt, pszArg, pszMore);
    fputc('\n', stderr);
    return 1;
}

// Appends to v, so the caller passes an empty vector. The limit is tested after each block is
// added: on failure v can hold partial data, up to one block more than nMax.
bool ReadAll(const char *pszPath, std::vector<unsigned char> &v, size_t nMax)
{
    FILE *f = DevFopen(pszPath, "rb");
    if (!f)
        return false;
    unsigned char ab[65536];
    size_t n;
    while ((n = fread(ab, 1, sizeof ab, f)) > 0) {
        v.insert(v.end(), ab, ab + n);
        if (v.size() > nMax) {
            fclose(f);
            return false;
        }
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells a complete
    // read from a broken one.
    bool bOk = !ferror(f);
    fclose(f);
    return bOk;
}

// Accepts a decimal number up to nMax with nothing after it. *pn is written only on success, so a
// caller's default survives a rejected argument.
bool ParseUnsigned(const char *psz, unsigned long nMax, unsigned long *pn)
{
    char *pEnd = nullptr;
    // strtoul reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    unsigned long n = strtoul(psz, &pEnd, 10);
    // The sign needs its own test because strtoul accepts a minus and returns the negated value as
    // a large unsigned number. An empty string would otherwise pass as 0.
    if (!*psz || *pEnd || errno || n > nMax || psz[0] == '-')
        return false;
    *pn = n;
    return true;
}

// Refuses an existing output: the writer never replaces a file, it would take
// another name.
bool OutputFree(const char *pszOut)
{
    if (IsFileExisted(pszOut)) {
        fprintf(stderr, "rvftool: %s exists\n", pszOut);
        return false;
    }
    return true;
}

// --- write-h264 -------------------------------------------------------------

struct Nal {
    const unsigned char *p;
    size_t n;
};

// Finds the units between 00 00 01 start codes. The results point into v, which must stay alive
// and unchanged while they are used. No returned unit is empty, so callers may read p[0]. Example:
// 00 00 00 01 67 42 00 00 01 68 gives the units 67 42 and 68.
std::vector<Nal> SplitAnnexB(const std::vector<unsigned char> &v)
{
    std::vector<Nal> out;
    // SIZE_MAX means no start code has been seen yet; bytes before the first one are dropped.
    size_t n = v.size(), nStart = SIZE_MAX;
    for (size_t i = 0; i + 2 < n;) {
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
            if (nStart != SIZE_MAX) {
                size_t nEnd = i;
                while (nEnd > nStart && v[nEnd - 1] == 0)
                    nEnd--;  // the zero of a 4-byte start code, trailing zeros
                if (nEnd > nStart)
                    out.push_back({&v[nStart], nEnd - nStart});
            }
            i += 3;
            nStart = i;
        } else {
            i++;
        }
    }
    // The last unit has no start code after it, so it runs to the end of the input and keeps any
    // zeros there.
    if (nStart != SIZE_MAX && nStart < n)
        out.push_back({&v[nStart], n - nStart});
    return out;
}

// Groups the NAL units into access units, describes the stream in an SDP built from its first
// parameter sets, and writes each access unit as one sample. The writer is used in the order
// create, SDP, start, samples, close, and each exit after a successful create closes it.
int CmdWriteH264(int argc, char **argv)
{
    if (argc != 2 && argc != 4)
        return Usage("write-h264 IN.h264 OUT.rvf [--fps N]");
    unsigned long nFps = 25;
    if (argc == 4 && (strcmp(argv[2], "--fps") || !ParseUnsigned(argv[3], 1000, &nFps) || nFps == 0))
        return Usage("--fps takes 1 to 1000");
    std::vector<unsigned char> in;
    if (!ReadAll(argv[0], in, 1u << 30))
        return Fail("cannot read %s%s", argv[0]);
    if (!OutputFree(argv[1]))
        return 1;
    std::vector<Nal> nals = SplitAnnexB(in);
    // Access units: a new one begins at a parameter set, SEI or delimiter after
    // a slice, and at a slice whose first_mb_in_slice is 0 after a slice.
    std::vector<std::vector<unsigned char>> aus;
    std::vector<unsigned char> cur;
    bool bHasSlice = false;
    const Nal *pSps = nullptr, *pPps = nullptr;
    for (const Nal &nal : nals) {
        int nType = nal.p[0] & 0x1F;
        bool bSlice = nType == 1 || nType == 5;
        // first_mb_in_slice is the first field after the NAL header byte and is Exp-Golomb coded,
        // where 0 is the single bit 1. The top bit of p[1] therefore marks a picture's first
        // slice. Units of types 7, 8, 5, 1, 1 with that bit set in each slice become three access
        // units: 7 8 5, then 1, then 1.
        bool bNew = bHasSlice && ((nType >= 6 && nType <= 9) || (nType >= 14 && nType <= 18) ||
                                  (bSlice && nal.n > 1 && (nal.p[1] & 0x80)));
        if (bNew) {
            aus.push_back(cur);
            cur.clear();
            bHasSlice = false;
        }
        // The 16-bit length stored before each unit counts its own two bytes, so 65533 is the
        // largest unit that fits in 65535.
        if (nal.n > 65533) {
            fprintf(stderr, "rvftool: a NAL unit of %zu bytes cannot be stored\n", nal.n);
            return 1;
        }
        // Big-endian length including these two bytes: a 5-byte unit is stored as 00 07 and its
        // data. CmdExport walks records by the same rule.
        cur.push_back((unsigned char)((nal.n + 2) >> 8));
        cur.push_back((unsigned char)(nal.n + 2));
        cur.insert(cur.end(), nal.p, nal.p + nal.n);
        bHasSlice = bHasSlice || bSlice;
        // Only the first SPS and PPS go into the SDP; later ones still stay in their samples. The
        // pointers refer to elements of nals, which must not change after this loop.
        if (nType == 7 && !pSps)
            pSps = &nal;
        if (nType == 8 && !pPps)
            pPps = &nal;
    }
    // An access unit is pushed when the next one begins, so the last one has to be added here.
    if (!cur.empty())
        aus.push_back(cur);
    if (aus.empty())
        return Fail("no H.264 in %s%s", argv[0]);
    // The fmtp line is left without its line end so that the parameters below can be appended to
    // it; the control line's text supplies the missing CRLF.
    std::string strSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=rvftool\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1";
    // Bytes 1 to 3 of the SPS are the profile, constraint flags and level, hence the minimum of 4.
    // An SPS starting 67 42 00 1F gives profile-level-id=42001F. Without both sets the SDP goes
    // out without these parameters.
    if (pSps && pPps && pSps->n >= 4) {
        char szProfile[8];
        snprintf(szProfile, sizeof szProfile, "%02X%02X%02X", pSps->p[1], pSps->p[2], pSps->p[3]);
        strSdp += std::string("; profile-level-id=") + szProfile + "; sprop-parameter-sets=" +
                  Base64EncodeString(pSps->p, pSps->n) + "," + Base64EncodeString(pPps->p, pPps->n);
    }
    strSdp += "\r\na=control:trackID=1\r\n";
    RVFWriter *pW = RVFWriterCreate(argv[1], RVF_EVENT_MANUAL, nullptr);
    if (!pW)
        return Fail("cannot create %s%s", argv[1]);
    if (!RVFWriterSetSdp(pW, strSdp.c_str()) || !RVFWriterStart(pW)) {
        RVFWriterClose(pW);
        return Fail("cannot start %s%s", argv[1]);
    }
    unsigned nKeys = 0;
    for (size_t i = 0; i < aus.size(); i++) {
        const std::vector<unsigned char> &au = aus[i];
        // Bytes 0 and 1 are the length, so byte 2 is the header of the first unit. The sample is
        // marked as a key frame when that unit is an SPS.
        bool bKey = (au[2] & 0x1F) == 7;
        nKeys += bKey;
        // Computed from the frame number rather than by adding a rounded step, so rounding does
        // not build up: at 30 fps the times are 0, 33, 66, 100.
        uint32_t uMs = (uint32_t)(i * 1000 / nFps);
        int r = RVFWriterWriteSample(pW, au.data(), (uint32_t)au.size(), uMs,
                                     bKey ? RVF_TYPE_VIDEO_KEY : RVF_TYPE_VIDEO);
        if (r < 0) {
            RVFWriterClose(pW);
            return Fail("writing %s failed%s", argv[1]);
        }
    }
    RVFWriterClose(pW);
    printf("write-h264: %zu frames (%u key) into %s\n", aus.size(), nKeys, argv[1]);
    return 0;
}

// --- rtp-rec ----------------------------------------------------------------

struct Input {
    int fd;
    char cChannel;
    bool bRtcp;     // the sender's reports place the channel's packets in time
};

// "c=IN IP4 a.b.c.d" of a block, else the given default.
std::string Connection(const std::string &strBlock, const std::string &strDefault)
{
    size_t n = strBlock.find("c=IN IP4 ");
    // A match counts only at the start of a line, so the same text inside another field is
    // ignored.
    if (n == std::string::npos || (n > 0 && strBlock[n - 1] != '\n'))
        return strDefault;
    size_t e = strBlock.find_first_of("/\r\n ", n + 9);
    return strBlock.substr(n + 9, e == std::string::npos ? std::string::npos : e - n - 9);
}

// Returns a bound, non-blocking socket that the caller must close, or -1. An address that does not
// parse, or is multicast, is replaced by the wildcard address.
int OpenUdp(const std::string &strAddr, unsigned nPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int nBuf = 4 * 1024 * 1024;
    // A large buffer holds bursts that arrive between two polls. The result is ignored because a
    // smaller buffer still works and the kernel may cap the request.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof nBuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)nPort);
    if (inet_pton(AF_INET, strAddr.c_str(), &a.sin_addr) != 1 || IN_MULTICAST(ntohl(a.sin_addr.s_addr)))
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t NowMs()
{
    return (uint32_t)StorageMonotonicMs();
}

// Reads waiting datagrams in batches and hands them to the writer.
struct Receiver {
    static constexpr unsigned BATCH = 32;
    // A UDP datagram over IPv4 carries less than 65536 bytes, so none is cut short. 32 slots of
    // this size make buf 2 MiB, held on the heap by the vector.
    static constexpr size_t PACKET = 65536;
    RVFWriter *pW;
    const char *pszOut;
    std::vector<unsigned char> buf = std::vector<unsigned char>(BATCH * PACKET);
    struct mmsghdr aMsg[BATCH];
    struct iovec aIov[BATCH];
    unsigned long nPackets = 0;
    int nResult = 0;
    bool bEnded = false;

    Receiver(RVFWriter *p, const char *psz) : pW(p), pszOut(psz) {}

    // The datagrams read (0 when none was waiting).
    int Take(const Input &in)
    {
        // The headers are rebuilt for each call because recvmmsg writes into them. Slot i of the
        // buffer belongs to message i.
        for (unsigned i = 0; i < BATCH; i++) {
            aIov[i] = {&buf[i * PACKET], PACKET};
            memset(&aMsg[i], 0, sizeof aMsg[i]);
            aMsg[i].msg_hdr.msg_iov = &aIov[i];
            aMsg[i].msg_hdr.msg_iovlen = 1;
        }
        int nGot = recvmmsg(in.fd, aMsg, BATCH, MSG_DONTWAIT, nullptr);
        if (nGot <= 0)
            return nGot < 0 ? 0 : nGot;
        // The whole batch shares one arrival time, taken after the read.
        uint32_t uNow = NowMs();
        // Reports are not counted in nPackets and their write result does not end the recording.
        if (in.bRtcp) {
            for (int i = 0; i < nGot; i++)
                RVFWriterWriteRtcp(pW, &buf[(size_t)i * PACKET], aMsg[i].msg_len, in.cChannel, uNow);
            return nGot;
        }
        for (int i = 0; i < nGot && !bEnded; i++) {
            nPackets++;
            int r = RVFWriterWriteRtpArrival(pW, &buf[(size_t)i * PACKET], aMsg[i].msg_len, in.cChannel, uNow);
            // 0 is a normal end and leaves the exit status at 0, while a negative result sets it
            // to 1. Either one sets bEnded, and the rest of the batch is dropped.
            if (r == 0) {
                printf("rtp-rec: the recording reached its limit\n");
                bEnded = true;
            } else if (r < 0) {
                fprintf(stderr, "rvftool: writing %s failed\n", pszOut);
                nResult = 1;
                bEnded = true;
            }
        }
        return nGot;
    }
};

// Opens the sockets before creating the output, so an SDP without usable ports leaves no recording
// behind. Then it polls until a stop, the time limit or the writer's end, drains the sockets and
// closes the writer.
int CmdRtpRec(int argc, char **argv)
{
    if (argc != 2 && argc != 4)
        return Usage("rtp-rec SDPFILE OUT.rvf [--seconds N]");
    unsigned long nSeconds = 0;
    if (argc == 4 && (strcmp(argv[2], "--seconds") || !ParseUnsigned(argv[3], 86400 * 366, &nSeconds)))
        return Usage("--seconds takes a number of seconds");
    std::vector<unsigned char> sdp;
    if (!ReadAll(argv[0], sdp, 65535))
        return Fail("cannot read %s%s", argv[0]);
    std::string strSdp(sdp.begin(), sdp.end());
    if (!OutputFree(argv[1]))
        return 1;

    // One socket pair per kind of medium the writer records.
    std::vector<Input> inputs;
    // The text before the first media line is the session part; its address serves each medium
    // that has no c= line of its own.
    std::string strSession = Connection(strSdp.substr(0, strSdp.find("\nm=")), "0.0.0.0");
    bool abTaken[3] = {false, false, false};
    // Later matches start at the newline, so nAt is moved on to the m. Searching for the next
    // "\nm=" from there yields the end of this block.
    for (size_t nAt = strSdp.find("m="); nAt != std::string::npos; nAt = strSdp.find("\nm=", nAt + 1)) {
        if (strSdp[nAt] == '\n')
            nAt++;
        size_t nNext = strSdp.find("\nm=", nAt);
        std::string strBlock = strSdp.substr(nAt, nNext == std::string::npos ? std::string::npos : nNext - nAt);
        char szMedia[16];
        unsigned nPort = 0;
        // Port 0 means the medium is not in use. 65535 is refused because RTCP needs the port one
        // above. The width 15 leaves room for the terminator in szMedia.
        if (sscanf(strBlock.c_str(), "m=%15s %u", szMedia, &nPort) != 2 || nPort == 0 || nPort > 65534)
            continue;
        // Kind 0 is video, 1 audio and 2 data; it indexes both abTaken and the channel letters
        // "vau" below.
        int nKind = !strcasecmp(szMedia, "video") ? 0 : !strcasecmp(szMedia, "audio") ? 1 : 2;
        if (nKind == 2 && strcasecmp(szMedia, "data") && strcasecmp(szMedia, "application") &&
            strcasecmp(szMedia, "text"))
            continue;
        if (abTaken[nKind]) {
            fprintf(stderr, "rvftool: a second %s medium is not recorded\n", szMedia);
            continue;
        }
        abTaken[nKind] = true;
        std::string strAddr = Connection(strBlock, strSession);
        int fd = OpenUdp(strAddr, nPort);
        int fdRtcp = OpenUdp(strAddr, nPort + 1);
        if (fd < 0) {
            fprintf(stderr, "rvftool: cannot listen on %s:%u: %s\n", strAddr.c_str(), nPort, strerror(errno));
            for (const Input &i : inputs)
                close(i.fd);
            if (fdRtcp >= 0)
                close(fdRtcp);
            return 1;
        }
        inputs.push_back({fd, "vau"[nKind], false});
        // RTCP is optional: if its port cannot be opened, the medium is recorded without sender
        // reports.
        if (fdRtcp >= 0)
            inputs.push_back({fdRtcp, "vau"[nKind], true});
        printf("rtp-rec: %s on %s:%u\n", szMedia, strAddr.c_str(), nPort);
    }
    if (inputs.empty())
        return Fail("no media ports in %s%s", argv[0]);

    RVFWriter *pW = RVFWriterCreate(argv[1], RVF_EVENT_MANUAL, nullptr);
    if (!pW || !RVFWriterSetSdp(pW, strSdp.c_str()) || !RVFWriterStart(pW)) {
        RVFWriterClose(pW);
        for (const Input &i : inputs)
            close(i.fd);
        return Fail("cannot start %s%s", argv[1]);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    printf("rtp-rec: recording into %s\n", argv[1]);
    fflush(stdout);

    Receiver rx(pW, argv[1]);
    std::vector<struct pollfd> pfds;
    // pfds[k] and inputs[k] must describe the same socket, since the poll loop pairs them by
    // index.
    for (const Input &i : inputs)
        pfds.push_back({i.fd, POLLIN, 0});
    uint32_t uStart = NowMs();
    while (!g_bStop && !rx.bEnded) {
        // No limit applies when nSeconds is 0. The unsigned difference stays right when the
        // millisecond counter wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
        if (nSeconds && (uint32_t)(NowMs() - uStart) >= nSeconds * 1000)
            break;
        // The 200 ms timeout bounds how late a stop or the time limit is noticed when nothing
        // arrives. A signal makes poll return -1, and the loop condition then sees g_bStop.
        if (poll(pfds.data(), pfds.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < pfds.size() && !rx.bEnded; k++)
            if (pfds[k].revents & POLLIN)
                rx.Take(inputs[k]);
    }
    // What arrived before the stop belongs to the recording.
    for (const Input &i : inputs)
        while (!rx.bEnded && rx.Take(i) > 0) {
        }
    int nResult = rx.nResult;
    unsigned long nPackets = rx.nPackets;
    for (const Input &i : inputs)
        close(i.fd);
    RVFWriterClose(pW);
    printf("rtp-rec: %lu packets, finished %s\n", nPackets, argv[1]);
    return nResult;
}

// --- dump and export --------------------------------------------------------

std::string Text(const char *p, size_t n)
{
    return std::string(p, strnlen(p, n));
}

int CmdDump(int argc, char **argv)
{
    if (argc != 1 && !(argc == 2 && !strcmp(argv[1], "--records")))
        return Usage("dump FILE [--records]");
    char szErr[200];
    RVFDecoder *pD = RVFDecoderOpen(argv[0], szErr, sizeof szErr);
    if (!pD)
        return Fail("%s: %s", argv[0], szErr);
    // The header is a reference obtained from the decoder, so everything taken from it is printed
    // before the decoder is closed.
    const RVFileHeader &h = *RVFDecoderGetHeader(pD);
    printf("file: %s (%llu bytes)\n", argv[0], (unsigned long long)RVFDecoderGetFileSize(pD));
    printf("header size: %u\nversion: %u\nindex size: %u\nSDP size: %u\napplication data size: %u\n", h.nHeaderSize,
           h.nVersion, h.nIdxSize, h.nSdpSize, h.nAppDataSize);
    printf("start time: %s\nevent type: %u\nduration: %u ms\n", Text(h.szStartTime, 16).c_str(), h.nEventType,
           h.uDuration);
    printf("video records: %u\ntext records: %u\nuser-data records: %u\n", h.uVideoCount, h.uTextCount,
           h.uUserCount);
    printf("device id: %s\nkey frames: %u\nindex interval: %u\nfile sequence: %u\n", Text(h.szDeviceId, 32).c_str(),
           h.uKeyFrames, h.nIdxInterval, h.nFileSeq);
    const RVFIndexEntry *pIdx = nullptr;
    int nIdx = RVFDecoderGetIndex(pD, &pIdx);
    printf("index entries: %d\n", nIdx);
    for (int i = 0; i < nIdx; i++)
        printf("  index %d: offset %u time %u\n", i, pIdx[i].uOffset, pIdx[i].uTime);
    printf("data begin: %llu\nSDP:\n%s", (unsigned long long)RVFDecoderGetDataBegin(pD), RVFDecoderGetSdp(pD));
    if (argc == 2) {
        RVFRecord rec;
        // Only the record heads are printed, so 0 is passed here where CmdExport, which uses
        // pData, passes 1.
        while (RVFDecoderNext(pD, &rec, 0) == 1)
            printf("record %llu %c%s time %u length %u\n", (unsigned long long)rec.nOffset, rec.head.cChannel,
                   (rec.head.bFlags & RVF_FLAG_KEY) ? " key" : "", rec.head.uTime, rec.head.nLength);
    }
    RVFScan scan;
    RVFDecoderScan(pD, &scan);
    printf("records: %u (video %u, key %u, audio %u, user %u, text %u)\n", scan.nRecords, scan.nVideo,
           scan.nKeyFrames, scan.nAudio, scan.nUser, scan.nText);
    char szWhy[200];
    // The verdict comes from checking the scan's totals against the file. szWhy is a local buffer,
    // so it can still be printed after the decoder is closed.
    int bOk = RVFDecoderCheck(pD, &scan, szWhy, sizeof szWhy);
    RVFDecoderClose(pD);
    if (!bOk) {
        printf("damaged: %s\n", szWhy);
        return 1;
    }
    printf("ok\n");
    return 0;
}

// An output file created on first use, so a kind of data that never occurs leaves no file. It owns
// f and closes it on destruction; a copy would close the same handle twice.
struct Out {
    FILE *f = nullptr;
    ~Out()
    {
        if (f)
            fclose(f);
    }
    bool Open(const std::string &strPath, const void *pHead = nullptr, size_t nHead = 0)
    {
        // Later calls do nothing, so the caller can open before each record and the file header is
        // still written just once.
        if (f)
            return true;
        f = DevFopen(strPath.c_str(), "wb");
        return f && (nHead == 0 || fwrite(pHead, 1, nHead, f) == nHead);
    }
    bool Write(const void *p, size_t n) { return fwrite(p, 1, n, f) == n; }
};

// Sends each record to a file chosen by its channel and codec. The first failure clears bOk, which
// ends the loop; files written so far stay.
int CmdExport(int argc, char **argv)
{
    if (argc != 2)
        return Usage("export FILE DIR");
    char szErr[200];
    RVFDecoder *pD = RVFDecoderOpen(argv[0], szErr, sizeof szErr);
    if (!pD)
        return Fail("%s: %s", argv[0], szErr);
    RvfSdpInfo info;
    RvfExamineSdp(RVFDecoderGetSdp(pD), &info);
    std::string strDir = argv[1];
    if (!CheckDir(strDir.c_str())) {
        RVFDecoderClose(pD);
        return Fail("cannot make %s%s", argv[1]);
    }
    Out video, audio, data;
    unsigned nVideo = 0, nAudio = 0, nData = 0;
    bool bOk = true;
    RVFRecord rec;
    int r;
    while (bOk && (r = RVFDecoderNext(pD, &rec, 1)) == 1) {
        const unsigned char *p = rec.pData;
        size_t n = rec.nDataLen;
        if (rec.head.cChannel == 'v') {
            // JPEG is recognised from the SDP's codec or from the FF D8 that begins every JPEG
            // image.
            bool bJpeg = !strcmp(info.szVideoCodec, "JPEG") || (n >= 2 && p[0] == 0xFF && p[1] == 0xD8);
            if (bJpeg) {
                if (nVideo == 0)
                    bOk = CheckDir((strDir + "/jpeg").c_str());
                char szName[32];
                snprintf(szName, sizeof szName, "/jpeg/%06u.jpg", nVideo + 1);
                Out one;
                bOk = bOk && one.Open(strDir + szName) && one.Write(p, n);
            } else {
                static const unsigned char abStart[4] = {0, 0, 0, 1};
                bOk = video.Open(strDir + "/video.h264");
                for (size_t i = 0; bOk && i < n;) {
                    // The length counts its own two bytes, so a valid unit has at least 3.
                    // Rejecting less also stops a zero length from looping forever. With 00 07, a
                    // start code and 5 data bytes are written and i moves on by 7.
                    size_t nUnit = i + 2 <= n ? (size_t)(p[i] << 8 | p[i + 1]) : 0;
                    if (nUnit < 3 || i + nUnit > n) {
                        fprintf(stderr, "rvftool: record at %llu: bad NAL unit length\n",
                                (unsigned long long)rec.nOffset);
                        bOk = false;
                        break;
                    }
                    bOk = video.Write(abStart, 4) && video.Write(p + i + 2, nUnit - 2);
                    i += nUnit;
                }
            }
            nVideo++;
        } else if (rec.head.cChannel == 'a') {
            // AMR files need their magic line before the first frame; the G.711 files are raw
            // samples. A codec other than the three named here goes to audio.ul.
            const char *pszAudio = info.szAudioCodec;
            if (!strcmp(pszAudio, "AMR-NB"))
                bOk = audio.Open(strDir + "/audio.amr", "#!AMR\n", 6);
            else if (!strcmp(pszAudio, "AMR-WB"))
                bOk = audio.Open(strDir + "/audio.awb", "#!AMR-WB\n", 9);
            else if (!strcmp(pszAudio, "PCMA"))
                bOk = audio.Open(strDir + "/audio.al");
            else
                bOk = audio.Open(strDir + "/audio.ul");
            bOk = bOk && audio.Write(p, n);
            nAudio++;
        } else {
            // Text ends at its first zero byte or at the record's end, and a newline separates it
            // from the next record.
            bOk = data.Open(strDir + "/data.txt") && data.Write(p, strnlen((const char *)p, n)) && data.Write("\n", 1);
            nData++;
        }
    }
    // With bOk still true the loop ended on the decoder's result, so r is its last value: negative
    // for an error, otherwise the end. The message must be fetched before the decoder is closed.
    if (bOk && r < 0) {
        fprintf(stderr, "rvftool: %s: %s\n", argv[0], RVFDecoderGetError(pD));
        bOk = false;
    }
    RVFDecoderClose(pD);
    printf("export: %u video, %u audio, %u data records into %s\n", nVideo, nAudio, nData, argv[1]);
    return bOk ? 0 : 1;
}

// --- storage ----------------------------------------------------------------

int CmdGetName(int argc, char **argv)
{
    unsigned long nEvent = 0;
    if (argc != 3 || !ParseUnsigned(argv[2], 3, &nEvent))
        return Usage("getname ROOT NAME EVENT");
    char szName[STORAGE_PATH_MAX];
    if (!GetFileName(szName, argv[0], argv[1], (int)nEvent))
        return Fail("no file name under %s for %s", argv[0], argv[1]);
    printf("%s\n", szName);
    return 0;
}

int CmdReserve(int argc, char **argv)
{
    unsigned long nMiB = 0;
    // The upper limit of 4194304 MiB is 4 TiB and fits the unsigned parameter after the cast.
    if (argc != 3 || !ParseUnsigned(argv[2], 1u << 22, &nMiB) || nMiB == 0)
        return Usage("reserve ROOT NAME MIB");
    if (!CheckPathReserveSpace(argv[0], argv[1], 1, (unsigned)nMiB, 1))
        return Fail("%s MiB cannot be freed under %s", argv[2], argv[0]);
    printf("reserve: %lu MiB free\n", nMiB);
    return 0;
}

int CmdFixTemp(int argc, char **argv)
{
    if (argc != 1)
        return Usage("fixtemp DIR");
    return HandleTempFilesRecursively(argv[0]) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage(nullptr);
    const char *pszCmd = argv[1];
    if (!strcmp(pszCmd, "-h") || !strcmp(pszCmd, "--help")) {
        fputs(kUsage, stdout);
        return 0;
    }
    // Maps a command name to its function. A new command needs a row here and its text in kUsage.
    static const struct {
        const char *pszName;
        int (*pfn)(int, char **);
    } s_aCmds[] = {{"write-h264", CmdWriteH264}, {"rtp-rec", CmdRtpRec}, {"dump", CmdDump},
                   {"export", CmdExport},        {"getname", CmdGetName}, {"reserve", CmdReserve},
                   {"fixtemp", CmdFixTemp}};
    for (const auto &c : s_aCmds)
        if (!strcmp(pszCmd, c.pszName))
            return c.pfn(argc - 2, argv + 2);
    return Usage("unknown command");
}
