// netscry-cli commands over the player library: getcfg, setcfg, play, ptz,
// upgrade, relay, and ptz-code (no device).
#ifndef NETSCRY_CLIPLAY_H
#define NETSCRY_CLIPLAY_H

#include "cliopts.h"

int CliGetCfg(const CliOptions &opt, const NetscrySettings &settings);
int CliSetCfg(const CliOptions &opt, const NetscrySettings &settings);
int CliPlay(const CliOptions &opt, const NetscrySettings &settings);
int CliPtz(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0);
int CliPtzCode(const CliOptions &opt, const char *pszArgv0);
// upgrade FILE: the firmware upload; relay on|off: GPIO 5.7 while playing.
int CliUpgrade(const CliOptions &opt, const NetscrySettings &settings);
int CliRelay(const CliOptions &opt, const NetscrySettings &settings);

#endif
