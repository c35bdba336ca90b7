// GPIO. Placeholder until the driver layer lands: no line is touched.
#include "gpio.h"

#include "process.h"

int GpioOpen(void)
{
    trace_print("GpioOpen(): no GPIO in this build\n");
    return 0;
}

int GpioClose(void) { return 0; }

int GpioEnable(int) { return 0; }

int StartGpioWatchThread(void) { return 0; }

void StartHWResetThread(int nGroup, int nBit)
{
    trace_print("StartHWResetThread(%d, %d): not in this build\n", nGroup, nBit);
}

void StartWorkSignalTread(const WorkSignalCfg *) {}

int CheckInfraredSwitch(int, int, int) { return -1; }

int SetGpioLevel(int nGroup, int nBit, int nLevel)
{
    trace_print("SetGpioLevel(%d, %d, %d): no GPIO in this build\n", nGroup, nBit, nLevel);
    return 0;
}
