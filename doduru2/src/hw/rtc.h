// The board's real-time clock (/dev/misc/hi_rtc through the device-I/O seam),
// opened for each access. It holds the device's local calendar time.
#ifndef PUSHER_RTC_H
#define PUSHER_RTC_H

#include "devio_req.h"

#define RTC_DEV_PATH "/dev/misc/hi_rtc"

// Writes / reads the clock. 0, or -1 ("can't open hi_rtc" when the node
// cannot be opened).
int RtcWrite(const HiRtcTime *pTime);
int RtcRead(HiRtcTime *pTime);
// Writes the device clock's local time (devclock.h) to the RTC. 0 or -1.
int SyncRtcFromSystem(void);

#endif
