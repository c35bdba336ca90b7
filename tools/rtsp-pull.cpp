// rtsp-pull: pulls a stream with libmoru's RTSP client: DESCRIBE, SETUP of
// every track the description names, PLAY, then counts the RTP packets of each
// track for a number of seconds. "rtsp://" URLs go over RTSP, "http://" URLs
// through RTSP over HTTP; -p names an HTTP CONNECT proxy ("a.b.c.d[:port]").
//
//   rtsp-pull [-p proxy] URL seconds
//
// The report goes to standard output, one line each ("rtsp-pull: ..."): the
// tracks, "playing", "finished after S s" when the server's range ends (S
// counted from the start of the pull, before anything was asked, so that a
// late answer never shortens it), the
// packets per track, "error N: text" for every error. The library's log goes
// to standard error. Exit status 0 when packets came, 1 otherwise, 2 for a bad
// command line.
#include "rtsp/librtsp.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

FILE *g_pReport;
std::mutex g_mtxReport;
std::atomic<int> g_nState{0};
std::atomic<int> g_bError{0};
std::atomic<int> g_bFinished{0};
std::atomic<long> g_anPackets[4];
volatile sig_atomic_t g_bStop = 0;
double g_dStartAt;

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Report(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *pszFormat, ...)
{
    std::lock_guard<std::mutex> lock(g_mtxReport);
    va_list ap;
    va_start(ap, pszFormat);
    fprintf(g_pReport, "rtsp-pull: ");
    vfprintf(g_pReport, pszFormat, ap);
    fprintf(g_pReport, "\n");
    fflush(g_pReport);
    va_end(ap);
}

int OnEvent(uintptr_t, const RtspEvent *pEvent, RtspClient *)
{
    if (pEvent->nKind == RTSP_EVENT_MEDIA) {
        if (pEvent->nTrack >= 0 && pEvent->nTrack < 4)
            g_anPackets[pEvent->nTrack]++;
    } else if (pEvent->nKind == RTSP_EVENT_STATE) {
        if (pEvent->nCode == RTSP_STATE_PLAYING) {
            Report("playing");
        } else if (pEvent->nCode == RTSP_STATE_FINISHED) {
            Report("finished after %.2f s (%s)", Now() - g_dStartAt, pEvent->pData ? pEvent->pData : "");
            g_bFinished = 1;
        }
        g_nState = pEvent->nCode;
    } else {
        Report("error %d: %s", pEvent->nCode, pEvent->pData ? pEvent->pData : "");
        g_bError = 1;
    }
    return 0;
}

void OnSignal(int) { g_bStop = 1; }

// Waits until cond() holds, an error came, a signal or the time is up.
template <class F> int WaitUntil(F cond, double dSeconds)
{
    double dEnd = Now() + dSeconds;
    while (!cond()) {
        if (g_bError || g_bStop || Now() >= dEnd)
            return 0;
        usleep(10000);
    }
    return 1;
}

void PrintTracks(RtspClient *pC)
{
    int nTracks = (int)RtspQuery(pC, "tracks", 0);
    for (int i = 0; i < nTracks; i++) {
        const RtspTrackFormat *pFmt = (const RtspTrackFormat *)RtspQuery(pC, "format", -1 - i);
        if (!pFmt)
            continue;
        long nClock = (long)RtspQuery(pC, "timescale", -1 - i);
        if (pFmt->cMedia == 'a')
            Report("track %d: audio %s/%ld channels=%d", i, pFmt->szCodec, nClock, pFmt->nWidth);
        else if (pFmt->cMedia == 'v')
            Report("track %d: video %s/%ld %dx%d", i, pFmt->szCodec, nClock, pFmt->nWidth, pFmt->nHeight);
        else
            Report("track %d: text %s/%ld", i, pFmt->szCodec, nClock);
    }
    long nDuration = (long)RtspQuery(pC, "duration", 0);
    if (nDuration > 0)
        Report("duration %ld ms", nDuration);
}

}  // namespace

int main(int argc, char **argv)
{
    g_dStartAt = Now();
    const char *pszProxy = nullptr;
    int c;
    while ((c = getopt(argc, argv, "p:")) != -1) {
        if (c == 'p') {
            pszProxy = optarg;
        } else {
            fprintf(stderr, "usage: rtsp-pull [-p proxy] URL seconds\n");
            return 2;
        }
    }
    if (argc - optind != 2 || atof(argv[optind + 1]) <= 0) {
        fprintf(stderr, "usage: rtsp-pull [-p proxy] URL seconds\n");
        return 2;
    }
    const char *pszUrl = argv[optind];
    double dSeconds = atof(argv[optind + 1]);
    // The report keeps standard output; the library logs there too, so its
    // lines go to standard error instead.
    int nReport = dup(1);
    g_pReport = nReport >= 0 ? fdopen(nReport, "w") : nullptr;
    if (!g_pReport || dup2(2, 1) < 0) {
        fprintf(stderr, "rtsp-pull: cannot set up the output\n");
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    RtspClient *pC = RtspCreate(OnEvent, 0, pszProxy, 1);
    if (!pC) {
        Report("error: no client (bad proxy text?)");
        return 1;
    }
    int bPacketsCame = 0;
    if (RtspDescribe(pC, pszUrl) &&
        WaitUntil([&] { return RtspQuery(pC, "tracks", 0) > 0 && RtspGetSdp(pC); }, 15)) {
        PrintTracks(pC);
        RtspPlay(pC);
        if (WaitUntil([] { return g_nState.load() == RTSP_STATE_PLAYING; }, 15)) {
            double dEnd = Now() + dSeconds;
            while (!g_bStop && !g_bError && Now() < dEnd)
                usleep(10000);
        }
        int nTracks = (int)RtspQuery(pC, "tracks", 0);
        for (int i = 0; i < nTracks && i < 4; i++) {
            Report("track %d: %ld packets", i, g_anPackets[i].load());
            bPacketsCame |= g_anPackets[i].load() > 0;
        }
    }
    RtspRelease(pC);
    if (!g_bFinished)
        Report("not finished");
    return bPacketsCame ? 0 : 1;
}
