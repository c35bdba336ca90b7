// moru-rtsp-push: pushes JPEG files as an RTP/JPEG stream to an RTSP server with
// libmoru's RTSP client (ANNOUNCE, SETUP, PLAY, then interleaved media), the way
// pusher does, and prints what got through.
//
//   moru-rtsp-push [-u user] [-p password] [-x proxy[:port]] [-n frames] [-r fps]
//                  URL frame.jpg...
//
// -r 0 pushes as fast as the client takes frames (it then waits out each backlog,
// as pusher does). Exit status 0 when every frame was queued and the connection
// never broke.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"

namespace {

std::atomic<int> g_bPlaying{0};

int OnEvent(uintptr_t, const RtspEvent *pEv, RtspClient *)
{
    if (pEv->nKind == RTSP_EVENT_STATE && pEv->nCode == RTSP_STATE_PLAYING)
        g_bPlaying = 1;
    if (pEv->nKind == RTSP_EVENT_ERROR)
        fprintf(stderr, "moru-rtsp-push: error %d: %s\n", pEv->nCode, pEv->pData);
    return 0;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool ReadFile(const char *pszPath, std::string *pOut)
{
    FILE *fp = fopen(pszPath, "rb");
    if (!fp)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        pOut->append(buf, n);
    fclose(fp);
    return !pOut->empty();
}

void Usage()
{
    fprintf(stderr, "usage: moru-rtsp-push [-u user] [-p password] [-x proxy[:port]] [-n frames] [-r fps] "
                    "URL frame.jpg...\n");
}

}  // namespace

int main(int argc, char **argv)
{
    const char *pszUser = "", *pszPassword = "", *pszProxy = nullptr;
    int nFrames = 100;
    double dFps = 25;
    int c;
    while ((c = getopt(argc, argv, "u:p:x:n:r:h")) != -1) {
        switch (c) {
        case 'u':
            pszUser = optarg;
            break;
        case 'p':
            pszPassword = optarg;
            break;
        case 'x':
            pszProxy = optarg;
            break;
        case 'n':
            nFrames = atoi(optarg);
            break;
        case 'r':
            dFps = atof(optarg);
            break;
        default:
            Usage();
            return 2;
        }
    }
    if (argc - optind < 2 || nFrames <= 0 || dFps < 0) {
        Usage();
        return 2;
    }
    std::vector<std::string> frames;
    for (int i = optind + 1; i < argc; i++) {
        std::string s;
        if (!ReadFile(argv[i], &s)) {
            fprintf(stderr, "moru-rtsp-push: cannot read %s\n", argv[i]);
            return 1;
        }
        frames.push_back(s);
    }
    RtspClient *pC = RtspCreate(OnEvent, 0, pszProxy, 1);
    if (!pC) {
        fprintf(stderr, "moru-rtsp-push: cannot create the client\n");
        return 1;
    }
    RtspSetUserAndPassword(pC, pszUser, pszPassword);
    int nExit = 1;
    std::vector<unsigned char> work(RTP_JPEG_WORKBUF);
    long long nBytes = 0;
    int nQueued = 0, nRefused = 0;
    double t0 = 0, t1 = 0;
    if (!RtspConnect2Server(pC, argv[optind]) ||
        !RtspAddTrack(pC, "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n", 26, 90000) ||
        !RtspAnnounce(pC, "moru-rtsp-push", nullptr) || !RtspPlay(pC))
        goto done;
    for (int i = 0; i < 1000 && !g_bPlaying && !RtspIsInBroken(pC); i++)
        usleep(10000);
    if (!g_bPlaying) {
        fprintf(stderr, "moru-rtsp-push: the server did not start playing\n");
        goto done;
    }
    t0 = Now();
    for (int i = 0; i < nFrames && !RtspIsInBroken(pC); i++) {
        if (dFps > 0) {
            double dDue = t0 + i / dFps;
            double dNow = Now();
            if (dDue > dNow)
                usleep((useconds_t)((dDue - dNow) * 1e6));
        }
        // Media time follows the push rate (25 frames a second with -r 0).
        uint32_t nTs = (uint32_t)((double)i * 90000.0 / (dFps > 0 ? dFps : 25.0));
        const std::string &f = frames[(size_t)i % frames.size()];
        while (RtspIsBuffDelay(pC) && !RtspIsInBroken(pC))
            usleep(2000);
        int n = RtspSendJpegFrame(pC, (const unsigned char *)f.data(), (int)f.size(), nTs, 0, work.data());
        if (n > 0) {
            nQueued++;
            nBytes += n;
        } else {
            nRefused++;
        }
    }
    // Let the worker write what is queued.
    for (int i = 0; i < 500 && RtspIsBuffDelay(pC); i++)
        usleep(10000);
    t1 = Now();
    printf("frames %d refused %d bytes %lld seconds %.3f mbit/s %.1f%s\n", nQueued, nRefused, nBytes, t1 - t0,
           t1 > t0 ? (double)nBytes * 8 / (t1 - t0) / 1e6 : 0.0, RtspIsInBroken(pC) ? " broken" : "");
    nExit = (nRefused == 0 && !RtspIsInBroken(pC)) ? 0 : 1;
done:
    RtspRelease(pC);
    return nExit;
}
