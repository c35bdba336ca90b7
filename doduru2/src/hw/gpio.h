// GPIO lines over the device-I/O seam and the signal threads that use them,
// below the alarms and the configuration merge. The work-signal LED (with
// the video-input switching) and the infrared switch are here; the alarm
// inputs' watch thread and the alarm outputs belong to the alarms (alarm.h),
// the reset button to resetbutton.h.
//
// The access layer keeps no lock: each call is one driver request on the
// shared descriptor. Every thread that uses the lines, whichever module its
// body is in, is started in a slot of its own here (GpioStartThread), so that
// GpioClose stops and joins it before the device closes; the threads run
// until the run flag drops or GpioClose (GpioThreadGoesOn). Threads are
// started and stopped on the main thread (start-up, shutdown).
#ifndef PUSHER_GPIO_H
#define PUSHER_GPIO_H

#include <stdint.h>

#include "sys/thread.h"

#define GPIO_RELAY_GROUP 5      // the relay line the Windows tool's relay button switches
#define GPIO_RELAY_BIT 7

// Signal-thread slots, in the order GpioClose stops them.
#define GPIO_THREAD_WATCH 0 // alarm inputs (alarm.h)
#define GPIO_THREAD_RESET 1 // reset button (resetbutton.h)
#define GPIO_THREAD_WORK 2  // work-signal LED and input switching
#define GPIO_THREADS 3

// Work-signal thread settings: ALARM WorkSignalOut and the VIPUBLIC keys.
typedef struct WorkSignalCfg {
    int32_t nGroup;
    int32_t nBit;
    int32_t nBlinkMode;
    int32_t bDualInput;
    int32_t bAutoSwitch;
    int32_t nSwitchTime;   // seconds
    int32_t nVideoInput;   // current video input 0 or 1
} WorkSignalCfg;

// Opens the GPIO device (no effect when open). 0 or -1.
int GpioOpen(void);
// Stops and joins the signal threads, then closes the device. 0.
int GpioClose(void);
// Stops and joins the signal threads (each may be started again).
void GpioStopThreads(void);
// Starts pfnBody (argument 0) as the thread of slot nSlot. 1 started; 0 when
// the slot's thread runs already or cannot be created.
int GpioStartThread(int nSlot, ThreadEntryProc pfnBody);
// 1 while the thread of slot nSlot was started and not stopped.
int GpioThreadStarted(int nSlot);
// For the thread bodies: 1 while the thread should go on (neither
// GpioStopThreads nor the run flag stopped it).
int GpioThreadGoesOn(ThreadRecord *pThread);
// Line access: 0 or -1 (also when the device is not open).
int GpioSetDir(int nGroup, int nBit, int nDir); // 0 input, 1 output
int GpioGetDir(int nGroup, int nBit, int *pnDir);
int GpioSetBit(int nGroup, int nBit, int nLevel);
int GpioGetBit(int nGroup, int nBit, int *pnLevel);
// Issues driver request nRequest with no argument. 0 or -1.
int GpioEnable(int nRequest);

// Starts the work-signal thread with a copy of the settings.
void StartWorkSignalTread(const WorkSignalCfg *pCfg);
// Running input switching (VIPUBLIC AutoSwitch, SwitchTime), from the merge.
void SetInputSwitching(int bAutoSwitch, int nSwitchTime);
// One poll of the infrared input (nGroup, nBit) whose level nLevel means
// colour (main loop only). The result of the last driver call.
int CheckInfraredSwitch(int nGroup, int nBit, int nLevel);

#endif
