// The reset button (see resetbutton.h).
#include "control/resetbutton.h"

#include <string.h>
#include <unistd.h>

#include "hw/gpio.h"
#include "merge/cfgchange.h"
#include "sys/process.h"
#include "sys/thread.h"

namespace {

// The button's line, set before its thread starts.
int s_nResetGroup = -1, s_nResetBit = -1;

// Makes the line an input once, then feeds each successful read to ResetButtonStep. A failed read
// skips the step, so a press under way keeps its start tick.
void HWResetThread(ThreadRecord *pThread)
{
    trace_print("HWResetThread(tid=%u) Begin...\n", (unsigned)gettid());
    GpioSetDir(s_nResetGroup, s_nResetBit, 0);
    trace_print("Use GPIO %d,%d for Reset Input\n", s_nResetGroup, s_nResetBit);
    ResetButton stButton;
    ResetButtonInit(&stButton);
    while (GpioThreadGoesOn(pThread)) {
        int nLevel = 0;
        if (GpioGetBit(s_nResetGroup, s_nResetBit, &nLevel) == 0 &&
            ResetButtonStep(&stButton, nLevel, getTickCount())) {
            trace_print("Hardware reset, Load default value.\n");
            doReset(NULL, 0);
        }
        ThreadPause(pThread, GPIO_RESET_POLL_MS);
    }
}

} // namespace

void StartHWResetThread(int nGroup, int nBit)
{
    // The line numbers are stored before the thread starts because the thread reads them without a
    // lock; the running check keeps a second call from changing them under it.
    if (nGroup < 0 || nBit < 0 || GpioThreadStarted(GPIO_THREAD_RESET))
        return;
    s_nResetGroup = nGroup;
    s_nResetBit = nBit;
    if (!GpioStartThread(GPIO_THREAD_RESET, HWResetThread))
        trace_print("StartHWResetThread() failed!\n");
}

// ---------------------------------------------------------------- pure parts

void ResetButtonInit(ResetButton *pButton)
{
    memset(pButton, 0, sizeof *pButton);
}

int ResetButtonStep(ResetButton *pButton, int nLevel, unsigned int uNow)
{
    // One low read ends the press and re-arms the button, so the hold must be unbroken: a low read
    // after 2900 ms starts the count again.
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
    // The unsigned difference survives a wrap of the tick: pressed at 0xFFFFFF00 and read at
    // 0x00000AB8 gives 256 + 2744 = 3000, which fires.
    if (pButton->bFired || (int)(uNow - pButton->uSince) < GPIO_RESET_HOLD_MS)
        return 0;
    pButton->bFired = 1; // once per press
    return 1;
}
