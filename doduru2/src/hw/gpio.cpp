// GPIO lines and the signal threads (see gpio.h).
#include "hw/gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/pushstate.h"
#include "devio.h"
#include "hw/frontend.h"
#include "sys/process.h"
#include "sys/thread.h"

#define GPIO_DEVICE "/dev/misc/hi_gpio"

namespace {

// -1 means closed. Line calls may come from signal threads while the main thread opens or closes
// the device, hence the atomic.
std::atomic<int> s_fd{-1};

// The signal threads by slot: started once each, stopped and joined by
// GpioClose.
ThreadRecord s_aThreads[GPIO_THREADS];
bool s_abThreads[GPIO_THREADS];

// Work-signal settings; the merge changes the switching values while the
// thread runs.
WorkSignalCfg s_work;
// These two live outside s_work because SetInputSwitching may store them while the thread reads
// them. The thread never reads the copies of these values in s_work.
std::atomic<int> s_bAutoSwitch{0};
std::atomic<int> s_nSwitchTime{10};

// Infrared switch state (main loop only).
int s_nIrPolls = 0;
// Last level seen, so that only a change of level reaches the sensor.
int s_nIrLast = 0;

// Shared path of the four line calls. nValue travels both ways: it carries the level or direction
// in, and after a successful request holds what the driver left there. On failure *pnOut is
// untouched.
int LineRequest(unsigned long nReq, int nGroup, int nBit, unsigned int nValue, unsigned int *pnOut)
{
    const int fd = s_fd;
    if (fd < 0)
        return -1;
    HiGpioLine line;
    line.nGroup = (unsigned int)nGroup;
    line.nBit = (unsigned int)nBit;
    line.nValue = nValue;
    if (DevIoIoctl(fd, nReq, &line) != 0)
        return -1;
    if (pnOut)
        *pnOut = line.nValue;
    return 0;
}

// One full on-off cycle, run in the calling thread, so the caller gets control back only after
// both pauses.
void Blink(ThreadRecord *pThread, int nOnMs, int nOffMs)
{
    GpioSetBit(s_work.nGroup, s_work.nBit, 1);
    ThreadPause(pThread, (unsigned int)nOnMs);
    GpioSetBit(s_work.nGroup, s_work.nBit, 0);
    ThreadPause(pThread, (unsigned int)nOffMs);
}

void WorkSignalThread(ThreadRecord *pThread)
{
    trace_print("WorkSignalThread(tid=%u) Begin...\n", (unsigned)gettid());
    GpioSetDir(s_work.nGroup, s_work.nBit, 1);
    trace_print("Set GPIO %d,%d for Output\n", s_work.nGroup, s_work.nBit);
    int nInput = s_work.nVideoInput;
    if (s_work.bDualInput)
        SetVideoInputChn(nInput);
    int nLastSwitch = getElapsedTime();
    while (GpioThreadGoesOn(pThread)) {
        if (s_work.nBlinkMode == 1)
            Blink(pThread, 400, 300);
        else
            Blink(pThread, 2000, 1000);
        const int nTime = s_nSwitchTime;
        // Tested once per blink cycle, so the switch time is rounded up to whole cycles. With the
        // slow blink of 2000 + 1000 ms and a time of 10, the checks near 3, 6 and 9 s fail and the
        // input changes near 12 s. A time of 0 or less turns switching off.
        if (s_work.bDualInput && s_bAutoSwitch && nTime > 0 && getElapsedTime() - nLastSwitch >= nTime) {
            nInput = nInput ? 0 : 1;
            SetVideoInputChn(nInput);
            nLastSwitch = getElapsedTime();
        }
    }
}

} // namespace

int GpioOpen(void)
{
    if (s_fd >= 0)
        return 0;
    int fd = DevIoOpen(GPIO_DEVICE, O_RDWR);
    if (fd < 0) {
        printf("%s opened failed!\n", GPIO_DEVICE);
        return -1;
    }
    s_fd = fd;
    return 0;
}

int GpioClose(void)
{
    // The threads use the descriptor: they go first.
    GpioStopThreads();
    // The exchange empties s_fd and hands over the old value in one step, so the descriptor is
    // closed once and a repeated call takes the "closed already" path.
    const int fd = s_fd.exchange(-1);
    if (fd < 0) {
        printf("file closed already!\n");
        return 0;
    }
    DevIoClose(fd);
    return 0;
}

void GpioStopThreads(void)
{
    // All threads are told to exit before any is joined, so they wind down side by side instead of
    // one after another.
    for (int i = 0; i < GPIO_THREADS; i++)
        if (s_abThreads[i])
            ThreadExit(&s_aThreads[i]);
    for (int i = 0; i < GPIO_THREADS; i++) {
        if (s_abThreads[i] && !ThreadJoin(&s_aThreads[i], THREAD_JOIN_TIMEOUT_MS))
            trace_print("GpioStopThreads(): a signal thread did not stop\n");
        s_abThreads[i] = false;
    }
}

