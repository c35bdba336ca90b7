// GPIO inputs, outputs and the signal threads (alarm inputs, reset button,
// work-signal LED, infrared switch).
#ifndef PUSHER_GPIO_H
#define PUSHER_GPIO_H

#include <stdint.h>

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
// Closes it. 0.
int GpioClose(void);
// Issues driver request nRequest with no argument. 0 or -1.
int GpioEnable(int nRequest);
// Starts the alarm-input watch thread. 1 started, 0 not.
int StartGpioWatchThread(void);
// Starts the reset-button thread on line (nGroup, nBit).
void StartHWResetThread(int nGroup, int nBit);
// Starts the work-signal thread with a copy of the settings.
void StartWorkSignalTread(const WorkSignalCfg *pCfg);
// Drives output line (nGroup, nBit) to nLevel (0 or 1). 1 set, 0 not.
int SetGpioLevel(int nGroup, int nBit, int nLevel);
// One poll of the infrared input (nGroup, nBit) whose level nLevel means
// colour. The result of the last driver call.
int CheckInfraredSwitch(int nGroup, int nBit, int nLevel);

#endif
