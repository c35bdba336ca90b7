/*
 * Drives GPIO lines through one shared device descriptor and polls them on up to three signal
 * threads: alarm inputs, reset button and work-signal LED. Line calls go through LineRequest,
 * which fails while the device is closed, so GpioOpen has to come before the threads start. Each
 * start function stores its settings first and marks the thread as started only once it exists;
 * GpioStopThreads relies on those marks, and GpioClose stops the threads before it gives up the
 * descriptor. The edge and hold-time decisions are kept apart from the device calls and work on
 * the levels handed to them.
 */
#include "gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "alarm.h"
#include "cfgchange.h"
#include "devio.h"
#include "frontend.h"
#include "process.h"
#include "pushstate.h"
#include "thread.h"

#define GPIO_DEVICE "/dev/misc/hi_gpio"

namespace {

// -1 while closed. Atomic because the signal threads read it while other threads may open or close
// the device.
std::atomic<int> s_fd{-1};

// The signal threads: started once each, stopped and joined by GpioClose.
ThreadRecord s_thWatch, s_thReset, s_thWork;
// True only for a thread that was created, which tells GpioStopThreads what to stop and join.
// These are plain bools, so starts and stops must not overlap.
bool s_bWatch = false, s_bReset = false, s_bWork = false;
int s_nResetGroup = -1, s_nResetBit = -1;

// Work-signal settings; the merge changes the switching values while the
// thread runs.
WorkSignalCfg s_work;
// WorkSignalThread reads these two and not the copies in s_work, so SetInputSwitching can change
// them while it runs.
std::atomic<int> s_bAutoSwitch{0};
std::atomic<int> s_nSwitchTime{10};

// Infrared switch state (main loop only).
int s_nIrPolls = 0;
// The level of the last change seen; the first poll presets it.
int s_nIrLast = 0;

// nValue travels both ways: the driver gets it in the record and a read request leaves its answer
// there. Callers that only write pass a null pnOut.
int LineRequest(unsigned long nReq, int nGroup, int nBit, unsigned int nValue, unsigned int *pnOut)
{
    // One copy serves both the test and the request, so they use the same descriptor number.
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

// A thread ends when it alone is told to exit or when the whole program stops running.
bool Running(ThreadRecord *pThread) { return !ThreadIsExiting(pThread) && PusherIsRunning(); }

// The lists of inputs and outputs are copied once at the start, so lines configured later are seen
// only by a newly started thread.
void GpioWatchThread(ThreadRecord *pThread)
{
    trace_print("GpioWatchThread(tid=%u) Begin...\n", (unsigned)gettid());
    AlarmIoItem aIn[ALARM_MAX_IOS], aOut[ALARM_MAX_IOS];
    const int nIns = AlarmGetInputs(aIn, ALARM_MAX_IOS);
    const int nOuts = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    for (int i = 0; i < nIns; i++) {
        GpioSetDir(aIn[i].nGroup, aIn[i].nBit, 0);
        trace_print("Set GPIO %d,%d for Input\n", aIn[i].nGroup, aIn[i].nBit);
        // The last level starts as 0. An input with alarm level 1 that is already high alarms on
        // the first sweep, while one with alarm level 0 must go high before it can alarm.
        aIn[i].nOther = 0;
    }
    for (int i = 0; i < nOuts; i++) {
        GpioSetDir(aOut[i].nGroup, aOut[i].nBit, 1);
        trace_print("Set GPIO %d,%d for Output\n", aOut[i].nGroup, aOut[i].nBit);
        // For an output nOther is the level it starts with; SetAlarmOut later drives nLevel.
        GpioSetBit(aOut[i].nGroup, aOut[i].nBit, aOut[i].nOther);
    }
    while (Running(pThread)) {
        // The switch is tested before each input, so turning alarms off ends a sweep midway.
        // Inputs are not read meanwhile and keep their old last level, so a change made in that
        // time counts once alarms are on again.
        for (int i = 0; i < nIns && AlarmIsEnabled(); i++) {
            int nLevel = 0;
            // A failed read leaves the last level alone and cannot produce an edge.
            if (GpioGetBit(aIn[i].nGroup, aIn[i].nBit, &nLevel) != 0)
                continue;
            if (GpioInputEdge(&aIn[i], nLevel)) {
                trace_print("Group=%d, Bit=%d, Val=%d\n", aIn[i].nGroup, aIn[i].nBit, nLevel);
                PostGpioAlarm(aIn[i].nNumber, aIn[i].nGroup, aIn[i].nBit, nLevel);
            }
        }
        ThreadPause(pThread, GPIO_WATCH_MS);
    }
}

void HWResetThread(ThreadRecord *pThread)
{
    trace_print("HWResetThread(tid=%u) Begin...\n", (unsigned)gettid());
    GpioSetDir(s_nResetGroup, s_nResetBit, 0);
    trace_print("Use GPIO %d,%d for Reset Input\n", s_nResetGroup, s_nResetBit);
    ResetButton stButton;
    ResetButtonInit(&stButton);
    while (Running(pThread)) {
        int nLevel = 0;
        // The read comes first in the condition, so a failed one does not reach ResetButtonStep
        // and is not taken for a release.
        if (GpioGetBit(s_nResetGroup, s_nResetBit, &nLevel) == 0 &&
            ResetButtonStep(&stButton, nLevel, getTickCount())) {
            trace_print("Hardware reset, Load default value.\n");
            doReset(NULL, 0);
        }
        ThreadPause(pThread, GPIO_RESET_POLL_MS);
    }
}

// One full cycle, which ends with the line at 0.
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
    // Selects the configured input before the first cycle, so that the chip agrees with nInput
    // when the toggling begins.
    if (s_work.bDualInput)
        SetVideoInputChn(nInput);
    int nLastSwitch = getElapsedTime();
    while (Running(pThread)) {
        if (s_work.nBlinkMode == 1)
            Blink(pThread, 400, 300);
        else
            Blink(pThread, 2000, 1000);
        // Read once, so the test for above 0 and the comparison see the same value. The test comes
        // once per blink cycle, so a switch can be late: with 10 seconds and cycles of 3 seconds
        // it happens after about 12.
        const int nTime = s_nSwitchTime;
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
    // The exchange hands the descriptor to one caller only, so a second close finds -1 and closes
    // nothing.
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
    bool *apb[] = {&s_bWatch, &s_bReset, &s_bWork};
    ThreadRecord *apt[] = {&s_thWatch, &s_thReset, &s_thWork};
    // All threads are told to exit before the first join, so their waits overlap instead of adding
    // up.
    for (int i = 0; i < 3; i++)
        if (*apb[i])
            ThreadExit(apt[i]);
    for (int i = 0; i < 3; i++) {
        if (*apb[i] && !ThreadJoin(apt[i], THREAD_JOIN_TIMEOUT_MS))
            trace_print("GpioStopThreads(): a signal thread did not stop\n");
        *apb[i] = false;
    }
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
    // The record starts with HIGPIO_VALUE_UNSET and the driver's answer replaces it. The answer is
    // passed on unconverted.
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

void SetAlarmOut(int nIndex)
{
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    if (nIndex < 0 || nIndex >= n) {
        trace_print("GPIO Alarm Out Index is invalid!\n");
        return;
    }
    GpioSetBit(aOut[nIndex].nGroup, aOut[nIndex].nBit, aOut[nIndex].nLevel);
}

// 1 means that the index is configured; the result of the driver call is not part of it.
int SetAlarmOutLevel(int nIndex, int nLevel)
{
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    if (nIndex < 0 || nIndex >= n) {
        trace_print("GPIO Alarm Out Index is invalid!\n");
        return 0;
    }
    GpioSetBit(aOut[nIndex].nGroup, aOut[nIndex].nBit, nLevel);
    return 1;
}

// Group and bit must both match, either the relay pair or an output in the alarm list as it stands
// at this call.
int GpioMayDrive(int nGroup, int nBit)
{
    if (nGroup == GPIO_RELAY_GROUP && nBit == GPIO_RELAY_BIT)
        return 1;
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    for (int i = 0; i < n; i++)
        if (aOut[i].nGroup == nGroup && aOut[i].nBit == nBit)
            return 1;
    return 0;
}

int SetGpioLevel(int nGroup, int nBit, int nLevel)
{
    // SECURITY: a viewer drives only the relay and the configured alarm
    // outputs, never an input, the reset line or the LED.
    if (!GpioMayDrive(nGroup, nBit) || (nLevel != 0 && nLevel != 1)) {
        trace_print("SetGpioLevel(%d, %d, %d): not an output line\n", nGroup, nBit, nLevel);
        return 0;
    }
    // Direction first: the watch thread prepares only the alarm outputs, so the relay line may not
    // be an output yet.
    if (GpioSetDir(nGroup, nBit, 1) != 0 || GpioSetBit(nGroup, nBit, nLevel) != 0)
        return 0;
    return 1;
}

int StartGpioWatchThread(void)
{
    AlarmIoItem a[ALARM_MAX_IOS];
    // The array is only scratch space here; the two counts matter.
    if (AlarmGetInputs(a, ALARM_MAX_IOS) == 0 && AlarmGetOutputs(a, ALARM_MAX_IOS) == 0)
        return 0;
    if (s_bWatch)
        return 1;
    if (!ThreadCreate(&s_thWatch, GpioWatchThread, 0)) {
        trace_print("StartGpioWatchThread() failed!\n");
        return 0;
    }
    s_bWatch = true;
    return 1;
}

void StartHWResetThread(int nGroup, int nBit)
{
    if (nGroup < 0 || nBit < 0 || s_bReset)
        return;
    // Stored before the thread is created, because it reads them without a lock.
    s_nResetGroup = nGroup;
    s_nResetBit = nBit;
    if (!ThreadCreate(&s_thReset, HWResetThread, 0)) {
        trace_print("StartHWResetThread() failed!\n");
        return;
    }
    s_bReset = true;
}

void StartWorkSignalTread(const WorkSignalCfg *pCfg)
{
    if (!pCfg || s_bWork)
        return;
    // The settings must be complete before the thread starts. The s_bWork test above keeps a
    // second call from overwriting them while it runs.
    s_work = *pCfg;
    s_bAutoSwitch = pCfg->bAutoSwitch;
    s_nSwitchTime = pCfg->nSwitchTime;
    if (!ThreadCreate(&s_thWork, WorkSignalThread, 0)) {
        trace_print("StartWorkSignalTread() failed!\n");
        return;
    }
    s_bWork = true;
}

void SetInputSwitching(int bAutoSwitch, int nSwitchTime)
{
    s_bAutoSwitch = bAutoSwitch;
    s_nSwitchTime = nSwitchTime;
}

int CheckInfraredSwitch(int nGroup, int nBit, int nLevel)
{
    if (s_nIrPolls == 0) {
        // Presets the opposite of the colour level, so a first read at that level counts as a
        // change. With nLevel 1 the preset is 0: reading 1 switches to colour, reading 0 changes
        // nothing.
        s_nIrLast = (nLevel == 0 || nLevel == 1) ? 1 - nLevel : 0;
        GpioSetDir(nGroup, nBit, 0);
        trace_print("Use GPIO %d,%d for InfraredSwitch Input\n", nGroup, nBit);
    }
    int v = 0;
    int r = GpioGetBit(nGroup, nBit, &v);
    if (r == 0 && v != s_nIrLast) {
        s_nIrLast = v;
        r = SetColorMode(v == nLevel ? 1 : 0);
    }
    // Counted after a failed read too, so direction and preset are set once only.
    s_nIrPolls++;
    return r;
}

// ---------------------------------------------------------------- pure parts

int GpioInputEdge(AlarmIoItem *pInput, int nLevel)
{
    // Both the level and the change are needed. With alarm level 1 and last level 0, the reads 0,
    // 1, 1, 0, 1 alarm at the second and the fifth.
    const int bAlarm = nLevel == pInput->nLevel && nLevel != pInput->nOther;
    pInput->nOther = nLevel;
    return bAlarm;
}

void ResetButtonInit(ResetButton *pButton)
{
    memset(pButton, 0, sizeof *pButton);
}

int ResetButtonStep(ResetButton *pButton, int nLevel, unsigned int uNow)
{
    // Release clears bFired as well, which is what allows another reset with the next press.
    if (nLevel == 0) {
        pButton->bPressed = 0;
        pButton->bFired = 0;
        return 0;
    }
    if (!pButton->bPressed) {
        pButton->bPressed = 1;
        pButton->uSince = uNow;
        trace_print("Reset Group=%d, Bit=%d pressed\n", s_nResetGroup, s_nResetBit);
        return 0;
    }
    // Subtracting unsigned ticks gives the right time across a wrap. With reads about 50 ms apart,
    // the reset comes at the first read 3000 ms or more after the press was seen.
    if (pButton->bFired || (int)(uNow - pButton->uSince) < GPIO_RESET_HOLD_MS)
        return 0;
    pButton->bFired = 1; // once per press
    return 1;
}
