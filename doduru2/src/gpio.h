// GPIO inputs, outputs and the signal threads (alarm inputs, reset button,
// work-signal LED, infrared switch) over the device-I/O seam.
//
// The access layer keeps no lock: each call is one driver request on the
// shared descriptor. The watch, reset and work-signal threads run until the
// run flag drops or GpioClose, which stops and joins them before the device
// closes.
#ifndef PUSHER_GPIO_H
#define PUSHER_GPIO_H

#include <stdint.h>

#include "alarm.h"

#define GPIO_WATCH_MS 50        // between two sweeps of the alarm inputs
#define GPIO_RESET_POLL_MS 50   // between two reads of the reset button
#define GPIO_RESET_HOLD_MS 3000 // the button held this long restores the factory settings
#define GPIO_RELAY_GROUP 5      // the relay line the Windows tool's relay button switches
#define GPIO_RELAY_BIT 7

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
// Line access: 0 or -1 (also when the device is not open).
int GpioSetDir(int nGroup, int nBit, int nDir); // 0 input, 1 output
int GpioGetDir(int nGroup, int nBit, int *pnDir);
int GpioSetBit(int nGroup, int nBit, int nLevel);
int GpioGetBit(int nGroup, int nBit, int *pnLevel);
// Issues driver request nRequest with no argument. 0 or -1.
int GpioEnable(int nRequest);

// Alarm output nIndex to its active level / to nLevel (1, or 0 for an index
// that is not configured).
void SetAlarmOut(int nIndex);
int SetAlarmOutLevel(int nIndex, int nLevel);
// "setiostate": drives a configured alarm output or the relay line 5,7
// (direction set to output first) to level 0 or 1. 1 set, 0 refused or failed.
int SetGpioLevel(int nGroup, int nBit, int nLevel);

// Starts the alarm-input watch thread. 1 started (or running), 0 not: no
// inputs and no outputs, or the thread could not be created.
int StartGpioWatchThread(void);
// Starts the reset-button thread on line (nGroup, nBit); nothing for a
// negative number.
void StartHWResetThread(int nGroup, int nBit);
// Starts the work-signal thread with a copy of the settings.
void StartWorkSignalTread(const WorkSignalCfg *pCfg);
// Running input switching (VIPUBLIC AutoSwitch, SwitchTime), from the merge.
void SetInputSwitching(int bAutoSwitch, int nSwitchTime);
// One poll of the infrared input (nGroup, nBit) whose level nLevel means
// colour (main loop only). The result of the last driver call.
int CheckInfraredSwitch(int nGroup, int nBit, int nLevel);

// ---------------------------------------------------------------- pure parts

// One read nLevel of an input (nOther holds the last level read): 1 when it
// changed into the alarm level. Stores nLevel as the last level.
int GpioInputEdge(AlarmIoItem *pInput, int nLevel);

// Reset button by hold time on a millisecond tick.
typedef struct ResetButton {
    unsigned int uSince; // tick of the press
    int bPressed;
    int bFired;          // this press has reset already
} ResetButton;
void ResetButtonInit(ResetButton *pButton);
// One read: 1 when the button has been held GPIO_RESET_HOLD_MS (once per
// press; it must be released before another reset).
int ResetButtonStep(ResetButton *pButton, int nLevel, unsigned int uNow);

#endif
