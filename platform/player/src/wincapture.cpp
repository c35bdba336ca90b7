// Windows sound input (see wincapture.h).
#include "wincapture.h"

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "decoder.h"

namespace {

// Records from the default input into a two-second ring. The driver fills eight buffers in turn
// and signals an event; WorkerMain copies each finished buffer into the ring through Keep and
// queues it again, while the caller polls WinCaptureAvailable and WinCaptureTake. The lock covers
// the ring alone; the headers and buffers belong to the worker while it runs. WinCaptureClose must
// therefore join the worker before Free takes the device down.
const int BLOCK_SAMPLES = AUDIO_RATE / 25; // 40 ms per waveIn buffer
const int BLOCKS = 8;
const size_t RING_SAMPLES = 2 * AUDIO_RATE;

} // namespace

struct WinCapture {
    HWAVEIN hWave = nullptr;
    HANDLE hEvent = nullptr; // a buffer filled, or the stop asked
    std::thread worker;
    std::atomic<bool> bStop{false};
    WAVEHDR aHdr[BLOCKS];
    int16_t aBuf[BLOCKS][BLOCK_SAMPLES];
    // --- under lock
    std::mutex lock;
    int16_t aRing[RING_SAMPLES];
    size_t nRead = 0, nCount = 0;
};

namespace {

std::string MmText(const char *pszCall, MMRESULT r)
{
    char sz[MAXERRORLENGTH] = "";
    waveInGetErrorTextA(r, sz, sizeof(sz));
    return std::string(pszCall) + " failed (" + std::to_string((unsigned)r) + (sz[0] ? ": " : "") + sz + ")";
}

// Appends sample by sample. On a full ring with nRead 5, the oldest sample goes, nRead becomes 6
// and the new one lands in slot (6 + 15,999) % 16,000 = 5.
void Keep(WinCapture *c, const int16_t *p, size_t n)
{
    std::lock_guard<std::mutex> g(c->lock);
    for (size_t i = 0; i < n; i++) {
        if (c->nCount == RING_SAMPLES) { // full: the oldest goes
            c->nRead = (c->nRead + 1) % RING_SAMPLES;
            c->nCount--;
        }
        c->aRing[(c->nRead + c->nCount) % RING_SAMPLES] = p[i];
        c->nCount++;
    }
}

void WorkerMain(WinCapture *c)
{
    while (!c->bStop.load()) {
        // The timeout makes the loop look at bStop and the buffers even without a signal.
        WaitForSingleObject(c->hEvent, 200);
        for (int i = 0; i < BLOCKS && !c->bStop.load(); i++) {
            WAVEHDR &h = c->aHdr[i];
            if (!(h.dwFlags & WHDR_DONE))
                continue;
            // The length comes from dwBytesRecorded, because a buffer can come back partly filled.
            Keep(c, c->aBuf[i], h.dwBytesRecorded / sizeof(int16_t));
            // Cleared before the buffer goes back, so that the next pass does not copy the same
            // samples again.
            h.dwFlags &= ~WHDR_DONE;
            h.dwBytesRecorded = 0;
            waveInAddBuffer(c->hWave, &h, sizeof(h));
        }
    }
}

// Also the way out of a half-finished open: the handle, the event and each header are tested
// before they are released. The worker must not be running, since the headers and the object
// itself go away here.
void Free(WinCapture *c)
{
    if (c->hWave) {
        waveInStop(c->hWave);
        waveInReset(c->hWave); // every buffer comes back marked done
        // After an open that failed midway, later headers were not prepared and have no flag set.
        for (int i = 0; i < BLOCKS; i++)
            if (c->aHdr[i].dwFlags & WHDR_PREPARED)
                waveInUnprepareHeader(c->hWave, &c->aHdr[i], sizeof(WAVEHDR));
        waveInClose(c->hWave);
    }
    if (c->hEvent)
        CloseHandle(c->hEvent);
    delete c;
}

} // namespace

int WinCaptureThere(std::string *pstrError)
{
    if (waveInGetNumDevs() > 0)
        return 1;
    *pstrError = "no recording device";
    return 0;
}

WinCapture *WinCaptureOpen(std::string *pstrError)
{
    WinCapture *c = new WinCapture;
    // Free reads the flags of these headers, even when preparing them was never reached.
    memset(c->aHdr, 0, sizeof(c->aHdr));
    c->hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!c->hEvent) {
        *pstrError = "no event for the sound input";
        Free(c);
        return nullptr;
    }
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 1;
    wf.nSamplesPerSec = AUDIO_RATE;
    wf.wBitsPerSample = 16;
    wf.nBlockAlign = 2;
    wf.nAvgBytesPerSec = AUDIO_RATE * 2;
    MMRESULT r = waveInOpen(&c->hWave, WAVE_MAPPER, &wf, (DWORD_PTR)c->hEvent, 0, CALLBACK_EVENT);
    if (r != MMSYSERR_NOERROR) {
        c->hWave = nullptr;
        *pstrError = MmText("waveInOpen", r);
        Free(c);
        return nullptr;
    }
    for (int i = 0; i < BLOCKS; i++) {
        WAVEHDR &h = c->aHdr[i];
        h.lpData = (LPSTR)c->aBuf[i];
        h.dwBufferLength = sizeof(c->aBuf[i]);
        r = waveInPrepareHeader(c->hWave, &h, sizeof(h));
        // A header has to be prepared before it can be queued; either failure takes the same way
        // out.
        if (r == MMSYSERR_NOERROR)
            r = waveInAddBuffer(c->hWave, &h, sizeof(h));
        if (r != MMSYSERR_NOERROR) {
            *pstrError = MmText("waveInAddBuffer", r);
            Free(c);
            return nullptr;
        }
    }
    r = waveInStart(c->hWave);
    if (r != MMSYSERR_NOERROR) {
        *pstrError = MmText("waveInStart", r);
        Free(c);
        return nullptr;
    }
    // Started last, so the failure paths above have no thread to stop.
    c->worker = std::thread(WorkerMain, c);
    return c;
}

size_t WinCaptureAvailable(WinCapture *c)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->nCount;
}

int WinCaptureTake(WinCapture *c, int16_t *pOut, size_t n)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> g(c->lock);
    // All or nothing: with 150 samples waiting, a request for 160 takes none and leaves the ring
    // as it was.
    if (c->nCount < n)
        return 0;
    for (size_t i = 0; i < n; i++) {
        pOut[i] = c->aRing[c->nRead];
        c->nRead = (c->nRead + 1) % RING_SAMPLES;
    }
    c->nCount -= n;
    return 1;
}

void WinCaptureClose(WinCapture *c)
{
    if (!c)
        return;
    // The flag is set before the event, so the worker finds it when it wakes and queues no further
    // buffers.
    c->bStop = true;
    SetEvent(c->hEvent);
    if (c->worker.joinable())
        c->worker.join();
    Free(c);
}

#else

int WinCaptureThere(std::string *pstrError)
{
    *pstrError = "this build has no sound input";
    return 0;
}
WinCapture *WinCaptureOpen(std::string *pstrError)
{
    *pstrError = "this build has no sound input";
    return nullptr;
}
size_t WinCaptureAvailable(WinCapture *) { return 0; }
int WinCaptureTake(WinCapture *, int16_t *, size_t) { return 0; }
void WinCaptureClose(WinCapture *) {}

#endif
