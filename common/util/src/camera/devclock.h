// The device's wall clock: what every device-local time is read from (camera
// time, alarm and snapshot times, ONVIF date and time) and what "synctime"
// sets. On the device it is the system clock. With DEVICE_ROOT set (tests, the
// PC demo) the host clock is never set: the device clock is the host clock
// plus an offset in seconds kept in the file DEVCLOCK_OFFSET_PATH of the
// device tree, so every program of one tree shares one clock and two trees
// never do. The device clock holds local time, the host clock UTC: a tree
// without an offset file starts at the local time of its configured zone
// (MAIN Timezone minutes, written as its offset), so the device's UTC is the
// real one. An unreadable offset file counts as offset 0.
//
// Threads: every call may come from any thread; the offset file is written
// whole (temporary file, then rename) and re-read when it changes.
#ifndef MORU_DEVCLOCK_H
#define MORU_DEVCLOCK_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device path of the offset file (used only with DEVICE_ROOT set).
#define DEVCLOCK_OFFSET_PATH "/etc/devclock"
// The configuration read for the zone of a new offset, and its factory zone.
#define DEVCLOCK_CFG_PATH "/opt/app/cfg/radazed.cfg"
#define DEVCLOCK_DEFAULT_TIMEZONE 480

// The device clock in seconds since the epoch.
time_t DevClockTime(void);
// The device clock with nanoseconds. 1, or 0 when the host clock cannot be
// read.
int DevClockNow(struct timespec *pNow);
// The device clock as local calendar time (the process's time zone). 1, or 0
// when it cannot be converted.
int DevClockLocal(struct tm *pOut);
// Sets the device clock to tNew. 1 set; 0 when it could not be (no right to
// set the system clock, or the offset file cannot be written; logged).
int DevClockSet(time_t tNew);

#ifdef __cplusplus
}
#endif

#endif
