// The reset button: a GPIO signal thread (GPIO_THREAD_RESET, gpio.h) reads
// the button's line every GPIO_RESET_POLL_MS; held GPIO_RESET_HOLD_MS, it
// restores the factory configuration and reboots (doReset, cfgchange.h).
// Above the configuration changes; started by pusher's start-up, stopped by
// GpioClose like every signal thread.
#ifndef PUSHER_RESETBUTTON_H
#define PUSHER_RESETBUTTON_H

#define GPIO_RESET_POLL_MS 50   // between two reads of the reset button
#define GPIO_RESET_HOLD_MS 3000 // the button held this long restores the factory settings

// Starts the reset-button thread on line (nGroup, nBit); nothing for a
// negative number or while it runs.
void StartHWResetThread(int nGroup, int nBit);

// ---------------------------------------------------------------- pure parts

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
