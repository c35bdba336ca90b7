// Windows sound output (see winaudio.h).
#include "winaudio.h"

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "decoder.h"

namespace {

// Plays queued PCM through a ring that one worker thread empties into the sound device.
// WinAudioPlay copies samples in under the lock, sets the event and returns; WorkerMain wakes on
// that event, opens the device when there is something to play and moves 40 ms blocks into free
// buffers. Closing is a request too: CloseAndWait raises uCloseAsked and waits until uCloseDone
// catches up, so the waveOut handle stays with the worker. A failed open is remembered until the
// output is enabled again or a close is carried out.
const int BLOCK_SAMPLES = AUDIO_RATE / 25;      // 40 ms per waveOut buffer
const int BLOCKS = 10;                          // at most 400 ms at the device
// 1,920 samples, 240 ms at 8 kHz: more than one 200 ms burst (1,600 samples), so a single burst
// does not start an idle device.
const int PREROLL_SAMPLES = 6 * BLOCK_SAMPLES;  // the device sends 200 ms at a time
const size_t RING_SAMPLES = AUDIO_RATE;         // 1 s waiting for a buffer
const int CLOSE_WAIT_MS = 3000;

} // namespace

struct WinAudio {
    std::mutex lock;
    std::condition_variable cv; // a close done
    HANDLE hEvent = nullptr;    // samples queued, a buffer played, a close asked
    std::thread worker;
    // --- under lock
    bool bEnabled = false;
    int16_t aRing[RING_SAMPLES];
    size_t nRead = 0, nCount = 0;
    uint32_t uCloseAsked = 0, uCloseDone = 0;
    // bFailed stops further open attempts; bErrorNew marks a text not fetched yet.
    // WinAudioTakeError clears only the second, so reporting a failure does not cause a retry.
    bool bFailed = false, bErrorNew = false;
    std::string strError;
    // --- the worker's alone
    HWAVEOUT hWave = nullptr;
    WAVEHDR aHdr[BLOCKS];
    // aBuf[i] belongs to aHdr[i]. The driver reads it while WHDR_INQUEUE is set, so it may be
    // refilled only once that flag is gone.
    int16_t aBuf[BLOCKS][BLOCK_SAMPLES];
};

namespace {

std::string MmText(const char *pszCall, MMRESULT r)
{
    char sz[MAXERRORLENGTH] = "";
    waveOutGetErrorTextA(r, sz, sizeof(sz));
    // With code 2 and a known text this gives "waveOutOpen failed (2: text): the sound is
    // dropped"; without a text the colon inside the brackets is left out.
    return std::string(pszCall) + " failed (" + std::to_string((unsigned)r) + (sz[0] ? ": " : "") + sz +
           "): the sound is dropped";
}

MMRESULT OpenDevice(WinAudio *a, std::string *pstrError)
{
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 1;
    wf.nSamplesPerSec = AUDIO_RATE;
    wf.wBitsPerSample = 16;
    wf.nBlockAlign = 2;
    wf.nAvgBytesPerSec = AUDIO_RATE * 2;
    // The driver signals the same event that WinAudioPlay and CloseAndWait set, so the worker
    // needs one wait for all of them.
    MMRESULT r = waveOutOpen(&a->hWave, WAVE_MAPPER, &wf, (DWORD_PTR)a->hEvent, 0, CALLBACK_EVENT);
    if (r != MMSYSERR_NOERROR) {
        a->hWave = nullptr;
        *pstrError = MmText("waveOutOpen", r);
        return r;
    }
    for (int i = 0; i < BLOCKS; i++) {
        WAVEHDR &h = a->aHdr[i];
        memset(&h, 0, sizeof(h));
        h.lpData = (LPSTR)a->aBuf[i];
        h.dwBufferLength = sizeof(a->aBuf[i]);
        r = waveOutPrepareHeader(a->hWave, &h, sizeof(h));
        if (r != MMSYSERR_NOERROR) {
            *pstrError = MmText("waveOutPrepareHeader", r);
            // Header i failed, so just the ones before it are prepared and have to be undone
            // before the close.
            for (int j = 0; j < i; j++)
                waveOutUnprepareHeader(a->hWave, &a->aHdr[j], sizeof(WAVEHDR));
            waveOutClose(a->hWave);
            a->hWave = nullptr;
            return r;
        }
    }
    return MMSYSERR_NOERROR;
}

void CloseDevice(WinAudio *a)
{
    if (!a->hWave)
        return;
    // The reset must come first: a buffer still queued can be neither unprepared nor left behind
    // by waveOutClose.
    waveOutReset(a->hWave); // every buffer comes back marked done
    for (int i = 0; i < BLOCKS; i++)
        waveOutUnprepareHeader(a->hWave, &a->aHdr[i], sizeof(WAVEHDR));
    waveOutClose(a->hWave);
    a->hWave = nullptr;
}

// Takes n samples off the ring into pOut (under lock).
void TakeSamples(WinAudio *a, int16_t *pOut, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        pOut[i] = a->aRing[a->nRead];
        a->nRead = (a->nRead + 1) % RING_SAMPLES;
    }
    a->nCount -= n;
}