int GpioThreadStarted(int nSlot)
{
    return nSlot >= 0 && nSlot < GPIO_THREADS && s_abThreads[nSlot] ? 1 : 0;
}

int GpioStartThread(int nSlot, ThreadEntryProc pfnBody)
{
    if (nSlot < 0 || nSlot >= GPIO_THREADS || s_abThreads[nSlot] || !pfnBody)
        return 0;
    if (!ThreadCreate(&s_aThreads[nSlot], pfnBody, 0))
        return 0;
    // Set only after creation succeeds, so a failed start leaves the slot free for another try.
    s_abThreads[nSlot] = true;
    return 1;
}

int GpioThreadGoesOn(ThreadRecord *pThread)
{
    return !ThreadIsExiting(pThread) && PusherIsRunning();
}

int GpioSetDir(int nGroup, int nBit, int nDir)
{
    if (s_fd < 0) {
        printf("gpio not opened yet!\n");
        return -1;
    }
    if (LineRequest(HIGPIO_SET_DIR, nGroup, nBit, nDir ? HIGPIO_DIR_OUT : HIGPIO_DIR_IN, NULL) != 0) {
        printf("set dir failed!\n");
        return -1;
    }
    return 0;
}

int GpioGetDir(int nGroup, int nBit, int *pnDir)
{
    if (s_fd < 0) {
        printf("gpio not opened yet!\n");
        return -1;
    }
    unsigned int v = 0;
    if (LineRequest(HIGPIO_GET_DIR, nGroup, nBit, HIGPIO_VALUE_UNSET, &v) != 0) {
        printf("get dir failed!\n");
        return -1;
    }
    if (pnDir)
        *pnDir = (int)v;
    return 0;
}

int GpioSetBit(int nGroup, int nBit, int nLevel)
{
    if (s_fd < 0)
        return -1;
    if (LineRequest(HIGPIO_WRITE_BIT, nGroup, nBit, (unsigned int)nLevel, NULL) != 0) {
        printf("set bit failed!\n");
        return -1;
    }
    return 0;
}

int GpioGetBit(int nGroup, int nBit, int *pnLevel)
{
    // Fails without a log line when the device is closed, unlike the direction calls.
    if (s_fd < 0)
        return -1;
    unsigned int v = 0;
    if (LineRequest(HIGPIO_READ_BIT, nGroup, nBit, HIGPIO_VALUE_UNSET, &v) != 0) {
        printf("get bit failed!\n");
        return -1;
    }
    if (pnLevel)
        *pnLevel = (int)v;
    return 0;
}

int GpioEnable(int nRequest)
{
    const int fd = s_fd;
    if (fd < 0) {
        printf("gpio not opened yet!\n");
        return -1;
    }
    if (DevIoIoctl(fd, (unsigned long)nRequest, NULL) != 0) {
        printf("SetGpio Enable failed!\n");
        return -1;
    }
    return 0;
}

void StartWorkSignalTread(const WorkSignalCfg *pCfg)
{
    if (!pCfg || GpioThreadStarted(GPIO_THREAD_WORK))
        return;
    // Filled before the thread starts, since the thread reads s_work without a lock. While it
    // runs, the check above keeps a second call from overwriting it.
    s_work = *pCfg;
    s_bAutoSwitch = pCfg->bAutoSwitch;
    s_nSwitchTime = pCfg->nSwitchTime;
    if (!GpioStartThread(GPIO_THREAD_WORK, WorkSignalThread))
        trace_print("StartWorkSignalTread() failed!\n");
}

void SetInputSwitching(int bAutoSwitch, int nSwitchTime)
{
    s_bAutoSwitch = bAutoSwitch;
    s_nSwitchTime = nSwitchTime;
}

int CheckInfraredSwitch(int nGroup, int nBit, int nLevel)
{
    if (s_nIrPolls == 0) {
        // Seeds the opposite of the colour level. With nLevel 1 the seed is 0: a first reading of
        // 1 selects colour, while a first reading of 0 counts as no change and makes no call.
        s_nIrLast = (nLevel == 0 || nLevel == 1) ? 1 - nLevel : 0;
        GpioSetDir(nGroup, nBit, 0);
        trace_print("Use GPIO %d,%d for InfraredSwitch Input\n", nGroup, nBit);
    }
    int v = 0;
    int r = GpioGetBit(nGroup, nBit, &v);
    if (r == 0 && v != s_nIrLast) {
        // Stored before the call, so a steady level leads to one SetColorMode call, not one per
        // poll.
        s_nIrLast = v;
        r = SetColorMode(v == nLevel ? 1 : 0);
    }
    s_nIrPolls++;
    return r;
}
