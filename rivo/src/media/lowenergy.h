// Liveness of pushers and low-energy mode: a pusher whose connection went
// silent is dropped; with SERVER EnableLowEnergy a program nobody watched for
// the idle time is told to SLEEP, and to WAKE as soon as a viewer or
// subscriber who authenticated asks for it. Scheduler thread only.
#ifndef RIVO_LOWENERGY_H
#define RIVO_LOWENERGY_H

#include "sys/task.h"

struct Program;
struct RtspSession;

// The pusher sends OPTIONS this often while it sleeps (SERVER PusherKeepAlive,
// default 20 s); a sleeping program's pusher may stay silent for three of them.
#define LOWENERGY_KEEPALIVE_DEFAULT 20
#define LOWENERGY_SLEEP_CHECK_MS 60000

// Starts CheckLivePusher for an announcing session (every LiveTime seconds).
void LowEnergyWatch(RtspSession *pSession);
// The timer task: next period in ms, or -1 when it stops.
int CheckLivePusher(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue);
// Seconds a pusher may stay silent: LiveTime, and while its program sleeps
// (or was woken and no media came since) at least three keep-alive periods.
int PusherSilenceLimit(const Program *pProgram);
// Sends WAKE to a sleeping program's pusher and empties its cache. 1 woken, 0
// it did not sleep (or has no pusher). A WAKE that cannot be written leaves
// the pusher to its own liveness check.
int WakeProgram(Program *pProgram);
// Reads SERVER PusherKeepAlive (start-up).
void LowEnergyLoadSettings(const char *pszCfgPath);

#endif