void WorkerMain(WinAudio *a)
{
    for (;;) {
        // The event resets itself and several signals can merge into one wake, so each pass looks
        // at the state and not at a cause.
        WaitForSingleObject(a->hEvent, INFINITE);
        std::unique_lock<std::mutex> g(a->lock);
        if (a->uCloseAsked != a->uCloseDone) {
            // The number is read before the lock is dropped. A request made during CloseDevice is
            // then not counted as done, and the event is set again for it below.
            uint32_t u = a->uCloseAsked;
            g.unlock();
            CloseDevice(a);
            g.lock();
            // Samples queued while the device was closing are dropped as well.
            a->nCount = a->nRead = 0;
            a->bFailed = a->bErrorNew = false;
            a->uCloseDone = u;
            a->cv.notify_all();
            if (a->uCloseAsked != a->uCloseDone)
                SetEvent(a->hEvent);
            continue;
        }
        if (!a->hWave) {
            if (!a->bEnabled || a->bFailed || a->nCount == 0)
                continue;
            // Opening may take a while; without the lock held, WinAudioPlay can go on queueing.
            g.unlock();
            std::string strError;
            MMRESULT r = OpenDevice(a, &strError);
            g.lock();
            if (r != MMSYSERR_NOERROR) {
                a->bFailed = a->bErrorNew = true;
                a->strError = strError;
                a->nCount = a->nRead = 0;
                continue;
            }
        }
        // Buffers the device gave back are free; a device with none queued
        // is started again only with a reserve, so that the bursts of the
        // stream do not make it stutter.
        int nQueued = 0;
        for (int i = 0; i < BLOCKS; i++)
            if (a->aHdr[i].dwFlags & WHDR_INQUEUE)
                nQueued++;
        if (nQueued == 0 && a->nCount < (size_t)PREROLL_SAMPLES)
            continue;
        // 1,000 waiting samples fill three free buffers (960); the other 40 stay in the ring until
        // a whole block is there.
        for (int i = 0; i < BLOCKS && a->nCount >= (size_t)BLOCK_SAMPLES; i++) {
            WAVEHDR &h = a->aHdr[i];
            if (h.dwFlags & WHDR_INQUEUE)
                continue;
            TakeSamples(a, a->aBuf[i], BLOCK_SAMPLES);
            // The driver call runs unlocked. The loop condition reads nCount again afterwards, so
            // a ring emptied meanwhile ends the loop.
            g.unlock();
            waveOutWrite(a->hWave, &h, sizeof(h));
            g.lock();
        }
    }
}

// Asks the worker to close the device and waits for it (bounded).
void CloseAndWait(WinAudio *a, std::unique_lock<std::mutex> &g)
{
    if (!a->worker.joinable())
        return; // never opened
    uint32_t u = ++a->uCloseAsked;
    SetEvent(a->hEvent);
    // The signed difference keeps the order when the counters wrap: for u = 0 and uCloseDone =
    // 0xFFFFFFFF it is -1, so the wait goes on. After the time limit the caller returns with the
    // close still pending.
    a->cv.wait_for(g, std::chrono::milliseconds(CLOSE_WAIT_MS), [a, u] { return (int32_t)(a->uCloseDone - u) >= 0; });
}

} // namespace

WinAudio *WinAudioCreate(void)
{
    WinAudio *a = new WinAudio;
    a->hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!a->hEvent) {
        delete a;
        return nullptr;
    }
    memset(a->aHdr, 0, sizeof(a->aHdr));
    return a;
}

void WinAudioEnable(WinAudio *a, int bOn)
{
    if (!a)
        return;
    std::unique_lock<std::mutex> g(a->lock);
    a->bEnabled = bOn != 0;
    if (bOn) {
        a->bFailed = a->bErrorNew = false; // try the device again
        return;
    }
    a->nCount = a->nRead = 0;
    CloseAndWait(a, g);
}

int WinAudioPlay(WinAudio *a, const int16_t *pPcm, size_t nSamples)
{
    if (!a)
        return 1;
    {
        std::lock_guard<std::mutex> g(a->lock);
        if (!a->bEnabled)
            return 1;
        if (a->bFailed)
            return 0;
        if (nSamples > RING_SAMPLES) {
            pPcm += nSamples - RING_SAMPLES;
            nSamples = RING_SAMPLES;
        }
        // Full: the oldest go, so the delay stays bounded.
        size_t nFree = RING_SAMPLES - a->nCount;
        // With 7,900 samples waiting and 320 arriving, 100 fit, so the oldest 220 are skipped and
        // the ring ends exactly full at 8,000.
        if (nSamples > nFree) {
            size_t nDrop = nSamples - nFree;
            a->nRead = (a->nRead + nDrop) % RING_SAMPLES;
            a->nCount -= nDrop;
        }
        size_t nWrite = (a->nRead + a->nCount) % RING_SAMPLES;
        for (size_t i = 0; i < nSamples; i++) {
            a->aRing[nWrite] = pPcm[i];
            nWrite = (nWrite + 1) % RING_SAMPLES;
        }
        a->nCount += nSamples;
        // Tested and started under the lock, as CloseAndWait tests it too, so there is one worker
        // at most.
        if (!a->worker.joinable())
            a->worker = std::thread(WorkerMain, a); // lives as long as the player
    }
    SetEvent(a->hEvent);
    return 1;
}

void WinAudioClose(WinAudio *a)
{
    if (!a)
        return;
    std::unique_lock<std::mutex> g(a->lock);
    a->nCount = a->nRead = 0;
    CloseAndWait(a, g);
}

int WinAudioTakeError(WinAudio *a, std::string *pstrError)
{
    if (!a)
        return 0;
    std::lock_guard<std::mutex> g(a->lock);
    if (!a->bErrorNew)
        return 0;
    a->bErrorNew = false;
    *pstrError = a->strError;
    return 1;
}

#else

WinAudio *WinAudioCreate(void) { return nullptr; }
void WinAudioEnable(WinAudio *, int) {}
int WinAudioPlay(WinAudio *, const int16_t *, size_t) { return 1; }
void WinAudioClose(WinAudio *) {}
int WinAudioTakeError(WinAudio *, std::string *) { return 0; }

#endif
